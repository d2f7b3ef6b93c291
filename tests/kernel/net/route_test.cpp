// Route caches, route timers and table dumps, on a family of the tests' own.
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool_private.h"
#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "pool_shortage.h"
#include "route_fixture.h"

static const sockaddr* as_sockaddr(const sockaddr_in& sin) { return reinterpret_cast<const sockaddr*>(&sin); }

// Follows one cache through filling, hits and invalidation. A change to a route that does not
// cover the destination must void the cache too, so callers may not keep using a cached route
// without validating it after the table has changed.
KERNEL_TEST(a_cached_route_is_invalid_after_any_change)
{
    mutex_guard held(*softnet_lock);
    rtentry* covering = nullptr;
    CHECK_EQ(route_test_add(0x0a010000, 16, &covering), 0);
    const sockaddr_in destination = route_test_address(0x0a010203);
    route cache{};
    int hit = -1;
    // The first lookup has to search the table, so hit becomes 0. The second finds the same
    // destination still cached and sets it to 1.
    CHECK(rtcache_lookup2(&cache, as_sockaddr(destination), 1, &hit) == covering);
    CHECK_EQ(hit, 0);
    CHECK(rtcache_lookup2(&cache, as_sockaddr(destination), 1, &hit) == covering);
    CHECK_EQ(hit, 1);

    const sockaddr_in gateway = route_test_address(0xc0000202);
    rtentry* other = nullptr;
    const struct {
        const char* what;
        void (*change)(rtentry* other, const sockaddr* gateway);
    } changes[] = {
        {"an unrelated add", [](rtentry*, const sockaddr*) { (void)route_test_add(0x0b000000, 8); }},
        {"a new gateway", [](rtentry* o, const sockaddr* g) { (void)rt_setgate(o, g); }},
        {"new metrics",
         [](rtentry* o, const sockaddr*) { rt_setmetrics(RTV_MTU, rt_metrics{.rmx_mtu = 576}, o); }},
        {"an unrelated delete", [](rtentry*, const sockaddr*) { (void)route_test_delete(0x0b000000, 8); }},
    };
    CHECK_EQ(route_test_add(0x0c000000, 8, &other), 0);
    CHECK(rtcache_lookup2(&cache, as_sockaddr(destination), 1, &hit) == covering);
    for (const auto& c : changes) {
        printf("after %s\n", c.what);
        CHECK(rtcache_validate(&cache) == covering);
        c.change(other, as_sockaddr(gateway));
        // The covering route itself is untouched, yet the cache must be refilled, and that lookup
        // counts as a miss.
        CHECK(rtcache_validate(&cache) == nullptr);
        CHECK(rtcache_lookup2(&cache, as_sockaddr(destination), 1, &hit) == covering);
        CHECK_EQ(hit, 0);
    }
    // A more specific route takes over once the cache is filled again.
    rtentry* specific = nullptr;
    CHECK_EQ(route_test_add(0x0a010200, 24, &specific), 0);
    CHECK(rtcache_validate(&cache) == nullptr);
    CHECK(rtcache_lookup(&cache, as_sockaddr(destination)) == specific);
    CHECK_EQ(route_test_delete(0x0a010200, 24), 0);
    CHECK(rtcache_validate(&cache) == nullptr);
    CHECK(rtcache_lookup(&cache, as_sockaddr(destination)) == covering);

    // The cache and the three pointers each hold a reference. The /24 route has already left the
    // table, so `specific` is released here and needs no delete, while the other two routes are
    // still to be deleted.
    rtcache_free(&cache);
    rt_unref(specific);
    rt_unref(other);
    rt_unref(covering);
    CHECK_EQ(route_test_delete(0x0c000000, 8), 0);
    CHECK_EQ(route_test_delete(0x0a010000, 16), 0);
}

// Counts the calls of both timer callbacks in this file. A test sets it to 0 before the part it
// measures.
static int expired;

static void expire(rtentry* rt, rttimer*)
{
    expired++;
    // Asking for the deleted entry brings a reference with it, which has to be released or the
    // route would stay allocated.
    rtentry* gone = nullptr;
    if (rtrequest(RTM_DELETE, rt_getkey(rt), nullptr, nullptr, RTF_HOST, &gone) == 0)
        rt_unref(gone);
}

