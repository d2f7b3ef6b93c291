// Pieces that the file-system calls share. Private to the VFS layer.
#pragma once

#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/security/veriexec.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_posting.h"

#include <type_traits>

// The checks and VOP_OPEN of a locked vnode.
[[nodiscard]] int vn_open_vnode(vnode* vp, int fmode, kauth_cred* cred, bool just_created);
[[nodiscard]] int vn_set_size(vnode* vp, off_t size, kauth_cred* cred);
// A regular file whose contents or size change at the hands of someone without the privilege to keep its
// set-user-id and set-group-id bits loses them. The vnode is locked exclusively.
[[nodiscard]] int vn_drop_set_id(vnode* vp, kauth_cred* cred);
[[nodiscard]] int vn_extattr_delete_locked(vnode* vp, int attrnamespace, const char* name, kauth_cred* cred);
[[nodiscard]] int enforce_rlimit_fsize(vnode* vp, const uio* transfer, int ioflag);
[[nodiscard]] int vnode_statvfs(vnode* vp, struct statvfs* sbp, lwp* l, int flags);

// vn_stat(), in line in the stat calls, which then need no frame for it.
[[gnu::always_inline]] inline int vn_stat_inline(vnode* vp, struct stat* sb)
{
    // The fields read below start as zero, so that one a file system leaves unfilled hands over no kernel
    // stack; the others are left to the file system.
    vattr va;
    va.mode = 0;
    va.nlink = 0;
    va.uid = 0;
    va.gid = 0;
    va.fsid = 0;
    va.fileid = 0;
    va.size = 0;
    va.blocksize = 0;
    va.atime.tv_sec = va.mtime.tv_sec = va.ctime.tv_sec = va.birthtime.tv_sec = 0; // the padding is not read
    va.atime.tv_nsec = va.mtime.tv_nsec = va.ctime.tv_nsec = va.birthtime.tv_nsec = 0;
    va.flags = 0;
    va.rdev = 0;
    va.bytes = 0;
    TRY(VOP_GETATTR(vp, &va, curlwp->cred));
    if (vp->type == VNON || vp->type == VBAD)
        return EBADF;

    // Every byte of the record is a named field, so naming them all clears it without a pass beforehand.
    // The times are named field by field: records made by a helper are built on the stack and copied.
    static_assert(std::has_unique_object_representations_v<struct stat>);
    *sb = {.st_dev = va.fsid,
           .st_mode = va.mode | vttoif(vp->type),
           .st_pad0 = 0,
           .st_ino = va.fileid,
           .st_nlink = va.nlink,
           .st_uid = va.uid,
           .st_gid = va.gid,
           .st_pad1 = 0,
           .st_rdev = va.rdev,
           .st_atim = {.tv_sec = va.atime.tv_sec, .tv_nsec = va.atime.tv_nsec, .padding = 0},
           .st_mtim = {.tv_sec = va.mtime.tv_sec, .tv_nsec = va.mtime.tv_nsec, .padding = 0},
           .st_ctim = {.tv_sec = va.ctime.tv_sec, .tv_nsec = va.ctime.tv_nsec, .padding = 0},
           .st_birthtim = {.tv_sec = va.birthtime.tv_sec, .tv_nsec = va.birthtime.tv_nsec, .padding = 0},
           .st_size = off_t(va.size),
           .st_blocks = int64_t(va.bytes / S_BLKSIZE),
           .st_blksize = va.blocksize,
           .st_flags = va.flags,
           .st_gen = 0,
           .st_spare = {0, 0, 0}};
    return 0;
}

// A device answered an open with a descriptor (EDUPFD or EMOVEFD), which the opener has no use for.
inline int refuse_descriptor(int answer)
{
    if (answer == EMOVEFD && fd_getfile(curlwp->dupfd))
        fd_close(curlwp->dupfd);
    return EOPNOTSUPP;
}

