// Link-layer tables: hashed entries per interface and family, their references and their release.
#include "net/if_llatbl.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/if.h"

constinit rwlock lltable_rwlock{};

static constinit list<lltable, &lltable::llt_link> lltables;
static constinit pool llentry_pool{};

using llentry_chain = hlist<llentry, &llentry::lle_next>;

void lltableinit()
{
    rw_init(&lltable_rwlock);
    pool_init(&llentry_pool, sizeof(llentry), alignof(llentry), 0, 0, "llentrypl", nullptr, IPL_SOFTNET);
}

llentry* llentry_pool_get() { return pool_get<llentry>(&llentry_pool, PR_NOWAIT | PR_ZEROFILL); }

void llentry_pool_put(llentry* lle) { pool_put(&llentry_pool, lle); }

llentry* llentry_new(lltable* llt, void (*destroy)(llentry*))
{
    llentry* lle = llentry_pool_get();
    if (!lle)
        return nullptr;
    lle->lle_refcnt = 1;
    lle->lle_free = destroy;
    lle->ln_state = ND_LLINFO_NOSTATE;
    lle->lle_tbl = llt;
    rw_init(&lle->lle_lock);
    callout_init(&lle->lle_timer, CALLOUT_MPSAFE);
    return lle;
}

void llentry_destroy(llentry* lle)
{
    lle_unlock(lle);
    callout_destroy(&lle->lle_timer);
    rw_destroy(&lle->lle_lock);
    llentry_pool_put(lle);
}

llentry* llentry_lock_found(llentry* lle, unsigned flags)
{
    if (lle) {
        if (flags & LLE_EXCLUSIVE)
            lle_wlock(lle);
        else
            lle_rlock(lle);
    }
    return lle;
}

void llentry_ref(llentry* lle) { lle->lle_refcnt++; }

void llentry_unref_locked(llentry* lle)
{
    KASSERT(lle_wlocked(lle) && lle->lle_refcnt > 0);
    if (--lle->lle_refcnt > 0) {
        lle_unlock(lle);
        return;
    }
    KASSERT(lle->la_flags & LLE_DELETED);
    lle->lle_free(lle);
}

int lltable_drop_entry_queue(llentry* lle)
{
    int dropped = 0;
    while (mbuf* m = lle->la_hold) {
        lle->la_hold = m->nextpkt;
        m->nextpkt = nullptr;
        m_freem(m);
        dropped++;
    }
    lle->la_numheld = 0;
    return dropped;
}

void llentry_free(llentry* lle)
{
    KASSERT(lle_wlocked(lle));
    if (lle->la_flags & LLE_DELETED) {
        lle_unlock(lle);
        return;
    }
    // Everything that frees entries holds softnet_lock, so taking the table's lock behind the entry's cannot
    // meet a thread that does the opposite.
    if (lle->la_flags & LLE_LINKED) {
        rw_guard tables(lltable_rwlock, RW_WRITER);
        lltable_unlink_entry(lle->lle_tbl, lle);
    }
    lle->la_flags |= LLE_DELETED;
    // A pending timer holds a reference of its own; one that is running drops its own when it sees the flag.
    if (callout_pending(&lle->lle_timer)) {
        callout_stop(&lle->lle_timer);
        lle->lle_refcnt--;
    }
    lltable_drop_entry_queue(lle);
    llentry_unref_locked(lle); // the table's
}

static uint32_t lltable_default_hash(const llentry* lle, uint32_t hsize)
{
    const in_addr_t address = lle_inet_addr(lle);
    uint32_t hash = address ^ address >> 8 ^ address >> 16 ^ address >> 24;
    return hash % hsize;
}

static void lltable_default_free_entry(lltable* llt, llentry* lle)
{
    lltable_unlink_entry(llt, lle);
    lle->la_flags |= LLE_DELETED;
}

// Deleted entries are left out; the address is the one the family's fill method gives.
static int lltable_default_dump_entry(lltable* llt, llentry* lle, rt_walkarg* w)
{
    if (lle->la_flags & LLE_DELETED)
        return 0;
    sockaddr_storage l3addr{};
    llt->llt_fill_sa_entry(lle, reinterpret_cast<sockaddr*>(&l3addr));
    return lltable_dump_entry(llt, lle, w, reinterpret_cast<const sockaddr*>(&l3addr));
}

lltable* lltable_allocate_htbl(uint32_t buckets)
{
    auto* llt = static_cast<lltable*>(kmem_zalloc(sizeof(lltable), KM_SLEEP));
    llt->llt_hsize = buckets;
    llt->lle_head = static_cast<llentry_chain*>(kmem_zalloc(sizeof(llentry_chain) * buckets, KM_SLEEP));
    llt->llt_hash = lltable_default_hash;
    llt->llt_free_entry = lltable_default_free_entry;
    llt->llt_dump_entry = lltable_default_dump_entry;
    return llt;
}

void lltable_link(lltable* llt)
{
    rw_guard tables(lltable_rwlock, RW_WRITER);
    lltables.push_back(llt);
}

void lltable_link_entry(lltable* llt, llentry* lle)
{
    KASSERT(!(lle->la_flags & LLE_LINKED));
    llt->lle_head[llt->llt_hash(lle, llt->llt_hsize)].push_front(lle);
    lle->lle_tbl = llt;
    lle->la_flags |= LLE_LINKED;
    llt->llt_entries++;
}

