// The SII as a host adapter: requests, selection and reselection, interrupts, and getting out of trouble.
#include "dev/sii/sii.h"

#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/device/physio.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

// Runs commands on the SII chip, one for each target and with one target on the bus at a time. A
// request leaves its command WAITING; serve then alternates between answering the chip's
// interrupts and starting waiting commands until there is nothing left to do. Selection makes a
// target CONNECTED, it may disconnect and reselect, and sii_CmdDone makes it IDLE and reports to
// the scsipi layer. sc->current is the target being selected or on the bus. When the chip and this
// state disagree, reset_chip_and_bus fails the started commands and leaves the waiting ones to be
// started later.
static constexpr int SELECTION_POLLS = 2500; // a quarter of a second
static constexpr int LUNS = 8;

// The chip

// The status registers can be caught changing, for a read or two; a chip whose registers go on changing
// would otherwise hold the processor here for good.
uint16_t sii_read_stable(sii_controller* sc, const sii_register& reg)
{
    // A value counts once two reads in a row agree: 3, 7, 7 gives 7 on the third read. After 1000
    // reads the last value is returned and `unsteady` is set, which settled later turns into a
    // reset.
    constexpr int MOST_READS = 1000;
    uint16_t value = reg.value;
    for (int reads = 1; reads < MOST_READS; reads++)
        if (const uint16_t again = reg.value; std::exchange(value, again) == again)
            return value;
    sc->unsteady = true;
    return value;
}

void sii_write(sii_register& reg, uint16_t value)
{
    // The flush pushes the write out of the processor's write buffer before the code goes on.
    // Plain assignments to registers elsewhere rely on a sii_write after them for this.
    reg.value = value;
    wbflush();
}

template <typename Condition>
static uint16_t poll(sii_controller* sc, const sii_register& reg, int polls, Condition met)
{
    // The first 100 polls follow each other at once and later ones are 100 microseconds apart, so
    // 2500 polls last about 2400 * 100 microseconds, or 0.24 seconds.
    constexpr int QUICK_POLLS = 100, POLL_MICROSECONDS = 100;
    for (int i = 1;; i++) {
        const uint16_t value = sii_read_stable(sc, reg);
        if (met(value) || i >= polls || sc->unsteady)
            return value;
        if (i > QUICK_POLLS)
            delay(POLL_MICROSECONDS);
    }
}

uint16_t sii_await(sii_controller* sc, const sii_register& reg, uint16_t wanted, int polls)
{
    // Returns the last value even when time runs out, so the caller has to test the bits itself.
    return poll(sc, reg, polls, [&](uint16_t value) { return value & wanted; });
}

static bool await_bus_free(sii_controller* sc)
{
    const auto is_free = [](uint16_t value) { return !(value & (SII_CONNECTED | SII_SELECTING)); };
    return is_free(poll(sc, sc->regs->connection, SELECTION_POLLS, is_free));
}

void sii_issue(sii_controller* sc, uint16_t command)
{
    // The command register holds the state of the bus beside the command, so the present state is
    // copied in to keep the connection as it is.
    sii_write(sc->regs->command, (sii_read_stable(sc, sc->regs->connection) & SII_STATE_MASK) | command);
}

static void forget_connection(sii_controller* sc)
{
    // Writing ones acknowledges all the status bits at once; connection_interrupt does the same
    // with just the bits it has read.
    sc->regs->connection.value = 0xffff;
    sc->regs->transfer.value = 0xffff;
    sii_write(sc->regs->command, 0);
    sc->current = nullptr;
}

// Completion and recovery

void sii_CmdDone(sii_controller* sc, sii_target* target, xfer_error error)
{
    // The target is emptied before scsipi_done is called, because that runs the queue and may
    // bring the next command for this same target, which must find it IDLE.
    scsipi_xfer* xs = std::exchange(target->xs, nullptr);
    target->state = sii_target::IDLE;
    if (target == sc->current)
        sc->current = nullptr;

    callout_stop(&xs->callout);
    // A status counts only if the command ran to its end. XE_NOERROR with a check condition
    // becomes XE_BUSY, which makes mark_done expect sense data; a time-out is reported as
    // SCSI_GOOD with XE_TIMEOUT, so the error stands.
    xs->scsi_status = error == XE_NOERROR ? target->status : uint8_t{SCSI_GOOD};
    xs->error = scsi_status_is_success(xs->scsi_status) ? error : XE_BUSY;
    xs->resid = xs->data_length - target->position;
    scsipi_done(xs);
}

