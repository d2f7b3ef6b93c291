// The system calls that seek in, size, flush, list and revoke files.

#include "kern/security/kauth.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "syscalls/vfs_io.h"

// Moves file offsets, transfers vectors at a given offset, resizes and flushes files, allocates
// and discards space, reads directories and revokes vnodes. Most calls check their arguments, then
// run a lambda through with_open_vnode() or with_path_vnode(), where the open mode or permission
// is checked before the vnode operation. Calls by descriptor act with the credentials stored in
// the open file, calls by path with those of the calling thread. The flushing calls share
// sync_file(), and those that change space share change_space().
int sys_lseek(lwp*, const sys_lseek_args& args, syscall_result& result)
{
    if (args.whence < SEEK_SET || args.whence > SEEK_END)
        return EINVAL;
    const fd_ref fp(args.fd);
    if (!fp)
        return EBADF;
    // Objects without a seek operation, such as pipes, have no position to move.
    if (!fp->ops->seek)
        return ESPIPE;

    off_t offset;
    // The flag makes the new offset the file's own, besides reporting it.
    TRY(fp->ops->seek(fp, args.offset, args.whence, &offset, FOF_UPDATE_OFFSET));
    result = offset;
    return 0;
}

template <typename Args, typename Transfer>
static int transfer_vector_at(const Args& args, Transfer transfer, syscall_result& result)
{
    // A local copy takes the advancing offset. With that and flags of 0, lacking
    // FOF_UPDATE_OFFSET, the open file's own position does not move.
    off_t offset = args.offset;
    size_t done;
    TRY(transfer(args.fd, args.vector, args.count, &offset, 0, &done));
    result = done;
    return 0;
}

int sys_preadv(lwp*, const sys_preadv_args& args, syscall_result& result)
{
    return transfer_vector_at(args, do_filereadv, result);
}

int sys_pwritev(lwp*, const sys_pwritev_args& args, syscall_result& result)
{
    return transfer_vector_at(args, do_filewritev, result);
}

// Directories are refused first with their own error; for the rest vn_writechk() decides.
static int check_resizable(vnode* vp) { return vp->type == VDIR ? EISDIR : vn_writechk(vp); }

int sys_truncate(lwp* l, const sys_truncate_args& args, syscall_result&)
{
    if (args.length < 0)
        return EINVAL;
    // The vnode arrives locked, so the checks and the resize see the same state of the file.
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW | NF_LOCKRESULT, [&](vnode* vp) {
        TRY(check_resizable(vp));
        TRY(VOP_ACCESS(vp, AM_WRITE, l->cred));
        // Resizing by name changes the file as an open for truncation would.
        TRY(veriexec_openchk(l, vp, "(truncate)", FWRITE | O_TRUNC));
        return vn_set_size(vp, args.length, l->cred);
    });
}

int sys_ftruncate(lwp*, const sys_ftruncate_args& args, syscall_result&)
{
    if (args.length < 0)
        return EINVAL;
    return with_open_vnode(args.fd, [&](vnode* vp, file* fp) {
        // A descriptor not open for writing gives EINVAL here, where fsync_range and the space
        // calls give EBADF.
        if (!(fp->flags & FWRITE))
            return EINVAL;
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        TRY(check_resizable(vp));
        // No VOP_ACCESS as in truncate: the right to write was settled at open, and later changes
        // of mode do not take it away.
        return vn_set_size(vp, args.length, fp->cred);
    });
}

// Waits for the flush to finish. The default range of 0 to 0 stands for the whole file.
static int sync_file(vnode* vp, file* fp, int flags, off_t start = 0, off_t end = 0)
{
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    return VOP_FSYNC(vp, fp->cred, FSYNC_WAIT | flags, start, end);
}

int sys_fsync(lwp*, const sys_fsync_args& args, syscall_result&)
{
    return with_open_vnode(args.fd, [](vnode* vp, file* fp) { return sync_file(vp, fp, 0); });
}

int sys_fdatasync(lwp*, const sys_fdatasync_args& args, syscall_result&)
{
    return with_open_vnode(args.fd, [](vnode* vp, file* fp) { return sync_file(vp, fp, FSYNC_DATAONLY); });
}

