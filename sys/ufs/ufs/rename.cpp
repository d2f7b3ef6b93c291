// Rename: the hooks of the generic protocol, which does the locking and most of the checks.
#include "kern/vfs/namecache.h"
#include "miscfs/genfs/genfs_rename.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/ufs.h"

// Supplies the callbacks through which the generic rename code works on UFS directories, and the
// entry point that hands a rename to it. The lookup callback records where a name stands or could
// be entered, and the rename and remove callbacks later change the directory at that place, so the
// record is good only while the directory stays as it was. A rename runs as one journal operation:
// the new name is entered or an existing entry rewritten, the ".." of a moved directory is turned
// to its new parent, and the old entry goes last.
static bool ufs_gro_directory_empty_p(mount*, kauth_cred*, vnode* vp, vnode* dvp)
{
    return ufs_dirempty(vnode_to_inode(vp), vnode_to_inode(dvp)->number);
}

// A target that does not exist comes as a null vnode and counts as having no flags and owner 0.
// mode() has no such case and needs a vnode.
struct ufs_rename_attributes {
    static constexpr uint32_t IMMUTABLE = FLAGS_IMMUTABLE, APPEND = FLAGS_APPEND;
    static uint32_t flags(vnode* vp) { return vp ? vnode_to_inode(vp)->flags : 0; }
    static uid_t owner(vnode* vp) { return vp ? vnode_to_inode(vp)->uid : 0; }
    static mode_t mode(vnode* vp) { return vnode_to_inode(vp)->mode; }
};
using ufs_checks = genfs_ufslike_checks<ufs_rename_attributes>;

static int ufs_gro_lookup(mount*, vnode* dvp, lookup_component* cnp, void* entry, vnode** vpp)
{
    constexpr uint32_t MODIFIERS = NF_EMULROOT | NF_DONTCACHE | NF_FOLLOWLAST | NF_EROOTSET | NF_SHAREDLOCK |
                                   NF_IGNORECHROOT | NF_MOUNTPOINTOK;
    // The flags are left over from an earlier lookup. Both the directory and the result must come
    // back locked, whatever was asked for then.
    cnp->flags = (cnp->flags & ~MODIFIERS) | NF_LOCKDIR | NF_LOCKRESULT;
    *vpp = nullptr;
    TRY(relookup(dvp, vpp, cnp, 0));
    *static_cast<ufs_lookup_results*>(entry) = vnode_to_inode(dvp)->lookup;
    // relookup can succeed without a vnode when the name is free to be created. The place was
    // copied just before, so the caller can still use it after ENOENT.
    if (!*vpp)
        return ENOENT;
    // For the name "." the result is the directory itself, whose lock the caller keeps.
    if (*vpp != dvp)
        VOP_UNLOCK(*vpp);
    return 0;
}

static int ufs_gro_lock_directory(mount*, vnode* dvp)
{
    vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    const inode* dp = vnode_to_inode(dvp);
    // A directory can be removed while we wait for its lock. Then its inode may be gone, or it has
    // no size or no links left. Success leaves it locked, failure unlocked.
    if (dp && dp->size != 0 && dp->nlink > 0)
        return 0;
    VOP_UNLOCK(dvp);
    return ENOENT;
}

static int read_parent(vnode* dvp, ino_t* parent)
{
    if (dvp->type != VDIR)
        return ENOTDIR;
    TRY(ufs_gro_lock_directory(dvp->mount, dvp));
    scope_exit unlock([dvp] { VOP_UNLOCK(dvp); });
    held_buf block;
    direct* ep;
    TRY(ufs_blkatoff(dvp, DOTDOT_OFFSET, &ep, block.out(), false));
    *parent = ep->d_fileno;
    // The number is stored before the name is checked, so *parent counts only if 0 is returned.
    return ep->is_named("..", 2, vnode_to_inode(dvp)->ump->has_entry_types()) ? 0 : ENOTDIR;
}

