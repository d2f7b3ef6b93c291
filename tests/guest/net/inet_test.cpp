// IPv4 and UDP over the loopback interface: addresses and their routes, datagrams of every size with
// fragmentation and reassembly, binding rules, errors from ICMP, and echo through a raw socket.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/ip.h"
#include "abi/ip_icmp.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/udp.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"
#include "loopback.h"
#include "route_support.h"

namespace {

constexpr uint32_t LOOPBACK = INET_LOOPBACK;

ssize_t send(int s, const void* bytes, size_t size, int flags)
{
    return sendto(s, bytes, size, flags, nullptr, 0);
}
ssize_t recv(int s, void* bytes, size_t size, int flags)
{
    return recvfrom(s, bytes, size, flags, nullptr, nullptr);
}

int udp_socket(uint32_t address = LOOPBACK, uint16_t port = 0)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in local = inet(address, port);
    CHECK_OK(bind(s, sa(local), sizeof local));
    return s;
}

uint16_t port_of(int s)
{
    sockaddr_in name{};
    socklen_t length = sizeof name;
    CHECK_OK(getsockname(s, sa(name), &length));
    CHECK_EQ(length, sizeof name);
    return ntohs(name.sin_port);
}

void set_timeout(int s, int seconds)
{
    const timeval timeout = {seconds, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
}

uint64_t stat_of(int protocol, int node, int index)
{
    const int name[] = {CTL_NET, AF_INET, protocol, node};
    uint64_t counters[128] = {};
    size_t size = sizeof counters;
    CHECK_OK(sysctl(name, 4, counters, &size, nullptr, 0));
    return counters[index];
}

} // namespace

TEST(datagrams_of_every_size_come_back_whole)
{
    loopback_ready();
    const int receiver = udp_socket();
    const int sender = udp_socket();
    const sockaddr_in to = inet(LOOPBACK, port_of(receiver));
    set_timeout(receiver, 5);
    const size_t biggest = UDP_MAX_PAYLOAD;
    auto* out = static_cast<uint8_t*>(malloc(biggest + 1));
    auto* in = static_cast<uint8_t*>(malloc(biggest + 1));
    for (size_t i = 0; i <= biggest; i++)
        out[i] = uint8_t(i * 7 + 3);
    int buffer = int(biggest) * 2;
    CHECK_OK(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer));
    CHECK_OK(setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer));

    const uint64_t reassembled = stat_of(IPPROTO_IP, IPCTL_STATS, IP_STAT_REASSEMBLED);
    for (size_t size : {size_t{0}, size_t{1}, size_t{1472}, size_t{1473}, size_t{8192}, biggest}) {
        check_context("%zu bytes", size);
        CHECK_EQ(sendto(sender, out, size, 0, sa(to), sizeof to), ssize_t(size));
        sockaddr_in from{};
        socklen_t length = sizeof from;
        CHECK_EQ(recvfrom(receiver, in, biggest + 1, 0, sa(from), &length), ssize_t(size));
        CHECK(memcmp(in, out, size) == 0);
        CHECK_EQ(ntohs(from.sin_port), port_of(sender));
        CHECK_EQ(ntohl(from.sin_addr.s_addr), LOOPBACK);
    }
    // The largest is more than the loopback interface's MTU: it went as fragments.
    CHECK(stat_of(IPPROTO_IP, IPCTL_STATS, IP_STAT_REASSEMBLED) > reassembled);
    CHECK_ERROR(sendto(sender, out, biggest + 1, 0, sa(to), sizeof to), EMSGSIZE);
}

