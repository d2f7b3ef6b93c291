// The vnode operations of the layer core: the bypass that hands an operation to the vnode below, and those
// that need a check or a change of their own.
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_stack.h"
#include "miscfs/layerfs/layer.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

static constexpr int MAX_VNODE_ARGUMENTS = 8;

static vnode*& argument_vnode(vop_args* ap, int offset)
{
    return *reinterpret_cast<vnode**>(reinterpret_cast<char*>(ap) + offset);
}

static bool read_only(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

static int bypass(vnode* vp, vop_args* ap) { return mount_to_layer(vp->mount)->bypass(ap); }

int layer_node_create(mount* mp, vnode* lowervp, vnode** vpp)
{
    vnode* vp;
    TRY(vcache_get(mp, &lowervp, sizeof lowervp, &vp));
    vrele(lowervp); // the node holds its own
    *vpp = vp;
    return 0;
}

int layer_bypass(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    const int* offsets = desc->vnode_offsets;
    vnode* vp0 = argument_vnode(ap, offsets[0]);
    mount* mp = vp0->mount;
    const vnodeop_p vector = vp0->op;
    vnode* saved[MAX_VNODE_ARGUMENTS] = {};

    for (int i = 0; i < MAX_VNODE_ARGUMENTS && offsets[i] != VOP_NO_OFFSET; i++) {
        vnode*& slot = argument_vnode(ap, offsets[i]);
        if (i > 0 && (!slot || slot->op != vector))
            continue;
        saved[i] = slot;
        slot = layer_lower(slot);
        if (desc->flags & vop_releases(i))
            vref(slot); // the lower operation consumes it
    }

    int error = (*argument_vnode(ap, offsets[0])->op)[desc->slot](ap);

    for (int i = 0; i < MAX_VNODE_ARGUMENTS && offsets[i] != VOP_NO_OFFSET; i++) {
        if (!saved[i])
            continue;
        argument_vnode(ap, offsets[i]) = saved[i];
        if (desc->flags & vop_releases(i))
            vrele(saved[i]); // the caller's, handed over to be consumed
    }

    if (desc->vpp_offset != VOP_NO_OFFSET && error == 0) {
        vnode** vpp = *reinterpret_cast<vnode***>(reinterpret_cast<char*>(ap) + desc->vpp_offset);
        vnode* lowervp = *vpp;
        error = layer_node_create(mp, lowervp, vpp);
        if (error) {
            vrele(lowervp);
            *vpp = nullptr;
        }
    }
    return error;
}

int layer_lookup(vop_lookup_args* ap)
{
    lookup_component* cnp = ap->cnp;
    vnode* dvp = ap->dvp;
    const bool last = cnp->flags & NF_LASTCOMP;
    const uint32_t op = cnp->nameiop;
    if (last && read_only(dvp) && (op == NAMEI_DELETE || op == NAMEI_RENAME)) {
        *ap->vpp = nullptr;
        return EROFS;
    }

    vnode* ldvp = layer_lower(dvp);
    ap->dvp = ldvp;
    int error = vop_call(ldvp->op, ap);
    ap->dvp = dvp;
    vnode* found = std::exchange(*ap->vpp, nullptr);

    if (error == EJUSTRETURN && last && read_only(dvp) && (op == NAMEI_CREATE || op == NAMEI_RENAME))
        error = EROFS;

    if (found == ldvp) {
        vref(dvp);
        *ap->vpp = dvp;
        vrele(found);
    } else if (found && found->mount != ldvp->mount) {
        // A file of another file system, as the process file system hands out for descriptors: the layer
        // stands above its own lower file system only, and passes the file on as it is.
        *ap->vpp = found;
    } else if (found) {
        const int created = layer_node_create(dvp->mount, found, ap->vpp);
        if (created) {
            vrele(found);
            error = created;
        }
    }
    return error;
}

int layer_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    TRY(bypass(vp, vop_generic(ap)));
    ap->vap->fsid = dev_t(int64_t(vp->mount->stat.f_fsidx.val[0]));
    return 0;
}

int layer_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    if ((ap->accmode & AM_WRITE) && read_only(vp) &&
        (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return EROFS;
    return bypass(vp, vop_generic(ap));
}

int layer_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    const vattr* vap = ap->vap;
    const bool changes = vap->flags != VNOVAL || vap->uid != VNOVAL || vap->gid != VNOVAL ||
                         vap->atime.tv_sec != VNOVAL || vap->mtime.tv_sec != VNOVAL || vap->mode != VNOVAL;
    if (changes && read_only(vp))
        return EROFS;
    if (vap->size != VNOVAL) {
        switch (vp->type) {
        case VDIR:
            return EISDIR;
        case VBLK:
        case VCHR:
        case VSOCK:
        case VFIFO:
            return 0;
        default:
            if (read_only(vp))
                return EROFS;
        }
    }
    return bypass(vp, vop_generic(ap));
}

