// The routing socket's requests, replies and filters, and the family of 5.0 beside it.
#include "abi/compat_route.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "abi/route.h"
#include "abi/sysctl.h"
#include "check.h"
#include "lib/endian.h"
#include "loopback.h"

namespace {

struct message {
    rt_msghdr header;
    uint8_t addresses[256];
};

sockaddr_in inet(uint32_t address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

// A request of the given type for a destination, with a gateway when one is given.
size_t build(message* m, uint8_t type, uint32_t destination, const sockaddr_in* gateway = nullptr)
{
    *m = {};
    m->header.rtm_version = RTM_VERSION;
    m->header.rtm_type = type;
    m->header.rtm_seq = 7;
    m->header.rtm_flags = RTF_UP | RTF_HOST | (gateway ? RTF_GATEWAY : 0);
    const sockaddr_in dst = inet(destination);
    memcpy(m->addresses, &dst, sizeof(dst));
    size_t length = sizeof(rt_msghdr) + rt_roundup(sizeof(dst));
    m->header.rtm_addrs = RTA_DST;
    if (gateway) {
        memcpy(reinterpret_cast<uint8_t*>(m) + length, gateway, sizeof(*gateway));
        length += rt_roundup(sizeof(*gateway));
        m->header.rtm_addrs |= RTA_GATEWAY;
    }
    m->header.rtm_msglen = length;
    return length;
}

int route_socket() { return CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0)); }

// The next message on the socket, or -1 with EAGAIN when there is none.
ssize_t receive(int fd, void* buffer, size_t size)
{
    for (int tries = 0; tries < 20; tries++) {
        const ssize_t got = recvfrom(fd, buffer, size, MSG_DONTWAIT, nullptr, nullptr);
        if (got >= 0 || errno != EAGAIN)
            return got;
        sleep_ms(5);
    }
    errno = EAGAIN;
    return -1;
}

size_t table_size()
{
    const int path[] = {CTL_NET, AF_ROUTE, 0, 0, NET_RT_DUMP, 0};
    size_t size = 0;
    CHECK_OK(sysctl(path, countof(path), nullptr, &size, nullptr, 0));
    return size;
}

TEST(malformed_requests_give_their_errors)
{
    const int fd = route_socket();
    const size_t before = table_size();
    const sockaddr_in gateway = inet(0x0a000001);
    static const struct {
        const char* what;
        int error;
        void (*spoil)(message* m, size_t* length);
    } cases[] = {
        {"shorter than a header", EINVAL,
         [](message* m, size_t* length) { *length = m->header.rtm_msglen = sizeof(rt_msghdr) - 1; }},
        {"too short to give its length", EINVAL, [](message*, size_t* length) { *length = 2; }},
        {"total length not the message's", EINVAL, [](message* m, size_t*) { m->header.rtm_msglen += 8; }},
        {"version 3", EPROTONOSUPPORT, [](message* m, size_t*) { m->header.rtm_version = 3; }},
        {"address past the end", EINVAL, [](message* m, size_t*) { m->header.rtm_addrs |= RTA_NETMASK; }},
        {"destination of family 37", EINVAL, [](message* m, size_t*) { m->addresses[1] = AF_MAX; }},
        {"gateway of family 37", EINVAL, [](message* m, size_t*) { m->addresses[16 + 1] = AF_MAX; }},
        {"no destination", EINVAL, [](message* m, size_t*) { m->header.rtm_addrs &= ~RTA_DST; }},
    };
    for (const auto& c : cases) {
        check_context("%s", c.what);
        message m;
        size_t length = build(&m, RTM_ADD, 0x0a010203, &gateway);
        c.spoil(&m, &length);
        CHECK_ERROR(write(fd, &m, length), c.error);
    }
    check_context("reply");
    // A request with a bad version is still answered, carrying the error.
    message m;
    size_t length = build(&m, RTM_GET, 0x0a010203);
    m.header.rtm_version = 3;
    CHECK_ERROR(write(fd, &m, length), EPROTONOSUPPORT);
    message reply;
    bool found = false;
    while (receive(fd, &reply, sizeof(reply)) > 0)
        found |= reply.header.rtm_type == RTM_GET && reply.header.rtm_errno == EPROTONOSUPPORT &&
                 reply.header.rtm_pid == getpid();
    CHECK(found);
    CHECK_EQ(table_size(), before);
}

TEST(a_get_may_name_the_interface_without_its_addresses)
{
    const int fd = route_socket();
    message m;
    size_t length = build(&m, RTM_GET, 0x0a7f7f7f);
    m.header.rtm_addrs |= RTA_IFP | RTA_IFA;
    // No route: the lookup fails, but the request itself was well formed.
    CHECK_ERROR(write(fd, &m, length), ESRCH);
    m.header.rtm_type = RTM_DELETE;
    CHECK_ERROR(write(fd, &m, length), EINVAL);
}