TEST(binding_rules)
{
    loopback_ready();
    const int first = udp_socket();
    const uint16_t port = port_of(first);
    CHECK_BETWEEN(port, IPPORT_ANONMIN, IPPORT_ANONMAX);

    // A second bind of the same port needs both to share.
    const int second = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in same = inet(LOOPBACK, port), wildcard = inet(INADDR_ANY, port);
    CHECK_ERROR(bind(second, sa(same), sizeof same), EADDRINUSE);
    CHECK_ERROR(bind(second, sa(wildcard), sizeof wildcard), EADDRINUSE);

    const int on = 1;
    const int a = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0)), b = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_OK(setsockopt(a, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    const sockaddr_in any_port = inet(LOOPBACK, 0);
    CHECK_OK(bind(a, sa(any_port), sizeof any_port));
    const sockaddr_in shared = inet(LOOPBACK, port_of(a));
    CHECK_ERROR(bind(b, sa(shared), sizeof shared), EADDRINUSE); // only one of them agreed
    CHECK_OK(setsockopt(b, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    CHECK_OK(bind(b, sa(shared), sizeof shared));

    // Bound once is bound; addresses must be ours; lengths and families are checked.
    CHECK_ERROR(bind(a, sa(any_port), sizeof any_port), EINVAL);
    const int c = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in foreign = inet(0x0a636363);
    CHECK_ERROR(bind(c, sa(foreign), sizeof foreign), EADDRNOTAVAIL);
    CHECK_ERROR(bind(c, sa(any_port), sizeof any_port - 1), EINVAL);

    // Reserved ports are the superuser's. A port is shared only among one user's sockets, as each datagram
    // goes to one of them; a group's datagrams go to all its members, whoever they are.
    const sockaddr_in group = inet(0xe0000105, 40000);
    const int member = datagram_socket_with(AF_INET, SO_REUSEADDR);
    CHECK_OK(bind(member, sa(group), sizeof group));
    const pid_t child = spawn([&] {
        become_user(1000);
        const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in http = inet(INADDR_ANY, 80);
        CHECK_ERROR(bind(s, sa(http), sizeof http), EACCES);
        CHECK_OK(setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
        CHECK_ERROR(bind(s, sa(shared), sizeof shared), EADDRINUSE);
        const sockaddr_in high = inet(LOOPBACK, 0);
        CHECK_OK(bind(s, sa(high), sizeof high));
        const int own = datagram_socket_with(AF_INET, SO_REUSEPORT);
        const sockaddr_in beside = inet(LOOPBACK, port_of(s));
        CHECK_OK(bind(own, sa(beside), sizeof beside));
        const int joined = datagram_socket_with(AF_INET, SO_REUSEADDR);
        CHECK_OK(bind(joined, sa(group), sizeof group));
    });
    CHECK_CHILD(child);
    const int root = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in http = inet(INADDR_ANY, 80);
    CHECK_OK(bind(root, sa(http), sizeof http));
}

// The anonymous range as set: a range whose one port is taken is used up, and port 0, which means "none",
// is never handed out even where the range includes it.
TEST(anonymous_ports_come_from_the_range_set)
{
    loopback_ready();
    const auto sysctl_int = [](const char* name) {
        int value = -1;
        size_t size = sizeof value;
        CHECK_OK(sysctlbyname(name, &value, &size, nullptr, 0));
        return value;
    };
    const auto set_sysctl_int = [](const char* name, int value) {
        CHECK_OK(sysctlbyname(name, nullptr, nullptr, &value, sizeof value));
    };
    const auto set_range = [&](int low, int high) {
        // The order keeps the lower bound at or below the upper one at every step.
        const int now_low = sysctl_int("net.inet.ip.anonportmin");
        if (low <= now_low) {
            set_sysctl_int("net.inet.ip.anonportmin", low);
            set_sysctl_int("net.inet.ip.anonportmax", high);
        } else {
            set_sysctl_int("net.inet.ip.anonportmax", high);
            set_sysctl_int("net.inet.ip.anonportmin", low);
        }
    };
    const int default_low = sysctl_int("net.inet.ip.anonportmin"),
              default_high = sysctl_int("net.inet.ip.anonportmax");
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const sockaddr_in any_port = inet(LOOPBACK, 0);
        const int held = CHECK_OK(socket(AF_INET, type, 0));
        CHECK_OK(bind(held, sa(any_port), sizeof any_port));
        const int taken = port_of(held);
        const int ranges[][2] = {{taken, taken}, {0, 0}};
        for (const auto& range : ranges) {
            check_context("type %d, range %d-%d", type, range[0], range[1]);
            const int s = CHECK_OK(socket(AF_INET, type, 0));
            set_range(range[0], range[1]);
            const int error = bind(s, sa(any_port), sizeof any_port) == 0 ? 0 : errno;
            set_range(default_low, default_high);
            CHECK_EQ(error, EAGAIN);
            close(s);
        }
        close(held);
    }
    set_range(default_low, default_high);
    const int fresh = udp_socket();
    CHECK_BETWEEN(port_of(fresh), default_low, default_high);
    close(fresh);
}

// Connecting a datagram socket to AF_UNSPEC dissolves its association and gives back the local address it
// was bound to: a socket bound to the loopback address stays there, one bound to every address goes back to
// every address.
TEST(a_dissolved_association_keeps_the_bound_address)
{
    loopback_ready();
    const int peer = udp_socket();
    const sockaddr_in to = inet(LOOPBACK, port_of(peer));
    const int spare = udp_socket(INADDR_ANY);
    const uint16_t free_port = port_of(spare);
    CHECK_OK(close(spare));
    sockaddr unspecified{};
    unspecified.sa_len = sizeof unspecified;
    unspecified.sa_family = AF_UNSPEC;
    const sockaddr_in binds[] = {inet(LOOPBACK), inet(INADDR_ANY, free_port), inet(INADDR_ANY)};
    for (const sockaddr_in& bound : binds) {
        check_context("bound to %08x:%u", ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port));
        const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        CHECK_OK(bind(s, sa(bound), sizeof bound));
        sockaddr_in before{}, after{};
        socklen_t length = sizeof before;
        CHECK_OK(getsockname(s, sa(before), &length));
        CHECK_OK(connect(s, sa(to), sizeof to));
        (void)connect(s, &unspecified, sizeof unspecified);
        sockaddr_in there{};
        length = sizeof there;
        CHECK_ERROR(getpeername(s, sa(there), &length), ENOTCONN);
        length = sizeof after;
        CHECK_OK(getsockname(s, sa(after), &length));
        CHECK_EQ(ntohl(after.sin_addr.s_addr), ntohl(before.sin_addr.s_addr));
        CHECK_EQ(ntohs(after.sin_port), ntohs(before.sin_port));
        CHECK_OK(close(s));
    }
    CHECK_OK(close(peer));
}

// An error that a closed port sent to a connected datagram socket belongs to that association: connecting
// the socket elsewhere succeeds, and what it sends arrives.
TEST(a_new_association_leaves_the_old_ones_error_behind)
{
    loopback_ready();
    const int closed = udp_socket();
    const sockaddr_in nobody = inet(LOOPBACK, port_of(closed));
    CHECK_OK(close(closed));
    const int peer = udp_socket();
    set_timeout(peer, 2);
    const sockaddr_in somebody = inet(LOOPBACK, port_of(peer));

    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_OK(connect(s, sa(nobody), sizeof nobody));
    CHECK_EQ(send(s, "x", 1, 0), 1);
    sleep_ms(50);
    CHECK_OK(connect(s, sa(somebody), sizeof somebody));
    CHECK_EQ(send(s, "y", 1, 0), 1);
    char byte = 0;
    CHECK_EQ(recv(peer, &byte, 1, 0), 1);
    CHECK_EQ(byte, 'y');
    int error = -1;
    socklen_t size = sizeof error;
    CHECK_OK(getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size));
    CHECK_EQ(error, 0);
    CHECK_OK(close(s));
    CHECK_OK(close(peer));
}

TEST(a_closed_port_refuses_only_connected_sockets)
{
    loopback_ready();
    const int closed = udp_socket();
    const uint16_t port = port_of(closed);
    CHECK_OK(close(closed));
    const sockaddr_in to = inet(LOOPBACK, port);

    const uint64_t noport = stat_of(IPPROTO_UDP, UDPCTL_STATS, UDP_STAT_NOPORT);
    const int connected = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_OK(connect(connected, sa(to), sizeof to));
    CHECK_EQ(send(connected, "x", 1, 0), 1);
    set_timeout(connected, 2);
    char byte;
    CHECK_ERROR(recv(connected, &byte, 1, 0), ECONNREFUSED);
    CHECK_EQ(stat_of(IPPROTO_UDP, UDPCTL_STATS, UDP_STAT_NOPORT), noport + 1);

    const int unconnected = udp_socket();
    CHECK_EQ(sendto(unconnected, "x", 1, 0, sa(to), sizeof to), 1);
    CHECK_ERROR(recv(unconnected, &byte, 1, MSG_DONTWAIT), EAGAIN);
    CHECK_ERROR(sendto(connected, "x", 1, 0, sa(to), sizeof to), EISCONN);
}

TEST(addresses_bring_their_routes)
{
    const int s = loopback_ready();
    ifaliasreq request = alias("lo0", 0x0a000002, 0xffffff00);
    CHECK_OK(ioctl(s, SIOCAIFADDR, &request));
    CHECK_ERROR(ioctl(s, SIOCAIFADDR, &request), EEXIST);

    // A datagram to the new address arrives, and the address is what it came from.
    const int receiver = udp_socket(0x0a000002);
    const int sender = udp_socket(INADDR_ANY);
    const sockaddr_in to = inet(0x0a000002, port_of(receiver));
    CHECK_EQ(sendto(sender, "hello", 5, 0, sa(to), sizeof to), 5);
    char text[8];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    set_timeout(receiver, 2);
    CHECK_EQ(recvfrom(receiver, text, sizeof text, 0, sa(from), &length), 5);
    CHECK_EQ(ntohl(from.sin_addr.s_addr), 0x0a000002);

    ifreq asked{};
    strlcpy(asked.ifr_name, "lo0", sizeof asked.ifr_name);
    const sockaddr_in address = inet(0x0a000002);
    memcpy(&asked.ifr_ifru.ifru_addr, &address, sizeof address);
    CHECK_OK(ioctl(s, SIOCDIFADDR, &asked));
    CHECK_ERROR(ioctl(s, SIOCDIFADDR, &asked), EADDRNOTAVAIL);
    CHECK_ERROR(sendto(sender, "hello", 5, 0, sa(to), sizeof to), EHOSTUNREACH);

    // As anyone else, changes are refused.
    const pid_t child = spawn([] {
        become_user(1000);
        const int t = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        ifaliasreq again = alias("lo0", 0x0a000003, 0xffffff00);
        CHECK_ERROR(ioctl(t, SIOCAIFADDR, &again), EPERM);
    });
    CHECK_CHILD(child);
}

TEST(echo_through_a_raw_socket)
{
    loopback_ready();
    const int s = CHECK_OK(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    uint8_t packet[64] = {};
    auto* icp = reinterpret_cast<icmp_header*>(packet);
    icp->icmp_type = ICMP_ECHO;
    icp->icmp_hun.echo.id = htons(0x1234);
    icp->icmp_hun.echo.seq = htons(1);
    // The checksum, computed here independently of the kernel.
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof packet; i += 2)
        sum += uint32_t{packet[i]} << 8 | packet[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    store<be16>(&icp->icmp_cksum, uint16_t(~sum));
    const sockaddr_in to = inet(LOOPBACK);
    CHECK_EQ(sendto(s, packet, sizeof packet, 0, sa(to), sizeof to), ssize_t(sizeof packet));
    set_timeout(s, 2);
    // The request itself comes back too; the reply is the one of type 0.
    for (int tries = 0; tries < 2; tries++) {
        uint8_t reply[128];
        const ssize_t n = CHECK_OK(recv(s, reply, sizeof reply, 0));
        const auto* header = reinterpret_cast<const struct ip*>(reply);
        CHECK_EQ(n, ssize_t(ip_header_length(*header) + sizeof packet));
        const auto* answer = reinterpret_cast<const icmp_header*>(reply + ip_header_length(*header));
        if (answer->icmp_type != ICMP_ECHOREPLY)
            continue;
        CHECK_EQ(ntohs(answer->icmp_hun.echo.id), 0x1234);
        return;
    }
    CHECK(!"no echo reply");
}

// A socket's IP options go into every datagram it sends; one that would grow past the largest IP datagram
// with them is refused, not sent without them.
TEST(options_go_with_every_datagram_or_it_is_refused)
{
    loopback_ready();
    constexpr int PROTOCOL = 253; // for experiments: nothing here handles it
    constexpr uint8_t options[8] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP,
                                    IPOPT_NOP, IPOPT_NOP, IPOPT_NOP};
    const size_t biggest = IP_MAXPACKET - sizeof(struct ip);
    auto* out = static_cast<uint8_t*>(calloc(biggest, 1));
    auto* in = static_cast<uint8_t*>(malloc(IP_MAXPACKET + 1));
    int buffer = 2 * IP_MAXPACKET;

    const int listener = CHECK_OK(socket(AF_INET, SOCK_RAW, PROTOCOL));
    CHECK_OK(setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer));
    set_timeout(listener, 5);
    const int raw = CHECK_OK(socket(AF_INET, SOCK_RAW, PROTOCOL));
    CHECK_OK(setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer));
    CHECK_OK(setsockopt(raw, IPPROTO_IP, IP_OPTIONS, options, sizeof options));
    const sockaddr_in to = inet(LOOPBACK);
    for (const size_t size : {size_t{100}, biggest - sizeof options}) {
        check_context("raw, %zu bytes", size);
        CHECK_EQ(sendto(raw, out, size, 0, sa(to), sizeof to), ssize_t(size));
        CHECK_EQ(recv(listener, in, IP_MAXPACKET + 1, 0), ssize_t(sizeof(struct ip) + sizeof options + size));
        CHECK_EQ(ip_header_length(*reinterpret_cast<const struct ip*>(in)),
                 sizeof(struct ip) + sizeof options);
    }
    CHECK_ERROR(sendto(raw, out, biggest, 0, sa(to), sizeof to), EMSGSIZE);
    CHECK_ERROR(recv(listener, in, IP_MAXPACKET + 1, MSG_DONTWAIT), EAGAIN);

    const int receiver = udp_socket();
    CHECK_OK(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer));
    set_timeout(receiver, 5);
    const int sender = udp_socket();
    CHECK_OK(setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer));
    CHECK_OK(setsockopt(sender, IPPROTO_IP, IP_OPTIONS, options, sizeof options));
    const sockaddr_in there = inet(LOOPBACK, port_of(receiver));
    CHECK_EQ(sendto(sender, out, UDP_MAX_PAYLOAD - sizeof options, 0, sa(there), sizeof there),
             ssize_t(UDP_MAX_PAYLOAD - sizeof options));
    CHECK_EQ(recv(receiver, in, IP_MAXPACKET, 0), ssize_t(UDP_MAX_PAYLOAD - sizeof options));
    CHECK_ERROR(sendto(sender, out, UDP_MAX_PAYLOAD, 0, sa(there), sizeof there), EMSGSIZE);
    for (const int s : {listener, raw, receiver, sender})
        close(s);
    free(out);
    free(in);
}

