/*
 * Runs registered handlers on request, through a mask of pending bits in which each bit stands for
 * one slot of the handler table. A trigger sets a bit; ipi_cpu_handler() takes the whole mask and
 * calls the handler behind each bit. Slot 0 is kept for messages, which wait in a mailbox until
 * its handler calls their functions. ipi_sysinit() has to come first, as it sets up the lock and
 * that slot.
 */
#include "kern/sync/ipi.h"

#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kcpuset.h"
#include "lib/atomic.h"
#include "lib/bits.h"

static constexpr unsigned IPI_MAXREG = 32;
static constexpr unsigned IPI_MESSAGE_ID = 0;
static constexpr unsigned IPI_MAILBOX_SLOTS = 32;

struct ipi_handler {
    ipi_func func;
    void* arg;
};

static mutex ipi_mngmt_lock; // guards changes to the table
static ipi_handler ipi_intrs[IPI_MAXREG];
static ipi_msg* ipi_mbox[IPI_MAILBOX_SLOTS];
static evcnt ipi_mboxfull_ev;

static void ipi_msg_cpu_handler(void*)
{
    for (ipi_msg*& slot : ipi_mbox) {
        // The slot is emptied before the call, so the function may itself post a message there.
        if (ipi_msg* msg = std::exchange(slot, nullptr)) {
            msg->func(msg->arg);
            // Only after the function has returned, as ipi_wait() lets the sender go on at 0.
            atomic_dec(&msg->pending);
        }
    }
}

void ipi_sysinit()
{
    mutex_init(&ipi_mngmt_lock, MUTEX_DEFAULT, IPL_NONE);
    ipi_intrs[IPI_MESSAGE_ID] = {ipi_msg_cpu_handler, nullptr};
    evcnt_attach_dynamic(&ipi_mboxfull_ev, EVCNT_TYPE_MISC, nullptr, "ipi", "full");
}

void ipi_percpu_init() { curcpu()->data.ipis_pending = 0; }

unsigned ipi_register(ipi_func func, void* arg)
{
    mutex_guard held(ipi_mngmt_lock);
    // Id 0 is never handed out, so it can report a full table.
    for (unsigned id = IPI_MESSAGE_ID + 1; id < IPI_MAXREG; id++) {
        if (!ipi_intrs[id].func) {
            ipi_intrs[id] = {func, arg};
            return id;
        }
    }
    printf("WARNING: ipi_register: table full, increase IPI_MAXREG\n");
    return 0;
}

void ipi_unregister(unsigned id)
{
    mutex_guard held(ipi_mngmt_lock);
    // A bit left pending would lead ipi_cpu_handler() to the null function stored next.
    atomic_and(&curcpu()->data.ipis_pending, ~bit(id));
    ipi_intrs[id] = {};
}

void ipi_cpu_handler()
{
    spl_guard raised(IPL_HIGH);
    // Lowest bit first: 0b1010 calls handler 1, becomes 0b1000, calls handler 3 and ends at 0.
    // Bits set meanwhile stay for the next call.
    for (uint32_t pending = std::exchange(curcpu()->data.ipis_pending, 0); pending; pending &= pending - 1) {
        const ipi_handler& handler = ipi_intrs[ffs(pending) - 1];
        handler.func(handler.arg);
    }
}

void ipi_trigger(unsigned id, cpu_info* ci) { atomic_or(&ci->data.ipis_pending, bit(id)); }

void ipi_trigger_multi(unsigned id, const kcpuset* targets)
{
    if (kcpuset_isset(targets, cpu_index(curcpu()))) {
        ipi_trigger(id, curcpu());
        ipi_cpu_handler();
    }
}

void ipi_trigger_broadcast(unsigned id, bool skip_self)
{
    if (!skip_self)
        ipi_trigger_multi(id, kcpuset_attached);
}

void ipi_unicast(ipi_msg* msg, cpu_info* ci)
{
    msg->pending = 1;
    for (;;) {
        for (ipi_msg*& slot : ipi_mbox) {
            // The message is in its slot before the bit is set, so the handler will find it.
            if (atomic_cas(&slot, nullptr, msg) == nullptr)
                return ipi_trigger(IPI_MESSAGE_ID, ci);
        }
        ipi_mboxfull_ev.count++;
        // Only the message handler frees slots, so it gets its chance before the next try.
        ipi_cpu_handler();
    }
}

void ipi_broadcast(ipi_msg* msg, bool skip_self)
{
    // The function is called directly, so a later ipi_wait() returns at once.
    msg->pending = 0;
    if (!skip_self)
        msg->func(msg->arg);
}

void ipi_multicast(ipi_msg* msg, const kcpuset* targets)
{
    ipi_broadcast(msg, !kcpuset_isset(targets, cpu_index(curcpu())));
}

// The message can only be in this processor's own mailbox, so spinning would wait for ever.
void ipi_wait(ipi_msg* msg)
{
    while (msg->pending != 0)
        ipi_cpu_handler();
}