// Walks up from the target, one lock at a time. The rename lock keeps the tree's shape steady.
static int ufs_gro_genealogy(mount* mp, kauth_cred*, vnode* fdvp, vnode* tdvp, vnode** child)
{
    *child = nullptr;
    // The walk drops a reference at each step; this one keeps it from using up the caller's.
    vref(tdvp);
    vnode_ref vp(tdvp);
    // A sound path cannot pass through more directories than there are inodes. With a count of 3,
    // steps runs 3, 2, 1, 0, and a fourth directory that still has another parent than fdvp gives
    // ENOTDIR.
    for (uint32_t steps = mount_to_ufs(mp)->fs->inode_count(); !(vp->vflag & VF_ROOT); steps--) {
        ino_t parent;
        TRY(read_parent(vp, &parent));
        // The child is the directory right below fdvp on the way to tdvp, and its reference goes
        // to the caller: for fdvp a and tdvp a/b/c it is b. If the walk ends at the root, *child
        // stays null and the result is 0.
        if (parent == vnode_to_inode(fdvp)->number) {
            *child = vp.release();
            break;
        }
        if (steps == 0) // the parents form a circle
            return ENOTDIR;
        vnode* parent_vp;
        TRY(vcache_get(mp, &parent, sizeof parent, &parent_vp));
        vp.reset(parent_vp);
    }
    return 0;
}

// Finds an entry again after its block may have been compacted.
static int relocate_entry(inode* dp, const lookup_component* cnp, ufs_lookup_results* where)
{
    const int start = dirblock_start(where->offset);
    directory_walk walk(dp, start, start + UFS_DIRBLKSIZ);
    // `previous` trails one entry behind, so count is the distance back to the entry before. With
    // entries at 0, 12 and 28 of the block, the one at 28 gets 16 and the one at 0 gets 0.
    for (int previous = start; const direct* ep = walk.next(); previous = walk.offset()) {
        // Free slots and whiteouts may still hold the name, but they lead to no file.
        if (ep->d_fileno > UFS_WHITEOUT_INO &&
            ep->is_named(cnp->name, cnp->namelen, dp->ump->has_entry_types())) {
            where->offset = walk.offset();
            where->count = walk.offset() - previous;
            where->record_length = ep->d_reclen;
            return 0;
        }
    }
    return walk.failed() ? walk.error() : EIO;
}

namespace {

// The new name is made before the old one goes, so a crash can leave both, but never neither.
struct rename_job {
    // victim is null if the new name is free; from_dir and to_dir may be the same inode.
    inode *from_dir, *file, *to_dir, *victim;
    lookup_component *from_name, *to_name;
    ufs_lookup_results *from_entry, *to_entry;
    kauth_cred* cred;

    bool is_directory() const { return S_ISDIR(file->mode); }
    bool changes_parent() const { return is_directory() && from_dir != to_dir; }

    int add_name() const
    {
        auto enter = [this] { return ufs_add_name(to_dir->vnode, to_entry, file, to_name); };
        if (!changes_parent())
            return enter();
        // The ".." of the arriving directory will count as a link to to_dir, so the limit is
        // tested before anything is written.
        return to_dir->nlink >= LINK_MAX ? EMLINK : with_new_link(to_dir, enter);
    }

    // A directory that is replaced passes its link to the parent on to the new one.
    int replace_victim() const
    {
        if (is_directory())
            cache_purge(to_dir->vnode);
        // Rewriting in place needs no room and leaves no moment at which the target name is
        // missing.
        TRY(ufs_dirrewrite(to_dir, to_entry->offset, victim, file, IN_CHANGE | IN_UPDATE));
        if (!is_directory())
            return 0;
        // Within one parent a ".." is lost and none arrives: a parent with two subdirectories goes
        // from 4 links to 3. Between parents, the new ".." makes up for the victim's in to_dir.
        if (!changes_parent()) {
            from_dir->add_links(-1);
            ufs_journal_update(from_dir);
        }
        // With its name gone, a directory should have just the link of its own "." left.
        if (victim->nlink != 1)
            ufs_dirbad(victim, 0, "hard-linked directory"); // its other names keep it
        else
            ufs_empty_directory(victim, cred);
        return 0;
    }

