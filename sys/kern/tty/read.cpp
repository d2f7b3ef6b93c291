// read(), and telling poll and kqueue when a terminal is ready.
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "kern/tty/internal.h"
#include "kern/vfs/vnode.h"

// Takes terminal input to a reader and reports readiness to poll and kqueue. ttread loops under
// tty_lock: time_to_wait decides between taking input now and sleeping on rawcv, and copy_input
// empties the queue through take_input, copying out with the lock dropped. ttwakeup ends those
// sleeps and notifies both kinds of watcher, whose tests share tty_readable. It must be called
// with tty_lock held, because the NOTE_SUBMIT it passes makes the filters skip taking it.
void ttwakeup(tty* tp)
{
    selnotify(&tp->rsel, 0, NOTE_SUBMIT);
    if (tp->is(tty::ASYNC))
        ttysig(tp, TTYSIG_GROUP, SIGIO);
    cv_broadcast(&tp->rawcv);
}

namespace {

// The timer of VTIME, which starts again whenever more input has come.
class read_timer {
public:
    // 0 when the time is up.
    int ticks_left(const tty* tp)
    {
        constexpr int TENTHS = 10;
        // seen_ starts at -1, so the first call starts the clock even with an empty queue;
        // afterwards only a growing queue restarts it.
        if (tp->rawq.count > seen_)
            started_ = getticks();
        seen_ = tp->rawq.count;
        // VTIME counts tenths of a second, rounded up to ticks: with hz at 100, a VTIME of 5
        // allows howmany(500, 10) = 50. The unsigned subtraction stays right when the tick counter
        // wraps.
        const unsigned allowed = howmany(tp->termios.cc[VTIME] * hz, TENTHS), elapsed = getticks() - started_;
        return elapsed < allowed ? allowed - elapsed : 0;
    }

private:
    int seen_ = -1;
    unsigned started_ = 0;
};

} // namespace

static constexpr int READ_NOW = -1, NO_TIME_LIMIT = 0;

// How many ticks a read has to wait, at most.
static int time_to_wait(const tty* tp, read_timer* timer)
{
    if (tp->termios.lflag & ICANON)
        return tp->canq.count > 0 ? READ_NOW : NO_TIME_LIMIT;
    const int least = tp->termios.cc[VMIN], queued = tp->rawq.count;
    if (tp->termios.cc[VTIME] == 0)
        return queued >= least ? READ_NOW : NO_TIME_LIMIT;
    if (queued >= max(least, 1))
        return READ_NOW;
    // With VMIN set the timer runs between bytes, so it must not start before the first one: VMIN
    // 5 with 3 bytes queued waits for VTIME after the last of them, then gives 3.
    if (least > 0 && queued == 0)
        return NO_TIME_LIMIT;
    const int ticks = timer->ticks_left(tp);
    // An expired timer gives 0, which ttysleep would take as NO_TIME_LIMIT, so it becomes
    // READ_NOW.
    return ticks > 0 ? ticks : READ_NOW;
}

int tty_stop_background_reader(tty* tp)
{
    // EIO rather than a stop: a caller that SIGTTIN cannot stop would go round the loop in ttread
    // for nothing, and an orphaned group would have nobody to continue it.
    if (!tty_can_stop_caller(SIGTTIN) || curproc()->pgrp->job_count == 0)
        return EIO;
    return tty_stop_caller(tp, SIGTTIN);
}

// Why a read takes no more from the queue.
enum class read_end { none, complete, suspended };

static read_end take_input(tty* tp, uint8_t* buffer, size_t room, size_t* length)
{
    const bool canonical = tp->termios.lflag & ICANON;
    const bool may_suspend = (tp->termios.lflag & (ISIG | IEXTEN)) == (ISIG | IEXTEN);
    for (*length = 0; *length < room;) {
        const int c = getc(canonical ? &tp->canq : &tp->rawq);
        if (c == CLIST_END)
            return read_end::complete;
        if (may_suspend && is_key(tp, VDELAYSUSP, c)) {
            ttysig(tp, TTYSIG_CONTROLLED, SIGTSTP);
            return read_end::suspended;
        }
        // The end-of-file key is consumed but not stored, so typed on an empty line it yields
        // length 0, which the reader sees as end of file.
        if (canonical && is_key(tp, VEOF, c))
            return read_end::complete;
        buffer[(*length)++] = c;
        if (canonical && ends_line(tp, c))
            return read_end::complete;
    }
    return read_end::none;
}

static int copy_input(tty* tp, uio* io, read_end* end)
{
    scope_exit unblock([tp] { tty_unblock_input(tp); });
    for (*end = read_end::none; *end == read_end::none && io->resid > 0;) {
        uint8_t buffer[TTY_CHUNK];
        size_t length;
        *end = take_input(tp, buffer, min(io->resid, sizeof(buffer)), &length);
        // uiomove may fault and sleep, which must not happen under tty_lock. The release ends with
        // each pass, even when TRY returns, so the next take_input and the final unblock run with
        // the lock held again.
        mutex_released unlocked(tty_lock);
        TRY(uiomove(buffer, length, io));
    }
    return 0;
}

