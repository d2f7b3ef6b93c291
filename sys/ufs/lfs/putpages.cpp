// Putting the pages of regular files: how dirty pages become blocks of the log.
//
// The segment writer writes whole blocks, so lfs_putpages first makes every block of the range uniformly
// dirty or clean. The generic page-out code then collects runs of dirty pages and hands them to
// lfs_gop_write, which gives the segment writer buffers over the pages themselves: the pages stay busy until
// the partial segment holding them is on the disk, and their completion marks them clean.
//
// Who waits for what: the page daemon never waits for a busy page and never takes the segment lock; it hands
// the file to the writer thread. A holder of the segment lock never waits for a busy page without first
// writing what it has gathered, since the page may be in it. The object lock is released before the segment
// lock is taken and is never held while lfs_lock is taken.
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

static constexpr int MAX_BLOCK_PAGES = LFS_MAXBLOCKSIZE / PAGE_SIZE;

// A log short of the clean segments the writer keeps for itself takes no pages but those of a vnode being
// reclaimed, whose pages would be lost: the callers wait for the cleaner instead.
static bool lfs_starved(const lfs* fs) { return fs->nclean() < fs->resvseg(); }

static bool is_dying(vnode* vp)
{
    mutex_guard interlock(vp->interlock);
    return vdead_check(vp, VDEAD_NOWAIT) != 0;
}

bool lfs_is_page_piece(const buf* bp) { return bp->b_iodone == nestiobuf_iodone; }

// Written or reserved blocks count as one run wherever they lie, and so do holes.
bool lfs_issequential_hole(const lfs*, int64_t daddr0, int64_t daddr1)
{
    return (daddr0 != 0) == (daddr1 != 0);
}

// Writes the partial segment built so far and opens a new file record for the same file.
static void push_out(lfs* fs, segstate* sp, const ulfs_inode* ip, uint32_t version)
{
    lfs_updatemeta(sp);
    lfs_release_finfo(sp);
    (void)lfs_writeseg(fs, sp);
    lfs_acquire_finfo(fs, sp, ip->i_number, version);
}

// Pages this walk made busy become available again. Object lock held.
static void unbusy_taken(vm_page** pages, int count)
{
    for (int i = 0; i < count; i++) {
        vm_page* pg = pages[i];
        page_guard held(pg);
        pg->flags &= ~PG_BUSY;
        uvm_pagewakeup(pg);
    }
}

// What check_dirty does with a busy page, and with a dirty block some of whose pages are absent.
enum class busy_policy {
    wait, // wait for the page, read the absent pages in, and start again
    fail, // answer -1: the caller writes out what it has and waits without the segment lock
    skip, // leave the block for a later write: the segment writer, which must not wait for anyone
};

static constexpr int CHECK_AGAIN = -2;

// Reads in the absent pages of the block at `block`; the pages present are left as they are. Object lock
// held; released meanwhile.
static bool fill_block(vnode* vp, off_t block, int count)
{
    vm_page* pages[MAX_BLOCK_PAGES] = {};
    int held = count;
    // The operation releases the object lock.
    const int error = VOP_GETPAGES(vp, block, pages, &held, 0, VM_PROT_READ, 0, PGF_SYNCIO | PGF_NOTIMESTAMP);
    rw_enter(vp->uobj.lock, RW_WRITER);
    if (error != 0)
        return false;
    for (int i = 0; i < held; i++) {
        page_guard locked(pages[i]);
        uvm_pageactivate(pages[i]);
    }
    uvm_page_unbusy(pages, held);
    return true;
}

// The offset of the first resident page at or after `offset`, or -1 if there is none. Object lock held.
static off_t next_resident(vnode* vp, off_t offset)
{
    uvm_page_array array;
    uvm_page_array_init(&array, &vp->uobj, 0);
    const vm_page* pg = uvm_page_array_fill_and_peek(&array, voff_t(offset), 1);
    return pg ? off_t(pg->offset) : -1;
}

