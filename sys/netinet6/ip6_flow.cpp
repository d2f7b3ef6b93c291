// The flow cache of forwarding: recent (source, destination, flow word) triples with their route, through
// which Ethernet input sends later packets of a flow straight to the outgoing interface.
//
// ip6flow_lock guards the table, the list and every entry; softnet_lock, where both are taken, comes first.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/sched/priority.h"
#include "kern/sched/workqueue.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/route.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"

// Remembers the routes of forwarded IPv6 flows so that later packets skip the full input path.
// ip6_forward() passes a copy of a packet it has sent to ip6flow_create(), which enters or
// refreshes the flow. ip6flow_fastforward(), hooked into Ethernet input, looks the flow up and
// sends the packet, leaving to the slow path what needs an error or a closer look. Entries sit
// both in a hash bucket and on one list. ip6flow_slowtimo() queues work that frees expired entries
// and moves the counts of the others into the statistics. The lock and the table exist only once
// ip6flow_init() has run.
constexpr unsigned FLOW_LIFETIME = 10; // slow ticks without use

// bucket_prev holds the address of the pointer that leads here, a table slot or the previous
// entry's bucket_next, so unlinking needs no case for the first in a bucket. flow is the header's
// first word in network order, compared whole.
struct ip6_flow_entry {
    ip6_flow_entry *list_next, *list_prev;
    ip6_flow_entry *bucket_next, **bucket_prev;
    size_t bucket;
    in6_addr dst, src;
    route ro;
    uint32_t flow;
    // uses, dropped and forwarded count since the last fold(). last_uses keeps the count of the
    // period before, so a busy flow does not look idle just after a tick.
    uint64_t uses, last_uses, dropped, forwarded;
    unsigned expire;
};

static pool ip6flow_pool{};
static mutex ip6flow_lock{};
static ip6_flow_entry** ip6flowtable;
static ip6_flow_entry *ip6flowlist, *ip6flow_tail;
static int ip6flow_inuse;
static uint64_t ip6flow_reported; // what the flow count in the statistics says
static workqueue* ip6flow_wq;
static work ip6flow_work{};
// 1 from the queueing of ip6flow_work until the work starts, so that it is not queued twice.
static volatile unsigned ip6flow_work_enqueued;

static size_t ip6flow_hash(const ip6_hdr* header)
{
    uint32_t words[8];
    memcpy(words, &header->ip6_src, sizeof words); // source then destination, wherever they lie
    const uint32_t s = words[0] + words[1] + words[2] + words[3];
    const uint32_t d = words[4] + words[5] + words[6] + words[7];
    uint32_t hash = header->ip6_flow;
    // Six rounds, k = 0, 6, ... 30. The modulo turns the shift for k = 0 from 32, undefined on a
    // 32-bit value, into 0.
    for (unsigned k = 0; k < 32; k += 6)
        hash += (s >> k) + (d >> ((32 - k) % 32));
    // The mask reaches every bucket only while ip6_hashsize is a power of two: 64 gives the mask
    // 63 and buckets 0 to 63.
    return hash & (unsigned(ip6_hashsize) - 1);
}

// Leaves ip6flow_inuse alone, so that a caller which links the entry again keeps the count right.
static void unlink(ip6_flow_entry* f)
{
    (f->list_prev ? f->list_prev->list_next : ip6flowlist) = f->list_next;
    (f->list_next ? f->list_next->list_prev : ip6flow_tail) = f->list_prev;
    *f->bucket_prev = f->bucket_next;
    if (f->bucket_next)
        f->bucket_next->bucket_prev = f->bucket_prev;
}

// Using a flow does not move its entry, so the tail is the one entered or refreshed longest ago,
// not the one idle longest.
static void link_at_head(ip6_flow_entry* f, size_t bucket)
{
    f->bucket = bucket;
    f->list_prev = nullptr;
    f->list_next = ip6flowlist;
    (ip6flowlist ? ip6flowlist->list_prev : ip6flow_tail) = f;
    ip6flowlist = f;
    f->bucket_prev = &ip6flowtable[bucket];
    f->bucket_next = ip6flowtable[bucket];
    if (f->bucket_next)
        f->bucket_next->bucket_prev = &f->bucket_next;
    ip6flowtable[bucket] = f;
}

