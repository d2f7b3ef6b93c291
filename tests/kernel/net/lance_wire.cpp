// The LANCE driver against the simulated chip and a peer on its wire, which the system tests provide: frames
// go out through the send queue and come back through the interface's input, bypassing the protocols.
#include "kernel_test.h"

#include "abi/if.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/cstring.h"
#include "net/if_ether.h"

namespace {

// Frames of this type are for the peer, which answers as each test says.
constexpr uint8_t ECHO_TYPE[ETHER_TYPE_LEN] = {0x88, 0xb5};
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
