// IPv6 neighbour discovery's side of the neighbour engine (RFC 4861): the interfaces' facts, resolution for
// output, the cache updates that received messages make, the routes of neighbours, the requests, the
// option parser, and the timers of address lifetimes and reachable times.
#include "netinet6/nd6.h"

#include "abi/errno.h"
#include "abi/icmp6.h"
#include "abi/if_ether.h"
#include "abi/route.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/sched/workqueue.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sync/rwlock.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/nd.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/scope6_var.h"

// Seconds between runs of nd6_timer_work. It is multiplied by hz at each rearming, so a new value
// takes effect from the next run on.
int nd6_prune = 1;
// Seconds a randomised reachable time stays in use. nd6_slowtimo takes 3600 off at a time, so the
// real interval rounds up to whole hours: 5000 counts down to 1400, then to -2200, and the value
// is drawn again after two hours.
int nd6_recalc_reachtm_interval = 7200;
int nd6_maxndopt = 10;
// When set, nd6_rtrequest points the route to one of our own addresses at lo0ifp, so traffic to
// ourselves does not go out on the link.
int nd6_useloopback = 1;
int nd6_debug = 0;

constexpr int ND6_SLOWTIMER_SECONDS = 3600;
constexpr int RTM_LLINFO_UPD = 19;        // a route's link-layer information is to be announced again
constexpr size_t ND6_GATEWAY_ROOM = 128;  // a link-level gateway, with room to grow
constexpr int ND6_RTREQUEST_LINE = 932;   // where the failure to form one is reported from
constexpr size_t GATEWAY_TEXT_SIZE = 160; // a gateway printed for the log
constexpr uint8_t IFT_ARCNET = 0x23, IFT_GIF = 0x83, IFT_IEEE1394 = 0x90, IFT_GENERIC_TUNNEL = 0xf0;

// In the lock order below in6_ifaddr_lock and above the link-layer tables and their entries. The neighbour
// cache itself is guarded by those table and entry locks under softnet_lock, so no path takes it today.
static rwlock nd6_lock;

static callout nd6_timer_ch, nd6_slowtimo_ch;
static workqueue* nd6_timer_wq;
// The one work item of nd6_timer. The callout is armed again by the work function itself, after
// the item has left the queue, so the item is never queued twice.
static work nd6_timer_wk;

// Engine callbacks.

static bool nd6_nud_enabled(ifnet* ifp)
{
    // An interface without IPv6 data counts as having unreachability detection off.
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    return info && info->flags & ND6_IFF_PERFORMNUD;
}

static unsigned nd6_llinfo_reachable(ifnet* ifp)
{
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    // The per-interface value is the randomised one, not basereachable; the protocol default
    // stands in when the interface has no IPv6 data.
    return info ? info->reachable : ND6_REACHABLE_TIME;
}

static unsigned nd6_llinfo_retrans(ifnet* ifp)
{
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    return info ? info->retrans : ND6_RETRANS_TIMER;
}

static const sockaddr* nd6_llinfo_holdsrc(llentry* lle, sockaddr* buffer)
{
    const mbuf* m = lle->la_hold;
    // The source can only be read when the first mbuf holds the whole IPv6 header. With nothing
    // held, or a shorter first mbuf, there is no source to suggest and the result is null.
    if (!m || m->len <= int(sizeof(ip6_hdr)))
        return nullptr;
    in6_addr source;
    memcpy(&source, m->data + offsetof(ip6_hdr, ip6_src), sizeof source);
    const sockaddr_in6 sin6 = sin6_of(source);
    // The parameter is typed as a plain sockaddr, but a whole sockaddr_in6 is written, so the
    // caller's buffer must have room for one.
    memcpy(buffer, &sin6, sizeof sin6);
    return buffer;
}

static void nd6_llinfo_output(ifnet* ifp, bool unicast, const sockaddr* source, llentry* lle)
{
    in6_addr target;
    memcpy(&target, lle->r_l3addr.addr6, sizeof target);
    const in6_addr* from = source ? &reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr : nullptr;
    // A solicitation can go to the neighbour itself only while its link-layer address is known. In
    // every other case no destination is passed to nd6_ns_output, and the entry stays locked
    // throughout the call.
    if (!(unicast && lle->la_flags & LLE_VALID)) {
        nd6_ns_output(ifp, nullptr, target, from, nullptr);
        return;
    }
    // Sent to the neighbour itself, the solicitation is resolved through this very entry: it is let go
    // for the send, and held by a reference meanwhile.
    in6_addr held_source;
    if (from) {
        held_source = *from;
        from = &held_source;
    }
    llentry_ref(lle);
    lle_unlock(lle);
    nd6_ns_output(ifp, &target, target, from, nullptr);
    // The caller handed over a write-locked entry and gets one back. Dropping the reference also
    // gives up the lock, which is why it is taken a second time afterwards.
    lle_wlock(lle);
    llentry_unref_locked(lle);
    lle_wlock(lle);
}

// Resolution or probing of a neighbour has failed. The held packet, if there is one, is used up
// here: freed after a failed probe, or turned into an address-unreachable error otherwise. Either
// way its source, when known, goes into the RTM_MISS message for routing socket listeners.
static void nd6_llinfo_missed(ifnet* ifp, const llentry* lle, nd_missed_type, mbuf* held)
{
    in6_addr target;
    memcpy(&target, lle->r_l3addr.addr6, sizeof target);
    in6_addr source{};
    bool have_source = false;
    if (held) {
        // A neighbour in the probe state had been resolved before, so no ICMPv6 error is sent for
        // it; the packet serves only to name the source in the message.
        if (lle->ln_state == ND_LLINFO_PROBE) {
            if (held->len > int(sizeof(ip6_hdr))) {
                memcpy(&source, held->data + offsetof(ip6_hdr, ip6_src), sizeof source);
                have_source = true;
            }
            m_freem(held);
        } else {
            // The held packet carries its zones embedded; the error needs them cleared first.
            if (held->len >= int(sizeof(ip6_hdr))) {
                auto* header = held->data_as<ip6_hdr>();
                in6_clearscope(header->ip6_src);
                in6_clearscope(header->ip6_dst);
            }
            icmp6_error2(held, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0, ifp, &source);
            // The source starts out as the unspecified address, so if it is still that after the
            // call there is none to report.
            have_source = !IN6_IS_ADDR_UNSPECIFIED(source);
        }
    }
    const sockaddr_in6 dst = sin6_of(target), src = sin6_of(source);
    rt_clonedmsg(RTM_MISS, have_source ? reinterpret_cast<const sockaddr*>(&src) : nullptr,
                 reinterpret_cast<const sockaddr*>(&dst), nullptr, ifp);
}