// After a reset of the bus the targets know nothing of their commands and agreements.
static void fail_started_commands(sii_controller* sc, xfer_error error)
{
    sc->current = nullptr;
    for (sii_target& target : sc->targets) {
        target.sync_offset = 0;
        // Waiting commands have not reached a target, so a reset does not concern them.
        if (target.state == sii_target::CONNECTED || target.state == sii_target::DISCONNECTED)
            sii_CmdDone(sc, &target, error);
    }
    scsipi_async_event(&sc->channel, EVENT_RESET, nullptr);
}

static void reset_chip_and_bus(sii_controller* sc)
{
    constexpr int RECOVERY_MICROSECONDS = 250'000;
    sii_registers* regs = sc->regs;
    sii_write(regs->command, SII_CMD_RESET_CHIP);
    regs->control.value = SII_CONTROL_RESETTING;
    regs->own_id.value = sc->channel.own_id | SII_ID_FROM_REGISTER;
    regs->diagnostic.value = SII_DIAGNOSTIC_PORT_ENABLE;
    regs->sync_offset.value = 0;
    sii_write(regs->command, SII_CMD_RESET_BUS);
    delay(RECOVERY_MICROSECONDS);

    // Drops what the chip latched before and during the reset, so that it is not taken for news
    // once the chip runs again.
    forget_connection(sc);
    sii_write(regs->control, SII_CONTROL_RUNNING);
    fail_started_commands(sc, XE_RESET);
}

// Gets the target off the bus: by asking, or else by a reset.
void sii_abort(sii_controller* sc, xfer_error error)
{
    // There must be a current target.
    sii_target* target = sc->current;
    printf("%s: device %d: current command terminated\n", sc->name(), sc->id_of(target));

    sii_issue(sc, SII_CMD_ATTENTION | PHASE_MESSAGE_OUT);
    sii_write(sc->regs->transfer, SII_DONE);
    const bool gone = sii_send_byte(sc, MSG_ABORT, false) && await_bus_free(sc);
    if (gone)
        forget_connection(sc);
    // Finished before the reset, so that the command ends with the caller's error;
    // fail_started_commands would give it XE_RESET.
    sii_CmdDone(sc, target, error);
    if (!gone)
        reset_chip_and_bus(sc);
}

// Connections

static void target_left(sii_controller* sc)
{
    sii_target* target = sc->current;
    if (!target || target->state != sii_target::CONNECTED)
        return;
    // A target told to reset drops off the bus without sending a status, so here its leaving is
    // the sign of success.
    if (target->xs->control & XF_RESET) {
        target->status = SCSI_GOOD;
        return sii_CmdDone(sc, target, XE_NOERROR);
    }
    printf("%s: device %d: spurrious disconnect (%d)\n", sc->name(), sc->id_of(target),
           sc->regs->select_id.value);
    sii_CmdDone(sc, target, XE_ADAPTER_FAILURE);
}

static void reselected(sii_controller* sc)
{
    // The former target may have left unnoticed. A command that was just being selected is still
    // WAITING, so target_left passes over it and it is started again later.
    target_left(sc);
    sii_target* target = &sc->targets[sc->regs->reselect_id.value & SII_ID_MASK];
    sc->regs->command.value = SII_CONNECTED | SII_RESELECTED | PHASE_MESSAGE_IN;
    // Each target has its own agreement on synchronous transfer, so the chip is given the right
    // offset at each connection.
    sii_write(sc->regs->sync_offset, target->sync_offset);
    if (target->state != sii_target::DISCONNECTED) {
        printf("%s: device %d: spurious reselection\n", sc->name(), sc->id_of(target));
        return reset_chip_and_bus(sc);
    }
    target->state = sii_target::CONNECTED;
    sc->current = target;
}

static void selected(sii_controller* sc)
{
    const int id = sc->regs->select_id.value & SII_ID_MASK;
    if (sc->current != &sc->targets[id]) {
        printf("%s: device %d: connect to device %d??\n", sc->name(),
               sc->current ? sc->id_of(sc->current) : -1, id);
        return reset_chip_and_bus(sc);
    }
    sc->current->state = sii_target::CONNECTED;
}

static void sii_StateChg(sii_controller* sc, uint16_t connection)
{
    // The chip can show the reselection before the connection is complete, so wait for that and
    // acknowledge the change it causes.
    if ((connection & SII_STATE_MASK) == SII_RESELECTED) {
        connection = sii_await(sc, sc->regs->connection, SII_CONNECTED);
        sii_write(sc->regs->connection, SII_STATE_CHANGED);
    }

    switch (connection & SII_STATE_MASK) {
    case 0:
        sii_write(sc->regs->command, 0);
        // A target can come and go again between two looks.
        if (sc->current)
            sc->current->state = sii_target::CONNECTED;
        return target_left(sc);
    case SII_CONNECTED:
        return selected(sc);
    case SII_CONNECTED | SII_RESELECTED:
        return reselected(sc);
    default:
        printf("%s: Unknown state change (cs %x)!!\n", sc->name(), connection);
        reset_chip_and_bus(sc);
    }
}

