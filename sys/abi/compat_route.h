// The routing socket's records of earlier releases: the 5.0 family (AF_OROUTE, version 3, addresses padded to
// 4), the interface messages of 1.4 and 5.0, and the address messages of 5.0 and 7.0.
#pragma once

#include "abi/compat_time.h"
#include "abi/if.h"
#include "abi/route.h"

inline constexpr uint8_t RTM_OVERSION = 3;
inline constexpr size_t RT_OADDR_ALIGN = 4;

struct rt_metrics50 {
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    uint32_t rmx_expire; // wall-clock seconds
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
};
static_assert(sizeof(rt_metrics50) == 40);

struct rt_msghdr50 {
    uint16_t rtm_msglen;
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint16_t rtm_index;
    uint16_t rtm_spare;
    int32_t rtm_flags;
    int32_t rtm_addrs;
    int32_t rtm_pid;
    int32_t rtm_seq;
    int32_t rtm_errno;
    int32_t rtm_use;
    uint32_t rtm_inits;
    rt_metrics50 rtm_rmx;
};
static_assert(sizeof(rt_msghdr50) == 76 && offsetof(rt_msghdr50, rtm_rmx) == 36);

// The statistics of 5.0: those of today up to the last change, which is an old time value.
struct if_data50 {
    uint8_t ifi_type;
    uint8_t ifi_addrlen;
    uint8_t ifi_hdrlen;
    uint8_t ifi_padding;
    int32_t ifi_link_state;
    uint64_t ifi_mtu;
    uint64_t ifi_metric;
    uint64_t ifi_baudrate;
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    timeval50 ifi_lastchange;
};
static_assert(sizeof(if_data50) == 128 && offsetof(if_data50, ifi_lastchange) == 120);

// The statistics of 1.4: 32-bit values, and no link state.
struct if_data14 {
    uint8_t ifi_type;
    uint8_t ifi_addrlen;
    uint8_t ifi_hdrlen;
    uint8_t ifi_padding;
    uint32_t ifi_mtu;
    uint32_t ifi_metric;
    uint32_t ifi_baudrate;
    uint32_t ifi_ipackets;
    uint32_t ifi_ierrors;
    uint32_t ifi_opackets;
    uint32_t ifi_oerrors;
    uint32_t ifi_collisions;
    uint32_t ifi_ibytes;
    uint32_t ifi_obytes;
    uint32_t ifi_imcasts;
    uint32_t ifi_omcasts;
    uint32_t ifi_iqdrops;
    uint32_t ifi_noproto;
    timeval50 ifi_lastchange;
};
static_assert(sizeof(if_data14) == 68);

template <typename Data>
struct if_msghdr_old {
    uint16_t ifm_msglen;
    uint8_t ifm_version;
    uint8_t ifm_type;
    int32_t ifm_addrs;
    int32_t ifm_flags;
    uint16_t ifm_index;
    uint16_t ifm_spare;
    Data ifm_data;
};
using if_msghdr50 = if_msghdr_old<if_data50>; // RTM_OIFINFO
using if_msghdr14 = if_msghdr_old<if_data14>; // RTM_OOIFINFO
static_assert(sizeof(if_msghdr50) == 144 && offsetof(if_msghdr50, ifm_data) == 16);
static_assert(sizeof(if_msghdr14) == 84 && offsetof(if_msghdr14, ifm_data) == 16);

// The 5.0 family's interface message carries today's statistics.
struct if_msghdr_o20 {
    uint16_t ifm_msglen;
    uint8_t ifm_version;
    uint8_t ifm_type;
    int32_t ifm_addrs;
    int32_t ifm_flags;
    uint16_t ifm_index;
    uint16_t ifm_spare;
    if_data ifm_data;
};
static_assert(sizeof(if_msghdr_o20) == 152);

struct ifa_msghdr50 {
    uint16_t ifam_msglen;
    uint8_t ifam_version;
    uint8_t ifam_type;
    int32_t ifam_addrs;
    int32_t ifam_flags;
    uint16_t ifam_index;
    uint16_t ifam_spare;
    int32_t ifam_metric;
};
static_assert(sizeof(ifa_msghdr50) == 20);

// RTM_ONEWADDR, RTM_ODELADDR and RTM_OCHGADDR, on the native socket.
struct ifa_msghdr70 {
    uint16_t ifam_msglen;
    uint8_t ifam_version;
    uint8_t ifam_type;
    int32_t ifam_addrs;
    int32_t ifam_flags;
    int32_t ifam_metric;
    uint16_t ifam_index;
    uint8_t ifam_spare[6];
};
static_assert(sizeof(ifa_msghdr70) == 24);
