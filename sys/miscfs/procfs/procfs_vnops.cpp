// The process file system's names, directories, attributes and permissions.
//
// Nodes do not hold their processes: every operation finds the process again by its pid and takes its
// reference lock as a reader, which keeps exec and exit out while the operation runs.
#include <limits>

#include "abi/dirent.h"
#include "abi/fcntl.h"
#include "abi/procfs.h"
#include "abi/procinfo.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/emul.h"
#include "kern/exec/exec.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namei.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_listing.h"
#include "miscfs/procfs/procfs.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

namespace {

// The room a listing must still have before another entry is begun; procfs_readdir refuses a
// buffer with less than this.
constexpr size_t RECORD_LENGTH = 32;
// The multiplier in procfs_fileno. A node's type is below PROCFS_LAST, which procfs_loadvnode
// enforces, so the type is the remainder of a file number divided by this.
constexpr uint64_t NODE_TYPES = PROCFS_LAST;
constexpr int BLOCK_SIZE = 4096, MAP_BLOCK_SIZE = 16384;
constexpr off_t DIRECTORY_SIZE = 512;
constexpr size_t PATH_BUFFER = 1028;
constexpr size_t REGS_SIZE = 152, FPREGS_SIZE = 132;
// Enough for a signed 32-bit number in decimal: "-2147483648" is 11 characters, and the NUL makes
// 12.
constexpr size_t NAME_DIGITS = 12;
// These stay clear of the computed numbers: procfs_fileno multiplies by at least 1, so the least
// it computes is NODE_TYPES, which is well above 4.
constexpr uint64_t FILENO_ROOT = 2, FILENO_CURPROC = 3, FILENO_SELF = 4;

using valid_fn = bool (*)(lwp* l, mount* mp);

// One fixed name of a directory, with the type of the node it leads to. Both lookup and listing go
// by these rows, so a name that is hidden from one is hidden from the other.
struct proc_target {
    uint8_t dtype;
    uint8_t namlen;
    const char* name;
    pfstype type;
    // Null means that the name is there unconditionally. Rows of the root directory are asked with
    // a null LWP, rows of a process with one that is held.
    valid_fn valid;
};

bool procfs_validfile(lwp* l, mount*) { return l && l->process && l->process->text_vnode; }

// Hides the name unless the mount is Linux-compatible. A null LWP, as passed for the root
// directory's files, then passes; a real one must also belong to a process with an executable
// vnode.
bool procfs_validfile_linux(lwp* l, mount* mp)
{
    return procfs_use_linux_compat(mp) && (!l || !l->process || procfs_validfile(l, mp));
}

bool procfs_validauxv(lwp* l, mount*) { return l && l->process && l->process->execsw; }
// This check and the two after it dereference the LWP at once, so they suit proc_targets, whose
// users hold an LWP, and not proc_root_targets, whose users pass null.
bool procfs_validmap(lwp* l, mount*) { return !(l->flags & LWF_SYSTEM); }
bool procfs_validregs(lwp* l, mount*) { return !(l->flags & LWF_SYSTEM); }
bool procfs_validfpregs(lwp* l, mount*) { return !(l->flags & LWF_SYSTEM); }

// Measures the name at compile time. The length is kept in eight bits, so a name may have at most
// 255 characters.
constexpr proc_target target(uint8_t dtype, const char* name, pfstype type, valid_fn valid = nullptr)
{
    return {dtype, uint8_t(__builtin_strlen(name)), name, type, valid};
}

// A row's index is also its directory offset, so the order is what a reader's saved position
// refers to. "." and ".." must stay rows 0 and 1: the listings of descriptors and tasks take those
// two rows from here by index.
constexpr proc_target proc_targets[] = {
    target(DT_DIR, ".", PROCFS_PROC),
    target(DT_DIR, "..", PROCFS_ROOT),
    target(DT_DIR, "fd", PROCFS_FD),
    target(DT_DIR, "task", PROCFS_TASK, procfs_validfile_linux),
    target(DT_LNK, "cwd", PROCFS_CWD),
    target(DT_REG, "emul", PROCFS_EMUL),
    target(DT_LNK, "root", PROCFS_PROCROOT),
    target(DT_REG, "auxv", PROCFS_AUXV, procfs_validauxv),
    target(DT_REG, "cmdline", PROCFS_CMDLINE),
    target(DT_REG, "environ", PROCFS_ENVIRON),
    target(DT_LNK, "exe", PROCFS_EXE, procfs_validfile),
    target(DT_REG, "file", PROCFS_FILE, procfs_validfile),
    target(DT_REG, "fpregs", PROCFS_FPREGS, procfs_validfpregs),
    target(DT_REG, "limit", PROCFS_LIMIT),
    target(DT_REG, "map", PROCFS_MAP, procfs_validmap),
    target(DT_REG, "maps", PROCFS_MAPS, procfs_validmap),
    target(DT_REG, "mem", PROCFS_MEM),
    target(DT_REG, "note", PROCFS_NOTE),
    target(DT_REG, "notepg", PROCFS_NOTEPG),
    target(DT_REG, "regs", PROCFS_REGS, procfs_validregs),
    target(DT_REG, "stat", PROCFS_STAT, procfs_validfile_linux),
    target(DT_REG, "statm", PROCFS_STATM, procfs_validfile_linux),
    target(DT_REG, "status", PROCFS_STATUS),
};
constexpr off_t nproc_targets = countof(proc_targets);
// Stops the build when a row is added or dropped, so that a change to the table and its offsets is
// made knowingly.
static_assert(nproc_targets == 23);

// The system-wide files in the root directory. Their nodes have pid 0, so operations on them lock
// proc0. A row's index is added to FIRST_FILE to give its directory offset.
constexpr proc_target proc_root_targets[] = {
    target(DT_REG, "meminfo", PROCFS_MEMINFO, procfs_validfile_linux),
    target(DT_REG, "cpuinfo", PROCFS_CPUINFO, procfs_validfile_linux),
    target(DT_REG, "uptime", PROCFS_UPTIME, procfs_validfile_linux),
    target(DT_REG, "mounts", PROCFS_MOUNTS, procfs_validfile_linux),
    target(DT_REG, "devices", PROCFS_DEVICES, procfs_validfile_linux),
    target(DT_REG, "stat", PROCFS_SYSSTAT, procfs_validfile_linux),
    target(DT_REG, "loadavg", PROCFS_LOADAVG, procfs_validfile_linux),
    target(DT_REG, "version", PROCFS_VERSION, procfs_validfile_linux),
};

// Set when the module is loaded and needed again at unload to take the listener back.
kauth_listener* procfs_listener;

} // namespace

// The operations vector that procfs_loadvnode puts in its vnodes; procfs_vnodeop_opv_desc ties it
// to the table of entries.
vnodeop_p procfs_vnodeop_p;

// Gives a node a number that depends on its key alone, so a listing can state it without making
// the node, and the node gets the same one when procfs_loadvnode makes it. An fd of -1 means that
// the node has no descriptor.
uint64_t procfs_fileno(pid_t pid, pfstype type, int fd)
{
    switch (type) {
    case PROCFS_ROOT:
        return FILENO_ROOT;
    case PROCFS_CURPROC:
        return FILENO_CURPROC;
    case PROCFS_SELF:
        return FILENO_SELF;
    default:
        break;
    }
    // Pid 7 without a descriptor gives x = 8; its descriptor 3 gives (8 << 32) | 3. The first form
    // is at most 2^31 and the second at least 2^32, so a process's plain nodes cannot meet any
    // descriptor's. Adding 1 keeps pid 0 from yielding 0.
    const uint64_t x = fd == -1 ? uint64_t(pid) + 1 : ((uint64_t(pid) + 1) << 32) | uint32_t(fd);
    return x * NODE_TYPES + type;
}

bool procfs_caller_is_linux(const lwp* l)
{
    const emul* e = l->process->emul;
    // Compares five characters, so any emulation whose name begins with "linux" counts. A process
    // with no emulation, or with an unnamed one, does not.
    return e && e->name && strncmp(e->name, "linux", 5) == 0;
}

// Finds a process without holding it: the result is good while proc_lock is held. On a
// Linux-compatible mount the id is looked up as an LWP's, so the process found may have another
// pid than the one asked for.
proc* procfs_proc_find(mount* mp, pid_t pid)
{
    KASSERT(mutex_owned(&proc_lock));
    return procfs_use_linux_compat(mp) ? proc_find_lwpid(pid) : proc_find(pid);
}

