// network sink: as root, starts servers in the background that read and drop whatever reaches them: UDP on
//   ports 7, 53 and 5555 (that one joined to 239.1.2.3), TCP on 5556, raw sockets for ICMP, IGMP and 253.
// network level: prints the mbufs in use by type and the network's pools in use, one "name count" a line.
// network calls SEED CALLS: an unprivileged program makes random socket options, interface requests, routing
//   messages, sysctls under net and datagrams, in batches of their own processes; after each the user must
//   be as powerless as before, the interfaces and routes as they were, and the pools and mbufs back to level.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/mman.h"
#include "abi/reboot.h"
#include "abi/route.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/time.h"
#include "abi/vmstat.h"
#include "abuse/known_requests.h"
#include "check.h"
#include "lib/endian.h"

namespace {

// Batches run under this uid and kill_every_process_of_the_user signals everything it owns, so
// nothing else that has to survive a run may use it.
constexpr uid_t NOBODY_IN_PARTICULAR = 1000;
constexpr unsigned BATCH = 400;            // calls in one process
constexpr int64_t PATIENCE_US = 5'000'000; // a batch that takes longer is killed
constexpr long INTERRUPT_US = 20'000;      // a call that waits is cut short
constexpr unsigned SOCKETS = 8;
constexpr unsigned MAX_LEVELS = 6;
// find_nodes stops recording here, so a larger tree is sampled from its first 1024 nodes in
// depth-first order.
constexpr unsigned MOST_NODES = 1024;
constexpr const char* SECRET = "/tmp/network-secret";
constexpr const char* INTERFACES[] = {"le0", "lo0", "le1", "", "le0\xff", "lo0lo0lo0lo0lo0x"};
// Pools that the calls may fill and that must empty when their sockets and messages go. mbpl and mclpl
// sit behind caches, which count what they keep as out: the mbuf statistics stand for them.
constexpr const char* WATCHED_POOLS[] = {"inpcbpl"};

test_random dice(0);
// run_batch maps it with an unmapped page right behind, so an access past 8192 bytes faults.
uint8_t* scratch; // two pages the calls read and write
// A slot holds -1 before its first use and after a socket call that failed, and the calls are made
// on it all the same.
int sockets[SOCKETS];

// Takes the address and port in host order and stores them in network order: 0x0a000002 becomes
// 10.0.0.2.
sockaddr_in inet(uint32_t address, uint16_t port = 0)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

mbstat mbufs_in_use()
{
    mbstat counts{};
    size_t size = sizeof counts;
    const int path[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
    CHECK_OK(sysctl(path, 3, &counts, &size, nullptr, 0));
    return counts;
}

// ---- servers -------------------------------------------------------------------------------------------

[[noreturn]] void drain_forever(int fd)
{
    static uint8_t buffer[9000];
    for (;;)
        if (recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr) == 0)
            _exit(0); // a connection's end
}

// The child keeps the descriptor and, in a session of its own, outlives the command. The parent
// closes its copy and does not wait.
void serve(int fd)
{
    if (fork() == 0) {
        setsid();
        drain_forever(fd);
    }
    close(fd);
}

void start_sink()
{
    for (uint16_t port : {7, 53, 5555}) {
        const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in here = inet(INADDR_ANY, port);
        CHECK_OK(bind(s, reinterpret_cast<const sockaddr*>(&here), sizeof here));
        if (port == 5555) {
            const ip_mreq group = {{htonl(0xef010203)}, {htonl(0x0a000002)}};
            CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group));
        }
        serve(s);
    }
    const int listener = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 5556);
    CHECK_OK(bind(listener, reinterpret_cast<const sockaddr*>(&here), sizeof here));
    CHECK_OK(listen(listener, 8));
    if (fork() == 0) {
        setsid();
        signal(SIGCHLD, SIG_IGN); // the connections' readers go without waiting
        for (;;) {
            const int connection = accept(listener, nullptr, nullptr);
            // drain_forever does not return, so the child never reaches the close below or accepts
            // connections itself. A failed accept leaves -1, whose close does nothing.
            if (connection >= 0 && fork() == 0)
                drain_forever(connection);
            close(connection);
        }
    }
    close(listener);
    for (int protocol : {IPPROTO_ICMP, IPPROTO_IGMP, 253})
        serve(CHECK_OK(socket(AF_INET, SOCK_RAW, protocol)));
}

