// The vnode operations of the union file system. Each is written out: it goes to the upper vnode, the lower
// one or both. A locked union vnode with an upper vnode has that upper vnode locked; the lower vnode is
// covered by no union lock, so an operation that calls it locks it around the call.
#include "abi/stat.h"
#include "fs/union/union.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namei.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_stack.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

vnodeop_p union_vnodeop_p;

namespace {

bool read_only(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

bool is_special(vtype type) { return type == VCHR || type == VBLK || type == VSOCK || type == VFIFO; }

// Hands the record to the chosen vnode's operation of the same slot, as it is.
template <class Args>
int forward(Args* ap)
{
    vnode* vp = ap->vp;
    vnode* target = union_chosen(vp);
    ap->vp = target;
    const int error = vop_call(target->op, ap);
    ap->vp = vp;
    return error;
}

// The same, with the lower vnode locked around the call when it is the one chosen.
template <class Args>
int forward_locked(Args* ap)
{
    vnode* vp = ap->vp;
    vnode* target = union_chosen(vp);
    const bool lower = target != union_upper(vp);
    if (lower)
        vn_lock(target, VL_EXCLUSIVE | VL_RETRY);
    ap->vp = target;
    const int error = vop_call(target->op, ap);
    ap->vp = vp;
    if (lower)
        VOP_UNLOCK(target);
    return error;
}

int keep_error(int error) { return error; }

// A fifo's close counts its readers and writers out, and a device's its opens, so the node counts what it
// passed to each layer: whatever is still open there when the node goes is closed on behalf of its openers,
// unless the node stays as a device's vnode (see hand_opens_over()).
bool counts_opens(const vnode* vp) { return vp->type == VFIFO || vnode_is_device(vp); }

constexpr int OPEN_MODE_BITS = FREAD | FWRITE;
static_assert(OPEN_MODE_BITS == UNION_OPEN_MODES - 1);

// An open of `mode` passed to a layer (`change` 1), or its close about to be (-1).
void count_open(vnode* vp, union_layer layer, int mode, int change)
{
    if (!counts_opens(vp))
        return;
    union_node* un = vnode_to_union(vp);
    mutex_guard held(un->lock);
    uint32_t& opens = un->opens[layer][mode & OPEN_MODE_BITS];
    if (change > 0 || opens != 0)
        opens += change;
}

// A fifo, a terminal or a device gives the upper vnode's lock, which is the union vnode's, up while an open,
// a read, a write or a close waits there, and a forced unmount may take the union's node away meanwhile: the
// locks are traded then (see genfs_take_dead_lock()). `undo` runs first, with the upper lock, for an open
// that no close will follow. The node's reference to the upper vnode goes with the node, so the call holds
// one of its own. True if the node went, which must then not be looked at.
template <typename Call, typename Undo = int (*)(int)>
bool upper_call_giving_up_the_lock(vnode* vp, vnode* uvp, int* error, Call call, Undo undo = keep_error)
{
    if (!is_special(uvp->type)) {
        *error = call();
        return false;
    }
    vref(uvp);
    *error = call();
    const bool gone = genfs_gone_meanwhile(vp);
    if (gone) {
        *error = undo(*error);
        genfs_take_dead_lock(vp, uvp);
    }
    vrele(uvp);
    return gone;
}

// Steps up out of mounts inside a layer for "..", and down into them for other names. `dvp` is locked on
// entry and on return; the vnode found comes back referenced and locked.
int union_lookup1(vnode* top, vnode* dvp, vnode** vpp, lookup_component* cnp)
{
    *vpp = nullptr;
    vnode_ref stepped;
    vnode* dir = dvp;
    if (cnp->flags & NF_DOTDOT) {
        while (dir != top && (dir->vflag & VF_ROOT) && dir->mount->vnodecovered) {
            vnode* covered = dir->mount->vnodecovered;
            vref(covered);
            VOP_UNLOCK(dir);
            vn_lock(covered, VL_EXCLUSIVE | VL_RETRY);
            stepped.reset(covered);
            dir = covered;
        }
    }
    // Whatever happens, the caller's directory is locked again on return and nothing stepped to stays so.
    scope_exit restore([&] {
        if (dir != dvp) {
            VOP_UNLOCK(dir);
            vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
        }
    });

    vnode* vp;
    TRY(VOP_LOOKUP(dir, &vp, cnp));
    if (vp != dir) {
        int error;
        if (cnp->flags & NF_DOTDOT) {
            VOP_UNLOCK(dir);
            error = vn_lock(vp, VL_EXCLUSIVE);
            vn_lock(dir, VL_EXCLUSIVE | VL_RETRY);
        } else {
            error = vn_lock(vp, VL_EXCLUSIVE);
        }
        if (error) {
            vrele(vp);
            return error;
        }
    }

    while (vp != top && vp->type == VDIR && vp->mountedhere) {
        mount* mp = vp->mountedhere;
        if (vfs_busy(mp) != 0)
            continue;
        vput(vp);
        const int error = VFS_ROOT(mp, VL_EXCLUSIVE, &vp);
        vfs_unbusy(mp);
        TRY(error);
    }
    *vpp = vp;
    return 0;
}

int union_parsepath(vop_parsepath_args* ap)
{
    vnode* dvp = ap->dvp;
    size_t upper = 0, lower = 0;
    if (vnode* uvp = union_upper(dvp))
        TRY(VOP_PARSEPATH(uvp, ap->name, &upper));
    if (vnode* lvp = union_lower(dvp))
        TRY(VOP_PARSEPATH(lvp, ap->name, &lower));
    if (upper == 0 && lower == 0)
        panic("%s: missing both layers", "union_parsepath");
    *ap->length = max(upper, lower);
    return 0;
}

int union_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    union_node* dun = vnode_to_union(dvp);
    mount* mp = dvp->mount;
    union_mount_info* um = mount_to_union(mp);
    const bool last = cnp->flags & NF_LASTCOMP;
    const uint32_t nameiop = cnp->nameiop;
    *ap->vpp = nullptr;
    if (last && read_only(dvp) && (nameiop == NAMEI_DELETE || nameiop == NAMEI_RENAME))
        return EROFS;

    // The directory is let go on some ways below (a "..", a new shadow), and a revoke meanwhile takes its
    // node and the node's references on the layers: the lookup holds references of its own, takes the
    // directory again through the union vnode (whose lock is then a dead vnode's), and ends with ENOENT.
    const auto gone = [dvp, dun] { return dvp->data != dun; };
    const auto held = [](vnode* vp) {
        if (vp)
            vref(vp);
        return vp;
    };
    for (;;) {
        vnode* upperdvp = dun->uppervp;
        vnode* lowerdvp = dun->lowervp;
        const vnode_ref upper_held(held(upperdvp)), lower_held(held(lowerdvp));
        vnode *uppervp = nullptr, *lowervp = nullptr;
        bool whiteout = false;
        bool upper_locked = false;

        int uerror = ENOENT;
        if (upperdvp) {
            uerror = union_lookup1(um->uppervp, upperdvp, &uppervp, cnp);
            upper_locked = uppervp != nullptr;
            if (gone()) {
                // A ".." let the upper directory go and took it again, but the caller now holds a dead vnode.
                if (uppervp && upper_locked && uppervp != upperdvp)
                    vput(uppervp);
                else if (uppervp)
                    vrele(uppervp);
                VOP_UNLOCK(upperdvp);
                vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
                return ENOENT;
            }
            if (uerror == ENOENT || uerror == EJUSTRETURN) {
                vattr va;
                if (cnp->flags & NF_WHITEOUTENTRY)
                    whiteout = true;
                else if (lowerdvp && VOP_GETATTR(upperdvp, &va, cnp->cred) == 0 && (va.flags & UF_OPAQUE))
                    whiteout = true;
            }
        }

        int lerror = ENOENT;
        if (lowerdvp && !whiteout) {
            vn_lock(lowerdvp, VL_EXCLUSIVE | VL_RETRY);
            kauth_cred* cred = cnp->cred;
            const uint32_t flags = cnp->flags;
            cnp->nameiop = NAMEI_LOOKUP;
            if (um->op == UNMNT_BELOW)
                cnp->cred = um->cred;
            lerror = union_lookup1(um->lowervp, lowerdvp, &lowervp, cnp);
            cnp->nameiop = nameiop;
            cnp->cred = cred;
            // What the lower layer found out about whiteouts concerns the upper layer's operation not at all.
            cnp->flags = (cnp->flags & ~NF_WHITEOUTENTRY) | (flags & NF_WHITEOUTENTRY);
            if (lowervp != lowerdvp)
                VOP_UNLOCK(lowerdvp);
        } else if ((cnp->flags & NF_DOTDOT) && dun->pvp) {
            // A parent taken away by a forced unmount is no longer a union vnode, and has no lower layer.
            const vnode* parent = dun->pvp;
            if (vnode* parent_lower =
                    parent->op == union_vnodeop_p && parent->data ? union_lower(parent) : nullptr) {
                vref(parent_lower);
                vn_lock(parent_lower, VL_EXCLUSIVE | VL_RETRY);
                lowervp = parent_lower;
                lerror = 0;
            }
        }

        if (uerror == EJUSTRETURN && last && read_only(dvp) &&
            (nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME))
            uerror = EROFS;

        if (uerror && lerror)
            return uerror;

        // Nothing of the lower layer stays locked from here on: the shadow is made in the upper directory,
        // whose lock must never be waited for with a lower lock held (a lookup takes them the other way).
        if (lowervp)
            VOP_UNLOCK(lowervp);
        if (uerror && lowervp->type == VDIR) {
            if (!upperdvp) {
                vrele(lowervp);
                return uerror;
            }
            VOP_UNLOCK(dvp);
            const int error = union_mkshadow(um, upperdvp, cnp, &uppervp);
            vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
            if (gone()) {
                if (!error)
                    vrele(uppervp);
                vrele(lowervp);
                return ENOENT;
            }
            if (error) {
                vrele(lowervp);
                // Another lookup made the shadow while the directory was let go: it is found above now.
                if (error == EEXIST && (uerror == ENOENT || uerror == EJUSTRETURN))
                    continue;
                return error;
            }
            if (nameiop != NAMEI_LOOKUP) {
                // Again, so that the upper lookup prepares the operation in the new directory.
                vrele(uppervp);
                vrele(lowervp);
                continue;
            }
            upper_locked = false;
        }

        // The upper layer found the directory itself ("."): the answer is this union vnode, whatever the
        // lower layer said. A lower layer that refused would otherwise pair the upper directory with no lower
        // one in a node of its own, whose making locks the upper directory that the caller holds.
        if (uppervp && uppervp == upperdvp) {
            vrele(uppervp);
            if (lowervp)
                vrele(lowervp);
            vref(dvp);
            *ap->vpp = dvp;
            return 0;
        }
        if (uppervp && upper_locked && uppervp != upperdvp)
            VOP_UNLOCK(uppervp);
        const int error = union_allocvp(ap->vpp, mp, dvp, upperdvp, cnp, uppervp, lowervp, true);
        if (error) {
            if (uppervp)
                vrele(uppervp);
            if (lowervp)
                vrele(lowervp);
        }
        return error;
    }
}

// The new vnode an upper operation made, wrapped in a union vnode of its own.
int wrap_new(vnode* dvp, vnode* undvp, lookup_component* cnp, vnode** vpp, int error)
{
    if (error)
        return error;
    vnode* vp = *vpp;
    *vpp = nullptr;
    error = union_allocvp(vpp, dvp->mount, undvp, nullptr, cnp, vp, nullptr, true);
    if (error)
        vrele(vp);
    return error;
}

int union_create(vop_create_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    if (!udvp)
        return EROFS;
    return wrap_new(ap->dvp, nullptr, ap->cnp, ap->vpp, VOP_CREATE(udvp, ap->vpp, ap->cnp, ap->vap));
}

int union_mknod(vop_mknod_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    if (!udvp)
        return EROFS;
    return wrap_new(ap->dvp, nullptr, ap->cnp, ap->vpp, VOP_MKNOD(udvp, ap->vpp, ap->cnp, ap->vap));
}

int union_mkdir(vop_mkdir_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    if (!udvp)
        return EROFS;
    return wrap_new(ap->dvp, ap->dvp, ap->cnp, ap->vpp, VOP_MKDIR(udvp, ap->vpp, ap->cnp, ap->vap));
}

int union_symlink(vop_symlink_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    if (!udvp)
        return EROFS;
    return wrap_new(ap->dvp, nullptr, ap->cnp, ap->vpp,
                    VOP_SYMLINK(udvp, ap->vpp, ap->cnp, ap->vap, ap->target));
}

int union_whiteout(vop_whiteout_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    if (!udvp)
        return EOPNOTSUPP;
    return VOP_WHITEOUT(udvp, ap->cnp, ap->flags);
}

int union_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    const int mode = ap->mode;
    const bool nodev = vp->mount->flag & MNT_NODEV;

