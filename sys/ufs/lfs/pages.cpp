// Regular files keep their data in the page cache: getting their pages, allocating the blocks under pages
// that become writable, writing through the cache, and truncation. Putting the pages is in putpages.cpp.
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

static constexpr int MAX_BLOCK_PAGES = LFS_MAXBLOCKSIZE / PAGE_SIZE;

int lfs_getpages(vop_getpages_args* ap)
{
    ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    if (ap->access_type & VM_PROT_WRITE) {
        if (ip->i_number == LFS_IFILE_INUM) {
            if (!(ap->flags & PGF_LOCKED))
                rw_exit(ap->vp->uobj.lock);
            return EPERM;
        }
        mutex_guard held(lfs_lock);
        lfs_mark(ip, IN_MODIFIED);
    }
    return genfs_getpages(ap);
}

int ulfs_gop_alloc(vnode* vp, off_t offset, off_t length, int flags, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const off_t end = offset + length;
    for (offset -= fs->block_offset(offset); offset < end; offset += fs->bsize()) {
        const int size = int(min<off_t>(fs->bsize(), end - offset));
        const int64_t lbn = fs->lbn_of(offset);
        int64_t before;
        TRY(ulfs_pointer(vp, lbn, &before));
        // A new block commits room in the log until its pages are written; without a cleaner to wait
        // for, a log that cannot take it is full.
        if (before == 0) {
            mutex_guard held(lfs_lock);
            if (!lfs_fits(fs, fs->lfs_regavail + int64_t(fs->lfs_ulfs_seqinc)))
                return ENOSPC;
        } else if (before > 0) {
            // Rewriting a block in the log commits a new one. The wait for its room counts the room already
            // committed, and a signal ends it before the page is dirtied: a writer killed there commits
            // nothing it could not have.
            int64_t committed;
            {
                mutex_guard held(lfs_lock);
                committed = fs->lfs_regavail + fs->lfs_resvavail;
            }
            TRY(lfs_availwait(fs, committed + int64_t(fs->lfs_ulfs_seqinc)));
        }
        TRY(lfs_balloc(vp, offset, size, cred, flags & BA_CLRBUF, nullptr));
        // The size says how many fragments the last block has, so it must keep up.
        if (off_t(ip->i_size) < offset + size) {
            ip->i_size = uint64_t(offset + size);
            ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
        }
    }
    return 0;
}

