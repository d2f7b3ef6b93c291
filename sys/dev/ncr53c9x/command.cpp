// The life of a command: the ready list, selection, its place with its logical unit, time-outs, and its end.
#include "arch/mips/cpu.h"
#include "dev/ncr53c9x/core.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

static constexpr int SENSE_TIMEOUT = 1000, ABORT_TIMEOUT = 2000; // milliseconds

static pool ecb_pool{};

void ncr53c9x_init_pool()
{
    static bool initialised;
    if (std::exchange(initialised, true))
        return;
    pool_init(&ecb_pool, sizeof(ncr53c9x_ecb), 0, 0, 0, "ncr53c9x_ecb", nullptr, IPL_BIO);
    pool_prime(&ecb_pool, 1);
}

// Logical units

ncr53c9x_lun_info* ncr53c9x_find_lun(const ncr53c9x_target_info* target, int lun)
{
    if (lun < target->DIRECT_LUNS)
        return target->direct[lun];
    return target->luns.find([&](const ncr53c9x_lun_info* unit) { return unit->lun == lun; });
}

// Null without memory.
static ncr53c9x_lun_info* find_or_make_lun(ncr53c9x_target_info* target, int lun)
{
    ncr53c9x_lun_info* unit = ncr53c9x_find_lun(target, lun);
    if (unit || !(unit = kmem_new<ncr53c9x_lun_info>(KM_NOSLEEP)))
        return unit;
    unit->lun = lun;
    target->luns.push_front(unit);
    if (lun < target->DIRECT_LUNS)
        target->direct[lun] = unit;
    return unit;
}

void ncr53c9x_free_idle_luns(ncr53c9x_target_info* target, time_t unused_since)
{
    for (ncr53c9x_lun_info* unit : target->luns.removable()) {
        if (unit->untagged || unit->tagged_count || unit->last_used > unused_since)
            continue;
        if (unit->lun < target->DIRECT_LUNS)
            target->direct[unit->lun] = nullptr;
        target->luns.remove(unit);
        kmem_delete(unit);
    }
}

static void leave_ready_list(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    if (std::exchange(ecb->ready, false))
        sc->ready.remove(ecb);
}

void ncr53c9x_dequeue(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    leave_ready_list(sc, ecb);
    ncr53c9x_lun_info* unit = ncr53c9x_find_lun(target_of(sc, ecb), ecb->lun());
    if (unit && unit->untagged == ecb)
        unit->untagged = nullptr;
    if (std::exchange(ecb->tag_type, 0)) {
        unit->tagged[ecb->tag_id] = nullptr;
        unit->tagged_count--;
    }
}

// Selection

static void ncr53c9x_timeout(void* ecb);

static void arm_timeout(ncr53c9x_ecb* ecb)
{
    if (!(ecb->xs->control & XF_POLL))
        callout_reset(&ecb->xs->callout, mstohz(ecb->timeout), ncr53c9x_timeout, ecb);
}

// Puts the messages ahead of the command, and returns the chip's command that sends them.
static uint8_t prepare_selection(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb, size_t* message_count)
{
    const ncr53c9x_target_info* target = target_of(sc, ecb);
    const uint8_t identify =
        MSG_IDENTIFY | (target->never_disconnects ? 0 : MSG_IDENTIFY_MAY_DISCONNECT) | ecb->lun();

    // Without an IDENTIFY the target cannot disconnect, and nothing comes between a failure and its sense.
    if (ecb->sensing) {
        *message_count = 0;
        return NCR_CMD_SELECT;
    }
    if (ecb->tag_type && (sc->features & NCR_HAS_ATN3)) {
        const uint8_t messages[ecb->MESSAGE_ROOM] = {identify, ecb->tag_type, ecb->tag_id};
        memcpy(ecb->bytes, messages, *message_count = sizeof(messages));
        sc->link.sending = SEND_TAG;
        sc->link.attention = true;
        return NCR_CMD_SELECT_ATN3;
    }
    *message_count = 1;
    ecb->command()[-1] = identify;
    const bool more_to_say =
        ecb->tag_type || target->wants_sync || target->wants_wide || ecb->resets_device();
    return more_to_say ? NCR_CMD_SELECT_ATN_STOP : NCR_CMD_SELECT_ATN;
}

