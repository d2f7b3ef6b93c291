// The driver of CD, DVD and WORM drives: a disk whose medium comes and goes.
#include "dev/scsipi/cd.h"

#include "abi/scsi.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/physio.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

// Drives a removable-medium disk on top of the shared block-device layer. Opening leads to
// cd_firstopen, which spins up, locks and measures the medium; the last close flushes and releases
// it. Reads, writes and block requests meet in cdstrategy, which queues them directly or, when the
// label's sector size differs from the medium's, goes through bounce. The geometry joins the two
// halves: measure_medium sets it, and transfers depend on its sector size. An ioctl is offered to
// the medium, audio and MMC handlers in turn, then to the common one.
extern cfdriver cd_cd;
extern const bdevsw cd_bdevsw;
extern const cdevsw cd_cdevsw;

// Nominal figures for the geometry and the label; they are not measured from the medium.
static constexpr uint32_t SECTORS_PER_TRACK = 100, RPM = 300;

// Null when the unit has no drive. cdopen and cdioctl test for that; the other callers work on a
// unit that is already open.
static cd_drive* drive_of(dev_t dev) { return device_lookup_private<cd_drive>(&cd_cd, disk_unit(dev)); }

// Commands

scsipi_mode_page cd_mode_page(cd_drive* cd)
{
    return {cd->periph, bool(cd->periph->quirks & QUIRK_ONLY_BIG_COMMANDS), CD_MODE_PATIENCE};
}

int cd_flush(cd_drive* cd, int flags)
{
    // A block address and count of zero cover the whole medium. A drive that does not know the
    // command rejects it as an illegal request, which is not treated as a failure.
    return scsipi_issue(cd->periph, scsi_block10{SCSI_SYNCHRONIZE_CACHE}, CD_PATIENCE,
                        flags | XF_IGNORE_ILLEGAL_REQUEST);
}

int cd_read_disc_information(scsipi_periph* periph, disc_information* reply)
{
    const scsi_command10 command = {.opcode = SCSI_READ_DISC_INFORMATION, .length = sizeof(*reply)};
    // Silent because a drive may lack this command; read_cd_capacity then keeps the plain
    // capacity.
    return scsipi_fetch(periph, command, reply, CD_PATIENCE, XF_SILENT);
}

int cd_read_track_information(scsipi_periph* periph, uint16_t track, track_information* reply)
{
    constexpr uint8_t BY_TRACK_NUMBER = 1;
    // With this address type the command's block-address field carries the track number.
    const scsi_block10 command = {SCSI_READ_TRACK_INFORMATION, BY_TRACK_NUMBER, track, 0, sizeof(*reply)};
    return scsipi_fetch(periph, command, reply, CD_PATIENCE, XF_SILENT);
}

// The size of the medium

int read_cd_capacity(scsipi_periph* periph, uint32_t* block_size, uint32_t* last_block)
{
    constexpr uint32_t LARGEST_BLOCK = 16384, FEWEST_BLOCKS = 100, BLANK_DISC_BLOCKS = 400'000;

    scsi_capacity10 capacity;
    // Neither output is written until the command has succeeded, so a caller may use them only
    // after a result of 0.
    TRY(scsipi_fetch(periph, scsi_command10{SCSI_READ_CAPACITY_10}, &capacity, CD_PATIENCE));
    *last_block = capacity.last_block;
    *block_size = capacity.block_size;
    // Sizes that are zero or not a multiple of DEV_BSIZE cannot be expressed in disk blocks: 2352
    // leaves a remainder of 304 and becomes 2048.
    if (!*block_size || *block_size % DEV_BSIZE)
        *block_size = CD_BLOCK_SIZE;
    // A size of exactly 16384 is kept. The exchange stores 2048 and hands the old value to the
    // message.
    if (*block_size > LARGEST_BLOCK)
        printf("read_cd_capacity: extra large block size %u found - limiting to 2kByte\n",
               std::exchange(*block_size, CD_BLOCK_SIZE));

    // For a recordable disc the capacity covers only what has been written; its last track reaches to the
    // end.
    disc_information disc;
    track_information track;
    // The order matters: the disc information supplies the number of the last track, which the
    // second command needs. A track starting at 300000 with 50000 blocks gives a last block of
    // 349999. An end below 100 blocks is taken as implausible and ignored.
    if (cd_read_disc_information(periph, &disc) == 0 &&
        cd_read_track_information(periph, disc.last_track(), &track) == 0 &&
        track.start + track.size >= FEWEST_BLOCKS)
        *last_block = track.start + track.size - 1;
    // A disc that reports next to nothing is given the size of a blank one, last block 399999.
    if (*last_block < FEWEST_BLOCKS)
        *last_block = BLANK_DISC_BLOCKS - 1;
    return 0;
}

