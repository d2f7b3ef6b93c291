// ARP for IPv4 over Ethernet (RFC 826) on the neighbour engine, with the announcements and the defence of
// our addresses of RFC 5227, static and proxy entries, and the tables' listing.
#include "abi/if_arp.h"

#include "abi/if_ether.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_llatbl.h"
#include "net/nd.h"
#include "net/net_stats.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/if_inarp.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Resolves IPv4 next hops to Ethernet addresses and answers requests for this host's own. Output
// enters at arpresolve, which finds or creates a table entry and hands it to nd_resolve; the
// neighbour engine calls back through arp_nd_domain to send requests. Received frames are queued,
// and arpintr runs in_arpinput on them under softnet_lock to learn the sender, release packets
// held for it and reply. Both paths share each interface's lltable with the routing socket and the
// sysctl listing. arp_init must run first: it creates the counters and the queue and installs the
// hooks.
constexpr uint32_t ARP_TABLE_BUCKETS = 32;
constexpr size_t ARP_PKTQ_MAXLEN = 50;
constexpr int ARP_DELAY_SECONDS = 5;
constexpr int ARP_TRIES = 3;
constexpr unsigned ARP_RETRANS_MS = 1000;
constexpr int ARP_MAXRETRANS_MS = 60000;
constexpr int ARP_HELD_PACKETS = 1;
constexpr int ARP_DOWN_SECONDS = 20;
constexpr int DEFEND_INTERVAL_SECONDS = 10; // RFC 5227
// Counts the announcement sent at once by arp_ifinit, so the fast timer is left with ANNOUNCE_NUM
// - 1, that is one.
constexpr int ANNOUNCE_NUM = 2;
constexpr int ANNOUNCE_INTERVAL_TICKS = 2 * 5; // two seconds of the fast timer
// Addresses that can wait for a repeat at the same time; one configured while every slot is taken
// gets just its first announcement.
constexpr size_t PENDING_ANNOUNCEMENTS = 16;

int arp_reachable = 30;
int arp_log_movements = 1;
int arp_log_wrong_iface = 1;
int arp_proxyall = 0;
int arp_neighborgcthresh = 2048;

percpu* arpstat_percpu;
// Filled by arpintr_input and emptied by arpintr, so that ARP input runs under softnet_lock and
// not in the context that received the frame.
static pktqueue* arp_pktq;

void arp_statinc(int counter) { netstat_inc(arpstat_percpu, counter); }

static const sockaddr_in* as_sin(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa); }

static sockaddr_in sin_of(in_addr address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    return sin;
}

// Null while the interface has no IPv4 data. Each caller has to check: arpresolve frees the packet
// and returns ENXIO, in_arpinput drops the message, lla_rt_output returns EAFNOSUPPORT.
static lltable* table_of(ifnet* ifp)
{
    const in_interface_data* data = in_ifdata(ifp);
    return data ? data->neighbours : nullptr;
}

// Null until the interface has a link address; arprequest_to then sends nothing and in_arpinput
// ignores the message.
static const uint8_t* our_lladdr(const ifnet* ifp) { return ifp->if_sadl ? CLLADDR(ifp->if_sadl) : nullptr; }

// The table's methods.

static llentry* in_lltable_find(lltable* llt, in_addr_t address)
{
    sockaddr_in key = sin_of(in_addr{address});
    // The hash method takes an entry, not an address, so a throwaway one carrying just the address
    // picks the bucket. Entries marked LLE_DELETED are passed over even while they are still
    // linked there.
    llentry probe{};
    probe.r_l3addr.addr4 = key.sin_addr;
    return llt->lle_head[llt->llt_hash(&probe, llt->llt_hsize)].find(
        [&](llentry* lle) { return lle_inet_addr(lle) == address && !(lle->la_flags & LLE_DELETED); });
}

static llentry* in_lltable_lookup(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    return llentry_lock_found(in_lltable_find(llt, as_sin(l3addr)->sin_addr.s_addr), flags);
}

// The new entry has its IPv4 address but no link address: ll_addr means nothing until arp_learn or
// lla_rt_output fills it and sets LLE_VALID.
static llentry* in_lltable_alloc(lltable* llt, unsigned, const sockaddr* l3addr)
{
    llentry* lle = llentry_new(llt, llentry_destroy);
    if (!lle) {
        arp_statinc(ARP_STAT_ALLOCFAIL);
        return nullptr;
    }
    lle->r_l3addr.addr4 = as_sin(l3addr)->sin_addr;
    return lle;
}