static int scan_blocks(const lfs* fs, vnode* vp, off_t start, off_t end, off_t blkeof, int flags,
                       bool checkfirst, busy_policy policy, vm_page** busypg)
{
    const int per_block = max<int>(1, int(atop<off_t>(fs->bsize())));
    const off_t step = max<off_t>(PAGE_SIZE, fs->bsize());
    const off_t page_eof = round_page<off_t>(vp->size);
    int total = 0;
    for (off_t block = start; block < min(blkeof, end); block += step) {
        vm_page* pages[MAX_BLOCK_PAGES];
        int taken = 0, absent = 0, dirty = 0;
        bool busy = false;
        for (int i = 0; i < per_block && block + ptoa<off_t>(i) < page_eof; i++) {
            vm_page* pg = uvm_pagelookup(&vp->uobj, block + ptoa<off_t>(i));
            if (!pg) {
                absent++;
                continue;
            }
            if (pg->flags & PG_BUSY) {
                unbusy_taken(pages, taken);
                if (policy == busy_policy::fail) {
                    *busypg = pg;
                    return -1;
                }
                if (policy == busy_policy::wait) {
                    uvm_pagewait(pg, vp->uobj.lock, "lfsput");
                    rw_enter(vp->uobj.lock, RW_WRITER);
                    return CHECK_AGAIN;
                }
                busy = true;
                break;
            }
            pg->flags |= PG_BUSY;
            pages[taken++] = pg;
            // A store through a mapping must fault again once the page is being written. Mappings that
            // a program wired stay.
            const unsigned state = uvm_pagegetdirty(pg);
            const bool unmap = pg->wire_count == 0 || (pg->flags & PG_PAGER1);
            if (state != UVM_PAGE_STATUS_CLEAN && unmap)
                pmap_page_protect(pg, VM_PROT_NONE);
            if (state == UVM_PAGE_STATUS_DIRTY ||
                (state != UVM_PAGE_STATUS_CLEAN && uvm_pagecheckdirty(pg, unmap)))
                dirty++;
        }
        if (busy)
            continue;
        // A block with no page in memory has nothing to make uniform. The walk goes straight to the block of
        // the next resident page, since a file's size may be far beyond what it holds (a sparse file, or a
        // size read from a damaged volume).
        if (taken == 0) {
            const off_t next = next_resident(vp, block + step);
            if (next < 0)
                break;
            block += (next - block) / step * step - step; // the loop adds the step back
            continue;
        }
        // Absent pages of a dirty block are never written as zeros: they are read in first by a caller that
        // may wait, and otherwise the block waits for one. A block that cannot be read stays as it is.
        if (dirty > 0 && absent > 0) {
            unbusy_taken(pages, taken);
            if (policy == busy_policy::wait && fill_block(vp, block, int(atop(min(step, page_eof - block)))))
                return CHECK_AGAIN;
            continue;
        }
        total += dirty;
        for (int i = 0; i < taken && dirty > 0; i++) {
            vm_page* pg = pages[i];
            uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
            // A page to be freed waits wired for the writer, which frees it once it is written.
            if ((flags & PGF_FREE) && !(pg->flags & PG_PAGER1)) {
                pg->flags |= PG_PAGER1;
                page_guard held(pg);
                uvm_pagewire(pg);
            }
        }
        unbusy_taken(pages, taken);
        if (checkfirst && dirty > 0 && policy != busy_policy::wait)
            break;
    }
    return total;
}

// Makes every block of [start, end) below blkeof uniformly dirty or clean, since the writer writes whole
// blocks, and counts the dirty pages; with `checkfirst` it stops at the first dirty block, except under the
// wait policy, which reads in what every dirty block lacks. -1 under the fail policy: a page is busy, and is
// reported in *busypg. Object lock held.
static int check_dirty(const lfs* fs, vnode* vp, off_t start, off_t end, off_t blkeof, int flags,
                       bool checkfirst, busy_policy policy, vm_page** busypg)
{
    vm_page* ignored;
    if (!busypg)
        busypg = &ignored;
    *busypg = nullptr;
    int result;
    while ((result = scan_blocks(fs, vp, start, end, blkeof, flags, checkfirst, policy, busypg)) ==
           CHECK_AGAIN)
        ;
    return result;
}

static bool still_busy(const vnode* vp, const vm_page* pg)
{
    return (pg->flags & PG_BUSY) && pg->uobject == &vp->uobj;
}

