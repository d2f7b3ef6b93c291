// The way of a transfer: from the pool, through the channel's queue, to the adapter and back.
#include "arch/mips/intr.h"
#include "dev/scsipi/bus.h"
#include "kern/alloc/pool.h"
#include "kern/sync/once.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"
#include "lib/string.h"

// Hands out transfer records, queues them on their channel, sends them to the adapter as openings
// allow and takes the answers back. scsipi_execute_xs queues a record and runs the queue; the
// adapter answers through scsipi_done, after which a waiting thread, the adapter's own call or the
// channel's thread finishes the transfer. The counts, flags and free tags of a peripheral are
// guarded by the channel lock. That lock is dropped around calls of the adapter and of
// scsipi_complete, so what was read before such a call may be stale after it.
static constexpr int LONGEST_OPCODE_TIMEOUT = 24 * 60 * 60; // seconds

static pool scsipi_xfer_pool{};

void scsipi_init()
{
    static once initialised;
    run_once(&initialised, [] {
        pool_init(&scsipi_xfer_pool, sizeof(scsipi_xfer), alignof(scsipi_xfer), 0, 0, "scxspl", nullptr,
                  IPL_BIO);
        // One record is made ahead, so that an early request that may not sleep can find memory.
        pool_prime(&scsipi_xfer_pool, 1);
        return 0;
    });
}

// Records

// An urgent record needs no opening: the transfers that hold them may be waiting for it.
static bool admit_record(scsipi_periph* periph, int flags)
{
    // A sense request changes neither the count nor a flag here. It must carry XF_URGENT as well,
    // because dismiss_record tests that bit first and would otherwise lower a count that was not
    // raised.
    if (flags & XF_REQSENSE)
        return true;
    if (flags & XF_URGENT) {
        // One urgent record at a time for each peripheral, and none while sense data is still to
        // be fetched.
        if (periph->flags & (PF_SENSE_PENDING | PF_URGENT_ACTIVE))
            return false;
        periph->flags |= PF_URGENT_ACTIVE;
        return true;
    }
    // `active` counts the ordinary records handed out, whereas `sent` counts the transfers that
    // are with the adapter. With two openings and two records out, a third request is refused or
    // sleeps even if neither transfer has been sent yet.
    if (periph->active >= periph->openings || (periph->flags & PF_RECOVERING))
        return false;
    periph->active++;
    return true;
}

static void dismiss_record(scsipi_periph* periph, int flags)
{
    if (!(flags & XF_URGENT))
        periph->active--;
    else if (!(flags & XF_REQSENSE))
        periph->flags &= ~PF_URGENT_ACTIVE;
}

static scsipi_xfer* hand_out(scsipi_periph* periph, int flags, scsipi_xfer* xs)
{
    // The record was admitted before this call, so a failed allocation must give that admission
    // back or the opening would be lost for good.
    if (!xs) {
        dismiss_record(periph, flags);
        scsipi_printf(periph, "unable to allocate %sscsipi_xfer\n", flags & XF_URGENT ? "URGENT " : "");
        return nullptr;
    }
    callout_init(&xs->callout, 0);
    xs->periph = periph;
    xs->control = flags;
    periph->xfers.push_back(xs);
    return xs;
}

scsipi_xfer* scsipi_get_xs(scsipi_periph* periph, int flags)
{
    if (flags & XF_NOSLEEP) {
        // The lock is not taken on this path, so a caller that passes XF_NOSLEEP must hold it
        // already.
        if (!admit_record(periph, flags))
            return nullptr;
        return hand_out(periph, flags, pool_get<scsipi_xfer>(&scsipi_xfer_pool, PR_NOWAIT | PR_ZEROFILL));
    }

    // Allocated before the lock is taken, since PR_WAITOK may sleep and a spin lock must not be
    // held across a sleep.
    scsipi_xfer* xs = pool_get<scsipi_xfer>(&scsipi_xfer_pool, PR_WAITOK | PR_ZEROFILL);
    spin_guard held(channel_lock(periph));
    while (!admit_record(periph, flags)) {
        // Set again on each round: wake_waiters clears the flag and wakes all the sleepers, and
        // those that find the opening taken must be on record as waiting once more.
        periph->flags |= PF_WAITING;
        cv_wait(&periph->changed, &channel_lock(periph));
    }
    return hand_out(periph, flags, xs);
}

