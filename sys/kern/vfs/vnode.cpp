// The life of a vnode: references, the last release, and reclaiming.
//
// References other than the last come and go without a lock. The last release drops the interlock while it
// calls the file system; VUSECOUNT_GOTTEN tells it afterwards that somebody came by meanwhile.

#include "arch/mips/cp0.h"
#include "kern/alloc/kmem.h"

#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/journal.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/vnode_ref.h"
#include "kern/vfs/vnode_unlock.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "miscfs/deadfs/deadfs.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

void vnpanic(vnode*, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vpanic(format, args);
}

static bool is_stable(vnode_state state) { return state == VS_LOADED || state == VS_RECLAIMED; }

void vnode_set_state(vnode* vp, vnode_state state)
{
    if (state == VS_LOADED)
        atomic_or(&vp->usecount, VUSECOUNT_GATE);
    else
        atomic_and(&vp->usecount, ~VUSECOUNT_GATE);
    vp->state = state;
    if (is_stable(state))
        cv_broadcast(&vp->cv);
}

static void wait_until_stable(vnode* vp)
{
    while (!is_stable(vp->state))
        cv_wait(&vp->cv, vp->interlock);
}

int vdead_check(vnode* vp, int flags)
{
    if (!(flags & VDEAD_NOWAIT))
        wait_until_stable(vp);
    return vp->state == VS_RECLAIMING ? EBUSY : vp->state == VS_RECLAIMED ? ENOENT : 0;
}

// The count's common changes are made with interrupts off, which on our one processor makes them atomic:
// a read and a write between two status writes cost fewer instructions than a compare-and-swap, and need
// no call, so that vref() and vrele() keep no stack frame. The rarer changes still compare and swap.
void vref(vnode* vp) { vref_inline(vp); }

int vcache_tryvget(vnode* vp)
{
    interrupts_off blocked;
    return vcache_tryvget_blocked(vp) ? 0 : EBUSY;
}

int vcache_vget(vnode* vp)
{
    vp->holdcount++;
    wait_until_stable(vp);
    vp->holdcount--;

    if (vp->state == VS_RECLAIMED) {
        if (vp->holdcount == 0 && vrefcnt(vp) == 0)
            vcache_free(vp);
        else
            mutex_exit(vp->interlock);
        return ENOENT;
    }
    atomic_update(&vp->usecount, [](uint32_t word) { return (word + 1) | VUSECOUNT_GOTTEN; });
    mutex_exit(vp->interlock);
    return 0;
}

[[gnu::noinline]] static void vrele_last(vnode* vp, int flags, int lock_type)
{
    mutex_enter(vp->interlock);
    vrelel(vp, flags, lock_type);
}

// Each use ends its function, so the return or the call follows the section at once.
[[gnu::always_inline]] static inline void release_reference(vnode* vp, int flags)
{
    if (!vtryrele<interrupts_off_to_jump>(vp))
        vrele_last(vp, flags, VL_NONE);
}

void vrele(vnode* vp) { release_reference(vp, 0); }
void vrele_async(vnode* vp) { release_reference(vp, VRELEL_ASYNC); }

[[gnu::noinline]] static void vput_slowly(vnode* vp)
{
    if (vrefcnt(vp) > 1) {
        vop_unlock_args args{&vop_unlock_desc, vp};
        unlock_by_operation(&args, vp->mount);
        release_reference(vp, 0);
    } else {
        vrele_last(vp, 0, VOP_ISLOCKED(vp));
    }
}

[[gnu::noinline]] static void vput_ending(vnode* vp, mount* mp)
{
    fstrans_done(mp);
    release_reference(vp, 0);
}

[[gnu::noinline]] static void vput_finishing(vnode* vp, const fstrans_lwp_info* record)
{
    fstrans_finish_slowly(record);
    release_reference(vp, 0);
}

// What vput() has left to do once interrupts are on again.
enum class put_rest { nothing, by_operation, ending, finishing, last_reference };