// Finds the process and takes its reference lock as a reader; on success the caller owes a
// procfs_proc_unlock. The caller chooses the error for a process that is not there, while EBUSY
// means that the lock could not be had at once. *result is null after any failure.
int procfs_proc_lock(mount* mp, pid_t pid, proc** result, int missing)
{
    // Held from the search until the reference lock is taken, since nothing else keeps the process
    // from going away between the two.
    mutex_guard held(proc_lock);
    // Pid 0 stands for the kernel's own process and skips the search; the system-wide files depend
    // on this.
    proc* p = pid == 0 ? &proc0 : procfs_proc_find(mp, pid);
    *result = nullptr;
    if (!p)
        return missing;
    // Tried rather than waited for, because proc_lock is held here and the holder of the reference
    // lock may take long to finish an exec or exit.
    if (!rw_tryenter(&p->ref_lock, RW_READER))
        return EBUSY;
    *result = p;
    return 0;
}

void procfs_proc_unlock(proc* p) { rw_exit(&p->ref_lock); }

// A process's first LWP that has not exited, held; with the process lock.
static lwp* first_live_lwp(proc* p)
{
    for (lwp* l : p->lwps)
        if (l->state != LWP_ZOMBIE) {
            // The reference keeps the LWP once the caller drops the process lock; the caller gives
            // it back with lwp_delref.
            lwp_addref(l);
            return l;
        }
    // Every LWP has exited. Callers treat this much as they treat a process that is gone.
    return nullptr;
}

// Builds the path of a process's root or current directory as the caller would see it, backwards
// from the end of the buffer, and leaves *cursor at its first character. For "/usr" in a 1028-byte
// buffer the NUL is at 1027 and the cursor ends at 1023. For other types it returns with *cursor
// untouched.
void procfs_dir(pfstype which, lwp* caller, proc* p, char** cursor, char* buffer, size_t length)
{
    if (which != PROCFS_PROCROOT && which != PROCFS_CWD)
        return;
    vnode* dir;
    {
        // This lock is let go before the caller's own is taken below. When a process looks at
        // itself the two are the same lock, which must not be entered twice.
        rw_guard locked(p->cwdi->lock, RW_READER);
        dir = which == PROCFS_PROCROOT ? p->cwdi->rdir : p->cwdi->cdir;
        // Referenced before the lock is dropped, as the process may change its directory right
        // afterwards.
        if (dir)
            vref(dir);
    }
    auto slash = [&] { *--*cursor = '/'; };
    *cursor = buffer + length - 1;
    **cursor = '\0';
    // A process with no root directory of its own has a null one here and reads as "/". So does a
    // directory that is itself in a process file system, without a search for its path.
    if (!dir || dir->tag == VT_PROCFS) {
        slash();
    } else {
        cwd_info* own = caller->process->cwdi;
        rw_guard locked(own->lock, RW_READER);
        // The path is relative to the caller's root, so a caller inside a changed root does not
        // get the path from the system's root. A null rdir means the system's root.
        vnode* root = own->rdir ? own->rdir : rootvnode;
        static constexpr int LEVELS = 512;
        // getcwd_common moves the cursor as it goes and may fail halfway. Going back to this place
        // discards the partial path, and the result is "/" instead of an error.
        char* start = *cursor;
        if (getcwd_common(dir, root, cursor, buffer, LEVELS, 0, caller) != 0) {
            *cursor = start;
            slash();
        }
    }
    if (dir)
        vrele(dir);
}

// Nodes.

static int procfs_allocvp(mount* mp, vnode** vpp, pid_t pid, pfstype type, int fd)
{
    // The key identifies the node: vcache_get returns the vnode already cached for it or has
    // procfs_loadvnode make one, so two lookups of the same key share one node and its open state.
    const procfs_key key = {type, pid, fd};
    return vcache_get(mp, &key, sizeof key, vpp);
}

// Permission bits for regular files. Anything not listed is readable by everyone. procfs_getattr
// takes the owner's bits away again from the registers and memory of a set-id process.
static mode_t file_mode(pfstype type)
{
    switch (type) {
    case PROCFS_AUXV:
    case PROCFS_ENVIRON:
    case PROCFS_MAP:
    case PROCFS_MAPS:
        return 0400;
    case PROCFS_FILE:
    case PROCFS_FPREGS:
    case PROCFS_MEM:
    case PROCFS_REGS:
        return 0600;
    case PROCFS_NOTE:
    case PROCFS_NOTEPG:
        return 0200;
    default:
        return 0444;
    }
}

// A descriptor's node takes its type from the open file.
static int type_descriptor(mount* mp, procfs_node* node, vnode* vp)
{
    file* fp;
    {
        // Covers both the search and the taking of the file, so the process cannot vanish in
        // between. The file carries its own reference afterwards, and the rest needs no lock.
        mutex_guard held(proc_lock);
        proc* p = procfs_proc_find(mp, node->key.pid);
        if (!p)
            return ENOENT;
        fp = fd_getfile2(p, node->key.fd);
        if (!fp)
            return EBADF;
    }
    scope_exit release([fp] { closef(fp); });
    // The default for a descriptor; the branches that make the node a link replace it with 0555.
    node->mode = 0600;
    switch (fp->type) {
    case DTYPE_VNODE: {
        vnode* file_vp = fp->data_as<vnode>();
        // The same test as in lookup_descriptors, which hands out the open file's own vnode when
        // it holds. A directory, or any vnode if the caller runs under Linux emulation, becomes a
        // link to be read by descriptor_link.
        if (file_vp->type != VDIR && !procfs_caller_is_linux(curlwp)) {
            vp->type = file_vp->type;
            return 0;
        }
        vp->type = VLNK;
        node->mode = 0555;
        return 0;
    }
    case DTYPE_SOCKET:
        vp->type = VSOCK;
        return 0;
    case DTYPE_PIPE:
        vp->type = VFIFO;
        return 0;
    // These have no path or type of their own in a file system, so they become links whose text is
    // a fixed word such as "[kqueue]".
    case DTYPE_KQUEUE:
    case DTYPE_MISC:
    case DTYPE_SEM:
        vp->type = VLNK;
        node->mode = 0555;
        return 0;
    // A file of any other type gets no node, and the lookup that asked for it fails with this
    // error.
    default:
        return EOPNOTSUPP;
    }
}

static int procfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    // Called for a key that has no vnode yet. The key is copied into the new node, and *new_key
    // points at that copy, so the cache's key lives as long as the node does. procfs_reclaim frees
    // the node.
    KASSERT(key_length == sizeof(procfs_key));
    auto* node = kmem_new<procfs_node>();
    memcpy(&node->key, key, sizeof node->key);
    const pfstype type = node->key.type;
    // File numbers and the switches on the type rely on this bound, so a type beyond it is a
    // kernel error and not a caller's.
    if (type >= PROCFS_LAST)
        panic("procfs_allocvp");
    node->vp = vp;
    node->fileno = procfs_fileno(node->key.pid, type, node->key.fd);

    switch (type) {
    case PROCFS_PROCROOT:
    case PROCFS_CURPROC:
    case PROCFS_CWD:
    case PROCFS_EXE:
    case PROCFS_SELF:
        vp->type = VLNK;
        node->mode = 0555;
        break;
    case PROCFS_ROOT:
        // Marks the top of the mount; in all other respects the root is a directory like that of a
        // process.
        vp->vflag |= VF_ROOT;
        [[fallthrough]];
    case PROCFS_PROC:
        vp->type = VDIR;
        node->mode = 0555;
        break;
    case PROCFS_TASK:
        // Without a descriptor this is the `task` directory; lookup_task uses descriptor 0 for the
        // link inside it.
        vp->type = node->key.fd == -1 ? VDIR : VLNK;
        node->mode = 0555;
        break;
    case PROCFS_FD:
        if (node->key.fd == -1) {
            vp->type = VDIR;
            // The list of open files is for the owner alone, unlike the other directories, which
            // are 0555.
            node->mode = 0500;
        } else if (const int error = type_descriptor(mp, node, vp)) {
            // The node is not attached to the vnode yet, so procfs_reclaim would not free it.
            kmem_delete(node);
            return error;
        }
        break;
    default:
        vp->type = VREG;
        node->mode = file_mode(type);
        break;
    }
    vp->tag = VT_PROCFS;
    vp->op = procfs_vnodeop_p;
    vp->data = node;
    uvm_vnp_setsize(vp, 0);
    *new_key = &node->key;
    return 0;
}

