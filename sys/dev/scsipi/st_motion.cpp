// Mounting and moving a tape, and keeping track of where it stands.
#include "dev/scsipi/st.h"
#include "dev/scsipi/st_density.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Mounts, winds and positions tapes, and keeps the file and block numbers in st_drive in step with
// the tape. st_mount loads a tape, learns its limits and settings, then chooses a format and sends
// it; st_unmount closes the data, rewinds and may eject. What st->pending holds can put the
// program and the drive a mark apart, so st_space settles it before moving. Rewinding, unloading
// and locating first write the closing marks that are still owed. A position that can no longer be
// told becomes ST_UNKNOWN.
static constexpr uint32_t SMALL_BLOCK = 512, LARGE_BLOCK = 1024;

// An ATAPI drive cannot leave the bus during a long command, so it is told to answer at once.
static uint8_t immediate(const st_drive* st)
{
    return scsipi_protocol_of(st->periph->channel) == SCSIPI_ATAPI;
}

// File marks

int st_write_filemarks(st_drive* st, int count, int flags)
{
    // No retries: repeating a command that had written some of its marks would leave too many on
    // the tape.
    constexpr scsipi_patience patience = {.timeout = 4 * ST_TRANSFER_TIMEOUT, .retries = 0};
    constexpr int LARGEST_COUNT = 0xffffff; // what the command can carry
    if (count < 0 || count > LARGEST_COUNT)
        return EINVAL;
    // Two marks in one command, or a second single one, end the data for either kind of tape. A
    // first single mark is just remembered in mark_written, since the tape may need another. A
    // count of 0 changes neither flag.
    if (count > 1 || (count == 1 && std::exchange(st->mark_written, true)))
        st->written = false;
    if (count)
        st->pending = {};

    // A count of 0 writes no mark and makes the drive empty its buffer, which is what drives with
    // ST_QUIRK_NO_FILE_MARKS get for every count.
    const scsi_stream6 command = {SCSI_WRITE_FILEMARKS, immediate(st),
                                  st->quirks & ST_QUIRK_NO_FILE_MARKS ? 0 : count};
    TRY(scsipi_issue(st->periph, command, patience, flags));
    if (count && st->file != ST_UNKNOWN) {
        st->file += count;
        st->block = 0;
    }
    return 0;
}

int st_write_closing_marks(st_drive* st, int flags, int* count)
{
    // Fresh data needs 1 + 1 - 0 = 2 marks where two end the data. On a quarter-inch tape that
    // already has its mark, 1 + 0 - 1 = 0 and no command is sent. Callers clear `written`
    // themselves, as a single mark may leave it set.
    const int missing = st->written ? 1 + st->two_marks_end_data - st->mark_written : 0;
    if (count)
        *count = missing;
    return missing ? st_write_filemarks(st, missing, flags) : 0;
}

// Spacing

static int settle_before_blocks(st_drive* st, int count, int flags)
{
    if (!st->pending.any())
        return 0;
    // A forward move is refused once, so that the program hears of the condition; the next one
    // finds nothing pending.
    if (count > 0) {
        st->pending = {};
        return EIO;
    }
    if (count == 0)
        return 0;
    // A count of 0 does move the tape here: settle_before_files takes the pending mark off it, and
    // the resulting -1 brings the drive back over that mark. A pending blank cancels this step.
    if (st->pending.file_mark)
        TRY(st_space(st, 0, SPACE_FILE_MARKS, flags));
    return std::exchange(st->pending, {}).blank ? EIO : 0;
}

// The drive may be a mark ahead of where the program thinks it is, or the program a mark ahead of the drive.
static int settle_before_files(st_drive* st, int* count)
{
    // With a mark pending the drive has already passed it, so forward by 1 becomes 0 and needs no
    // command, while back by 1 becomes -2. A pending blank shortens a backward move, from -2 to
    // -1. A pending error is cleared either way, but stops forward moves only.
    if (std::exchange(st->pending.error, false) && *count > 0)
        return EIO;
    *count -= std::exchange(st->pending.file_mark, false);
    if (*count < 0)
        *count += std::exchange(st->pending.blank, false);
    return 0;
}

