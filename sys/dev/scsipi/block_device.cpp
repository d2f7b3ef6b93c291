/*
 * Joins the shared disk code to a SCSI or ATAPI peripheral on behalf of the drivers built on it. A
 * buffer is admitted, cut to size and queued by the disk code, which hands it to
 * scsipi_block_diskstart(); that turns it into a READ or WRITE command, and scsipi_block_done()
 * returns the result to the disk code. When a transfer can't start, the buffer waits until the
 * peripheral's start hook or the restart callout runs the queue again. The channel lock guards the
 * start of a transfer and must not be held when the queue is run.
 */
#include "dev/scsipi/block_device.h"

#include "abi/stat.h"
#include "kern/device/bufq.h"
#include "kern/device/pmf.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"

// Holds for either driver only because its private record begins with a scsipi_block_device.
static scsipi_block_device* unit_of(const scsipi_periph* periph)
{
    return device_private<scsipi_block_device>(periph->dev);
}

// Passes no new buffer, so the disk code just goes on with what is queued.
static void restart_queue(void* unit) { dk_start(&static_cast<scsipi_block_device*>(unit)->dk, nullptr); }

void scsipi_block_attach(scsipi_block_device* unit, device_t self, void* aux, const dkdriver* driver,
                         const scsipi_periph_switch* hooks, const char* queue_strategy)
{
    scsipi_periph* periph = static_cast<periph_attach_args*>(aux)->periph;
    const bool scsi = scsipi_protocol_of(periph->channel) == SCSIPI_SCSI;
    unit->periph = periph;
    // The version is looked at for SCSI only; an ATAPI drive is never counted as ancient, whatever
    // it reports.
    unit->ancient = scsi && periph->version == SCSI_VERSION_NONE;
    aprint_naive("\n");
    aprint_normal("\n");

    dk_state* dk = &unit->dk;
    dk_init(dk, self, scsi ? DISKTYPE_SCSI : DISKTYPE_ATAPI);
    disk_init(&dk->disk, dk->name, driver);
    disk_attach(&dk->disk);
    bufq_alloc(&dk->queue, queue_strategy, BUFQ_KEY_RAWBLOCK);
    dk_attach(dk);
    callout_init(&unit->restart, CALLOUT_MPSAFE);
    callout_setfunc(&unit->restart, restart_queue, unit);
    // Claimed last, because the hooks lead to the queue, the disk state and the callout, which
    // must all be ready by then.
    scsipi_periph_claim(periph, self, hooks, true);
}

int scsipi_block_detach(scsipi_block_device* unit, int flags, const bdevsw* block, const cdevsw* character)
{
    // Revoking the nodes closes them, so the last close needs no call from here.
    dk_state* dk = &unit->dk;
    // The one step that can refuse. It comes first, so a refused detach leaves the unit whole.
    TRY(disk_begindetach(&dk->disk, nullptr, dk->dev, flags));
    dkwedge_delall(&dk->disk);
    dk_drain(dk);
    scsipi_periph_revoke(unit->periph, block, character, DISK_NPARTITIONS);
    // Waits for a callout that is already running. It has to finish before the queue it would run
    // is freed below.
    callout_halt(&unit->restart, nullptr);

    dk_detach(dk);
    bufq_free(dk->queue);
    disk_detach(&dk->disk);
    disk_destroy(&dk->disk);
    callout_destroy(&unit->restart);
    pmf_device_deregister(dk->dev);
    return 0;
}

// Open and close

static bool is_raw_node(dev_t dev, int mode)
{
    return disk_part(dev) == DISK_RAW_PARTITION && mode == S_IFCHR;
}

int scsipi_block_open(scsipi_block_device* unit, dev_t dev, int flags, int mode, lwp* l)
{
    // Before the peripheral is marked open, a missing medium is no reason to refuse here, as the
    // flag may not have been set yet.
    if ((unit->periph->flags & PF_OPEN) && !unit->has_medium() && !is_raw_node(dev, mode))
        return EIO;
    return dk_open(&unit->dk, dev, flags, mode, l);
}

int scsipi_block_silence(dev_t dev, int flags, int mode)
{
    return is_raw_node(dev, mode) || (flags & FSILENT) ? XF_SILENT : 0;
}

int scsipi_block_spin_up(scsipi_block_device* unit, int test_flags, int start_flags)
{
    const int error =
        scsipi_test_unit_ready(unit->periph, XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_MEDIA_CHANGE | test_flags);
    // Only EIO leads to a start command. Success and every other error go straight back to the
    // caller.
    if (error != EIO)
        return error;
    const int start_error = scsipi_start(unit->periph, SCSI_UNIT_START, start_flags);
    // A unit that rejects the start command is reported as not ready, not as an invalid request by
    // the caller.
    return start_error == EINVAL ? EIO : start_error;
}

// Pending transfers finish first, and the adapter is let go last because the unlocking command
// still needs it. The result of that command is dropped, since a close has to go through
// regardless.
void scsipi_block_release(scsipi_block_device* unit)
{
    scsipi_wait_drain(unit->periph);
    if (unit->is_removable())
        (void)scsipi_prevent(unit->periph, SCSI_ALLOW_REMOVAL,
                             XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_NOT_READY | XF_SILENT);
    scsipi_close_exclusive(unit->periph);
}

// Transfers