// Wakes the threads that wait under `flag`; returns whether there were any.
static bool wake_waiters(scsipi_periph* periph, int flag)
{
    if (!(periph->flags & flag))
        return false;
    periph->flags &= ~flag;
    cv_broadcast(&periph->changed);
    return true;
}

void scsipi_put_xs(scsipi_xfer* xs)
{
    // Kept in a local because the record is gone after pool_put, while the peripheral is still
    // needed to wake others. The caller holds the channel lock.
    scsipi_periph* periph = xs->periph;
    periph->xfers.remove(xs);
    dismiss_record(periph, xs->control);
    callout_destroy(&xs->callout);
    pool_put(&scsipi_xfer_pool, xs);

    if (periph->active == 0)
        wake_waiters(periph, PF_WAITDRAIN);
    // Sleeping threads come before the driver's start hook, which could otherwise take the opening
    // just freed and keep them waiting.
    if (!wake_waiters(periph, PF_WAITING) && periph->hooks->start && device_is_active(periph->dev))
        periph->hooks->start(periph);
}

bool scsipi_may_start(scsipi_periph* periph)
{
    // Not a mere test: if there is an opening and threads sleep for one, they are woken and the
    // driver is told to hold back in their favour.
    return periph->active < periph->openings && !wake_waiters(periph, PF_WAITING);
}

static void describe(scsipi_xfer* xs, const void* command, size_t command_length, void* data,
                     size_t data_length, scsipi_patience patience, buf* bp)
{
    KASSERT(command_length <= sizeof(xs->command));
    memcpy(xs->command, command, command_length);
    xs->command_length = command_length;
    xs->data = static_cast<uint8_t*>(data);
    xs->data_length = data_length;
    xs->retries = patience.retries;
    xs->timeout = patience.timeout;
    xs->bp = bp;
}

scsipi_xfer* scsipi_prepare_buffer(scsipi_periph* periph, buf* bp, const void* command, size_t command_length,
                                   scsipi_patience patience, callout* restart)
{
    const int direction = bp->b_flags & B_READ ? XF_DATA_IN : XF_DATA_OUT;
    scsipi_xfer* xs = scsipi_get_xs(periph, XF_NOSLEEP | XF_ASYNC | XF_TAG_SIMPLE | direction);
    // Without a record the buffer stays with the caller, and the restart callout fires half a
    // second later, after hz / 2 ticks.
    if (xs)
        describe(xs, command, command_length, bp->b_data, bp->b_bcount, patience, bp);
    else
        callout_schedule(restart, hz / 2);
    return xs;
}

int scsipi_command(scsipi_periph* periph, const void* command, size_t command_length, void* data,
                   size_t data_length, int retries, int timeout, buf* bp, int flags)
{
    // May sleep and takes the lock itself, so XF_NOSLEEP is stripped and the caller must not hold
    // the channel lock.
    scsipi_xfer* xs = scsipi_get_xs(periph, flags & ~XF_NOSLEEP);
    if (!xs)
        return ENOMEM;
    // The braces take the timeout first, the reverse of the order of the parameters.
    describe(xs, command, command_length, data, data_length, {timeout, retries}, bp);

    spin_guard held(channel_lock(periph));
    return scsipi_execute_xs(xs);
}

// The queue

