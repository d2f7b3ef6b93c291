// File calls whose arguments have since grown, and the old ways of reading a directory and of setting quotas.
#include "abi/compat_files.h"
#include "abi/dirent.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/syscalls.h"
#include "lib/string.h"
#include "syscalls/vfs_io.h"
#include "syscalls/vfs_open.h"
#include "syscalls/vfs_syscalls_12.h"
#include "syscalls/vfs_syscalls_30.h"
#include "syscalls/vfs_syscalls_40.h"
#include "syscalls/vfs_syscalls_43.h"
#include "syscalls/vfs_syscalls_50.h"
#include "syscalls/vfs_syscalls_50_quota.h"
#include "ufs/ufs/quota.h"

// Serves system calls of earlier releases by converting their arguments and records and handing
// the work to the current routines. The simplest only rearrange arguments; those with times, file
// handles or quota records convert the old layout around the shared call. Directory reading has
// more code of its own: read_directory locks the directory and repeats read_some, which has the
// file system fill a kernel buffer and passes the entries to take, which narrows them and copies
// them out. The open file's offset moves only once that has succeeded, so an error on the way
// leaves the position where it was.
int compat_43_sys_creat(lwp* l, const compat_43_sys_creat_args& args, syscall_result& result)
{
    return sys_open(l, {args.path, O_WRONLY | O_CREAT | O_TRUNC, args.mode}, result);
}

int compat_43_sys_lseek(lwp* l, const compat_43_sys_lseek_args& args, syscall_result& result)
{
    // The current call fills a result of its own, so the caller's is set only on success and gets
    // just the first value.
    syscall_result offset;
    TRY(sys_lseek(l, {args.fd, args.offset, args.whence}, offset));
    result = offset.first;
    return 0;
}

int compat_43_sys_truncate(lwp* l, const compat_43_sys_truncate_args& args, syscall_result& result)
{
    return sys_truncate(l, {args.path, args.length}, result);
}

int compat_43_sys_ftruncate(lwp* l, const compat_43_sys_ftruncate_args& args, syscall_result& result)
{
    return sys_ftruncate(l, {args.fd, args.length}, result);
}

// Without a length, the file system takes its argument record as it was then.
int compat_40_sys_mount(lwp* l, const compat_40_sys_mount_args& args, syscall_result& result)
{
    return do_sys_mount(l, args.type, args.path, args.flags, args.data.for_user(), UIO_USERSPACE, 0,
                        &result.first);
}

int compat_50_sys_mknod(lwp* l, const compat_50_sys_mknod_args& args, syscall_result&)
{
    return do_sys_mknod(l, args.path, args.mode, args.dev);
}

int compat_50_sys_lfs_segwait(lwp* l, const compat_50_sys_lfs_segwait_args& args, syscall_result&)
{
    // A missing time-out is passed on as null, which keeps it distinct from a time-out of zero.
    // Without the LFS hook either path gives ENOSYS.
    if (!args.timeout)
        return lfs_segwait_hook.call_or(ENOSYS, l, user_ptr<const fsid_t>(args.file_system.address()),
                                        nullptr);
    timeval50 old;
    TRY(copyin(args.timeout, &old));
    const timeval timeout = widen(old);
    return lfs_segwait_hook.call_or(ENOSYS, l, user_ptr<const fsid_t>(args.file_system.address()), &timeout);
}

// Handles

int compat_30_sys_getfh(lwp* l, const compat_30_sys_getfh_args& args, syscall_result&)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_FILE_HANDLE));
    fhandle30 handle;
    size_t size = sizeof(handle);
    const int error = with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW | NF_LOCKRESULT, [&](vnode* vp) {
        return vfs_composefh(vp, reinterpret_cast<fhandle*>(&handle), &size);
    });
    // The size is checked before the error: a file system whose handles have another size gives
    // EINVAL, whatever composing returned. A failed path lookup leaves the size alone, so its own
    // error comes through.
    TRY(size == sizeof(handle) ? error : EINVAL);
    return copyout(handle, args.handle);
}

int compat_30_sys_fhopen(lwp* l, const compat_30_sys_fhopen_args& args, syscall_result& result)
{
    return dofhopen(l, args.handle, sizeof(fhandle30), args.flags, &result.first);
}

// Times

static int set_times(lwp* l, vnode* vp, either_string path, uint32_t lookup_flags,
                     user_ptr<const timeval50> given)
{
    // Both times are copied in before anything is changed. With a null pointer the loop does not
    // run and null is passed on, which asks for the current time, as utimes does.
    timeval times[2];
    for (int i = 0; given && i < 2; ++i)
        TRY(copyin_old(given + i, &times[i]));
    return do_sys_utimes(l, vp, path, lookup_flags, given ? times : nullptr);
}

int compat_50_sys_utimes(lwp* l, const compat_50_sys_utimes_args& args, syscall_result&)
{
    return set_times(l, nullptr, args.path, NF_FOLLOWLAST, args.times);
}

