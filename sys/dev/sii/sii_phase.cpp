// The phases of a connection on the SII: command and data by DMA, status and messages byte by byte.
#include "dev/sii/sii.h"
#include "kern/log/printf.h"

// Carries a connection from one bus phase to the next. sii_next_phase settles a DMA that the
// target cut off and then calls the handler of the new phase, while sii_dma_done settles a DMA
// that ran to its end; both rely on retire_dma to advance the position and switch halves. Status
// and incoming messages are read with sii_GetByte, which leaves the byte unacknowledged until its
// handler has decided on the answer. The handlers work on sc->current, which must be set on entry.
static constexpr uint8_t FASTEST_PERIOD = 64, LARGEST_OFFSET = 3;

static void fail(sii_controller* sc, const char* why)
{
    printf("%s: device %d: %s\n", sc->name(), sc->id_of(sc->current), why);
    sii_abort(sc);
}

// DMA. The chip counts the buffer in bytes of data.

static size_t half_offset(const sii_controller* sc, int half)
{
    // Half 1 of device 3 starts at (2 * 3 + 1) * 8192 = 57344 for the chip.
    return (2 * sc->id_of(sc->current) + half) * SII_HALF_SIZE;
}

static volatile void* half_address(const sii_controller* sc, int half)
{
    // The gaps double the distance for the processor: the chip's 57344 is found at 114688.
    return sc->buffer + 2 * half_offset(sc, half);
}

static int chunk_at(const sii_target* target, int position)
{
    // Gives 0 at the end of the data, which the callers take as nothing left. A transfer of 20000
    // bytes goes as 8192, 8192 and 3616.
    return min(target->xs->data_length - position, SII_HALF_SIZE);
}

static void sii_StartDMA(sii_controller* sc, scsi_phase phase, int length)
{
    sii_registers* regs = sc->regs;
    // A done bit left over from earlier would pass for the end of the DMA about to start. Writing
    // 1 clears it.
    if (regs->transfer.value & SII_DONE) {
        regs->transfer.value = SII_DONE;
        printf("sii_StartDMA: DNE set\n");
    }
    sc->current->dma_phase = phase;
    sc->current->dma_length = length;

    // The upper half of device 7 starts at 122880, which does not fit in 16 bits, hence the two
    // address registers. Address and count must be loaded before the command sets the chip going.
    const size_t address = half_offset(sc, sc->current->half);
    regs->dma_address_low.value = address;
    regs->dma_address_high.value = address >> 16;
    regs->dma_count.value = length;
    sii_issue(sc, SII_CMD_DMA | SII_CMD_TRANSFER | phase);
}

static void start_data_out(sii_controller* sc)
{
    sii_target* target = sc->current;
    const uint8_t* data = target->xs->data + target->position;
    const int length = chunk_at(target, target->position);
    // A staged chunk was copied into this half while the previous DMA ran, so it can go out at
    // once.
    if (!target->next_is_staged)
        sc->copy_to_buffer(data, half_address(sc, target->half), length);
    sii_StartDMA(sc, PHASE_DATA_OUT, length);

    const int following = chunk_at(target, target->position + length);
    // The chip is busy with the first half by now, so the other can be filled meanwhile. After the
    // last chunk `following` is 0 and nothing is staged.
    sc->copy_to_buffer(data + length, half_address(sc, !target->half), following);
    target->next_is_staged = following > 0;
}

// Accounts for a DMA that has ended. With `read_on`, the next one runs while this one's data is copied.
static void retire_dma(sii_controller* sc, int moved, bool read_on)
{
    sii_target* target = sc->current;
    // The staged half continues from the end of a full chunk. If the target took fewer bytes, the
    // next one starts earlier in the data and the half must be filled anew.
    if (moved != std::exchange(target->dma_length, 0))
        target->next_is_staged = false;
    if (target->dma_phase == PHASE_COMMAND) {
        // A command moves neither the data position nor the half; command_left alone tells where
        // it resumes.
        target->command_left -= moved;
        return;
    }

    // The exchanges return the old values: `finished` and `data` belong to the DMA that ended,
    // while the target already describes the next.
    const volatile void* finished = half_address(sc, std::exchange(target->half, !target->half));
    uint8_t* data = target->xs->data + std::exchange(target->position, target->position + moved);
    if (target->dma_phase != PHASE_DATA_IN)
        return;
    // The new DMA fills the other half, so the copy below reads memory that the chip has finished
    // with.
    if (const int following = chunk_at(target, target->position); following && read_on)
        sii_StartDMA(sc, PHASE_DATA_IN, following);
    sc->copy_from_buffer(finished, data, moved);
}