// Returns whether the drive now has blocks of the usual size.
static bool cd_setblksize(cd_drive* cd)
{
    scsipi_mode_page mode = cd_mode_page(cd);
    // Page 0 with room for a descriptor only: the block size is in the descriptor, and no page is
    // wanted.
    if (mode.sense(0, 0, sizeof(scsi_block_descriptor)))
        return false;
    scsi_block_descriptor* descriptor = mode.descriptor();
    // In both cases nothing is sent to the drive, and the false result makes measure_medium keep
    // its first reading.
    if (!descriptor || descriptor->block_size == CD_BLOCK_SIZE) {
        printf("cd_setblksize: trying to change bsize, but %s\n",
               descriptor ? "blk_desc is correct" : "no blk_desc");
        return false;
    }
    // Only this field changes; the rest of the descriptor goes back as the drive reported it.
    descriptor->block_size = CD_BLOCK_SIZE;
    return mode.select(MODE_SELECT_PAGE_FORMAT, sizeof(*descriptor)) == 0;
}

static void set_geometry(cd_drive* cd, uint64_t blocks, uint32_t block_size)
{
    // The new geometry is stored first, then passed on to the disk layer.
    cd->dk.disk.geometry = {blocks, block_size, SECTORS_PER_TRACK, 1};
    disk_set_info(cd->dk.dev, &cd->dk.disk, nullptr);
}

static void measure_medium(cd_drive* cd)
{
    // Such a drive is never asked for its capacity and counts as one block.
    if (cd->periph->quirks & QUIRK_NO_CAPACITY)
        return set_geometry(cd, 1, CD_BLOCK_SIZE);

    uint32_t block_size, last_block;
    // A medium that cannot be measured gets zero blocks, but still a valid block size, because
    // bounce and read_next_blocks divide by it.
    if (read_cd_capacity(cd->periph, &block_size, &last_block))
        return set_geometry(cd, 0, CD_BLOCK_SIZE);
    // The capacity counts blocks, so after a change of block size it has to be read again.
    if (block_size != CD_BLOCK_SIZE && cd_setblksize(cd) &&
        read_cd_capacity(cd->periph, &block_size, &last_block))
        block_size = CD_BLOCK_SIZE;
    // Widened before the addition, so that a last block of 0xffffffff does not wrap to a size of
    // 0.
    set_geometry(cd, uint64_t{last_block} + 1, block_size);
}

// Transfers

static void cdminphys(buf* bp) { scsipi_block_minphys(drive_of(bp->b_dev), bp); }

namespace {

// A read under a label whose sectors are not the medium's. Whole blocks pass through memory of our own.
struct bounced_read {
    cd_drive* cd;
    // The caller's buffer. It is completed exactly once, after the last piece or the first
    // failure.
    buf* request;
    off_t position; // on the medium, of the next byte wanted
    // Bytes already copied into the request; advances together with position.
    int done;
    // Holds whole blocks of the medium and is used again for each piece.
    kmem_buffer memory;
};

} // namespace

// Declared ahead because the two functions call each other: a finished piece starts the next until
// the request is full.
static void cd_bounce_buffer_done(buf* piece);

static void read_next_blocks(buf* piece)
{
    const auto* read = static_cast<bounced_read*>(piece->b_ownerdata);
    const uint32_t block_size = read->cd->dk.disk.geometry.sector_size;
    // The drive reads whole blocks only, so a piece starts at the block boundary before the wanted
    // byte. With 2048-byte blocks, position 5120 and 2048 bytes to go, 1024 are skipped and the
    // piece covers 4096 bytes from 4096.
    const uint32_t skipped = read->position % block_size;

    piece->b_blkno = btodb(read->position - skipped);
    piece->b_bcount = min<size_t>(
        roundup<uint32_t>(skipped + read->request->b_bcount - read->done, block_size), read->memory.size());
    // One buf serves all the pieces, so its state and completion function are set anew each time.
    piece->b_dstate = 0;
    piece->b_iodone = cd_bounce_buffer_done;
    // Goes to the disk layer and not to cdstrategy, which would bounce the piece again.
    dk_strategy(&read->cd->dk, piece);
}