// Revocation when a process becomes set-id: its nodes are taken from every opener.

static bool procfs_revoke_selector(void* context, vnode* vp)
{
    // A vnode being reclaimed has had its data cleared and is passed over. Nodes that belong to no
    // single process have pid 0 in their key and do not match an ordinary pid.
    return vp->data && vnode_to_procfs(vp)->key.pid == *static_cast<const pid_t*>(context);
}

// Runs at exec as a hook and does nothing unless the process is now set-id. It goes through the
// mount's vnodes and removes those keyed by the process's pid, so a file opened before the exec
// gives no access afterwards.
static void procfs_revoke_vnodes(proc* p, void* arg)
{
    if (!(p->flags & PF_SUGID))
        return;
    auto* mp = static_cast<mount*>(arg);
    // A forced unmount may take the file system away while this waits for it; the record stays.
    vfs_ref(mp);
    // Declared before the iterator, so the mount's reference outlasts the iterator, which still
    // works on the mount when it is destroyed.
    scope_exit release([mp] { vfs_rele(mp); });
    // The suspension is put off until a vnode turns up that is in use, and is then kept for the
    // rest of the walk, so an exec that finds nothing in use does not hold up the file system.
    bool suspended = false;
    pid_t pid = p->pid;
    vnode_iterator vnodes(mp);
    while (vnode* vp = vnodes.next(procfs_revoke_selector, &pid)) {
        // An unused vnode can be recycled at once. One that is in use has to be torn away from its
        // holders by vgone.
        if (vrecycle(vp))
            continue;
        // A signal pending for the exec ends every wait for the file system's other callers at once.
        if (!suspended)
            suspended = vfs_suspend_uninterruptible(mp) == 0;
        vgone(vp);
    }
    // Resumes only what was suspended here: the attempt may have failed, or may never have been
    // needed.
    if (suspended)
        vfs_resume(mp);
}

// File-system operations.

static int procfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<procfs_args*>(data);
    if (!args)
        return EINVAL;
    // A request for the arguments of an existing mount. It fills the caller's record and returns
    // without changing the mount.
    if (mp->flag & MNT_GETARGS) {
        if (*data_length < sizeof(procfs_args))
            return EINVAL;
        const auto* pmnt = static_cast<procfs_mount_data*>(mp->data);
        // No private data means that the mount is not in a state to report on.
        if (!pmnt)
            return EIO;
        args->version = PROCFS_ARGSVERSION;
        args->flags = pmnt->flags;
        *data_length = sizeof(procfs_args);
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;
    // A record too short to hold the structure is not checked for a version, and further down its
    // flags count as 0.
    if (*data_length >= sizeof(procfs_args) && args->version != PROCFS_ARGSVERSION)
        return EINVAL;

    // From here on a failure has to undo what was attached to the mount. The exec hook comes after
    // the last step that can fail, so it never needs undoing here.
    auto* pmnt = kmem_new<procfs_mount_data>();
    mp->flag |= MNT_LOCAL;
    mp->stat.f_namemax = NAME_MAX;
    mp->data = pmnt;
    vfs_getnewfsid(mp);
    if (const int error = set_statvfs_info(path.for_user(), UIO_USERSPACE, MOUNT_PROCFS, UIO_SYSSPACE,
                                           mp->op->name, mp, curlwp)) {
        // The mount code discards the record without an unmount: no exec hook may outlive it.
        mp->data = nullptr;
        kmem_delete(pmnt);
        return error;
    }
    // The hook is given the mount, so procfs_unmount must take it away before the mount goes. The
    // handle is kept for that.
    pmnt->exechook = exechook_establish(procfs_revoke_vnodes, mp);
    pmnt->flags = *data_length >= sizeof(procfs_args) ? args->flags : 0;
    mp->iflag |= IMNT_SHRLOOKUP | IMNT_MPSAFE;
    return 0;
}

static int procfs_start(mount*, int) { return 0; }

static int procfs_unmount(mount* mp, int flags)
{
    // Comes first because it can fail: without MNT_FORCE a node in use ends the unmount here, with
    // the hook and the private data still in place for a mount that lives on.
    TRY(vflush(mp, nullptr, (flags & MNT_FORCE) ? VFLUSH_FORCE : 0));
    auto* pmnt = static_cast<procfs_mount_data*>(mp->data);
    // The handle is in the record freed next, so the hook has to go before it.
    exechook_disestablish(pmnt->exechook);
    kmem_delete(pmnt);
    mp->data = nullptr;
    return 0;
}

// Returns the root node referenced, and locked as well unless VL_NONE is asked for. If the lock
// cannot be had the reference is dropped, so the caller owes nothing after an error.
static int procfs_root(mount* mp, int lock_type, vnode** vpp)
{
    vnode* vp;
    TRY(procfs_allocvp(mp, &vp, 0, PROCFS_ROOT, -1));
    if (lock_type != VL_NONE) {
        if (const int error = vn_lock(vp, lock_type)) {
            vrele(vp);
            return error;
        }
    }
    *vpp = vp;
    return 0;
}

static int procfs_statvfs(mount* mp, struct statvfs* sbp)
{
    genfs_statvfs(mp, sbp);
    sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = BLOCK_SIZE;
    // One block and none free: the file system has no storage, and its files are counted as
    // processes. With maxproc 1000 and 40 processes it reports 1000 files, 960 of them free.
    sbp->f_blocks = 1;
    sbp->f_bfree = sbp->f_bavail = sbp->f_bresvd = 0;
    sbp->f_files = maxproc;
    sbp->f_ffree = sbp->f_favail = maxproc - nprocs;
    sbp->f_fresvd = 0;
    return 0;
}

static int procfs_sync(mount*, int, kauth_cred*) { return 0; }
// An inode number is not turned back into a node; nodes are reached by name.
static int procfs_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }
static void procfs_init() {}
static void procfs_reinit() {}
static void procfs_done() {}

// Names.

// A decimal name; anything else is -1, as is a value that does not fit a pid.
static int32_t decimal_name(const lookup_component* cnp)
{
    // Wider than a pid so that the test below comes before any overflow: "2147483648" reaches
    // 214748364 * 10 + 8, is found too large and gives -1. Leading zeros are accepted, so "007" is
    // 7.
    int64_t value = 0;
    for (size_t i = 0; i < cnp->namelen; i++) {
        const char c = cnp->name[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX)
            return -1;
    }
    return int32_t(value);
}

// Compares by length first, because the component's text is not ended by a NUL but runs on into
// the rest of the path.
static bool names(const proc_target& pt, const lookup_component* cnp)
{
    return pt.namlen == cnp->namelen && memcmp(pt.name, cnp->name, cnp->namelen) == 0;
}

template <size_t N>
static bool is_named(const lookup_component* cnp, const char (&name)[N])
{
    return cnp->namelen == N - 1 && memcmp(cnp->name, name, N - 1) == 0;
}

// A plain lookup learns that the name does not exist. A lookup on the way to creating it learns
// that nothing can be created here.
static int not_found(const lookup_component* cnp) { return cnp->nameiop == NAMEI_LOOKUP ? ENOENT : EROFS; }

static int lookup_root(vnode* dvp, const lookup_component* cnp, vnode** vpp)
{
    mount* mp = dvp->mount;
    // The parent of the root lies across the mount point, in another file system, and is for the
    // name lookup above this layer to find.
    if (cnp->flags & NF_DOTDOT)
        return EIO;
    // The fixed files come before the numbers. A name whose check fails is passed over and ends up
    // as not found below, since it is not a decimal number either.
    for (const proc_target& pt : proc_root_targets)
        if (names(pt, cnp) && (!pt.valid || pt.valid(nullptr, mp)))
            return procfs_allocvp(mp, vpp, 0, pt.type, -1);

    pfstype type = PROCFS_PROC;
    pid_t pid;
    if (is_named(cnp, "curproc")) {
        type = PROCFS_CURPROC;
        // Serves to find and lock the caller's own process; it does not go into the node's key.
        pid = curlwp->process->pid;
    } else if (is_named(cnp, "self")) {
        type = PROCFS_SELF;
        pid = curlwp->process->pid;
    } else {
        // A name that is not a number gives -1, which no process has, so the search below fails
        // and reports it as not found.
        pid = decimal_name(cnp);
    }
    proc* p;
    // EBUSY counts as not found here too: a process in the middle of exec or exit is briefly
    // missing from the root directory.
    if (procfs_proc_lock(mp, pid, &p, ESRCH) != 0)
        return not_found(cnp);
    // `curproc` and `self` are keyed with pid 0, so all callers share one node for each, and
    // procfs_readlink works out whose pid to give. The process stays locked until its node exists,
    // so it cannot exit in between.
    const int error = procfs_allocvp(mp, vpp, type == PROCFS_PROC ? pid : 0, type, -1);
    procfs_proc_unlock(p);
    return error;
}

