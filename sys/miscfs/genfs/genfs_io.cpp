// Transfers between a file's blocks and memory: the write hooks, and direct I/O.

#include "kern/proc/lwp.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/page_io.h"
#include "uvm/uvm.h"

// Moves file data between memory and disk. genfs_do_io() maps a range extent by extent, sends each
// piece under the master buffer of an extent_transfer, and either waits or leaves the end to a
// completion routine. The page write hooks map their pages and pass them to it, except the compat
// one, which goes through VOP_WRITE. genfs_directio() uses it on user memory after writing back
// the cache, and stops at whatever it cannot do.
size_t genfs_maxdio = MAXPHYS; // the largest direct transfer

void genfs_node_init(vnode* vp, const genfsops* ops)
{
    vnode_to_genfs(vp)->ops = ops;
    rw_init(&vnode_to_genfs(vp)->lock);
}

void genfs_node_destroy(vnode* vp) { rw_destroy(&vnode_to_genfs(vp)->lock); }

void genfs_size(vnode* vp, off_t size, off_t* end, int)
{
    *end = roundup2<off_t>(size, 1 << vp->mount->fs_bshift);
}

void genfs_gop_putrange(vnode*, off_t, off_t* low, off_t* high) { *low = *high = 0; }

int genfs_map_extent(vnode* vp, off_t offset, int limit, file_extent* extent)
{
    const int shift = block_shift_of(vp);
    const int within_block = uint32_t(offset) & ((1 << shift) - 1);

    int more_blocks = 0;
    TRY(VOP_BMAP(vp, offset >> shift, &extent->devvp, &extent->blkno, &more_blocks));
    // The run is counted from the start of the block, so the part before the offset comes off.
    // With 16 KB blocks, offset 20480 and more_blocks 2, that leaves 49152 - 4096 = 45056 bytes,
    // before the limits.
    extent->length = min<off_t>((off_t(1 + more_blocks) << shift) - within_block, min(limit, MAXPHYS));
    // blkno counts sectors: 4096 bytes into the block add 8 if a sector has 512 bytes. A hole has
    // no place on disk to move on from.
    if (!extent->is_hole())
        extent->blkno += within_block >> (vp->type == VBLK ? int(DEV_BSHIFT) : vp->mount->dev_bshift);
    return 0;
}

// The master counts one byte more than there is, so that it cannot complete before finish(), and does
// complete then even if nothing was sent.
extent_transfer::extent_transfer(vnode* vp, vaddr_t kva, int size, int length, uio_rw rw,
                                 void (*iodone)(buf*), int priority)
    : master(getiobuf(vp, true)), unsent(length + 1)
{
    master->b_data = reinterpret_cast<void*>(kva);
    master->b_bufsize = size;
    master->b_bcount = length;
    // For a length of 8192 this is 8193; the pieces account for at most 8192, and finish() for the
    // rest.
    master->b_resid = unsent;
    master->b_flags = (rw == UIO_READ ? B_READ : B_WRITE) | (iodone ? B_ASYNC : 0);
    master->b_cstate = BC_BUSY;
    master->b_iodone = iodone;
    master->b_priority = priority;

    // A write counts twice: until biodone(), and (marked by BC_AGE) until its pages have been dealt with.
    if (rw == UIO_WRITE) {
        master->b_cstate |= BC_AGE;
        vnode_count_output(vp, 2);
    }
}

void extent_transfer::send(int position, const file_extent& extent)
{
    buf* piece = getiobuf(master->b_vp, true);
    nestiobuf_setup(master, piece, position, extent.length);
    piece->b_blkno = extent.blkno;
    unsent -= extent.length;
    VOP_STRATEGY(extent.devvp, piece);
}

buf* extent_transfer::finish(int error)
{
    // Accounts for holes, for what an error left unsent and for the extra byte. With a completion
    // routine the master may be gone on return, so such a caller must not use the result.
    nestiobuf_done(master, unsent, error);
    return master;
}