// Waits out a busy page for the holder of the segment lock: what it has gathered goes out first, since the
// page may be in it. Object lock held on entry and on return.
static void write_and_wait(lfs* fs, vnode* vp, vm_page* busypg)
{
    if (!busypg)
        return;
    segstate* sp = fs->lfs_segstate;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    while (still_busy(vp, busypg)) {
        rw_exit(vp->uobj.lock);
        if (sp->sg_nextbuf > 1)
            push_out(fs, sp, ip, uint32_t(ip->i_gen));
        rw_enter(vp->uobj.lock, RW_WRITER);
        if (still_busy(vp, busypg)) {
            uvm_pagewait(busypg, vp->uobj.lock, "lfsput");
            rw_enter(vp->uobj.lock, RW_WRITER);
        }
    }
}

// Gives pages back to the cache dirty, as they were before the walk took them.
static void give_back(vnode* vp, vm_page** pages, int npages)
{
    rw_guard held(vp->uobj.lock, RW_WRITER);
    for (int i = 0; i < npages; i++) {
        vm_page* pg = pages[i];
        if (pg->flags & PG_PAGEOUT)
            uvm_pageout_done(1);
        {
            page_guard locked(pg);
            if (pg->flags & PG_PAGER1)
                uvm_pageunwire(pg);
            uvm_pageactivate(pg);
        }
        pg->flags &= ~(PG_PAGER1 | PG_PAGEOUT | PG_RELEASED);
        uvm_obj_page_clear_writeback(pg);
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    }
    uvm_page_unbusy(pages, npages);
}

static bool single_done(const lfs* fs)
{
    return (fs->lfs_segstate->sg_flags & SW_SINGLE) && fs->curseg() != fs->lfs_firstseg;
}

// Charges a piece as a delayed write is charged: its room in the log, and the blocks its pages had
// registered, whose room it now takes.
static void charge_piece(lfs* fs, ulfs_inode* ip, int64_t lbn, off_t bytes)
{
    {
        mutex_guard held(lfs_lock);
        lfs_mark(ip, IN_MODIFIED);
        fs->set_avail(fs->avail() - fs->bytes_to_frags(bytes));
    }
    for (int64_t block = lbn; fs->lbn_to_byte(block - lbn) < bytes; block++)
        lfs_deregister_block(ip->i_vnode, block);
}

