// The descriptor file system: the calling process's own descriptors as files named by their numbers, the
// links "stdin", "stdout" and "stderr", and "tty", its controlling terminal.
//
// Opening a descriptor's file duplicates the descriptor rather than opening anything. Everything is seen from
// the process that asks, so the file system keeps nothing per process; a vnode of a descriptor gets its type
// anew at each lookup.
#include "abi/fdesc.h"
#include "abi/dirent.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vfs_module.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_listing.h"
#include "uvm/pager.h"

namespace {

// What a node stands for. It is settled when the node is loaded, unlike the vnode's type, which
// lookups and attribute calls set again.
enum fdesc_kind { FDESC_ROOT, FDESC_DIRECTORY, FDESC_DESCRIPTOR, FDESC_LINK, FDESC_TERMINAL };

// Node numbers, which are also the keys of the vnode cache.
enum : uint32_t {
    FDESC_ROOT_NUMBER = 2,
    FDESC_DIRECTORY_NUMBER = 3,
    // The links take three numbers in a row, 4 to 6, in the order of descriptors 0 to 2.
    FDESC_STDIN_NUMBER = 4,
    FDESC_TERMINAL_NUMBER = 7,
    // Descriptor n has number 8 + n: descriptor 3 is node 11. This range is open-ended and so has
    // to come last.
    FDESC_FIRST_DESCRIPTOR = 8,
};

// The private part of a vnode: made by fdesc_loadvnode() and freed by fdesc_reclaim().
struct fdesc_node {
    struct vnode* vnode;
    fdesc_kind kind;
    int descriptor; // -1 unless a descriptor's
    // Null except for a link; it points into link_texts and is not owned.
    const char* link;
    // The vnode cache is given the address of this field as the vnode's key, so it must stay
    // unchanged for as long as the node lives.
    uint32_t number;
};

struct target {
    uint32_t number;
    uint8_t type;
    const char* name;
};

// The root directory. Lookups search it by name, while read_root() uses the index as the directory
// offset, so the order of the entries is visible to programs that read the directory in pieces.
constexpr target fdesc_targets[] = {
    {FDESC_DIRECTORY_NUMBER, DT_DIR, "fd"},     {FDESC_STDIN_NUMBER, DT_LNK, "stdin"},
    {FDESC_STDIN_NUMBER + 1, DT_LNK, "stdout"}, {FDESC_STDIN_NUMBER + 2, DT_LNK, "stderr"},
    {FDESC_TERMINAL_NUMBER, DT_UNKNOWN, "tty"},
};
// Indexed by node number less FDESC_STDIN_NUMBER. The paths are relative to the root directory,
// where the links lie.
constexpr const char* link_texts[] = {"fd/0", "fd/1", "fd/2"};

// The room that must be left in the caller's buffer before another entry is tried.
constexpr size_t RECORD_LENGTH = 24;
static_assert(dirent_reclen(10) <= RECORD_LENGTH); // room for any descriptor's number
constexpr mode_t DIRECTORY_MODE = 0555, LINK_MODE = 0555, TERMINAL_MODE = 0666;
constexpr off_t DIRECTORY_SIZE = 512;
constexpr int BLOCK_SIZE = 512;

// The device behind "tty", set by fdesc_init(); the terminal's operations are passed on to it.
dev_t devctty;

} // namespace

static fdesc_node* vnode_to_fdesc(const vnode* vp) { return static_cast<fdesc_node*>(vp->data); }

vnodeop_p fdesc_vnodeop_p;

// Builds the vnode for a number that the cache does not hold yet. It relies on get_node() being
// asked only for numbers in the ranges above, since a number outside them is not refused.
static int fdesc_loadvnode(mount*, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    uint32_t number;
    KASSERT(key_length == sizeof number);
    memcpy(&number, key, sizeof number);

    auto* node = kmem_new<fdesc_node>();
    node->vnode = vp;
    node->descriptor = -1;
    node->number = number;
    switch (number) {
    case FDESC_ROOT_NUMBER:
        node->kind = FDESC_ROOT;
        vp->type = VDIR;
        vp->vflag |= VF_ROOT;
        break;
    case FDESC_DIRECTORY_NUMBER:
        node->kind = FDESC_DIRECTORY;
        vp->type = VDIR;
        break;
    case FDESC_TERMINAL_NUMBER:
        node->kind = FDESC_TERMINAL;
        vp->type = VCHR;
        break;
    default:
        // The terminal and both directories have been dealt with, so what is left below 7 is a
        // link: number 6 gives index 2, "fd/2".
        if (number < FDESC_TERMINAL_NUMBER) {
            node->kind = FDESC_LINK;
            node->link = link_texts[number - FDESC_STDIN_NUMBER];
            vp->type = VLNK;
        } else {
            node->kind = FDESC_DESCRIPTOR;
            node->descriptor = number - FDESC_FIRST_DESCRIPTOR;
            // The number alone does not tell what is open there; the lookup and fdesc_getattr()
            // fill in the type.
            vp->type = VNON;
        }
        break;
    }
    vp->tag = VT_FDESC;
    vp->op = fdesc_vnodeop_p;
    vp->data = node;
    uvm_vnp_setsize(vp, 0);
    *new_key = &node->number;
    return 0;
}