TEST(a_sleeping_reader_loses_what_does_not_fit_and_nothing_else)
{
    loopback_ready();
    const int reader = udp_socket();
    const int sender = udp_socket();
    const sockaddr_in to = inet(LOOPBACK, port_of(reader));
    const uint64_t full = stat_of(IPPROTO_UDP, UDPCTL_STATS, UDP_STAT_FULLSOCK);
    constexpr int DATAGRAMS = 100000;
    for (int i = 0; i < DATAGRAMS; i++)
        CHECK_EQ(sendto(sender, &i, sizeof i, 0, sa(to), sizeof to), ssize_t(sizeof i));
    sleep_ms(100);
    int kept = 0, last = -1, number;
    while (recvfrom(reader, &number, sizeof number, MSG_DONTWAIT, nullptr, nullptr) ==
           ssize_t(sizeof number)) {
        CHECK(number > last); // in order, whatever was lost
        last = number;
        kept++;
    }
    CHECK(kept > 0 && kept < DATAGRAMS);
    CHECK_EQ(stat_of(IPPROTO_UDP, UDPCTL_STATS, UDP_STAT_FULLSOCK) - full, uint64_t(DATAGRAMS - kept));
    // The socket works on afterwards.
    CHECK_EQ(sendto(sender, "x", 1, 0, sa(to), sizeof to), 1);
    set_timeout(reader, 2);
    char byte;
    CHECK_EQ(recvfrom(reader, &byte, 1, 0, nullptr, nullptr), 1);
}

