// The vnode lists, and the thread that finishes deferred releases and keeps the number of vnodes in bounds.

#include "kern/sched/kthread.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/internal.h"

extern const int vnode_offset_next_by_lru; // for programs that read kernel memory
const int vnode_offset_next_by_lru = offsetof(vnode, lru_link);

unsigned desiredvnodes;

// All guarded by vdrain_lock.
constinit vnode_lru lru_list[LRU_COUNT];
unsigned numvnodes;
static mutex vdrain_lock;
static condvar vdrain_cv{};
static condvar vdrain_gen_cv{};
static unsigned vdrain_gen; // counts the passes that found nothing left to do
static bool vdrain_retry;
static lwp* vdrain_lwp;

static void lru_move(vnode* vp, vnode_lru* list)
{
    if (vp->lrulisthd)
        vp->lrulisthd->remove(vp);
    vp->lrulisthd = list;
    vp->lru_ticks = getticks();
    if (list)
        list->push_back(vp);
}

void lru_requeue(vnode* vp, vnode_lru* list)
{
    // Order need not be exact, and a hot vnode would otherwise take the lock at every release.
    if (vp->lrulisthd == list && unsigned(getticks()) - unsigned(vp->lru_ticks) < unsigned(hz))
        return;

    mutex_guard held(vdrain_lock);
    const bool is_new = !vp->lrulisthd;
    numvnodes += int(is_new) - int(!list);
    lru_move(vp, list);
    if ((is_new && numvnodes > desiredvnodes) || list == &lru_list[LRU_RELEASE])
        cv_signal(&vdrain_cv);
}

// Calls `visit` on a list's vnodes until it returns false. It may drop vdrain_lock.
template <typename Visit>
static void lru_walk(vnode_lru& list, vnode* marker, Visit visit)
{
    list.push_front(marker);
    while (vnode* vp = list.next(marker)) {
        list.remove(marker);
        list.insert_after(vp, marker);
        if (!vnis_marker(vp) && !visit(vp))
            break;
    }
    list.remove(marker);
}

// With the lock taken first, the release has no reason to be deferred again.
static void release_locked(vnode* vp)
{
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    mutex_enter(vp->interlock);
    vrelel(vp, 0, VL_EXCLUSIVE);
}

static void vdrain_release(vnode* vp)
{
    // Come back later for a file system that is suspended.
    vdrain_retry = true;
    mount* mp = vp->mount;
    if (fstrans_start_nowait(mp) != 0)
        return;

    lru_move(vp, &lru_list[LRU_HOLD]);
    mutex_released unlocked(vdrain_lock);
    release_locked(vp);
    fstrans_done(mp);
}

static void vdrain_recycle(vnode* vp)
{
    // The interlock comes before vdrain_lock, so it can only be tried.
    if (vrefcnt(vp) > 0 || !mutex_tryenter(vp->interlock))
        return;
    mount* mp = vp->mount;
    if (vrefcnt(vp) > 0 || vp->state != VS_LOADED || fstrans_start_nowait(mp) != 0)
        return mutex_exit(vp->interlock);

    vdrain_retry = true;
    mutex_released unlocked(vdrain_lock);
    if (vcache_vget(vp) == 0 && !vrecycle(vp))
        release_locked(vp);
    fstrans_done(mp);
}

static void vdrain_pass(vnode* marker)
{
    const unsigned target = desiredvnodes - desiredvnodes / 10;

    lru_walk(lru_list[LRU_RELEASE], marker, [](vnode* vp) {
        vdrain_release(vp);
        return true;
    });
    for (int list : {LRU_FREE, LRU_HOLD}) {
        lru_walk(lru_list[list], marker, [=](vnode* vp) {
            if (numvnodes < target)
                return false;
            vdrain_recycle(vp);
            return true;
        });
    }
}

static void vdrain_thread(void*)
{
    vnode* marker = vnalloc_marker(nullptr);
    mutex_enter(&vdrain_lock);
    for (;;) {
        vdrain_retry = false;
        vdrain_pass(marker);
        if (vdrain_retry) {
            kpause("vdrainrt", false, 1, &vdrain_lock);
        } else {
            vdrain_gen++;
            cv_broadcast(&vdrain_gen_cv);
            cv_wait(&vdrain_cv, &vdrain_lock);
        }
    }
}

void vdrain_init()
{
    cv_init(&vdrain_cv, "vdrain");
    cv_init(&vdrain_gen_cv, "vdrainwt");
    if (int error =
            kthread_create(PRI_VM, KTHREAD_MPSAFE, nullptr, vdrain_thread, nullptr, &vdrain_lwp, "vdrain"))
        panic("cannot create the vdrain thread, error %d", error);
}

void vrele_flush(mount*)
{
    vnode* marker = vnalloc_marker(nullptr);
    scope_exit free_marker([=] { vnfree_marker(marker); });
    periodic_yield pace;

    mutex_guard held(vdrain_lock);
    lru_walk(lru_list[LRU_RELEASE], marker, [&](vnode* vp) {
        lru_move(vp, &lru_list[LRU_HOLD]);
        mutex_released unlocked(vdrain_lock);
        release_locked(vp);
        pace.step();
        return true;
    });
}

int vfs_drainvnodes()
{
    {
        // A pass that is under way may have begun with the old limit; the second one cannot.
        mutex_guard held(vdrain_lock);
        for (int passes = 0; passes < 2; passes++) {
            for (const unsigned gen = vdrain_gen; gen == vdrain_gen;) {
                cv_broadcast(&vdrain_cv);
                cv_wait(&vdrain_gen_cv, &vdrain_lock);
            }
        }
    }
    if (numvnodes >= desiredvnodes)
        return EBUSY;
    vcache_resize();
    return 0;
}

void periodic_yield::step()
{
    constexpr int yields_per_second = 10;
    if (unsigned(getticks()) - last_ > unsigned(hz / yields_per_second)) {
        yield();
        last_ = getticks();
    }
}