static int lookup_process(vnode* dvp, const lookup_component* cnp, vnode** vpp)
{
    mount* mp = dvp->mount;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    // Answered before the process is locked, so a caller can still leave the directory of a
    // process that has gone.
    if (cnp->flags & NF_DOTDOT)
        return procfs_allocvp(mp, vpp, 0, PROCFS_ROOT, -1);
    proc* p;
    if (procfs_proc_lock(mp, pid, &p, ESRCH) != 0)
        return not_found(cnp);
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    lwp* l;
    {
        mutex_guard held(*p->lock);
        l = first_live_lwp(p);
    }
    // The process exists, but all its LWPs have exited, and the checks below need a live one.
    if (!l)
        return ESRCH;
    // Declared after the unlock above, so it runs first: the LWP is released while its process is
    // still held.
    scope_exit release([l] { lwp_delref(l); });
    for (const proc_target& pt : proc_targets) {
        if (!names(pt, cnp) || (pt.valid && !pt.valid(l, mp)))
            continue;
        // `file` is not a node of this file system: the caller gets the executable's own vnode
        // with a new reference. procfs_validfile has just established that there is one.
        if (pt.type == PROCFS_FILE) {
            vref(p->text_vnode);
            *vpp = p->text_vnode;
            return 0;
        }
        return procfs_allocvp(mp, vpp, pid, pt.type, -1);
    }
    return not_found(cnp);
}

static int lookup_descriptors(vnode* dvp, const lookup_component* cnp, vnode** vpp)
{
    mount* mp = dvp->mount;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    proc* p;
    // The process is locked even for "..", so in this directory the parent cannot be reached once
    // the process is gone.
    TRY(procfs_proc_lock(mp, pid, &p, ENOENT));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    if (cnp->flags & NF_DOTDOT)
        return procfs_allocvp(mp, vpp, pid, PROCFS_PROC, -1);
    const int32_t fd = decimal_name(cnp);
    // A name that is not a number is not looked up at all. One that is a number but not an open
    // descriptor gives null as well.
    file* fp = fd < 0 ? nullptr : fd_getfile2(p, fd);
    if (!fp)
        return ENOENT;
    scope_exit release([fp] { closef(fp); });
    // Gives out the open file's own vnode, referenced for the caller, so that opening it works on
    // the real file. The reference on fp can then be dropped safely, as the vnode has its own.
    if (fp->type == DTYPE_VNODE && fp->data_as<vnode>()->type != VDIR && !procfs_caller_is_linux(curlwp)) {
        vnode* vp = fp->data_as<vnode>();
        vref(vp);
        *vpp = vp;
        return 0;
    }
    // procfs_loadvnode fetches the descriptor a second time to choose the node's type, so this can
    // still fail if the descriptor was closed meanwhile.
    return procfs_allocvp(mp, vpp, pid, PROCFS_FD, fd);
}

static int lookup_task(vnode* dvp, const lookup_component* cnp, vnode** vpp)
{
    mount* mp = dvp->mount;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    proc* p;
    TRY(procfs_proc_lock(mp, pid, &p, ENOENT));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    if (cnp->flags & NF_DOTDOT)
        return procfs_allocvp(mp, vpp, pid, PROCFS_PROC, -1);
    // The directory has a single entry, named by the process's own id. Any other number is not
    // found, and so is a name that is not a number.
    if (decimal_name(cnp) != pid)
        return ENOENT;
    // Descriptor 0 is a mark and not an open file: it tells this link from the directory, which
    // has -1. procfs_readlink answers it with "..".
    return procfs_allocvp(mp, vpp, pid, PROCFS_TASK, 0);
}

static int procfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    const lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    // Search permission is checked before anything is said about the name, so a refused caller
    // does not learn whether it exists.
    TRY(VOP_ACCESS(dvp, AM_EXEC, cnp->cred));
    // Refused whatever the name, since nothing here can be removed or renamed. Creation is refused
    // later, by not_found, as an existing name may still be opened.
    if (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME)
        return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // The caller receives a second reference to the directory, separate from the one it came
        // with.
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }
    const procfs_node* node = vnode_to_procfs(dvp);
    switch (node->key.type) {
    case PROCFS_ROOT:
        return lookup_root(dvp, cnp, ap->vpp);
    case PROCFS_PROC:
        return lookup_process(dvp, cnp, ap->vpp);
    case PROCFS_FD:
        return lookup_descriptors(dvp, cnp, ap->vpp);
    case PROCFS_TASK:
        return lookup_task(dvp, cnp, ap->vpp);
    default:
        return ENOTDIR;
    }
}

// Directories.

namespace {

int put_record(genfs_listing* out, off_t offset, uint64_t fileno, uint8_t dtype, const char* name,
               size_t length)
{
    // The cookie stored with an entry is the offset after it, so a reader that goes back to the
    // cookie continues with the next entry.
    return genfs_listing_put(out, offset + 1, fileno, dtype, name, length);
}

} // namespace

// Used both to list processes and to report attributes, so a process that is hidden from the root
// directory is also reported as missing by procfs_getattr.
static bool can_see(kauth_cred* cred, proc* p)
{
    return kauth_authorize_process(cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_ENTRY) == 0;
}

// The root directory's offsets: the fixed names, then each process at the place of its id, then the
// system-wide files. A reading that goes on from a process's cookie goes on after that id, however many
// processes have come or gone meanwhile.
static constexpr off_t FIRST_PROCESS = 4;
// Leaves a place for every possible pid: pid 0 is at 4, the greatest at 4 + 2147483647 =
// 2147483651, and the first file at 2147483652.
static constexpr off_t FIRST_FILE = FIRST_PROCESS + off_t(std::numeric_limits<pid_t>::max()) + 1;

namespace {

// The least ids from `from` on of the processes the caller may see, in order.
struct root_batch {
    // Bounds the batch, which lives on the kernel stack. A longer listing takes further walks over
    // the processes.
    static constexpr unsigned MOST = 32;
    pid_t from;
    // At least 1 as well, because the callback looks at the last id when the batch is full;
    // read_processes does not begin a batch without room for one record.
    unsigned room; // at most MOST
    unsigned count;
    pid_t ids[MOST];
};

} // namespace

// Called for each process during the walk, in no particular order of pid. It keeps the `room`
// least ids seen so far, sorted, by inserting into the array. With room 3 and 5, 9, 12 held, pid 7
// pushes out 12 and leaves 5, 7, 9.
static int procfs_root_readdir_callback(proc* p, void* arg)
{
    auto* batch = static_cast<root_batch*>(arg);
    const pid_t pid = p->pid;
    const bool full = batch->count == batch->room;
    // The cheap tests on the pid come first, so the permission is asked only for a process that
    // would go into the batch.
    if (pid < batch->from || (full && pid > batch->ids[batch->count - 1]) || !can_see(curlwp->cred, p))
        return 0;
    // When full, the greatest id gives way.
    unsigned at = full ? batch->count - 1 : batch->count++;
    // Shifts the greater ids up by one. When the batch is full this overwrites the last, which is
    // the one to be dropped.
    for (; at > 0 && batch->ids[at - 1] > pid; at--)
        batch->ids[at] = batch->ids[at - 1];
    batch->ids[at] = pid;
    return 0;
}