// Called with the entry locked; both ways out give the lock up, and the second gives up the entry
// too.
static void nd6_free(llentry* lle, bool gc)
{
    // A host keeps a stale router entry through garbage collection, because ln_router would be
    // lost with it. The entry is put on the expiry timer instead of being freed. A forwarding node
    // makes no such exception.
    if (!ip6_forwarding && lle->ln_router && lle->ln_state == ND_LLINFO_STALE && gc) {
        nd_set_timer(lle, ND_TIMER_EXPIRE);
        lle_unlock(lle);
        return;
    }
    in6_addr address;
    memcpy(&address, lle->r_l3addr.addr6, sizeof address);
    // Everything the message needs is read before llentry_free, since the entry must not be
    // touched after it.
    const bool valid = lle->la_flags & LLE_VALID;
    ifnet* ifp = lle->lle_tbl->llt_ifp;
    // An entry that never got a link-layer address and is not being collected goes without a
    // message; nobody was told of a usable neighbour.
    if (valid || gc) {
        const sockaddr_in6 dst = sin6_of(address);
        rt_clonedmsg(RTM_DELETE, nullptr, reinterpret_cast<const sockaddr*>(&dst),
                     valid ? lle->ll_addr : nullptr, ifp);
    }
    llentry_free(lle);
}

// What the shared neighbour engine needs to know about IPv6. The table is not const because
// nd6_tunable hands out pointers into it. Reachable and retransmission times come from callbacks
// instead, since they differ from one interface to the next.
static nd_domain nd6_nd_domain = {
    .nd_family = AF_INET6,
    .nd_delay = 5,
    .nd_mmaxtries = 3,
    .nd_umaxtries = 3,
    .nd_retransmultiple = 3,
    .nd_maxretrans = 60000,
    .nd_maxnudhint = 0,
    .nd_maxqueuelen = 1,
    .nd_nud_enabled = nd6_nud_enabled,
    .nd_reachable = nd6_llinfo_reachable,
    .nd_retrans = nd6_llinfo_retrans,
    .nd_holdsrc = nd6_llinfo_holdsrc,
    .nd_output = nd6_llinfo_output,
    .nd_missed = nd6_llinfo_missed,
    .nd_free = nd6_free,
    .nd_down = 0,
};

// Returns the live field, not a copy, so a write through the pointer changes the engine's
// behaviour at once. Null means the name is not one of these settings, and callers must check for
// it.
int* nd6_tunable(int which)
{
    switch (which) {
    case ICMPV6CTL_ND6_DELAY:
        return &nd6_nd_domain.nd_delay;
    case ICMPV6CTL_ND6_UMAXTRIES:
        return &nd6_nd_domain.nd_umaxtries;
    case ICMPV6CTL_ND6_MMAXTRIES:
        return &nd6_nd_domain.nd_mmaxtries;
    case ICMPV6CTL_ND6_MAXNUDHINT:
        return &nd6_nd_domain.nd_maxnudhint;
    case ICMPV6CTL_ND6_MAXQLEN:
        return &nd6_nd_domain.nd_maxqueuelen;
    default:
        return nullptr;
    }
}

// Interfaces.

nd6_interface_info* nd6_ifinfo(const ifnet* ifp)
{
    // Null for an interface that has no IPv6 data, so each user here tests the result or falls
    // back to a default.
    const in6_interface_data* data = in6_ifdata(ifp);
    return data ? data->nd_ifinfo : nullptr;
}

uint32_t nd6_compute_reachable(uint32_t base)
{
    // Spreads the reachable time around the base so that nodes do not probe in step (RFC 4861,
    // section 6.3.2). A base of 30000 has 29 units of 1024: the fixed part is 512 * 29 = 14848 and
    // the random part is a multiple of 1024 from 0 to 29696, so the result lies between 14848 and
    // 44544. A base below 1024 gives 0.
    return 512 * (base >> 10) + (cprng_fast32() & base & ~uint32_t{0x3ff});
}

nd6_interface_info* nd6_ifattach(ifnet* ifp)
{
    // May sleep. The memory comes zeroed, so recalctm starts at 0 and the first run of
    // nd6_slowtimo already draws a new reachable time. The caller owns the record until it passes
    // it to nd6_ifdetach.
    auto* info = static_cast<nd6_interface_info*>(kmem_zalloc(sizeof(nd6_interface_info), KM_SLEEP));
    info->chlim = ND6_DEFAULT_HOPLIMIT;
    info->basereachable = ND6_REACHABLE_TIME;
    info->reachable = nd6_compute_reachable(info->basereachable);
    info->retrans = ND6_RETRANS_TIMER;
    // Loopback gets an automatic link-local address whatever the global setting says; a bridge
    // does not, and other types follow ip6_auto_linklocal.
    const bool automatic = ifp->if_flags & IFF_LOOPBACK || (ifp->if_type != IFT_BRIDGE && ip6_auto_linklocal);
    info->flags = ND6_IFF_PERFORMNUD | (automatic ? ND6_IFF_AUTO_LINKLOCAL : 0);
    return info;
}