// A fifo's close below counts its readers and writers out, and a device's its opens, so these are counted
// here too: whatever the node still has open below when it goes is closed there on behalf of its openers,
// unless the node stays as a device's vnode (see hand_opens_over()). The close of a file or a directory
// below keeps nothing its users wait for.
static bool counts_opens(const vnode* lowervp) { return lowervp->type == VFIFO || vnode_is_device(lowervp); }

static constexpr int OPEN_MODE_BITS = FREAD | FWRITE;
static_assert(OPEN_MODE_BITS == LAYER_OPEN_MODES - 1);

// An open of `mode` passed below (`change` 1), or its close about to be (-1).
static void count_open(vnode* vp, int mode, int change)
{
    vnode* lowervp = layer_lower(vp);
    uint32_t& opens = vnode_to_layer(vp)->opens[mode & OPEN_MODE_BITS];
    mutex_guard hold(lowervp->interlock);
    if (mode & FWRITE)
        lowervp->writecount += change;
    if (counts_opens(lowervp) && (change > 0 || opens != 0))
        opens += change;
}

// A fifo, a terminal or a device gives the vnode lock up below while an open, a read, a write or a close
// waits, and a forced unmount may take the layer's node away meanwhile: the locks are traded then (see
// genfs_take_dead_lock()). `undo` runs first, with the lock below, for an operation that the dead node's end
// will not follow below. The node's reference to the vnode below goes with the node, so the call holds one
// of its own.
template <typename Args, typename Undo>
static int bypass_giving_up_the_lock(Args* ap, bool* gone, Undo undo)
{
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    vref(lowervp);
    int error = bypass(vp, vop_generic(ap));
    *gone = genfs_gone_meanwhile(vp);
    if (*gone) {
        error = undo(lowervp, error);
        genfs_take_dead_lock(vp, lowervp);
    }
    vrele(lowervp);
    return error;
}

template <typename Args>
static int bypass_giving_up_the_lock(Args* ap)
{
    bool gone;
    return bypass_giving_up_the_lock(ap, &gone, [](vnode*, int error) { return error; });
}

int layer_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    if (vnode_is_device(lowervp) && (vp->mount->flag & MNT_NODEV))
        return ENXIO;
    // An open that finds the node gone fails as a dead node's open does; no close will reach below.
    bool gone;
    TRY(bypass_giving_up_the_lock(ap, &gone, [ap](vnode* below, int error) {
        if (error)
            return error;
        (void)VOP_CLOSE(below, ap->mode, ap->cred);
        return ENXIO;
    }));
    count_open(vp, ap->mode, 1);
    return 0;
}

int layer_close(vop_close_args* ap)
{
    count_open(ap->vp, ap->fflag, -1);
    return bypass_giving_up_the_lock(ap);
}

int layer_read(vop_read_args* ap) { return bypass_giving_up_the_lock(ap); }

int layer_write(vop_write_args* ap) { return bypass_giving_up_the_lock(ap); }

int layer_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    if (ap->flags & FSYNC_RECLAIM)
        return 0;
    if (vnode_is_device(vp))
        TRY(spec_fsync(ap));
    return bypass(vp, vop_generic(ap));
}

// The removing operations mark the node so that it goes at its last release rather than linger in the cache.
static int remove_marking(vnode* vp, vnode* removed, vop_args* ap)
{
    vref(removed);
    const int error = bypass(vp, ap);
    if (error == 0)
        vnode_to_layer(removed)->flags |= LAYERFS_REMOVED;
    vrele(removed);
    return error;
}

int layer_remove(vop_remove_args* ap) { return remove_marking(ap->dvp, ap->vp, vop_generic(ap)); }

int layer_rmdir(vop_rmdir_args* ap) { return remove_marking(ap->dvp, ap->vp, vop_generic(ap)); }

int layer_rename(vop_rename_args* ap)
{
    vnode* tvp = ap->tvp;
    if (tvp && tvp->mount == ap->fdvp->mount)
        return remove_marking(ap->fdvp, tvp, vop_generic(ap));
    return bypass(ap->fdvp, vop_generic(ap));
}

int layer_revoke(vop_revoke_args* ap)
{
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    vref(lowervp);
    const int error = bypass(vp, vop_generic(ap));
    vrele(lowervp);
    return error;
}

