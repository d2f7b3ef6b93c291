// The bridge's address cache: which member each Ethernet address lives behind. Forwarding reads it without a
// lock; learning, the administrator and the ageing job write it under the cache mutex.
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/entropy/cprng.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if_bridgevar.h"

// Keeps the bridge's learned and configured addresses in hash chains for lookup and in one list
// for walks, with a count that bounds the cache. Writers link and unlink entries under
// sc_rtlist_lock, while readers follow the chains inside pserialize read sections. An entry is
// therefore unlinked first, then pserialize_perform waits out the readers, and only then does it
// return to the pool. Breaking that order would let a reader follow freed memory.
static constinit pool bridge_rtnode_pool{};

void bridge_rtnode_pool_init()
{
    pool_init(&bridge_rtnode_pool, sizeof(bridge_rtnode), 0, 0, 0, "brtpl", nullptr, IPL_NET);
}

// The 96-bit mix of Bob Jenkins' 1996 hash, applied once.
static uint32_t bridge_rthash(const bridge_softc* sc, const uint8_t* address)
{
    constexpr uint32_t GOLDEN_RATIO = 0x9e3779b9;
    uint32_t a = GOLDEN_RATIO + (uint32_t(address[3]) << 24) + (uint32_t(address[2]) << 16) +
                 (uint32_t(address[1]) << 8) + address[0];
    uint32_t b = GOLDEN_RATIO + (uint32_t(address[5]) << 8) + address[4];
    // The per-bridge random key decides which chain an address falls in. It must not change while
    // entries exist, or lookups would search the wrong chains.
    uint32_t c = sc->hash_key;
    a -= b, a -= c, a ^= c >> 13;
    b -= c, b -= a, b ^= a << 8;
    c -= a, c -= b, c ^= b >> 13;
    a -= b, a -= c, a ^= c >> 12;
    b -= c, b -= a, b ^= a << 16;
    c -= a, c -= b, c ^= b >> 5;
    a -= b, a -= c, a ^= c >> 3;
    b -= c, b -= a, b ^= a << 10;
    c -= a, c -= b, c ^= b >> 15;
    // The mask yields a valid index only because the table size is a power of two.
    return c & (BRIDGE_RTHASH_SIZE - 1);
}

static int compare_address(const uint8_t* left, const uint8_t* right) { return memcmp(left, right, 6); }

// Chains are kept in descending order, so a walk stops at the first smaller address.
static bridge_rtnode* bridge_rtnode_lookup(bridge_softc* sc, const uint8_t* address)
{
    // The caller has to be in a read section or hold sc_rtlist_lock, otherwise the entry could be
    // freed during the walk or while the result is in use.
    for (bridge_rtnode* brt : sc->sc_rthash[bridge_rthash(sc, address)]) {
        const int order = compare_address(address, brt->brt_addr);
        if (order == 0)
            return brt;
        if (order > 0)
            break;
    }
    return nullptr;
}

void bridge_rtable_init(bridge_softc* sc)
{
    sc->sc_rthash =
        static_cast<bridge_rtchain*>(kmem_zalloc(BRIDGE_RTHASH_SIZE * sizeof(bridge_rtchain), KM_SLEEP));
    sc->hash_key = cprng_fast32();
    sc->sc_rtlist = {};
    sc->sc_rtlist_psz = pserialize_create();
    sc->sc_rtlist_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
}

void bridge_rtable_fini(bridge_softc* sc)
{
    // Only the chain heads are freed, so the entries have to be flushed and the readers gone
    // before this runs.
    kmem_free(sc->sc_rthash, BRIDGE_RTHASH_SIZE * sizeof(bridge_rtchain));
    mutex_obj_free(sc->sc_rtlist_lock);
    pserialize_destroy(sc->sc_rtlist_psz);
}

ifnet* bridge_rtlookup(bridge_softc* sc, const uint8_t* address)
{
    bridge_rtnode* brt = bridge_rtnode_lookup(sc, address);
    return brt ? brt->brt_ifp : nullptr;
}

static uint64_t expiry_from_now(const bridge_softc* sc) { return uint64_t(time_uptime) + sc->cache_timeout; }