int scsipi_enqueue(scsipi_xfer* xs)
{
    xfer_queue& queue = xs->periph->channel->waiting;

    // Nobody would run the transfers ahead of a polled one.
    if ((xs->control & XF_POLL) && !queue.empty()) {
        xs->error = XE_ADAPTER_FAILURE;
        return EAGAIN;
    }

    // A requeued transfer does not lose its place to newer ones. If A and B of the same peripheral
    // wait with count 0, one with count 1 goes in right after A, ahead of B; if none was requeued
    // less often, it goes to the back.
    const auto requeued_less_often = [&](const scsipi_xfer* other) {
        return other->periph == xs->periph && other->requeue_count < xs->requeue_count;
    };
    if (xs->control & XF_URGENT)
        queue.push_front(xs);
    else if (scsipi_xfer* other = xs->requeue_count ? queue.find(requeued_less_often) : nullptr)
        queue.insert_after(other, xs);
    else
        queue.push_back(xs);

    xs->status = XSTAT_QUEUED;
    xs->error = XE_NOERROR;
    xs->scsi_status = SCSI_GOOD;
    // Until the adapter reports otherwise, nothing has been moved.
    xs->resid = xs->data_length;
    if (xs->control & XF_THAW_PERIPH)
        scsipi_periph_thaw_locked(xs->periph, 1);
    return 0;
}

static bool can_send(const scsipi_xfer* xs)
{
    const scsipi_periph* periph = xs->periph;
    // An untagged transfer has the peripheral to itself: while one is out, even an urgent command
    // waits.
    if (periph->sent >= periph->openings || (periph->flags & PF_UNTAGGED_ACTIVE))
        return false;

    // A recovery command also passes the freezes of other failed transfers, which wait for its thread.
    constexpr int recovery = XF_URGENT | XF_THAW_PERIPH;
    if (periph->freeze_count && (xs->control & recovery) != recovery)
        return false;
    return (xs->control & XF_URGENT) || !(periph->flags & (PF_SENSE_PENDING | PF_RECOVERING));
}

// Returns a reference, so that taking and returning resources change the count itself. Channels
// without CHAN_OWN_OPENINGS draw on one count shared through the adapter.
static int& free_openings(scsipi_channel* channel)
{
    return channel->flags & CHAN_OWN_OPENINGS ? channel->openings : channel->adapter->openings;
}

// Returns whether there is an opening now.
static bool grow_openings(scsipi_channel* channel)
{
    if (!(channel->flags & CHAN_CAN_GROW))
        return false;
    if (channel->flags & CHAN_THREAD_RUNNING) {
        // Freezes the channel while its thread asks for more resources, so that run_queue_locked
        // does not come back here in the meantime.
        channel->freeze_count = 1;
        scsipi_wake_thread(channel, THREAD_GROW_RESOURCES);
        return false;
    }
    {
        mutex_released unlocked(channel_lock(channel));
        scsipi_adapter_request(channel, ADAPTER_GROW_RESOURCES, nullptr);
    }
    return free_openings(channel) > 0;
}

// There always is one: fewer transfers are sent than there are tags.
static uint8_t take_tag(scsipi_periph* periph)
{
    size_t word = 0;
    while (!periph->free_tags[word])
        word++;
    // ffs counts from one. If word 0 is empty and the lowest bit set in word 1 is bit 3, ffs gives
    // 4 and the tag is 32 + 4 - 1 = 35.
    const int tag = word * 32 + ffs(periph->free_tags[word]) - 1;
    bitmap_clear(periph->free_tags, tag);
    if (tag >= periph->openings)
        scsipi_printf(periph, "WARNING: tag %d greater than available openings %d\n", tag, periph->openings);
    return tag;
}

static void take_resources(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    free_openings(periph->channel)--;
    periph->sent++;
    if (xs->tag_type)
        xs->tag_id = take_tag(periph);
    else
        periph->flags |= PF_UNTAGGED_ACTIVE;
}

