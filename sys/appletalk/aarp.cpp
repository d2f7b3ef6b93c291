// AARP: the table of Ethernet addresses of AppleTalk nodes, resolution for Ethernet output, the requests,
// the probes that choose a free node address, and the answers to those of others.
#include "abi/errno.h"
#include "abi/if_ether.h"
#include "abi/syslog.h"
#include "appletalk/at_var.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_ether.h"

// Maps AppleTalk node addresses to Ethernet addresses, and claims and defends our own address over
// AARP. An outgoing packet reaches aarpresolve, which answers from the table or parks the packet
// in an entry and sends a request; when aarpinput sees the reply, it completes the entry and sends
// the parked packet. A new address of ours is tried by aarpprobe, a callout that reports to the
// sleeping probe_one through AAF_PROBING and a wakeup: cleared means free, still set means taken.
// Table look-ups and inserts run at IPL_NET, while the callouts and aarpinput run under
// softnet_lock.
const uint8_t atmulticastaddr[ETHER_ADDR_LEN] = {0x09, 0x00, 0x07, 0xff, 0xff, 0xff};

namespace {

constexpr uint16_t AARPHRD_ETHER = 1;
constexpr uint16_t AARPOP_REQUEST = 1, AARPOP_RESPONSE = 2, AARPOP_PROBE = 3;
constexpr uint8_t AARP_PROTOCOL_LENGTH = 4;

// Laid over the mbuf data directly, so the order and sizes are those on the wire. The networks
// start at the odd offsets 15 and 25, which is why they are byte pairs read through net_of and not
// be16. Zero byte, network and node make up the 4 bytes of the protocol length.
struct aarp_packet {
    be16 hardware_type;
    be16 protocol_type;
    uint8_t hardware_length;
    uint8_t protocol_length;
    be16 function;
    uint8_t sender_hardware[ETHER_ADDR_LEN];
    uint8_t sender_zero;
    uint8_t sender_net[2]; // network byte order, as stored in at_addr
    uint8_t sender_node;
    uint8_t target_hardware[ETHER_ADDR_LEN];
    uint8_t target_zero;
    uint8_t target_net[2];
    uint8_t target_node;
};
static_assert(sizeof(aarp_packet) == 28);

constexpr size_t AARP_FIXED_LENGTH = 8; // up to and with the function

// 802.2 SNAP of phase 2 AARP.
constexpr uint8_t AARP_SNAP[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x80, 0xf3};

// An entry is free with flags 0, waiting with AARP_INUSE alone, and usable once AARP_COMPLETE is
// added; enaddr means nothing before that. It owns the packet in hold, which is taken out when the
// entry completes and freed when the entry is.
struct aarp_entry {
    at_addr addr;
    uint8_t enaddr[ETHER_ADDR_LEN];
    uint8_t timer; // minutes since last use
    uint8_t flags; // AARP_*; 0 for a free entry
    mbuf* hold;    // the newest packet waiting for the address
};

constexpr uint8_t AARP_INUSE = 0x1, AARP_COMPLETE = 0x2;
constexpr int AARPTAB_BSIZ = 9, AARPTAB_NB = 19, AARPTAB_SIZE = AARPTAB_BSIZ * AARPTAB_NB;
static_assert(AARPTAB_SIZE == 171);
constexpr uint8_t AARPT_KILLC = 20, AARPT_KILLI = 3; // runs of the timer for complete and waiting entries
constexpr int AARPT_AGE_SECONDS = 60;
constexpr int AARP_PROBES = 10;

} // namespace

static aarp_entry aarptab[AARPTAB_SIZE];
static callout aarptimer_callout;
static bool aarptimer_started;

// No byte swap: the result stays in network order, ready to compare with s_net.
static uint16_t net_of(const uint8_t bytes[2])
{
    uint16_t net;
    memcpy(&net, bytes, sizeof net);
    return net;
}

static void set_net(uint8_t bytes[2], uint16_t net) { memcpy(bytes, &net, sizeof net); }

