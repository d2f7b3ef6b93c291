// The tape driver's requests.
#include "dev/scsipi/st.h"
#include "kern/log/printf.h"

// Data that was just written gets its closing marks first; the move still counts from the end of the data.
static int space(st_drive* st, int count, st_space_kind kind)
{
    // With two marks owed, a move forward by one file becomes 1 - 2 = -1: back over the second
    // mark, to just behind the first. A move by blocks first goes back over the new marks, so that
    // its count starts at the data. A move to the end keeps its count.
    int marks;
    TRY(st_write_closing_marks(st, 0, &marks));
    // Writing a single mark can leave this set, so it is cleared here, once the marks are down. If
    // writing them fails, TRY returns before this.
    st->written = false;
    if (kind == SPACE_BLOCKS && marks)
        TRY(st_space(st, -marks, SPACE_FILE_MARKS, 0));
    return st_space(st, kind == SPACE_FILE_MARKS ? count - marks : count, kind, 0);
}

static int erase(st_drive* st, bool whole_tape)
{
    // Without IMMEDIATE the drive answers when the erasing is done, so a whole tape is given the
    // four hours of winding.
    constexpr uint8_t LONG = 0x01, IMMEDIATE = 0x02;
    const uint8_t flags = (whole_tape ? LONG : 0) | (st->quirks & ST_QUIRK_ERASE_WAITS ? 0 : IMMEDIATE);
    return scsipi_issue(st->periph, scsi_command6{SCSI_ERASE, flags},
                        {whole_tape ? ST_WINDING_TIMEOUT : ST_TRANSFER_TIMEOUT});
}

// Changes one setting, and takes the change back if the drive refuses it.
template <typename Setting>
static int change_setting(st_drive* st, dev_t dev, Setting* setting, std::type_identity_t<Setting> value)
{
    // st_mode_select reads the setting from st, so the new value must be stored before the command
    // goes out. On the control device with no tape mounted nothing is sent. type_identity_t keeps
    // the value out of the deduction, so that a uint32_t can be passed for a uint8_t density.
    const Setting previous = std::exchange(*setting, value);
    const int error = st->mounted || st_close_action(dev) != TAPE_CONTROL ? st_mode_select(st, 0) : 0;
    if (error) {
        aprint_error_dev(st->dev(), "cannot set selected mode\n");
        *setting = previous;
    }
    return error;
}

static int set_block_size(st_drive* st, dev_t dev, uint32_t size)
{
    // LARGEST is what 24 bits can hold, and serves when the drive states no maximum. A size of 0
    // asks for variable blocks and skips the limits. A count of -1 arrives here as 4294967295 and
    // is refused.
    constexpr uint32_t LARGEST = 0xffffff;
    if (size && (size < st->min_block_size || size > (st->max_block_size ? st->max_block_size : LARGEST)))
        return EINVAL;
    TRY(change_setting(st, dev, &st->block_size, size));
    // Set through the control device, the size becomes the mode's own, which choose_format prefers
    // at later mounts. Set through another device, it lasts until the next mount chooses again.
    if (st_close_action(dev) == TAPE_CONTROL) {
        st->modes[st_mode_of(dev)].block_size = size;
        st->modes[st_mode_of(dev)].block_size_given = true;
    }
    return 0;
}

static int set_density(st_drive* st, dev_t dev, uint32_t density)
{
    // Checked before the value is narrowed to uint8_t, which would turn 256 into 0.
    if (density > UINT8_MAX)
        return EINVAL;
    TRY(change_setting(st, dev, &st->density, density));
    if (st_close_action(dev) == TAPE_CONTROL) {
        st->modes[st_mode_of(dev)].density = density;
        st->modes[st_mode_of(dev)].density_given = true;
    }
    return 0;
}

