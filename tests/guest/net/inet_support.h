// What the IPv4 socket tests share: addresses in the form the calls take, and datagram sockets (of either
// family) with a socket option on.
#pragma once

#include "abi/in.h"
#include "abi/socket.h"
#include "check.h"
#include "lib/endian.h"

inline sockaddr_in inet(uint32_t address, uint16_t port = 0)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

inline const sockaddr* sa(const sockaddr_in& sin) { return reinterpret_cast<const sockaddr*>(&sin); }
inline sockaddr* sa(sockaddr_in& sin) { return reinterpret_cast<sockaddr*>(&sin); }

// A datagram socket of `family` with the socket-level `option` (SO_REUSEADDR or SO_REUSEPORT) on.
inline int datagram_socket_with(int family, int option)
{
    const int s = CHECK_OK(socket(family, SOCK_DGRAM, 0));
    const int on = 1;
    CHECK_OK(setsockopt(s, SOL_SOCKET, option, &on, sizeof on));
    return s;
}
