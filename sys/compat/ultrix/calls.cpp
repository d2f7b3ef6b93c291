// The Ultrix calls whose arguments, flags or records are not those of any release of this system.
#include "abi/compat_process.h"
#include "abi/ipc.h"
#include "abi/mman.h"
#include "abi/tty.h"
#include "abi/ultrix.h"
#include "abi/wait.h"
#include "arch/mips/process.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/identity.h"
#include "kern/vfs/syscalls.h"
#include "lib/string.h"
#include "syscalls/compat_sysv_14.h"
#include "syscalls/descriptor.h"
#include "syscalls/identity.h"
#include "syscalls/kern_50.h"
#include "syscalls/kern_select_50.h"
#include "syscalls/kern_sig_13.h"
#include "syscalls/memory.h"
#include "syscalls/process.h"
#include "syscalls/socket.h"
#include "syscalls/sysvipc.h"
#include "syscalls/ultrix.h"
#include "syscalls/vfs_attr.h"
#include "syscalls/vfs_open.h"
#include "syscalls/vfs_syscalls_43.h"

// Files

static int native_open_flags(int flags)
{
    // Flags listed here are passed on by value, the others are translated one by one, and bits in
    // neither group are dropped. O_NOCTTY is among those dropped; ultrix_sys_open looks at it in
    // the flags as given.
    constexpr int SHARED = O_ACCMODE | O_APPEND | O_ASYNC | O_CREAT | O_TRUNC | O_EXCL;
    return (flags & SHARED) |
           (flags & (ULTRIX_O_NDELAY | ULTRIX_O_BLKINUSE | ULTRIX_O_NONBLOCK) ? O_NONBLOCK : 0) |
           (flags & ULTRIX_O_SHLOCK ? O_SHLOCK : 0) | (flags & ULTRIX_O_EXLOCK ? O_EXLOCK : 0) |
           (flags & ULTRIX_O_SYNC ? O_SYNC : 0);
}

static bool lacks_terminal(const proc* p)
{
    // proc_lock covers both the session test and the flag, so that they are read as one state.
    mutex_guard held(proc_lock);
    return is_session_leader(p) && !(p->tree_flags & PTF_CONTROLT);
}

// A session leader takes the first terminal that it opens.
int ultrix_sys_open(lwp* l, const ultrix_sys_open_args& args, syscall_result& result)
{
    TRY(sys_open(l, {args.path, native_open_flags(args.flags), args.mode}, result));
    if (!(args.flags & O_NOCTTY) && lacks_terminal(l->process)) {
        // The open has succeeded by now, so the outcome of the ioctl is ignored: the file may well
        // be no terminal. The reference can be empty if another thread has already closed the
        // descriptor.
        int unused = 0;
        if (fd_ref fp(result.first); fp && fp->type == DTYPE_VNODE)
            (void)fp->ops->ioctl(fp, TIOCSCTTY, &unused);
    }
    return 0;
}

int ultrix_sys_mknod(lwp* l, const ultrix_sys_mknod_args& args, syscall_result&)
{
    // A FIFO has no device number, so args.dev is ignored for it.
    return S_ISFIFO(args.mode) ? do_sys_mkfifoat(l, AT_FDCWD, args.path, args.mode)
                               : do_sys_mknod(l, args.path, args.mode, args.dev);
}

static int lock_records(int fd, int command, user_ptr<ultrix_flock> argument)
{
    // Indexed by the Ultrix lock type; entry 0 only fills the place below the first valid type.
    static constexpr int16_t native_types[] = {0, F_RDLCK, F_WRLCK, F_UNLCK};
    ultrix_flock given;
    TRY(copyin(argument, &given));
    // This must precede the table lookup, for which the type comes straight from the program.
    if (given.l_type < ULTRIX_F_RDLCK || given.l_type > ULTRIX_F_UNLCK)
        return EINVAL;

    struct flock lock = {given.l_start, given.l_len, given.l_pid, native_types[given.l_type], given.l_whence};
    TRY(do_fcntl_lock(fd, command, &lock));
    if (command != F_GETLK)
        return 0;
    // Only F_GETLK gets here, with 64-bit offsets that have to fit a 32-bit record. A lock that
    // starts at 3221225472 is above 2147483647 and gives EOVERFLOW instead of a wrong offset.
    if (lock.l_start > INT32_MAX || lock.l_len > INT32_MAX)
        return EOVERFLOW;
    // A type that is neither a read nor a write lock is reported as unlocked, which is how F_GETLK
    // says that nothing stands in the way.
    const auto type = lock.l_type == F_RDLCK   ? ULTRIX_F_RDLCK
                      : lock.l_type == F_WRLCK ? ULTRIX_F_WRLCK
                                               : ULTRIX_F_UNLCK;
    return copyout({type, lock.l_whence, int32_t(lock.l_start), int32_t(lock.l_len), lock.l_pid}, argument);
}

