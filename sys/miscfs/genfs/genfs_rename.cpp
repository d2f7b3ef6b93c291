// Locks are taken downwards: a directory before anything below it, and directories before other files.

#include "miscfs/genfs/genfs_rename.h"

#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"

// Carries out a rename from two referenced, unlocked directories: it locks them, looks both names
// up again under the locks, locks the files found, checks, calls the file system's hook and sends
// the events. genfs_insane_rename brings VOP_RENAME's arguments into that starting state, and
// genfs_sane_rename builds the two rename_side objects and the rename_protocol that works on them.
// The protocol records each lock it takes and its destructor releases them, so a step can simply
// return an error. The ufslike functions supply flag and permission checks that a file system can
// use for its hooks.
static bool is_directory(const vnode* vp) { return vp && vp->type == VDIR; }
// Null and files other than directories pass; a directory with something mounted on it gives
// EBUSY.
static int check_not_covered(const vnode* vp) { return is_directory(vp) && vp->mountedhere ? EBUSY : 0; }

namespace {

// The source or the target: a name in a directory, and the file it turns out to have.
struct rename_side : noncopyable {
    rename_side(vnode* dvp, lookup_component* cnp, void* entry, bool may_be_missing)
        : dvp(dvp), cnp(cnp), entry(entry), may_be_missing(may_be_missing)
    {}

    vnode* const dvp;
    lookup_component* const cnp;
    void* const entry;
    const bool may_be_missing;
    // Empty until look_up finds the file, and still empty afterwards if the target does not exist.
    vnode_ref vp;
};

class rename_protocol : noncopyable {
public:
    rename_protocol(const genfs_rename_ops* ops, rename_side& from, rename_side& to, kauth_cred* cred)
        : ops(ops), mp(from.dvp->mount), from(from), to(to), cred(cred)
    {}

    ~rename_protocol()
    {
        while (lock_count > 0)
            VOP_UNLOCK(locked[--lock_count]);
    }

    int lock_all() { return from.dvp == to.dvp ? lock_in_one_directory() : lock_in_two_directories(); }
    int carry_out(bool posixly_correct);

private:
    int lock_directory(vnode* dvp)
    {
        TRY(ops->lock_directory(mp, dvp));
        // Recorded before the mount check, so that the destructor also unlocks a directory that is
        // refused.
        locked[lock_count++] = dvp;
        return check_not_covered(dvp);
    }

    int lock_file(vnode* vp)
    {
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        locked[lock_count++] = vp;
        return check_not_covered(vp);
    }

    // `dot_error` is for a name that is the directory itself.
    int look_up(rename_side& side, int dot_error)
    {
        vnode* vp;
        const int error = ops->lookup(mp, side.dvp, side.cnp, side.entry, &vp);
        // Only the target may be missing: that is a success which leaves its vp null. A missing
        // source stays ENOENT.
        if (error)
            return error == ENOENT && side.may_be_missing ? 0 : error;
        side.vp.reset(vp);
        return vp == side.dvp ? dot_error : 0;
    }

    int lock_in_one_directory();
    int lock_in_two_directories();
    int genfs_rename_lock(rename_side& upper, rename_side& lower, int overlap_error);
    int remove_source();
    int check_target() const;