// The last test is written as a subtraction because start + length could overflow. With start at
// INT64_MAX - 10, a length of 10 passes and 11 does not. It relies on start being non-negative,
// which is tested first.
static bool is_valid_range(off_t start, off_t length)
{
    return start >= 0 && length >= 0 && length <= INT64_MAX - start;
}

int sys_fsync_range(lwp*, const sys_fsync_range_args& args, syscall_result&)
{
    return with_open_vnode(args.fd, [&](vnode* vp, file* fp) {
        if (!(fp->flags & FWRITE))
            return EBADF;
        // Exactly one of the two must be given: neither and both make the sides equal and are
        // refused.
        if (bool(args.flags & FDATASYNC) == bool(args.flags & FFILESYNC))
            return EINVAL;

        const int flags =
            (args.flags & FDATASYNC ? FSYNC_DATAONLY : 0) | (args.flags & FDISKSYNC ? FSYNC_CACHE : 0);
        // A length of 0 means the whole file, whatever the start, so the range is not checked in
        // this case.
        if (args.length == 0)
            return sync_file(vp, fp, flags);
        if (!is_valid_range(args.start, args.length))
            return EINVAL;
        return sync_file(vp, fp, flags, args.start, args.start + args.length);
    });
}

// `operation` is the vnode operation to run on the range, VOP_FALLOCATE or VOP_FDISCARD. The range
// is checked before the descriptor, so a bad range on a bad descriptor gives EINVAL.
static int change_space(int fd, off_t offset, off_t length, int (*operation)(vnode*, off_t, off_t))
{
    if (!is_valid_range(offset, length))
        return EINVAL;
    return with_open_vnode(fd, [=](vnode* vp, file* fp) {
        if (!(fp->flags & FWRITE))
            return EBADF;
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        return vp->type == VDIR ? EISDIR : operation(vp, offset, length);
    });
}

// This call reports its error as its value.
int sys_posix_fallocate(lwp*, const sys_posix_fallocate_args& args, syscall_result& result)
{
    result = change_space(args.fd, args.offset, args.length, VOP_FALLOCATE);
    return 0;
}

int sys_fdiscard(lwp*, const sys_fdiscard_args& args, syscall_result&)
{
    return change_space(args.fd, args.offset, args.length, VOP_FDISCARD);
}

int sys___getdents30(lwp* l, const sys___getdents30_args& args, syscall_result& result)
{
    return with_open_vnode(args.fd, [&](vnode*, file* fp) {
        if (!(fp->flags & FREAD))
            return EBADF;
        // Starts at 0 because it is traced and returned even if vn_readdir() fails before setting
        // it.
        int done = 0;
        const int error =
            vn_readdir(fp, args.buffer.for_user(), UIO_USERSPACE, args.count, &done, l, nullptr, nullptr);
        if (ktrace_on)
            ktr_genio(args.fd, UIO_READ, args.buffer, done, error);
        result = done;
        return error;
    });
}

int dorevoke(vnode* vp, kauth_cred* cred)
{
    vattr attributes;
    {
        // Only reading the owner needs the lock; it is released before the authorization and
        // VOP_REVOKE.
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        TRY(VOP_GETATTR(vp, &attributes, cred));
    }
    // The owner test is advice to kauth_authorize_vnode(), whose answer decides, so a caller who
    // is not the owner may still be allowed.
    const int advice = kauth_cred_geteuid(cred) == attributes.uid ? 0 : EPERM;
    TRY(kauth_authorize_vnode(cred, KAUTH_VNODE_REVOKE, vp, nullptr, advice));
    // A reclaimed root would no longer know its mount: whoever sits in it could not climb out by "..", and
    // a revoked system root would take every absolute path with it.
    if (vp->vflag & VF_ROOT)
        return EBUSY;
    return VOP_REVOKE(vp, REVOKEALL);
}

int sys_revoke(lwp* l, const sys_revoke_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW,
                           [=](vnode* vp) { return dorevoke(vp, l->cred); });
}
