// Finding a name in a directory, or room for it.
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/ufs.h"

namespace {

// Collects room for a new entry: the slack of one entry if possible, else that of several in one block.
class slot_search {
public:
    explicit slot_search(int needed) : needed_(needed), state_(needed > 0 ? NONE : FOUND) {}

    bool wanted() const { return state_ != FOUND; }
    bool found() const { return state_ != NONE; }
    int needed() const { return needed_; }

    void take(int start, int length)
    {
        state_ = FOUND;
        offset = start;
        size = length;
    }

    void consider(int entry_offset, int record_length, int slack)
    {
        if (slack >= needed_)
            return take(entry_offset, record_length);
        if (state_ != NONE)
            return;
        if (entry_offset == dirblock_start(entry_offset))
            gathered_ = 0;
        if (gathered_ == 0)
            offset = entry_offset;
        gathered_ += slack;
        if (gathered_ >= needed_) {
            state_ = COMPACT;
            size = entry_offset + record_length - offset;
        }
    }

    int offset = 0, size = 0;

private:
    int needed_;
    enum { NONE, COMPACT, FOUND } state_;
    int gathered_ = 0;
};

class name_search {
public:
    name_search(inode* dp, lookup_component* cnp)
        : dp_(dp), cnp_(cnp), last_(cnp->flags & NF_LASTCOMP),
          slot_(last_ && (cnp->nameiop == NAMEI_CREATE || cnp->nameiop == NAMEI_RENAME)
                    ? direct_size(cnp->namelen)
                    : 0)
    {}

    int run(vnode** vpp)
    {
        int error = ufsdirhash_build(dp_) ? search_hash() : EJUSTRETURN;
        if (error == EJUSTRETURN)
            error = search_blocks();
        if (error == 0 && !match_.is_whiteout)
            return found(vpp);
        if (error == 0) {
            cnp_->flags |= NF_WHITEOUTENTRY;
            slot_.take(match_.offset, match_.record_length);
            useful_end_ = directory_end(dp_);
        } else if (error != ENOENT) {
            return error;
        }
        return not_found();
    }

private:
    int search_hash()
    {
        const int error = ufsdirhash_lookup(dp_, cnp_->name, cnp_->namelen, &match_);
        if (error != ENOENT || !slot_.wanted())
            return error;
        int size;
        if (const int offset = ufsdirhash_findfree(dp_, slot_.needed(), &size); offset >= 0) {
            slot_.take(offset, size);
            const int end = ufsdirhash_enduseful(dp_);
            useful_end_ = end >= 0 ? end : directory_end(dp_);
        }
        return ENOENT;
    }

    // Names are often looked up in the order they are stored, so a plain lookup starts where the last ended.
    int search_blocks()
    {
        const int end = directory_end(dp_), resume = dp_->lookup.search_offset;
        if (cnp_->nameiop != NAMEI_LOOKUP || resume == 0 || resume >= end)
            return scan(0, end);

        namecache_count_2passes();
        const int error = scan(resume, end);
        if (error == 0)
            namecache_count_pass2();
        return error == ENOENT ? scan(0, resume) : error;
    }

    // The useful end is kept in a local while the entries go by: a store to a member would have the compiler
    // read the walk's state again for every entry.
    int scan(int start, int end)
    {
        return dp_->ump->has_entry_types() ? scan_as<true>(start, end) : scan_as<false>(start, end);
    }

    template <bool Typed>
    int scan_as(int start, int end)
    {
        constexpr bool typed = Typed;
        const char* const name = cnp_->name;
        const int length = cnp_->namelen;
        int useful_end = useful_end_;
        directory_walk walk(dp_, start, end);
        bool wants_slot = slot_.wanted();
        for (int previous = start;; walk.skip_damaged_block()) {
            const auto is_match = [&](const direct* ep, int offset) {
                if (ep->is_named(name, length, typed))
                    return true;
                if (unlikely(wants_slot)) {
                    slot_.consider(offset, ep->d_reclen, ep->d_reclen - ep->used(typed));
                    wants_slot = slot_.wanted();
                }
                if (ep->d_fileno != 0)
                    useful_end = offset + ep->d_reclen;
                previous = offset;
                return false;
            };
            if (const direct* ep = walk.find<Typed>(is_match)) {
                const int offset = walk.offset();
                match_ = {offset, offset == dirblock_start(offset) ? offset : previous, ep->d_fileno,
                          ep->d_reclen, ep->is_whiteout(typed)};
                useful_end_ = useful_end;
                return 0;
            }
            useful_end_ = useful_end;
            if (!walk.at_damage())
                return walk.failed() ? walk.error() : ENOENT;
            if (!damaged_)
                damaged_ = walk.error() != 0;
        }
    }

    int check_may_add() const
    {
        return cnp_->flags & NF_BECOMESDIR ? VOP_ACCESSX(dp_->vnode, AM_WRITE | AM_APPEND, cnp_->cred)
                                           : VOP_ACCESS(dp_->vnode, AM_WRITE, cnp_->cred);
    }