static int in_lltable_delete(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    llentry* lle;
    {
        // The table lock is needed just for the search. The entry comes back exclusively locked,
        // which keeps it ours after the table lock is dropped at the end of this block.
        rw_guard tables(lltable_rwlock, RW_READER);
        lle = in_lltable_lookup(llt, LLE_EXCLUSIVE, l3addr);
    }
    if (!lle)
        return ENOENT;
    // Entries for the interface's own addresses go only when the caller passes LLE_IFADDR.
    // lla_rt_output passes 0, so a delete request from the routing socket gets EPERM for them.
    if (lle->la_flags & LLE_IFADDR && !(flags & LLE_IFADDR)) {
        lle_unlock(lle);
        return EPERM;
    }
    // The entry is passed on still locked; unlike the EPERM path, this one must not unlock it.
    llentry_free(lle);
    return 0;
}

static bool in_lltable_match_prefix(const sockaddr* prefix, const sockaddr* mask, unsigned flags,
                                    const llentry* lle)
{
    const in_addr_t m = as_sin(mask)->sin_addr.s_addr;
    return (lle_inet_addr(lle) & m) == (as_sin(prefix)->sin_addr.s_addr & m) &&
           (!(lle->la_flags & LLE_IFADDR) || flags & LLE_IFADDR);
}

// `sa` must have room for a whole sockaddr_in.
static void in_lltable_fill_sa(const llentry* lle, sockaddr* sa)
{
    const sockaddr_in sin = sin_of(lle->r_l3addr.addr4);
    memcpy(sa, &sin, sizeof sin);
}

void* arp_domifattach(ifnet* ifp)
{
    lltable* llt = lltable_allocate_htbl(ARP_TABLE_BUCKETS);
    llt->llt_af = AF_INET;
    llt->llt_ifp = ifp;
    llt->llt_lookup = in_lltable_lookup;
    llt->llt_alloc_entry = in_lltable_alloc;
    llt->llt_delete = in_lltable_delete;
    llt->llt_match_prefix = in_lltable_match_prefix;
    llt->llt_fill_sa_entry = in_lltable_fill_sa;
    // Linking comes last, since it makes the table visible to walks over all tables, which may
    // call any of the methods set above.
    lltable_link(llt);
    return llt;
}

void arp_domifdetach(ifnet*, void* data)
{
    // Input, the fast timer and the listing hold the same lock, so none of them is in the middle
    // of using the table when it is freed.
    mutex_guard net(softnet_lock);
    lltable_free(static_cast<lltable*>(data));
}

// Sending.

static mbuf* arp_message(ifnet* ifp, uint16_t op, const in_addr* sip, const in_addr* tip, const uint8_t* sha,
                         const uint8_t* tha)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return nullptr;
    m->len = m->pkthdr.len = sizeof(ether_arp);
    m_align(m, sizeof(ether_arp));
    auto* message = m->data_as<ether_arp>();
    // Clearing the message first leaves the target's link address zero when `tha` is null, as in a
    // request, where that address is the very thing asked for.
    memset(message, 0, sizeof *message);
    store<be16>(message->arp_hrd, ARPHRD_ETHER);
    store<be16>(message->arp_pro, ETHERTYPE_IP);
    message->arp_hln = ETHER_ADDR_LEN;
    message->arp_pln = sizeof(in_addr);
    store<be16>(message->arp_op, op);
    memcpy(message->arp_sha, sha, ETHER_ADDR_LEN);
    memcpy(message->arp_spa, sip, sizeof(in_addr));
    if (tha)
        memcpy(message->arp_tha, tha, ETHER_ADDR_LEN);
    memcpy(message->arp_tpa, tip, sizeof(in_addr));
    (void)ifp;
    return m;
}

// Broadcast, unless `to` names the one link address it is for.
static void arp_send(ifnet* ifp, mbuf* m, const uint8_t* to)
{
    sockaddr_buffer dst{};
    if (to) {
        // A complete Ethernet header for ether_output, for a request that is not broadcast.
        dst.head.sa_family = AF_UNSPEC;
        dst.head.sa_len = SOCKADDR_HEAD_SIZE + sizeof(ether_header);
        ether_header eh{};
        memcpy(eh.ether_dhost, to, ETHER_ADDR_LEN);
        store<be16>(&eh.ether_type, ETHERTYPE_ARP);
        memcpy(dst.head.sa_data, &eh, sizeof eh);
    } else {
        dst.head.sa_family = AF_ARP;
        dst.head.sa_len = sizeof(sockaddr);
    }
    arp_statinc(ARP_STAT_SNDTOTAL);
    (void)ifp->if_output(ifp, m, &dst.head, nullptr);
}

