// AppleTalk for the guest programs: addresses, interface requests and the DDP statistics.
#pragma once

#include "abi/atalk.h"
#include "abi/if.h"
#include "abi/sockio.h"
#include "check.h"
#include "lib/endian.h"

// Takes net, node and port in host order. Only the net is byte-swapped, since node and port are
// single bytes and keep just their low eight bits: port 0x104 becomes 4. Everything not set here
// stays zero, the range and phase included.
inline sockaddr_at at_address(unsigned net, unsigned node, unsigned port = 0)
{
    sockaddr_at sat{};
    sat.sat_len = sizeof sat;
    sat.sat_family = AF_APPLETALK;
    sat.sat_port = uint8_t(port);
    sat.sat_addr.s_net = htons(uint16_t(net));
    sat.sat_addr.s_node = uint8_t(node);
    return sat;
}

// A view of the caller's own object, not a copy, so an address the kernel writes through it lands
// in `sat`.
inline sockaddr* sa(sockaddr_at& sat) { return reinterpret_cast<sockaddr*>(&sat); }

// The caller owns the descriptor and closes it.
inline int ddp_socket() { return CHECK_OK(socket(AF_APPLETALK, SOCK_DGRAM, 0)); }

// The set-address request for an interface; -1 with errno as the kernel answers.
inline int at_set(const char* name, unsigned net, unsigned node, unsigned first, unsigned last,
                  unsigned phase)
{
    const int s = ddp_socket();
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    sockaddr_at sat = at_address(net, node);
    sat.sat_range.nr_phase = uint8_t(phase);
    sat.sat_range.nr_firstnet = htons(uint16_t(first));
    sat.sat_range.nr_lastnet = htons(uint16_t(last));
    memcpy(&ifr.ifr_ifru.ifru_addr, &sat, sizeof sat);
    const int result = ioctl(s, SIOCSIFADDR, &ifr);
    // close() may change errno, so the request's own error is kept across it for the caller.
    const int error = errno;
    close(s);
    errno = error;
    return result;
}

// The interface's address of the phase (0: any), or one with family 0 when it has none.
inline sockaddr_at at_get(const char* name, unsigned phase = 0)
{
    const int s = ddp_socket();
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    sockaddr_at sat = at_address(0, 0);
    sat.sat_range.nr_phase = uint8_t(phase);
    memcpy(&ifr.ifr_ifru.ifru_addr, &sat, sizeof sat);
    // Stays all zero when the request fails, which gives the family 0 that callers test for.
    sockaddr_at answer{};
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0)
        memcpy(&answer, &ifr.ifr_ifru.ifru_addr, sizeof answer);
    close(s);
    return answer;
}

inline int at_delete(const char* name)
{
    const int s = ddp_socket();
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    const int result = ioctl(s, SIOCDIFADDR, &ifr);
    close(s);
    return result;
}

inline void interface_up(const char* name)
{
    const int s = ddp_socket();
    ifreq flags{};
    strlcpy(flags.ifr_name, name, sizeof flags.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFFLAGS, &flags));
    // Added to the flags just read, because the set request replaces the whole word.
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(s, SIOCSIFFLAGS, &flags));
    close(s);
}

inline void ddp_stats(uint64_t counters[DDP_NSTATS])
{
    // An array parameter is really a pointer, so sizeof counters would give the pointer's size.
    size_t size = DDP_NSTATS * sizeof(uint64_t);
    CHECK_OK(sysctlbyname("net.atalk.ddp.stats", counters, &size, nullptr, 0));
    // sysctlbyname stores the length it copied, so a kernel with fewer counters fails here.
    CHECK_EQ(size, DDP_NSTATS * sizeof(uint64_t));
}