// A node whose object is gone is not kept: removed through the layer, or its last name removed below while
// the layer held it, whose space would otherwise stay taken for as long as the node held its lower vnode.
int layer_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    vattr below;
    *ap->recycle = (vnode_to_layer(vp)->flags & LAYERFS_REMOVED) ||
                   (VOP_GETATTR(layer_lower(vp), &below, kauth_cred_get()) == 0 && below.nlink == 0);
    return 0;
}

// With the node locked. A close below that is told not to block: its openers are not there to wait for it.
// The close of a node below of another layer gives back that node's own opens below it, writers included.
static void close_opens_below(vnode* vp)
{
    vnode* lowervp = layer_lower(vp);
    for (int mode = 0; mode < LAYER_OPEN_MODES; mode++) {
        while (vnode_to_layer(vp)->opens[mode] != 0) {
            count_open(vp, mode, -1);
            (void)VOP_CLOSE(lowervp, mode | (mode ? FNONBLOCK : 0), kauth_cred_get());
        }
    }
}

// A device's node can stay, with its users, as the device's own vnode once its layer goes (see
// vcache_make_anon()); their closes then reach the device through it alone. So the opens it passed below
// become its own: they are taken off every layer's node they went through, and off the device's vnode that
// counts them. Where a node of another stacked file system lies below, they stay open there, as no close
// reaches them.
static void hand_opens_over(vnode* vp)
{
    uint32_t opens[LAYER_OPEN_MODES];
    memcpy(opens, vnode_to_layer(vp)->opens, sizeof opens);
    vnode* below = vp;
    for (; layer_writers_below(below); below = layer_lower(below))
        for (int mode = 0; mode < LAYER_OPEN_MODES; mode++)
            for (uint32_t open = 0; open < opens[mode]; open++)
                count_open(below, mode, -1);
    uint32_t total = 0;
    for (const uint32_t count : opens)
        total += count;
    if (!genfs_is_stacked(below))
        spec_node_move_opens(vp, below, total);
}

int layer_advlock(vop_advlock_args* ap)
{
    layer_node* node = vnode_to_layer(ap->vp);
    return genfs_stacked_advlock(ap, node->lowervp, vnode_is_special(ap->vp) ? nullptr : &node->lock_owners);
}

int layer_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    layer_mount* lmp = mount_to_layer(vp->mount);
    layer_node* node = vnode_to_layer(vp);
    vnode* lowervp = node->lowervp;

    // A fifo's or a device's writers are counted out with its opens; the others' are forgotten.
    if (!counts_opens(lowervp))
        genfs_forget_writers(vp, lowervp);
    else if (vnode_is_special(vp) && vp->state != VS_RECLAIMING)
        hand_opens_over(vp);
    else
        close_opens_below(vp);
    VOP_UNLOCK(vp);
    if (lmp && vp == lmp->rootvp)
        lmp->rootvp = nullptr;
    genfs_lock_owner* owners = genfs_take_lock_owners(vp, &node->lock_owners);
    node->lowervp = nullptr;
    kmem_free(node, lmp ? lmp->size : sizeof(layer_node));
    genfs_let_go_of_locks(owners);
    vrele(lowervp);
    return 0;
}

vnode* layer_writers_below(const vnode* vp)
{
    return vp->op->reclaim.call == layer_reclaim ? layer_lower(vp) : nullptr;
}

int layer_bmap(vop_bmap_args* ap)
{
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    ap->vp = lowervp;
    const int error = vop_call(lowervp->op, ap);
    ap->vp = vp;
    return error;
}

int layer_getpages(vop_getpages_args* ap)
{
    if (ap->flags & PGF_LOCKED)
        return EBUSY;
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    rwlock* lock = vp->uobj.lock;
    mount* mp = vp->mount;

    // A transaction must not be waited for with the object lock held.
    const rw_op held = rw_lock_op(lock);
    rw_exit(lock);
    fstrans_start(mp);
    rw_enter(lock, held);
    int error;
    if (vp->mount == mp) {
        ap->vp = lowervp;
        error = vop_call(lowervp->op, ap);
        ap->vp = vp;
    } else {
        rw_exit(lock);
        error = ENOENT;
    }
    fstrans_done(mp);
    return error;
}

int layer_putpages(vop_putpages_args* ap)
{
    vnode* vp = ap->vp;
    vnode* lowervp = layer_lower(vp);
    if (ap->flags & PGF_RECLAIM) {
        rw_exit(vp->uobj.lock);
        return 0;
    }
    ap->vp = lowervp;
    const int error = vop_call(lowervp->op, ap);
    ap->vp = vp;
    return error;
}

int layer_print(vop_print_args* ap)
{
    printf("\ttag VT_LAYERFS, vp=%p, lowervp=%p\n", ap->vp, layer_lower(ap->vp));
    return 0;
}