KERNEL_TEST(a_host_route_expires_on_its_timer_queue)
{
    constexpr unsigned TIMEOUT = 2;
    rttimer_queue* queue;
    {
        // The lock is held only while the route and its timer are set up. It is given back before
        // the sleeps so that timer work needing it can run.
        mutex_guard held(*softnet_lock);
        queue = rt_timer_queue_create(TIMEOUT);
        rtentry* rt = nullptr;
        CHECK_EQ(route_test_add(0x0a090909, 33, &rt), 0);
        CHECK_EQ(rt_timer_add(rt, expire, queue), 0);
        CHECK_EQ(rt_timer_add(rt, expire, queue), 0); // replaces the first
        CHECK_EQ(rt_timer_count(queue), 1);
        rt_unref(rt);
    }
    expired = 0;
    (void)kpause("rttimer", false, hz, nullptr);
    {
        mutex_guard held(*softnet_lock);
        // One second has passed of a timeout of two, so the timer must still be waiting.
        CHECK_EQ(expired, 0);
        CHECK_EQ(rt_timer_count(queue), 1);
    }
    (void)kpause("rttimer", false, (TIMEOUT + 1) * hz, nullptr);
    mutex_guard held(*softnet_lock);
    // The two sleeps add up to about four seconds, well past the timeout. One call shows that the
    // replaced timer did not fire as well.
    CHECK_EQ(expired, 1);
    CHECK_EQ(rt_timer_count(queue), 0);
    const sockaddr_in destination = route_test_address(0x0a090909);
    CHECK_EQ(rtrequest(RTM_GET, as_sockaddr(destination), nullptr, nullptr, RTF_HOST, nullptr), ESRCH);

    // Destroying a queue runs what is left on it.
    rtentry* rt = nullptr;
    // The timer added here has no time to expire. Destroying the queue calls expire at once, which
    // takes the count from 1 to 2 and deletes the route, so no cleanup follows.
    CHECK_EQ(route_test_add(0x0a090909, 33, &rt), 0);
    CHECK_EQ(rt_timer_add(rt, expire, queue), 0);
    rt_unref(rt);
    rt_timer_queue_destroy(queue);
    CHECK_EQ(expired, 2);
}