    if (vnode* uvp = un->uppervp) {
        if (vnode_is_device(uvp) && nodev)
            return ENXIO;
        // An open that finds the node gone fails as a dead vnode's open does; no close will reach above.
        int error;
        const auto undo = [&](int error) {
            if (error)
                return error;
            (void)VOP_CLOSE(uvp, mode, ap->cred);
            return ENXIO;
        };
        if (upper_call_giving_up_the_lock(
                vp, uvp, &error, [&] { return VOP_OPEN(uvp, mode, ap->cred); }, undo))
            return error;
        TRY(error);
        if (mode & FWRITE)
            union_count_writers(uvp, 1);
        count_open(vp, UNION_ABOVE, mode, 1);
        return 0;
    }

    vnode* lvp = un->lowervp;
    if ((mode & FWRITE) && lvp->type == VREG) {
        TRY(union_copyup(un, !(mode & O_TRUNC), ap->cred, curlwp));
        vnode* uvp = un->uppervp;
        TRY(VOP_OPEN(uvp, mode, ap->cred));
        union_count_writers(uvp, 1);
        return 0;
    }

    if (vnode_is_device(lvp) && nodev)
        return ENXIO;
    vnode_lock_guard locked(lvp, VL_EXCLUSIVE);
    TRY(VOP_OPEN(lvp, mode, ap->cred));
    un->openl++; // a failed open is not closed
    count_open(vp, UNION_BELOW, mode, 1);
    return 0;
}