// Packets sent from the cache are not counted by ip6_input() or ip6_forward(), so their counts are
// added here. The caller must then zero or discard the entry's counts, or they would be added
// twice.
static void ip6flow_addstats_rt(rtentry* rt, ip6_flow_entry* f)
{
    if (rt)
        rt->rt_use += f->uses;
    ip6_statadd(ip6_stat::received, f->uses);
    ip6_statadd(ip6_stat::cant_forward, f->dropped);
    ip6_statadd(ip6_stat::out_dropped, f->dropped);
    ip6_statadd(ip6_stat::forwarded, f->forwarded);
    ip6_statadd(ip6_stat::fast_forwarded, f->forwarded);
    // Adds only the change since the last call. Going from 5 flows to 3 adds 2^64 - 2, which
    // lowers the sum by 2.
    ip6_statadd(ip6_stat::fast_forward_flows, uint64_t(ip6flow_inuse) - ip6flow_reported); // modulo 2^64
    ip6flow_reported = uint64_t(ip6flow_inuse);
}

static void fold(ip6_flow_entry* f)
{
    rtentry* rt = rtcache_validate(&f->ro);
    ip6flow_addstats_rt(rt, f);
    if (rt)
        rtcache_unref(rt, &f->ro);
}

static void ip6flow_free(ip6_flow_entry* f)
{
    unlink(f);
    // Lowered before fold(), which publishes the count.
    ip6flow_inuse--;
    fold(f);
    rtcache_free(&f->ro);
    pool_put(&ip6flow_pool, f);
}

static bool route_valid(ip6_flow_entry* f)
{
    rtentry* rt = rtcache_validate(&f->ro);
    if (!rt)
        return false;
    rtcache_unref(rt, &f->ro);
    return true;
}

// With one_only, hands back the tail entry, unlinked but still counted in ip6flow_inuse, or null
// when the list is empty. Otherwise frees entries until the count is within ip6_maxflows. The
// caller holds ip6flow_lock.
static ip6_flow_entry* ip6flow_reap_locked(bool one_only)
{
    if (one_only) {
        ip6_flow_entry* f = ip6flow_tail;
        if (!f)
            return nullptr;
        unlink(f);
        fold(f);
        rtcache_free(&f->ro);
        return f;
    }
    while (ip6flow_inuse > ip6_maxflows && ip6flow_tail) {
        ip6_flow_entry* victim = nullptr;
        // An entry whose route is gone can serve no packet, so it goes before one that still
        // works.
        for (ip6_flow_entry* f = ip6flowlist; f && !victim; f = f->list_next)
            if (!route_valid(f))
                victim = f;
        if (!victim) {
            victim = ip6flow_tail;
            // The soonest to expire goes, and among equals the least used over this period and the
            // last. The signed difference survives a wrap of the tick counter.
            for (ip6_flow_entry* f = ip6flow_tail->list_prev; f; f = f->list_prev)
                if (int(f->expire - victim->expire) < 0 ||
                    (f->expire == victim->expire &&
                     f->uses + f->last_uses < victim->uses + victim->last_uses))
                    victim = f;
        }
        ip6flow_free(victim);
    }
    return nullptr;
}

static ip6_flow_entry* ip6flow_lookup(const ip6_hdr* header)
{
    for (ip6_flow_entry* f = ip6flowtable[ip6flow_hash(header)]; f; f = f->bucket_next)
        if (IN6_ARE_ADDR_EQUAL(f->dst, header->ip6_dst) && IN6_ARE_ADDR_EQUAL(f->src, header->ip6_src) &&
            f->flow == header->ip6_flow)
            return f;
    return nullptr;
}

