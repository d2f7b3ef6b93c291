// Kernel events on remote files. The server tells nobody of its changes, so one thread, "nfskqpoll", fetches
// the attributes of every watched file whose attribute cache has run out, every two and a half seconds (half
// the shortest lifetime), and turns what changed into vnode events. It runs while anything is watched.
//
// nfskq_lock guards the watch list, its records' flags and counts, and the thread's variables; it is never
// held across a call to the server: a record being checked is marked busy, and its detacher waits.
#include "abi/errno.h"
#include "abi/event.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/security/kauth.h"
#include "lib/list.h"
#include "miscfs/genfs/genfs.h"
#include "nfs/nfs.h"

static constexpr int WATCH_BUSY = 0x1;

struct nfs_watch {
    slist_link<nfs_watch> next;
    vnode* vp;
    unsigned use_count;
    int watch_flags;
    timespec old_mtime;
    timespec old_ctime;
    uint32_t old_nlink;
    condvar detach_cv; // "nfskqdet": the busy bit cleared
};

static constinit slist<nfs_watch, &nfs_watch::next> kevlist;
static constinit mutex nfskq_lock;
static constinit condvar nfskq_cv = {}; // wakes the poller; tells the stopper that it ended
static lwp* nfskq_thread;
static bool nfskq_thread_exit;

static bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static void fetch_attributes(vnode* vp, vattr* va)
{
    vattr_null(va);
    (void)vn_lock(vp, VL_SHARED | VL_RETRY);
    (void)VOP_GETATTR(vp, va, kauth_cred_get());
    VOP_UNLOCK(vp);
}

static void post(vnode* vp, unsigned events) { vn_knote(vp, events); }

// Compares what the server says now with what it said last time.
static void check(nfs_watch* watch)
{
    vnode* vp = watch->vp;
    const off_t old_size = vp->size;
    vattr va;
    fetch_attributes(vp, &va);
    if (off_t(va.size) != old_size) {
        post(vp, NOTE_WRITE | (off_t(va.size) > old_size ? NOTE_EXTEND : 0));
        watch->old_mtime = va.mtime;
    } else if (!same_time(va.mtime, watch->old_mtime)) {
        post(vp, NOTE_WRITE);
        watch->old_mtime = va.mtime;
    }
    if (!same_time(va.ctime, watch->old_ctime)) {
        post(vp, NOTE_ATTRIB);
        watch->old_ctime = va.ctime;
    }
    if (va.nlink != watch->old_nlink) {
        post(vp, NOTE_LINK);
        watch->old_nlink = va.nlink;
    }
}

[[noreturn]] static void nfs_kqpoll(void*)
{
    mutex_enter(&nfskq_lock);
    while (!nfskq_thread_exit) {
        for (nfs_watch* watch : kevlist) {
            vattr cached;
            if (nfs_getattrcache(watch->vp, &cached) == 0)
                continue;

            watch->watch_flags |= WATCH_BUSY;
            mutex_exit(&nfskq_lock);
            check(watch);
            mutex_enter(&nfskq_lock);
            watch->watch_flags &= ~WATCH_BUSY;
            cv_broadcast(&watch->detach_cv);
        }
        if (kevlist.empty())
            break;
        (void)cv_timedwait(&nfskq_cv, &nfskq_lock, 5 * hz / 2);
    }
    nfskq_thread = nullptr;
    cv_broadcast(&nfskq_cv);
    mutex_exit(&nfskq_lock);
    kthread_exit(0);
}

static void filt_nfsdetach(struct knote* kn)
{
    auto* vp = static_cast<vnode*>(kn->hook);
    vn_knote_detach(vp, kn);
    nfs_watch* watch;
    {
        mutex_guard held(nfskq_lock);
        watch = kevlist.find([&](nfs_watch* w) { return w->vp == vp; });
        if (!watch)
            return;
        while (watch->watch_flags & WATCH_BUSY)
            cv_wait(&watch->detach_cv, &nfskq_lock);
        if (watch->use_count > 1) {
            watch->use_count--;
            return;
        }
        kevlist.remove(watch);
    }
    cv_destroy(&watch->detach_cv);
    kmem_free(watch, sizeof(nfs_watch));
}

static constexpr int FILTER_FLAGS = FILTEROP_ISFD | FILTEROP_MPSAFE;
static constexpr filterops nfsread_filtops = {
    .flags = FILTER_FLAGS, .detach = filt_nfsdetach, .event = genfs_filt_read};
static constexpr filterops nfsvnode_filtops = {
    .flags = FILTER_FLAGS, .detach = filt_nfsdetach, .event = genfs_filt_vnode};

int nfs_kqfilter(vop_kqfilter_args* ap)
{
    vnode* vp = ap->vp;
    struct knote* kn = ap->kn;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &nfsread_filtops;
        break;
    case EVFILT_VNODE:
        kn->ops = &nfsvnode_filtops;
        break;
    default:
        return EINVAL;
    }
    vattr va;
    fetch_attributes(vp, &va);
    auto* fresh = static_cast<nfs_watch*>(kmem_zalloc(sizeof(nfs_watch), KM_SLEEP));
    {
        mutex_guard held(nfskq_lock);
        if (!nfskq_thread) {
            nfskq_thread_exit = false;
            if (const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, nfs_kqpoll, nullptr,
                                                 &nfskq_thread, "nfskqpoll");
                error != 0) {
                kmem_free(fresh, sizeof(nfs_watch));
                return error;
            }
        }
        if (nfs_watch* watch = kevlist.find([&](nfs_watch* w) { return w->vp == vp; })) {
            watch->use_count++;
        } else {
            fresh->vp = vp;
            fresh->use_count = 1;
            fresh->old_mtime = va.mtime;
            fresh->old_ctime = va.ctime;
            fresh->old_nlink = va.nlink;
            cv_init(&fresh->detach_cv, "nfskqdet");
            kevlist.push_front(std::exchange(fresh, nullptr));
        }
        kn->hook = vp;
        vn_knote_attach(vp, kn);
        cv_signal(&nfskq_cv);
    }
    if (fresh)
        kmem_free(fresh, sizeof(nfs_watch));
    return 0;
}

void nfs_kqinit()
{
    mutex_init(&nfskq_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&nfskq_cv, "nfskqpw");
}

void nfs_kqfini()
{
    {
        mutex_guard held(nfskq_lock);
        if (nfskq_thread) {
            nfskq_thread_exit = true;
            cv_broadcast(&nfskq_cv);
            while (nfskq_thread)
                cv_wait(&nfskq_cv, &nfskq_lock);
        }
    }
    mutex_destroy(&nfskq_lock);
    cv_destroy(&nfskq_cv);
}