// On success the caller owns a reference to the vnode. The key may be a local variable, because
// fdesc_loadvnode() replaces it with the copy inside the node.
static int get_node(mount* mp, uint32_t number, vnode** vpp)
{
    return vcache_get(mp, &number, sizeof number, vpp);
}

// File-system operations.

static int fdesc_mount(mount* mp, user_ptr<const char> path, void*, size_t* data_length)
{
    // There are no mount arguments to hand back, so the length is 0.
    if (mp->flag & MNT_GETARGS) {
        *data_length = 0;
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    vnode* root;
    // This reference is kept in the mount's data for as long as the file system is mounted, and it
    // is given up by fdesc_unmount().
    TRY(get_node(mp, FDESC_ROOT_NUMBER, &root));
    mp->flag |= MNT_LOCAL;
    mp->data = root;
    mp->stat.f_namemax = NAME_MAX;
    vfs_getnewfsid(mp);
    if (const int error = set_statvfs_info(path.for_user(), UIO_USERSPACE, MOUNT_FDESC, UIO_SYSSPACE,
                                           mp->op->name, mp, curlwp)) {
        // The mount code discards the record without an unmount: the root must not outlive it.
        mp->data = nullptr;
        vgone(root);
        return error;
    }
    return 0;
}

static int fdesc_start(mount*, int) { return 0; }

static int fdesc_unmount(mount* mp, int flags)
{
    vnode* root = static_cast<vnode*>(mp->data);
    const bool force = flags & MNT_FORCE;
    // One reference is the mount's own; any more mean that the root is in use.
    if (!force && vrefcnt(root) > 1)
        return EBUSY;
    // The root is passed as the vnode to be skipped, because the mount still refers to it. It goes
    // last, once the others have been flushed and the pointer to it cleared.
    TRY(vflush(mp, root, force ? VFLUSH_FORCE : 0));
    mp->data = nullptr;
    vgone(root);
    return 0;
}

static int fdesc_root(mount* mp, int lock_type, vnode** vpp)
{
    vnode* root = static_cast<vnode*>(mp->data);
    // The caller gets a reference of its own, apart from the mount's, and a lock only if it asked
    // for one.
    vref(root);
    if (lock_type != VL_NONE)
        vn_lock(root, lock_type | VL_RETRY);
    *vpp = root;
    return 0;
}

static int fdesc_sync(mount*, int, kauth_cred*) { return 0; }
static int fdesc_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }

// Finds the character device named "ctty" by its major number; unit 0 is used.
static void fdesc_init()
{
    char name[16];
    const int major = devsw_name2chr("ctty", name, sizeof name);
    devctty = makedev(major, 0);
}

static void fdesc_done() {}

// Names.

static bool has_terminal(const proc* p)
{
    // Both tests are needed: the flag belongs to the process, while the terminal belongs to the
    // session and may have gone from it.
    return (p->tree_flags & PTF_CONTROLT) && p->pgrp->session->tty_vnode;
}

// A descriptor's number, as the name of its file. Digits count only while the value stays below the slot
// count.
static int descriptor_named(const lookup_component* cnp, int* fd)
{
    const unsigned slots = curlwp->fd->slot_count;
    unsigned value = 0;
    for (size_t i = 0; i < cnp->namelen; i++) {
        const char c = cnp->name[i];
        if (c < '0' || c > '9')
            return ENOENT;
        value = value * 10 + (c - '0');
        // Checking after every digit also keeps the value from overflowing. With 64 slots, "99"
        // goes out of range on its last digit and gives EBADF, while "999" still has a digit to
        // come and gives ENOENT.
        if (value >= slots)
            return i + 1 < cnp->namelen ? ENOENT : EBADF;
    }
    // The descriptor is held only for this test. It may be closed again at once, so the later
    // operations look it up anew.
    fd_ref open(value);
    if (!open)
        return EBADF;
    *fd = int(value);
    return 0;
}