void print_levels()
{
    const mbstat counts = mbufs_in_use();
    for (int type = 0; type < MBUF_TYPES; type++)
        if (counts.by_type[type])
            printf("mbuf-type-%d %u\n", type, counts.by_type[type]);
    for (const char* pool : WATCHED_POOLS)
        printf("%s %llu\n", pool, pool_in_use(pool));
}

// ---- random calls --------------------------------------------------------------------------------------

struct known_node {
    int path[MAX_LEVELS];
    unsigned levels;
};
known_node* known_nodes;
unsigned known_node_count;

// Walks the tree depth first and records inner nodes as well as leaves, so that net_sysctl also
// queries nodes that hold no value. Passing node.path down while the recursion appends is possible
// because the table is allocated once and does not move.
void find_nodes(const int* path, unsigned levels)
{
    size_t count;
    sysctlnode* children = sysctl_children(path, levels, &count);
    for (size_t i = 0; i < count && known_node_count < MOST_NODES; i++) {
        known_node& node = known_nodes[known_node_count++];
        memcpy(node.path, path, levels * sizeof(*path));
        node.path[levels] = children[i].sysctl_number;
        node.levels = levels + 1;
        // The depth test keeps node.path[levels] inside the array: a child found at levels 5 fills
        // path[5], gets 6 levels and is not entered. Aliases are recorded but not entered, as they
        // lead to nodes listed elsewhere.
        if ((children[i].sysctl_flags & SYSCTL_TYPE_MASK) == SYSCTL_TYPE_NODE && node.levels < MAX_LEVELS &&
            !(children[i].sysctl_flags & SYSCTL_F_ALIAS))
            find_nodes(node.path, node.levels);
    }
    free(children);
}

// Two draws in three give a value at a boundary where length and sign checks tend to turn; the
// third gives any 32-bit number.
uint32_t small_or_any()
{
    static constexpr uint32_t EDGES[] = {0,   1,   2,    4,     7,     8,          15,         16,        64,
                                         255, 256, 1500, 65535, 65536, 0x7fffffff, 0x80000000, 0xffffffff};
    return dice.below(3) ? EDGES[dice.below(countof(EDGES))] : dice.next();
}

// Cutting the edge values to a byte makes zeros frequent: 0, 256, 65536 and 0x80000000 all become
// 0, while 1500 becomes 220. The size must stay within the two pages of scratch.
void scribble(size_t size)
{
    for (size_t i = 0; i < size; i++)
        scratch[i] = dice.below(4) ? uint8_t(small_or_any()) : uint8_t(dice.next());
}

// One draw in ten is a bare number below 64, which may be /dev/null, the routing socket or a
// descriptor that is not open.
int some_socket() { return dice.below(10) ? sockets[dice.below(SOCKETS)] : int(dice.below(64)); }

// A buffer for a call: mostly scratch, sometimes a pointer the kernel must refuse.
uint8_t* some_buffer()
{
    switch (dice.below(12)) {
    case 0:
        return nullptr;
    case 1:
        return reinterpret_cast<uint8_t*>(0x80001000); // the kernel's own
    case 2:
        // Starts 0 to 15 bytes before the unmapped page. At 15, the kernel can copy 15 bytes and
        // then faults in the middle of its work.
        return scratch + 2 * 4096 - dice.below(16); // running into a hole
    default:
        // Offsets of 2 and 6 also give the kernel buffers that are not aligned to a word.
        return scratch + dice.below(4) * 2;
    }
}