void nd6_ifdetach(ifnet* ifp, nd6_interface_info* info)
{
    // Addresses go first, then the neighbour entries, and the record last: the engine callbacks
    // read it through nd6_ifinfo for as long as entries exist.
    if_purgeaddrs(ifp, AF_INET6, in6_purgeaddr);
    nd6_purge(ifp);
    kmem_free(info, sizeof *info);
}

void nd6_purge(ifnet* ifp)
{
    if (in6_interface_data* data = in6_ifdata(ifp))
        lltable_purge_entries(data->neighbours);
}

// Tells whether the link type keeps neighbour entries; nd6_rtrequest leaves network routes on
// other types alone.
bool nd6_need_cache(const ifnet* ifp)
{
    switch (ifp->if_type) {
    case IFT_ETHER:
    case IFT_PPP:
    case IFT_ARCNET:
    case IFT_GIF:
    case IFT_IEEE1394:
    case IFT_GENERIC_TUNNEL:
    case IFT_CARP:
        return true;
    default:
        return false;
    }
}

// Entries.

static lltable* table_of(const ifnet* ifp)
{
    const in6_interface_data* data = in6_ifdata(ifp);
    return data ? data->neighbours : nullptr;
}

// A found entry comes back locked, for writing when `exclusive` is set and shared otherwise, and
// the caller must unlock it. Null means no entry, or an interface without a table. The address
// must have its zone embedded, as the table's keys do.
llentry* nd6_lookup(const in6_addr& address, const ifnet* ifp, bool exclusive)
{
    lltable* llt = table_of(ifp);
    if (!llt)
        return nullptr;
    const sockaddr_in6 sin6 = sin6_of(address);
    return lla_lookup(llt, exclusive ? LLE_EXCLUSIVE : 0, reinterpret_cast<const sockaddr*>(&sin6));
}

static llentry* nd6_create(const in6_addr& address, const ifnet* ifp)
{
    lltable* llt = table_of(ifp);
    if (!llt)
        return nullptr;
    const sockaddr_in6 sin6 = sin6_of(address);
    // The new entry is returned write-locked and without a link-layer address, so nobody else can
    // see it half set up before the caller has given it a state.
    llentry* lle = lla_create(llt, LLE_EXCLUSIVE, reinterpret_cast<const sockaddr*>(&sin6));
    if (lle)
        lle->ln_state = ND_LLINFO_NOSTATE;
    return lle;
}

static void trim_cache(const ifnet* ifp, const llentry* exempt)
{
    // The exempt entry is normally the one just added; without the exemption a full table could
    // drop it again at once.
    nd_trim(table_of(ifp), ip6_neighborgcthresh, exempt);
}

// Decides whether an address is on the interface's link, cheapest test first: zone of a link-local
// address, far end of a point-to-point address, existing cache entry, and last a connected route.
// nd6_resolve relies on it before it creates an entry.
bool nd6_is_addr_neighbor(const sockaddr_in6* address, ifnet* ifp)
{
    // Link-local addresses need no route lookup. The zone carried by the address is recovered into
    // sin6_scope_id and compared with the zone this interface has for the bare address; the answer
    // is final either way.
    if (IN6_IS_ADDR_LINKLOCAL(address->sin6_addr)) {
        sockaddr_in6 copy = *address;
        if (sa6_recoverscope(&copy) != 0)
            return false;
        in6_addr linklocal = copy.sin6_addr;
        uint32_t zone;
        in6_clearscope(linklocal);
        if (in6_setscope(linklocal, ifp, &zone) != 0)
            return false;
        return copy.sin6_scope_id == zone;
    }
    {
        pserialize_read_guard read;
        if (ifaddr* ifa = ifa_ifwithdstaddr(reinterpret_cast<const sockaddr*>(address));
            ifa && ifa->ifa_ifp == ifp)
            return true;
    }
    // Only the existence of the entry matters, so the shared lock is given back straight away.
    if (llentry* lle = nd6_lookup(address->sin6_addr, ifp, false)) {
        lle_unlock(lle);
        return true;
    }
    rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(address), 0);
    if (!rt)
        return false;
    bool neighbour = false;
    if (rt->rt_flags & RTF_CONNECTED) {
        const ifnet* out = rt->rt_ifp;
        // The route may name a different interface on the same link: another member of the same
        // bridge, the carrier of a CARP interface, a CARP interface on this one, or two CARP
        // interfaces sharing one carrier.
        neighbour = out == ifp || (out->if_bridge && out->if_bridge == ifp->if_bridge) ||
                    (out->if_type == IFT_CARP && out->if_carp == ifp) ||
                    (ifp->if_type == IFT_CARP && ifp->if_carp == out) ||
                    (out->if_type == IFT_CARP && ifp->if_type == IFT_CARP && out->if_carp == ifp->if_carp);
    }
    rt_unref(rt);
    return neighbour;
}

// Output.