namespace {

// The UDP blocks there are.
size_t udp_blocks()
{
    const int name[] = {CTL_NET, AF_INET, IPPROTO_UDP, UDPCTL_PCBLIST, 0, 0, int(sizeof(kinfo_pcb)), 0};
    size_t size = 0;
    CHECK_OK(sysctl(name, 8, nullptr, &size, nullptr, 0));
    return size / sizeof(kinfo_pcb);
}

} // namespace

// More binds and closes than there are ports: each port comes back, and nothing is left behind.
TEST(seventy_thousand_binds_leave_nothing)
{
    loopback_ready();
    const size_t blocks = udp_blocks();
    const mbstat before = sysctl_get<mbstat>("kern.mbuf.stats");
    for (int i = 0; i < 70000; i++) {
        const int s = udp_socket();
        CHECK_BETWEEN(port_of(s), IPPORT_ANONMIN, IPPORT_ANONMAX);
        CHECK_OK(close(s));
    }
    CHECK_EQ(udp_blocks(), blocks);
    const mbstat after = sysctl_get<mbstat>("kern.mbuf.stats");
    CHECK(memcmp(before.by_type, after.by_type, sizeof after.by_type) == 0);
}

namespace {

// Reads the raw socket into `buffer` until an ICMP message of `type` comes: the last read's result, and where
// the message's header lies.
ssize_t read_icmp(int raw, uint8_t* buffer, size_t size, uint8_t type, const icmp_header** icp)
{
    ssize_t n;
    while ((n = recv(raw, buffer, size, 0)) > 0) {
        *icp = reinterpret_cast<const icmp_header*>(buffer +
                                                    ip_header_length(*reinterpret_cast<struct ip*>(buffer)));
        if ((*icp)->icmp_type == type)
            break;
    }
    return n;
}

// The UDP data that an error of `length` bytes quotes of the offending datagram: where it starts, and how
// much.
size_t quoted_udp_data(const uint8_t* buffer, ssize_t length, const icmp_header* icp, const uint8_t** data)
{
    const auto* quoted = reinterpret_cast<const uint8_t*>(icp) + ICMP_MINLEN;
    const size_t inner = ip_header_length(*reinterpret_cast<const struct ip*>(quoted)) + sizeof(udphdr);
    *data = quoted + inner;
    return size_t(length) - size_t(*data - buffer);
}

} // namespace

