// Rename: the hooks of the generic protocol, which does the locking and most of the checks. The change
// itself is one directory operation, so that no checkpoint shows half of it.
#include "abi/stat.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs_rename.h"
#include "ufs/lfs/namespace.h"
#include "ufs/ufs/buffer.h"

// Carries out a rename through a table of hooks that the generic code calls to look up and check
// names, lock directories and make the change. Both lookup records live on the stack of
// lfs_sane_rename; ulfs_gro_lookup fills them, and the rename and remove hooks use their offsets
// to edit the directories. lfs_gro_rename opens a directory operation around rename_job, which
// raises the file's link count, enters the new name, corrects ".." for a directory that changes
// parent, and takes the old name out last.
static bool ulfs_gro_directory_empty_p(mount*, kauth_cred*, vnode* vp, vnode* dvp)
{
    return ulfs_dirempty(vnode_to_ulfs(vp), vnode_to_ulfs(dvp)->i_number);
}

// With no target vnode, flags and owner read as 0. The mode has no such case, so mode() needs a
// vnode.
struct ulfs_rename_attributes {
    static constexpr uint32_t IMMUTABLE = UF_IMMUTABLE | SF_IMMUTABLE, APPEND = UF_APPEND | SF_APPEND;
    static uint32_t flags(vnode* vp) { return vp ? vnode_to_ulfs(vp)->i_flags : 0; }
    static uid_t owner(vnode* vp) { return vp ? vnode_to_ulfs(vp)->i_uid : 0; }
    static mode_t mode(vnode* vp) { return vnode_to_ulfs(vp)->i_mode; }
};
using ulfs_checks = genfs_ufslike_checks<ulfs_rename_attributes>;
static constexpr auto ulfs_gro_rename_check_possible = ulfs_checks::rename_check_possible;
static constexpr auto ulfs_gro_rename_check_permitted = ulfs_checks::rename_check_permitted;
static constexpr auto ulfs_gro_remove_check_possible = ulfs_checks::remove_check_possible;
static constexpr auto ulfs_gro_remove_check_permitted = ulfs_checks::remove_check_permitted;

static int ulfs_gro_lookup(mount*, vnode* dvp, lookup_component* cnp, void* entry, vnode** vpp)
{
    constexpr uint32_t MODIFIERS = NF_EMULROOT | NF_DONTCACHE | NF_FOLLOWLAST | NF_EROOTSET | NF_SHAREDLOCK |
                                   NF_IGNORECHROOT | NF_MOUNTPOINTOK;
    cnp->flags = (cnp->flags & ~MODIFIERS) | NF_LOCKDIR | NF_LOCKRESULT;
    *vpp = nullptr;
    const int error = relookup(dvp, vpp, cnp, 0);
    *static_cast<ulfs_lookup_results*>(entry) = vnode_to_ulfs(dvp)->i_lookup;
    // The record is copied out before the error is examined, since a name that was not found still
    // needs a place to be entered. It is a single field of the directory's inode, so another
    // lookup there would write over it.
    TRY(error);
    if (!*vpp)
        return ENOENT;
    // When the name leads back to dvp, the lock is the directory's own and has to stay held.
    if (*vpp != dvp)
        VOP_UNLOCK(*vpp);
    return 0;
}

// A directory removed while someone still holds it (as a working directory, or open) takes no entries.
static int ulfs_gro_lock_directory(mount*, vnode* dvp)
{
    vn_lock(dvp, VL_EXCLUSIVE | VL_RETRY);
    // On success the lock stays with the caller; with ENOENT it has been dropped.
    const ulfs_inode* dp = vnode_to_ulfs(dvp);
    if (dp && dp->i_size != 0 && dp->i_nlink > 0)
        return 0;
    VOP_UNLOCK(dvp);
    return ENOENT;
}

static int read_parent(vnode* dvp, ino_t* parent)
{
    if (dvp->type != VDIR)
        return ENOTDIR;
    TRY(ulfs_gro_lock_directory(dvp->mount, dvp));
    scope_exit unlock([dvp] { VOP_UNLOCK(dvp); });
    return ulfs_read_dotdot(vnode_to_ulfs(dvp), parent);
}

// Walks up from the target directory, one lock at a time; the rename lock keeps the tree's shape steady.
static int ulfs_gro_genealogy(mount* mp, kauth_cred*, vnode* fdvp, vnode* tdvp, vnode** child)
{
    *child = nullptr;
    vref(tdvp);
    vnode_ref vp(tdvp);
    const lfs* fs = vnode_to_ulfs(tdvp)->i_lfs;
    // With fdvp /a and tdvp /a/b/c, the parent of c is b, no match; the parent of b is a, so b is
    // the child, handed over with its reference. Reaching the root returns 0 and a null child.
    // With 3 inodes, steps runs 3, 2, 1, 0, and returning at 0 keeps the unsigned count from
    // wrapping.
    for (uint64_t steps = fs->inode_count(); vnode_to_ulfs(vp)->i_number != LFS_ROOT_INUM; steps--) {
        ino_t parent;
        TRY(read_parent(vp, &parent));
        if (parent == vnode_to_ulfs(fdvp)->i_number) {
            *child = vp.release();
            return 0;
        }
        if (steps == 0) // the parents form a circle
            return ENOTDIR;
        vnode* parent_vp;
        TRY(vcache_get(mp, &parent, sizeof parent, &parent_vp));
        vp.reset(parent_vp);
    }
    return 0;
}