// The generic lock given back, the transaction ended (as VOP_UNLOCK()'s wrapper does, see vnode_unlock.h)
// and a reference that is not the last dropped, in that order, in one section: none of them calls anything
// in its usual case. vput() returns or calls at once on each answer.
[[gnu::always_inline]] static inline put_rest put_blocked(vnode* vp, mount* mp,
                                                          const fstrans_lwp_info** record)
{
    interrupts_off_to_jump blocked;
    if (unlikely(!genfs_unlock_blocked(vp)))
        return put_rest::by_operation;
    const put_rest ended = fstrans_done_then(
        mp, [] { return put_rest::nothing; }, [](mount*) { return put_rest::ending; },
        [=](const fstrans_lwp_info* finishing) {
            *record = finishing;
            return put_rest::finishing;
        });
    if (unlikely(ended != put_rest::nothing))
        return ended;
    return likely(vtryrele_blocked(vp)) ? put_rest::nothing : put_rest::last_reference;
}

// The common case, the generic lock given back uncontended by a holder that is not the last, needs no stack
// frame; the others are calls in tail position.
void vput(vnode* vp)
{
    mount* mp = vp->mount;
    if (unlikely(vrefcnt(vp) <= 1) || unlikely(vp->op->unlock.call != genfs_unlock))
        return vput_slowly(vp);
    const fstrans_lwp_info* record = nullptr;
    switch (put_blocked(vp, mp, &record)) {
    case put_rest::nothing:
        return;
    case put_rest::by_operation:
        return vput_slowly(vp);
    case put_rest::ending:
        return vput_ending(vp, mp);
    case put_rest::finishing:
        return vput_finishing(vp, record);
    case put_rest::last_reference:
        return vrele_last(vp, 0, VL_NONE);
    }
}

// Needs the object lock and the interlock.
static void clear_mapping_marks(vnode* vp, unsigned marks)
{
    if (vp->iflag & VI_EXECMAP)
        cpu_count(CPU_COUNT_EXEC_PAGES, -vp->uobj.npages);
    vp->iflag &= ~marks;
}

// The key's bytes lie in the file system's node, but the vnode stays hashed until after that has gone.
class detached_key : noncopyable {
public:
    explicit detached_key(vnode* vp)
        : vp_(vp), length_(vp->key.length),
          copy_(kmem_tmpbuf_alloc(length_, small_, sizeof(small_), KM_SLEEP))
    {
        mutex_guard held(vcache_lock);
        vp->key.bytes = memcpy(copy_, vp->key.bytes, length_);
    }

    ~detached_key()
    {
        {
            mutex_guard held(vcache_lock);
            vcache_unhash(vp_);
            vp_->key = {};
        }
        kmem_tmpbuf_free(copy_, length_, small_);
    }

private:
    char small_[64];
    vnode* vp_;
    size_t length_;
    void* copy_;
};

// What cannot be written is thrown away, together with the journal's copies of it.
static void flush_or_discard(vnode* vp)
{
    if (vinvalbuf(vp, V_SAVE, NOCRED, curlwp, false, 0) != 0) {
        if (mount* mp = vnode_block_mount(vp); mp && mp->wapbl)
            mp->wapbl_op->discard(mp->wapbl);
        (void)vinvalbuf(vp, 0, NOCRED, curlwp, false, 0);
    }
    mutex_guard held(vp->interlock);
    vn_syncer_remove_from_worklist(vp);
}

// Makes the file system let go of a locked vnode, which unlocks it.
static void give_up_node(vnode* vp, const char* caller)
{
    bool recycle = false;
    VOP_INACTIVE(vp, &recycle);
    if (VOP_RECLAIM(vp) != 0)
        vnpanic(vp, "%s: cannot reclaim", caller);
}

