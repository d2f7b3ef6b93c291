// IPv6 addresses and groups of the loopback interface: the source address a connected socket is given (the
// destination itself, the scope, deprecated, anycast and labelled addresses), that only the superuser changes
// addresses, and the list of the interface's groups with their reference counts; and on le0, that a route
// straight out of the interface reaches no one who is not a neighbour.
#include "abi/if.h"
#include "abi/in6.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "check.h"
#include "inet6_support.h"
#include "lib/endian.h"

namespace {

in6_addr address(std::initializer_list<uint16_t> groups)
{
    in6_addr a{};
    int i = 0;
    for (uint16_t g : groups) {
        a.s6_addr[i++] = uint8_t(g >> 8);
        a.s6_addr[i++] = uint8_t(g);
    }
    return a;
}

in6_addr global(uint16_t network, uint16_t host)
{
    return address({0x2001, 0xdb8, network, 0, 0, 0, 0, host});
}

sockaddr_in6 mask_of(int bits)
{
    sockaddr_in6 mask = inet6(in6_addr{});
    for (int i = 0; i < 16; i++)
        mask.sin6_addr.s6_addr[i] = bits >= 8 * (i + 1) ? 0xff
                                    : bits > 8 * i      ? uint8_t(0xff00 >> (bits - 8 * i))
                                                        : 0;
    return mask;
}

in6_addr_request request_for(const in6_addr& a, uint32_t flags, const char* interface = "lo0")
{
    in6_addr_request request{};
    strlcpy(request.ifra_name, interface, sizeof request.ifra_name);
    request.ifra_addr = inet6(a);
    request.ifra_prefixmask = mask_of(64);
    request.ifra_flags = flags;
    request.ifra_lifetime.ia6t_vltime = request.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    return request;
}

int add(int fd, const in6_addr& a, uint32_t flags = 0)
{
    const in6_addr_request request = request_for(a, flags);
    return ioctl(fd, SIOCAIFADDR_IN6, &request);
}

int remove(int fd, const in6_addr& a)
{
    in6_if_request request{};
    strlcpy(request.ifr_name, "lo0", sizeof request.ifr_name);
    request.ifr_ifru.ifru_addr = inet6(a);
    return ioctl(fd, SIOCDIFADDR_IN6, &request);
}

bool present(int fd, const in6_addr& a)
{
    in6_if_request request{};
    strlcpy(request.ifr_name, "lo0", sizeof request.ifr_name);
    request.ifr_ifru.ifru_addr = inet6(a);
    return ioctl(fd, SIOCGIFAFLAG_IN6, &request) == 0;
}

in6_addr_policy policy(const in6_addr& prefix, int bits, int label)
{
    in6_addr_policy p{};
    p.addr = inet6(prefix);
    p.addrmask = mask_of(bits);
    p.preced = 10;
    p.label = label;
    return p;
}

void use_deprecated(int value) { CHECK_OK(sysctl_set("net.inet6.ip6.use_deprecated", value)); }

unsigned index_of(int fd, const char* name)
{
    ifreq request{};
    strlcpy(request.ifr_name, name, sizeof request.ifr_name);
    CHECK_OK(ioctl(fd, SIOCGIFINDEX, &request));
    return unsigned(request.ifr_ifru.ifru_value);
}

unsigned loopback_index(int fd) { return index_of(fd, "lo0"); }

// The source of a UDP socket connected to `to`, or the connect's error number as the address's last byte
// with every other byte 0xff.
in6_addr source_for(const in6_addr& to, uint32_t zone = 0)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 peer = inet6(to, 9);
    peer.sin6_scope_id = zone;
    in6_addr result;
    if (connect(s, sa(peer), sizeof peer) != 0) {
        memset(&result, 0xff, sizeof result);
        result.s6_addr[15] = uint8_t(errno);
    } else {
        sockaddr_in6 name{};
        socklen_t length = sizeof name;
        CHECK_OK(getsockname(s, sa(name), &length));
        result = name.sin6_addr;
    }
    close(s);
    return result;
}

#define CHECK_SOURCE(to, expected, ...)                                                                      \
    CHECK(IN6_ARE_ADDR_EQUAL(source_for(to __VA_OPT__(, ) __VA_ARGS__), expected))

} // namespace

