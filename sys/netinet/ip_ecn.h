// ECN at tunnel ends: how the two ECN bits travel between an inner header and the outer one a tunnel puts
// around it (RFC 3168). Ingress builds the outer field from the inner one; egress marks the inner header
// when the outer one arrived marked.
//
// The mode is the caller's for each packet: ECN_ALLOWED when the tunnel's link flag 1 is set, else
// ECN_NOCARE. None of these takes a lock; a null pointer stops the system.
#pragma once

#include "lib/base.h"

struct ip;

inline constexpr int ECN_ALLOWED = 1;
inline constexpr int ECN_FORBIDDEN = 0;
inline constexpr int ECN_NOCARE = -1;

void ip_ecn_ingress(int mode, uint8_t* outer, const uint8_t* inner);
void ip_ecn_egress(int mode, const uint8_t* outer, uint8_t* inner);
// The egress rule on a whole inner IPv4 header, whose checksum is brought up to date when the byte changes.
void ip_ecn_egress_header(int mode, uint8_t outer, struct ip* inner);
// The IPv6 forms take the first header words (version, class, flow label) in network order.
void ip6_ecn_ingress(int mode, uint32_t* outer, const uint32_t* inner);
void ip6_ecn_egress(int mode, const uint32_t* outer, uint32_t* inner);
