// Gathering a file's dirty buffers into the partial segment, giving them their places in the log, and
// copying inodes into inode blocks.
//
// Each set of gathered buffers gets its addresses in logical-block order; every pointer and segment-usage
// count moves from the old place to the new one as it does. Runs under the segment lock. The dirty-buffer
// list is walked under bufcache_lock, which is dropped while a full partial segment is written.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// Moves a file's dirty buffers and then its inode into the partial segment described by the
// segstate. lfs_writefile opens the file's record in the summary, lfs_gather collects buffers
// through lfs_gatherblock, and lfs_updatemeta gives them addresses from fs->offset() and repoints
// their parents. lfs_writeinode then copies the dinode, and lfs_update_iaddr records where that
// copy lies. Data goes before indirect blocks and those before the inode, because placing a block
// changes whatever points to it. In sg_bufs, the buffers from sg_setstart up to sg_nextbuf are the
// ones still without an address.
inline constexpr uint32_t COUNTED_MARKS = IN_MODIFIED | IN_ACCESSED | IN_CLEANING;

// The uinodes total counts marks, not inodes: one inode with both IN_MODIFIED and IN_ACCESSED adds
// 2. Bits already set add nothing, so marking twice is harmless. The callers here hold lfs_lock,
// which keeps the total and i_state in step.
void lfs_mark(ulfs_inode* ip, uint32_t marks)
{
    if ((marks & COUNTED_MARKS) & ~ip->i_state) {
        lfs* fs = ip->i_lfs;
        fs->set_uinodes(fs->uinodes() + __builtin_popcount((marks & COUNTED_MARKS) & ~ip->i_state));
    }
    ip->i_state |= marks;
}

// Takes from the total just the counted bits that were really set, mirroring lfs_mark; clearing a
// counted bit in i_state by hand would leave the total too high.
void lfs_unmark(ulfs_inode* ip, uint32_t marks)
{
    if (const uint32_t removed = marks & COUNTED_MARKS & ip->i_state) {
        lfs* fs = ip->i_lfs;
        fs->set_uinodes(fs->uinodes() - __builtin_popcount(removed));
        if (fs->uinodes() < 0)
            panic("lfs_uinodes < 0");
    }
    ip->i_state &= ~marks;
}

using block_test = bool (*)(const lfs* fs, const buf* bp);

// Tells these buffers by their completion routine; they are the ones a cleaner pass gathers for an
// ordinary file.
static bool lfs_match_fake(const lfs*, const buf* bp) { return bp->b_iodone == lfs_free_aiodone; }
static bool lfs_match_data(const lfs*, const buf* bp) { return bp->b_lblkno >= 0; }
// Indirect blocks of a level: -lbn - 12 is the level less one, modulo the pointers per block.
static bool match_level(const lfs* fs, const buf* bp, int64_t level)
{
    const int64_t lbn = bp->b_lblkno;
    // With 2048 pointers per block, -12 and -2060 give 0 and are single indirect, while -2061
    // gives 2049 % 2048 = 1 and is double. Numbers from -11 to -1 give a negative remainder and
    // match no level.
    return lbn < 0 && (-lbn - int64_t(LFS_NDADDR)) % int64_t(fs->nindir()) == level;
}
static bool lfs_match_indir(const lfs* fs, const buf* bp) { return match_level(fs, bp, 0); }
static bool lfs_match_dindir(const lfs* fs, const buf* bp) { return match_level(fs, bp, 1); }
static bool lfs_match_tindir(const lfs* fs, const buf* bp) { return match_level(fs, bp, 2); }

void lfs_acquire_finfo(lfs* fs, segstate* sp, ino_t ino, uint32_t version)
{
    // With less than one block left in the segment, opening is not even tried. Either shortage
    // writes the partial segment out and tries again in a fresh summary, where a second refusal is
    // fatal.
    if (sp->sg_segleft < int32_t(fs->bsize()) || !lfs_summary_open_file(&sp->sg_summary, ino, version)) {
        (void)lfs_writeseg(fs, sp);
        if (!lfs_summary_open_file(&sp->sg_summary, ino, version))
            panic("lfs_acquire_finfo: no room in a new summary");
    }
    // Block entries added from here on belong to the next set; lfs_updatemeta measures the set
    // from this offset.
    sp->sg_setblk = sp->sg_summary.end;
}

