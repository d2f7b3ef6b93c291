// The LANCE driver against the simulated chip and a peer on its wire, which the system tests provide: frames
// go out through the send queue and come back through the interface's input, bypassing the protocols.
#include "kernel_test.h"

#include "abi/errno.h"
#include "abi/if.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/lance/lance.h"
#include "dev/tc/ioasic.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/cstring.h"
#include "net/if_ether.h"
#include "netinet6/nd6.h"

namespace {

// Frames of the first type come back from the peer; those of the second ask it for what a test needs.
constexpr uint8_t ECHO_TYPE[ETHER_TYPE_LEN] = {0x88, 0xb5};
constexpr uint8_t REQUEST_TYPE[ETHER_TYPE_LEN] = {0x88, 0xb6};
constexpr uint8_t PEER[ETHER_ADDR_LEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr int MOST_HELD = 64;
constexpr int FRAMES = 2000, SHORTEST = 60, LONGEST = 1514, ARP_LENGTH = 42;

// What came in, held at splnet.
mbuf* held[MOST_HELD];
int held_count;

void capture(ifnet*, mbuf* m)
{
    spl_guard quiet(IPL_NET);
    if (held_count < MOST_HELD)
        held[held_count++] = m;
    else
        m_freem(m);
}

mbuf* take(int ticks)
{
    for (int waited = 0; waited <= ticks; waited++) {
        {
            spl_guard quiet(IPL_NET);
            if (held_count > 0) {
                mbuf* m = held[0];
                memmove(held, held + 1, --held_count * sizeof held[0]);
                return m;
            }
        }
        if (waited < ticks)
            (void)kpause("lewire", false, 1, nullptr);
    }
    return nullptr;
}

uint8_t pattern(int frame, int at) { return uint8_t(frame * 31 + at * 7); }

// A frame for the peer of `length` bytes, numbered `n`.
mbuf* make_frame(ifnet* ifp, int n, int length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (length > MHLEN && !m_clget(m, MB_WAIT)) {
        m_freem(m);
        return nullptr;
    }
    auto* bytes = m->data_as<uint8_t>();
    memcpy(bytes, PEER, ETHER_ADDR_LEN);
    memcpy(bytes + ETHER_ADDR_LEN, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    memcpy(bytes + 2 * ETHER_ADDR_LEN, ECHO_TYPE, ETHER_TYPE_LEN);
    for (int at = ETHER_HDR_LEN; at < length; at++)
        bytes[at] = pattern(n, at);
    m->len = m->pkthdr.len = length;
    return m;
}

// Whether the peer's echo is the frame with its addresses exchanged, padded to `sent_as`.
bool is_echo(ifnet* ifp, const mbuf* m, int n, int length, int sent_as)
{
    static uint8_t frame[ETHER_MAX_LEN];
    if (m->pkthdr.len != sent_as || sent_as > int(sizeof frame)) {
        printf("%d bytes, not %d\n", m->pkthdr.len, sent_as);
        return false;
    }
    int copied = 0;
    for (const mbuf* part = m; part; part = part->next) {
        memcpy(frame + copied, part->data, part->len);
        copied += part->len;
    }
    if (memcmp(frame, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) ||
        memcmp(frame + ETHER_ADDR_LEN, PEER, ETHER_ADDR_LEN))
        return false;
    for (int at = ETHER_HDR_LEN; at < sent_as; at++)
        if (frame[at] != (at < length ? pattern(n, at) : 0)) {
            printf("byte %d is %#x, not %#x\n", at, frame[at], at < length ? pattern(n, at) : 0);
            return false;
        }
    return true;
}

ifnet* bring_up()
{
    ifnet* ifp = ifunit("le0");
    if (!ifp)
        return nullptr;
    ifp->if_input = capture;
    // These tests count every frame on the wire: IPv6 must not announce a link-local address meanwhile.
    if (nd6_interface_info* info = nd6_ifinfo(ifp))
        info->flags &= ~ND6_IFF_AUTO_LINKLOCAL;
    if (if_flags_set(ifp, uint16_t(ifp->if_flags | IFF_UP)) != 0 || !(ifp->if_flags & IFF_RUNNING))
        return nullptr;
    return ifp;
}

void report(ifnet* ifp)
{
    printf("le0: opackets %llu oerrors %llu ipackets %llu ierrors %llu link %d\n",
           static_cast<unsigned long long>(if_stat_sum(ifp, if_opackets)),
           static_cast<unsigned long long>(if_stat_sum(ifp, if_oerrors)),
           static_cast<unsigned long long>(if_stat_sum(ifp, if_ipackets)),
           static_cast<unsigned long long>(if_stat_sum(ifp, if_ierrors)), ifp->if_link_state);
}

// Asks the peer for one of the exchanges that the system tests script: the first byte after the header
// says which.
enum request : uint8_t { BURST = 'B', OVERSIZED = 'O', GROUPS = 'M' };

bool ask(ifnet* ifp, request what)
{
    mbuf* m = make_frame(ifp, 0, SHORTEST);
    memcpy(m->data_as<uint8_t>() + 2 * ETHER_ADDR_LEN, REQUEST_TYPE, ETHER_TYPE_LEN);
    m->data_as<uint8_t>()[ETHER_HDR_LEN] = what;
    return ifq_enqueue(ifp, m) == 0;
}

// Takes what arrives for so many ticks; prints the last byte of each destination after `label`.
int drain(int ticks, const char* label)
{
    if (label)
        printf("%s:", label);
    int count = 0;
    for (int waited = 0; waited < ticks; waited++) {
        while (mbuf* m = take(0)) {
            if (label)
                printf(" %u", m->data_as<uint8_t>()[ETHER_ADDR_LEN - 1]);
            m_freem(m);
            count++;
        }
        (void)kpause("lewire", false, 1, nullptr);
    }
    if (label)
        printf("\n");
    return count;
}

constexpr int GROUP_COUNT = 42;
constexpr uint8_t GROUP_PREFIX[ETHER_ADDR_LEN - 1] = {0x01, 0x00, 0x5e, 0x7f, 0x00};

} // namespace

// Every length from the shortest to the longest frame, through many wraps of both rings, and an ARP-sized
// frame that must leave padded with zeros.
KERNEL_TEST(lance_frames_echo)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    const uint64_t sent_before = if_stat_sum(ifp, if_opackets);
    for (int n = 0; n <= FRAMES; n++) {
        const int length = n < FRAMES ? SHORTEST + n * (LONGEST - SHORTEST) / (FRAMES - 1) : ARP_LENGTH;
        CHECK_EQ(ifq_enqueue(ifp, make_frame(ifp, n, length)), 0);
        mbuf* echo = take(hz);
        CHECK(echo);
        const bool same = is_echo(ifp, echo, n, length, max(length, SHORTEST));
        m_freem(echo);
        if (!same)
            printf("frame %d of %d bytes came back wrong\n", n, length);
        CHECK(same);
    }
    CHECK_EQ(if_stat_sum(ifp, if_opackets) - sent_before, FRAMES + 1);
    report(ifp);
}

// Sends one frame and, after the wire has had time to answer it, tells what the counters show.
KERNEL_TEST(lance_send_one)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    CHECK_EQ(ifq_enqueue(ifp, make_frame(ifp, 0, SHORTEST)), 0);
    (void)kpause("lewire", false, 4 * hz, nullptr);
    while (mbuf* m = take(0))
        m_freem(m);
    report(ifp);
}

