// Four generations of the file status record, and two of the file system's.
#include "abi/compat_files.h"
#include "compat/convert.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/syscalls.h"
#include "lib/string.h"
#include "syscalls/vfs_syscalls_12.h"
#include "syscalls/vfs_syscalls_20.h"
#include "syscalls/vfs_syscalls_30.h"
#include "syscalls/vfs_syscalls_43.h"
#include "syscalls/vfs_syscalls_50.h"
#include "syscalls/vfs_syscalls_90.h"

// Files

static void truncate_fields(const struct stat& status, auto* old)
{
    old->st_dev = status.st_dev;
    old->st_ino = status.st_ino;
    old->st_mode = status.st_mode;
    old->st_nlink = status.st_nlink;
    old->st_uid = status.st_uid;
    old->st_gid = status.st_gid;
    old->st_rdev = status.st_rdev;
    old->st_size = status.st_size;
    old->st_blocks = status.st_blocks;
    old->st_blksize = status.st_blksize;
    old->st_flags = status.st_flags;
    old->st_gen = status.st_gen;
    narrow(status.st_atim, &old->st_atim);
    narrow(status.st_mtim, &old->st_mtim);
    narrow(status.st_ctim, &old->st_ctim);
    // A record type without a birth time drops this step at compile time, so one template serves
    // both kinds.
    if constexpr (requires { old->st_birthtim; })
        narrow(status.st_birthtim, &old->st_birthtim);
}

// Corrects only seconds that are too large for 32 bits and leaves the rest alone, so the record
// must already hold the narrowed time. A tv_sec of 2147483648 becomes 2147483647, while tv_nsec
// keeps what truncate_fields stored.
static void cvttimespec(const timespec& time, timespec50* old)
{
    // Shared by all processes and by the three times of a record, so a file with a late date does
    // not fill the log with a line for each stat call.
    static bool reported;
    if (time.tv_sec <= INT32_MAX)
        return;
    if (!std::exchange(reported, true))
        printf("%s[%s:%d]: time_t does not fit\n", __func__, curproc()->comm, curlwp->lid);
    old->tv_sec = INT32_MAX;
}

static void narrow(const struct stat& status, stat43* old)
{
    // This must come first: it writes the size and the times too, and would overwrite the marker
    // and the limited times set below.
    truncate_fields(status, old);
    // A size of 4294967295 is still stored as it is. From 4294967296 on the program gets the
    // marker, because the low bits alone could pass for the size of a small file.
    if (status.st_size > UINT32_MAX)
        old->st_size = STAT43_SIZE_TOO_LARGE;
    cvttimespec(status.st_atim, &old->st_atim);
    cvttimespec(status.st_mtim, &old->st_mtim);
    cvttimespec(status.st_ctim, &old->st_ctim);
}

static void narrow(const struct stat& status, stat12* old)
{
    truncate_fields(status, old);
    // The link count is held at 32767 instead of being cut: 65536 links cut to 16 bits would read
    // as 0.
    old->st_nlink = min<uint32_t>(status.st_nlink, INT16_MAX);
}

static void narrow(const struct stat& status, stat13* old) { truncate_fields(status, old); }
static void narrow(const struct stat& status, stat30* old) { truncate_fields(status, old); }

// Serves the stat and lstat calls of all four generations, which differ only in the types of their
// arguments: the type of args.buffer says which old record is wanted. When the lookup fails, TRY
// returns its error before anything is copied to the caller.
static int stat_path(const auto& args, uint32_t lookup_flags)
{
    struct stat status;
    TRY(do_sys_stat(args.path, lookup_flags, &status));
    return copyout_old(status, args.buffer);
}

static int stat_descriptor(const auto& args)
{
    struct stat status;
    TRY(do_sys_fstat(args.fd, &status));
    return copyout_old(status, args.buffer);
}

// The size is a parameter because two of the three callers have none in their arguments: their
// handles are a fixed fhandle30. Only compat_50_sys___fhstat40 passes on a size that the program
// gave.
static int stat_handle(lwp* l, const auto& args, size_t handle_size)
{
    struct stat status;
    TRY(do_fhstat(l, args.handle, handle_size, &status));
    return copyout_old(status, args.buffer);
}

