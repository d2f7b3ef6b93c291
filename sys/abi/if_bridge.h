// Bridges: the driver-specific requests that configure a bridge, their records, and the member flags and
// spanning-tree port states that programs read back.
//
// A request is an ifdrv naming the bridge, with a command number from the table below, the length of the
// record and a pointer to it. The set form passes a record in; the get form passes it in and reads it back.
// The two list commands answer the length they need when the one given is too small.
#pragma once

#include "abi/if.h"
#include "abi/ioctl.h"

struct ifdrv {
    char ifd_name[IFNAMSIZ];
    uint32_t ifd_cmd;
    uint32_t ifd_len;
    void* ifd_data;
};
static_assert(sizeof(ifdrv) == 28);

inline constexpr auto SIOCSDRVSPEC = ioctl_in<ifdrv>('i', 123);
inline constexpr auto SIOCGDRVSPEC = ioctl_inout<ifdrv>('i', 123);
static_assert(SIOCSDRVSPEC == 0x801c697b && SIOCGDRVSPEC == 0xc01c697b);

// Command numbers.
enum bridge_command : uint32_t {
    BRDGADD = 0,              // bridge_member_req: add a member
    BRDGDEL = 1,              // bridge_member_req: remove a member
    BRDGGIFFLGS = 2,          // bridge_member_req: a member's flags, state, priority, cost and number
    BRDGSIFFLGS = 3,          // bridge_member_req: set a member's flags
    BRDGSCACHE = 4,           // bridge_param: the most address entries
    BRDGGCACHE = 5,           // bridge_param
    BRDGGIFS = 6,             // bridge_list_req of bridge_member_req
    BRDGRTS = 7,              // bridge_list_req of bridge_addr_req
    BRDGSADDR = 8,            // bridge_addr_req: add or change an entry
    BRDGSTO = 9,              // bridge_param: seconds a learned entry lives
    BRDGGTO = 10,             // bridge_param
    BRDGDADDR = 11,           // bridge_addr_req: delete an entry
    BRDGFLUSH = 12,           // bridge_member_req: flags non-zero also removes static entries
    BRDGGPRI = 13,            // bridge_param: bridge priority
    BRDGSPRI = 14,            // bridge_param
    BRDGGHT = 15,             // bridge_param: hello time, seconds
    BRDGSHT = 16,             // bridge_param
    BRDGGFD = 17,             // bridge_param: forward delay, seconds
    BRDGSFD = 18,             // bridge_param
    BRDGGMA = 19,             // bridge_param: max age, seconds
    BRDGSMA = 20,             // bridge_param
    BRDGSIFPRIO = 21,         // bridge_member_req: a member's port priority
    BRDGSIFCOST = 22,         // bridge_member_req: a member's path cost
    BRDGGFILT = 23,           // bridge_param: packet-filter flags
    BRDGSFILT = 24,           // bridge_param
    BRDGGIFS_BY_REQUEST = 25, // as BRDGGIFS, length and pointer in the ifdrv itself
    BRDGRTS_BY_REQUEST = 26,  // as BRDGRTS, likewise
    BRDG_NCOMMANDS = 27,
};

// Member flags.
inline constexpr uint32_t IFBIF_LEARNING = 0x1; // learn the sources of frames received on it
inline constexpr uint32_t IFBIF_DISCOVER = 0x2; // flooded unicast goes out of it
inline constexpr uint32_t IFBIF_STP = 0x4;      // it takes part in the spanning tree
inline constexpr uint32_t IFBIF_DEFAULT = IFBIF_LEARNING | IFBIF_DISCOVER;

// Spanning-tree port states.
inline constexpr uint8_t BSTP_IFSTATE_DISABLED = 0;
inline constexpr uint8_t BSTP_IFSTATE_LISTENING = 1;
inline constexpr uint8_t BSTP_IFSTATE_LEARNING = 2;
inline constexpr uint8_t BSTP_IFSTATE_FORWARDING = 3;
inline constexpr uint8_t BSTP_IFSTATE_BLOCKING = 4;

// Address entry types, the low two bits of an entry's flags.
inline constexpr uint8_t IFBAF_TYPEMASK = 0x03;
inline constexpr uint8_t IFBAF_DYNAMIC = 0x00;
inline constexpr uint8_t IFBAF_STATIC = 0x01;

// Packet-filter flags.
inline constexpr uint32_t IFBF_FILT_USEIPF = 0x1; // bridged IPv4 and IPv6 go through their filters

struct bridge_member_req {
    char ifbr_ifsname[IFNAMSIZ];
    uint32_t ifbr_ifsflags;
    uint8_t ifbr_state;
    uint8_t ifbr_priority;
    uint8_t ifbr_path_cost;
    uint8_t ifbr_portno;
};
static_assert(sizeof(bridge_member_req) == 24);

struct bridge_addr_req {
    char ifba_ifsname[IFNAMSIZ];
    int64_t ifba_expire; // seconds left; 0 for a static entry
    uint8_t ifba_flags;
    uint8_t ifba_dst[6];
    uint8_t ifba_pad;
};
static_assert(sizeof(bridge_addr_req) == 32);

struct bridge_list_req {
    uint32_t ifbc_len;
    void* ifbc_buf;
};
static_assert(sizeof(bridge_list_req) == 8);

// One value: a count or seconds as 32 bits, a priority as 16, a time as one byte of seconds.
struct bridge_param {
    union {
        uint32_t ifbrp_csize;
        uint16_t ifbrp_prio;
        uint8_t ifbrp_seconds;
        uint32_t ifbrp_filter;
    };
};
static_assert(sizeof(bridge_param) == 4);
