// IPv6 sockets over the loopback interface: the binding rules with their wildcard and IPv4-mapped cases,
// UDP errors and counters, socket options and control messages, and raw sockets with their checksums.
#include "abi/icmp6.h"
#include "abi/if.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip6.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/udp.h"
#include "check.h"
#include "inet6_support.h"
#include "lib/endian.h"
#include "loopback.h"
#include "zfw/memory.h"

namespace {

// Exercises the kernel's IPv6 datagram and raw socket code with calls whose result or errno is
// known in advance. The usual path is a receiver bound to port 0, port_of to learn which port the
// kernel chose, and a send to it over ::1. Refused calls are checked together with what they leave
// behind: counters, the socket's own address, queued data, allocated memory. Counters and sysctl
// settings belong to the whole kernel, so tests compare counters before and after a step, and undo
// the settings they change before they end.
constexpr in6_addr LOOPBACK = IN6ADDR_LOOPBACK_INIT;
// Places in the counter array that stat_of fetches. They must agree with the kernel's order and
// stay below the 16 counters stat_of has room for.
constexpr int UDP6_STAT_NOSUM = 3, UDP6_STAT_BADLEN = 4, UDP6_STAT_NOPORT = 5;
constexpr int RIP6_STAT_BADSUM = 2;

in6_addr mapped(uint32_t v4)
{
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    store<be32>(&a.s6_addr[12], v4);
    return a;
}

// With port 0 the kernel picks a free port, which the caller learns from port_of, so tests need
// not agree on fixed numbers. The caller owns the descriptor.
int udp6(const in6_addr& address = LOOPBACK, uint16_t port = 0)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 local = inet6(address, port);
    CHECK_OK(bind(s, sa(local), sizeof local));
    return s;
}

// Gives the port in host order, ready to be passed to inet6, which converts it back. The family
// check makes this fit for IPv6 sockets only.
uint16_t port_of(int s)
{
    sockaddr_in6 name{};
    socklen_t length = sizeof name;
    CHECK_OK(getsockname(s, sa(name), &length));
    CHECK_EQ(name.sin6_family, AF_INET6);
    return ntohs(name.sin6_port);
}

// Bounds later receives on the socket: a datagram that never comes ends in EAGAIN and a failed
// check, not in a test that hangs.
void set_timeout(int s, int seconds)
{
    const timeval timeout = {seconds, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
}

// Fetches the whole array under the four-part sysctl name and picks one entry. A kernel array
// larger than the buffer would fail the check, since sysctl does not cut it short silently.
uint64_t stat_of(int protocol, int node, int index)
{
    const int name[] = {CTL_NET, AF_INET6, protocol, node};
    uint64_t counters[16] = {};
    size_t size = sizeof counters;
    CHECK_OK(sysctl(name, 4, counters, &size, nullptr, 0));
    return counters[index];
}

int int_option(int s, int level, int name)
{
    // -1 is a real answer, that of IPV6_CHECKSUM when no sum is kept, so the start value is -2: a
    // getsockopt that succeeds without writing still shows.
    int value = -2;
    socklen_t length = sizeof value;
    CHECK_OK(getsockopt(s, level, name, &value, &length));
    return value;
}

void set_int(int s, int level, int name, int value)
{
    CHECK_OK(setsockopt(s, level, name, &value, sizeof value));
}
// Leaves the result unchecked so that CHECK_ERROR can look at errno; set_int is for options that
// must be accepted.
int try_int(int s, int level, int name, int value)
{
    return setsockopt(s, level, name, &value, sizeof value);
}

// The Internet checksum of an IPv6 upper-layer message, computed here independently of the kernel.
uint16_t checksum6(const in6_addr& src, const in6_addr& dst, uint8_t nxt, const uint8_t* data, size_t size)
{
    // 32 bits hold the carries of more than 64 KB of 16-bit words, so they can pile up here and be
    // folded once at the end.
    uint32_t sum = 0;
    // Adds big-endian 16-bit words. An odd last byte counts as the high half of a word, so a lone
    // 0x61 adds 0x6100; a run of odd length must therefore be the last one added, as the data is
    // below.
    const auto add = [&](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; i += 2)
            sum += uint32_t{bytes[i]} << 8 | (i + 1 < n ? bytes[i + 1] : 0);
    };
    add(src.s6_addr, 16);
    add(dst.s6_addr, 16);
    // The rest of the pseudo-header: the length is a 32-bit field and goes in as two halves, then
    // the protocol. A 12-byte UDP datagram adds 0 + 12 + 17.
    sum += uint32_t(size >> 16) + uint32_t(size & 0xffff) + nxt;
    add(data, size);
    // One fold can carry again, hence the loop: 0x1ffff gives 0xffff + 1 = 0x10000, which gives 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // Over a message that already contains its right sum the words fold to 0xffff, so the result
    // is 0; the raw socket test uses this to verify the kernel's sum.
    return uint16_t(~sum);
}

// Sends with one control message of level IPv6.
ssize_t send_with(int s, const sockaddr_in6& to, const void* data, size_t size, int type, const void* value,
                  size_t value_size)
{
    // Holds the 16-byte header and at most 48 bytes of value; nothing checks value_size, so
    // callers must stay within that.
    alignas(8) uint8_t control[64] = {};
    // The message's own length excludes padding while msg_controllen includes it: a 4-byte value
    // gives 20 here and 24 there.
    cmsghdr header = {.cmsg_len = socklen_t(sizeof(cmsghdr) + value_size),
                      .cmsg_level = IPPROTO_IPV6,
                      .cmsg_type = type,
                      .cmsg_pad = 0};
    memcpy(control, &header, sizeof header);
    memcpy(control + sizeof header, value, value_size);
    iovec vector = {.base = const_cast<void*>(data), .len = size};
    const msghdr message = {.msg_name = const_cast<sockaddr_in6*>(&to),
                            .msg_namelen = sizeof to,
                            .msg_iov = &vector,
                            .msg_iovlen = 1,
                            .msg_control = control,
                            .msg_controllen = socklen_t((sizeof header + value_size + 7) & ~size_t{7}),
                            .msg_flags = 0};
    // The result goes back unchecked because several callers expect -1 and read errno right after.
    return sendmsg(s, &message, 0);
}

// The ioctl needs some socket to go through; this one is opened for it and closed again, so the
// caller has nothing to release.
unsigned loopback_index()
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    ifreq request{};
    strlcpy(request.ifr_name, "lo0", sizeof request.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFINDEX, &request));
    close(s);
    return unsigned(request.ifr_ifru.ifru_value);
}

