// Checks on the test kernel's own route family (35), which its kernel test "route_family_on_loopback" has put
// on lo0 as 192.0.2.1/24. A system test runs these.
#include "abi/compat_process.h"
#include "abi/compat_route.h"
#include "abi/in.h"
#include "abi/sysctl.h"
#include "check.h"
#include "lib/endian.h"

namespace {

// The addresses, the sysctl path and the getkerninfo operation all take their family from here, so
// every request and dump concerns the same routing table.
constexpr int TEST_FAMILY = AF_CAN;

// Takes the address in host order, so 0x0a4d0000 is 10.77.0.0. The netmask passes family 0 instead
// of the test family.
sockaddr_in address(uint32_t value, int family = TEST_FAMILY)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof(sin);
    sin.sin_family = family;
    sin.sin_addr.s_addr = htonl(value);
    return sin;
}

template <typename Header>
struct message {
    Header header;
    uint8_t addresses[256];
};

// A request for 10.77.0.0/16 via 192.0.2.2 in either layout; addresses of 16 bytes need no padding in either.
template <typename Header>
size_t build(message<Header>* m, uint8_t type, uint8_t version)
{
    *m = {};
    // The version has to match the header type: callers pair rt_msghdr50 with RTM_OVERSION and
    // rt_msghdr with RTM_VERSION.
    m->header.rtm_version = version;
    m->header.rtm_type = type;
    m->header.rtm_flags = RTF_UP | RTF_GATEWAY;
    // Addresses in a routing message carry no labels. They are told apart by the order of their
    // RTA_ bits, so destination, gateway and netmask must stay in this order.
    const sockaddr_in parts[] = {address(0x0a4d0000), address(0xc0000202), address(0xffff0000, 0)};
    memcpy(m->addresses, parts, sizeof(parts));
    m->header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
    const size_t length = sizeof(Header) + sizeof(parts);
    m->header.rtm_msglen = length;
    return length;
}

// The reply overwrites the request in `m`, so callers build a new message before each exchange. A
// refused request is expected to get a reply too, with its error in rtm_errno.
template <typename Header>
void exchange(int fd, message<Header>* m, size_t length, int error = 0)
{
    if (error)
        CHECK_ERROR(write(fd, m, length), error);
    else
        CHECK_EQ(write(fd, m, length), length);
    const uint8_t type = m->header.rtm_type;
    // A routing socket also hears messages caused by others, so reading goes on until one has this
    // type and this process's id.
    do
        CHECK_OK(read(fd, m, sizeof(*m)));
    while (m->header.rtm_type != type || m->header.rtm_pid != getpid());
}

int64_t wall_seconds()
{
    timeval now;
    CHECK_OK(gettimeofday(&now, nullptr));
    return now.tv_sec;
}

int64_t uptime_seconds() { return now_us() / 1'000'000; }

TEST(old_replies_give_expiry_on_the_wall_clock)
{
    const int old = CHECK_OK(socket(AF_OROUTE, SOCK_RAW, 0)),
              native = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    message<rt_msghdr50> request;
    size_t length = build(&request, RTM_ADD, RTM_OVERSION);
    // Set after build(), which clears the whole message. Without this bit the kernel would not
    // take the expiry from the metrics.
    request.header.rtm_inits = RTV_EXPIRE;
    request.header.rtm_rmx.rmx_expire = wall_seconds() + 60;
    exchange(old, &request, length);
    CHECK_EQ(request.header.rtm_errno, 0);

    // Kept on the uptime clock,
    message<rt_msghdr> get;
    length = build(&get, RTM_GET, RTM_VERSION);
    exchange(native, &get, length);
    // Both clocks are cut to whole seconds and time passes between the steps, hence a range around
    // 60.
    CHECK_BETWEEN(get.header.rtm_rmx.rmx_expire - uptime_seconds(), 58, 61);
    // and shown to the old family on the wall clock.
    length = build(&request, RTM_GET, RTM_OVERSION);
    exchange(old, &request, length);
    CHECK_EQ(request.header.rtm_version, RTM_OVERSION);
    CHECK_BETWEEN(int64_t(request.header.rtm_rmx.rmx_expire) - wall_seconds(), 58, 61);

    // The next test adds the same route, which would fail if this one stayed.
    length = build(&get, RTM_DELETE, RTM_VERSION);
    exchange(native, &get, length);
    CHECK_EQ(get.header.rtm_errno, 0);
}

