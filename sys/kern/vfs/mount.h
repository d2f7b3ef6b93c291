// Mounts, the mount list and file-system types.
//
// A reference (vfs_ref) keeps the record; a busy hold (vfs_busy) is a transaction as well, and so keeps the
// file system from being suspended or unmounted. Lock order: suspension, `updating`, mountlist_lock.
#pragma once

#include "abi/mount.h"
#include "abi/quota.h"
#include "kern/fd/uio.h"
#include "kern/sync/specificdata.h"
#include "kern/vfs/vnode.h"

struct filterops;
struct opv_desc;
struct vfsops;
struct wapbl;
struct wapbl_ops;
struct wapbl_replay;

// mount::iflag
inline constexpr unsigned IMNT_GONE = 0x001;       // unmounted
inline constexpr unsigned IMNT_UNMOUNT = 0x002;    // being unmounted
inline constexpr unsigned IMNT_WANTRDWR = 0x004;   // the update in progress asks for read-write
inline constexpr unsigned IMNT_WANTRDONLY = 0x008; // or for read-only
inline constexpr unsigned IMNT_NCLOOKUP = 0x020;   // lookups may walk the name cache alone
inline constexpr unsigned IMNT_DTYPE = 0x040;      // directory entries carry types
inline constexpr unsigned IMNT_SHRLOOKUP = 0x080;  // VOP_LOOKUP can work under a shared lock
inline constexpr unsigned IMNT_MPSAFE = 0x100;
inline constexpr unsigned IMNT_CAN_RWTORO = 0x200;
inline constexpr unsigned IMNT_ONWORKLIST = 0x400;   // the syncer's
inline constexpr unsigned IMNT_MOVES_BLOCKS = 0x800; // a changed block is written elsewhere, not in place

struct mount {
    mutex* vnodes_lock; // guards `vnodes`
    vfsops* op;
    vnode* vnodecovered;
    mount* lower; // what a stacking file system stands on
    void* data;   // the file system's
    mutex* rename_lock;
    uint32_t flag;  // MNT_*
    uint32_t iflag; // IMNT_*
    int fs_bshift;
    int dev_bshift;
    specificdata_holder specific;
    mutex* updating; // serialises update, unmount and sync

    const struct wapbl_ops* wapbl_op;
    struct wapbl* wapbl;               // the journal, while one runs
    struct wapbl_replay* wapbl_replay; // its replay, until that has been written out

    bool lost_write; // a buffer could not be written, and has been dropped
    // For a file system that orders its changes by its synchronous writes, what gets each of them past the
    // disk's write cache: media flags for the write, or a flush of this device's cache after it.
    uint32_t sync_media_flags;
    vnode* sync_flush_device;
    uint64_t gen; // orders mounts by age
    uint32_t refcnt;
    int syncer_slot;
    list<vnode, &vnode::mount_link> vnodes;
    struct statvfs stat; // identity, and the latest statistics
};

// Commands of the suspendctl operation.
inline constexpr int SUSPEND_SUSPEND = 1;
inline constexpr int SUSPEND_RESUME = 2;

// A file-system type. The lock types are VL_NONE, VL_SHARED or VL_EXCLUSIVE.
struct vfsops {
    const char* name;
    size_t min_mount_data = 0;
    int (*mount)(struct mount* mp, user_ptr<const char> path, void* data, size_t* data_length) = nullptr;
    int (*start)(struct mount* mp, int flags) = nullptr;
    int (*unmount)(struct mount* mp, int flags) = nullptr;
    int (*root)(struct mount* mp, int lock_type, vnode** vpp) = nullptr;
    int (*quotactl)(struct mount* mp, quotactl_request* request) = nullptr;
    int (*statvfs)(struct mount* mp, struct statvfs* sbp) = nullptr;
    int (*sync)(struct mount* mp, int waitfor, kauth_cred* cred) = nullptr;
    int (*vget)(struct mount* mp, ino_t ino, int lock_type, vnode** vpp) = nullptr;
    int (*loadvnode)(struct mount* mp, vnode* vp, const void* key, size_t key_length,
                     const void** new_key) = nullptr;
    int (*newvnode)(struct mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void* extra,
                    size_t* key_length, const void** new_key) = nullptr;
    int (*fhtovp)(struct mount* mp, fid* fidp, int lock_type, vnode** vpp) = nullptr;
    int (*vptofh)(vnode* vp, fid* fidp, size_t* size) = nullptr;
    void (*init)() = nullptr;
    void (*reinit)() = nullptr;
    void (*done)() = nullptr;
    int (*mountroot)() = nullptr;
    int (*snapshot)(struct mount* mp, vnode* vp, timespec* taken) = nullptr;
    int (*extattrctl)(struct mount* mp, int command, vnode* vp, int attrnamespace,
                      const char* name) = nullptr;
    int (*suspendctl)(struct mount* mp, int command) = nullptr;
    int (*renamelock_enter)(struct mount* mp) = nullptr;
    void (*renamelock_exit)(struct mount* mp) = nullptr;
    int (*fsync)(vnode* devvp, int flags) = nullptr;
    const opv_desc* const* opv_descs = nullptr;