void lfs_release_finfo(segstate* sp)
{
    (void)lfs_summary_close_file(&sp->sg_summary);
    sp->sg_setblk = sp->sg_summary.end;
}

// The inode's copy in the log now counts these fragments.
static void add_blocks(ulfs_inode* ip, int64_t frags)
{
    // The sum is done signed because frags may be negative when a direct block is rewritten with
    // fewer fragments.
    ip->with_dinode(
        [frags](auto& di) { di.di_blocks = decltype(di.di_blocks)(int64_t(di.di_blocks) + frags); });
    mutex_guard held(lfs_lock);
    ip->i_lfs->lfs_unlogged -= frags;
}

// The segment holding the block at `address` loses `oldsize` live bytes. The segment lock is held.
void lfs_release_live(lfs* fs, int64_t address, uint32_t oldsize)
{
    const uint32_t segment = uint32_t(lfs_segment_of(fs, address));
    lfs_usage_ref ref;
    // The cast turns a negative segment number into a huge one, so addresses outside the segments
    // on either side are ignored here.
    if (segment >= fs->nseg() || lfs_usage_get(fs, segment, &ref) != 0)
        return;
    // The count is unsigned, so a shortfall is reported and clamped to zero instead of wrapping to
    // an enormous live size.
    if (ref.entry->seg_livebytes < oldsize) {
        printf("lfs_updatemeta: negative bytes (segment %u short by %u)\n", segment,
               oldsize - ref.entry->seg_livebytes);
        ref.entry->seg_livebytes = 0;
    } else {
        ref.entry->seg_livebytes -= oldsize;
    }
    // Changing a usage entry that is not gathered leaves the index file with something to write,
    // which this flag records until the index file's inode is copied.
    if (!ref.gathered) {
        mutex_guard held(lfs_lock);
        fs->lfs_runflags |= LFS_IFDIRTY;
    }
    lfs_usage_put(fs, segment, &ref);
}

// The old copy of a block loses its live bytes; a failure to find the pointer fails this write.
static void lfs_update_single(lfs* fs, vnode* vp, int64_t lbn, int64_t ndaddr, uint32_t size)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    ulfs_indir chain[LFS_NIADDR + 2];
    int count;
    // The failure is counted and the first error kept in lost_write, since this function has no
    // result to return it in.
    if (const int error = ulfs_getlbns(fs, lbn, chain, &count)) {
        printf("lfs_updatemeta: ulfs_bmaparray returned %d\n", error);
        mutex_guard held(lfs_lock);
        fs->write_failures++;
        fs->lost_write = fs->lost_write ?: EIO;
        return;
    }
    const int64_t frags = fs->bytes_to_frags(size);
    int64_t old;
    if (count == 0) {
        old = ip->db(unsigned(lbn));
        // A direct block may have been a fragment, so just the growth counts: going from 2
        // fragments to 8 adds 6. An unwritten block was in no earlier copy and counts in full.
        add_blocks(ip,
                   old == LFS_UNWRITTEN ? frags : frags - fs->bytes_to_frags(ip->i_ext->lfs_fragsize[lbn]));
        ip->set_pointer(false, unsigned(lbn), ndaddr);
    } else if (count == 1) {
        old = ip->ib(unsigned(chain[0].in_off));
        // Blocks reached through indirect pointers are full size, so rewriting one in a new place
        // leaves the block count as it was.
        if (old == LFS_UNWRITTEN)
            add_blocks(ip, frags);
        ip->set_pointer(true, unsigned(chain[0].in_off), ndaddr);
    } else {
        const ulfs_indir& last = chain[count - 1];
        buf* bp;
        // The pointer lives in a parent indirect block, which this update dirties in turn. That is
        // why a parent must be gathered after its children. If it cannot be read the new address
        // has nowhere to go, and the file system turns read-only.
        if (bread(vp, last.in_lbn, fs->bsize(), BREAD_MODIFY, &bp) != 0) {
            printf("lfs_updatemeta: bread bno %lld\n", (long long)last.in_lbn);
            mutex_guard held(lfs_lock);
            fs->write_failures++;
            fs->lost_write = fs->lost_write ?: EIO;
            fs->lfs_readonly = true;
            return;
        }
        old = lfs_indirect_entry(fs, bp, last.in_off);
        if (old == LFS_UNWRITTEN)
            add_blocks(ip, frags);
        lfs_set_indirect_entry(fs, bp, last.in_off, ndaddr);
        (void)lfs_bwrite_ext(bp, 0);
    }
    // The highest block in the log bounds the size that lfs_writeinode lets the disk copy claim.
    if (lbn > ip->i_ext->lfs_hiblk)
        ip->i_ext->lfs_hiblk = lbn;
    // A hole has address zero and frees nothing. The size freed is the old one, so this must run
    // before lfs_fragsize is overwritten below: a 2048-byte fragment rewritten as 8192 bytes
    // releases 2048.
    if (old > 0)
        lfs_release_live(fs, old,
                         lbn >= 0 && lbn < int64_t(LFS_NDADDR) ? ip->i_ext->lfs_fragsize[lbn] : fs->bsize());
    if (lbn >= 0 && lbn < int64_t(LFS_NDADDR))
        ip->i_ext->lfs_fragsize[lbn] = size;
}

