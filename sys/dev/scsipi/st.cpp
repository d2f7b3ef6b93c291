// The tape driver: its nodes, and reading and writing.
#include "dev/scsipi/st.h"

#include "kern/device/bufq.h"
#include "kern/device/iostat.h"
#include "kern/device/physio.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"

// Opens a tape for one user at a time, moves its data and closes the written file with marks.
// Opening tests the drive and mounts the tape if needed; physio then passes pieces to ststrategy,
// which checks and queues them, ststart turns them into commands, and stdone records what moved.
// What an earlier command found out, such as a file mark, waits in st->pending until a later
// request is answered with it. The flag written, set by stdone, tells stclose whether marks are
// due. The queue is worked under the channel lock.
extern cfdriver st_cd;

static int stunit(dev_t dev) { return minor(dev) / TAPE_MINORS; }
static st_drive* drive_of(dev_t dev) { return device_lookup_private<st_drive>(&st_cd, stunit(dev)); }

// Open and close

static void report_lost_session(st_drive* st)
{
    // Clearing both flags below makes the driver forget that data was written, so a later close
    // does not add marks on that account.
    aprint_error_dev(st->dev(), "mount error (sense key=%d) - terminating mount session\n", st->sense_key);
    if (!st->written || st->sense_key != SKEY_UNIT_ATTENTION)
        return;
    // This may be another tape, or the start of the same: no place for closing marks.
    st->written = st->mark_written = false;
    aprint_error_dev(st->dev(), "CAUTION: file marks/data may be missing - ASC = 0x%02x, ASCQ = 0x%02x\n",
                     st->sense_reason >> 8, st->sense_reason & 0xff);
}

static int prepare_tape(st_drive* st, dev_t dev)
{
    // Under a mounted tape, news of a change must not be passed over.
    const bool control = st_close_action(dev) == TAPE_CONTROL;
    // Cleared so that the sense key examined below can come from this test and not from an earlier
    // command.
    st->sense_key = st->sense_reason = st->sense_info = 0;
    const int error =
        scsipi_test_unit_ready(st->periph, st->mounted && !control ? 0 : XF_IGNORE_MEDIA_CHANGE | XF_SILENT);

    // The control node opens without a usable tape, when the drive has given a reason other than a
    // unit attention. An error without a sense key still fails, as it says nothing about the tape.
    const bool without_tape =
        control && st->sense_key != SKEY_NO_SENSE && st->sense_key != SKEY_UNIT_ATTENTION;
    if (error && !without_tape) {
        if (!control)
            report_lost_session(st);
        return error;
    }
    st->in_use = true;
    if (without_tape)
        return 0;

    // Another mode than the last one, or a lost medium, ends the old session, so that the mount
    // below starts afresh with the settings of this node. Otherwise a tape left mounted by a close
    // that did not rewind is taken up as it is.
    if (st_mode_of(dev) != st->last_mode || !st->has_medium())
        st_unmount(st, false);
    if (!st->mounted)
        TRY(st_mount(st, st_mode_of(dev)));
    st_lock_door(st, SCSI_PREVENT_REMOVAL);
    return 0;
}

static void release(st_drive* st)
{
    st->in_use = false;
    scsipi_close_exclusive(st->periph);
}

static int stopen(dev_t dev, int, int, lwp*)
{
    st_drive* st = drive_of(dev);
    if (!st->ops)
        return ENXIO; // its front end gave up
    TRY(scsipi_open_exclusive(st->periph, true));
    const int error = prepare_tape(st, dev);
    if (error) {
        // Unmounting comes while the open is still exclusive; release lets others in.
        st_unmount(st, false);
        release(st);
    }
    return error;
}

static int stclose(dev_t dev, int flags, int, lwp*)
{
    st_drive* st = drive_of(dev);
    // Transfers under way must end first, because stdone sets the written flag that the next line
    // reads.
    scsipi_wait_drain(st->periph);
    // Marks are due if the node was open for writing and the last transfer was a write. A read
    // after the last write means that none are added here.
    const bool ends_file = (flags & FWRITE) && st->written;
    int error = ends_file ? st_write_closing_marks(st, 0) : 0;
    st_lock_door(st, SCSI_ALLOW_REMOVAL);

    const tape_close_action action = st_close_action(dev);
    // Staying in place on a drive that ends its data with two marks, the tape stands behind both.
    // Going back over one leaves it between them, where the next file starts. After a failure to
    // write the marks the tape is not moved.
    if (action == TAPE_EJECTS || action == TAPE_REWINDS || !st->has_medium())
        st_unmount(st, action == TAPE_EJECTS);
    else if (!error && ends_file && st->two_marks_end_data)
        error = st_space(st, -1, SPACE_FILE_MARKS, 0); // the next file takes the second mark's place

    release(st);
    return error;
}

// Transfers

scsi_stream6 st_transfer_command(const st_drive* st, bool read, uint32_t length)
{
    // With fixed blocks the command counts blocks: 10240 bytes at 512 to the block are 20. With a
    // block size of 0 it counts bytes, and the whole request is one block.
    constexpr uint8_t FIXED_BLOCKS = 0x01;
    return {read ? SCSI_READ_6 : SCSI_WRITE_6, st->block_size ? FIXED_BLOCKS : uint8_t{0},
            st->block_size ? length / st->block_size : length};
}

