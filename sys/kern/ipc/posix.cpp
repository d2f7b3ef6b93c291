/*
 * Turns a time-of-day deadline into ticks for an interruptible sleep, and a sigevent into a signal
 * that carries the requester's value.
 */
#include "kern/ipc/posix.h"

#include "kern/exec/syscall.h"
#include "kern/signal/signal.h"
#include "kern/sync/condvar.h"
#include "kern/time/time.h"

int cv_wait_until(condvar* cv, mutex* lock, const timespec* deadline)
{
    // Zero ticks means no time limit, which a null deadline asks for.
    int ticks = 0;
    if (deadline) {
        timespec remaining = *deadline;
        TRY(ts2timo(CLOCK_REALTIME, TIMER_ABSTIME, &remaining, &ticks, nullptr));
    }
    const int error = cv_timedwait_sig(cv, lock, ticks);
    return error == EWOULDBLOCK ? ETIMEDOUT : error;
}

void sigevent_post(proc* p, const sigevent& request, int code)
{
    ksiginfo signal = ksiginfo::with_code(request.sigev_signo, code);
    signal.info.sender.value = request.sigev_value;
    kpsignal(p, &signal, nullptr);
}
