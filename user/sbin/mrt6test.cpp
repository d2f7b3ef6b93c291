// mrt6test: plays a multicast routing daemon on a raw ICMPv6 socket, step by step, for testing the kernel.
//
//     mrt6test step...
//
// Steps, in order; each prints what it learned, and a step the kernel refuses prints "step: ENAME":
//   init                      become the multicast router
//   done                      stop being it
//   mif N IFNAME [register]   add mif N on an interface (a register mif still names one)
//   delmif N                  delete mif N
//   mfc SRC GROUP PARENT M,M  add or change the entry (SRC, GROUP) from mif PARENT to mifs M...
//   delmfc SRC GROUP          delete it
//   pim 0|1                   wrong-interface upcalls off or on; "getpim" reads it back
//   read SECONDS              prints every upcall, and every message of a raw PIM socket, that arrives
//   count SECONDS             prints only how many upcalls of each kind arrived
//   first SECONDS             prints the first upcall that arrives, and goes on at once, as a daemon acting
//   on it sg SRC GROUP              the entry's counters mifcnt N                  the mif's counters other
//   tries every option on a second socket that is not the router send IFNAME TEXT [GROUP]  an echo request
//   carrying TEXT to ff02::1 (or GROUP) on the interface, for
//                             a peer that is to act on cue, with a hop limit that lets routers pass it
//   sleep MS
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/ip6.h"
#include "abi/ip6_mroute.h"
#include "abi/poll.h"
#include "abi/sockio.h"
#include "abi/time.h"
#include "echo.h"
#include "inet.h"
#include "lib/endian.h"
#include "runtime.h"