void sii_dma_done(sii_controller* sc, uint16_t status)
{
    if (status & SII_PARITY_ERROR) {
        printf("%s: Parity error!!\n", sc->name());
        return sii_abort(sc);
    }
    // On a phase mismatch the target has already moved on, so no further read is started even if
    // data is still expected.
    retire_dma(sc, sc->current->dma_length, !(status & SII_PHASE_MISMATCH));
}

// The target has changed the phase before the count ran out.
static void cut_dma_short(sii_controller* sc, uint16_t status)
{
    sii_registers* regs = sc->regs;
    sii_target* target = sc->current;
    // The register counts down: with 8192 asked for and 8187 left, 5 bytes have moved. It is read,
    // like the odd byte, before the chip is reset to idle.
    const int moved = max(target->dma_length - regs->dma_count.value, 0);
    const uint8_t odd_byte = regs->dma_odd_byte.value;
    regs->dma_count.value = 0;
    // Keeping just the state and the phase drops the DMA and transfer bits, before the done bit is
    // cleared.
    sii_write(regs->command, regs->command.value & (SII_STATE_MASK | PHASE_MASK));
    sii_write(regs->transfer, SII_DONE);

    retire_dma(sc, moved, false);
    // The last byte of an odd count may still sit in the chip instead of the buffer. The position
    // has already advanced, so after 5 bytes from 0 this replaces index 4, which the copy filled
    // from the buffer.
    if (target->dma_phase == PHASE_DATA_IN && moved % 2 && (status & SII_HOLDS_ODD_BYTE))
        target->xs->data[target->position - 1] = odd_byte;
}

// `occasion` tells the data phase's report from the status phase's.
static void expect_command_sent(sii_controller* sc, int occasion)
{
    sii_target* target = sc->current;
    // Zeroing the count limits the report to one per command, and makes a later return to the
    // command phase fail.
    if (const int left = std::exchange(target->command_left, 0))
        printf("%s: device %d: cmd %x: command data not all sent (%d) %d\n", sc->name(), sc->id_of(target),
               target->xs->command[0], left, occasion);
}

static void command_phase(sii_controller* sc)
{
    sii_target* target = sc->current;
    const scsipi_xfer* xs = target->xs;
    if (!target->command_left)
        return fail(sc, "cmd count exceeded");
    // The start is counted from the end of the command: with 4 of 10 bytes left, it resumes at
    // byte 6.
    sc->copy_to_buffer(xs->command + xs->command_length - target->command_left,
                       half_address(sc, target->half), target->command_left);
    sii_StartDMA(sc, PHASE_COMMAND, target->command_left);
}

static void data_phase(sii_controller* sc, scsi_phase phase)
{
    const sii_target* target = sc->current;
    expect_command_sent(sc, 1);
    // Once the position has left 0, the data must keep the direction of the last DMA, also after a
    // reselection.
    if (target->position && phase != target->dma_phase)
        return fail(sc, "DMA reselect phase doesn't match");

    const int length = chunk_at(target, target->position);
    // Catches a target that asks for more than the transfer holds as well as one that moves data
    // in a direction the request does not allow.
    if (!length || !(target->xs->control & (phase == PHASE_DATA_IN ? XF_DATA_IN : XF_DATA_OUT)))
        return fail(sc, "data count exceeded");
    if (phase == PHASE_DATA_IN)
        sii_StartDMA(sc, phase, length);
    else
        start_data_out(sc);
}

// Single bytes

static bool transfer_byte(sii_controller* sc, uint16_t command)
{
    sii_issue(sc, SII_CMD_TRANSFER | command);
    const bool done = sii_await(sc, sc->regs->transfer, SII_DONE) & SII_DONE;
    // Cleared after a timeout too, so that the next wait does not end on an old bit.
    sii_write(sc->regs->transfer, SII_DONE);
    return done;
}

// With `reply` the target is asked to listen next.
static void acknowledge(sii_controller* sc, scsi_phase phase = PHASE_MESSAGE_IN, bool reply = false)
{
    transfer_byte(sc, phase | (reply ? SII_CMD_ATTENTION : 0));
}