// Called by the generic page-out code with the pages busy and the segment lock held by the caller of
// lfs_putpages. A block that the run does not hold whole goes back to the cache dirty: the generic walk
// ends a run at a page that is busy, and the writer never writes part of a block.
int lfs_gop_write(vnode* vp, vm_page** pgs, int npages, int flags)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    segstate* sp = fs->lfs_segstate;
    if ((lfs_starved(fs) && !is_dying(vp)) || !lfs_seglock_held(fs) || !sp ||
        (ip->i_ext->lfs_iflags & LFSI_NOPAGEWRITE)) {
        give_back(vp, pgs, npages);
        return EAGAIN;
    }
    // The inode's size is what the blocks were allocated for; a write may be ahead of the vnode's.
    off_t eof;
    vnode_to_genfs(vp)->ops->size(vp, off_t(ip->i_size), &eof, 0);
    const int shift = vp->type == VREG ? int(fs->bshift()) : DEV_BSHIFT;
    const off_t step = max<off_t>(PAGE_SIZE, fs->bsize());
    if (pgs[0]->offset >= eof) { // nothing of the file to write; the pages go when the size says so
        give_back(vp, pgs, npages);
        return 0;
    }
    if (const off_t into = fs->block_offset(pgs[0]->offset); into != 0) {
        const int lead = min(npages, int(atop(step - into)));
        give_back(vp, pgs, lead);
        pgs += lead;
        npages -= lead;
    }
    const off_t run_end = npages > 0 ? pgs[0]->offset + ptoa<off_t>(npages) : 0;
    if (npages > 0 && run_end < eof) {
        const int whole = int(atop(rounddown2<off_t>(ptoa<off_t>(npages), step)));
        give_back(vp, pgs + whole, npages - whole);
        npages = whole;
    }
    if (npages == 0)
        return 0;
    const off_t start = pgs[0]->offset;
    off_t bytes = min<off_t>(ptoa<off_t>(npages), eof - start);

    {
        rw_guard held(vp->uobj.lock, RW_WRITER);
        for (int i = 0; i < npages; i++) {
            vm_page* pg = pgs[i];
            if (!(pg->flags & PG_PAGER1))
                continue;
            pg->flags = (pg->flags & ~PG_PAGER1) | PG_PAGEOUT;
            uvm_pageout_start(1);
            page_guard locked(pg);
            uvm_pageunwire(pg);
        }
    }
    if (fs->frag_roundup(bytes) != bytes) {
        printf("lfs_gop_write: asked to write %ld bytes\n", long(bytes));
        panic("lfs_gop_write: non-integer blocks");
    }

    // Kernel addresses for the pages are waited for only while this partial segment holds none.
    vaddr_t kva = uvm_pagermapin(
        pgs, npages,
        UVMPAGER_MAPIN_WRITE | (lfs_summary_nfilerecs(&sp->sg_summary) == 0 ? UVMPAGER_MAPIN_WAITOK : 0));
    if (kva == 0) {
        push_out(fs, sp, ip, uint32_t(ip->i_gen));
        kva = uvm_pagermapin(pgs, npages, UVMPAGER_MAPIN_WRITE | UVMPAGER_MAPIN_WAITOK);
    }

    // The master counts two writes, as every page write does: one ends with its pieces, and one once its
    // pages have been dealt with.
    buf* mbp = getiobuf(vp, true);
    mbp->b_bufsize = int(ptoa(npages));
    mbp->b_data = reinterpret_cast<void*>(kva);
    mbp->b_bcount = mbp->b_resid = int(bytes);
    mbp->b_flags = B_WRITE | B_ASYNC;
    mbp->b_cstate = BC_BUSY | BC_AGE;
    mbp->b_iodone = uvm_aio_aiodone;
    vnode_count_output(vp, 2);

    vnode* devvp = fs->lfs_devvnode;
    int skipped = 0, error = 0;
    sp->sg_vp = vp;
    for (off_t offset = start; bytes > 0;) {
        const int64_t lbn = offset >> shift;
        int64_t pointer;
        int run = 0;
        if (ulfs_pointer_run(vp, lbn, &pointer, &run, lfs_issequential_hole) != 0) {
            // The pages stay dirty, every one of them: ENOMEM is how a page write says so.
            skipped += int(bytes);
            error = ENOMEM;
            break;
        }
        off_t piece = min<off_t>((off_t(lbn + 1 + run) << shift) - offset, bytes);
        if (pointer == 0) { // a hole keeps nothing a store could have changed
            skipped += int(piece);
            offset += piece;
            bytes -= piece;
            continue;
        }
        // The piece must fit the partial segment as it stands: one that lfs_gatherblock had to close would
        // leave the piece to a partial segment that may hold less.
        const unsigned width = lfs_summary_entry_width(fs);
        if (sp->sg_sumleft() < width || sp->sg_segleft < int32_t(fs->bsize()) ||
            sp->sg_nextbuf + 1 >= sp->sg_maxbufs)
            push_out(fs, sp, ip, sp->sg_filerec().fr_version);
        piece = min<off_t>(piece, off_t(sp->sg_sumleft() / width) << shift);
        piece = min<off_t>(piece, rounddown2<off_t>(sp->sg_segleft, fs->bsize()));

        buf* bp = getiobuf(vp, true);
        nestiobuf_setup(mbp, bp, int(offset - start), size_t(piece));
        bp->b_flags &= ~B_ASYNC;
        bp->b_lblkno = lbn;
        if (devvp->type == VBLK)
            bp->b_dev = vnode_rdev(devvp);
        charge_piece(fs, ip, lbn, piece);
        while (lfs_gatherblock(sp, bp, nullptr))
            sp->sg_vp = vp;
        offset += piece;
        bytes -= piece;
    }
    nestiobuf_done(mbp, skipped, error);

    if (flags & PGF_SYNCIO) {
        mutex_guard held(lfs_lock);
        lfs_flush(fs, 0, true);
    }
    return single_done(fs) ? EAGAIN : 0;
}

