// The shared disk driver: opens, the path of a request, and dumps.
#include "kern/device/dk.h"

#include "abi/stat.h"
#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "kern/device/bufq.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"
#include "lib/string.h"

// Does the work that disk drivers have in common, calling the driver through its dkdriver table. A
// buffer given to dk_strategy() is checked and translated to an absolute sector by admit(), queued
// by dk_start(), handed to diskstart() by run_queue() and completed in dk_done(). Opens and closes
// are serialised by the disk's open_lock; the queue, the deferred buffer and the statistics are
// under io_lock. Dumps bypass the queue and write through dumpblocks().
MODULE_LIBRARY(MODULE_CLASS_MISC, dk_subr, nullptr);

void dk_init(dk_state* state, device_t dev, uint16_t drive_type)
{
    // Wipes the flags too, so a driver sets its own DKST_ flags after this call.
    zero(*state);
    state->dev = dev;
    state->drive_type = drive_type;
    strlcpy(state->name, device_xname(dev), sizeof(state->name));
    // The disk's name points into this same structure, so the state must stay at one address.
    state->disk.name = state->name;
}

void dk_attach(dk_state* state)
{
    mutex_init(&state->io_lock, MUTEX_DEFAULT, IPL_BIO);
    state->flags |= DKST_INITIALISED | DKST_ATTACHED;
    // dk_detach() tests the same flag, so it must not change in between, or attaching and
    // detaching the source would not match.
    if (!(state->flags & DKST_NO_ENTROPY))
        rnd_attach_source(&state->entropy, state->name, RND_TYPE_DISK, RNDSRC_DEFAULT);
}

void dk_detach(dk_state* state)
{
    if (!(state->flags & DKST_NO_ENTROPY))
        rnd_detach_source(&state->entropy);
    // The flags go before the lock does, because dk_start() and dk_strategy_pending() test
    // DKST_INITIALISED before they take io_lock.
    state->flags &= ~(DKST_INITIALISED | DKST_ATTACHED);
    mutex_destroy(&state->io_lock);
}

// Open and close

static bool partition_exists(const dk_state* state, unsigned number)
{
    const disklabel* label = state->disk.label;
    return (state->flags & DKST_LABEL_VALID) && number < label->partition_count &&
           label->partitions[number].fstype != FSTYPE_UNUSED;
}

static void finish_if_unused(dk_state* state)
{
    if (state->disk.open_mask)
        return;
    if (state->disk.driver->lastclose)
        state->disk.driver->lastclose(state->dev);
    // Without a valid label the next open reads it from the disk again.
    if (!(state->flags & DKST_KEEP_LABEL))
        state->flags &= ~DKST_LABEL_VALID;
}

int dk_open(dk_state* state, dev_t dev, int flags, int mode, lwp* l)
{
    disk* dk = &state->disk;
    const unsigned partition = disk_part(dev);

    mutex_guard held(dk->open_lock);
    // While the disk has wedges, only its raw partition can be opened here.
    if (dk->wedge_count && partition != DISK_RAW_PARTITION)
        return EBUSY;
    if (!dk->driver)
        return ENXIO;
    // An empty open_mask means that this is the first open. If firstopen() fails, nothing has been
    // marked open and there is nothing to undo.
    if (!dk->open_mask && dk->driver->firstopen)
        TRY(dk->driver->firstopen(dev, flags, mode, l));

    // True when the state is initialised but its label is not valid. dk_getdisklabel() falls back
    // to a default label, so the flag can be set whatever the disk holds.
    if ((state->flags & (DKST_INITIALISED | DKST_LABEL_VALID)) == DKST_INITIALISED) {
        state->flags |= DKST_LABEL_VALID;
        dk_getdisklabel(state, dev);
    }
    if (partition != DISK_RAW_PARTITION && !partition_exists(state, partition)) {
        finish_if_unused(state); // no close will follow to undo the first open
        return ENXIO;
    }
    disk_mark_open(dk, partition, mode);
    return 0;
}

