// Mounting a user-space file system over the server's /dev/putter instance, its file-system-wide operations,
// and the module.
#include "arch/mips/intr.h"
#include "fs/puffs/puffs.h"
#include "kern/alloc/kmem.h"
#include "kern/device/putter.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/vfs_module.h"
#include "kern/vfs/vnode_file.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"

int puffs_sopreq_expire_timeout = 1000;

namespace {

constexpr size_t TYPE_NAME_ROOM = 32;

// Names shown to users get no control characters from the server.
void make_printable(char* text, size_t size)
{
    // The text comes from the server and may lack a terminator, so one is forced in before the
    // loop looks for it. Bytes outside 0x20 to 0x7e, such as a newline or 0xe9, become dots.
    text[size - 1] = '\0';
    for (char* c = text; *c; c++)
        if (uint8_t(*c) < 0x20 || uint8_t(*c) > 0x7e)
            *c = '.';
}

void to_old_statistics(puffs_statistics* out, const struct statvfs& in)
{
    *out = {};
    out->flag = in.f_flag;
    out->bsize = in.f_bsize;
    out->frsize = in.f_frsize;
    out->iosize = in.f_iosize;
    out->blocks = in.f_blocks;
    out->bfree = in.f_bfree;
    out->bavail = in.f_bavail;
    out->bresvd = in.f_bresvd;
    out->files = in.f_files;
    out->ffree = in.f_ffree;
    out->favail = in.f_favail;
    out->fresvd = in.f_fresvd;
    out->syncreads = in.f_syncreads;
    out->syncwrites = in.f_syncwrites;
    out->asyncreads = in.f_asyncreads;
    out->asyncwrites = in.f_asyncwrites;
    out->fsidx[0] = uint32_t(in.f_fsidx.val[0]);
    out->fsidx[1] = uint32_t(in.f_fsidx.val[1]);
    out->fsid = in.f_fsid;
    out->namemax = in.f_namemax;
    out->owner = in.f_owner;
    memcpy(out->fstypename, in.f_fstypename, sizeof out->fstypename);
    memcpy(out->mntonname, in.f_mntonname, sizeof out->mntonname);
    memcpy(out->mntfromname, in.f_mntfromname, sizeof out->mntfromname);
}

// Leaves out the file system's identifiers, owner and names: those are the kernel's to state, and
// puffs_vfsop_statvfs fills them in with copy_statvfs_info.
void from_old_statistics(struct statvfs* out, const puffs_statistics& in)
{
    out->f_flag = in.flag;
    out->f_bsize = in.bsize;
    out->f_frsize = in.frsize;
    out->f_iosize = in.iosize;
    out->f_blocks = in.blocks;
    out->f_bfree = in.bfree;
    out->f_bavail = in.bavail;
    out->f_bresvd = in.bresvd;
    out->f_files = in.files;
    out->f_ffree = in.ffree;
    out->f_favail = in.favail;
    out->f_fresvd = in.fresvd;
    out->f_syncreads = in.syncreads;
    out->f_syncwrites = in.syncwrites;
    out->f_asyncreads = in.asyncreads;
    out->f_asyncwrites = in.asyncwrites;
    out->f_namemax = in.namemax;
    memset(out->f_mntfromlabel, 0, sizeof out->f_mntfromlabel);
}

// Runs before anything is allocated, so a refusal needs no undoing. It also writes: handle_size
// and max_message are adjusted in place, and the mount keeps the adjusted values.
int check_arguments(puffs_mount_args* args)
{
    if (args->version != PUFFS_VERSION) {
        printf("puffs_mount: development version mismatch: kernel %d, lib %d\n", PUFFS_VERSION,
               args->version);
        return EINVAL;
    }
    if (args->flags & ~PUFFS_MOUNT_FLAGS) {
        printf("puffs_mount: invalid KFLAGs 0x%x\n", args->flags);
        return EINVAL;
    }
    if (args->handle_flags & ~PUFFS_HANDLE_FLAGS) {
        printf("puffs_mount: invalid FHFLAGs 0x%x\n", args->handle_flags);
        return EINVAL;
    }
    for (size_t i = 0; i < PUFFS_MOUNT_SPARE; i++)
        if (args->spare[i] != 0) {
            printf("puffs_mount: pa_spare[%zu] = 0x%x\n", i, args->spare[i]);
            return EINVAL;
        }
    constexpr size_t header = 4, largest = 1024, nfs2 = 32, nfs3 = 64;
    // The size becomes nonzero here, which matters because puffs_vfsop_fhtovp and
    // puffs_vfsop_vptofh take 0 to mean that handles are not supported.
    if (args->handle_flags & PUFFS_HANDLE_PASS_THROUGH) {
        args->handle_size = header;
    } else if (args->handle_size != 0) {
        // The limits are for the whole handle with its header: 28 + 4 = 32 just fits NFSv2, 60 + 4
        // = 64 just fits NFSv3, and 1020 is the largest size otherwise.
        const size_t size = args->handle_size + header;
        if (size > largest) {
            printf("puffs_mount: handle size %zu too large\n", size_t(args->handle_size));
            return EINVAL;
        }
        if ((args->handle_flags & PUFFS_HANDLE_NFS2) && size > nfs2) {
            printf("puffs_mount: fhsize larger than NFSv2 max %d\n", int(nfs2 - header));
            return EINVAL;
        }
        if ((args->handle_flags & PUFFS_HANDLE_NFS3) && size > nfs3) {
            printf("puffs_mount: fhsize larger than NFSv3 max %d\n", int(nfs3 - header));
            return EINVAL;
        }
    }
    // Zero asks for the maximum; other values are brought into the range from PUFFS_MESSAGE_MIN to
    // PUFFS_MESSAGE_MAX.
    if (args->max_message == 0 || args->max_message > PUFFS_MESSAGE_MAX)
        args->max_message = PUFFS_MESSAGE_MAX;
    else if (args->max_message < PUFFS_MESSAGE_MIN)
        args->max_message = PUFFS_MESSAGE_MIN;
    return 0;
}

void free_mount(puffs_mount* pmp)
{
    mutex_destroy(&pmp->lock);
    mutex_destroy(&pmp->sop_lock);
    kmem_delete(pmp);
}

int puffs_vfsop_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<puffs_mount_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS) {
        const puffs_mount* pmp = mount_to_puffs(mp);
        if (!pmp)
            return EIO;
        *args = pmp->args;
        *data_length = sizeof *args;
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;
    TRY(check_arguments(args));

    make_printable(args->type_name, sizeof args->type_name);
    make_printable(args->mounted_from, sizeof args->mounted_from);
    // The prefix is put on in a separate buffer, as the name is itself part of the result: a type
    // of "demo" is shown as "puffs|demo". What goes beyond 31 characters is cut off.
    char shown[TYPE_NAME_ROOM];
    strlcpy(shown, "puffs|", sizeof shown);
    strlcat(shown, args->type_name, sizeof shown);
    strlcpy(args->type_name, shown, sizeof args->type_name);
    TRY(set_statvfs_info(path.for_user(), UIO_USERSPACE, args->mounted_from, UIO_SYSSPACE, shown, mp,
                         curlwp));

    mp->stat.f_iosize = 512;
    mp->stat.f_namemax = args->statistics.namemax;
    to_old_statistics(&args->statistics, mp->stat);

    auto* pmp = kmem_new<puffs_mount>();
    mutex_init(&pmp->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&pmp->sop_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&pmp->send_cv, "puffsget");
    cv_init(&pmp->refs_cv, "puffsref");
    cv_init(&pmp->unmount_cv, "puffsum");
    cv_init(&pmp->sop_cv, "puffsop");
    // A shift of 9 is 512 bytes, in step with f_iosize above.
    mp->fs_bshift = mp->dev_bshift = 9;
    mp->flag &= ~MNT_LOCAL;
    // Stays so until puffs_vfsop_start; puffs_vfsop_statvfs answers EINPROGRESS in the meantime.
    pmp->status = PUFFS_MOUNTING;
    pmp->mp = mp;
    pmp->max_message = args->max_message;
    pmp->args = *args;

    // Ties the mount to the instance behind the caller's descriptor. The instance is given pmp, so
    // the later failures detach it before they free the mount.
    pmp->instance = putter_attach(curproc()->pid, args->fd, pmp, &puffs_putter);
    if (!pmp->instance) {
        free_mount(pmp);
        return ENOENT;
    }
    if (args->root_type >= VBAD || args->root_size < 0) {
        putter_detach(pmp->instance);
        free_mount(pmp);
        return EINVAL;
    }
    pmp->root_cookie = args->root_cookie;
    pmp->root_type = vtype(args->root_type);
    pmp->root_size = uint32_t(args->root_size);
    pmp->root_rdev = dev_t(args->root_rdev);
    pmp->old_format = args->old_format != 0;

    mp->data = pmp;
    if (const int error =
            kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, puffs_sop_thread, pmp, nullptr, "puffsop")) {
        mp->data = nullptr;
        putter_detach(pmp->instance);
        free_mount(pmp);
        return error;
    }
    // puffs_vfsop_unmount waits for this count to fall to 0 before it frees the mount.
    pmp->sop_threads = 1;
    vfs_getnewfsid(mp);
    return 0;
}

