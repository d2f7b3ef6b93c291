// The uid/gid-mapping layer: another tree shown with the ids of users and groups translated. Credentials go
// down as translated copies; owners and groups come back up translated the other way.
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/namei.h"
#include "miscfs/layerfs/layer.h"

namespace {

using id_pair = uint32_t[2];

// The first id of a pair is the one seen through the layer, the second the one used in the tree
// below. The counts and pairs are filled in before the root is mounted and updates are refused, so
// the operations read them without a lock.
struct umap_mount {
    layer_mount layer;
    uint32_t nentries;
    uint32_t gnentries;
    id_pair mapdata[UMAPFILEENTRIES];
    id_pair gmapdata[GMAPFILEENTRIES];
};

// Marks a failed search. A pair that translates an id to this value therefore counts as no pair.
constexpr uint32_t NO_ID = uint32_t(-1);

} // namespace

vnodeop_p umap_vnodeop_p;

static umap_mount* mount_to_umap(const mount* mp) { return static_cast<umap_mount*>(mp->data); }

// NOCRED and FSCRED are marker values rather than credential records, so they must be neither
// copied nor freed.
static bool is_real(const kauth_cred* cred) { return cred && cred != NOCRED && cred != FSCRED; }

// The second id of the first pair whose first is `id`; -1 when none.
static uint32_t umap_findid(uint32_t id, const id_pair* map, uint32_t count)
{
    // The first match wins. With the pairs {5, 100} and {5, 200}, id 5 goes down as 100 and the
    // second pair has no effect in this direction.
    for (uint32_t i = 0; i < count; i++)
        if (map[i][0] == id)
            return map[i][1];
    return NO_ID;
}

// The way back up. Pairs may share a second id: with {5, 100} and {6, 100}, both 5 and 6 go down
// as 100, but 100 comes back as 5.
static uint32_t umap_reverse_findid(uint32_t id, const id_pair* map, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        if (map[i][1] == id)
            return map[i][0];
    return NO_ID;
}

static uint32_t mapped_or(uint32_t found, uint32_t unmapped) { return found == NO_ID ? unmapped : found; }

// Rewrites the effective ids and the group list in place, so it must be given a private copy, as
// mapped_cred does. User 0 has no special treatment: unless a pair lists it, root goes down as
// UMAP_UNMAPPED_USER.
static void umap_mapids(mount* mp, kauth_cred* cred)
{
    if (!is_real(cred))
        return;
    const umap_mount* ump = mount_to_umap(mp);
    kauth_cred_seteuid(cred, mapped_or(umap_findid(kauth_cred_geteuid(cred), ump->mapdata, ump->nentries),
                                       UMAP_UNMAPPED_USER));
    kauth_cred_setegid(cred, mapped_or(umap_findid(kauth_cred_getegid(cred), ump->gmapdata, ump->gnentries),
                                       UMAP_UNMAPPED_GROUP));
    gid_t groups[NGROUPS];
    // Keeps the list within the array on the stack.
    const unsigned count = min<unsigned>(kauth_cred_ngroups(cred), NGROUPS);
    for (unsigned i = 0; i < count; i++)
        groups[i] = mapped_or(umap_findid(kauth_cred_group(cred, i), ump->gmapdata, ump->gnentries),
                              UMAP_UNMAPPED_GROUP);
    const int error = kauth_cred_setgroups(cred, groups, count);
    KASSERT(error == 0);
}

// Holds a translated copy of a credential in its place, and puts the caller's back when it goes.
class mapped_cred {
public:
    // The slot must outlive this object, which writes to it again when it is destroyed. A slot
    // with no real credential is left untouched.
    mapped_cred(mount* mp, kauth_cred** slot) : slot_(slot), saved_(*slot)
    {
        if (is_real(saved_)) {
            *slot_ = kauth_cred_dup(saved_);
            umap_mapids(mp, *slot_);
        }
    }
    mapped_cred(const mapped_cred&) = delete;
    ~mapped_cred()
    {
        // Tests the saved credential, as the constructor did, so a copy is freed exactly when one
        // was made. The copy is taken from the slot, so the call in between must leave it there.
        if (is_real(saved_)) {
            kauth_cred_free(*slot_);
            *slot_ = saved_;
        }
    }

private:
    kauth_cred** slot_;
    kauth_cred* saved_;
};

template <class T>
static T* field_at(vop_args* ap, int offset)
{
    // The offsets in an operation's descriptor count bytes from the start of its argument record.
    return reinterpret_cast<T*>(reinterpret_cast<char*>(ap) + offset);
}

// Stands in for the credential of a null component. It can be shared because mapped_cred never
// writes to a slot that holds null.
static kauth_cred* no_cred_slot = nullptr;

