// The syncer: dirty vnodes and mounts wait on a wheel of one-second slots for their turn to be written.
// A vnode whose pages only the syncer may write, while others wait for memory, is hurried: it leaves the
// wheel for a slot of its own, which the syncer empties as soon as it is woken, between its turns.

#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "kern/vfs/internal.h"

static constexpr int syncer_maxdelay = 32;
static constexpr int syncer_last = syncer_maxdelay + 2; // slots of the wheel
static constexpr int hurried_slot = syncer_last;        // beside the wheel
static constexpr int lockdelay = 1;                     // for a vnode that was busy

int64_t syncdelay = 30;
int64_t filedelay = 30;
int64_t dirdelay = 15;
int64_t metadelay = 10;

static mutex syncer_data_lock; // guards the wheel; never held across a call of a file system
static constinit list<vnode, &vnode::syncer_link> syncer_workitem_pending[syncer_last + 1];
static int syncer_delayno;        // the slot whose turn is next
static condvar syncer_hurry_cv{}; // a vnode has been hurried

void vn_initialize_syncerd()
{
    mutex_init(&syncer_data_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&syncer_hurry_cv, "syncer");
}

static int slot_after(int delay)
{
    return (syncer_delayno + clamp(delay, 0, syncer_maxdelay - 2)) % syncer_last;
}

// Moving a vnode that is on the wheel leaves its flags alone, and so needs no interlock.
static void move_to_slot(vnode* vp, int slot)
{
    if (vp->iflag & VI_ONWORKLST)
        syncer_workitem_pending[vp->syncer_slot].remove(vp);
    else
        vp->iflag |= VI_ONWORKLST;
    vp->syncer_slot = slot;
    syncer_workitem_pending[slot].push_back(vp);
}

static void vn_syncer_add1(vnode* vp, int delay) { move_to_slot(vp, slot_after(delay)); }

void vn_syncer_add_to_worklist(vnode* vp, int delay)
{
    mutex_guard held(syncer_data_lock);
    vn_syncer_add1(vp, delay);
}

void vn_syncer_hurry(vnode* vp)
{
    mutex_guard interlocked(vp->interlock);
    mutex_guard held(syncer_data_lock);
    if ((vp->iflag & VI_ONWORKLST) && vp->syncer_slot == hurried_slot)
        return;
    move_to_slot(vp, hurried_slot);
    cv_signal(&syncer_hurry_cv);
}

void vn_syncer_remove_from_worklist(vnode* vp)
{
    if (!(vp->iflag & VI_ONWORKLST))
        return;
    mutex_guard held(syncer_data_lock);
    syncer_workitem_pending[vp->syncer_slot].remove(vp);
    vp->iflag &= ~VI_ONWORKLST;
}

static int sync_delay_of(const mount* mp) { return mp->wapbl ? metadelay : syncdelay; }

// Halves the gaps again and again (16, 8, 24, 4, 12...), so that mounts do not sync in the same second.
static int next_spread_slot()
{
    static int start, incr, next;

    next += incr;
    if (next == 0 || next > syncer_maxdelay) {
        start /= 2;
        incr /= 2;
        if (start == 0) {
            start = syncer_maxdelay / 2;
            incr = syncer_maxdelay;
        }
        next = start;
    }
    return next;
}

void vfs_syncer_add_to_worklist(mount* mp)
{
    const int slot = next_spread_slot();
    const int delay = sync_delay_of(mp);
    mp->syncer_slot = delay > 0 ? slot % delay : 0;
    mp->iflag |= IMNT_ONWORKLIST;
}

void vfs_syncer_remove_from_worklist(mount* mp) { mp->iflag &= ~IMNT_ONWORKLIST; }

static void sync_due_mounts()
{
    for (mount_iterator mounts; mount* mp = mounts.trynext();) {
        if (!(mp->iflag & IMNT_ONWORKLIST) || mp->syncer_slot != syncer_delayno)
            continue;
        // The wheel is about to move on: this very slot would mean a whole turn.
        mp->syncer_slot = slot_after(max(sync_delay_of(mp), 1));
        VFS_SYNC(mp, MNT_LAZY, curlwp->cred);
    }
}

// False if the vnode is busy: the syncer waits for nobody.
static bool lazy_sync_vnode(vnode* vp)
{
    if (vcache_tryvget(vp) != 0)
        return false;

    mutex_released unlocked(syncer_data_lock);
    if (vn_lock(vp, VL_EXCLUSIVE | VL_NOWAIT) != 0) {
        vrele(vp);
        return false;
    }
    VOP_FSYNC(vp, curlwp->cred, FSYNC_LAZY, 0, 0);
    vput(vp);
    return true;
}

// Visits the slot's first vnode, which then goes to a later slot unless it was moved meanwhile.
static bool sync_first(list<vnode, &vnode::syncer_link>& slot)
{
    vnode* vp = slot.first();
    if (!vp)
        return false;
    const bool synced = lazy_sync_vnode(vp);
    if (slot.first() == vp)
        vn_syncer_add1(vp, synced ? syncdelay : lockdelay);
    return true;
}

static void sync_due_vnodes()
{
    mutex_guard held(syncer_data_lock);
    auto& slot = syncer_workitem_pending[syncer_delayno];
    syncer_delayno = (syncer_delayno + 1) % syncer_last;
    while (sync_first(slot)) {
    }
}

// The wheel turns once a second. Until then hurried vnodes are visited, one at least after a long turn.
static void await_next_turn(time_t started)
{
    mutex_guard held(syncer_data_lock);
    auto& hurried = syncer_workitem_pending[hurried_slot];
    const int deadline = getticks() + hz;
    for (;;) {
        const bool visited = sync_first(hurried);
        if (time_second != started)
            return;
        const int left = deadline - getticks();
        if (!visited && (left <= 0 || cv_timedwait(&syncer_hurry_cv, &syncer_data_lock, left) != 0))
            return;
    }
}

void sched_sync(void*)
{
    for (;;) {
        const time_t started = time_second;
        sync_due_mounts();
        sync_due_vnodes();
        await_next_turn(started);
    }
}

SYSCTL_SETUP(sysctl_vfs_syncfs_setup)
{
    const auto sync = sysctl_dir(log, {CTL_VFS}).node("sync", "syncer options");
    const sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    sync.value("delay", "max time to delay syncing data", &syncdelay, writable);
    sync.value("filedelay", "time to delay syncing files", &filedelay, writable);
    sync.value("dirdelay", "time to delay syncing directories", &dirdelay, writable);
    sync.value("metadelay", "time to delay syncing metadata", &metadelay, writable);
}