static void cd_bounce_buffer_done(buf* piece)
{
    auto* read = static_cast<bounced_read*>(piece->b_ownerdata);
    buf* request = read->request;
    // Recovers the skipped bytes from the piece's start; position has not moved since it was
    // queued.
    const int skipped = read->position - dbtob(piece->b_blkno);
    // Counts only bytes that arrived after the skipped part, and no more than the request lacks.
    // In the example above, 4096 - 0 - 1024 leaves 3072, cut to 2048.
    const int count = min(piece->b_bcount - piece->b_resid - skipped, request->b_bcount - read->done);
    request->b_error = piece->b_error;
    // A piece that brought nothing new ends the request here; otherwise the same read would be
    // repeated without end.
    if (!piece->b_error && count > 0) {
        memcpy(buf_bytes(request) + read->done, buf_bytes(piece) + skipped, count);
        read->position += count;
        read->done += count;
        if (read->done < request->b_bcount)
            return read_next_blocks(piece);
    }

    // After an error the whole request counts as not transferred, even if earlier pieces were
    // copied.
    request->b_resid = request->b_bcount - (request->b_error ? 0 : read->done);
    // The record is deleted before biodone, which is why the request was put in a local variable.
    // After biodone the request is no longer ours to touch.
    putiobuf(piece);
    kmem_delete(read);
    biodone(request);
}

// The label's partitions count in its own sectors, so they are applied here and the pieces go to the raw one.
static void bounce(cd_drive* cd, buf* bp)
{
    const disk& dk = cd->dk.disk;
    const bool raw = disk_part(bp->b_dev) == DISK_RAW_PARTITION;
    const disk_partition& partition = dk.label->partitions[disk_part(bp->b_dev)];
    // In bytes, since the two cases count in different sectors: the raw partition in the medium's,
    // the others in the label's.
    const uint64_t size = raw ? dk.geometry.total_sectors * dk.geometry.sector_size
                              : uint64_t{partition.size} * dk.label->sector_size;
    // Only reads are bounced. A write could cover part of a block, and nothing here merges it with
    // the rest.
    if (!(bp->b_flags & B_READ))
        return biofail(bp, EACCES);
    // The bounds check can shorten a request that runs past the end, so it comes before any size
    // is derived from b_bcount.
    if (!bp->b_bcount || bounds_check_with_mediasize(bp, DEV_BSIZE, btodb(size)) <= 0)
        return biofail(bp, bp->b_error);

    // A strategy routine may not wait for memory, so a shortage fails the request with ENOMEM.
    kmem_ptr<bounced_read> read(KM_NOSLEEP);
    buf* piece = read ? getiobuf(nullptr, false) : nullptr;
    if (!piece)
        return biofail(bp, ENOMEM);
    // The extra block is for a request that starts inside one: 2048 bytes beginning 1024 into a
    // 2048-byte block touch two blocks, so 4096 are needed.
    piece->b_bcount = roundup<uint32_t>(bp->b_bcount, dk.geometry.sector_size) + dk.geometry.sector_size;
    scsipi_block_minphys(cd, piece);
    // The limit applied just above need not be a multiple of the block size, hence the rounding
    // down. A request larger than this memory takes several pieces.
    read->memory = kmem_buffer(rounddown<uint32_t>(piece->b_bcount, dk.geometry.sector_size), KM_NOSLEEP);
    if (!read->memory) {
        // The piece has to be returned by hand; the record is freed by its own pointer.
        putiobuf(piece);
        return biofail(bp, ENOMEM);
    }

    read->cd = cd;
    read->request = bp;
    // The request's block number counts from the start of its partition, so the partition's offset
    // is added, in label sectors. A raw request already counts from the start of the medium.
    read->position = dbtob(bp->b_blkno) + (raw ? 0 : off_t{partition.offset} * dk.label->sector_size);
    // The raw partition, so that the disk layer does not add an offset a second time.
    piece->b_dev = disk_label_dev(bp->b_dev);
    // A raw request's piece may end short: what came is used, and the rest is read again.
    piece->b_flags = B_READ | (bp->b_flags & B_RAW);
    piece->b_priority = bp->b_priority;
    piece->b_data = read->memory.data();
    // From here the piece carries the record, and cd_bounce_buffer_done deletes it. This must
    // precede read_next_blocks, which finds the record through this field.
    piece->b_ownerdata = read.release();
    read_next_blocks(piece);
}