int compat_50_sys_lutimes(lwp* l, const compat_50_sys_lutimes_args& args, syscall_result&)
{
    return set_times(l, nullptr, args.path, 0, args.times);
}

int compat_50_sys_futimes(lwp* l, const compat_50_sys_futimes_args& args, syscall_result&)
{
    // The vnode comes from the descriptor, so the path is only a placeholder.
    return with_fd_vnode(args.fd, [&](vnode* vp) { return set_times(l, vp, "", 0, args.times); });
}

// Directories

template <typename Old>
static void narrow_entry(const dirent* entry, Old* old)
{
    // Zeroing ends the name with a null and keeps stale kernel memory out of the padding, which is
    // copied to the user along with the rest.
    zero(*old);
    old->d_fileno = entry->d_fileno;
    old->d_namlen = min<size_t>(entry->d_namlen, OLD_MAXNAMLEN);
    // The record is only as long as its name needs, plus the null, rounded up to the alignment. If
    // d_name were at offset 8 and the alignment 4, a name of 5 letters would take 8 + 5 + 1 = 14,
    // rounded up to 16.
    old->d_reclen = roundup2(offsetof(Old, d_name) + old->d_namlen + 1, alignof(Old));
    if constexpr (requires { old->d_type; })
        old->d_type = entry->d_type;
    memcpy(old->d_name, entry->d_name, old->d_namlen);
}

namespace {

enum class directory_call { getdirentries, getdents };

// One call's progress. The directory is locked throughout.
template <typename Old>
struct old_directory_read {
    const directory_call call;
    file* const fp;
    user_ptr<void> to;
    size_t room;
    off_t offset; // of the first entry that has not been dealt with
    size_t copied = 0;
    bool finished = false;

    // Deals with one entry, where next_offset is the position just after it. The offset moves only
    // when the entry has been copied or skipped, so an entry that does not fit is the first one
    // the next call sees.
    int take(const dirent* entry, off_t next_offset)
    {
        // The error ends the whole call, even if earlier entries have been copied out. The cast
        // makes a negative offset fail the test as well.
        if (call == directory_call::getdents && uint64_t(next_offset) > UINT32_MAX) {
            compat_offseterr(fp->data_as<vnode>(), "zorvik30_getdents");
            return EINVAL;
        }
        // An entry with file number 0 is an unused slot. getdirentries steps over it, while
        // getdents hands it on.
        if (entry->d_fileno != 0 || call == directory_call::getdents) {
            Old old;
            narrow_entry(entry, &old);
            // The subtraction cannot wrap, since copied never exceeds room. If even the first
            // entry does not fit, the call ends with a result of 0.
            if ((finished = old.d_reclen > room - copied))
                return 0;
            TRY(copyout(&old, to + copied, old.d_reclen));
            copied += old.d_reclen;
        }
        offset = next_offset;
        return 0;
    }

    int read_some(const kmem_buffer& buffer)
    {
        single_uio transfer(UIO_READ, buffer.data(), buffer.size());
        transfer.offset = offset;
        off_t* cookies = nullptr;
        int cookie_count = 0, at_end;
        TRY(VOP_READDIR(fp->data_as<vnode>(), &transfer, fp->cred, &at_end, &cookies, &cookie_count));
        // The cookie array is this function's to free, and the guard does so on each return below.
        scope_exit free_cookies([&] {
            if (cookies)
                kern_free(cookies);
        });

        const size_t length = buffer.size() - transfer.resid;
        // An empty transfer is taken as the end of the directory; at_end is not consulted.
        finished = length == 0;
        for (size_t at = 0, index = 0; at < length && !finished; ++index) {
            const auto* entry = reinterpret_cast<const dirent*>(buffer.data() + at);
            // A zero length would keep the loop in place for ever, and one past the transfer would
            // lead outside the data read. The test also moves at to the following entry, so it
            // must come after entry has been set.
            if (entry->d_reclen == 0 || entry->d_reclen % alignof(dirent) != 0 ||
                (at += entry->d_reclen) > length)
                return EIO;
            // A file system may give fewer cookies than entries: the rest is read again from the last one.
            if (cookies && index >= size_t(cookie_count)) {
                // With no cookie even for the first entry the offset could not move, and reading
                // again would repeat for ever.
                finished = index == 0;
                break;
            }
            // Without cookies, offsets count bytes: an entry of 32 bytes at offset 512 puts the
            // next one at 544.
            TRY(take(entry, cookies ? cookies[index] : offset + entry->d_reclen));
        }
        return 0;
    }
};

} // namespace

