// Changing a file's length.
//
// Without a journal, a pointer is cleared on the disk before its block is freed. With one, a block that the
// log may hold is freed only once the transaction has committed; the journal keeps a bounded list of those,
// and when it is full the truncation stops with EAGAIN, leaving holes, to be repeated.
#include "kern/alloc/kmem.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

namespace {

// Frees blocks of one inode, and takes them off its account at the end of the scope.
class block_releaser : noncopyable {
public:
    explicit block_releaser(inode* ip) : ip_(ip), fs_(ip->fs), journal_(ip->ump->mount->wapbl) {}

    ~block_releaser()
    {
        ip_->blocks -= released_;
        ip_->state |= IN_CHANGE;
        chkdq(ip_, -released_, NOCRED, 0);
    }

    // The data of a regular file is not in the log. But a snapshot writes in place, so it must not be given
    // a block that the file has again after a crash.
    int release_data(daddr_t address, int size)
    {
        const bool wait = !S_ISREG(ip_->mode) || ip_->data_was_logged || ffs_snapshots_exist(ip_->ump);
        return release(address, size, wait, false);
    }

    int release(daddr_t address, int size, bool logged, bool force)
    {
        if (journal_ && logged && fs_->holds(address))
            TRY(wapbl_register_deallocation(journal_, fs_->frag_to_sector(address), size, force, nullptr));
        else
            ffs_blkfree(ip_->ump, address, size, ip_->number);
        released_ += btodb(size);
        return 0;
    }

    // Frees the end of a block that the buffer cache may hold. A buffer that stayed longer than its block
    // would be written over the fragments' next owner.
    void release_buffered_tail(daddr_t lbn, daddr_t address, int old_size, int size)
    {
        held_buf block;
        if (bread(ip_->vnode, lbn, old_size, 0, block.out()) == 0 && allocbuf(block, size, true) != 0)
            block.invalidate();
        block.reset();
        release(address + fs_->bytes_to_frags(size), old_size - size, true, true);
    }

    // An indirect block, at `height` above the data, that maps logical blocks from `first` on. It and all
    // below it go unless some of them lie before `kept`.
    int prune(daddr_t address, int height, daddr_t first, daddr_t kept)
    {
        if (first < kept)
            return ffs_indirtrunc(address, height, first, kept);

        // Its own place in the journal's list is secured first: afterwards there would be no way back.
        void* cookie = nullptr;
        if (journal_ && fs_->holds(address))
            TRY(wapbl_register_deallocation(journal_, fs_->frag_to_sector(address), fs_->fs_bsize, false,
                                            &cookie));
        if (const int error = ffs_indirtrunc(address, height, first, kept)) {
            if (cookie)
                wapbl_unregister_deallocation(journal_, cookie);
            return error;
        }
        if (!cookie)
            ffs_blkfree(ip_->ump, address, fs_->fs_bsize, ip_->number);
        released_ += btodb(fs_->fs_bsize);
        return 0;
    }

private:
    int ffs_indirtrunc(daddr_t address, int height, daddr_t first, daddr_t kept)
    {
        const int shift = height * ip_->ump->nindir_shift;
        const bool survives = first < kept;
        const int kept_entries =
            survives ? min<daddr_t>(((kept - 1 - first) >> shift) + 1, fs_->fs_nindir) : 0;

        held_buf block;
        TRY(ufs_read_indirect(ip_, -(first + height), address, block.out()));
        TRY(fscow_run(block, true));
        block_table entries = ip_->table(block);

        kmem_buffer copy;
        if (survives && !journal_) {
            copy = kmem_buffer(fs_->fs_bsize);
            memcpy(copy.data(), block->b_data, copy.size());
            const size_t kept_bytes = kept_entries * entries.entry_size();
            memset(block.at<char>(kept_bytes), 0, copy.size() - kept_bytes);
            TRY(block.write());
            entries = ip_->table(copy.data());
        }

        int error = 0;
        for (int i = fs_->fs_nindir - 1; i >= kept_entries && error == 0; i--) {
            if (entries[i] == 0)
                continue;
            error = height > 0 ? prune(entries[i], height - 1, first + (daddr_t{i} << shift), kept)
                               : release_data(entries[i], fs_->fs_bsize);
            if (error == 0)
                entries.set(i, 0);
        }
        if (const int last = kept_entries - 1; error == 0 && height > 0 && last >= 0 && entries[last] != 0)
            error = prune(entries[last], height - 1, first + (daddr_t{last} << shift), kept);

        if (block && (survives || error != 0))
            keep_first(error, block.write());
        block.invalidate();
        return error;
    }