int union_close(vop_close_args* ap)
{
    union_node* un = vnode_to_union(ap->vp);
    if (vnode* uvp = un->uppervp) {
        if (ap->fflag & FWRITE)
            union_count_writers(uvp, -1);
        count_open(ap->vp, UNION_ABOVE, ap->fflag, -1);
        int error;
        (void)upper_call_giving_up_the_lock(ap->vp, uvp, &error,
                                            [&] { return VOP_CLOSE(uvp, ap->fflag, ap->cred); });
        return error;
    }
    un->openl--;
    count_open(ap->vp, UNION_BELOW, ap->fflag, -1);
    vnode_lock_guard locked(un->lowervp, VL_EXCLUSIVE);
    return VOP_CLOSE(un->lowervp, ap->fflag, ap->cred);
}

int union_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    const accmode_t mode = ap->accmode;
    if ((mode & AM_WRITE) && read_only(vp) && (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return EROFS;

    vnode* lvp = un->lowervp;
    if (!un->uppervp && (mode & AM_WRITE) && lvp->type == VREG) {
        {
            vnode_lock_guard locked(lvp, VL_EXCLUSIVE);
            TRY(VOP_ACCESS(lvp, AM_READ, ap->cred));
        }
        TRY(union_copyup(un, true, ap->cred, curlwp));
    }
    if (vnode* uvp = un->uppervp)
        return VOP_ACCESS(uvp, mode, ap->cred);

    vnode_lock_guard locked(lvp, VL_EXCLUSIVE);
    TRY(VOP_ACCESS(lvp, mode, ap->cred));
    const union_mount_info* um = mount_to_union(vp->mount);
    return um->op == UNMNT_BELOW ? VOP_ACCESS(lvp, mode, um->cred) : 0;
}

uint32_t merged_links(uint32_t upper, uint32_t lower)
{
    if (upper == 2 && lower == 2)
        return 2;
    if (upper == 1 || lower == 1)
        return 1;
    return upper + lower;
}

int union_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    vattr* vap = ap->vap;
    vattr lower_attributes;

    vnode* uvp = un->uppervp;
    if (uvp) {
        TRY(VOP_GETATTR(uvp, vap, ap->cred));
        mutex_enter(&un->lock);
        union_newsize(vp, int64_t(vap->size), VNOVAL);
    }
    vattr* lower_target = !uvp ? vap : uvp->type == VDIR ? &lower_attributes : nullptr;
    if (lower_target && un->lowervp) {
        vnode* lvp = un->lowervp;
        {
            vnode_lock_guard locked(lvp, VL_SHARED);
            TRY(VOP_GETATTR(lvp, lower_target, ap->cred));
        }
        mutex_enter(&un->lock);
        union_newsize(vp, VNOVAL, int64_t(lower_target->size));
        if (lower_target != vap)
            vap->nlink = merged_links(vap->nlink, lower_target->nlink);
    }
    vap->fsid = dev_t(int64_t(vp->mount->stat.f_fsidx.val[0]));
    return 0;
}

