// The client's I/O threads ("nfsio"): they take buffers that writers and readers queue on a mount, so that
// write-behind and read-ahead do not wait for the server in the caller's thread.
//
// Locks, in the order they nest: nfs_iodlist_lock (the lists and the two counts), a thread's own `lock`,
// then a mount's `lock` (its queue, its length and async_iods). A thread that serves a mount stays counted
// in the mount's async_iods until it has left it, and dropping that count is its last touch of the mount:
// unmount frees the record once nfs_iodbusy() is 0.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/buf.h"
#include "lib/list.h"
#include "nfs/nfs.h"
#include "uvm/uvm.h"

static constexpr int NFS_MAXASYNCDAEMON = 128;

struct nfs_iothread {
    mutex lock;
    condvar cv; // "nfsiod": a mount was given, or the thread is to end
    list_link<nfs_iothread> idle_link;
    nfsmnt* mount;
    bool exiting;
    list_link<nfs_iothread> all_link;
};

static constinit mutex nfs_iodlist_lock;
static constinit list<nfs_iothread, &nfs_iothread::all_link> nfs_iodlist_all;
static constinit list<nfs_iothread, &nfs_iothread::idle_link> nfs_iodlist_idle;
static int nfs_numasync; // made and not told to end; 0: no asynchronous I/O
int nfs_niothreads = -1;
static int nfs_defect; // when set, a thread leaves a mount that others serve after each buffer

// Takes the mount's buffers until its queue is empty.
static void serve(nfsmnt* nmp)
{
    mutex_enter(&nmp->lock);
    while (buf* bp = nmp->async_queue.pop_front()) {
        nmp->async_queue_length--;
        if (nmp->async_queue_length < 2 * nmp->async_iods)
            cv_broadcast(&nmp->async_cv);
        mutex_exit(&nmp->lock);
        (void)nfs_doio(bp);
        mutex_enter(&nmp->lock);
        if (nfs_defect && nmp->async_iods > 1)
            break;
    }
    nmp->async_iods--;
    mutex_exit(&nmp->lock);
}

[[noreturn]] static void nfssvc_iod(void*)
{
    auto* me = kmem_new<nfs_iothread>();
    mutex_init(&me->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&me->cv, "nfsiod");
    {
        mutex_guard held(nfs_iodlist_lock);
        nfs_iodlist_all.push_front(me);
    }
    for (;;) {
        {
            mutex_guard held(nfs_iodlist_lock);
            nfs_iodlist_idle.push_front(me);
        }
        mutex_enter(&me->lock);
        while (!me->mount && !me->exiting)
            cv_wait(&me->cv, &me->lock);
        if (!me->mount) {
            mutex_exit(&me->lock);
            mutex_enter(&nfs_iodlist_lock);
            mutex_enter(&me->lock);
            if (!me->mount) {
                nfs_iodlist_idle.remove(me);
                mutex_exit(&me->lock);
                mutex_exit(&nfs_iodlist_lock);
                cv_destroy(&me->cv);
                mutex_destroy(&me->lock);
                kmem_delete(me);
                kthread_exit(0);
            }
            mutex_exit(&nfs_iodlist_lock);
        }
        nfsmnt* nmp = std::exchange(me->mount, nullptr);
        mutex_exit(&me->lock);
        serve(nmp);
    }
}

int nfs_asyncio(buf* bp)
{
    nfsmnt* nmp = VFSTONFS(bp->b_vp->mount);
    if (nfs_numasync == 0)
        return EIO;
    bool catch_signals = nmp->flags & NFSARG_INTR;
    int timeout = nmp->flags & NFSARG_SOFT ? nmp->max_retries * nmp->timeout : 0;
    if (nmp->internal_flags & NMI_FORCEDISMOUNT)
        timeout = hz;
    for (;;) {
        mutex_enter(&nfs_iodlist_lock);
        if (nfs_iothread* iod = nfs_iodlist_idle.pop_front()) {
            {
                mutex_guard held(iod->lock);
                iod->mount = nmp;
                cv_signal(&iod->cv);
            }
            mutex_enter(&nmp->lock);
            nmp->async_iods++;
            if (nmp->async_queue_length < 2 * nmp->async_iods)
                cv_broadcast(&nmp->async_cv);
        } else {
            mutex_enter(&nmp->lock);
        }
        mutex_exit(&nfs_iodlist_lock);
        if (nmp->async_iods == 0) {
            mutex_exit(&nmp->lock);
            return EIO; // nobody serves the mount: the caller does the I/O itself
        }
        bool again = false;
        // The page daemon must not wait for room: it is what makes memory free.
        while (!uvm_lwp_is_pagedaemon(curlwp) && nmp->async_queue_length >= 2 * nmp->async_iods) {
            const int error = catch_signals ? cv_timedwait_sig(&nmp->async_cv, &nmp->lock, timeout)
                                            : cv_timedwait(&nmp->async_cv, &nmp->lock, timeout);
            if (error != 0) {
                if (error == EWOULDBLOCK && (nmp->flags & NFSARG_SOFT)) {
                    mutex_exit(&nmp->lock);
                    bp->b_error = EIO;
                    return EIO;
                }
                if (nfs_sigintr(nmp, nullptr, curlwp) != 0) {
                    mutex_exit(&nmp->lock);
                    return EINTR;
                }
                if (catch_signals) {
                    catch_signals = false;
                    timeout = 2 * hz;
                }
            }
            if (nmp->async_iods == 0) {
                again = true;
                break;
            }
        }
        if (again) {
            mutex_exit(&nmp->lock);
            continue;
        }
        nmp->async_queue.push_back(bp);
        nmp->async_queue_length++;
        mutex_exit(&nmp->lock);
        return 0;
    }
}

int nfs_set_niothreads(int wanted)
{
    mutex_guard held(nfs_iodlist_lock);
    if (unsigned(wanted) > unsigned(NFS_MAXASYNCDAEMON))
        wanted = NFS_MAXASYNCDAEMON;
    nfs_niothreads = wanted;
    while (nfs_numasync < nfs_niothreads) {
        mutex_exit(&nfs_iodlist_lock);
        const int error =
            kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, nfssvc_iod, nullptr, nullptr, "nfsio");
        mutex_enter(&nfs_iodlist_lock);
        if (error != 0) {
            nfs_niothreads = nfs_numasync;
            return error;
        }
        nfs_numasync++;
    }
    while (nfs_numasync > nfs_niothreads) {
        nfs_iothread* iod = nfs_iodlist_all.pop_front();
        if (!iod) {
            // Not started yet: give it time to register.
            mutex_exit(&nfs_iodlist_lock);
            kpause("nfsiorm", false, hz, nullptr);
            mutex_enter(&nfs_iodlist_lock);
            continue;
        }
        {
            mutex_guard thread_held(iod->lock);
            iod->exiting = true;
            cv_signal(&iod->cv);
        }
        nfs_numasync--;
    }
    return 0;
}

int nfs_iodbusy(nfsmnt* nmp)
{
    int busy = 0;
    {
        mutex_guard held(nfs_iodlist_lock);
        for (nfs_iothread* iod : nfs_iodlist_all)
            if (iod->mount == nmp)
                busy++;
    }
    mutex_guard held(nmp->lock);
    return busy + nmp->async_iods;
}

void nfs_iodinit() { mutex_init(&nfs_iodlist_lock, MUTEX_DEFAULT, IPL_NONE); }

void nfs_iodfini()
{
    (void)nfs_set_niothreads(0);
    mutex_destroy(&nfs_iodlist_lock);
}