int dk_close(dk_state* state, dev_t dev, int, int mode, lwp*)
{
    mutex_guard held(state->disk.open_lock);
    // Must come first: finish_if_unused() decides by the open_mask that this updates.
    disk_mark_closed(&state->disk, disk_part(dev), mode);
    finish_if_unused(state);
    return 0;
}

// Requests

static bool check_bounds(dk_state* state, buf* bp)
{
    const disk_geometry& geometry = state->disk.geometry;
    // The raw partition is bounded by the media, not by the label. The size is turned into
    // DEV_BSIZE blocks: 1000 sectors of 4096 bytes are 8000 blocks of 512.
    if (disk_part(bp->b_dev) == DISK_RAW_PARTITION)
        return bounds_check_with_mediasize(bp, DEV_BSIZE,
                                           btodb(geometry.total_sectors * geometry.sector_size)) > 0;
    return bounds_check_with_label(&state->disk, bp, state->flags & (DKST_WRITE_LABEL | DKST_LABELLING)) > 0;
}

// False for a block that does not begin a sector.
static bool block_to_sector(daddr_t block, uint32_t sector_size, daddr_t* sector)
{
    if (likely(sector_size == DEV_BSIZE)) {
        *sector = block;
        return true;
    }
    *sector = dbtob(block) / sector_size;
    // With 2048-byte sectors and 512-byte blocks, block 8 is byte 4096 and so sector 2; block 9
    // leaves a remainder of 512 and is refused.
    return dbtob(block) % sector_size == 0;
}

// Finds the request's place on the disk. False: there is nothing to do, and the buffer says why.
static bool dk_translate(dk_state* state, buf* bp)
{
    const uint32_t sector_size = state->disk.geometry.sector_size;
    const unsigned partition = disk_part(bp->b_dev);

    // The zero test must come first, as the sector size is a divisor in the next one.
    if (!sector_size || bp->b_bcount % sector_size || bp->b_blkno < 0) {
        bp->b_error = EINVAL;
    } else if (bp->b_bcount && check_bounds(state, bp)) {
        if (block_to_sector(bp->b_blkno, sector_size, &bp->b_rawblkno)) {
            // The offset counts the disk's own sectors, so it is added only after the conversion
            // from blocks.
            if (partition != DISK_RAW_PARTITION)
                bp->b_rawblkno += state->disk.label->partitions[partition].offset;
            return true;
        }
        bp->b_error = EINVAL;
    }
    // Also reached without an error, for an empty request or one starting exactly at the end;
    // b_error then stays as it was and the full residue tells the caller that nothing moved.
    bp->b_resid = bp->b_bcount;
    return false;
}

// Completes a request that is not to be queued.
static bool admit(dk_state* state, buf* bp)
{
    if (!(state->flags & DKST_INITIALISED)) {
        biofail(bp, ENXIO);
        return false;
    }
    if (dk_translate(state, bp))
        return true;
    biodone(bp);
    return false;
}

static void enqueue(dk_state* state, buf* bp)
{
    // The caller holds io_lock, which guards both the queue and the statistics.
    bp->b_cpu = curcpu();
    disk_wait(&state->disk);
    bufq_put(state->queue, bp);
}

void dk_strategy(dk_state* state, buf* bp)
{
    if (admit(state, bp))
        dk_start(state, bp);
}

bool dk_strategy_defer(dk_state* state, buf* bp)
{
    // admit() has already completed the buffer, so it must not be queued or touched again.
    if (!admit(state, bp))
        return true;
    spin_guard held(state->io_lock);
    enqueue(state, bp);
    return false;
}

bool dk_strategy_pending(dk_state* state)
{
    if (!(state->flags & DKST_INITIALISED))
        return false;
    spin_guard held(state->io_lock);
    return bufq_peek(state->queue);
}

