// Vnodes: the in-memory object for one file of one mounted file system.
//
// A use reference (vref, vrele) keeps the vnode attached to its file, short of a revoke or a forced unmount;
// a hold (vhold) keeps only the record. File systems get vnodes from vcache_get() and vcache_new() alone.
//
// Lock order: vnode lock, object lock, vcache_lock, interlock, vdrain_lock. The operations are in
// vnode_ops.h.
#pragma once

#include "abi/event.h"
#include "abi/stat.h"
#include "kern/fd/klist.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/namecache_entry.h"
#include "lib/base.h"
#include "lib/list.h"
#include "uvm/object.h"

struct fifoinfo;
struct kauth_cred;
struct lwp;
struct mount;
struct pax_segvguard_record;
struct socket;
struct specnode;
struct uio;
struct uvm_ractx;
struct vnodeops;

using vnodeop_p = const vnodeops*;

enum vtype { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD };

// clang-format off
#define VNODE_TAGS(X) \
    X(VT_NON) X(VT_UFS) X(VT_NFS) X(VT_MFS) X(VT_MSDOSFS) X(VT_LFS) X(VT_LOFS) X(VT_FDESC) \
    X(VT_PORTAL) X(VT_NULL) X(VT_UMAP) X(VT_KERNFS) X(VT_PROCFS) X(VT_AFS) X(VT_ISOFS) X(VT_UNION) \
    X(VT_ADOSFS) X(VT_EXT2FS) X(VT_CODA) X(VT_FILECORE) X(VT_NTFS) X(VT_VFS) X(VT_OVERLAY) \
    X(VT_SMBFS) X(VT_PTYFS) X(VT_TMPFS) X(VT_UDF) X(VT_SYSVBFS) X(VT_PUFFS) X(VT_HFS) X(VT_EFS) \
    X(VT_ZFS) X(VT_HOSTED) X(VT_NILFS) X(VT_V7FS) X(VT_CHFS) X(VT_AUTOFS)
// clang-format on

// The kind of file system, for reports only.
enum vtagtype {
#define X(tag) tag,
    VNODE_TAGS(X)
#undef X
};

enum vnode_state {
    VS_ACTIVE,     // never stored
    VS_MARKER,     // a placeholder in a list
    VS_LOADING,    // being loaded or created
    VS_LOADED,     // usable
    VS_BLOCKED,    // being examined for recycling; gets wait
    VS_RECLAIMING, // being cleaned
    VS_RECLAIMED,  // dead
};

// vnode::vflag, guarded by the vnode lock.
inline constexpr unsigned VF_ROOT = 0x01; // of its file system
inline constexpr unsigned VF_SYSTEM = 0x02;
inline constexpr unsigned VF_ISTTY = 0x04;
inline constexpr unsigned VF_MAPPED = 0x08;
inline constexpr unsigned VF_MPSAFE = 0x10;
// vnode::iflag, guarded by the interlock; the first four also by the object lock.
inline constexpr unsigned VI_TEXT = 0x0100; // running as a program
inline constexpr unsigned VI_EXECMAP = 0x0200;
inline constexpr unsigned VI_WRMAP = 0x0400;
inline constexpr unsigned VI_PAGES = 0x0800;
inline constexpr unsigned VI_SWAP = 0x1000;      // a swap file: page-out writes into its blocks
inline constexpr unsigned VI_ONWORKLST = 0x4000; // the syncer's
inline constexpr unsigned VI_DEADCHECK = 0x8000; // page operations must check for a dead vnode
// vnode::uflag, the file system's own.
inline constexpr unsigned VU_DIROP = 0x1000000;

// vnode::usecount
inline constexpr uint32_t VUSECOUNT_MASK = 0x3fffffff;
inline constexpr uint32_t VUSECOUNT_GOTTEN = 0x40000000; // referenced anew since the last release began
inline constexpr uint32_t VUSECOUNT_GATE = 0x80000000;   // open to vcache_tryvget()

// Flags of vn_lock() and VOP_LOCK(); VOP_ISLOCKED() answers with the first three.
inline constexpr int VL_NONE = 0x000;
inline constexpr int VL_SHARED = 0x001;
inline constexpr int VL_EXCLUSIVE = 0x002;
inline constexpr int VL_UPGRADE = 0x010;
inline constexpr int VL_DOWNGRADE = 0x020;
inline constexpr int VL_NOWAIT = 0x100;
inline constexpr int VL_RETRY = 0x200; // lock even a dead vnode