// Closes a random slot before refilling it, so the slots never hold more than SOCKETS sockets and
// teardown is exercised along with creation. Repeated entries in the tables are weights: AF_INET
// takes three of the nine places.
void new_socket()
{
    static constexpr int FAMILIES[] = {AF_INET,  AF_INET, AF_INET, AF_ROUTE, AF_ROUTE,
                                       AF_LOCAL, AF_LINK, 0,       17};
    static constexpr int TYPES[] = {SOCK_DGRAM, SOCK_DGRAM, SOCK_RAW, SOCK_RAW, SOCK_STREAM, SOCK_SEQPACKET};
    const unsigned slot = dice.below(SOCKETS);
    close(sockets[slot]);
    const int family = dice.below(12) ? FAMILIES[dice.below(countof(FAMILIES))] : int(dice.below(40));
    const int type = dice.below(12) ? TYPES[dice.below(countof(TYPES))] : int(dice.below(8));
    const int protocol = dice.below(2) ? 0 : int(dice.below(3) ? dice.below(20) : small_or_any());
    sockets[slot] = socket(family, type, protocol);
    // Without this, a read or connect could wait, and the batch would lose time until the timer
    // interrupted it.
    if (sockets[slot] >= 0)
        fcntl(sockets[slot], F_SETFL, O_NONBLOCK);
}

void socket_option()
{
    static constexpr int LEVELS[] = {SOL_SOCKET,  IPPROTO_IP,   IPPROTO_IP,  IPPROTO_UDP,
                                     IPPROTO_TCP, IPPROTO_ICMP, IPPROTO_RAW, 0};
    const int level = dice.below(10) ? LEVELS[dice.below(countof(LEVELS))] : int(small_or_any());
    // For SOL_SOCKET, half the draws fall in 0x1000 to 0x102f, a range that the small numbers
    // below 64 would miss.
    const int name = level == SOL_SOCKET && dice.below(2) ? int(0x1000 + dice.below(0x30))
                     : dice.below(8)                      ? int(dice.below(64))
                                                          : int(small_or_any());
    socklen_t size = dice.below(4) ? socklen_t(dice.below(48)) : socklen_t(small_or_any());
    scribble(64);
    uint8_t* buffer = some_buffer();
    if (dice.below(2))
        setsockopt(some_socket(), level, name, buffer, size);
    else
        getsockopt(some_socket(), level, name, buffer,
                   dice.below(8) ? &size : reinterpret_cast<socklen_t*>(buffer));
}

// A known request of the socket and interface groups, sometimes bent, on a request naming an interface.
void interface_request()
{
    ioctl_word request;
    // Draws again until the group letter, in bits 8 to 15 of the request, is i, s or r. Each miss
    // has one chance in sixteen of ending the loop, so that requests of other groups reach sockets
    // now and then.
    do
        request = KNOWN_REQUESTS[dice.below(countof(KNOWN_REQUESTS))];
    while (!strchr("isr", char(request >> 8)) && dice.below(16));
    // Replaces only the parameter length encoded in the request. The direction, group and number
    // stay, so the kernel is told to copy another size than the command's structure has.
    if (dice.below(8) == 0)
        request =
            (request & ~(IOCPARM_MASK << IOCPARM_SHIFT)) | (dice.below(IOCPARM_MASK + 1) << IOCPARM_SHIFT);
    scribble(4096);
    if (dice.below(4)) {
        const char* name = INTERFACES[dice.below(countof(INTERFACES))];
        memcpy(scratch, name, strnlen(name, IFNAMSIZ));
        // A name of IFNAMSIZ characters gets no terminator: "lo0lo0lo0lo0lo0x" has 16 and fills
        // the field to its end, which tests that the kernel does not read on.
        if (strlen(name) < IFNAMSIZ)
            scratch[strlen(name)] = 0;
    }
    if (dice.below(2)) { // an address of the family the request expects, more or less
        const sockaddr_in address = inet(dice.below(2) ? 0x0a000000 + dice.below(512) : dice.next());
        // The address goes right behind the name, where the request's union begins. Its first byte
        // is the length, which is what the line below it spoils.
        memcpy(scratch + IFNAMSIZ, &address, sizeof address);
        if (dice.below(4) == 0)
            scratch[IFNAMSIZ] = uint8_t(small_or_any());
    }
    // some_buffer may shift the start by a few bytes, and the fields with it: at an offset of 2,
    // "le0" is read as "0".
    ioctl(some_socket(), request, some_buffer());
}

