// The system calls that open files by path or by handle, and that change a process's directories.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/security/kauth.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_unlock.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "syscalls/vfs_open.h"

// Opens files by path or by handle, and changes a process's current and root directories. Either
// kind of open reserves a descriptor first, gets a locked vnode and ends in publish(), which fills
// in the file, unlocks the vnode and only then makes the descriptor usable. Calls by handle copy
// it into the kernel, find its mount by file system id and ask that file system for the vnode.
// Directory changes go through take_directory() and swap references under the lock of the
// process's cwd_info.
int lookup_at(int dirfd, either_string path, uint32_t flags, vnode** vpp)
{
    return lookup_at_inline(dirfd, path, flags, vpp);
}

static int to_file_flags(int open_flags, int* fmode)
{
    const int access = open_flags & O_ACCMODE;
    // An access mode with all its bits set names no valid mode, and O_EXEC can't be combined with
    // write access.
    if (access == O_ACCMODE || ((open_flags & O_EXEC) && access != O_RDONLY))
        return EINVAL;
    *fmode = file_flags_of(open_flags & ~O_SEARCH);
    return 0;
}

static int lock_at_open(file* fp, vnode* vp, int fmode)
{
    struct flock whole_file = {.l_type = int16_t(fmode & O_EXLOCK ? F_WRLCK : F_RDLCK), .l_whence = SEEK_SET};
    // The wait for the lock may be long, and its holder may need the vnode before letting go. The
    // guard locks the vnode again on every return, which the callers rely on.
    vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
    TRY(VOP_ADVLOCK(vp, fp, F_SETLK, &whole_file, ADVLOCK_FLOCK | (fmode & FNONBLOCK ? 0 : ADVLOCK_WAIT)));
    atomic_or(&fp->flags, FHASLOCK);
    return 0;
}

// The whole-file lock that the open asks for; without it the open is undone.
static int lock_or_undo(lwp* l, file* fp, vnode* vp, int fd, int fmode)
{
    const int error = lock_at_open(fp, vp, fmode);
    if (error) {
        // vn_close() takes the vnode unlocked. fd_abort() comes last because the close still reads
        // the flags and the credential from fp.
        VOP_UNLOCK(vp);
        vn_close(vp, fp->flags, fp->cred);
        fd_abort(l->process, fp, fd);
    }
    return error;
}

// The lock and the close-on-exec mark. Apart, so that a plain open needs no frame in open_setfp().
[[gnu::noinline]] static int lock_and_mark(lwp* l, file* fp, vnode* vp, int fd, int fmode)
{
    if (fmode & (O_SHLOCK | O_EXLOCK))
        TRY(lock_or_undo(l, fp, vp, fd, fmode));
    if (fmode & O_CLOEXEC)
        fd_set_exclose(l, fd, true);
    return 0;
}

int open_setfp(lwp* l, file* fp, vnode* vp, int fd, int fmode)
{
    // Filled in before the lock is tried, because lock_or_undo() closes the vnode with fp->flags.
    // The test below reads fmode itself, before FMASK has cut it.
    fp->flags = fmode & FMASK;
    fp->type = DTYPE_VNODE;
    fp->ops = &vnops;
    fp->data = vp;

    if (unlikely(fmode & (O_SHLOCK | O_EXLOCK | O_CLOEXEC)))
        return lock_and_mark(l, fp, vp, fd, fmode);
    return 0;
}

// Turns an open, locked vnode into the descriptor reserved for it. In line in the open, whose frame serves it
// and the unlock's wrapper.
[[gnu::always_inline]] static inline int publish(lwp* l, file* fp, vnode* vp, int fd, int fmode)
{
    // When the lock fails, the vnode, the file and the descriptor have already been given back, so
    // callers return the error without cleaning up.
    TRY(open_setfp(l, fp, vp, fd, fmode));
    vop_unlock_args unlock{&vop_unlock_desc, vp};
    unlock_in_transaction(&unlock);
    // Must come last: from here on other threads can reach the file through the descriptor.
    fd_affix_inline(l->process->fd, fp, fd);
    return 0;
}

// In line in the open system calls, which then need no frame for it.
[[gnu::always_inline]] static inline int do_open_inline(lwp* l, vnode* start, pathbuf* pb, int flags,
                                                        mode_t mode, int* fd)
{
    int fmode;
    TRY(to_file_flags(flags, &fmode));
    file* fp;
    // Reserved before the open, so that a process without a free descriptor fails before a file is
    // created or truncated.
    TRY(fd_allocfile(&fp, fd));

    vnode* vp;
    bool move = false; // set with other_fd where vp is null
    int other_fd = -1;
    // The umask applies and the sticky bit is dropped: 01666 under a umask of 022 gives 0644.
    const mode_t cmode = without_umask(mode) & ALLPERMS & ~S_ISVTX;
    const int error = vn_open_inline(start, pb, NF_EMULROOT, fmode, cmode, &vp, &move, &other_fd);
    if (!error && vp)
        return publish(l, fp, vp, *fd, fmode);

    // Reached on an error, or with a null vp when the open stands for another descriptor,
    // other_fd. The reserved one is given back first, and fd_dupopen() then sets *fd anew.
    fd_abort(l->process, fp, *fd);
    return error ? error : fd_dupopen(other_fd, move, fmode, fd);
}