// Zeros [from, until) of the held page with byte `from`, to the end of that page at most.
static void clear_held_page(vm_page** pages, int count, off_t from, off_t until)
{
    for (int i = 0; i < count; i++) {
        if (!pages[i] || pages[i]->offset != trunc_page(from))
            continue;
        const vaddr_t kva = uvm_pagermapin(&pages[i], 1, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
        const size_t in_page = size_t(from - pages[i]->offset);
        const size_t length = size_t(min<off_t>(off_t(PAGE_SIZE - in_page), until - from));
        memset(reinterpret_cast<char*>(kva) + in_page, 0, length);
        uvm_pagermapout(kva, 1);
        return;
    }
}

static off_t stored_end(vnode* vp, off_t size)
{
    off_t end;
    vnode_to_genfs(vp)->ops->size(vp, size, &end, 0);
    return end;
}

// Allocates the blocks under [offset, offset + length) with their pages held busy, and leaves the pages
// dirty: they hold what the blocks must get. From `clear_from` to `clear_until`, if given, the page is
// cleared while still held, so the writer cannot take it between the allocation and the clearing.
static int ulfs_balloc_range(vnode* vp, off_t offset, off_t length, kauth_cred* cred, off_t clear_from = -1,
                             off_t clear_until = -1)
{
    const lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    const off_t end = offset + length, start = offset - fs->block_offset(offset);
    vm_page* pages[MAX_BLOCK_PAGES] = {};
    // A block smaller than a page shares it with its neighbours.
    const off_t first_page = trunc_page(start);
    const off_t stop = min<off_t>(start + fs->bsize(), stored_end(vp, max(vp->size, end)));
    int count = int(atop<size_t>(round_page(stop) - first_page));
    int error;
    off_t allocated_end = end, backed_end = end;
    {
        genfs_node_wrlock(vp);
        rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
        error =
            VOP_GETPAGES(vp, first_page, pages, &count, 0, VM_PROT_WRITE, 0,
                         PGF_SYNCIO | PGF_PASTEOF | PGF_NOBLOCKALLOC | PGF_NOTIMESTAMP | PGF_NODELOCKHELD);
        // Every page held becomes writable, so no block under it may stay a hole: a store through a
        // mapping would not fault, and what it put over the hole would be lost.
        const off_t held_end = first_page + off_t(ptoa<size_t>(count));
        allocated_end = max(end, min(held_end, vp->size));
        backed_end = held_end; // up to the end of the file, and past it there is no hole
        if (error == 0)
            error = ulfs_gop_alloc(vp, first_page, allocated_end - first_page, 0, cred);
        else
            count = 0;
        genfs_node_unlock(vp);
    }
    if (error == 0 && clear_from >= 0)
        clear_held_page(pages, count, clear_from, clear_until);
    genfs_release_allocated(vp, pages, count, backed_end, error);
    return error;
}

static int complete_tail(vnode* vp, off_t old_size, off_t new_end, kauth_cred* cred);

// Before a file grows from `old_size` to `until`, clears what a store through a shared mapping may have
// left behind the end in the last page. The writer rewrites the page's blocks whole, so they are allocated
// as for any other store through the cache, and the page is cleared while the allocation holds it.
static int zero_behind_end(vnode* vp, off_t old_size, off_t until, kauth_cred* cred)
{
    if (old_size % PAGE_SIZE == 0 || until <= old_size)
        return 0;
    return ulfs_balloc_range(vp, old_size - 1, 1, cred, old_size, until);
}

static bool is_synchronous(int ioflag) { return (ioflag & VIO_SYNC) == VIO_SYNC; }

// Writes of regular files go through the page cache; the blocks are allocated, unwritten, as the pages
// are dirtied, and reach the log when the pages are put.
int lfs_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    uio* io = ap->uio;
    if (vp->type != VREG)
        return vp->type == VDIR ? EISDIR : EOPNOTSUPP;
    if (fs->lfs_readonly)
        return EROFS;
    if (ap->ioflag & VIO_APPEND)
        io->offset = off_t(ip->i_size);
    if ((ip->i_flags & (UF_APPEND | SF_APPEND)) && io->offset != off_t(ip->i_size))
        return EPERM;
    if (io->offset < 0 || uint64_t(io->offset) + io->resid > fs->lfs_ulfs_maxfilesize)
        return EFBIG;
    if (io->resid == 0)
        return 0;
    TRY(lfs_check(vp, -1, 0));

    const size_t length = io->resid;
    const off_t old_size = off_t(ip->i_size);
    int error = zero_behind_end(vp, old_size, io->offset, ap->cred);
    if (error == 0)
        error = complete_tail(vp, old_size, io->offset + off_t(io->resid), ap->cred);
    while (error == 0 && io->resid > 0) {
        const off_t offset = io->offset;
        const int n = int(min<size_t>(size_t(fs->bsize() - fs->block_offset(offset)), io->resid));
        if (vp->size < offset + n)
            uvm_vnp_setwritesize(vp, offset + n);
        error = ulfs_balloc_range(vp, offset, n, ap->cred);
        if (error == 0)
            error = ubc_uiomove(&vp->uobj, io, size_t(n), ap->ioflag & VIO_ADVICE_MASK,
                                UBC_WRITE | (vp->vflag & VF_MAPPED ? UBC_UNMAP : 0));
        if (vp->size < io->offset)
            uvm_vnp_setsize(vp, io->offset);
    }
    if (off_t(ip->i_size) < vp->size) {
        ip->i_size = uint64_t(vp->size);
        ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
    }
    return ulfs_post_write_update(vp, io, ap->ioflag, ap->cred, old_size, length, error);
}