int puffs_vfsop_start(mount* mp, int)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    mutex_guard held(pmp->lock);
    pmp->status = PUFFS_RUNNING;
    return 0;
}

// Shuts down in a fixed order: vnodes flushed, the server asked, the mount marked dead, the device
// detached, the last references awaited, the worker thread ended, the memory freed. Users of the
// mount must be gone before the memory is. Up to the server's refusal the unmount can still be
// called off.
int puffs_vfsop_unmount(mount* mp, int flags)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    const bool force = flags & MNT_FORCE;
    TRY(vflush(mp, nullptr, force ? VFLUSH_FORCE : 0));

    mutex_enter(&pmp->lock);
    // A dead server is not asked, since no answer would come. The lock is dropped for the exchange
    // because the wait sleeps.
    if (pmp->status != PUFFS_DYING) {
        pmp->unmounting = true;
        mutex_exit(&pmp->lock);
        puffs_park* park;
        puffs_vfs_unmount* msg;
        int error = puffs_msgmem_alloc(sizeof *msg, &park, reinterpret_cast<void**>(&msg), true);
        if (!error) {
            msg->flags = uint32_t(flags);
            puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_UNMOUNT, 0);
            puffs_msg_enqueue(pmp, park);
            error = puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_unmount", 0);
            puffs_msgmem_release(park);
        }
        mutex_enter(&pmp->lock);
        // Cleared whatever the answer was, and the waiters on unmount_cv are woken before a
        // refusal returns, so that they do not sleep on after an unmount that failed.
        pmp->unmounting = false;
        cv_wakeup_all(&pmp->unmount_cv);
        // A server may refuse an unmount, but not a forced one. Past this point there is no way
        // back.
        if (error && !force) {
            mutex_exit(&pmp->lock);
            return error;
        }
    }
    puffs_userdead(pmp);
    // The device waits for its readers to leave the queue, which they do now that it is dead.
    mutex_exit(&pmp->lock);
    putter_detach(pmp->instance);
    mutex_enter(&pmp->lock);
    // Threads that still use the mount count in refs; freeing it earlier would leave them with a
    // dangling pointer.
    while (pmp->refs > 0)
        cv_wait(&pmp->refs_cv, &pmp->lock);
    mutex_exit(&pmp->lock);

    {
        // The worker is asked to leave through its own queue. sop_cv also announces new requests,
        // so the loop rechecks the count on each wake-up. The guard's block ends before free_mount
        // destroys sop_lock.
        mutex_guard held(pmp->sop_lock);
        if (pmp->sop_threads > 0) {
            auto* request = kmem_new<puffs_sopreq>();
            request->type = sopreq_type::exit;
            pmp->sop_queue.push_back(request);
            cv_wakeup_all(&pmp->sop_cv);
        }
        while (pmp->sop_threads > 0)
            cv_wait(&pmp->sop_cv, &pmp->sop_lock);
    }
    mp->data = nullptr;
    free_mount(pmp);
    return 0;
}