// The 171 entries are 19 buckets of 9 in a row. With a stored s_net of 1 and node 5 the sum is
// 261, 261 % 19 is 14, and the bucket starts at entry 126. The operators run left to right, so the
// remainder is taken before the multiplication.
static aarp_entry* bucket_of(const at_addr& address)
{
    return &aarptab[(uint32_t{address.s_net} * 256 + address.s_node) % AARPTAB_NB * AARPTAB_BSIZ];
}

// Looks at the whole bucket, since freed entries leave gaps. The flags are tested first because a
// free entry is all zero and would otherwise match address 0.0. Both callers are at IPL_NET and
// stay there while they use the entry.
static aarp_entry* aarptab_look(const at_addr& address)
{
    aarp_entry* bucket = bucket_of(address);
    for (int i = 0; i < AARPTAB_BSIZ; i++)
        if (bucket[i].flags && bucket[i].addr.s_net == address.s_net &&
            bucket[i].addr.s_node == address.s_node)
            return &bucket[i];
    return nullptr;
}

// Clearing the whole entry also zeroes flags and timer, so it counts as free and its next user
// starts at age 0.
static void aarptfree(aarp_entry* entry)
{
    spl_guard raised(IPL_NET);
    m_freem(std::exchange(entry->hold, nullptr));
    *entry = {};
}

static void aarptimer(void*)
{
    mutex_guard net(softnet_lock);
    callout_schedule(&aarptimer_callout, AARPT_AGE_SECONDS * hz);
    for (aarp_entry& entry : aarptab) {
        if (!entry.flags)
            continue;
        entry.timer++;
        // A waiting entry goes at its third run, so after two to three minutes depending on where
        // between runs it was made. Only aarpresolve sets the age back; hearing from the node does
        // not.
        if (entry.timer >= (entry.flags & AARP_COMPLETE ? AARPT_KILLC : AARPT_KILLI))
            aarptfree(&entry);
    }
}

// The entry for an address: the bucket's first free one, or else its oldest, emptied.
static aarp_entry* aarptnew(const at_addr& address)
{
    // The first entry starts the timer, one second ahead; from then on aarptimer reschedules
    // itself.
    if (!aarptimer_started) {
        aarptimer_started = true;
        callout_init(&aarptimer_callout, CALLOUT_MPSAFE);
        callout_reset(&aarptimer_callout, hz, aarptimer, nullptr);
    }
    aarp_entry* bucket = bucket_of(address);
    aarp_entry* chosen = nullptr;
    for (int i = 0; i < AARPTAB_BSIZ && !chosen; i++)
        if (!bucket[i].flags)
            chosen = &bucket[i];
    if (!chosen) {
        chosen = &bucket[0];
        // On equal ages the lower index goes. A packet still held by the evicted entry is dropped
        // with it.
        for (int i = 1; i < AARPTAB_BSIZ; i++)
            if (bucket[i].timer > chosen->timer)
                chosen = &bucket[i];
        aarptfree(chosen);
    }
    chosen->flags = AARP_INUSE;
    chosen->addr = {.s_net = address.s_net, .s_node = address.s_node, .s_pad = 0};
    return chosen;
}

// Hands an AARP packet to the interface with a ready Ethernet header: phase 2 frames go as 802.3 under
// SNAP, phase 1 frames with the AARP type.
static void aarp_send(ifnet* ifp, mbuf* m, const uint8_t* destination, bool phase2)
{
    sockaddr sa{};
    sa.sa_len = sizeof sa;
    sa.sa_family = AF_UNSPEC;
    ether_header eh{};
    memcpy(eh.ether_dhost, destination, ETHER_ADDR_LEN);
    uint16_t type = 0; // an 802.3 frame with its length
    if (phase2) {
        m = mbuf_prepend_fast(m, sizeof AARP_SNAP, MB_DONTWAIT);
        if (!m)
            return;
        memcpy(m->data, AARP_SNAP, sizeof AARP_SNAP);
    } else {
        type = ETHERTYPE_AARP;
    }
    store<be16>(eh.ether_type, type);
    memcpy(sa.sa_data, &eh, sizeof eh);
    (void)ifp->if_output(ifp, m, &sa, nullptr);
}

