// The bodies of the file-system calls, for the compatibility layers, spawning and other kernel callers.
//
// They act for the current thread. An either_string is made from a user_ptr or from a kernel string; `dirfd`
// is a directory's descriptor or AT_FDCWD.
#pragma once

#include "abi/fcntl.h"
#include "kern/module/hook.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"

struct file;

// Old programs name a type by its index here.
inline constexpr const char* mountcompatnames[] = {nullptr,  "ffs",   "nfs",    "mfs",   "msdos",
                                                   "cd9660", "fdesc", "kernfs", nullptr, "afs"};

// Mounts. `data` is an address in the space that `data_seg` names.
[[nodiscard]] int do_sys_mount(lwp* l, either_string type, user_ptr<const char> path, uint32_t flags,
                               void* data, uio_seg data_seg, size_t data_length, int* returned_length);
[[nodiscard]] int do_sys_unmount(lwp* l, either_string path, int flags);

// Without `is_root`, a mount outside the caller's root directory gives EPERM.
[[nodiscard]] int dostatvfs(mount* mp, struct statvfs* sbp, lwp* l, int flags, bool is_root);
[[nodiscard]] int do_sys_pstatvfs(lwp* l, user_ptr<const char> path, int flags, struct statvfs* sbp);
[[nodiscard]] int do_sys_fstatvfs(lwp* l, int fd, int flags, struct statvfs* sbp);

using statvfs_copy_fn = int (*)(const void* statvfs, user_ptr<void> to, size_t entry_size);
[[nodiscard]] int do_sys_getvfsstat(lwp* l, user_ptr<void> buffer, size_t size, int flags,
                                    statvfs_copy_fn copy, size_t entry_size, int* count);

// Quotas.
using user_quotactl_request = basic_quotactl_request<user_ptr>;
[[nodiscard]] int do_sys_quotactl(user_ptr<const char> path, const user_quotactl_request* request);

[[nodiscard]] int vfs_quotactl_stat(mount* mp, quota_stat_record* info);
[[nodiscard]] int vfs_quotactl_idtypestat(mount* mp, int idtype, quota_idtype_record* info);
[[nodiscard]] int vfs_quotactl_objtypestat(mount* mp, int objtype, quota_objtype_record* info);
[[nodiscard]] int vfs_quotactl_get(mount* mp, const quota_key_record* key, quota_value_record* value);
[[nodiscard]] int vfs_quotactl_put(mount* mp, const quota_key_record* key, const quota_value_record* value);
[[nodiscard]] int vfs_quotactl_del(mount* mp, const quota_key_record* key);
[[nodiscard]] int vfs_quotactl_cursoropen(mount* mp, quota_cursor_record* cursor);
[[nodiscard]] int vfs_quotactl_cursorclose(mount* mp, quota_cursor_record* cursor);
[[nodiscard]] int vfs_quotactl_cursorskipidtype(mount* mp, quota_cursor_record* cursor, int idtype);
[[nodiscard]] int vfs_quotactl_cursorget(mount* mp, quota_cursor_record* cursor, quota_key_record* keys,
                                         quota_value_record* values, unsigned maxnum, unsigned* count);
[[nodiscard]] int vfs_quotactl_cursoratend(mount* mp, quota_cursor_record* cursor, int* at_end);
[[nodiscard]] int vfs_quotactl_cursorrewind(mount* mp, quota_cursor_record* cursor);
[[nodiscard]] int vfs_quotactl_quotaon(mount* mp, int idtype, const char* path);
[[nodiscard]] int vfs_quotactl_quotaoff(mount* mp, int idtype);

// Opening. The hook gives a meaning to a null path; ENOSYS if it has none.
inline constinit module_hook<int(pathbuf** pbp)> vfs_openat_10_hook;

[[nodiscard]] int do_open(lwp* l, vnode* start, pathbuf* pb, int flags, mode_t mode, int* fd);
[[nodiscard]] int do_sys_openat(lwp* l, int dirfd, user_ptr<const char> path, int flags, mode_t mode,
                                int* fd);
[[nodiscard]] int fd_open(const char* path, int flags, mode_t mode, int* fd);
// Takes an open, locked vnode. On failure it has closed that and given the descriptor up.
[[nodiscard]] int open_setfp(lwp* l, file* fp, vnode* vp, int fd, int fmode);