    int run() const
    {
        TRY(with_new_link(file, [this] { return victim ? replace_victim() : add_name(); }));
        // The new name exists by now, so a failure here is only remembered. Returning at once
        // would leave the directory under both names.
        int parent_error = 0;
        if (changes_parent()) {
            parent_error = ufs_dirrewrite(file, DOTDOT_OFFSET, from_dir, to_dir, IN_CHANGE);
            cache_purge(from_dir->vnode);
        }
        // Entering a name can compact its block and move the old entry. A rewrite moves nothing,
        // and other blocks are not touched: with blocks of 512 bytes, offsets 40 and 200 share
        // one, 40 and 600 do not.
        if (from_dir == to_dir && !victim &&
            dirblock_start(from_entry->offset) == dirblock_start(to_entry->offset))
            TRY(relocate_entry(from_dir, from_name, from_entry));
        TRY(ufs_dirremove(from_dir->vnode, from_entry, file, from_name->flags));
        return parent_error;
    }
};

} // namespace

static int ufs_gro_rename(mount* mp, kauth_cred* cred, vnode* fdvp, lookup_component* fcnp, void* fentry,
                          vnode* fvp, vnode* tdvp, lookup_component* tcnp, void* tentry, vnode* tvp,
                          uint32_t* tvp_nlink)
{
    const rename_job job = {
        .from_dir = vnode_to_inode(fdvp),
        .file = vnode_to_inode(fvp),
        .to_dir = vnode_to_inode(tdvp),
        .victim = tvp ? vnode_to_inode(tvp) : nullptr,
        .from_name = fcnp,
        .to_name = tcnp,
        .from_entry = static_cast<ufs_lookup_results*>(fentry),
        .to_entry = static_cast<ufs_lookup_results*>(tentry),
        .cred = cred,
    };
    // The file has both names for a while, so it needs a spare link even though the final count is
    // the same.
    if (job.file->nlink >= LINK_MAX)
        return EMLINK;
    journal_op op(mp);
    TRY(op.begin());
    const int error = job.run();
    // This is done after an error too, since some of the names may have changed by then.
    genfs_rename_cache_purge(fdvp, fvp, tdvp, tvp);
    if (job.victim)
        *tvp_nlink = job.victim->nlink;
    return error;
}

static int ufs_gro_remove(mount* mp, kauth_cred*, vnode* dvp, lookup_component* cnp, void* entry, vnode* vp,
                          uint32_t* nlink)
{
    journal_op op(mp);
    TRY(op.begin());
    const int error =
        ufs_dirremove(dvp, static_cast<ufs_lookup_results*>(entry), vnode_to_inode(vp), cnp->flags);
    cache_purge1(vp, cnp->name, cnp->namelen, PURGE_PARENTS);
    *nlink = vnode_to_inode(vp)->nlink;
    return error;
}

static constexpr genfs_rename_ops ufs_genfs_rename_ops = {
    .directory_empty_p = ufs_gro_directory_empty_p,
    .rename_check_possible = ufs_checks::rename_check_possible,
    .rename_check_permitted = ufs_checks::rename_check_permitted,
    .remove_check_possible = ufs_checks::remove_check_possible,
    .remove_check_permitted = ufs_checks::remove_check_permitted,
    .rename = ufs_gro_rename,
    .remove = ufs_gro_remove,
    .lookup = ufs_gro_lookup,
    .genealogy = ufs_gro_genealogy,
    .lock_directory = ufs_gro_lock_directory,
};

// The two results live here for the whole rename. The generic code carries them as void pointers
// from the lookup to the callback that uses them.
static int ufs_sane_rename(vnode* fdvp, lookup_component* fcnp, vnode* tdvp, lookup_component* tcnp,
                           kauth_cred* cred, bool posixly_correct)
{
    ufs_lookup_results from, to;
    return genfs_sane_rename(&ufs_genfs_rename_ops, fdvp, fcnp, &from, tdvp, tcnp, &to, cred,
                             posixly_correct);
}

int ufs_rename(vop_rename_args* ap) { return genfs_insane_rename(ap, ufs_sane_rename); }