// However many bytes of the offending datagram the setting asks an error to quote, the error holds no more
// than fits the one buffer it is built in, and what it quotes is what was sent.
TEST(an_error_quotes_no_more_than_its_buffer_holds)
{
    loopback_ready();
    const int saved = sysctl_get("net.inet.icmp.returndatabytes");
    CHECK_OK(sysctl_set("net.inet.icmp.returndatabytes", 4000));
    const int raw = CHECK_OK(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    set_timeout(raw, 2);
    const int closed = udp_socket();
    const sockaddr_in to = inet(LOOPBACK, port_of(closed));
    CHECK_OK(close(closed));
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_OK(connect(s, sa(to), sizeof to));
    static uint8_t datagram[8000];
    for (size_t i = 0; i < sizeof datagram; i++)
        datagram[i] = uint8_t(i * 7 + 3);
    const ssize_t sent = send(s, datagram, sizeof datagram, 0);

    static uint8_t error[8192];
    const icmp_header* icp = nullptr;
    const ssize_t n = read_icmp(raw, error, sizeof error, ICMP_UNREACH, &icp);
    CHECK_OK(sysctl_set("net.inet.icmp.returndatabytes", saved)); // first: a failed check ends the program
    CHECK_EQ(sent, ssize_t(sizeof datagram));
    CHECK_OK(n);
    CHECK_EQ(icp->icmp_code, ICMP_UNREACH_PORT);
    CHECK(n <= sysctl_get("kern.mbuf.mclbytes"));
    const uint8_t* data;
    const size_t count = quoted_udp_data(error, n, icp, &data);
    CHECK(count >= 8);
    CHECK(memcmp(data, datagram, count) == 0);
}

namespace {

// RTM_ADD or RTM_DELETE of 10.99.0.0/16 through 127.0.0.1.
void route_through_loopback(uint8_t type)
{
    write_gateway_route(type, inet(0x0a630000), inet(LOOPBACK), inet(0xffff0000));
}

} // namespace

// A forwarded datagram keeps only its start for an error about it: a redirect quotes that much, however many
// bytes the setting asks for.
TEST(a_redirect_quotes_no_more_of_a_forwarded_datagram_than_was_kept)
{
    loopback_ready();
    const int saved_bytes = sysctl_get("net.inet.icmp.returndatabytes");
    const int saved_forwarding = sysctl_get("net.inet.ip.forwarding");
    const int saved_accept = sysctl_get("net.inet.icmp.rediraccept");
    CHECK_OK(sysctl_set("net.inet.icmp.returndatabytes", 4000));
    CHECK_OK(sysctl_set("net.inet.ip.forwarding", 1));
    CHECK_OK(sysctl_set("net.inet.icmp.rediraccept", 0));
    route_through_loopback(RTM_ADD);
    const int raw = CHECK_OK(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    set_timeout(raw, 2);
    // Sent to lo0, it comes back to be forwarded out of lo0 again: the sender is told of the better hop.
    const int s = udp_socket();
    const int ttl = 2;
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl));
    uint8_t datagram[600];
    for (size_t i = 0; i < sizeof datagram; i++)
        datagram[i] = uint8_t(i * 5 + 1);
    const sockaddr_in to = inet(0x0a630001, 9);
    const ssize_t sent = sendto(s, datagram, sizeof datagram, 0, sa(to), sizeof to);

    static uint8_t error[2048];
    const icmp_header* icp = nullptr;
    const ssize_t n = read_icmp(raw, error, sizeof error, ICMP_REDIRECT, &icp);
    route_through_loopback(RTM_DELETE);
    CHECK_OK(sysctl_set("net.inet.icmp.rediraccept", saved_accept));
    CHECK_OK(sysctl_set("net.inet.ip.forwarding", saved_forwarding));
    CHECK_OK(sysctl_set("net.inet.icmp.returndatabytes", saved_bytes));
    CHECK_EQ(sent, ssize_t(sizeof datagram));
    CHECK_OK(n);
    CHECK_EQ(icp->icmp_code, ICMP_REDIRECT_HOST);
    const uint8_t* data;
    const size_t count = quoted_udp_data(error, n, icp, &data);
    CHECK(count >= 8 && count < sizeof datagram);
    CHECK(memcmp(data, datagram, count) == 0);
}

