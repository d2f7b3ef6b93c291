// What the routing tests share: a route through a gateway, written on a routing socket.
#pragma once

#include "abi/route.h"
#include "abi/socket.h"
#include "check.h"
#include "lib/string.h"

// RTM_ADD or RTM_DELETE of the static route to destination/mask through gateway, all of one family.
template <typename Address>
void write_gateway_route(uint8_t type, const Address& destination, const Address& gateway,
                         const Address& mask)
{
    constexpr size_t slot = rt_roundup(sizeof(Address));
    struct {
        rt_msghdr header;
        uint8_t addresses[3 * slot];
    } message{};
    message.header.rtm_version = RTM_VERSION;
    message.header.rtm_type = type;
    message.header.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    message.header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    message.header.rtm_msglen = sizeof message;
    memcpy(message.addresses, &destination, sizeof destination);
    memcpy(message.addresses + slot, &gateway, sizeof gateway);
    memcpy(message.addresses + 2 * slot, &mask, sizeof mask);
    const int route = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    CHECK_EQ(write(route, &message, sizeof message), ssize_t(sizeof message));
    CHECK_OK(close(route));
}