KERNEL_TEST(a_dump_of_ten_thousand_routes_returns_them_all)
{
    constexpr int ROUTES = 10000;
    // The number of routes before the test. Comparing with it at the end shows whether a route or
    // a reference was left behind.
    const unsigned before = rt_allocated();
    {
        mutex_guard held(*softnet_lock);
        for (int i = 0; i < ROUTES; i++)
            CHECK_EQ(route_test_add(0x0a000000 + (uint32_t(i) << 8), 24), 0);
    }
    const int path[] = {CTL_NET, AF_ROUTE, 0, ROUTE_TEST_FAMILY, NET_RT_DUMP, 0};
    size_t size = 0;
    // With no buffer the call only reports how much room is needed. The second call fills the
    // buffer and sets size to the bytes written.
    CHECK_EQ(old_sysctl(path, countof(path), nullptr, &size, nullptr, 0, nullptr), 0);
    kmem_buffer dump(size);
    CHECK_EQ(old_sysctl(path, countof(path), dump.data(), &size, nullptr, 0, nullptr), 0);
    int records = 0;
    uint32_t previous = 0;
    bool ordered = true;
    // Each record is a header followed directly by its destination key. Records are stepped over
    // by their own rtm_msglen, as more addresses may follow the key.
    for (size_t at = 0; at < size;) {
        const auto* rtm = reinterpret_cast<const rt_msghdr*>(dump.data() + at);
        const auto* key = reinterpret_cast<const sockaddr_in*>(rtm + 1);
        const uint32_t address = ntohl(key->sin_addr.s_addr);
        // Addresses must rise strictly, so a route returned twice would fail here as well as one
        // out of place. The first record has nothing before it to compare with.
        ordered &= records == 0 || address > previous;
        previous = address;
        records++;
        at += rtm->rtm_msglen;
    }
    CHECK_EQ(records, ROUTES);
    CHECK(ordered);
    // By flags: all of them are up, none is a host route.
    const int up[] = {CTL_NET, AF_ROUTE, 0, ROUTE_TEST_FAMILY, NET_RT_FLAGS, RTF_UP};
    // Every route is up, so an empty answer also shows that a route must have all the flags asked
    // for, not just one of them.
    const int hosts[] = {CTL_NET, AF_ROUTE, 0, ROUTE_TEST_FAMILY, NET_RT_FLAGS, RTF_UP | RTF_HOST};
    size_t flagged = 0;
    CHECK_EQ(old_sysctl(up, countof(up), nullptr, &flagged, nullptr, 0, nullptr), 0);
    // The size reported without a buffer may exceed what a dump then writes, so only a lower bound
    // is checked.
    CHECK(flagged >= size);
    // The size argument works both ways: it has to state the buffer's room before the call and
    // holds the bytes written after it.
    flagged = size;
    CHECK_EQ(old_sysctl(hosts, countof(hosts), dump.data(), &flagged, nullptr, 0, nullptr), 0);
    CHECK_EQ(flagged, 0);

    // Too small a buffer: ENOMEM, with the size all of them need.
    size_t small = size / 2;
    CHECK_EQ(old_sysctl(path, countof(path), dump.data(), &small, nullptr, 0, nullptr), ENOMEM);
    CHECK_EQ(small, size);

    mutex_guard held(*softnet_lock);
    for (int i = 0; i < ROUTES; i++)
        CHECK_EQ(route_test_delete(0x0a000000 + (uint32_t(i) << 8), 24), 0);
    // A second delete of the first network finds nothing, which shows that the loop really removed
    // it.
    CHECK_EQ(route_test_delete(0x0a000000, 24), ESRCH);
    CHECK_EQ(rt_allocated(), before);
}

static void drop_redirected(rtentry* rt, rttimer*)
{
    expired++;
    // Both flags must be set before the route is deleted, so a static host route or a network
    // route would survive its timer. The call is counted in either case.
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        (void)rtrequest(RTM_DELETE, rt_getkey(rt), nullptr, nullptr, RTF_HOST, nullptr);
}

// With softnet_lock held: a route to `network` through `first_hop`.
static void add_gateway_route(const sockaddr_in& network, const sockaddr_in& mask,
                              const sockaddr_in& first_hop)
{
    rtentry* via = nullptr;
    // The reference returned in `via` is released at once; the table keeps the route until it is
    // deleted.
    CHECK_EQ(rtrequest(RTM_ADD, as_sockaddr(network), as_sockaddr(first_hop), as_sockaddr(mask),
                       RTF_UP | RTF_GATEWAY, &via),
             0);
    rt_unref(via);
}

// With softnet_lock held: whether `destination` has a dynamic host route of its own, held by one timer of
// `queue`, or only the network's route and no timer. *mtu is the route's MTU.
static void check_host_route(rttimer_queue* queue, const sockaddr_in& destination, bool made,
                             unsigned* mtu = nullptr)
{
    CHECK_EQ(rt_timer_count(queue), made ? 1 : 0);
    rtentry* found = rtalloc1(as_sockaddr(destination), 0);
    CHECK(found != nullptr);
    // When no host route was made, the lookup falls back to the network's route, which has neither
    // flag, so the masked value is 0.
    CHECK_EQ(found->rt_flags & (RTF_HOST | RTF_DYNAMIC), made ? RTF_HOST | RTF_DYNAMIC : 0);
    if (mtu)
        *mtu = found->rt_rmx.rmx_mtu;
    rt_unref(found);
}

