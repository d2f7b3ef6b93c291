// DDP sockets and AppleTalk interface addresses, on lo0 and on an le0 that nobody else answers. A system test
// runs these after `setup`.
#include "../net/route_support.h"
#include "abi/resource.h"
#include "abi/route.h"
#include "abi/sysctl.h"
#include "support.h"

namespace {

constexpr unsigned LOOP_NET = 1, LOOP_NODE = 1;
constexpr unsigned LAN_NET = 100;
constexpr int UNPRIVILEGED = 1000;

uint8_t port_of(int s)
{
    sockaddr_at sat{};
    socklen_t length = sizeof sat;
    CHECK_OK(getsockname(s, sa(sat), &length));
    CHECK_EQ(sat.sat_family, AF_APPLETALK);
    return sat.sat_port;
}

int bound(unsigned net, unsigned node, unsigned port)
{
    const int s = ddp_socket();
    sockaddr_at sat = at_address(net, node, port);
    CHECK_OK(bind(s, sa(sat), sizeof sat));
    return s;
}

int bind_error(unsigned net, unsigned node, unsigned port)
{
    const int s = ddp_socket();
    sockaddr_at sat = at_address(net, node, port);
    const int result = bind(s, sa(sat), sizeof sat);
    const int error = errno;
    close(s);
    return result == 0 ? 0 : error;
}

void set_timeout(int s, int seconds)
{
    const timeval limit = {.tv_sec = seconds, .tv_usec = 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
}

unsigned lan_node() { return at_get("le0", 2).sat_addr.s_node; }

struct range_route {
    unsigned net, mask;
};

// The AppleTalk routes there are, as network and mask.
int appletalk_routes(range_route* out, int most)
{
    const int name[] = {CTL_NET, AF_ROUTE, 0, AF_APPLETALK, NET_RT_DUMP, 0};
    size_t size = 0;
    CHECK_OK(sysctl(name, 6, nullptr, &size, nullptr, 0));
    char* buffer = static_cast<char*>(malloc(size + 1));
    CHECK_OK(sysctl(name, 6, buffer, &size, nullptr, 0));
    int count = 0;
    for (size_t at = 0; at < size;) {
        const auto* header = reinterpret_cast<const rt_msghdr*>(buffer + at);
        const auto* bytes = reinterpret_cast<const uint8_t*>(header + 1);
        range_route route{};
        for (int bit = 0; bit < RTAX_MAX; bit++) {
            if (!(header->rtm_addrs & (1 << bit)))
                continue;
            const uint8_t length = bytes[0];
            // A mask may be cut short after its last byte that is not zero.
            const unsigned net = (length > 4 ? bytes[4] << 8 : 0) | (length > 5 ? bytes[5] : 0);
            if (bit == RTAX_DST)
                route.net = net;
            if (bit == RTAX_NETMASK)
                route.mask = net;
            bytes += length ? (length + RT_ADDR_ALIGN - 1) / RT_ADDR_ALIGN * RT_ADDR_ALIGN : RT_ADDR_ALIGN;
        }
        if (count < most)
            out[count] = route;
        count++;
        at += header->rtm_msglen;
    }
    free(buffer);
    return count;
}

} // namespace

// lo0 takes its address as given; le0 probes for a node of network 100.
TEST(setup)
{
    interface_up("le0");
    CHECK_OK(at_set("lo0", LOOP_NET, LOOP_NODE, LOOP_NET, LOOP_NET, 2));
    CHECK_OK(at_set("le0", 0, 0, LAN_NET, LAN_NET, 2));
    const sockaddr_at lan = at_get("le0", 2);
    CHECK_EQ(ntohs(lan.sat_addr.s_net), LAN_NET);
    CHECK(lan.sat_addr.s_node != 0 && lan.sat_addr.s_node < 254);
    CHECK_EQ(lan.sat_range.nr_phase, 2);
    CHECK_EQ(ntohs(lan.sat_range.nr_firstnet), LAN_NET);
    // Phase 1 asks for a record the interface lacks.
    CHECK_EQ(at_get("le0", 1).sat_family, 0);

    // An alias request for the address there is changes nothing, and probes for nothing.
    const int s = ddp_socket();
    ifaliasreq alias{};
    strlcpy(alias.ifra_name, "le0", sizeof alias.ifra_name);
    sockaddr_at same = lan;
    memcpy(&alias.ifra_addr, &same, sizeof same);
    const int64_t start = now_us();
    CHECK_OK(ioctl(s, SIOCAIFADDR, &alias));
    CHECK(now_us() - start < 100000);
    CHECK_EQ(at_get("le0", 2).sat_addr.s_node, lan.sat_addr.s_node);
    close(s);
}

TEST(ports)
{
    const int first = bound(0, 0, 0), second = bound(0, 0, 0);
    CHECK_EQ(port_of(first), DDP_FIRST_DYNAMIC);
    CHECK_EQ(port_of(second), DDP_FIRST_DYNAMIC + 1);

    rlimit limit = {.rlim_cur = 256, .rlim_max = 256};
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
    int taken[DDP_LAST_DYNAMIC];
    int count = 0;
    for (unsigned port = DDP_FIRST_DYNAMIC + 2; port <= DDP_LAST_DYNAMIC; port++)
        taken[count++] = bound(0, 0, 0);
    CHECK_EQ(port_of(taken[count - 1]), DDP_LAST_DYNAMIC);
    CHECK_EQ(bind_error(0, 0, 0), EADDRNOTAVAIL);
    // A connect or send that finds no port left fails, and leaves the socket as unconnected as it was.
    const int late = ddp_socket(), late_connect = ddp_socket();
    sockaddr_at to = at_address(LOOP_NET, LOOP_NODE, 200);
    CHECK_ERROR(sendto(late, "x", 1, 0, sa(to), sizeof to), EADDRNOTAVAIL);
    CHECK_ERROR(connect(late_connect, sa(to), sizeof to), EADDRNOTAVAIL);
    CHECK_OK(close(taken[--count]));
    CHECK_EQ(sendto(late, "x", 1, 0, sa(to), sizeof to), 1);
    CHECK_OK(close(taken[--count]));
    CHECK_OK(connect(late_connect, sa(to), sizeof to));
    CHECK_OK(close(late));
    CHECK_OK(close(late_connect));
    for (int i = 0; i < count; i++)
        CHECK_OK(close(taken[i]));
    CHECK_OK(close(second));
    CHECK_EQ(port_of(bound(0, 0, 0)), DDP_FIRST_DYNAMIC + 1);

    // One port, one address: the second is refused; another interface's address may have it too.
    const int loop200 = bound(LOOP_NET, LOOP_NODE, 200);
    CHECK_EQ(bind_error(LOOP_NET, LOOP_NODE, 200), EADDRINUSE);
    const int lan200 = bound(LAN_NET, lan_node(), 200);
    CHECK_EQ(port_of(lan200), 200);
    CHECK_OK(close(loop200));

    CHECK_EQ(bind_error(0, 0, DDP_NO_PORT), EINVAL);
    CHECK_EQ(bind_error(LOOP_NET, 77, 0), EADDRNOTAVAIL);
    CHECK_EQ(bind_error(0, 0, 5), 0);
    CHECK_CHILD(spawn([] {
        become_user(UNPRIVILEGED);
        CHECK_EQ(bind_error(0, 0, 5), EPERM);
        CHECK_EQ(bind_error(0, 0, 0), 0);
    }));
    // Binding twice, and the wrong family.
    const int twice = bound(0, 0, 0);
    sockaddr_at again = at_address(0, 0, 0);
    CHECK_ERROR(bind(twice, sa(again), sizeof again), EINVAL);
    const int other = ddp_socket();
    sockaddr_at wrong = at_address(0, 0, 0);
    wrong.sat_family = AF_INET;
    CHECK_ERROR(bind(other, sa(wrong), sizeof wrong), EAFNOSUPPORT);
}

TEST(sending)
{
    const int reader = bound(LOOP_NET, LOOP_NODE, 0);
    const uint8_t reader_port = port_of(reader);
    set_timeout(reader, 2);
    const int writer = ddp_socket();
    // The socket layer answers for an unconnected datagram socket before DDP sees the send.
    CHECK_ERROR(sendto(writer, "x", 1, 0, nullptr, 0), EDESTADDRREQ);

    // The largest datagram, the DDP type first; one byte more does not fit.
    char data[DDP_MAXSZ + 1];
    fill_pattern(data, sizeof data, 7);
    sockaddr_at to = at_address(LOOP_NET, LOOP_NODE, reader_port);
    CHECK_EQ(sendto(writer, data, DDP_MAXSZ, 0, sa(to), sizeof to), DDP_MAXSZ);
    CHECK_ERROR(sendto(writer, data, DDP_MAXSZ + 1, 0, sa(to), sizeof to), EMSGSIZE);
    // Nor does an empty one, which has no DDP type: no socket would get it.
    CHECK_ERROR(sendto(writer, data, 0, 0, sa(to), sizeof to), EINVAL);
    // A send with an address leaves the socket unconnected (and bound).
    CHECK_ERROR(sendto(writer, "x", 1, 0, nullptr, 0), EDESTADDRREQ);
    CHECK(port_of(writer) >= DDP_FIRST_DYNAMIC);

    char got[DDP_MAXSZ + 1];
    sockaddr_at from{};
    socklen_t length = sizeof from;
    CHECK_EQ(recvfrom(reader, got, sizeof got, 0, sa(from), &length), DDP_MAXSZ);
    CHECK(has_pattern(got, DDP_MAXSZ, 7));
    sockaddr_at writer_address{};
    socklen_t writer_length = sizeof writer_address;
    CHECK_OK(getsockname(writer, sa(writer_address), &writer_length));
    CHECK_EQ(from.sat_port, writer_address.sat_port);
    CHECK_EQ(from.sat_addr.s_net, writer_address.sat_addr.s_net);
    CHECK_EQ(from.sat_addr.s_node, writer_address.sat_addr.s_node);
    // The default address is le0's, the first that is not a loopback one.
    CHECK_EQ(ntohs(writer_address.sat_addr.s_net), LAN_NET);

    // Connected: the peer's address is implied, and may not be given.
    const int connected = ddp_socket();
    CHECK_OK(connect(connected, sa(to), sizeof to));
    CHECK_ERROR(sendto(connected, "x", 1, 0, sa(to), sizeof to), EISCONN);
    CHECK_EQ(sendto(connected, "abc", 3, 0, nullptr, 0), 3);
    CHECK_EQ(recvfrom(reader, got, sizeof got, 0, nullptr, nullptr), 3);
    CHECK_EQ(memcmp(got, "abc", 3), 0);

    // Our own address on le0 goes round through the loopback interface.
    const unsigned node = lan_node();
    const int lan_reader = bound(LAN_NET, node, 0);
    set_timeout(lan_reader, 2);
    sockaddr_at lan = at_address(LAN_NET, node, port_of(lan_reader));
    CHECK_EQ(sendto(writer, "own", 3, 0, sa(lan), sizeof lan), 3);
    CHECK_EQ(recvfrom(lan_reader, got, sizeof got, 0, nullptr, nullptr), 3);
    // The broadcast of the local network reaches the socket bound to the port there.
    sockaddr_at everyone = at_address(LAN_NET, ATADDR_BCAST, port_of(lan_reader));
    CHECK_EQ(sendto(writer, "all", 3, 0, sa(everyone), sizeof everyone), 3);
    CHECK_EQ(recvfrom(lan_reader, got, sizeof got, 0, nullptr, nullptr), 3);
    CHECK_EQ(memcmp(got, "all", 3), 0);
    // So does the loopback network's, once.
    sockaddr_at loop_everyone = at_address(LOOP_NET, ATADDR_BCAST, reader_port);
    CHECK_EQ(sendto(writer, "lo", 2, 0, sa(loop_everyone), sizeof loop_everyone), 2);
    CHECK_EQ(recvfrom(reader, got, sizeof got, MSG_DONTWAIT, nullptr, nullptr), 2);
    sleep_ms(100);
    CHECK_ERROR(recvfrom(reader, got, sizeof got, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);

    // A network nobody routes to.
    sockaddr_at nowhere = at_address(4000, 1, 1);
    CHECK_ERROR(sendto(writer, "x", 1, 0, sa(nowhere), sizeof nowhere), ENETUNREACH);

    uint64_t counters[DDP_NSTATS];
    ddp_stats(counters);
    CHECK(counters[DDP_STAT_LONG] >= 4);
}

// A connected socket keeps its peer while the routing tables change elsewhere, and gives it up for another.
TEST(connected)
{
    const int reader = bound(LOOP_NET, LOOP_NODE, 0);
    set_timeout(reader, 2);
    sockaddr_at to = at_address(LOOP_NET, LOOP_NODE, port_of(reader));
    const int connected = ddp_socket();
    CHECK_OK(connect(connected, sa(to), sizeof to));
    char got[8];
    CHECK_EQ(sendto(connected, "one", 3, 0, nullptr, 0), 3);
    CHECK_EQ(recvfrom(reader, got, sizeof got, 0, nullptr, nullptr), 3);

    // A route that comes and goes, to a network nobody here uses.
    const sockaddr_at far = at_address(300, 0), gateway = at_address(LAN_NET, lan_node()),
                      mask = at_address(0xffff, 0);
    write_gateway_route(RTM_ADD, far, gateway, mask);
    write_gateway_route(RTM_DELETE, far, gateway, mask);
    // A gateway that ends before its range is refused: output copies a gateway whole, and would read past
    // the stored copy.
    CHECK_EQ(try_gateway_route(RTM_ADD, far, gateway, mask, offsetof(sockaddr_at, sat_range)), EINVAL);
    CHECK_EQ(try_gateway_route(RTM_DELETE, far, gateway, mask), ESRCH);
    CHECK_EQ(sendto(connected, "two", 3, 0, nullptr, 0), 3);
    CHECK_EQ(recvfrom(reader, got, sizeof got, 0, nullptr, nullptr), 3);
    CHECK_EQ(memcmp(got, "two", 3), 0);

    // Connected anew, it sends to the new peer, and still takes what comes to its port.
    const int other = bound(LOOP_NET, LOOP_NODE, 0);
    set_timeout(other, 2);
    sockaddr_at there = at_address(LOOP_NET, LOOP_NODE, port_of(other));
    CHECK_OK(connect(connected, sa(there), sizeof there));
    CHECK_EQ(sendto(connected, "three", 5, 0, nullptr, 0), 5);
    CHECK_EQ(recvfrom(other, got, sizeof got, 0, nullptr, nullptr), 5);
    sockaddr_at back{};
    socklen_t length = sizeof back;
    CHECK_OK(getsockname(connected, sa(back), &length));
    set_timeout(connected, 2);
    CHECK_EQ(sendto(other, "four", 4, 0, sa(back), sizeof back), 4);
    CHECK_EQ(recvfrom(connected, got, sizeof got, 0, nullptr, nullptr), 4);
    CHECK_OK(close(connected));

    // Node 0 of a network stands for any of its routers: a socket connected there is connected as well.
    const int router = ddp_socket();
    sockaddr_at any_router = at_address(LAN_NET, ATADDR_ANYNODE, 6);
    CHECK_OK(connect(router, sa(any_router), sizeof any_router));
    CHECK_OK(connect(router, sa(there), sizeof there));
    CHECK_EQ(sendto(router, "five", 4, 0, nullptr, 0), 4);
    CHECK_EQ(recvfrom(other, got, sizeof got, 0, nullptr, nullptr), 4);
    CHECK_OK(connect(router, sa(any_router), sizeof any_router));
    CHECK_OK(close(router));
    // Nor does port 0 leave a socket connected for good; while connected there it sends there, and takes
    // no other address.
    const int nowhere = ddp_socket();
    sockaddr_at no_port = at_address(LAN_NET, lan_node(), ATADDR_ANYPORT);
    CHECK_OK(connect(nowhere, sa(no_port), sizeof no_port));
    CHECK_EQ(sendto(nowhere, "six", 3, 0, nullptr, 0), 3);
    CHECK_ERROR(sendto(nowhere, "six", 3, 0, sa(there), sizeof there), EISCONN);
    CHECK_OK(connect(nowhere, sa(there), sizeof there));
    CHECK_OK(connect(nowhere, sa(no_port), sizeof no_port));
    CHECK_OK(close(nowhere));
    CHECK_OK(close(other));
    CHECK_OK(close(reader));
}

// An address refused because another one already routes its network takes none of that one's routes, and
// leaves none of its own.
TEST(overlap)
{
    range_route routes[4];
    CHECK_EQ(appletalk_routes(routes, 4), 2); // le0's and lo0's
    for (unsigned first : {LAN_NET, LAN_NET - 1}) {
        check_context("range %u-%u", first, LAN_NET);
        CHECK_ERROR(at_set("le0", LAN_NET, 0, first, LAN_NET, 1), EEXIST);
        CHECK_EQ(at_get("le0", 1).sat_family, 0);
        CHECK_EQ(appletalk_routes(routes, 4), 2);
    }
    const int reader = bound(LAN_NET, lan_node(), 0);
    set_timeout(reader, 2);
    sockaddr_at to = at_address(LAN_NET, lan_node(), port_of(reader));
    const int writer = ddp_socket();
    CHECK_EQ(sendto(writer, "x", 1, 0, sa(to), sizeof to), 1);
    char got[4];
    CHECK_EQ(recvfrom(reader, got, sizeof got, 0, nullptr, nullptr), 1);
    CHECK_OK(close(writer));
    CHECK_OK(close(reader));
}

// The routes of a range are the fewest aligned blocks; a new range replaces the old, and delete removes them.
TEST(ranges)
{
    range_route routes[8];
    CHECK_OK(at_set("le0", 0x10, 0, 0x10, 0x1f, 2));
    CHECK_EQ(appletalk_routes(routes, 8), 2); // and lo0's
    bool found = false;
    for (const range_route& route : routes)
        found |= route.net == 0x10 && route.mask == 0xfff0;
    CHECK(found);

    CHECK_OK(at_set("le0", 0x12, 0, 0x11, 0x14, 2));
    CHECK_EQ(ntohs(at_get("le0", 2).sat_addr.s_net), 0x12);
    CHECK_EQ(appletalk_routes(routes, 8), 4);
    const range_route wanted[] = {{0x11, 0xffff}, {0x12, 0xfffe}, {0x14, 0xffff}};
    for (const range_route& want : wanted) {
        check_context("route %#x/%#x", want.net, want.mask);
        bool there = false;
        for (int i = 0; i < 4; i++)
            there |= routes[i].net == want.net && routes[i].mask == want.mask;
        CHECK(there);
    }

    // A network outside the range keeps the old address and its routes; so does an unprivileged request.
    CHECK_ERROR(at_set("le0", 0x20, 0, 0x11, 0x14, 2), EINVAL);
    CHECK_EQ(ntohs(at_get("le0", 2).sat_addr.s_net), 0x12);
    CHECK_EQ(appletalk_routes(routes, 8), 4);
    CHECK_CHILD(spawn([] {
        become_user(UNPRIVILEGED);
        CHECK_ERROR(at_set("le0", 0, 0, 0x30, 0x30, 2), EPERM);
        CHECK_ERROR(at_delete("le0"), EPERM);
    }));
    CHECK_EQ(ntohs(at_get("le0", 2).sat_addr.s_net), 0x12);

    CHECK_OK(at_delete("le0"));
    CHECK_EQ(appletalk_routes(routes, 8), 1);
    CHECK_EQ(at_get("le0").sat_family, 0);
    CHECK_ERROR(at_delete("le0"), EADDRNOTAVAIL);
    // A refused first address leaves no record behind.
    CHECK_ERROR(at_set("le0", 0x20, 0, 0x11, 0x14, 2), EINVAL);
    CHECK_EQ(at_get("le0").sat_family, 0);
    CHECK_EQ(appletalk_routes(routes, 8), 1);
}

// A signal ends the probing with EINTR and the old address back; deleting at once after does no harm.
TEST(interrupted)
{
    CHECK_OK(at_set("le0", 0, 0, LAN_NET, LAN_NET, 2));
    const sockaddr_at before = at_get("le0", 2);
    range_route routes[4];
    CHECK_EQ(appletalk_routes(routes, 4), 2); // and lo0's
    const pid_t prober = spawn([] {
        signal(
            SIGINT, +[](int) {});
        CHECK_ERROR(at_set("le0", 0, 0, 300, 300, 2), EINTR);
    });
    sleep_ms(500);
    CHECK_OK(kill(prober, SIGINT));
    CHECK_CHILD(prober);
    const sockaddr_at after = at_get("le0", 2);
    CHECK_EQ(after.sat_addr.s_net, before.sat_addr.s_net);
    CHECK_EQ(after.sat_addr.s_node, before.sat_addr.s_node);
    CHECK_EQ(after.sat_range.nr_firstnet, before.sat_range.nr_firstnet);
    CHECK_EQ(appletalk_routes(routes, 4), 2);
    CHECK_OK(at_delete("le0"));
    // Long enough for a probe callout left behind to have fired.
    sleep_ms(2500);
    CHECK_EQ(at_get("le0").sat_family, 0);
}