int ttread(tty* tp, uio* io, int ioflags)
{
    const size_t wanted = io->resid;
    if (wanted == 0)
        return 0;
    read_timer timer;
    spin_guard held(tty_lock);
    for (;;) {
        if (tp->termios.lflag & PENDINPUT)
            ttypend(tp);
        if (tty_in_background(tp, curproc())) {
            // The foreground group may have changed during the stop, so everything is tested anew.
            TRY(tty_stop_background_reader(tp));
            continue;
        }

        // Decided before the carrier is looked at, so enough input queued ahead of a hangup is
        // still read.
        const int ticks = time_to_wait(tp, &timer);
        if (ticks == READ_NOW) {
            read_end end;
            TRY(copy_input(tp, io, &end));
            if (end != read_end::suspended || io->resid != wanted)
                return 0;
            TRY(ttypause(tp, hz)); // for the signal to arrive; an empty result would mean end of file
        } else if (!tp->connected() && tp->is(tty::OPEN)) {
            return 0;
        } else if (ticks == NO_TIME_LIMIT && (ioflags & VIO_NDELAY)) {
            return EWOULDBLOCK;
        } else if (const int error = ttysleep(tp, &tp->rawcv, true, ticks); error && error != EWOULDBLOCK) {
            // EWOULDBLOCK from ttysleep means that the time ran out: the next pass finds the timer
            // expired and takes what there is.
            return error;
        }
    }
}

int tty_readable(tty* tp)
{
    if (tp->termios.lflag & PENDINPUT)
        ttypend(tp);
    if (tp->termios.lflag & ICANON)
        return tp->canq.count;
    const int count = queued_input(tp);
    // Agrees with time_to_wait: with VMIN 4 and no VTIME, three queued bytes count as 0, since a
    // read would still block.
    return count < tp->termios.cc[VMIN] && tp->termios.cc[VTIME] == 0 ? 0 : count;
}

int tty_poll_result(int events, tty_readiness is, selinfo* readers, selinfo* writers, lwp* l)
{
    constexpr int POLL_READ = POLLIN | POLLRDNORM;
    const int revents =
        events & ((is.readable ? POLL_READ : 0) | (is.writable ? POLLOUT : 0) | (is.hung_up ? POLLHUP : 0));
    if (revents == 0 && (events & (POLL_READ | POLLHUP)))
        selrecord(l, readers);
    if (revents == 0 && (events & POLLOUT))
        selrecord(l, writers);
    return revents;
}

int ttpoll(tty* tp, int events, lwp* l)
{
    // Held from the test to selrecord, so a ttwakeup cannot slip in between and be missed.
    spin_guard held(tty_lock);
    const tty_readiness is = {.readable = tty_readable(tp) > 0,
                              .writable = tp->outq.count <= tp->lowat,
                              .hung_up = !tp->connected()};
    return tty_poll_result(events, is, &tp->rsel, &tp->wsel, l);
}

int ttyerrpoll(tty*, int, lwp*) { return POLLERR; }

tty_filter_guard::tty_filter_guard(long hint) : was_locked_(hint & NOTE_SUBMIT)
{
    if (!was_locked_)
        ttylock();
}

tty_filter_guard::~tty_filter_guard()
{
    if (!was_locked_)
        ttyunlock();
}

static tty* tty_of(const struct knote* kn) { return static_cast<tty*>(kn->hook); }

static void filt_ttyrdetach(struct knote* kn)
{
    spin_guard held(tty_lock);
    selremove_knote(&tty_of(kn)->rsel, kn);
}

static void filt_ttywdetach(struct knote* kn)
{
    spin_guard held(tty_lock);
    selremove_knote(&tty_of(kn)->wsel, kn);
}

// A line that has hung up is at its end, as a read or a write finds it: the wait ends, marked so. So is one
// that nobody sends for (a pseudo-terminal's slave without its master, even where it ignores the carrier).
// With tty_lock.
static bool note_hangup(struct knote* kn, const tty* tp)
{
    const bool hung_up = tp->is(tty::OPEN) && (!tp->connected() || !tp->oproc);
    if (hung_up)
        knote_set_eof(kn, 0);
    else
        knote_clear_eof(kn);
    return hung_up;
}

static int filt_ttyread(struct knote* kn, long hint)
{
    tty* tp = tty_of(kn);
    tty_filter_guard held(hint);
    kn->kev.data = tty_readable(tp);
    return note_hangup(kn, tp) || kn->kev.data > 0;
}

static int filt_ttywrite(struct knote* kn, long hint)
{
    const tty* tp = tty_of(kn);
    tty_filter_guard held(hint);
    kn->kev.data = tp->outq.size - tp->outq.count;
    return note_hangup(kn, tp) || (tp->outq.count <= tp->lowat && tp->connected());
}

static constexpr filterops ttyread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_ttyrdetach, .event = filt_ttyread};
static constexpr filterops ttywrite_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_ttywdetach, .event = filt_ttywrite};

int ttykqfilter(dev_t dev, struct knote* kn)
{
    tty* tp = cdev_tty(dev);
    if (!tp)
        return ENXIO;
    const bool reading = kn->kev.filter == EVFILT_READ;
    if (!reading && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    kn->ops = reading ? &ttyread_filtops : &ttywrite_filtops;
    kn->hook = tp;
    // ops and hook are set first, because a linked note can be called by ttwakeup at once.
    spin_guard held(tty_lock);
    selrecord_knote(reading ? &tp->rsel : &tp->wsel, kn);
    return 0;
}