// Takes a blocked, exclusively locked vnode and leaves it dead and unlocked. The interlock is held on entry
// and on return.
static void vcache_reclaim(vnode* vp)
{
    mount* const mp = vp->mount;

    vnode_set_state(vp, VS_RECLAIMING);
    if (!vp->klist->notes.empty())
        knote(&vp->klist->notes, NOTE_REVOKE);
    vp->klist = &vp->own_klist;
    mutex_exit(vp->interlock);
    lf_file_going(vp);

    {
        rw_guard pages(vp->uobj.lock, RW_WRITER);
        mutex_guard held(vp->interlock);
        clear_mapping_marks(vp, VI_EXECMAP | VI_WRMAP);
        vp->iflag |= VI_DEADCHECK;
    }
    cache_purge(vp);

    fstrans_guard transaction(mp);
    {
        detached_key key(vp);
        flush_or_discard(vp);
        if (vnode_is_special(vp))
            spec_node_revoke(vp);
        else if (vp->type == VFIFO && vp->fifoinfo)
            VOP_CLOSE(vp, FNONBLOCK,
                      NOCRED); // neither reading nor writing: on behalf of all who have it open
        give_up_node(vp, "vcache_reclaim");
        if (vp->type == VREG && vp->ractx)
            uvm_ra_freectx(std::exchange(vp->ractx, nullptr));
    }
    {
        mutex_guard held(vp->interlock);
        vp->op = dead_vnodeop_p;
        vp->tag = VT_NON;
        vnode_set_state(vp, VS_RECLAIMED);
    }
    vp->vflag &= ~VF_ROOT;
    vnode_move_to_dead_mount(vp);
    pax_segvguard_cleanup(vp);
    mutex_enter(vp->interlock);
}

namespace {

// One attempt after another to drop a reference that seemed to be the last. The interlock is held throughout,
// except inside the steps.
class last_release {
public:
    last_release(vnode* vp, int flags, int lock_type) : vp(vp), flags(flags), lock_type(lock_type) {}

    // Consumes the interlock.
    void run()
    {
        for (;;) {
            if (vrefcnt(vp) > 1) {
                drop_locks();
                if (vtryrele(vp))
                    return mutex_exit(vp->interlock);
            }
            atomic_and(&vp->usecount, ~VUSECOUNT_GOTTEN);
            if (vrefcnt(vp) > 1)
                continue;
            if (vrefcnt(vp) == 0 || vp->writecount != 0)
                vnpanic(vp, "%s: bad ref count", "vrelel");

            if (vp->state == VS_RECLAIMED) {
                drop_locks();
            } else {
                if (must_defer() || !lock_exclusively())
                    return defer();
                if (gotten() || !forget_mappings() || !deactivate())
                    continue;
            }
            if (drop_reference())
                return;
        }
    }

private:
    bool gotten() const { return vp->usecount & VUSECOUNT_GOTTEN; }
    bool must_defer() const { return (flags & VRELEL_ASYNC) || uvm_lwp_is_pagedaemon(curlwp); }

    void drop_locks()
    {
        if (std::exchange(object_locked, false))
            rw_exit(vp->uobj.lock);
        if (std::exchange(lock_type, VL_NONE) != VL_NONE) {
            mutex_released unlocked(vp->interlock);
            VOP_UNLOCK(vp);
        }
    }

    // The caller may hold other vnodes locked, so this must not sleep.
    bool lock_exclusively()
    {
        if (lock_type != VL_EXCLUSIVE) {
            const int request = lock_type == VL_SHARED ? VL_UPGRADE : VL_EXCLUSIVE;
            mutex_released unlocked(vp->interlock);
            if (vn_lock(vp, request | VL_NOWAIT | VL_RETRY) != 0)
                return false;
            lock_type = VL_EXCLUSIVE;
        }
        return true;
    }

    void defer()
    {
        drop_locks();
        lru_requeue(vp, &lru_list[LRU_RELEASE]);
        mutex_exit(vp->interlock);
    }

    // False if it had to wait for the object lock.
    bool forget_mappings()
    {
        constexpr unsigned marks = VI_TEXT | VI_EXECMAP | VI_WRMAP;
        if (!object_locked && !(vp->iflag & marks) && !(vp->vflag & VF_MAPPED))
            return true;

        if (!std::exchange(object_locked, true) && !rw_tryenter(vp->uobj.lock, RW_WRITER)) {
            mutex_released unlocked(vp->interlock);
            rw_enter(vp->uobj.lock, RW_WRITER);
            return false;
        }
        clear_mapping_marks(vp, marks);
        vp->vflag &= ~VF_MAPPED;
        rw_exit(vp->uobj.lock);
        object_locked = false;
        return true;
    }