static void return_resources(scsipi_xfer* xs)
{
    // tag_type must still be what it was in take_resources, or a tag would stay taken or the
    // untagged flag would stay set.
    scsipi_periph* periph = xs->periph;
    free_openings(periph->channel)++;
    periph->sent--;
    if (xs->tag_type)
        bitmap_set(periph->free_tags, xs->tag_id);
    else
        periph->flags &= ~PF_UNTAGGED_ACTIVE;
}

// Drops the lock around each call of the adapter.
static void run_queue_locked(scsipi_channel* channel)
{
    while (!channel->freeze_count) {
        // Takes the first transfer that can go, not the head of the queue, so a frozen or full
        // peripheral does not hold up the others on the channel.
        scsipi_xfer* xs = channel->waiting.find(can_send);
        if (!xs)
            return;
        if (free_openings(channel) <= 0) {
            if (xs->control & XF_POLL && !(channel->flags & CHAN_CAN_GROW))
                scsipi_printf(xs->periph, "polling command but no adapter resources");
            if (grow_openings(channel))
                continue;
            return;
        }

        // All the bookkeeping is finished before the lock is dropped. The adapter may call
        // scsipi_done before it returns, and mark_done must then find XSTAT_SENT and resources to
        // give back.
        channel->waiting.remove(xs);
        take_resources(xs);
        xs->status = XSTAT_SENT;
        mutex_released unlocked(channel_lock(channel));
        scsipi_adapter_request(channel, ADAPTER_RUN_XFER, xs);
    }
}

void scsipi_run_queue(scsipi_channel* channel)
{
    spin_guard held(channel_lock(channel));
    run_queue_locked(channel);
}

// Execution

static void stretch_timeout(scsipi_xfer* xs)
{
    if (xs->timeout <= 0 || !xs->periph->opcodes)
        return;
    // The table is in seconds and the transfer in milliseconds: an entry of 5 raises a timeout of
    // 2000 to 5000 and leaves 10000 alone. Entries of a day or more are ignored, which also keeps
    // the product well within an int.
    const int seconds = xs->periph->opcodes[xs->command[0]].timeout;
    if (seconds < LONGEST_OPCODE_TIMEOUT)
        xs->timeout = max(xs->timeout, seconds * MSEC_PER_SEC);
}

static uint8_t choose_tag_type(const scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    // A result of 0 means untagged, so the transfer will hold the peripheral alone.
    if (!(periph->flags & PF_MODE_VALID) || !(periph->mode & CAP_TAGGED) || (xs->control & XF_REQSENSE))
        return 0;

    switch (xs->control & XF_TAG_MASK) {
    case 0:
        return xs->control & XF_URGENT ? MSG_HEAD_TAG : MSG_SIMPLE_TAG;
    case XF_TAG_SIMPLE:
        return MSG_SIMPLE_TAG;
    case XF_TAG_ORDERED:
        return MSG_ORDERED_TAG;
    case XF_TAG_HEAD:
        return MSG_HEAD_TAG;
    default:
        scsipi_printf(periph, "invalid tag mask 0x%08x\n", xs->control & XF_TAG_MASK);
        panic("scsipi_execute_xs");
    }
}

static void await_adapter(scsipi_xfer* xs)
{
    scsipi_channel* channel = xs->periph->channel;
    while (!(xs->status & XSTAT_DONE)) {
        if (!(xs->control & XF_POLL)) {
            // The condition belongs to the whole channel, so a wake-up may be for another transfer
            // and the status is tested again.
            cv_wait(&channel->xfer_done, &channel_lock(channel));
        } else if (xs->status & XSTAT_QUEUED) {
            scsipi_fail_xfer(xs, XE_RESOURCE_SHORTAGE); // it could not be sent, and nobody will try again
        } else {
            scsipi_printf(xs->periph, "polling command not done\n");
            panic("scsipi_execute_xs");
        }
    }
}

