// The NCR 53C9x's interrupt: the state machine that follows a target through the phases of the bus.
#include "arch/mips/cpu.h"
#include "dev/ncr53c9x/core.h"
#include "kern/log/printf.h"

namespace {

// What is to follow the handling of one interrupt.
enum class sequel {
    wait,        // for the next one
    expect_soon, // it usually takes only microseconds: look for it
    reset,       // the bus is beyond repair
};

} // namespace

// Copies the registers once per interrupt, and the handlers work from the copy. The interrupt
// register has to be read last of the chip's registers. After a disconnect the phase bits in the
// status mean nothing, so PHASE_BUS_FREE takes their place.
static void take_snapshot(ncr53c9x_controller* sc)
{
    // Reading the interrupt register clears the others.
    sc->status = sc->read(NCR_STATUS);
    sc->step = sc->read(NCR_STEP) & NCR_STEP_MASK;
    if (sc->variant == NCR_FAS366)
        sc->status2 = sc->read(NCR_STATUS2);
    sc->interrupt = sc->read(NCR_INTERRUPT);
    if (sc->glue->clear_latched_intr)
        sc->glue->clear_latched_intr(sc);
    sc->phase = sc->interrupt & NCR_INTR_DISCONNECT ? PHASE_BUS_FREE : sc->status & PHASE_MASK;
}

// Prints "name: what [registers]", without ending the line.
static void complain(const ncr53c9x_controller* sc, const char* what)
{
    printf("%s: %s [intr %x, stat %x, step %x]", sc->name(), what, sc->interrupt, sc->status, sc->step);
}

static void complain_line(const ncr53c9x_controller* sc, const char* what)
{
    complain(sc, what);
    printf("\n");
}

// Does not touch the chip: the returned sequel travels up to ncr53c9x_intr, which does the reset
// once its loop has ended.
static sequel give_up(const ncr53c9x_controller* sc, const char* why)
{
    printf("%s: %s\n", sc->name(), why);
    return sequel::reset;
}

static void empty_fifo(ncr53c9x_controller* sc)
{
    if (sc->fifo_count()) {
        sc->command(NCR_CMD_FLUSH_FIFO);
        delay(1);
    }
}

// For the states and phases that make no sense without a current command; going on with a null one
// would corrupt more than a panic does.
static ncr53c9x_ecb* nexus_of(const ncr53c9x_controller* sc)
{
    if (!sc->nexus)
        panic("%s: no nexus", "ncr53c9x_intr");
    return sc->nexus;
}

// The phases of a connection

static sequel message_in_phase(ncr53c9x_controller* sc)
{
    // Each byte takes two interrupts. BUS SERVICE says the target offers one, and TRANSFER fetches
    // it; FUNCTION COMPLETE says it has arrived, and ncr53c9x_msgin looks at what has gathered so
    // far.
    if (sc->interrupt & NCR_INTR_BUS_SERVICE) {
        if (sc->variant != NCR_FAS366 || !(sc->status2 & NCR_STATUS2_FIFO_EMPTY))
            sc->command(NCR_CMD_FLUSH_FIFO);
        // Bytes of a longer message add up across interrupts; the buffer starts afresh when the
        // bus comes from another phase.
        if (sc->previous_phase != PHASE_MESSAGE_IN)
            sc->message_in_length = 0;
        sc->link.awaiting_message_byte = true;
        sc->command(NCR_CMD_TRANSFER);
    } else if (sc->interrupt & NCR_INTR_FUNCTION_COMPLETE) {
        // The flag is taken down as it is tested. A byte nobody asked for is reported but still
        // read.
        if (!std::exchange(sc->link.awaiting_message_byte, false))
            complain_line(sc, "MSGIN: unexpected FC bit:");
        ncr53c9x_rdfifo(sc);
        ncr53c9x_msgin(sc);
    } else {
        complain_line(sc, "MSGIN: weird bits:");
    }
    return sequel::expect_soon;
}