int do_open(lwp* l, vnode* start, pathbuf* pb, int flags, mode_t mode, int* fd)
{
    return do_open_inline(l, start, pb, flags, mode, fd);
}

int fd_open(const char* path, int flags, mode_t mode, int* fd)
{
    return do_open(curlwp, nullptr, pathbuf_ref(pathbuf_create(path)), flags, mode, fd);
}

// Out of line, so that an open by an absolute path or from the current directory needs no frame for it.
[[gnu::noinline]] static int open_in_directory(lwp* l, int dirfd, pathbuf* pb, int flags, mode_t mode,
                                               int* fd)
{
    return with_fd_vnode(dirfd, [&](vnode* start) { return do_open(l, start, pb, flags, mode, fd); });
}

// `Open` is do_open() or, for the usual open of a path that a program gives, the same in line.
template <int (*Open)(lwp*, vnode*, pathbuf*, int, mode_t, int*) = do_open>
static int open_at(lwp* l, int dirfd, pathbuf* pb, int flags, mode_t mode, int* fd)
{
    // An absolute path leaves dirfd unused, so a bad one goes unnoticed.
    if (dirfd == AT_FDCWD || pb->path[0] == '/')
        return Open(l, nullptr, pb, flags, mode, fd);
    return open_in_directory(l, dirfd, pb, flags, mode, fd);
}

// A null path, which an emulation's hook may stand in for. Apart, so that the usual open keeps no registers
// for it.
[[gnu::noinline]] static int open_hooked(lwp* l, int dirfd, user_ptr<const char> path, int flags, mode_t mode,
                                         int* fd)
{
    pathbuf_ref pb;
    // With no hook set, or when the hook answers ENOSYS, the path goes to pathbuf_copyin() like
    // any other.
    const int error = vfs_openat_10_hook.call_or(ENOSYS, pb.out());
    TRY(error == ENOSYS ? pathbuf_copyin(path, pb.out()) : error);
    return open_at(l, dirfd, pb, flags, mode, fd);
}

int do_sys_openat(lwp* l, int dirfd, user_ptr<const char> path, int flags, mode_t mode, int* fd)
{
    if (unlikely(!path))
        return open_hooked(l, dirfd, path, flags, mode, fd);
    scoped_pathbuf pb;
    TRY(pb.copy_in(path));
    return open_at<do_open_inline>(l, dirfd, pb, flags, mode, fd);
}

int sys_open(lwp* l, const sys_open_args& args, syscall_result& result)
{
    return do_sys_openat(l, AT_FDCWD, args.path, args.flags, args.mode, &result.first);
}

int sys_openat(lwp* l, const sys_openat_args& args, syscall_result& result)
{
    return do_sys_openat(l, args.fd, args.path, args.flags, args.mode, &result.first);
}

// References a directory that the caller may search.
static int take_directory(vnode* vp, lwp* l, vnode** vpp)
{
    vnode_lock_guard locked(vp, VL_SHARED);
    if (vp->type != VDIR)
        return ENOTDIR;
    TRY(VOP_ACCESS(vp, AM_EXEC, l->cred));
    vref(vp);
    *vpp = vp;
    return 0;
}

int chdir_lookup(either_string path, vnode** vpp, lwp* l)
{
    return with_path_vnode(AT_FDCWD, path, LOOKUP_FOLLOW,
                           [=](vnode* vp) { return take_directory(vp, l, vpp); });
}

static int directory_of_fd(int fd, vnode** vpp, lwp* l)
{
    return with_fd_vnode(fd, [=](vnode* vp) { return take_directory(vp, l, vpp); });
}

int do_sys_chdir(lwp* l, either_string path)
{
    vnode_ref dir;
    TRY(chdir_lookup(path, dir.out(), l));

    cwd_info* cwdi = l->process->cwdi;
    rw_guard held(cwdi->lock, RW_WRITER);
    // The old directory ends up in dir, which is destroyed after held, so its reference is dropped
    // outside the lock.
    std::swap(cwdi->cdir, *dir.out());
    return 0;
}