[[nodiscard]] int chdir_lookup(either_string path, vnode** vpp, lwp* l);
[[nodiscard]] int do_sys_chdir(lwp* l, either_string path);
[[nodiscard]] int do_sys_fchdir(lwp* l, int fd);
void change_root(vnode* vp); // takes over the reference

[[nodiscard]] int dofhopen(lwp* l, user_ptr<const void> handle, size_t size, int flags, int* fd);
[[nodiscard]] int do_fhstat(lwp* l, user_ptr<const void> handle, size_t size, struct stat* sb);
[[nodiscard]] int do_fhstatvfs(lwp* l, user_ptr<const void> handle, size_t size, struct statvfs* sbp,
                               int flags);

// Names.
[[nodiscard]] int do_sys_mknodat(lwp* l, int dirfd, either_string path, mode_t mode, dev_t dev);
[[nodiscard]] int do_sys_mkfifoat(lwp* l, int dirfd, either_string path, mode_t mode);
[[nodiscard]] int do_posix_mknodat(lwp* l, int dirfd, either_string path, mode_t mode, dev_t dev); // either
[[nodiscard]] int do_sys_mkdirat(int dirfd, either_string path, mode_t mode);
[[nodiscard]] int do_sys_symlinkat(either_string text, int dirfd, either_string path);
[[nodiscard]] int do_sys_linkat(int dirfd, either_string path, int link_dirfd, either_string link, int flags);
[[nodiscard]] int do_sys_unlinkat(int dirfd, either_string path, int flags);
// With `retain`, two names of one file both stay.
[[nodiscard]] int do_sys_renameat(int from_dirfd, either_string from, int to_dirfd, either_string to,
                                  bool retain);
[[nodiscard]] int do_sys_readlinkat(lwp* l, int dirfd, either_string path, user_ptr<char> buffer, size_t size,
                                    size_t* length);

[[nodiscard]] inline int do_sys_mknod(lwp* l, either_string path, mode_t mode, dev_t dev)
{
    return do_sys_mknodat(l, AT_FDCWD, path, mode, dev);
}
[[nodiscard]] inline int do_sys_mkdir(either_string path, mode_t mode)
{
    return do_sys_mkdirat(AT_FDCWD, path, mode);
}
[[nodiscard]] inline int do_sys_symlink(either_string text, either_string path)
{
    return do_sys_symlinkat(text, AT_FDCWD, path);
}
[[nodiscard]] inline int do_sys_unlink(either_string path) { return do_sys_unlinkat(AT_FDCWD, path, 0); }
[[nodiscard]] inline int do_sys_rename(either_string from, either_string to, bool retain)
{
    return do_sys_renameat(AT_FDCWD, from, AT_FDCWD, to, retain);
}

// Attributes. `lookup_flags` is NF_FOLLOWLAST or 0; `flags` holds AT_ flags.
[[nodiscard]] int do_sys_accessat(lwp* l, int dirfd, either_string path, int mode, int flags);
[[nodiscard]] int do_sys_statat(int dirfd, either_string path, uint32_t lookup_flags, struct stat* sb);
[[nodiscard]] inline int do_sys_stat(either_string path, uint32_t lookup_flags, struct stat* sb)
{
    return do_sys_statat(AT_FDCWD, path, lookup_flags, sb);
}
[[nodiscard]] int kern_pathconf(int* value, either_string path, int name, uint32_t lookup_flags);
[[nodiscard]] int do_sys_chmodat(lwp* l, int dirfd, either_string path, mode_t mode, int flags);
[[nodiscard]] int do_sys_chownat(lwp* l, int dirfd, either_string path, uid_t uid, gid_t gid, int flags);
[[nodiscard]] int dorevoke(vnode* vp, kauth_cred* cred);

// These act on `vp`, or on the path if that is null. `times` is null or two records in the kernel.
[[nodiscard]] int do_sys_utimensat(lwp* l, int dirfd, vnode* vp, either_string path, uint32_t lookup_flags,
                                   const timespec* times);
[[nodiscard]] int do_sys_utimes(lwp* l, vnode* vp, either_string path, uint32_t lookup_flags,
                                const timeval* times);
[[nodiscard]] inline int do_sys_utimens(lwp* l, vnode* vp, either_string path, uint32_t lookup_flags,
                                        const timespec* times)
{
    return do_sys_utimensat(l, AT_FDCWD, vp, path, lookup_flags, times);
}
