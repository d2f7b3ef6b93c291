// Opening and closing vnodes, and file I/O for the kernel's own use.

#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_posting.h"
#include "miscfs/specfs/specfs.h"

#include <type_traits>
#include <utility>

// Opens, creates and closes vnodes, and does file and extended-attribute I/O for callers in the
// kernel that hold a vnode rather than an open file. The transfers build their uio on the stack
// and run under the vnode's lock, which with_vnode_locked() takes unless VIO_NODELOCKED says that
// the caller has it. Running a file and writing to it exclude each other through two checks:
// vn_writechk() refuses a vnode marked VI_TEXT, and mark_executable() refuses that mark while
// writecount is above 0.
int vn_writechk(vnode* vp) { return vp->iflag & (VI_TEXT | VI_SWAP) ? ETXTBSY : 0; }

int vn_openchk(vnode* vp, kauth_cred* cred, int fmode) { return vn_openchk_inline(vp, cred, fmode); }

// Each bit stays only if kauth lets these credentials keep it: with both refused, 06755 becomes
// 0755. A file that loses nothing gets no VOP_SETATTR().
int vn_drop_set_id(vnode* vp, kauth_cred* cred)
{
    if (vp->type != VREG)
        return 0;
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, cred));
    mode_t mode = attributes.mode;
    for (const auto& [bit, keep] :
         {std::pair{S_ISUID, KAUTH_VNODE_KEEP_SUID}, {S_ISGID, KAUTH_VNODE_KEEP_SGID}}) {
        if ((mode & bit) && kauth_authorize_vnode(cred, keep, vp, nullptr, EPERM) != 0)
            mode &= ~bit;
    }
    if (mode == attributes.mode)
        return 0;
    // The change is the system's, made with its own credentials: the caller need not own the file.
    vattr_null(&attributes);
    attributes.mode = mode & ALLPERMS;
    return VOP_SETATTR(vp, &attributes, lwp0.cred);
}

// The size changes first, so an error may also come from dropping the set-id bits, with the new
// size already in place.
int vn_set_size(vnode* vp, off_t size, kauth_cred* cred)
{
    vattr attributes;
    vattr_null(&attributes);
    attributes.size = size;
    TRY(VOP_SETATTR(vp, &attributes, cred));
    return vn_drop_set_id(vp, cred);
}

// On success nd->vp comes back locked, taken while the parent still is; the parent is unlocked and
// released either way.
int vn_create_file(namei_data* nd, int fmode, mode_t cmode)
{
    vattr attributes;
    vattr_null(&attributes);
    attributes.type = VREG;
    attributes.mode = cmode;
    if (fmode & O_EXCL)
        attributes.vaflags |= VA_EXCLUSIVE;

    const int error = VOP_CREATE(nd->dvp, &nd->vp, &nd->component, &attributes);
    if (!error)
        vn_lock(nd->vp, VL_EXCLUSIVE | VL_RETRY);
    vput(nd->dvp);
    return error;
}

// A lookup of "." gives the same vnode as parent and result: two references but one lock. Then
// only a reference is dropped here, and the lock stays for whoever gives up nd->vp.
void vn_abort_parent(namei_data* nd)
{
    VOP_ABORTOP(nd->dvp, &nd->component);
    (nd->dvp == nd->vp ? vrele : vput)(nd->dvp);
}

int vn_open_vnode(vnode* vp, int fmode, kauth_cred* cred, bool just_created)
{
    return vn_open_vnode_inline(vp, fmode, cred, just_created);
}

int vn_open(vnode* start, pathbuf* pb, uint32_t lookup_flags, int fmode, mode_t cmode, vnode** vpp,
            bool* move, int* fd)
{
    return vn_open_inline(start, pb, lookup_flags, fmode, cmode, vpp, move, fd);
}

int vn_close(vnode* vp, int fmode, kauth_cred* cred) { return vn_close_inline(vp, fmode, cred); }

int vn_bdev_open(dev_t dev, vnode** vpp, lwp* l)
{
    vnode_ref vp;
    TRY(bdevvp(dev, vp.out()));
    {
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        TRY(VOP_OPEN(vp, FREAD | FWRITE, l->cred));
    }
    // Counted only once the open has succeeded; on an earlier return vnode_ref drops the reference
    // and the count is untouched.
    vn_count_writer(vp, FWRITE, +1);
    *vpp = vp.release();
    return 0;
}

// The device gets a vnode of its own, so that its user does not depend on the file system holding the node.
int vn_bdev_openpath(pathbuf* pb, vnode** vpp, lwp* l)
{
    vnode* vp;
    TRY(vn_open(nullptr, pb, 0, FREAD | FWRITE, 0, &vp, nullptr, nullptr));
    const bool is_block_device = vp->type == VBLK;
    // Read before vn_close() gives up the reference, after which the vnode may be gone.
    const dev_t dev = is_block_device ? vnode_rdev(vp) : 0;
    VOP_UNLOCK(vp);
    vn_close(vp, FREAD | FWRITE, l->cred);
    return is_block_device ? vn_bdev_open(dev, vpp, l) : ENOTBLK;
}

