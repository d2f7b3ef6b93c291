// Credentials as programs see them.
#pragma once

#include "abi/types.h"

inline constexpr unsigned NGROUPS = 16;

// In export arguments and user-space file-system requests.
struct uucred {
    uint16_t unused;
    uid_t uid;
    gid_t gid;
    int16_t ngroups;
    gid_t groups[NGROUPS];
};
static_assert(sizeof(uucred) == 80);

// These two are part of the extended process records.
struct ucred {
    uint32_t refcnt;
    uid_t euid;
    gid_t egid;
    uint32_t ngroups;
    gid_t groups[NGROUPS];
};
static_assert(sizeof(ucred) == 80);

struct pcred {
    uint32_t unused;
    uid_t uid;
    uid_t svuid;
    gid_t gid;
    gid_t svgid;
    uint32_t refcnt;
};
static_assert(sizeof(pcred) == 24);