int ultrix_sys_fcntl(lwp* l, const ultrix_sys_fcntl_args& args, syscall_result& result)
{
    // For these three commands the argument is the address of a lock record in the Ultrix layout,
    // which sys_fcntl would misread. Other commands go on with their argument untouched.
    if (args.command == F_GETLK || args.command == F_SETLK || args.command == F_SETLKW)
        return lock_records(args.fd, args.command, user_ptr<ultrix_flock>(vaddr_t(args.argument)));
    return sys_fcntl(l, {args.fd, args.command, args.argument}, result);
}

// Programs pass the size of the descriptor table, which may be more than their sets hold.
int ultrix_sys_select(lwp* l, const ultrix_sys_select_args& args, syscall_result& result)
{
    constexpr unsigned SET_SIZE = 256;
    // A count of 4096 is cut to 256, so no more than 32 bytes of each set are used; a smaller
    // count is passed as it is.
    const int error = compat_50_sys_select(
        l, {int(min(args.count, SET_SIZE)), args.read, args.write, args.except, args.timeout}, result);
    if (error == EINVAL)
        printf("ultrix select: bad args?\n");
    return error;
}

// Sockets

// The five multicast options of IP have moved.
static int ipoptxlat(int level, int option)
{
    // Options 2 to 6 become 9 to 13, so 4 turns into 11. The same numbers at another level, and
    // other IP options, stay as they are.
    constexpr int IP_LEVEL = 0, FIRST = 2, LAST = 6, NATIVE_FIRST = 9;
    return level == IP_LEVEL && option >= FIRST && option <= LAST ? option - FIRST + NATIVE_FIRST : option;
}

int ultrix_sys_setsockopt(lwp* l, const ultrix_sys_setsockopt_args& args, syscall_result& result)
{
    constexpr int SO_DONTLINGER = ~SO_LINGER;
    // SO_DONTLINGER is the complement of SO_LINGER and is not an option of its own here, so it is
    // the one name that cannot go to sys_setsockopt.
    if (args.option != SO_DONTLINGER)
        return args.size > MLEN
                   ? EINVAL
                   : sys_setsockopt(
                         l, {args.fd, args.level, ipoptxlat(args.level, args.option), args.value, args.size},
                         result);

    // A zeroed record means lingering off. The program's own value and size are not looked at, and
    // the record is in kernel memory, hence the direct call of so_setsockopt.
    const linger off = {};
    socket* so;
    TRY(fd_getsock(args.fd, &so));
    // Set up only after fd_getsock has succeeded, so a failed lookup releases nothing and each
    // later return gives the descriptor back.
    scope_exit release([&] { fd_putsock(args.fd); });
    return so_setsockopt(l, so, args.level, SO_LINGER, &off, sizeof(off));
}

// Processes and signals

int ultrix_sys_execv(lwp* l, const ultrix_sys_execv_args& args, syscall_result& result)
{
    // This call has no environment argument, so sys_execve is given a null one.
    return sys_execve(l, {args.path, args.argv, nullptr}, result);
}

int ultrix_sys_execve(lwp* l, const ultrix_sys_execve_args& args, syscall_result& result)
{
    return sys_execve(l, {args.path, args.argv, args.envp}, result);
}

