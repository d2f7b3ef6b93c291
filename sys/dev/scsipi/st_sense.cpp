// A tape reports file marks, short records and its end as failures. Here they become what a program expects.
#include "dev/scsipi/st.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

static constexpr uint32_t BLOCK_SIZE_STEP = 512;

static void passed_file_mark(st_drive* st, const scsipi_xfer* xs)
{
    if (st->file == ST_UNKNOWN)
        return;
    // Spacing backwards stops in front of the mark, at the end of the file before.
    const bool backwards =
        xs->command[0] == SCSI_SPACE && int8_t(xs->command[offsetof(scsi_stream6, count)]) < 0;
    st->file += backwards ? -1 : 1;
    st->block = backwards ? ST_UNKNOWN : 0;
    st->position_updated = true;
}

static void passed_blocks(st_drive* st, int count)
{
    if (st->block != ST_UNKNOWN && !std::exchange(st->position_updated, true))
        st->block += count;
}

// Part of a transfer of several blocks may have worked, so bad news waits for the next request.
static int interpret_fixed(st_drive* st, scsipi_xfer* xs, int info)
{
    const scsi_sense_data& sense = xs->sense;
    st_pending& pending = st->pending;
    if (sense.key() == SKEY_VOLUME_OVERFLOW)
        pending.error = true;
    if (sense.flags & sense.END_OF_MEDIUM) {
        pending.error |= !st->early_warning;
        pending.end_of_medium = true;
    }
    if (sense.flags & sense.FILE_MARK) {
        pending.file_mark = xs->data_length != 0;
        passed_file_mark(st, xs);
    }
    if (sense.flags & sense.WRONG_LENGTH) {
        pending.error = true;
        if (sense.has_info() && !(xs->control & XF_SILENT))
            aprint_error_dev(st->dev(), "block wrong size, %d blocks residual\n", info);
        if (st->probing_block_size)
            st->block_size -= BLOCK_SIZE_STEP;
        else
            passed_blocks(st, (xs->data_length - xs->resid) / st->block_size + 1);
    }

    // If nothing has moved, this request is the one to hear it.
    if (!xs->data_length || xs->resid < xs->data_length)
        return ERR_JUSTRETURN;
    if (pending.error)
        return EIO;
    return std::exchange(pending.file_mark, false) ? 0 : ERR_JUSTRETURN;
}

static int interpret_variable(st_drive* st, scsipi_xfer* xs, int info)
{
    const scsi_sense_data& sense = xs->sense;
    if (sense.flags & sense.END_OF_MEDIUM) {
        if (st->early_warning) {
            st->pending.end_of_medium = true;
            return 0;
        }
        if (!xs->resid)
            xs->resid = xs->data_length;
        return EIO;
    }
    if (sense.flags & sense.FILE_MARK) {
        passed_file_mark(st, xs);
        return 0;
    }
    if (!(sense.flags & sense.WRONG_LENGTH))
        return ERR_JUSTRETURN;

    if (info >= 0) {
        passed_blocks(st, 1);
        return 0;
    }
    if (!(xs->control & XF_SILENT))
        aprint_error_dev(st->dev(), "%d-byte tape record too big for %d-byte user buffer\n",
                         xs->data_length - info, xs->data_length);
    return EIO;
}

// On a tape whose data ends in a single mark, running into the blank part reads as one more end of file.
static int interpret_blank(st_drive* st, scsipi_xfer* xs, int result)
{
    if (st->probing_block_size) {
        st->block_size -= min(st->block_size, BLOCK_SIZE_STEP);
    } else if (!st->pending.blank && !st->two_marks_end_data) {
        st->pending.blank = true;
        xs->resid = xs->data_length;
        st->lose_position();
        return 0;
    }
    return result;
}

int st_interpret_sense(scsipi_xfer* xs)
{
    auto* st = device_private<st_drive>(xs->periph->dev);
    const scsi_sense_data& sense = xs->sense;
    if (!sense.is_extended())
        return ERR_JUSTRETURN;

    // What the command did not get done, in its own units.
    const uint32_t unit = st->block_size ? st->block_size : 1;
    const int info = sense.has_info() ? +sense.info : xs->data_length / unit;
    st->sense_key = sense.key();
    st->sense_reason = sense.reason;
    st->sense_info = info;

    if (sense.says(SKEY_NOT_READY, ASC_BECOMING_READY))
        return scsipi_restart_paused(xs, hz);
    if (!st->in_use)
        return ERR_JUSTRETURN;

    if (xs->data_length)
        xs->resid = info * unit;
    else
        st->control_residual = info;

    int result = st->block_size ? interpret_fixed(st, xs, info) : interpret_variable(st, xs, info);
    if (sense.key() == SKEY_BLANK_CHECK)
        result = interpret_blank(st, xs, result);

    // A flag beside the key must not make a real failure look like an end of file.
    const bool routine = sense.key() == SKEY_NO_SENSE || sense.key() == SKEY_RECOVERED_ERROR ||
                         sense.key() == SKEY_BLANK_CHECK || sense.key() == SKEY_VOLUME_OVERFLOW;
    if (result == 0 && !routine)
        return ERR_JUSTRETURN;

    if (result != ERR_JUSTRETURN && sense.key() != SKEY_NO_SENSE && !(xs->control & XF_SILENT) &&
        !scsipi_print_sense(xs, 0)) {
        scsipi_printf(xs->periph, "Sense Key 0x%02x", sense.key());
        scsipi_print_sense_details(xs, true);
    }
    return result;
}