// A message to the routing socket: a header that is mostly right, then addresses that may not be.
void routing_message()
{
    // Kept apart from the slots, so that new_socket does not close it and most messages reach a
    // routing socket. Each batch starts with -1, because the parent that forks it never calls this
    // function.
    static int route_socket = -1;
    if (route_socket < 0 || dice.below(32) == 0) {
        close(route_socket);
        route_socket = socket(AF_ROUTE, SOCK_RAW, dice.below(2) ? 0 : AF_INET);
        fcntl(route_socket, F_SETFL, O_NONBLOCK);
    }
    scribble(1024);
    auto* header = reinterpret_cast<rt_msghdr*>(scratch);
    size_t length = sizeof(rt_msghdr);
    // One address is appended for each of the low eight bits. In a quarter of the messages higher
    // bits may be set too, announcing addresses that do not follow.
    const unsigned addresses = dice.below(4) ? dice.below(256) : unsigned(dice.next());
    for (unsigned bit = 0; bit < 8; bit++) {
        if (!(addresses & (1u << bit)))
            continue;
        sockaddr_in address = inet(dice.below(2) ? 0x0a000000 + dice.below(1024) : dice.next());
        if (dice.below(6) == 0)
            address.sin_len = uint8_t(small_or_any());
        if (dice.below(8) == 0)
            address.sin_family = uint8_t(dice.below(40));
        if (length + sizeof address <= 1024)
            memcpy(scratch + length, &address, sizeof address);
        // The step is usually the 16 bytes of the address, otherwise 0 to 23: after a step of 8
        // the next address overwrites the second half of this one, and after 20 four scribbled
        // bytes lie between them.
        length += dice.below(4) ? sizeof address : dice.below(24);
    }
    header->rtm_version = dice.below(8) ? RTM_VERSION : uint8_t(small_or_any());
    header->rtm_type = uint8_t(dice.below(8) ? 1 + dice.below(24) : small_or_any());
    header->rtm_addrs = int32_t(addresses);
    header->rtm_msglen = uint16_t(dice.below(6) ? length : small_or_any());
    // The written length is changed only after rtm_msglen was filled in, so the header and the
    // write can disagree. It stays within the 1024 bytes scribbled above.
    if (length > 1024 || dice.below(10) == 0)
        length = dice.below(1025);
    write(dice.below(8) ? route_socket : some_socket(), scratch, length);
    // Takes one message off the queue if there is one, and overwrites scratch with it.
    recvfrom(route_socket, scratch, 4096, MSG_DONTWAIT, nullptr, nullptr);
}

void net_sysctl()
{
    // One longer than a stored path: a node of six levels may get one more number appended in
    // name[6], which makes seven.
    int name[MAX_LEVELS + 1];
    unsigned levels;
    if (known_node_count && dice.below(4)) {
        const known_node& node = known_nodes[dice.below(known_node_count)];
        memcpy(name, node.path, node.levels * sizeof(*name));
        levels = node.levels;
        if (dice.below(4) == 0)
            name[levels++] = dice.below(2) ? SYSCTL_OP_QUERY : int(small_or_any());
    } else {
        name[0] = CTL_NET;
        levels = 1 + dice.below(MAX_LEVELS);
        for (unsigned i = 1; i < levels; i++)
            name[i] = dice.below(6) ? int(dice.below(40)) : int(small_or_any());
    }
    // Three sizes in four are below 4096 and fit behind scratch + 1024, as 1024 + 4095 is less
    // than 8192. The others may claim far more room than there is.
    size_t size = dice.below(4) ? dice.below(4096) : small_or_any();
    scribble(16);
    static constexpr size_t NEW_SIZES[] = {0, 1, 4, 8, 16};
    const bool writes = dice.below(3) == 0;
    sysctl(name, levels, dice.below(6) ? scratch + 1024 : some_buffer(), dice.below(8) ? &size : nullptr,
           writes ? some_buffer() : nullptr, writes ? NEW_SIZES[dice.below(countof(NEW_SIZES))] : 0);
}