// A path as it was before its lookup. Only verified exec looks at it, and it is copied only if following a
// symbolic link rewrites it.
class veriexec_path : noncopyable {
public:
    explicit veriexec_path(pathbuf* pb) : pb_(pb), kept_(veriexec_policy)
    {
        if (kept_)
            pathbuf_keep_original(pb);
    }
    ~veriexec_path()
    {
        if (kept_)
            pathbuf_forget_original(pb_);
    }

    operator const char*() const { return pathbuf_original(pb_); }

private:
    pathbuf* pb_;
    bool kept_;
};

// The pieces of vn_open(), in line in the open system calls, which then need no frame for it.

[[gnu::always_inline]] inline int vn_openchk_inline(vnode* vp, kauth_cred* cred, int fmode)
{
    if (vp->type == VNON || vp->type == VBAD)
        return ENXIO;
    if ((fmode & O_DIRECTORY) && vp->type != VDIR)
        return ENOTDIR;
    if ((fmode & O_REGULAR) && vp->type != VREG)
        return EFTYPE;

    accmode_t rights = (fmode & FREAD ? AM_READ : 0) | (fmode & FEXEC ? AM_EXEC : 0);
    if (fmode & (FWRITE | O_TRUNC)) {
        if (vp->type == VDIR)
            return EISDIR;
        TRY(vn_writechk(vp));
        rights |= AM_WRITE;
    }
    return VOP_ACCESS(vp, rights, cred);
}

// Counts an open for writing in, or (`change` -1) out.
inline void vn_count_writer(vnode* vp, int fmode, int change)
{
    if (fmode & FWRITE) {
        mutex_guard held(vp->interlock);
        vp->writecount += change;
    }
}

// vn_close(), in line in the close of a vnode file, which then needs no frame of its own around it.
[[gnu::always_inline]] inline int vn_close_inline(vnode* vp, int fmode, kauth_cred* cred)
{
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    vn_count_writer(vp, fmode, -1);
    vop_close_args close{&vop_close_desc, vp, fmode, cred};
    const int error = close_and_post(&close);
    vput(vp);
    return error;
}

[[gnu::always_inline]] inline int vn_open_vnode_inline(vnode* vp, int fmode, kauth_cred* cred,
                                                       bool just_created)
{
    if (vp->type == VSOCK)
        return EOPNOTSUPP;
    if (vp->type == VLNK)
        return EFTYPE;
    if (!just_created) {
        TRY(vn_openchk_inline(vp, cred, fmode));
        if (fmode & O_TRUNC)
            TRY(vn_set_size(vp, 0, cred));
    }
    vop_open_args open{&vop_open_desc, vp, fmode, cred};
    TRY(open_and_post(&open));
    vn_count_writer(vp, fmode, +1);
    return 0;
}

inline uint32_t vn_open_lookup_flags(int fmode)
{
    uint32_t flags = NF_LOCKRESULT | (fmode & O_NOFOLLOW ? 0 : NF_FOLLOWLAST);
    if (!(fmode & O_CREAT))
        return flags;
    return fmode & O_EXCL ? NF_LOCKRESULT | NF_LOCKDIR : flags | NF_LOCKDIR | NF_MOUNTPOINTOK;
}

[[nodiscard]] int vn_create_file(namei_data* nd, int fmode, mode_t cmode);
void vn_abort_parent(namei_data* nd); // an open that found its name lets the locked parent go

