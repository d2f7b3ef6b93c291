// Vnode and file-system operations that most file systems share, and the permission rules.
//
// The genfs_can_ functions only advise: the caller passes their answer to kauth_authorize_vnode().
#pragma once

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
int genfs_fcntl(vop_fcntl_args* ap);
int genfs_kqfilter(vop_kqfilter_args* ap);
// The events of its read and vnode filters, for file systems that watch their vnodes in their own way.
int genfs_filt_read(struct knote* kn, long hint);
int genfs_filt_vnode(struct knote* kn, long hint);
int genfs_mmap(vop_mmap_args* ap);
int genfs_parsepath(vop_parsepath_args* ap);
int genfs_pathconf(vop_pathconf_args* ap);
int genfs_special_pathconf(vop_pathconf_args* ap); // for devices and FIFOs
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
int genfs_null_putpages(vop_putpages_args* ap);

int genfs_statvfs(mount* mp, struct statvfs* sbp);
int genfs_suspendctl(mount* mp, int command);
int genfs_renamelock_enter(mount* mp);
void genfs_renamelock_exit(mount* mp);

int genfs_can_access(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, mode_t mode,
                     const acl_record* acl, accmode_t accmode);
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