TEST(the_source_follows_the_selection_rules)
{
    const int fd = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const in6_addr old = global(1, 3), fresh = global(1, 4);
    CHECK_OK(add(fd, old, IN6_IFF_DEPRECATED));
    CHECK_OK(add(fd, fresh));
    sleep_ms(1500); // the deprecated address's preferred lifetime of 0 has run out

    // The destination itself, then a neighbour of both: the deprecated one loses though it matches as long.
    CHECK_SOURCE(fresh, fresh);
    CHECK_SOURCE(old, old);
    CHECK_SOURCE(global(1, 0x99), fresh);
    // A link-local destination gets the link-local address.
    CHECK_SOURCE(address({0xfe80, 0, 0, 0, 0, 0, 0, 0x99}), address({0xfe80, 0, 0, 0, 0, 0, 0, 1}),
                 loopback_index(fd));
    // Alone in its network, a deprecated address serves only while use_deprecated allows it.
    CHECK_OK(remove(fd, fresh));
    CHECK_SOURCE(global(1, 0x99), old);
    use_deprecated(0);
    CHECK(!IN6_ARE_ADDR_EQUAL(source_for(global(1, 0x99)), old));
    use_deprecated(1);
    CHECK_OK(remove(fd, old));

    // An anycast address is never a source, even where it matches best.
    const in6_addr anycast = global(2, 1), other = global(3, 1);
    CHECK_OK(add(fd, anycast, IN6_IFF_ANYCAST));
    CHECK_OK(add(fd, other));
    CHECK_SOURCE(global(2, 0x99), other);
    CHECK_OK(remove(fd, anycast));
    CHECK_OK(remove(fd, other));

    // Without a policy the longer match wins; a label shared with the destination wins over it.
    const in6_addr near = global(7, 5), labelled = global(7, 0xf0), destination = global(7, 1);
    CHECK_OK(add(fd, near));
    CHECK_OK(add(fd, labelled));
    CHECK_SOURCE(destination, near);
    const in6_addr_policy mine = policy(labelled, 128, 9), theirs = policy(destination, 128, 9);
    CHECK_OK(ioctl(fd, SIOCAADDRCTL_POLICY, &mine));
    CHECK_OK(ioctl(fd, SIOCAADDRCTL_POLICY, &theirs));
    CHECK_ERROR(ioctl(fd, SIOCAADDRCTL_POLICY, &theirs), EEXIST);
    CHECK_SOURCE(destination, labelled);
    CHECK_OK(ioctl(fd, SIOCDADDRCTL_POLICY, &mine));
    CHECK_OK(ioctl(fd, SIOCDADDRCTL_POLICY, &theirs));
    CHECK_ERROR(ioctl(fd, SIOCDADDRCTL_POLICY, &theirs), ESRCH);
    in6_addr_policy holed = policy(destination, 128, 9);
    holed.addrmask.sin6_addr = address({0xffff, 0xff00, 0x00ff});
    CHECK_ERROR(ioctl(fd, SIOCAADDRCTL_POLICY, &holed), EINVAL);
    CHECK_SOURCE(destination, near);
    CHECK_OK(remove(fd, near));
    CHECK_OK(remove(fd, labelled));
    close(fd);
}

TEST(only_the_superuser_changes_addresses_and_policies)
{
    const int fd = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const in6_addr kept = global(8, 1), refused = global(8, 2);
    CHECK_OK(add(fd, kept));
    CHECK_CHILD(spawn([&] {
        become_user(1000);
        CHECK_ERROR(add(fd, refused), EPERM);
        CHECK_ERROR(add(fd, kept, IN6_IFF_ANYCAST), EPERM);
        CHECK_ERROR(remove(fd, kept), EPERM);
        const in6_addr_policy p = policy(kept, 64, 4);
        CHECK_ERROR(ioctl(fd, SIOCAADDRCTL_POLICY, &p), EPERM);
        CHECK_ERROR(ioctl(fd, SIOCDADDRCTL_POLICY, &p), EPERM);
        laddr_request prefix{};
        strlcpy(prefix.iflr_name, "lo0", sizeof prefix.iflr_name);
        const sockaddr_in6 prefix_address = inet6(refused);
        memcpy(&prefix.addr, &prefix_address, sizeof prefix_address);
        prefix.prefixlen = 64;
        CHECK_ERROR(ioctl(fd, SIOCALIFADDR, &prefix), EPERM);
        in6_ndireq info{};
        strlcpy(info.ifname, "lo0", sizeof info.ifname);
        CHECK_OK(ioctl(fd, SIOCGIFINFO_IN6, &info));
        CHECK_ERROR(ioctl(fd, SIOCSIFINFO_FLAGS, &info), EPERM);
        // Looking is everybody's.
        CHECK(present(fd, kept));
    }));
    CHECK(present(fd, kept));
    CHECK(!present(fd, refused));
    in6_if_request flags{};
    strlcpy(flags.ifr_name, "lo0", sizeof flags.ifr_name);
    flags.ifr_ifru.ifru_addr = inet6(kept);
    CHECK_OK(ioctl(fd, SIOCGIFAFLAG_IN6, &flags));
    CHECK_EQ(flags.ifr_ifru.ifru_flags6, 0u);
    CHECK_OK(remove(fd, kept));
    close(fd);
}

