// Reading and writing a block device through the buffer cache.

#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "lib/bits.h"
#include "miscfs/specfs/spec_io.h"

namespace {

// How a device is cut into buffers. The last one is short, so that none holds bytes that no transfer filled.
class block_layout {
public:
    // If neither ioctl succeeds, end stays at INT64_MAX, which knows_end() reports as unknown.
    explicit block_layout(vnode* vp)
    {
        partition_info partition;
        if (bdev_ioctl(vnode_rdev(vp), DIOCGPARTITION, &partition, FREAD, curlwp) == 0) {
            // start_of() and the shift in read_with_ahead() need a power of two, so 3000 becomes
            // 2048.
            block_size = 1 << ilog2(clamp<uint32_t>(partition.block_size, DEV_BSIZE, MAXBSIZE));
            end = partition.size * partition.sector_size;
        } else if (off_t bytes; bdev_ioctl(vnode_rdev(vp), DIOCGMEDIABYTES, &bytes, FREAD, curlwp) == 0) {
            end = bytes;
        }
    }

    bool knows_end() const { return end != INT64_MAX; }
    off_t start_of(off_t offset) const { return rounddown2<off_t>(offset, block_size); }
    // With 2048-byte blocks and an end of 5120, the block at 4096 gets 1024 bytes.
    int size_at(off_t start) const { return min<off_t>(block_size, end - start); }

    int block_size = BLKDEV_IOSIZE;
    off_t end = INT64_MAX;
};

} // namespace

// The driver cuts a transfer short at the end of a device whose size we could not learn.
static int valid_bytes(const buf* bp) { return bp->b_bcount - bp->b_resid; }

// Reads the block at `start`, and starts reading more of those before `limit`; *ahead is where they end.
static int read_with_ahead(vnode* vp, const block_layout& layout, off_t start, off_t limit, off_t* ahead,
                           buf** bpp)
{
    constexpr int window_bytes = 1024 * 1024, least_window = 511;

    const int window = max(window_bytes / layout.block_size - 1, least_window);
    // Counts the later blocks that hold bytes before limit. From start 0 with 2048-byte blocks, a
    // limit of 5000 gives 2, but 4096 gives 1, as the - 1 leaves out a block beginning at limit.
    const int count = min<off_t>((limit - start - 1) >> ilog2(layout.block_size), window);
    const kmem_array<daddr_t> blocks(count);
    const kmem_array<int> sizes(count);

    *ahead = start + layout.block_size;
    for (int i = 0; i < count; i++, *ahead += layout.block_size) {
        blocks[i] = btodb(*ahead);
        sizes[i] = layout.size_at(*ahead);
    }
    return breadn(vp, btodb(start), layout.size_at(start), blocks.data(), sizes.data(), count, 0, bpp);
}

int spec_read_blocks(vnode* vp, uio* transfer)
{
    const block_layout layout(vp);
    if (transfer->offset < 0 || transfer->offset > layout.end)
        return EINVAL;
    // The sum can't pass end, so it can't overflow. At end itself the loop is skipped and the read
    // returns 0.
    const off_t limit = transfer->offset + min<off_t>(transfer->resid, layout.end - transfer->offset);

    for (off_t ahead = 0; transfer->offset < limit;) {
        const off_t start = layout.start_of(transfer->offset);
        const int within = transfer->offset - start;
        buf* bp;
        // Blocks below ahead were requested by an earlier pass, so bread() suffices. Without a
        // known end, limit may lie past the device, so nothing is read ahead.
        TRY(layout.knows_end() && start >= ahead ? read_with_ahead(vp, layout, start, limit, &ahead, &bp)
                                                 : bread(vp, btodb(start), layout.size_at(start), 0, &bp));

        const bool is_short = valid_bytes(bp) < layout.size_at(start);
        const int error = uiomove(buf_bytes(bp) + within, max(valid_bytes(bp) - within, 0), transfer);
        // A short buffer is dropped so that a later read asks the driver again.
        brelse(bp, is_short ? BC_INVAL : 0);
        if (error || is_short)
            return error;
    }
    return 0;
}

// Moves at most one block. A block filled to its end starts writing at once; one left partway is
// delayed, since the next write may continue it.
static int write_block(vnode* vp, const block_layout& layout, uio* transfer)
{
    const off_t start = layout.start_of(transfer->offset);
    const int within = transfer->offset - start;
    const int size = layout.size_at(start);

    buf* bp;
    // A block replaced in full needs no read; otherwise the bytes around the new ones must be read
    // to survive.
    if (within == 0 && transfer->resid >= size_t(size)) {
        if (!(bp = getblk(vp, btodb(start), size, 0, 0)))
            return ENOMEM;
        bp->b_resid = 0;
    } else {
        TRY(bread(vp, btodb(start), size, BREAD_MODIFY, &bp));
    }

    const int room = valid_bytes(bp) - within;
    if (const int error = room > 0 ? uiomove(buf_bytes(bp) + within, room, transfer) : ENOSPC) {
        // A failed copy can leave a new buffer partly filled, so it is discarded, unless a delayed
        // write is pending: that data has yet to reach the device.
        brelse(bp, bp->b_dstate & BD_DELWRI ? 0 : BC_INVAL);
        return error;
    }
    if (valid_bytes(bp) < size) {
        // bwrite() releases the buffer, so the shrunken block is then dropped from the cache by
        // number.
        bp->b_bcount = valid_bytes(bp);
        const int error = bwrite(bp);
        binvalbuf(vp, btodb(start));
        return error;
    }
    (transfer->offset == start + size ? bawrite : bdwrite)(bp);
    return 0;
}

int spec_write_blocks(vnode* vp, uio* transfer)
{
    const block_layout layout(vp);
    if (transfer->offset < 0 || transfer->offset > layout.end)
        return EINVAL;
    while (transfer->resid > 0) {
        // An empty write at end never gets here and succeeds.
        if (transfer->offset == layout.end)
            return ENOSPC;
        TRY(write_block(vp, layout, transfer));
    }
    return 0;
}