// Looks at the byte that the target offers, without acknowledging it. Negative if there is no good one.
static int sii_GetByte(sii_controller* sc, scsi_phase phase)
{
    sii_registers* regs = sc->regs;
    // The phase goes out without SII_CMD_TRANSFER, so the byte stays on offer until transfer_byte
    // takes it.
    sii_issue(sc, phase);
    const uint16_t status = sii_await(sc, regs->transfer, SII_HAS_BYTE);
    if (status & SII_DONE) {
        printf("sii_GetByte: DNE set 5\n");
        sii_write(regs->transfer, SII_DONE);
    }

    const uint8_t byte = regs->data.value;
    if ((status & (SII_HAS_BYTE | SII_PARITY_ERROR)) == SII_HAS_BYTE)
        return byte;
    printf("sii_GetByte: data %x ?? ds %x cm %x\n", byte, status, regs->command.value);
    if (!(status & SII_HAS_BYTE)) {
        sii_abort(sc);
        return -1;
    }
    // Acknowledging with attention raised asks the target for a message out phase, where
    // message_out_phase finds this flag and sends MSG_PARITY_ERROR.
    sc->current->parity_error = true;
    acknowledge(sc, phase, true);
    return -1;
}

// ATN has been raised; it drops with the last byte.
bool sii_send_byte(sii_controller* sc, uint8_t message, bool more_follow)
{
    constexpr int POLLS = 1000;
    sii_issue(sc, SII_CMD_ATTENTION | PHASE_MESSAGE_OUT);
    // Waits a tenth of the default number of polls. On false the caller must assume that the
    // message did not get through.
    if (!(sii_await(sc, sc->regs->transfer, SII_WANTS_BYTE, POLLS) & SII_WANTS_BYTE))
        return false;
    sc->regs->data.value = message;
    return transfer_byte(sc, PHASE_MESSAGE_OUT | (more_follow ? SII_CMD_ATTENTION : 0));
}

// Messages

static void reject(sii_controller* sc)
{
    acknowledge(sc, PHASE_MESSAGE_IN, true);
    sii_send_byte(sc, MSG_REJECT, false);
}

static void sii_DoSync(sii_controller* sc, uint8_t period, uint8_t offset)
{
    // The answer is never faster than the request or the chip's limits: period 50 and offset 15
    // become 64 and 3, while 100 and 2 stay as they are.
    offset = min(offset, LARGEST_OFFSET);
    const uint8_t answer[] = {MSG_EXTENDED, MSG_EXT_SYNC_LENGTH, MSG_EXT_SYNC, max(period, FASTEST_PERIOD),
                              offset};

    acknowledge(sc, PHASE_MESSAGE_IN, true);
    for (size_t i = 0; i < sizeof(answer); i++) {
        if (!sii_send_byte(sc, answer[i], i + 1 < sizeof(answer))) {
            printf("sii_DoSync: TBE? ds %x cm %x i %d\n", sc->regs->transfer.value, sc->regs->command.value,
                   int(i));
            return;
        }
    }
    // Reached only after all five bytes went out, so a failed exchange leaves the former offset in
    // both places.
    sc->current->sync_offset = offset;
    sii_write(sc->regs->sync_offset, offset);
}

// Takes 64 bits so that a position plus a 32-bit offset cannot wrap before the check. The end of
// the data is a valid position. A refusal changes nothing; a move discards the staged half, which
// follows the old position.
static bool move_data_pointer(sii_target* target, int64_t position)
{
    if (position < 0 || position > target->xs->data_length)
        return false;
    target->position = position;
    target->next_is_staged = false;
    return true;
}

// Each byte is acknowledged when the next is due, so that the last is still open to a reply.
static void extended_message(sii_controller* sc)
{
    constexpr int LONGEST = 256, MODIFY_LENGTH = 5;
    const auto next_byte = [&] {
        acknowledge(sc);
        return sii_GetByte(sc, PHASE_MESSAGE_IN);
    };

    uint8_t body[MODIFY_LENGTH] = {};
    const int length = next_byte();
    if (length < 0)
        return;
    // A length of 0 stands for 256. Bytes that do not fit in `body` are still taken off the bus,
    // so that the target can finish its message.
    for (int i = 0; i < (length ? length : LONGEST); i++) {
        const int byte = next_byte();
        if (byte < 0)
            return;
        if (size_t(i) < sizeof(body))
            body[i] = byte;
    }

    // The length includes the type byte, so a pointer message has five: the type and a signed
    // big-endian offset. If the new position is out of range, the message ends in the rejection
    // below.
    if (body[0] == MSG_EXT_SYNC && length == MSG_EXT_SYNC_LENGTH)
        sii_DoSync(sc, body[1], body[2]);
    else if (body[0] == MSG_EXT_MODIFY_DATA_POINTER && length == MODIFY_LENGTH &&
             move_data_pointer(sc->current, int64_t{sc->current->position} + int32_t(load<be32>(body + 1))))
        acknowledge(sc);
    else
        reject(sc);
}

