// dhcp: asks a DHCP server (RFC 2131) for an address, sets it with its mask and default route, and keeps
// the lease: renewal at T1 from the server, rebinding at T2 from anyone, and a new search when it runs out.
// A router the kernel will not route through ends it: the lease goes back to its server, the address off
// the interface, and the status is 1.
//
//     dhcp [-b] interface
//
// While it has no address the interface carries 0.0.0.0 with the broadcast address 255.255.255.255, and the
// client's socket neither routes nor may miss a broadcast. -b goes into the background once bound, or when
// no server has answered for ten seconds, and goes on asking there, so that a start-up without a network
// does not wait the whole minute.
#include "abi/poll.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/time.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "dhcp";
constexpr uint16_t CLIENT_PORT = 68, SERVER_PORT = 67;
constexpr size_t PACKET_SIZE = 548; // the fixed fields and a 312-byte option area
constexpr size_t FIXED_SIZE = 236;
constexpr uint8_t COOKIE[4] = {99, 130, 83, 99};
constexpr uint8_t BOOTREQUEST = 1, BOOTREPLY = 2, HTYPE_ETHER = 1, ETHER_LENGTH = 6;

// Offsets of the fixed fields.
constexpr size_t OP = 0, HTYPE = 1, HLEN = 2, XID = 4, SECS = 8, FLAGS = 10, CIADDR = 12, YIADDR = 16,
                 SIADDR = 20, CHADDR = 28, SNAME = 44, FILE = 108, OPTIONS = FIXED_SIZE;
constexpr size_t SNAME_SIZE = FILE - SNAME, FILE_SIZE = OPTIONS - FILE;
constexpr uint16_t BROADCAST_FLAG = 0x8000;

// Options and message types.
constexpr uint8_t OPTION_PAD = 0, OPTION_MASK = 1, OPTION_ROUTER = 3, OPTION_REQUESTED = 50,
                  OPTION_LEASE = 51, OPTION_OVERLOAD = 52, OPTION_TYPE = 53, OPTION_SERVER = 54,
                  OPTION_PARAMETERS = 55, OPTION_T1 = 58, OPTION_T2 = 59, OPTION_END = 255;
// Which fixed fields an overloading server filled with further options.
constexpr uint8_t OVERLOAD_FILE = 1, OVERLOAD_SNAME = 2;
constexpr uint8_t DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5, NAK = 6, RELEASE = 7;

constexpr int FIRST_WAIT_S = 2, LONGEST_WAIT_S = 16, GIVE_UP_S = 60;
constexpr int FOREGROUND_S = 10; // with -b, before going on in the background
constexpr uint32_t DEFAULT_LEASE = 3600;

const char* interface_name;
uint8_t hardware[ETHER_LENGTH];
int sock = -1, route_sock = -1, inet_sock = -1;
uint32_t xid;

struct lease {
    in_addr address, mask, router, server;
    uint32_t seconds, t1, t2;
};

int64_t now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

[[noreturn]] void fail(const char* subject) { die_named(PROGRAM, subject); }

