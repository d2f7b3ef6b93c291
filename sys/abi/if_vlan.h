// VLAN interfaces: the request that gives one its parent and tag, or takes them away, and the one that reads
// them back. Both carry a vlan_req through ifr_ifru.ifru_data.
#pragma once

#include "abi/if.h"
#include "abi/sockio.h"

struct vlan_req {
    char vlr_parent[IFNAMSIZ]; // empty: no parent
    uint16_t vlr_tag;
};
static_assert(sizeof(vlan_req) == 18);

inline constexpr auto SIOCSETVLAN = SIOCSIFGENERIC;
inline constexpr auto SIOCGETVLAN = SIOCGIFGENERIC;
static_assert(SIOCSETVLAN == 0x80906939 && SIOCGETVLAN == 0xc090693a);

inline constexpr uint16_t EVL_VLID_MASK = 0x0fff;
inline constexpr uint16_t EVL_VLID_NULL = 0;
inline constexpr uint16_t EVL_VLID_RESERVED = 0x0fff;