template <typename Old>
static int read_directory(directory_call call, const auto& args, syscall_result& result, off_t* start)
{
    return with_open_vnode(args.fd, [&](vnode* vp, file* fp) {
        if (!(fp->flags & FREAD))
            return EBADF;
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        if (vp->type != VDIR)
            return call == directory_call::getdents ? EINVAL : ENOTDIR;
        vattr attributes;
        TRY(VOP_GETATTR(vp, &attributes, fp->cred));

        // At least a block of the file system, whose size a server in user space may give: bounded as well.
        const kmem_buffer buffer(
            min<size_t>(max<size_t>(min<size_t>(args.count, MAXBSIZE), attributes.blocksize), MAXBSIZE));
        // The offset before the read also goes to the caller, as getdirentries reports it.
        old_directory_read<Old> read = {call, fp, args.buffer, args.count, *start = fp->offset};
        // A buffer holding only unused slots copies nothing. Returning then would give 0, which a
        // program takes for the end of the directory, so reading goes on until something is copied
        // or the read is finished.
        while (read.copied == 0 && !read.finished)
            TRY(read.read_some(buffer));

        mutex_guard held(fp->lock);
        fp->offset = read.offset;
        result = read.copied;
        return 0;
    });
}

template <typename Old>
static int getdirentries(const auto& args, syscall_result& result)
{
    off_t start;
    TRY(read_directory<Old>(directory_call::getdirentries, args, result, &start));
    // The starting position is reported in 32 bits. This comes after the file's offset has moved,
    // so a bad base pointer fails the call without taking the move back.
    return copyout(int32_t(start), args.base);
}

int compat_43_sys_getdirentries(lwp*, const compat_43_sys_getdirentries_args& args, syscall_result& result)
{
    return getdirentries<dirent43>(args, result);
}

int compat_12_sys_getdirentries(lwp*, const compat_12_sys_getdirentries_args& args, syscall_result& result)
{
    return getdirentries<dirent12>(args, result);
}

int compat_30_sys_getdents(lwp*, const compat_30_sys_getdents_args& args, syscall_result& result)
{
    off_t start;
    // getdents has no argument for the starting position, so it is dropped.
    return read_directory<dirent12>(directory_call::getdents, args, result, &start);
}

// Quotas

int compat_43_sys_quota(lwp*, const compat_43_sys_quota_args&, syscall_result&) { return ENOSYS; }

// The old record has no grace periods, so a change through it keeps those in force: the id's own, or the
// defaults that an id without an entry of its own would be given.
static int current_grace(mount* mp, const quota_key_record& key, quota_value_record* value)
{
    const int error = vfs_quotactl_get(mp, &key, value);
    // Only ENOENT leads on to the defaults; success and any other error are returned as they are.
    if (error != ENOENT)
        return error;
    const quota_key_record defaults = {key.qk_idtype, QUOTA_DEFAULTID, key.qk_objtype};
    return vfs_quotactl_get(mp, &defaults, value);
}

static int old_quota_command(mount* mp, int command, int idtype, int id, user_ptr<void> argument)
{
    const quota_key_record blocks_key = {idtype, id, QUOTA_OBJTYPE_BLOCKS},
                           files_key = {idtype, id, QUOTA_OBJTYPE_FILES};
    quota_value_record blocks = {}, files = {};
    dqblk record;

    switch (command) {
    case Q_QUOTAON: {
        path_buffer path;
        TRY(copyinstr(argument, path, MAXPATHLEN, nullptr));
        return vfs_quotactl_quotaon(mp, idtype, path);
    }
    case Q_QUOTAOFF:
        return vfs_quotactl_quotaoff(mp, idtype);
    case Q_GETQUOTA:
        TRY(vfs_quotactl_get(mp, &blocks_key, &blocks));
        TRY(vfs_quotactl_get(mp, &files_key, &files));
        quotavals_to_dqblk(&blocks, &files, &record);
        return copyout(record, argument.cast<dqblk>());
    case Q_SETQUOTA:
        TRY(copyin(argument.cast<dqblk>(), &record));
        // Both current values are fetched before the first put, so a failed lookup changes
        // nothing. They must also be there before the conversion, which puts the old record's
        // limits over them.
        TRY(current_grace(mp, blocks_key, &blocks));
        TRY(current_grace(mp, files_key, &files));
        dqblk_to_quotavals(&record, &blocks, &files);
        TRY(vfs_quotactl_put(mp, &blocks_key, &blocks));
        return vfs_quotactl_put(mp, &files_key, &files);
    case Q_SYNC: {
        // Nothing is written out here: the state is asked for and dropped, and only the error code
        // reaches the caller.
        quota_stat_record unused;
        return vfs_quotactl_stat(mp, &unused);
    }
    default:
        return EOPNOTSUPP;
    }
}

int compat_50_sys_quotactl(lwp*, const compat_50_sys_quotactl_args& args, syscall_result&)
{
    return with_path_vnode(AT_FDCWD, args.path, LOOKUP_FOLLOW, [&](vnode* vp) {
        // The command word carries two values: the low byte is the id type, and the bits from
        // Q_COMMAND_SHIFT up are the command. A word ending in 0x01 has id type 1.
        const int idtype = uint8_t(args.command);
        if (idtype != QUOTA_IDTYPE_USER && idtype != QUOTA_IDTYPE_GROUP)
            return EINVAL;
        return with_mount_of(vp, [&](mount* mp) {
            return old_quota_command(mp, args.command >> Q_COMMAND_SHIFT, idtype, args.id, args.argument);
        });
    });
}