    const genfs_rename_ops* const ops;
    mount* const mp;
    rename_side& from;
    rename_side& to;
    kauth_cred* const cred;
    // Two directories and two files at most; a vnode shared by both sides is locked once.
    vnode* locked[4];
    unsigned lock_count = 0;
};

int rename_protocol::lock_in_one_directory()
{
    TRY(lock_directory(from.dvp));
    // The names are looked up under the directory lock, because they may have changed since the
    // caller's own lookup.
    TRY(look_up(from, EINVAL));
    TRY(look_up(to, EISDIR));

    // The source may be no directory while the target is one; that fails later, but must not deadlock now.
    const bool target_first = is_directory(to.vp) && !is_directory(from.vp);
    if (target_first)
        TRY(lock_file(to.vp));
    TRY(lock_file(from.vp));
    // If both names are links to one file, it is already locked, and locking it again would
    // deadlock.
    return to.vp && to.vp != from.vp && !target_first ? lock_file(to.vp) : 0;
}

// `lower` is no ancestor of `upper`.
int rename_protocol::genfs_rename_lock(rename_side& upper, rename_side& lower, int overlap_error)
{
    TRY(lock_directory(upper.dvp));
    TRY(look_up(upper, EISDIR));
    // The upper name is the lower directory itself, which must not be locked twice. Renaming /a/b
    // to /a gives ENOTEMPTY here, and renaming /a to /a/b gives EINVAL.
    if (upper.vp == lower.dvp)
        return overlap_error;
    // A directory found here may be an ancestor of the lower one, so it is locked first; a file of
    // another type waits until the lower directory is locked.
    if (is_directory(upper.vp))
        TRY(lock_file(upper.vp));

    TRY(lock_directory(lower.dvp));
    TRY(look_up(lower, EINVAL));
    if (lower.vp == upper.dvp)
        return EIO; // the tree has a loop

    if (upper.vp && !is_directory(upper.vp))
        TRY(lock_file(upper.vp));
    return lower.vp && lower.vp != upper.vp ? lock_file(lower.vp) : 0;
}

int rename_protocol::lock_in_two_directories()
{
    vnode* on_the_way = nullptr;
    TRY(ops->genealogy(mp, cred, from.dvp, to.dvp, &on_the_way));
    // The source directory is no ancestor of the target's, so the target side can be locked as the
    // upper one, whether it is an ancestor or unrelated.
    if (!on_the_way)
        return genfs_rename_lock(to, from, ENOTEMPTY);

    const vnode_ref reference(on_the_way);
    TRY(genfs_rename_lock(from, to, EINVAL));
    // For /a/b to /a/b/c/d the child of /a on the way to the target directory is b, which is also
    // the source.
    return from.vp == on_the_way ? EINVAL : 0; // a directory cannot move below itself
}

// Used when both names mean one file: dropping the source name leaves the target in place, which
// is the result the rename wants.
int rename_protocol::remove_source()
{
    TRY(ops->remove_check_possible(mp, from.dvp, from.vp));
    // The hook's answer is not final; it is passed as advice to the authorization framework, which
    // decides.
    const int advice = ops->remove_check_permitted(mp, cred, from.dvp, from.vp);
    TRY(kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, from.vp, from.dvp, advice));

    uint32_t links_left = 0;
    TRY(ops->remove(mp, cred, from.dvp, from.cnp, from.entry, from.vp, &links_left));
    vn_knote(from.dvp, NOTE_WRITE);
    vn_knote(from.vp, links_left != 0 ? NOTE_LINK : NOTE_DELETE);
    return 0;
}

// Needs an existing target. A directory may replace only an empty directory, and a file of another
// type only a non-directory.
int rename_protocol::check_target() const
{
    if (!is_directory(from.vp))
        return is_directory(to.vp) ? EISDIR : 0;
    if (!is_directory(to.vp))
        return ENOTDIR;
    return ops->directory_empty_p(mp, cred, to.vp, to.dvp) ? 0 : ENOTEMPTY;
}

int rename_protocol::carry_out(bool posixly_correct)
{
    // Both names are links to one file. With POSIX behaviour nothing happens and the call
    // succeeds; otherwise the source name is removed, unless it is the very same name, whose
    // removal would lose the file's entry.
    if (from.vp == to.vp) {
        if (is_directory(from.vp))
            return EINVAL;
        const bool same_name = from.dvp == to.dvp && from.cnp->namelen == to.cnp->namelen &&
                               memcmp(from.cnp->name, to.cnp->name, to.cnp->namelen) == 0;
        return posixly_correct || same_name ? 0 : remove_source();
    }
    if (to.vp)
        TRY(check_target());

    TRY(ops->rename_check_possible(mp, from.dvp, from.vp, to.dvp, to.vp));
    int verdict = ops->rename_check_permitted(mp, cred, from.dvp, from.vp, to.dvp, to.vp);
    // The verdicts are chained: the result for deleting the source becomes the advice for renaming
    // onto the target, whose vnode may be null.
    verdict = kauth_authorize_vnode(cred, KAUTH_VNODE_DELETE, from.vp, from.dvp, verdict);
    TRY(kauth_authorize_vnode(cred, KAUTH_VNODE_RENAME, to.vp, to.dvp, verdict));

    uint32_t target_links = 0;
    TRY(ops->rename(mp, cred, from.dvp, from.cnp, from.entry, from.vp, to.dvp, to.cnp, to.entry, to.vp,
                    &target_links));
    genfs_rename_knote(from.dvp, from.vp, to.dvp, to.vp, target_links != 0);
    return 0;
}

} // namespace

int genfs_sane_rename(const genfs_rename_ops* ops, vnode* fdvp, lookup_component* fcnp, void* fentry,
                      vnode* tdvp, lookup_component* tcnp, void* tentry, kauth_cred* cred,
                      bool posixly_correct)
{
    // A ".." would lead to the parent of a locked directory, against the downward locking order.
    if ((fcnp->flags | tcnp->flags) & NF_DOTDOT)
        return EINVAL;

    // The sides are declared before the protocol, so its destructor unlocks the vnodes before
    // their references are dropped.
    rename_side from(fdvp, fcnp, fentry, false), to(tdvp, tcnp, tentry, true);
    rename_protocol protocol(ops, from, to, cred);
    TRY(protocol.lock_all());
    return protocol.carry_out(posixly_correct);
}