// Hands requests to the driver until the queue is empty or the driver is full. io_lock is held.
static void run_queue(dk_state* state)
{
    // A deferred buffer was taken from the queue earlier, so it goes before the rest. The exchange
    // empties the slot, so that the buffer is not handed out twice.
    while (buf* bp = state->deferred ? std::exchange(state->deferred, nullptr) : bufq_get(state->queue)) {
        // Counted before the driver is called, because the request may finish, and dk_done() call
        // disk_unbusy(), before diskstart() returns.
        disk_busy(&state->disk);
        int error;
        {
            // dk_done() takes io_lock itself, so the lock must be free both for the driver and for
            // the failure path below. It is taken again when this block is left, by the continue
            // as well.
            mutex_released unlocked(state->io_lock);
            error = state->disk.driver->diskstart(state->dev, bp);
            // Any other error is final. The buffer goes through dk_done() like an accepted one,
            // which also balances disk_busy(). EAGAIN and ENOMEM mean that the driver cannot take
            // it now.
            if (error && error != EAGAIN && error != ENOMEM) {
                bp->b_error = error;
                bp->b_resid = bp->b_bcount;
                dk_done(state, bp);
                continue;
            }
        }
        if (error) {
            state->deferred = bp;
            // Takes back disk_busy() with no bytes moved and counts the request as waiting again.
            disk_unbusy(&state->disk, 0, bp->b_flags & B_READ);
            disk_wait(&state->disk);
            return;
        }
    }
}

void dk_start(dk_state* state, buf* bp)
{
    constexpr int RUNNING = 1, RUN_AGAIN = 2;

    if (!(state->flags & DKST_INITIALISED))
        return;
    spin_guard held(state->io_lock);
    if (bp)
        enqueue(state, bp);
    // Someone else is in run_queue(), perhaps with the lock released around diskstart(). Leaving a
    // note for them keeps diskstart() from running twice at once.
    if (state->busy) {
        state->busy = RUN_AGAIN;
        return;
    }
    // If busy is still 1 after a pass, it drops to 0 and the loop ends. If another call set it to
    // 2 meanwhile, it drops to 1 and the queue is run once more. Several such calls add up to one
    // more pass.
    for (state->busy = RUNNING; state->busy; state->busy--)
        run_queue(state);
}

void dk_done(dk_state* state, buf* bp)
{
    if (bp->b_error) {
        diskerr(bp, device_cfdriver(state->dev)->name, "error", DISKERR_PRINTF, 0, state->disk.label);
        printf("\n");
    }
    {
        spin_guard held(state->io_lock);
        // Only the bytes really moved are counted; a request that diskstart() refused has a
        // residue equal to its count, which gives 0.
        disk_unbusy(&state->disk, bp->b_bcount - bp->b_resid, bp->b_flags & B_READ);
        if (!(state->flags & DKST_NO_ENTROPY))
            rnd_add_uint32(&state->entropy, bp->b_rawblkno);
    }
    // Comes last, outside the lock: after this the buffer belongs to its owner again and must not
    // be read.
    biodone(bp);
}

void dk_drain(dk_state* state)
{
    spin_guard held(state->io_lock);
    // The deferred buffer is no longer in the queue, so bufq_drain() would miss it.
    if (buf* bp = std::exchange(state->deferred, nullptr))
        biofail(bp, EIO);
    bufq_drain(state->queue);
}

int dk_discard(dk_state* state, dev_t dev, off_t position, off_t length)
{
    const uint32_t sector_size = state->disk.geometry.sector_size;
    if (!(state->flags & DKST_INITIALISED))
        return ENXIO;
    if (!sector_size || position % sector_size || length % sector_size)
        return EINVAL;

    while (length > 0) {
        buf piece = {};
        piece.b_dev = dev;
        piece.b_blkno = btodb(position);
        // The count must fit in 31 bits and stay a whole number of sectors: with 512-byte sectors
        // a piece is at most 2147483136 bytes.
        piece.b_bcount = min<off_t>(length, rounddown<uint32_t>(INT32_MAX, sector_size));
        // A piece that starts exactly at the end leaves b_error at 0, so a range running past the
        // end is cut there and still succeeds.
        if (!dk_translate(state, &piece))
            return piece.b_error;
        TRY(state->disk.driver->discard(state->dev, piece.b_rawblkno * sector_size, piece.b_bcount));
        // Advances by what is left in b_bcount, since dk_translate() may have shortened the piece.
        position += piece.b_bcount;
        length -= piece.b_bcount;
    }
    return 0;
}

