// Reading and writing. Regular files go through the page cache; directories and symbolic links, which the
// journal covers, through the buffer cache.
#include "kern/security/kauth.h"
#include "ufs/ffs/ffs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

// Each piece of this size is pushed out as soon as it has been written.
static constexpr off_t WRITE_BEHIND = 64 * 1024;
// A longer write is several journal operations: the indirect blocks of one must fit the smallest log.
static constexpr off_t JOURNAL_STRIDE = 4 * 1024 * 1024;

static bool is_synchronous(int ioflag) { return (ioflag & UFS_IO_SYNC) == UFS_IO_SYNC; }
static int unmap_flag(const vnode* vp) { return vp->vflag & VF_MAPPED ? UBC_UNMAP : 0; }

// Out of line, so that the marking of an access needs no frame.
[[gnu::noinline]] static int update_access_now(inode* ip)
{
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    return ufs_update(ip, UPDATE_WAIT);
}

static int ufs_post_read_update(inode* ip, int ioflag, int error)
{
    if (ip->ump->mount->flag & MNT_NOATIME)
        return error;
    ip->state |= IN_ACCESS;
    if (error != 0 || !is_synchronous(ioflag))
        return error;
    return update_access_now(ip);
}

static int read_buffers(inode* ip, uio* io)
{
    const fs* fs = ip->fs;
    while (io->resid > 0 && io->offset < ip->size) {
        const daddr_t lbn = fs->byte_to_lbn(io->offset), next = lbn + 1;
        const int offset = fs->byte_in_block(io->offset), size = ip->lbn_size(lbn),
                  next_size = ip->lbn_size(next);
        held_buf block;
        TRY(breadn(ip->vnode, lbn, size, &next, &next_size, fs->lbn_to_byte(next) < ip->size, 0,
                   block.out()));

        const int valid = min<off_t>(size - block->b_resid - offset, ip->size - io->offset);
        if (valid <= 0)
            break;
        TRY(uiomove(block.at<char>(offset), valid, io));
    }
    return 0;
}

int ffs_bufrd(vnode* vp, uio* io, int ioflag, kauth_cred*)
{
    inode* ip = vnode_to_inode(vp);
    if (uint64_t(io->offset) > ip->fs->fs_maxfilesize || io->offset < 0)
        return EFBIG;
    return io->resid == 0 ? 0 : ufs_post_read_update(ip, ioflag, read_buffers(ip, io));
}

// What is left of a long read, and then the access's mark.
[[gnu::noinline]] static int read_rest(vnode* vp, uio* io, int ioflag, int error)
{
    inode* ip = vnode_to_inode(vp);
    while (error == 0 && io->resid > 0 && io->offset < ip->size)
        error = ubc_uiomove(&vp->uobj, io, min<off_t>(ip->size - io->offset, io->resid),
                            ioflag & VIO_ADVICE_MASK, UBC_READ | UBC_PARTIALOK | unmap_flag(vp));
    return ufs_post_read_update(ip, ioflag, error);
}

// A read that is direct, more than 4 GiB short of the end of the file, or beyond it.
[[gnu::noinline]] static int read_uncommon(vnode* vp, uio* io, int ioflag)
{
    if ((ioflag & VIO_DIRECT) && io->offset < vnode_to_inode(vp)->size)
        genfs_directio(vp, io, ioflag);
    return read_rest(vp, io, ioflag, 0);
}

// A read that reaches the end of the file, `left` bytes on (none at the end), or is synchronous: one copy,
// then the mark.
[[gnu::noinline]] static int read_to_end(vnode* vp, uio* io, int ioflag, size_t left)
{
    const int error = ubc_uiomove(&vp->uobj, io, min(left, io->resid), ioflag & VIO_ADVICE_MASK,
                                  UBC_READ | UBC_PARTIALOK | unmap_flag(vp));
    return ufs_post_read_update(vnode_to_inode(vp), ioflag, error);
}