// Links a new entry into its chain and the list; EEXIST when another writer put the address there first.
static int bridge_rtnode_insert(bridge_softc* sc, bridge_rtnode* fresh)
{
    // Needs sc_rtlist_lock, which keeps chain, list and count in step. The new entry goes before
    // the first smaller address: 20 put into the chain 30, 10 passes 30 and lands before 10. If
    // none is smaller it goes last, or first in an empty chain.
    bridge_rtchain& chain = sc->sc_rthash[bridge_rthash(sc, fresh->brt_addr)];
    bridge_rtnode* last = nullptr;
    for (bridge_rtnode* brt : chain) {
        const int order = compare_address(fresh->brt_addr, brt->brt_addr);
        if (order == 0)
            return EEXIST;
        if (order > 0) {
            bridge_rtchain::insert_before(brt, fresh);
            sc->sc_rtlist.push_front(fresh);
            sc->cache_count++;
            return 0;
        }
        last = brt;
    }
    if (last)
        bridge_rtchain::insert_after(last, fresh);
    else
        chain.push_front(fresh);
    sc->sc_rtlist.push_front(fresh);
    sc->cache_count++;
    return 0;
}

int bridge_rtupdate(bridge_softc* sc, const uint8_t* address, ifnet* ifp, bool setflags, uint8_t flags)
{
    for (;;) {
        {
            // A known address is updated in place without the mutex. The read section keeps the
            // entry from being freed meanwhile, because removers wait for it to end.
            pserialize_read_guard reading;
            if (bridge_rtnode* brt = bridge_rtnode_lookup(sc, address)) {
                brt->brt_ifp = ifp;
                // With setflags the caller's flags replace the old ones, and a static entry gets
                // expiry 0. Without it, only a dynamic entry has its lifetime renewed.
                if (setflags) {
                    brt->brt_flags = flags;
                    brt->brt_expire = flags & IFBAF_STATIC ? 0 : expiry_from_now(sc);
                } else if ((brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC) {
                    brt->brt_expire = expiry_from_now(sc);
                }
                return 0;
            }
        }
        // The limit applies to new addresses only; known ones were refreshed above even when the
        // cache is full.
        if (sc->cache_count >= sc->cache_max)
            return ENOSPC;
        auto* fresh = pool_get<bridge_rtnode>(&bridge_rtnode_pool, PR_NOWAIT);
        if (fresh == nullptr)
            return ENOMEM;
        memset(fresh, 0, sizeof *fresh);
        // These are provisional values. After the insertion the loop goes round again, and the
        // lookup branch sets the member and any flags the caller gave. Until then brt_ifp is null
        // and bridge_rtlookup answers as it does for an unknown address.
        fresh->brt_expire = expiry_from_now(sc);
        fresh->brt_flags = IFBAF_DYNAMIC;
        memcpy(fresh->brt_addr, address, sizeof fresh->brt_addr);
        int error;
        {
            mutex_guard held(sc->sc_rtlist_lock);
            error = bridge_rtnode_insert(sc, fresh);
        }
        // Another writer added the address between the lookup and the lock. The unused entry was
        // never visible to readers, so it goes back to the pool without a wait.
        if (error) {
            pool_put(&bridge_rtnode_pool, fresh);
            return error;
        }
    }
}

static void bridge_rtnode_unlink(bridge_softc* sc, bridge_rtnode* brt)
{
    bridge_rtchain::remove(brt);
    sc->sc_rtlist.remove(brt);
    sc->cache_count--;
}

// Removes in one pass every entry the decision function picks; it may stop the walk.
using rtlist_decision = bool (*)(bridge_softc* sc, bridge_rtnode* brt, bool* stop, void* arg);

static void bridge_rtlist_iterate_remove(bridge_softc* sc, rtlist_decision decide, void* arg)
{
    for (;;) {
        // The count is read without the lock because the allocation may sleep and comes before the
        // mutex is taken. If the cache has grown by then, the array could be too small, and the
        // round starts again.
        const uint32_t count = sc->cache_count;
        if (count == 0)
            return;
        const size_t size = count * sizeof(bridge_rtnode*);
        auto* removed = static_cast<bridge_rtnode**>(kmem_alloc(size, KM_SLEEP));
        unsigned taken = 0;
        {
            mutex_guard held(sc->sc_rtlist_lock);
            if (sc->cache_count > count) {
                kmem_free(removed, size);
                continue;
            }
            for (bridge_rtnode* brt : sc->sc_rtlist.removable()) {
                bool stop = false;
                if (decide(sc, brt, &stop, arg)) {
                    bridge_rtnode_unlink(sc, brt);
                    removed[taken++] = brt;
                }
                if (stop)
                    break;
            }
            // One wait covers the whole batch, which is why removed entries are collected in an
            // array instead of being freed one at a time.
            if (taken)
                pserialize_perform(sc->sc_rtlist_psz);
        }
        for (unsigned i = 0; i < taken; i++)
            pool_put(&bridge_rtnode_pool, removed[i]);
        kmem_free(removed, size);
        return;
    }
}

static bool is_dynamic(const bridge_rtnode* brt)
{
    return (brt->brt_flags & IFBAF_TYPEMASK) == IFBAF_DYNAMIC;
}

static bool bridge_rtage_cb(bridge_softc*, bridge_rtnode* brt, bool*, void*)
{
    return is_dynamic(brt) && uint64_t(time_uptime) >= brt->brt_expire;
}

static bool bridge_rtflush_cb(bridge_softc*, bridge_rtnode* brt, bool*, void* arg)
{
    // The argument is the total flag of bridge_rtflush: when true, static entries go as well.
    return is_dynamic(brt) || *static_cast<bool*>(arg);
}

static bool bridge_rttrim0_cb(bridge_softc* sc, bridge_rtnode* brt, bool* stop, void*)
{
    if (!is_dynamic(brt))
        return false;
    // The current entry is still counted here and is unlinked after the return, hence the minus
    // one. With a limit of 100 and 101 entries, 100 <= 100 stops the walk after this removal.
    if (sc->cache_count - 1 <= sc->cache_max)
        *stop = true;
    return true;
}

void bridge_rtage(bridge_softc* sc) { bridge_rtlist_iterate_remove(sc, bridge_rtage_cb, nullptr); }

void bridge_rtflush(bridge_softc* sc, bool total)
{
    bridge_rtlist_iterate_remove(sc, bridge_rtflush_cb, &total);
}

void bridge_rttrim(bridge_softc* sc)
{
    if (sc->cache_count <= sc->cache_max)
        return;
    // Expired entries go first, and live dynamic ones only if that was not enough. Static entries
    // are never trimmed, so the count can stay above the limit.
    bridge_rtage(sc);
    if (sc->cache_count <= sc->cache_max)
        return;
    bridge_rtlist_iterate_remove(sc, bridge_rttrim0_cb, nullptr);
}

void bridge_rtdelete(bridge_softc* sc, ifnet* ifp)
{
    // Takes out one entry per round and searches again from the head, because the mutex is
    // released between rounds and the list may have changed.
    for (;;) {
        bridge_rtnode* gone = nullptr;
        {
            mutex_guard held(sc->sc_rtlist_lock);
            for (bridge_rtnode* brt : sc->sc_rtlist)
                if (brt->brt_ifp == ifp) {
                    gone = brt;
                    break;
                }
            if (gone == nullptr)
                return;
            bridge_rtnode_unlink(sc, gone);
            pserialize_perform(sc->sc_rtlist_psz);
        }
        pool_put(&bridge_rtnode_pool, gone);
    }
}

int bridge_rtdaddr(bridge_softc* sc, const uint8_t* address)
{
    bridge_rtnode* gone;
    {
        mutex_guard held(sc->sc_rtlist_lock);
        gone = bridge_rtnode_lookup(sc, address);
        if (gone == nullptr)
            return ENOENT;
        bridge_rtnode_unlink(sc, gone);
        pserialize_perform(sc->sc_rtlist_psz);
    }
    pool_put(&bridge_rtnode_pool, gone);
    return 0;
}

int bridge_rtlist(bridge_softc* sc, bridge_list_req* request)
{
    if (request->ifbc_len == 0)
        return 0;
    mutex_guard held(sc->sc_rtlist_lock);
    // A buffer too small for the whole cache gets no records. The call succeeds and reports the
    // size needed, so the caller can retry with a larger buffer.
    if (request->ifbc_len < sc->cache_count * sizeof(bridge_addr_req)) {
        request->ifbc_len = sc->cache_count * sizeof(bridge_addr_req);
        return 0;
    }
    const user_ptr<bridge_addr_req> buffer(static_cast<bridge_addr_req*>(request->ifbc_buf));
    uint32_t room = request->ifbc_len, copied = 0;
    int error = 0;
    for (bridge_rtnode* brt : sc->sc_rtlist) {
        if (room < sizeof(bridge_addr_req))
            break;
        bridge_addr_req record;
        memset(&record, 0, sizeof record);
        strlcpy(record.ifba_ifsname, brt->brt_ifp->if_xname, sizeof record.ifba_ifsname);
        memcpy(record.ifba_dst, brt->brt_addr, sizeof record.ifba_dst);
        record.ifba_flags = brt->brt_flags;
        // The kernel stores an absolute uptime but reports the seconds left: expiry 1500 at uptime
        // 1300 gives 200. The signed subtraction lets an overdue entry that has not been aged out
        // show a negative value.
        record.ifba_expire = is_dynamic(brt) ? int64_t(brt->brt_expire) - int64_t(time_uptime) : 0;
        error = copyout(&record, buffer + copied, sizeof record);
        if (error)
            break;
        copied++;
        room -= sizeof record;
    }
    // Counts only records copied in full, also when a copyout failed part way.
    request->ifbc_len = copied * sizeof(bridge_addr_req);
    return error;
}