// The vnode comes back referenced, and locked too unless lock_type is VL_NONE; a failed lock gives
// the reference back.
int puffs_vfsop_root(mount* mp, int lock_type, vnode** vpp)
{
    vnode* vp;
    TRY(puffs_cookie2vnode(mount_to_puffs(mp), mount_to_puffs(mp)->root_cookie, &vp));
    if (lock_type != VL_NONE) {
        if (const int error = vn_lock(vp, lock_type)) {
            vrele(vp);
            *vpp = nullptr;
            return error;
        }
    }
    *vpp = vp;
    return 0;
}

int puffs_vfsop_statvfs(mount* mp, struct statvfs* sbp)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    {
        mutex_guard held(pmp->lock);
        if (pmp->status == PUFFS_MOUNTING)
            return EINPROGRESS;
    }
    puffs_park* park;
    puffs_vfs_statvfs* msg;
    TRY(puffs_msgmem_alloc(sizeof *msg, &park, reinterpret_cast<void**>(&msg), true));
    scope_exit release([=] { puffs_msgmem_release(park); });
    puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_STATVFS, 0);
    puffs_msg_enqueue(pmp, park);
    TRY(puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_statvfs", 0));
    msg->statistics.iosize = 512;
    from_old_statistics(sbp, msg->statistics);
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Limits the sync to regular files with something cached; a file with neither pages nor dirty
// buffers has nothing to write back.
bool pageflush_selector(void*, vnode* vp)
{
    return vp->type == VREG && (vp->uobj.npages != 0 || !vp->dirty_bufs.empty());
}

// Writes back the cached files first and then sends the sync message, so that the data goes out
// before the request to sync it. An error from the server outranks one kept from a file.
int puffs_vfsop_sync(mount* mp, int waitfor, kauth_cred* cred)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    int first_error = 0; // an earlier vnode's failure is not hidden by a later success
    {
        vnode_iterator vnodes(mp);
        while (vnode* vp = vnodes.next(pageflush_selector, nullptr)) {
            // Does not wait for a busy vnode, as one slow holder would stall the sync of the whole
            // mount. The vnode is skipped and its error remembered.
            if (const int error = vn_lock(vp, VL_EXCLUSIVE | VL_NOWAIT)) {
                vrele(vp);
                if (!first_error)
                    first_error = error;
                continue;
            }
            puffs_node* pn = vnode_to_pnode(vp);
            const bool lazy = waitfor == MNT_LAZY;
            // The flag covers just this one VOP_FSYNC and is set and cleared under the exclusive
            // vnode lock.
            if (lazy)
                pn->flags |= PNODE_FAF;
            const int error = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
            if (lazy)
                pn->flags &= ~PNODE_FAF;
            if (error && !first_error)
                first_error = error;
            vput(vp);
        }
    }

    puffs_park* park;
    puffs_vfs_sync* msg;
    TRY(puffs_msgmem_alloc(sizeof *msg, &park, reinterpret_cast<void**>(&msg), true));
    puffs_credcvt(&msg->cred, cred);
    msg->waitfor = waitfor == MNT_WAIT ? PUFFS_SYNC_WAIT : waitfor == MNT_LAZY ? PUFFS_SYNC_LAZY : 0;
    puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_SYNC, 0);
    puffs_msg_enqueue(pmp, park);
    const int error = puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_sync", 0);
    puffs_msgmem_release(park);
    return error ? error : first_error;
}

