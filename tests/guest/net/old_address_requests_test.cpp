// Requests of earlier releases on an Internet socket: 4.3 addresses in and out, and old media words; and
// routes that an unprivileged user may look at but not change.
#include "abi/compat_if.h"
#include "abi/in.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "check.h"
#include "lib/endian.h"

namespace {

// Checks that old interface requests agree with today's, that an ordinary user may read routes but
// not change them, and that a miss filter narrows what a routing socket hears. The address and
// media tests make a request in its old form and compare the result with the current form. The
// routing tests write messages built by one helper, which lays the addresses out behind the
// header, and read the answers from the socket. Work done as an ordinary user runs in a child, so
// the parent keeps the rights it needs to finish and tidy up.
sockaddr_in inet(uint32_t address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

int inet_socket() { return CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0)); }

TEST(old_address_requests_take_and_give_43_addresses)
{
    const int fd = inet_socket();
    ifreq create{};
    strlcpy(create.ifr_name, "lo3", sizeof(create.ifr_name));
    CHECK_OK(ioctl(fd, SIOCIFCREATE, &create));

    // A 4.3 address: the 16-bit family 2, then the port and the address.
    oifreq old{};
    strlcpy(old.ifr_name, "lo3", sizeof(old.ifr_name));
    const sockaddr_in address = inet(0x0a0b0c0d);
    memcpy(&old.ifr_ifru, &address, sizeof(address));
    const uint16_t family = AF_INET;
    // Must follow the copy above: it replaces the length and family bytes, 16 and 2, with one
    // 16-bit family, leaving the port at offset 2 and the address at offset 4.
    memcpy(&old.ifr_ifru, &family, sizeof(family));
    CHECK_OK(ioctl(fd, OSIOCSIFADDR, &old));

    ifreq current{};
    // Read back with today's request, which must show a length of 16 and a one-byte family
    // although the old form carried no length.
    strlcpy(current.ifr_name, "lo3", sizeof(current.ifr_name));
    CHECK_OK(ioctl(fd, SIOCGIFADDR, &current));
    sockaddr_in got;
    memcpy(&got, &current.ifr_ifru.ifru_addr, sizeof(got));
    CHECK_EQ(got.sin_len, sizeof(sockaddr_in));
    CHECK_EQ(got.sin_family, AF_INET);
    CHECK_EQ(ntohl(got.sin_addr.s_addr), 0x0a0b0c0d);

    // Cleared so that the address set above cannot be mistaken for the kernel's answer.
    memset(&old.ifr_ifru, 0, sizeof(old.ifr_ifru));
    CHECK_OK(ioctl(fd, OSIOCGIFADDR, &old));
    uint16_t given;
    memcpy(&given, &old.ifr_ifru, sizeof(given));
    CHECK_EQ(given, AF_INET);
    // Two bytes of family and two of port come before the address.
    CHECK_EQ(memcmp(old.ifr_ifru.ifru_bytes + 4, &got.sin_addr, 4), 0);

    // Too short for its family.
    old.ifr_ifru.ifru_addr.sa_len = 8;
    old.ifr_ifru.ifru_addr.sa_family = AF_INET;
    CHECK_ERROR(ioctl(fd, OSIOCSIFADDR, &old), EAFNOSUPPORT);
    strlcpy(old.ifr_name, "nothere7", sizeof(old.ifr_name));
    CHECK_ERROR(ioctl(fd, OSIOCGIFADDR, &old), ENXIO);
    CHECK_OK(ioctl(fd, SIOCIFDESTROY, &create));
}

TEST(old_media_words_are_todays_when_they_are_old_ones)
{
    const int fd = inet_socket();
    int32_t words[16], old_words[16];
    ifmediareq current{}, old{};
    strlcpy(current.ifm_name, "le0", sizeof(current.ifm_name));
    // The count goes in as the room in the list and comes back as the number of words.
    current.ifm_count = countof(words);
    current.ifm_ulist = words;
    if (ioctl(fd, SIOCGIFMEDIA, &current) != 0) {
        CHECK_EQ(errno, ENXIO); // a board without the chip
        return;
    }
    strlcpy(old.ifm_name, "le0", sizeof(old.ifm_name));
    old.ifm_count = countof(old_words);
    old.ifm_ulist = old_words;
    CHECK_OK(ioctl(fd, OSIOCGIFMEDIA, &old));
    CHECK_EQ(old.ifm_count, current.ifm_count);
    CHECK_EQ(old.ifm_current, current.ifm_current);
    CHECK_EQ(old.ifm_active, current.ifm_active);
    // The counts were found equal above, so one length serves both lists.
    CHECK_EQ(memcmp(old_words, words, current.ifm_count * sizeof(int32_t)), 0);

    // The old set request is a change like today's.
    const int32_t active = current.ifm_current;
    CHECK_CHILD(spawn([=] {
        become_user(1000);
        ifreq set{};
        strlcpy(set.ifr_name, "le0", sizeof(set.ifr_name));
        // The media word travels in the request's integer slot, and it is the one already in use.
        set.ifr_ifru.ifru_metric = active;
        CHECK_ERROR(ioctl(fd, OSIOCSIFMEDIA, &set), EPERM);
    }));
}

struct message {
    rt_msghdr header;
    uint8_t addresses[128];
};