    // False if the file was to be destroyed, but has found another user.
    bool deactivate()
    {
        bool recycle = false;
        {
            mutex_released unlocked(vp->interlock);
            VOP_INACTIVE(vp, &recycle);
            if (!recycle)
                VOP_UNLOCK(vp);
        }
        if (recycle) {
            vnode_set_state(vp, VS_BLOCKED);
            if (gotten()) {
                vnode_set_state(vp, VS_LOADED);
                return false;
            }
            vcache_reclaim(vp);
        }
        lock_type = VL_NONE;
        return true;
    }

    // False if a reference came and went meanwhile: its user may have left work for VOP_INACTIVE().
    bool drop_reference()
    {
        uint32_t word;
        do {
            word = vp->usecount;
            if ((word & ~VUSECOUNT_GATE) == (VUSECOUNT_GOTTEN | 1))
                return false;
        } while (atomic_cas(&vp->usecount, word, word - 1) != word);

        if ((word & VUSECOUNT_MASK) == 1) {
            if (vp->state == VS_RECLAIMED && vp->holdcount == 0) {
                vcache_free(vp);
                return true;
            }
            lru_requeue(vp, &lru_list[vp->holdcount > 0 ? LRU_HOLD : LRU_FREE]);
        }
        mutex_exit(vp->interlock);
        return true;
    }

    vnode* const vp;
    const int flags;
    int lock_type;
    bool object_locked = false;
};

} // namespace

void vrelel(vnode* vp, int flags, int lock_type)
{
    if (unlikely(vp->op == dead_vnodeop_p && vp->state != VS_RECLAIMED))
        vnpanic(vp, "dead but not clean");
    last_release(vp, flags, lock_type).run();
}

void vholdl(vnode* vp)
{
    if (vp->holdcount++ == 0 && vrefcnt(vp) == 0)
        lru_requeue(vp, &lru_list[LRU_HOLD]);
}

void holdrelel(vnode* vp)
{
    if (vp->holdcount <= 0)
        vnpanic(vp, "%s: holdcnt vp %p", "holdrelel", vp);
    if (--vp->holdcount > 0 || vrefcnt(vp) > 0)
        return;

    if (vp->state == VS_RECLAIMED) {
        // Our caller still needs the interlock, so the drain thread gets a last reference to free it with.
        vref(vp);
        lru_requeue(vp, &lru_list[LRU_RELEASE]);
    } else {
        lru_requeue(vp, &lru_list[LRU_FREE]);
    }
}

void vhold(vnode* vp)
{
    mutex_guard held(vp->interlock);
    vholdl(vp);
}

void holdrele(vnode* vp)
{
    mutex_guard held(vp->interlock);
    holdrelel(vp);
}

static bool try_lock_for_reclaim(vnode* vp)
{
    mutex_released unlocked(vp->interlock);
    return vn_lock(vp, VL_EXCLUSIVE | VL_NOWAIT | VL_RETRY) == 0;
}

bool vrecycle(vnode* vp)
{
    mutex_enter(vp->interlock);
    wait_until_stable(vp);
    if (vp->state == VS_LOADED) {
        vnode_set_state(vp, VS_BLOCKED);
        if (vrefcnt(vp) != 1 || !try_lock_for_reclaim(vp)) {
            vnode_set_state(vp, VS_LOADED);
            mutex_exit(vp->interlock);
            return false;
        }
        vcache_reclaim(vp);
    }
    vrelel(vp, 0, VL_NONE);
    return true;
}