// Returns whether the request is answered by what is known already, with nothing moved and that error.
static bool answer_at_once(st_drive* st, int* error)
{
    st_pending& pending = st->pending;
    *error = 0;
    if (!st->mounted || !st->has_medium()) {
        *error = EIO;
        return true;
    }
    // Taken out of pending as it is reported, so a program sees the mark once, as a transfer of
    // nothing without an error. The other two conditions stay for the next request.
    if (st->block_size && std::exchange(pending.file_mark, false))
        return true;
    // A pending error and a pending end of medium are used up together, as one EIO. The end of
    // medium alone gives a transfer of nothing.
    if (std::exchange(pending.error, false))
        *error = EIO;
    return std::exchange(pending.end_of_medium, false) || *error;
}

static void ststart(scsipi_periph* periph)
{
    auto* st = device_private<st_drive>(periph->dev);
    for (buf* bp; (bp = bufq_peek(st->queue)) && scsipi_may_start(periph);) {
        // Tested again for each request, since the answer to one may use up the condition and let
        // the next go to the drive.
        if (int error; answer_at_once(st, &error)) {
            biofail(bufq_get(st->queue), error);
            continue;
        }

        const bool read = bp->b_flags & B_READ;
        const scsi_stream6 command = st_transfer_command(st, read, bp->b_bcount);
        scsipi_xfer* xs = scsipi_prepare_buffer(periph, bp, &command, sizeof(command),
                                                {.timeout = ST_TRANSFER_TIMEOUT, .retries = 0}, &st->restart);
        // The request is still at the head of the queue, and strestart can take it up later.
        if (!xs)
            return;
        bufq_get(st->queue);
        // A write puts data behind the marks, so they no longer count as written; a read leaves
        // the flag as it was.
        st->mark_written &= read;
        // Cleared before the command starts, so that if it is set when stdone runs, the position
        // has been settled for this very transfer.
        st->position_updated = false;
        iostat_busy(st->stats);
        if (const int error = scsipi_execute_xs(xs)) {
            // stdone balances the busy count of a transfer that started; here it is done by hand,
            // with no bytes moved.
            iostat_unbusy(st->stats, 0, read);
            biofail(bp, error);
        }
    }
}

static void strestart(void* argument)
{
    scsipi_periph* periph = static_cast<st_drive*>(argument)->periph;
    spin_guard held(channel_lock(periph));
    ststart(periph);
}

static void stdone(scsipi_xfer* xs, int error)
{
    buf* bp = xs->bp;
    // Commands without a buffer, which moved nothing for a read or write, change neither the
    // position nor the statistics.
    if (!bp)
        return;
    auto* st = device_private<st_drive>(xs->periph->dev);
    const bool read = bp->b_flags & B_READ;
    bp->b_error = error;
    // The remainder is capped at the length of the request, so that moved cannot turn negative.
    bp->b_resid = min<unsigned>(xs->resid, bp->b_bcount);
    const int moved = bp->b_bcount - bp->b_resid;

    st->written = !read;
    // An error that left the position unsettled makes it unknown. A good transfer advances a known
    // one: 10240 bytes in blocks of 512 add 20, and a block of variable length adds 1.
    if (!st->position_updated && error)
        st->lose_position();
    else if (!st->position_updated && st->block != ST_UNKNOWN)
        st->block += st->block_size ? moved / st->block_size : 1;

    iostat_unbusy(st->stats, moved, read);
    rnd_add_uint32(&st->entropy, bp->b_blkno);
    biodone(bp);
}

static int check_request(st_drive* st, const buf* bp)
{
    const uint32_t length = bp->b_bcount;
    if (bp->b_blkno < 0)
        return EINVAL;
    // At 512 bytes to the block 1024 passes and 1000 is refused. This lets st_transfer_command
    // divide without a remainder.
    if (st->block_size && length % st->block_size) {
        aprint_error_dev(st->dev(), "bad request, must be multiple of %d\n", st->block_size);
        return EIO;
    }
    // A maximum of 0 means that there is no upper limit.
    if (!st->block_size &&
        (length < st->min_block_size || (st->max_block_size && length > st->max_block_size))) {
        aprint_error_dev(st->dev(), "bad request, must be between %d and %d\n", st->min_block_size,
                         st->max_block_size);
        return EIO;
    }

    // The drive has passed a mark that the program has not come to: the writing belongs in front of it.
    if (!(bp->b_flags & B_READ) && st->pending.file_mark && st_space(st, 0, SPACE_FILE_MARKS, 0))
        return EIO;
    return 0;
}

static void ststrategy(buf* bp)
{
    st_drive* st = drive_of(bp->b_dev);
    // An empty request succeeds at once; further on it would face the smallest block size or
    // become a command for no blocks.
    if (!bp->b_bcount)
        return biofail(bp, 0);
    // The check may send a spacing command of its own, so it is done before the spin lock is
    // taken.
    if (const int error = check_request(st, bp))
        return biofail(bp, error);

    spin_guard held(channel_lock(st->periph));
    bufq_put(st->queue, bp);
    ststart(st->periph);
}