// Aligning the packet to the end of the mbuf leaves room in front for the SNAP and Ethernet
// headers. The zeroed networks matter too: phase 1 senders leave them so, and aarpinput tells
// phase 1 by that.
static mbuf* new_packet(aarp_packet** packet)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return nullptr;
    m_align(m, sizeof(aarp_packet));
    m->len = m->pkthdr.len = sizeof(aarp_packet);
    *packet = m->data_as<aarp_packet>();
    memset(*packet, 0, sizeof(aarp_packet));
    (*packet)->hardware_type = AARPHRD_ETHER;
    (*packet)->protocol_type = ETHERTYPE_ATALK;
    (*packet)->hardware_length = ETHER_ADDR_LEN;
    (*packet)->protocol_length = AARP_PROTOCOL_LENGTH;
    return m;
}

static const uint8_t* our_hardware(const ifnet* ifp) { return CLLADDR(ifp->if_sadl); }

// Sends one request and keeps no state; a repeat comes only with the next packet for the address.
// Without an address of ours for that network there is no sender to name, and nothing is sent.
void aarpwhohas(ifnet* ifp, const sockaddr_at* sat)
{
    aarp_packet* packet;
    mbuf* m = new_packet(&packet);
    if (!m)
        return;
    packet->function = AARPOP_REQUEST;
    memcpy(packet->sender_hardware, our_hardware(ifp), ETHER_ADDR_LEN);

    atalk_ifaddr* aa = at_ifawithnet(sat, ifp);
    if (!aa) {
        m_freem(m);
        return;
    }
    const bool phase2 = aa->flags & AAF_PHASE2;
    if (phase2) {
        set_net(packet->sender_net, aa->addr.sat_addr.s_net);
        set_net(packet->target_net, sat->sat_addr.s_net);
    }
    packet->sender_node = aa->addr.sat_addr.s_node;
    packet->target_node = sat->sat_addr.s_node;

    if (sat->sat_addr.s_net == aa->addr.sat_addr.s_net && sat->sat_addr.s_node == aa->addr.sat_addr.s_node) {
        // Asking for ourselves: the question goes round through the loopback interface.
        sockaddr sa{};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        (void)lo0ifp->if_output(lo0ifp, m, &sa, nullptr);
        return;
    }
    aarp_send(ifp, m, phase2 ? atmulticastaddr : etherbroadcastaddr, phase2);
}

// Returns 1 with enaddr filled in, and the caller still owns m. Returns 0 when m has been taken,
// either held for the answer or freed, so the caller must not touch it again.
int aarpresolve(ifnet* ifp, mbuf* m, const sockaddr_at* destination, uint8_t* enaddr)
{
    if (at_broadcast(destination)) {
        bool phase2;
        {
            pserialize_read_guard reading;
            atalk_ifaddr* aa = at_ifawithnet(destination, ifp);
            if (!aa) {
                m_freem(m);
                return 0;
            }
            phase2 = aa->flags & AAF_PHASE2;
        }
        memcpy(enaddr, phase2 ? atmulticastaddr : etherbroadcastaddr, ETHER_ADDR_LEN);
        return 1;
    }

    mbuf* replaced = nullptr;
    {
        spl_guard raised(IPL_NET);
        aarp_entry* entry = aarptab_look(destination->sat_addr);
        if (entry) {
            // This holds for waiting entries as well: steady traffic to a silent node keeps its
            // entry alive, and each packet sends another request.
            entry->timer = 0;
            if (entry->flags & AARP_COMPLETE) {
                memcpy(enaddr, entry->enaddr, ETHER_ADDR_LEN);
                return 1;
            }
            replaced = std::exchange(entry->hold, m);
        } else {
            aarptnew(destination->sat_addr)->hold = m;
        }
    }
    // Only the newest packet waits. The request goes out at the interface's own level.
    m_freem(replaced);
    aarpwhohas(ifp, destination);
    return 0;
}

// The first address of the interface that is being probed.
static atalk_ifaddr* probing_on(ifnet* ifp)
{
    for (atalk_ifaddr* aa : at_ifaddr)
        if (aa->ifaddr.ifa_ifp == ifp && aa->flags & AAF_PROBING)
            return aa;
    return nullptr;
}

