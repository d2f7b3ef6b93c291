// Link aggregation: the request that adds, removes or lists the ports of an aggregation interface. It
// travels through ifr_ifru.ifru_data of the driver-defined requests: adding and removing by SIOCSIFGENERIC
// with the port's name in the buffer, listing by SIOCGIFGENERIC.
#pragma once

#include "abi/if.h"
#include "abi/sockio.h"

inline constexpr int32_t AGRREQ_VERSION = 2;

enum agr_command : int32_t {
    AGRCMD_ADDPORT = 1,
    AGRCMD_REMPORT = 2,
    AGRCMD_PORTLIST = 3,
};

struct agr_request {
    int32_t ar_version;
    int32_t ar_cmd;
    void* ar_buf;
    uint32_t ar_buflen;
};
static_assert(sizeof(agr_request) == 16);

// The list: a 32-bit count, then one record per port.
inline constexpr uint32_t AGRPORTINFO_COLLECTING = 0x1;
inline constexpr uint32_t AGRPORTINFO_DISTRIBUTING = 0x2;

struct agr_port_info {
    char api_ifname[IFNAMSIZ];
    uint32_t api_flags;
};
static_assert(sizeof(agr_port_info) == 20);