static int operate(st_drive* st, dev_t dev, const tape_operation* request)
{
    // The negation is done unsigned because -INT_MIN does not fit in an int.
    const int count = request->count, backwards = -uint32_t(count);
    switch (request->operation) {
    case MT_WRITE_FILE_MARKS:
        return st_write_filemarks(st, count, 0);
    case MT_FORWARD_FILES:
        return space(st, count, SPACE_FILE_MARKS);
    case MT_BACKWARD_FILES:
        return space(st, backwards, SPACE_FILE_MARKS);
    case MT_FORWARD_BLOCKS:
        return space(st, count, SPACE_BLOCKS);
    case MT_BACKWARD_BLOCKS:
        return space(st, backwards, SPACE_BLOCKS);
    case MT_END_OF_DATA:
        // The count must not be 0, or st_space would return before moving the tape.
        return space(st, 1, SPACE_TO_END);
    case MT_REWIND:
        return st_rewind(st, 0);
    case MT_EJECT:
        st_unmount(st, true);
        return 0;
    case MT_NOTHING:
        return 0;
    case MT_RETENSION:
        TRY(st_load(st, TAPE_RETENSION, 0));
        return st_load(st, TAPE_LOAD, 0);
    case MT_ERASE:
        return erase(st, count);
    case MT_BUFFERED:
    case MT_UNBUFFERED:
        return change_setting(st, dev, &st->unbuffered, request->operation == MT_UNBUFFERED);
    case MT_SET_BLOCK_SIZE:
        return set_block_size(st, dev, count);
    case MT_SET_DENSITY:
        return set_density(st, dev, count);
    case MT_SET_COMPRESSION:
        return st->ops->set_compression(st, count, XF_SILENT);
    case MT_SET_EARLY_WARNING:
        st->early_warning = count;
        return 0;
    }
    return EINVAL;
}

static int get_status(st_drive* st, dev_t dev, tape_status* status)
{
    // Refreshes the write protection reported below. The control device gives its status even if
    // the drive cannot answer, with the values last known.
    if (const int error = st->ops->mode_sense(st, XF_SILENT); error && st_close_action(dev) != TAPE_CONTROL)
        return error;

    *status = {
        .type = TAPE_TYPE_SCSI,
        .drive_status =
            int16_t((st->write_protected ? TAPE_WRITE_PROTECTED : 0) | (st->mounted ? TAPE_MOUNTED : 0)),
        .sense_key = std::exchange(st->sense_key, 0),
        .residual = int16_t(std::exchange(st->sense_info, 0)),
        .file = int32_t(st->file),
        .block = int32_t(st->block),
        .block_size = int32_t(st->block_size),
        .density = st->density,
    };
    // Sense details are reported once. The key and the info were cleared as they were copied, and
    // the reason that belongs to them goes too.
    st->sense_reason = 0;
    for (unsigned i = 0; i < TAPE_MODES; i++) {
        status->mode_block_size[i] = st->modes[i].block_size;
        status->mode_density[i] = st->modes[i].density;
    }
    return 0;
}

int st_control(st_drive* st, dev_t dev, ioctl_word cmd, void* data)
{
    switch (cmd) {
    case MTIOC_OPERATION:
        return operate(st, dev, static_cast<tape_operation*>(data));
    case MTIOC_STATUS:
        return get_status(st, dev, static_cast<tape_status*>(data));
    // Accepted for programs that send them, but they change nothing.
    case MTIOC_IGNORE_END:
    case MTIOC_HEED_END:
        return 0;
    case MTIOC_READ_LOGICAL:
    case MTIOC_READ_HARDWARE:
        return st_rdpos(st, cmd == MTIOC_READ_HARDWARE, static_cast<uint32_t*>(data));
    case MTIOC_LOCATE_LOGICAL:
    case MTIOC_LOCATE_HARDWARE:
        return st_setpos(st, cmd == MTIOC_LOCATE_HARDWARE, *static_cast<uint32_t*>(data));
    default:
        return EPASSON;
    }
}