static int lookup_in_root(mount* mp, const lookup_component* cnp, vnode** vpp)
{
    for (const target& entry : fdesc_targets) {
        // The component is delimited by its length and not by a NUL, so the lengths are compared
        // before the bytes.
        if (strlen(entry.name) != cnp->namelen || memcmp(entry.name, cnp->name, cnp->namelen) != 0)
            continue;
        // The name exists but has nothing behind it for this process, hence ENXIO and not ENOENT.
        if (entry.number == FDESC_TERMINAL_NUMBER && !has_terminal(curlwp->process))
            return ENXIO;
        TRY(get_node(mp, entry.number, vpp));
        // fdesc_inactive() clears the type, and a vnode found in the cache does not pass through
        // fdesc_loadvnode() again.
        if (entry.number == FDESC_TERMINAL_NUMBER)
            (*vpp)->type = VCHR;
        return 0;
    }
    return ENOENT;
}

static int fdesc_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        // The result carries its own reference, even when it is the directory that was searched.
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }
    switch (vnode_to_fdesc(dvp)->kind) {
    case FDESC_ROOT:
        return lookup_in_root(dvp->mount, cnp, ap->vpp);
    case FDESC_DIRECTORY: {
        if (cnp->flags & NF_DOTDOT)
            return get_node(dvp->mount, FDESC_ROOT_NUMBER, ap->vpp);
        int fd;
        TRY(descriptor_named(cnp, &fd));
        // The vnode counts as a regular file until fdesc_getattr() learns what the descriptor
        // really refers to.
        TRY(get_node(dvp->mount, FDESC_FIRST_DESCRIPTOR + fd, ap->vpp));
        (*ap->vpp)->type = VREG;
        return 0;
    }
    default:
        return ENOTDIR;
    }
}

// Descriptors and the terminal.

static int fdesc_open(vop_open_args* ap)
{
    const fdesc_node* node = vnode_to_fdesc(ap->vp);
    switch (node->kind) {
    case FDESC_DESCRIPTOR:
        // EDUPFD is a signal to the open code and not a failure for the program. The number
        // travels in the thread's record, so it has to be set before returning.
        curlwp->dupfd = node->descriptor; // the open call duplicates it
        return EDUPFD;
    case FDESC_TERMINAL:
        return cdev_open(devctty, ap->mode, 0, curlwp);
    default:
        return 0;
    }
}

static bool is_terminal(const vnode* vp) { return vnode_to_fdesc(vp)->kind == FDESC_TERMINAL; }

static int fdesc_read(vop_read_args* ap)
{
    if (!is_terminal(ap->vp))
        return EOPNOTSUPP;
    // The vnode lock is dropped around the device call, because a read from a terminal can wait
    // for input without limit and would hold up everyone else who needs the vnode.
    vnode_unlock_guard unlocked(ap->vp, VL_EXCLUSIVE);
    return cdev_read(devctty, ap->uio, ap->ioflag);
}

static int fdesc_write(vop_write_args* ap)
{
    if (!is_terminal(ap->vp))
        return EOPNOTSUPP;
    // Output can wait too, for instance while the terminal is stopped, so the lock is dropped as
    // for reading.
    vnode_unlock_guard unlocked(ap->vp, VL_EXCLUSIVE);
    return cdev_write(devctty, ap->uio, ap->ioflag);
}

static int fdesc_ioctl(vop_ioctl_args* ap)
{
    if (!is_terminal(ap->vp))
        return EOPNOTSUPP;
    return cdev_ioctl(devctty, ap->command, ap->data, ap->fflag, curlwp);
}

static int fdesc_poll(vop_poll_args* ap)
{
    if (!is_terminal(ap->vp))
        return genfs_poll(ap);
    return cdev_poll(devctty, ap->events, curlwp);
}

static int fdesc_kqfilter(vop_kqfilter_args* ap)
{
    const fdesc_node* node = vnode_to_fdesc(ap->vp);
    switch (node->kind) {
    case FDESC_DESCRIPTOR: {
        // The filter is attached to the open file itself, so the events are those of the file and
        // not of this vnode. The descriptor may have been closed since the lookup.
        fd_ref open(node->descriptor);
        return open ? open->ops->kqfilter(open, ap->kn) : EPERM;
    }
    case FDESC_TERMINAL:
        return cdev_kqfilter(devctty, ap->kn);
    default:
        return genfs_kqfilter(ap);
    }
}