// Redirects come from the first hop towards a neighbour; the host route they make lasts for its queue's time.
KERNEL_TEST(a_redirect_makes_a_host_route_that_expires)
{
    route_test_attach_to_loopback(); // 192.0.2.1/24 on lo0
    constexpr unsigned TIMEOUT = 2;
    const sockaddr_in destination = route_test_address(0x0a050505),
                      first_hop = route_test_address(0xc0000202), better = route_test_address(0xc0000207),
                      ours = route_test_address(0xc0000201), far = route_test_address(0xc6336401),
                      network = route_test_address(0x0a000000), mask = route_test_mask(8);
    const unsigned before = rt_allocated();
    rttimer_queue* queue;
    {
        mutex_guard held(*softnet_lock);
        queue = rt_timer_queue_create(TIMEOUT);
        add_gateway_route(network, mask, first_hop);

        // Each case breaks one condition. The first has a usable gateway but the wrong sender; the
        // other two come from the right sender but name a gateway that cannot be used.
        const struct {
            const char* what;
            const sockaddr_in *gateway, *source;
        } refused[] = {
            {"from another than the first hop", &better, &better},
            {"towards our own address", &ours, &first_hop},
            {"towards no neighbour", &far, &first_hop},
        };
        for (const auto& r : refused) {
            printf("%s\n", r.what);
            rtentry* made = nullptr;
            rtredirect(as_sockaddr(destination), as_sockaddr(*r.gateway), nullptr, RTF_GATEWAY | RTF_HOST,
                       as_sockaddr(*r.source), &made);
            CHECK(made == nullptr);
            rtentry* found = rtalloc1(as_sockaddr(destination), 0);
            // After a refusal the destination must still be reached by the network's route.
            CHECK(found && !(found->rt_flags & RTF_HOST));
            rt_unref(found);
        }

        rtentry* made = nullptr;
        rtredirect(as_sockaddr(destination), as_sockaddr(better), nullptr, RTF_GATEWAY | RTF_HOST,
                   as_sockaddr(first_hop), &made);
        CHECK(made != nullptr);
        // The request named only RTF_GATEWAY and RTF_HOST; RTF_DYNAMIC was added by the redirect,
        // and drop_redirected relies on it.
        CHECK_EQ(made->rt_flags & (RTF_DYNAMIC | RTF_HOST | RTF_GATEWAY),
                 RTF_DYNAMIC | RTF_HOST | RTF_GATEWAY);
        CHECK_EQ(sockaddr_cmp(made->rt_gateway, as_sockaddr(better)), 0);
        // rtredirect does not put the route on this queue, so the timer is added by hand.
        CHECK_EQ(rt_timer_add(made, drop_redirected, queue), 0);
        rt_unref(made);
        rtentry* found = rtalloc1(as_sockaddr(destination), 0);
        // `made` is only compared as a pointer here, since its reference is gone; the table still
        // holds the route.
        CHECK(found == made);
        rt_unref(found);
    }
    expired = 0;
    (void)kpause("redirect", false, (TIMEOUT + 2) * hz, nullptr);
    mutex_guard held(*softnet_lock);
    CHECK_EQ(expired, 1);
    rtentry* found = rtalloc1(as_sockaddr(destination), 0);
    CHECK(found && !(found->rt_flags & RTF_HOST)); // back to the network route
    rt_unref(found);
    // The only timer has already run, so destroying the queue calls nothing and the network's
    // route is deleted by hand.
    rt_timer_queue_destroy(queue);
    CHECK_EQ(rtrequest(RTM_DELETE, as_sockaddr(network), nullptr, as_sockaddr(mask), 0, nullptr), 0);
    CHECK_EQ(rt_allocated(), before);
}

// The general allocator's cache that serves blocks of `size` bytes.
static pool_cache* kmem_cache_serving(size_t size)
{
    mutex_guard held(pool_head_lock);
    // Picks the smallest general pool that is large enough. If there were pools of 32, 64 and 128
    // bytes, a size of 48 would give the one of 64. The result is null when none is large enough.
    pool* best = nullptr;
    for (pool* pp : pool_head)
        if (strncmp(pp->name, "kmem-", 5) == 0 && pp->size >= size && (!best || pp->size < best->size))
            best = pp;
    return best ? best->cache : nullptr;
}