// Leaves the file locked in nd->vp, and O_CREAT in *fmode only if it made it.
[[gnu::always_inline]] inline int vn_find_or_create_inline(namei_data* nd, int* fmode, mode_t cmode)
{
    const veriexec_path path(nd->pathbuf);
    TRY(namei(nd));

    int error = veriexec_openchk(curlwp, nd->vp, path, *fmode);
    if (!error && !nd->vp) {
        *fmode &= ~O_TRUNC;
        return vn_create_file(nd, *fmode, cmode);
    }
    if (!error && (*fmode & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        error = EEXIST;
    *fmode &= ~O_CREAT;

    if (nd->dvp)
        vn_abort_parent(nd);
    if (error && nd->vp)
        vput(nd->vp);
    return error;
}

[[gnu::always_inline]] inline int vn_open_inline(vnode* start, pathbuf* pb, uint32_t lookup_flags, int fmode,
                                                 mode_t cmode, vnode** vpp, bool* move, int* fd)
{
    if ((fmode & O_CREAT) && (fmode & O_DIRECTORY))
        return EINVAL;

    lwp* const l = curlwp;
    l->dupfd = 0;
    namei_data nd(fmode & O_CREAT ? NAMEI_CREATE : NAMEI_LOOKUP,
                  (lookup_flags & (NF_EMULROOT | NF_IGNORECHROOT)) | vn_open_lookup_flags(fmode), pb, l->cred,
                  start);
    TRY(vn_find_or_create_inline(&nd, &fmode, cmode));

    const int error = vn_open_vnode_inline(nd.vp, fmode, l->cred, fmode & O_CREAT);
    if (!error) {
        *vpp = nd.vp;
        return 0;
    }
    vput(nd.vp);
    if (error != EDUPFD && error != EMOVEFD)
        return error;
    if (!move || !fd)
        return refuse_descriptor(error);

    *vpp = nullptr;
    *move = error == EMOVEFD;
    *fd = l->dupfd;
    return 0;
}

// Each of these finds a vnode, calls `action` with it, and lets go of it.

template <typename Action>
int with_open_vnode(int fd, Action action) // action(vnode*, file*)
{
    file* fp;
    TRY(fd_getvnode(fd, &fp));
    scope_exit put([=] { fd_putvnode(fd); });
    return action(fp->data_as<vnode>(), fp);
}

template <typename Action>
int with_fd_vnode(int fd, Action action)
{
    return with_open_vnode(fd, [&](vnode* vp, file*) { return action(vp); });
}

// Looks a path up with NAMEI_LOOKUP; *vpp is referenced, and locked if the flags say so. The body is also
// to be had in line, for the busiest callers.
[[nodiscard]] int lookup_at(int dirfd, either_string path, uint32_t flags, vnode** vpp);
[[nodiscard, gnu::always_inline]] inline int lookup_at_inline(int dirfd, either_string path, uint32_t flags,
                                                              vnode** vpp)
{
    scoped_pathbuf pb;
    TRY(pb.copy_in(path));
    namei_data nd(NAMEI_LOOKUP, flags, pb, curlwp->cred, nullptr);
    TRY(fd_nameiat(dirfd, &nd));
    *vpp = nd.vp;
    return 0;
}

// In line: a frame of its own around the look-up's would only pass the arguments on.
template <int (*LookUp)(int, either_string, uint32_t, vnode**) = lookup_at, typename Action>
[[gnu::always_inline]] inline int with_path_vnode(int dirfd, either_string path, uint32_t flags,
                                                  Action action)
{
    vnode* vp;
    TRY(LookUp(dirfd, path, flags, &vp));
    scope_exit release([=] { (flags & NF_LOCKRESULT ? vput : vrele)(vp); });
    return action(vp);
}

// Calls `action` with a vnode's mount, which cannot be unmounted meanwhile, not even by force.
template <typename Action>
int with_mount_of(vnode* vp, Action action)
{
    mount* mp = vp->mount;
    if (mp == dead_rootmount)
        return EOPNOTSUPP;
    TRY(vfs_busy(mp));
    scope_exit unbusy([=] { vfs_unbusy(mp); });
    return action(mp);
}

inline constexpr uint32_t LOOKUP_FOLLOW = NSM_FOLLOW_TRYEMULROOT;
inline constexpr uint32_t LOOKUP_NOFOLLOW = NSM_NOFOLLOW_TRYEMULROOT;

inline uint32_t lookup_flags_of(int at_flags)
{
    return at_flags & AT_SYMLINK_NOFOLLOW ? LOOKUP_NOFOLLOW : LOOKUP_FOLLOW;
}

inline mode_t without_umask(mode_t mode) { return mode & ~curproc()->cwdi->cmask; }