static void cdstrategy(buf* bp)
{
    cd_drive* cd = drive_of(bp->b_dev);
    if (!scsipi_block_admit(cd, bp))
        return;
    // With equal sectors the disk layer's own partition arithmetic holds, and no copy is needed.
    if (cd->dk.disk.label->sector_size == cd->dk.disk.geometry.sector_size)
        dk_strategy(&cd->dk, bp);
    else
        bounce(cd, bp);
}

static int cd_diskstart(device_t self, buf* bp)
{
    return scsipi_block_diskstart(device_private<cd_drive>(self), bp, 0, CD_PATIENCE.timeout);
}

// physio cuts the transfer to size with cdminphys and passes each part to cdstrategy, so character
// reads are bounced under the same condition as block requests.
static int cdread(dev_t dev, uio* io, int) { return physio(cdstrategy, nullptr, dev, B_READ, cdminphys, io); }

static int cdwrite(dev_t dev, uio* io, int)
{
    return physio(cdstrategy, nullptr, dev, B_WRITE, cdminphys, io);
}

static int cd_interpret_sense(scsipi_xfer* xs)
{
    constexpr int SPIN_UP_SECONDS = 5;
    const scsi_sense_data& sense = xs->sense;
    // The disc is still spinning up: the command is tried again after five seconds instead of
    // failing.
    if (sense.says(SKEY_NOT_READY, ASC_BECOMING_READY))
        return scsipi_restart_paused(xs, SPIN_UP_SECONDS * hz);
    // The drive is busy with earlier work, which may end soon, so the pause is only half a second.
    if (sense.says(SKEY_NOT_READY, ASC_OPERATION_IN_PROGRESS) ||
        sense.says(SKEY_NOT_READY, ASC_LONG_WRITE_IN_PROGRESS))
        return scsipi_restart_paused(xs, hz / 2);
    // Leaves all other sense data to the common interpretation.
    return ERR_JUSTRETURN;
}

// Open and close

static int cd_firstopen(dev_t dev, int flags, int mode, lwp*)
{
    cd_drive* cd = drive_of(dev);
    // Taken before the first command; the failing return below has to give it back.
    TRY(scsipi_adapter_addref(cd->periph->channel->adapter));
    // The disc may have been exchanged while the drive was closed. The flag is cleared only once
    // the size has been read.
    cd->medium_changed = true;

    int error = scsipi_block_spin_up(cd, XF_SILENT, scsipi_block_silence(dev, flags, mode));
    if (!error)
        error = scsipi_prevent(cd->periph, SCSI_PREVENT_REMOVAL,
                               XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_MEDIA_CHANGE);

    // The raw partition opens even so, for the sake of the requests that an empty drive takes.
    if (error && disk_part(dev) != DISK_RAW_PARTITION) {
        scsipi_adapter_delref(cd->periph->channel->adapter);
        return error;
    }
    // Measured before PF_MEDIA_LOADED is set below, so the size is in place when the medium is
    // declared present.
    if (!error && !cd->has_medium()) {
        measure_medium(cd);
        cd->medium_changed = false;
    }
    // A raw open that met an error sets PF_OPEN alone and still returns 0.
    scsipi_periph_set(cd->periph, PF_OPEN | (error ? 0 : PF_MEDIA_LOADED));
    return 0;
}

static int cd_lastclose(device_t self)
{
    auto* cd = device_private<cd_drive>(self);
    (void)cd_flush(cd, cd->medium_changed || !cd->has_medium() ? XF_SILENT : 0);
    // Follows the flush, which needs the drive still in use. The flush's result is dropped, so a
    // close does not fail because of it.
    scsipi_block_release(cd);
    return 0;
}