static sequel command_phase(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    // A program's command may be shorter than its opcode says; repeating it would then send nonsense.
    if (sc->previous_phase == PHASE_COMMAND && (ecb->xs->control & XF_USERCMD))
        return give_up(sc, "unexpected bus phase; resetting");

    // Leftover bytes in the FIFO would be sent ahead of the command.
    empty_fifo(sc);
    sc->outgoing = {ecb->command(), ecb->command_length};
    if (sc->features & NCR_SELECTS_BY_DMA) {
        ncr53c9x_start_dma(sc, NCR_CMD_TRANSFER, &sc->outgoing, false);
    } else {
        // The whole command goes into the FIFO at once, so the span is marked empty: a later look
        // at outgoing.left must not find bytes still to send.
        ncr53c9x_wrfifo(sc, sc->outgoing.data, std::exchange(sc->outgoing.left, 0));
        sc->command(NCR_CMD_TRANSFER);
    }
    return sequel::wait;
}

static sequel data_phase(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    // A command that was let through as a read must not write, nor the device scribble on what is being
    // written.
    const bool incoming = sc->phase == PHASE_DATA_IN;
    // REQUEST SENSE is sent on behalf of a command that may itself have been a write, so its
    // direction is not taken from the transfer.
    const int directions = ecb->sensing ? XF_DATA_IN : ecb->xs->control;
    // With no data left, ncr53c9x_start_dma only pads, which touches no memory. Bytes coming in
    // may be dropped that way, but padding sent out reaches the device, so a program's command
    // needs XF_DATA_OUT for it. A program's read whose target turns to DATA OUT thus ends in a
    // reset.
    const bool harmless_padding = sc->data.left == 0 && (incoming || !(directions & XF_USERCMD));
    if (!harmless_padding && !(directions & (incoming ? XF_DATA_IN : XF_DATA_OUT)))
        return give_up(sc, "unexpected bus phase; resetting");

    if (!incoming || sc->variant == NCR_ESP100)
        sc->command(NCR_CMD_FLUSH_FIFO);
    // A target that asks for more data has not finished.
    ecb->tentatively_done = false;
    ncr53c9x_start_dma(sc, NCR_CMD_TRANSFER, &sc->data, incoming);
    return sequel::wait;
}

static sequel enter_phase(ncr53c9x_controller* sc)
{
    switch (sc->phase) {
    case PHASE_MESSAGE_IN:
        return message_in_phase(sc);
    case PHASE_MESSAGE_OUT:
        ncr53c9x_msgout(sc);
        return sequel::wait;
    case PHASE_COMMAND:
        return command_phase(sc, nexus_of(sc));
    case PHASE_DATA_IN:
    case PHASE_DATA_OUT:
        return data_phase(sc, nexus_of(sc));
    case PHASE_STATUS:
        if (sc->previous_phase == PHASE_DATA_OUT)
            empty_fifo(sc); // of data that the target did not take
        // Makes advance hand the next interrupt to collect_status. The command has the chip fetch
        // the status byte and the message behind it in one go.
        sc->link.completing = true;
        sc->command(NCR_CMD_COMPLETE_SEQUENCE);
        return sequel::expect_soon;
    default:
        return give_up(sc, "unexpected bus phase; resetting");
    }
}

// The handlers must still see the phase before theirs in previous_phase, so it is updated after
// they return.
static sequel follow_phase(ncr53c9x_controller* sc)
{
    const sequel next = enter_phase(sc);
    sc->previous_phase = sc->phase;
    return next;
}

static sequel collect_status(ncr53c9x_controller* sc)
{
    if (!(sc->interrupt & (NCR_INTR_BUS_SERVICE | NCR_INTR_FUNCTION_COMPLETE)))
        complain_line(sc, "ICCS: :");
    // Bytes left from an earlier message would upset the count below, where a regular ending gives
    // exactly two: status, then message.
    sc->message_in_length = 0;
    ncr53c9x_rdfifo(sc);
    const size_t count = std::exchange(sc->message_in_length, 0);
    if (count == 1 && sc->phase == PHASE_MESSAGE_OUT) {
        // The target honours our ATN between the status byte and COMMAND COMPLETE: it hears the message we
        // hold (NO OPERATION if none is left), and COMMAND COMPLETE follows as a message in.
        nexus_of(sc)->status = sc->message_in[0];
        return follow_phase(sc);
    }
    if (count < 2) {
        printf("%s: can't get status, only %d bytes\n", sc->name(), int(count));
        return sequel::reset;
    }

    // Counted from the end, so that anything in front of the last two bytes is skipped.
    nexus_of(sc)->status = sc->message_in[count - 2];
    if (const uint8_t message = sc->message_in[count - 1]; message == MSG_COMMAND_COMPLETE)
        ncr53c9x_command_complete(sc);
    else
        printf("%s: STATUS_PHASE: msg %d\n", sc->name(), message);
    // The chip holds ACK on the message's last byte until this command. The target cannot leave
    // the bus earlier, and by then the status has been recorded.
    sc->command(NCR_CMD_MESSAGE_ACCEPTED);
    return sequel::expect_soon;
}