// proc_lock is not held while the records are copied out, so a process may be gone by then: a listing is
// only ever a picture of a moment.
static int read_processes(genfs_listing* out)
{
    uio* io = out->io;
    // Each turn walks the process list once for the next batch, then copies it out. The position
    // is in the offset and not in a pointer into the list, so nothing goes stale between turns or
    // between calls.
    while (io->offset < FIRST_FILE && io->resid >= RECORD_LENGTH) {
        root_batch batch;
        // read_root gets here with an offset of at least FIRST_PROCESS, and the loop keeps it
        // below FIRST_FILE, so the difference fits a pid. Offset 12, for example, starts from pid
        // 8.
        batch.from = pid_t(io->offset - FIRST_PROCESS);
        // No more ids are gathered than the caller's buffer has records for, up to the batch's
        // size.
        batch.room = unsigned(min<size_t>(root_batch::MOST, io->resid / RECORD_LENGTH));
        batch.count = 0;
        proclist_foreach_call(&allproc, procfs_root_readdir_callback, &batch);
        for (unsigned i = 0; i < batch.count; i++) {
            const pid_t pid = batch.ids[i];
            char name[NAME_DIGITS];
            const int length = snprintf(name, sizeof name, "%d", pid);
            const off_t at = FIRST_PROCESS + pid;
            TRY(put_record(out, at, procfs_fileno(pid, PROCFS_PROC, -1), DT_DIR, name, length));
            // Moved on after the record is out, so an error leaves the offset at the entry that
            // was not delivered.
            io->offset = at + 1;
        }
        // The walk found fewer than it had room for, so no higher pid is left, and the offset
        // jumps over the unused places to the files. A batch that is exactly full needs one more
        // walk to find this out.
        if (batch.count < batch.room)
            io->offset = FIRST_FILE;
    }
    return 0;
}

static int read_root(vnode* dvp, genfs_listing* out)
{
    static constexpr struct {
        const char* name;
        uint8_t dtype;
        uint64_t fileno;
    } fixed[] = {
        {".", DT_DIR, FILENO_ROOT},
        {"..", DT_DIR, FILENO_ROOT},
        {"curproc", DT_LNK, FILENO_CURPROC},
        {"self", DT_LNK, FILENO_SELF},
    };
    // The offset indexes this table directly, so the first process must come right after its last
    // row.
    static_assert(countof(fixed) == FIRST_PROCESS);
    uio* io = out->io;
    for (off_t at = io->offset; at < FIRST_PROCESS && io->resid >= RECORD_LENGTH; at++) {
        TRY(put_record(out, at, fixed[at].fileno, fixed[at].dtype, fixed[at].name, strlen(fixed[at].name)));
        io->offset = at + 1;
    }
    // The buffer ran out among the fixed names. The processes must not be started, as
    // read_processes relies on an offset that is past them.
    if (io->offset < FIRST_PROCESS)
        return 0;
    TRY(read_processes(out));
    if (io->resid < RECORD_LENGTH)
        return 0;

    // The system-wide files belong to proc0, so they are listed for a caller who may see that
    // process. procfs_getattr applies the same rule to them.
    const bool may_see_kernel = can_see(curlwp->cred, &proc0);
    for (off_t at = max(io->offset, FIRST_FILE);
         at < FIRST_FILE + off_t(countof(proc_root_targets)) && io->resid >= RECORD_LENGTH; at++) {
        const proc_target& pt = proc_root_targets[at - FIRST_FILE];
        if ((!pt.valid || pt.valid(nullptr, dvp->mount)) && may_see_kernel)
            TRY(put_record(out, at, procfs_fileno(0, pt.type, -1), pt.dtype, pt.name, pt.namlen));
        // Moves past an entry that was left out too; otherwise a reader would never get beyond it.
        io->offset = at + 1;
    }
    return 0;
}

static int read_process(vnode* dvp, genfs_listing* out)
{
    uio* io = out->io;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    if (io->offset >= nproc_targets)
        return 0;
    proc* p;
    // A process that is gone or busy reads as an empty directory and not as an error. It ends the
    // same way when no LWP is left alive.
    if (procfs_proc_lock(dvp->mount, pid, &p, ESRCH) != 0)
        return 0;
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    lwp* l;
    {
        mutex_guard held(*p->lock);
        l = first_live_lwp(p);
    }
    if (!l)
        return 0;
    scope_exit release([l] { lwp_delref(l); });
    for (off_t at = io->offset; at < nproc_targets && io->resid >= RECORD_LENGTH; at++) {
        const proc_target& pt = proc_targets[at];
        if (!pt.valid || pt.valid(l, dvp->mount))
            TRY(put_record(out, at, procfs_fileno(pid, pt.type, -1), pt.dtype, pt.name, pt.namlen));
        // A name whose check failed still uses up its offset, so the offsets of the others do not
        // depend on which names are valid at the moment.
        io->offset = at + 1;
    }
    return 0;
}

static uint8_t dirent_type_of(const file* fp)
{
    switch (fp->type) {
    case DTYPE_VNODE:
        switch (fp->data_as<vnode>()->type) {
        case VREG:
            return DT_REG;
        // A directory is given as a link, as type_descriptor makes a link of it too.
        case VDIR:
        case VLNK:
            return DT_LNK;
        case VBLK:
            return DT_BLK;
        case VCHR:
            return DT_CHR;
        case VSOCK:
            return DT_SOCK;
        case VFIFO:
            return DT_FIFO;
        default:
            return DT_UNKNOWN;
        }
    case DTYPE_SOCKET:
        return DT_SOCK;
    case DTYPE_PIPE:
        return DT_FIFO;
    case DTYPE_KQUEUE:
    case DTYPE_MISC:
    case DTYPE_SEM:
        return DT_LNK;
    default:
        return DT_UNKNOWN;
    }
}

static int read_descriptors(vnode* dvp, genfs_listing* out)
{
    uio* io = out->io;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    proc* p;
    TRY(procfs_proc_lock(dvp->mount, pid, &p, ESRCH));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    // The refusal is reported as if the process did not exist.
    if (kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_OPEN_FILES) != 0)
        return ESRCH;
    static constexpr off_t FIRST_DESCRIPTOR = 2; // after "." and ".."
    // Made unsigned so that an unlimited setting becomes a very large number, which the minimum
    // below then cuts to maxfiles.
    const uint64_t soft = uint64_t(p->limit->limits[RLIMIT_NOFILE].rlim_cur);
    const off_t end = off_t(min<uint64_t>(soft, uint64_t(maxfiles)));
    if (io->offset - FIRST_DESCRIPTOR >= end)
        return 0;
    const unsigned slots = p->fd->slot_count;
    // Offset 5 is descriptor 3. The loop runs over the table's slots, and a closed descriptor
    // yields no record but still moves the offset on.
    for (off_t at = io->offset; at < off_t(slots) + FIRST_DESCRIPTOR && io->resid >= RECORD_LENGTH; at++) {
        if (at < FIRST_DESCRIPTOR) {
            const proc_target& pt = proc_targets[at];
            TRY(put_record(out, at, procfs_fileno(pid, pt.type, -1), pt.dtype, pt.name, pt.namlen));
        } else if (file* fp = fd_getfile2(p, unsigned(at - FIRST_DESCRIPTOR))) {
            const int fd = int(at - FIRST_DESCRIPTOR);
            // The type is taken while the file is held. The file is then released before the
            // record is copied out, which may wait on the caller's memory.
            const uint8_t dtype = dirent_type_of(fp);
            closef(fp);
            char name[NAME_DIGITS];
            const int length = snprintf(name, sizeof name, "%d", fd);
            TRY(put_record(out, at, procfs_fileno(pid, PROCFS_FD, fd), dtype, name, length));
        }
        io->offset = at + 1;
    }
    return 0;
}

static int read_task(vnode* dvp, genfs_listing* out)
{
    uio* io = out->io;
    const pid_t pid = vnode_to_procfs(dvp)->key.pid;
    proc* p;
    TRY(procfs_proc_lock(dvp->mount, pid, &p, ESRCH));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    // Three entries in all: ".", ".." and a link named by the process's own id.
    for (off_t at = io->offset; at < 3 && io->resid >= RECORD_LENGTH; at++) {
        if (at < 2) {
            const proc_target& pt = proc_targets[at];
            TRY(put_record(out, at, procfs_fileno(pid, pt.type, -1), pt.dtype, pt.name, pt.namlen));
        } else {
            char name[NAME_DIGITS];
            const int length = snprintf(name, sizeof name, "%d", pid);
            TRY(put_record(out, at, procfs_fileno(pid, PROCFS_TASK, 0), DT_LNK, name, length));
        }
        io->offset = at + 1;
    }
    return 0;
}

