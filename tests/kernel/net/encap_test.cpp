// The encapsulation table's choice among handlers of one packet, and the ECN rules at tunnel ends.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "inet_test_address.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/prc.h"
#include "netinet/ip_ecn.h"
#include "netinet/ip_encap.h"
#include "netinet/ip_var.h"

// Counting handlers stand in for tunnel drivers, so each test learns from a counter which table
// entry was called. The first test attaches competing entries, sends IPv4 packets through
// encap4_input and detaches the winners one by one to uncover the next in line. The ECN test needs
// no table: it compares the ingress and egress helpers with expected octets. The last test sends
// error reports to an IPv6 entry. The table outlives a test, so entries are attached and detached
// under the encapsulation lock and removed before the test ends.
static int taken[4];

template <int Which>
static void take(mbuf* m, int, int, void*)
{
    taken[Which]++;
    // The handler owns the packet: deliver() does not touch it after encap4_input, so without this
    // free each delivery would leak an mbuf.
    m_freem(m);
}

// The answer ignores the packet, which fixes an entry's rank at compile time; 0 means no match.
template <int Priority>
static int match(mbuf*, int, int, void*)
{
    return Priority;
}

static const encapsw by_first = {.input4 = take<0>, .input6 = nullptr, .ctlinput6 = nullptr};
static const encapsw by_second = {.input4 = take<1>, .input6 = nullptr, .ctlinput6 = nullptr};
static const encapsw by_function = {.input4 = take<2>, .input6 = nullptr, .ctlinput6 = nullptr};
static const encapsw by_nobody = {.input4 = take<3>, .input6 = nullptr, .ctlinput6 = nullptr};

constexpr in_addr_t LOCAL = 0xc6120001, REMOTE = 0xc6120002; // 198.18.0.1 and .2

static const sockaddr* sa(const sockaddr_in& sin) { return reinterpret_cast<const sockaddr*>(&sin); }

// An outer IPv4 header from REMOTE to LOCAL with its protocol, then 20 bytes of inner header.
static void deliver(uint8_t protocol)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 2 * int(sizeof(struct ip));
    struct ip header = {};
    header.ip_vhl = ip_make_vhl(sizeof header);
    header.ip_p = protocol;
    header.ip_src.s_addr = htonl(REMOTE);
    header.ip_dst.s_addr = htonl(LOCAL);
    // Clearing all 40 bytes must come before the copy, or it would wipe the outer header; the
    // inner header stays zero.
    memset(m->data, 0, m->len);
    memcpy(m->data, &header, sizeof header);
    encap4_input(m, int(sizeof header), int(protocol));
}

// The counts are running totals since the test's zero(taken), not the result of the last delivery
// alone.
static bool took(int a, int b, int function, int nobody)
{
    return taken[0] == a && taken[1] == b && taken[2] == function && taken[3] == nobody;
}

KERNEL_TEST(encap_address_entries_go_in_attachment_order_and_before_functions)
{
    zero(taken);
    // Entries are described from the receiving end, local address first, while deliver() builds
    // packets with REMOTE as source and LOCAL as destination.
    const sockaddr_in local = inet_address(LOCAL), remote = inet_address(REMOTE);
    CHECK_EQ(encap_lock_enter(), 0);
    CHECK(encap_lock_held());
    encap_entry* first = encap_attach_addr(AF_INET, -1, sa(local), sa(remote), nullptr, &by_first, nullptr);
    // The same addresses as the first entry, so only the order of attachment can decide between
    // the two.
    encap_entry* second = encap_attach_addr(AF_INET, -1, sa(local), sa(remote), nullptr, &by_second, nullptr);
    // A function entry as good as an address entry, for protocol 41 only, and one that never matches.
    encap_entry* function = encap_attach_func(AF_INET, IPPROTO_IPV6, match<32>, &by_function, nullptr);
    encap_entry* nobody = encap_attach_func(AF_INET, -1, match<0>, &by_nobody, nullptr);
    CHECK(first && second && function && nobody);
    // An address family the table does not handle yields null, so there is no entry to detach for
    // it.
    CHECK(encap_attach_addr(AF_LINK, -1, sa(local), sa(remote), nullptr, &by_first, nullptr) == nullptr);

    // Protocol -1 accepts both packets. The second packet is also wanted by the function entry at
    // an equal priority, yet the first address entry takes both: 2, 0, 0, 0.
    deliver(IPPROTO_IPV4);
    deliver(IPPROTO_IPV6);
    CHECK(took(2, 0, 0, 0));
    CHECK_EQ(encap_detach(first), 0);
    deliver(IPPROTO_IPV6);
    CHECK(took(2, 1, 0, 0));
    CHECK_EQ(encap_detach(second), 0);
    // With both address entries gone, the function entry wins at last; the entry answering 0 still
    // gets nothing.
    deliver(IPPROTO_IPV6);
    CHECK(took(2, 1, 1, 0));
    CHECK_EQ(encap_detach(function), 0);
    CHECK_EQ(encap_detach(nobody), 0);
    encap_lock_exit();
    CHECK(!encap_lock_held());
}