static unsigned blocks_of(const lfs* fs, const buf* bp)
{
    // A buffer may span several blocks and end in a fragment, which counts as one: with 8192-byte
    // blocks, 20480 bytes make 3.
    return unsigned((bp->b_bcount + fs->bsize() - 1) >> fs->bshift());
}

// Gives the current set its disk addresses, in ascending logical order.
void lfs_updatemeta(segstate* sp)
{
    lfs* fs = sp->sg_fs;
    const unsigned width = lfs_summary_entry_width(fs);
    // The set's size comes from the summary entries added since sg_setblk, one for each block and
    // not for each buffer.
    const unsigned k = (sp->sg_summary.end - sp->sg_setblk) / width;
    if (k == 0 || sp->sg_summary.record == 0)
        return;
    unsigned nbufs = 0;
    // Walks forward until the buffers account for all k entries, which gives the number of buffers
    // in the set.
    for (unsigned covered = 0; covered < k && sp->sg_setstart + nbufs < sp->sg_nextbuf; nbufs++)
        covered += blocks_of(fs, sp->sg_bufs[sp->sg_setstart + nbufs]);
    buf** set = sp->sg_bufs + sp->sg_setstart;

    // A Shell sort whose last pass, with gap 1, is a plain insertion sort and completes the order.
    // The unsigned comparison puts negative numbers after the data blocks, with -2061 before
    // -2060.
    for (unsigned gap : {4u, 1u}) {
        for (unsigned i = gap; i < nbufs; i++) {
            for (unsigned j = i; j >= gap && uint64_t(set[j]->b_lblkno) < uint64_t(set[j - gap]->b_lblkno);
                 j -= gap)
                std::swap(set[j], set[j - gap]);
        }
    }
    auto* lbns = kmem_new_array<int64_t>(k);
    unsigned at = 0;
    // A buffer at block 20 that spans three blocks yields 20, 21 and 22.
    for (unsigned i = 0; i < nbufs; i++)
        for (unsigned j = 0; j < blocks_of(fs, set[i]) && at < k; j++)
            lbns[at++] = set[i]->b_lblkno + j;
    // Subtracting one before masking makes a full block come out as bsize instead of 0: 8192 stays
    // 8192, and 9216 gives 1024.
    const uint32_t lastlen = uint32_t(((set[nbufs - 1]->b_bcount - 1) & fs->bmask()) + 1);
    // The entries were added in the order of gathering; they must be put in the order in which the
    // addresses are about to be handed out.
    lfs_summary_rewrite(&sp->sg_summary, sp->sg_setblk, lbns, at, lastlen);

    at = 0;
    for (unsigned i = 0; i < nbufs; i++) {
        buf* bp = set[i];
        bp->b_blkno = fs->fsb_to_db(fs->offset());
        // The summary is given one odd length, that of the last block, so a fragment anywhere else
        // could not be described.
        if ((bp->b_bcount & fs->bmask()) != 0 && i + 1 < nbufs)
            panic("lfs_updatemeta: fragment is not last block");
        for (int done = 0; done < bp->b_bcount && at < k;) {
            const uint32_t piece = uint32_t(min<int>(bp->b_bcount - done, int(fs->bsize())));
            // The pointer takes the present offset, and only then does the offset advance by the
            // fragments of this piece. A large buffer thus lies contiguously from the b_blkno set
            // above.
            lfs_update_single(fs, sp->sg_vp, lbns[at++], fs->offset(), piece);
            fs->set_offset(fs->offset() + fs->bytes_to_frags(piece));
            done += int(piece);
        }
    }
    kmem_delete_array(lbns, k);
    // Closes the set, so a second call with nothing new gathered finds k equal to 0 and returns.
    sp->sg_setstart += nbufs;
    sp->sg_setblk = sp->sg_summary.end;
    mutex_guard held(lfs_lock);
    // The pointers or block count may have changed, so the inode itself now has to reach the log.
    lfs_mark(vnode_to_ulfs(sp->sg_vp), IN_MODIFIED);
}