// True means the packet is taken and *mp is null. False leaves it to the caller, who must read *mp
// again, since the realigning copy may have replaced it.
bool ip6flow_fastforward(mbuf** mp)
{
    mutex_guard held(ip6flow_lock);
    mbuf* m = *mp;
    if (!ip6_forwarding || ip6flow_inuse == 0 || m->len < int(sizeof(ip6_hdr)) ||
        m->flags & (MF_BCAST | MF_MCAST))
        return false;
    // The header is read as 32-bit words, so it must be aligned. The copy leaves room for a link
    // header, rounded up to 4: 14 would become 16.
    if (reinterpret_cast<uintptr_t>(m->data) & 3) {
        m = m_copyup(m, sizeof(ip6_hdr), (max_linkhdr + 3) & ~3);
        *mp = m;
        if (!m)
            return true;
    }
    auto* header = m->data_as<ip6_hdr>();
    if ((m->data[0] & IPV6_VERSION_MASK) != IPV6_VERSION || header->ip6_nxt == IPPROTO_HOPOPTS)
        return false;
    // What the link carried past the payload (an Ethernet frame's padding, say) does not go on; a packet
    // shorter than its header says is the slow path's to count and drop.
    const uint32_t length = sizeof(ip6_hdr) + ntohs(header->ip6_plen);
    if (uint32_t(m->pkthdr.len) < length)
        return false;
    ip6_flow_entry* f = ip6flow_lookup(header);
    if (!f)
        return false;
    rtentry* rt = rtcache_validate(&f->ro);
    if (!rt)
        return false;
    ifnet* ifp = rt->rt_ifp;
    // ip6_forward() answers an expired hop limit or an oversized packet with an ICMPv6 error, so
    // such packets must reach it unchanged. The hop limit is therefore lowered only after this
    // test.
    if (!(ifp->if_flags & IFF_UP) || rt->rt_flags & RTF_BLACKHOLE || length > ifp->if_mtu ||
        header->ip6_hlim <= 1) {
        rtcache_unref(rt, &f->ro);
        return false;
    }
    // A negative count trims from the end: a 40-byte packet that arrives as 46 bytes is cut by 6.
    if (uint32_t(m->pkthdr.len) > length)
        m_adj(m, int(length) - m->pkthdr.len);
    m->pkthdr.csum_flags = 0;
    header->ip6_hlim--;
    // Without an IPv6 gateway the destination is on the link and is itself the next hop.
    const sockaddr* nexthop = rt_gateway_of_family(rt, AF_INET6);
    if (!nexthop)
        nexthop = rtcache_getdst(&f->ro);
    f->expire = pfslowtimo_now + FLOW_LIFETIME;
    f->uses++;
    if (ifp->if_output(ifp, m, nexthop, rt) != 0)
        f->dropped++;
    else
        f->forwarded++;
    rtcache_unref(rt, &f->ro);
    *mp = nullptr;
    return true;
}

// Reads only the addresses, the flow word and the next header from m, which stays the caller's.
void ip6flow_create(route* ro, mbuf* m)
{
    const auto* header = m->data_as<ip6_hdr>();
    mutex_guard held(ip6flow_lock);
    if (ip6_maxflows == 0 || header->ip6_nxt == IPPROTO_ICMPV6)
        return;
    ip6_flow_entry* f = ip6flow_lookup(header);
    // A known flow gets its route replaced. Its counts go to the old route first, and the entry
    // stays counted in ip6flow_inuse.
    if (f) {
        unlink(f);
        fold(f);
        rtcache_free(&f->ro);
    } else if (ip6flow_inuse < ip6_maxflows) {
        // Must not wait, as ip6flow_lock is held. Without memory the flow just stays on the slow
        // path.
        f = static_cast<ip6_flow_entry*>(pool_get(&ip6flow_pool, PR_NOWAIT));
        if (!f)
            return;
        *f = {};
        ip6flow_inuse++;
    } else if (!(f = ip6flow_reap_locked(true)))
        return;
    f->uses = f->last_uses = f->dropped = f->forwarded = 0;
    f->ro = {};
    rtcache_copy(&f->ro, ro);
    f->dst = header->ip6_dst;
    f->src = header->ip6_src;
    f->flow = header->ip6_flow;
    f->expire = pfslowtimo_now + FLOW_LIFETIME;
    link_at_head(f, ip6flow_hash(header));
}

static void ip6flow_slowtimo_work(work*, void*)
{
    // Cleared before the scan, so that a tick arriving during it can queue the next run.
    atomic_store_relaxed(&ip6flow_work_enqueued, 0u);
    mutex_guard net(softnet_lock);
    mutex_guard held(ip6flow_lock);
    for (ip6_flow_entry *f = ip6flowlist, *next; f; f = next) {
        // Read first, because ip6flow_free() gives the entry back to the pool.
        next = f->list_next;
        // An entry last used at tick 100 expires at 110 and is freed by the run that sees 110 or
        // later.
        if ((f->expire && int(pfslowtimo_now - f->expire) >= 0) || !route_valid(f))
            ip6flow_free(f);
        else {
            f->last_uses = f->uses;
            fold(f);
            f->uses = f->dropped = f->forwarded = 0;
        }
    }
}