static int procfs_readdir(vop_readdir_args* ap)
{
    uio* io = ap->uio;
    vnode* vp = ap->vp;
    const procfs_node* node = vnode_to_procfs(vp);
    // A buffer too small for one record would return nothing, which a reader would take for the
    // end of the directory; hence the error.
    if (io->resid < RECORD_LENGTH || io->offset < 0)
        return EINVAL;
    int (*reader)(vnode*, genfs_listing*);
    switch (node->key.type) {
    case PROCFS_ROOT:
        reader = read_root;
        break;
    case PROCFS_PROC:
        reader = read_process;
        break;
    case PROCFS_FD:
        // The same type serves for the directory and for what is in it, and with a descriptor
        // number the node is not a directory.
        if (node->key.fd != -1)
            return ENOTDIR;
        reader = read_descriptors;
        break;
    case PROCFS_TASK:
        if (node->key.fd != -1)
            return ENOTDIR;
        reader = read_task;
        break;
    default:
        return ENOTDIR;
    }
    // The readers keep their place in the uio's offset and stop for lack of room by themselves.
    // Their error goes to genfs_listing_end, so the listing is finished on failure as well.
    genfs_listing out = genfs_listing_begin(ap, RECORD_LENGTH, std::numeric_limits<off_t>::max());
    return genfs_listing_end(ap, &out, reader(vp, &out));
}

// Links.

static int copy_link(const char* text, size_t length, uio* io) { return uiomove(text, length, io); }

// A link's fixed text, without its NUL.
template <size_t N>
static int copy_link(const char (&text)[N], uio* io)
{
    return copy_link(text, N - 1, io);
}

// Gives the text of a descriptor's link: a fixed word for files that have no path, a path for
// vnodes. Pipes and sockets are not links, and neither is a non-directory for a caller outside
// Linux emulation: they get EINVAL.
static int descriptor_link(lwp* caller, proc* p, int fd, uio* io)
{
    file* fp = fd_getfile2(p, fd);
    if (!fp)
        return EBADF;
    scope_exit release([fp] { closef(fp); });
    switch (fp->type) {
    case DTYPE_MISC:
        return copy_link("[misc]", io);
    case DTYPE_KQUEUE:
        return copy_link("[kqueue]", io);
    case DTYPE_SEM:
        return copy_link("[ksem]", io);
    case DTYPE_VNODE:
        break;
    default:
        return EINVAL;
    }
    vnode* vp = fp->data_as<vnode>();
    if (vp->type != VDIR && !procfs_caller_is_linux(caller))
        return EINVAL;
    if (vp->tag == VT_PROCFS)
        return copy_link("/", io);
    char* buffer = static_cast<char*>(kmem_alloc(PATH_BUFFER, KM_SLEEP));
    scope_exit free_buffer([buffer] { kmem_free(buffer, PATH_BUFFER); });
    // The path is written backwards from here, as in procfs_dir, and begins at the cursor when it
    // is done.
    char* cursor = buffer + PATH_BUFFER - 1;
    *cursor = '\0';
    static constexpr int LEVELS = 512;
    {
        cwd_info* own = caller->process->cwdi;
        rw_guard locked(own->lock, RW_READER);
        // Unlike procfs_dir, this reports a path that cannot be found as an error. The lock on the
        // caller's directories ends with the block, before the text is copied out.
        TRY(getcwd_common(vp, own->rdir ? own->rdir : rootvnode, &cursor, buffer, LEVELS, 0, caller));
    }
    return copy_link(cursor, strlen(cursor), io);
}

static int procfs_readlink(vop_readlink_args* ap)
{
    const procfs_node* node = vnode_to_procfs(ap->vp);
    lwp* caller = curlwp;
    char digits[NAME_DIGITS];
    // The node is shared by all callers, so the pid is that of whoever reads the link now. This
    // and the two links below are answered without locking a process.
    if (node->fileno == FILENO_CURPROC) {
        const int length = snprintf(digits, sizeof digits, "%d", caller->process->pid);
        return copy_link(digits, length, ap->uio);
    }
    // A second step: `self` leads to `curproc`, which in turn leads to the caller's pid.
    if (node->fileno == FILENO_SELF)
        return copy_link("curproc", ap->uio);
    // Read from within `task`, ".." is the directory of the process, so `task/123/stat` ends up at
    // the process's own `stat`.
    if (node->key.type == PROCFS_TASK && node->key.fd != -1)
        return copy_link("..", ap->uio);

    proc* p;
    TRY(procfs_proc_lock(ap->vp->mount, node->key.pid, &p, ESRCH));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    switch (node->key.type) {
    case PROCFS_EXE:
        if (!p->path)
            return EINVAL;
        return copy_link(p->path, strlen(p->path), ap->uio);
    case PROCFS_CWD:
    case PROCFS_PROCROOT: {
        // Does not wait for memory while the process is held, but gives ENOMEM.
        char* buffer = static_cast<char*>(kmem_alloc(PATH_BUFFER, KM_NOSLEEP));
        if (!buffer)
            return ENOMEM;
        scope_exit free_buffer([buffer] { kmem_free(buffer, PATH_BUFFER); });
        char* cursor;
        procfs_dir(node->key.type, caller, p, &cursor, buffer, PATH_BUFFER);
        return copy_link(cursor, strlen(cursor), ap->uio);
    }
    case PROCFS_FD:
        return descriptor_link(caller, p, node->key.fd, ap->uio);
    default:
        return EINVAL;
    }
}

// Attributes.

static int path_length(proc* p, pfstype which, uint64_t* length)
{
    // Builds the whole path just to measure it, with the same routine as procfs_readlink, so the
    // size agrees with the link's text as long as the directory does not change.
    char* buffer = static_cast<char*>(kmem_alloc(PATH_BUFFER, KM_NOSLEEP));
    if (!buffer)
        return ENOMEM;
    char* cursor;
    procfs_dir(which, curlwp, p, &cursor, buffer, PATH_BUFFER);
    *length = strlen(cursor);
    kmem_free(buffer, PATH_BUFFER);
    return 0;
}

static void process_owner(proc* p, vattr* vap)
{
    // The process may replace its credentials at any time, and the lock keeps them in place while
    // both ids are read.
    mutex_guard held(*p->lock);
    vap->uid = kauth_cred_geteuid(p->cred);
    vap->gid = kauth_cred_getegid(p->cred);
}

