// What follows the adapter's answer: fetching sense data, deciding on a retry, and telling the driver.
#include "dev/scsipi/bus.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

// Carries a transfer from the adapter's answer to its end. scsipi_complete() first gets the sense
// data if the adapter left that to be done, has judge() turn the error into 0, an errno or
// ERR_RESTART, and lets resolve_failure() lift the freeze and queue the transfer again if need be.
// Failed transfers come to it through the channel's thread, which also serves callbacks, requests
// for resources and kicks to the queue. The channel lock guards the request bits, the list of
// failures and the freezes.
static constexpr scsipi_patience REQUEST_SENSE_PATIENCE = {.timeout = 1000, .retries = 0};

static bool needs_sense(const scsipi_xfer* xs)
{
    return xs->error == XE_BUSY && xs->scsi_status == SCSI_CHECK_CONDITION;
}

// The command takes over the failed transfer's freeze while it runs, and hands it back.
static xfer_error request_sense(scsipi_xfer* xs)
{
    // XF_REQSENSE marks the command, so that a check condition on it ends in
    // sense_request_failed() and not in yet another request.
    constexpr int flags = XF_URGENT | XF_THAW_PERIPH | XF_FREEZE_PERIPH | XF_REQSENSE;
    const scsi_command6 command = {.opcode = SCSI_REQUEST_SENSE, .length = sizeof(xs->sense)};

    scsipi_periph_set(xs->periph, PF_SENSE_PENDING);
    const int error = scsipi_fetch(xs->periph, command, &xs->sense, REQUEST_SENSE_PATIENCE,
                                   flags | (xs->control & XF_POLL));
    switch (error) {
    case 0:
        return XE_SENSE;
    // judge() gives EINTR when a reset hit the sense request. XE_RESET then lets the original
    // command be retried, as its sense data is gone.
    case EINTR:
        return XE_RESET;
    case EIO:
        return XE_ADAPTER_FAILURE;
    default:
        scsipi_printf(xs->periph, "request sense failed with error %d\n", error);
        return XE_ADAPTER_FAILURE;
    }
}

static void end_recovery(scsipi_periph* periph)
{
    spin_guard held(channel_lock(periph));
    periph->flags &= ~PF_SENSE_PENDING;
    periph->recovering = nullptr;
    cv_broadcast(&periph->changed);
}

static int sense_request_failed(scsipi_xfer* xs)
{
    scsipi_printf(xs->periph, "request sense for a request sense ?\n");
    // scsipi_complete() returns straight after this, without resolve_failure(), so the freeze has
    // to be lifted here.
    scsipi_periph_thaw(xs->periph, 1);
    if (xs->resid < xs->data_length) {
        printf("we read %d bytes of sense anyway:\n", xs->data_length - xs->resid);
        scsipi_print_sense_data(reinterpret_cast<scsi_sense_data*>(xs->data), 0);
    }
    return EINVAL;
}

// A real device asks for a command again once after a reset, or a few times while its queue is full. One
// that asks every time would have the command run for ever.
static constexpr int FREE_RESTARTS = 64;

int scsipi_restart_free(scsipi_xfer* xs)
{
    // Restarts 1 to 64 pass and the 65th ends in EIO. They leave xs->retries alone.
    if (++xs->free_restarts <= FREE_RESTARTS)
        return ERR_RESTART;
    scsipi_printf(xs->periph, "giving up on command 0x%02x after %d restarts\n", xs->command[0],
                  FREE_RESTARTS);
    return EIO;
}

// A disc spins up in seconds; a tape loads, or a recorder closes its session, in a minute or two. A device
// that still says it is getting ready after this long will not get there.
static constexpr int NOT_READY_SECONDS = 300;

int scsipi_restart_paused(scsipi_xfer* xs, int ticks)
{
    // The total is checked before this pause is added: with pauses of 5 seconds, 60 calls restart
    // the command and the 61st gives up.
    if (xs->paused_ticks >= NOT_READY_SECONDS * hz) {
        scsipi_printf(xs->periph, "giving up on command 0x%02x: not ready after %d seconds\n", xs->command[0],
                      NOT_READY_SECONDS);
        return EIO;
    }
    xs->paused_ticks += ticks;
    scsipi_periph_pause(xs->periph, ticks);
    return ERR_RESTART;
}