// An address that ends the request before the parts of it the kernel reads: each request follows one of the
// same size that leaves behind, where those parts would lie, bytes that would let it through.
TEST(an_address_cut_short_is_not_read_past_the_request)
{
    const int fd = route_socket();
    message m;
    const sockaddr_in gateway = inet(0x0a000001);
    constexpr size_t GATEWAY_AT = rt_roundup(sizeof(sockaddr_in));
    CHECK_ERROR(write(fd, &m, build(&m, RTM_GET, 0x0a010203, &gateway)), ESRCH);
    build(&m, RTM_GET, 0x0a010203, &gateway);
    m.addresses[GATEWAY_AT] = 1; // its length alone: no family
    m.header.rtm_msglen = sizeof(rt_msghdr) + GATEWAY_AT + 1;
    CHECK_ERROR(write(fd, &m, m.header.rtm_msglen), EINVAL);

    loopback_ready();
    const int changer = route_socket(); // hears none of the replies above
    constexpr uint32_t CHANGED = 0x0a0102f0;
    const sockaddr_in loopback = inet(INET_LOOPBACK);
    CHECK_OK(write(changer, &m, build(&m, RTM_ADD, CHANGED, &loopback)));
    build(&m, RTM_GET, CHANGED);
    m.header.rtm_addrs |= RTA_IFP;
    CHECK_OK(write(changer, &m, m.header.rtm_msglen));
    message reply;
    while (receive(changer, &reply, sizeof reply) > 0 && reply.header.rtm_type != RTM_GET)
        ;
    CHECK_EQ(reply.header.rtm_type, RTM_GET);
    // A change naming the interface by a link-level address: with its index, then cut before it.
    const auto change = [&](uint8_t length) {
        build(&m, RTM_CHANGE, CHANGED);
        sockaddr_dl link{};
        link.sdl_len = length;
        link.sdl_family = AF_LINK;
        link.sdl_index = reply.header.rtm_index;
        memcpy(m.addresses + GATEWAY_AT, &link, sizeof link);
        m.header.rtm_addrs |= RTA_IFP;
        m.header.rtm_msglen = uint16_t(sizeof(rt_msghdr) + GATEWAY_AT + length);
        return write(changer, &m, m.header.rtm_msglen);
    };
    CHECK_OK(change(offsetof(sockaddr_dl, sdl_data) + 16));
    CHECK_ERROR(change(offsetof(sockaddr_dl, sdl_index)), ENETUNREACH);
    // A gateway that ends before its address, the interface named by ours: the output path reads a
    // gateway whole, and would take the bytes after it for the next hop.
    build(&m, RTM_CHANGE, CHANGED, &loopback);
    m.addresses[GATEWAY_AT] = offsetof(sockaddr_in, sin_addr);
    constexpr size_t IFA_AT = GATEWAY_AT + rt_roundup(offsetof(sockaddr_in, sin_addr));
    memcpy(m.addresses + IFA_AT, &loopback, sizeof loopback);
    m.header.rtm_addrs |= RTA_IFA;
    m.header.rtm_msglen = uint16_t(sizeof(rt_msghdr) + IFA_AT + sizeof loopback);
    CHECK_ERROR(write(changer, &m, m.header.rtm_msglen), EINVAL);
    build(&m, RTM_GET, CHANGED);
    CHECK_OK(write(changer, &m, m.header.rtm_msglen));
    while (receive(changer, &reply, sizeof reply) > 0 && reply.header.rtm_type != RTM_GET)
        ;
    CHECK_EQ(reply.header.rtm_type, RTM_GET);
    CHECK(reply.header.rtm_addrs & RTA_GATEWAY);
    CHECK_EQ(reply.addresses[GATEWAY_AT], sizeof(sockaddr_in));
    CHECK_OK(write(changer, &m, build(&m, RTM_DELETE, CHANGED)));
}