namespace {

constexpr const char* PROGRAM = "mrt6test";
constexpr size_t BUFFER = 65536;
constexpr int NANOSECONDS_PER_MS = 1000000;
constexpr size_t PIM_HEADER = 8;
constexpr int RECEIVE_BUFFER = 200000; // room for the upcalls of a burst of new flows
constexpr int CUE_HOPS = 64;

int router = -1;
int pim_socket = -1;
uint8_t* buffer;

void refused(const char* step) { printf("%s: %s\n", step, error_name(errno)); }

void option(const char* step, int name, const void* value, socklen_t size)
{
    if (setsockopt(router, IPPROTO_IPV6, name, value, size) != 0)
        refused(step);
}

void set_int(const char* step, int name, int value) { option(step, name, &value, sizeof value); }

unsigned interface_index(const char* name)
{
    ifreq request{};
    strlcpy(request.ifr_name, name, sizeof request.ifr_name);
    if (ioctl(router, SIOCGIFINDEX, &request) != 0) {
        printf("%s: %s\n", name, error_name(errno));
        return 0;
    }
    return request.ifr_ifru.ifru_value;
}

sockaddr_in6 address(const char* text)
{
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    if (!inet6_parse(text, &sin6.sin6_addr)) {
        dprintf(STDERR, "%s: %s: not an IPv6 address\n", PROGRAM, text);
        exit(1);
    }
    return sin6;
}

mf6cctl entry(const char* source, const char* group)
{
    mf6cctl control{};
    control.mf6cc_origin = address(source);
    control.mf6cc_mcastgrp = address(group);
    return control;
}

// Waits up to the deadline for one datagram on either socket; its length, or -1 once time is up. *from
// tells which socket it came from.
ssize_t receive_until(int64_t deadline, int* from)
{
    for (;;) {
        const int64_t left = deadline - echo_now_ns();
        if (left <= 0)
            return -1;
        pollfd records[2] = {{.fd = router, .events = POLLIN, .revents = 0},
                             {.fd = pim_socket, .events = POLLIN, .revents = 0}};
        if (poll(records, 2, int(left / NANOSECONDS_PER_MS) + 1) <= 0)
            continue;
        *from = records[0].revents & POLLIN ? router : pim_socket;
        const ssize_t n = recvfrom(*from, buffer, BUFFER, 0, nullptr, nullptr);
        if (n >= 0)
            return n;
    }
}

void print_pim(ssize_t n)
{
    if (size_t(n) < PIM_HEADER)
        printf("pim length %d\n", int(n));
    else
        printf("pim type %u length %d word %08x\n", buffer[0] & 0x0f, int(n), load<be32>(buffer + 4));
}

enum class reading { every, count_only, first_only };

void read_upcalls(const char* seconds, reading how)
{
    const bool count_only = how == reading::count_only;
    const int64_t deadline = echo_now_ns() + number_argument(seconds) * 1000000000LL;
    long kinds[4] = {};
    int from;
    for (ssize_t n; (n = receive_until(deadline, &from)) >= 0;) {
        if (from == pim_socket) {
            print_pim(n);
            continue;
        }
        if (size_t(n) < sizeof(mroute_upcall) || buffer[0] != 0)
            continue; // an ICMPv6 message, not an upcall
        mroute_upcall upcall;
        memcpy(&upcall, buffer, sizeof upcall);
        if (upcall.im6_msgtype < 4)
            kinds[upcall.im6_msgtype]++;
        if (count_only)
            continue;
        if (upcall.im6_msgtype == MRT6MSG_WHOLEPKT) {
            ip6_hdr inner;
            memcpy(&inner, buffer + sizeof upcall, sizeof inner);
            printf("upcall 3 mif %u length %d src %s dst %s hlim %u\n", upcall.im6_mif,
                   int(n - int(sizeof upcall)), inet6_text(inner.ip6_src, 0), inet6_text(inner.ip6_dst, 1),
                   inner.ip6_hlim);
        } else
            printf("upcall %u mif %u src %s dst %s\n", upcall.im6_msgtype, upcall.im6_mif,
                   inet6_text(upcall.im6_src, 0), inet6_text(upcall.im6_dst, 1));
        if (how == reading::first_only)
            return;
    }
    if (count_only)
        printf("upcalls 1: %ld 2: %ld 3: %ld\n", kinds[1], kinds[2], kinds[3]);
}

void other_socket()
{
    const int other = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (other < 0) {
        refused("other");
        return;
    }
    const int one = 1;
    const int names[] = {MRT6_INIT,    MRT6_DONE,    MRT6_ADD_MIF, MRT6_DEL_MIF,
                         MRT6_ADD_MFC, MRT6_DEL_MFC, MRT6_PIM};
    for (const int name : names) {
        alignas(8) uint8_t value[sizeof(mf6cctl)] = {};
        socklen_t size = name == MRT6_ADD_MIF                           ? sizeof(mif6ctl)
                         : name == MRT6_DEL_MIF                         ? sizeof(mifi_t)
                         : name == MRT6_ADD_MFC || name == MRT6_DEL_MFC ? sizeof(mf6cctl)
                                                                        : sizeof one;
        if (name == MRT6_INIT || name == MRT6_PIM)
            memcpy(value, &one, sizeof one);
        const int result = setsockopt(other, IPPROTO_IPV6, name, value, size);
        printf("other %d: %s\n", name, result == 0 ? "0" : error_name(errno));
    }
    int pim = 0;
    socklen_t size = sizeof pim;
    const int result = getsockopt(other, IPPROTO_IPV6, MRT6_PIM, &pim, &size);
    printf("other get %d: %s\n", MRT6_PIM, result == 0 ? "0" : error_name(errno));
    // Becoming the router takes the value 1, and a raw ICMPv6 socket.
    const int two = 2;
    printf("other %d=2: %s\n", MRT6_INIT,
           setsockopt(other, IPPROTO_IPV6, MRT6_INIT, &two, sizeof two) == 0 ? "0" : error_name(errno));
    printf("pim socket %d: %s\n", MRT6_INIT,
           setsockopt(pim_socket, IPPROTO_IPV6, MRT6_INIT, &one, sizeof one) == 0 ? "0" : error_name(errno));
    close(other);
}

void send_cue(const char* interface, const char* text, const char* group)
{
    const int sender = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    const unsigned index = interface_index(interface);
    if (sender < 0 || setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
        setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &CUE_HOPS, sizeof CUE_HOPS) != 0) {
        refused("send");
        if (sender >= 0)
            close(sender);
        return;
    }
    uint8_t message[sizeof(icmp6_hdr) + 64] = {ICMP6_ECHO_REQUEST};
    const size_t length = strnlen(text, sizeof message - sizeof(icmp6_hdr));
    memcpy(message + sizeof(icmp6_hdr), text, length);
    sockaddr_in6 to = address(group);
    if (sendto(sender, message, sizeof(icmp6_hdr) + length, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
        refused("send");
    close(sender);
}

void print_counters(const char* what, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    printf("%s %llu %llu %llu %llu\n", what, (unsigned long long)a, (unsigned long long)b,
           (unsigned long long)c, (unsigned long long)d);
}

// Runs the step at argv[at]; answers how many words it took.
int step(char** argv, int at, int argc)
{
    const char* name = argv[at];
    auto need = [&](int words) {
        if (at + words >= argc) {
            dprintf(STDERR, "%s: %s needs %d more words\n", PROGRAM, name, words);
            exit(1);
        }
    };
    if (strcmp(name, "init") == 0) {
        set_int(name, MRT6_INIT, 1);
        return 1;
    }
    if (strcmp(name, "done") == 0) {
        option(name, MRT6_DONE, nullptr, 0);
        return 1;
    }
    if (strcmp(name, "mif") == 0) {
        need(2);
        const bool register_mif = at + 3 < argc && strcmp(argv[at + 3], "register") == 0;
        mif6ctl control{};
        control.mif6c_mifi = mifi_t(number_argument(argv[at + 1]));
        control.mif6c_flags = register_mif ? MIFF_REGISTER : 0;
        control.mif6c_pifi = uint16_t(interface_index(argv[at + 2]));
        option(name, MRT6_ADD_MIF, &control, sizeof control);
        return register_mif ? 4 : 3;
    }
    if (strcmp(name, "delmif") == 0) {
        need(1);
        const mifi_t mifi = mifi_t(number_argument(argv[at + 1]));
        option(name, MRT6_DEL_MIF, &mifi, sizeof mifi);
        return 2;
    }
    if (strcmp(name, "mfc") == 0) {
        need(4);
        mf6cctl control = entry(argv[at + 1], argv[at + 2]);
        control.mf6cc_parent = mifi_t(number_argument(argv[at + 3]));
        // Each mif of the list up to its comma; one past the set's bits is refused, not stored beyond them.
        constexpr unsigned SET_BITS = 8 * sizeof(control.mf6cc_ifset);
        for (char* mif = argv[at + 4]; mif;) {
            char* comma = strchr(mif, ',');
            if (comma)
                *comma = '\0';
            IF_SET(unsigned(number_argument(mif, 0, SET_BITS - 1)), control.mf6cc_ifset);
            mif = comma ? comma + 1 : nullptr;
        }
        option(name, MRT6_ADD_MFC, &control, sizeof control);
        return 5;
    }
    if (strcmp(name, "delmfc") == 0) {
        need(2);
        const mf6cctl control = entry(argv[at + 1], argv[at + 2]);
        option(name, MRT6_DEL_MFC, &control, sizeof control);
        return 3;
    }
    if (strcmp(name, "pim") == 0) {
        need(1);
        set_int(name, MRT6_PIM, int(number_argument(argv[at + 1])));
        return 2;
    }
    if (strcmp(name, "getpim") == 0) {
        int value = -1;
        socklen_t size = sizeof value;
        if (getsockopt(router, IPPROTO_IPV6, MRT6_PIM, &value, &size) != 0)
            refused(name);
        else
            printf("pim %d\n", value);
        return 1;
    }
    if (strcmp(name, "read") == 0 || strcmp(name, "count") == 0 || strcmp(name, "first") == 0) {
        need(1);
        read_upcalls(argv[at + 1], name[0] == 'r'   ? reading::every
                                   : name[0] == 'c' ? reading::count_only
                                                    : reading::first_only);
        return 2;
    }
    if (strcmp(name, "sg") == 0) {
        need(2);
        sioc_sg_req6 request{};
        request.src = address(argv[at + 1]);
        request.grp = address(argv[at + 2]);
        if (ioctl(router, SIOCGETSGCNT_IN6, &request) != 0)
            refused(name);
        else
            print_counters("sg", request.pktcnt, request.bytecnt, request.wrong_if, 0);
        return 3;
    }
    if (strcmp(name, "mifcnt") == 0) {
        need(1);
        sioc_mif_req6 request{};
        request.mifi = mifi_t(number_argument(argv[at + 1]));
        if (ioctl(router, SIOCGETMIFCNT_IN6, &request) != 0)
            refused(name);
        else
            print_counters("mifcnt", request.icount, request.ocount, request.ibytes, request.obytes);
        return 2;
    }
    if (strcmp(name, "other") == 0) {
        other_socket();
        return 1;
    }
    if (strcmp(name, "send") == 0) {
        need(2);
        const bool grouped = at + 3 < argc && strchr(argv[at + 3], ':');
        send_cue(argv[at + 1], argv[at + 2], grouped ? argv[at + 3] : "ff02::1");
        return grouped ? 4 : 3;
    }
    if (strcmp(name, "sleep") == 0) {
        need(1);
        const long long ms = number_argument(argv[at + 1]);
        const timespec pause = {.tv_sec = time_t(ms / 1000), .tv_nsec = long(ms % 1000) * NANOSECONDS_PER_MS};
        nanosleep(&pause, nullptr);
        return 2;
    }
    dprintf(STDERR, "%s: %s: no such step\n", PROGRAM, name);
    exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    router = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    pim_socket = socket(AF_INET6, SOCK_RAW, IPPROTO_PIM);
    if (router < 0 || pim_socket < 0)
        die_named(PROGRAM, "socket");
    if (setsockopt(router, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0)
        die_named(PROGRAM, "SO_RCVBUF");
    buffer = static_cast<uint8_t*>(malloc(BUFFER));
    for (int at = 1; at < argc;) {
        at += step(argv, at, argc);
        flush_output();
    }
    return 0;
}