// Finds the source entry again after the new one may have compacted its block.
static void relocate_entry(ulfs_inode* dp, const lookup_component* cnp, ulfs_lookup_results* where)
{
    const lfs* fs = dp->i_lfs;
    const int start = rounddown2(where->ulr_offset, int(LFS_DIRBLKSIZ));
    held_buf block;
    const int64_t lbn = fs->lbn_of(start);
    if (ulfs_blkatoff(dp, lbn, block.out()) != 0)
        return;
    const int base = int(fs->lbn_to_byte(lbn));
    ulfs_entry e;
    // ulr_count is the distance back to the preceding entry, or 0 for the block's first: with
    // entries at 0 and 24 and the name at 24, offset and count are both 24.
    for (int offset = start, previous = -1; offset < start + int(LFS_DIRBLKSIZ); offset += e.reclen) {
        if (offset - base >= block->b_bcount || !ulfs_read_entry(fs, block.at<char>(), offset - base, &e) ||
            e.reclen == 0)
            return;
        if (e.ino > ULFS_WINO && e.namlen == cnp->namelen && memcmp(e.name, cnp->name, e.namlen) == 0) {
            where->ulr_offset = offset;
            where->ulr_reclen = e.reclen;
            where->ulr_count = previous < 0 ? 0 : offset - previous;
            return;
        }
        previous = offset;
    }
}

namespace {

// The new name is made before the old one goes: a crash leaves at worst a link count one too high.
struct rename_job {
    vnode *fdvp, *fvp, *tdvp, *tvp;
    ulfs_inode *from_dir, *file, *to_dir, *victim;
    lookup_component *from_name, *to_name;
    ulfs_lookup_results *from_entry, *to_entry;
    kauth_cred* cred;

    bool is_directory() const { return S_ISDIR(file->i_mode); }
    bool changes_parent() const { return is_directory() && from_dir != to_dir; }

    // A directory moving in brings a ".." that names to_dir, so to_dir gains a link. It is counted
    // and written before the entry exists, and taken back if either step fails.
    int add_name() const
    {
        bool raised = false;
        if (changes_parent()) {
            if (to_dir->i_nlink >= LINK_MAX)
                return EMLINK;
            ulfs_add_links(to_dir, 1);
            raised = true;
            if (const int error = lfs_update(tdvp, UPDATE_DIROP)) {
                ulfs_add_links(to_dir, -1);
                return error;
            }
        }
        const int error =
            ulfs_direnter(tdvp, to_entry, file->i_number, ulfs_entry_type(file->i_mode), to_name);
        if (error != 0 && raised) {
            ulfs_add_links(to_dir, -1);
            (void)lfs_update(tdvp, UPDATE_DIROP);
        }
        return error;
    }

    // A replaced directory passes its link to the parent on to the new one.
    int replace_victim() const
    {
        if (is_directory())
            cache_purge(tdvp);
        TRY(ulfs_dirrewrite(to_dir, to_entry->ulr_offset, victim, file->i_number,
                            ulfs_entry_type(file->i_mode), IN_CHANGE | IN_UPDATE));
        if (!is_directory())
            return 0;
        // Within one parent, two ".." links become one: a parent with two subdirectories has 4
        // links and ends with 3. Otherwise to_dir swaps one for another, and from_dir loses its
        // link when run() rewrites "..".
        if (!changes_parent())
            ulfs_add_links(from_dir, -1);
        // An empty directory has two links, its name and its own "."; with the name gone, 1 must
        // be left.
        if (victim->i_nlink != 1)
            ulfs_dirbad(victim, 0, "hard-linked directory");
        ulfs_add_links(victim, -victim->i_nlink);
        (void)lfs_truncate(tvp, 0, cred);
        return 0;
    }

    // Compares half-open ranges: the source entry plus the one before it, and the space given to
    // the new entry. A source at 48 with count 24 and length 24 covers 24 to 72; a slot at 0 with
    // count 48 overlaps it, one at 72 does not.
    bool overlaps() const
    {
        const int from_start = from_entry->ulr_offset - from_entry->ulr_count;
        return to_entry->ulr_offset < from_entry->ulr_offset + from_entry->ulr_reclen &&
               from_start < to_entry->ulr_offset + to_entry->ulr_count;
    }