void ip6flow_slowtimo()
{
    if (atomic_swap(&ip6flow_work_enqueued, 1u) == 0)
        workqueue_enqueue(ip6flow_wq, &ip6flow_work, nullptr);
}

void ip6flow_poolinit()
{
    pool_init(&ip6flow_pool, sizeof(ip6_flow_entry), 0, 0, 0, "ip6flowpl", nullptr, IPL_NET);
}

// Makes a table of that many buckets and frees every entry; 1, with the old table and entries kept, when the
// memory could not be had.
static int ip6flow_init_locked(int size)
{
    // Allocated before anything is freed, so that a failure leaves the cache as it was.
    ip6_flow_entry** table = kmem_new_array<ip6_flow_entry*>(size_t(size), KM_NOSLEEP);
    if (!table)
        return ENOMEM;
    // Entries go before the table, since unlink() writes through bucket_prev into its slots.
    while (ip6flowlist)
        ip6flow_free(ip6flowlist);
    // ip6_hashsize must still hold the old size here, as the array is freed by its length.
    kmem_delete_array(ip6flowtable, size_t(ip6_hashsize));
    ip6flowtable = table;
    ip6_hashsize = size;
    return 0;
}

// Frees every entry and, with a size, rebuilds the table with that many buckets; ENOMEM, with the table kept,
// when it could not be had.
static int ip6flow_invalidate_all(int size)
{
    if (size != 0)
        return ip6flow_init_locked(size);
    while (ip6flowlist)
        ip6flow_free(ip6flowlist);
    return 0;
}

// An entry taken for reuse counts on; with nobody to reuse it here it goes back to the pool.
static void ip6flow_reap(bool one_only)
{
    mutex_guard held(ip6flow_lock);
    if (ip6_flow_entry* f = ip6flow_reap_locked(one_only)) {
        ip6flow_inuse--;
        pool_put(&ip6flow_pool, f);
    }
}

static int sysctl_net_inet6_ip6_maxflows(const sysctl_request& rq)
{
    int value = ip6_maxflows;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // A negative limit would leave the reclaim nothing to take but an empty list's tail.
    if (value < 0)
        return EINVAL;
    mutex_guard net(softnet_lock);
    ip6_maxflows = value;
    // A limit of 0 empties the cache, and ip6flow_create() then adds nothing.
    ip6flow_reap(false);
    return 0;
}

static int sysctl_net_inet6_ip6_hashsize(const sysctl_request& rq)
{
    int value = ip6_hashsize;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // ip6flow_hash() needs a power of two: 64 & 63 is 0 and passes, 48 & 47 is 32 and is refused.
    // Zero would pass that test, hence the separate one.
    if (value <= 0 || (value & (value - 1)) != 0)
        return EINVAL;
    mutex_guard net(softnet_lock);
    mutex_guard held(ip6flow_lock);
    return ip6flow_invalidate_all(value);
}

void ip6flow_init(int table_size)
{
    if (const int error = workqueue_create(&ip6flow_wq, "ip6flow", ip6flow_slowtimo_work, nullptr,
                                           PRI_SOFTNET, IPL_SOFTNET, WQ_MPSAFE);
        error != 0)
        panic("%s: workqueue_create failed (%d)\n", "ip6flow_init", error);
    mutex_init(&ip6flow_lock, MUTEX_DEFAULT, IPL_NONE);
    ip6flowtable = kmem_new_array<ip6_flow_entry*>(size_t(table_size));
    ip6_hashsize = table_size;
    const auto ip6 = sysctl_dir(nullptr, {CTL_NET, AF_INET6, IPPROTO_IPV6});
    ip6.value("maxflows", "Number of flows for fast forwarding (IPv6)", &ip6_maxflows,
              {.flags = SYSCTL_F_READWRITE, .handler = sysctl_net_inet6_ip6_maxflows});
    ip6.value("hashsize", "Size of hash table for fast forwarding (IPv6)", &ip6_hashsize,
              {.flags = SYSCTL_F_READWRITE, .handler = sysctl_net_inet6_ip6_hashsize});
    // Set last, because Ethernet input may call the hook at once and it needs the lock and the
    // table.
    ether_hook.ip6flow_fastforward = ip6flow_fastforward;
}