// Appends one buffer; 1 when the partial segment had to be closed first, and the caller must look again.
int lfs_gatherblock(segstate* sp, buf* bp, mutex* held)
{
    lfs* fs = sp->sg_fs;
    const unsigned n = blocks_of(fs, bp);
    const unsigned width = lfs_summary_entry_width(fs);
    // An indirect block the writer may have to copy when it writes the partial segment.
    const bool indirect = bp->b_lblkno < 0 && !bp->b_iodone && !(bp->b_flags & B_GATHERED);
    // Everything the buffer needs is checked before any of it is taken: summary entries, segment
    // bytes, a place in sg_bufs and, for such an indirect block, one of the reserved ones.
    if (sp->sg_summary.left < n * width || sp->sg_segleft < bp->b_bcount ||
        sp->sg_nextbuf + 1 >= sp->sg_maxbufs || (indirect && sp->sg_nindir >= LFS_RESERVED_IBLOCKS)) {
        // The lock is given up around the write, so the caller's position in the dirty list is
        // worthless afterwards; a result of 1 says so.
        if (held)
            mutex_exit(held);
        // Addresses must be given before the write, because lfs_writeseg sends out what has been
        // gathered so far. The file's record is then opened again in the new summary, and bp
        // itself has not been added.
        lfs_updatemeta(sp);
        const ulfs_inode* ip = vnode_to_ulfs(sp->sg_vp);
        (void)lfs_writeseg(fs, sp);
        lfs_acquire_finfo(fs, sp, ip->i_number, uint32_t(ip->i_gen));
        if (held)
            mutex_enter(held);
        return 1;
    }
    if (bp->b_flags & B_GATHERED)
        return 0;
    bp->b_flags |= B_GATHERED;
    sp->sg_bufs[sp->sg_nextbuf++] = bp;
    if (indirect)
        sp->sg_nindir++;
    for (unsigned j = 0; j < n; j++) {
        // Only the last piece can be short: 9216 bytes enter the summary as 8192 and 1024.
        const uint32_t piece = uint32_t(min<int>(bp->b_bcount - int(j * fs->bsize()), int(fs->bsize())));
        (void)lfs_summary_add_block(&sp->sg_summary, bp->b_lblkno + j, piece);
    }
    sp->sg_segleft -= bp->b_bcount;
    return 0;
}

static int lfs_gather(lfs* fs, segstate* sp, vnode* vp, block_test match)
{
    if (vp->type == VBLK)
        return 0;
    sp->sg_vp = vp;
    int count = 0;
    mutex_enter(&bufcache_lock);
restart:
    // Busy buffers are in use elsewhere and are passed over. After a restart, B_GATHERED keeps
    // those already taken from being added a second time.
    for (buf* bp : vp->dirty_bufs) {
        if ((bp->b_cstate & BC_BUSY) || (bp->b_flags & B_GATHERED) || !match(fs, bp))
            continue;
        if (lfs_gatherblock(sp, bp, &bufcache_lock))
            goto restart;
        count++;
    }
    mutex_exit(&bufcache_lock);
    // Places the last set, which no full segment forced out, while sg_vp still names the file.
    lfs_updatemeta(sp);
    sp->sg_vp = nullptr;
    return count;
}