// A path MTU reported while no timer can be had is not taken, and the host route cloned for it goes again:
// nothing would ever take it away. Once a timer can be had, the same report is taken.
KERNEL_TEST(a_path_mtu_that_gets_no_timer_leaves_no_host_route)
{
    route_test_attach_to_loopback(); // 192.0.2.1/24 on lo0
    const sockaddr_in destination = route_test_address(0x0a060606),
                      first_hop = route_test_address(0xc0000202), network = route_test_address(0x0a000000),
                      mask = route_test_mask(8);
    // Timers come from the general allocator, so exhausting the cache for their size makes adding
    // one fail.
    pool_cache* timers = kmem_cache_serving(sizeof(rttimer));
    CHECK(timers != nullptr);
    const unsigned before = rt_allocated();
    rttimer_queue* queue;
    {
        mutex_guard held(*softnet_lock);
        // The timeout of 600 seconds is far longer than the test, so a timer ends only when the
        // queue is destroyed.
        queue = rt_timer_queue_create(600);
        add_gateway_route(network, mask, first_hop);
    }
    {
        // Locals are destroyed in reverse order, so the shortage begins before the lock is taken
        // and ends after it is given back.
        const pool_shortage shortage(timers);
        mutex_guard held(*softnet_lock);
        CHECK(!rt_learn_mtu(as_sockaddr(destination), 1000, queue, nullptr));
    }
    mutex_guard held(*softnet_lock);
    check_host_route(queue, destination, false);

    CHECK(rt_learn_mtu(as_sockaddr(destination), 1000, queue, nullptr));
    unsigned mtu = 0;
    check_host_route(queue, destination, true, &mtu);
    CHECK_EQ(mtu, 1000u);
    rt_timer_queue_destroy(queue); // takes the clone away
    CHECK_EQ(rtrequest(RTM_DELETE, as_sockaddr(network), nullptr, as_sockaddr(mask), 0, nullptr), 0);
    CHECK_EQ(rt_allocated(), before);
}

// A redirect taken while no timer can be had leaves no host route: nothing would ever take it away. A host
// route that a timer takes away already keeps it.
KERNEL_TEST(a_redirect_that_gets_no_timer_leaves_no_host_route)
{
    route_test_attach_to_loopback(); // 192.0.2.1/24 on lo0
    const sockaddr_in destination = route_test_address(0x0a070707),
                      first_hop = route_test_address(0xc0000202), better = route_test_address(0xc0000207),
                      network = route_test_address(0x0a000000), mask = route_test_mask(8);
    pool_cache* timers = kmem_cache_serving(sizeof(rttimer));
    CHECK(timers != nullptr);
    const unsigned before = rt_allocated();
    rttimer_queue* queue;
    // The same report is made twice, first without a timer to be had and then with one, so that
    // only the shortage differs.
    const auto redirect = [&] {
        rt_learn_redirect(as_sockaddr(destination), as_sockaddr(better), as_sockaddr(first_hop), queue,
                          nullptr, drop_redirected, true);
    };
    {
        mutex_guard held(*softnet_lock);
        queue = rt_timer_queue_create(600);
        add_gateway_route(network, mask, first_hop);
    }
    {
        const pool_shortage shortage(timers);
        mutex_guard held(*softnet_lock);
        redirect();
    }
    mutex_guard held(*softnet_lock);
    check_host_route(queue, destination, false);

    redirect();
    // The repeated report succeeds, so the earlier failure left nothing behind that stands in its
    // way.
    check_host_route(queue, destination, true);
    rtentry* found = rtalloc1(as_sockaddr(destination), 0);
    CHECK_EQ(sockaddr_cmp(found->rt_gateway, as_sockaddr(better)), 0);
    rt_unref(found);
    {
        // A redirect of the host route itself, when no timer can be had: it keeps the timer it has.
        mutex_released unlocked(*softnet_lock);
        // The test already holds the lock, so it is released around the shortage and taken again
        // for the call alone. On leaving the block the inner guard unlocks, the shortage ends, and
        // then the outer lock is held once more.
        const pool_shortage shortage(timers);
        mutex_guard again(*softnet_lock);
        // The sender is now `better`, because the host route made above goes through it and a
        // redirect must come from the current first hop.
        rt_learn_redirect(as_sockaddr(destination), as_sockaddr(first_hop), as_sockaddr(better), queue,
                          nullptr, drop_redirected, true);
    }
    CHECK_EQ(rt_timer_count(queue), 1);
    found = rtalloc1(as_sockaddr(destination), 0);
    CHECK(found && (found->rt_flags & RTF_HOST));
    rt_unref(found);

    // Reset so that the count covers just the destroy below: one call means the route had exactly
    // one timer.
    expired = 0;
    rt_timer_queue_destroy(queue); // takes the route away
    CHECK_EQ(expired, 1);
    CHECK_EQ(rtrequest(RTM_DELETE, as_sockaddr(network), nullptr, as_sockaddr(mask), 0, nullptr), 0);
    CHECK_EQ(rt_allocated(), before);
}