int ultrix_sys_creat(lwp* l, const ultrix_sys_creat_args& args, syscall_result& result)
{
    // creat is an open for writing that creates or empties the file. These are native flags, so
    // they skip native_open_flags.
    return sys_open(l, {args.path, O_WRONLY | O_CREAT | O_TRUNC, args.mode}, result);
}

int ultrix_sys_access(lwp* l, const ultrix_sys_access_args& args, syscall_result& result)
{
    return sys_access(l, {args.path, args.mode}, result);
}

int ultrix_sys_stat(lwp* l, const ultrix_sys_stat_args& args, syscall_result& result)
{
    return compat_43_sys_stat(l, {args.path, args.buffer}, result);
}

int ultrix_sys_lstat(lwp* l, const ultrix_sys_lstat_args& args, syscall_result& result)
{
    return compat_43_sys_lstat(l, {args.path, args.buffer}, result);
}

// Both end a handler the old way; the second is what older Ultrix libraries call.
int ultrix_sys_sigreturn(lwp* l, const ultrix_sys_sigreturn_args& args, syscall_result& result)
{
    return compat_13_sys_sigreturn(l, {args.context}, result);
}

int ultrix_sys_sigcleanup(lwp* l, const ultrix_sys_sigcleanup_args& args, syscall_result& result)
{
    return compat_13_sys_sigreturn(l, {args.context}, result);
}

int ultrix_sys_sigsuspend(lwp* l, const ultrix_sys_sigsuspend_args& args, syscall_result& result)
{
    return compat_13_sys_sigsuspend(l, {args.mask}, result);
}

// Terminal hang-up, file-system export and system settings are accepted and ignored.
int ultrix_sys_vhangup(lwp*, const ultrix_sys_vhangup_args&, syscall_result&) { return 0; }
int ultrix_sys_exportfs(lwp*, const ultrix_sys_exportfs_args&, syscall_result&) { return 0; }

int ultrix_sys_setsysinfo(lwp*, const ultrix_sys_setsysinfo_args&, syscall_result& result)
{
    result = 0;
    return 0;
}

int ultrix_sys_waitpid(lwp* l, const ultrix_sys_waitpid_args& args, syscall_result& result)
{
    // waitpid has no place for usage, and the null pointer keeps compat_50_sys_wait4 from asking
    // for it.
    return compat_50_sys_wait4(l, {args.pid, args.status, args.options, nullptr}, result);
}

int ultrix_sys_wait3(lwp* l, const ultrix_sys_wait3_args& args, syscall_result& result)
{
    return compat_50_sys_wait4(l, {WAIT_ANY, args.status, args.options, args.usage}, result);
}

// Group 0 is how these programs leave their terminal.
int ultrix_sys_setpgrp(lwp* l, const ultrix_sys_setpgrp_args& args, syscall_result& result)
{
    // Only a caller that names itself, by 0 or by its own pid, gets a new session, which has no
    // controlling terminal. Group 0 for another process goes to sys_setpgid like any other group.
    if (args.pgid == 0 && (args.pid == 0 || args.pid == l->process->pid))
        return sys_setsid(l, {}, result);
    return sys_setpgid(l, {args.pid, args.pgid}, result);
}

int ultrix_sys_sigvec(lwp* l, const ultrix_sys_sigvec_args& args, syscall_result&)
{
    optional_old<struct sigaction> action;
    struct sigaction old_action;
    TRY(action.fetch(args.vector));
    // ULTRIX_SV_OLDSIG has no native counterpart and is removed. The interrupt bit is flipped
    // because the old flags set it to have calls interrupted and the native flags use it in the
    // opposite sense.
    if (struct sigaction* given = action.get())
        given->sa_flags = (given->sa_flags & ~ULTRIX_SV_OLDSIG) ^ SV_INTERRUPT;
    TRY(sigaction1(l, args.signo, action.get(), &old_action, 0, SIGTRAMP_KERNEL));
    // The same flip in the other direction; the mask then hides native flags that the old record
    // does not know.
    old_action.sa_flags = (old_action.sa_flags ^ SV_INTERRUPT) & (SA_ONSTACK | SV_INTERRUPT);
    return copyout_old_if_wanted(old_action, args.old_vector);
}