int ulfs_post_write_update(vnode* vp, uio* io, int ioflag, kauth_cred* cred, off_t old_size, size_t asked,
                           int error)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    {
        mutex_guard held(lfs_lock);
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        lfs_mark(ip, IN_MODIFIED);
    }
    const size_t written = asked - io->resid;
    if (written > 0 && cred && (ip->i_mode & (S_ISUID | S_ISGID)) &&
        kauth_authorize_vnode(cred, KAUTH_VNODE_KEEP_SUID, vp, nullptr, EPERM) != 0)
        ip->i_mode &= ~(S_ISUID | S_ISGID);
    if (error != 0) { // a write that fails is taken back as a whole
        (void)lfs_truncate(vp, old_size, cred);
        io->offset -= off_t(written);
        io->resid = asked;
        return error;
    }
    return written > 0 && is_synchronous(ioflag) ? VOP_FSYNC(vp, cred, FSYNC_WAIT, 0, 0) : 0;
}

// A fragment tail that a growth to `new_end` leaves behind becomes a whole block: its pages are rewritten.
static int complete_tail(vnode* vp, off_t old_size, off_t new_end, kauth_cred* cred)
{
    const lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    const off_t tail_end = fs->lbn_to_byte(fs->lbn_of(old_size + fs->bsize() - 1));
    if (new_end <= tail_end || old_size == tail_end || fs->lbn_of(old_size) >= int64_t(LFS_NDADDR))
        return 0;
    uvm_vnp_setwritesize(vp, tail_end);
    return ulfs_balloc_range(vp, old_size, tail_end - old_size, cred);
}

static void set_size(ulfs_inode* ip, off_t size)
{
    ip->i_size = uint64_t(size);
    ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
    ip->i_ext->lfs_hiblk = ip->i_lfs->lbn_of(size + ip->i_lfs->bsize() - 1) - 1;
    mutex_guard held(lfs_lock);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    lfs_mark(ip, IN_MODIFIED);
}

// A freed indirect block's cached copy goes; a delayed write of it gives its room in the log back.
static void drop_cached(vnode* vp, lfs* fs, int64_t lbn)
{
    mutex_guard cache(bufcache_lock);
    buf* bp;
    while ((bp = incore(vp, lbn)) && bbusy(bp, false, 0, nullptr) == EPASSON)
        ;
    if (!bp)
        return;
    bremfree(bp); // busy now, and off its free queue as every busy buffer must be
    {
        mutex_guard object(bp->b_objlock);
        if (bp->b_dstate & BD_DELWRI) {
            bp->b_dstate &= ~BD_DELWRI;
            mutex_guard held(lfs_lock);
            fs->set_avail(fs->avail() + fs->bytes_to_frags(bp->b_bcount));
            wakeup(&fs->lfs_availchan);
        }
    }
    if (bp->b_flags & B_LOCKED)
        lfs_unlock_buffer(bp);
    brelsel(bp, BC_INVAL);
}

namespace {

// What a truncation gives back: fragments charged, and of those the ones already in the log, whose bytes
// their segments lose once the inode is written. The index file's segments lose them at once: writing its
// inode writes the usage table.
struct released_count {
    ulfs_inode* ip;
    int64_t charged = 0, written = 0;
    int64_t lastseg = -1; // the run of freed bytes in one segment
    uint32_t num = 0;

    explicit released_count(ulfs_inode* inode) : ip(inode) {}

    void free_block(lfs* fs, int64_t pointer, uint32_t bytes)
    {
        if (ip->i_number == LFS_IFILE_INUM)
            lfs_release_live(fs, pointer, bytes);
        else
            lfs_blkfree(fs, ip, pointer, bytes, &lastseg, &num);
    }
    void finish(lfs* fs)
    {
        if (ip->i_number != LFS_IFILE_INUM)
            lfs_update_seguse(fs, ip, lastseg, num);
    }