void lltable_unlink_entry(lltable* llt, llentry* lle)
{
    if (!(lle->la_flags & LLE_LINKED))
        return;
    llentry_chain::remove(lle);
    lle->la_flags &= ~LLE_LINKED;
    llt->llt_entries--;
}

// Entries go in two steps: out of the table under its lock, then each by itself, since freeing one takes its
// own lock and may call the family.
static void lltable_free_unlinked(llentry* victims)
{
    while (llentry* lle = victims) {
        victims = lle->lle_next.next;
        lle->lle_next = {};
        lle_wlock(lle);
        llentry_free(lle);
    }
}

static llentry* lltable_take_all(lltable* llt, bool (*wanted)(const llentry*, const void*), const void* arg)
{
    llentry* victims = nullptr;
    for (uint32_t i = 0; i < llt->llt_hsize; i++)
        for (llentry* lle : llt->lle_head[i].removable()) {
            if (!wanted(lle, arg))
                continue;
            lltable_unlink_entry(llt, lle);
            lle->lle_next.next = victims;
            victims = lle;
        }
    return victims;
}

void lltable_free_entry(lltable* llt, llentry* lle) { llt->llt_free_entry(llt, lle); }

int lltable_foreach_lle(lltable* llt, int (*visit)(lltable*, llentry*, void*), void* argument)
{
    for (uint32_t i = 0; i < llt->llt_hsize; i++)
        for (llentry* lle : llt->lle_head[i].removable())
            if (int result = visit(llt, lle, argument))
                return result;
    return 0;
}

void lltable_purge_entries(lltable* llt)
{
    llentry* victims;
    {
        rw_guard tables(lltable_rwlock, RW_WRITER);
        victims = lltable_take_all(
            llt, [](const llentry*, const void*) { return true; }, nullptr);
    }
    lltable_free_unlinked(victims);
}

void lltable_free(lltable* llt)
{
    {
        rw_guard tables(lltable_rwlock, RW_WRITER);
        lltables.remove(llt);
    }
    lltable_purge_entries(llt);
    kmem_free(llt->lle_head, sizeof(llentry_chain) * llt->llt_hsize);
    kmem_free(llt, sizeof(lltable));
}

namespace {
struct prefix_match {
    const sockaddr* prefix;
    const sockaddr* mask;
    unsigned flags;
    lltable* llt;
};
} // namespace

void lltable_prefix_free(int family, const sockaddr* prefix, const sockaddr* mask, unsigned flags)
{
    llentry* victims = nullptr;
    {
        rw_guard tables(lltable_rwlock, RW_WRITER);
        for (lltable* llt : lltables) {
            if (llt->llt_af != family || !llt->llt_match_prefix)
                continue;
            const prefix_match match{prefix, mask, flags, llt};
            llentry* taken = lltable_take_all(
                llt,
                [](const llentry* lle, const void* arg) {
                    const auto* m = static_cast<const prefix_match*>(arg);
                    return m->llt->llt_match_prefix(m->prefix, m->mask, m->flags, lle);
                },
                &match);
            while (llentry* lle = taken) {
                taken = lle->lle_next.next;
                lle->lle_next.next = victims;
                victims = lle;
            }
        }
    }
    lltable_free_unlinked(victims);
}

size_t lltable_count(int family)
{
    size_t count = 0;
    rw_guard tables(lltable_rwlock, RW_READER);
    for (const lltable* llt : lltables)
        if (family == 0 || llt->llt_af == family)
            count += llt->llt_entries;
    return count;
}

int lltable_walk(int family, lltable_visit_fn visit, void* argument)
{
    rw_guard tables(lltable_rwlock, RW_READER);
    for (lltable* llt : lltables) {
        if (family != 0 && llt->llt_af != family)
            continue;
        for (uint32_t i = 0; i < llt->llt_hsize; i++)
            for (llentry* lle : llt->lle_head[i])
                if (!(lle->la_flags & LLE_DELETED))
                    TRY(visit(llt, lle, argument));
    }
    return 0;
}

llentry* lla_lookup(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    rw_guard tables(lltable_rwlock, RW_READER);
    return llt->llt_lookup(llt, flags, l3addr);
}

llentry* lla_create(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    rw_guard tables(lltable_rwlock, RW_WRITER);
    if (llentry* existing = llt->llt_lookup(llt, LLE_EXCLUSIVE, l3addr))
        return existing;
    llentry* lle = llt->llt_alloc_entry(llt, flags, l3addr);
    if (!lle)
        return nullptr;
    lle_wlock(lle);
    lltable_link_entry(llt, lle);
    return lle;
}

int lla_delete(lltable* llt, unsigned flags, const sockaddr* l3addr)
{
    return llt->llt_delete(llt, flags, l3addr);
}

int lle_snprintf(char* text, size_t size, const llentry* lle)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&lle->r_l3addr.addr4);
    char link[3 * LLE_ADDR_SIZE] = "(incomplete)";
    if (lle->la_flags & LLE_VALID && lle->lle_tbl && lle->lle_tbl->llt_ifp)
        link_address_print(link, sizeof link, lle->ll_addr, lle->lle_tbl->llt_ifp->if_addrlen);
    return snprintf(text, size, "%u.%u.%u.%u at %s on %.*s", a[0], a[1], a[2], a[3], link, IFNAMSIZ,
                    lle->lle_tbl && lle->lle_tbl->llt_ifp ? lle->lle_tbl->llt_ifp->if_xname : "?");
}
