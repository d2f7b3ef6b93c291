// The mount record, the list of mounts, and the walks over mounts and their vnodes.

#include "abi/device.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "miscfs/specfs/specfs.h"

// Creates and counts mount records, keeps the global list of them, and walks over mounts and over
// the vnodes of one mount. A busy hold is a transaction plus a reference, and vfs_rele() takes the
// record apart when the last reference goes. Both walks put a marker into the list itself, so they
// can drop its lock while the caller works and go on from the same place. They must be destroyed
// to take the marker out and, for mounts, to end the last busy hold. vflush() uses the vnode walk
// to empty a mount.
struct mountlist_entry {
    list_link<mountlist_entry> link;
    mount* mp; // in a marker: the mount that its iteration holds busy, if any
    bool is_marker;
};

static constinit list<mountlist_entry, &mountlist_entry::link> mountlist; // oldest first
static mutex mountlist_lock;                                              // never held while sleeping
static mutex mntid_lock;                                                  // before mountlist_lock
static mutex mountgen_lock;
static specificdata_domain* mount_specificdata_domain;
uint64_t mountgen;

// Has to run before the first mount or key is made, as both use the domain.
void vfs_mount_sysinit() { mount_specificdata_domain = specificdata_domain_create(); }

// The caller gets the one reference. A reference on `type` passes to the record, and vfs_rele()
// gives it back at the end.
mount* vfs_mountalloc(vfsops* type, vnode* covered)
{
    mount* mp = kmem_new<mount>();
    mp->op = type;
    mp->vnodecovered = covered;
    mp->refcnt = 1;
    for (mutex** lock : {&mp->vnodes_lock, &mp->rename_lock, &mp->updating})
        *lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    mount_initspecific(mp);
    fstrans_mount(mp);

    mutex_guard held(mountgen_lock);
    mp->gen = mountgen++;
    return mp;
}

void vfs_ref(mount* mp) { atomic_inc(&mp->refcnt); }

void vfs_rele(mount* mp)
{
    if (atomic_dec_nv(&mp->refcnt) > 0)
        return;

    mount_finispecific(mp);
    for (mutex* lock : {mp->updating, mp->rename_lock, mp->vnodes_lock})
        mutex_obj_free(lock);
    if (mp->op)
        vfs_delref(mp->op);
    fstrans_unmount(mp);
}

// Turns a transaction into a busy hold.
static int finish_busy(mount* mp)
{
    // Read inside the transaction, which holds off an unmount: once found clear, the flag stays so
    // until vfs_unbusy(). On ENOENT the transaction is already over and the caller owes nothing.
    if (mp->iflag & IMNT_GONE) {
        fstrans_done(mp);
        return ENOENT;
    }
    vfs_ref(mp);
    return 0;
}

int vfs_busy(mount* mp)
{
    fstrans_start(mp);
    return finish_busy(mp);
}

int vfs_trybusy(mount* mp)
{
    TRY(fstrans_start_nowait(mp));
    return finish_busy(mp);
}

void vfs_unbusy(mount* mp)
{
    // The reference goes last, since it may be all that keeps the record while the transaction
    // ends.
    fstrans_done(mp);
    vfs_rele(mp);
}

int vfs_set_lowermount(mount* mp, mount* lower)
{
    if (lower) {
        if (lower == dead_rootmount)
            return ENOENT;
        // The busy hold shows that `lower` is still mounted and keeps it so until it is linked;
        // the separate reference is what stays with mp->lower afterwards.
        TRY(vfs_busy(lower));
        vfs_ref(lower);
    }
    mount* previous = std::exchange(mp->lower, lower);
    if (lower)
        vfs_unbusy(lower);
    if (previous)
        vfs_rele(previous);
    return 0;
}

int mount_specific_key_create(specificdata_key* key, void (*destructor)(void*))
{
    return specificdata_key_create(mount_specificdata_domain, key, destructor);
}

void mount_specific_key_delete(specificdata_key key)
{
    specificdata_key_delete(mount_specificdata_domain, key);
}
void mount_initspecific(mount* mp) { specificdata_init(mount_specificdata_domain, &mp->specific); }
void mount_finispecific(mount* mp) { specificdata_fini(mount_specificdata_domain, &mp->specific); }