int do_sys_fchdir(lwp* l, int fd)
{
    vnode_ref dir;
    TRY(directory_of_fd(fd, dir.out(), l));

    // A descriptor can lead to a directory with a mount on top. Each turn steps to the root of
    // that mount, and goes on if that is covered too. The mount is held busy just until its root
    // is referenced.
    while (mount* mp = dir->mountedhere) {
        TRY(vfs_busy(mp));
        scope_exit unbusy([=] { vfs_unbusy(mp); });
        vnode* root;
        TRY(VFS_ROOT(mp, VL_NONE, &root));
        dir.reset(root);
    }

    cwd_info* cwdi = l->process->cwdi;
    rw_guard held(cwdi->lock, RW_WRITER);
    // A descriptor opened before a chroot may lead outside the root, and such a directory is
    // refused.
    if (cwdi->rdir && !vn_isunder(dir, nullptr, l))
        return EPERM;
    std::swap(cwdi->cdir, *dir.out());
    return 0;
}

int sys_chdir(lwp* l, const sys_chdir_args& args, syscall_result&) { return do_sys_chdir(l, args.path); }
int sys_fchdir(lwp* l, const sys_fchdir_args& args, syscall_result&) { return do_sys_fchdir(l, args.fd); }

void change_root(vnode* vp)
{
    proc* p = curproc();
    kauth_cred* cred = kauth_cred_alloc();
    {
        // Declared before the lock guard, so the old references are dropped after the lock is
        // released. The caller's reference to vp passes to rdir, and cdir takes one of its own if
        // it has to move.
        vnode_ref old_root, old_directory;
        rw_guard held(p->cwdi->lock, RW_WRITER);
        old_root.reset(std::exchange(p->cwdi->rdir, vp));
        if (!vn_isunder(p->cwdi->cdir, vp, curlwp)) {
            vref(vp);
            old_directory.reset(std::exchange(p->cwdi->cdir, vp));
        }
    }

    // Security models keep their view of the change in the credential.
    proc_crmod_enter();
    kauth_cred_clone(p->cred, cred);
    kauth_proc_chroot(cred, p->cwdi);
    proc_crmod_leave(cred, p->cred, true);
}

int sys_chroot(lwp* l, const sys_chroot_args& args, syscall_result&)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_CHROOT, KAUTH_SYSTEM_CHROOT_CHROOT));
    vnode* vp;
    TRY(chdir_lookup(args.path, &vp, l));
    change_root(vp);
    return 0;
}

int sys_fchroot(lwp* l, const sys_fchroot_args& args, syscall_result&)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_CHROOT, KAUTH_SYSTEM_CHROOT_FCHROOT));
    vnode* vp;
    TRY(directory_of_fd(args.fd, &vp, l));
    change_root(vp);
    return 0;
}

static size_t size_of(const fhandle* fhp) { return fhandle_size(fhp->fh_fid.fid_len); }

int vfs_composefh(vnode* vp, fhandle* fhp, size_t* size)
{
    // On entry *size is the room, on return the size needed, whether or not it fits. A room of 32
    // leaves 24 for the file system's part after an fsid_t of 8 bytes. With too little room
    // nothing is written and only the size is asked for.
    const bool has_room = fhp && *size >= FHANDLE_SIZE_MIN;
    size_t fid_size = has_room ? *size - sizeof(fsid_t) : 0;
    if (has_room) {
        memset(fhp, 0, *size);
        fhp->fh_fsid = vp->mount->stat.f_fsidx;
    }

    const int error = VFS_VPTOFH(vp, has_room ? &fhp->fh_fid : nullptr, &fid_size);
    const size_t given = std::exchange(*size, fhandle_size(fid_size));
    return !error && given < *size ? E2BIG : error;
}

int vfs_composefh_alloc(vnode* vp, fhandle** fhpp)
{
    // The first call has no room and is expected to fail with E2BIG, which yields the size;
    // another error is final. If the second call fails, the buffer frees itself.
    size_t size = 0;
    if (const int error = vfs_composefh(vp, nullptr, &size); error != E2BIG)
        return error;

    kmem_buffer handle(size);
    TRY(vfs_composefh(vp, handle.as<fhandle>(), &size));
    *fhpp = reinterpret_cast<fhandle*>(handle.release());
    return 0;
}

// The length is worked out again from the handle, so a handle must fill its allocation exactly and
// keep its fid_len until it is freed.
void vfs_composefh_free(fhandle* fhp) { kmem_free(fhp, size_of(fhp)); }
void vfs_copyinfh_free(fhandle* fhp) { vfs_composefh_free(fhp); }

