// Finding a name in a directory: Rock Ridge names, or ISO names with their versions and associated files.
//
// A lookup that searches updates the directory's position cache, so it needs the directory locked
// exclusively; under a shared lock it asks the caller to try again.
#include "fs/cd9660/iso.h"
#include "kern/alloc/kmem.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/cstring.h"
#include "lib/string.h"
#include "ufs/ufs/buffer.h"

// Resolves one path component to a vnode in a directory of the volume. cd9660_lookup tries the
// name cache first, then has a directory_search walk the records, from where an earlier lookup
// succeeded if that is known. run() steps through the blocks that cd9660_blkatoff reads and asks
// judge() about each record; the verdict says whether to stop, go on or remember it. The number
// that comes back, which judge() may have replaced, is the key for vcache_get. A name that was not
// found is entered in the name cache too.
int cd9660_blkatoff(vnode* vp, off_t offset, char** data, buf** bpp)
{
    const cd9660_mnt* imp = vnode_to_iso(vp)->i_mnt;
    const daddr_t lbn = offset >> imp->im_bshift;
    // Through the file's own buffers: a continuation area may lie in this very block, and is read through the
    // device's while this one is held.
    TRY(bread(vp, lbn, imp->logical_block_size, 0, bpp));
    if (data)
        *data = buf_bytes(*bpp) + (offset & imp->im_bmask);
    return 0;
}

namespace {

// The casts keep bytes above 0x7f from reaching tolower as negative numbers. Both texts must hold
// `length` bytes, so judge() compares the lengths first.
bool same_without_case(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (tolower(uint8_t(a[i])) != tolower(uint8_t(b[i])))
            return false;
    return true;
}

class directory_search {
public:
    directory_search(vnode* vdp, lookup_component* cnp)
        : vdp_(vdp), dp_(vnode_to_iso(vdp)), imp_(dp_->i_mnt), cnp_(cnp), name_(cnp->name),
          length_(cnp->namelen)
    {
        // Unless Rock Ridge names are in use, a leading '=' asks for the associated file:
        // "=README" looks for "README" among the records flagged as associated, "README" among the
        // others.
        if (imp_->iso_ftype != ISO_FTYPE_RRIP && length_ > 0 && name_[0] == '=') {
            name_++;
            length_--;
            associated_ = true;
        }
        dot_ = length_ == 1 && name_[0] == '.';
        dotdot_ = cnp->flags & NF_DOTDOT;
    }
    ~directory_search()
    {
        if (rr_name_)
            kmem_free(rr_name_, RRIP_NAME_MAX + 1);
    }

    // 0 with *number and *offset, ENOENT, or a read error.
    int run(off_t start, off_t end, ino_t* number, off_t* offset)
    {
        block_.reset();
        for (off_t at = start; at < end;) {
            const size_t in_block = at & imp_->im_bmask;
            // A pass that starts at i_diroff may begin inside a block, so the first block is read
            // whatever the offset; later ones are read at each block boundary.
            if (!block_ || in_block == 0) {
                char* data;
                TRY(cd9660_blkatoff(vdp_, at, &data, block_.out()));
            }
            const auto* data = reinterpret_cast<const uint8_t*>(buf_bytes(block_));
            if (data[in_block] == 0) { // the rest of the block is empty
                at = (at & ~off_t(imp_->im_bmask)) + imp_->logical_block_size;
                continue;
            }
            const iso_directory_record* ep = iso_record_at(data, imp_->logical_block_size, in_block);
            if (!ep)
                break;
            // A record at offset 300 of a block that starts at byte 51200 of the device gets
            // number 51500. Directories are numbered by their data instead, so every record that
            // leads to one gives the same number.
            ino_t ino = ep->flags & ISO_FLAG_DIRECTORY ? isodirino(ep, imp_)
                                                       : ino_t(block_->b_blkno) * DEV_BSIZE + in_block;
            const verdict v = judge(ep, &ino);
            if (v == FOUND) {
                *number = ino;
                *offset = at;
                return 0;
            }
            // A match on an ISO name is kept while the next records are tried, and a later match
            // replaces it. With matches at 200 and 240 and none at 280, the walk stops at 280 and
            // the answer is 240.
            if (v == REMEMBER) {
                saved_number_ = ino;
                saved_offset_ = at;
            } else if (v == END || (v == NO_MATCH && saved_offset_ >= 0)) {
                break;
            }
            at += ep->length;
        }
        if (saved_offset_ < 0)
            return ENOENT;
        *number = saved_number_;
        *offset = saved_offset_;
        return 0;
    }