// Goes from the lowest level up. Each pass ends in lfs_updatemeta, which writes the new addresses
// into the parents and dirties them, so the next pass picks them up with final contents. In the
// opposite order a double indirect block would be placed holding old addresses.
void lfs_gather_indirect(lfs* fs, segstate* sp, vnode* vp)
{
    (void)lfs_gather(fs, sp, vp, lfs_match_indir);
    (void)lfs_gather(fs, sp, vp, lfs_match_dindir);
    (void)lfs_gather(fs, sp, vp, lfs_match_tindir);
}

int lfs_writefile(lfs* fs, segstate* sp, vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs_acquire_finfo(fs, sp, ip->i_number, uint32_t(ip->i_gen));
    // The flags mark the partial segment as holding part of a directory operation.
    if (vp->uflag & VU_DIROP)
        lfs_summary_set_flags(&sp->sg_summary, PS_DIROP | PS_CONT, 0);
    const bool flushing = vp == fs->lfs_flushingvp;
    // Dirty pages of a regular file are first cleaned through the pager; the index file and
    // cleaner passes go by their buffers alone.
    if (vp->type == VREG && ip->i_number != LFS_IFILE_INUM && !(sp->sg_flags & SW_CLEANER)) {
        rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
        (void)VOP_PUTPAGES(vp, 0, 0, PGF_CLEANIT | PGF_ALLPAGES);
    }
    // The cleaner takes other dirty data only when the vnode is being flushed or is the index
    // file; otherwise it leaves that data for an ordinary write.
    if (sp->sg_flags & SW_CLEANER) {
        (void)lfs_gather(fs, sp, vp, lfs_match_fake);
        if (flushing || ip->i_number == LFS_IFILE_INUM)
            (void)lfs_gather(fs, sp, vp, lfs_match_data);
    } else {
        (void)lfs_gather(fs, sp, vp, lfs_match_data);
    }
    unsigned fragments = 0;
    // Counts direct blocks shorter than a full block. Outside the cleaner the count stays 0, so it
    // holds back indirect blocks only in a cleaner pass, and a flush overrides it.
    if (sp->sg_flags & SW_CLEANER)
        for (unsigned i = 0; i < LFS_NDADDR; i++)
            if (ip->i_ext->lfs_fragsize[i] > 0 && ip->i_ext->lfs_fragsize[i] < fs->bsize())
                fragments++;
    if (flushing || (fragments == 0 && (lfs_writeindir || (sp->sg_flags & SW_CHECKPOINT))))
        lfs_gather_indirect(fs, sp, vp);
    lfs_release_finfo(sp);
    return 0;
}