static int procfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    procfs_node* node = vnode_to_procfs(vp);
    const pfstype type = node->key.type;
    vattr* vap = ap->vap;
    proc* p = nullptr;
    // These three have no process behind them, and p stays null. The system-wide files do lock
    // one: their pid is 0, so they get proc0.
    if (type != PROCFS_CURPROC && type != PROCFS_ROOT && type != PROCFS_SELF) {
        TRY(procfs_proc_lock(vp->mount, node->key.pid, &p, ENOENT));
        if (!can_see(ap->cred, p)) {
            // Released by hand, because the scope_exit that covers the later returns is not set up
            // yet.
            procfs_proc_unlock(p);
            return ENOENT;
        }
    }
    scope_exit unlock([p] {
        if (p)
            procfs_proc_unlock(p);
    });

    vattr_null(vap);
    vap->type = vp->type;
    vap->mode = node->mode;
    vap->fileid = node->fileno;
    vap->flags = 0;
    vap->blocksize = BLOCK_SIZE;
    vap->fsid = dev_t(int64_t{vp->mount->stat.f_fsidx.val[0]});
    timespec now;
    getnanotime(&now);
    // Contents are made when they are read, so the times are those of the question. The birth time
    // is the start of the process, if there is one.
    vap->atime = vap->mtime = vap->ctime = now;
    if (p) {
        vap->birthtime = {p->stats->start.tv_sec, long(p->stats->start.tv_usec) * 1000};
    } else {
        vap->birthtime = now;
    }
    vap->nlink = 1;
    vap->uid = vap->gid = 0;
    vap->size = 0;

    switch (type) {
    case PROCFS_FPREGS:
    case PROCFS_MEM:
    case PROCFS_REGS:
        // The registers and memory of a set-id process lose the owner's bits: 0600 becomes 0. The
        // node keeps its own mode, and the change is made anew in each answer.
        if (p->flags & PF_SUGID)
            vap->mode &= ~mode_t(S_IRUSR | S_IWUSR);
        break;
    default:
        break;
    }

    switch (type) {
    case PROCFS_AUXV:
        process_owner(p, vap);
        vap->size = p->execsw ? p->execsw->arglen : 0;
        break;
    case PROCFS_CMDLINE:
    case PROCFS_ENVIRON:
    case PROCFS_NOTE:
    case PROCFS_NOTEPG:
    case PROCFS_STAT:
    case PROCFS_STATM:
    case PROCFS_STATUS:
        process_owner(p, vap);
        break;
    case PROCFS_EMUL:
        process_owner(p, vap);
        vap->size = strlen(p->emul->name);
        break;
    case PROCFS_LIMIT:
    case PROCFS_MAP:
    case PROCFS_MAPS:
        process_owner(p, vap);
        vap->blocksize = MAP_BLOCK_SIZE;
        break;
    case PROCFS_FPREGS:
        process_owner(p, vap);
        vap->size = FPREGS_SIZE;
        break;
    case PROCFS_REGS:
        process_owner(p, vap);
        vap->size = REGS_SIZE;
        break;
    case PROCFS_MEM: {
        process_owner(p, vap);
        const vmspace* vm = p->vmspace;
        // The three sizes are in pages and are widened before they are added. Text 2, data 3 and
        // stack 1 give 6 pages, which is 24576 bytes with pages of 4096.
        vap->size = ptoa(uint64_t(vm->tsize) + uint64_t(vm->dsize) + uint64_t(vm->ssize));
        break;
    }
    case PROCFS_PROCROOT:
    case PROCFS_CWD:
        TRY(path_length(p, type, &vap->size));
        break;
    case PROCFS_EXE:
        vap->size = p->path ? strlen(p->path) : 0;
        break;
    case PROCFS_CURPROC:
    case PROCFS_SELF: {
        char digits[NAME_DIGITS];
        vap->size = snprintf(digits, sizeof digits, "%d", curlwp->process->pid);
        break;
    }
    case PROCFS_CPUINFO:
    case PROCFS_SYSSTAT:
    case PROCFS_DEVICES:
    case PROCFS_LOADAVG:
    case PROCFS_MEMINFO:
    case PROCFS_MOUNTS:
    case PROCFS_UPTIME:
    case PROCFS_VERSION:
        break;
    case PROCFS_ROOT:
        vap->size = DIRECTORY_SIZE;
        break;
    case PROCFS_PROC:
        process_owner(p, vap);
        vap->nlink = 2;
        vap->size = DIRECTORY_SIZE;
        break;
    case PROCFS_TASK:
        if (node->key.fd == -1) {
            process_owner(p, vap);
            vap->nlink = 2;
            vap->size = DIRECTORY_SIZE;
        } else {
            // The length of the link's text, "..".
            vap->size = 2;
        }
        break;
    case PROCFS_FD: {
        if (node->key.fd == -1) {
            process_owner(p, vap);
            vap->nlink = 2;
            vap->size = DIRECTORY_SIZE;
            break;
        }
        file* fp = fd_getfile2(p, node->key.fd);
        if (!fp)
            return EBADF;
        // An open file is reported as owned by the credentials it was opened with, which need not
        // be those the process has now.
        vap->uid = kauth_cred_geteuid(fp->cred);
        vap->gid = kauth_cred_getegid(fp->cred);
        if (fp->type == DTYPE_VNODE)
            vap->size = fp->data_as<vnode>()->size;
        closef(fp);
        break;
    }
    // lookup_process answers this name with the executable's own vnode, so attributes are asked of
    // that vnode instead.
    case PROCFS_FILE:
        return EOPNOTSUPP;
    default:
        // A new node type needs a case here, or the first request for its attributes stops the
        // system.
        panic("%s: %d/2", "procfs_getattr", type);
    }
    vap->bytes = vap->size;
    return 0;
}

// Reports success and changes nothing; modes and owners are worked out by procfs_getattr.
static int procfs_setattr(vop_setattr_args*) { return 0; }

// Opening, and the permission to read and write.

static kauth_process_request request_for(int mode)
{
    // Tested first, since a request for both would otherwise count as a write. A mode with neither
    // bit is treated as a read.
    if ((mode & (FREAD | FWRITE)) == (FREAD | FWRITE))
        return KAUTH_PROCESS_PROCFS_READ_WRITE;
    return (mode & FWRITE) ? KAUTH_PROCESS_PROCFS_WRITE : KAUTH_PROCESS_PROCFS_READ;
}

static int procfs_open(vop_open_args* ap)
{
    procfs_node* node = vnode_to_procfs(ap->vp);
    lwp* caller = curlwp;
    proc* p;
    TRY(procfs_proc_lock(ap->vp->mount, node->key.pid, &p, ENOENT));
    scope_exit unlock([p] { procfs_proc_unlock(p); });
    {
        mutex_guard held(*p->lock);
        // Asked under the process lock, because procfs_listener_cb reads the process's
        // credentials.
        TRY(kauth_authorize_process(ap->cred, KAUTH_PROCESS_PROCFS, p, node, request_for(ap->mode)));
    }
    switch (node->key.type) {
    case PROCFS_MEM:
        // Writing to memory may be exclusive. An exclusive open fails while there is a writer, and
        // a write fails while an exclusive writer has the node.
        if (((node->flags & FWRITE) && (ap->mode & O_EXCL)) ||
            ((node->flags & O_EXCL) && (ap->mode & FWRITE)))
            return EBUSY;
        // Memory and registers are refused when the process is not below the caller's root
        // directory, even if the credentials would allow it.
        if (!proc_isunder(p, caller))
            return EPERM;
        if (ap->mode & FWRITE) {
            // Replacing the flags loses nothing: an exclusive open could not have got here beside
            // another writer, nor a writer beside an exclusive one. Readers are not recorded.
            node->flags = ap->mode & (FWRITE | O_EXCL);
            node->writers++;
        }
        return 0;
    case PROCFS_REGS:
    case PROCFS_FPREGS:
        return proc_isunder(p, caller) ? 0 : EPERM;
    default:
        return 0;
    }
}

static int procfs_close(vop_close_args* ap)
{
    procfs_node* node = vnode_to_procfs(ap->vp);
    // An exclusive writer is the only one; other writers leave the node writing until the last has gone.
    if (node->key.type == PROCFS_MEM && (ap->fflag & FWRITE) && node->writers > 0 && --node->writers == 0)
        node->flags &= ~(FWRITE | O_EXCL);
    return 0;
}

// Answers the requests that procfs_open and procfs_rw make, and defers on the rest of the scope.
// Registers and memory need equal real user ids and a process that is not set-id; for other nodes
// the listener allows the request.
static kauth_result procfs_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_PROCESS_PROCFS)
        return KAUTH_RESULT_DEFER;
    const auto* node = rq.arg1.as<procfs_node*>();
    proc* p = rq.arg0.as<proc*>();
    switch (node->key.type) {
    case PROCFS_FPREGS:
    case PROCFS_MEM:
    case PROCFS_REGS:
        return kauth_allow_if(kauth_cred_getuid(rq.cred) == kauth_cred_getuid(p->cred) &&
                              !(p->flags & PF_SUGID));
    default:
        return KAUTH_RESULT_ALLOW;
    }
}