// The beginning of a connection

// The ESP100 may find its own selection's bytes behind the two of a reselection, and then rejects a command.
static size_t read_reselection_bytes(ncr53c9x_controller* sc)
{
    sc->message_in_length = 0;
    if (sc->variant != NCR_ESP100) {
        ncr53c9x_rdfifo(sc);
        return sc->message_in_length;
    }
    const size_t count = sc->fifo_count();
    // Two bytes are read whatever the count says, but the count decides the result: 3 bytes count
    // as 2 and the surplus is flushed, while 1 is returned as 1 and makes the caller reset.
    while (sc->message_in_length < 2)
        sc->message_in[sc->message_in_length++] = sc->read(NCR_FIFO);
    if (count != 2)
        sc->command(NCR_CMD_FLUSH_FIFO);
    // Lets illegal_command overlook the rejection that may come next.
    sc->link.expect_illegal_command = true;
    return min<size_t>(count, 2);
}

static sequel reselected(ncr53c9x_controller* sc)
{
    sc->link = {};
    // Another target won the bus while we were selecting. The command goes back to its queue
    // before the nexus is needed for the new connection.
    if (sc->state == NCR_SELECTING)
        ncr53c9x_requeue(sc, sc->nexus);
    sc->state = NCR_RESELECTED;
    if (sc->phase != PHASE_MESSAGE_IN)
        return give_up(sc, "target didn't identify");

    if (const size_t count = read_reselection_bytes(sc); count != 2) {
        printf("%s: RESELECT: %d bytes in FIFO! [intr %x, stat %x, step %d, prevphase %x]\n", sc->name(),
               int(count), sc->interrupt, sc->status, sc->step, sc->previous_phase);
        return sequel::reset;
    }
    // The first byte holds the ID bits seen on the bus, the second the IDENTIFY message. That one
    // is moved to the front, so ncr53c9x_msgin finds it as an ordinary message of one byte.
    sc->reselection_id = sc->message_in[0];
    sc->message_in[0] = sc->message_in[1];
    sc->message_in_length = 1;
    // Marks the bus as already in MESSAGE IN, so a tag that follows is appended instead of
    // starting a new message.
    sc->previous_phase = PHASE_MESSAGE_IN;
    ncr53c9x_msgin(sc);

    // The IDENTIFY must have led to a command, or to NCR_IDENTIFIED, where the tag is still to
    // come. Any other state means the target could not be matched.
    if (sc->state == NCR_CONNECTED || sc->state == NCR_IDENTIFIED)
        return sequel::expect_soon;
    printf("%s: identify failed, state %d, intr %02x\n", sc->name(), sc->state, sc->interrupt);
    return sequel::reset;
}

// What the chip was told to stop for, after the IDENTIFY.
static uint16_t further_messages(ncr53c9x_controller* sc, const ncr53c9x_ecb* ecb)
{
    ncr53c9x_target_info* target = target_of(sc, ecb);
    // A device reset makes any other message pointless, and a tagged command does not negotiate.
    // What remains are the two negotiations, which may go together.
    if (ecb->resets_device())
        return SEND_DEVICE_RESET;
    if (ecb->tag_type)
        return SEND_TAG;

    uint16_t messages = 0;
    if (target->wants_wide) {
        target->wide_request_sent = true;
        messages |= SEND_WIDE_REQUEST;
    }
    if (target->wants_sync) {
        // The proposal is the best the controller can do: its shortest period and the largest
        // offset.
        target->period = sc->min_period;
        target->offset = NCR_MAX_SYNC_OFFSET;
        sc->link.negotiating_sync = true;
        messages |= SEND_SYNC_REQUEST;
    }
    return messages;
}