static int priority_of(int flags)
{
    if (uvm_lwp_is_pagedaemon(curlwp))
        return BPRIO_TIMECRITICAL;
    return flags & PGF_LAZY ? BPRIO_TIMENONCRITICAL : BPRIO_TIMELIMITED;
}

static int send_range(extent_transfer& transfer, vnode* vp, off_t offset, vaddr_t kva, int length, uio_rw rw)
{
    file_extent extent;
    for (int position = 0; position < length; position += extent.length) {
        TRY(genfs_map_extent(vp, offset + position, length - position, &extent));
        // A page that was written to has its blocks, so what lies over a hole has never been changed.
        if (!extent.is_hole())
            transfer.send(position, extent);
        else if (rw == UIO_READ)
            memset(reinterpret_cast<char*>(kva) + position, 0, extent.length);
    }
    return 0;
}

int genfs_do_io(vnode* vp, off_t offset, vaddr_t kva, size_t size, int flags, uio_rw rw, void (*iodone)(buf*))
{
    const bool wait = flags & PGF_SYNCIO;
    // Pages can reach past the file's last block; that part is not transferred. An offset beyond
    // it gives length 0, and the transfer still completes.
    const int length = clamp<off_t>(rounded_end(vp, vp->writesize, 0) - offset, 0, size);

    extent_transfer transfer(vp, kva, size, length, rw, wait ? nullptr : iodone, priority_of(flags));
    buf* master = transfer.finish(send_range(transfer, vp, offset, kva, length, rw));
    if (!wait)
        return 0;

    // The master was made without a completion routine, so that it can be waited for. The routine
    // is called by hand afterwards, when the error has been fetched, as it disposes of the buffer.
    const int error = biowait(master);
    iodone(master);
    return error;
}

void genfs_release_allocated(vnode* vp, vm_page** pages, int count, off_t backed_end, int error)
{
    if (count == 0)
        return;
    rw_guard object_lock(vp->uobj.lock, RW_WRITER);
    for (int i = 0; i < count; i++) {
        // After an error the pages keep their state, as they may have been valid before. After
        // success a page must be backed in full to become writable: with 4 KB pages and backed_end
        // 6144, page 0 loses PG_RDONLY and the one at 4096 keeps it.
        if (error == 0) {
            if (pages[i]->offset + PAGE_SIZE <= backed_end)
                pages[i]->flags &= ~PG_RDONLY;
            uvm_pagemarkdirty(pages[i], UVM_PAGE_STATUS_DIRTY);
        }
        page_guard held(pages[i]);
        uvm_pageactivate(pages[i]);
    }
    uvm_page_unbusy(pages, count);
}

static int write_pages(vnode* vp, vm_page** pages, int count, int flags, int map_flags)
{
    const vaddr_t kva = uvm_pagermapin(pages, count, map_flags | UVMPAGER_MAPIN_WAITOK);
    return genfs_do_io(vp, pages[0]->offset, kva, ptoa(count), flags, UIO_WRITE, uvm_aio_aiodone);
}

int genfs_gop_write(vnode* vp, vm_page** pages, int count, int flags)
{
    return write_pages(vp, pages, count, flags, UVMPAGER_MAPIN_WRITE);
}

int genfs_gop_write_rwmap(vnode* vp, vm_page** pages, int count, int flags)
{
    // Mapped as for a read, so that the data can also be stored to through the window.
    return write_pages(vp, pages, count, flags, UVMPAGER_MAPIN_READ);
}

int genfs_compat_gop_write(vnode* vp, vm_page** pages, int count, int)
{
    const vaddr_t kva = uvm_pagermapin(pages, count, UVMPAGER_MAPIN_WRITE | UVMPAGER_MAPIN_WAITOK);
    const off_t offset = pages[0]->offset;
    single_uio transfer(UIO_WRITE, reinterpret_cast<void*>(kva),
                        clamp<off_t>(vp->writesize - offset, 0, ptoa(count)), offset);
    const int error = VOP_WRITE(vp, &transfer, 0, curlwp->cred);

    // The pages are finished as after any other write.
    buf* bp = getiobuf(vp, true);
    // VOP_WRITE has done the transfer, so this buffer only carries the result. BC_AGE and one
    // output count are what an ordinary write has left after biodone().
    bp->b_cstate = BC_BUSY | BC_AGE;
    bp->b_data = reinterpret_cast<void*>(kva);
    bp->b_bcount = bp->b_bufsize = ptoa(count);
    bp->b_error = error;
    vnode_count_output(vp, 1);
    uvm_aio_aiodone(bp);
    return error;
}

