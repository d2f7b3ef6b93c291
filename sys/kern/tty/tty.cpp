// The terminal record: its life cycle, sleeping on it, and the size of its queues.
#include "abi/sysctl.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/tty/cons.h"
#include "kern/tty/internal.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/string.h"

// Carries a terminal record from allocation to release, and provides the sleeps and queue sizes
// used in between. A record goes through tty_alloc, tty_attach, any number of opens and closes,
// tty_detach and tty_free. The state word, the queues and the generation count are shared by all
// callers and change under tty_lock. Sleepers drop that lock, so ttysleep compares the generation
// before and after, and ttyclose advances it to turn them away. ttyclose also waits for the
// references taken by tty_acquire to go.
static constexpr int TTY_MIN_QSIZE = 1024, TTY_MAX_QSIZE = 65536;
static constexpr int CLOSE_DRAIN_SECONDS = 5;

mutex tty_lock;
constinit list<tty, &tty::link> ttylist;
int tty_count;
uint64_t tk_nin, tk_nout, tk_rawcc, tk_cancc;

mutex constty_lock;
// ttyclose waits on this after clearing constty, until readers that may still hold the old pointer
// have finished.
pserialize* constty_psz;

// The size for new terminals and for first opens. Writes come through tty_get_qsize, so it stays a
// power of two from 1024 to 65536.
static int tty_qsize = TTY_MIN_QSIZE;
// Shared by all terminals, so a wakeup may concern another one and the waiter has to test its own
// count again.
static constinit condvar ttyref_cv{};

static constexpr auto ttydefchars = [] {
    // Every slot is disabled first, so a control character that is not named below stays off.
    termios modes = {};
    for (uint8_t& c : modes.cc)
        c = VDISABLE;
    modes.cc[VEOF] = control_key('D');
    modes.cc[VERASE] = control_key('?');
    modes.cc[VWORDERASE] = control_key('W');
    modes.cc[VKILL] = control_key('U');
    modes.cc[VRETYPE] = control_key('R');
    modes.cc[VINTR] = control_key('C');
    modes.cc[VQUIT] = control_key('\\');
    modes.cc[VSUSP] = control_key('Z');
    modes.cc[VDELAYSUSP] = control_key('Y');
    modes.cc[VSTART] = control_key('Q');
    modes.cc[VSTOP] = control_key('S');
    modes.cc[VLITERAL] = control_key('V');
    modes.cc[VDISCARDOUT] = control_key('O');
    modes.cc[VSTATUSREQ] = control_key('T');
    // These two slots hold a count and a time, not characters, so VDISABLE must not remain in
    // them: a non-canonical read waits for one byte, with no timer.
    modes.cc[VMIN] = 1;
    modes.cc[VTIME] = 0;
    return modes;
}();

void ttychars(tty* tp) { memcpy(tp->termios.cc, ttydefchars.cc, sizeof(tp->termios.cc)); }

void tty_default_modes(tty* tp)
{
    ttychars(tp);
    tp->termios.iflag = TTYDEF_IFLAG;
    tp->termios.oflag = TTYDEF_OFLAG;
    tp->termios.cflag = TTYDEF_CFLAG;
    tp->termios.lflag = TTYDEF_LFLAG;
    tp->termios.ispeed = tp->termios.ospeed = TTYDEF_SPEED;
}

uint8_t tty_getctrlchar(const tty* tp, unsigned index) { return tp->termios.cc[index]; }

void tty_setctrlchar(tty* tp, unsigned index, uint8_t value) { tp->termios.cc[index] = value; }

// Minor 0x80003, the dial-out side of a line, gives unit 3, the same as minor 3.
int tty_unit(dev_t dev) { return minor(dev) & TTY_UNIT_MASK; }

int ttspeedtab(int speed, const speedtab* table)
{
    for (; table->speed != -1; table++)
        if (table->speed == speed)
            return table->code;
    return -1;
}

// Allocation

static void alloc_queues(clist* raw, clist* canonical, clist* output, int size)
{
    clalloc(raw, size, true);
    clalloc(canonical, size, true);
    clalloc(output, size, false);
}

static void free_queues(clist* raw, clist* canonical, clist* output)
{
    clfree(raw);
    clfree(canonical);
    clfree(output);
}