KERNEL_TEST(ecn_rules_at_tunnel_ends)
{
    struct ingress_case {
        int mode;
        uint8_t inner, outer;
    };
    // ECN is the low two bits of the octet. ECN_NOCARE and the unknown mode 7 copy the inner octet
    // whole; the other two modes clear those bits and keep the rest, as in 0xb9 to 0xb8.
    static constexpr ingress_case ingress[] = {{ECN_NOCARE, 0x03, 0x03},    {ECN_ALLOWED, 0x03, 0x00},
                                               {ECN_FORBIDDEN, 0x03, 0x00}, {ECN_ALLOWED, 0xb9, 0xb8},
                                               {ECN_FORBIDDEN, 0xb9, 0xb8}, {7, 0xb9, 0xb9}};
    for (const ingress_case& c : ingress) {
        // A starting value that no row expects, so a helper that left the outer octet unwritten
        // would fail.
        uint8_t outer = 0x55;
        ip_ecn_ingress(c.mode, &outer, &c.inner);
        CHECK_EQ(outer, c.outer);
    }
    struct egress_case {
        int mode;
        uint8_t outer, inner, result;
    };
    // Under ECN_ALLOWED a congestion mark outside is carried inward: 0xa9 with outer 0x03 becomes
    // 0xa9 | 0x03 = 0xab. An outer 0x00 changes nothing, and the other two modes ignore the mark.
    static constexpr egress_case egress[] = {
        {ECN_ALLOWED, 0x01, 0xa8, 0xab}, {ECN_ALLOWED, 0x02, 0xa8, 0xab},   {ECN_ALLOWED, 0x03, 0xa9, 0xab},
        {ECN_ALLOWED, 0x00, 0xa9, 0xa9}, {ECN_FORBIDDEN, 0x03, 0xa8, 0xa8}, {ECN_NOCARE, 0x03, 0xa8, 0xa8}};
    for (const egress_case& c : egress) {
        uint8_t inner = c.inner;
        ip_ecn_egress(c.mode, &c.outer, &inner);
        CHECK_EQ(inner, c.result);
    }
    // The IPv6 forms touch the class only: version 6, class 0xb9 and flow label 0xabcde stay apart.
    const uint32_t inner6 = htonl(0x6b9abcde);
    // Class 0 and flow label 0x12345. Ingress puts in class 0xb8, the inner 0xb9 without its ECN
    // bits, and must keep the outer's own label: 0x6b812345.
    uint32_t outer6 = htonl(0x60012345);
    ip6_ecn_ingress(ECN_ALLOWED, &outer6, &inner6);
    CHECK_EQ(ntohl(outer6), 0x6b812345);
    // Class 0xa8 here meets outer class 0x02 and becomes 0xab, straddling two hex digits of the
    // word: 0x6a8abcde turns into 0x6ababcde.
    uint32_t marked = htonl(0x6a8abcde);
    const uint32_t congested = htonl(0x60200000);
    ip6_ecn_egress(ECN_ALLOWED, &congested, &marked);
    CHECK_EQ(ntohl(marked), 0x6ababcde);
    // A marked inner IPv4 header keeps a good checksum.
    struct ip header = {};
    header.ip_vhl = ip_make_vhl(sizeof header);
    header.ip_tos = 0x02;
    header.ip_len = htons(84);
    header.ip_ttl = 64;
    header.ip_p = IPPROTO_ICMP;
    header.ip_src.s_addr = htonl(0x0a010002);
    header.ip_dst.s_addr = htonl(0x0a010001);
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = sizeof header;
    memcpy(m->data, &header, sizeof header);
    // The sum is taken over the mbuf's copy, whose ip_sum is still zero, and stored only in the
    // local header; the mbuf is stale until the second copy.
    header.ip_sum = in_cksum(m, sizeof header);
    // Marking turns the first 16-bit word from 0x4502 into 0x4503, so ip_sum has to be adjusted
    // with it.
    ip_ecn_egress_header(ECN_ALLOWED, 0x02, &header);
    CHECK_EQ(header.ip_tos, 0x03);
    memcpy(m->data, &header, sizeof header);
    // Summing a header together with its correct checksum gives 0.
    CHECK_EQ(in_cksum(m, sizeof header), 0);
    m_freem(m);
}

static int told;

static void* note_error(int, const sockaddr*, void*, void*)
{
    told++;
    return nullptr;
}

static const encapsw told_of_errors = {.input4 = nullptr, .input6 = nullptr, .ctlinput6 = note_error};

KERNEL_TEST(encap6_ctlinput_tells_function_entries_of_well_formed_reports_only)
{
    CHECK_EQ(encap_lock_enter(), 0);
    // match<0> would refuse any packet, yet the report below is still counted: telling a function
    // entry of an error does not depend on its match.
    encap_entry* entry = encap_attach_func(AF_INET6, -1, match<0>, &told_of_errors, nullptr);
    encap_lock_exit();
    sockaddr_in6 dst = {.sin6_len = sizeof(sockaddr_in6),
                        .sin6_family = AF_INET6,
                        .sin6_port = 0,
                        .sin6_flowinfo = 0,
                        .sin6_addr = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                        .sin6_scope_id = 0};
    told = 0;
    {
        // The guard's block ends before the encapsulation lock is taken again for the detach.
        mutex_guard net(softnet_lock);
        (void)encap6_ctlinput(PRC_UNREACH_HOST, reinterpret_cast<const sockaddr*>(&dst), nullptr);
        CHECK_EQ(told, 1);
        dst.sin6_len = sizeof(sockaddr_in); // not an IPv6 socket address: nothing happens
        (void)encap6_ctlinput(PRC_UNREACH_HOST, reinterpret_cast<const sockaddr*>(&dst), nullptr);
        // With the length valid again, only the command can be the reason for refusal: PRC_NCMDS
        // is one past the last valid code.
        dst.sin6_len = sizeof(sockaddr_in6);
        (void)encap6_ctlinput(PRC_NCMDS, reinterpret_cast<const sockaddr*>(&dst), nullptr);
        CHECK_EQ(told, 1);
    }
    CHECK_EQ(encap_lock_enter(), 0);
    CHECK_EQ(encap_detach(entry), 0);
    encap_lock_exit();
}