int genfs_insane_rename(vop_rename_args* ap, genfs_sane_rename_fn sane_rename)
{
    // Takes over the caller's references to both directories and drops them on return, after the
    // rename.
    const vnode_ref fdvp(ap->fdvp), tdvp(ap->tdvp);

    VOP_UNLOCK(tdvp);
    // If the target is the directory itself, its lock has just been released, so only the
    // reference is left to drop.
    if (ap->tvp)
        (ap->tvp == tdvp ? vrele : vput)(ap->tvp);
    vrele(ap->fvp);
    return sane_rename(fdvp, ap->fcnp, tdvp, ap->tcnp, ap->fcnp->cred, false);
}

void genfs_rename_knote(vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp, bool tvp_still_linked)
{
    // A directory's ".." counts as a link to its parent, so moving one elsewhere changes both
    // parents' link counts. If it replaces a directory, the new parent loses one link and gains
    // one, hence no NOTE_LINK there.
    const unsigned parent_changes = is_directory(fvp) && fdvp != tdvp ? NOTE_LINK : 0;

    vn_knote(fdvp, NOTE_WRITE | parent_changes);
    vn_knote(fvp, NOTE_RENAME);
    if (tdvp != fdvp)
        vn_knote(tdvp, tvp ? NOTE_WRITE : NOTE_WRITE | NOTE_EXTEND | parent_changes);
    if (tvp)
        vn_knote(tvp, tvp_still_linked ? NOTE_LINK : NOTE_DELETE);
}

void genfs_rename_cache_purge(vnode* fdvp, vnode* fvp, vnode* tdvp, vnode* tvp)
{
    // Null stands in for a target directory equal to the source's, so that it is not purged twice;
    // is_directory skips it, as it does a missing target.
    for (vnode* vp : {fdvp, fvp, tdvp == fdvp ? nullptr : tdvp, tvp})
        if (is_directory(vp))
            cache_purge(vp);
}

int genfs_ufslike_remove_check_possible(uint32_t dflags, uint32_t flags, uint32_t immutable, uint32_t append)
{
    // Either flag on either the directory or the file forbids removal, so a name cannot leave an
    // append-only directory.
    return (dflags | flags) & (immutable | append) ? EPERM : 0;
}

int genfs_ufslike_rename_check_possible(uint32_t fdflags, uint32_t fflags, uint32_t tdflags, uint32_t tflags,
                                        bool target_exists, uint32_t immutable, uint32_t append)
{
    TRY(genfs_ufslike_remove_check_possible(fdflags, fflags, immutable, append));
    if (target_exists)
        return genfs_ufslike_remove_check_possible(tdflags, tflags, immutable, append);
    // A new name only adds to the target directory, which append-only allows. Replacing an
    // existing target counts as a removal and takes the stricter check above.
    return tdflags & immutable ? EPERM : 0;
}

static int check_sticky(kauth_cred* cred, mode_t dmode, uid_t duid, vnode* vp, uid_t uid)
{
    // Without a file, or without the sticky bit on the directory, there is nothing to restrict.
    return vp && (dmode & S_ISVTX) ? genfs_can_sticky(vp, cred, duid, uid) : 0;
}

int genfs_ufslike_remove_check_permitted(kauth_cred* cred, vnode* dvp, mode_t dmode, uid_t duid, vnode* vp,
                                         uid_t uid)
{
    TRY(VOP_ACCESS(dvp, AM_WRITE, cred));
    return check_sticky(cred, dmode, duid, vp, uid);
}

int genfs_ufslike_rename_check_permitted(kauth_cred* cred, vnode* fdvp, mode_t fdmode, uid_t fduid,
                                         vnode* fvp, uid_t fuid, vnode* tdvp, mode_t tdmode, uid_t tduid,
                                         vnode* tvp, uid_t tuid)
{
    TRY(VOP_ACCESS(fdvp, AM_WRITE, cred));
    // Within one directory the first check covers both names, and a moved directory keeps its
    // parent.
    if (fdvp != tdvp) {
        TRY(VOP_ACCESS(tdvp, AM_WRITE, cred));
        if (is_directory(fvp))
            TRY(VOP_ACCESS(fvp, AM_WRITE, cred)); // its ".." changes
    }
    TRY(check_sticky(cred, fdmode, fduid, fvp, fuid));
    return check_sticky(cred, tdmode, tduid, tvp, tuid);
}