int union_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    vattr* vap = ap->vap;
    const bool other_changes = vap->flags != VNOVAL || vap->uid != VNOVAL || vap->gid != VNOVAL ||
                               vap->atime.tv_sec != VNOVAL || vap->mtime.tv_sec != VNOVAL ||
                               vap->mode != VNOVAL;
    if (other_changes && read_only(vp))
        return EROFS;
    const bool resize = vap->size != VNOVAL;
    if (resize) {
        if (vp->type == VDIR)
            return EISDIR;
        if (!is_special(vp->type) && read_only(vp))
            return EROFS;
    }

    if (!un->uppervp && un->lowervp->type == VREG)
        TRY(union_copyup(un, vap->size != 0, ap->cred, curlwp));

    if (vnode* uvp = un->uppervp) {
        TRY(VOP_SETATTR(uvp, vap, ap->cred));
        if (resize) {
            mutex_enter(&un->lock);
            union_newsize(vp, int64_t(vap->size), VNOVAL);
        }
        return 0;
    }
    if (is_special(un->lowervp->type) && !other_changes && (!resize || vap->size == 0))
        return 0;
    return EROFS;
}

// A transfer that ended beyond what was known of a layer's size makes the file that long.
void note_end(vnode* vp, vnode* layer, off_t end)
{
    union_node* un = vnode_to_union(vp);
    mutex_enter(&un->lock);
    const bool upper = layer == un->uppervp;
    if (end > (upper ? un->uppersz : un->lowersz))
        union_newsize(vp, upper ? end : VNOVAL, upper ? VNOVAL : end);
    else
        mutex_exit(&un->lock);
}