static void genfs_dio_iodone(buf* bp)
{
    // Drops the second count that extent_transfer took for a write; without this the vnode would
    // seem to have output pending for ever.
    if (!(bp->b_flags & B_READ) && (bp->b_cstate & BC_AGE)) {
        mutex_guard held(bp->b_objlock);
        vwakeup(bp);
    }
    putiobuf(bp);
}

static bool is_allocated(vnode* vp, off_t offset, int length)
{
    file_extent extent;
    // A mapping error also counts as not allocated, which sends the write the ordinary way.
    for (int position = 0; position < length; position += extent.length)
        if (genfs_map_extent(vp, offset + position, length - position, &extent) != 0 || extent.is_hole())
            return false;
    return true;
}

static int genfs_do_directio(vnode* vp, off_t offset, vm_map* map, vaddr_t address, size_t length, uio_rw rw)
{
    if (offset + length > vp->size || (offset | address) % DEV_BSIZE != 0)
        return EINVAL;
    if (rw == UIO_WRITE && !is_allocated(vp, offset, length))
        return ENOSPC;

    // The disk must have what the cache has, and the cache must not keep what we overwrite.
    rw_enter(vp->uobj.lock, RW_WRITER);
    // This gives up the object lock. The journal is already held, by genfs_directio() or its
    // caller, hence PGF_JOURNALHELD.
    TRY(VOP_PUTPAGES(vp, trunc_page(offset), round_page<off_t>(offset + length),
                     PGF_CLEANIT | PGF_SYNCIO | PGF_JOURNALHELD | (rw == UIO_WRITE ? PGF_FREE : 0)));

    uvm_locked_buffer* buffer;
    // Reading the file stores into the user's memory, so it needs write permission there. The
    // memory stays wired until the transfer is over.
    TRY(uvm_vslock(map, address, length, rw == UIO_READ ? VM_PROT_RW : VM_PROT_READ, &buffer));
    const int error =
        genfs_do_io(vp, offset, vaddr_t(uvm_vsaddress(buffer)), length, PGF_SYNCIO, rw, genfs_dio_iodone);
    uvm_vsunlock(buffer);
    return error;
}

void genfs_directio(vnode* vp, uio* transfer, int ioflag)
{
    // Mappings work on the cached pages, which a transfer around the cache would not keep in step.
    if (uio_sysspace_p(transfer) || (vp->vflag & VF_MAPPED))
        return;
    io_transactions transactions;
    if (!(ioflag & VIO_JOURNALLOCKED) && transactions.begin_journal(vp->mount) != 0)
        return;

    while (transfer->resid > 0) {
        iovec* segment = transfer->iov;
        if (segment->len == 0) {
            transfer->iov++;
            transfer->iovcnt--;
            continue;
        }
        // Whole sectors only. With 512-byte sectors and a large enough genfs_maxdio, a last
        // segment of 10000 bytes moves 9728; the next round has 272 left, gets length 0 and
        // returns.
        const size_t length =
            rounddown<size_t>(min(min(segment->len, transfer->resid), genfs_maxdio), DEV_BSIZE);
        const auto address = reinterpret_cast<vaddr_t>(segment->base);
        if (length == 0 ||
            genfs_do_directio(vp, transfer->offset, &transfer->vm->map, address, length, transfer->rw))
            return;

        // Moved on only after success, so the uio describes just what is left for the caller.
        segment->base = reinterpret_cast<void*>(address + length);
        segment->len -= length;
        transfer->offset += length;
        transfer->resid -= length;
    }
}