static kauth_cred** component_cred(lookup_component* cnp) { return cnp ? &cnp->cred : &no_cred_slot; }

// Translates whichever credentials the descriptor locates: the operation's own, the one in its
// path component, both or neither. A missing one is pointed at a local null, which mapped_cred
// ignores. If both slots hold the same credential, each gets its own copy. The originals return
// only after layer_bypass() has finished, when the two objects are destroyed.
static int umap_bypass(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    // The maps are those of the mount of the operation's first vnode.
    mount* mp = (*field_at<vnode*>(ap, desc->vnode_offsets[0]))->mount;
    kauth_cred* unused = nullptr;
    mapped_cred cred(mp, desc->cred_offset != VOP_NO_OFFSET ? field_at<kauth_cred*>(ap, desc->cred_offset)
                                                            : &unused);
    kauth_cred* unused_component = nullptr;
    mapped_cred component(mp, desc->component_offset != VOP_NO_OFFSET
                                  ? component_cred(*field_at<lookup_component*>(ap, desc->component_offset))
                                  : &unused_component);
    return layer_bypass(ap);
}

// Lookup has its own entry in the table, so it does not arrive through the fallback, and its
// component is translated here.
static int umap_lookup(vop_lookup_args* ap)
{
    mapped_cred component(ap->dvp->mount, &ap->cnp->cred);
    return layer_lookup(ap);
}

// The descriptor names only the source's component; the target's is translated here.
static int umap_rename(vop_rename_args* ap)
{
    mapped_cred component(ap->fdvp->mount, &ap->tcnp->cred);
    return layer_rename(ap);
}

static int umap_getattr(vop_getattr_args* ap)
{
    // The ids can be translated only once the lower file system has filled them in. With the pair
    // {1000, 5000}, a file owned by 5000 below shows owner 1000, and an owner with no pair shows
    // as UMAP_UNMAPPED_USER.
    TRY(layer_getattr(ap));
    const umap_mount* ump = mount_to_umap(ap->vp->mount);
    vattr* vap = ap->vap;
    vap->uid = mapped_or(umap_reverse_findid(vap->uid, ump->mapdata, ump->nentries), UMAP_UNMAPPED_USER);
    vap->gid = mapped_or(umap_reverse_findid(vap->gid, ump->gmapdata, ump->gnentries), UMAP_UNMAPPED_GROUP);
    return 0;
}

// A new owner or group names ids as seen through the layer, so it goes down translated as the caller's ids
// do; VNOVAL, for no change, stays as it is. The caller's record is left alone.
static int umap_setattr(vop_setattr_args* ap)
{
    const umap_mount* ump = mount_to_umap(ap->vp->mount);
    vattr translated = *ap->vap;
    // Without this test VNOVAL would be looked up like an id, and a change of mode alone could
    // also hand the file to UMAP_UNMAPPED_USER.
    if (translated.uid != VNOVAL)
        translated.uid =
            mapped_or(umap_findid(translated.uid, ump->mapdata, ump->nentries), UMAP_UNMAPPED_USER);
    if (translated.gid != VNOVAL)
        translated.gid =
            mapped_or(umap_findid(translated.gid, ump->gmapdata, ump->gnentries), UMAP_UNMAPPED_GROUP);
    // The translated record lives in this stack frame, so the caller's pointer is put back before
    // returning, whether or not the call succeeded.
    vattr* const given = std::exchange(ap->vap, &translated);
    const int error = layer_setattr(ap);
    ap->vap = given;
    return error;
}

static int umap_print(vop_print_args* ap)
{
    printf("\ttag VT_UMAPFS, vp=%p, lowervp=%p\n", ap->vp, layer_lower(ap->vp));
    return 0;
}

static void free_umap(mount* mp)
{
    kmem_delete(mount_to_umap(mp));
    mp->data = nullptr;
}

static int load_maps(umap_mount* ump, const umap_args* args)
{
    // The counts come from the caller and must fit the fixed arrays before anything is copied. A
    // count of 0 is accepted, and then every id on that side is unmapped.
    if (args->nentries > UMAPFILEENTRIES || args->gnentries > GMAPFILEENTRIES)
        return EINVAL;
    ump->nentries = args->nentries;
    ump->gnentries = args->gnentries;
    TRY(copyin(user_ptr<const void>(args->mapdata), ump->mapdata, args->nentries * sizeof(id_pair)));
    return copyin(user_ptr<const void>(args->gmapdata), ump->gmapdata, args->gnentries * sizeof(id_pair));
}

