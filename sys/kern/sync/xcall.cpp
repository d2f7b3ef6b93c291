/*
 * Runs one function at a time for each of two priorities and lets callers wait until it has run. A
 * request fills the state once the previous call is done, raises head and returns it as a ticket;
 * then it wakes a kernel thread or schedules a soft interrupt. Either one runs the function and
 * raises done, which frees the state for the next request and releases those in xc_wait(). Until
 * mp_online is set, the function runs directly in the caller.
 */
#include "kern/sync/xcall.h"

#include "kern/init/init.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kthread.h"
#include "kern/sched/softint.h"

static constexpr unsigned XC_AT_SOFTBIO = 0x200; // rather than at the serial level
// Tells xc_wait() which state a ticket belongs to. The third high-priority call returns 2^63 + 3;
// the wait strips the bit and lasts until done reaches 3.
static constexpr uint64_t XC_TICKET_HIGHPRI = uint64_t(1) << 63;

// One call of each priority is under way at a time.
struct xc_state {
    mutex lock;
    condvar idle; // done has caught up with head
    xc_func func;
    void* arg1;
    void* arg2;
    uint64_t head; // runs requested so far
    uint64_t done;
};

static xc_state xc_low_pri{}, xc_high_pri{};
static softint_handler *xc_serial_sih, *xc_bio_sih;
static evcnt xc_unicast_ev, xc_broadcast_ev;

// The call cannot change until it is counted as done.
static void run_call(xc_state* xc)
{
    xc->func(xc->arg1, xc->arg2);
    mutex_guard held(xc->lock);
    xc->done++;
    // Requesters waiting for the state and holders of tickets share this condvar, so waking just
    // one could pick a thread that has to go on waiting.
    cv_broadcast(&xc->idle);
}

static void xc__highpri_intr(void*) { run_call(&xc_high_pri); }

[[noreturn]] static void xc_thread(void*)
{
    cpu_data& cpu = curcpu()->data;
    for (;;) {
        {
            mutex_guard held(xc_low_pri.lock);
            // The flag preserves a request made while the thread is not waiting, when the signal
            // alone would be lost.
            while (!std::exchange(cpu.xcall_pending, false))
                cv_wait(&cpu.xcall_wanted, &xc_low_pri.lock);
        }
        run_call(&xc_low_pri);
    }
}

void xc_init_cpu(cpu_info* ci)
{
    mutex_init(&xc_low_pri.lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&xc_low_pri.idle, "xclocv");
    mutex_init(&xc_high_pri.lock, MUTEX_DEFAULT, IPL_SOFTSERIAL);
    cv_init(&xc_high_pri.idle, "xchicv");
    xc_serial_sih = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, xc__highpri_intr, nullptr);
    xc_bio_sih = softint_establish(SOFTINT_BIO | SOFTINT_MPSAFE, xc__highpri_intr, nullptr);
    evcnt_attach_dynamic(&xc_unicast_ev, EVCNT_TYPE_MISC, nullptr, "crosscall", "unicast");
    evcnt_attach_dynamic(&xc_broadcast_ev, EVCNT_TYPE_MISC, nullptr, "crosscall", "broadcast");

    cv_init(&ci->data.xcall_wanted, "xcall");
    const int error = kthread_create(MAXPRI_KTHREAD, KTHREAD_MPSAFE, ci, xc_thread, nullptr, nullptr,
                                     "xcall/%u", cpu_index(ci));
    KASSERT(error == 0);
}

unsigned xc_encode_ipl(int ipl)
{
    if (ipl != IPL_SOFTSERIAL && ipl != IPL_SOFTBIO)
        panic("Invalid IPL: %d", ipl);
    return ipl == IPL_SOFTBIO ? XC_AT_SOFTBIO : 0;
}

// With the state's lock.
static uint64_t post_call(xc_state* xc, xc_func func, void* arg1, void* arg2)
{
    while (xc->done != xc->head)
        cv_wait(&xc->idle, &xc->lock);
    xc->func = func;
    xc->arg1 = arg1;
    xc->arg2 = arg2;
    return ++xc->head;
}

static uint64_t request(unsigned flags, xc_func func, void* arg1, void* arg2, cpu_info* ci, evcnt* counter)
{
    if (flags & XC_HIGHPRI) {
        mutex_enter(&xc_high_pri.lock);
        const uint64_t ticket = post_call(&xc_high_pri, func, arg1, arg2);
        mutex_exit(&xc_high_pri.lock);
        softint_schedule((flags & XC_AT_SOFTBIO) ? xc_bio_sih : xc_serial_sih);
        return ticket | XC_TICKET_HIGHPRI;
    }

    mutex_guard held(xc_low_pri.lock);
    const uint64_t ticket = post_call(&xc_low_pri, func, arg1, arg2);
    counter->count++;
    ci->data.xcall_pending = true;
    cv_signal(&ci->data.xcall_wanted);
    return ticket;
}

uint64_t xc_broadcast(unsigned flags, xc_func func, void* arg1, void* arg2)
{
    if (mp_online)
        return request(flags, func, arg1, arg2, curcpu(), &xc_broadcast_ev);
    func(arg1, arg2);
    // Ticket 0 counts as reached from the start, so xc_wait() returns at once even if mp_online
    // has been set since.
    return 0;
}

uint64_t xc_unicast(unsigned flags, xc_func func, void* arg1, void* arg2, cpu_info* ci)
{
    if (mp_online)
        return request(flags, func, arg1, arg2, ci, &xc_unicast_ev);
    spl_guard raised(IPL_SOFTSERIAL);
    func(arg1, arg2);
    return 0;
}

void xc_wait(uint64_t ticket)
{
    if (!mp_online)
        return;
    xc_state* xc = (ticket & XC_TICKET_HIGHPRI) ? &xc_high_pri : &xc_low_pri;
    mutex_guard held(xc->lock);
    while (xc->done < (ticket & ~XC_TICKET_HIGHPRI))
        cv_wait(&xc->idle, &xc->lock);
}

static void xc_nop(void*, void*) {}

// Calls of one priority run one after another, so once the empty one has run, those requested
// before it have finished too.
void xc_barrier(unsigned flags) { xc_wait(xc_broadcast(flags, xc_nop, nullptr, nullptr)); }
