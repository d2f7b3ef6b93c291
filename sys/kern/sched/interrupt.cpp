// kern.intr: listing interrupts, moving them between processors and shielding a processor from them.
//
// The questions about the interrupts themselves go to the machine hooks. No board here can name or route
// its interrupts, so listing and moving are refused there; shielding only marks the processor.
#include "kern/sched/interrupt.h"
#include "abi/sched.h"
#include "kern/alloc/kmem.h"
#include "kern/init/init.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kcpuset.h"
#include "kern/sched/machine_hooks.h"
#include "kern/security/kauth.h"
#include "kern/sync/xcall.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"

static intrio_set kintrio_set; // the request last written

// The line grows with ncpu: 320 bytes for the two strings and 16 for each processor, so 336 with
// one.
size_t interrupt_intrio_line_size() { return sizeof(intrio_list_line) + ncpu * sizeof(intrio_list_line_cpu); }

// The id list of the interrupts that some set of processors takes, for the length of a scope.
class intrids : noncopyable {
public:
    // The hook may give no list, so test the object before using its arrow operator.
    explicit intrids(const kcpuset* cpus) : list_(interrupt_construct_intrids(cpus)) {}
    ~intrids()
    {
        if (list_)
            interrupt_destruct_intrids(list_);
    }
    interrupt_id_list* operator->() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    interrupt_id_list* const list_;
};

int interrupt_intrio_list(char* buffer, size_t size)
{
    auto* const header = reinterpret_cast<intrio_list_header*>(buffer);
    header->lineoffset = sizeof(intrio_list_header);
    const scoped_kcpuset available, assigned;
    interrupt_get_available(available);

    const intrids ids(kcpuset_running);
    if (!ids)
        return EOPNOTSUPP;
    const size_t stride = interrupt_intrio_line_size();
    // Three interrupts on one processor need 32 + 3 * 336 = 1040 bytes. If some have gone since,
    // the buffer is merely larger than needed, and nintrs tells how many lines count.
    if (size < sizeof(intrio_list_header) + ids->count * stride)
        return EAGAIN; // interrupts have come since the caller asked for the size

    for (uint32_t i = 0; i < ids->count; i++) {
        char* const line_start = buffer + sizeof(intrio_list_header) + i * stride;
        auto* const line = reinterpret_cast<intrio_list_line*>(line_start);
        const char* const id = ids->ids[i];
        strlcpy(line->id, id, sizeof(line->id));
        char devname[INTR_DEVNAME_SIZE] = {};
        interrupt_get_devname(id, devname, sizeof(devname));
        strlcpy(line->devname, devname, sizeof(line->devname));

        // One set serves all the lines, so it is emptied lest the previous interrupt's processors
        // show up in this one.
        kcpuset_zero(assigned);
        interrupt_get_assigned(id, assigned);
        auto* const cpus = reinterpret_cast<intrio_list_line_cpu*>(line_start + sizeof(intrio_list_line));
        for (int c = 0; c < ncpu; c++) {
            cpus[c].assigned = kcpuset_isset(assigned, c);
            cpus[c].count = interrupt_get_count(id, c);
        }
    }
    *header = {.version = INTRIO_LIST_VERSION,
               .ncpu = uint32_t(ncpu),
               .nintrs = ids->count,
               .size = uint32_t(size),
               .linesize = uint32_t(stride),
               .reserved = 0,
               .lineoffset = sizeof(intrio_list_header)};
    return 0;
}

static int interrupt_intrio_list_sysctl(const sysctl_request& rq)
{
    if (!rq.oldlenp)
        return EINVAL;
    size_t size;
    {
        // This list is dropped at the end of the block, before the allocation that may sleep.
        // interrupt_intrio_list() builds its own, which may be longer, and so checks the size
        // again.
        const intrids ids(kcpuset_running);
        if (!ids)
            return EOPNOTSUPP;
        size = sizeof(intrio_list_header) + ids->count * interrupt_intrio_line_size();
    }
    // Without a buffer, the caller is asking how much room to bring.
    if (!rq.oldp) {
        *rq.oldlenp = size;
        return 0;
    }
    if (*rq.oldlenp < size)
        return ENOMEM;

    // Zeroed because the whole buffer goes out to the user, and the reserved bytes of each
    // processor's entry are not written by the listing.
    char* const buffer = static_cast<char*>(kmem_zalloc(size, KM_SLEEP));
    scope_exit release([&] { kmem_free(buffer, size); });
    TRY(interrupt_intrio_list(buffer, size));
    return sysctl_copyout(rq.l, buffer, rq.oldp, size);
}