// I/O flags of VOP_READ() and VOP_WRITE().
inline constexpr int VIO_ADVICE_MASK = 0x0003;
inline constexpr int VIO_UNIT = 0x0010;
inline constexpr int VIO_APPEND = 0x0020;
inline constexpr int VIO_SYNC = 0x0040; // always together with VIO_DSYNC
inline constexpr int VIO_NODELOCKED = 0x0080;
inline constexpr int VIO_NDELAY = 0x0100;
inline constexpr int VIO_DSYNC = 0x0200;
inline constexpr int VIO_ALTSEMANTICS = 0x0400;
inline constexpr int VIO_NORMAL = 0x0800;  // the file's data
inline constexpr int VIO_EXTATTR = 0x1000; // the file's extended-attribute area
inline constexpr int VIO_DIRECT = 0x2000;
inline constexpr int VIO_JOURNALLOCKED = 0x4000;

// The rights asked of VOP_ACCESS() and VOP_ACCESSX().
using accmode_t = int;
inline constexpr accmode_t AM_EXEC = 0x40;
inline constexpr accmode_t AM_WRITE = 0x80;
inline constexpr accmode_t AM_READ = 0x100;
inline constexpr accmode_t AM_ADMIN = 0x1000; // what only the owner may do
inline constexpr accmode_t AM_APPEND = 0x4000;
inline constexpr accmode_t AM_EXPLICIT_DENY = 0x8000; // only a deny entry counts as a denial
inline constexpr accmode_t AM_READ_NAMED_ATTRS = 0x10000;
inline constexpr accmode_t AM_WRITE_NAMED_ATTRS = 0x20000;
inline constexpr accmode_t AM_DELETE_CHILD = 0x40000;
inline constexpr accmode_t AM_READ_ATTRIBUTES = 0x80000;
inline constexpr accmode_t AM_WRITE_ATTRIBUTES = 0x100000;
inline constexpr accmode_t AM_DELETE = 0x200000;
inline constexpr accmode_t AM_READ_ACL = 0x400000;
inline constexpr accmode_t AM_WRITE_ACL = 0x800000;
inline constexpr accmode_t AM_WRITE_OWNER = 0x1000000;
inline constexpr accmode_t AM_SYNCHRONIZE = 0x2000000;
inline constexpr accmode_t AM_ADMIN_PERMS = AM_ADMIN | AM_WRITE_ATTRIBUTES | AM_WRITE_ACL | AM_WRITE_OWNER;
inline constexpr accmode_t AM_STAT_PERMS = AM_READ_ATTRIBUTES | AM_READ_ACL;

// "No value" for a field of a vattr, and for a vnode's size. It compares with fields of any width and sign.
struct vnoval_t {
    template <class T>
    requires std::is_integral_v<T>
    constexpr operator T() const { return static_cast<T>(-1); }

    template <class T>
    requires std::is_integral_v<T>
    constexpr bool operator==(T value) const { return value == static_cast<T>(-1); }
};
inline constexpr vnoval_t VNOVAL;

// vattr::vaflags
inline constexpr unsigned VA_UTIMES_NULL = 0x1; // the times are "now", which writers may set too
inline constexpr unsigned VA_EXCLUSIVE = 0x2;

struct vattr {
    vtype type;
    mode_t mode;
    uint32_t nlink;
    uid_t uid;
    gid_t gid;
    dev_t fsid;
    ino_t fileid;
    uint64_t size;
    int32_t blocksize;
    timespec atime;
    timespec mtime;
    timespec ctime;
    timespec birthtime;
    uint32_t gen;
    uint32_t flags;
    dev_t rdev;
    uint64_t bytes;
    uint64_t filerev;
    uint32_t vaflags;
    uint32_t spare;
};

struct vnode_klist {
    struct klist notes;
    unsigned interest; // the NOTE_ bits that some note wants
};

struct vcache_key {
    struct mount* mount;
    const void* bytes; // kept by the file system in its node
    size_t length;     // 0: the vnode is not hashed
};

struct vnode_lru;

struct vnode {
    uvm_object uobj; // the file's pages; first, so that the pager can convert
    off_t size;      // as the page cache sees it
    off_t writesize; // after the write in progress