// The peer answers with a hundred frames at once, more than the receive ring holds, and one more later.
KERNEL_TEST(lance_miss_burst)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    const uint64_t errors = if_stat_sum(ifp, if_ierrors);
    CHECK(ask(ifp, BURST));
    const int received = drain(hz, nullptr);
    printf("burst: received %d, input errors %llu\n", received,
           static_cast<unsigned long long>(if_stat_sum(ifp, if_ierrors) - errors));
}

// Frames too long for one buffer reach the chain check and are dropped, each counted.
KERNEL_TEST(lance_oversized_frames)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    const uint64_t errors = if_stat_sum(ifp, if_ierrors);
    CHECK(ask(ifp, OVERSIZED));
    const int received = drain(4 * hz, nullptr);
    printf("oversized: received %d, input errors %llu\n", received,
           static_cast<unsigned long long>(if_stat_sum(ifp, if_ierrors) - errors));
}

// Two groups joined; the peer sends to those and forty others, three times: hashed, promiscuous, hashed.
KERNEL_TEST(lance_multicast_filter)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    for (uint8_t last = 0; last < 2; last++) {
        sockaddr group = {};
        group.sa_len = sizeof group;
        group.sa_family = AF_UNSPEC;
        memcpy(group.sa_data, GROUP_PREFIX, sizeof GROUP_PREFIX);
        group.sa_data[sizeof GROUP_PREFIX] = char(last);
        CHECK_EQ(if_mcast_op(ifp, SIOCADDMULTI, &group), 0);
    }
    uint16_t filter[4];
    lance_setladrf(ether_of(ifp), filter);
    printf("filter: %04x %04x %04x %04x\n", filter[0], filter[1], filter[2], filter[3]);

    CHECK(ask(ifp, GROUPS));
    drain(hz, "hashed");
    CHECK_EQ(ifpromisc(ifp, true), 0);
    CHECK(ask(ifp, GROUPS));
    CHECK_EQ(drain(hz, nullptr), GROUP_COUNT);
    CHECK_EQ(ifpromisc(ifp, false), 0);
    CHECK(ask(ifp, GROUPS));
    drain(hz, "hashed again");
}