static void ncr53c9x_select(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    sc->nexus = ecb;
    sc->state = NCR_SELECTING;
    sc->link = {};
    arm_timeout(ecb);

    if (sc->variant == NCR_FAS366)
        sc->command(NCR_CMD_FLUSH_FIFO);
    sc->write(NCR_SELECT_ID, ecb->target() | (sc->variant == NCR_FAS366 ? NCR_SELECT_ID_WIDE : 0));
    ncr53c9x_setsync(sc, target_of(sc, ecb));

    size_t message_count;
    const uint8_t command = prepare_selection(sc, ecb, &message_count);
    const bool stops = command == NCR_CMD_SELECT_ATN_STOP;
    sc->outgoing = {ecb->command() - message_count, int(message_count) + ecb->command_length};
    if ((sc->features & NCR_SELECTS_BY_DMA) && !stops)
        return ncr53c9x_start_dma(sc, command, &sc->outgoing, false);

    // The longest commands do not fit behind their messages; the target will ask for them again.
    constexpr int FIFO_SIZE = 16;
    ncr53c9x_wrfifo(sc, sc->outgoing.data,
                    sc->outgoing.left <= FIFO_SIZE ? sc->outgoing.left : message_count);
    sc->outgoing.left = 0;
    sc->command(command);
}

// Gives the command its place with its unit, and returns the one that can start now, if any.
static ncr53c9x_ecb* claim_unit(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    ncr53c9x_target_info* target = target_of(sc, ecb);
    ncr53c9x_lun_info* unit = find_or_make_lun(target, ecb->lun());
    if (!unit)
        return nullptr;
    unit->last_used = time_uptime;

    // A tag must follow the IDENTIFY at once, so a command that has other messages to carry goes without.
    const bool tagged = ecb->xs->tag_type && target->tagged && !target->never_disconnects && !ecb->sensing &&
                        !ecb->resets_device() && !target->wants_sync && !target->wants_wide;
    if (tagged && !unit->untagged && !unit->tagged[ecb->xs->tag_id]) {
        ecb->tag_type = ecb->xs->tag_type;
        ecb->tag_id = ecb->xs->tag_id;
        unit->tagged[ecb->tag_id] = ecb;
        unit->tagged_count++;
        return ecb;
    }
    if (!tagged && (!unit->untagged || (ecb->sensing && unit->untagged->ready)))
        unit->untagged = ecb;

    // After a failure the target holds its tagged commands back until the sense data has been fetched.
    ncr53c9x_ecb* next = unit->untagged;
    return next && next->ready && (!unit->tagged_count || next->sensing) ? next : nullptr;
}

void ncr53c9x_sched(ncr53c9x_controller* sc)
{
    if (sc->state != NCR_IDLE)
        panic("%s: not IDLE (state=%d)", __func__, sc->state);
    for (ncr53c9x_ecb* candidate : sc->ready) {
        if (ncr53c9x_ecb* ecb = claim_unit(sc, candidate)) {
            leave_ready_list(sc, ecb);
            return ncr53c9x_select(sc, ecb);
        }
    }
}

void ncr53c9x_go_idle(ncr53c9x_controller* sc)
{
    sc->nexus = nullptr;
    sc->state = NCR_IDLE;
    ncr53c9x_sched(sc);
}

void ncr53c9x_requeue(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    callout_stop(&ecb->xs->callout);
    ncr53c9x_dequeue(sc, ecb);
    sc->ready.push_front(ecb);
    ecb->ready = true;
    sc->nexus = nullptr;
}

// Completion