size_t request(message* m, uint8_t type, bool with_gateway)
{
    *m = {};
    m->header.rtm_version = RTM_VERSION;
    m->header.rtm_type = type;
    m->header.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
    const sockaddr_in parts[] = {inet(0x0a2a0000), with_gateway ? inet(0x7f000002) : inet(0xffff0000),
                                 inet(0xffff0000)};
    size_t length = sizeof(rt_msghdr);
    memcpy(m->addresses, &parts[0], sizeof(sockaddr_in));
    length += sizeof(sockaddr_in);
    m->header.rtm_addrs = RTA_DST | RTA_NETMASK;
    if (with_gateway) {
        memcpy(m->addresses + 16, &parts[1], sizeof(sockaddr_in));
        length += sizeof(sockaddr_in);
        m->header.rtm_addrs |= RTA_GATEWAY;
    }
    sockaddr_in mask = parts[2];
    mask.sin_family = 0;
    // Written at the running length, so the mask lands straight behind whichever address came
    // last.
    memcpy(reinterpret_cast<uint8_t*>(m) + length, &mask, sizeof(mask));
    length += sizeof(mask);
    m->header.rtm_msglen = length;
    return length;
}

TEST(unprivileged_users_look_routes_up_but_cannot_change_them)
{
    const int fd = inet_socket();
    ifaliasreq alias{};
    strlcpy(alias.ifra_name, "lo0", sizeof(alias.ifra_name));
    const sockaddr_in address = inet(INADDR_LOOPBACK), mask = inet(0xff000000);
    memcpy(&alias.ifra_addr, &address, sizeof(address));
    memcpy(&alias.ifra_mask, &mask, sizeof(mask));
    if (ioctl(fd, SIOCAIFADDR, &alias) != 0)
        CHECK_EQ(errno, EEXIST);

    const int routes = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    message m;
    // request fills m while the arguments are worked out, so the message is complete before write
    // starts.
    CHECK_EQ(write(routes, &m, request(&m, RTM_ADD, true)), m.header.rtm_msglen);
    const pid_t child = spawn([] {
        become_user(1000);
        const int mine = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
        message m;
        // The route exists by now, so each refusal is about the user and not about a missing
        // route.
        for (uint8_t type : {RTM_DELETE, RTM_CHANGE, RTM_LOCK, RTM_ADD}) {
            check_context("type %u", type);
            CHECK_ERROR(write(mine, &m, request(&m, type, true)), EACCES);
        }
        CHECK_EQ(write(mine, &m, request(&m, RTM_GET, false)), m.header.rtm_msglen);
    });
    CHECK_CHILD(child);
    // Still there, with its gateway.
    message get;
    const size_t length = request(&get, RTM_GET, false);
    CHECK_EQ(write(routes, &get, length), length);
    // A routing socket also hears of other messages, such as the added route and the child's
    // look-up. Both the type and the process id must match before the answer is taken as this one.
    for (;;) {
        CHECK_OK(read(routes, &get, sizeof(get)));
        if (get.header.rtm_type == RTM_GET && get.header.rtm_pid == getpid())
            break;
    }
    CHECK_EQ(get.header.rtm_errno, 0);
    sockaddr_in gateway;
    // In the answer too the gateway follows the 16-byte destination.
    memcpy(&gateway, get.addresses + 16, sizeof(gateway));
    CHECK_EQ(ntohl(gateway.sin_addr.s_addr), 0x7f000002);
    // Destination and mask are enough to name the route, and removing it leaves the table as the
    // test found it.
    CHECK_EQ(write(routes, &m, request(&m, RTM_DELETE, false)), m.header.rtm_msglen);
}

// A failed look-up is announced; a listener with a miss filter hears only the misses of its addresses.
TEST(miss_filters_pass_only_their_destinations)
{
    const int listener = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0)),
              all = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    // The filter compares whole addresses, and the destination announced is the one the sender's route
    // cache holds, port and all.
    sockaddr_in wanted = inet(0x0a630001), other = inet(0x0a630002);
    wanted.sin_port = other.sin_port = htons(9);
    CHECK_OK(setsockopt(listener, AF_ROUTE, RO_MISSFILTER, &wanted, sizeof(wanted)));
    // An address that claims a length of 1 cannot even hold its own family.
    const uint8_t bad_list[] = {1, AF_INET, 0, 0};
    CHECK_ERROR(setsockopt(all, AF_ROUTE, RO_MISSFILTER, bad_list, sizeof(bad_list)), EINVAL);
    // One address more than a filter may hold, each well formed, so only the number is at fault.
    uint8_t too_many[(RO_FILTSA_MAX + 1) * sizeof(sockaddr_in)];
    for (size_t at = 0; at < sizeof(too_many); at += sizeof(sockaddr_in))
        memcpy(too_many + at, &wanted, sizeof(wanted));
    CHECK_ERROR(setsockopt(all, AF_ROUTE, RO_MISSFILTER, too_many, sizeof(too_many)), ENOBUFS);

    const int udp = inet_socket();
    for (const sockaddr_in* to : {&other, &wanted}) {
        const sockaddr_in sin = *to;
        // No route: the send fails, whichever way the protocol names it.
        CHECK_EQ(sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)), -1);
    }
    // Counts the misses waiting on a socket without blocking. It makes twenty tries, each using up
    // one message or sleeping 5 ms, so it ends after about 100 ms of waiting even if nothing
    // comes.
    const auto misses = [](int fd) {
        int count = 0;
        message m;
        for (int tries = 0; tries < 20; tries++) {
            if (recvfrom(fd, &m, sizeof(m), MSG_DONTWAIT, nullptr, nullptr) < 0) {
                sleep_ms(5);
                continue;
            }
            if (m.header.rtm_type == RTM_MISS)
                count++;
        }
        return count;
    };
    // The unfiltered socket hears both failed sends, which also shows that the two refused filters
    // above left nothing in force on it. The listener hears only the one to 10.99.0.1.
    CHECK_EQ(misses(all), 2);
    CHECK_EQ(misses(listener), 1);
}

} // namespace