int vfs_copyinfh_alloc(user_ptr<const void> handle, size_t size, fhandle** fhpp)
{
    constexpr size_t fixed_remote_size = 32; // old NFS pads shorter handles to this

    if (size < FHANDLE_SIZE_MIN || size > FHANDLE_SIZE_MAX)
        return EINVAL;
    kmem_buffer copy(size);
    TRY(copyin(handle, copy.data(), size));

    const size_t own_size = size_of(copy.as<fhandle>());
    // The length inside the handle must equal the size given, except at 32: a handle of 28 bytes
    // passes in 32 and fails in 30. One that claims more than was copied in fails too.
    if (own_size != size && (size != fixed_remote_size || own_size > size))
        return EINVAL;
    *fhpp = static_cast<fhandle*>(memcpy(kmem_alloc(own_size, KM_SLEEP), copy.data(), own_size));
    return 0;
}

int vfs_fhtovp(fhandle* fhp, vnode** vpp)
{
    for (mount_iterator mounts; mount* mp = mounts.next();)
        if (mp->stat.f_fsidx == fhp->fh_fsid)
            return mp->op->fhtovp ? VFS_FHTOVP(mp, &fhp->fh_fid, VL_EXCLUSIVE, vpp) : EOPNOTSUPP;
    return ESTALE;
}

// A handle reaches a file without a path, so no directory on the way is checked for search
// permission. The system calls on handles therefore ask here first.
static int may_use_handles(lwp* l) { return kauth_authorize_system(l->cred, KAUTH_SYSTEM_FILE_HANDLE); }

// The vnode comes back locked.
static int vnode_of_handle(user_ptr<const void> handle, size_t size, vnode** vpp)
{
    fhandle* fhp;
    TRY(vfs_copyinfh_alloc(handle, size, &fhp));
    const int error = vfs_fhtovp(fhp, vpp);
    vfs_copyinfh_free(fhp);
    return error;
}

int sys___getfh30(lwp* l, const sys___getfh30_args& args, syscall_result&)
{
    TRY(may_use_handles(l));
    fhandle* fhp;
    TRY(with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW | NF_LOCKRESULT,
                        [&](vnode* vp) { return vfs_composefh_alloc(vp, &fhp); }));
    scope_exit free([=] { vfs_composefh_free(fhp); });

    size_t room;
    TRY(copyin(args.size, &room));
    // The size goes out even when the room is too small, so that the caller can return with a
    // larger buffer.
    TRY(copyout(size_of(fhp), args.size));
    return room < size_of(fhp) ? E2BIG : copyout(fhp, args.handle, size_of(fhp));
}

static int open_handle(lwp* l, user_ptr<const void> handle, size_t size, int fmode, vnode** vpp)
{
    TRY(vnode_of_handle(handle, size, vpp));
    const int error = vn_open_vnode(*vpp, fmode, l->cred, false);
    if (error)
        vput(*vpp);
    // These two errors mean that the open wants to hand over another descriptor. do_open_inline()
    // can take one, but an open by handle turns it down.
    return error == EDUPFD || error == EMOVEFD ? refuse_descriptor(error) : error;
}

int dofhopen(lwp* l, user_ptr<const void> handle, size_t size, int flags, int* fd)
{
    TRY(may_use_handles(l));
    int fmode;
    TRY(to_file_flags(flags, &fmode));
    if (fmode & O_CREAT)
        return EINVAL;

    file* fp;
    TRY(fd_allocfile(&fp, fd));
    vnode* vp;
    if (const int error = open_handle(l, handle, size, fmode, &vp)) {
        fd_abort(l->process, fp, *fd);
        return error;
    }
    return publish(l, fp, vp, *fd, fmode);
}

int do_fhstat(lwp* l, user_ptr<const void> handle, size_t size, struct stat* sb)
{
    TRY(may_use_handles(l));
    vnode* vp;
    TRY(vnode_of_handle(handle, size, &vp));
    scope_exit put([=] { vput(vp); });
    return vn_stat(vp, sb);
}

int do_fhstatvfs(lwp* l, user_ptr<const void> handle, size_t size, struct statvfs* sbp, int flags)
{
    TRY(may_use_handles(l));
    vnode_ref vp;
    TRY(vnode_of_handle(handle, size, vp.out()));
    // vnode_ref drops only the reference, so the lock that came with the vnode must be released
    // here.
    VOP_UNLOCK(vp);
    return vnode_statvfs(vp, sbp, l, flags);
}

int sys___fhopen40(lwp* l, const sys___fhopen40_args& args, syscall_result& result)
{
    return dofhopen(l, args.handle, args.size, args.flags, &result.first);
}

int sys___fhstat50(lwp* l, const sys___fhstat50_args& args, syscall_result&)
{
    struct stat status;
    TRY(do_fhstat(l, args.handle, args.size, &status));
    return copyout(status, args.buffer);
}

int sys___fhstatvfs190(lwp* l, const sys___fhstatvfs190_args& args, syscall_result&)
{
    const kmem_ptr<struct statvfs> status;
    TRY(do_fhstatvfs(l, args.handle, args.size, status.get(), args.flags));
    return copyout(*status, args.buffer);
}