void* mount_getspecific(mount* mp, specificdata_key key)
{
    return specificdata_getspecific(mount_specificdata_domain, &mp->specific, key);
}

void mount_setspecific(mount* mp, specificdata_key key, void* value)
{
    specificdata_setspecific(mount_specificdata_domain, &mp->specific, key, value);
}

static mountlist_entry* entry_of(const mount* mp)
{
    // A marker that holds this mount busy has the same `mp`. Without the test for markers,
    // mountlist_remove() could free the marker of a walk in progress.
    return mountlist.find([=](mountlist_entry* entry) { return !entry->is_marker && entry->mp == mp; });
}

void mountlist_append(mount* mp)
{
    // Allocated before the lock is taken, because allocating may sleep. The list takes no
    // reference, so the caller's must last until mountlist_remove().
    auto* entry = kmem_new<mountlist_entry>();
    entry->mp = mp;
    mutex_guard held(mountlist_lock);
    mountlist.push_back(entry);
}

void mountlist_remove(mount* mp)
{
    mutex_guard held(mountlist_lock);
    mountlist_entry* entry = entry_of(mp);
    mountlist.remove(entry);
    kmem_delete(entry);
}

void mountlist_iterator_init(mountlist_entry** iterator)
{
    *iterator = kmem_new<mountlist_entry>();
    (*iterator)->is_marker = true;
    mutex_guard held(mountlist_lock);
    mountlist.push_front(*iterator);
}

static void release_current(mountlist_entry* marker)
{
    if (marker->mp)
        vfs_unbusy(std::exchange(marker->mp, nullptr));
}

void mountlist_iterator_destroy(mountlist_entry* iterator)
{
    release_current(iterator);
    mutex_guard held(mountlist_lock);
    mountlist.remove(iterator);
    kmem_delete(iterator);
}

// Moves the marker past the next mount, and returns that referenced.
static mount* pass_next_mount(mountlist_entry* marker)
{
    mutex_guard held(mountlist_lock);
    while (mountlist_entry* entry = mountlist.next(marker)) {
        // Steps one entry at a time, over the markers of other walks too. With this marker M and
        // another N, the list M A N B becomes A M N B and gives A, then A N B M and gives B.
        mountlist.remove(marker);
        mountlist.insert_after(entry, marker);
        if (!entry->is_marker) {
            vfs_ref(entry->mp);
            return entry->mp;
        }
    }
    return nullptr;
}

static mount* next_busy_mount(mountlist_entry* marker, int (*make_busy)(mount*))
{
    release_current(marker);
    while (!marker->mp) {
        mount* mp = pass_next_mount(marker);
        if (!mp)
            break;
        // Called without mountlist_lock, since vfs_busy() may sleep; the reference from
        // pass_next_mount() keeps the record meanwhile. Success brings a reference of its own, so
        // that one is dropped either way. A mount that is gone is passed over.
        if (make_busy(mp) == 0)
            marker->mp = mp;
        vfs_rele(mp);
    }
    return marker->mp;
}

mount* mountlist_iterator_next(mountlist_entry* iterator) { return next_busy_mount(iterator, vfs_busy); }
mount* mountlist_iterator_trynext(mountlist_entry* iterator)
{
    return next_busy_mount(iterator, vfs_trybusy);
}

mount* _mountlist_next(mount* mp)
{
    bool passed = !mp;
    // `passed` tells whether the mount before this entry was `mp`. A null `mp` starts it true and
    // so gives the first mount; the last mount gives null.
    for (mountlist_entry* entry : mountlist)
        if (!entry->is_marker && std::exchange(passed, entry->mp == mp))
            return entry->mp;
    return nullptr;
}

mount* vfs_getvfs(const fsid_t* fsid)
{
    for (mount_iterator mounts; mount* mp = mounts.next();)
        if (mp->stat.f_fsidx == *fsid)
            return mp;
    return nullptr;
}