int puffs_vfsop_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    if (vp && vp->mount != mp)
        return EXDEV;
    puffs_park* park;
    puffs_vfs_extattrctl* msg;
    TRY(puffs_msgmem_alloc(sizeof *msg, &park, reinterpret_cast<void**>(&msg), true));
    scope_exit release([=] { puffs_msgmem_release(park); });
    msg->command = command;
    msg->attrnamespace = attrnamespace;
    // Tells the server which of the optional parts are real, as an absent node goes out as cookie
    // 0.
    msg->flags = (vp ? PUFFS_EXTATTRCTL_NODE : 0) | (name ? PUFFS_EXTATTRCTL_NAME : 0);
    if (name)
        strlcpy(msg->name, name, sizeof msg->name);
    puffs_node* pn = vp ? vnode_to_pnode(vp) : nullptr;
    puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_EXTATTRCTL, pn ? pn->cookie : 0);
    // The reference is taken while the vnode is still locked. Once it is unlocked, the vnode could
    // be reclaimed during the wait, and this keeps pn valid until the answer has been checked.
    if (pn) {
        mutex_guard held(pn->lock);
        puffs_referencenode(pn);
    }
    if (vp)
        VOP_UNLOCK(vp);
    puffs_msg_enqueue(pmp, park);
    const int error = puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_extattrctl", 0);
    if (pn)
        puffs_releasenode(pn);
    return error;
}