static int shrink_openings(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    // The new limit is one below what was in use when the device refused: 8 active of 16 openings
    // give 7. At least 1 must remain, or nothing could be sent to the device again.
    max_openings_info limit = {periph->target, periph->lun, min(periph->active, periph->openings) - 1};
    if (limit.openings <= 0) {
        scsipi_printf(periph, "QUEUE FULL resulted in 0 openings\n");
        limit.openings = 1;
    }
    scsipi_async_event(periph->channel, EVENT_MAX_OPENINGS, &limit);
    return scsipi_restart_free(xs);
}

static int retry_in_a_second(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    if (xs->retries == 0)
        return EBUSY;
    xs->retries--;

    // For a polled transfer, or with no thread running, the wait happens right here. Otherwise the
    // periph is paused for a second and the thread stays free for other work.
    if ((xs->control & XF_POLL) || !(periph->channel->flags & CHAN_THREAD_RUNNING)) {
        kpause("xsbusy", false, hz, nullptr);
        return ERR_RESTART;
    }
    spin_guard held(channel_lock(periph));
    if (!callout_pending(&periph->callout))
        scsipi_periph_pause_locked(periph, hz);
    return ERR_RESTART;
}

// A peripheral that is not in the table is being probed, and may well not exist.
static int retry_if_present(scsipi_xfer* xs)
{
    const scsipi_periph* periph = xs->periph;
    if (xs->retries == 0 || !scsipi_lookup_periph(periph->channel, periph->target, periph->lun))
        return EIO;
    xs->retries--;
    return ERR_RESTART;
}

static int judge(scsipi_xfer* xs)
{
    switch (xs->error) {
    case XE_NOERROR:
        return 0;
    case XE_SENSE:
    case XE_SHORTSENSE:
        return xs->periph->channel->bustype->interpret_sense(xs);
    case XE_ADAPTER_FAILURE:
        scsipi_printf(xs->periph, "generic HBA error\n");
        return EIO;
    case XE_RESOURCE_SHORTAGE:
        scsipi_printf(xs->periph, "adapter resource shortage\n");
        return retry_in_a_second(xs);
    // A check condition no longer shows up here, since scsipi_complete() has replaced it with the
    // outcome of the sense request.
    case XE_BUSY:
        return xs->scsi_status == SCSI_QUEUE_FULL ? shrink_openings(xs) : retry_in_a_second(xs);
    case XE_SELTIMEOUT:
    case XE_TIMEOUT:
        return retry_if_present(xs);
    case XE_RESET:
        return xs->control & XF_REQSENSE ? EINTR : retry_if_present(xs);
    case XE_REQUEUE:
        return ERR_RESTART;
    }
    scsipi_printf(xs->periph, "invalid return code from adapter: %d\n", xs->error);
    return EIO;
}

// Ends the freeze that the failure began, and queues the transfer again if that is the verdict.
static int resolve_failure(scsipi_xfer* xs, int verdict)
{
    // Thaw and enqueue happen under one hold of the lock, so nobody sees the periph thawed while
    // the transfer is still missing from the queue.
    spin_guard held(channel_lock(xs->periph));
    scsipi_periph_thaw_locked(xs->periph, 1);
    if (verdict != ERR_RESTART)
        return verdict;
    xs->requeue_count++;
    // If queueing fails, its error takes the place of the verdict and goes to the driver.
    TRY(scsipi_enqueue(xs));
    return ERR_RESTART;
}