constexpr uint32_t LANCE_DMA_ENABLE = 0x10000;

volatile uint32_t* ioasic_csr() { return reinterpret_cast<volatile uint32_t*>(ioasic_base + IOASIC_CSR); }

// With the IOASIC's LANCE DMA off the chip cannot read its init block: bringing the interface up fails.
KERNEL_TEST(lance_init_fails_without_dma)
{
    ifnet* ifp = ifunit("le0");
    CHECK(ifp);
    volatile uint32_t* csr = ioasic_csr();
    *csr = *csr & ~LANCE_DMA_ENABLE;
    CHECK_EQ(if_flags_set(ifp, uint16_t(ifp->if_flags | IFF_UP)), EIO);
    CHECK(!(ifp->if_flags & IFF_RUNNING));
    *csr = *csr | LANCE_DMA_ENABLE;
    CHECK_EQ(if_init(ifp), 0);
    CHECK(ifp->if_flags & IFF_RUNNING);
}

// On the slirp network: an ARP request for the gateway, 10.0.2.2, as the address DHCP would give, 10.0.2.15.
KERNEL_TEST(lance_slirp_arp)
{
    constexpr uint8_t REQUEST[] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0, 0,
        0,    0,    0x08, 0x06,                                // header; the source goes in below
        0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x01,        // Ethernet, IPv4, a request
        0,    0,    0,    0,    0,    0,    10,   0,    2, 15, // us
        0,    0,    0,    0,    0,    0,    10,   0,    2, 2,  // whom we ask about
    };
    constexpr int SOURCE = ETHER_ADDR_LEN, SENDER = 22, OPERATION = 21, REPLY = 2;
    ifnet* ifp = bring_up();
    CHECK(ifp);
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    memcpy(m->data, REQUEST, sizeof REQUEST);
    memcpy(m->data + SOURCE, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    memcpy(m->data + SENDER, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    m->len = m->pkthdr.len = sizeof REQUEST;
    CHECK_EQ(ifq_enqueue(ifp, m), 0);
    for (int tries = 0; tries < 10; tries++) {
        mbuf* answer = take(hz);
        if (!answer)
            continue;
        const auto* bytes = answer->data_as<uint8_t>();
        if (bytes[2 * ETHER_ADDR_LEN] == 0x08 && bytes[2 * ETHER_ADDR_LEN + 1] == 0x06 &&
            bytes[OPERATION] == REPLY) {
            printf("arp reply: %s is at %s\n", "10.0.2.2", ether_sprintf(bytes + SENDER));
            m_freem(answer);
            return;
        }
        m_freem(answer);
    }
    CHECK(!"no ARP reply");
}

// A running chip whose DMA stops answering reports a memory error; the driver's reset then cannot bring it
// back until the DMA works again.
KERNEL_TEST(lance_memory_error)
{
    ifnet* ifp = bring_up();
    CHECK(ifp);
    volatile uint32_t* csr = ioasic_csr();
    *csr = *csr & ~LANCE_DMA_ENABLE;
    CHECK_EQ(ifq_enqueue(ifp, make_frame(ifp, 0, SHORTEST)), 0);
    (void)kpause("lewire", false, hz / 4, nullptr);
    *csr = *csr | LANCE_DMA_ENABLE;
    CHECK_EQ(if_init(ifp), 0);
    const uint64_t sent = if_stat_sum(ifp, if_opackets);
    CHECK_EQ(ifq_enqueue(ifp, make_frame(ifp, 1, SHORTEST)), 0);
    (void)kpause("lewire", false, hz / 4, nullptr);
    CHECK_EQ(if_stat_sum(ifp, if_opackets) - sent, 1);
}