    int check_may_delete(vnode* vp) const
    {
        TRY(VOP_ACCESS(dp_->vnode, AM_WRITE, cnp_->cred));
        if (!(dp_->mode & S_ISVTX))
            return 0;
        const int verdict = genfs_can_sticky(dp_->vnode, cnp_->cred, dp_->uid, vnode_to_inode(vp)->uid);
        return kauth_authorize_vnode(cnp_->cred, KAUTH_VNODE_DELETE, vp, dp_->vnode, verdict) ? EPERM : 0;
    }

    void record_match()
    {
        dp_->lookup.offset = match_.offset;
        dp_->lookup.count = match_.offset - match_.previous_offset;
        dp_->lookup.record_length = match_.record_length;
    }

    // An inode that a name leads to but that has no links is damage: its last close would free it while the
    // name still led there, and later to whatever took the inode.
    int get_target(vnode** vpp) const
    {
        const ino_t number = match_.number;
        if (number == dp_->number) {
            vref(*vpp = dp_->vnode);
            return 0;
        }
        vnode_ref target;
        TRY(vcache_get(dp_->ump->mount, &number, sizeof number, target.out()));
        if (inode* ip = vnode_to_inode(target); ip->nlink <= 0) {
            // Left for the checker: its last release must not free it either. A holder that has it locked
            // now is using it already.
            if (vn_lock(target, VL_EXCLUSIVE | VL_NOWAIT) == 0) {
                ip->state |= IN_DAMAGED;
                VOP_UNLOCK(target);
            }
            return ufs_corrupt(dp_->fs, "%s: bad inode %llu", dp_->ump->name(),
                               static_cast<unsigned long long>(number));
        }
        *vpp = target.release();
        return 0;
    }

    int found(vnode** vpp)
    {
        const uint32_t operation = last_ ? cnp_->nameiop : NAMEI_LOOKUP;
        if (match_.offset + direct_size(cnp_->namelen) > dp_->size) {
            ufs_dirbad(dp_, match_.offset, "i_size too small");
            dp_->size = match_.offset + direct_size(cnp_->namelen);
            dp_->state |= IN_CHANGE | IN_UPDATE;
        }
        record_match();
        if (last_ && operation == NAMEI_LOOKUP)
            dp_->lookup.search_offset = dirblock_start(match_.offset);
        if (operation == NAMEI_RENAME) {
            TRY(check_may_add());
            if (match_.number == dp_->number)
                return EISDIR;
        }

        vnode_ref target;
        TRY(get_target(target.out()));
        if (operation == NAMEI_DELETE)
            TRY(check_may_delete(target));
        else if (operation != NAMEI_RENAME)
            cache_enter_component(dp_->vnode, target, cnp_);
        *vpp = target.release();
        return 0;
    }

    int not_found()
    {
        // The name may be in the damaged block, and nothing must be written over that.
        if (damaged_ && dp_->ump->is_writable())
            return EIO;

        constexpr uint32_t REMOVING_WHITEOUT = NF_WHITEOUTENTRY | NF_FINDWHITEOUT;
        const bool deleting =
            cnp_->nameiop == NAMEI_DELETE && (cnp_->flags & REMOVING_WHITEOUT) == REMOVING_WHITEOUT;
        if (!last_ || dp_->nlink == 0 || (slot_.needed() == 0 && !deleting)) {
            if (cnp_->nameiop != NAMEI_CREATE)
                cache_enter_component(dp_->vnode, nullptr, cnp_);
            return ENOENT;
        }

        TRY(check_may_add());
        ufs_lookup_results& results = dp_->lookup;
        if (deleting) {
            record_match();
        } else if (slot_.found()) {
            results.offset = slot_.offset;
            results.count = slot_.size;
            results.end_offset = roundup2(max(useful_end_, slot_.offset + slot_.size), UFS_DIRBLKSIZ);
        } else {
            results.offset = results.end_offset = directory_end(dp_);
            results.count = 0;
        }
        return EJUSTRETURN;
    }

    inode* dp_;
    lookup_component* cnp_;
    bool last_;
    bool damaged_ = false;
    slot_search slot_;
    int useful_end_ = 0; // of the last entry in use
    dirhash_match match_;
};

} // namespace

// EJUSTRETURN: the name is absent, and inode::lookup says where it can be created.
int ufs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    // Asked again after ENOLCK, with the lock held since and now exclusive, the lookup has checked the search
    // right: the directory's mode cannot have changed meanwhile.
    if (std::exchange(cnp->asked_under_shared_lock, nullptr) != dvp)
        TRY(VOP_ACCESS(dvp, AM_EXEC, cnp->cred));
    if ((cnp->flags & NF_LASTCOMP) && (dvp->mount->flag & MNT_RDONLY) &&
        (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;

    bool is_whiteout = false;
    const bool known = cache_lookup_component(dvp, cnp, &is_whiteout, ap->vpp);
    if (is_whiteout)
        cnp->flags |= NF_WHITEOUTENTRY;
    if (known)
        return *ap->vpp ? 0 : ENOENT;

    if (cnp->namelen > UFS_MAXNAMLEN)
        return ENAMETOOLONG;
    if (VOP_ISLOCKED(dvp) != VL_EXCLUSIVE) {
        cnp->asked_under_shared_lock = dvp;
        return ENOLCK;
    }
    inode* dp = vnode_to_inode(dvp);
    dp->lookup_serial++;
    return name_search(dp, cnp).run(ap->vpp);
}
