// CARP: the request that configures a virtual host and the one that reads it back (both carry a
// carp_config_request through ifr_ifru.ifru_data), the advertisement on the wire, and the statistics of
// net.inet.carp.stats.
#pragma once

#include "abi/if.h"
#include "abi/sockio.h"

inline constexpr int CARP_STATE_INIT = 0;
inline constexpr int CARP_STATE_BACKUP = 1;
inline constexpr int CARP_STATE_MASTER = 2;

inline constexpr size_t CARP_KEY_LEN = 20;

struct carp_config_request {
    int32_t carpr_state;
    char carpr_carpdev[IFNAMSIZ]; // the parent; empty for none
    int32_t carpr_vhid;
    int32_t carpr_advskew;
    int32_t carpr_advbase;
    uint8_t carpr_key[CARP_KEY_LEN];
};
static_assert(sizeof(carp_config_request) == 52);

inline constexpr auto SIOCSVH = ioctl_inout<ifreq>('i', 130);
inline constexpr auto SIOCGVH = ioctl_inout<ifreq>('i', 131);
static_assert(SIOCSVH == 0xc0906982 && SIOCGVH == 0xc0906983);

// The advertisement, after the IPv4 or IPv6 header; multi-byte fields in network order.
inline constexpr uint8_t CARP_VERSION = 2;
inline constexpr uint8_t CARP_ADVERTISEMENT = 1;
inline constexpr uint8_t CARP_AUTHLEN = 7; // 32-bit words of counter and digest
inline constexpr int CARP_DFLTTL = 255;
inline constexpr size_t CARP_DIGEST_LEN = 20;

struct carp_advertisement {
    uint8_t carp_version_type; // version in the high nibble
    uint8_t carp_vhid;
    uint8_t carp_advskew;
    uint8_t carp_authlen;
    uint8_t carp_pad1;
    uint8_t carp_advbase;
    uint8_t carp_cksum[2];
    uint8_t carp_counter[8]; // the high word first
    uint8_t carp_md[CARP_DIGEST_LEN];
};
static_assert(sizeof(carp_advertisement) == 36);

// net.inet.carp.*
inline constexpr int CARPCTL_ALLOW = 1;
inline constexpr int CARPCTL_PREEMPT = 2;
inline constexpr int CARPCTL_LOG = 3;
inline constexpr int CARPCTL_ARPBALANCE = 4;
inline constexpr int CARPCTL_STATS = 5;
inline constexpr int CARPCTL_MAXID = 6;

// The counters of net.inet.carp.stats, in this order.
enum carp_stat_index : int {
    CARP_STAT_IPACKETS,
    CARP_STAT_IPACKETS6,
    CARP_STAT_BADIF,
    CARP_STAT_BADTTL,
    CARP_STAT_HDROPS,
    CARP_STAT_BADSUM,
    CARP_STAT_BADVER,
    CARP_STAT_BADLEN,
    CARP_STAT_BADAUTH,
    CARP_STAT_BADVHID,
    CARP_STAT_BADADDRS,
    CARP_STAT_OPACKETS,
    CARP_STAT_OPACKETS6,
    CARP_STAT_ONOMEM,
    CARP_STAT_OSTATES,
    CARP_STAT_PREEMPT,
    CARP_NSTATS
};
static_assert(CARP_STAT_BADAUTH == 8 && CARP_NSTATS == 16);
