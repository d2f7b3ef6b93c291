// Rename: the hooks of the generic protocol, which locks the directories, looks the names up again, checks
// the rules and rules out moving a directory below itself. The entry the protocol hands between the hooks
// is a tmpfs_dirent*.
#include "fs/tmpfs/tmpfs.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "miscfs/genfs/genfs_rename.h"

static tmpfs_node* node_of(vnode* vp) { return vnode_to_tmpfs(vp); }
static uint32_t flags_of(vnode* vp) { return vp ? node_of(vp)->flags : 0; }
static uid_t owner_of(vnode* vp) { return vp ? node_of(vp)->uid : 0; }
static mode_t mode_of(vnode* vp) { return node_of(vp)->mode; }
static tmpfs_dirent*& entry_at(void* entry) { return *static_cast<tmpfs_dirent**>(entry); }

// A directory that holds whiteouts is not empty here, though rmdir would take it.
static bool tmpfs_gro_directory_empty_p(mount*, kauth_cred*, vnode* vp, vnode*)
{
    return node_of(vp)->size == 0;
}

static int tmpfs_gro_rename_check_possible(mount*, vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp)
{
    return genfs_ufslike_rename_check_possible(flags_of(fdvp), flags_of(fvp), flags_of(tdvp), flags_of(tvp),
                                               tvp != nullptr, TMPFS_IMMUTABLE, TMPFS_APPEND);
}

static int tmpfs_gro_rename_check_permitted(mount*, kauth_cred* cred, vnode* fdvp, vnode* fvp, vnode* tdvp,
                                            vnode* tvp)
{
    return genfs_ufslike_rename_check_permitted(cred, fdvp, mode_of(fdvp), owner_of(fdvp), fvp, owner_of(fvp),
                                                tdvp, mode_of(tdvp), owner_of(tdvp), tvp, owner_of(tvp));
}

static int tmpfs_gro_remove_check_possible(mount*, vnode* dvp, vnode* vp)
{
    return genfs_ufslike_remove_check_possible(flags_of(dvp), flags_of(vp), TMPFS_IMMUTABLE, TMPFS_APPEND);
}

static int tmpfs_gro_remove_check_permitted(mount*, kauth_cred* cred, vnode* dvp, vnode* vp)
{
    return genfs_ufslike_remove_check_permitted(cred, dvp, mode_of(dvp), owner_of(dvp), vp, owner_of(vp));
}

static int tmpfs_gro_lookup(mount* mp, vnode* dvp, lookup_component* cnp, void* entry, vnode** vpp)
{
    tmpfs_dirent* de = tmpfs_dir_lookup(node_of(dvp), cnp);
    if (!de || tmpfs_is_whiteout(de))
        return ENOENT;
    tmpfs_node* node = de->node;
    TRY(vcache_get(mp, &node, sizeof node, vpp));
    entry_at(entry) = de;
    return 0;
}

static int tmpfs_gro_lock_directory(mount*, vnode* dvp)
{
    vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    const tmpfs_node* dnode = node_of(dvp);
    if (dnode && dnode->dir.parent)
        return 0;
    VOP_UNLOCK(dvp);
    return ENOENT;
}

// Walks up from the target, holding one directory lock at a time.
static int tmpfs_gro_genealogy(mount* mp, kauth_cred*, vnode* fdvp, vnode* tdvp, vnode** child)
{
    *child = nullptr;
    TRY(tmpfs_gro_lock_directory(mp, tdvp));
    vref(tdvp);
    vnode* vp = tdvp;
    const tmpfs_node* ancestor = node_of(fdvp);
    for (;;) {
        tmpfs_node* parent = node_of(vp)->dir.parent;
        if (!parent) {
            vput(vp);
            return ENOENT;
        }
        if (parent == node_of(vp)) {
            vput(vp);
            return 0;
        }
        if (parent == ancestor) {
            VOP_UNLOCK(vp);
            *child = vp;
            return 0;
        }
        vnode* parent_vp;
        if (const int error = vcache_get(mp, &parent, sizeof parent, &parent_vp); error != 0) {
            vput(vp);
            return error;
        }
        vput(vp);
        vn_lock(parent_vp, VL_EXCLUSIVE | VL_RETRY);
        vp = parent_vp;
    }
}

static void update_directory(vnode* dvp) { tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME); }

// The source of a rename onto another name of the same file. A union mount above may ask for a whiteout.
static int tmpfs_gro_remove(mount* mp, kauth_cred*, vnode* dvp, lookup_component* cnp, void* entry, vnode* vp,
                            uint32_t* nlink)
{
    tmpfs_dirent* de = entry_at(entry);
    tmpfs_dir_detach(node_of(dvp), de);
    // The directory was unlocked after the caller's look-up took the name out of the cache: a look-up since
    // may have put it back.
    cache_purge1(dvp, cnp->name, cnp->namelen, 0);
    if (cnp->flags & NF_FINDWHITEOUT)
        tmpfs_dir_attach(node_of(dvp), de, tmpfs_whiteout_marker());
    else
        tmpfs_free_dirent(vfs_to_tmpfs(mp), de);
    update_directory(dvp);
    *nlink = node_of(vp)->links;
    return 0;
}