void datagram()
{
    static constexpr uint32_t DESTINATIONS[] = {0x7f000001, 0x0a000002, 0x0a000001, 0x0a0000ff,
                                                0xffffffff, 0xef010203, 0xe0000001, 0};
    const int s = some_socket();
    const uint32_t where = dice.below(6) ? DESTINATIONS[dice.below(countof(DESTINATIONS))] : dice.next();
    // Two ports in three are 5555, where the sink listens, so many datagrams are delivered and not
    // just answered with an ICMP error.
    const sockaddr_in address = inet(where, uint16_t(dice.below(3) ? 5555 : dice.next()));
    switch (dice.below(5)) {
    case 0:
        bind(s, reinterpret_cast<const sockaddr*>(&address), dice.below(8) ? sizeof address : small_or_any());
        break;
    case 1:
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        break;
    case 2:
        recvfrom(s, scratch, dice.below(4096), MSG_DONTWAIT | (dice.below(4) ? 0 : MSG_PEEK), nullptr,
                 nullptr);
        break;
    default: {
        scribble(64);
        // Lengths up to 1599 fall on both sides of Ethernet's 1500-byte MTU; those up to 8191 need
        // several fragments and still fit in the two pages.
        const size_t length = dice.below(4) ? dice.below(1600) : dice.below(8192);
        sendto(s, scratch, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    }
}

// Out of sixteen draws, two go to new sockets, three to options, four to interface requests, three
// to routing messages, two to sysctls and two to datagrams.
void random_call()
{
    switch (dice.below(16)) {
    case 0:
    case 1:
        new_socket();
        return;
    case 2:
    case 3:
    case 4:
        socket_option();
        return;
    case 5:
    case 6:
    case 7:
    case 8:
        interface_request();
        return;
    case 9:
    case 10:
    case 11:
        routing_message();
        return;
    case 12:
    case 13:
        net_sysctl();
        return;
    default:
        datagram();
    }
}

// Each refusal must come with the expected error: a secret that was deleted gives ENOENT and fails
// the check as surely as one that can be read.
bool still_powerless()
{
    if (getuid() != NOBODY_IN_PARTICULAR || geteuid() != NOBODY_IN_PARTICULAR)
        return false;
    if (open(SECRET, O_RDONLY) >= 0 || errno != EACCES)
        return false;
    // Comes last, because a reboot that was allowed would halt the guest instead of returning.
    return reboot(RB_HALT, nullptr) < 0 && errno == EPERM;
}

void run_batch(uint32_t seed, unsigned count, unsigned* made)
{
    // Seeding here makes a batch depend on its own seed alone, not on what the parent or earlier
    // batches drew.
    dice = test_random(seed);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    // Random calls also hit descriptors 0 to 2, and must not write into the test's output or read
    // its input.
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    for (int signo : {SIGPIPE, SIGSYS, SIGURG, SIGIO, SIGHUP})
        signal(signo, SIG_IGN);
    // An empty handler and not SIG_IGN, since an ignored signal does not interrupt a waiting call.
    signal(
        SIGALRM, +[](int) {});
    // The first value is the interval and the second the first expiry, so the alarm repeats every
    // 20 ms for the whole batch.
    const itimerval interrupter = {{0, INTERRUPT_US}, {0, INTERRUPT_US}};
    syscall(SYS_setitimer, ITIMER_REAL, &interrupter, nullptr);
    become_user(NOBODY_IN_PARTICULAR);
    scratch =
        static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
    // Mapping three pages and giving the last one back makes the hole that some_buffer aims at.
    munmap(scratch + 2 * 4096, 4096);
    // Zero would be a valid descriptor, and the first new_socket would close /dev/null.
    for (int& s : sockets)
        s = -1;
    // The counter lies in memory shared with the parent and grows after each call, so it tells how
    // far a batch got even if a signal ended it.
    for (unsigned i = 0; i < count; i++, (*made)++)
        random_call();
    _exit(still_powerless() ? 0 : 3);
}

// What an unprivileged batch must not change: each interface's flags, MTU and address, and the routes (not
// the link-layer entries that datagrams to neighbours make).
struct network_state {
    int16_t flags[2];
    int32_t mtu[2];
    sockaddr address[2];
    unsigned routes;
    uint32_t digest; // of the routes' flags and addresses
};

network_state current_state()
{
    network_state state{};
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    for (int i = 0; i < 2; i++) {
        ifreq request{};
        strlcpy(request.ifr_name, i ? "lo0" : "le0", sizeof request.ifr_name);
        CHECK_OK(ioctl(s, SIOCGIFFLAGS, &request));
        state.flags[i] = request.ifr_ifru.ifru_flags;
        CHECK_OK(ioctl(s, SIOCGIFMTU, &request));
        state.mtu[i] = request.ifr_ifru.ifru_mtu;
        // An interface may lack an address. Its entry then stays zero, and compares equal as long
        // as it still has none.
        if (ioctl(s, SIOCGIFADDR, &request) == 0)
            state.address[i] = request.ifr_ifru.ifru_addr;
    }
    close(s);
    const int path[] = {CTL_NET, AF_ROUTE, 0, AF_INET, NET_RT_DUMP, 0};
    size_t size = 0;
    CHECK_OK(sysctl(path, 6, nullptr, &size, nullptr, 0));
    // The table may grow between the two calls, so the buffer gets half as much again and 1024
    // bytes: 2000 becomes 4024.
    size += size / 2 + 1024;
    auto* dump = static_cast<uint8_t*>(malloc(size));
    CHECK_OK(sysctl(path, 6, dump, &size, nullptr, 0));
    // A 32-bit FNV-1a hash. It depends on order, so the same routes dumped in another order would
    // count as a change.
    state.digest = 2166136261u;
    for (size_t offset = 0; offset + sizeof(rt_msghdr) <= size;) {
        rt_msghdr header;
        memcpy(&header, dump + offset, sizeof header);
        // A message length of 0 would keep the loop in place for ever, and one past the end would
        // make the digest read outside the buffer.
        if (header.rtm_msglen < sizeof header || offset + header.rtm_msglen > size)
            break;
        if (!(header.rtm_flags & RTF_LLDATA)) {
            state.routes++;
            // Of the header only the four bytes of flags are hashed, since other fields, such as
            // use counts, change with ordinary traffic. The addresses behind the header are hashed
            // whole.
            for (size_t i = offsetof(rt_msghdr, rtm_flags); i < offsetof(rt_msghdr, rtm_flags) + 4; i++)
                state.digest = (state.digest ^ dump[offset + i]) * 16777619u;
            for (size_t i = sizeof header; i < header.rtm_msglen; i++)
                state.digest = (state.digest ^ dump[offset + i]) * 16777619u;
        }
        offset += header.rtm_msglen;
    }
    free(dump);
    return state;
}

bool same_state(const network_state& before, const network_state& after)
{
    // Collects the result instead of returning at the first difference, so that one failure
    // reports everything that changed.
    bool same = true;
    for (int i = 0; i < 2; i++)
        if (before.flags[i] != after.flags[i] || before.mtu[i] != after.mtu[i] ||
            memcmp(&before.address[i], &after.address[i], sizeof before.address[i]) != 0) {
            dprintf(STDERR, "%s: flags %x, MTU %d, now flags %x, MTU %d%s\n", i ? "lo0" : "le0",
                    before.flags[i], before.mtu[i], after.flags[i], after.mtu[i],
                    memcmp(&before.address[i], &after.address[i], sizeof before.address[i])
                        ? ", another address"
                        : "");
            same = false;
        }
    if (before.routes != after.routes || before.digest != after.digest) {
        dprintf(STDERR, "%u routes, now %u, %s\n", before.routes, after.routes,
                before.digest == after.digest ? "alike" : "changed");
        same = false;
    }
    return same;
}

// kill(-1) reaches whatever the caller may signal, which for root is nearly the whole system. A
// child therefore gives up root first, and the parent keeps it for the checks that follow.
void kill_every_process_of_the_user()
{
    const pid_t killer = fork();
    if (killer == 0) {
        become_user(NOBODY_IN_PARTICULAR);
        kill(-1, SIGKILL);
        _exit(0);
    }
    CHECK_CHILD(killer);
}

// Sockets close after their processes, and datagrams in flight are freed by the network's own thread.
bool back_to_level(const mbstat& mbufs, const uint64_t* pools)
{
    // Looks up to 200 times, 10 ms apart, so a real leak is reported after about two seconds.
    // Being below the old level is accepted.
    for (int patience = 200; patience > 0; patience--, sleep_ms(10)) {
        const mbstat now = mbufs_in_use();
        bool level = true;
        for (int type = 0; type < MBUF_TYPES; type++)
            level = level && now.by_type[type] <= mbufs.by_type[type];
        for (size_t i = 0; i < countof(WATCHED_POOLS); i++)
            level = level && pool_in_use(WATCHED_POOLS[i]) <= pools[i];
        if (level)
            return true;
    }
    const mbstat now = mbufs_in_use();
    for (int type = 0; type < MBUF_TYPES; type++)
        if (now.by_type[type] != mbufs.by_type[type])
            dprintf(STDERR, "mbufs of type %d: %u in use, %u before\n", type, now.by_type[type],
                    mbufs.by_type[type]);
    for (size_t i = 0; i < countof(WATCHED_POOLS); i++)
        dprintf(STDERR, "pool %s: %llu in use, %llu before\n", WATCHED_POOLS[i],
                pool_in_use(WATCHED_POOLS[i]), pools[i]);
    return false;
}

void run_calls(uint32_t seed, uint32_t calls)
{
    // Readable by root alone: still_powerless relies on this file being there and on EACCES for
    // everyone else.
    write_text(SECRET, "only root may read this\n", 0600);
    known_nodes = static_cast<known_node*>(calloc(MOST_NODES, sizeof(known_node)));
    const int net[] = {CTL_NET};
    // Done once before any fork, so each batch inherits the finished table.
    find_nodes(net, 1);
    auto* made = static_cast<unsigned*>(
        mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0));
    const network_state state = current_state();
    const auto run_supervised = [&](uint32_t batch_seed) {
        const pid_t pid = fork();
        if (pid == 0)
            run_batch(batch_seed, BATCH, made);
        const int64_t deadline = now_us() + PATIENCE_US;
        int status = 0;
        for (unsigned round = 0; waitpid(pid, &status, WNOHANG) != pid; round++) {
            // Past the deadline the kill is repeated every 50 rounds of 2 ms, about ten times a
            // second, until the batch can be reaped.
            if (now_us() > deadline && round % 50 == 0)
                kill_every_process_of_the_user();
            sleep_ms(2);
        }
        // Also done after a batch that ended by itself, so that no process of the user holds
        // sockets while the levels are compared.
        kill_every_process_of_the_user();
        return status;
    };
    run_supervised(seed * 7919); // the first batch settles what is allocated once, on first use
    const mbstat mbufs = mbufs_in_use();
    uint64_t pools[countof(WATCHED_POOLS)];
    for (size_t i = 0; i < countof(WATCHED_POOLS); i++)
        pools[i] = pool_in_use(WATCHED_POOLS[i]);
    *made = 0;
    unsigned batches = 0, signalled = 0;
    // Only whole batches run: 1000 calls make two batches of 400, and fewer than 400 leave just
    // the settling one.
    for (uint32_t batch = 1; batch * BATCH <= calls; batch++, batches++) {
        check_context("seed %u batch %u", seed, batch);
        // Seed 2 and batch 3 give 15841. The multiplier keeps the batches of neighbouring seeds
        // apart for the first several thousand.
        const int status = run_supervised(seed * 7919 + batch);
        signalled += WIFSIGNALED(status);
        CHECK(!WIFEXITED(status) || WEXITSTATUS(status) != 3); // it gained a privilege
        // A batch that a signal ended never ran its own check, so a fresh process of the same user
        // tests what the batch may have left behind in the system.
        const pid_t checker = fork();
        if (checker == 0) {
            become_user(NOBODY_IN_PARTICULAR);
            _exit(still_powerless() ? 0 : 1);
        }
        CHECK_EQ(wait_status(checker), 0);
        CHECK(same_state(state, current_state()));
        CHECK(back_to_level(mbufs, pools));
    }
    printf("%u batches, %u calls planned, %u made, %u batches ended by a signal, %u net sysctl nodes\n",
           batches, batches * BATCH, *made, signalled, known_node_count);
}

} // namespace

int main(int, char** argv)
{
    if (strcmp(argv[1], "sink") == 0)
        start_sink();
    else if (strcmp(argv[1], "level") == 0)
        print_levels();
    else
        run_calls(number_argument(argv[2]), number_argument(argv[3]));
    return 0;
}