int union_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    vnode* target = union_chosen(vp);
    const bool lower = target != union_upper(vp);
    int error;
    if (lower) {
        vnode_lock_guard locked(target, VL_EXCLUSIVE);
        error = VOP_READ(target, ap->uio, ap->ioflag, ap->cred);
    } else if (upper_call_giving_up_the_lock(
                   vp, target, &error, [&] { return VOP_READ(target, ap->uio, ap->ioflag, ap->cred); })) {
        return error;
    }
    if (error == 0)
        note_end(vp, target, ap->uio->offset);
    return error;
}

int union_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    vnode* uvp = un->uppervp;
    if (!uvp) {
        vnode* lvp = un->lowervp;
        if (!is_special(lvp->type))
            panic("union: missing upper layer in write");
        vnode_lock_guard locked(lvp, VL_EXCLUSIVE);
        return VOP_WRITE(lvp, ap->uio, ap->ioflag, ap->cred);
    }
    int error;
    if (upper_call_giving_up_the_lock(vp, uvp, &error,
                                      [&] { return VOP_WRITE(uvp, ap->uio, ap->ioflag, ap->cred); }))
        return error;
    TRY(error);
    note_end(vp, uvp, ap->uio->offset);
    return 0;
}

int union_ioctl(vop_ioctl_args* ap) { return forward(ap); }
int union_poll(vop_poll_args* ap) { return forward(ap); }
int union_mmap(vop_mmap_args* ap) { return forward(ap); }
int union_seek(vop_seek_args* ap) { return forward(ap); }
int union_advlock(vop_advlock_args* ap)
{
    union_node* un = vnode_to_union(ap->vp);
    return genfs_stacked_advlock(ap, union_chosen(ap->vp),
                                 vnode_is_special(ap->vp) ? nullptr : &un->lock_owners);
}
int union_readlink(vop_readlink_args* ap) { return forward_locked(ap); }
int union_bmap(vop_bmap_args* ap) { return forward_locked(ap); }
int union_pathconf(vop_pathconf_args* ap) { return forward_locked(ap); }

int union_strategy(vop_strategy_args* ap) { return VOP_STRATEGY(union_chosen(ap->vp), ap->bp); }
int union_bwrite(vop_bwrite_args* ap) { return VOP_BWRITE(union_chosen(ap->vp), ap->bp); }

int union_getpages(vop_getpages_args* ap)
{
    if (ap->flags & PGF_LOCKED)
        return EBUSY;
    return forward(ap);
}

int union_putpages(vop_putpages_args* ap)
{
    if (ap->flags & PGF_RECLAIM) {
        rw_exit(ap->vp->uobj.lock);
        return 0;
    }
    return forward(ap);
}

int union_kqfilter(vop_kqfilter_args* ap)
{
    vnode* target = union_chosen(ap->vp);
    if (!target)
        return EOPNOTSUPP;
    return VOP_KQFILTER(target, ap->kn);
}

int union_abortop(vop_abortop_args* ap)
{
    vnode* udvp = union_upper(ap->dvp);
    return udvp ? VOP_ABORTOP(udvp, ap->cnp) : 0;
}

int union_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    if (vnode_is_device(vp))
        TRY(spec_fsync(ap));
    if (ap->flags & FSYNC_RECLAIM)
        return 0;
    vnode* target = union_chosen(vp);
    if (target != union_upper(vp)) {
        vnode_lock_guard locked(target, VL_EXCLUSIVE);
        return VOP_FSYNC(target, ap->cred, ap->flags, ap->offlo, ap->offhi);
    }
    return VOP_FSYNC(target, ap->cred, ap->flags, ap->offlo, ap->offhi);
}