// A read that the file's data covers whole, within 4 GiB of its place, is a copy: the access is marked
// first, as it is after the copy's error as well, so that the copy is the last call and needs no frame here.
// The fields are read before they are tested, so that their loads overlap, and the tests that usually pass
// are made as one.
int ffs_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    inode* ip = vnode_to_inode(vp);
    uio* io = ap->uio;
    const uint64_t most = ip->fs->fs_maxfilesize;
    const uint32_t flags = ip->flags;
    const mount* const mp = vp->mount;
    asm("" : : "r"(most), "r"(flags), "r"(mp));
    if (vp->type != VREG)
        return ip->has_block_map() ? ffs_bufrd(vp, io, ap->ioflag, ap->cred) : EOPNOTSUPP;
    const off_t offset = io->offset;
    const size_t resid = io->resid;
    asm("" : : "r"(offset), "r"(resid));
    if (offset < 0 || uint64_t(offset) > most)
        return EFBIG;
    if (resid == 0)
        return 0;
    if ((flags & FLAGS_SNAPSHOT_STATE) == SF_SNAPSHOT)
        return ffs_snapshot_read(vp, io, ap->ioflag);

    const int ioflag = ap->ioflag;
    const uint32_t mount_flags = mp->flag, state = ip->state;
    asm("" : : "r"(mount_flags), "r"(state));
    const uint64_t left = ip->size - offset;
    const uint32_t left_high = left >> 32, left_low = uint32_t(left);
    if (unlikely(((ioflag & VIO_DIRECT) | left_high) != 0))
        return read_uncommon(vp, io, ioflag);
    if (unlikely(left_low < resid || is_synchronous(ioflag)))
        return read_to_end(vp, io, ioflag, left_low);
    if (!(mount_flags & MNT_NOATIME))
        ip->state = state | IN_ACCESS;
    return ubc_read_rest(&vp->uobj, io, ioflag & VIO_ADVICE_MASK, UBC_READ | UBC_PARTIALOK | unmap_flag(vp));
}

namespace {

class file_write {
public:
    file_write(vnode* vp, uio* io, int ioflag, kauth_cred* cred)
        : vp_(vp), ip_(vnode_to_inode(vp)), fs_(ip_->fs), io_(io), ioflag_(ioflag), cred_(cred),
          balloc_flags_(is_synchronous(ioflag) ? BALLOC_SYNCWRITE : 0), length_(io->resid),
          start_(io->offset), old_size_(ip_->size)
    {}

    bool fits() const
    {
        return start_ >= 0 && uint64_t(start_) + length_ <= min<uint64_t>(fs_->fs_maxfilesize, INT64_MAX);
    }
    off_t old_size() const { return old_size_; }

    int through_pages(journal_op& op)
    {
        ubc_zero_behind_end(&vp_->uobj, old_size_, start_, unmap_flag(vp_));
        TRY(complete_last_block());
        while (io_->resid > 0) {
            const off_t before = io_->offset;
            if (ioflag_ & VIO_DIRECT)
                genfs_directio(vp_, io_, ioflag_ | VIO_JOURNALLOCKED);
            if (io_->resid > 0) {
                TRY(clean_if_memory_short());
                TRY(write_block());
            }

            const off_t from = rounddown2(before, WRITE_BEHIND), to = rounddown2(io_->offset, WRITE_BEHIND);
            if (from != to && !(ip_->ump->mount->flag & MNT_ASYNC))
                TRY(ufs_put_pages(vp_, from, to, PGF_CLEANIT | PGF_JOURNALHELD | PGF_LAZY));
            if ((before ^ io_->offset) >= JOURNAL_STRIDE)
                TRY(op.restart());
        }
        return flush_if_synchronous(start_, io_->offset);
    }

    int through_buffers()
    {
        while (io_->resid > 0) {
            const int offset = fs_->byte_in_block(io_->offset),
                      n = min<size_t>(fs_->fs_bsize - offset, io_->resid);
            const bool whole = n == fs_->fs_bsize;
            held_buf block;
            TRY(ip_->ump->ops->balloc(vp_, io_->offset, n, cred_,
                                      balloc_flags_ | (whole ? 0 : BALLOC_FILLBUF), block.out()));
            if (io_->offset + n > ip_->size)
                uvm_vnp_setsize(vp_, ip_->size = io_->offset + n);

            if (const int error = uiomove(block.at<char>(offset), n, io_)) {
                whole ? block.invalidate() : block.write_later(); // uncleared, it holds another file's data
                return error;
            }
            if (offset + n == fs_->fs_bsize && !is_synchronous(ioflag_))
                block.write_async();
            else
                TRY(block.write_or_delay(is_synchronous(ioflag_)));
        }
        return 0;
    }

    // A write that fails is taken back as a whole.
    int ufs_post_write_update(int error)
    {
        ip_->state |= IN_CHANGE | IN_UPDATE | (ip_->ump->mount->flag & MNT_RELATIME ? IN_ACCESS : 0);
        const size_t written = length_ - io_->resid;
        if (written > 0 && cred_ && (ip_->mode & (S_ISUID | S_ISGID))) {
            drop_unless_allowed(S_ISUID, KAUTH_VNODE_KEEP_SUID);
            drop_unless_allowed(S_ISGID, KAUTH_VNODE_KEEP_SGID);
        }
        if (error != 0) {
            ip_->ump->ops->truncate(vp_, old_size_, ioflag_ & UFS_IO_SYNC, cred_);
            io_->offset -= written;
            io_->resid = length_;
            return error;
        }
        if (is_synchronous(ioflag_))
            return ufs_update(ip_, UPDATE_WAIT);
        ufs_journal_update(ip_);
        return 0;
    }

private:
    void drop_unless_allowed(mode_t bit, kauth_action keep)
    {
        if ((ip_->mode & bit) && kauth_authorize_vnode(cred_, keep, vp_, nullptr, EPERM) != 0)
            ip_->mode &= ~bit;
    }

