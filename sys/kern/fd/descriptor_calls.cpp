// The system calls that manage descriptors of any type: duplicating, closing, control, locks and advice.

#include "abi/filio.h"
#include "abi/stat.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/scratch.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "syscalls/descriptor.h"
#include "uvm/pager.h"

static int dup_above(file* fp, unsigned lowest, bool exclose, syscall_result& result)
{
    int fd;
    TRY(fd_dup(fp, lowest, &fd, exclose));
    result = fd;
    return 0;
}

int sys_dup(lwp*, const sys_dup_args& args, syscall_result& result)
{
    fd_ref fp(args.fd);
    return fp ? dup_above(fp, 0, false, result) : EBADF;
}

int dodup(lwp* l, int from, int to, int flags)
{
    // Hold the file, not the descriptor: closing the target may wait for an LWP that is closing the source.
    file* fp = fd_getfile(from);
    if (!fp)
        return EBADF;
    file_hold(fp);
    fd_putfile(from);
    scope_exit release([&] { closef(fp); });

    if (unsigned(to) >= fd_limit(l->process))
        return EBADF;
    return from == to ? 0 : fd_dup2(fp, to, flags);
}

int sys_dup2(lwp* l, const sys_dup2_args& args, syscall_result& result)
{
    result = args.to;
    return dodup(l, args.from, args.to, 0);
}

int sys_dup3(lwp* l, const sys_dup3_args& args, syscall_result& result)
{
    result = args.to;
    return dodup(l, args.from, args.to, args.flags);
}

int sys_close(lwp*, const sys_close_args& args, syscall_result&)
{
    // The descriptor is gone whatever happens, so the call must not be restarted.
    const int error = fd_close_number(args.fd);
    return error == ERESTART ? EINTR : error;
}

int sys_pipe(lwp* l, const sys_pipe_args&, syscall_result& result)
{
    int fds[2];
    TRY(pipe1(l, fds, 0));
    result.first = fds[0];
    result.second = fds[1];
    return 0;
}

int sys_pipe2(lwp* l, const sys_pipe2_args& args, syscall_result&)
{
    int fds[2];
    TRY(pipe1(l, fds, args.flags));
    // A caller that cannot be told the numbers cannot close them either.
    const int error = copyout(fds, args.fds, sizeof(fds));
    if (error) {
        fd_close_number(fds[0]);
        fd_close_number(fds[1]);
    }
    return error;
}

int do_sys_fstat(int fd, struct stat* st)
{
    fd_ref fp(fd);
    return fp ? fp->ops->stat(fp, st) : EBADF;
}

int sys___fstat50(lwp*, const sys___fstat50_args& args, syscall_result&)
{
    struct stat st {};
    TRY(do_sys_fstat(args.fd, &st));
    return copyout(st, args.status);
}

int sys_fpathconf(lwp*, const sys_fpathconf_args& args, syscall_result& result)
{
    fd_ref fp(args.fd);
    if (!fp)
        return EBADF;
    switch (fp->type) {
    case DTYPE_VNODE: {
        vnode* vp = fp->data_as<vnode>();
        vn_lock(vp, VL_SHARED | VL_RETRY);
        const int error = VOP_PATHCONF(vp, args.name, &result.first);
        VOP_UNLOCK(vp);
        return error;
    }
    case DTYPE_SOCKET:
    case DTYPE_PIPE:
        result = PIPE_BUF;
        return args.name == _PC_PIPE_BUF ? 0 : EINVAL;
    case DTYPE_KQUEUE:
        return EINVAL;
    default:
        return EOPNOTSUPP;
    }
}

// Advisory locks.

int sys_flock(lwp*, const sys_flock_args& args, syscall_result&)
{
    file* fp;
    if (int error = fd_getvnode(args.fd, &fp))
        return error == EINVAL ? EOPNOTSUPP : error;
    scope_exit release([&] { fd_putfile(args.fd); });

    vnode* vp = fp->data_as<vnode>();
    struct flock whole = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_UNLCK, .l_whence = SEEK_SET};
    switch (args.operation & ~LOCK_NB) {
    case LOCK_UN:
        fp->flags &= ~FHASLOCK;
        return VOP_ADVLOCK(vp, fp, F_UNLCK, &whole, ADVLOCK_FLOCK);
    case LOCK_SH:
        whole.l_type = F_RDLCK;
        break;
    case LOCK_EX:
        whole.l_type = F_WRLCK;
        break;
    default:
        return EINVAL;
    }
    fp->flags |= FHASLOCK;
    return VOP_ADVLOCK(vp, fp, F_SETLK, &whole,
                       ADVLOCK_FLOCK | (args.operation & LOCK_NB ? 0 : ADVLOCK_WAIT));
}