// The items out of each of the general allocator's caches, less those kept in full groups, and what a cache
// may keep for the processor as slack.
struct general_cache {
    char name[16];
    uint64_t used, slack;
};
// general_caches stops at this many matches so as not to write past the caller's array.
constexpr size_t GENERAL_CACHES = 16;

// Copies the pool records whose names start with "kmem-", in the order the records come, and
// returns how many it found. Two snapshots can be compared entry by entry as long as their counts
// agree.
size_t general_caches(general_cache (&caches)[GENERAL_CACHES])
{
    size_t count, found = 0;
    const pool_sysctl_record* records = pool_records(&count);
    for (size_t i = 0; i < count && found < GENERAL_CACHES; i++)
        if (strncmp(records[i].name, "kmem-", 5) == 0) {
            general_cache& cache = caches[found++];
            strlcpy(cache.name, records[i].name, sizeof cache.name);
            // Items in full groups are out of the pool but in nobody's use. With 100 out and 2
            // full groups of 15, 70 count as used.
            cache.used = records[i].nout - records[i].full_groups * records[i].group_size;
            // With groups of 15 the use may differ by 30 between two snapshots without anything
            // having been lost.
            cache.slack = 2 * records[i].group_size;
        }
    return found;
}

} // namespace

// The sockets stay open to the end on purpose: the child at the bottom binds against the ports
// that first, a and g1 still hold.
TEST(binding_follows_the_wildcard_and_reuse_rules)
{
    loopback_ready();
    const int first = udp6(in6_addr{});
    const uint16_t port = port_of(first);
    // Bound with port 0, so the choice must come from the anonymous range.
    CHECK_BETWEEN(port, IPPORT_ANONMIN, IPPORT_ANONMAX);
    const sockaddr_in6 wildcard = inet6(in6_addr{}, port), specific = inet6(LOOPBACK, port);
    const int second = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // Without a reuse option the wildcard holder keeps out both a second wildcard and the more
    // specific ::1 on its port.
    CHECK_ERROR(bind(second, sa(wildcard), sizeof wildcard), EADDRINUSE);
    CHECK_ERROR(bind(second, sa(specific), sizeof specific), EADDRINUSE);

    // Sharing takes the consent of both; a group address is shared with reuse-address alone.
    const int on = 1;
    const int a = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0)), b = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    CHECK_OK(setsockopt(a, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    const sockaddr_in6 any_port = inet6(LOOPBACK);
    CHECK_OK(bind(a, sa(any_port), sizeof any_port));
    const sockaddr_in6 shared = inet6(LOOPBACK, port_of(a));
    // Only a has asked to share so far. Once b has set SO_REUSEPORT too, the very same bind goes
    // through.
    CHECK_ERROR(bind(b, sa(shared), sizeof shared), EADDRINUSE);
    CHECK_OK(setsockopt(b, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    CHECK_OK(bind(b, sa(shared), sizeof shared));
    // This is ff05::1:3. Binding to a group address does not need membership, so neither socket
    // joins it.
    const in6_addr group = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}};
    const int g1 = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0)), g2 = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    CHECK_OK(setsockopt(g1, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    CHECK_OK(setsockopt(g2, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    const sockaddr_in6 at_group = inet6(group, 40000);
    CHECK_OK(bind(g1, sa(at_group), sizeof at_group));
    CHECK_OK(bind(g2, sa(at_group), sizeof at_group));

    // Bound once is bound; a second bind, foreign, mapped and short addresses are refused.
    CHECK_ERROR(bind(a, sa(any_port), sizeof any_port), EINVAL);
    const int c = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 foreign = inet6({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}});
    CHECK_ERROR(bind(c, sa(foreign), sizeof foreign), EADDRNOTAVAIL);
    // One byte short of a whole sockaddr_in6.
    CHECK_ERROR(bind(c, sa(any_port), sizeof any_port - 1), EINVAL);
    const sockaddr_in6 mapped_any = inet6(mapped(0));
    CHECK_ERROR(bind(c, sa(mapped_any), sizeof mapped_any), EINVAL); // v6-only by default
    // The failed binds left it unbound: it may bind now.
    CHECK_OK(bind(c, sa(any_port), sizeof any_port));

    // An address of no interface is taken with bind-any.
    const int d = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // c was just refused this same address. The option has to come before the bind, because that
    // is when the address is looked up among the interfaces.
    set_int(d, IPPROTO_IPV6, IPV6_BINDANY, 1);
    CHECK_OK(bind(d, sa(foreign), sizeof foreign));

    // Another user may not take a more specific address on a port held for every address, with
    // SO_REUSEADDR neither, nor share a port with SO_REUSEPORT: it would receive what was meant for the
    // holder. A group's datagrams go to every member, so anyone may join it.
    const pid_t child = spawn([&] {
        // Sockets opened from here on belong to uid 1000, while those inherited from the parent
        // keep their owner; the checks below rest on that difference.
        become_user(1000);
        const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
        // 1023 is the highest of the reserved ports, so an ordinary user gets EACCES, not
        // EADDRINUSE.
        const sockaddr_in6 reserved = inet6(in6_addr{}, 1023);
        CHECK_ERROR(bind(s, sa(reserved), sizeof reserved), EACCES);
        CHECK_OK(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
        // first holds this port on the wildcard address under the parent's user.
        CHECK_ERROR(bind(s, sa(specific), sizeof specific), EADDRINUSE);
        const int sharer = datagram_socket_with(AF_INET6, SO_REUSEPORT);
        CHECK_ERROR(bind(sharer, sa(shared), sizeof shared), EADDRINUSE);
        CHECK_OK(bind(sharer, sa(any_port), sizeof any_port));
        const int own = datagram_socket_with(AF_INET6, SO_REUSEPORT);
        // Sharing does work within one user: sharer and own both have SO_REUSEPORT and the same
        // uid, unlike the bind beside a's port that was refused above.
        const sockaddr_in6 beside = inet6(LOOPBACK, port_of(sharer));
        CHECK_OK(bind(own, sa(beside), sizeof beside));
        const int member = datagram_socket_with(AF_INET6, SO_REUSEADDR);
        CHECK_OK(bind(member, sa(at_group), sizeof at_group));
    });
    CHECK_CHILD(child);
}

// A sendto on an unbound socket makes the kernel choose a port. That port must then be held just
// as firmly as one taken with bind, or a second socket could receive the replies.
TEST(a_port_chosen_by_a_send_is_not_bound_twice)
{
    loopback_ready();
    const int sender = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const int receiver = udp6();
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    CHECK_EQ(sendto(sender, "x", 1, 0, sa(to), sizeof to), 1);
    const uint16_t chosen = port_of(sender);
    CHECK_BETWEEN(chosen, IPPORT_ANONMIN, IPPORT_ANONMAX);
    sockaddr_in6 name{};
    socklen_t length = sizeof name;
    CHECK_OK(getsockname(sender, sa(name), &length));
    CHECK(IN6_IS_ADDR_UNSPECIFIED(name.sin6_addr)); // the local address stays open

    const int other = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // The sender's address is still ::, so a wildcard bind on its port is a direct conflict.
    const sockaddr_in6 same = inet6(in6_addr{}, chosen);
    CHECK_ERROR(bind(other, sa(same), sizeof same), EADDRINUSE);
}

// The parts lean on s: its connect gives it a local address and port, which twin then copies to
// build the clash.
TEST(connecting_checks_the_peer_and_the_tuple)
{
    loopback_ready();
    const int server = udp6();
    const uint16_t port = port_of(server);
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // Port 0 names no peer. The refused connect leaves s without one, so the good connect that
    // follows works on the same socket.
    const sockaddr_in6 port0 = inet6(LOOPBACK, 0), peer = inet6(LOOPBACK, port);
    CHECK_ERROR(connect(s, sa(port0), sizeof port0), EADDRNOTAVAIL);
    CHECK_OK(connect(s, sa(peer), sizeof peer));
    sockaddr_in6 name{};
    socklen_t length = sizeof name;
    CHECK_OK(getpeername(s, sa(name), &length));
    CHECK_EQ(ntohs(name.sin6_port), port);
    CHECK_OK(getsockname(s, sa(name), &length));
    CHECK(IN6_ARE_ADDR_EQUAL(name.sin6_addr, LOOPBACK));
    // The address given is the very peer s is connected to, and it is refused all the same.
    CHECK_EQ(send_with(s, peer, "x", 1, IPV6_TCLASS, "\0\0\0\0", 4), -1); // connected: no address
    CHECK_EQ(errno, EISCONN);

    // A second socket on the same four numbers.
    const int twin = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const int on = 1;
    CHECK_OK(setsockopt(twin, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
    // SO_REUSEPORT lets twin share the local half, but connecting it to the same peer would give
    // two sockets the same four numbers, and an arriving datagram no single owner.
    const sockaddr_in6 local = inet6(LOOPBACK, port_of(s));
    CHECK_OK(bind(twin, sa(local), sizeof local));
    CHECK_ERROR(connect(twin, sa(peer), sizeof peer), EADDRINUSE);

    // IPv4-mapped peers need a socket that is not v6-only, and one not bound to an IPv6 address.
    const int v6only = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 mapped_peer = inet6(mapped(0xc0000201), 9);
    CHECK_ERROR(sendto(v6only, "x", 1, 0, sa(mapped_peer), sizeof mapped_peer), EINVAL);
    CHECK_ERROR(connect(v6only, sa(mapped_peer), sizeof mapped_peer), EINVAL);
    const int dual = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    set_int(dual, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    const sockaddr_in6 bound6 = inet6(LOOPBACK);
    // Bound to ::1, the socket has no IPv4 source to send from, so turning v6-only off does not
    // help it.
    CHECK_OK(bind(dual, sa(bound6), sizeof bound6));
    CHECK_ERROR(sendto(dual, "x", 1, 0, sa(mapped_peer), sizeof mapped_peer), EINVAL);
    CHECK_ERROR(try_int(dual, IPPROTO_IPV6, IPV6_V6ONLY, 1), EINVAL); // after bind

    // A mapped peer without a route to it is refused, and the socket is left as it was: free to take an
    // IPv6 peer, with an IPv6 source.
    const int retry = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    set_int(retry, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    // Only the failure is checked, not which error it is; the point is the state of the socket
    // afterwards.
    CHECK_EQ(connect(retry, sa(mapped_peer), sizeof mapped_peer), -1);
    CHECK_OK(getsockname(retry, sa(name), &length));
    CHECK(IN6_IS_ADDR_UNSPECIFIED(name.sin6_addr));
    CHECK_OK(connect(retry, sa(peer), sizeof peer));
    // Sent without an address, so it reaches the server only if the second connect really set the
    // peer.
    CHECK_EQ(sendto(retry, "y", 1, 0, nullptr, 0), 1);
    set_timeout(server, 2);
    char byte;
    CHECK_EQ(recvfrom(server, &byte, 1, 0, nullptr, nullptr), 1);
}

// Dissolving a datagram socket's association gives back the local address it was bound to: the loopback
// address, every address, or every IPv4 address through the mapped form.
TEST(a_dissolved_association_keeps_the_bound_address)
{
    loopback_ready();
    const int peer = udp6();
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(peer));
    // Nothing has to listen on port 9: connecting a datagram socket only records the peer and
    // sends nothing.
    const sockaddr_in6 to4 = inet6(mapped(0x7f000001), 9);
    sockaddr unspecified{};
    unspecified.sa_len = sizeof unspecified;
    // A connect to an address of family AF_UNSPEC is what dissolves the association.
    unspecified.sa_family = AF_UNSPEC;
    // Bound address and peer must suit each other: the IPv6 forms go with ::1, and the mapped
    // wildcard with a mapped peer.
    struct {
        in6_addr bound;
        const sockaddr_in6* there;
    } const cases[] = {{LOOPBACK, &to}, {in6_addr{}, &to}, {mapped(0), &to4}};
    for (const auto& c : cases) {
        check_context("bound to %02x%02x...%02x", c.bound.s6_addr[0], c.bound.s6_addr[1],
                      c.bound.s6_addr[15]);
        const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
        set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        const sockaddr_in6 here = inet6(c.bound);
        CHECK_OK(bind(s, sa(here), sizeof here));
        // Connecting gives a socket bound to a wildcard a definite source address. `before`, taken
        // ahead of that, is what has to be back once the peer is gone, port included. The
        // dissolving connect's own result is not looked at; the address and port decide.
        sockaddr_in6 before{}, after{};
        socklen_t length = sizeof before;
        CHECK_OK(getsockname(s, sa(before), &length));
        CHECK_OK(connect(s, sa(*c.there), sizeof *c.there));
        (void)connect(s, &unspecified, sizeof unspecified);
        // getsockname also writes the length, so it is set to the full size again before reuse.
        length = sizeof after;
        CHECK_OK(getsockname(s, sa(after), &length));
        CHECK(memcmp(&after.sin6_addr, &before.sin6_addr, sizeof before.sin6_addr) == 0);
        CHECK_EQ(ntohs(after.sin6_port), ntohs(before.sin6_port));
        CHECK_OK(close(s));
    }
    CHECK_OK(close(peer));
}

TEST(mapped_sockets_speak_ipv4)
{
    loopback_ready();
    // A socket on :: that is not v6-only takes an IPv4 datagram, from ::ffff:127.0.0.1.
    const int dual = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    set_int(dual, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    const sockaddr_in6 any = inet6(in6_addr{});
    CHECK_OK(bind(dual, sa(any), sizeof any));
    const int v4 = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    // The port comes from the IPv6 socket; with v6-only off, dual holds it for IPv4 datagrams as
    // well.
    to.sin_port = htons(port_of(dual));
    to.sin_addr.s_addr = htonl(0x7f000001);
    CHECK_EQ(sendto(v4, "four", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    set_timeout(dual, 2);
    char buffer[16];
    sockaddr_in6 from{};
    socklen_t length = sizeof from;
    // The sender's address lands in `from` in mapped form and is used unchanged as the destination
    // of the reply.
    CHECK_EQ(recvfrom(dual, buffer, sizeof buffer, 0, sa(from), &length), 4);
    CHECK(IN6_ARE_ADDR_EQUAL(from.sin6_addr, mapped(0x7f000001)));
    // The reply leaves as IPv4.
    CHECK_EQ(sendto(dual, "back", 4, 0, sa(from), sizeof from), 4);
    set_timeout(v4, 2);
    CHECK_EQ(recvfrom(v4, buffer, sizeof buffer, 0, nullptr, nullptr), 4);
    CHECK_EQ(memcmp(buffer, "back", 4), 0);

    // A v6-only socket on the same kind of port never sees IPv4.
    const int v6only = udp6(in6_addr{});
    to.sin_port = htons(port_of(v6only));
    // The sender is not connected, so the send succeeds whether or not anyone takes the datagram;
    // only the receiving side can show that it was not delivered.
    CHECK_EQ(sendto(v4, "four", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    CHECK_ERROR(recvfrom(v6only, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
}

TEST(a_closed_port_refuses_a_connected_socket)
{
    loopback_ready();
    // Binding and closing again gives a port number that was free a moment ago, so nobody should
    // be listening on it.
    const int closed = udp6();
    const uint16_t port = port_of(closed);
    CHECK_OK(close(closed));
    const uint64_t noport = stat_of(IPPROTO_UDP, UDP6CTL_STATS, UDP6_STAT_NOPORT);
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 to = inet6(LOOPBACK, port);
    CHECK_OK(connect(s, sa(to), sizeof to));
    // The send itself succeeds. The refusal comes back as an ICMPv6 port unreachable, is kept as
    // the socket's pending error and is reported by the next receive; the connection is what ties
    // it to this socket.
    CHECK_EQ(sendto(s, "x", 1, 0, nullptr, 0), 1);
    set_timeout(s, 2);
    char byte;
    CHECK_ERROR(recvfrom(s, &byte, 1, 0, nullptr, nullptr), ECONNREFUSED);
    CHECK_EQ(stat_of(IPPROTO_UDP, UDP6CTL_STATS, UDP6_STAT_NOPORT), noport + 1);
}

TEST(options_are_checked_and_read_back)
{
    loopback_ready();
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // A hop limit is one byte on the wire, so 256 is the first value that does not fit.
    CHECK_ERROR(try_int(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 256), EINVAL);
    set_int(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 9);
    CHECK_EQ(int_option(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
    CHECK_ERROR(try_int(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 256), EINVAL);
    // -1 asks for the default, which for multicast reads back as 1 and not as -1.
    set_int(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, -1);
    CHECK_EQ(int_option(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 1);
    CHECK_ERROR(try_int(s, IPPROTO_IPV6, IPV6_HOPLIMIT, 5), ENOPROTOOPT); // a control message only
    int value;
    socklen_t length = sizeof value;
    CHECK_ERROR(getsockopt(s, IPPROTO_IPV6, IPV6_HOPLIMIT, &value, &length), ENOPROTOOPT);
    // A type 0 routing header without segments. Its length field of 0 stands for 8 bytes, which is
    // the size passed, so the refusal is not for a mismatch in length.
    uint8_t rthdr[8] = {IPPROTO_NONE, 0, 0, 0};
    CHECK_ERROR(setsockopt(s, IPPROTO_IPV6, IPV6_RTHDR, rthdr, sizeof rthdr), EINVAL);
    CHECK_ERROR(try_int(s, IPPROTO_IPV6, IPV6_PATHMTU, 0), ENOPROTOOPT);
    ip6_mtuinfo mtu;
    length = sizeof mtu;
    // A path MTU belongs to a path, and a socket without a peer has none.
    CHECK_ERROR(getsockopt(s, IPPROTO_IPV6, IPV6_PATHMTU, &mtu, &length), ENOTCONN);
    CHECK_ERROR(try_int(s, IPPROTO_UDP, 100, 1), EINVAL);
    length = sizeof value;
    CHECK_ERROR(getsockopt(s, IPPROTO_UDP, 100, &value, &length), EINVAL);

    // The old names switch the socket to the old mode, in which the new receive options are refused.
    set_int(s, IPPROTO_IPV6, IPV6_2292PKTINFO, 0);
    CHECK_ERROR(try_int(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1), EINVAL);

    // A sticky source: used, then cleared by index 0 with ::.
    const int t = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    in6_pktinfo info{};
    info.ipi6_addr = LOOPBACK;
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info));
    in6_pktinfo back{};
    length = sizeof back;
    CHECK_OK(getsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &back, &length));
    CHECK(IN6_ARE_ADDR_EQUAL(back.ipi6_addr, LOOPBACK));
    info = {};
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info));
    CHECK_OK(getsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &back, &length));
    CHECK(IN6_IS_ADDR_UNSPECIFIED(back.ipi6_addr));
    // The address in info is still ::, so it is the interface index, which no interface has, that
    // brings ENXIO.
    info.ipi6_ifindex = 999;
    CHECK_ERROR(setsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info), ENXIO);

    // A sticky link-local source reads back as it was given after sends have used it with its zone.
    const in6_addr link_local = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    sockaddr_in6 here = inet6(link_local);
    // fe80::1 means something only together with an interface, so the loopback's index goes along
    // as the zone.
    here.sin6_scope_id = loopback_index();
    const int receiver = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    CHECK_OK(bind(receiver, sa(here), sizeof here));
    // The bind asked for port 0. Only with the chosen port filled in can the same address serve as
    // the destination below.
    here.sin6_port = htons(port_of(receiver));
    info.ipi6_addr = link_local;
    info.ipi6_ifindex = loopback_index();
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info));
    // Twice, because a send that altered the stored option would show either in the read after it
    // or in the next send.
    for (int i = 0; i < 2; i++) {
        CHECK_EQ(sendto(t, "s", 1, 0, sa(here), sizeof here), 1);
        set_timeout(receiver, 2);
        char byte;
        const received got = receive(receiver, &byte, 1);
        CHECK_EQ(got.size, 1);
        CHECK(IN6_ARE_ADDR_EQUAL(got.from.sin6_addr, link_local));
        length = sizeof back;
        CHECK_OK(getsockopt(t, IPPROTO_IPV6, IPV6_PKTINFO, &back, &length));
        CHECK(IN6_ARE_ADDR_EQUAL(back.ipi6_addr, link_local));
        CHECK_EQ(back.ipi6_ifindex, loopback_index());
    }
    close(receiver);

    // Joining a group twice keeps one membership; leaving it twice fails the second time.
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}};
    join.ipv6mr_interface = loopback_index();
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join));
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join));
    CHECK_OK(setsockopt(t, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &join, sizeof join));
    CHECK_ERROR(setsockopt(t, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &join, sizeof join), EADDRNOTAVAIL);
    // ::1 is not a multicast address, so there is no group to join.
    join.ipv6mr_multiaddr = LOOPBACK;
    CHECK_ERROR(setsockopt(t, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join), EINVAL);
}

TEST(control_messages_carry_the_hop_limit_and_the_arrival)
{
    loopback_ready();
    const int receiver = udp6();
    // Without these two options the messages would not be attached, and receive would leave hlim
    // at -1 and ifindex at 0.
    set_int(receiver, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
    set_int(receiver, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    const int sender = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    // One packet's hop limit, as ancillary data; the next has the default again.
    const int seven = 7;
    CHECK_EQ(send_with(sender, to, "a", 1, IPV6_HOPLIMIT, &seven, sizeof seven), 1);
    CHECK_EQ(sendto(sender, "b", 1, 0, sa(to), sizeof to), 1);
    set_timeout(receiver, 2);
    char buffer[8];
    const received first = receive(receiver, buffer, sizeof buffer);
    CHECK_OK(first.size);
    CHECK_EQ(first.size, 1);
    CHECK_EQ(first.hlim, 7);
    CHECK_EQ(first.ifindex, loopback_index());
    CHECK(IN6_ARE_ADDR_EQUAL(first.dst, LOOPBACK));
    CHECK_EQ(ntohs(first.from.sin6_port), port_of(sender));
    const received second = receive(receiver, buffer, sizeof buffer);
    // 64 is the default hop limit; the 7 went with one packet and was not kept in the socket.
    CHECK_EQ(second.hlim, 64);

    // Bad ancillary data is refused.
    const int too_high = 300;
    CHECK_EQ(send_with(sender, to, "c", 1, IPV6_HOPLIMIT, &too_high, sizeof too_high), -1);
    CHECK_EQ(errno, EINVAL);
    uint8_t rthdr[8] = {IPPROTO_NONE, 0, 0, 0};
    CHECK_EQ(send_with(sender, to, "c", 1, IPV6_RTHDR, rthdr, sizeof rthdr), -1);
    CHECK_EQ(errno, EINVAL);
}

// The unfragmentable part goes into every fragment, also where it and the fragment header outgrow the
// fragment's first mbuf; one that leaves the minimum MTU no room for data is refused.
TEST(long_hop_by_hop_headers_go_into_every_fragment)
{
    loopback_ready();
    const int receiver = udp6();
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    set_timeout(receiver, 2);
    // got has one byte to spare, so a datagram put together too long shows as 3001 bytes and is
    // not cut to the expected size.
    static uint8_t sent[3000], got[sizeof sent + 1];
    // The pattern repeats every 256 bytes but is shifted by one each time, so fragments put back
    // at the wrong offset do not compare equal.
    for (size_t i = 0; i < sizeof sent; i++)
        sent[i] = uint8_t(i * 7 + i / 256);
    // The minimum MTU is 1280. With 1200 bytes of options, 1280 - 40 - 1200 - 8 leaves 32 bytes
    // for data, and the 3008 bytes of UDP header and data take 94 fragments. The 2048-byte header
    // is larger than a whole packet.
    const struct {
        int bytes, error;
    } cases[] = {{16, 0}, {136, 0}, {504, 0}, {1200, 0}, {2048, EMSGSIZE}};
    for (const auto& c : cases) {
        static uint8_t hbh[2048];
        memset(hbh, 0, sizeof hbh);
        // The length field counts units of 8 bytes after the first: 136 bytes give 16, and 2048
        // give 255, the most it can hold.
        hbh[1] = uint8_t(c.bytes / 8 - 1);
        for (int at = 2; at < c.bytes;) {
            // A PadN option covers at most 257 bytes, 2 of its own and 255 of padding. For 504
            // bytes, 502 are left after the first two and split into 257 and 245. A single
            // leftover byte must be Pad1, which is a zero byte and already there from the memset.
            const int option = c.bytes - at < 257 ? c.bytes - at : 257;
            if (option > 1) {
                hbh[at] = IP6OPT_PADN;
                hbh[at + 1] = uint8_t(option - 2);
            }
            at += option;
        }
        const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
        // Makes the kernel fragment at 1280 bytes whatever the loopback's own MTU is.
        set_int(s, IPPROTO_IPV6, IPV6_USE_MIN_MTU, 1);
        CHECK_OK(setsockopt(s, IPPROTO_IPV6, IPV6_HOPOPTS, hbh, socklen_t(c.bytes)));
        const ssize_t n = sendto(s, sent, sizeof sent, 0, sa(to), sizeof to);
        if (c.error) {
            CHECK_EQ(n, -1);
            CHECK_EQ(errno, c.error);
        } else {
            CHECK_EQ(n, ssize_t(sizeof sent));
            CHECK_EQ(receive(receiver, got, sizeof got).size, ssize_t(sizeof sent));
            CHECK(memcmp(got, sent, sizeof sent) == 0);
        }
        close(s);
    }
    close(receiver);
}

TEST(a_refused_send_keeps_nothing_of_its_options)
{
    loopback_ready();
    const int receiver = udp6();
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    // One socket with a sticky option, copied for each send; another whose first control message is taken
    // before the second is refused.
    const int sticky = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    in6_pktinfo info{};
    info.ipi6_addr = LOOPBACK;
    CHECK_OK(setsockopt(sticky, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info));
    const int plain = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    alignas(8) uint8_t control[64] = {};
    // Writes one control message at the given offset and returns where the next one starts,
    // rounded up to 8. The packet info has 20 bytes, so its message is 36 long and the next starts
    // at 40; the hop limit's ends at 64, which just fills control.
    const auto message = [&](size_t at, int type, const void* value, size_t size) {
        const cmsghdr header = {.cmsg_len = socklen_t(sizeof(cmsghdr) + size),
                                .cmsg_level = IPPROTO_IPV6,
                                .cmsg_type = type,
                                .cmsg_pad = 0};
        memcpy(control + at, &header, sizeof header);
        memcpy(control + at + sizeof header, value, size);
        return at + ((sizeof header + size + 7) & ~size_t{7});
    };
    const int too_high = 300;
    // The inner call runs first, so the valid packet info lies ahead of the hop limit that is
    // refused.
    const size_t length =
        message(message(0, IPV6_PKTINFO, &info, sizeof info), IPV6_HOPLIMIT, &too_high, sizeof too_high);
    general_cache before[GENERAL_CACHES], after[GENERAL_CACHES];
    // Taken once the sockets and the sticky option exist, so only the refused sends lie between
    // the two snapshots.
    const size_t caches = general_caches(before);
    // The number of rounds makes a small loss visible: one item left behind by each refused send
    // adds 1000 to some cache, to be set against the slack.
    for (int i = 0; i < 1000; i++) {
        CHECK_EQ(send_with(sticky, to, "a", 1, IPV6_HOPLIMIT, &too_high, sizeof too_high), -1);
        CHECK_EQ(errno, EINVAL);
        iovec vector = {.base = const_cast<char*>("b"), .len = 1};
        const msghdr both = {.msg_name = const_cast<sockaddr_in6*>(&to),
                             .msg_namelen = sizeof to,
                             .msg_iov = &vector,
                             .msg_iovlen = 1,
                             .msg_control = control,
                             .msg_controllen = socklen_t(length),
                             .msg_flags = 0};
        CHECK_ERROR(sendmsg(plain, &both, 0), EINVAL);
    }
    // Equal counts are what allow the loop below to pair the two snapshots by index.
    CHECK_EQ(general_caches(after), caches);
    for (size_t i = 0; i < caches; i++) {
        check_context("%s", after[i].name);
        // Only growth is held against the kernel; a cache may well have shrunk meanwhile.
        CHECK(after[i].used <= before[i].used + before[i].slack);
    }
    char byte;
    // None of the 2000 refused sends may have delivered its byte.
    CHECK_ERROR(recvfrom(receiver, &byte, 1, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
}

TEST(udp_drops_what_has_no_checksum_or_a_wrong_length)
{
    loopback_ready();
    // Raw datagrams with a hand-made UDP header reach UDP input over the loopback, where sums are checked
    // only when asked for.
    const int name[] = {CTL_NET, AF_INET6, IPPROTO_UDP, UDP6CTL_LOOPBACKCKSUM};
    const int on = 1;
    CHECK_OK(sysctl(name, 4, nullptr, nullptr, &on, sizeof on));
    const int receiver = udp6();
    const uint16_t port = port_of(receiver);
    // A raw socket sends the bytes after the IPv6 header as they are given, so the UDP header can
    // carry a length or sum that a UDP socket would never write.
    const int raw = CHECK_OK(socket(AF_INET6, SOCK_RAW, IPPROTO_UDP));
    const sockaddr_in6 to = inet6(LOOPBACK);
    struct case_row {
        const char* what;
        // The datagram is really 12 bytes, 8 of header and 4 of data. 12 is therefore right, 20
        // claims more than arrived and 9 claims less.
        uint16_t length; // the UDP length field
        bool zero_sum;
        int counter;
    };
    for (const case_row& row : {case_row{"no checksum", 12, true, UDP6_STAT_NOSUM},
                                case_row{"length too long", 20, false, UDP6_STAT_BADLEN},
                                case_row{"length too short", 9, false, UDP6_STAT_BADLEN}}) {
        check_context("%s", row.what);
        uint8_t datagram[12] = {};
        store<be16>(datagram + 0, 5000);
        store<be16>(datagram + 2, port);
        store<be16>(datagram + 4, row.length);
        memcpy(datagram + 8, "abcd", 4);
        // Summed while bytes 6 and 7 are still zero, and over the true size rather than the length
        // field. The first row keeps the zero, which over IPv6 means a missing checksum and is not
        // allowed.
        if (!row.zero_sum)
            store<be16>(datagram + 6, checksum6(LOOPBACK, LOOPBACK, IPPROTO_UDP, datagram, sizeof datagram));
        const uint64_t before = stat_of(IPPROTO_UDP, UDP6CTL_STATS, row.counter);
        CHECK_EQ(sendto(raw, datagram, sizeof datagram, 0, sa(to), sizeof to), ssize_t(sizeof datagram));
        // A dropped datagram gives no event to wait for, so the counter is read after a pause of
        // 200 ms.
        const timespec pause = {0, 200000000};
        (void)nanosleep(&pause, nullptr);
        CHECK_EQ(stat_of(IPPROTO_UDP, UDP6CTL_STATS, row.counter), before + 1);
        char byte;
        CHECK_ERROR(recvfrom(receiver, &byte, 1, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    }
    // Off again, so that later tests run without loopback checksums.
    const int off = 0;
    CHECK_OK(sysctl(name, 4, nullptr, nullptr, &off, sizeof off));
}

// A datagram that may not be fragmented and is too long for the loopback is refused, and the sockets that
// asked are told the interface's MTU, as though a packet-too-big had come.
TEST(a_datagram_too_long_to_go_whole_is_refused_and_its_mtu_told)
{
    loopback_ready();
    const int receiver = udp6();
    const int s = udp6();
    set_int(s, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    set_int(s, IPPROTO_IPV6, IPV6_RECVPATHMTU, 1);
    // The send buffer must hold the whole datagram: one larger than the buffer fails with EMSGSIZE
    // as well, and the check below could not tell the two apart.
    const int room = 65536;
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room));
    ifreq request{};
    strlcpy(request.ifr_name, "lo0", sizeof request.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFMTU, &request));
    const uint32_t mtu = uint32_t(request.ifr_ifru.ifru_mtu);
    static uint8_t data[65000];
    // The test shows something only if the datagram is longer than the loopback can take whole.
    CHECK(mtu < sizeof data);
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    CHECK_ERROR(sendto(s, data, sizeof data, 0, sa(to), sizeof to), EMSGSIZE);
    // The report comes as an empty datagram whose control message carries the MTU. A size of 0
    // with pathmtu set tells it from a failed read, which gives -1 and leaves pathmtu at 0.
    const received report = receive(s, data, sizeof data, MSG_DONTWAIT);
    CHECK_EQ(report.size, 0);
    CHECK_EQ(report.pathmtu, mtu);
    char byte;
    CHECK_ERROR(recvfrom(receiver, &byte, 1, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
}

// An extension header too large for a control message is left out of what the socket receives; a peer that
// sends many does not get a kernel message for each.
TEST(headers_too_large_to_pass_on_are_not_told_of_for_every_packet)
{
    loopback_ready();
    const int receiver = udp6();
    set_int(receiver, IPPROTO_IPV6, IPV6_RECVDSTOPTS, 1);
    set_timeout(receiver, 2);
    // The largest destination-options header, of padding only.
    static uint8_t options[256 * 8];
    options[1] = 255;
    for (size_t at = sizeof(ip6_dest); at < sizeof options;) {
        // Behind the two header bytes 2046 are left: seven options of 257 bytes take 1799, and the
        // last one covers the remaining 247 with a length of 245.
        const size_t length = min<size_t>(255, sizeof options - at - 2);
        options[at] = IP6OPT_PADN;
        options[at + 1] = uint8_t(length);
        at += 2 + length;
    }
    const int sender = udp6();
    CHECK_OK(setsockopt(sender, IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options));

    static char text[16384];
    const int log = CHECK_OK(open("/dev/klog", O_RDONLY | O_NONBLOCK));
    // Empties the log, so that only lines written during the sends below are counted. As the
    // descriptor does not block, the read fails once nothing is left and the loop ends.
    while (read(log, text, sizeof text) > 0)
        continue;
    const sockaddr_in6 to = inet6(LOOPBACK, port_of(receiver));
    constexpr int PACKETS = 20;
    for (int i = 0; i < PACKETS; i++)
        CHECK_EQ(sendto(sender, "abcd", 4, 0, sa(to), sizeof to), 4);
    // All the datagrams are taken in before the log is read, so each has been through the
    // receiving side. Their 4 bytes of data arrive although the header is left out.
    for (int i = 0; i < PACKETS; i++) {
        char data[8];
        CHECK_EQ(recvfrom(receiver, data, sizeof data, 0, nullptr, nullptr), 4);
    }
    int told = 0;
    // One byte is kept back for the terminating zero that strstr needs.
    for (ssize_t n; (n = read(log, text, sizeof text - 1)) > 0;) {
        text[n] = 0;
        // Goes on one character after each match, so several messages in one read are each
        // counted.
        for (const char* at = text; (at = strstr(at, "message too large")); at++)
            told++;
    }
    // At least one line shows that the oversized header was noticed at all; one for each packet
    // would make 20.
    CHECK_BETWEEN(told, 1, 2);
    for (const int s : {receiver, sender, log})
        close(s);
}

TEST(raw_sockets_checksum_filter_and_see_what_nobody_else_takes)
{
    loopback_ready();
    // The checksum option: odd or below -1 refused; an ICMPv6 socket always sums at 2.
    const int icmp = CHECK_OK(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6));
    CHECK_EQ(int_option(icmp, IPPROTO_IPV6, IPV6_CHECKSUM), 2);
    CHECK_ERROR(try_int(icmp, IPPROTO_IPV6, IPV6_CHECKSUM, 4), EINVAL);
    // 253 is one of the protocol numbers set aside for experiments, so no protocol in the kernel
    // should claim its packets.
    const int raw = CHECK_OK(socket(AF_INET6, SOCK_RAW, 253));
    CHECK_ERROR(try_int(raw, IPPROTO_IPV6, IPV6_CHECKSUM, 3), EINVAL);
    CHECK_ERROR(try_int(raw, IPPROTO_IPV6, IPV6_CHECKSUM, -2), EINVAL);
    CHECK_EQ(int_option(raw, IPPROTO_IPV6, IPV6_CHECKSUM), -1);
    CHECK_ERROR(try_int(raw, SOL_SOCKET, 0x100a, 0), EINVAL);

    // Offset 2 with a 3-byte payload cannot hold the sum: refused on output, skipped on input.
    set_int(raw, IPPROTO_IPV6, IPV6_CHECKSUM, 2);
    const sockaddr_in6 to = inet6(LOOPBACK);
    CHECK_ERROR(sendto(raw, "abc", 3, 0, sa(to), sizeof to), EINVAL);
    // The same protocol without the checksum option, so it can send the 3 bytes that raw may not,
    // and receives them itself.
    const int plain = CHECK_OK(socket(AF_INET6, SOCK_RAW, 253));
    const uint64_t badsum = stat_of(IPPROTO_RAW, RAW6CTL_STATS, RIP6_STAT_BADSUM);
    CHECK_EQ(sendto(plain, "abc", 3, 0, sa(to), sizeof to), 3);
    set_timeout(plain, 2);
    char buffer[64];
    CHECK_EQ(recvfrom(plain, buffer, sizeof buffer, 0, nullptr, nullptr), 3); // the plain one gets it
    CHECK_EQ(stat_of(IPPROTO_RAW, RAW6CTL_STATS, RIP6_STAT_BADSUM), badsum + 1);
    CHECK_ERROR(recvfrom(raw, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    // With room for it the kernel's sum verifies at the other end.
    CHECK_EQ(sendto(raw, "abcdef", 6, 0, sa(to), sizeof to), 6);
    set_timeout(raw, 2);
    const ssize_t n = CHECK_OK(recvfrom(raw, buffer, sizeof buffer, 0, nullptr, nullptr));
    CHECK_EQ(n, 6);
    // The kernel has written its sum over the "cd" at offset 2. Summing the received bytes with it
    // in place must give 0.
    CHECK_EQ(checksum6(LOOPBACK, LOOPBACK, 253, reinterpret_cast<uint8_t*>(buffer), 6), 0);

    // Sending: connected with an address, unconnected without one.
    CHECK_ERROR(sendto(plain, "x", 1, 0, nullptr, 0), EDESTADDRREQ);
    CHECK_OK(connect(plain, sa(to), sizeof to));
    CHECK_ERROR(sendto(plain, "x", 1, 0, sa(to), sizeof to), EISCONN);
    const sockaddr_in6 mapped_any = inet6(mapped(0x7f000001));
    // A raw socket answers a mapped address with EADDRNOTAVAIL, where the datagram socket in the
    // binding test gave EINVAL.
    CHECK_ERROR(bind(raw, sa(mapped_any), sizeof mapped_any), EADDRNOTAVAIL);

    // A protocol-0 socket sees what raw input gets, and an echo reply passes the filter unless blocked.
    const int all = CHECK_OK(socket(AF_INET6, SOCK_RAW, 0));
    CHECK_EQ(sendto(plain, "y", 1, 0, nullptr, 0), 1);
    set_timeout(all, 2);
    CHECK_EQ(recvfrom(all, buffer, sizeof buffer, 0, nullptr, nullptr), 1);

    // Starts from passing every type and then blocks one. The filter has to be in place before the
    // echo request goes out.
    icmp6_filter filter;
    ICMP6_FILTER_SETPASSALL(filter);
    ICMP6_FILTER_SETBLOCK(ICMP6_ECHO_REPLY, filter);
    const int blocked = CHECK_OK(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6));
    CHECK_OK(setsockopt(blocked, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter));
    icmp6_filter read_back;
    socklen_t length = sizeof read_back;
    CHECK_OK(getsockopt(blocked, IPPROTO_ICMPV6, ICMP6_FILTER, &read_back, &length));
    CHECK(!ICMP6_FILTER_WILLPASS(ICMP6_ECHO_REPLY, read_back) && ICMP6_FILTER_WILLPASS(1, read_back));
    // Bytes 4 and 5 are the identifier 0x1234, by which the reply is recognized; bytes 2 and 3
    // stay zero, as the kernel puts the checksum there.
    uint8_t echo[8] = {ICMP6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1};
    CHECK_EQ(sendto(icmp, echo, sizeof echo, 0, sa(to), sizeof to), 8);
    set_timeout(icmp, 2);
    bool replied = false;
    // Over the loopback this socket also receives the request it sent, so the reply need not come
    // first.
    for (int tries = 0; tries < 3 && !replied; tries++) {
        uint8_t reply[64];
        const ssize_t got = CHECK_OK(recvfrom(icmp, reply, sizeof reply, 0, nullptr, nullptr));
        replied = got == 8 && reply[0] == ICMP6_ECHO_REPLY && load<be16>(reply + 4) == 0x1234;
    }
    CHECK(replied);
    // The blocked socket has the request only.
    uint8_t seen[64];
    // Runs after icmp has its reply and reads the queue to its end without blocking.
    while (recvfrom(blocked, seen, sizeof seen, MSG_DONTWAIT, nullptr, nullptr) > 0)
        CHECK(seen[0] != ICMP6_ECHO_REPLY);
}

TEST(ipv6_has_its_own_port_algorithm_and_reserved_ports)
{
    loopback_ready();
    char name[16] = {};
    size_t size = sizeof name;
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportalgo.selected", name, &size, nullptr, 0));
    CHECK_TEXT(name, "random_start");
    // The lengths include the terminating zero: 10 + 1 for this name, 12 + 1 for "random_start"
    // below.
    CHECK_ERROR(sysctlbyname("net.inet6.ip6.anonportalgo.selected", nullptr, nullptr, "sequential", 11),
                EINVAL);
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportalgo.selected", nullptr, nullptr, "random_start", 13));
    size = sizeof name;
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportalgo.available", name, &size, nullptr, 0));
    CHECK_TEXT(name, "random_start");

    // Narrow the range to four ports and reserve three: every anonymous IPv6 bind takes the fourth.
    constexpr int low = 49200, high = 49203;
    int old_low = 0, old_high = 0;
    size = sizeof old_low;
    // One call both reads the old bound and sets the new one; the old value is needed to restore
    // the range at the end.
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportmin", &old_low, &size, &low, sizeof low));
    size = sizeof old_high;
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportmax", &old_high, &size, &high, sizeof high));
    // One bit for each port, in words of 32. Port 49200 is word 1537, bit 16, so the loop sets
    // bits 16 to 18 and leaves bit 19, port 49203, free.
    static uint32_t reserve[65536 / 32];
    for (int port = low; port < high; port++)
        reserve[port / 32] |= 1u << (port % 32);
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportalgo.reserve", nullptr, nullptr, reserve, sizeof reserve));
    // Closing the socket frees the one port left for the next round. If the reservation were
    // ignored, a random choice among four would pass three rounds only once in 64.
    for (int i = 0; i < 3; i++) {
        const int s = udp6();
        CHECK_EQ(port_of(s), high);
        close(s);
    }
    // IPv4's reserved ports are another bitmap.
    static uint32_t reserve4[65536 / 32];
    size = sizeof reserve4;
    CHECK_OK(sysctlbyname("net.inet.ip.anonportalgo.reserve", reserve4, &size, nullptr, 0));
    CHECK_EQ(size, sizeof reserve4);
    // Port 49200 was reserved for IPv6 above, so its bit here would be set if the two shared a
    // bitmap.
    CHECK_EQ(reserve4[low / 32] & 1u << (low % 32), 0u);

    // Clears the reservations. With these and the narrow range left in place, later tests would
    // have a single anonymous port between them.
    static uint32_t none[65536 / 32];
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportalgo.reserve", nullptr, nullptr, none, sizeof none));
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportmax", nullptr, nullptr, &old_high, sizeof old_high));
    CHECK_OK(sysctlbyname("net.inet6.ip6.anonportmin", nullptr, nullptr, &old_low, sizeof old_low));
}

// A flow table too large to be had is refused as such, and the one in use stays.
TEST(a_flow_table_too_large_for_memory_is_refused)
{
    const int size = sysctl_get("net.inet6.ip6.hashsize");
    // Even at one 8-byte pointer an entry, this many entries would need 2 GB.
    CHECK_ERROR(sysctl_set("net.inet6.ip6.hashsize", 1 << 28), ENOMEM);
    CHECK_EQ(sysctl_get("net.inet6.ip6.hashsize"), size);
    // Doubling shows that a refused size does not stand in the way of a later one that fits; the
    // old size is then put back.
    CHECK_OK(sysctl_set("net.inet6.ip6.hashsize", size * 2));
    CHECK_EQ(sysctl_get("net.inet6.ip6.hashsize"), size * 2);
    CHECK_OK(sysctl_set("net.inet6.ip6.hashsize", size));
}