// Attributes.

static vtype type_of_file(const file* fp)
{
    switch (fp->type) {
    case DTYPE_SOCKET:
        return VSOCK;
    case DTYPE_PIPE:
        return VFIFO;
    default:
        return VBAD;
    }
}

// A descriptor that refers to a vnode answers with that vnode's attributes. For any other, the
// result of the file's stat routine is translated field by field.
static int descriptor_attributes(int fd, vattr* vap, kauth_cred* cred)
{
    fd_ref open(fd);
    if (!open)
        return EBADF;
    if (open->type == DTYPE_VNODE) {
        vnode* vp = open->data_as<vnode>();
        // The caller may hold this very vnode: a layer above asks for the attributes of a name it lets go
        // while the directory that the name stands for is locked for a change in it. That lock covers the
        // question; taking it again would be taking it against ourselves.
        if (VOP_ISLOCKED(vp) == VL_EXCLUSIVE) {
            TRY(VOP_GETATTR(vp, vap, cred));
        } else {
            vnode_lock_guard locked(vp, VL_SHARED);
            TRY(VOP_GETATTR(vp, vap, cred));
        }
        // A directory cannot be searched through its descriptor's name, as fdesc_lookup() answers
        // ENOTDIR there, so the search bits are taken away: 0755 is shown as 0644.
        if (vap->type == VDIR)
            vap->mode &= ~(S_IXUSR | S_IXGRP | S_IXOTH);
        return 0;
    }

    auto* st = kmem_new<struct stat>(); // zeroed
    // Frees the record on the early return inside TRY as well.
    scope_exit free_status([st] { kmem_delete(st); });
    TRY(open->ops->stat(open, st));
    // Marks all attributes as unset first, so that those not assigned below do not carry over what
    // the caller's record held.
    vattr_null(vap);
    vap->type = type_of_file(open);
    vap->mode = st->st_mode;
    vap->nlink = st->st_nlink;
    vap->uid = st->st_uid;
    vap->gid = st->st_gid;
    vap->fsid = st->st_dev;
    vap->fileid = st->st_ino;
    vap->size = st->st_size;
    vap->blocksize = st->st_blksize;
    vap->atime = st->st_atim;
    vap->mtime = st->st_mtim;
    vap->ctime = st->st_ctim;
    vap->gen = st->st_gen;
    vap->flags = st->st_flags;
    vap->rdev = st->st_rdev;
    // Widened before multiplying, so that the product is formed in 64 bits.
    vap->bytes = uint64_t(st->st_blocks) * st->st_blksize;
    return 0;
}

static int fdesc_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    const fdesc_node* node = vnode_to_fdesc(vp);
    vattr* vap = ap->vap;
    if (node->kind == FDESC_DESCRIPTOR) {
        TRY(descriptor_attributes(node->descriptor, vap, ap->cred));
        // Replaces the provisional type from the lookup: a socket's vnode turns from VREG into
        // VSOCK here.
        vp->type = vap->type;
        return 0;
    }

    vattr_null(vap);
    switch (node->kind) {
    case FDESC_ROOT:
    case FDESC_DIRECTORY:
        vap->type = VDIR;
        vap->mode = DIRECTORY_MODE;
        vap->nlink = 2;
        vap->size = DIRECTORY_SIZE;
        break;
    case FDESC_LINK:
        vap->type = VLNK;
        vap->mode = LINK_MODE;
        vap->nlink = 1;
        // The length of the text without its NUL, which is also what fdesc_readlink() copies out:
        // 4 for "fd/0".
        vap->size = strlen(node->link);
        break;
    case FDESC_TERMINAL:
        vap->type = VCHR;
        vap->mode = TERMINAL_MODE;
        vap->nlink = 1;
        vap->rdev = devctty;
        vap->size = 0;
        break;
    // Descriptors returned above, and the other kinds all have a case.
    default:
        panic("fdesc_getattr");
    }
    vap->uid = vap->gid = 0;
    vap->fileid = node->number;
    vap->fsid = dev_t(int64_t{vp->mount->stat.f_fsidx.val[0]});
    vap->blocksize = BLOCK_SIZE;
    // No times are recorded for these files, so all three are given as the boot time in whole
    // seconds.
    timespec boot;
    getnanoboottime(&boot);
    boot.tv_nsec = 0;
    vap->atime = vap->mtime = vap->ctime = boot;
    vap->gen = vap->flags = 0;
    vap->bytes = 0;
    vp->type = vap->type;
    return 0;
}