    condvar cv;                // state changes, and numoutput reaching 0
    unsigned iflag;            // VI_*
    unsigned uflag;            // VU_*
    uint32_t usecount;         // VUSECOUNT_*; changes only atomically
    int numoutput;             // writes in progress; interlock
    unsigned failed_writes;    // ever; interlock
    unsigned lost_writes;      // of those, the ones whose data was not kept to be tried again; interlock
    unsigned reported_writes;  // lost_writes when last reported; interlock
    int writecount;            // opens for writing; interlock
    int holdcount;             // interlock
    buf_vnode_list clean_bufs; // bufcache_lock
    buf_vnode_list dirty_bufs;

    unsigned vflag; // VF_*
    mutex* interlock;
    struct mount* mount;
    vnodeop_p op;
    union {
        void* typedata;
        struct mount* mountedhere; // VDIR
        struct socket* socket;     // VSOCK
        struct specnode* specnode; // VBLK, VCHR
        struct fifoinfo* fifoinfo; // VFIFO
        uvm_ractx* ractx;          // VREG
    };
    vtype type;
    vtagtype tag;
    void* data;         // the file system's node
    vnode_klist* klist; // own_klist, or that of the vnode below; interlock
    pax_segvguard_record* segvguard;

    // The rest is private to the VFS layer.
    vcache_key key; // vcache_lock
    vnode_klist own_klist;
    vnode_lru* lrulisthd; // vdrain_lock
    list_link<vnode> lru_link;
    int lru_ticks;
    int syncer_slot; // syncer_data_lock
    list_link<vnode> syncer_link;
    hlist_link<vnode> hash_link; // vcache_lock
    vnode_state state;           // interlock
    list_link<vnode> mount_link; // the mount's vnodes_lock
    vnode_namecache names;
    rwlock lock; // the vnode lock of the generic lock operations
};

inline vnode* uobj_to_vnode(uvm_object* uobj) { return reinterpret_cast<vnode*>(uobj); }
inline bool vnode_is_device(const vnode* vp) { return vp->type == VBLK || vp->type == VCHR; }
// A device vnode of the special-file layer. A file system's own node may take a device's type without being
// one (the descriptor file system's terminal); it has no device record, and is an ordinary vnode.
inline bool vnode_is_special(const vnode* vp) { return vnode_is_device(vp) && vp->specnode; }
inline int vrefcnt(const vnode* vp) { return vp->usecount & VUSECOUNT_MASK; }

extern vnode* rootvnode;
extern unsigned numvnodes;
extern unsigned desiredvnodes;

// The cache. Vnodes come back referenced and unlocked.
[[nodiscard]] int vcache_get(struct mount* mp, const void* key, size_t key_length, vnode** vpp);
[[nodiscard]] int vcache_new(struct mount* mp, vnode* dvp, vattr* vap, kauth_cred* cred, void* extra,
                             vnode** vpp);
// A new file must not be given such a key: vcache_new() would wait for the old vnode for ever.
bool vcache_is_live(struct mount* mp, const void* key, size_t key_length);
[[nodiscard]] int vcache_rekey_enter(struct mount* mp, vnode* vp, const void* old_key, size_t old_length,
                                     const void* new_key, size_t new_length);
void vcache_rekey_exit(struct mount* mp, vnode* vp, const void* old_key, size_t old_length,
                       const void* new_key, size_t new_length);
[[nodiscard]] int vcache_vget(vnode* vp);    // consumes the interlock; ENOENT if reclaimed
[[nodiscard]] int vcache_tryvget(vnode* vp); // needs no lock; EBUSY unless plainly usable
void vcache_make_anon(vnode* vp);
[[nodiscard]] int vfs_drainvnodes();
void vrele_flush(struct mount* mp);

void vref(vnode* vp);
void vrele(vnode* vp);
void vrele_async(vnode* vp); // leaves a last release to the drain thread
void vput(vnode* vp);        // unlocks too
void vhold(vnode* vp);
void holdrele(vnode* vp);
void vholdl(vnode* vp); // these two with the interlock held
void holdrelel(vnode* vp);

bool vrecycle(vnode* vp); // true: reclaimed, and the reference is consumed
void vgone(vnode* vp);    // consumes the reference
// EBUSY for a directory that a file system is mounted on.
[[nodiscard]] int vrevoke(vnode* vp);

inline constexpr int VDEAD_NOWAIT = 0x1;
int vdead_check(vnode* vp, int flags); // with the interlock held: 0, EBUSY (dying) or ENOENT (dead)

void vshareilock(vnode* vp, vnode* lower);
void vshareklist(vnode* vp, vnode* lower);
[[noreturn, gnu::format(printf, 2, 3)]] void vnpanic(vnode* vp, const char* format, ...);

