/*
 * Keeps one record of resource use per user in a hash table whose chains are read and extended
 * without a lock. uid_find() is the way in: it returns the user's record, adding one at the head
 * of its chain if there is none, and the counting functions and sysctl handlers work on what it
 * returns. Records stay linked for good, so a pointer to one remains valid and a chain can be
 * walked while others add to it. The socket-buffer total alone has a spin lock.
 */
#include "kern/proc/uidinfo.h"

#include "arch/mips/intr.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"

static constexpr unsigned UID_CHAINS = 64;

static uidinfo* uihashtbl[UID_CHAINS];

static uidinfo* search(uidinfo* chain, uid_t uid)
{
    while (chain && chain->uid != uid)
        chain = chain->next;
    return chain;
}

uidinfo* uid_find(uid_t uid)
{
    uidinfo** head = &uihashtbl[uid % UID_CHAINS];
    if (uidinfo* found = search(*head, uid); likely(found))
        return found;

    kmem_ptr<uidinfo> fresh;
    fresh->uid = uid;
    // A failed swap means that another record was added at the head meanwhile, perhaps for this
    // same uid. The head is therefore read again and the chain searched again before each try, so
    // a uid never gets two records.
    do {
        fresh->next = *head;
        if (uidinfo* found = search(fresh->next, uid))
            return found;
    } while (atomic_cas(head, fresh->next, fresh.get()) != fresh->next);
    return fresh.release();
}

int chgproccnt(uid_t uid, int diff) { return atomic_add_nv(&uid_find(uid)->proc_count, diff); }
int chglwpcnt(uid_t uid, int diff) { return atomic_add_nv(&uid_find(uid)->lwp_count, diff); }
int chgsemcnt(uid_t uid, int diff) { return atomic_add_nv(&uid_find(uid)->sem_count, diff); }

// Taken by sockets' reservations, some of which change in the network's soft interrupts.
static constinit mutex uid_sbsize_lock = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_VM};

bool chgsbsize(uidinfo* ui, size_t* hiwat, size_t to, int64_t max)
{
    const int64_t diff = int64_t(to) - int64_t(*hiwat);
    {
        spin_guard held(uid_sbsize_lock);
        // Only growth is checked against max. Going from 8192 to 4096 gives a diff of -4096 and
        // succeeds even when the user is already over the limit.
        if (diff > 0 && ui->sbsize + diff > max)
            return false;
        ui->sbsize += diff;
    }
    *hiwat = to;
    return true;
}

template <int uidinfo::*Counter>
static int sysctl_kern_uidinfo_cnt(const sysctl_request& rq)
{
    // A copy is handed on, so the exchange has no access to the live counter.
    int64_t count = uid_find(kauth_cred_geteuid(curlwp->cred))->*Counter;
    return sysctl_exchange(rq, &count);
}

static int sysctl_kern_uidinfo_sbsize(const sysctl_request& rq)
{
    const uidinfo* ui = uid_find(kauth_cred_geteuid(curlwp->cred));
    int64_t bytes;
    {
        // Held only for the copy, so that the two halves of the 64-bit total belong together.
        spin_guard held(uid_sbsize_lock);
        bytes = ui->sbsize;
    }
    return sysctl_exchange(rq, &bytes);
}

static void uid_stats(hashstat_record* record)
{
    for (const uidinfo* chain : uihashtbl) {
        size_t length = 0;
        for (; chain; chain = chain->next)
            length++;
        hashstat_add_chain(record, length);
    }
}

void uid_init()
{
    // Interrupt handlers count on finding root's record.
    uid_find(0);

    const auto dir = sysctl_dir(nullptr, {CTL_KERN}).node("uidinfo", "Resource usage per uid");
    dir.computed<int64_t>("proccnt", "Number of processes for the current user",
                          sysctl_kern_uidinfo_cnt<&uidinfo::proc_count>);
    dir.computed<int64_t>("lwpcnt", "Number of lwps for the current user",
                          sysctl_kern_uidinfo_cnt<&uidinfo::lwp_count>);
    dir.computed<int64_t>("lockcnt", "Number of locks for the current user",
                          sysctl_kern_uidinfo_cnt<&uidinfo::lock_count>);
    dir.computed<int64_t>("knotecnt", "Number of kqueue notes for the current user",
                          sysctl_kern_uidinfo_cnt<&uidinfo::knote_count>);
    dir.computed<int64_t>("semcnt", "Number of semaphores used for the current user",
                          sysctl_kern_uidinfo_cnt<&uidinfo::sem_count>);
    dir.computed<int64_t>("sbsize", "Socket buffers used for the current user", sysctl_kern_uidinfo_sbsize);
    hashstat_register("uihash", "user info (uid->used proc) hash", uid_stats);
}