    inode* ip_;
    fs* fs_;
    wapbl* journal_;
    int64_t released_ = 0;
};

} // namespace

void ffs_shrink_attributes(inode* ip, int size)
{
    const int old_size = ip->attribute_size();
    block_releaser releaser(ip);
    daddr_t gone[UFS_NXADDR] = {};
    for (int i = 0; i < UFS_NXADDR; i++) {
        if (ip->fs->lbn_size(i, size) == 0 && ip->fs->lbn_size(i, old_size) > 0) {
            binvalbuf(ip->vnode, attribute_lbn(i));
            gone[i] = std::exchange(ip->din2->di_extb[i], 0);
        }
    }
    ip->din2->di_extsize = size;
    ip->state |= IN_CHANGE;
    if (ufs_update(ip, UPDATE_WAIT) != 0)
        ufs_corrupt(ip->fs, "%s: dirty filesystem?", __func__);

    for (int i = 0; i < UFS_NXADDR; i++) {
        const int had = ip->fs->lbn_size(i, old_size), has = ip->fs->lbn_size(i, size);
        if (gone[i] != 0)
            releaser.release(gone[i], had, true, true);
        else if (has < had && ip->din2->di_extb[i] != 0)
            releaser.release_buffered_tail(attribute_lbn(i), ip->din2->di_extb[i], had, has);
    }
}

static int set_size(inode* ip, off_t length)
{
    ip->size = length;
    uvm_vnp_setsize(ip->vnode, length);
    ip->state |= IN_CHANGE | IN_UPDATE;
    return ufs_update(ip, 0);
}