// A mask of length 0 is the mask of no bits, the default route's, as programs have long sent it: not a
// request without a mask, which would make a host route of the destination.
TEST(a_mask_of_no_length_masks_everything)
{
    loopback_ready();
    const int fd = route_socket();
    const sockaddr_in gateway = inet(INET_LOOPBACK);
    const auto with_empty_mask = [](message* m, size_t length) {
        m->header.rtm_flags &= ~RTF_HOST;
        m->header.rtm_addrs |= RTA_NETMASK;
        memset(reinterpret_cast<uint8_t*>(m) + length, 0, RT_ADDR_ALIGN);
        return m->header.rtm_msglen = uint16_t(length + RT_ADDR_ALIGN);
    };
    message m;
    CHECK_OK(write(fd, &m, with_empty_mask(&m, build(&m, RTM_ADD, 0, &gateway))));
    CHECK_OK(write(fd, &m, build(&m, RTM_GET, 0x0a0b0c0d)));
    message reply;
    while (receive(fd, &reply, sizeof reply) > 0 && reply.header.rtm_type != RTM_GET)
        ;
    CHECK_EQ(reply.header.rtm_type, RTM_GET);
    CHECK_EQ(reply.header.rtm_errno, 0);
    CHECK(reply.header.rtm_addrs & RTA_NETMASK);
    CHECK(!(reply.header.rtm_flags & RTF_HOST));
    CHECK_OK(write(fd, &m, with_empty_mask(&m, build(&m, RTM_DELETE, 0))));
    CHECK_ERROR(write(fd, &m, build(&m, RTM_GET, 0x0a0b0c0d)), ESRCH);
}

uint64_t counter_of(int family, int protocol, int node, int index)
{
    const int name[] = {CTL_NET, family, protocol, node};
    static uint64_t counters[1024];
    size_t size = sizeof counters;
    CHECK_OK(sysctl(name, countof(name), counters, &size, nullptr, 0));
    return counters[index];
}

// A request may give an IPv6 route an IPv4 gateway. Output must not read it as an IPv6 address (it is
// shorter, and its family would send the packet on as IPv4): the packet goes to its destination on the
// route's interface.
TEST(a_gateway_of_another_family_is_not_the_next_hop)
{
    loopback_ready();
    const int fd = route_socket();
    sockaddr_in6 destination{};
    destination.sin6_len = sizeof destination;
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = in6_addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const sockaddr_in gateway = inet(INET_LOOPBACK);
    message m{};
    m.header.rtm_version = RTM_VERSION;
    m.header.rtm_type = RTM_ADD;
    m.header.rtm_flags = RTF_UP | RTF_HOST | RTF_GATEWAY;
    m.header.rtm_addrs = RTA_DST | RTA_GATEWAY;
    constexpr size_t GATEWAY_AT = rt_roundup(sizeof(sockaddr_in6));
    memcpy(m.addresses, &destination, sizeof destination);
    memcpy(m.addresses + GATEWAY_AT, &gateway, sizeof gateway);
    m.header.rtm_msglen = uint16_t(sizeof(rt_msghdr) + GATEWAY_AT + rt_roundup(sizeof gateway));
    CHECK_OK(write(fd, &m, m.header.rtm_msglen));

    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 local{};
    local.sin6_len = sizeof local;
    local.sin6_family = AF_INET6;
    local.sin6_addr = IN6ADDR_LOOPBACK_INIT;
    CHECK_OK(bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local));
    const uint64_t received = counter_of(AF_INET6, IPPROTO_IPV6, IPV6CTL_STATS, ip6_stat::received);
    const uint64_t bad_version = counter_of(AF_INET, IPPROTO_IP, IPCTL_STATS, IP_STAT_BADVERS);
    sockaddr_in6 to = destination;
    to.sin6_port = htons(9);
    const char byte = 'x';
    CHECK_EQ(sendto(s, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    sleep_ms(20);
    // Looped back as IPv6 (and not ours, so dropped there), not handed to IPv4 input.
    CHECK_EQ(counter_of(AF_INET, IPPROTO_IP, IPCTL_STATS, IP_STAT_BADVERS), bad_version);
    CHECK(counter_of(AF_INET6, IPPROTO_IPV6, IPV6CTL_STATS, ip6_stat::received) > received);
    close(s);

    m.header.rtm_type = RTM_DELETE;
    CHECK_OK(write(fd, &m, m.header.rtm_msglen));
}

TEST(anybody_may_look_up_but_only_root_may_change)
{
    become_user(1000);
    const int fd = route_socket();
    const sockaddr_in gateway = inet(0x7f000001);
    message m;
    size_t length = build(&m, RTM_GET, 0x0a010203);
    CHECK_ERROR(write(fd, &m, length), ESRCH);
    for (uint8_t type : {RTM_ADD, RTM_DELETE, RTM_CHANGE, RTM_LOCK}) {
        check_context("type %u", type);
        length = build(&m, type, 0x0a010203, &gateway);
        CHECK_ERROR(write(fd, &m, length), EACCES);
    }
}

// A refused request of a type the kernel only announces goes back in the layout it came in, its error with
// it: cut to the announcement's layout, it would reach every listener as the kernel's own news.
TEST(a_refused_announcement_is_no_announcement)
{
    const int listener = route_socket();
    const uint8_t wanted[] = {RTM_IFANNOUNCE, RTM_NEWADDR};
    CHECK_OK(setsockopt(listener, AF_ROUTE, RO_MSGFILTER, wanted, sizeof(wanted)));
    become_user(1000);
    const int fd = route_socket();
    for (uint8_t type : wanted) {
        check_context("type %u", type);
        message m;
        const size_t length = build(&m, type, 0x0a010203);
        m.header.rtm_index = 1;
        CHECK_ERROR(write(fd, &m, length), EACCES);
        message heard;
        CHECK_EQ(receive(listener, &heard, sizeof(heard)), ssize_t(length));
        CHECK_EQ(heard.header.rtm_type, type);
        CHECK_EQ(heard.header.rtm_errno, EACCES);
        CHECK(!(heard.header.rtm_flags & RTF_DONE));
        CHECK_ERROR(receive(listener, &heard, sizeof(heard)), EAGAIN);
    }
}

TEST(listeners_hear_only_the_types_they_chose)
{
    const int listener = route_socket(), sender = route_socket();
    const uint8_t wanted[] = {RTM_GET};
    CHECK_OK(setsockopt(listener, AF_ROUTE, RO_MSGFILTER, wanted, sizeof(wanted)));
    const uint8_t too_big[] = {RTM_GET, 32};
    CHECK_ERROR(setsockopt(listener, AF_ROUTE, RO_MSGFILTER, too_big, sizeof(too_big)), ERANGE);
    uint8_t filter[4];
    socklen_t size = sizeof(filter);
    CHECK_ERROR(getsockopt(listener, AF_ROUTE, RO_MSGFILTER, filter, &size), ENOTSUP);

    message m;
    const sockaddr_in gateway = inet(0x0b000001);
    size_t length = build(&m, RTM_DELETE, 0x0a010203, &gateway);
    CHECK_ERROR(write(sender, &m, length), ESRCH);
    length = build(&m, RTM_GET, 0x0a010203);
    CHECK_ERROR(write(sender, &m, length), ESRCH);

    message heard;
    CHECK_EQ(receive(listener, &heard, sizeof(heard)), sizeof(rt_msghdr) + rt_roundup(sizeof(sockaddr_in)));
    CHECK_EQ(heard.header.rtm_type, RTM_GET);
    CHECK_EQ(heard.header.rtm_errno, ESRCH);
    CHECK_ERROR(receive(listener, &heard, sizeof(heard)), EAGAIN);
}

TEST(no_echo_without_use_loopback)
{
    const int fd = route_socket(), other = route_socket();
    message m;
    size_t length = build(&m, RTM_GET, 0x0a010203);
    CHECK_ERROR(write(fd, &m, length), ESRCH);
    message reply;
    CHECK_EQ(receive(fd, &reply, sizeof(reply)), length);
    CHECK_EQ(receive(other, &reply, sizeof(reply)), length);

    const int off = 0;
    CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_USELOOPBACK, &off, sizeof(off)));
    CHECK_ERROR(write(fd, &m, length), ESRCH);
    CHECK_EQ(receive(other, &reply, sizeof(reply)), length);
    CHECK_ERROR(receive(fd, &reply, sizeof(reply)), EAGAIN);
}