static void arprequest_to(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr,
                          const uint8_t* to)
{
    if (ifp->if_flags & IFF_NOARP || !enaddr)
        return;
    mbuf* m = arp_message(ifp, ARPOP_REQUEST, sip, tip, enaddr, nullptr);
    if (!m)
        return;
    // With no `to`, arp_send names no link address, so this flag is what marks the frame as a
    // broadcast.
    m->flags |= to ? 0 : MF_BCAST;
    arp_statinc(ARP_STAT_SNDREQUEST);
    arp_send(ifp, m, to);
}

void arprequest(ifnet* ifp, const in_addr* sip, const in_addr* tip, const uint8_t* enaddr)
{
    arprequest_to(ifp, sip, tip, enaddr, nullptr);
}

void arpannounce(ifnet* ifp, ifaddr* ifa, const uint8_t* enaddr)
{
    const in_ifaddr* ia = ifatoia(ifa);
    if (ia_addr_of(ia) == 0)
        return; // a host without an address yet claims none
    // Sender and target are the same address, which makes the request gratuitous: hosts that
    // already know the address update their entry for it.
    const in_addr address = ia->ia_addr.sin_addr;
    arprequest(ifp, &address, &address, enaddr);
}

// Announcements are repeated (RFC 5227, section 2.3) by the fast timer.
namespace {
// Holds an index and an address, not pointers, because the interface or the address may go before
// the timer fires; arp_fasttimo looks both up again. A slot with `remaining` 0 is free. Both users
// of the array hold softnet_lock.
struct pending_announcement {
    unsigned ifindex;
    in_addr address;
    int ticks_left;
    int remaining;
};
} // namespace
static pending_announcement pending[PENDING_ANNOUNCEMENTS];

// From the driver's init-address request, which runs without softnet_lock.
void arp_ifinit(ifnet* ifp, ifaddr* ifa)
{
    if (ifa->ifa_addr->sa_family != AF_INET)
        return;
    mutex_guard net(softnet_lock);
    ifa->ifa_rtrequest = arp_rtrequest;
    arpannounce(ifp, ifa, our_lladdr(ifp));
    const in_ifaddr* ia = ifatoia(ifa);
    if (ia_addr_of(ia) == 0)
        return;
    for (pending_announcement& p : pending)
        if (p.remaining == 0) {
            p = {ifp->if_index, ia->ia_addr.sin_addr, ANNOUNCE_INTERVAL_TICKS, ANNOUNCE_NUM - 1};
            break;
        }
}

void arp_fasttimo()
{
    mutex_guard net(softnet_lock);
    for (pending_announcement& p : pending) {
        // The countdown runs only in slots in use. A new slot starts at 10 ticks: nine calls lower
        // it to 1 and move on, the tenth reaches 0 and sends. At five ticks a second that is two
        // seconds after arp_ifinit.
        if (p.remaining == 0 || --p.ticks_left > 0)
            continue;
        p.remaining--;
        p.ticks_left = ANNOUNCE_INTERVAL_TICKS;
        // Keeps the interface and address found below from being freed until the announcement has
        // been sent; it is entered afresh for each slot that is due.
        pserialize_read_guard reading;
        ifnet* ifp = if_byindex(p.ifindex);
        in_ifaddr* ia = ifp ? in_get_ia_on_iface(p.address, ifp) : nullptr;
        if (!ia) {
            p.remaining = 0; // the address went meanwhile
            continue;
        }
        arpannounce(ifp, &ia->ia_ifa, our_lladdr(ifp));
    }
}

// A route to a network going away takes the neighbours learnt on it.
void arp_rtrequest(int request, rtentry* rt, const rt_addrinfo*)
{
    // Only a network route with a mask and no gateway covers neighbours on the link. Host, local
    // and gateway routes are left out, so deleting one of them does not empty the table.
    if (request != RTM_DELETE || rt->rt_flags & (RTF_GATEWAY | RTF_HOST | RTF_LOCAL) || !rt_mask(rt))
        return;
    if (rt_getkey(rt)->sa_family != AF_INET)
        return;
    // With flags 0, in_lltable_match_prefix skips the entries of our own addresses, so those stay.
    lltable_prefix_free(AF_INET, rt_getkey(rt), rt_mask(rt), 0);
}