int union_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    if (un->hooknode) {
        vnode* lvp = un->lowervp;
        vnode_lock_guard locked(lvp, VL_SHARED);
        return VOP_READDIR(lvp, ap->uio, ap->cred, ap->eofflag, ap->cookies, ap->ncookies);
    }
    vnode* uvp = un->uppervp;
    if (!uvp)
        return 0; // the directory-reading hook goes on to the next layer
    return VOP_READDIR(uvp, ap->uio, ap->cred, ap->eofflag, ap->cookies, ap->ncookies);
}

int union_remove(vop_remove_args* ap)
{
    vnode* dvp = ap->dvp;
    vnode* vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    union_node* un = vnode_to_union(vp);
    vnode* udvp = union_upper(dvp);
    if (!udvp) {
        // A directory reached through a descriptor that moved down its stack has no upper layer to change.
        vput(vp);
        return EROFS;
    }
    if (vnode* uvp = un->uppervp) {
        vref(uvp); // the upper remove consumes one, and unlocks the union vnode with it
        if (union_dowhiteout(un, cnp->cred))
            cnp->flags |= NF_FINDWHITEOUT;
        const int error = VOP_REMOVE(udvp, uvp, cnp);
        if (error == 0)
            union_removed_upper(un);
        vrele(vp);
        return error;
    }
    const int error = union_mkwhiteout(mount_to_union(vp->mount), udvp, cnp);
    vput(vp);
    return error;
}

int union_rmdir(vop_rmdir_args* ap)
{
    vnode* dvp = ap->dvp;
    vnode* vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    union_node* un = vnode_to_union(vp);
    vnode* udvp = union_upper(dvp);
    vnode* uvp = un->uppervp;
    if (!udvp || !uvp) {
        vput(vp);
        return EROFS;
    }
    if (const int error = union_check_rmdir(un, cnp->cred)) {
        vput(vp);
        return error;
    }
    vref(uvp);
    if (union_dowhiteout(un, cnp->cred))
        cnp->flags |= NF_FINDWHITEOUT;
    const int error = VOP_RMDIR(udvp, uvp, cnp);
    if (error == 0)
        union_removed_upper(un);
    vrele(vp);
    return error;
}

int union_link(vop_link_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    union_node* dun = vnode_to_union(dvp);
    vnode* target = ap->vp;

    vnode* udvp = dun->uppervp;
    if (!udvp)
        return EROFS;
    if (target->op == union_vnodeop_p) {
        union_node* un = vnode_to_union(target);
        if (!un->uppervp) {
            // The copy-up takes the directory the copy is made in, which may be the link's own, before the
            // target: no directory of the link is held meanwhile, and the target is let go before the link's
            // directory is taken again.
            VOP_UNLOCK(dvp);
            vn_lock(target, VL_EXCLUSIVE | VL_RETRY);
            int error = union_copyup(un, true, cnp->cred, curlwp);
            VOP_UNLOCK(target);
            // Through the union vnode: a revoke meanwhile has taken the directory's node, and its lock with
            // it.
            vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
            if (dvp->data != dun)
                return ENOENT;
            // The directory was let go: the name has to be prepared for the link again.
            vnode* appeared = nullptr;
            if (relookup(dvp, &appeared, cnp, 0) != 0) {
                error = error ? error : EROFS;
            } else if (appeared) {
                if (appeared == dvp)
                    vrele(appeared);
                else
                    vput(appeared);
                error = error ? error : EEXIST;
            }
            TRY(error);
        }
        target = un->uppervp;
    }
    return VOP_LINK(udvp, target, cnp);
}

void release_rename_arguments(vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp)
{
    if (tvp == tdvp)
        vrele(tdvp);
    else
        vput(tdvp);
    if (tvp)
        vput(tvp);
    vrele(fdvp);
    vrele(fvp);
}

int union_rename(vop_rename_args* ap)
{
    vnode *fdvp = ap->fdvp, *fvp = ap->fvp, *tdvp = ap->tdvp, *tvp = ap->tvp;
    const auto upper_of = [](vnode* vp) { return vp->op == union_vnodeop_p ? union_upper(vp) : vp; };

    vnode* ufdvp = upper_of(fdvp);
    vnode* ufvp = upper_of(fvp);
    vnode* utdvp = upper_of(tdvp);
    if (!ufdvp || !ufvp || !utdvp) {
        release_rename_arguments(fdvp, fvp, tdvp, tvp);
        return EXDEV;
    }
    if (fvp->op == union_vnodeop_p && union_lower(fvp))
        ap->fcnp->flags |= NF_FINDWHITEOUT;
    vnode* utvp = tvp && tvp->op == union_vnodeop_p ? union_upper(tvp) : tvp;

    for (vnode* vp : {ufdvp, ufvp, utdvp})
        vref(vp);
    if (utvp)
        vref(utvp);
    // A target that exists only below keeps its own lock, which the upper rename knows nothing of. It is let
    // go first: the upper rename takes the directories, and a lookup that holds the target's directory waits
    // for the target.
    if (tvp && !utvp)
        VOP_UNLOCK(tvp);
    const int error = VOP_RENAME(ufdvp, ufvp, ap->fcnp, utdvp, utvp, ap->tcnp);

    vrele(fdvp);
    vrele(fvp);
    vrele(tdvp);
    if (tvp)
        vrele(tvp);
    return error;
}