tty* tty_alloc()
{
    tty* tp = kmem_new<tty>();
    callout_init(&tp->restart_callout, 0);
    callout_setfunc(&tp->restart_callout, ttrstrt, tp);
    // Remembered for each terminal, because the default may change later; ttylopen compares the
    // two.
    tp->qsize = tty_qsize;
    alloc_queues(&tp->rawq, &tp->canq, &tp->outq, tp->qsize);
    cv_init(&tp->rawcv, "ttyraw");
    cv_init(&tp->rawcvf, "ttyrawf");
    cv_init(&tp->cancv, "ttycan");
    cv_init(&tp->cancvf, "ttycanf");
    cv_init(&tp->outcv, "ttyout");
    cv_init(&tp->outcvf, "ttyoutf");
    // The reference held here is given back by tty_free.
    tp->linesw = ttyldisc_default();
    tp->dev = DEV_NONE;
    selinit(&tp->rsel);
    selinit(&tp->wsel);
    return tp;
}

// A session goes on naming the terminal that it had after the terminal's last close; one that is freed
// takes its name from every session.
static void forget_in_sessions(const tty* tp)
{
    mutex_guard processes_held(proc_lock);
    spin_guard held(tty_lock);
    for (proclist* const* processes = proclists; *processes; processes++)
        for (proc* p : **processes)
            if (!p->is_marker() && p->pgrp && p->pgrp->session->tty == tp)
                p->pgrp->session->tty = nullptr;
}

// The caller must have taken the terminal off ttylist, which is not done here, and must not hold
// proc_lock or tty_lock, which are taken here.
void tty_free(tty* tp)
{
    forget_in_sessions(tp);
    tty_discard_signals(tp);
    // Waits for a restart that is already running, since that still uses the record; only then may
    // the callout and the queues go.
    callout_halt(&tp->restart_callout, nullptr);
    callout_destroy(&tp->restart_callout);
    ttyldisc_release(tp->linesw);
    free_queues(&tp->rawq, &tp->canq, &tp->outq);
    for (condvar* cv : {&tp->rawcv, &tp->rawcvf, &tp->cancv, &tp->cancvf, &tp->outcv, &tp->outcvf})
        cv_destroy(cv);
    seldestroy(&tp->rsel);
    seldestroy(&tp->wsel);
    kmem_delete(tp);
}

void tty_attach(tty* tp)
{
    spin_guard held(tty_lock);
    ttylist.push_back(tp);
    tty_count++;
}

void tty_detach(tty* tp)
{
    spin_guard held(tty_lock);
    ttylist.remove(tp);
    tty_count--;
}

void tty_acquire(tty* tp) { atomic_fetch_add(&tp->refcnt, 1); }

void tty_release(tty* tp)
{
    // With the lock held, the last release cannot fall between ttyclose's test of the count and
    // its sleep, where the wakeup would be lost.
    spin_guard held(tty_lock);
    if (atomic_fetch_add(&tp->refcnt, -1) == 1)
        cv_broadcast(&ttyref_cv);
}

// Rounds down to a power of two: 3000 gives 2048 and 131071 gives 65536, while 1023 and 131072 are
// refused. On failure the old size is left alone.
int tty_get_qsize(int* size, int wanted)
{
    if (wanted < TTY_MIN_QSIZE || wanted >= 2 * TTY_MAX_QSIZE)
        return EINVAL;
    *size = bit(ilog2(wanted));
    return 0;
}

int tty_set_qsize(tty* tp, int size)
{
    clist raw, canonical, output;
    // Allocation comes before the spin lock, under which it could not sleep. The cleanup is
    // declared before the guard and so runs after the unlock; it frees the new queues on EBUSY and
    // the old ones after the swap.
    alloc_queues(&raw, &canonical, &output, size);
    scope_exit free_unused([&] { free_queues(&raw, &canonical, &output); });

    spin_guard held(tty_lock);
    if (tp->outq.count != 0)
        return EBUSY;
    // Only queued output prevents the change. Input still in the old queues is lost with them.
    std::swap(tp->rawq, raw);
    std::swap(tp->canq, canonical);
    std::swap(tp->outq, output);
    tp->qsize = size;
    ttsetwater(tp);
    return 0;
}