// The neighbour engine's side of ARP.

static bool arp_nud_enabled(ifnet*) { return true; }
static unsigned arp_reachable_ms(ifnet*) { return unsigned(arp_reachable) * 1000; }
static unsigned arp_retrans_ms(ifnet*) { return ARP_RETRANS_MS; }

// Reads the source of the first packet waiting on the entry. The IP header must lie whole in the
// first mbuf; if it does not, or nothing waits, null makes arp_output choose the interface's first
// address. `buffer` must hold a sockaddr_in.
static const sockaddr* arp_holdsrc(llentry* lle, sockaddr* buffer)
{
    const mbuf* m = lle->la_hold;
    if (!m || m->len < int(sizeof(struct ip)))
        return nullptr;
    const auto* header = m->data_as<const struct ip>();
    const sockaddr_in sin = sin_of(header->ip_src);
    memcpy(buffer, &sin, sizeof sin);
    return buffer;
}

static void arp_output(ifnet* ifp, bool unicast, const sockaddr* source, llentry* lle)
{
    const uint8_t* enaddr = our_lladdr(ifp);
    in_addr from{0};
    // From the held packet's source when that is ours on this interface, else the interface's first.
    if (source && in_get_ia_on_iface(as_sin(source)->sin_addr, ifp))
        from = as_sin(source)->sin_addr;
    else if (in_ifaddr* ia = in_get_ia_from_ifp(ifp))
        from = ia->ia_addr.sin_addr;
    const in_addr target = lle->r_l3addr.addr4;
    // A unicast request needs a link address already learnt. Without LLE_VALID ll_addr is
    // meaningless, so the request is broadcast even if the engine asked for unicast.
    arprequest_to(ifp, &from, &target, enaddr, unicast && lle->la_flags & LLE_VALID ? lle->ll_addr : nullptr);
}

// The engine gives up the held packet here, and this function must free it; it is counted as
// dropped only if there was one.
static void arp_missed(ifnet*, const llentry*, nd_missed_type, mbuf* held)
{
    if (held)
        arp_statinc(ARP_STAT_DFRDROPPED);
    m_freem(held);
}

static void arp_free(llentry* lle, bool) { llentry_free(lle); }

// Attached by arp_init. The engine reads its timings and limits here and calls back through these
// functions to learn a source, send a request or give up an entry.
static const nd_domain arp_nd_domain = {
    .nd_family = AF_INET,
    .nd_delay = ARP_DELAY_SECONDS,
    .nd_mmaxtries = ARP_TRIES,
    .nd_umaxtries = ARP_TRIES,
    .nd_retransmultiple = 1,
    .nd_maxretrans = ARP_MAXRETRANS_MS,
    .nd_maxnudhint = 0,
    .nd_maxqueuelen = ARP_HELD_PACKETS,
    .nd_nud_enabled = arp_nud_enabled,
    .nd_reachable = arp_reachable_ms,
    .nd_retrans = arp_retrans_ms,
    .nd_holdsrc = arp_holdsrc,
    .nd_output = arp_output,
    .nd_missed = arp_missed,
    .nd_free = arp_free,
    .nd_down = ARP_DOWN_SECONDS,
};