// The vnode whose lock is the union vnode's: the upper one, or none for the union vnode's own.
vnode* lock_vnode_of(union_node* un)
{
    mutex_guard held(un->lock);
    return un->uppervp;
}

int lock_once(vnode* vp, vnode* lockvp, int flags)
{
    if (!lockvp) {
        vop_lock_args args{&vop_lock_desc, vp, flags};
        return genfs_lock(&args);
    }
    vop_lock_args args{&vop_lock_desc, lockvp, flags};
    return vop_call(lockvp->op, &args);
}

void unlock_once(vnode* vp, vnode* lockvp)
{
    if (!lockvp) {
        vop_unlock_args args{&vop_unlock_desc, vp};
        (void)genfs_unlock(&args);
        return;
    }
    vop_unlock_args args{&vop_unlock_desc, lockvp};
    (void)vop_call(lockvp->op, &args);
}

// A vnode reclaimed while its lock was waited for has lost its node, which may be freed, and its lock is its
// own again, as a dead vnode's: the lock taken is traded for that one, as the dead vnode's lock operation
// would take it. The transaction that a take of a type began on `mp`, the union's mount, ends with a success:
// the holder gives the lock back on the dead mount, which keeps none. A failure leaves it to the take.
int lock_dead(vnode* vp, vnode* lockvp, int flags, mount* mp)
{
    if (lockvp)
        unlock_once(vp, lockvp);
    if (!(flags & VL_RETRY)) {
        if (!lockvp)
            unlock_once(vp, nullptr);
        return ENOENT;
    }
    if (lockvp) {
        vop_lock_args args{&vop_lock_desc, vp, flags};
        TRY(genfs_lock(&args));
    }
    if (flags & (VL_SHARED | VL_EXCLUSIVE))
        fstrans_done(mp);
    return 0;
}

int union_lock(vop_lock_args* ap)
{
    vnode* vp = ap->vp;
    const int flags = ap->flags;
    union_node* un = vnode_to_union(vp);

    if (flags & VL_NOWAIT) {
        if (!mutex_tryenter(&un->lock))
            return EBUSY;
        const int error = lock_once(vp, un->uppervp, flags);
        mutex_exit(&un->lock);
        return error;
    }
    mount* const mp = vp->mount;
    for (;;) {
        vnode* lockvp = lock_vnode_of(un);
        TRY(lock_once(vp, lockvp, flags));
        if (vp->data != un)
            return lock_dead(vp, lockvp, flags, mp);
        if (flags & (VL_UPGRADE | VL_DOWNGRADE) || lock_vnode_of(un) == lockvp)
            return 0;
        // An upper vnode came meanwhile: its lock is the union vnode's now.
        unlock_once(vp, lockvp);
    }
}

int union_unlock(vop_unlock_args* ap)
{
    vnode* vp = ap->vp;
    unlock_once(vp, lock_vnode_of(vnode_to_union(vp)));
    return 0;
}

int union_islocked(vop_islocked_args* ap)
{
    vnode* vp = ap->vp;
    vnode* lockvp = lock_vnode_of(vnode_to_union(vp));
    if (!lockvp) {
        vop_islocked_args args{&vop_islocked_desc, vp};
        return genfs_islocked(&args);
    }
    return VOP_ISLOCKED(lockvp);
}

// Revoking a layer may wait for its file system's suspension, and another revoke may take the node
// meanwhile: both layers are found, and held, before either is revoked.
int union_revoke(vop_revoke_args* ap)
{
    vnode* vp = ap->vp;
    vnode* const layers[] = {union_upper(vp), union_lower(vp)};
    for (vnode* layer : layers)
        if (layer)
            vref(layer);
    for (vnode* layer : layers) {
        if (layer) {
            (void)VOP_REVOKE(layer, ap->flags);
            vrele(layer);
        }
    }
    vref(vp); // the caller keeps its own reference
    vgone(vp);
    return 0;
}

int union_inactive(vop_inactive_args* ap)
{
    union_node* un = vnode_to_union(ap->vp);
    union_diruncache(un);
    *ap->recycle = !union_is_cached(un);
    return 0;
}