    // A data block's number is given, so that a block allocated for pages stops committing room.
    void add(lfs* fs, int64_t pointer, uint32_t bytes, vnode* vp = nullptr, int64_t lbn = -1)
    {
        charged += fs->bytes_to_frags(bytes);
        if (vp)
            lfs_deregister_block(vp, lbn);
        if (pointer > 0) {
            written += fs->bytes_to_frags(bytes);
            free_block(fs, pointer, bytes);
        }
    }
};

} // namespace

// The logical number of the indirect block of `level` (0 single) on the way to data block bn.
static int64_t indirect_lbn(const lfs* fs, int64_t bn, int level)
{
    ulfs_indir chain[LFS_NIADDR + 2];
    int count;
    if (ulfs_getlbns(fs, bn, chain, &count) != 0 || count - 1 - level < 0)
        return 0;
    return chain[count - 1 - level].in_lbn;
}

// Frees every data block from `keep` on under the indirect block of `level` at `pointer` whose first data
// block is `base`, and the lower indirect blocks left empty. The block itself is rewritten when it keeps
// something.
static int lfs_indirtrunc(ulfs_inode* ip, int level, int64_t base, int64_t pointer, int64_t keep,
                          released_count* released)
{
    vnode* vp = ip->i_vnode;
    lfs* fs = ip->i_lfs;
    int64_t factor = 1;
    for (int i = 0; i < level; i++)
        factor *= fs->lfs_ulfs_nindir;
    buf* bp;
    TRY(ulfs_read_indirect(vp, fs, indirect_lbn(fs, base, level), pointer, &bp,
                           "lfs_indirtrunc: bad buffer size"));
    int error = 0;
    bool changed = false;
    for (int64_t i = int64_t(fs->lfs_ulfs_nindir) - 1; i >= 0; i--) {
        const int64_t child_base = base + i * factor;
        if (child_base + factor <= keep)
            break;
        const int64_t entry = lfs_indirect_entry(fs, bp, int(i));
        if (entry == 0)
            continue;
        if (level > 0) {
            if (const int failed = lfs_indirtrunc(ip, level - 1, child_base, entry, keep, released))
                error = error ?: failed;
            if (child_base < keep)
                continue; // the child keeps some of its blocks
            drop_cached(vp, fs, indirect_lbn(fs, child_base, level - 1));
        }
        if (level == 0)
            released->add(fs, entry, fs->bsize(), vp, child_base);
        else
            released->add(fs, entry, fs->bsize());
        lfs_set_indirect_entry(fs, bp, int(i), 0);
        changed = true;
    }
    if (changed && base < keep)
        return lfs_bwrite_ext(bp, 0) ?: error;
    brelse(bp, 0);
    return error;
}

// Gives back the indirect blocks and the blocks under them from data block `keep` on.
static int release_indirect(ulfs_inode* ip, int64_t keep, released_count* released)
{
    lfs* fs = ip->i_lfs;
    int64_t base = LFS_NDADDR, span = fs->lfs_ulfs_nindir;
    int error = 0;
    for (unsigned level = 0; level < LFS_NIADDR; level++, base += span, span *= fs->lfs_ulfs_nindir) {
        const int64_t pointer = ip->ib(level);
        if (pointer == 0 || base + span <= keep)
            continue;
        if (const int failed = lfs_indirtrunc(ip, int(level), base, pointer, keep, released))
            error = error ?: failed;
        if (base < keep)
            continue;
        drop_cached(ip->i_vnode, fs, indirect_lbn(fs, base, int(level)));
        released->add(fs, pointer, fs->bsize());
        ip->set_pointer(true, level, 0);
    }
    return error;
}