// Only the block with the last byte is allocated; what lies between is a hole.
static int grow_file(inode* ip, off_t length, int flags, kauth_cred* cred)
{
    vnode* vp = ip->vnode;
    const fs* fs = ip->fs;
    const off_t old_size = ip->size, block_end = fs->block_roundup(old_size);
    ubc_zero_behind_end(&vp->uobj, old_size, length, vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    if (fs->byte_to_lbn(old_size) < UFS_NDADDR && old_size < block_end && block_end < length) {
        uvm_vnp_setwritesize(vp, block_end);
        TRY(ufs_balloc_range(vp, old_size, block_end - old_size, cred, flags));
        if (flags & BALLOC_SYNCWRITE)
            TRY(ufs_put_pages(vp, block_end - fs->fs_bsize, block_end,
                              PGF_CLEANIT | PGF_SYNCIO | PGF_JOURNALHELD));
    }
    uvm_vnp_setwritesize(vp, length);
    TRY(ufs_balloc_range(vp, length - 1, 1, cred, flags));
    return set_size(ip, length);
}

// What stays on the disk behind the new end must be zero, in case the file grows again.
static int zero_tail(inode* ip, off_t length, int flags, kauth_cred* cred)
{
    vnode* vp = ip->vnode;
    const daddr_t lbn = ip->fs->byte_to_lbn(length);
    TRY(ufs_balloc_range(vp, length - 1, 1, cred, flags));
    const off_t end = min(max(ip->fs->lbn_to_byte(lbn) + ip->lbn_size(lbn), round_page(length)), ip->size);
    ubc_zerorange(&vp->uobj, length, end - length, vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    if (round_page(end) == round_page(length))
        return 0;
    const int wait = flags & BALLOC_SYNCWRITE ? PGF_SYNCIO : 0;
    return ufs_put_pages(vp, round_page(length), round_page(end),
                         PGF_CLEANIT | PGF_DEACTIVATE | PGF_JOURNALHELD | wait);
}

// Frees what lies behind the inode's size, from the end backwards. `detached` holds the pointers that have
// been taken out of the inode; those that could not be freed stay in it.
static int release_blocks(inode* ip, off_t old_size, daddr_t kept, daddr_t* detached)
{
    const fs* fs = ip->fs;
    const block_table pointers = ip->pointers();
    block_releaser releaser(ip);
    TRY(vtruncbuf(ip->vnode, kept, false, 0));

    for (int slot = UFS_NPOINTERS - 1; slot >= 0; slot--) {
        const daddr_t address = detached[slot] != 0 ? detached[slot] : pointers[slot],
                      first = ip->first_lbn(slot);
        if (address != 0 && slot >= UFS_NDADDR)
            TRY(releaser.prune(address, slot - UFS_NDADDR, first, kept));
        else if (const int size = fs->lbn_size(slot, old_size); detached[slot] != 0 && size > 0)
            TRY(releaser.release_data(address, size));
        detached[slot] = 0;
        if (first < kept)
            break;
    }

    const daddr_t last = kept - 1;
    if (last < 0 || last >= UFS_NDADDR || pointers[last] == 0)
        return 0;
    const int had = fs->lbn_size(last, old_size), has = ip->lbn_size(last);
    if (has == 0)
        panic("itrunc: newspace");
    if (has < had && S_ISREG(ip->mode))
        return releaser.release_data(pointers[last] + fs->bytes_to_frags(has), had - has);
    if (has < had)
        releaser.release_buffered_tail(last, pointers[last], had, has);
    return 0;
}

static int shrink_file(inode* ip, off_t length)
{
    const off_t old_size = ip->size;
    const daddr_t kept = ip->fs->byte_to_lbn(ip->fs->block_roundup(length));
    const block_table pointers = ip->pointers();
    rw_guard node_lock(ip->node.lock, RW_WRITER);
    ip->size = length;
    ip->state |= IN_CHANGE | IN_UPDATE;
    uvm_vnp_setsize(ip->vnode, length);

    daddr_t detached[UFS_NPOINTERS] = {};
    bool any = false;
    for (int slot = UFS_NPOINTERS - 1; slot >= 0 && ip->first_lbn(slot) >= kept; slot--) {
        any |= (detached[slot] = pointers[slot]) != 0;
        pointers.set(slot, 0);
    }
    int error = any ? ufs_update(ip, UPDATE_WAIT) : 0;
    if (error == 0)
        error = release_blocks(ip, old_size, kept, detached);

    if (error != 0) {
        for (int slot = 0; slot < UFS_NPOINTERS; slot++)
            if (detached[slot] != 0)
                pointers.set(slot, detached[slot]);
        ip->size = old_size;
        ip->state |= IN_CHANGE;
        uvm_vnp_setsize(ip->vnode, old_size);
    }
    ufs_journal_update(ip);
    return error;
}

int ffs_truncate(vnode* vp, off_t length, int ioflag, kauth_cred* cred)
{
    inode* ip = vnode_to_inode(vp);
    if (length < 0)
        return EINVAL;
    if ((ioflag & VIO_EXTATTR) && ip->attribute_size() > 0) {
        if (length != 0)
            panic("ffs_truncate: partial trunc of extdata");
        ffs_shrink_attributes(ip, 0);
    }
    if ((ioflag & (VIO_NORMAL | VIO_EXTATTR)) == VIO_EXTATTR)
        return ufs_update(ip, 0);

    if (!ip->has_block_map()) {
        if (ip->is_short_link())
            memset(ip->pointers().data(), 0, ip->size);
        return set_size(ip, 0);
    }
    if (ip->is_snapshot())
        TRY(ffs_snapremove(vp));
    if (length == ip->size)
        return set_size(ip, length); // a failed write may have left a larger write size
    if (length > ip->size && uint64_t(length) > ip->fs->fs_maxfilesize)
        return EFBIG;

    const int flags = ioflag & UFS_IO_SYNC ? BALLOC_SYNCWRITE : 0;
    if (const off_t old_size = ip->size; length > old_size) {
        const int error = grow_file(ip, length, flags, cred);
        if (error != 0)
            ffs_truncate(vp, old_size, ioflag & UFS_IO_SYNC, cred);
        return error;
    }
    if (vp->type == VREG && ip->fs->byte_in_block(length) != 0 && length < vp->size)
        TRY(zero_tail(ip, length, flags, cred));
    return shrink_file(ip, length);
}