// Takes each open that the node passed to a layer off its count, its writer too, and hands it to `each` with
// the layer's vnode and the open's mode. With the union vnode locked, and so the upper one.
template <typename Each>
static void end_opens(vnode* vp, Each each)
{
    union_node* un = vnode_to_union(vp);
    for (const union_layer layer : {UNION_ABOVE, UNION_BELOW}) {
        vnode* layervp = layer == UNION_ABOVE ? un->uppervp : un->lowervp;
        for (int mode = 0; mode < UNION_OPEN_MODES; mode++) {
            while (un->opens[layer][mode] != 0) {
                count_open(vp, layer, mode, -1);
                if (layer == UNION_ABOVE && (mode & FWRITE))
                    union_count_writers(layervp, -1);
                if (layer == UNION_BELOW)
                    un->openl--;
                each(layer, layervp, mode);
            }
        }
    }
}

// A close that is told not to block: its openers are not there to wait for it.
static void close_opens(vnode* vp)
{
    end_opens(vp, [](union_layer layer, vnode* layervp, int mode) {
        const int fflag = mode | (mode ? FNONBLOCK : 0);
        if (layer == UNION_ABOVE) {
            (void)VOP_CLOSE(layervp, fflag, kauth_cred_get());
            return;
        }
        vnode_lock_guard locked(layervp, VL_EXCLUSIVE);
        (void)VOP_CLOSE(layervp, fflag, kauth_cred_get());
    });
}

// A device's node can stay, with its users, as the device's own vnode once the union goes (see
// vcache_make_anon()); their closes then reach the device through it alone, so the opens it passed to a
// layer become its own. Where the layer's vnode is a stacked file system's, they stay open there, as no
// close reaches them.
static void hand_opens_over(vnode* vp)
{
    end_opens(vp, [vp](union_layer, vnode* layervp, int) {
        if (!genfs_is_stacked(layervp))
            spec_node_move_opens(vp, layervp, 1);
    });
}

int union_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    // A fifo's or a device's writers are counted out with its opens; the others' are forgotten.
    if (!counts_opens(vp)) {
        if (vnode* uvp = un->uppervp)
            genfs_forget_writers(vp, uvp);
    } else if (vnode_is_special(vp) && vp->state != VS_RECLAIMING) {
        hand_opens_over(vp);
    } else {
        close_opens(vp);
    }
    VOP_UNLOCK(vp);
    union_freevp(vp);
    return 0;
}

int union_print(vop_print_args* ap)
{
    vnode* vp = ap->vp;
    union_node* un = vnode_to_union(vp);
    printf("\ttag VT_UNION, vp=%p, uppervp=%p, lowervp=%p\n", vp, un->uppervp, un->lowervp);
    if (un->uppervp)
        vprint("union: upper", un->uppervp);
    if (un->lowervp)
        vprint("union: lower", un->lowervp);
    if (un->dircache)
        for (vnode** entry = un->dircache; *entry; entry++)
            vprint("dircache:", *entry);
    return 0;
}

constexpr vnodeops union_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = union_bwrite,
    .parsepath = union_parsepath,
    .lookup = union_lookup,
    .create = union_create,
    .mknod = union_mknod,
    .open = union_open,
    .close = union_close,
    .access = union_access,
    .accessx = genfs_accessx,
    .getattr = union_getattr,
    .setattr = union_setattr,
    .read = union_read,
    .write = union_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = union_ioctl,
    .poll = union_poll,
    .kqfilter = union_kqfilter,
    .revoke = union_revoke,
    .mmap = union_mmap,
    .fsync = union_fsync,
    .seek = union_seek,
    .remove = union_remove,
    .link = union_link,
    .rename = union_rename,
    .mkdir = union_mkdir,
    .rmdir = union_rmdir,
    .symlink = union_symlink,
    .readdir = union_readdir,
    .readlink = union_readlink,
    .abortop = union_abortop,
    .inactive = union_inactive,
    .reclaim = union_reclaim,
    .lock = union_lock,
    .unlock = union_unlock,
    .bmap = union_bmap,
    .strategy = union_strategy,
    .print = union_print,
    .islocked = union_islocked,
    .pathconf = union_pathconf,
    .advlock = union_advlock,
    .whiteout = union_whiteout,
    .getpages = union_getpages,
    .putpages = union_putpages,
};

} // namespace

vnode* union_writers_below(const vnode* vp)
{
    return vp->op->reclaim.call == union_reclaim ? union_upper(vp) : nullptr;
}

constexpr opv_desc union_vnodeop_opv_desc = {&union_vnodeop_p, &union_vnodeop_entries};