int puffs_vfsop_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }
int puffs_vfsop_quotactl(mount*, quotactl_request*) { return EOPNOTSUPP; }
int puffs_vfsop_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }
int puffs_vfsop_fsync(vnode*, int) { return EOPNOTSUPP; }
constexpr size_t FID_HEADER = sizeof(fid), LARGEST_HANDLE = 1024;

// Turns a file handle into a vnode: the server gets the opaque bytes and answers with a cookie,
// type, size and device number, from which puffs_getvnode finds or fills in the vnode.
int puffs_vfsop_fhtovp(mount* mp, fid* handle, int lock_type, vnode** vpp)
{
    puffs_mount* pmp = mount_to_puffs(mp);
    const puffs_mount_args& args = pmp->args;
    if (args.handle_size == 0)
        return EOPNOTSUPP;
    const bool pass_through = args.handle_flags & PUFFS_HANDLE_PASS_THROUGH;
    const bool dynamic = args.handle_flags & PUFFS_HANDLE_DYNAMIC;
    size_t length;
    const uint8_t* bytes;
    if (pass_through) {
        length = handle->fid_len;
        bytes = reinterpret_cast<const uint8_t*>(handle);
    } else {
        if (handle->fid_len == 0 && !dynamic)
            return EINVAL;
        // May wrap round for a fid_len below the header, but the test that follows looks at
        // fid_len first and refuses it. With a 4-byte header and a handle_size of 16, a fixed
        // handle must have a fid_len of 20, and a dynamic one 4 to 20, or 0.
        length = handle->fid_len ? handle->fid_len - FID_HEADER : 0;
        if (handle->fid_len && (handle->fid_len < FID_HEADER ||
                                (dynamic ? length > args.handle_size : length != args.handle_size)))
            return EINVAL;
        bytes = reinterpret_cast<const uint8_t*>(handle) + FID_HEADER;
    }
    if (length > LARGEST_HANDLE)
        return EINVAL;

    puffs_park* park;
    puffs_vfs_fhtovp* msg;
    TRY(puffs_msgmem_alloc(sizeof *msg + length, &park, reinterpret_cast<void**>(&msg), true));
    scope_exit release([=] { puffs_msgmem_release(park); });
    msg->handle_length = uint32_t(length);
    memcpy(msg->handle, bytes, length);
    puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_FHTOVP, 0);
    puffs_msg_enqueue(pmp, park);
    TRY(puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_fhtovp", 0));
    vnode* vp;
    TRY(puffs_getvnode(mp, msg->cookie, vtype(msg->type), uint64_t(msg->size), dev_t(msg->rdev), &vp));
    if (lock_type != VL_NONE)
        vn_lock(vp, lock_type | VL_RETRY);
    *vpp = vp;
    return 0;
}