static void connection_interrupt(sii_controller* sc)
{
    const uint16_t connection = sii_read_stable(sc, sc->regs->connection);
    sii_write(sc->regs->connection, connection);
    if (connection & SII_BUS_RESET) {
        printf("%s: SCSI bus reset!!\n", sc->name());
        forget_connection(sc);
        fail_started_commands(sc, XE_ADAPTER_FAILURE);
    } else if (connection & SII_STATE_CHANGED) {
        sii_StateChg(sc, connection);
    }
}

static void sii_DoIntr(sii_controller* sc, uint16_t status)
{
    // Transfer bits seen along with a connection change are not acknowledged here; serve reads
    // them again after the connection has been dealt with.
    if (status & SII_CONNECTION_INTERRUPT)
        return connection_interrupt(sc);

    sii_write(sc->regs->transfer, status);
    const bool requested = status & (SII_WANTS_BYTE | SII_HAS_BYTE | SII_PHASE_MISMATCH);
    if (sc->current && (status & SII_DONE) && sc->current->dma_length) {
        sii_dma_done(sc, status);
        // sii_dma_done may have ended the command or the connection, so the current target is
        // looked up again before the next phase.
        if (sc->current && !sc->current->dma_length && requested)
            sii_next_phase(sc, status);
    } else if (sc->current && requested) {
        sii_next_phase(sc, status);
    } else if (requested) {
        printf("%s: target %d MIS?? dev %d,%d cs %x ds %x\n", sc->name(), -1, sc->regs->select_id.value,
               sc->regs->reselect_id.value, sc->regs->connection.value, status);
        reset_chip_and_bus(sc);
    }
}

// If a reselection gets in first, the command goes on waiting.
static void sii_StartCmd(sii_controller* sc, sii_target* target)
{
    sii_registers* regs = sc->regs;
    const scsipi_xfer* xs = target->xs;
    sc->current = target;
    // The first message byte is loaded ahead and goes out as part of the selection. For LUN 2 it
    // is 0x80 | 0x40 | 2 = 0xc2.
    regs->data.value = xs->control & XF_RESET ? MSG_DEVICE_RESET
                                              : MSG_IDENTIFY | MSG_IDENTIFY_MAY_DISCONNECT | xs->periph->lun;
    regs->select_id.value = sc->id_of(target);
    regs->sync_offset.value = target->sync_offset;
    sii_write(regs->command,
              SII_CMD_SELECT | SII_CMD_TRANSFER | SII_CONNECTED | SII_CMD_ATTENTION | PHASE_MESSAGE_OUT);

    const uint16_t connection = sii_await(sc, regs->connection, SII_INTERRUPTS, SELECTION_POLLS);
    // Selected or reselected: either way serve finds the interrupt on its next round and sorts it
    // out.
    if (connection & SII_INTERRUPTS)
        return;
    if (connection & SII_SELECTING) {
        sii_write(regs->command, SII_CMD_DISCONNECT);
        await_bus_free(sc);
    }
    forget_connection(sc);
    // Still selecting after a quarter of a second means that no target answered; otherwise the bus
    // was not won.
    sii_CmdDone(sc, target, connection & SII_SELECTING ? XE_SELTIMEOUT : XE_BUSY);
}

static sii_target* next_to_start(sii_controller* sc)
{
    // Nothing may start while a target is on the bus or an interrupt is unanswered, as a new
    // selection would overwrite the registers that describe it.
    if (sc->current || (sii_read_stable(sc, sc->regs->connection) & (SII_STATE_MASK | SII_INTERRUPTS)))
        return nullptr;
    for (sii_target& target : sc->targets)
        if (target.state == sii_target::WAITING)
            return &target;
    return nullptr;
}

// False if a status register would not hold still: the commands under way then fail, and the reset may
// bring the chip round.
static bool settled(sii_controller* sc)
{
    if (!std::exchange(sc->unsteady, false))
        return true;
    printf("%s: status registers do not settle; resetting\n", sc->name());
    reset_chip_and_bus(sc);
    return false;
}