static int cdopen(dev_t dev, int flags, int mode, lwp* l)
{
    cd_drive* cd = drive_of(dev);
    return cd ? scsipi_block_open(cd, dev, flags, mode, l) : ENXIO;
}

static int cdclose(dev_t dev, int flags, int mode, lwp* l)
{
    return dk_close(&drive_of(dev)->dk, dev, flags, mode, l);
}

static void cd_label(device_t self, disklabel* label)
{
    auto* cd = device_private<cd_drive>(self);
    strncpy(label->type_name, "optical media", sizeof(label->type_name));
    label->rpm = RPM;
    label->flags |= DISKLABEL_REMOVABLE | (cd->has_medium() ? DISKLABEL_MULTIMEDIA : 0);

    // Stays 0 without a medium or when the read fails, since cdreadmsaddr writes its result only
    // on success.
    int32_t last_session = 0;
    if (cd->has_medium())
        (void)cdreadmsaddr(cd, &last_session);
    label->partitions[0] = {
        .size = label->total_sectors, .session_start = uint32_t(last_session), .fstype = FSTYPE_ISO9660};
    label->partitions[DISK_RAW_PARTITION] = {.size = label->total_sectors, .fstype = FSTYPE_UDF};
    // Raised if needed so that the raw partition is counted, but never lowered.
    label->partition_count = max<int>(label->partition_count, DISK_RAW_PARTITION + 1);
}

// Control

static int eject(cd_drive* cd)
{
    // Set before the command, so the known size is distrusted even if the eject fails.
    cd->medium_changed = true;
    return scsipi_start(cd->periph, SCSI_UNIT_EJECT, 0);
}