static int run_to_completion(scsipi_xfer* xs)
{
    scsipi_channel* channel = xs->periph->channel;
    // ERR_RESTART means the transfer has to run again, so the queue is run and the wait starts
    // over.
    for (;;) {
        run_queue_locked(channel);
        await_adapter(xs);
        mutex_released unlocked(channel_lock(channel));
        if (const int error = scsipi_complete(xs); error != ERR_RESTART)
            return error;
    }
}

int scsipi_execute_xs(scsipi_xfer* xs)
{
    scsipi_channel* channel = xs->periph->channel;
    stretch_timeout(xs);
    channel->bustype->cmd(xs);
    xs->tag_type = choose_tag_type(xs);

    // Remembered before XF_ASYNC may be cleared below. Such a caller expects no result, even if
    // the transfer ends up being run to completion here.
    const bool nobody_waits = xs->control & XF_ASYNC;
    if (channel->adapter->flags & ADAPTER_POLL_ONLY)
        xs->control |= XF_POLL;
    // A failed asynchronous transfer is left to the channel's thread, so until there is one the
    // transfer is completed here.
    if ((xs->control & XF_POLL) || !channel->thread)
        xs->control &= ~XF_ASYNC;

    int error = scsipi_enqueue(xs);
    if (error) {
        scsipi_printf(xs->periph, "should have flushed queue?\n");
        scsipi_put_xs(xs);
    } else if (!(xs->control & XF_ASYNC)) {
        error = run_to_completion(xs);
        scsipi_put_xs(xs);
        if (nobody_waits)
            error = 0; // the done hook has had it
    }
    // Sends an asynchronous transfer, or gives others the resources just freed. An asynchronous
    // record may be finished and released during this call, so it must not be touched afterwards.
    run_queue_locked(channel);
    return error;
}

// The adapter's answer

// A failed transfer freezes its peripheral until it has been dealt with.
static void mark_done(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    scsipi_channel* channel = periph->channel;
    if (xs->status & XSTAT_SENT)
        return_resources(xs);
    if (xs->status & XSTAT_QUEUED)
        channel->waiting.remove(xs);
    xs->status = XSTAT_DONE;

    // Adds 0, 1 or 2: a failed transfer that also carries XF_FREEZE_PERIPH counts twice and needs
    // two thaws.
    periph->freeze_count += (xs->error != XE_NOERROR) + bool(xs->control & XF_FREEZE_PERIPH);
    // This pair says that the target has sense data to give. The flag keeps other commands away,
    // since they could make the target discard it.
    if (xs->error == XE_BUSY && xs->scsi_status == SCSI_CHECK_CONDITION) {
        periph->recovering = xs;
        periph->flags |= PF_SENSE_PENDING;
    }

    if (!(xs->control & XF_ASYNC)) {
        cv_broadcast(&channel->xfer_done);
    } else if (xs->error != XE_NOERROR) {
        channel->failed.push_back(xs);
        scsipi_wake_thread(channel, 0);
    }
}

// The caller holds the channel lock, unlike callers of scsipi_done, which takes it.
void scsipi_fail_xfer(scsipi_xfer* xs, xfer_error error)
{
    xs->error = error;
    mark_done(xs);
}

void scsipi_done(scsipi_xfer* xs)
{
    scsipi_channel* channel = xs->periph->channel;
    spin_guard held(channel_lock(channel));
    if (!(xs->status & XSTAT_DONE)) {
        mark_done(xs);
        // The polling thread finds XSTAT_DONE in await_adapter, completes the transfer and runs
        // the queue itself.
        if (xs->control & XF_POLL)
            return;
        // Success is completed right here, in the adapter's context; mark_done has already passed
        // a failure to the channel's thread.
        if ((xs->control & XF_ASYNC) && xs->error == XE_NOERROR) {
            mutex_released unlocked(channel_lock(channel));
            scsipi_complete(xs);
        }
    }
    run_queue_locked(channel);
}