// Changes to an open descriptor's file or to the terminal are accepted and dropped; nothing
// reaches the file behind the descriptor. Directories and links refuse them.
static int fdesc_setattr(vop_setattr_args* ap)
{
    const fdesc_node* node = vnode_to_fdesc(ap->vp);
    switch (node->kind) {
    case FDESC_DESCRIPTOR: {
        fd_ref open(node->descriptor);
        return open ? 0 : EBADF;
    }
    case FDESC_TERMINAL:
        return 0;
    default:
        return EACCES;
    }
}

// Directories and links.

static bool is_open(unsigned fd)
{
    fd_ref open(fd);
    return open;
}

// Each offset names one possible entry; the entries that the caller cannot see take their offsets too.
static int read_root(genfs_listing* out)
{
    uio* io = out->io;
    const proc* p = curlwp->process;
    for (off_t at = io->offset; at < off_t(countof(fdesc_targets)) && io->resid >= RECORD_LENGTH; at++) {
        const target& entry = fdesc_targets[at];
        bool shown = true;
        // "tty" appears only to a process with a controlling terminal, and a link only while its
        // descriptor is open: "stdout" has number 5, and 5 - 4 is descriptor 1.
        if (entry.number == FDESC_TERMINAL_NUMBER)
            shown = has_terminal(p);
        else if (entry.number != FDESC_DIRECTORY_NUMBER)
            shown = is_open(entry.number - FDESC_STDIN_NUMBER);
        if (shown)
            TRY(genfs_listing_put(out, at + 1, entry.number, entry.type, entry.name, strlen(entry.name)));
        // The offset moves only after the entry has been stored, so an entry that failed is met
        // again by the next read. A hidden entry moves it too: without a terminal, offset 4 yields
        // nothing and becomes 5.
        io->offset = at + 1;
    }
    return 0;
}

static int read_descriptors(genfs_listing* out)
{
    // Offsets 0 and 1 are "." and "..", so descriptor 3 is found at offset 5.
    static constexpr off_t FIRST_DESCRIPTOR_OFFSET = 2;
    static constexpr uint32_t DESCRIPTOR_FILENO_BASE = 4;
    uio* io = out->io;
    const unsigned slots = curlwp->fd->slot_count;
    for (off_t at = io->offset; at < off_t(slots) + FIRST_DESCRIPTOR_OFFSET && io->resid >= RECORD_LENGTH;
         at++) {
        if (at < FIRST_DESCRIPTOR_OFFSET) {
            // The length at + 1 cuts the one string to "." at offset 0 and leaves ".." whole at
            // offset 1.
            TRY(genfs_listing_put(out, at + 1, FDESC_ROOT_NUMBER, DT_DIR, "..", at + 1));
        } else if (const unsigned fd = at - FIRST_DESCRIPTOR_OFFSET; is_open(fd)) {
            // Room for the ten digits of the largest 32-bit number and the NUL.
            char name[12];
            const int length = snprintf(name, sizeof name, "%u", fd);
            TRY(genfs_listing_put(out, at + 1, fd + DESCRIPTOR_FILENO_BASE, DT_UNKNOWN, name, length));
        }
        io->offset = at + 1;
    }
    return 0;
}

static int fdesc_readdir(vop_readdir_args* ap)
{
    uio* io = ap->uio;
    const fdesc_node* node = vnode_to_fdesc(ap->vp);
    if (node->kind == FDESC_DESCRIPTOR)
        return ENOTDIR;
    if (node->kind == FDESC_TERMINAL)
        return 0;
    // With less room than one record the read could make no progress and would look like the end
    // of the directory. A negative offset would index before the table.
    if (io->resid < RECORD_LENGTH || io->offset < 0)
        return EINVAL;

    const bool root = node->kind == FDESC_ROOT;
    const off_t end = root ? off_t(countof(fdesc_targets)) : off_t(curlwp->fd->slot_count) + 2;
    // The last argument is the number of offsets still ahead, an upper limit on the entries: 64
    // slots read from offset 10 leave 66 - 10 = 56. It is held at 0 for an offset past the end,
    // which can arise when the caller's table has fewer slots than the offset implies.
    genfs_listing out = genfs_listing_begin(ap, RECORD_LENGTH, max<off_t>(end - io->offset, 0));
    return genfs_listing_end(ap, &out, root ? read_root(&out) : read_descriptors(&out));
}

