// Job control, and the signals that a terminal sends.
//
// Those arise under tty_lock, often in an interrupt, and posting them takes proc_lock, which comes first. So
// they wait in the terminal for a soft interrupt.
#include "kern/signal/signal.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/time/time.h"
#include "kern/tty/internal.h"

// Collects signals per terminal to post them later, and stops background callers. ttysig adds a
// signal to one of the terminal's sets and schedules ttysigintr, which drains the queue through
// deliver, answering SIGINFO with a status line first. sigcount is the number of signals pending
// across the sets, and a terminal is on tty_sigqueue exactly while it is above 0; both change
// under tty_lock.
static constinit list<tty, &tty::sigqueue> tty_sigqueue;
static softint_handler* tty_sigsih;

bool tty_controls(const tty* tp, const proc* p)
{
    return (p->tree_flags & PTF_CONTROLT) && p->pgrp->session == tp->session;
}

bool tty_in_background(const tty* tp, const proc* p) { return tty_controls(tp, p) && p->pgrp != tp->pgrp; }

bool tty_can_stop_caller(int signo)
{
    return !(curproc()->tree_flags & PTF_PPWAIT) && !sigismasked(curlwp, signo);
}

int tty_stop_caller(tty* tp, int signo)
{
    {
        // The caller may sleep, so the signal is posted directly; tty_lock is dropped first since
        // proc_lock comes before it. The terminal can change meanwhile, so callers must test its
        // state again.
        mutex_released unlocked(tty_lock);
        mutex_guard held(proc_lock);
        pgsignal(curproc()->pgrp, signo, true);
    }
    return ttypause(tp, hz);
}

void ttysig(tty* tp, tty_signal_target target, int signo)
{
    if (tp->sigs[target].has(signo))
        return;
    tp->sigs[target].add(signo);
    if (tp->sigcount++ == 0)
        tty_sigqueue.push_back(tp);
    softint_schedule(tty_sigsih);
}

void tty_discard_signals(tty* tp)
{
    // ttysigintr holds proc_lock even while deliver has dropped tty_lock, so taking it here waits
    // out a delivery that is using this terminal.
    mutex_guard no_delivery(proc_lock);
    spin_guard held(tty_lock);
    for (sigset_t& set : tp->sigs)
        set = {};
    if (std::exchange(tp->sigcount, 0) != 0)
        tty_sigqueue.remove(tp);
}

// Prints the status line, and says whether the signal is to be sent as well.
static bool answer_status_request(tty* tp)
{
    const bool wanted = tp->is(tty::STATUS_REQUEST) || (tp->termios.lflag & ISIG);
    tp->state &= ~tty::STATUS_REQUEST;
    if (!(tp->termios.lflag & NOSTATUS)) {
        char line[TTY_STATUS_SIZE];
        {
            mutex_released unlocked(tty_lock);
            ttygetinfo(tp, true, line, sizeof(line));
        }
        ttyputinfo(tp, line);
    }
    return wanted;
}

static void deliver(tty* tp, int target, int signo)
{
    pgrp* const group = tp->pgrp;
    const session* const owner = tp->session;
    mutex_released unlocked(tty_lock);
    if (target == TTYSIG_LEADER) {
        if (owner && owner->leader)
            psignal(owner->leader, signo);
    } else if (group) {
        pgsignal(group, signo, target == TTYSIG_CONTROLLED || owner);
    }
}

static void ttysigintr(void*)
{
    mutex_guard processes_held(proc_lock);
    spin_guard held(tty_lock);
    while (tty* tp = tty_sigqueue.first()) {
        int target = TTYSIG_CONTROLLED, signo;
        // Needs no bound: a queued terminal has at least one signal in some set.
        while ((signo = tp->sigs[target].lowest()) == 0)
            target++;
        tp->sigs[target].remove(signo);
        // Settled before deliver drops tty_lock, as ttysig may then queue the terminal again.
        if (--tp->sigcount == 0)
            tty_sigqueue.remove(tp);
        if (signo != SIGINFO || answer_status_request(tp))
            deliver(tp, target, signo);
    }
}

void tty_signals_init() { tty_sigsih = softint_establish(SOFTINT_CLOCK, ttysigintr, nullptr); }
