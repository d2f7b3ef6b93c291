// Vnode and file-system operations that most file systems share, and the permission rules.
//
// The genfs_can_ functions only advise: the caller passes their answer to kauth_authorize_vnode().
#pragma once

#include <span>

#include "abi/acl.h"
#include "kern/vfs/acl.h"
#include "kern/vfs/vnode_ops.h"

struct statvfs;

// These serve any operation.
int genfs_badop(vop_args* ap); // panics
int genfs_nullop(vop_args* ap);
int genfs_einval(vop_args* ap);
int genfs_ebadf(vop_args* ap);
int genfs_enoioctl(vop_args* ap);
int genfs_eopnotsupp(vop_args* ap); // releases what the operation would have released
void genfs_release_arguments(vop_args* ap);

int genfs_abortop(vop_abortop_args* ap);
int genfs_access(vop_access_args* ap);
int genfs_accessx(vop_accessx_args* ap);
int genfs_erofs_link(vop_link_args* ap);
int genfs_erofs_symlink(vop_symlink_args* ap);
int genfs_fcntl(vop_fcntl_args* ap);
int genfs_kqfilter(vop_kqfilter_args* ap);
// The events of its read and vnode filters, for file systems that watch their vnodes in their own way.
int genfs_filt_read(struct knote* kn, long hint);
int genfs_filt_vnode(struct knote* kn, long hint);
int genfs_mmap(vop_mmap_args* ap);
int genfs_parsepath(vop_parsepath_args* ap);
int genfs_pathconf(vop_pathconf_args* ap);
int genfs_special_pathconf(vop_pathconf_args* ap); // for devices and FIFOs
// A file system's pathconf from its table of fixed answers. For a name the table does not hold, the answer of
// `otherwise`, or EINVAL without one.
struct genfs_pathconf_answer {
    int name, value;
};
int genfs_pathconf_answer_of(vop_pathconf_args* ap, std::span<const genfs_pathconf_answer> answers,
                             int (*otherwise)(vop_pathconf_args*) = nullptr);
// The answers that the memory and disc file systems share, then genfs_pathconf()'s: pipes' atomic writes of
// 512 bytes, ownership kept from ordinary users, long names refused, synchronous writes possible.
int genfs_local_pathconf(vop_pathconf_args* ap);
int genfs_poll(vop_poll_args* ap);
int genfs_revoke(vop_revoke_args* ap);
int genfs_seek(vop_seek_args* ap);

int genfs_lock(vop_lock_args* ap);
int genfs_unlock(vop_unlock_args* ap);
int genfs_islocked(vop_islocked_args* ap);
int genfs_deadlock(vop_lock_args* ap);
int genfs_deadunlock(vop_unlock_args* ap);

// The first two need a genfs_node; the compat one works through VOP_READ.
int genfs_getpages(vop_getpages_args* ap);
int genfs_putpages(vop_putpages_args* ap);
int genfs_compat_getpages(vop_getpages_args* ap);
// For files that have no pages: none comes in, EFAULT.
int genfs_efault_getpages(vop_getpages_args* ap);
int genfs_null_putpages(vop_putpages_args* ap);

int genfs_statvfs(mount* mp, struct statvfs* sbp);
int genfs_suspendctl(mount* mp, int command);
int genfs_renamelock_enter(mount* mp);
void genfs_renamelock_exit(mount* mp);

int genfs_can_access(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, mode_t mode,
                     const acl_record* acl, accmode_t accmode);

// The rights that go with the three permission bits of one class.
constexpr accmode_t genfs_class_rights(uint32_t permissions)
{
    return (permissions & ACL_EXECUTE ? AM_EXEC : 0) | (permissions & ACL_READ ? AM_READ : 0) |
           (permissions & ACL_WRITE ? AM_WRITE | AM_APPEND : 0);
}

// True if genfs_can_access() allows these rights to whoever asks: every class of the mode has them.
constexpr bool genfs_everybody_may(mode_t mode, accmode_t accmode)
{
    if (accmode & ~(AM_EXEC | AM_READ | AM_WRITE | AM_APPEND))
        return false;
    const uint32_t bits = (accmode & AM_EXEC ? ACL_EXECUTE : 0) | (accmode & AM_READ ? ACL_READ : 0) |
                          (accmode & (AM_WRITE | AM_APPEND) ? ACL_WRITE : 0);
    const uint32_t in_every_class = bits | bits << ACL_GROUP_SHIFT | bits << ACL_OWNER_SHIFT;
    return (mode & in_every_class) == in_every_class;
}
static_assert(genfs_everybody_may(0755, AM_EXEC | AM_READ) && !genfs_everybody_may(0751, AM_READ) &&
              !genfs_everybody_may(0777, AM_ADMIN) && genfs_everybody_may(0222, AM_APPEND));
int genfs_can_access_acl_posix1e(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, accmode_t accmode,
                                 const acl_record* acl);
int genfs_can_access_acl_nfs4(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, accmode_t accmode,
                              const acl_record* acl);
int genfs_can_chmod(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, mode_t new_mode);
int genfs_can_chown(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, uid_t new_owner, gid_t new_group);
int genfs_can_chtimes(vnode* vp, kauth_cred* cred, uid_t owner, unsigned vaflags);
int genfs_can_chflags(vnode* vp, kauth_cred* cred, uid_t owner, bool changes_system_flags);
int genfs_can_sticky(vnode* vp, kauth_cred* cred, uid_t dir_owner, uid_t file_owner);
int genfs_can_extattr(vnode* vp, kauth_cred* cred, accmode_t accmode, int attrnamespace);

// The pseudo file systems' shared rules: permissions from the attributes, and one table of path limits.
int genfs_pseudo_access(vop_access_args* ap);
int genfs_pseudo_pathconf(vop_pathconf_args* ap);