bool scsipi_block_admit(scsipi_block_device* unit, buf* bp)
{
    if (likely(unit && unit->has_medium() && device_is_active(unit->dk.dev)))
        return true;
    // The buffer is finished here, so after false the caller must not queue it or touch it. An
    // open peripheral gives EIO; a missing unit or one that isn't open gives ENODEV.
    biofail(bp, unit && (unit->periph->flags & PF_OPEN) ? EIO : ENODEV);
    return false;
}

void scsipi_block_minphys(scsipi_block_device* unit, buf* bp)
{
    // With 512-byte sectors the limit is 255 * 512 = 130560 bytes. An unknown sector size of 0 is
    // passed over, as it would cut the transfer to nothing. The adapter may shorten it further.
    if (unit->ancient && unit->has_medium() && unit->dk.disk.geometry.sector_size)
        bp->b_bcount = min<int>(bp->b_bcount, SCSI_BLOCK6_MAX_COUNT * unit->dk.disk.geometry.sector_size);
    scsipi_adapter_minphys(unit->periph->channel, bp);
}

// The shortest command that can say it.
static scsipi_block_command make_command(bool read, uint64_t block, uint32_t count, uint8_t flags, int quirks)
{
    // The six-byte command has no place for flags, so a read of 8 blocks at block 100 fits it,
    // while the same read with a flag set takes the ten-byte one.
    if (block <= SCSI_BLOCK6_MAX_BLOCK && count <= SCSI_BLOCK6_MAX_COUNT && !flags &&
        !(quirks & QUIRK_ONLY_BIG_COMMANDS))
        return {{.six = {read ? SCSI_READ_6 : SCSI_WRITE_6, block, uint8_t(count)}}, sizeof(scsi_block6)};
    if (block <= UINT32_MAX)
        return {{.ten = {read ? SCSI_READ_10 : SCSI_WRITE_10, flags, block, 0, count}}, sizeof(scsi_block10)};
    // Block 4294967296 is the first that 32 bits can't address.
    return {{.sixteen = {read ? SCSI_READ_16 : SCSI_WRITE_16, flags, block, count}}, sizeof(scsi_block16)};
}

int scsipi_block_diskstart(scsipi_block_device* unit, buf* bp, uint8_t rw_flags, int timeout)
{
    scsipi_periph* periph = unit->periph;
    // Held from the checks through the execution, so the peripheral's state can't change in
    // between.
    spin_guard held(channel_lock(periph));
    if (!scsipi_may_start(periph))
        return EAGAIN;
    // Checked again although the buffer was admitted: the medium may have gone while it was
    // queued.
    if (!unit->has_medium())
        return EIO;

    // Rounds up to whole sectors: 1000 bytes at 512 a sector make 2.
    const uint32_t count = howmany<uint32_t>(bp->b_bcount, unit->dk.disk.geometry.sector_size);
    const scsipi_block_command command =
        make_command(bp->b_flags & B_READ, bp->b_rawblkno, count, rw_flags, periph->quirks);
    // The callout goes along so that a shortage of memory, answered here with EAGAIN, gets the
    // queue run again later.
    scsipi_xfer* xs = scsipi_prepare_buffer(periph, bp, &command, command.length, {timeout}, &unit->restart);
    return xs ? scsipi_execute_xs(xs) : EAGAIN;
}

void scsipi_block_start(scsipi_periph* periph)
{
    // This hook is entered with the channel lock held, but running the queue ends in
    // scsipi_block_diskstart(), which takes the same lock and would deadlock. The lock is taken
    // again on return.
    mutex_released unlocked(channel_lock(periph));
    restart_queue(unit_of(periph));
}

// A transfer that the device ends short without an error leaves the tail of a read's buffer as it was, and
// the tail of a write's on the disk. Only a raw transfer reports what went; a block of the buffer cache is
// read or written whole, or not at all.
void scsipi_block_done(scsipi_xfer* xs, int error)
{
    buf* bp = xs->bp;
    if (!bp)
        return;
    if (!error && xs->resid > 0 && !(bp->b_flags & B_RAW)) {
        scsipi_printf(xs->periph, "%s ended %d of %d bytes short\n", bp->b_flags & B_READ ? "read" : "write",
                      xs->resid, xs->data_length);
        error = EIO;
    }
    bp->b_error = error;
    // An error counts the whole buffer as not transferred. For 4096 bytes ending 1024 short, a raw
    // transfer reports a residue of 1024 and no error, while a cached block gets EIO and 4096.
    bp->b_resid = error ? bp->b_bcount : xs->resid;
    dk_done(&unit_of(xs->periph)->dk, bp);
}

// Control

int scsipi_block_prepare_eject(scsipi_block_device* unit, dev_t dev)
{
    const disk& dk = unit->dk.disk;
    // The first test finds other open partitions: with partitions 0 and 3 open and the caller on
    // 3, mask 1001 leaves 0001, so busy. The second finds a partition open through both its block
    // and its character node, which the combined mask shows as one.
    if ((dk.open_mask & ~bit(disk_part(dev))) || (dk.block_open_mask & dk.char_open_mask))
        return EBUSY;
    return scsipi_prevent(unit->periph, SCSI_ALLOW_REMOVAL, XF_IGNORE_NOT_READY);
}

int scsipi_block_ioctl(scsipi_block_device* unit, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const int error = dk_ioctl(&unit->dk, dev, cmd, data, flags, l);
    // ENOTTY means the disk code doesn't know the request. Any other result, success included, is
    // final.
    return error == ENOTTY ? scsipi_do_ioctl(unit->periph, dev, cmd, data, flags, l) : error;
}