// Gives back the direct blocks past the new end and the fragments the new last block no longer needs.
// The blocks already in the log lose their live bytes at once, under the segment lock, as a rewritten
// block's old copy does.
static int release_blocks(ulfs_inode* ip, off_t length)
{
    lfs* fs = ip->i_lfs;
    const int64_t lastblock = length == 0 ? -1 : fs->lbn_of(length - 1);
    released_count released(ip);
    const int error = release_indirect(ip, lastblock + 1, &released);
    off_t old_sizes[LFS_NDADDR];
    for (unsigned i = 0; i < LFS_NDADDR; i++)
        old_sizes[i] = ip->lbn_size(i);
    for (int64_t lbn = lastblock + 1; lbn < int64_t(LFS_NDADDR); lbn++) {
        const int64_t pointer = ip->db(unsigned(lbn));
        if (pointer == 0)
            continue;
        // A block in the log is charged at the size it has there.
        released.charged += fs->bytes_to_frags(old_sizes[lbn]);
        lfs_deregister_block(ip->i_vnode, lbn);
        if (pointer > 0) {
            released.written += fs->bytes_to_frags(ip->i_ext->lfs_fragsize[lbn]);
            released.free_block(fs, pointer, uint32_t(fs->frag_roundup(ip->i_ext->lfs_fragsize[lbn])));
            ip->i_ext->lfs_fragsize[lbn] = 0;
        }
        ip->set_pointer(false, unsigned(lbn), 0);
    }
    released.finish(fs);
    set_size(ip, length);
    if (lastblock >= 0 && lastblock < int64_t(LFS_NDADDR) && ip->db(unsigned(lastblock)) != 0) {
        const off_t shrink = old_sizes[lastblock] - ip->lbn_size(lastblock);
        if (shrink > 0)
            released.charged += fs->bytes_to_frags(shrink);
    }
    ip->i_ext->lfs_effnblks -= uint64_t(released.charged);
    mutex_guard held(lfs_lock);
    ip->with_dinode([&](auto& di) { di.di_blocks -= decltype(di.di_blocks)(released.written); });
    fs->set_bfree(fs->bfree() + released.charged);
    fs->lfs_unlogged -= released.charged - released.written;
    return error;
}

// A directory keeps its first `length` bytes, a multiple of its 512-byte blocks: the blocks past them go,
// and a last direct block that needs fewer fragments now is written again at its new size.
static int shrink_directory(vnode* vp, off_t length)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const int64_t lastblock = fs->lbn_of(length - 1);
    const int old_size = int(ip->lbn_size(lastblock));
    const int new_size = lastblock < int64_t(LFS_NDADDR)
                             ? int(fs->frag_roundup(fs->block_offset(length) ?: fs->bsize()))
                             : int(fs->bsize());
    const int64_t end = fs->lbn_of(off_t(ip->i_size) + fs->bsize() - 1);
    for (int64_t lbn = lastblock + 1; lbn < end; lbn++)
        drop_cached(vp, fs, lbn);
    TRY(lfs_seglock(fs, SW_PROTECT));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    buf* bp = nullptr;
    if (new_size < old_size)
        TRY(bread(vp, lastblock, old_size, BREAD_MODIFY, &bp));
    uvm_vnp_setsize(vp, length);
    const int error = release_blocks(ip, length);
    if (!bp)
        return error;
    const int before = bp->b_bufsize;
    if (const int failed = allocbuf(bp, new_size, true)) {
        brelse(bp, 0);
        return error ?: failed;
    }
    if ((bp->b_flags & B_LOCKED) && !bp->b_iodone) {
        // A delayed write was charged at its old size, in memory and in the log.
        mutex_guard held(lfs_lock);
        locked_queue_bytes += bp->b_bufsize - before;
        fs->set_avail(fs->avail() + fs->bytes_to_frags(old_size - new_size));
    }
    return lfs_bwrite_ext(bp, 0) ?: error;
}