static int procfs_rw(vop_read_args* ap)
{
    uio* io = ap->uio;
    procfs_node* node = vnode_to_procfs(ap->vp);
    lwp* caller = curlwp;
    if (io->offset < 0)
        return EINVAL;
    proc* p;
    TRY(procfs_proc_lock(ap->vp->mount, node->key.pid, &p, ESRCH));
    int refusal;
    lwp* l = nullptr;
    {
        mutex_guard held(*p->lock);
        // Asked again for every transfer with the caller's present credentials, since the process
        // or the caller may have changed since the open.
        refusal = kauth_authorize_process(caller->cred, KAUTH_PROCESS_PROCFS, p, node,
                                          io->rw == UIO_READ ? KAUTH_PROCESS_PROCFS_READ
                                                             : KAUTH_PROCESS_PROCFS_WRITE);
        // An LWP is taken only when access is granted, so a null one below stands for either a
        // refusal or a process with no live LWP.
        if (!refusal)
            l = first_live_lwp(p);
    }
    if (!l) {
        procfs_proc_unlock(p);
        // A refusal keeps its own error; without one, the process has no LWP left that is alive.
        return refusal ?: ESRCH;
    }
    // A descriptor's file may keep the transfer waiting for as long as a pipe or socket stays empty or full:
    // its own reference keeps it, and the process goes free to exit or exec meanwhile.
    if (node->key.type == PROCFS_FD) {
        // The file is taken while the process is still held, as its descriptor table may go once
        // it is released. The reference is not dropped here but goes on to procfs_dofd.
        file* fp = fd_getfile2(p, node->key.fd);
        lwp_delref(l);
        procfs_proc_unlock(p);
        return fp ? procfs_dofd(caller, fp, io) : EBADF;
    }
    scope_exit release([p, l] {
        // The LWP first, then its process, which must still be held while the LWP is given back.
        lwp_delref(l);
        procfs_proc_unlock(p);
    });

    // Reads and writes both arrive here, and the handler tells them apart by the uio's direction.
    // Some handlers need the process, others the LWP. For the system-wide files the process is
    // proc0.
    switch (node->key.type) {
    case PROCFS_AUXV:
        return procfs_doauxv(caller, p, node, io);
    case PROCFS_CMDLINE:
        return procfs_doprocargs(caller, p, node, io, KERN_PROC_ARGV);
    case PROCFS_ENVIRON:
        return procfs_doprocargs(caller, p, node, io, KERN_PROC_ENV);
    case PROCFS_CPUINFO:
        return procfs_docpuinfo(caller, p, node, io);
    case PROCFS_SYSSTAT:
        return procfs_docpustat(caller, p, node, io);
    case PROCFS_DEVICES:
        return procfs_dodevices(caller, p, node, io);
    case PROCFS_LOADAVG:
        return procfs_doloadavg(caller, p, node, io);
    case PROCFS_MEMINFO:
        return procfs_domeminfo(caller, p, node, io);
    case PROCFS_MOUNTS:
        return procfs_domounts(caller, p, node, io);
    case PROCFS_UPTIME:
        return procfs_douptime(caller, p, node, io);
    case PROCFS_VERSION:
        return procfs_doversion(caller, p, node, io);
    case PROCFS_EMUL:
        return procfs_doemul(caller, p, node, io);
    case PROCFS_FPREGS:
        return procfs_dofpregs(caller, l, node, io);
    case PROCFS_MEM:
        return procfs_domem(caller, l, node, io);
    case PROCFS_REGS:
        return procfs_doregs(caller, l, node, io);
    case PROCFS_LIMIT:
        return procfs_dolimit(caller, p, node, io);
    case PROCFS_MAP:
        return procfs_domap(caller, p, node, io, false);
    case PROCFS_MAPS:
        return procfs_domap(caller, p, node, io, true);
    case PROCFS_NOTE:
    case PROCFS_NOTEPG:
        return procfs_donote(caller, p, node, io);
    case PROCFS_STAT:
        return procfs_do_pid_stat(caller, l, node, io);
    case PROCFS_STATM:
        return procfs_do_pid_statm(caller, l, node, io);
    case PROCFS_STATUS:
        return procfs_dostatus(caller, l, node, io);
    default:
        return EOPNOTSUPP;
    }
}

static int procfs_read(vop_read_args* ap) { return procfs_rw(ap); }

static int procfs_write(vop_write_args* ap)
{
    // The fields are given by position, so they must follow the order of vop_read_args. The
    // direction is carried by the uio.
    vop_read_args as_read = {ap->desc, ap->vp, ap->uio, ap->ioflag, ap->cred};
    return procfs_rw(&as_read);
}

// The end of a vnode.

// A descriptor's node is typed after the file open there when it is made, and the descriptor may be given
// to a file of another kind at any time: the node is not kept once unused.
static int procfs_inactive(vop_inactive_args* ap)
{
    const procfs_node* node = vnode_to_procfs(ap->vp);
    if (node->key.type == PROCFS_FD && node->key.fd != -1) {
        *ap->recycle = true;
        return 0;
    }
    // procfs_proc_find requires this lock.
    mutex_guard held(proc_lock);
    *ap->recycle = node->key.pid != 0 && !procfs_proc_find(ap->vp->mount, node->key.pid);
    return 0;
}

static int procfs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    VOP_UNLOCK(vp);
    procfs_node* node;
    {
        mutex_guard held(*vp->interlock);
        node = vnode_to_procfs(vp);
        // Cleared under the interlock and before the node is freed, so that procfs_revoke_selector
        // finds null and not a freed node.
        vp->data = nullptr;
    }
    kmem_delete(node);
    return 0;
}

static int procfs_print(vop_print_args* ap)
{
    const procfs_node* node = vnode_to_procfs(ap->vp);
    printf("tag VT_PROCFS, type %d, pid %d, mode %x, flags %lx\n", int(node->key.type), node->key.pid,
           unsigned(node->mode), node->flags);
    return 0;
}

// Operations that would change the directory tree go to routines that refuse them; locking and the
// like use the generic ones. An operation not named here falls to vn_default_error.
static constexpr vnodeops procfs_vnodeop_entries = {
    .fallback = vn_default_error,
    .parsepath = genfs_parsepath,
    .lookup = procfs_lookup,
    .create = genfs_eopnotsupp,
    .mknod = genfs_eopnotsupp,
    .open = procfs_open,
    .close = procfs_close,
    .access = genfs_pseudo_access,
    .accessx = genfs_accessx,
    .getattr = procfs_getattr,
    .setattr = procfs_setattr,
    .read = procfs_read,
    .write = procfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .fcntl = genfs_fcntl,
    .poll = genfs_poll,
    .kqfilter = genfs_kqfilter,
    .revoke = genfs_revoke,
    .fsync = genfs_nullop,
    .seek = genfs_nullop,
    .remove = genfs_eopnotsupp,
    .link = genfs_erofs_link,
    .rename = genfs_eopnotsupp,
    .mkdir = genfs_eopnotsupp,
    .rmdir = genfs_eopnotsupp,
    .symlink = genfs_erofs_symlink,
    .readdir = procfs_readdir,
    .readlink = procfs_readlink,
    .abortop = genfs_abortop,
    .inactive = procfs_inactive,
    .reclaim = procfs_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = genfs_eopnotsupp,
    .strategy = genfs_badop,
    .print = procfs_print,
    .islocked = genfs_islocked,
    .pathconf = genfs_pseudo_pathconf,
    .advlock = genfs_einval,
    .getpages = genfs_efault_getpages,
    .putpages = genfs_null_putpages,
};

static constexpr opv_desc procfs_vnodeop_opv_desc = {&procfs_vnodeop_p, &procfs_vnodeop_entries};
static const opv_desc* const procfs_vnodeopv_descs[] = {&procfs_vnodeop_opv_desc, nullptr};

// The mount code and the vnode cache enter here; loadvnode is the entry through which vcache_get
// makes a node.
constinit vfsops procfs_vfsops = {
    .name = MOUNT_PROCFS,
    .min_mount_data = sizeof(procfs_args),
    .mount = procfs_mount,
    .start = procfs_start,
    .unmount = procfs_unmount,
    .root = procfs_root,
    .quotactl = eopnotsupp,
    .statvfs = procfs_statvfs,
    .sync = procfs_sync,
    .vget = procfs_vget,
    .loadvnode = procfs_loadvnode,
    .newvnode = nullptr,
    .fhtovp = eopnotsupp,
    .vptofh = eopnotsupp,
    .init = procfs_init,
    .reinit = procfs_reinit,
    .done = procfs_done,
    .mountroot = nullptr,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = procfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, procfs, "ptrace_common");

static int procfs_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        // If this fails the listener is not registered, so nothing is left behind.
        TRY(vfs_attach(&procfs_vfsops));
        procfs_listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, procfs_listener_cb);
        return 0;
    case MODULE_CMD_FINI:
        // Detaching may fail, and the listener must then stay, because the file system goes on
        // using its answers.
        TRY(vfs_detach(&procfs_vfsops));
        kauth_unlisten_scope(procfs_listener);
        return 0;
    default:
        return ENOTTY;
    }
}

SYSCTL_SETUP(procfs_sysctl_setup)
{
    // Creates the `vfs.procfs` node, with no variables below it.
    sysctl_dir(log, {CTL_VFS}).node("procfs", "Process file system", {.number = VFS_PROCFS});
}