// Turns the nexus, which has just left the bus, into a REQUEST SENSE that goes ahead of everything.
void ncr53c9x_sense(ncr53c9x_controller* sc)
{
    ncr53c9x_ecb* ecb = sc->nexus;
    scsipi_xfer* xs = ecb->xs;
    zero(xs->sense);
    store(ecb->command(), scsi_command6{.opcode = SCSI_REQUEST_SENSE,
                                        .flags = uint8_t(ecb->lun() << SCSI_LUN_SHIFT),
                                        .length = sizeof(xs->sense)});
    ecb->command_length = sizeof(scsi_command6);
    ecb->saved = {reinterpret_cast<uint8_t*>(&xs->sense), sizeof(xs->sense)};
    ecb->timeout = SENSE_TIMEOUT;
    ecb->sensing = true;
    ecb->tentatively_done = false;
    ecb->bad_parity = false;

    ncr53c9x_requeue(sc, ecb);
    ncr53c9x_go_idle(sc);
}

static xfer_error outcome_of(const ncr53c9x_ecb* ecb)
{
    const uint8_t status = ecb->status & SCSI_STATUS_MASK;
    if (ecb->aborting)
        return XE_TIMEOUT;
    if (status == SCSI_BUSY || status == SCSI_QUEUE_FULL)
        return XE_BUSY;
    if (!scsi_status_is_success(status))
        return XE_ADAPTER_FAILURE;
    // A target that ends well after being told of an error in its data has sent nothing better.
    if (ecb->bad_parity) {
        scsipi_printf(ecb->xs->periph, "data with a parity error not sent again\n");
        return XE_ADAPTER_FAILURE;
    }
    // "No sense" would pass for success.
    if (ecb->cut_off && ecb->xs->sense.key() == SKEY_NO_SENSE)
        return XE_TIMEOUT;
    return ecb->sensing ? XE_SENSE : XE_NOERROR;
}

void ncr53c9x_done(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb, xfer_error error)
{
    scsipi_xfer* xs = ecb->xs;
    ncr53c9x_target_info* target = target_of(sc, ecb);
    callout_stop(&xs->callout);

    if (error == XE_NOERROR && !ecb->sensing) {
        xs->scsi_status = ecb->status;
        xs->resid = ecb->saved.left;
        if ((ecb->status & SCSI_STATUS_MASK) == SCSI_CHECK_CONDITION && !ecb->aborting)
            return ncr53c9x_sense(sc);
    }
    xs->error = error != XE_NOERROR ? error : outcome_of(ecb);

    ncr53c9x_dequeue(sc, ecb);
    if (error == XE_SELTIMEOUT)
        ncr53c9x_free_idle_luns(target, time_uptime);
    if (ecb == sc->nexus) {
        sc->nexus = nullptr;
        if (sc->state != NCR_CLEANING)
            ncr53c9x_go_idle(sc);
    }
    ecb->xs = nullptr;
    pool_put(&ecb_pool, ecb);

    mutex_released unlocked(sc->lock);
    scsipi_done(xs);
}

// Any command of the target that has been started.
static ncr53c9x_ecb* started_command(const ncr53c9x_target_info* target)
{
    for (ncr53c9x_lun_info* unit : target->luns) {
        if (unit->untagged && !unit->untagged->ready)
            return unit->untagged;
        for (int tag = 0; unit->tagged_count; tag++)
            if (unit->tagged[tag])
                return unit->tagged[tag];
    }
    return nullptr;
}

void ncr53c9x_clear(ncr53c9x_controller* sc, xfer_error error)
{
    sc->state = NCR_CLEANING;
    if (sc->nexus)
        ncr53c9x_done(sc, sc->nexus, error);
    for (int id = 0; id < sc->channel.target_count; id++)
        while (ncr53c9x_ecb* ecb = started_command(&sc->targets[id]))
            ncr53c9x_done(sc, ecb, error);

    // The sense data that these were to fetch does not outlast a reset.
    while (ncr53c9x_ecb* ecb = sc->ready.find([](const ncr53c9x_ecb* waiting) { return waiting->sensing; }))
        ncr53c9x_done(sc, ecb, error);
}

// Time-outs

