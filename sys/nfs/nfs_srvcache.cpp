// The duplicate request cache: a retransmission of a request still being served is dropped, one of a
// completed request that changes the file system gets the saved reply, any other is served again.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/socket/mbuf.h"
#include "nfs/nfs_srv.h"

// nfsrvcache::state
static constexpr int DRC_FRESH = 0, DRC_INPROGRESS = 1, DRC_DONE = 2;
// nfsrvcache::flags
static constexpr int DRC_SAVEDSTATUS = 0x4, DRC_SAVEDREPLY = 0x8, DRC_IPV4 = 0x20, DRC_ADDRMBUF = 0x40;

// One remembered request, keyed by xid, procedure, version and client address. The key fields are
// written only while the entry is in no chain, so lookups may compare them holding just
// nfsrv_reqcache_lock, even when another thread has the entry locked.
struct nfsrvcache {
    condvar cv;
    list_link<nfsrvcache> lru_link;
    list_link<nfsrvcache> hash_link;
    uint32_t xid;
    // DRC_SAVEDREPLY or DRC_SAVEDSTATUS in flags tells which member is valid; with neither set,
    // nothing is saved.
    union {
        mbuf* reply;
        int status;
    };
    union {
        uint32_t inet_address;
        mbuf* address;
    };
    int procedure;
    int state;
    // Held for short spells of work on the entry, not while the request is served; DRC_INPROGRESS
    // marks that longer period.
    bool locked;
    bool v3; // procedures of both versions are numbered as version 3's
    int flags;
};

using cache_lru = list<nfsrvcache, &nfsrvcache::lru_link>;
using cache_chain = list<nfsrvcache, &nfsrvcache::hash_link>;

// Indexed by version 3 procedure number; nfsrv_updatecache() saves an answer only where this is
// true.
constinit const bool nfsrv_nonidempotent[NFS_NPROCEDURES] = {
    false, false, true, false, false, false, false, true,  true,  true,  true,  true,
    true,  true,  true, true,  false, false, false, false, false, false, false,
};

// Version 2 procedures whose reply is a bare status.
constinit const bool nfsv2_repstat[18] = {
    false, false, false, false, false, false, false, false, false,
    false, true,  true,  true,  true,  false, true,  false, false,
};

// Guards the chains, the LRU list, the entry count and each entry's locked flag. Calls that may
// sleep for memory are made without it, under the entry's own lock.
static constinit mutex nfsrv_reqcache_lock;
static constinit cache_chain* nfsrvhashtbl = nullptr;
static constinit uint32_t nfsrvhash;
static constinit cache_lru nfsrvlruhead;
static constinit int numnfsrvcache;
static constinit int desirednfsrvcache = NFS_DRC_ENTRIES;
static constinit pool_cache* nfs_reqcache_pool;

// Folds the top byte of the xid into the low bits that pick the chain. With a mask of 63, xid
// 0x01000005 gives 0x01000006 and so chain 6, while 0x00000005 gives chain 5.
static cache_chain& chain_of(uint32_t xid) { return nfsrvhashtbl[(xid + (xid >> 24)) & nfsrvhash]; }

void nfsrv_initcache()
{
    mutex_init(&nfsrv_reqcache_lock, MUTEX_DEFAULT, IPL_NONE);
    uint32_t buckets = 1;
    // Rounds up to a power of two so that the size less one works as a mask: 100 entries would
    // give 128 buckets and mask 127.
    while (buckets < uint32_t(desirednfsrvcache))
        buckets <<= 1;
    nfsrvhashtbl = kmem_new_array<cache_chain>(buckets);
    nfsrvhash = buckets - 1;
    nfs_reqcache_pool = pool_cache_init(sizeof(nfsrvcache), 0, 0, 0, "nfsreqcachepl", nullptr, IPL_NONE,
                                        nullptr, nullptr, nullptr);
}

void nfsrv_finicache()
{
    // Must come first, as it still uses the lock, the table and the pool.
    nfsrv_cleancache();
    pool_cache_destroy(nfs_reqcache_pool);
    kmem_delete_array(nfsrvhashtbl, nfsrvhash + 1);
    mutex_destroy(&nfsrv_reqcache_lock);
}