static void message_in_phase(sii_controller* sc)
{
    sii_target* target = sc->current;
    const int message = sii_GetByte(sc, PHASE_MESSAGE_IN);
    // sii_GetByte has by then aborted or asked for a parity report, so there is nothing to
    // acknowledge here.
    if (message < 0)
        return;

    switch (message) {
    case MSG_EXTENDED:
        return extended_message(sc);
    case MSG_COMMAND_COMPLETE:
        // The target releases the bus only after this acknowledgement, so it comes before the
        // command is completed.
        acknowledge(sc);
        return sii_CmdDone(sc, target, XE_NOERROR);
    case MSG_DISCONNECT:
        target->state = sii_target::DISCONNECTED;
        // From here on the command is reached through `target`, since nobody holds the bus any
        // more.
        sc->current = nullptr;
        [[fallthrough]]; // not every target saves the pointer before it leaves
    case MSG_SAVE_DATA_POINTER:
        target->saved_position = target->position;
        break;
    case MSG_RESTORE_POINTERS:
        // Goes back to the last save, so that data moved since then is transferred again.
        move_data_pointer(target, target->saved_position);
        break;
    case MSG_REJECT:
        printf("%s: device %d: message reject.\n", sc->name(), sc->id_of(target));
        break;
    default:
        if (!(message & MSG_IDENTIFY)) {
            printf("%s: device %d: couldn't handle message 0x%x... rejecting.\n", sc->name(),
                   sc->id_of(target), message);
            return reject(sc);
        }
        // A target has one command here: what it brings for another unit is not this command's.
        if (const int lun = message & MSG_IDENTIFY_LUN; lun != target->xs->periph->lun) {
            printf("%s: device %d: IDENTIFY for lun %d, not %d; aborting\n", sc->name(), sc->id_of(target),
                   lun, target->xs->periph->lun);
            acknowledge(sc, PHASE_MESSAGE_IN, true);
            return sii_abort(sc);
        }
        break;
    }
    acknowledge(sc);
}

static void message_out_phase(sii_controller* sc)
{
    // Reading the flag also clears it, so each error is reported once. With none pending the
    // target still expects a message, and gets one that asks for nothing.
    const bool parity_error = std::exchange(sc->current->parity_error, false);
    printf("MsgOut %x\n", parity_error);
    if (!sii_send_byte(sc, parity_error ? MSG_PARITY_ERROR : MSG_NO_OPERATION, false))
        sii_abort(sc);
}

static void status_phase(sii_controller* sc)
{
    expect_command_sent(sc, 2);
    if (const int status = sii_GetByte(sc, PHASE_STATUS); status >= 0) {
        sc->current->status = status;
        acknowledge(sc, PHASE_STATUS);
    }
}

void sii_next_phase(sii_controller* sc, uint16_t status)
{
    // retire_dma zeroes the length, so one that still stands means the DMA was interrupted. It
    // must be settled first, because the handlers go by the position, half and command_left that
    // it updates.
    if (sc->current->dma_length)
        cut_dma_short(sc, status);

    switch (const auto phase = scsi_phase(status & PHASE_MASK)) {
    case PHASE_DATA_OUT:
    case PHASE_DATA_IN:
        return data_phase(sc, phase);
    case PHASE_COMMAND:
        return command_phase(sc);
    case PHASE_STATUS:
        return status_phase(sc);
    case PHASE_MESSAGE_OUT:
        return message_out_phase(sc);
    case PHASE_MESSAGE_IN:
        return message_in_phase(sc);
    default:
        printf("%s: Couldn't handle phase %d... ignoring.\n", sc->name(), phase);
        sii_abort(sc);
    }
}