int nd6_resolve(ifnet* ifp, const rtentry* rt, mbuf* m, const sockaddr* dst, uint8_t* lladdr, size_t size)
{
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    if (!info || info->flags & ND6_IFF_IFDISABLED) {
        m_freem(m);
        return ENETDOWN;
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(dst);
    const size_t length = min<size_t>(size, ifp->if_addrlen);
    if (m->flags & MF_MCAST || IN6_IS_ADDR_MULTICAST(sin6->sin6_addr)) {
        // 33:33 and the group's last 32 bits (RFC 2464, section 7).
        if (size < ETHER_ADDR_LEN) {
            m_freem(m);
            return EINVAL;
        }
        // Multicast needs no neighbour entry, as the address is computed: a group whose last four
        // bytes are ff 00 12 34 maps to 33 33 ff 00 12 34.
        lladdr[0] = lladdr[1] = 0x33;
        memcpy(lladdr + 2, &sin6->sin6_addr.s6_addr[12], 4);
        return 0;
    }
    // The common case, a reachable neighbour, is served under the shared lock so that senders do
    // not wait for each other. Anything else needs the state machine, which changes the entry, so
    // it is looked up again for writing.
    if (llentry* lle = nd6_lookup(sin6->sin6_addr, ifp, false)) {
        if (lle->la_flags & LLE_VALID && lle->ln_state == ND_LLINFO_REACHABLE) {
            memcpy(lladdr, lle->ll_addr, length);
            lle_unlock(lle);
            return 0;
        }
        lle_unlock(lle);
    }
    // The entry may have changed or vanished between the two lookups, so nothing learnt under the
    // shared lock is used here. The write-locked entry and the packet pass to nd_resolve.
    if (llentry* lle = nd6_lookup(sin6->sin6_addr, ifp, true))
        return nd_resolve(lle, rt, m, lladdr, size);
    // Entries are made only for addresses on the link; otherwise a wrong route could fill the
    // table with neighbours that never answer.
    if (!nd6_is_addr_neighbor(sin6, ifp)) {
        m_freem(m);
        return ENETDOWN;
    }
    llentry* lle = nd6_create(sin6->sin6_addr, ifp);
    if (!lle) {
        if (nd6_debug) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, sin6->sin6_addr.s6_addr);
            log(LOG_DEBUG, "%s: can't allocate llinfo for %s (ln=%p, rt=%p)\n", "nd6_resolve", text, nullptr,
                static_cast<const void*>(rt));
        }
        m_freem(m);
        return ENOBUFS;
    }
    const int error = nd_resolve(lle, rt, m, lladdr, size);
    trim_cache(ifp, lle);
    return error;
}

void nd6_llinfo_release_pkts(llentry* lle, ifnet* ifp)
{
    // The queue is detached and its count cleared while the lock is still held, so no other thread
    // can send or free the same packets.
    mbuf* held = std::exchange(lle->la_hold, nullptr);
    lle->la_numheld = 0;
    in6_addr address;
    memcpy(&address, lle->r_l3addr.addr6, sizeof address);
    // Output resolves the destination through this same entry, so sending with its lock held would
    // deadlock. The reference keeps the entry in being while it is unlocked.
    llentry_ref(lle);
    lle_unlock(lle);
    const sockaddr_in6 dst = sin6_of(address);
    while (held) {
        mbuf* next = held->nextpkt;
        // Each packet goes out on its own, so it is cut from the chain first; the next one was
        // saved because the sent packet may be gone afterwards.
        held->nextpkt = nullptr;
        (void)ip6_if_output(ifp, ifp, held, &dst, nullptr);
        held = next;
    }
    lle_wlock(lle);
    llentry_unref_locked(lle);
    lle_wlock(lle);
}

// Learns from a received message that `source` is a neighbour, perhaps with its link-layer
// address. Seeing the address does not prove that the neighbour can be reached, so a new or
// changed address makes the entry stale, not reachable. `lladdr` may be null when the message
// carried none.
void nd6_cache_lladdr(ifnet* ifp, const in6_addr& source, const uint8_t* lladdr, int length, int type,
                      int code)
{
    if (IN6_IS_ADDR_UNSPECIFIED(source))
        return;
    bool created = false;
    llentry* lle = nd6_lookup(source, ifp, true);
    if (!lle) {
        lle = nd6_create(source, ifp);
        if (!lle)
            return;
        created = true;
    }
    // An entry configured by hand is not overridden by what the network says.
    if (lle->la_flags & LLE_STATIC) {
        lle_unlock(lle);
        return;
    }
    const bool had = lle->la_flags & LLE_VALID;
    const bool given = lladdr != nullptr;
    // Bounded by the interface's address length and by the entry's room: a length of 14 on an
    // interface with six-byte addresses copies 6 bytes.
    const size_t count = min<size_t>(size_t(length), min<size_t>(ifp->if_addrlen, LLE_ADDR_SIZE));
    // Must be worked out before the copy below, which overwrites the old address.
    const bool changed = had && given && memcmp(lle->ll_addr, lladdr, count) != 0;
    if (given) {
        memcpy(lle->ll_addr, lladdr, count);
        lle->la_flags |= LLE_VALID;
    }
    const sockaddr_in6 dst = sin6_of(source);
    // A new entry with an address is an addition. An old entry that gains its first address or
    // gets a different one is a change. The same address again, or none, leaves both state and
    // timer as they were, so a reachable neighbour stays reachable.
    int message = RTM_NOTHING;
    if (created && given)
        message = RTM_ADD;
    else if (!created && ((given && !had) || changed))
        message = RTM_CHANGE;
    if (created && !given)
        lle->ln_state = ND_LLINFO_NOSTATE;
    else if (message != RTM_NOTHING) {
        lle->ln_state = ND_LLINFO_STALE;
        // Address, state and timer are in place before the held packets are released; sent
        // earlier, they would find the neighbour unresolved and be queued again.
        nd_set_timer(lle, ND_TIMER_GC);
        if (lle->la_hold)
            nd6_llinfo_release_pkts(lle, ifp);
        rt_clonedmsg(message, nullptr, reinterpret_cast<const sockaddr*>(&dst), lle->ll_addr, ifp);
    }
    switch (type) {
    // A solicitation may come from a host or a router, so it only gives a new entry its starting
    // value and leaves a known router marked.
    case ND_NEIGHBOR_SOLICIT:
        if (created)
            lle->ln_router = 0;
        break;
    // Only hosts solicit routers, so the sender loses its router mark even if the entry is old.
    case ND_ROUTER_SOLICIT:
        lle->ln_router = 0;
        break;
    case ND_ROUTER_ADVERT:
        // The sender is marked as a router once a link-layer address is known for it, from this
        // message or from before.
        if ((!created && (had || given)) || (created && given))
            lle->ln_router = 1;
        break;
    case ND_REDIRECT:
        // Code 1 marks the target as a router. With other codes, an entry that already existed
        // keeps its mark.
        if (code == 1)
            lle->ln_router = 1;
        else if (created)
            lle->ln_router = 0;
        break;
    default:
        break;
    }
    lle_unlock(lle);
    if (created)
        trim_cache(ifp, lle);
}