static bool matches(const nfsrvcache* rp, const nfsrvdesc* nd)
{
    if (rp->xid != nd->xid || rp->procedure != nd->procedure || rp->v3 != bool(nd->flags & ND_NFSV3))
        return false;
    if (rp->flags & DRC_IPV4)
        return netaddr_match(AF_INET, &rp->inet_address, nd->client_address);
    // A copied address: IPv6 clients are found as IPv4 ones are.
    return rp->address && netaddr_match(AF_INET6, rp->address, nd->client_address);
}

// With the cache lock held; the entry found comes back locked.
static nfsrvcache* nfsrv_lookupcache(const nfsrvdesc* nd)
{
// The wait releases the cache lock, so the entry may have been recycled and the chain changed; the
// search starts over rather than trusting rp.
again:
    for (nfsrvcache* rp : chain_of(nd->xid)) {
        if (!matches(rp, nd))
            continue;
        if (rp->locked) {
            cv_wait(&rp->cv, &nfsrv_reqcache_lock);
            goto again;
        }
        rp->locked = true;
        return rp;
    }
    return nullptr;
}

static void unlock_entry(nfsrvcache* rp)
{
    rp->locked = false;
    cv_broadcast(&rp->cv);
}

static void free_saved(nfsrvcache* rp)
{
    if (rp->flags & DRC_SAVEDREPLY)
        m_freem(std::exchange(rp->reply, nullptr));
    if (rp->flags & DRC_ADDRMBUF)
        m_freem(std::exchange(rp->address, nullptr));
    rp->flags = 0;
}

// Takes an entry already locked by nfsrv_lookupcache() and unlocks it before returning. The entry
// lock keeps the saved reply in place while the cache lock is dropped for building or copying it.
static int answer_found(nfsrvcache* rp, nfsrvdesc* nd, nfsdsock* slp, mbuf** reply)
{
    {
        mutex_guard held(nfsrv_reqcache_lock);
        if (nfsrvlruhead.last() != rp) {
            nfsrvlruhead.remove(rp);
            nfsrvlruhead.push_back(rp);
        }
    }
    int answer;
    // Entries are linked only after their state becomes DRC_INPROGRESS, so a fresh one here means
    // corruption.
    if (rp->state == DRC_FRESH)
        panic("nfsrv cache");
    if (rp->state == DRC_INPROGRESS) {
        nfsstats.srvcache_inproghits++;
        answer = DRC_DROP;
    } else if (rp->flags & DRC_SAVEDSTATUS) {
        nfsstats.srvcache_nonidemdonehits++;
        nfsm_build_position build;
        nfs_rephead(0, nd, slp, rp->status, reply, &build);
        answer = DRC_REPLY;
    } else if (rp->flags & DRC_SAVEDREPLY) {
        nfsstats.srvcache_nonidemdonehits++;
        *reply = m_copym(rp->reply, 0, int(MCOPY_ALL), MB_WAIT);
        answer = DRC_REPLY;
    } else {
        nfsstats.srvcache_idemdonehits++;
        // Completed with nothing saved, so it is served again; marking it in progress makes
        // further retransmissions drop until nfsrv_updatecache() runs.
        rp->state = DRC_INPROGRESS;
        answer = DRC_DOIT;
    }
    mutex_guard held(nfsrv_reqcache_lock);
    unlock_entry(rp);
    return answer;
}

