// What the family's own files share and nobody else needs.
#pragma once

#include "lib/base.h"

struct percpu;

extern percpu* ip6stat_percpu;
extern percpu* icmp6stat_percpu;

struct protosw;

void ip6_sysctl_setup();
// The row of the protocol switch that takes a next-header value.
const protosw* ip6_protocol_row(int nxt);