int ultrix_sys_sigpending(lwp* l, const ultrix_sys_sigpending_args& args, syscall_result&)
{
    sigset_t set;
    sigpending1(l, &set);
    uint32_t mask;
    native_sigset_to_sigset13(&set, &mask);
    return copyout(mask, args.mask);
}

// Memory

int ultrix_sys_mmap(lwp* l, const ultrix_sys_mmap_args& args, syscall_result& result)
{
    // A mapping without ULTRIX_MAP_NEW is refused, as is any unknown protection bit. The flag is
    // then taken out below, since sys_mmap does not share it.
    if ((args.prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) || !(args.flags & ULTRIX_MAP_NEW))
        return EINVAL;
    return sys_mmap(
        l,
        {args.addr, args.length, int(args.prot), int(args.flags & ~ULTRIX_MAP_NEW), args.fd, args.position},
        result);
}

int ultrix_sys_shmsys(lwp* l, const ultrix_sys_shmsys_args& args, syscall_result& result)
{
    // Flag bits outside this set are dropped before sys_shmget sees them.
    constexpr int GET_FLAGS = IPC_CREAT | IPC_EXCL | IPC_NOWAIT | ACCESSPERMS;
    const auto pointer = [](int word) { return user_ptr<void>(vaddr_t(word)); };
    if (!kern_has_sysvshm)
        return ENOSYS;

    // The three words change meaning with the operation: for attaching they are identifier,
    // address and flags, for creating they are key, size and flags. The pointer helper is
    // therefore applied only where a word is an address.
    switch (args.operation) {
    case ULTRIX_SHMAT:
        return sys_shmat(l, {args.first, pointer(args.second), args.third}, result);
    case ULTRIX_SHMCTL:
        return compat_14_sys_shmctl(l, {args.first, args.second, pointer(args.third).cast<shmid_ds14>()},
                                    result);
    case ULTRIX_SHMDT:
        return sys_shmdt(l, {pointer(args.first)}, result);
    case ULTRIX_SHMGET:
        return sys_shmget(l, {args.first, size_t(args.second), args.third & GET_FLAGS}, result);
    default:
        return EINVAL;
    }
}

int ultrix_sys_cacheflush(lwp* l, const ultrix_sys_cacheflush_args& args, syscall_result&)
{
    return mips_user_cacheflush(l->process, args.address, args.length, args.which);
}

int ultrix_sys_cachectl(lwp* l, const ultrix_sys_cachectl_args& args, syscall_result&)
{
    return mips_user_cachectl(l->process, args.address, args.length, args.control);
}

// The system

int ultrix_sys_uname(lwp*, const ultrix_sys_uname_args& args, syscall_result&)
{
    // "Zorvik 10.0 (NAME) #0: date" becomes "NAME#0".
    const char *configuration = strchr(kernel_version(), '(') + 1, *build = strchr(configuration, '#');
    // The whole record is copied out, so it is cleared first; otherwise the bytes after each
    // string would carry old stack contents to the program.
    ultrix_utsname names = {};
    // The parse relies on the version string having its parentheses, '#' and ':' in this order. A
    // name too long for the field is cut by snprintf.
    snprintf(names.version, sizeof(names.version), "%.*s%.*s", strchr(configuration, ')') - configuration,
             configuration, strchr(build, ':') - build, build);
    strlcpy(names.sysname, ostype, sizeof(names.sysname));
    strlcpy(names.nodename, hostname, sizeof(names.nodename));
    strlcpy(names.release, osrelease, sizeof(names.release));
    strlcpy(names.machine, MACHINE, sizeof(names.machine));
    return copyout(names, args.names);
}

// The result counts the items given. The only one known is the program's environment: not System V's.
int ultrix_sys_getsysinfo(lwp*, const ultrix_sys_getsysinfo_args& args, syscall_result& result)
{
    // An unknown operation succeeds without counting an item or touching the buffer.
    if (args.operation != ULTRIX_GSI_PROG_ENV)
        return 0;
    result = 1;
    // The answer is a 16-bit zero, so a buffer of one byte is refused and one of two is enough.
    return args.size < sizeof(uint16_t) ? EINVAL : copyout(0, args.buffer);
}