// Runs until the chip has nothing more to say and no command can start. After a reset for registers that
// would not settle the waiting commands may start; after a second, they wait for their time-outs.
static void serve(sii_controller* sc)
{
    // While this is set, a new command that scsipi_done brings in is left WAITING for the loop
    // below, and serve is not entered a second time.
    sc->serving = true;
    for (int resets = 0; resets < 2;) {
        const uint16_t status = sii_read_stable(sc, sc->regs->transfer);
        if (!settled(sc)) {
            resets++;
            continue;
        }
        if (status & SII_INTERRUPTS) {
            sii_DoIntr(sc, status);
            continue;
        }
        sii_target* target = next_to_start(sc);
        // next_to_start reads a register too, so its answer counts only if that read was steady.
        if (!settled(sc)) {
            resets++;
            continue;
        }
        if (!target)
            break;
        sii_StartCmd(sc, target);
    }
    sc->serving = false;
}

int siiintr(void* controller)
{
    auto* sc = static_cast<sii_controller*>(controller);
    // An unsteady register is claimed as well, so that serve gets to reset the chip.
    const bool ours = (sii_read_stable(sc, sc->regs->transfer) & SII_INTERRUPTS) || sc->unsteady;
    if (ours)
        serve(sc);
    return ours;
}

// Requests

// The target must forget the command, or it would come back for it later.
static void time_out(sii_controller* sc, sii_target* target)
{
    scsipi_printf(target->xs->periph, "%s: timed out\n", sc->name());
    // Set before the command is ended, so that commands brought in by its completion wait until
    // the abort or reset is over. serve clears it.
    sc->serving = true;
    if (target == sc->current) {
        sii_abort(sc, XE_TIMEOUT);
    } else {
        sii_CmdDone(sc, target, XE_TIMEOUT);
        reset_chip_and_bus(sc);
    }
    serve(sc);
}

static void sii_timeout(void* controller)
{
    auto* sc = static_cast<sii_controller*>(controller);
    spl_guard blocked(IPL_BIO);
    // The callout hands over the controller and not the target, so each target is checked for an
    // expired timer. Polled commands have no timer running.
    for (sii_target& target : sc->targets)
        if (target.xs && !(target.xs->control & XF_POLL) && callout_expired(&target.xs->callout))
            time_out(sc, &target);
}

static void poll_until_done(sii_controller* sc, sii_target* target)
{
    constexpr int MICROSECONDS_PER_MS = 1000;
    const scsipi_xfer* xs = target->xs;
    for (int milliseconds = xs->timeout; milliseconds > 0; milliseconds--) {
        serve(sc);
        // The record can still be read after it is done: scsipi_done leaves a polled one to the
        // thread that is waiting in this call.
        if (xs->status & XSTAT_DONE)
            return;
        delay(MICROSECONDS_PER_MS);
    }
    time_out(sc, target);
}

static void sii_scsi_request(scsipi_channel* channel, adapter_request request, void* argument)
{
    if (request != ADAPTER_RUN_XFER)
        return;
    sii_controller* sc = container_of(channel, sii_controller, channel);
    auto* xs = static_cast<scsipi_xfer*>(argument);
    sii_target* target = &sc->targets[xs->periph->target];

    spl_guard blocked(IPL_BIO);
    // Openings are counted for each peripheral, so a second LUN can bring a command to a target
    // that is still busy with another.
    if (target->state != sii_target::IDLE) {
        printf("[busy at start]\n");
        xs->error = XE_RESOURCE_SHORTAGE;
        return scsipi_done(xs);
    }

    // A command that ends without a status has not been carried out.
    *target = {.state = sii_target::WAITING,
               .xs = xs,
               .status = SCSI_BUSY,
               .sync_offset = target->sync_offset,
               .command_left = xs->command_length};
    if (xs->control & XF_POLL)
        return poll_until_done(sc, target);
    // Started before serve, which may finish the command at once; sii_CmdDone then stops the
    // timer, and the record may no longer exist.
    callout_reset(&xs->callout, mstohz(xs->timeout), sii_timeout, sc);
    if (!sc->serving)
        serve(sc);
}

void siiattach(sii_controller* sc, int own_id)
{
    sc->adapter.dev = sc->dev;
    sc->adapter.channel_count = 1;
    // One of the IDs is the adapter's own.
    sc->adapter.openings = SII_TARGETS - 1;
    sc->adapter.max_periph_openings = 1;
    sc->adapter.request = sii_scsi_request;
    sc->adapter.minphys = minphys;

    sc->channel.bustype = &scsi_bustype;
    sc->channel.adapter = &sc->adapter;
    sc->channel.target_count = SII_TARGETS;
    sc->channel.lun_count = LUNS;
    sc->channel.own_id = own_id & SII_ID_MASK;

    // The chip must be running before config_found, since the drivers found there may send
    // commands straight away.
    reset_chip_and_bus(sc);
    aprint_normal(": target %d\n", sc->channel.own_id);
    config_found(sc->dev, &sc->channel, scsiprint);
}
