// Sockets as earlier releases had them. A 4.3 address begins with a 16-bit family, and has no length.
#pragma once

#include "abi/socket.h"

struct msghdr43 {
    void* msg_name;
    socklen_t msg_namelen;
    iovec* msg_iov;
    int32_t msg_iovlen;
    int* msg_accrights; // descriptors
    int32_t msg_accrightslen;
};
static_assert(sizeof(msghdr43) == 24);

// These take a timeval50.
inline constexpr int SO_OSNDTIMEO = 0x1005;
inline constexpr int SO_ORCVTIMEO = 0x1006;

// The data of an SCM_OCREDS message.
struct sockcred70 {
    uid_t uid, euid;
    gid_t gid, egid;
    int32_t ngroups;
    gid_t groups[1]; // or as many as there are
};
static_assert(sizeof(sockcred70) == 24);