void nd6_nud_hint(rtentry* rt)
{
    if (!rt || !rt->rt_ifp)
        return;
    const auto* dst = reinterpret_cast<const sockaddr_in6*>(rt_getkey(rt));
    nd_nud_hint(nd6_lookup(dst->sin6_addr, rt->rt_ifp, true));
}

// Reacts to changes of routes to neighbours. An added route gets a link-level gateway for its
// interface, a route to one of our own addresses is turned towards loopback, and a proxied address
// has its solicited-node group joined on add and left on delete.
void nd6_rtrequest(int request, rtentry* rt, const rt_addrinfo* info)
{
    ifnet* ifp = rt->rt_ifp;
    if (request == RTM_LLINFO_UPD) {
        if (!info || !info->rti_ifa)
            return;
        in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
        if (const int error = in6_setscope(all_nodes, ifp, nullptr); error != 0) {
            log(LOG_ERR, "%s: failed to set scope %s (errno=%d)\n", "nd6_rtrequest", ifp->if_xname, error);
            return;
        }
        const in6_ifaddr* ia = ifatoia6(info->rti_ifa);
        // An unsolicited advertisement to all nodes makes neighbours refresh their caches. For an
        // anycast address the override flag stays clear, because several nodes may answer for it
        // and none should displace another (RFC 4861, section 7.2.4).
        nd6_na_output(ifp, all_nodes, ia6_addr(ia), ia->ia6_flags & IN6_IFF_ANYCAST ? 0 : ND_NA_FLAG_OVERRIDE,
                      true, nullptr);
        return;
    }
    // A route through a gateway keeps the gateway's address; the neighbour to resolve is the
    // gateway, not this destination.
    if (rt->rt_flags & RTF_GATEWAY)
        return;
    if (!(rt->rt_flags & RTF_HOST) && !nd6_need_cache(ifp))
        return;
    const auto* dst = reinterpret_cast<const sockaddr_in6*>(rt_getkey(rt));
    // Undoes the join made below when the proxy route was added. Without it the interface would go
    // on listening for a group that nobody here answers for.
    if (request == RTM_DELETE && rt->rt_flags & RTF_PROXY && ifp->if_flags & IFF_MULTICAST) {
        in6_addr solicited = in6_solicited_node(dst->sin6_addr);
        if (in6_setscope(solicited, ifp, nullptr) == 0)
            in6_lookup_and_delete_multi(solicited, ifp);
        return;
    }
    if (request != RTM_ADD)
        return;
    if (rt->rt_flags & (RTF_LOCAL | RTF_CONNECTED)) {
        // Our own address and the network of one are reached on the link of the address itself, even when
        // the route to our own has been put on the loopback interface.
        const ifnet* link_ifp = rt->rt_ifa ? rt->rt_ifa->ifa_ifp : ifp;
        // Aligned bytes instead of a plain sockaddr_dl, since the interface name and link address
        // can run past the declared structure.
        alignas(sockaddr_dl) uint8_t room[ND6_GATEWAY_ROOM];
        const auto* link = sockaddr_dl_init(
            reinterpret_cast<sockaddr_dl*>(room), sizeof room, link_ifp->if_index, link_ifp->if_type, nullptr,
            uint8_t(strnlen(link_ifp->if_xname, IFNAMSIZ)), nullptr, link_ifp->if_addrlen);
        if (!link) {
            printf("%s.%d: sockaddr_dl_init(, %zu, ) failed on %s\n", "nd6_rtrequest", ND6_RTREQUEST_LINE,
                   sizeof room, ifp->if_xname);
            return;
        }
        if (rt_setgate(rt, reinterpret_cast<const sockaddr*>(link)) != 0 || !rt->rt_gateway) {
            log(LOG_ERR, "%s: rt_setgate failed on %s\n", "nd6_rtrequest", ifp->if_xname);
            return;
        }
        // A connected network route only needs the link-level gateway; what follows is about
        // single neighbours.
        if (rt->rt_flags & RTF_CONNECTED)
            return;
    }
    if (!(ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK))) {
        auto* gateway = reinterpret_cast<sockaddr_dl*>(rt->rt_gateway);
        // The gateway is written to below, so it must be a link-level address and long enough for
        // the name and address lengths it claims.
        if (!gateway || gateway->sdl_family != AF_LINK ||
            gateway->sdl_len < sockaddr_dl_measure(gateway->sdl_nlen, gateway->sdl_alen)) {
            char text[GATEWAY_TEXT_SIZE];
            sockaddr_format(rt->rt_gateway, text, sizeof text);
            log(LOG_DEBUG, "nd6_rtrequest: bad gateway value: %s\n", text);
            return;
        }
        gateway->sdl_type = ifp->if_type;
        gateway->sdl_index = ifp->if_index;
    }
    if (rt->rt_flags & RTF_LOCAL)
        return; // rt_ifa_addlocal has put it on the loopback interface already
    bool own = false;
    {
        pserialize_read_guard read;
        if (in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, dst->sin6_addr)) {
            own = true;
            // The route should use the matching address as its source, unless the request asked
            // for its ifa to be left alone.
            if (!(info && info->rti_flags & RTF_DONTCHANGEIFA))
                rt_replace_ifa(rt, &ia->ia_ifa);
            if (nd6_useloopback && lo0ifp)
                rt->rt_ifp = lo0ifp;
        }
    }
    // Solicitations for the proxied address are sent to its solicited-node group, so they would
    // not arrive unless this interface joined it. Our own addresses are left out here.
    if (!own && rt->rt_flags & RTF_PROXY && ifp->if_flags & IFF_MULTICAST) {
        in6_addr solicited = in6_solicited_node(dst->sin6_addr);
        int error = 0;
        if (in6_setscope(solicited, ifp, nullptr) == 0 && !in6_addmulti(solicited, ifp, &error, 0) &&
            nd6_debug)
            log(LOG_ERR, "%s: %s: failed to join %s (errno=%d)\n", "nd6_rtrequest", ifp->if_xname,
                "the solicited-node group", error);
    }
    trim_cache(ifp, nullptr);
}

