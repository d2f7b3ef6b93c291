// An Internet socket address from a host-order address and port, for the network tests.
#pragma once

#include "abi/in.h"
#include "lib/endian.h"

inline sockaddr_in inet_address(in_addr_t host_order, in_port_t port = 0)
{
    return {.sin_len = sizeof(sockaddr_in),
            .sin_family = AF_INET,
            .sin_port = htons(port),
            .sin_addr = {htonl(host_order)},
            .sin_zero = {}};
}