static int stread(dev_t dev, uio* io, int)
{
    // physio may split a long request, and ststrategy then checks the length of each piece by
    // itself.
    return physio(ststrategy, nullptr, dev, B_READ, drive_of(dev)->periph->channel->adapter->minphys, io);
}

static int stwrite(dev_t dev, uio* io, int)
{
    return physio(ststrategy, nullptr, dev, B_WRITE, drive_of(dev)->periph->channel->adapter->minphys, io);
}

static int stioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    st_drive* st = drive_of(dev);
    const int error = st_control(st, dev, cmd, data);
    // EPASSON is how st_control declines a command, which then goes to the general SCSI ioctls;
    // other results are final.
    return error == EPASSON ? scsipi_do_ioctl(st->periph, dev, cmd, data, flags, l) : error;
}

extern const bdevsw st_bdevsw = {
    .open = stopen,
    .close = stclose,
    .strategy = ststrategy,
    .ioctl = stioctl,
    .dump = enxio,
    .devtounit = stunit,
    .driver = &st_cd,
    .flags = DEVSW_TYPE_TAPE | DEVSW_MPSAFE,
};

extern const cdevsw st_cdevsw = {
    .open = stopen,
    .close = stclose,
    .read = stread,
    .write = stwrite,
    .ioctl = stioctl,
    .devtounit = stunit,
    .driver = &st_cd,
    .flags = DEVSW_TYPE_TAPE | DEVSW_MPSAFE,
};

// Attach and detach

static void apply_quirks(st_drive* st, const st_quirk_pattern* entry)
{
    st->quirks = st->drive_quirks = entry->quirks;
    st->page0_size = entry->page0_size;
    for (unsigned i = 0; i < TAPE_MODES; i++) {
        const st_mode& mode = entry->modes[i];
        // The first flag is true if either the mode or the whole drive forces the block size, the
        // second if the entry names a density, where 0 stands for none.
        st->modes[i] = {mode, bool((mode.quirks | entry->quirks) & ST_QUIRK_FORCE_BLOCK_SIZE),
                        mode.density != 0};
    }
}

static void announce_tape(st_drive* st, bool quirky)
{
    constexpr int flags = XF_DISCOVERY | XF_SILENT | XF_IGNORE_MEDIA_CHANGE;
    // The mode is asked for once the drive says it is ready. If either step fails, the drive is
    // announced as empty and the fields printed below are not used.
    const bool loaded = scsipi_test_unit_ready(st->periph, flags) == 0 && st->ops->mode_sense(st, flags) == 0;

    aprint_normal_dev(st->dev(), "%s", quirky ? "quirks apply, " : "");
    if (!loaded)
        return aprint_normal("drive empty\n");
    aprint_normal("density code %d, ", st->medium_density);
    if (st->medium_block_size)
        aprint_normal("%d-byte", st->medium_block_size);
    else
        aprint_normal("variable");
    aprint_normal(" blocks, write-%s\n", st->write_protected ? "protected" : "enabled");
}

void stattach(device_t self, void* aux, const st_bus_ops* ops)
{
    static constexpr scsipi_periph_switch st_switch = {st_interpret_sense, ststart, stdone};

    auto* st = device_private<st_drive>(self);
    const auto* args = static_cast<periph_attach_args*>(aux);
    st->periph = args->periph;
    st->ops = ops;
    // Everything that ststart, strestart and stdone use is set up before the claim, which hands
    // these functions out.
    bufq_alloc(&st->queue, "fcfs", 0);
    callout_init(&st->restart, CALLOUT_MPSAFE);
    callout_setfunc(&st->restart, strestart, st);
    st->stats = iostat_alloc(IOSTAT_TAPE, st, device_xname(self));
    rnd_attach_source(&st->entropy, device_xname(self), RND_TYPE_TAPE, RNDSRC_DEFAULT);
    scsipi_periph_claim(st->periph, self, &st_switch);

    // Quirks are in place before announce_tape sends the first commands to the drive from here.
    const st_quirk_pattern* quirks = st_find_quirks(args->pattern);
    if (quirks)
        apply_quirks(st, quirks);
    aprint_naive("\n");
    aprint_normal("\n");
    announce_tape(st, quirks);
}

int stdetach(device_t self, int)
{
    auto* st = device_private<st_drive>(self);
    // stattach sets ops, so without it there is no queue, callout or statistics to take down.
    if (!st->ops)
        return 0; // its front end gave up
    {
        spin_guard held(channel_lock(st->periph));
        bufq_drain(st->queue);
    }
    scsipi_periph_revoke(st->periph, &st_bdevsw, &st_cdevsw, TAPE_MINORS);
    // This waits for a running strestart, which needs the channel lock and the queue: the lock
    // must be free here, and the queue must outlive the callout.
    callout_halt(&st->restart, nullptr);
    callout_destroy(&st->restart);
    bufq_free(st->queue);
    iostat_free(st->stats);
    rnd_detach_source(&st->entropy);
    return 0;
}
