// What the IPv6 socket tests share: addresses, and a datagram read with its control messages.
#pragma once

#include "abi/in6.h"
#include "check.h"
#include "lib/endian.h"

// Builds the addresses the IPv6 socket tests hand to the kernel and unpacks what recvmsg gives
// back. inet6 takes its port in host order, and sa casts the result to the generic form the socket
// calls want. receive gathers the sender and the control messages it knows into one received
// value; the socket must have asked for those messages beforehand, or their fields keep their
// defaults.
inline sockaddr_in6 inet6(const in6_addr& address, uint16_t port = 0)
{
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = address;
    return sin6;
}

inline const sockaddr* sa(const sockaddr_in6& sin6) { return reinterpret_cast<const sockaddr*>(&sin6); }
inline sockaddr* sa(sockaddr_in6& sin6) { return reinterpret_cast<sockaddr*>(&sin6); }

// A datagram (or a data-less report) with what its control messages said.
struct received {
    ssize_t size = -1;
    // -1 lies outside the valid hop limits 0 to 255, so a missing message cannot pass for a hop
    // limit of 0.
    int hlim = -1;
    unsigned ifindex = 0;
    in6_addr dst{};
    uint32_t pathmtu = 0;
    sockaddr_in6 from{};
};

// -1 in `size` with errno when recvmsg fails.
inline received receive(int s, void* buffer, size_t size, int flags = 0)
{
    received r;
    iovec vector = {.base = buffer, .len = size};
    alignas(8) uint8_t control[128];
    msghdr message = {.msg_name = &r.from,
                      .msg_namelen = sizeof r.from,
                      .msg_iov = &vector,
                      .msg_iovlen = 1,
                      .msg_control = control,
                      .msg_controllen = sizeof control,
                      .msg_flags = 0};
    r.size = recvmsg(s, &message, flags);
    if (r.size < 0)
        return r;
    for (size_t at = 0; at + sizeof(cmsghdr) <= message.msg_controllen;) {
        cmsghdr header;
        memcpy(&header, control + at, sizeof header);
        // A length of 0 would otherwise leave the offset where it is and loop for ever.
        if (header.cmsg_len < sizeof header)
            break;
        const uint8_t* data = control + at + sizeof header;
        if (header.cmsg_level == IPPROTO_IPV6) {
            if (header.cmsg_type == IPV6_HOPLIMIT)
                memcpy(&r.hlim, data, sizeof r.hlim);
            else if (header.cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                memcpy(&info, data, sizeof info);
                r.ifindex = info.ipi6_ifindex;
                r.dst = info.ipi6_addr;
            } else if (header.cmsg_type == IPV6_PATHMTU) {
                ip6_mtuinfo info;
                memcpy(&info, data, sizeof info);
                r.pathmtu = info.ip6m_mtu;
            }
        }
        // cmsg_len leaves out the padding, so the step rounds up to 8: a 4-byte hop limit has
        // length 20 and moves on by 24.
        at += (header.cmsg_len + 7) & ~size_t{7};
    }
    return r;
}
