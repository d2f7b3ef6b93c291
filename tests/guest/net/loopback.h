// The loopback interface as the network tests want it: up, with 127.0.0.1/8 (and so ::1 too).
#pragma once

#include "abi/if.h"
#include "abi/in.h"
#include "abi/sockio.h"
#include "check.h"
#include "inet_support.h"

inline constexpr uint32_t INET_LOOPBACK = 0x7f000001;

// An address request for the interface, host-order address and mask.
inline ifaliasreq alias(const char* name, uint32_t address, uint32_t mask)
{
    ifaliasreq request{};
    strlcpy(request.ifra_name, name, sizeof request.ifra_name);
    const sockaddr_in a = inet(address), m = inet(mask);
    memcpy(&request.ifra_addr, &a, sizeof a);
    memcpy(&request.ifra_mask, &m, sizeof m);
    return request;
}

// lo0 up with 127.0.0.1/8, as the system's start-up leaves it; returns the socket the requests went through.
inline int loopback_ready()
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq flags{};
    strlcpy(flags.ifr_name, "lo0", sizeof flags.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFFLAGS, &flags));
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(s, SIOCSIFFLAGS, &flags));
    ifaliasreq request = alias("lo0", INET_LOOPBACK, 0xff000000);
    if (ioctl(s, SIOCAIFADDR, &request) != 0)
        CHECK_EQ(errno, EEXIST);
    return s;
}