static int fdesc_readlink(vop_readlink_args* ap)
{
    const fdesc_node* node = vnode_to_fdesc(ap->vp);
    if (ap->vp->type != VLNK)
        return EPERM;
    if (node->kind != FDESC_LINK)
        return EOPNOTSUPP;
    return uiomove(node->link, strlen(node->link), ap->uio);
}

// The end of a vnode.

static int fdesc_inactive(vop_inactive_args* ap)
{
    const fdesc_kind kind = vnode_to_fdesc(ap->vp)->kind;
    // The cached vnode may next be used by another process, for which the same number names a
    // different file, so the type must not outlast this use.
    if (kind == FDESC_DESCRIPTOR || kind == FDESC_TERMINAL)
        ap->vp->type = VNON; // typed again by the next lookup
    *ap->recycle = false;
    return 0;
}

static int fdesc_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    // The vnode arrives locked and is unlocked here, before its private part goes away.
    VOP_UNLOCK(vp);
    // This also frees the number that served as the cache key, so the vnode must not be looked up
    // by it any more.
    kmem_delete(vnode_to_fdesc(vp));
    vp->data = nullptr;
    return 0;
}

static int fdesc_print(vop_print_args*)
{
    printf("tag VT_NON, fdesc vnode\n");
    return 0;
}

// The access entry succeeds without consulting the modes that fdesc_getattr() reports. Creating,
// removing and renaming are refused, as the names follow from the process's descriptors.
static constexpr vnodeops fdesc_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = genfs_eopnotsupp,
    .parsepath = genfs_parsepath,
    .lookup = fdesc_lookup,
    .create = genfs_eopnotsupp,
    .mknod = genfs_eopnotsupp,
    .open = fdesc_open,
    .close = genfs_nullop,
    .access = genfs_nullop,
    .accessx = genfs_accessx,
    .getattr = fdesc_getattr,
    .setattr = fdesc_setattr,
    .read = fdesc_read,
    .write = fdesc_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = fdesc_ioctl,
    .fcntl = genfs_fcntl,
    .poll = fdesc_poll,
    .kqfilter = fdesc_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_eopnotsupp,
    .fsync = genfs_nullop,
    .seek = genfs_seek,
    .remove = genfs_eopnotsupp,
    .link = genfs_erofs_link,
    .rename = genfs_eopnotsupp,
    .mkdir = genfs_eopnotsupp,
    .rmdir = genfs_eopnotsupp,
    .symlink = genfs_erofs_symlink,
    .readdir = fdesc_readdir,
    .readlink = fdesc_readlink,
    .abortop = genfs_abortop,
    .inactive = fdesc_inactive,
    .reclaim = fdesc_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = genfs_eopnotsupp,
    .strategy = genfs_badop,
    .print = fdesc_print,
    .islocked = genfs_islocked,
    .pathconf = genfs_pseudo_pathconf,
    .advlock = genfs_einval,
    .putpages = genfs_null_putpages,
};

static constexpr opv_desc fdesc_vnodeop_opv_desc = {&fdesc_vnodeop_p, &fdesc_vnodeop_entries};
// The null entry ends the list.
static const opv_desc* const fdesc_vnodeopv_descs[] = {&fdesc_vnodeop_opv_desc, nullptr};

// There is no newvnode operation: vnodes are made by fdesc_loadvnode() from their numbers, not
// created on request.
constinit vfsops fdesc_vfsops = {
    .name = MOUNT_FDESC,
    .min_mount_data = 0,
    .mount = fdesc_mount,
    .start = fdesc_start,
    .unmount = fdesc_unmount,
    .root = fdesc_root,
    .quotactl = eopnotsupp,
    .statvfs = genfs_statvfs,
    .sync = fdesc_sync,
    .vget = fdesc_vget,
    .loadvnode = fdesc_loadvnode,
    .newvnode = nullptr,
    .fhtovp = eopnotsupp,
    .vptofh = eopnotsupp,
    .init = fdesc_init,
    .reinit = nullptr,
    .done = fdesc_done,
    .mountroot = nullptr,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = fdesc_vnodeopv_descs,
};

// The null pointer says that no other module is required. The macro finds the command function
// below by the module's name.
MODULE(MODULE_CLASS_VFS, fdesc, nullptr);

static int fdesc_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&fdesc_vfsops>(command, arg);
}

SYSCTL_SETUP(fdesc_sysctl_setup)
{
    // Adds a named node under "vfs", with no values of its own beneath it.
    sysctl_dir(log, {CTL_VFS}).node("fdesc", "File-descriptor file system", {.number = VFS_FDESC});
}