// Ethernet's resolution of a next hop.
int arpresolve(ifnet* ifp, const rtentry* rt, mbuf* m, const sockaddr* destination, uint8_t* desten,
               size_t size)
{
    // On every error path in this function the packet is freed before returning, so the caller
    // must not touch it; on 0 it still belongs to the caller.
    if (size < ETHER_ADDR_LEN) {
        m_freem(m);
        return EINVAL;
    }
    if (m->flags & MF_BCAST) {
        memcpy(desten, etherbroadcastaddr, ETHER_ADDR_LEN);
        return 0;
    }
    const in_addr_t address = as_sin(destination)->sin_addr.s_addr;
    if (m->flags & MF_MCAST || IN_MULTICAST(ntohl(address))) {
        // 01:00:5e and the group's low 23 bits (RFC 1112).
        const in_addr_t host = ntohl(address);
        const uint8_t mapped[ETHER_ADDR_LEN] = {
            0x01, 0x00, 0x5e, uint8_t(host >> 16 & 0x7f), uint8_t(host >> 8), uint8_t(host)};
        memcpy(desten, mapped, ETHER_ADDR_LEN);
        return 0;
    }
    // Comes after the broadcast and multicast cases, which need no resolution and therefore still
    // work on an interface without ARP.
    if (ifp->if_flags & IFF_NOARP) {
        m_freem(m);
        return ENXIO;
    }
    lltable* llt = table_of(ifp);
    if (!llt) {
        m_freem(m);
        return ENXIO;
    }
    // The entry is locked exclusively because nd_resolve may change its state or queue the packet
    // on it. That call also takes over the lock: nothing here unlocks the entry afterwards.
    llentry* lle = lla_lookup(llt, LLE_EXCLUSIVE, destination);
    const bool created = !lle;
    if (created) {
        lle = lla_create(llt, 0, destination);
        if (!lle) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    if (!(lle->la_flags & LLE_VALID))
        arp_statinc(ARP_STAT_DFRTOTAL);
    const int error = nd_resolve(lle, rt, m, desten, size);
    // Only a new entry can push the table past its bound, so trimming is skipped when the entry
    // already existed.
    if (created)
        nd_trim(llt, arp_neighborgcthresh, lle);
    return error;
}

// Input.

// Somebody else uses our address (RFC 5227, section 2.4): say so, and defend it at most every ten seconds.
static void arp_conflict(ifnet* ifp, in_ifaddr* ia, const uint8_t* sha)
{
    static time_t last_defence;
    // Three characters for each byte: two digits and a colon, the last colon's place taken by the
    // terminating zero, 18 for six bytes.
    char address[INET_ADDRSTRLEN], link[3 * ETHER_ADDR_LEN];
    in_print(address, sizeof address, reinterpret_cast<const uint8_t*>(&ia->ia_addr.sin_addr));
    link_address_print(link, sizeof link, sha, ETHER_ADDR_LEN);
    log(LOG_ERR, "%.*s: duplicate IP address %s sent from link address %s\n", int(IFNAMSIZ), ifp->if_xname,
        address, link);
    arp_statinc(ARP_STAT_RCVLOCALSPA);
    // Every conflict is logged and counted, but the announcement is rationed. After one at uptime
    // 100, a conflict at 104 is only logged, and one at 110 is answered again.
    if (time_uptime - last_defence >= DEFEND_INTERVAL_SECONDS) {
        last_defence = time_uptime;
        arpannounce(ifp, &ia->ia_ifa, our_lladdr(ifp));
    }
}

// Learns (or refreshes) the sender's link address; returns the packets that waited for it.
static mbuf* arp_learn(ifnet* ifp, llentry* lle, const uint8_t* sha, const in_addr& spa)
{
    char address[INET_ADDRSTRLEN], link[3 * ETHER_ADDR_LEN];
    // An entry without LLE_VALID has no earlier address to compare, so a first answer is not
    // reported as a move.
    const bool changed = lle->la_flags & LLE_VALID && memcmp(lle->ll_addr, sha, ETHER_ADDR_LEN) != 0;
    if (changed) {
        in_print(address, sizeof address, reinterpret_cast<const uint8_t*>(&spa));
        link_address_print(link, sizeof link, sha, ETHER_ADDR_LEN);
        if (lle->la_flags & LLE_STATIC) {
            arp_statinc(ARP_STAT_RCVOVERPERM);
            log(LOG_ERR, "%.*s: arp: %s attempts to modify permanent entry for %s\n", int(IFNAMSIZ),
                ifp->if_xname, link, address);
            return nullptr;
        }
        arp_statinc(ARP_STAT_RCVOVER);
        if (arp_log_movements)
            log(LOG_INFO, "%.*s: arp info overwritten for %s by %s\n", int(IFNAMSIZ), ifp->if_xname, address,
                link);
    }
    // A static entry confirmed by its own address also stops here: messages from the network
    // neither rewrite it nor alter its state.
    if (lle->la_flags & LLE_STATIC)
        return nullptr;
    memcpy(lle->ll_addr, sha, ETHER_ADDR_LEN);
    lle->la_flags |= LLE_VALID;
    // The caller holds the entry's lock, and must release it before passing the returned packets
    // to send_held.
    return nd_confirm(lle);
}

// Each packet is unlinked before it is sent, because if_output takes it over and its nextpkt may
// not be read afterwards. The entry must be unlocked: output comes back to arpresolve, which locks
// the same entry.
static void send_held(ifnet* ifp, mbuf* held, in_addr spa)
{
    const sockaddr_in dst = sin_of(spa);
    while (mbuf* m = held) {
        held = m->nextpkt;
        m->nextpkt = nullptr;
        arp_statinc(ARP_STAT_DFRSENT);
        (void)ifp->if_output(ifp, m, reinterpret_cast<const sockaddr*>(&dst), nullptr);
    }
}

void in_arpinput(mbuf* m)
{
    // Takes ownership of the packet, so the many early returns below need no m_freem.
    mbuf_chain frame(m);
    arp_statinc(ARP_STAT_RCVTOTAL);
    // The receiving interface may have gone while the packet sat in the queue; it is then dropped.
    const held_interface held(m->pkthdr.rcvif);
    ifnet* const ifp = held.ifp;
    if (!ifp)
        return;

    // Everything is copied out bytewise: the message may lie anywhere.
    if (m->pkthdr.len < int(sizeof(arphdr))) {
        arp_statinc(ARP_STAT_RCVBADLEN);
        return;
    }
    uint8_t head[sizeof(arphdr)];
    m_copydata(m, 0, sizeof head, head);
    // The fixed header is eight bytes: hardware type at 0, protocol at 2, the two address lengths
    // at 4 and 5, operation at 6.
    const uint16_t hardware = load<be16>(head), protocol = load<be16>(head + 2), op = load<be16>(head + 6);
    const uint8_t hln = head[4], pln = head[5];
    if (hardware != ARPHRD_ETHER || protocol != ETHERTYPE_IP) {
        arp_statinc(ARP_STAT_RCVBADPROTO);
        return;
    }
    // The lengths must be 6 and 4 before the message may be read as an ether_arp, whose address
    // fields lie at fixed offsets.
    if (hln != ETHER_ADDR_LEN || pln != sizeof(in_addr) || m->pkthdr.len < int(sizeof(ether_arp))) {
        arp_statinc(ARP_STAT_RCVBADLEN);
        return;
    }
    ether_arp message;
    m_copydata(m, 0, sizeof message, &message);
    if (op == ARPOP_REQUEST)
        arp_statinc(ARP_STAT_RCVREQUEST);
    else if (op == ARPOP_REPLY)
        arp_statinc(ARP_STAT_RCVREPLY);
    else
        return;

    const uint8_t* enaddr = our_lladdr(ifp);
    if (!enaddr || ifp->if_flags & IFF_NOARP)
        return;
    // Our own frame, heard back. It must be dropped before the conflict check, which would
    // otherwise take our announcements for another host's claim.
    if (memcmp(message.arp_sha, enaddr, ETHER_ADDR_LEN) == 0) {
        arp_statinc(ARP_STAT_RCVLOCALSHA);
        return;
    }
    // No station sends from a group address, the broadcast one included (RFC 1812, 3.3.2): learnt, it
    // would send a neighbour's datagrams to a group.
    if (ETHER_IS_MULTICAST(message.arp_sha)) {
        arp_statinc(ARP_STAT_RCVBCASTSHA);
        return;
    }
    in_addr spa, tpa;
    memcpy(&spa, message.arp_spa, sizeof spa);
    memcpy(&tpa, message.arp_tpa, sizeof tpa);

    // A conflicting message is dropped before anything is learnt from it, so our own address does
    // not enter the table with another host's link address.
    in_ifaddr* claimed = in_get_ia_on_iface(spa, ifp);
    // Virtual hosts of one CARP group share their addresses: that is no conflict.
    if (claimed && spa.s_addr != 0 && ifp->if_type != IFT_CARP) {
        arp_conflict(ifp, claimed, message.arp_sha);
        return;
    }
    if (tpa.s_addr == 0) {
        arp_statinc(ARP_STAT_RCVZEROTPA);
        return;
    }
    in_ifaddr* target = in_get_ia_on_iface(tpa, ifp);
    if (target && ia_addr_of(target) == 0)
        target = nullptr;
    lltable* llt = table_of(ifp);
    if (!llt)
        return;

    // A probe (sender 0.0.0.0) teaches nothing; anything else updates what we know of the sender, and
    // creates an entry when it is talking to us (RFC 826's merge).
    if (spa.s_addr == 0)
        arp_statinc(ARP_STAT_RCVZEROSPA);
    else {
        const sockaddr_in sender = sin_of(spa);
        const sockaddr* key = reinterpret_cast<const sockaddr*>(&sender);
        llentry* lle = lla_lookup(llt, LLE_EXCLUSIVE, key);
        // Messages between other hosts refresh an entry we already have but do not create one;
        // that keeps overheard broadcasts from filling the table.
        const bool created = !lle && target;
        if (created)
            lle = lla_create(llt, 0, key);
        if (lle) {
            mbuf* held = arp_learn(ifp, lle, message.arp_sha, spa);
            // Unlocked before sending, since the held packets go through arpresolve again and need
            // this same lock.
            lle_unlock(lle);
            send_held(ifp, held, spa);
            if (created)
                nd_trim(llt, arp_neighborgcthresh, lle);
        }
    }

    if (op != ARPOP_REQUEST)
        return;
    // A CARP interface answers for its addresses only as its virtual host may.
    uint32_t carp_count = 0;
    if (target && ifp->if_type == IFT_CARP && !carp_iamatch(target, message.arp_sha, &carp_count, 0))
        return;
    // We answer for our own addresses, and for those with a proxy entry with the link address it publishes.
    uint8_t published[ETHER_ADDR_LEN];
    // Our own link address, unless a proxy entry below names another.
    const uint8_t* answer = enaddr;
    if (!target) {
        const sockaddr_in asked = sin_of(tpa);
        llentry* proxy = lla_lookup(llt, 0, reinterpret_cast<const sockaddr*>(&asked));
        // LLE_PUB marks an entry as one to answer for, and LLE_VALID says that it has a link
        // address to give. An ordinary neighbour's entry is not published and gets no reply from
        // us.
        const bool ours = proxy && proxy->la_flags & LLE_PUB && proxy->la_flags & LLE_VALID;
        // Copied out while the entry is locked, since it may change or go once it is unlocked and
        // before the reply is built.
        if (ours)
            memcpy(published, proxy->ll_addr, ETHER_ADDR_LEN);
        if (proxy)
            lle_unlock(proxy);
        if (!ours)
            return;
        answer = published;
    }
    // The roles are swapped: the address asked for becomes the sender, and the asker becomes the
    // target. The reply goes to the asker's link address alone.
    mbuf* reply = arp_message(ifp, ARPOP_REPLY, &tpa, &spa, answer, message.arp_sha);
    if (!reply)
        return;
    arp_statinc(ARP_STAT_SNDREPLY);
    arp_send(ifp, reply, message.arp_sha);
}

static void arpintr(void*)
{
    mutex_guard net(softnet_lock);
    while (mbuf* m = pktq_dequeue(arp_pktq))
        in_arpinput(m);
}

void arpintr_input(mbuf* m)
{
    // A refused packet still belongs to us and must be freed here.
    if (!pktq_enqueue(arp_pktq, m, 0))
        m_freem(m);
}

// Gives back memory by dropping the packets that wait on entries; the entries themselves stay.
void arp_drainstub()
{
    bool taken;
    if (!softnet_lock_for_drain(&taken))
        return;
    (void)lltable_walk(
        AF_INET,
        [](lltable*, llentry* lle, void*) {
            lle_wlock(lle);
            lltable_drop_entry_queue(lle);
            lle_unlock(lle);
            return 0;
        },
        nullptr);
    // The lock may already have been held when the drain was called; it is released only if this
    // call took it.
    if (taken)
        mutex_exit(softnet_lock);
}

// Static and proxy entries, from the routing socket.
int lla_rt_output(const rt_msghdr* request, const rt_addrinfo* info)
{
    const sockaddr* dst = info->rti_info[RTAX_DST];
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    if (!dst || !gateway || dst->sa_family != AF_INET || dst->sa_len != sizeof(sockaddr_in) ||
        gateway->sa_family != AF_LINK)
        return EINVAL;
    const auto* sdl = reinterpret_cast<const sockaddr_dl*>(gateway);
    // The first test makes sure that the two length fields lie inside the address before the
    // second reads them to work out the size it must have.
    if (gateway->sa_len < offsetof(sockaddr_dl, sdl_data) ||
        size_t(gateway->sa_len) < sockaddr_dl_measure(sdl->sdl_nlen, sdl->sdl_alen))
        return EINVAL;
    ifnet* ifp = if_byindex(sdl->sdl_index);
    if (!ifp)
        return EINVAL;
    lltable* llt = table_of(ifp);
    if (!llt)
        return EAFNOSUPPORT;

    switch (request->rtm_type) {
    case RTM_ADD: {
        // The link address must have exactly the interface's length, as that many bytes are copied
        // into the entry below.
        if (sdl->sdl_alen != ifp->if_addrlen)
            return EINVAL;
        llentry* lle = lla_create(llt, 0, dst);
        if (!lle)
            return ENOMEM;
        if (lle->la_flags & LLE_IFADDR) {
            lle_unlock(lle);
            return EEXIST;
        }
        memcpy(lle->ll_addr, CLLADDR(sdl), sdl->sdl_alen);
        lle->la_flags |= LLE_VALID;
        // LLE_PUB is what makes in_arpinput answer requests for this address with the link address
        // stored here.
        if (request->rtm_flags & RTF_PROXY)
            lle->la_flags |= LLE_PUB;
        if (request->rtm_flags & RTF_STATIC) {
            lle->la_flags |= LLE_STATIC;
            lle->ln_state = ND_LLINFO_NOSTATE;
            // A static entry must not expire. A pending timer holds a reference to the entry, and
            // as the stopped timer will never run to drop it, the count is lowered here.
            if (callout_pending(&lle->lle_timer)) {
                callout_stop(&lle->lle_timer);
                lle->lle_refcnt--;
            }
        }
        // Packets may have been waiting for this address before the entry was set by hand; they
        // are sent once the lock is released.
        mbuf* held = nd_confirm(lle);
        lle_unlock(lle);
        send_held(ifp, held, as_sin(dst)->sin_addr);
        return 0;
    }
    case RTM_DELETE:
        return lla_delete(llt, 0, dst);
    default:
        return EOPNOTSUPP;
    }
}

void arp_init()
{
    // The counters, the domain and the queue come before the registrations and hooks that let
    // packets in, because the handlers use them at once.
    arpstat_percpu = netstat_alloc(ARP_NSTATS);
    nd_attach_domain(&arp_nd_domain);
    arp_pktq = pktq_create(ARP_PKTQ_MAXLEN, arpintr, nullptr);
    pktq_register_family(AF_ARP, arp_pktq);
    ether_hook.arpresolve = arpresolve;
    ether_hook.arp_ifinit = arp_ifinit;
}

// net.inet.arp.table: what `arp -a` shows.
int sysctl_arp_table(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.is_write())
        return EPERM;
    size_t count;
    {
        mutex_guard net(softnet_lock);
        count = lltable_count(AF_INET);
    }
    // A size query gets an estimate with room for growth before the real call: 10 entries are
    // reported as 10 + 2 + 4 = 16.
    if (!rq.oldp) {
        *rq.oldlenp = (count + count / 4 + 4) * sizeof(arp_table_entry);
        return 0;
    }
    // Bounded by the caller's buffer as well as by the count. Room for less than one entry gives
    // 0, and then nothing is allocated or copied.
    const size_t capacity = min(count + 4, *rq.oldlenp / sizeof(arp_table_entry));
    auto* entries =
        capacity ? static_cast<arp_table_entry*>(kmem_zalloc(capacity * sizeof(arp_table_entry), KM_SLEEP))
                 : nullptr;
    struct gathering {
        arp_table_entry* entries;
        size_t capacity, filled;
    } g{entries, capacity, 0};
    {
        // Entries are gathered into kernel memory under softnet_lock and copied to the caller only
        // after this block, so that a slow or failing copy does not hold up the network code.
        sysctl_unlocked unlocked;
        mutex_guard net(softnet_lock);
        (void)lltable_walk(
            AF_INET,
            [](lltable* llt, llentry* lle, void* arg) {
                auto* g = static_cast<gathering*>(arg);
                // The table may have grown since it was counted. Entries beyond the capacity are
                // skipped, while the walk itself runs on to its end.
                if (g->filled == g->capacity)
                    return 0;
                arp_table_entry& e = g->entries[g->filled++];
                e.address = lle->r_l3addr.addr4;
                e.ifindex = llt->llt_ifp->if_index;
                e.flags = lle->la_flags;
                e.state = lle->ln_state;
                e.asked = lle->la_asked;
                // Otherwise lladdr keeps the zeros from kmem_zalloc, and the missing LLE_VALID in
                // `flags` says that it is not an address.
                if (lle->la_flags & LLE_VALID)
                    memcpy(e.lladdr, lle->ll_addr, ETHER_ADDR_LEN);
                e.expire = lle->la_expire;
                return 0;
            },
            &g);
    }
    sysctl_output out(rq);
    int error = 0;
    for (size_t i = 0; i < g.filled && !error; i++)
        error = out.put(&entries[i], sizeof(arp_table_entry));
    // The size must be the one allocated, from `capacity`, not the number of entries filled.
    if (entries)
        kmem_free(entries, capacity * sizeof(arp_table_entry));
    *rq.oldlenp = out.written();
    return error;
}