// The inode's map entry (or, for the index file, the superblock) names its new inode block; the old copy
// loses its live bytes. Answers 1 when the index file must be written again.
static int lfs_update_iaddr(lfs* fs, segstate* sp, ulfs_inode* ip, int64_t ndaddr)
{
    const bool ifile = ip->i_number == LFS_IFILE_INUM;
    int64_t old;
    if (ifile) {
        old = fs->idaddr();
        fs->set_idaddr(ndaddr);
    } else {
        buf* bp;
        // The map follows the cleaner information and the segment table. With 400 entries per
        // block, 1 cleaner block and 4 table blocks, inode 1000 is entry 200 of block 2 + 1 + 4 =
        // 7.
        const uint64_t lbn = ip->i_number / fs->ifpb() + fs->cleansz() + fs->segtabsz();
        int error;
        {
            rw_guard shared(fs->lfs_ifilelk, RW_READER);
            error = bread(fs->lfs_ifilevp, lbn, fs->bsize(), BREAD_MODIFY, &bp);
        }
        // The map still names the old copy, so its live bytes are not released; the loss is
        // recorded and further changes are stopped.
        if (error) {
            printf("lfs: ifile ino %d read %d", int(ip->i_number), error);
            mutex_guard held(lfs_lock);
            fs->write_failures++;
            fs->lost_write = fs->lost_write ?: EIO;
            fs->lfs_readonly = true;
            return 0;
        }
        char* at = buf_bytes(bp) + ip->i_number % fs->ifpb() * fs->ifile_entry_size();
        if (fs->lfs_is64) {
            memcpy(&old, at + offsetof(ifile64, if_daddr), 8);
            memcpy(at + offsetof(ifile64, if_daddr), &ndaddr, 8);
        } else {
            int32_t narrow;
            memcpy(&narrow, at + offsetof(ifile32, if_daddr), 4);
            old = narrow;
            narrow = int32_t(ndaddr);
            memcpy(at + offsetof(ifile32, if_daddr), &narrow, 4);
        }
        (void)lfs_bwrite_ext(bp, 0);
    }

    bool again = false;
    if (ifile) {
        const uint32_t segment = uint32_t(lfs_segment_of(fs, fs->offset()));
        const int64_t first = lfs_first_pseg(fs, segment, fs->lfs_segflags[fs->lfs_sbtoggle][segment]);
        // True when the log stands right after the summary that begins a segment, with nothing
        // placed behind it yet. The index file then gets another pass.
        if (fs->offset() == first + fs->bytes_to_frags(fs->sumsize())) {
            lfs_usage_ref ref;
            if (lfs_usage_get(fs, segment, &ref) == 0)
                lfs_usage_put(fs, segment, &ref);
            again = true;
        }
    }
    // An old copy in the partial segment being built is not in its segment's live bytes yet: the partial
    // segment's write leaves it out instead.
    const bool duplicate = old >= fs->lastpseg() && old <= fs->offset();
    if (duplicate)
        sp->sg_ndupino++;
    // An inode never logged before has no old copy to account for.
    if (old > 0) {
        const uint32_t segment = uint32_t(lfs_segment_of(fs, old));
        lfs_usage_ref ref;
        if (segment < fs->nseg() && lfs_usage_get(fs, segment, &ref) == 0) {
            seguse_v1* su = ref.entry;
            if (!duplicate && su->seg_livebytes < fs->dinode_size()) {
                printf("lfs_update_iaddr: negative bytes (segment %u short by %u)\n", segment,
                       fs->dinode_size() - su->seg_livebytes);
                su->seg_livebytes = 0;
            } else if (!duplicate) {
                su->seg_livebytes -= fs->dinode_size();
            }
            // The index file holds the usage table, so lowering this count dirties the very file
            // being written. Unless the entry was already gathered, another pass must take it in.
            if (ifile && !ref.gathered)
                again = true;
            if (again) {
                mutex_guard held(lfs_lock);
                fs->lfs_runflags |= LFS_IFDIRTY;
                if (ifile)
                    fs->set_idaddr(0); // so that the old copy is not subtracted twice
            }
            lfs_usage_put(fs, segment, &ref);
        }
    }
    return again;
}

static bool has_ungathered_dirty(vnode* vp)
{
    mutex_guard held(bufcache_lock);
    return vp->dirty_bufs.find([](buf* bp) { return !(bp->b_flags & B_GATHERED); }) != nullptr;
}

// The inode's times, from its marks. Version 2 keeps the access time in the inode map, where loading the
// inode takes it from.
void lfs_itimes(ulfs_inode* ip)
{
    // With no mark pending the clock is not read and the times stay as they are.
    if (!(ip->i_state & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY)))
        return;
    timespec now;
    vfs_timestamp(&now);
    const uint32_t state = ip->i_state;
    if ((state & IN_ACCESS) && !ip->i_lfs->v1())
        (void)lfs_set_map_atime(ip->i_lfs, ip->i_number, now);
    ip->with_dinode([&](auto& di) {
        using seconds = decltype(di.di_mtime);
        if (state & IN_ACCESS) {
            di.di_atime = seconds(now.tv_sec);
            di.di_atimensec = int32_t(now.tv_nsec);
        }
        // IN_MODIFY sets both the modification and the change time, whereas IN_UPDATE and
        // IN_CHANGE set one each.
        if (state & (IN_UPDATE | IN_MODIFY)) {
            di.di_mtime = seconds(now.tv_sec);
            di.di_mtimensec = int32_t(now.tv_nsec);
            ip->i_modrev++;
        }
        if (state & (IN_CHANGE | IN_MODIFY)) {
            di.di_ctime = seconds(now.tv_sec);
            di.di_ctimensec = int32_t(now.tv_nsec);
        }
    });
    // These marks are not among the counted ones, so they can be cleared without lfs_unmark.
    ip->i_state &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY);
}