    int flush_if_synchronous(off_t from, off_t to) const
    {
        if (!is_synchronous(ioflag_))
            return 0;
        return ufs_put_pages(vp_, from - fs_->byte_in_block(from), fs_->block_roundup(to),
                             PGF_CLEANIT | PGF_SYNCIO | PGF_JOURNALHELD);
    }

    // The page daemon cannot write the pages whose blocks a snapshot has yet to save, and the syncer, which
    // can, passes over this vnode while we hold its lock. When memory runs short the writer starts writing
    // them itself: else a fault within the copy could wait for ever for pages that only it could clean.
    int clean_if_memory_short() const
    {
        if (uvm_availmem(false) >= uvmexp.freemin || !ffs_snapshots_exist(ip_->ump))
            return 0;
        return ufs_put_pages(vp_, 0, 0, PGF_CLEANIT | PGF_JOURNALHELD | PGF_LAZY);
    }

    // A short last block that the write leaves behind becomes whole. It may move, so its pages must be held.
    int complete_last_block() const
    {
        const off_t block_end = fs_->block_roundup(old_size_);
        if (start_ + length_ <= block_end || old_size_ == block_end ||
            fs_->byte_to_lbn(old_size_) >= UFS_NDADDR)
            return 0;
        uvm_vnp_setwritesize(vp_, block_end);
        TRY(ufs_balloc_range(vp_, old_size_, block_end - old_size_, cred_, balloc_flags_));
        return flush_if_synchronous(old_size_, block_end);
    }

    // Writes up to the end of the current block.
    int write_block() const
    {
        const off_t offset = io_->offset;
        const int n = min<size_t>(fs_->fs_bsize - fs_->byte_in_block(offset), io_->resid);
        // A block that is written whole need not be read, unless a mapping could see it meanwhile.
        const bool overwrite = n == fs_->fs_bsize && (offset >= old_size_ || !(vp_->vflag & VF_MAPPED));
        if (vp_->size < offset + n)
            uvm_vnp_setwritesize(vp_, offset + n);

        if (overwrite) {
            rw_guard node_lock(ip_->node.lock, RW_WRITER);
            TRY(ip_->node.ops->alloc(vp_, offset, n, balloc_flags_, cred_));
        } else {
            TRY(ufs_balloc_range(vp_, offset, n, cred_, balloc_flags_));
        }
        const int error = ubc_uiomove(&vp_->uobj, io_, n, ioflag_ & VIO_ADVICE_MASK,
                                      UBC_WRITE | (overwrite ? UBC_FAULTBUSY : 0) | unmap_flag(vp_));
        if (vp_->size < offset + n)
            uvm_vnp_setsize(vp_, offset + n);
        return error;
    }

    vnode* vp_;
    inode* ip_;
    fs* fs_;
    uio* io_;
    int ioflag_;
    kauth_cred* cred_;
    int balloc_flags_;
    size_t length_;
    off_t start_, old_size_;
};

} // namespace

int ffs_write(vop_write_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    mount* mp = ip->ump->mount;
    uio* io = ap->uio;
    if (ap->vp->type != VREG)
        return ap->vp->type == VDIR ? EISDIR : EOPNOTSUPP;
    if (ap->ioflag & VIO_APPEND)
        io->offset = ip->size;
    if ((ip->flags & FLAGS_APPEND) && io->offset != ip->size)
        return EPERM;
    file_write write(ap->vp, io, ap->ioflag, ap->cred);
    if (!write.fits())
        return EFBIG;
    if (io->resid == 0)
        return 0;

    journal_op op(mp);
    TRY(op.begin());
    const int error = write.ufs_post_write_update(write.through_pages(op));
    op.end();
    if (!mp->wapbl)
        return error;
    if (error != 0 && ip->size > write.old_size()) // there was more to take back than one operation could
        (void)ufs_truncate_retry(ap->vp, 0, write.old_size(), ap->cred);
    return error == 0 && is_synchronous(ap->ioflag) ? wapbl_flush(mp->wapbl, false) : error;
}

int ffs_bufwr(vnode* vp, uio* io, int ioflag, kauth_cred* cred)
{
    file_write write(vp, io, ioflag, cred);
    if (!write.fits())
        return EFBIG;
    return io->resid == 0 ? 0 : write.ufs_post_write_update(write.through_buffers());
}