// The step tells how far the chip got before the target changed phase. From it follow what to
// flush, which messages to send, and whether the command counts as sent; then follow_phase serves
// the phase the target is in now.
static sequel selected(ncr53c9x_controller* sc)
{
    ncr53c9x_ecb* ecb = nexus_of(sc);
    uint16_t messages = ecb->aborting ? SEND_ABORT : 0;
    sc->previous_phase = PHASE_UNKNOWN;

    switch (sc->step) {
    // No IDENTIFY was taken, so ATN is dropped and the target is no longer asked to hear one.
    case NCR_STEP_NO_MESSAGE_TAKEN:
        sc->command(NCR_CMD_RESET_ATN);
        break;
    case NCR_STEP_STOPPED_AFTER_IDENTIFY:
        messages |= further_messages(sc, ecb);
        if (!messages)
            return give_up(sc, "step 1 & !NEG");
        if (sc->phase != PHASE_MESSAGE_OUT)
            return give_up(sc, "!MSGOUT");
        break;
    // The command stays unsent and previous_phase unknown, so command_phase will send it, even for
    // a program's command.
    case NCR_STEP_NO_COMMAND_TAKEN:
        sc->command(NCR_CMD_FLUSH_FIFO);
        break;
    case NCR_STEP_COMMAND_CUT_SHORT:
        // Nothing left in either place means that the target took all it wanted. Otherwise it
        // holds part of a command, which is aborted.
        if (sc->outgoing.left || sc->fifo_count()) {
            printf("(%s:%d:%d): selection failed; %d left in FIFO [intr %x, stat %x, step %d]\n", sc->name(),
                   ecb->target(), ecb->lun(), sc->fifo_count(), sc->interrupt, sc->status, sc->step);
            sc->command(NCR_CMD_FLUSH_FIFO);
            ecb->aborting = true;
            messages = SEND_ABORT;
        }
        // Counts the command as sent, so command_phase refuses to repeat a program's command.
        sc->previous_phase = PHASE_COMMAND;
        break;
    default:
        if (sc->outgoing.left)
            printf("(%s:%d:%d): select; %lu left in DMA buffer [intr %x, stat %x, step %d]\n", sc->name(),
                   ecb->target(), ecb->lun(), static_cast<unsigned long>(sc->outgoing.left), sc->interrupt,
                   sc->status, sc->step);
        sc->previous_phase = PHASE_COMMAND;
    }

    if (messages)
        ncr53c9x_schedule_message(sc, messages);
    // Each connection resumes from the saved pointers. This must precede follow_phase, which may
    // start a data transfer at once.
    sc->data = ecb->saved;
    sc->state = NCR_CONNECTED;
    return follow_phase(sc);
}

static sequel connection_begins(ncr53c9x_controller* sc)
{
    constexpr uint8_t SELECTION_DONE = NCR_INTR_BUS_SERVICE | NCR_INTR_FUNCTION_COMPLETE;
    // Tested first because it can happen while we are selecting; the target on the bus then takes
    // precedence over our own attempt.
    if (sc->interrupt & NCR_INTR_RESELECTED)
        return reselected(sc);
    // A finished selection raises both bits; one of them alone is not enough.
    if (sc->state == NCR_SELECTING && (sc->interrupt & SELECTION_DONE) == SELECTION_DONE)
        return selected(sc);
    complain_line(sc, "unexpected status after select:");
    return sequel::reset;
}

static sequel tag_missing(ncr53c9x_controller* sc)
{
    // The bytes are read out for the log; the bus is reset in any case.
    unsigned count = sc->fifo_count();
    printf("%s: target didn't send tag: %d bytes in fifo\n", sc->name(), count);
    while (count--)
        printf("[%d] ", sc->read(NCR_FIFO));
    return sequel::reset;
}