    void release() { block_.reset(); }

private:
    enum verdict { NO_MATCH, FOUND, REMEMBER, END };

    verdict judge(const iso_directory_record* ep, ino_t* ino)
    {
        if (imp_->iso_ftype == ISO_FTYPE_RRIP) {
            if (!rr_name_)
                rr_name_ = static_cast<char*>(kmem_alloc(RRIP_NAME_MAX + 1, KM_SLEEP));
            uint16_t length;
            // This may change *ino, when a link entry leads to a relocated directory, and leaves
            // length 0 for an entry that is to stay hidden, which then matches no real name.
            cd9660_rrip_getname(ep, rr_name_, &length, ino, imp_);
            const bool fold = imp_->im_flags & CD9660MNT_RR_CASEFOLD;
            if (length == length_ &&
                (fold ? same_without_case(name_, rr_name_, length) : memcmp(name_, rr_name_, length) == 0))
                return FOUND;
            return NO_MATCH;
        }
        if (!(ep->flags & ISO_FLAG_ASSOCIATED) != !associated_)
            return NO_MATCH;
        if (dot_ || dotdot_) {
            const bool is_dot = ep->name_len == 1 && ep->name[0] == ISO_NAME_DOT;
            const bool is_dotdot = ep->name_len == 1 && ep->name[0] == ISO_NAME_DOTDOT;
            if ((dot_ && is_dot) || (dotdot_ && is_dotdot)) {
                *ino = isodirino(ep, imp_);
                return FOUND;
            }
            // "." and ".." are the first two records of a directory, so anything else in their
            // place ends the pass. A pass that began further on ends at once, and the pass from 0
            // finds them.
            return dotdot_ && is_dot ? NO_MATCH : END;
        }
        return isofncmp(name_, length_, ep->name, ep->name_len, imp_->im_joliet_level) == 0 ? REMEMBER
                                                                                            : NO_MATCH;
    }

    vnode* vdp_;
    cd9660_node* dp_;
    cd9660_mnt* imp_;
    lookup_component* cnp_;
    const char* name_;
    size_t length_;
    bool associated_ = false, dot_, dotdot_;
    held_buf block_;
    char* rr_name_ = nullptr;
    ino_t saved_number_ = 0;
    off_t saved_offset_ = -1;
};

} // namespace

int cd9660_lookup(vop_lookup_args* ap)
{
    vnode* vdp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    cd9660_node* dp = vnode_to_iso(vdp);
    *ap->vpp = nullptr;
    TRY(VOP_ACCESS(vdp, AM_EXEC, cnp->cred));
    const bool last = cnp->flags & NF_LASTCOMP;
    if (last && (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;
    if (cache_lookup(vdp, cnp->name, cnp->namelen, cnp->nameiop, cnp->flags, nullptr, ap->vpp))
        return *ap->vpp ? 0 : ENOENT;
    if (VOP_ISLOCKED(vdp) != VL_EXCLUSIVE)
        return ENOLCK;

    directory_search search(vdp, cnp);
    // Programs often look names up in directory order, so the search resumes at the last hit. With
    // i_diroff 400 and size 2048 it covers 400 to 2048, then 0 to 400.
    const bool two_passes = cnp->nameiop == NAMEI_LOOKUP && dp->i_diroff != 0 && dp->i_diroff <= dp->i_size;
    ino_t number;
    off_t offset;
    int error;
    if (two_passes) {
        namecache_count_2passes();
        error = search.run(dp->i_diroff, dp->i_size, &number, &offset);
        if (error == ENOENT)
            error = search.run(0, dp->i_diroff, &number, &offset);
        else if (error == 0)
            namecache_count_pass2();
    } else {
        error = search.run(0, dp->i_size, &number, &offset);
    }
    // The search object lives until the function returns, so without this the directory's block
    // would stay held across vcache_get.
    search.release();
    if (error == ENOENT) {
        cache_enter(vdp, nullptr, cnp->name, cnp->namelen, cnp->flags);
        return cnp->nameiop == NAMEI_CREATE || cnp->nameiop == NAMEI_RENAME ? EROFS : ENOENT;
    }
    TRY(error);

    if (last && cnp->nameiop == NAMEI_LOOKUP)
        dp->i_diroff = offset;
    if (number == dp->i_number) {
        vref(vdp);
        *ap->vpp = vdp;
    } else {
        TRY(vcache_get(vdp->mount, &number, sizeof number, ap->vpp));
    }
    cache_enter(vdp, *ap->vpp, cnp->name, cnp->namelen, cnp->flags);
    return 0;
}