// Source routes, once accepted: a datagram whose route is used up is for us; one whose route still names a
// hop is not, and this host does not pass it on.
TEST(a_source_route_not_used_up_is_not_delivered_here)
{
    loopback_ready();
    const int saved = sysctl_get("net.inet.ip.allowsrcrt");
    CHECK_OK(sysctl_set("net.inet.ip.allowsrcrt", 1));
    const int reader = udp_socket(0);
    set_timeout(reader, 1);
    const sockaddr_in to = inet(LOOPBACK, port_of(reader));
    auto sent_with_route = [&](uint32_t last_hop) {
        // The first hop, 127.0.0.1, is where the datagram goes; the option keeps the rest.
        const uint8_t length = last_hop ? 11 : 7;
        uint8_t route[12] = {IPOPT_NOP, IPOPT_LSRR, length, IPOPT_MINOFF, 127, 0, 0, 1};
        store<be32>(route + 8, last_hop);
        const int s = udp_socket();
        CHECK_OK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, route, size_t(length) + 1));
        CHECK_EQ(sendto(s, "r", 1, 0, sa(to), sizeof to), 1);
        CHECK_OK(close(s));
        char byte;
        return recv(reader, &byte, 1, 0) == 1;
    };
    const bool with_a_hop_left = sent_with_route(0x0a630001);
    const bool used_up = sent_with_route(0);
    CHECK_OK(sysctl_set("net.inet.ip.allowsrcrt", saved));
    CHECK(!with_a_hop_left);
    CHECK(used_up);
}
