// UDP over IPv6 (RFC 768, RFC 8200 section 8.1): sockets, input and delivery, output, errors from ICMPv6.
//
// IPv6 sockets share udbtable with IPv4 ones, so a socket that is not v6-only also takes IPv4 datagrams,
// which IPv4 UDP hands to udp6_realinput with IPv4-mapped addresses. Everything runs under softnet_lock.
#pragma once

#include "kern/socket/domain.h"
#include "lib/base.h"

struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct usrreqs;

extern const usrreqs udp6_usrreqs;
extern int udp6_sendspace, udp6_recvspace;

// The counters of net.inet6.udp6.stats.
enum udp6_stat_index : int {
    UDP6_STAT_IPACKETS,
    UDP6_STAT_HDROPS, // not counted here
    UDP6_STAT_BADSUM,
    UDP6_STAT_NOSUM,
    UDP6_STAT_BADLEN,
    UDP6_STAT_NOPORT,
    UDP6_STAT_NOPORTMCAST,
    UDP6_STAT_FULLSOCK,
    UDP6_STAT_PCBCACHEMISS, // not counted here
    UDP6_STAT_OPACKETS,
};

void udp6_init();
int udp6_input(mbuf** mp, int* offset, int protocol);
void udp6_ctlinput(int command, const sockaddr* sa, void* parameter);
[[nodiscard]] int udp6_ctloutput(sockopt_op op, socket* so, sockopt* option);
void udp6_statinc(int counter);

// The UDP-level option that marks a socket's datagrams as ESP in UDP; its values.
inline constexpr int UDP_ENCAP = 100;
inline constexpr int UDP_ENCAP_NONE = 0;
inline constexpr int UDP_ENCAP_ESPINUDP = 2;