static void report_timeout(ncr53c9x_controller* sc, const ncr53c9x_ecb* ecb)
{
    // Allocated, ready, sensing; aborting, device reset, tentatively done.
    const unsigned flags = 1 | ecb->ready << 1 | ecb->sensing << 2 | ecb->aborting << 6 |
                           ecb->resets_device() << 7 | ecb->tentatively_done << 8;
    scsipi_printf(ecb->xs->periph,
                  "%s: timed out [ecb %p (flags 0x%x, dleft %x, stat %x)], <state %d, nexus %p, "
                  "phase(l %x, c %x, p %x), resid %lx, msg(q %x,o %x) %s>",
                  sc->name(), ecb, flags, ecb->saved.left, ecb->status, sc->state, sc->nexus,
                  sc->read(NCR_STATUS), sc->phase, sc->previous_phase, long(sc->data.left),
                  sc->link.scheduled, sc->link.sending, sc->glue->dma_isactive(sc) ? "DMA active" : "");
    printf(ecb->aborting ? " AGAIN\n" : "\n");
}

// A command that is not connected is told when it next is.
static void ncr53c9x_abort(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    ecb->aborting = true;
    ecb->timeout = ABORT_TIMEOUT;
    arm_timeout(ecb);
    if (ecb != sc->nexus || sc->state != NCR_CONNECTED)
        return;

    ncr53c9x_schedule_message(sc, SEND_ABORT);
    if (target_of(sc, ecb)->synchronous && (sc->phase == PHASE_DATA_IN || sc->phase == PHASE_DATA_OUT)) {
        scsipi_printf(ecb->xs->periph, "sync negotiation disabled\n");
        ncr53c9x_forbid_sync(sc, ecb->target());
    }
}

// First the command is aborted; if that does not end it either, the bus is reset.
static void time_out(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb)
{
    report_timeout(sc, ecb);
    if (!ecb->aborting)
        return ncr53c9x_abort(sc, ecb);
    if (ecb->ready)
        ncr53c9x_done(sc, ecb, XE_TIMEOUT);
    ncr53c9x_init(sc, true);
}

static void ncr53c9x_timeout(void* argument)
{
    // An interrupt may have ended the command, and another taken its block, since the callout came due.
    spl_guard blocked(IPL_BIO);
    auto* ecb = static_cast<ncr53c9x_ecb*>(argument);
    if (!ecb->xs || !callout_expired(&ecb->xs->callout))
        return;

    ncr53c9x_controller* sc = container_of(ecb->xs->periph->channel, ncr53c9x_controller, channel);
    spin_guard held(sc->lock);
    time_out(sc, ecb);
}

// Returns whether the transfer has ended.
static bool ncr53c9x_poll(ncr53c9x_controller* sc, const scsipi_xfer* xs, int milliseconds)
{
    constexpr int STEP_MICROSECONDS = 50, STEPS_PER_MS = 1000 / STEP_MICROSECONDS;
    for (int64_t steps = int64_t{milliseconds} * STEPS_PER_MS; steps > 0; steps--) {
        {
            mutex_released unlocked(sc->lock);
            spl_guard blocked(IPL_BIO);
            ncr53c9x_intr(sc);
        }
        if (xs->status & XSTAT_DONE)
            return true;
        if (sc->state == NCR_IDLE)
            ncr53c9x_sched(sc);
        delay(STEP_MICROSECONDS);
    }
    return false;
}

void ncr53c9x_run_xfer(ncr53c9x_controller* sc, scsipi_xfer* xs)
{
    auto* ecb = pool_get<ncr53c9x_ecb>(&ecb_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!ecb) {
        scsipi_printf(xs->periph, "%s: unable to allocate ecb\n", sc->name());
        xs->error = XE_RESOURCE_SHORTAGE;
        mutex_released unlocked(sc->lock);
        return scsipi_done(xs);
    }

    ecb->xs = xs;
    ecb->timeout = xs->timeout;
    if (!ecb->resets_device()) {
        memcpy(ecb->command(), xs->command, SCSI_MAX_COMMAND);
        ecb->command_length = xs->command_length;
        ecb->saved = {xs->data, xs->data_length};
    }
    ecb->ready = true;
    sc->ready.push_back(ecb);

    const bool polled = xs->control & XF_POLL;
    if (sc->state == NCR_IDLE)
        ncr53c9x_sched(sc);
    while (polled && !(xs->status & XSTAT_DONE) && !ncr53c9x_poll(sc, xs, ecb->timeout))
        time_out(sc, ecb);
}
