// IGMP version 2: reports of this host's memberships, and answers to queries.
#pragma once

#include "abi/igmp.h"

struct in_multi;
struct mbuf;

// in_multi::inm_state
inline constexpr int IGMP_DELAYING_MEMBER = 1; // a report is due when its timer runs out
inline constexpr int IGMP_IDLE_MEMBER = 2;
inline constexpr int IGMP_LAZY_MEMBER = 3;     // another member reported for us
inline constexpr int IGMP_SLEEPING_MEMBER = 4; // under a version 1 querier

void igmp_init();
void igmp_input(mbuf* m, ...); // (packet, offset of the payload, protocol)
void igmp_fasttimo();
void igmp_slowtimo();
// Reports a new membership, and will report it once more.
void igmp_joingroup(in_multi* inm);
void igmp_leavegroup(in_multi* inm);
void igmp_statinc(int counter);