    // Guarded by vfs_list_lock.
    int refcount = 0;
    hlist_link<vfsops> link = {};
};

inline int VFS_MOUNT(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    return mp->op->mount(mp, path, data, data_length);
}
inline int VFS_START(mount* mp, int flags) { return mp->op->start(mp, flags); }
inline int VFS_UNMOUNT(mount* mp, int flags) { return mp->op->unmount(mp, flags); }
inline int VFS_ROOT(mount* mp, int lock_type, vnode** vpp) { return mp->op->root(mp, lock_type, vpp); }
inline int VFS_QUOTACTL(mount* mp, quotactl_request* request) { return mp->op->quotactl(mp, request); }
inline int VFS_STATVFS(mount* mp, struct statvfs* sbp) { return mp->op->statvfs(mp, sbp); }
inline int VFS_SYNC(mount* mp, int waitfor, kauth_cred* cred) { return mp->op->sync(mp, waitfor, cred); }
inline int VFS_VGET(mount* mp, ino_t ino, int lock_type, vnode** vpp)
{
    return mp->op->vget(mp, ino, lock_type, vpp);
}
inline int VFS_FHTOVP(mount* mp, fid* fidp, int lock_type, vnode** vpp)
{
    return mp->op->fhtovp(mp, fidp, lock_type, vpp);
}
inline int VFS_VPTOFH(vnode* vp, fid* fidp, size_t* size) { return vp->mount->op->vptofh(vp, fidp, size); }
inline int VFS_SNAPSHOT(mount* mp, vnode* vp, timespec* taken) { return mp->op->snapshot(mp, vp, taken); }
inline int VFS_EXTATTRCTL(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    return mp->op->extattrctl(mp, command, vp, attrnamespace, name);
}
inline int VFS_SUSPENDCTL(mount* mp, int command) { return mp->op->suspendctl(mp, command); }

// File-system types.
extern hlist<vfsops, &vfsops::link> vfs_list; // newest first
extern mutex vfs_list_lock;
extern int vfs_magiclinks;
extern int vfs_timestamp_precision;

void vfsinit();
[[nodiscard]] int vfs_attach(vfsops* type);
[[nodiscard]] int vfs_detach(vfsops* type);
void vfs_reinit();
vfsops* vfs_getopsbyname(const char* name); // referenced, or null
void vfs_delref(vfsops* type);
[[nodiscard]] int usermount_common_policy(mount* mp, uint32_t flags);

// The record.
extern mount* dead_rootmount;

mount* vfs_mountalloc(vfsops* type, vnode* covered);
void vfs_ref(mount* mp);
void vfs_rele(mount* mp);
[[nodiscard]] int vfs_busy(mount* mp);
[[nodiscard]] int vfs_trybusy(mount* mp);
void vfs_unbusy(mount* mp);
[[nodiscard]] int vfs_set_lowermount(mount* mp, mount* lower);

[[nodiscard]] int mount_specific_key_create(specificdata_key* key, void (*destructor)(void*));
void mount_specific_key_delete(specificdata_key key);
void mount_initspecific(mount* mp);
void mount_finispecific(mount* mp);
void* mount_getspecific(mount* mp, specificdata_key key);
void mount_setspecific(mount* mp, specificdata_key key, void* value);

// The mount list. An iterator keeps the mount it last returned busy.
struct mountlist_entry;
void mountlist_append(mount* mp);
void mountlist_remove(mount* mp);
void mountlist_iterator_init(mountlist_entry** iterator);
mount* mountlist_iterator_next(mountlist_entry* iterator);
mount* mountlist_iterator_trynext(mountlist_entry* iterator); // skips suspended mounts
void mountlist_iterator_destroy(mountlist_entry* iterator);
mount* _mountlist_next(mount* mp);     // without locks, for the debugger
mount* vfs_getvfs(const fsid_t* fsid); // not referenced

class mount_iterator {
public:
    mount_iterator() { mountlist_iterator_init(&marker_); }
    mount_iterator(const mount_iterator&) = delete;
    ~mount_iterator() { mountlist_iterator_destroy(marker_); }

    mount* next() { return mountlist_iterator_next(marker_); }
    mount* trynext() { return mountlist_iterator_trynext(marker_); }

private:
    mountlist_entry* marker_;
};