// The part of a put that runs under the segment lock: every dirty block of [start, end) goes into the
// partial segment. `taken_here` says whether this put took the lock; a put from the segment writer leaves
// what it cannot take now to a later write. Object lock held on entry; released on return.
static int put_under_seglock(lfs* fs, vnode* vp, off_t start, off_t end, off_t blkeof, int flags,
                             bool taken_here, bool* done, bool* retry)
{
    segstate* sp = fs->lfs_segstate;
    const bool reclaim = flags & PGF_RECLAIM;
    for (;;) {
        vm_page* busypg = nullptr;
        const int dirty = check_dirty(fs, vp, start, end, blkeof, flags, false,
                                      taken_here ? busy_policy::fail : busy_policy::skip, &busypg);
        if (dirty < 0) {
            // Out with what is gathered, and wait for the page without the segment lock.
            rw_exit(vp->uobj.lock);
            if (busypg && sp->sg_nextbuf > 1)
                push_out(fs, sp, vnode_to_ulfs(vp), uint32_t(vnode_to_ulfs(vp)->i_gen));
            *retry = true;
            return 0;
        }
        int error = genfs_do_putpages(vp, start, end, flags & ~PGF_RECLAIM, &busypg);
        if (error == EDEADLK || (error == EAGAIN && reclaim)) {
            if (!taken_here && !reclaim) // the writer comes back for it
                return 0;
            rw_enter(vp->uobj.lock, RW_WRITER);
            if (reclaim)
                write_and_wait(fs, vp, busypg);
            else if (single_done(fs))
                *done = true;
            continue;
        }
        if (error == EAGAIN && single_done(fs))
            *done = true;
        return error;
    }
}