// With probe_count set to 10, ten runs send a probe each and the eleventh finds 0 and declares the
// address free. At a fifth of a second apart that takes about 2.2 seconds.
void aarpprobe(void* arg)
{
    auto* ifp = static_cast<ifnet*>(arg);
    mutex_guard net(softnet_lock);
    atalk_ifaddr* aa = probing_on(ifp);
    if (!aa) {
        printf("aarpprobe why did this happen?!\n");
        return;
    }
    if (aa->probe_count <= 0) {
        aa->flags &= ~AAF_PROBING;
        wakeup(aa);
        return;
    }
    // The interface is going, and its detach waits for the prober, which holds the ioctl lock.
    if (if_is_detaching(ifp)) {
        wakeup(aa);
        return;
    }
    callout_reset(&aa->probe_timer, hz / 5, aarpprobe, ifp);

    aarp_packet* packet;
    mbuf* m = new_packet(&packet);
    // The callout is already set and the count untouched, so a probe lost to a lack of mbufs is
    // tried again at the next run.
    if (!m)
        return;
    packet->function = AARPOP_PROBE;
    memcpy(packet->sender_hardware, our_hardware(ifp), ETHER_ADDR_LEN);
    const bool phase2 = aa->flags & AAF_PHASE2;
    if (phase2) {
        set_net(packet->sender_net, aa->addr.sat_addr.s_net);
        set_net(packet->target_net, aa->addr.sat_addr.s_net);
    }
    // A probe names the tried address as both sender and target, so its owner sees its own address
    // in both and answers.
    packet->sender_node = packet->target_node = aa->addr.sat_addr.s_node;
    aa->probe_count--;
    aarp_send(ifp, m, phase2 ? atmulticastaddr : etherbroadcastaddr, phase2);
}

// Turns the request round in its own mbuf. The sender fields must be copied to the target fields
// before ours overwrite them, and requester keeps the destination apart from the packet.
static void aarp_answer(ifnet* ifp, mbuf* m, aarp_packet* packet, const atalk_ifaddr* aa)
{
    const bool phase2 = aa->flags & AAF_PHASE2;
    uint8_t requester[ETHER_ADDR_LEN];
    memcpy(requester, packet->sender_hardware, ETHER_ADDR_LEN);
    memcpy(packet->target_hardware, requester, ETHER_ADDR_LEN);
    memcpy(packet->sender_hardware, our_hardware(ifp), ETHER_ADDR_LEN);
    memcpy(packet->target_net, packet->sender_net, 2);
    packet->target_node = packet->sender_node;
    if (phase2)
        set_net(packet->sender_net, aa->addr.sat_addr.s_net);
    packet->sender_node = aa->addr.sat_addr.s_node;
    packet->function = AARPOP_RESPONSE;
    // What came in may have carried padding.
    if (m->pkthdr.len > int(sizeof *packet))
        m_adj(m, int(sizeof *packet) - m->pkthdr.len);
    aarp_send(ifp, m, requester, phase2);
}

// Whether the packet passes the checks that come before anything is read from it.
static mbuf* aarp_checked(ifnet* ifp, mbuf* m)
{
    if (ifp->if_flags & IFF_NOARP || !ifp->if_sadl || m->pkthdr.len < int(AARP_FIXED_LENGTH)) {
        m_freem(m);
        return nullptr;
    }
    uint8_t fixed[AARP_FIXED_LENGTH];
    m_copydata(m, 0, sizeof fixed, fixed);
    const auto* head = reinterpret_cast<const aarp_packet*>(fixed);
    // For Ethernet and AppleTalk this is 8 + 2 * (6 + 4) = 28.
    const int wanted = int(AARP_FIXED_LENGTH) + 2 * (head->hardware_length + head->protocol_length);
    if (head->hardware_type != AARPHRD_ETHER || m->pkthdr.len < wanted ||
        head->protocol_type != ETHERTYPE_ATALK || m->pkthdr.len < int(sizeof(aarp_packet))) {
        m_freem(m);
        return nullptr;
    }
    return m->len < int(sizeof(aarp_packet)) ? m_pullup(m, sizeof(aarp_packet)) : m;
}