TEST(the_group_list_gives_each_group_with_its_holders)
{
    const int fd = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const unsigned index = loopback_index(fd);
    char name[40];
    snprintf(name, sizeof name, "net.inet6.multicast.%u", index);
    constexpr size_t RECORD = 36;
    const in6_addr group = address({0xff05, 0, 0, 0, 0, 0, 1, 3});
    // The holders of the group, as the list gives them; 0 when it is not listed.
    const auto holders = [&] {
        static uint8_t records[64 * RECORD];
        size_t size = 0;
        CHECK_OK(sysctlbyname(name, nullptr, &size, nullptr, 0));
        CHECK(size % RECORD == 0 && size <= sizeof records);
        CHECK_OK(sysctlbyname(name, records, &size, nullptr, 0));
        CHECK(size % RECORD == 0 && size > 0);
        uint32_t count = 0;
        for (size_t at = 0; at < size; at += RECORD) {
            CHECK_EQ(memcmp(records + at, records, 16), 0); // the interface's first address in every record
            if (memcmp(records + at + 16, &group, 16) == 0)
                memcpy(&count, records + at + 32, sizeof count);
        }
        return count;
    };
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = group;
    join.ipv6mr_interface = index;
    const int first = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0)),
              second = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    CHECK_EQ(holders(), 0u);
    CHECK_OK(setsockopt(first, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join));
    CHECK_EQ(holders(), 1u);
    CHECK_OK(setsockopt(second, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join));
    CHECK_EQ(holders(), 2u);
    close(first);
    CHECK_EQ(holders(), 1u);
    CHECK_OK(setsockopt(second, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &join, sizeof join));
    CHECK_EQ(holders(), 0u);
    close(second);

    size_t size = 0;
    CHECK_ERROR(sysctlbyname("net.inet6.multicast.999", nullptr, &size, nullptr, 0), ENODEV);
    snprintf(name, sizeof name, "net.inet6.multicast.%u.1", index);
    CHECK_ERROR(sysctlbyname(name, nullptr, &size, nullptr, 0), EINVAL);
    close(fd);
}

// A route that sends a network straight out of le0, as if it were on the link: a destination there that is
// not a neighbour of any of le0's prefixes is refused when the packet is to be resolved.
TEST(an_interface_route_to_no_neighbour_is_refused_at_resolution)
{
    const int fd = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    ifreq up{};
    strlcpy(up.ifr_name, "le0", sizeof up.ifr_name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &up));
    up.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &up));
    const in6_addr_request own = request_for(global(0x11, 5), 0, "le0");
    CHECK_OK(ioctl(fd, SIOCAIFADDR_IN6, &own));
    sleep_ms(2000); // past its detection

    struct {
        rt_msghdr header;
        uint8_t addresses[3 * rt_roundup(sizeof(sockaddr_in6))];
    } m{};
    m.header.rtm_version = RTM_VERSION;
    m.header.rtm_type = RTM_ADD;
    m.header.rtm_seq = 1;
    m.header.rtm_flags = RTF_UP | RTF_STATIC;
    m.header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    const sockaddr_in6 destination = inet6(global(0x99, 0)), mask = mask_of(64);
    sockaddr_dl link{};
    link.sdl_len = sizeof link;
    link.sdl_family = AF_LINK;
    link.sdl_index = uint16_t(index_of(fd, "le0"));
    uint8_t* at = m.addresses;
    memcpy(at, &destination, sizeof destination);
    at += rt_roundup(sizeof destination);
    memcpy(at, &link, sizeof link);
    at += rt_roundup(sizeof link);
    memcpy(at, &mask, sizeof mask);
    at += rt_roundup(sizeof mask);
    m.header.rtm_msglen = uint16_t(at - reinterpret_cast<uint8_t*>(&m));
    const int routes = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    CHECK_EQ(write(routes, &m, m.header.rtm_msglen), ssize_t(m.header.rtm_msglen));
    close(routes);

    const sockaddr_in6 away = inet6(global(0x99, 1), 9);
    CHECK_ERROR(sendto(fd, "x", 1, 0, sa(away), sizeof away), ENETDOWN);
    // A neighbour's prefix is resolved as usual: the datagram waits for its answer.
    const sockaddr_in6 near = inet6(global(0x11, 0x77), 9);
    CHECK_EQ(sendto(fd, "x", 1, 0, sa(near), sizeof near), 1);
    in6_if_request gone{};
    strlcpy(gone.ifr_name, "le0", sizeof gone.ifr_name);
    gone.ifr_ifru.ifru_addr = inet6(global(0x11, 5));
    CHECK_OK(ioctl(fd, SIOCDIFADDR_IN6, &gone));
    close(fd);
}