    int run() const
    {
        if (changes_parent()) {
            // The ".." to be changed must be readable before anything changes.
            held_buf first;
            TRY(ulfs_blkatoff(file, 0, first.out()));
        }
        // Both names exist for a while and the file carries an extra link, so the limit applies
        // although a successful rename ends with the same count.
        if (file->i_nlink >= LINK_MAX)
            return EMLINK;
        ulfs_add_links(file, 1);
        int error = lfs_update(fvp, UPDATE_DIROP);
        if (error == 0)
            error = victim ? replace_victim() : add_name();
        if (error == 0 && changes_parent()) {
            const lfs* fs = file->i_lfs;
            constexpr uint8_t DT_DIRECTORY = 4;
            // ".." follows ".", whose name has one character, so the size of such an entry is the
            // offset of "..". from_dir goes in as the inode the entry named until now.
            error = ulfs_dirrewrite(file, ulfs_entry_size(fs, 1), from_dir, to_dir->i_number, DT_DIRECTORY,
                                    IN_CHANGE);
            cache_purge(fdvp);
        }
        if (error == 0 && !victim && from_dir == to_dir && overlaps())
            relocate_entry(from_dir, from_name, from_entry);
        if (error == 0)
            error = ulfs_dirremove(fdvp, from_entry, file, from_name->flags);
        if (error != 0)
            ulfs_add_links(file, -1);
        return error;
    }
};

} // namespace

static int lfs_gro_rename(mount*, kauth_cred* cred, vnode* fdvp, lookup_component* fcnp, void* fentry,
                          vnode* fvp, vnode* tdvp, lookup_component* tcnp, void* tentry, vnode* tvp,
                          uint32_t* tvp_nlink)
{
    const rename_job job = {
        .fdvp = fdvp,
        .fvp = fvp,
        .tdvp = tdvp,
        .tvp = tvp,
        .from_dir = vnode_to_ulfs(fdvp),
        .file = vnode_to_ulfs(fvp),
        .to_dir = vnode_to_ulfs(tdvp),
        .victim = tvp ? vnode_to_ulfs(tvp) : nullptr,
        .from_name = fcnp,
        .to_name = tcnp,
        .from_entry = static_cast<ulfs_lookup_results*>(fentry),
        .to_entry = static_cast<ulfs_lookup_results*>(tentry),
        .cred = cred,
    };
    lfs* fs = job.to_dir->i_lfs;
    if (fs->lfs_readonly)
        return EROFS;
    TRY(lfs_set_dirop(tdvp, tvp));
    lfs_mark_vnode(fdvp);
    lfs_mark_vnode(fvp);
    const int error = job.run();
    genfs_rename_cache_purge(fdvp, fvp, tdvp, tvp);
    if (tvp) {
        *tvp_nlink = uint32_t(job.victim->i_nlink);
        // The orphan is recorded while the directory operation is still open, so no checkpoint can
        // show the name gone without the record.
        if (job.victim->i_nlink <= 0)
            lfs_orphan(fs, job.victim->i_number);
    }
    lfs_unmark_vnode(fdvp);
    lfs_unmark_vnode(fvp);
    lfs_unmark_vnode(tdvp);
    if (tvp)
        lfs_unmark_vnode(tvp);
    lfs_unset_dirop(fs, tdvp, "rename");
    vrele(tdvp);
    if (tvp)
        vrele(tvp);
    return error;
}

// Serves the case where both names already belong to the same file: the old one is simply taken
// out. The link count is reported even when the removal fails.
static int ulfs_gro_remove(mount*, kauth_cred*, vnode* dvp, lookup_component* cnp, void* entry, vnode* vp,
                           uint32_t* nlink)
{
    const int error =
        ulfs_dirremove(dvp, static_cast<ulfs_lookup_results*>(entry), vnode_to_ulfs(vp), cnp->flags);
    *nlink = uint32_t(vnode_to_ulfs(vp)->i_nlink);
    return error;
}

static constexpr genfs_rename_ops lfs_genfs_rename_ops = {
    .directory_empty_p = ulfs_gro_directory_empty_p,
    .rename_check_possible = ulfs_gro_rename_check_possible,
    .rename_check_permitted = ulfs_gro_rename_check_permitted,
    .remove_check_possible = ulfs_gro_remove_check_possible,
    .remove_check_permitted = ulfs_gro_remove_check_permitted,
    .rename = lfs_gro_rename,
    .remove = ulfs_gro_remove,
    .lookup = ulfs_gro_lookup,
    .genealogy = ulfs_gro_genealogy,
    .lock_directory = ulfs_gro_lock_directory,
};

static bool is_dot(const lookup_component* cnp) { return cnp->namelen == 1 && cnp->name[0] == '.'; }

static int lfs_sane_rename(vnode* fdvp, lookup_component* fcnp, vnode* tdvp, lookup_component* tcnp,
                           kauth_cred* cred, bool posixly_correct)
{
    if ((fcnp->flags & NF_DOTDOT) || (tcnp->flags & NF_DOTDOT) || is_dot(fcnp) || is_dot(tcnp))
        return EINVAL;
    ulfs_lookup_results from{}, to{};
    return genfs_sane_rename(&lfs_genfs_rename_ops, fdvp, fcnp, &from, tdvp, tcnp, &to, cred,
                             posixly_correct);
}

int lfs_rename(vop_rename_args* ap) { return genfs_insane_rename(ap, lfs_sane_rename); }