static int load_unload(cd_drive* cd, const cd_load_unload* request)
{
    const struct {
        uint8_t opcode, reserved1[3], options, reserved2[3], slot, reserved3[3];
    } command = {.opcode = SCSI_LOAD_UNLOAD_MEDIUM, .options = request->options, .slot = request->slot};
    // Moving a disc in a changer is slow, so this waits far longer than CD_PATIENCE.
    return scsipi_issue(cd->periph, command, {.timeout = 200'000});
}

static int test_ready(cd_drive* cd, int* ready)
{
    const int error = scsipi_test_unit_ready(cd->periph, XF_SILENT);
    *ready = !error;
    // These two errors are the answer "not ready", so the request succeeds with 0 stored. Other
    // errors are passed on.
    return error == ENODEV || error == EIO ? 0 : error;
}

static int medium_ioctl(cd_drive* cd, dev_t dev, ioctl_word cmd, void* data)
{
    constexpr int DEBUG_FLAGS = 0x3;
    scsipi_periph* periph = cd->periph;
    // Meaningful only for the requests whose argument is an int; the others cast data themselves.
    int* const word = static_cast<int*>(data);
    switch (cmd) {
    case CDIOC_START:
        return scsipi_start(periph, SCSI_UNIT_START, 0);
    case CDIOC_STOP:
        return scsipi_start(periph, SCSI_UNIT_STOP, 0);
    case CDIOC_CLOSE_TRAY:
        // A drive whose tray is just closing naturally reports not ready or a changed medium, so
        // neither counts as an error.
        return scsipi_start(periph, SCSI_UNIT_LOAD, XF_IGNORE_NOT_READY | XF_IGNORE_MEDIA_CHANGE);
    case DIOCEJECT:
        // A zero argument has the eject prepared first, and a failure there stops it. A nonzero
        // one ejects at once, like the two requests below.
        if (!*word)
            TRY(scsipi_block_prepare_eject(cd, dev));
        return eject(cd);
    case CDIOC_EJECT:
    case DIOCEJECT_OLD:
        return eject(cd);
    case CDIOC_LOAD_UNLOAD:
        return load_unload(cd, static_cast<cd_load_unload*>(data));
    case CDIOC_ALLOW:
        return scsipi_prevent(periph, SCSI_ALLOW_REMOVAL, 0);
    case CDIOC_PREVENT:
        return scsipi_prevent(periph, SCSI_PREVENT_REMOVAL, 0);
    case DIOCLOCK:
        return scsipi_prevent(periph, *word ? SCSI_PREVENT_REMOVAL : SCSI_ALLOW_REMOVAL, 0);
    case DIOCSYNCCACHE:
        return cd_flush(cd);
    case DIOCTESTREADY:
        return test_ready(cd, word);
    case CDIOC_RESET:
    case SCSI_IOC_RESET:
        // The all-zero command is TEST UNIT READY; XF_RESET is what asks for the reset.
        return scsipi_issue(periph, scsi_command6{}, CD_PATIENCE, XF_RESET);
    case CDIOC_SET_DEBUG:
    case CDIOC_CLEAR_DEBUG:
        // Replaces the low two bits and leaves the other debug flags as they are.
        periph->debug_flags =
            (periph->debug_flags & ~DEBUG_FLAGS) | (cmd == CDIOC_SET_DEBUG ? DEBUG_FLAGS : 0);
        return 0;
    default:
        return EPASSON;
    }
}

static int cdioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    cd_drive* cd = drive_of(dev);
    if (!cd)
        return ENXIO;
    // Without a medium, only the raw partition takes requests, among them those that load one or
    // close the tray.
    if (!cd->has_medium() && disk_part(dev) != DISK_RAW_PARTITION)
        return EIO;

    // EPASSON means "not mine" and moves the request to the next handler. Any other result, error
    // or not, is final.
    int error = medium_ioctl(cd, dev, cmd, data);
    if (error == EPASSON)
        error = cd_audio_ioctl(cd, cmd, data, flags);
    if (error == EPASSON)
        error = cd_mmc_ioctl(cd, cmd, data);
    return error == EPASSON ? scsipi_block_ioctl(cd, dev, cmd, data, flags, l) : error;
}

// Autoconfiguration

static constexpr inquiry_pattern cd_patterns[] = {
    {SCSI_TYPE_CDROM, true},
    {SCSI_TYPE_WORM, true},
    {SCSI_TYPE_DIRECT, true, "NEC                 CD-ROM DRIVE:260"},
};

// The sense function sees a failed command's sense data before the common code; start and
// completion are the shared ones.
static constexpr scsipi_periph_switch cd_switch = {cd_interpret_sense, scsipi_block_start, scsipi_block_done};

static constexpr dkdriver cddkdriver = {
    .strategy = cdstrategy,
    .minphys = cdminphys,
    .open = cdopen,
    .close = cdclose,
    .diskstart = cd_diskstart,
    .lastclose = cd_lastclose,
    .firstopen = cd_firstopen,
    .label = cd_label,
};

static int cdmatch(device_t, cfdata*, void* aux) { return scsipi_match_patterns(aux, cd_patterns); }

static void cdattach(device_t, device_t self, void* aux)
{
    auto* cd = device_private<cd_drive>(self);
    scsipi_block_attach(cd, self, aux, &cddkdriver, &cd_switch, "disksort");
    // Follows the attachment, which sets up the disk that set_geometry reports to. The size stays
    // zero until an open measures a medium.
    set_geometry(cd, 0, CD_BLOCK_SIZE);
    scsipi_register_power_handler(self);
}

static int cddetach(device_t self, int flags)
{
    return scsipi_block_detach(device_private<cd_drive>(self), flags, &cd_bdevsw, &cd_cdevsw);
}

cfattach cd_ca = {
    .name = "cd",
    .private_size = sizeof(cd_drive),
    .flags = CFATTACH_DETACH_SHUTDOWN,
    .match = cdmatch,
    .attach = cdattach,
    .detach = cddetach,
};

// Shares its functions with the character table below. Crash dumps to this device are refused with
// ENXIO.
const bdevsw cd_bdevsw = {
    .open = cdopen,
    .close = cdclose,
    .strategy = cdstrategy,
    .ioctl = cdioctl,
    .dump = enxio,
    .devtounit = disklabel_dev_unit,
    .driver = &cd_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

const cdevsw cd_cdevsw = {
    .open = cdopen,
    .close = cdclose,
    .read = cdread,
    .write = cdwrite,
    .ioctl = cdioctl,
    .devtounit = disklabel_dev_unit,
    .driver = &cd_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};