// A name that only a whiteout holds is taken over, as creation does, so that it never has two entries.
static void take_over_whiteout(tmpfs_mnt* mnt, tmpfs_node* tdnode, lookup_component* tcnp, tmpfs_node* moved)
{
    if (tmpfs_dir_take_whiteout(mnt, tdnode, tcnp) && moved->type == VDIR)
        moved->flags |= TMPFS_OPAQUE;
}

static int tmpfs_gro_rename(mount* mp, kauth_cred*, vnode* fdvp, lookup_component* fcnp, void* fentry,
                            vnode* fvp, vnode* tdvp, lookup_component* tcnp, void* tentry, vnode* tvp,
                            uint32_t* tvp_nlink)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    tmpfs_node *fdnode = node_of(fdvp), *tdnode = node_of(tdvp), *fnode = node_of(fvp);
    tmpfs_dirent* de = entry_at(fentry);
    // A directory moved in adds its ".." to the target, as mkdir there would, unless it replaces one.
    if (fnode->type == VDIR && fdnode != tdnode && !tvp && tdnode->links >= TMPFS_LINK_MAX)
        return EMLINK;

    char* new_name = nullptr;
    if (tmpfs_strname_neqlen(fcnp, tcnp)) {
        if (!(new_name = tmpfs_strname_alloc(mnt, tcnp->namelen)))
            return ENOSPC;
        memcpy(new_name, tcnp->name, tcnp->namelen);
    }
    // A union mount above asks for the old name to be whited out, so that its lower twin stays hidden.
    tmpfs_dirent* whiteout = nullptr;
    if (fcnp->flags & NF_FINDWHITEOUT) {
        if (const int error = tmpfs_alloc_dirent(mnt, fcnp->name, fcnp->namelen, &whiteout); error != 0) {
            if (new_name)
                tmpfs_strname_free(mnt, new_name, tcnp->namelen);
            return error;
        }
    }

    if (!tvp)
        take_over_whiteout(mnt, tdnode, tcnp, fnode);
    if (fdnode != tdnode) {
        tmpfs_dir_detach(fdnode, de);
        tmpfs_dir_attach(tdnode, de, fnode);
    }
    if (tvp) {
        tmpfs_node* tnode = node_of(tvp);
        if (tnode->type == VDIR)
            tnode->links--; // its "."
        tmpfs_dirent* victim = entry_at(tentry);
        tmpfs_dir_detach(tdnode, victim);
        tmpfs_free_dirent(mnt, victim);
        *tvp_nlink = tnode->links;
    }
    if (new_name) {
        tmpfs_strname_free(mnt, de->name, de->namelen);
        de->name = new_name;
        de->namelen = tcnp->namelen;
    }
    if (whiteout)
        tmpfs_dir_attach(fdnode, whiteout, tmpfs_whiteout_marker());

    update_directory(fdvp);
    if (tdvp != fdvp)
        update_directory(tdvp);
    tmpfs_update(fvp, TMPFS_UPDATE_CTIME);
    genfs_rename_cache_purge(fdvp, fvp, tdvp, tvp);
    return 0;
}

static constexpr genfs_rename_ops tmpfs_genfs_rename_ops = {
    .directory_empty_p = tmpfs_gro_directory_empty_p,
    .rename_check_possible = tmpfs_gro_rename_check_possible,
    .rename_check_permitted = tmpfs_gro_rename_check_permitted,
    .remove_check_possible = tmpfs_gro_remove_check_possible,
    .remove_check_permitted = tmpfs_gro_remove_check_permitted,
    .rename = tmpfs_gro_rename,
    .remove = tmpfs_gro_remove,
    .lookup = tmpfs_gro_lookup,
    .genealogy = tmpfs_gro_genealogy,
    .lock_directory = tmpfs_gro_lock_directory,
};

static int tmpfs_sane_rename(vnode* fdvp, lookup_component* fcnp, vnode* tdvp, lookup_component* tcnp,
                             kauth_cred* cred, bool posixly_correct)
{
    tmpfs_dirent *from = nullptr, *to = nullptr;
    return genfs_sane_rename(&tmpfs_genfs_rename_ops, fdvp, fcnp, &from, tdvp, tcnp, &to, cred,
                             posixly_correct);
}

int tmpfs_rename(vop_rename_args* ap) { return genfs_insane_rename(ap, tmpfs_sane_rename); }