static int settle_before_end(st_drive* st, int* count)
{
    // The tape is at its end already. The count of 0 makes st_space succeed without a command.
    if (std::exchange(st->pending.end_of_medium, false))
        *count = 0;
    else if (std::exchange(st->pending.error, false))
        return EIO;
    st->pending.file_mark = false;
    return 0;
}

static void ask_for_file_number(st_drive* st)
{
    constexpr uint8_t LONG_FORM = 0x06, UNKNOWN = 0x0c;
    struct {
        uint8_t flags, unused1[15];
        be64 file;
        uint8_t unused2[8];
    } reply;

    // Forgotten before asking, so that a failed command or an answer marked unknown leaves the
    // position unknown, not stale.
    st->lose_position();
    if (scsipi_fetch(st->periph, scsi_command10{SCSI_READ_POSITION, LONG_FORM}, &reply, ST_CONTROL_PATIENCE,
                     XF_SILENT) ||
        (reply.flags & UNKNOWN))
        return;
    st->file = reply.file;
    st->block = 0;
}

int st_space(st_drive* st, int count, st_space_kind kind, int flags)
{
    // The command carries a signed 24-bit count. Settling a pending mark may lower the smallest
    // one allowed here to -0x800000, which still fits.
    constexpr int LARGEST_COUNT = 0x7fffff;
    if (count > LARGEST_COUNT || count < -LARGEST_COUNT)
        return EINVAL;
    TRY(kind == SPACE_BLOCKS       ? settle_before_blocks(st, count, flags)
        : kind == SPACE_FILE_MARKS ? settle_before_files(st, &count)
                                   : settle_before_end(st, &count));
    if (count == 0)
        return 0;

    // Both are cleared because the completion may set them from sense data. If it has updated the
    // position, the arithmetic below must not count the move again.
    st->position_updated = false;
    st->control_residual = 0;
    const int error = scsipi_issue(st->periph, scsi_stream6{SCSI_SPACE, kind, count},
                                   {.timeout = ST_WINDING_TIMEOUT, .retries = 0}, flags);
    if (st->position_updated)
        return error;

    // A move of 5 with a residual of 2 counts as 3.
    const int moved = count - st->control_residual;
    if (error) {
        st->lose_position();
    } else if (kind == SPACE_TO_END) {
        ask_for_file_number(st);
    } else if (kind == SPACE_FILE_MARKS && st->file != ST_UNKNOWN) {
        st->file += moved;
        // Forward over a mark is the start of a file. Backward ends before a mark, at the far end
        // of a file whose number of blocks is not known.
        st->block = count > 0 ? 0 : ST_UNKNOWN;
    } else if (kind == SPACE_BLOCKS && st->block != ST_UNKNOWN) {
        st->block += moved;
    }
    return error;
}

int st_rdpos(st_drive* st, bool hardware, uint32_t* block)
{
    constexpr uint8_t UNKNOWN = 0x04;

    // Writing no marks empties the drive's buffer.
    if (hardware && st->written)
        if (const int error = st_write_filemarks(st, 0, XF_SILENT);
            error && error != EACCES && error != EROFS)
            return error;

    struct {
        uint8_t flags, unused1[3];
        be32 block;
        uint8_t unused2[12];
    } reply;
    TRY(scsipi_fetch(st->periph, scsi_command10{SCSI_READ_POSITION, hardware}, &reply, ST_CONTROL_PATIENCE,
                     XF_SILENT));
    *block = reply.block;
    // The drive may answer and still not know its position. The caller's word has been overwritten
    // by then, and EINVAL says not to use it.
    return reply.flags & UNKNOWN ? EINVAL : 0;
}

int st_setpos(st_drive* st, bool hardware, uint32_t block)
{
    constexpr uint8_t HARDWARE_ADDRESS = 0x04;
    const struct {
        uint8_t opcode, flags, reserved1;
        be32 block;
        uint8_t reserved2[3];
    } command = {.opcode = SCSI_LOCATE, .flags = hardware ? HARDWARE_ADDRESS : uint8_t{0}, .block = block};

    // Marks that are owed belong here, not where the tape is going.
    TRY(st_write_closing_marks(st, 0));
    st->written = false;
    st->pending = {};
    // A block address does not tell which file it is in, so the position stays unknown even when
    // the command succeeds.
    st->lose_position();
    return scsipi_issue(st->periph, command, {ST_WINDING_TIMEOUT});
}