int32_t makefstype(const char* name)
{
    uint32_t hash = 0;
    // Each step shifts by two bits, so only the last 16 characters count. "ab" gives 97, then 388
    // ^ 98 = 486.
    for (; *name; name++)
        hash = hash << 2 ^ static_cast<signed char>(*name);
    return hash;
}

// The id looks like a device number: the type gives the major, a counter the minor.
void vfs_getnewfsid(mount* mp)
{
    static uint16_t counter;
    const int32_t type = makefstype(mp->op->name);

    mutex_guard ids(mntid_lock);
    if (counter == 0)
        counter = 1;
    // Only the low byte of the type goes into the major: 486 gives 230. The second word holds the
    // whole type.
    fsid_t fsid = {{int32_t(makedev(uint8_t(type), counter++)), type}};

    mutex_guard held(mountlist_lock);
    while (mountlist.find([&](mountlist_entry* e) { return !e->is_marker && e->mp->stat.f_fsidx == fsid; })) {
        fsid.val[0]++;
        counter++;
    }
    mp->stat.f_fsidx = fsid;
    mp->stat.f_fsid = fsid.val[0];
}

// Either mount may be null. The vnode's reference on the old mount is dropped last, since that may
// free the lock used here. None is taken on the new mount, so the caller has to supply it.
void vfs_insmntque(vnode* vp, mount* mp)
{
    mount* const old = vp->mount;
    if (old) {
        mutex_guard held(old->vnodes_lock);
        old->vnodes.remove(vp);
    }
    vp->mount = mp;
    if (mp) {
        mutex_guard held(mp->vnodes_lock);
        mp->vnodes.push_back(vp);
    }
    if (old)
        vfs_rele(old);
}

// A marker's use count says whether it is on the list; it leaves on reaching the end.
static void link_marker(vnode* marker, vnode* after)
{
    marker->mount->vnodes.insert_after(after, marker);
    marker->usecount = 1;
}

// Returns the vnode that followed it.
static vnode* unlink_marker(vnode* marker)
{
    if (std::exchange(marker->usecount, 0) == 0)
        return nullptr;
    // The removal must leave the marker's own next pointer as it was, for it is read afterwards.
    marker->mount->vnodes.remove(marker);
    return marker->mount_link.next;
}

void vfs_vnode_iterator_init(mount* mp, vnode** marker)
{
    *marker = vnalloc_marker(mp);
    mutex_guard held(mp->vnodes_lock);
    link_marker(*marker, nullptr);
}

void vfs_vnode_iterator_destroy(vnode* marker)
{
    {
        mutex_guard held(marker->mount->vnodes_lock);
        unlink_marker(marker);
    }
    vnfree_marker(marker);
}

// Returns the next live vnode that is wanted, with its interlock held.
static vnode* pass_next_vnode(vnode* marker, vnode_selector selector, void* context, int dead_flags)
{
    mutex_guard held(marker->mount->vnodes_lock);
    for (vnode* vp = unlink_marker(marker); vp; vp = vp->mount_link.next) {
        if (vnis_marker(vp))
            continue;
        mutex_enter(vp->interlock);
        if (vdead_check(vp, dead_flags) == 0 && (!selector || selector(context, vp))) {
            // The marker goes back in behind the vnode before the lock is dropped, so the walk can
            // resume even if this vnode leaves the list.
            link_marker(marker, vp);
            return vp;
        }
        mutex_exit(vp->interlock);
    }
    return nullptr;
}

static vnode* next_vnode(vnode* marker, vnode_selector selector, void* context, int dead_flags)
{
    // The interlock passes to vcache_vget(), which turns the find into a reference; if that fails,
    // the walk goes on to the next vnode.
    while (vnode* vp = pass_next_vnode(marker, selector, context, dead_flags))
        if (vcache_vget(vp) == 0)
            return vp;
    return nullptr;
}

vnode* vfs_vnode_iterator_next(vnode* marker, vnode_selector selector, void* context)
{
    return next_vnode(marker, selector, context, VDEAD_NOWAIT);
}

