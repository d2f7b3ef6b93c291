// Helpers for tests of interfaces made on request.
#pragma once

#include "abi/sockio.h"
#include "check.h"

// Makes, names and destroys interfaces through ioctls on a datagram socket the caller opens first,
// checking each call so that a failed setup shows at once.
inline int control_socket() { return CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0)); }

inline ifreq named(const char* name)
{
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    return ifr;
}

inline void create(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCIFCREATE, &ifr));
}

inline void destroy(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCIFDESTROY, &ifr));
}