// Directories and long links keep their blocks in the buffer cache; a directory may lose its last blocks,
// a long link only all of them.
// Devices and FIFOs hold no blocks, and a short link keeps its text in the inode.
static int truncate_other(vnode* vp, off_t length)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const bool ifile = ip->i_number == LFS_IFILE_INUM; // shrinks by whole blocks, when a resize moves its map
    if (vp->type == VDIR && length > 0 && length < off_t(ip->i_size) && length % LFS_DIRBLKSIZ == 0)
        return shrink_directory(vp, length);
    if (length != 0 && !(ifile && fs->block_offset(length) == 0 && length < off_t(ip->i_size)))
        return length == off_t(ip->i_size) ? 0 : EINVAL;
    if (ip->is_short_link()) {
        memset(const_cast<char*>(ip->link_text()), 0, size_t(ip->i_size));
        set_size(ip, 0);
        return 0;
    }
    if (vp->type != VDIR && vp->type != VLNK && !ifile) {
        set_size(ip, 0);
        return 0;
    }
    const int64_t last = fs->lbn_of(off_t(ip->i_size) + fs->bsize() - 1);
    for (int64_t lbn = fs->lbn_of(length); lbn < last; lbn++)
        drop_cached(vp, fs, lbn);
    TRY(lfs_seglock(fs, SW_PROTECT));
    uvm_vnp_setsize(vp, length);
    const int error = release_blocks(ip, length);
    lfs_segunlock(fs);
    return error;
}

static int change_size(vnode* vp, off_t length, kauth_cred* cred);

// What a shrinking truncation may write: the kept last block and the indirect blocks of two paths, with
// their inodes.
inline constexpr int64_t TRUNCATE_BLOCKS = 2 * 3 + 3;

// A shrinking truncation takes the segment lock: its room in the log is reserved before, where it may still
// wait. One that runs inside the writer (its caller holds the lock) is counted but does not wait.
int lfs_truncate(vnode* vp, off_t length, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    if (length < 0)
        return EINVAL;
    if (uint64_t(length) > fs->lfs_ulfs_maxfilesize)
        return EFBIG;
    if (length >= off_t(ip->i_size) || fs->lfs_readonly)
        return change_size(vp, length, cred);
    const int64_t reserved = TRUNCATE_BLOCKS * fs->lfs_ulfs_seqinc;
    TRY(lfs_reserve(fs, vp, nullptr, reserved, lfs_reservation::frees_room));
    const int error = change_size(vp, length, cred);
    (void)lfs_reserve(fs, vp, nullptr, -reserved);
    return error;
}

static int change_size(vnode* vp, off_t length, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const off_t old_size = off_t(ip->i_size);
    if (vp->type != VREG || ip->i_number == LFS_IFILE_INUM)
        return truncate_other(vp, length);
    if (length == old_size) {
        uvm_vnp_setsize(vp, length);
        set_size(ip, length);
        return 0;
    }
    if (length > old_size) {
        TRY(zero_behind_end(vp, old_size, length, cred));
        TRY(complete_tail(vp, old_size, length, cred));
        uvm_vnp_setwritesize(vp, length);
        if (const int error = ulfs_balloc_range(vp, length - 1, 1, cred)) {
            uvm_vnp_setsize(vp, old_size);
            return error;
        }
        uvm_vnp_setsize(vp, length);
        set_size(ip, length);
        return 0;
    }
    // What the kept part of the last block and of its page held past the new end must read as zeros,
    // and the block is written again at its new size.
    const int64_t lastblock = length == 0 ? -1 : fs->lbn_of(length - 1);
    const off_t kept_end = lastblock < 0 ? 0 : fs->lbn_to_byte(lastblock + 1);
    const off_t zero_end = min(old_size, max(kept_end, round_page(length)));
    if (zero_end > length) {
        // A page over a hole cannot be stored into: its blocks are allocated first.
        for (int64_t lbn = fs->lbn_of(trunc_page(length)); lbn <= fs->lbn_of(zero_end - 1); lbn++) {
            int64_t pointer;
            TRY(ulfs_pointer(vp, lbn, &pointer));
            if (pointer == 0) {
                TRY(ulfs_balloc_range(vp, length, zero_end - length, cred));
                break;
            }
        }
        ubc_zerorange(&vp->uobj, length, size_t(zero_end - length), vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
    }

    TRY(lfs_seglock(fs, SW_PROTECT));
    genfs_node_wrlock(vp);
    uvm_vnp_setsize(vp, length); // frees the pages past the new end
    const int error = release_blocks(ip, length);
    genfs_node_unlock(vp);
    lfs_segunlock(fs);
    return error;
}
