// IPv6 multicast routing: what a routing daemon gives the kernel on its raw ICMPv6 socket, the upcalls it
// reads back from it, and the counter requests.
//
// These records are in host byte order, except the addresses and the header copied into an upcall.
#pragma once

#include "abi/in6.h"

inline constexpr int MRT6_INIT = 108; // int, 1: this socket becomes the multicast router
inline constexpr int MRT6_DONE = 101;
inline constexpr int MRT6_ADD_MIF = 102; // mif6ctl
inline constexpr int MRT6_DEL_MIF = 103; // mifi_t
inline constexpr int MRT6_ADD_MFC = 104; // mf6cctl
inline constexpr int MRT6_DEL_MFC = 105; // mf6cctl
inline constexpr int MRT6_PIM = 107;     // int, 0 or 1: wrong-interface upcalls for asserts
static_assert(MRT6_INIT == 108);

inline constexpr int MAXMIFS = 64;
using mifi_t = uint16_t;
inline constexpr mifi_t MF6C_INCOMPLETE_PARENT = 0xffff; // the parent of an entry not yet resolved

// A set of mifs: bit m of word m / 32.
struct if_set {
    uint32_t ifs_bits[256 / 32];
};
static_assert(sizeof(if_set) == 32);
constexpr bool IF_ISSET(unsigned mif, const if_set& set) { return set.ifs_bits[mif / 32] >> (mif % 32) & 1; }
constexpr void IF_SET(unsigned mif, if_set& set) { set.ifs_bits[mif / 32] |= uint32_t{1} << (mif % 32); }

inline constexpr uint8_t MIFF_REGISTER = 0x1; // the mif is the register pseudo-interface

struct mif6ctl {
    mifi_t mif6c_mifi;
    uint8_t mif6c_flags;
    uint8_t mif6c_reserved;
    uint16_t mif6c_pifi; // interface index
};
static_assert(sizeof(mif6ctl) == 6);

struct mf6cctl {
    sockaddr_in6 mf6cc_origin;
    sockaddr_in6 mf6cc_mcastgrp;
    mifi_t mf6cc_parent;
    uint16_t mf6cc_reserved;
    if_set mf6cc_ifset;
};
static_assert(sizeof(mf6cctl) == 92 && offsetof(mf6cctl, mf6cc_ifset) == 60);

struct sioc_sg_req6 {
    sockaddr_in6 src;
    sockaddr_in6 grp;
    uint64_t pktcnt;
    uint64_t bytecnt;
    uint64_t wrong_if;
};
static_assert(sizeof(sioc_sg_req6) == 80 && offsetof(sioc_sg_req6, pktcnt) == 56);

struct sioc_mif_req6 {
    mifi_t mifi;
    uint16_t pad[3];
    uint64_t icount;
    uint64_t ocount;
    uint64_t ibytes;
    uint64_t obytes;
};
static_assert(sizeof(sioc_mif_req6) == 40);

inline constexpr auto SIOCGETSGCNT_IN6 = ioctl_inout<sioc_sg_req6>('u', 106);
inline constexpr auto SIOCGETMIFCNT_IN6 = ioctl_inout<sioc_mif_req6>('u', 107);
static_assert(SIOCGETSGCNT_IN6 == 0xc050756a && SIOCGETMIFCNT_IN6 == 0xc028756b);

// An upcall: the head of the packet's IPv6 header with its first word replaced.
struct mroute_upcall {
    uint8_t im6_mbz;
    uint8_t im6_msgtype; // MRT6MSG_*
    mifi_t im6_mif;
    uint8_t im6_rest[4]; // payload length, next header, hop limit of the packet
    in6_addr im6_src;
    in6_addr im6_dst;
};
static_assert(sizeof(mroute_upcall) == 40);
inline constexpr uint8_t MRT6MSG_NOCACHE = 1;
inline constexpr uint8_t MRT6MSG_WRONGMIF = 2;
inline constexpr uint8_t MRT6MSG_WHOLEPKT = 3;

// The kernel's counters; no sysctl node exports them.
struct mrt6stat {
    uint64_t mrt6s_mfc_lookups;
    uint64_t mrt6s_mfc_misses;
    uint64_t mrt6s_upcalls;
    uint64_t mrt6s_no_route;
    uint64_t mrt6s_bad_tunnel;
    uint64_t mrt6s_cant_tunnel;
    uint64_t mrt6s_wrong_if;
    uint64_t mrt6s_upq_ovflw;
    uint64_t mrt6s_cache_cleanups;
    uint64_t mrt6s_drop_sel;
    uint64_t mrt6s_q_overflow;
    uint64_t mrt6s_pkt2large;
    uint64_t mrt6s_upq_sockfull;
};
static_assert(sizeof(mrt6stat) == 104);