// Dumps

// A label's entries count in the disk's own sectors, whatever sector size the label names: transfers are
// checked and placed that way, and so the swap area must be measured.
static int swap_size(const dk_state* state, unsigned number)
{
    const disk_partition& partition = state->disk.label->partitions[number];
    if (partition.fstype != FSTYPE_SWAP)
        return -1;
    return min<uint64_t>(uint64_t{partition.size} << state->disk.block_shift, INT32_MAX);
}

int dk_size(dk_state* state, dev_t dev)
{
    const dkdriver* driver = state->disk.driver;
    if (!(state->flags & DKST_INITIALISED))
        return -1;
    if (state->disk.open_mask & bit(disk_part(dev)))
        return swap_size(state, disk_part(dev));

    // The label may not be loaded while the partition is closed, so it is opened for the
    // measurement.
    if (driver->open(dev, 0, S_IFBLK, curlwp))
        return -1;
    const int size = swap_size(state, disk_part(dev));
    return driver->close(dev, 0, S_IFBLK, curlwp) ? -1 : size;
}

// Turns a range within a partition into one on the disk, if a dump may go there.
static int locate_dump(const disk* dk, unsigned number, daddr_t* sector, int count)
{
    const disk_partition& partition = dk->label->partitions[number];
    const bool raw = number == DISK_RAW_PARTITION;
    // The raw partition takes a dump only if its entry is marked unused and the disk has wedges;
    // any other partition must be swap.
    if (raw ? partition.fstype != FSTYPE_UNUSED || !dk->wedge_count : partition.fstype != FSTYPE_SWAP)
        return ENXIO;
    if (*sector < 0 || uint64_t(*sector + count) > (raw ? dk->geometry.total_sectors : partition.size))
        return EINVAL;
    if (!raw)
        *sector += partition.offset;
    return 0;
}

// In the disk's own sectors, as the label's entries and the driver's counts are, whatever the label names.
static int write_dump(dk_state* state, dev_t dev, daddr_t block, char* address, size_t size)
{
    const dkdriver* driver = state->disk.driver;
    const uint32_t sector_size = state->disk.geometry.sector_size;
    if (!driver->dumpblocks)
        return ENXIO;
    if (!sector_size || size % sector_size)
        return EFAULT;

    daddr_t sector;
    if (block < 0 || !block_to_sector(block, sector_size, &sector))
        return EINVAL;
    int left = size / sector_size;
    TRY(locate_dump(&state->disk, disk_part(dev), &sector, left));

    int largest = MAXPHYS;
    if (driver->iosize)
        driver->iosize(state->dev, &largest);
    while (left > 0) {
        // With a limit of 65536 bytes and 512-byte sectors, 300 sectors go out as 128, 128 and 44.
        const int count = min<int>(left, howmany<uint32_t>(largest, sector_size));
        TRY(driver->dumpblocks(state->dev, address, sector, count));
        address += count * sector_size;
        sector += count;
        left -= count;
    }
    return 0;
}

int dk_dump(dk_state* state, dev_t dev, daddr_t block, void* address, size_t size, int flags)
{
    static bool dk_dumping; // still set when a dump itself has crashed

    constexpr uint32_t ready = DKST_INITIALISED | DKST_ATTACHED;
    if ((state->flags & ready) != ready)
        return ENXIO;
    if (dk_dumping && !(flags & DK_DUMP_NESTED))
        return EFAULT;

    // A plain dump sets the mark and a nested one leaves it as it was. Restoring the old value,
    // rather than clearing it, keeps the outer dump's mark when a nested one returns.
    const bool was_dumping = std::exchange(dk_dumping, dk_dumping || !(flags & DK_DUMP_NESTED));
    const int error = write_dump(state, dev, block, static_cast<char*>(address), size);
    dk_dumping = was_dumping;
    return error;
}