// Flags of an interface.

// The first IPv6 address of the interface after `from`, or from the front when it is null. In a read section.
static ifaddr* next_inet6(ifnet* ifp, ifaddr* from)
{
    ifaddr* ifa = from ? ifp->if_addrlist.next(from) : ifp->if_addrlist.first();
    while (ifa && ifa->ifa_addr->sa_family != AF_INET6)
        ifa = ifp->if_addrlist.next(ifa);
    return ifa;
}

// Stopping detection may wait for a timer that is running, which no read section may do: each address is held
// while the section is left for it. One that has left the list meanwhile has no place to go on from, so the
// walk starts again at the front; an address stopped and marked twice comes to no harm.
static void stop_detection(ifnet* ifp)
{
    ifaddr* held = nullptr;
    psref ref;
    for (;;) {
        ifaddr* ifa;
        {
            pserialize_read_guard read;
            ifa = next_inet6(ifp, held && ifp->if_addrlist.contains(held) ? held : nullptr);
            // The old hold is given up only after its successor has been read from it, and the new
            // one is taken before the read section ends. One psref can therefore serve both in
            // turn.
            ifa_release(held, &ref);
            if (ifa)
                ifa_acquire(ifa, &ref);
        }
        if (!ifa)
            return;
        nd6_dad_stop(ifa);
        // Marked tentative again, so the address has to pass detection anew once the interface is
        // enabled.
        ifatoia6(ifa)->ia6_flags |= IN6_IFF_TENTATIVE;
        held = ifa;
    }
}

// Applies a new flag word and the actions its changes call for. The word replaces the old one
// entirely, so callers pass all the flags they want kept: passing ND6_IFF_AUTO_LINKLOCAL alone
// also turns off ND6_IFF_PERFORMNUD.
void nd6_setifflags(ifnet* ifp, uint32_t flags)
{
    nd6_interface_info* info = nd6_ifinfo(ifp);
    if (!info)
        return;
    const uint32_t old = info->flags;
    if (flags & ND6_IFF_IFDISABLED && !(old & ND6_IFF_IFDISABLED)) {
        // Set before detection is stopped, so that nd6_resolve already refuses packets while the
        // addresses are being walked.
        info->flags |= ND6_IFF_IFDISABLED;
        stop_detection(ifp);
    } else if (!(flags & ND6_IFF_IFDISABLED) && old & ND6_IFF_IFDISABLED) {
        bool duplicated = false;
        {
            pserialize_read_guard read;
            for (ifaddr* ifa : ifp->if_addrlist)
                if (ifa->ifa_addr->sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(ia6_addr(ifatoia6(ifa))) &&
                    ifatoia6(ifa)->ia6_flags & IN6_IFF_DUPLICATED)
                    duplicated = true;
        }
        if (duplicated) {
            log(LOG_ERR, "%s: Cannot enable an interface with a link-local address marked duplicate.\n",
                ifp->if_xname);
            // Put back into the requested word because the last line stores that word; the
            // interface stays disabled while the caller's other flags still take effect.
            flags |= ND6_IFF_IFDISABLED;
        } else {
            // Cleared before in6_if_up, which would otherwise run with the interface still marked
            // as disabled.
            info->flags &= ~ND6_IFF_IFDISABLED;
            if (ifp->if_flags & IFF_UP)
                in6_if_up(ifp);
        }
    }
    if (flags & ND6_IFF_AUTO_LINKLOCAL) {
        if (!(old & ND6_IFF_AUTO_LINKLOCAL)) {
            info->flags |= ND6_IFF_AUTO_LINKLOCAL;
            in6_ifattach(ifp, nullptr);
        } else if (!(info->flags & ND6_IFF_IFDISABLED) && ifp->if_flags & IFF_UP) {
            // The flag was on already, so an address is attached only if there is no link-local
            // one. The reference serves just for this test and is released at once.
            psref ref;
            if (in6_ifaddr* ll = in6ifa_ifpforlinklocal_psref(ifp, 0, &ref))
                ifa_release(&ll->ia_ifa, &ref);
            else
                in6_ifattach(ifp, nullptr);
        }
    }
    info->flags = flags;
}

// Requests.

static void fill_ifinfo(in6_ndireq* request, const nd6_interface_info* info)
{
    request->ndi = {};
    request->ndi.basereachable = info->basereachable;
    request->ndi.retrans = info->retrans;
    request->ndi.flags = info->flags;
    request->ndi.chlim = info->chlim;
    request->ndi.initialized = 1;
}

// Zero in any of the three means leave the present value alone. A reachable time is drawn again
// only when its base really changes, so setting the same base twice keeps the current random
// value.
static void store_times(nd6_interface_info* info, uint8_t chlim, uint32_t basereachable, uint32_t retrans)
{
    if (chlim)
        info->chlim = chlim;
    if (basereachable && basereachable != info->basereachable) {
        info->basereachable = basereachable;
        info->reachable = nd6_compute_reachable(basereachable);
    }
    if (retrans)
        info->retrans = retrans;
}