// Rewinding and loading

static int close_file_before(st_drive* st, const char* action, int flags)
{
    // Callers give up when this fails, so the tape is not wound away from data without its closing
    // marks.
    const int error = st_write_closing_marks(st, flags);
    if (error)
        aprint_error_dev(st->dev(), "failed to write closing filemarks at %s, errno=%d\n", action, error);
    else
        st->written = false;
    return error;
}

int st_rewind(st_drive* st, int flags)
{
    TRY(close_file_before(st, "rewind", flags));
    st->pending = {};
    const int error =
        scsipi_issue(st->periph, scsi_command6{SCSI_REWIND, immediate(st)}, {ST_WINDING_TIMEOUT}, flags);
    if (error)
        aprint_error_dev(st->dev(), "error %d trying to rewind\n", error);
    st->file = st->block = error ? ST_UNKNOWN : 0;
    return error;
}

int st_load(st_drive* st, st_load_kind kind, int flags)
{
    if (kind != TAPE_LOAD)
        TRY(close_file_before(st, "unload", flags));
    else if (st->quirks & ST_QUIRK_IGNORE_LOAD)
        return st_rewind(st, flags);

    // The kind goes into the command as it is, so the values of st_load_kind matter: 0 unloads, 1
    // loads and 2 retensions.
    const scsi_command6 command = {.opcode = SCSI_START_STOP, .flags = immediate(st), .length = kind};
    const int error = scsipi_issue(st->periph, command, {ST_WINDING_TIMEOUT}, flags);
    if (error)
        aprint_error_dev(st->dev(), "error %d in st_load (op %d)\n", error, kind);
    st->pending = {};
    st->file = st->block = error || kind == TAPE_UNLOAD ? ST_UNKNOWN : 0;
    return error;
}

void st_lock_door(st_drive* st, uint8_t type)
{
    if (!(st->quirks & ST_QUIRK_NO_PREVENT))
        (void)scsipi_prevent(st->periph, type, XF_IGNORE_ILLEGAL_REQUEST | XF_IGNORE_NOT_READY);
}

// Mounting

int st_mode_select(st_drive* st, int flags)
{
    // Such drives are sent nothing, and callers take that as success.
    if (st->quirks & ST_QUIRK_SINGLE_MODE)
        return 0;
    struct parameters {
        scsi_mode_header6 header;
        scsi_block_descriptor descriptor;
        uint8_t page0[sizeof(st->page0)];
    } list = {
        .header = {.device_specific = st->unbuffered ? uint8_t{0} : ST_BUFFERED_MODE,
                   .descriptor_length = sizeof(list.descriptor)},
        .descriptor = {.density = st->density, .block_size = st->block_size},
    };
    // The vendor's bytes directly follow the descriptor, and the length sent ends with them. With
    // a page0_size of 0 the list is just header and descriptor.
    memcpy(list.page0, st->page0, st->page0_size);
    return scsipi_mode_select(st->periph, 0, &list, offsetof(parameters, page0) + st->page0_size, flags,
                              ST_CONTROL_PATIENCE.retries, ST_CONTROL_PATIENCE.timeout);
}

