// What the routing tests share: a route through a gateway, written on a routing socket.
#pragma once

#include "abi/route.h"
#include "abi/socket.h"
#include "check.h"
#include "lib/string.h"

// RTM_ADD or RTM_DELETE of the static route to destination/mask through gateway, all of one family: 0, or
// the error the routing socket answers. The gateway may be cut short to its first gateway_length bytes.
template <typename Address>
int try_gateway_route(uint8_t type, const Address& destination, const Address& gateway, const Address& mask,
                      uint8_t gateway_length = sizeof(Address))
{
    constexpr size_t slot = rt_roundup(sizeof(Address));
    struct {
        rt_msghdr header;
        uint8_t addresses[3 * slot];
    } message{};
    const size_t gateway_slot = rt_roundup(gateway_length);
    const size_t length = sizeof message.header + slot + gateway_slot + slot;
    message.header.rtm_version = RTM_VERSION;
    message.header.rtm_type = type;
    message.header.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    message.header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    message.header.rtm_msglen = uint16_t(length);
    memcpy(message.addresses, &destination, sizeof destination);
    memcpy(message.addresses + slot, &gateway, gateway_length);
    message.addresses[slot] = gateway_length; // its sa_len
    memcpy(message.addresses + slot + gateway_slot, &mask, sizeof mask);
    const int route = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    const ssize_t written = write(route, &message, length);
    const int error = written < 0 ? errno : 0;
    CHECK_OK(close(route));
    if (!error)
        CHECK_EQ(written, ssize_t(length));
    return error;
}

template <typename Address>
void write_gateway_route(uint8_t type, const Address& destination, const Address& gateway,
                         const Address& mask)
{
    CHECK_EQ(try_gateway_route(type, destination, gateway, mask), 0);
}