int scsipi_complete(scsipi_xfer* xs)
{
    scsipi_periph* periph = xs->periph;
    if (needs_sense(xs)) {
        if (xs->control & XF_REQSENSE)
            return sense_request_failed(xs);
        xs->error = request_sense(xs);
        end_recovery(periph);
    } else if (periph->recovering == xs) {
        end_recovery(periph); // a reset has wiped the sense data out
    }

    // Commands from programs are neither judged nor retried, so their freeze is lifted here and
    // the outcome goes into the request. The return is 0 even when the command failed.
    if (xs->control & XF_USERCMD) {
        if (xs->error != XE_NOERROR)
            scsipi_periph_thaw(periph, 1);
        scsipi_user_done(xs);
        return 0;
    }

    const int error = xs->error == XE_NOERROR ? 0 : resolve_failure(xs, judge(xs));
    if (error == ERR_RESTART)
        return error;
    // The hook is handed xs, so it must run before the transfer is put back. An asynchronous
    // transfer has nobody waiting for it and is released here, after which xs must not be touched;
    // the others are left to whoever sent them.
    if (periph->hooks->done)
        periph->hooks->done(xs, error);
    if (xs->control & XF_ASYNC) {
        spin_guard held(channel_lock(periph));
        scsipi_put_xs(xs);
    }
    return error;
}

// The completion thread

void scsipi_wake_thread(scsipi_channel* channel, int request)
{
    // Call with the channel lock held. Requests are bits, so two of one kind that come before the
    // thread looks become one.
    channel->thread_requests |= request;
    cv_signal(&channel->thread_work);
}

int scsipi_thread_call_callback(scsipi_channel* channel, channel_callback function, void* argument)
{
    spin_guard held(channel_lock(channel));
    if (!(channel->flags & CHAN_THREAD_RUNNING))
        return ESRCH;
    if (channel->thread_requests & THREAD_CALLBACK)
        return EBUSY;
    // The thread does not lift this freeze after the call, so the thaw is left to the callback.
    // The callback runs with the channel's spin lock held and must not sleep.
    channel->freeze_count++;
    channel->callback = function;
    channel->callback_argument = argument;
    scsipi_wake_thread(channel, THREAD_CALLBACK);
    return 0;
}

static bool take_request(scsipi_channel* channel, int request)
{
    return std::exchange(channel->thread_requests, channel->thread_requests & ~request) & request;
}

static void grow_resources(scsipi_channel* channel)
{
    constexpr unsigned PAUSE_MS = 100;
    scsipi_adapter_request(channel, ADAPTER_GROW_RESOURCES, nullptr);
    scsipi_channel_thaw(channel, 1);
    // A request that is back already would be served again at once. The pause keeps the thread
    // from spinning while the adapter cannot get what it needs.
    if (channel->thread_requests & THREAD_GROW_RESOURCES)
        kpause("scsizzz", false, mstohz(PAUSE_MS), nullptr);
}

static void serve_channel(scsipi_channel* channel)
{
    mutex& lock = channel_lock(channel);
    spin_guard held(lock);
    channel->flags |= CHAN_THREAD_RUNNING;
    for (;;) {
        // After each piece of work the loop starts again from the top, so pending requests go
        // ahead of failed transfers, and so does a shutdown.
        if (take_request(channel, THREAD_CALLBACK)) {
            channel->callback(channel, channel->callback_argument);
        } else if (take_request(channel, THREAD_GROW_RESOURCES)) {
            mutex_released unlocked(lock);
            grow_resources(channel);
        } else if (take_request(channel, THREAD_KICK)) {
            mutex_released unlocked(lock);
            scsipi_run_queue(channel);
        } else if (take_request(channel, THREAD_SHUTDOWN)) {
            break;
        } else if (scsipi_xfer* xs = channel->failed.pop_front()) {
            // scsipi_complete() takes the lock itself and may sleep while it fetches sense data,
            // so the lock is let go around it.
            mutex_released unlocked(lock);
            scsipi_complete(xs);
            scsipi_run_queue(channel);
        } else {
            // The lock is held from the checks above until the wait begins, so a wake-up in
            // between is not lost.
            cv_wait(&channel->thread_work, &lock);
        }
    }
    // From here on scsipi_thread_call_callback() answers ESRCH and busy retries do their own
    // waiting. Whoever waits for thread_gone may go on once the lock is dropped, so the thread
    // leaves the channel alone after that.
    channel->flags &= ~CHAN_THREAD_RUNNING;
    channel->thread = nullptr;
    cv_broadcast(&channel->thread_gone);
}

void scsipi_completion_thread(void* argument)
{
    auto* channel = static_cast<scsipi_channel*>(argument);
    if (channel->start_hook)
        channel->start_hook(channel, channel->start_argument);
    serve_channel(channel);
    kthread_exit(0);
}