static int record_lock(file* fp, int command, struct flock* request)
{
    proc* p = curproc();
    vnode* vp = fp->data_as<vnode>();
    const int type = request->l_type;

    if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
        return EINVAL;
    if (command == F_GETLK) // asks what would block a lock of the type given, so it names one
        return type == F_UNLCK ? EINVAL : VOP_ADVLOCK(vp, p, F_GETLK, request, ADVLOCK_POSIX);
    if (command != F_SETLK && command != F_SETLKW)
        return EINVAL;
    if (type == F_UNLCK)
        return VOP_ADVLOCK(vp, p, F_UNLCK, request, ADVLOCK_POSIX);

    if (!(fp->flags & (type == F_RDLCK ? FREAD : FWRITE)))
        return EBADF;
    if (!(p->flags & PF_ADVLOCK)) {
        mutex_guard held(p->lock);
        p->flags |= PF_ADVLOCK;
    }
    return VOP_ADVLOCK(vp, p, F_SETLK, request, ADVLOCK_POSIX | (command == F_SETLKW ? ADVLOCK_WAIT : 0));
}

int do_fcntl_lock(int fd, int command, struct flock* request)
{
    file* fp;
    TRY(fd_getvnode(fd, &fp));
    scope_exit release([&] { fd_putfile(fd); });

    const off_t given_start = request->l_start;
    if (request->l_whence == SEEK_CUR) {
        vnode* vp = fp->data_as<vnode>();
        vn_lock(vp, VL_SHARED | VL_RETRY);
        const bool overflow = __builtin_add_overflow(request->l_start, fp->offset, &request->l_start);
        VOP_UNLOCK(vp);
        if (overflow)
            return EOVERFLOW;
    }
    TRY(record_lock(fp, command, request));
    // A range that nothing blocks goes back unchanged but for its type.
    if (command == F_GETLK && request->l_type == F_UNLCK)
        request->l_start = given_start;
    return 0;
}

// fcntl.

static int fcntl_lock(int fd, int command, user_ptr<struct flock> user_request)
{
    struct flock request;
    TRY(copyin(user_request, &request));
    TRY(do_fcntl_lock(fd, command, &request));
    return command == F_GETLK ? copyout(request, user_request) : 0;
}

static int fcntl_close_from(filedesc* fdp, int lowest)
{
    if (lowest < 0)
        return EBADF;
    for (int fd = fdp->last_used; fd >= lowest; fd = min(fd - 1, fdp->last_used))
        fd_close_number(fd);
    return 0;
}

// Tells the file, through an ioctl, that one of its flags is to change.
static int announce_flag(file* fp, ioctl_word request, unsigned flag, unsigned from, unsigned to)
{
    int value = to & flag;
    return (from ^ to) & flag ? fp->ops->ioctl(fp, request, &value) : 0;
}

static int fcntl_set_flags(file* fp, int open_flags)
{
    unsigned current = fp->flags;
    unsigned wanted = (unsigned(open_flags) + FREAD) & FCNTLFLAGS;
    TRY(fp->ops->fcntl(fp, F_SETFL, &wanted));

    int error = announce_flag(fp, FIONBIO, FNONBLOCK, current, wanted);
    if (error == 0) {
        error = announce_flag(fp, FIOASYNC, FASYNC, current, wanted);
        if (error != 0)
            announce_flag(fp, FIONBIO, FNONBLOCK, wanted, current);
    }
    if (error != 0) {
        fp->ops->fcntl(fp, F_SETFL, &current);
        return error;
    }
    fp->flags = (fp->flags & ~FCNTLFLAGS) | wanted;
    return 0;
}

static int fcntl_get_path(lwp* l, file* fp, user_ptr<char> to)
{
    if (fp->type != DTYPE_VNODE)
        return EOPNOTSUPP;
    path_buffer path;
    TRY(vnode_to_path(path, MAXPATHLEN, fp->data_as<vnode>(), l, l->process));
    return copyoutstr(path, to, MAXPATHLEN, nullptr);
}