struct old_message {
    rt_msghdr50 header;
    uint8_t addresses[256];
};

TEST(the_old_family_answers_in_its_own_layout)
{
    const int fd = CHECK_OK(socket(AF_OROUTE, SOCK_RAW, 0));
    old_message m{};
    m.header.rtm_version = RTM_OVERSION;
    m.header.rtm_type = RTM_GET;
    m.header.rtm_addrs = RTA_DST;
    const sockaddr_in dst = inet(0x0a010203);
    memcpy(m.addresses, &dst, sizeof(dst));
    const size_t length = sizeof(rt_msghdr50) + sizeof(dst); // padded to 4, which 16 is already
    m.header.rtm_msglen = length;
    CHECK_ERROR(write(fd, &m, length), ESRCH);
    old_message reply;
    CHECK_EQ(receive(fd, &reply, sizeof(reply)), length);
    CHECK_EQ(reply.header.rtm_version, RTM_OVERSION);
    CHECK_EQ(reply.header.rtm_errno, ESRCH);
    CHECK_EQ(reply.header.rtm_pid, getpid());

    m.header.rtm_version = 5;
    CHECK_ERROR(write(fd, &m, length), EPROTONOSUPPORT);
    CHECK_EQ(receive(fd, &reply, sizeof(reply)), length);
    CHECK_EQ(reply.header.rtm_errno, EPROTONOSUPPORT);

    // The old header is the shortest request.
    m.header.rtm_version = RTM_OVERSION;
    m.header.rtm_msglen = sizeof(rt_msghdr50) - 1;
    CHECK_ERROR(write(fd, &m, sizeof(rt_msghdr50) - 1), EINVAL);
}

} // namespace