// The fields kept in the inode record go back into its dinode before it is copied.
static void sync_dinode(ulfs_inode* ip)
{
    ip->with_dinode([ip](auto& di) {
        di.di_mode = ip->i_mode;
        di.di_nlink = ip->i_nlink;
        di.di_size = ip->i_size;
        di.di_flags = ip->i_flags;
        di.di_gen = ip->i_gen;
        di.di_uid = ip->i_uid;
        di.di_gid = ip->i_gid;
    });
}

static void clear_inode_numbers(const lfs* fs, buf* bp)
{
    // Slots not filled yet hold inode number 0, so lfs_ifind cannot come upon a stale inode in
    // them.
    memset(bp->b_data, 0, bp->b_bcount);
    (void)fs;
}

int lfs_writeinode(lfs* fs, segstate* sp, ulfs_inode* ip)
{
    vnode* vp = ip->i_vnode;
    const bool dirop = vp->uflag & VU_DIROP;
    // An inode in a directory operation is copied even with no mark set, but one flagged deleted
    // is not.
    if ((!(ip->i_state & IN_ALLMOD) && !dirop) || (ip->i_ext->lfs_iflags & LFSI_DELETED))
        return 0;
    const bool ifile = ip->i_number == LFS_IFILE_INUM;
    const unsigned width = lfs_summary_entry_width(fs);
    const int32_t ibsize = int32_t(fs->ibsize());

    if (ifile) {
        // Writing the index file can change the usage table inside it, so gathering repeats until
        // no ungathered buffer is left and lfs_update_iaddr asks for nothing more.
        for (int passes = 0;;) {
            // Room for the inode is made before the last gathering pass: writing the segment out
            // later could dirty the index file again.
            if (!sp->sg_ifileino && !sp->sg_inoblk &&
                (sp->sg_segleft < ibsize || sp->sg_summary.left < width)) {
                (void)lfs_writeseg(fs, sp);
                continue;
            }
            // Address 0 stands in until the slot is known. This call already releases the old
            // copy, so the final call at the end finds address 0 and subtracts nothing more.
            if (has_ungathered_dirty(vp) || lfs_update_iaddr(fs, sp, ip, 0)) {
                // The copy made earlier is about to be out of date. Its slot is zeroed so that a
                // search will not find it, and the inode takes a new slot.
                if (sp->sg_ifileino) {
                    memset(sp->sg_ifileino, 0, fs->dinode_size());
                    sp->sg_ifileino = nullptr;
                }
                if (++passes > 2)
                    printf("lfs_writeinode: looping count=%d\n", passes);
                (void)lfs_writefile(fs, sp, vp);
                continue;
            }
            break;
        }
    }

    bool new_block = false;
    // A new inode block is needed only if none is partly filled and the index file has no slot to
    // reuse.
    if (!(ifile && sp->sg_ifileino) && !sp->sg_inoblk) {
        if (sp->sg_segleft < ibsize || sp->sg_summary.left < width)
            (void)lfs_writeseg(fs, sp);
        const int64_t address = fs->offset();
        fs->set_offset(address + fs->bytes_to_frags(ibsize));
        buf* bp = getblk(fs->lfs_devvnode, fs->fsb_to_db(address), ibsize, 0, 0);
        bp->b_blkno = fs->fsb_to_db(address);
        clear_inode_numbers(fs, bp);
        {
            // What the block holds is its contents: loading an inode from it must not read the disk over it.
            mutex_guard object(bp->b_objlock);
            bp->b_dstate |= BD_DONE;
        }
        sp->sg_bufs[sp->sg_nextbuf++] = bp;
        sp->sg_inoblk = bp;
        // The block already has its address, so it must stay outside the next set that
        // lfs_updatemeta handles. This counts on no gathered buffers still waiting for addresses
        // here.
        sp->sg_setstart++;
        fs->set_avail(fs->avail() - fs->bytes_to_frags(ibsize));
        sp->sg_segleft -= ibsize;
        (void)lfs_summary_add_inode_block(&sp->sg_summary, address);
        new_block = true;
    }
    if (dirop)
        lfs_summary_set_flags(&sp->sg_summary, PS_DIROP | PS_CONT, 0);
    // Setting times can write to the inode map, which would dirty the index file again after the
    // loop above has settled.
    if (!ifile)
        lfs_itimes(ip);
    sync_dinode(ip);
    // The earlier slot in this partial segment is overwritten in place, so the number of inodes
    // stays the same.
    if (ifile && sp->sg_ifileino) {
        memcpy(sp->sg_ifileino, ip->i_din, fs->dinode_size());
        ip->i_ext->lfs_osize = ip->i_size;
        return 0;
    }

    buf* block = sp->sg_inoblk;
    const int64_t block_address = block->b_blkno >> fs->lfs_ulfs_bptrtodb;
    // With 16 inodes per block, the eighteenth inode (sg_ninodes 17) goes into slot 1 of the
    // second block.
    char* slot = buf_bytes(block) + sp->sg_ninodes % fs->inopb() * fs->dinode_size();
    memcpy(slot, ip->i_din, fs->dinode_size());
    if (dirop && !(sp->sg_flags & SW_CLEANER)) {
        mutex_guard held(lfs_lock);
        ip->i_state |= IN_CDIROP;
    }
    lfs_inoext* ext = ip->i_ext;
    ext->lfs_odnlink = ip->i_nlink;
    ext->lfs_osize = ip->i_size;
    lfs_finalize_ino_seguse(fs, ip); // the copy no longer names the blocks its truncations freed

    // What the disk gets: no size past the last block held, no pointer to a block not in the log yet.
    const bool sized = vp->type == VREG || vp->type == VDIR;
    // A highest block of 2 with 8192-byte blocks allows 24576 bytes; with -1 nothing is held and
    // the size becomes 0.
    const uint64_t held_bytes = uint64_t(ext->lfs_hiblk + 1) << fs->bshift();
    // The two counts differ while some blocks have been promised to the file but not yet placed in
    // the log.
    const bool unwritten = ext->lfs_effnblks != ip->blocks();
    // Works on the slot alone. The inode in memory keeps its true size and its LFS_UNWRITTEN
    // marks, which lfs_update_single needs later to count those blocks.
    auto fix = [&](auto& copy) {
        if (sized && ip->i_size > held_bytes)
            copy.di_size = held_bytes;
        if (!unwritten)
            return;
        for (auto& pointer : copy.di_db)
            if (int64_t(ip->i_lfs->lfs_is64 ? pointer : ulfs_inode::pointer32(uint32_t(pointer))) ==
                LFS_UNWRITTEN)
                pointer = 0;
        for (auto& pointer : copy.di_ib)
            if (int64_t(ip->i_lfs->lfs_is64 ? pointer : ulfs_inode::pointer32(uint32_t(pointer))) ==
                LFS_UNWRITTEN)
                pointer = 0;
    };
    if (fs->lfs_is64)
        fix(*reinterpret_cast<lfs64_dinode*>(slot));
    else
        fix(*reinterpret_cast<lfs32_dinode*>(slot));

    {
        mutex_guard held(lfs_lock);
        // After a cleaner pass the other marks stay, so changes still pending get their own write.
        // Otherwise IN_MODIFIED goes only when every promised block is in the log; until then the
        // inode remains due for writing.
        if (ip->i_state & IN_CLEANING)
            lfs_unmark(ip, IN_CLEANING);
        else
            lfs_unmark(ip, IN_ACCESSED | IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY |
                               (ext->lfs_effnblks == ip->blocks() ? IN_MODIFIED : 0));
        if (ifile)
            fs->lfs_runflags &= ~LFS_IFDIRTY;
    }
    if (ifile)
        sp->sg_ifileino = slot;
    // The block is released only now, when its first inode is complete, and it is locked before
    // the release under the same hold of bufcache_lock.
    if (new_block) {
        mutex_guard held(bufcache_lock);
        lfs_lock_buffer(block);
        brelsel(block, 0);
    }
    lfs_summary_count_inode(&sp->sg_summary);
    // A full block is dropped from sg_inoblk, so the next inode starts a new one.
    if (++sp->sg_ninodes % fs->inopb() == 0)
        sp->sg_inoblk = nullptr;
    // Comes last, once the copy is in its slot. A result of 1 can come only from the index file
    // and tells the caller to write it again.
    return lfs_update_iaddr(fs, sp, ip, block_address);
}