// Defines the three calls of one generation. The argument types come from pasting _args to the
// call names, so a name must match its generated argument record exactly. Flags of 0 make lstat
// report a symbolic link itself, where NF_FOLLOWLAST goes on to its target.
#define OLD_STAT_CALLS(stat, lstat, fstat)                                                                   \
    int stat(lwp*, const stat##_args& args, syscall_result&) { return stat_path(args, NF_FOLLOWLAST); }      \
    int lstat(lwp*, const lstat##_args& args, syscall_result&) { return stat_path(args, 0); }                \
    int fstat(lwp*, const fstat##_args& args, syscall_result&) { return stat_descriptor(args); }

OLD_STAT_CALLS(compat_43_sys_stat, compat_43_sys_lstat, compat_43_sys_fstat)
OLD_STAT_CALLS(compat_12_sys_stat, compat_12_sys_lstat, compat_12_sys_fstat)
OLD_STAT_CALLS(compat_30_sys___stat13, compat_30_sys___lstat13, compat_30_sys___fstat13)
OLD_STAT_CALLS(compat_50_sys___stat30, compat_50_sys___lstat30, compat_50_sys___fstat30)

int compat_30_sys_fhstat(lwp* l, const compat_30_sys_fhstat_args& args, syscall_result&)
{
    return stat_handle(l, args, sizeof(fhandle30));
}

int compat_30_sys___fhstat30(lwp* l, const compat_30_sys___fhstat30_args& args, syscall_result&)
{
    return stat_handle(l, args, sizeof(fhandle30));
}

int compat_50_sys___fhstat40(lwp* l, const compat_50_sys___fhstat40_args& args, syscall_result&)
{
    return stat_handle(l, args, args.size);
}

// File systems

static int32_t clamped(uint64_t count) { return min<uint64_t>(count, INT32_MAX); }

// The number is the position in mountcompatnames, the same number that sysctl_vfs_generic_conf
// takes, so an entry that moves changes what old programs see. Null entries are skipped before
// strcmp can read them. A type that is not in the table gets 0.
static int16_t old_type_number(const char* name)
{
    for (size_t number = 0; number < countof(mountcompatnames); ++number) {
        if (mountcompatnames[number] && strcmp(mountcompatnames[number], name) == 0)
            return number;
    }
    return 0;
}

static void narrow(const struct statvfs& status, statfs12* old)
{
    old->f_type = old_type_number(status.f_fstypename);
    old->f_short_flags = old->f_flags = status.f_flag;
    // The block counts of a statvfs are in units of f_frsize, so that is the block size an old
    // program must multiply them by. Counts above 2147483647 stay at that limit and do not turn
    // negative.
    old->f_bsize = clamped(status.f_frsize);
    old->f_iosize = clamped(status.f_iosize);
    old->f_blocks = clamped(status.f_blocks);
    old->f_bfree = clamped(status.f_bfree);
    // The counts are unsigned, so the smaller is subtracted from the larger and the sign is put on
    // afterwards. With 100 blocks free and 150 reserved the result is -50, which tells the program
    // that ordinary users are already into the reserve. The limit of clamped also keeps the
    // negation within 32 bits.
    old->f_bavail = status.f_bfree >= status.f_bresvd ? clamped(status.f_bfree - status.f_bresvd)
                                                      : -clamped(status.f_bresvd - status.f_bfree);
    old->f_files = clamped(status.f_files);
    old->f_ffree = clamped(status.f_ffree);
    old->f_fsid = status.f_fsidx;
    old->f_owner = status.f_owner;
    old->f_syncwrites = clamped(status.f_syncwrites);
    old->f_asyncwrites = clamped(status.f_asyncwrites);
    strncpy(old->f_fstypename, status.f_fstypename, sizeof(old->f_fstypename));
    strncpy(old->f_mntonname, status.f_mntonname, sizeof(old->f_mntonname));
    strncpy(old->f_mntfromname, status.f_mntfromname, sizeof(old->f_mntfromname));
}

static void narrow(const struct statvfs& status, statvfs90* old)
{
    // The copy below takes everything up to the spare words in one piece, which works only while
    // both records are laid out alike that far. The names are copied one by one because they lie
    // beyond that point.
    static_assert(offsetof(statvfs90, f_spare) == offsetof(statvfs, f_pad));
    memcpy(old, &status, offsetof(statvfs90, f_spare));
    strlcpy(old->f_fstypename, status.f_fstypename, sizeof(old->f_fstypename));
    strlcpy(old->f_mntonname, status.f_mntonname, sizeof(old->f_mntonname));
    strlcpy(old->f_mntfromname, status.f_mntfromname, sizeof(old->f_mntfromname));
}

// These records are too large for the stack.
template <typename Old>
static int copyout_statvfs(const void* status, user_ptr<void> to, size_t = sizeof(Old))
{
    // The status comes as const void* and the size goes unused because list_mounts hands this
    // function to do_sys_getvfsstat as a callback. What is written is one Old record, whatever
    // size is passed.
    const kmem_ptr<Old> old;
    narrow(*static_cast<const struct statvfs*>(status), old.get());
    return copyout(old.get(), to, sizeof(Old));
}

// The common path of the calls that report one file system: query fills a current record, and
// copyout_statvfs converts it to Old and copies it out. Old is deduced from the type of the user's
// buffer, so the argument record of a call picks its format.
template <typename Old>
static int answer_statvfs(user_ptr<Old> to, auto query)
{
    const kmem_ptr<struct statvfs> status;
    TRY(query(status.get()));
    return copyout_statvfs<Old>(status.get(), to);
}

// The number of mounts goes back through result.first, the return value of the call. The walk over
// the mounts is left to do_sys_getvfsstat, which gets the converter and the size of one old record
// to step through the buffer.
template <typename Old>
static int list_mounts(lwp* l, user_ptr<Old> buffer, size_t size, int flags, syscall_result& result)
{
    return do_sys_getvfsstat(l, buffer, size, flags, copyout_statvfs<Old>, sizeof(Old), &result.first);
}

int compat_20_sys_statfs(lwp* l, const compat_20_sys_statfs_args& args, syscall_result&)
{
    // This generation has no flags argument, so ST_WAIT stands in for one here and in the two
    // calls that follow.
    return answer_statvfs(args.buffer,
                          [&](statvfs* to) { return do_sys_pstatvfs(l, args.path, ST_WAIT, to); });
}

int compat_20_sys_fstatfs(lwp* l, const compat_20_sys_fstatfs_args& args, syscall_result&)
{
    return answer_statvfs(args.buffer, [&](statvfs* to) { return do_sys_fstatvfs(l, args.fd, ST_WAIT, to); });
}

int compat_20_sys_fhstatfs(lwp* l, const compat_20_sys_fhstatfs_args& args, syscall_result&)
{
    return answer_statvfs(args.buffer, [&](statvfs* to) {
        return do_fhstatvfs(l, args.handle, sizeof(fhandle30), to, ST_WAIT);
    });
}

int compat_20_sys_getfsstat(lwp* l, const compat_20_sys_getfsstat_args& args, syscall_result& result)
{
    return list_mounts(l, args.buffer, args.size, args.flags, result);
}

int compat_30_sys_fhstatvfs1(lwp* l, const compat_30_sys_fhstatvfs1_args& args, syscall_result& result)
{
    // Differs from the later call only in the handle, whose size was fixed, so it supplies that
    // size and shares the rest.
    return compat_90_sys_fhstatvfs1(l, {args.handle, sizeof(fhandle30), args.buffer, args.flags}, result);
}

int compat_90_sys_statvfs1(lwp* l, const compat_90_sys_statvfs1_args& args, syscall_result&)
{
    return answer_statvfs(args.buffer,
                          [&](statvfs* to) { return do_sys_pstatvfs(l, args.path, args.flags, to); });
}

int compat_90_sys_fstatvfs1(lwp* l, const compat_90_sys_fstatvfs1_args& args, syscall_result&)
{
    return answer_statvfs(args.buffer,
                          [&](statvfs* to) { return do_sys_fstatvfs(l, args.fd, args.flags, to); });
}

int compat_90_sys_fhstatvfs1(lwp* l, const compat_90_sys_fhstatvfs1_args& args, syscall_result&)
{
    return answer_statvfs(
        args.buffer, [&](statvfs* to) { return do_fhstatvfs(l, args.handle, args.size, to, args.flags); });
}

int compat_90_sys_getvfsstat(lwp* l, const compat_90_sys_getvfsstat_args& args, syscall_result& result)
{
    return list_mounts(l, args.buffer, args.size, args.flags, result);
}

// File-system types by number

static int sysctl_vfs_generic_conf(const sysctl_request& rq)
{
    // Exactly one name component must remain: the type number.
    if (rq.namelen != 1)
        return ENOTDIR;
    // As an unsigned number a negative request becomes very large, so the single comparison below
    // rejects both ends of the range. A null entry in the table ends in EOPNOTSUPP, as does a type
    // the kernel does not have at the moment.
    const unsigned number = rq.name[0];
    const char* name = number < countof(mountcompatnames) ? mountcompatnames[number] : nullptr;
    vfsops* type = name ? vfs_getopsbyname(name) : nullptr;
    if (!type)
        return EOPNOTSUPP;

    vfsconf record = {.type = int32_t(number), .refcount = type->refcount};
    strlcpy(record.name, type->name, sizeof(record.name));
    // Kernel addresses go only to a process that may see them; for others both fields keep the
    // zeros from the initializer.
    if (get_expose_address(curproc())) {
        record.operations = reinterpret_cast<uintptr_t>(type);
        record.mountroot = reinterpret_cast<uintptr_t>(type->mountroot);
    }
    // The reference from vfs_getopsbyname keeps the type in place while its fields are read, so it
    // is dropped only after the last of them is in the record.
    vfs_delref(type);

    // The type number has been used up here. The copy with an empty name makes sysctl_exchange
    // treat the request as one for the record itself.
    sysctl_request whole = rq;
    whole.namelen = 0;
    return sysctl_exchange(whole, &record);
}

SYSCTL_SETUP(compat_sysctl_vfs)
{
    const sysctl_dir generic =
        sysctl_dir(log, {CTL_VFS}).node("generic", "Non-specific vfs related information", {VFS_GENERIC});
    generic.constant("maxtypenum", "Highest valid filesystem type number", int(countof(mountcompatnames)),
                     {VFS_MAXTYPENUM});
    generic.leaf(SYSCTL_TYPE_STRUCT, "conf", "Filesystem configuration information", nullptr, sizeof(vfsconf),
                 {.number = VFS_CONF, .handler = sysctl_vfs_generic_conf});
}