int enforce_rlimit_fsize(vnode* vp, const uio* transfer, int ioflag)
{
    if (vp->type != VREG)
        return 0;
    // An append starts at the end of the file, whatever offset the transfer carries.
    const off_t start = ioflag & VIO_APPEND ? vp->size : transfer->offset;
    // With a limit of 1000 and a start of 900, 100 bytes pass and 101 give EFBIG. A negative start
    // is not judged here, as the cast would turn it into a huge one and raise the signal.
    if (start < 0 || uint64_t(start) + transfer->resid <= uint64_t(proc_limit(curproc(), RLIMIT_FSIZE)))
        return 0;

    mutex_guard held(proc_lock);
    psignal(curproc(), SIGXFSZ);
    return EFBIG;
}

// Runs `operation` with the vnode locked, by us unless the caller has done that.
template <typename Operation>
static int with_vnode_locked(vnode* vp, int ioflag, int lock_type, Operation operation)
{
    if (ioflag & VIO_NODELOCKED)
        return operation();
    vnode_lock_guard locked(vp, lock_type);
    return operation();
}

int vn_rdwr(uio_rw rw, vnode* vp, void* base, int length, off_t offset, uio_seg seg, int ioflag,
            kauth_cred* cred, size_t* resid, lwp* l)
{
    single_uio transfer(rw, base, length, offset);
    if (seg == UIO_USERSPACE)
        transfer.vm = l->process->vmspace;

    const int error = with_vnode_locked(vp, ioflag, rw == UIO_READ ? VL_SHARED : VL_EXCLUSIVE, [&] {
        if (rw == UIO_READ)
            return VOP_READ(vp, &transfer, ioflag, cred);
        // TRY leaves only the lambda, so a refusal still reaches the code below that fills in
        // *resid.
        TRY(enforce_rlimit_fsize(vp, &transfer, ioflag));
        return VOP_WRITE(vp, &transfer, ioflag, cred);
    });
    if (resid)
        *resid = transfer.resid;
    // If 512 bytes are asked for and 200 arrive, a caller with `resid` gets 0 and 312 left over,
    // one without gets EIO. The operation's own error comes first.
    return !error && !resid && transfer.resid != 0 ? EIO : error;
}

int vn_extattr_get(vnode* vp, int ioflag, int attrnamespace, const char* name, size_t* length, void* buffer,
                   lwp*)
{
    // *length is the buffer's size on entry and the bytes read on success; an error leaves it as
    // it was.
    single_uio transfer(UIO_READ, buffer, *length);
    TRY(with_vnode_locked(vp, ioflag, VL_EXCLUSIVE, [&] {
        return VOP_GETEXTATTR(vp, attrnamespace, name, &transfer, nullptr, NOCRED);
    }));
    *length -= transfer.resid;
    return 0;
}

int vn_extattr_set(vnode* vp, int ioflag, int attrnamespace, const char* name, size_t length,
                   const void* buffer, lwp*)
{
    // The cast is sound because a UIO_WRITE transfer only reads from the buffer.
    single_uio transfer(UIO_WRITE, const_cast<void*>(buffer), length);
    return with_vnode_locked(vp, ioflag, VL_EXCLUSIVE,
                             [&] { return VOP_SETEXTATTR(vp, attrnamespace, name, &transfer, NOCRED); });
}

// Some file systems delete an attribute by setting it to nothing.
int vn_extattr_delete_locked(vnode* vp, int attrnamespace, const char* name, kauth_cred* cred)
{
    const int error = VOP_DELETEEXTATTR(vp, attrnamespace, name, cred);
    return error == EOPNOTSUPP ? VOP_SETEXTATTR(vp, attrnamespace, name, nullptr, cred) : error;
}

int vn_extattr_rm(vnode* vp, int ioflag, int attrnamespace, const char* name, lwp*)
{
    return with_vnode_locked(vp, ioflag, VL_EXCLUSIVE,
                             [=] { return vn_extattr_delete_locked(vp, attrnamespace, name, NOCRED); });
}

static int mark_executable(vnode* vp, unsigned marks)
{
    if ((vp->iflag & marks) == marks)
        return 0;

    rw_guard pages(vp->uobj.lock, RW_WRITER);
    mutex_guard held(vp->interlock);
    if ((marks & VI_TEXT) && vp->writecount > 0)
        return ETXTBSY;
    // The pages are counted when VI_EXECMAP first appears, so vn_marktext() after vn_markexec()
    // adds VI_TEXT without counting them twice. The object's lock keeps npages steady meanwhile.
    if (!(vp->iflag & VI_EXECMAP))
        cpu_count(CPU_COUNT_EXEC_PAGES, vp->uobj.npages);
    vp->iflag |= marks;
    return 0;
}

// The result can be dropped: without VI_TEXT among the marks there is no path to ETXTBSY.
void vn_markexec(vnode* vp) { mark_executable(vp, VI_EXECMAP); }
int vn_marktext(vnode* vp) { return mark_executable(vp, VI_TEXT | VI_EXECMAP); }

int vn_stat(vnode* vp, struct stat* sb) { return vn_stat_inline(vp, sb); }