void sleep_seconds(uint32_t seconds)
{
    timespec left = {.tv_sec = time_t(seconds), .tv_nsec = 0, .padding = 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

void find_hardware_address()
{
    ifconf list{};
    if (ioctl(inet_sock, SIOCGIFCONF, &list) != 0)
        fail("SIOCGIFCONF");
    char* records = static_cast<char*>(malloc(size_t(list.ifc_len) + 1));
    list.ifcu_buf = records;
    if (ioctl(inet_sock, SIOCGIFCONF, &list) != 0)
        fail("SIOCGIFCONF");
    for (int offset = 0; offset < list.ifc_len;) {
        const auto* record = reinterpret_cast<const ifreq*>(records + offset);
        const sockaddr* sa = &record->ifr_ifru.ifru_addr;
        offset += sa->sa_len > sizeof record->ifr_ifru ? int(offsetof(ifreq, ifr_ifru) + sa->sa_len)
                                                       : int(sizeof(ifreq));
        if (strncmp(record->ifr_name, interface_name, IFNAMSIZ) != 0 || sa->sa_family != AF_LINK)
            continue;
        const auto* sdl = reinterpret_cast<const sockaddr_dl*>(sa);
        if (sdl->sdl_alen != ETHER_LENGTH) {
            dprintf(STDERR, "%s: %s: not an Ethernet interface\n", PROGRAM, interface_name);
            exit(1);
        }
        memcpy(hardware, sdl->sdl_data + sdl->sdl_nlen, ETHER_LENGTH);
        free(records);
        return;
    }
    errno = ENXIO;
    fail(interface_name);
}

ifaliasreq address_request(in_addr address, in_addr mask, in_addr broadcast)
{
    ifaliasreq request{};
    strlcpy(request.ifra_name, interface_name, sizeof request.ifra_name);
    const sockaddr_in a = inet_sockaddr(address, 0), m = inet_sockaddr(mask, 0),
                      b = inet_sockaddr(broadcast, 0);
    memcpy(&request.ifra_addr, &a, sizeof a);
    if (mask.s_addr)
        memcpy(&request.ifra_mask, &m, sizeof m);
    memcpy(&request.ifra_dstaddr, &b, sizeof b);
    return request;
}

void delete_address(in_addr address)
{
    ifreq request{};
    strlcpy(request.ifr_name, interface_name, sizeof request.ifr_name);
    const sockaddr_in a = inet_sockaddr(address, 0);
    memcpy(&request.ifr_ifru.ifru_addr, &a, sizeof a);
    (void)ioctl(inet_sock, SIOCDIFADDR, &request);
}

void interface_up()
{
    ifreq request{};
    strlcpy(request.ifr_name, interface_name, sizeof request.ifr_name);
    if (ioctl(inet_sock, SIOCGIFFLAGS, &request) != 0)
        fail(interface_name);
    request.ifr_ifru.ifru_flags |= IFF_UP;
    if (ioctl(inet_sock, SIOCSIFFLAGS, &request) != 0)
        fail(interface_name);
}

// The default route: deleted first, as an older lease may have left one. False, with errno, where the kernel
// refuses the router.
bool set_default_route(in_addr router)
{
    struct {
        rt_msghdr header;
        uint8_t addresses[3 * 16];
    } message{};
    for (uint8_t type : {RTM_DELETE, RTM_ADD}) {
        message = {};
        message.header.rtm_version = RTM_VERSION;
        message.header.rtm_type = type;
        message.header.rtm_flags = RTF_UP | RTF_GATEWAY | RTF_STATIC;
        message.header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
        message.header.rtm_seq = int(type);
        const sockaddr_in dst = inet_sockaddr(in_addr{0}, 0), gateway = inet_sockaddr(router, 0),
                          mask = inet_sockaddr(in_addr{0}, 0);
        memcpy(message.addresses, &dst, sizeof dst);
        memcpy(message.addresses + 16, &gateway, sizeof gateway);
        memcpy(message.addresses + 32, &mask, sizeof mask);
        message.header.rtm_msglen = uint16_t(sizeof message);
        const ssize_t n = write(route_sock, &message, sizeof message);
        if (type == RTM_ADD && n < 0)
            return false;
    }
    return true;
}

size_t put_option(uint8_t* packet, size_t at, uint8_t code, const void* value, uint8_t length)
{
    packet[at] = code;
    packet[at + 1] = length;
    memcpy(packet + at + 2, value, length);
    return at + 2 + length;
}

// A message of the given type; `from` is ours when renewing or giving the lease back, else 0.
size_t build(uint8_t* packet, uint8_t type, const lease* offered, in_addr from, uint16_t seconds)
{
    memset(packet, 0, PACKET_SIZE);
    packet[OP] = BOOTREQUEST;
    packet[HTYPE] = HTYPE_ETHER;
    packet[HLEN] = ETHER_LENGTH;
    store<be32>(packet + XID, xid);
    store<be16>(packet + SECS, seconds);
    // Without an address, ask for broadcast answers: we cannot receive unicast yet.
    if (!from.s_addr)
        store<be16>(packet + FLAGS, BROADCAST_FLAG);
    memcpy(packet + CIADDR, &from, 4);
    memcpy(packet + CHADDR, hardware, ETHER_LENGTH);
    memcpy(packet + OPTIONS, COOKIE, sizeof COOKIE);
    size_t at = OPTIONS + sizeof COOKIE;
    at = put_option(packet, at, OPTION_TYPE, &type, 1);
    if (type == REQUEST && offered && !from.s_addr) {
        at = put_option(packet, at, OPTION_REQUESTED, &offered->address, 4);
        at = put_option(packet, at, OPTION_SERVER, &offered->server, 4);
    }
    if (type == RELEASE) {
        // The server that gave the lease, and nothing asked of it (RFC 2131 table 5).
        at = put_option(packet, at, OPTION_SERVER, &offered->server, 4);
    } else {
        const uint8_t wanted[] = {OPTION_MASK,   OPTION_ROUTER, OPTION_LEASE,
                                  OPTION_SERVER, OPTION_T1,     OPTION_T2};
        at = put_option(packet, at, OPTION_PARAMETERS, wanted, sizeof wanted);
    }
    packet[at++] = OPTION_END;
    return PACKET_SIZE;
}

// The options of one area of a reply; false where one runs past its end. Only the option area proper may
// say that the fixed fields hold more (`overload` is null for those).
bool take_options(const uint8_t* area, size_t size, lease* out, uint8_t* type, uint8_t* overload)
{
    for (size_t at = 0; at < size;) {
        const uint8_t code = area[at];
        if (code == OPTION_END)
            break;
        if (code == OPTION_PAD) {
            at++;
            continue;
        }
        if (at + 2 > size || at + 2 + area[at + 1] > size)
            return false;
        const uint8_t length = area[at + 1];
        const uint8_t* value = area + at + 2;
        if (code == OPTION_TYPE && length == 1)
            *type = value[0];
        else if (code == OPTION_OVERLOAD && length == 1 && overload)
            *overload = value[0];
        else if (code == OPTION_MASK && length == 4)
            memcpy(&out->mask, value, 4);
        else if (code == OPTION_ROUTER && length >= 4)
            memcpy(&out->router, value, 4);
        else if (code == OPTION_SERVER && length == 4)
            memcpy(&out->server, value, 4);
        else if (code == OPTION_LEASE && length == 4)
            out->seconds = load<be32>(value);
        else if (code == OPTION_T1 && length == 4)
            out->t1 = load<be32>(value);
        else if (code == OPTION_T2 && length == 4)
            out->t2 = load<be32>(value);
        at += 2 + length;
    }
    return true;
}

// The message type of a reply of ours, with what it tells; 0 for anything else.
uint8_t parse(const uint8_t* packet, size_t size, lease* out)
{
    if (size < OPTIONS + sizeof COOKIE || packet[OP] != BOOTREPLY || packet[HLEN] != ETHER_LENGTH ||
        load<be32>(packet + XID) != xid || memcmp(packet + CHADDR, hardware, ETHER_LENGTH) != 0 ||
        memcmp(packet + OPTIONS, COOKIE, sizeof COOKIE) != 0)
        return 0;
    *out = {};
    memcpy(&out->address, packet + YIADDR, 4);
    memcpy(&out->server, packet + SIADDR, 4);
    uint8_t type = 0, overload = 0;
    const size_t first = OPTIONS + sizeof COOKIE;
    // RFC 2131's order: the option area, then the file name's field, then the server name's.
    if (!take_options(packet + first, size - first, out, &type, &overload) ||
        ((overload & OVERLOAD_FILE) && !take_options(packet + FILE, FILE_SIZE, out, &type, nullptr)) ||
        ((overload & OVERLOAD_SNAME) && !take_options(packet + SNAME, SNAME_SIZE, out, &type, nullptr)))
        return 0;
    const uint32_t a = ntohl(out->address.s_addr);
    if ((type == OFFER || type == ACK) && (a == 0 || a == INADDR_BROADCAST))
        return 0;
    if (!out->seconds)
        out->seconds = DEFAULT_LEASE;
    if (!out->t1 || out->t1 >= out->seconds)
        out->t1 = out->seconds / 2;
    if (!out->t2 || out->t2 >= out->seconds || out->t2 <= out->t1)
        out->t2 = out->seconds / 8 * 7;
    return type;
}

// Sends and waits with exponential back-off until an answer of one of the wanted types, or the deadline. A
// request that names its server (`asked` not 0) takes an ACK or a NAK only with that server's identifier:
// another server's answer is not about what we asked for.
uint8_t exchange(uint8_t type, const lease* offered, in_addr from, in_addr to, lease* answer,
                 int64_t deadline, uint8_t wanted, in_addr asked)
{
    static uint8_t packet[PACKET_SIZE], reply[PACKET_SIZE + 1];
    const int64_t started = now_s();
    int wait = FIRST_WAIT_S;
    while (now_s() < deadline) {
        const size_t size =
            build(packet, type, offered, from, uint16_t(min<int64_t>(now_s() - started, 0xffff)));
        const sockaddr_in server = inet_sockaddr(to, SERVER_PORT);
        if (sendto(sock, packet, size, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0)
            dprintf(STDERR, "%s: send: %s\n", PROGRAM, error_name(errno));
        const int64_t until = min(deadline, now_s() + wait);
        while (now_s() < until) {
            pollfd record = {.fd = sock, .events = POLLIN, .revents = 0};
            if (poll(&record, 1, int(until - now_s()) * 1000 + 1) <= 0)
                continue;
            const ssize_t n = recvfrom(sock, reply, sizeof reply, 0, nullptr, nullptr);
            if (n <= 0)
                continue;
            const uint8_t got = parse(reply, size_t(n), answer);
            const bool from_asked = !asked.s_addr || answer->server.s_addr == asked.s_addr;
            if ((got == wanted || (got == NAK && wanted == ACK)) && from_asked)
                return got;
        }
        wait = min(wait * 2, LONGEST_WAIT_S);
    }
    return 0;
}

// The lease goes back to its server while the address is still ours to send from, and then the address.
[[noreturn]] void give_back(const lease& l, const char* why)
{
    static uint8_t packet[PACKET_SIZE];
    xid = uint32_t(getpid()) << 16 ^ uint32_t(now_s());
    const size_t size = build(packet, RELEASE, &l, l.address, 0);
    const sockaddr_in server = inet_sockaddr(l.server, SERVER_PORT);
    const bool sent =
        sendto(sock, packet, size, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) >= 0;
    const int send_error = errno;
    delete_address(l.address);
    dprintf(STDERR, "%s: %s: %s; address %s given up", PROGRAM, interface_name, why, inet_text(l.address, 0));
    if (sent)
        dprintf(STDERR, ", lease given back to %s\n", inet_text(l.server, 0));
    else
        dprintf(STDERR, ", lease not given back: %s\n", error_name(send_error));
    exit(1);
}

void apply(const lease& l, const lease* previous)
{
    if (previous && previous->address.s_addr != l.address.s_addr)
        delete_address(previous->address);
    delete_address(in_addr{0});
    const in_addr_t mask = l.mask.s_addr;
    const in_addr broadcast{(l.address.s_addr & mask) | ~mask};
    ifaliasreq request = address_request(l.address, l.mask, mask ? broadcast : in_addr{0});
    if (ioctl(inet_sock, SIOCAIFADDR, &request) != 0 && errno != EEXIST)
        fail("SIOCAIFADDR");
    if (l.router.s_addr && !set_default_route(l.router)) {
        char why[64];
        snprintf(why, sizeof why, "router %s refused: %s", inet_text(l.router, 0), error_name(errno));
        give_back(l, why);
    }
    printf("%s: %s: bound to %s (mask %s, router %s), lease %u seconds\n", PROGRAM, interface_name,
           inet_text(l.address, 0), inet_text(l.mask, 1), inet_text(l.router, 2), l.seconds);
}

// From nothing to a lease: 0.0.0.0, discover, request.
bool acquire(lease* l, int64_t deadline)
{
    ifaliasreq unspecified = address_request(in_addr{0}, in_addr{0}, in_addr{htonl(INADDR_BROADCAST)});
    if (ioctl(inet_sock, SIOCAIFADDR, &unspecified) != 0 && errno != EEXIST)
        fail("SIOCAIFADDR 0.0.0.0");
    const in_addr everyone{htonl(INADDR_BROADCAST)};
    for (;;) {
        xid = uint32_t(getpid()) << 16 ^ uint32_t(now_s());
        lease offer;
        if (exchange(DISCOVER, nullptr, in_addr{0}, everyone, &offer, deadline, OFFER, in_addr{0}) != OFFER)
            return false;
        lease bound;
        const uint8_t answer =
            exchange(REQUEST, &offer, in_addr{0}, everyone, &bound, deadline, ACK, offer.server);
        if (answer == ACK) {
            *l = bound;
            return true;
        }
        if (!answer)
            return false;
        // Refused: start over.
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool background = false;
    int argument = 1;
    if (argument < argc && strcmp(argv[argument], "-b") == 0) {
        background = true;
        argument++;
    }
    if (argument + 1 != argc)
        usage("[-b] interface");
    interface_name = argv[argument];

    inet_sock = socket(AF_INET, SOCK_DGRAM, 0);
    route_sock = socket(AF_ROUTE, SOCK_RAW, 0);
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (inet_sock < 0 || route_sock < 0 || sock < 0)
        fail("socket");
    find_hardware_address();
    interface_up();
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fail("setsockopt");
    const sockaddr_in local = inet_sockaddr(in_addr{0}, CLIENT_PORT);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        fail("bind");

    const int64_t started = now_s();
    lease current;
    bool bound = acquire(&current, started + (background ? FOREGROUND_S : GIVE_UP_S));
    if (!bound && background) {
        dprintf(STDERR, "%s: %s: no answer yet; asking on in the background\n", PROGRAM, interface_name);
        if (fork() > 0)
            return 0;
        background = false;
        bound = acquire(&current, started + GIVE_UP_S);
    }
    if (!bound) {
        dprintf(STDERR, "%s: %s: no answer from any server\n", PROGRAM, interface_name);
        return 1;
    }
    apply(current, nullptr);
    if (background && fork() > 0)
        return 0;

    // Renewal from the server at T1, rebinding from anyone at T2, and a new search when the lease ends.
    for (;;) {
        const int64_t bound_at = now_s();
        sleep_seconds(current.t1);
        lease renewed;
        uint8_t answer = exchange(REQUEST, &current, current.address, current.server, &renewed,
                                  bound_at + current.t2, ACK, current.server);
        if (answer != ACK && answer != NAK)
            answer = exchange(REQUEST, &current, current.address, in_addr{htonl(INADDR_BROADCAST)}, &renewed,
                              bound_at + current.seconds, ACK, in_addr{0});
        if (answer == ACK) {
            const lease previous = current;
            current = renewed;
            apply(current, &previous);
            continue;
        }
        delete_address(current.address);
        if (!acquire(&current, now_s() + GIVE_UP_S)) {
            dprintf(STDERR, "%s: %s: lease lost\n", PROGRAM, interface_name);
            return 1;
        }
        apply(current, nullptr);
    }
}