void aarpinput(ifnet* ifp, mbuf* m0)
{
    KASSERT(mutex_owned(softnet_lock));
    // Frees the packet on each early return; only aarp_answer is given it, through release.
    mbuf_chain m(aarp_checked(ifp, m0));
    if (!m)
        return;
    auto* packet = m->data_as<aarp_packet>();
    // Our own frames may come back to us. Without this, our own probe would look like another node
    // holding the address.
    if (memcmp(packet->sender_hardware, our_hardware(ifp), ETHER_ADDR_LEN) == 0)
        return;

    const uint16_t function = packet->function;
    at_addr sender = {.s_net = net_of(packet->sender_net), .s_node = packet->sender_node, .s_pad = 0};
    at_addr target = {.s_net = net_of(packet->target_net), .s_node = packet->target_node, .s_pad = 0};

    psref ref;
    atalk_ifaddr* aa = nullptr;
    if (target.s_net == ATADDR_ANYNET) {
        // Phase 1: the interface's phase 1 network stands for both.
        for (atalk_ifaddr* candidate : at_ifaddr)
            if (candidate->ifaddr.ifa_ifp == ifp && !(candidate->flags & AAF_PHASE2)) {
                aa = candidate;
                break;
            }
        if (aa)
            sender.s_net = target.s_net = aa->addr.sat_addr.s_net;
    } else {
        const sockaddr_at wanted = at_sockaddr(target.s_net, 0);
        aa = at_ifawithnet(&wanted, ifp);
    }
    if (!aa)
        return;
    ifa_acquire(&aa->ifaddr, &ref);
    const at_addr ours = aa->addr.sat_addr;
    auto same = [](const at_addr& a, const at_addr& b) { return a.s_net == b.s_net && a.s_node == b.s_node; };
    // Declared after ifa_acquire, so that the returns above, which hold no reference, release
    // none.
    struct release_ref {
        atalk_ifaddr* aa;
        psref* ref;
        ~release_ref() { ifa_release(&aa->ifaddr, ref); }
    } releasing{aa, &ref};

    if (same(sender, ours)) {
        if (aa->flags & AAF_PROBING) {
            // Someone else has the address we are trying: at_ifinit moves on.
            callout_stop(&aa->probe_timer);
            wakeup(aa);
            return;
        }
        // A probe for our settled address goes on to be answered, which is how the address is
        // defended.
        if (function != AARPOP_PROBE) {
            log(LOG_ERR, "aarp: duplicate AT address!! %s\n", ether_sprintf(packet->sender_hardware));
            return;
        }
    }

    mbuf* held = nullptr;
    bool known;
    {
        spl_guard raised(IPL_NET);
        aarp_entry* entry = aarptab_look(sender);
        known = entry != nullptr;
        if (entry && function == AARPOP_PROBE) {
            // The prober may have the address.
            aarptfree(entry);
            return;
        }
        // Only requests and responses aimed at us make entries; other traffic merely updates those
        // that exist.
        if (!entry && same(target, ours) && function != AARPOP_PROBE)
            entry = aarptnew(sender);
        if (entry) {
            memcpy(entry->enaddr, packet->sender_hardware, ETHER_ADDR_LEN);
            entry->flags |= AARP_COMPLETE;
            held = std::exchange(entry->hold, nullptr);
        }
    }
    // Sent after the level has dropped and the entry is complete, so an aarpresolve for this
    // address now succeeds at once instead of holding the packet again.
    if (held) {
        const sockaddr_at to = at_sockaddr(sender.s_net, sender.s_node);
        (void)ifp->if_output(ifp, held, reinterpret_cast<const sockaddr*>(&to), nullptr);
    }
    if (known && !same(target, ours))
        return;

    if (function == AARPOP_RESPONSE || !same(target, ours))
        return;
    if (aa->flags & AAF_PROBING) {
        // Someone asks for the address we are trying, so another node has it: at_ifinit moves on, unanswered.
        if (function == AARPOP_REQUEST) {
            callout_stop(&aa->probe_timer);
            wakeup(aa);
        }
        return;
    }
    aarp_answer(ifp, m.release(), packet, aa);
}