// Cannot fail with VL_RETRY unless VL_NOWAIT or VL_UPGRADE is given too.
int vn_lock(vnode* vp, int flags);

// Owns one use reference, or none.
class vnode_ref {
public:
    vnode_ref() = default;
    explicit vnode_ref(vnode* referenced) : vp_(referenced) {}
    vnode_ref(const vnode_ref&) = delete;
    ~vnode_ref() { reset(); }

    vnode* get() const { return vp_; }
    vnode* operator->() const { return vp_; }
    operator vnode*() const { return vp_; }
    vnode** out() { return &vp_; } // for a function that stores a reference, or null on failure
    vnode* release() { return std::exchange(vp_, nullptr); }
    void reset(vnode* referenced = nullptr)
    {
        if (vnode* old = std::exchange(vp_, referenced))
            vrele(old);
    }

private:
    vnode* vp_ = nullptr;
};

// Events. Posting takes the interlock.
void vn_knote_post(vnode* vp, unsigned events);
inline void vn_knote(vnode* vp, unsigned events)
{
    if (unlikely(vp->klist->interest & events))
        vn_knote_post(vp, events);
}
void vn_knote_attach(vnode* vp, struct knote* kn);
void vn_knote_detach(vnode* vp, struct knote* kn);

// A vnode's pages and buffers.
inline constexpr int V_SAVE = 0x1; // write dirty data before discarding it
[[nodiscard]] int vinvalbuf(vnode* vp, int flags, kauth_cred* cred, lwp* l, bool catch_signals, int timeout);
[[nodiscard]] int vtruncbuf(vnode* vp, daddr_t lbn, bool catch_signals, int timeout);
[[nodiscard]] int vflushbuf(vnode* vp, int fsync_flags);
void vnode_count_output(vnode* vp, int writes); // each ends in a vwakeup()
void vnode_wait_for_output(vnode* vp);
// EIO once for writes of the vnode's that failed since it was last asked, with none waiting for them to end.
// For callers that have just flushed the vnode and waited.
[[nodiscard]] int vnode_unreported_write_error(vnode* vp);

// Vnodes for devices, outside any file system.
[[nodiscard]] int bdevvp(dev_t dev, vnode** vpp);
[[nodiscard]] int cdevvp(dev_t dev, vnode** vpp);
bool vfinddev(dev_t dev, vtype type, vnode** vpp);
void vdevgone(int major_number, int first_minor, int last_minor, vtype type);

// The syncer. Delays are in seconds; the vnode's interlock is held.
extern int64_t syncdelay, filedelay, dirdelay, metadelay;
void vn_syncer_add_to_worklist(vnode* vp, int delay);
void vn_syncer_remove_from_worklist(vnode* vp);
void vn_syncer_hurry(vnode* vp); // to be written now by a thread that may wait; takes the interlock
[[noreturn]] void sched_sync(void* unused);

extern const mode_t vttoif_tab[VBAD + 1];
extern const vtype iftovt_tab[(S_IFMT >> S_IFMT_SHIFT) + 1];
inline vtype iftovt(mode_t mode) { return iftovt_tab[(mode & S_IFMT) >> S_IFMT_SHIFT]; }
inline mode_t vttoif(vtype type) { return vttoif_tab[type]; }
uint8_t vtype2dt(vtype type);
void vattr_null(vattr* vap);
void vfs_timestamp(timespec* ts);

// Narrows a request to what mode bits can grant; EPERM for a right that they cannot.
[[nodiscard]] inline int vfs_unixify_accmode(accmode_t* accmode)
{
    // Plain rights, the usual request, are what they are: one test for all the rules below.
    if (likely(!(*accmode & (AM_EXPLICIT_DENY | AM_DELETE | AM_DELETE_CHILD | AM_ADMIN_PERMS | AM_STAT_PERMS |
                             AM_SYNCHRONIZE))))
        return 0;
    // A mode has no deny entries, and cannot grant the right to delete.
    if (*accmode & AM_EXPLICIT_DENY) {
        *accmode = 0;
        return 0;
    }
    if (*accmode & (AM_DELETE | AM_DELETE_CHILD))
        return EPERM;

    if (*accmode & AM_ADMIN_PERMS)
        *accmode = (*accmode & ~AM_ADMIN_PERMS) | AM_ADMIN;
    *accmode &= ~(AM_STAT_PERMS | AM_SYNCHRONIZE);
    return 0;
}

void vprint(const char* label, vnode* vp);
int sysctl_kern_vnode(const struct sysctl_request& rq);