// Handles an interrupt according to the state of the connection. Disconnects come here only from
// states that disconnected does not deal with itself.
static sequel advance(ncr53c9x_controller* sc)
{
    switch (sc->state) {
    case NCR_RESETTING_BUS:
        printf("%s: waiting for SCSI Bus Reset to happen\n", sc->name());
        return sequel::wait;
    case NCR_IDLE:
    case NCR_SELECTING:
        return connection_begins(sc);
    case NCR_RESELECTED:
        printf("%s: unhandled reselect continuation, state %d, intr %02x\n", sc->name(), sc->state,
               sc->interrupt);
        return sequel::reset;
    case NCR_IDENTIFIED:
        // After IDENTIFY the target must go on with its tag, since without it the command cannot
        // be told.
        return sc->phase == PHASE_MESSAGE_IN ? follow_phase(sc) : tag_missing(sc);
    case NCR_DISCONNECTING:
        // A message of ours has got in ahead of the bus going free, and the target has stayed to hear it.
        sc->state = NCR_CONNECTED;
        [[fallthrough]];
    case NCR_CONNECTED:
        // Taken down as it is tested, so that one completion sequence is collected once.
        return std::exchange(sc->link.completing, false) ? collect_status(sc) : follow_phase(sc);
    default:
        printf("%s: invalid state: %d [intr %x, phase(c %x, p %x)]\n", sc->name(), sc->state, sc->interrupt,
               sc->phase, sc->previous_phase);
        return sequel::reset;
    }
}

// The end of a connection

static sequel target_vanished(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    // A target that drops the connection over the negotiation is not asked again, and stays
    // asynchronous.
    if (sc->link.negotiating_sync)
        target_of(sc, ecb)->wants_sync = target_of(sc, ecb)->synchronous = false;
    // Here the disconnect was asked for. It is success for a device reset, while an aborted
    // command ends as timed out.
    if (sc->link.aborting) {
        ncr53c9x_done(sc, ecb, ecb->resets_device() ? XE_NOERROR : XE_TIMEOUT);
        return sequel::wait;
    }

    printf("%s: unexpected disconnect [state %d, intr %x, stat %x, phase(c %x, p %x)]; %s\n", sc->name(),
           sc->state, sc->interrupt, sc->status, sc->phase, sc->previous_phase,
           ecb->sensing ? "resetting" : "sending REQUEST SENSE");
    // Sense data could explain a vanished command, but when the request for it is cut off as well,
    // just a reset remains.
    if (ecb->sensing)
        return sequel::reset;
    ecb->cut_off = true;
    ncr53c9x_sense(sc);
    return sequel::wait;
}

static sequel disconnected(ncr53c9x_controller* sc)
{
    empty_fifo(sc);
    sc->command(NCR_CMD_ENABLE_RESELECTION); // the chip forgets it at every disconnect

    // What a free bus means depends on the state: a reselection that came to nothing, a
    // disconnection that was announced, a selection nobody answered, a finished command, or a
    // target that vanished.
    switch (sc->state) {
    case NCR_RESELECTED:
    case NCR_DISCONNECTING:
        ncr53c9x_go_idle(sc);
        return sequel::wait;
    case NCR_SELECTING:
        ncr53c9x_done(sc, nexus_of(sc), XE_SELTIMEOUT);
        return sequel::wait;
    case NCR_COMMAND_COMPLETE:
        ncr53c9x_done(sc, nexus_of(sc));
        return sequel::wait;
    case NCR_CONNECTED:
        return target_vanished(sc, nexus_of(sc));
    default:
        // An idle controller, or one still waiting for a tag, ends in a reset there; one that is
        // resetting the bus goes on waiting.
        return advance(sc);
    }
}

// What can happen at any time

static sequel bus_was_reset(ncr53c9x_controller* sc)
{
    empty_fifo(sc);
    // A reset from elsewhere needs the same cleaning up as ours, but without resetting the bus
    // again. After our own, ncr53c9x_init has done that already, so it remains to go idle.
    if (sc->state != NCR_RESETTING_BUS) {
        printf("%s: SCSI bus reset\n", sc->name());
        ncr53c9x_init(sc, false);
    } else if (sc->nexus) {
        panic("%s: nexus in reset state", sc->name());
    } else {
        ncr53c9x_go_idle(sc);
    }
    return sequel::wait;
}

// With a target on the bus there is no telling where it stands, and no other command could be selected.
static sequel gross_error(ncr53c9x_controller* sc)
{
    empty_fifo(sc);
    return sc->state == NCR_CONNECTED || sc->state == NCR_SELECTING ? sequel::reset : sequel::wait;
}