// Uses the number asked for if it is not 0 and no mounted file system has it together with this
// type; otherwise a new id is generated. Asking for 7 gives the pair {7, type} and the plain id 7,
// while a later mount asking for 7 gets a generated one.
static void choose_fsid(mount* mp, uint32_t wanted)
{
    const int32_t type = makefstype(MOUNT_UMAP);
    const fsid_t id = {{int32_t(wanted), type}};
    if (wanted == 0) {
        log(LOG_WARNING, "umapfs: fsid given as 0, ignoring\n");
        vfs_getnewfsid(mp);
    } else if (vfs_getvfs(&id)) {
        log(LOG_WARNING, "umapfs: fsid %x already mounted\n", wanted);
        vfs_getnewfsid(mp);
    } else {
        mp->stat.f_fsidx = id;
        mp->stat.f_fsid = wanted;
    }
    log(LOG_DEBUG, "umapfs: using fsid %x/%x\n", mp->stat.f_fsidx.val[0], mp->stat.f_fsidx.val[1]);
}

static int umapfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<umap_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    // A query reports the number of pairs, not the pairs themselves, and returns before the mount
    // privilege is checked.
    if (mp->flag & MNT_GETARGS) {
        const umap_mount* ump = mount_to_umap(mp);
        if (!ump)
            return EIO;
        args->target = nullptr;
        args->nentries = ump->nentries;
        args->gnentries = ump->gnentries;
        *data_length = sizeof *args;
        return 0;
    }
    TRY(kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_UMAP));
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    const user_ptr<const char> target(args->target);
    vnode* lowerrootvp;
    {
        pathbuf_ref pb;
        TRY(pathbuf_copyin(target, pb.out()));
        namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | NF_LOCKRESULT, pb);
        TRY(namei(&nd));
        lowerrootvp = nd.vp;
    }
    // The lookup returned the vnode locked and referenced, so each failure from here to the
    // hand-over must vput() it.
    if (lowerrootvp->type != VDIR) {
        vput(lowerrootvp);
        return EINVAL;
    }

    auto* ump = kmem_new<umap_mount>();
    ump->layer.record_size = sizeof *ump;
    // Set before the maps are loaded, because free_umap() finds the record through the mount.
    mp->data = ump;
    if (const int error = load_maps(ump, args)) {
        vput(lowerrootvp);
        free_umap(mp);
        return error;
    }
    choose_fsid(mp, args->fsid);
    // The vector is passed by address, as it is filled in through the descriptor below. The bypass
    // is the same function as the table's fallback.
    const layer_flavour flavour = {VT_UMAP, &umap_vnodeop_p, MOUNT_UMAP, umap_bypass};
    return layerfs_mount_root(mp, lowerrootvp, flavour, path, target);
}

static int umapfs_unmount(mount* mp, int flags) { return layerfs_unmount(mp, flags); }

// Operations not listed, such as mkdir, go to umap_bypass(). One that gets an entry of its own
// must see to the translation of its credentials and ids itself, or reach the bypass through the
// layer's function.
static constexpr vnodeops umap_vnodeop_entries = {
    .fallback = umap_bypass,
    .lookup = umap_lookup,
    .open = layer_open,
    .close = layer_close,
    .access = layer_access,
    .accessx = genfs_accessx,
    .getattr = umap_getattr,
    .setattr = umap_setattr,
    .read = layer_read,
    .write = layer_write,
    .revoke = layer_revoke,
    .fsync = layer_fsync,
    .remove = layer_remove,
    .rename = umap_rename,
    .rmdir = layer_rmdir,
    .inactive = layer_inactive,
    .reclaim = layer_reclaim,
    .bmap = layer_bmap,
    .print = umap_print,
    .advlock = layer_advlock,
    .getpages = layer_getpages,
    .putpages = layer_putpages,
};

static constexpr opv_desc umapfs_vnodeop_opv_desc = {&umap_vnodeop_p, &umap_vnodeop_entries};
// The list ends with a null pointer.
static const opv_desc* const umapfs_vnodeopv_descs[] = {&umapfs_vnodeop_opv_desc, nullptr};

constinit vfsops umapfs_vfsops =
    layerfs_vfsops(MOUNT_UMAP, sizeof(umap_args), umapfs_mount, umapfs_unmount, umapfs_vnodeopv_descs);

// Names layerfs as a requirement, since the layer functions used throughout come from there.
MODULE(MODULE_CLASS_VFS, umap, "layerfs");

static int umap_modcmd(module_cmd command, void*) { return layerfs_flavour_modcmd(&umapfs_vfsops, command); }

SYSCTL_SETUP(umapfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("umap", "UID/GID remapping file system", {.number = VFS_UMAP});
}