int lfs_putpages(vop_putpages_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    // The index file and everything that is not a regular file live in the buffer cache.
    if (vp->type != VREG || ip->i_number == LFS_IFILE_INUM) {
        rw_exit(vp->uobj.lock);
        return 0;
    }
    const bool sync = ap->flags & PGF_SYNCIO, reclaim = ap->flags & PGF_RECLAIM;
    const bool pagedaemon = uvm_lwp_is_pagedaemon(curlwp);
    const bool held_before = lfs_seglock_held(fs);
    off_t blkeof, start, end;
    int flags;
    for (bool flushed = false;;) {
        if (vp->uobj.npages == 0) {
            {
                mutex_guard interlock(vp->interlock);
                if ((vp->iflag & VI_ONWORKLST) && vp->dirty_bufs.empty())
                    vn_syncer_remove_from_worklist(vp);
            }
            rw_exit(vp->uobj.lock);
            mutex_guard held(lfs_lock);
            lfs_pchain_remove(ip);
            return 0;
        }

        const off_t bsize = fs->bsize();
        blkeof = roundup2<off_t>(vp->size, bsize);
        off_t offlo = ap->offlo;
        // Pages past the end of the file but inside its last block stay, marked in use, for the block they
        // belong to.
        if (!sync && !reclaim && offlo >= vp->size && offlo < blkeof) {
            for (off_t offset = offlo; offset < blkeof; offset += bsize) {
                vm_page* pg;
                while ((pg = uvm_pagelookup(&vp->uobj, offset)) && (pg->flags & PG_BUSY)) {
                    uvm_pagewait(pg, vp->uobj.lock, "lfsput2");
                    rw_enter(vp->uobj.lock, RW_WRITER);
                }
                if (pg) {
                    page_guard held(pg);
                    uvm_pageactivate(pg);
                }
            }
            offlo = blkeof;
            if (ap->offhi > 0 && ap->offhi <= offlo) {
                rw_exit(vp->uobj.lock);
                return 0;
            }
        }

        start = rounddown2<off_t>(offlo, bsize);
        end = ap->offhi == 0 || (ap->flags & PGF_ALLPAGES)
                  ? rounddown2<off_t>(trunc_page<off_t>(INT64_MAX), bsize)
                  : round_page(roundup2<off_t>(round_page(ap->offhi), bsize));
        if (start == end) {
            rw_exit(vp->uobj.lock);
            return 0;
        }
        ap->offlo = start;
        ap->offhi = end;
        if (!(ap->flags & PGF_CLEANIT))
            return genfs_putpages(ap);

        flags = (ap->flags & ~PGF_ALLPAGES) | PGF_BUSYFAIL;
        for (;;) {
            vm_page* busypg = nullptr;
            const busy_policy policy = pagedaemon    ? busy_policy::fail
                                       : held_before ? busy_policy::skip
                                                     : busy_policy::wait;
            const int dirty = check_dirty(fs, vp, start, end, blkeof, flags, true, policy, &busypg);
            if (dirty < 0) {
                rw_exit(vp->uobj.lock);
                return EDEADLK;
            }
            if (dirty > 0)
                break;
            // Nothing is dirty: the pages are only freed or deactivated, and one dirtied meanwhile stays.
            ip->i_ext->lfs_iflags |= LFSI_NOPAGEWRITE;
            const int error = genfs_do_putpages(vp, start, end, flags & ~PGF_SYNCIO, &busypg);
            ip->i_ext->lfs_iflags &= ~LFSI_NOPAGEWRITE;
            if (error != EDEADLK || pagedaemon || held_before || !busypg)
                return error == EDEADLK ? 0 : error;
            rw_enter(vp->uobj.lock, RW_WRITER);
            if (still_busy(vp, busypg)) {
                uvm_pagewait(busypg, vp->uobj.lock, "lfsput");
                rw_enter(vp->uobj.lock, RW_WRITER);
            }
        }

        // The page daemon never writes these pages itself: the writer thread does.
        if (pagedaemon) {
            rw_exit(vp->uobj.lock);
            {
                mutex_guard held(lfs_lock);
                lfs_mark(ip, IN_MODIFIED);
                lfs_pchain_add(ip);
                cv_broadcast(&lfs_writerd_cv);
            }
            yield();
            return EWOULDBLOCK;
        }

        // A file inside a directory operation is not written alone: the whole mount goes, so that the log
        // holds the operation's files together. Once, since a new operation may mark the file again.
        if (held_before || flushed || !(vp->uflag & VU_DIROP))
            break;
        rw_exit(vp->uobj.lock);
        {
            mutex_guard held(lfs_lock);
            lfs_flush_fs(fs, sync ? SW_SYNC : 0);
        }
        flushed = true;
        rw_enter(vp->uobj.lock, RW_WRITER);
    }

    flags &= ~PGF_SYNCIO;
    const uint16_t lock_flags = SW_PROTECT | (sync ? SW_SYNC : 0);
    bool done = false;
    int error;
    for (;;) {
        if (!held_before) {
            rw_exit(vp->uobj.lock);
            TRY(lfs_seglock(fs, lock_flags));
            rw_enter(vp->uobj.lock, RW_WRITER);
            lfs_acquire_finfo(fs, fs->lfs_segstate, ip->i_number, uint32_t(ip->i_gen));
        }
        segstate* sp = fs->lfs_segstate;
        sp->sg_vp = vp;
        if (is_dying(vp)) {
            sp->sg_flags |= SW_RECLAIM;
            fs->lfs_reclaimino = ip->i_number;
        }
        if (!held_before && (vp->uflag & VU_DIROP))
            lfs_summary_set_flags(&sp->sg_summary, PS_DIROP | PS_CONT, 0);

        bool retry = false;
        error = put_under_seglock(fs, vp, start, end, blkeof, flags, !held_before, &done, &retry);
        if (!retry)
            break;
        // A busy page or a block lacking pages: waited for, or read in, without the segment lock.
        lfs_release_finfo(sp);
        sp->sg_vp = nullptr;
        lfs_segunlock(fs);
        rw_enter(vp->uobj.lock, RW_WRITER);
        if (check_dirty(fs, vp, start, end, blkeof, flags, true, busy_policy::wait, nullptr) == 0) {
            rw_exit(vp->uobj.lock);
            return 0;
        }
    }

    segstate* sp = fs->lfs_segstate;
    if (held_before) { // the segment writer, which writes the partial segment itself
        sp->sg_vp = vp;
        lfs_updatemeta(sp);
        sp->sg_vp = nullptr;
        if (ap->flags & PGF_ALLPAGES) {
            mutex_guard held(lfs_lock);
            lfs_pchain_remove(ip);
        }
        return error;
    }
    if (!done) {
        sp->sg_vp = nullptr;
        lfs_gather_indirect(fs, sp, vp);
    }
    sp->sg_vp = vp;
    lfs_updatemeta(sp);
    sp->sg_vp = nullptr;
    lfs_release_finfo(sp);
    (void)lfs_writeseg(fs, sp);
    if (ap->flags & PGF_ALLPAGES) {
        mutex_guard held(lfs_lock);
        lfs_pchain_remove(ip);
    }
    // The pages are to be on the disk when a synchronous put returns.
    if (sync && !reclaim && !error)
        error = lfs_retry_failed_clusters(fs);
    lfs_segunlock(fs);
    if (sync)
        vnode_wait_for_output(vp);
    return error;
}