static sequel illegal_command(ncr53c9x_controller* sc)
{
    // The ESP100's rejection after a reselection is forgiven once.
    if (std::exchange(sc->link.expect_illegal_command, false))
        return sequel::wait;
    printf("%s: illegal command: 0x%x (state %d, phase %x, prevphase %x)\n", sc->name(), sc->last_command,
           sc->state, sc->phase, sc->previous_phase);
    return sequel::reset;
}

// Only reports a transfer that ended before its counter ran out; handling goes on regardless. Data
// still left accounts for the early end, as does a target that cuts our message off to send its
// own.
static void report_short_count(const ncr53c9x_controller* sc)
{
    if (sc->previous_phase != PHASE_MESSAGE_OUT) {
        if (sc->data.left)
            return;
        complain(sc, "!TC on DATA XFER");
        printf(" prevphase %x, resid %x\n", sc->previous_phase, sc->nexus ? sc->nexus->saved.left : -1);
    } else if (sc->phase != PHASE_MESSAGE_IN) {
        complain(sc, "!TC on MSG OUT");
        printf(" prevphase %x, resid %lx\n", sc->previous_phase, long(sc->message_out_rest.left));
    }
}

// The order matters: a bus reset voids everything else, errors of the chip come next, then DMA is
// settled so that the phases find the spans up to date, and only then does the state machine move.
static sequel handle_interrupt(ncr53c9x_controller* sc)
{
    take_snapshot(sc);
    if (sc->interrupt & NCR_INTR_BUS_RESET)
        return bus_was_reset(sc);
    if (sc->status & NCR_STATUS_GROSS_ERROR)
        return gross_error(sc);
    if (sc->interrupt & NCR_INTR_ILLEGAL_COMMAND)
        return illegal_command(sc);
    // The allowance covers the next interrupt alone, and this one was no illegal command.
    sc->link.expect_illegal_command = false;

    if (sc->glue->dma_isactive(sc)) {
        if (!sc->glue->dma_intr(sc))
            return give_up(sc, "DMA error; resetting");
        // The transfer goes on, so the phase has not ended yet.
        if (sc->glue->dma_isactive(sc))
            return sequel::wait;
        // During selection a short count is ordinary; selected judges it by the step.
        if (!(sc->status & NCR_STATUS_TERMINAL_COUNT) && sc->state != NCR_SELECTING)
            report_short_count(sc);
    }

    if (sc->status & NCR_STATUS_PARITY_ERROR) {
        printf("%s: SCSI bus parity error\n", sc->name());
        // The snapshot's phase is already the next one; the bad byte came in the phase before.
        const bool in_message = sc->previous_phase == PHASE_MESSAGE_IN;
        ncr53c9x_schedule_message(sc, in_message ? SEND_PARITY_ERROR : SEND_INITIATOR_ERROR);
        // A message comes again when asked; the data only if the target restores the pointers.
        if (!in_message && sc->nexus)
            sc->nexus->bad_parity = true;
    }
    return sc->interrupt & NCR_INTR_DISCONNECT ? disconnected(sc) : advance(sc);
}

// Waiting 50 of the chip's clocks is cheaper than returning and being interrupted again.
static bool interrupt_follows(ncr53c9x_controller* sc)
{
    constexpr int PATIENCE_CLOCKS = 50;
    for (int clocks = PATIENCE_CLOCKS; !sc->glue->dma_isintr(sc); clocks -= sc->megahertz) {
        if (clocks < sc->megahertz)
            return false;
        delay(1);
    }
    return true;
}

int ncr53c9x_intr(void* controller)
{
    auto* sc = static_cast<ncr53c9x_controller*>(controller);
    // Returning 0 tells the system that the interrupt was not ours, without taking the lock.
    if (!sc->glue->dma_isintr(sc))
        return 0;

    spin_guard held(sc->lock);
    sequel next;
    // Short follow-ups are handled in the same call, which saves an interrupt for every message
    // byte.
    do
        next = handle_interrupt(sc);
    while (next == sequel::expect_soon && interrupt_follows(sc));

    // The one place where a sequel of reset is carried out, still under the lock.
    if (next == sequel::reset)
        ncr53c9x_init(sc, true);
    return 1;
}