// Runs on the processor whose mark it changes.
static void interrupt_shield_xcall(void* arg1, void* arg2)
{
    cpu_info* const ci = static_cast<cpu_info*>(arg1);
    const uintptr_t shield = reinterpret_cast<uintptr_t>(arg2);
    // The word also holds the scheduler's other marks, and an interrupt between its load and its
    // store could lose a change to one of them.
    spl_guard raised(IPL_SCHED);
    if (shield == 0)
        ci->data.sched.flags &= ~SPCF_NO_INTR;
    else if (shield == 1)
        ci->data.sched.flags |= SPCF_NO_INTR;
}

// With cpu_lock.
static int interrupt_shield(unsigned index, bool shield)
{
    cpu_info* const ci = cpu_lookup(index);
    if (!ci)
        return EINVAL;
    cpu_sched_state& sched = ci->data.sched;
    // Asking for the state the processor is already in changes nothing, last_change included.
    if (bool(sched.flags & SPCF_NO_INTR) == shield)
        return 0;

    // The bool becomes 0 or 1, the two values that interrupt_shield_xcall() acts on.
    void* const arg = reinterpret_cast<void*>(uintptr_t{shield});
    if (ci == curcpu() || !mp_online)
        interrupt_shield_xcall(ci, arg);
    else
        xc_wait(xc_unicast(0, interrupt_shield_xcall, ci, arg, ci));
    sched.last_change = time_second;
    return 0;
}

// Authorises the caller, exchanges the request record and, after a write, hands the set it names to act.
template <typename Act>
static int handle_request(const sysctl_request& rq, kauth_system_action action, kauth_system_request request,
                          Act act)
{
    // Authorisation comes first, so even reading the record needs the privilege.
    TRY(kauth_authorize_system(kauth_cred_get(), action, request));
    TRY(sysctl_lookup(rq));
    if (!rq.is_write())
        return 0;

    const scoped_kcpuset set;
    // The record holds a user pointer to the set, which therefore needs a copy of its own. The new
    // set starts out empty, so members beyond a short copy stay at zero.
    TRY(kcpuset_copyin(user_ptr(kintrio_set.cpuset), set, kintrio_set.cpuset_size));
    // An empty set is refused here because two of the handlers take kcpuset_ffs() - 1 as an index,
    // which would wrap round from zero.
    return kcpuset_iszero(set) ? EINVAL : act(set);
}

static int interrupt_set_affinity_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_INTR, KAUTH_SYSTEM_INTR_AFFINITY, [](const kcpuset* set) {
        return interrupt_distribute_handler(kintrio_set.id, set, nullptr);
    });
}

static int interrupt_intr_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE, [](const kcpuset* set) {
        mutex_guard held(cpu_lock);
        // Just the lowest processor of the set is changed: members 1 and 2 make the mask 0x6,
        // kcpuset_ffs() gives 2, and the index is 1.
        return interrupt_shield(kcpuset_ffs(set) - 1, false);
    });
}

// The processor's interrupts move to the others that can take them.
static int interrupt_nointr_sysctl(const sysctl_request& rq)
{
    return handle_request(rq, KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE, [](const kcpuset* set) -> int {
        const unsigned index = kcpuset_ffs(set) - 1;
        mutex_guard held(cpu_lock);
        // An index with no processor behind it ends the request here.
        TRY(interrupt_shield(index, true));

        const scoped_kcpuset shielded, others;
        kcpuset_set(shielded, index);
        const intrids ids(shielded);
        if (!ids)
            return EINVAL;
        if (ids->count == 0)
            return 0;
        interrupt_get_available(others);
        // Left in, the processor could be given its own interrupts back.
        kcpuset_clear(others, index);
        if (kcpuset_iszero(others))
            return ENOENT;
        // The first failure ends the loop; interrupts already moved stay where they went.
        for (uint32_t i = 0; i < ids->count; i++)
            TRY(interrupt_distribute_handler(ids->ids[i], others, nullptr));
        return 0;
    });
}

SYSCTL_SETUP(sysctl_interrupt_setup)
{
    const auto intr = sysctl_dir(log, {CTL_KERN}).node("intr", "Interrupt options");
    // The nodes added this way share one record and differ in their handler, so a read of one
    // shows what was last written through any of them.
    const auto add_request = [&](const char* name, const char* description, sysctl_handler_fn* handler) {
        intr.value(name, description, &kintrio_set, {.flags = SYSCTL_F_READWRITE, .handler = handler});
    };
    intr.computed("list", "intrctl list", interrupt_intrio_list_sysctl);
    add_request("affinity", "set affinity", interrupt_set_affinity_sysctl);
    add_request("intr", "set intr", interrupt_intr_sysctl);
    add_request("nointr", "set nointr", interrupt_nointr_sysctl);
}