int nfsrv_getcache(nfsrvdesc* nd, nfsdsock* slp, mbuf** reply)
{
    mutex_enter(&nfsrv_reqcache_lock);
    if (nfsrvcache* rp = nfsrv_lookupcache(nd)) {
        mutex_exit(&nfsrv_reqcache_lock);
        return answer_found(rp, nd, slp, reply);
    }
    nfsstats.srvcache_misses++;
    nfsrvcache* rp;
    if (numnfsrvcache < desirednfsrvcache) {
        // Counted before the lock is released, so that concurrent misses cannot push the cache
        // past its limit.
        numnfsrvcache++;
        mutex_exit(&nfsrv_reqcache_lock);
        rp = pool_cache_get<nfsrvcache>(nfs_reqcache_pool, PR_WAITOK);
        memset(static_cast<void*>(rp), 0, sizeof *rp);
        cv_init(&rp->cv, "nfsdrc");
        rp->locked = true;
    } else {
        rp = nfsrvlruhead.first();
        while (rp->locked) {
            cv_wait(&rp->cv, &nfsrv_reqcache_lock);
            rp = nfsrvlruhead.first();
        }
        rp->locked = true;
        // The chain has to be found from the old xid, before the new request's key overwrites it.
        // Once unlinked, the entry can't be found by other threads, and its buffers are freed
        // without the cache lock.
        cache_chain& old = chain_of(rp->xid);
        old.remove(rp);
        nfsrvlruhead.remove(rp);
        mutex_exit(&nfsrv_reqcache_lock);
        free_saved(rp);
    }
    rp->state = DRC_INPROGRESS;
    rp->xid = nd->xid;
    rp->procedure = nd->procedure;
    rp->v3 = nd->flags & ND_NFSV3;
    const mbuf* client = nd->client_address;
    if (client && client->data_as<sockaddr>()->sa_family == AF_INET) {
        rp->inet_address = client->data_as<sockaddr_in>()->sin_addr.s_addr;
        rp->flags |= DRC_IPV4;
    } else {
        // Without a client address this stays null, and matches() then never finds the entry: such
        // requests are always served.
        rp->address = client ? m_copym(const_cast<mbuf*>(client), 0, int(MCOPY_ALL), MB_WAIT) : nullptr;
        rp->flags |= DRC_ADDRMBUF;
    }

    mutex_enter(&nfsrv_reqcache_lock);
    // The lock was dropped while the entry was prepared, so another thread may have inserted the
    // same request meanwhile. Linking both would leave duplicates; the new entry is discarded and
    // the existing one gives the answer.
    if (nfsrvcache* other = nfsrv_lookupcache(nd)) {
        numnfsrvcache--;
        mutex_exit(&nfsrv_reqcache_lock);
        free_saved(rp);
        cv_destroy(&rp->cv);
        pool_cache_put(nfs_reqcache_pool, rp);
        return answer_found(other, nd, slp, reply);
    }
    nfsrvlruhead.push_back(rp);
    chain_of(rp->xid).push_front(rp);
    unlock_entry(rp);
    mutex_exit(&nfsrv_reqcache_lock);
    return DRC_DOIT;
}

// Records the outcome after a request was served. If the entry has been recycled by then, there is
// nothing to update. With valid false the entry becomes done with no saved answer, so a
// retransmission is served again.
void nfsrv_updatecache(nfsrvdesc* nd, bool valid, mbuf* reply)
{
    mutex_enter(&nfsrv_reqcache_lock);
    nfsrvcache* rp = nfsrv_lookupcache(nd);
    mutex_exit(&nfsrv_reqcache_lock);
    if (!rp)
        return;
    if (rp->flags & DRC_SAVEDREPLY)
        m_freem(std::exchange(rp->reply, nullptr));
    // Only the reply bits are cleared: the address bits are still needed by matches() and
    // free_saved().
    rp->flags &= ~(DRC_SAVEDSTATUS | DRC_SAVEDREPLY);
    rp->state = DRC_DONE;
    if (valid && nd->procedure < NFS_NPROCEDURES && nfsrv_nonidempotent[nd->procedure]) {
        const bool v2 = !(nd->flags & ND_NFSV3);
        int v2_procedure = -1;
        if (v2)
            v2_procedure = nfsv2_procid[nd->procedure];
        // A bare status is kept as an integer and its reply rebuilt on demand: v2_procedure 10
        // takes this path, while 9 has a body and keeps a copy of the whole reply.
        if (v2 && v2_procedure >= 0 && v2_procedure < 18 && nfsv2_repstat[v2_procedure]) {
            rp->status = nd->reply_status;
            rp->flags |= DRC_SAVEDSTATUS;
        } else {
            rp->reply = m_copym(reply, 0, int(MCOPY_ALL), MB_WAIT);
            rp->flags |= DRC_SAVEDREPLY;
        }
    }
    mutex_guard held(nfsrv_reqcache_lock);
    unlock_entry(rp);
}

// Ignores the locked flag, so no thread may still be using an entry when this is called.
void nfsrv_cleancache()
{
    mutex_enter(&nfsrv_reqcache_lock);
    // The head is read afresh each time round, because the lock is released while an entry is
    // freed.
    while (nfsrvcache* rp = nfsrvlruhead.first()) {
        chain_of(rp->xid).remove(rp);
        nfsrvlruhead.remove(rp);
        numnfsrvcache--;
        mutex_exit(&nfsrv_reqcache_lock);
        free_saved(rp);
        cv_destroy(&rp->cv);
        pool_cache_put(nfs_reqcache_pool, rp);
        mutex_enter(&nfsrv_reqcache_lock);
    }
    mutex_exit(&nfsrv_reqcache_lock);
}