// Writes a regular file out, and tells whether it stands in the way of a read-only mount.
static int is_being_written(vnode* vp, bool* written)
{
    *written = false;
    if (vp->type != VREG || vn_lock(vp, VL_EXCLUSIVE) != 0)
        return 0;
    scope_exit unlock([=] { VOP_UNLOCK(vp); });

    vattr attributes;
    TRY(VOP_FSYNC(vp, curlwp->cred, FSYNC_WAIT, 0, 0));
    TRY(VOP_GETATTR(vp, &attributes, curlwp->cred));
    *written = vp->writecount > 0 || attributes.nlink == 0;
    return 0;
}

// Consumes the reference.
static int vflush_one(vnode* referenced, const vnode* skip, int flags)
{
    vnode_ref vp(referenced);
    if (vp == skip || ((flags & VFLUSH_SKIP_SYSTEM) && (vp->vflag & VF_SYSTEM)))
        return 0;
    if (flags & VFLUSH_WRITERS_ONLY) {
        bool written;
        TRY(is_being_written(vp, &written));
        if (!written)
            return 0;
    }

    // The three calls that succeed in getting rid of the vnode consume the reference, hence
    // release(); on the other ways out vnode_ref drops it. A count above one means users besides
    // this function.
    if (vrecycle(vp))
        vp.release();
    else if (!(flags & VFLUSH_FORCE))
        return EBUSY;
    else if (vnode_is_special(vp) && vrefcnt(vp) > 1)
        vcache_make_anon(vp.release()); // its users need the device, not the file system
    else
        vgone(vp.release());
    return 0;
}

static int vflush_pass(mount* mp, const vnode* skip, int flags)
{
    vrele_flush(mp);

    vnode* marker;
    vfs_vnode_iterator_init(mp, &marker);
    scope_exit destroy([=] { vfs_vnode_iterator_destroy(marker); });

    int outcome = 0;
    for (periodic_yield pace; vnode* vp = next_vnode(marker, nullptr, nullptr, 0);) {
        pace.step();
        preempt_point();
        // A busy vnode does not stop the pass, so the rest are still flushed; another error does.
        if (const int error = vflush_one(vp, skip, flags); error == EBUSY)
            outcome = EBUSY;
        else if (error)
            return error;
    }
    return outcome;
}

int vflush(mount* mp, vnode* skip, int flags)
{
    // Getting rid of one vnode may release another that the pass has already found busy.
    int error = EBUSY;
    // EBUSY is returned only after three passes. If B holds the last reference to A, the first
    // pass may find A busy and then free B, and the second can free A.
    for (int passes_left = 3; error == EBUSY && passes_left > 0; passes_left--)
        error = vflush_pass(mp, skip, flags);
    return error;
}

int vfs_mountedon(vnode* vp)
{
    if (vp->type != VBLK)
        return ENOTBLK;
    return spec_node_getmountedfs(vp) ? EBUSY : 0; // the aliases of a device share this
}

int vfs_lookup_block_device(user_ptr<const char> path, vnode** devvp)
{
    TRY(namei_simple_user(path, NSM_FOLLOW_NOEMULROOT, devvp));
    if ((*devvp)->type != VBLK)
        return ENOTBLK;
    return bdevsw_lookup(vnode_rdev(*devvp)) ? 0 : ENXIO;
}

// EINVAL means no disk, or no block device found for it. Otherwise *block_vpp is set, even when
// the result is EBUSY because a file system is mounted.
int rawdev_mounted(vnode* vp, vnode** block_vpp)
{
    if (!vnode_is_device(vp) || iskmemvp(vp))
        return EINVAL;

    const dev_t dev = vnode_rdev(vp);
    if ((vp->type == VBLK ? bdev_type(dev) : cdev_type(dev)) != DEVSW_TYPE_DISK)
        return EINVAL;

    vnode_ref counterpart;
    if (vp->type == VCHR) {
        // Mounts are looked up on the block device, so a character device is first turned into its
        // block counterpart, which must already have a vnode.
        const dev_t block_dev = devsw_chr2blk(dev);
        if (block_dev == DEV_NONE || !vfinddev(block_dev, VBLK, counterpart.out()))
            return EINVAL;
        vp = counterpart;
    }
    if (block_vpp)
        *block_vpp = vp;
    return vfs_mountedon(vp);
}