// Sleeping

int ttysleep(tty* tp, condvar* cv, bool catch_signals, int ticks)
{
    // Tested before sleeping, because the broadcast in ttycancel reaches only those already
    // asleep.
    if (tp->is(tty::CANCELLED))
        return ERESTART;
    const auto gen = tp->gen;
    if (!cv)
        TRY(kpause("ttypause", catch_signals, ticks, &tty_lock));
    else
        TRY(catch_signals ? cv_timedwait_sig(cv, &tty_lock, ticks) : cv_timedwait(cv, &tty_lock, ticks));
    // Reached only by an ordinary wakeup: a timeout or a signal has already returned its own error
    // from TRY.
    return tp->gen == gen ? 0 : ERESTART;
}

int ttypause(tty* tp, int ticks)
{
    // Taken here as well, because on a timeout ttysleep returns before its own comparison. For a
    // pause, running the full time is the success.
    const auto gen = tp->gen;
    const int error = ttysleep(tp, nullptr, true, ticks);
    if (error != EWOULDBLOCK)
        return error;
    return tp->gen == gen ? 0 : ERESTART;
}

void ttycancel(tty* tp)
{
    spin_guard held(tty_lock);
    // The bit stays until ttyclose clears the state. A sleeper woken here gets 0 if the generation
    // is unchanged, and fails when it goes back to sleep.
    tp->state |= tty::CANCELLED;
    for (condvar* cv : {&tp->rawcv, &tp->rawcvf, &tp->cancv, &tp->cancvf, &tp->outcv, &tp->outcvf})
        cv_broadcast(cv);
}

int ttywait_timo(tty* tp, int ticks)
{
    spin_guard held(tty_lock);
    const auto draining = [tp] {
        // BUSY counts because the last characters may have left the queue but not the device.
        // Without a connection or an output routine nothing would ever drain, so the wait ends
        // with success.
        return (tp->outq.count || tp->is(tty::BUSY)) && tp->connected() && tp->oproc;
    };
    while (draining()) {
        tp->oproc(tp);
        if (!draining()) // some drivers are done at once, and have nobody to wake yet
            break;
        // The limit applies to each sleep, not to the whole wait, so output that keeps moving may
        // take longer. Zero ticks means no limit.
        const int error = ttysleep(tp, &tp->outcv, true, ticks);
        if (error == EWOULDBLOCK)
            ttyflush(tp, TTY_FLUSH_OUTPUT);
        TRY(error);
    }
    return 0;
}

int ttywait(tty* tp) { return ttywait_timo(tp, 0); }

int ttywflush(tty* tp)
{
    const int error = ttywait_timo(tp, CLOSE_DRAIN_SECONDS * hz);
    // After a timeout the output has been flushed already, so input goes too. An interrupted wait
    // leaves the input in place.
    if (error == 0 || error == EWOULDBLOCK) {
        spin_guard held(tty_lock);
        ttyflush(tp, TTY_FLUSH_INPUT);
    }
    return error;
}

// Opening and closing

int ttyopen(tty* tp, bool dialout, bool nonblock)
{
    spin_guard held(tty_lock);
    if (dialout) {
        // Dialling out fails only against a line opened the ordinary way; it never waits for
        // carrier.
        if (tp->is(tty::OPEN) && !tp->is(tty::DIALOUT))
            return EBUSY;
        tp->state |= tty::DIALOUT;
        return 0;
    }
    if (nonblock)
        return tp->is(tty::DIALOUT) ? EBUSY : 0;
    // One wakeup serves both conditions, so both are tested again after each sleep.
    while (tp->is(tty::DIALOUT) || !tp->connected())
        TRY(tty_wait_in_open(tp));
    return 0;
}

int tty_wait_in_open(tty* tp)
{
    tp->wopen++;
    const int error = ttysleep(tp, &tp->rawcv, true, 0);
    tp->wopen--;
    return error;
}

