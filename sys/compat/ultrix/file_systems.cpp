// Mounts, as Ultrix programs make and see them.
#include "abi/in.h"
#include "abi/nfs.h"
#include "abi/socket.h"
#include "abi/ufs.h"
#include "abi/ultrix.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/vfs/syscalls.h"
#include "lib/string.h"
#include "syscalls/ultrix.h"

// The initialiser zeroes each member it does not name, so a member not set below reaches the
// program as 0.
static int ultrixstatfs(const struct statvfs& status, user_ptr<ultrix_statfs> to)
{
    ultrix_statfs record = {.f_fsid = status.f_fsidx};
    // statvfs counts blocks in units of f_frsize, not f_bsize, and the program multiplies by this
    // field. With fragments of 1024 bytes and blocks of 8192, an f_blocks of 1000 means 1,024,000
    // bytes.
    record.f_bsize = status.f_frsize;
    record.f_blocks = status.f_blocks;
    record.f_bfree = status.f_bfree;
    record.f_bavail = status.f_bavail;
    record.f_files = status.f_files;
    record.f_ffree = status.f_ffree;
    return copyout(record, to);
}

int ultrix_sys_statfs(lwp* l, const ultrix_sys_statfs_args& args, syscall_result&)
{
    // The record is large for a kernel stack, so it is allocated; the pointer frees it on each way
    // out, the early return of TRY included.
    const kmem_ptr<struct statvfs> status;
    TRY(do_sys_pstatvfs(l, args.path, ST_WAIT, status.get()));
    return ultrixstatfs(*status, args.buffer);
}

int ultrix_sys_fstatfs(lwp* l, const ultrix_sys_fstatfs_args& args, syscall_result&)
{
    const kmem_ptr<struct statvfs> status;
    TRY(do_sys_fstatvfs(l, args.fd, ST_WAIT, status.get()));
    return ultrixstatfs(*status, args.buffer);
}

// Fills the program's record with zeros whatever device it asks about; the one error it can give
// is that of the copy.
int ultrix_sys_ustat(lwp*, const ultrix_sys_ustat_args& args, syscall_result&)
{
    return copyout({}, args.buffer);
}

int ultrix_sys_quotactl(lwp*, const ultrix_sys_quotactl_args&, syscall_result&) { return EINVAL; }

static int copyout_mount(const struct statvfs& status, user_ptr<ultrix_mount_info> to)
{
    const kmem_ptr<ultrix_mount_info> record;
    record->flags = status.f_flag;
    record->max_transfer = status.f_bsize;
    record->best_transfer = status.f_iosize;
    record->block_size = status.f_frsize;
    // Ultrix programs are told of just two types here, so whatever is not "ffs" counts as NFS, a
    // tmpfs mount for instance.
    record->type = strcmp(status.f_fstypename, "ffs") == 0 ? ULTRIX_FS_UFS : ULTRIX_FS_NFS;
    record->files = status.f_files;
    record->free_files = status.f_ffree;
    record->blocks = status.f_blocks;
    record->available_blocks = status.f_bavail;
    // Both names are cut to the size of their Ultrix fields and still end in a null byte.
    strlcpy(record->device_name, status.f_mntfromname, sizeof(record->device_name));
    strlcpy(record->mount_point, status.f_mntonname, sizeof(record->mount_point));
    return copyout(*record, to);
}

// Asked by path, it gives the one mount whose mount point equals the path; otherwise it gives as
// many mounts as fit, after passing over the first `skip`. The result is the number of records
// written, and a path that matches nothing gives 0 rather than an error.
int ultrix_sys_getmnt(lwp* l, const ultrix_sys_getmnt_args& args, syscall_result& result)
{
    const bool by_path = args.mode == ULTRIX_NOSTAT_ONE || args.mode == ULTRIX_STAT_ONE;
    const int wait = args.mode == ULTRIX_NOSTAT_ONE || args.mode == ULTRIX_NOSTAT_MANY ? ST_NOWAIT : ST_WAIT;
    // The division drops a partial record. A buffer smaller than one record leaves no room, so the
    // loop ends before its first mount.
    const size_t room = by_path ? 1 : args.size / sizeof(ultrix_mount_info);
    path_buffer path;
    int skip = 0;
    TRY(by_path ? copyinstr(args.path, path, MAXPATHLEN, nullptr) : copyin(args.start, &skip));

    const kmem_ptr<struct statvfs> status;
    size_t count = 0;
    // The room is tested before the next mount is taken. With five mounts, a start of 2 and room
    // for 3, the first two are passed over, the other three are written and the result is 3. A
    // mount whose status cannot be had is left out and uses no room.
    for (mount_iterator mounts; mount* mp = count < room ? mounts.next() : nullptr;) {
        if (skip > 0)
            --skip;
        else if (dostatvfs(mp, status.get(), l, wait, false) == 0 &&
                 (!by_path || strcmp(status->f_mntonname, path) == 0))
            TRY(copyout_mount(*status, args.buffer + count++));
    }
    result = count;
    return 0;
}

// An NFS mount goes on the special name; the server's name comes with the arguments.
static int mount_nfs(lwp* l, const ultrix_sys_mount_args& args, uint32_t flags, syscall_result& result)
{
    static constexpr size_t ULTRIX_ADDRESS_LENGTH = 16;
    static constexpr int32_t ULTRIX_NFS_FLAGS = NFSARG_NOCONN | NFSARG_RESVPORT;
    ultrix_nfs_args given;
    TRY(copyin(args.data, &given, sizeof given));
    nfs_args native{};
    native.version = NFS_ARGSVERSION;
    native.address = reinterpret_cast<const sockaddr*>(given.address);
    native.address_length = ULTRIX_ADDRESS_LENGTH;
    native.socket_type = SOCK_DGRAM;
    native.protocol = IPPROTO_UDP;
    native.file_handle = given.file_handle;
    native.file_handle_size = NFSX_V2FH;
    native.flags = ULTRIX_NFS_FLAGS;
    native.asked_write_size = given.write_size;
    native.asked_read_size = given.read_size;
    native.asked_timeout = given.timeout;
    native.asked_retransmits = given.retransmits;
    native.host_name = given.host_name;
    // `native` was built in kernel memory, hence UIO_SYSSPACE: do_sys_mount() must not fetch it
    // from the program.
    return do_sys_mount(l, MOUNT_NFS, args.special, flags, &native, UIO_SYSSPACE, sizeof native,
                        &result.first);
}

int ultrix_sys_mount(lwp* l, const ultrix_sys_mount_args& args, syscall_result& result)
{
    // NFS branches off before the path is read, because its mount point is args.special.
    if (args.type == ULTRIX_FS_NFS)
        return mount_nfs(l, args, args.read_only ? MNT_RDONLY : 0, result);
    if (args.type != ULTRIX_FS_UFS)
        return EINVAL;

    // The root is mounted already, so they can only mean an update.
    path_buffer path;
    uint32_t flags = args.read_only ? MNT_RDONLY : 0;
    TRY(copyinstr(args.path, path, MAXPATHLEN, nullptr));
    if (strcmp(path, "/") == 0) {
        flags |= MNT_UPDATE;
        printf("COMPAT_ULTRIX: mount with MNT_UPDATE on %s\n", "/");
    }
    // Only the device name is given; the other members are zeroed.
    ufs_args data = {args.special.for_user()};
    return do_sys_mount(l, "ffs", args.path, flags, &data, UIO_SYSSPACE, sizeof(data), &result.first);
}