TEST(getkerninfo_gives_the_table_sysctl_gives)
{
    const int fd = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    message<rt_msghdr> m;
    size_t length = build(&m, RTM_ADD, RTM_VERSION);
    exchange(fd, &m, length);

    const int path[] = {CTL_NET, AF_ROUTE, 0, TEST_FAMILY, NET_RT_DUMP, 0};
    static uint8_t from_sysctl[4096], from_kerninfo[4096];
    size_t sysctl_size = sizeof(from_sysctl);
    CHECK_OK(sysctl(path, countof(path), from_sysctl, &sysctl_size, nullptr, 0));
    CHECK(sysctl_size >= sizeof(rt_msghdr));
    size_t kerninfo_size = sizeof(from_kerninfo);
    // Family, KINFO_RT and dump operation are packed as family << 16, kind << 8 and operation;
    // family 35 contributes 0x230000.
    const int operation = TEST_FAMILY << 16 | KINFO_RT << 8 | NET_RT_DUMP;
    CHECK_EQ(compat_43_getkerninfo(operation, from_kerninfo, &kerninfo_size, 0), sysctl_size);
    CHECK_EQ(kerninfo_size, sysctl_size);
    CHECK_EQ(memcmp(from_kerninfo, from_sysctl, sysctl_size), 0);

    length = build(&m, RTM_DELETE, RTM_VERSION);
    exchange(fd, &m, length);
}

// The header length of each layout, and the addresses that follow it padded to 8.
size_t measured(const uint8_t* message, size_t header, int addrs)
{
    // Each address starts with its own length byte, which gives the step to the next: a length of
    // 20 advances by 24.
    size_t at = header;
    for (int bit = 0; bit < RTAX_MAX; bit++)
        if (addrs & (1 << bit))
            at += rt_roundup(message[at]);
    return at;
}

// The types of the address messages that announcing the test address brings, the current one first.
struct heard {
    bool current, old;
};

heard announce_and_listen()
{
    // Opened before the announcement, since a socket hears only what is sent while it exists.
    const int fd = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    run_kernel_test("announce_test_address");
    heard got{false, false};
    uint8_t buffer[512];
    // All 50 tries are used even after both messages came, so a missing old one shows as false
    // after a real wait, about half a second if nothing arrives.
    for (int tries = 0; tries < 50; tries++) {
        const ssize_t length = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr);
        if (length < 0) {
            sleep_ms(10);
            continue;
        }
        // The type is the fourth byte in both layouts, after a two-byte length and the version, so
        // it can be read before the layout is known.
        if (buffer[3] == RTM_NEWADDR) {
            ifa_msghdr ifam;
            memcpy(&ifam, buffer, sizeof(ifam));
            CHECK_EQ(ifam.ifam_addrs, RTA_IFP | RTA_IFA | RTA_NETMASK);
            CHECK_EQ(ifam.ifam_msglen, measured(buffer, sizeof(ifa_msghdr), ifam.ifam_addrs));
            CHECK_EQ(ifam.ifam_msglen, length);
            got.current = true;
        } else if (buffer[3] == RTM_ONEWADDR) {
            CHECK(got.current); // after the current layout
            ifa_msghdr70 ifam;
            memcpy(&ifam, buffer, sizeof(ifam));
            CHECK_EQ(ifam.ifam_addrs, RTA_IFP | RTA_IFA | RTA_NETMASK);
            CHECK_EQ(ifam.ifam_msglen, measured(buffer, sizeof(ifa_msghdr70), ifam.ifam_addrs));
            got.old = true;
        }
    }
    close(fd);
    return got;
}

TEST(new_addresses_are_announced_in_both_layouts_while_the_old_one_is_there)
{
    heard got = announce_and_listen();
    CHECK(got.current && got.old);
    run_kernel_test("without_old_address_messages");
    got = announce_and_listen();
    // Switched back on before the check, so that a failure does not leave the kernel without the
    // old messages.
    run_kernel_test("with_old_address_messages");
    CHECK(got.current && !got.old);
}

} // namespace