// Reads the first block, in ever smaller sizes while the sense data says that it has another.
static int read_first_block(st_drive* st)
{
    TRY(st->ops->mode_sense(st, 0));
    const kmem_buffer scratch(LARGE_BLOCK);
    // Starts from the size the drive reports, or 1024 if it reports none. Any size but 512 and
    // 1024 is tried as variable, so a read never exceeds the scratch buffer.
    st->block_size = st->medium_block_size ? st->medium_block_size : LARGE_BLOCK;
    st->probing_block_size = true;
    scope_exit done([&] { st->probing_block_size = false; });

    for (;;) {
        if (st->block_size != SMALL_BLOCK && st->block_size != LARGE_BLOCK)
            st->block_size = 0;
        const uint32_t tried = st->block_size, length = tried ? tried : 1;
        if (const int error = st_mode_select(st, XF_SILENT)) {
            // A refused size steps down from 1024 to 512 and then to 0, variable. If that is
            // refused too, there is nothing left to try.
            if (!tried)
                return error;
            st->block_size -= SMALL_BLOCK;
            continue;
        }
        (void)scsipi_issue(st->periph, st_transfer_command(st, true, length),
                           {.timeout = ST_TRANSFER_TIMEOUT, .retries = 0}, XF_DATA_IN | XF_SILENT,
                           scratch.data(), length);
        // Each attempt must read the same first block, so the tape goes back every time. The
        // result of the read is ignored; the answer is whether its sense data changed
        // st->block_size.
        TRY(st_rewind(st, 0));
        if (st->block_size == tried)
            return 0;
    }
}

static void choose_format(st_drive* st, const st_drive::mode_settings& mode)
{
    // The density comes first because the number of closing marks and the default block size
    // depend on it. With nothing given or fixed, QIC_150 without a reported size gets 512-byte
    // blocks, and DENSITY_6250 gets variable ones.
    st->density = mode.density_given ? mode.density : st->medium_density;
    st->two_marks_end_data = !is_quarter_inch(st->density);
    if (mode.block_size_given)
        st->block_size = mode.block_size;
    else if (st->min_block_size && st->min_block_size == st->max_block_size)
        st->block_size = st->min_block_size;
    else if (is_quarter_inch(st->density))
        st->block_size = st->medium_block_size ? st->medium_block_size : SMALL_BLOCK;
    else
        st->block_size = 0;
}

int st_mount(st_drive* st, unsigned mode)
{
    // Set before any command, as loading and mode selection consult the quirks.
    st->quirks = st->drive_quirks | st->modes[mode].quirks;
    // Cleared before loading, which on some drives is a rewind: a flag left from an earlier tape
    // would write marks on this one.
    st->written = st->mark_written = false;
    TRY(st_load(st, TAPE_LOAD, XF_SILENT));
    (void)scsipi_test_unit_ready(st->periph, XF_SILENT); // takes the unit attention that loading may raise
    if (st->quirks & ST_QUIRK_READ_BEFORE_SENSE)
        TRY(read_first_block(st));

    TRY(st->ops->read_block_limits(st, 0));
    // Asked even after read_first_block, because such drives know the format only once a block has
    // been read.
    TRY(st->ops->mode_sense(st, 0));
    choose_format(st, st->modes[mode]);
    // ENODEV is let through, so a drive without this command can still be mounted.
    if (const int error = st_mode_select(st, 0); error && error != ENODEV) {
        aprint_error_dev(st->dev(), "cannot set selected mode\n");
        return error;
    }

    // Set last, so that a failure above leaves the tape unmounted.
    scsipi_periph_set(st->periph, PF_MEDIA_LOADED);
    st->mounted = true;
    st->last_mode = mode;
    st->file = st->block = 0;
    return 0;
}

void st_unmount(st_drive* st, bool eject)
{
    if (!st->mounted)
        return;
    // Once the drive has reported a change or a reset, closing marks would land on the start of a tape.
    if (st->has_medium())
        (void)st_write_closing_marks(st, XF_IGNORE_NOT_READY);
    // Cleared even if no marks were written, or st_rewind and the unload would try to write them.
    st->written = false;
    (void)st_rewind(st, XF_IGNORE_NOT_READY);

    // A density of 0 selects the drive's default, so that this tape's choice does not stay in
    // force.
    st->density = 0;
    if (st_mode_select(st, 0))
        aprint_error_dev(st->dev(), "WARNING: cannot revert to default density\n");
    if (eject) {
        // The door is released first, since a drive told to prevent removal may refuse to unload.
        st_lock_door(st, SCSI_ALLOW_REMOVAL);
        (void)st_load(st, TAPE_UNLOAD, XF_IGNORE_NOT_READY);
    }
    st->mounted = false;
    scsipi_periph_clear(st->periph, PF_MEDIA_LOADED);
}