// A mount's vnodes, each returned referenced. The selector runs under the interlock and must not sleep.
using vnode_selector = bool (*)(void* context, vnode* vp);
void vfs_vnode_iterator_init(mount* mp, vnode** marker);
vnode* vfs_vnode_iterator_next(vnode* marker, vnode_selector selector, void* context);
void vfs_vnode_iterator_destroy(vnode* marker);

class vnode_iterator {
public:
    explicit vnode_iterator(mount* mp) { vfs_vnode_iterator_init(mp, &marker_); }
    vnode_iterator(const vnode_iterator&) = delete;
    ~vnode_iterator() { vfs_vnode_iterator_destroy(marker_); }

    vnode* next(vnode_selector selector = nullptr, void* context = nullptr)
    {
        return vfs_vnode_iterator_next(marker_, selector, context);
    }

private:
    vnode* marker_;
};

inline constexpr int VFLUSH_SKIP_SYSTEM = 0x1;
inline constexpr int VFLUSH_FORCE = 0x2;        // also vnodes in use
inline constexpr int VFLUSH_WRITERS_ONLY = 0x4; // only files that are open for writing or unlinked
[[nodiscard]] int vflush(mount* mp, vnode* skip, int flags);

// Identity.
int32_t makefstype(const char* name);
void vfs_getnewfsid(mount* mp);
void copy_statvfs_info(struct statvfs* sbp, const mount* mp);
[[nodiscard]] int set_statvfs_info(const char* on, uio_seg on_seg, const char* from, uio_seg from_seg,
                                   const char* type_name, mount* mp, lwp* l);

// Whether a device carries a file system.
[[nodiscard]] int vfs_mountedon(vnode* vp);
// The block device that the path of a disk's mount names, in *devvp with a reference (which stays there on
// an error once the path is found): ENOTBLK for a file of another type, ENXIO for a device without a driver.
[[nodiscard]] int vfs_lookup_block_device(user_ptr<const char> path, vnode** devvp);
[[nodiscard]] int rawdev_mounted(vnode* vp, vnode** block_vpp);

// Mounting and unmounting.
extern vnode* rootvp; // the root device
extern time_t rootfstime;

void setrootfstime(time_t seconds);
[[nodiscard]] int mount_domount(lwp* l, vnode** vpp, vfsops* type, user_ptr<const char> path, uint32_t flags,
                                void* data, size_t* data_length);
[[nodiscard]] int dounmount(mount* mp, int flags, lwp* l);
// A program's unmount. It is refused (EBUSY), forced or not, while another file system is mounted on a
// directory of this one or of a layer standing on it: that one would be cut off from the name space, its
// files out of reach, and nobody could name it to unmount it. The suspension keeps such mounts from being
// made meanwhile. The system's own forced unmounts (youngest first at shutdown, and when a server has gone)
// call dounmount() and are not held back by it.
[[nodiscard]] int unmount_requested(mount* mp, int flags, lwp* l);
[[nodiscard]] int vfs_rootmountalloc(const char* type_name, const char* device_name, mount** mpp);
[[nodiscard]] int vfs_mountroot();
mount* vfs_unmount_next(uint64_t before_generation);
bool vfs_unmountall(lwp* l);
bool vfs_unmountall1(lwp* l, bool force, bool verbose);
bool vfs_unmount_forceone(lwp* l);
void vfs_sync_all(lwp* l);
void vfs_shutdown();
int vfs_syncwait();
void do_sys_sync(lwp* l);

void vfs_syncer_add_to_worklist(mount* mp);
void vfs_syncer_remove_from_worklist(mount* mp);

// For subsystems that must hear of unmounts and exports. A hook may not attach or detach hooks.
struct vfs_hooks {
    hlist_link<vfs_hooks> link = {};
    void (*unmount)(mount* mp) = nullptr;
    int (*reexport)(mount* mp, user_ptr<const char> path, void* data, size_t length) = nullptr;
};

void vfs_hooks_attach(vfs_hooks* hooks);
int vfs_hooks_detach(vfs_hooks* hooks);

// File handles. *fhpp is freed with the matching function.
[[nodiscard]] int vfs_composefh(vnode* vp, fhandle* fhp, size_t* size);
[[nodiscard]] int vfs_composefh_alloc(vnode* vp, fhandle** fhpp);
void vfs_composefh_free(fhandle* fhp);
[[nodiscard]] int vfs_copyinfh_alloc(user_ptr<const void> handle, size_t size, fhandle** fhpp);
void vfs_copyinfh_free(fhandle* fhp);
[[nodiscard]] int vfs_fhtovp(fhandle* fhp, vnode** vpp); // locked

constexpr size_t fhandle_size(size_t fid_length)
{
    return max(sizeof(fsid_t) + fid_length, FHANDLE_SIZE_MIN);
}

// The kqueue filter for mount and unmount events.
extern const filterops fs_filtops;