static int under_ten_one(rtentry* rt, void*)
{
    const auto* key = reinterpret_cast<const sockaddr_in*>(rt_getkey(rt));
    return (ntohl(key->sin_addr.s_addr) & 0xffff0000) == 0x0a010000;
}

// Bulk changes, copied caches and the per-processor caches.
static void change_matched_routes(percpu* caches)
{
    mutex_guard held(*softnet_lock);
    const unsigned before = rt_allocated();
    for (uint32_t network : {0x0a010100u, 0x0a010200u, 0x0a020300u})
        CHECK_EQ(route_test_add(network, 24), 0);

    static ifaddr other{};
    static sockaddr_in other_address;
    other_address = route_test_address(0xc0000203);
    other.ifa_addr = reinterpret_cast<sockaddr*>(&other_address);
    other.ifa_ifp = route_test_ifp();
    // The test's own reference. Routes moved to this address add theirs, and the count must be
    // back at 1 once they are deleted.
    other.ifa_refcnt = 1;
    rt_replace_ifa_matched_entries(ROUTE_TEST_FAMILY, under_ten_one, nullptr, &other);
    const sockaddr_in inside = route_test_address(0x0a010205), outside = route_test_address(0x0a020305);
    rtentry* rt = rtalloc1(as_sockaddr(inside), 0);
    CHECK(rt && rt->rt_ifa == &other);
    rt_unref(rt);
    rt = rtalloc1(as_sockaddr(outside), 0);
    CHECK(rt && rt->rt_ifa == route_test_ifa());
    rt_unref(rt);

    route cache{}, copy{};
    CHECK(rtcache_lookup(&cache, as_sockaddr(outside)) != nullptr);
    // The copy is a full cache with its own destination and route, so it is freed separately from
    // the original.
    rtcache_copy(&copy, &cache);
    CHECK(rtcache_validate(&copy) == rtcache_validate(&cache));
    CHECK_EQ(sockaddr_cmp(rtcache_getdst(&copy), as_sockaddr(outside)), 0);

    rt_delete_matched_entries(ROUTE_TEST_FAMILY, under_ten_one, nullptr, true);
    CHECK(rtcache_validate(&copy) == nullptr);
    rt = rtalloc1(as_sockaddr(inside), 0);
    CHECK(rt == nullptr);
    CHECK_EQ(other.ifa_refcnt, 1); // the deleted routes let go of it

    // The pointer may be used only until the matching putref. The cache is emptied before that, so
    // no route reference remains when the caller frees the per-processor memory.
    route* mine = rtcache_percpu_getref(caches);
    CHECK(rtcache_lookup(mine, as_sockaddr(outside)) != nullptr);
    rtcache_free(mine);
    rtcache_percpu_putref(caches);

    rtcache_free(&copy);
    rtcache_free(&cache);
    // The bulk delete took the two 10.1 networks, so this is the only one left.
    CHECK_EQ(route_test_delete(0x0a020300, 24), 0);
    CHECK_EQ(rt_allocated(), before);
}

KERNEL_TEST(matched_routes_change_together_and_caches_copy)
{
    route_test_attach_to_loopback();
    // Allocation and freeing stay outside change_matched_routes because that function holds
    // softnet_lock from start to end.
    percpu* caches = rtcache_percpu_alloc(); // these two may sleep
    change_matched_routes(caches);
    percpu_free(caches, sizeof(route));
}