int puffs_vfsop_vptofh(vnode* vp, fid* handle, size_t* size)
{
    puffs_mount* pmp = mount_to_puffs(vp->mount);
    const puffs_mount_args& args = pmp->args;
    if (args.handle_size == 0)
        return EOPNOTSUPP;
    const bool pass_through = args.handle_flags & PUFFS_HANDLE_PASS_THROUGH;
    const bool dynamic = args.handle_flags & PUFFS_HANDLE_DYNAMIC;
    const size_t needed = args.handle_size + FID_HEADER;
    // A fixed size is known without asking the server, so a short buffer is answered here with the
    // size needed: 20 for 16 bytes behind a 4-byte header.
    if (!dynamic && !pass_through && (*size == 0 || *size < needed)) {
        *size = needed;
        return E2BIG;
    }
    // Room for the server's bytes alone. A buffer of 20 leaves 16 after a 4-byte header; one no
    // larger than the header leaves 0 and not a wrapped-round difference.
    size_t room = pass_through ? *size : *size > FID_HEADER ? *size - FID_HEADER : 0;
    if (dynamic && *size == 0)
        room = 0;
    room = min(room, LARGEST_HANDLE);

    puffs_park* park;
    puffs_vfs_vptofh* msg;
    TRY(puffs_msgmem_alloc(sizeof *msg + room, &park, reinterpret_cast<void**>(&msg), true));
    scope_exit release([=] { puffs_msgmem_release(park); });
    msg->cookie = vnode_to_pnode(vp)->cookie;
    msg->handle_length = uint32_t(room);
    puffs_msg_setinfo(park, PUFFS_CLASS_VFS, PUFFS_VFS_VPTOFH, msg->cookie);
    puffs_msg_enqueue(pmp, park);
    // Not returned at once: on E2BIG the reply's handle_length is still needed to tell the caller
    // how much room to bring.
    const int error = puffs_check_result(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_vptofh", msg->cookie);
    const size_t data = pass_through ? msg->handle_length : dynamic ? msg->handle_length : args.handle_size;
    // An empty dynamic handle has length 0 and not that of a bare header; puffs_vfsop_fhtovp
    // accepts a fid_len of 0 for it.
    const size_t length = pass_through ? data : data ? data + FID_HEADER : 0;
    if (error) {
        if (error == E2BIG)
            *size = length;
        return error;
    }
    // The length is the server's word. More than `room` would make the copy below read past the
    // end of the message, so the server gets an error report and the caller EPROTO.
    if (length > LARGEST_HANDLE || data > room) {
        puffs_senderr(pmp, PUFFS_ERROR_VPTOFH, E2BIG, "file handle too big", msg->cookie);
        return EPROTO;
    }
    if (length > *size) {
        *size = length;
        return E2BIG;
    }
    *size = length;
    if (handle) {
        if (pass_through) {
            memcpy(handle, msg->handle, data);
        } else {
            handle->fid_len = uint16_t(length);
            handle->fid_reserved = 0;
            memcpy(reinterpret_cast<uint8_t*>(handle) + FID_HEADER, msg->handle, data);
        }
    }
    return 0;
}
void puffs_vfsop_init()
{
    puffs_node_pools_init();
    puffs_msgif_init();
}

// Undoes puffs_vfsop_init in reverse order: the message layer goes before the node pools.
void puffs_vfsop_done()
{
    puffs_msgif_destroy();
    puffs_node_pools_destroy();
}

} // namespace

constinit vfsops puffs_vfsops = {
    .name = MOUNT_PUFFS,
    .min_mount_data = sizeof(puffs_mount_args),
    .mount = puffs_vfsop_mount,
    .start = puffs_vfsop_start,
    .unmount = puffs_vfsop_unmount,
    .root = puffs_vfsop_root,
    .quotactl = puffs_vfsop_quotactl,
    .statvfs = puffs_vfsop_statvfs,
    .sync = puffs_vfsop_sync,
    .vget = puffs_vfsop_vget,
    .loadvnode = puffs_vfsop_loadvnode,
    .newvnode = nullptr,
    .fhtovp = puffs_vfsop_fhtovp,
    .vptofh = puffs_vfsop_vptofh,
    .init = puffs_vfsop_init,
    .reinit = nullptr,
    .done = puffs_vfsop_done,
    .mountroot = nullptr,
    .snapshot = puffs_vfsop_snapshot,
    .extattrctl = puffs_vfsop_extattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = puffs_vfsop_fsync,
    .opv_descs = puffs_vnodeopv_descs,
};

// Names "putter" as required, so that module is loaded first; mounting depends on its
// putter_attach.
MODULE(MODULE_CLASS_VFS, puffs, "putter");

static int puffs_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&puffs_vfsops>(command, arg);
}
