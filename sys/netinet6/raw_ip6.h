// Raw IPv6: what no protocol of the family takes, and what a raw socket of a next-header value would see.
#pragma once

#include "lib/base.h"

struct mbuf;
struct sockaddr;

int rip6_input(mbuf** mp, int* offset, int protocol);
void rip6_ctlinput(int command, const sockaddr* address, void* parameter);
void rip6_init();

// The counters of net.inet6.raw6.stats.
enum rip6_stat_index : int {
    RIP6_STAT_IPACKETS,
    RIP6_STAT_ISUM,
    RIP6_STAT_BADSUM,
    RIP6_STAT_NOSOCK,
    RIP6_STAT_NOSOCKMCAST,
    RIP6_STAT_FULLSOCK,
    RIP6_STAT_OPACKETS,
};