int ttylopen(dev_t dev, tty* tp)
{
    bool first;
    {
        // This scope ends before tty_set_qsize, which takes tty_lock itself.
        spin_guard held(tty_lock);
        tp->dev = dev;
        first = !tp->is(tty::OPEN);
        if (first) {
            tp->state |= tty::OPEN;
            tp->winsize = {};
            tp->flags = 0;
            tp->column = 0;
        }
    }
    // Only the first open takes the default size: a later one would throw away what has been typed, and
    // the size that the terminal was given.
    if (first && tp->qsize != tty_qsize)
        (void)tty_set_qsize(tp, tty_qsize); // a terminal with output queued keeps its size
    return 0;
}

int ttylclose(tty* tp, int flags)
{
    if (flags & FNONBLOCK) {
        spin_guard held(tty_lock);
        ttyflush(tp, TTY_FLUSH_BOTH);
    } else {
        ttywflush(tp);
    }
    return 0;
}

int ttyclose(tty* tp)
{
    // Only the terminal that is the console gives up that role. The wait for readers comes before
    // the spin lock is taken.
    if (atomic_cas(&constty, tp, nullptr) == tp)
        pserialize_perform(constty_psz);

    struct session* session;
    {
        spin_guard held(tty_lock);
        ttyflush(tp, TTY_FLUSH_BOTH);
        // Callers asleep in ttysleep find the number changed and return ERESTART instead of
        // carrying on with a closed terminal.
        tp->gen++;
        tp->pgrp = nullptr;
        tp->state = 0;
        // Taken out under tty_lock but released later, since proc_lock has to be acquired before
        // tty_lock and never inside it.
        session = std::exchange(tp->session, nullptr);
        while (tp->refcnt != 0)
            cv_wait(&ttyref_cv, &tty_lock);
    }
    // Knotes that outlive the last close belong to descriptors that lost the terminal to a revoke, whose
    // reads find the end of the file: from now on their events say so.
    {
        spl_guard blocked(IPL_TTY);
        klist_fini(&tp->rsel.knotes);
        klist_fini(&tp->wsel.knotes);
    }
    if (session) {
        mutex_enter(&proc_lock);
        proc_sessrele(session); // releases proc_lock
    }
    return 0;
}

// Start-up

// Anyone may open a terminal that is not in exclusive use.
static kauth_result tty_listener(const kauth_request& rq)
{
    if (rq.action != KAUTH_DEVICE_TTY_OPEN)
        return KAUTH_RESULT_DEFER;
    const tty* tp = rq.arg0.as<tty*>();
    // EXCLUSIVE matters only while the terminal is open.
    return kauth_allow_if(!tp->is(tty::OPEN) || !tp->is(tty::EXCLUSIVE));
}

static int sysctl_kern_tty_qsize(const sysctl_request& rq)
{
    // The exchange works on a copy, so a refused size never reaches the default. Writing 3000
    // stores 2048; a terminal already open keeps its size until its next first open.
    int size = tty_qsize;
    TRY(sysctl_exchange(rq, &size));
    return rq.is_write() ? tty_get_qsize(&tty_qsize, size) : 0;
}

SYSCTL_SETUP(sysctl_tty_setup)
{
    const sysctl_dir kern(log, {CTL_KERN});
    const auto tkstat =
        kern.node("tkstat", "Number of characters sent and received on ttys", {.number = KERN_TKSTAT});
    tkstat.value("nin", "Total number of tty input characters", &tk_nin, {.number = KERN_TKSTAT_NIN});
    tkstat.value("nout", "Total number of tty output characters", &tk_nout, {.number = KERN_TKSTAT_NOUT});
    tkstat.value("cancc", "Number of canonical tty input characters", &tk_cancc,
                 {.number = KERN_TKSTAT_CANCC});
    tkstat.value("rawcc", "Number of raw tty input characters", &tk_rawcc, {.number = KERN_TKSTAT_RAWCC});
    kern.node("tty", nullptr)
        .computed<int>("qsize", "TTY input and output queue size", sysctl_kern_tty_qsize,
                       {.flags = SYSCTL_F_READWRITE});
}

void tty_init()
{
    mutex_init(&tty_lock, MUTEX_DEFAULT, IPL_TTY);
    mutex_init(&constty_lock, MUTEX_DEFAULT, IPL_NONE);
    constty_psz = pserialize_create();
    cv_init(&ttyref_cv, "ttyref");
    tty_signals_init();
    kauth_listen_scope(KAUTH_SCOPE_DEVICE, tty_listener);
}