void vgone(vnode* vp)
{
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    mutex_enter(vp->interlock);
    wait_until_stable(vp);
    if (vp->state == VS_RECLAIMED)
        return vrelel(vp, 0, VL_EXCLUSIVE);

    vnode_set_state(vp, VS_BLOCKED);
    vcache_reclaim(vp);
    vrelel(vp, 0, VL_NONE);
}

namespace {

// Keeps one mount after another suspended, as far as they can be.
class revoke_suspension : noncopyable {
public:
    ~revoke_suspension() { move_to(nullptr); }

    void move_to(mount* mp)
    {
        if (mp == suspended)
            return;
        if (suspended)
            vfs_resume(suspended);
        suspended = mp && vfs_suspend_uninterruptible(mp) == 0 ? mp : nullptr;
    }

private:
    mount* suspended = nullptr;
};

} // namespace

int vrevoke(vnode* vp)
{
    // A character device's last close waits for the calls inside its driver. One may be a stopped process's,
    // and whoever would continue it must be able to write meanwhile: the close comes before any suspension.
    {
        mutex_guard held(vp->interlock);
        if (vdead_check(vp, 0) != 0)
            return 0;
    }
    if (vp->type == VCHR && vnode_is_special(vp))
        spec_node_end_opens(VCHR, vnode_rdev(vp));

    revoke_suspension suspension;
    suspension.move_to(vp->mount);
    {
        mutex_guard held(vp->interlock);
        if (vdead_check(vp, 0) != 0)
            return 0;
    }
    // A reclaimed directory would take the file system mounted on it out of the name space, where nobody
    // could reach it or unmount it. Under the suspension no mount can cover the directory meanwhile.
    if (vp->type == VDIR && vp->mountedhere)
        return EBUSY;
    if (!vnode_is_special(vp)) {
        vref(vp);
        vgone(vp);
        return 0;
    }

    const vtype type = vp->type;
    const dev_t dev = vnode_rdev(vp);
    for (vnode* alias; spec_node_lookup_by_dev(type, dev, VDEAD_NOWAIT, &alias) == 0;) {
        suspension.move_to(alias->mount);
        vgone(alias);
    }
    return 0;
}

void vcache_make_anon(vnode* vp)
{
    {
        mutex_guard held(vcache_lock);
        vcache_unhash(vp);
        vp->key = {dead_rootmount, nullptr, 0};
    }
    if (vn_lock(vp, VL_EXCLUSIVE) != 0)
        vnpanic(vp, "%s: cannot lock", "vcache_make_anon");

    // The pages of a mapped block device cannot be written once the file system's node has gone.
    rw_enter(vp->uobj.lock, RW_WRITER);
    VOP_PUTPAGES(vp, 0, 0, PGF_ALLPAGES | PGF_CLEANIT | PGF_FREE | PGF_SYNCIO);

    give_up_node(vp, "vcache_make_anon");
    cache_purge(vp);
    {
        mutex_guard held(vp->interlock);
        vp->vflag |= VF_MPSAFE;
        vp->op = spec_vnodeop_p;
    }
    vnode_move_to_dead_mount(vp);
    vrele(vp);
}

void vwakeup(buf* bp)
{
    vnode* vp = bp->b_vp;
    if (!vp)
        return;
    if (bp->b_error)
        vp->failed_writes++;
    // Pages that could not be sent for want of memory stay dirty, whether the page write or a piece of it
    // failed.
    const buf* write = bp->b_iodone == nestiobuf_iodone ? static_cast<const buf*>(bp->b_ownerdata) : bp;
    if (bp->b_error && !(bp->b_error == ENOMEM && (write->b_cstate & BC_AGE)))
        vp->lost_writes++;
    if (--vp->numoutput < 0)
        vnpanic(vp, "%s: neg numoutput, vp %p", "vwakeup", vp);
    if (vp->numoutput == 0)
        cv_broadcast(&vp->cv);
}

void vshareilock(vnode* vp, vnode* lower)
{
    mutex_obj_hold(lower->interlock);
    mutex_obj_free(std::exchange(vp->interlock, lower->interlock));
}

void vshareklist(vnode* vp, vnode* lower) { vp->klist = lower->klist; }