static int fcntl_file_system(file* fp, unsigned command, user_ptr<void> argument)
{
    constexpr size_t STACK_BYTES = 128;
    if (!(fp->flags & (FREAD | FWRITE)))
        return EBADF;

    const size_t size = command >> F_PARAM_SHIFT & F_PARAM_MAX;
    scratch_buffer<STACK_BYTES> buffer(size);
    memset(buffer.data(), 0, max(size, sizeof(argument)));
    if ((command & F_FSIN) && size != 0)
        TRY(copyin(argument, buffer.data(), size));
    else if ((command & (F_FSIN | F_FSVOID)) && !((command & F_FSOUT) && size != 0))
        *buffer.as<user_ptr<void>>() = argument;

    TRY(fp->ops->fcntl(fp, command, buffer.data()));
    return (command & F_FSOUT) && size != 0 ? copyout(buffer.data(), argument, size) : 0;
}

static int fcntl_file(lwp* l, file* fp, const sys_fcntl_args& args, syscall_result& result)
{
    int argument = args.argument;
    switch (args.command) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
        if (unsigned(argument) >= fd_limit(l->process))
            return EINVAL;
        return dup_above(fp, argument, args.command == F_DUPFD_CLOEXEC, result);
    case F_GETFD:
        result = l->fd->slots[args.fd]->exclose ? FD_CLOEXEC : 0;
        return 0;
    case F_SETFD:
        fd_set_exclose(l, args.fd, argument & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        result = open_flags_of(fp->flags);
        return 0;
    case F_SETFL:
        return fcntl_set_flags(fp, argument);
    case F_GETOWN:
        return fp->ops->ioctl(fp, FIOGETOWN, &result.first);
    case F_SETOWN:
        return fp->ops->ioctl(fp, FIOSETOWN, &argument);
    case F_GETNOSIGPIPE:
        result = (fp->flags & FNOSIGPIPE) != 0;
        return 0;
    case F_SETNOSIGPIPE:
        fp->flags = argument ? fp->flags | FNOSIGPIPE : fp->flags & ~FNOSIGPIPE;
        return 0;
    case F_GETPATH:
        return fcntl_get_path(l, fp, user_ptr<char>(vaddr_t(argument)));
    default:
        return args.command & F_FSCTL ? fcntl_file_system(fp, args.command, user_ptr<void>(vaddr_t(argument)))
                                      : EINVAL;
    }
}

int sys_fcntl(lwp* l, const sys_fcntl_args& args, syscall_result& result)
{
    switch (args.command) {
    case F_CLOSEM:
        return fcntl_close_from(l->fd, args.fd);
    case F_MAXFD:
        result = l->fd->last_used;
        return 0;
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
        return fcntl_lock(args.fd, args.command, user_ptr<struct flock>(vaddr_t(args.argument)));
    }
    fd_ref fp(args.fd);
    const int error = fp ? fcntl_file(l, fp, args, result) : EBADF;
    return error == EPASSON ? ENOTTY : error;
}

// Access advice.

static int drop_cached_pages(vnode* vp, off_t start, off_t end)
{
    end = trunc_page(end);
    if (start >= end || round_page(start) >= end)
        return 0;
    rw_enter(vp->uobj.lock, RW_WRITER); // released by the operation
    return VOP_PUTPAGES(vp, round_page(start), end, PGF_CLEANIT | PGF_DEACTIVATE);
}

int do_posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    off_t end = INT64_MAX;
    if (offset < 0 || length < 0 || (length > 0 && __builtin_add_overflow(offset, length, &end)))
        return EINVAL;
    fd_ref fp(fd);
    if (!fp)
        return EBADF;
    if (fp->type != DTYPE_VNODE)
        return fp->type == DTYPE_PIPE || fp->type == DTYPE_SOCKET ? ESPIPE : EOPNOTSUPP;

    vnode* vp = fp->data_as<vnode>();
    const bool has_pages = vp->type == VREG || vp->type == VBLK;
    switch (advice) {
    case POSIX_FADV_NORMAL:
    case POSIX_FADV_RANDOM:
    case POSIX_FADV_SEQUENTIAL: {
        mutex_guard held(fp->lock);
        fp->advice = advice;
        return 0;
    }
    case POSIX_FADV_WILLNEED:
        return has_pages ? uvm_readahead(&vp->uobj, offset, end - offset) : 0;
    case POSIX_FADV_DONTNEED:
        return has_pages ? drop_cached_pages(vp, offset, end) : 0;
    case POSIX_FADV_NOREUSE:
        return 0;
    default:
        return EINVAL;
    }
}

int sys___posix_fadvise50(lwp*, const sys___posix_fadvise50_args& args, syscall_result& result)
{
    result = do_posix_fadvise(args.fd, args.offset, args.length, args.advice);
    return 0;
}