int nd6_ioctl(ioctl_word command, void* data, ifnet* ifp)
{
    nd6_interface_info* info = nd6_ifinfo(ifp);
    if (!info)
        return EAFNOSUPPORT;
    auto* ndi = static_cast<in6_ndireq*>(data);
    auto* brief = static_cast<in6_ndifreq_short*>(data);
    switch (command) {
    case SIOCGDRLST_IN6:
    case SIOCGPRLST_IN6:
    case SIOCSNDFLUSH_IN6:
    case SIOCSPFXFLUSH_IN6:
    case SIOCSRTRFLUSH_IN6:
        return 0; // no router or prefix lists are kept
    case SIOCSDEFIFACE_IN6:
        return ENOTSUP;
    case SIOCGDEFIFACE_IN6:
        static_cast<in6_ndifreq*>(data)->ifindex = 0;
        return 0;
    case OSIOCGIFINFO_IN6: {
        // The older request is shorter than the present one. The answer is built in a full
        // structure, with the interface name kept from the caller, and only the short length is
        // copied back, so nothing past the caller's buffer is written.
        in6_ndireq full;
        memcpy(&full, data, IFNAMSIZ);
        fill_ifinfo(&full, info);
        memcpy(data, &full, IN6_NDIREQ_SHORT_SIZE);
        return 0;
    }
    case SIOCGIFINFO_IN6:
        fill_ifinfo(ndi, info);
        return 0;
    case SIOCSIFINFO_IN6:
        store_times(info, ndi->ndi.chlim, ndi->ndi.basereachable, ndi->ndi.retrans);
        nd6_setifflags(ifp, ndi->ndi.flags);
        return 0;
    case SIOCSIFINFO_FLAGS:
        nd6_setifflags(ifp, ndi->ndi.flags);
        return 0;
    case SIOCGIFINFO_SHORT_IN6:
        brief->chlim = info->chlim;
        brief->basereachable = info->basereachable;
        brief->retrans = info->retrans;
        brief->flags = info->flags;
        return 0;
    case SIOCSIFINFO_SHORT_IN6:
        store_times(info, brief->chlim, brief->basereachable, brief->retrans);
        return 0;
    case SIOCSIFINFO_SHORT_FLAGS:
        nd6_setifflags(ifp, brief->flags);
        return 0;
    case SIOCGNBRINFO_IN6: {
        auto* nbi = static_cast<in6_nbrinfo*>(data);
        in6_addr address = nbi->addr;
        // Cache keys carry the zone inside the address, so it is embedded in a copy before the
        // lookup; the address in the request stays as it was given.
        TRY(in6_setscope(address, ifp, nullptr));
        llentry* lle = nd6_lookup(address, ifp, false);
        if (!lle)
            return EINVAL;
        nbi->asked = lle->la_asked;
        nbi->isrouter = lle->ln_router;
        nbi->state = lle->ln_state;
        // Expiry is kept in uptime and reported in wall-clock time: an entry expiring at uptime
        // 500, asked about at uptime 440 when the clock reads 100000, gives 100060. Zero means no
        // expiry is set.
        nbi->expire = lle->la_expire ? int32_t(lle->la_expire - time_uptime + time_second) : 0;
        lle_unlock(lle);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

int nd6_sysctl(int name, void* old, size_t* oldlen, const void* newp, size_t)
{
    (void)old;
    // These names are read-only here.
    if (newp)
        return EPERM;
    switch (name) {
    case ICMPV6CTL_ND6_DRLIST:
    case ICMPV6CTL_ND6_PRLIST:
        // No router or prefix lists are kept, so both read as empty: a length of 0 and nothing
        // written to `old`.
        if (oldlen)
            *oldlen = 0;
        return 0;
    case ICMPV6CTL_ND6_MAXQLEN:
        return 0;
    default:
        return ENOPROTOOPT;
    }
}

// Options.

void nd6_option_init(const void* start, int length, nd6_option_set* set)
{
    *set = {};
    // `search` is the next option to read and `last` is one past the final byte. An empty area is
    // marked done at once, so nd6_options returns 0 without reading anything. The set points into
    // the caller's packet and is valid only as long as those bytes are.
    set->search = static_cast<const nd_opt_hdr*>(start);
    set->last = reinterpret_cast<const nd_opt_hdr*>(static_cast<const uint8_t*>(start) + length);
    if (length == 0)
        set->done = true;
}

// Walks the options from nd6_option_init and files a pointer to each known type. Returns 0, or -1
// for a malformed option, in which case the set is emptied so that no option found earlier can be
// used by mistake.
int nd6_options(nd6_option_set* set)
{
    int count = 0;
    while (!set->done) {
        const auto* at = reinterpret_cast<const uint8_t*>(set->search);
        const auto* end = reinterpret_cast<const uint8_t*>(set->last);
        const auto invalid = [&] {
            *set = {};
            icmp6_statinc(icmp6_stat::nd_bad_option);
            return -1;
        };
        // The type and length bytes must both lie inside the area before either is read.
        if (at + 1 >= end)
            return invalid();
        const uint8_t type = at[0];
        // The length byte counts units of eight bytes, header included: 1 is 8 bytes and 4 is 32.
        // Zero is refused because the walk would never move on, and an option may not reach past
        // the end.
        const size_t length = size_t(at[1]) * 8;
        if (length == 0 || at + length > end)
            return invalid();
        const auto* option = reinterpret_cast<const nd_opt_hdr*>(at);
        switch (type) {
        case ND_OPT_SOURCE_LINKADDR:
        case ND_OPT_TARGET_LINKADDR:
        case ND_OPT_MTU:
        case ND_OPT_REDIRECTED_HEADER:
        case ND_OPT_NONCE:
            // The first of several equal options wins; later ones are ignored without failing the
            // message.
            if (set->by_type[type]) {
                if (nd6_debug)
                    log(LOG_INFO, "%s: duplicated ND6 option found (type=%d)\n", "nd6_options", type);
            } else
                set->by_type[type] = option;
            break;
        case ND_OPT_PREFIX_INFORMATION:
            if (!set->by_type[type])
                set->by_type[type] = option;
            // Prefix information may be repeated. The first and last are recorded, which bounds
            // the stretch of options a caller has to walk to see every prefix.
            set->last_prefix = option;
            break;
        // Unknown options are skipped, not refused, so that later extensions do not break older
        // receivers (RFC 4861, section 4.6).
        default:
            if (nd6_debug)
                log(LOG_DEBUG, "%s: nd6_options: unsupported option %d - option ignored\n", "nd6_options",
                    type);
            break;
        }
        set->search = reinterpret_cast<const nd_opt_hdr*>(at + length);
        if (at + length == end)
            set->done = true;
        // Bounds the work one message can cause. With a limit of 10 the eleventh option is still
        // filed, then the walk stops; that is no error, and the options found so far stay in use.
        if (++count > nd6_maxndopt) {
            icmp6_statinc(icmp6_stat::nd_too_many_options);
            if (nd6_debug)
                log(LOG_INFO, "%s: too many loop in nd opt\n", "nd6_options");
            break;
        }
    }
    return 0;
}

// Timers.

static void nd6_timer(void*) { workqueue_enqueue(nd6_timer_wq, &nd6_timer_wk, nullptr); }

// Runs in a worker thread, because removing an address takes locks that may sleep, which a callout
// may not do. The walk marks addresses deprecated or fit again on the spot and only collects the
// expired ones, which are removed after the read section has ended.
static void nd6_timer_work(work*, void*)
{
    callout_reset(&nd6_timer_ch, nd6_prune * hz, nd6_timer, nullptr);
    mutex_guard net(softnet_lock);
    in6_ifaddr* expired[32];
    psref refs[32];
    int count = 0;
    {
        pserialize_read_guard read;
        for (in6_ifaddr* ia : in6_ifaddr_list) {
            const in6_lifetime& lt = ia->ia6_lifetime;
            // With a preferred lifetime of 40 and a valid one of 100, the address is deprecated
            // once 41 seconds have passed, is still valid at 100 and counts as expired at 101.
            const int64_t elapsed = time_uptime - ia->ia6_updatetime;
            if (lt.vltime != ND6_INFINITE_LIFETIME && elapsed > int64_t(lt.vltime)) {
                // At most 32 addresses are removed in one run; the rest are still expired at the
                // next run and are collected then.
                if (count < 32) {
                    expired[count] = ia;
                    ifa_acquire(&ia->ia_ifa, &refs[count++]);
                }
            } else if (lt.pltime != ND6_INFINITE_LIFETIME && elapsed > int64_t(lt.pltime)) {
                if (!(ia->ia6_flags & IN6_IFF_DEPRECATED)) {
                    ia->ia6_flags |= IN6_IFF_DEPRECATED;
                    rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
                }
            } else if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
                ia->ia6_flags &= ~IN6_IFF_DEPRECATED;
                rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
            }
        }
    }
    for (int i = 0; i < count; i++) {
        ifnet* ifp = expired[i]->ia_ifa.ifa_ifp;
        // The plain reference is taken before the passive one is dropped, so the address is held
        // without a gap while the thread waits for the configuration lock.
        ifaref(&expired[i]->ia_ifa);
        ifa_release(&expired[i]->ia_ifa, &refs[i]);
        {
            mutex_guard config(ifp->if_ioctl_lock);
            // Checked under the configuration lock, since the interface may have been shut down or
            // the address already be on its way out since the list was walked.
            if (!if_is_deactivated(ifp) && !(expired[i]->ia_ifa.ifa_flags & IFA_REMOVING))
                in6_purgeaddr(&expired[i]->ia_ifa);
        }
        ifafree(&expired[i]->ia_ifa);
    }
}

// Draws a new reachable time for each interface now and then, even when its base has not changed
// (RFC 4861, section 6.3.4). With the default interval of 7200 this happens on every second hourly
// run.
static void nd6_slowtimo(void*)
{
    callout_reset(&nd6_slowtimo_ch, ND6_SLOWTIMER_SECONDS * hz, nd6_slowtimo, nullptr);
    mutex_guard net(softnet_lock);
    pserialize_read_guard read;
    for (ifnet* ifp : ifnet_pslist) {
        nd6_interface_info* info = nd6_ifinfo(ifp);
        if (!info || info->basereachable == 0)
            continue;
        info->recalctm -= ND6_SLOWTIMER_SECONDS;
        if (info->recalctm <= 0) {
            info->recalctm = nd6_recalc_reachtm_interval;
            info->reachable = nd6_compute_reachable(info->basereachable);
        }
    }
}

void nd6_init()
{
    nd_attach_domain(&nd6_nd_domain);
    nd6_nbr_init();
    rw_init(&nd6_lock);
    // Marked as needing no big lock, so the timer functions take softnet_lock themselves.
    callout_init(&nd6_timer_ch, CALLOUT_MPSAFE);
    callout_init(&nd6_slowtimo_ch, CALLOUT_MPSAFE);
    // The queue must exist before the address timer is armed below, since nd6_timer puts its work
    // on it. Without the queue no address would ever expire, so a failure stops the system.
    if (const int error = workqueue_create(&nd6_timer_wq, "nd6_timer", nd6_timer_work, nullptr, PRI_SOFTNET,
                                           IPL_SOFTNET, WQ_MPSAFE);
        error != 0)
        panic("%s: workqueue_create failed (%d)\n", "nd6_init", error);
    callout_reset(&nd6_slowtimo_ch, ND6_SLOWTIMER_SECONDS * hz, nd6_slowtimo, nullptr);
    // The first address check comes after one second; later ones follow nd6_prune.
    callout_reset(&nd6_timer_ch, hz, nd6_timer, nullptr);
}
