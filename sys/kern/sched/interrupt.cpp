// kern.intr: listing interrupts, moving them between processors and shielding a processor from them.
//
// No board here can name or route its interrupts. What is left is the mark of a shielded processor.
#include "abi/sched.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kcpuset.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"

static intrio_set kintrio_set; // the request last written

static int interrupt_shield(unsigned index, bool shield)
{
    mutex_guard held(cpu_lock);
    cpu_info* const ci = cpu_lookup(index);
    if (!ci)
        return EINVAL;

    cpu_sched_state& sched = ci->data.sched;
    spl_guard raised(IPL_SCHED);
    if (bool(sched.flags & SPCF_NO_INTR) != shield) {
        sched.flags ^= SPCF_NO_INTR;
        sched.last_change = time_second;
    }
    return 0;
}

// Exchanges the request record; for a write, calls act with the lowest processor of the set that it names.
static int handle_request(const sysctl_request& rq, kauth_system_action action, kauth_system_request request,
                          int (*act)(unsigned index))
{
    TRY(kauth_authorize_system(kauth_cred_get(), action, request));
    TRY(sysctl_lookup(rq));
    if (!rq.is_write())
        return 0;

    const scoped_kcpuset set;
    TRY(kcpuset_copyin(user_ptr(kintrio_set.cpuset), set, kintrio_set.cpuset_size));
    return kcpuset_iszero(set) ? EINVAL : act(kcpuset_ffs(set) - 1);
}

static int interrupt_intrio_list_sysctl(const sysctl_request&) { return EOPNOTSUPP; }

static int interrupt_set_affinity_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_INTR, KAUTH_SYSTEM_INTR_AFFINITY,
                          [](unsigned) -> int { return EOPNOTSUPP; });
}

static int interrupt_intr_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE,
                          [](unsigned index) { return interrupt_shield(index, false); });
}

// The processor is marked, but its interrupts cannot be found, let alone moved away.
static int interrupt_nointr_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE, [](unsigned index) -> int {
        TRY(interrupt_shield(index, true));
        return EINVAL;
    });
}

SYSCTL_SETUP(sysctl_interrupt_setup)
{
    const auto intr = sysctl_dir(log, {CTL_KERN}).node("intr", "Interrupt options");
    const auto add_request = [&](const char* name, const char* description, sysctl_handler_fn* handler) {
        intr.value(name, description, &kintrio_set, {.flags = SYSCTL_F_READWRITE, .handler = handler});
    };
    intr.computed("list", "intrctl list", interrupt_intrio_list_sysctl);
    add_request("affinity", "set affinity", interrupt_set_affinity_sysctl);
    add_request("intr", "set intr", interrupt_intr_sysctl);
    add_request("nointr", "set nointr", interrupt_nointr_sysctl);
}
