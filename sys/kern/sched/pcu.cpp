// A thread's entry for a unit names the processor exactly when the processor's entry names the thread. Both
// change at IPL_HIGH.
#include "kern/sched/pcu.h"

#include "kern/proc/lwp.h"
#include "lib/bits.h"

// Moves units between threads lazily. pcu_load() gives the current thread a unit once evict() has
// saved and released its last user; saving and discarding go through pcu_lwp_op(). Two records
// matter: unit_cpu says the registers are live in the unit, while valid_unit_state says the thread
// has state worth keeping, and outlasts a release.
enum : unsigned { PCU_CMD_SAVE = 0x1, PCU_CMD_RELEASE = 0x2 };

// Nothing happens unless the unit holds the thread's state.
static void pcu_lwp_op(const pcu_ops* unit, lwp* l, unsigned commands)
{
    spl_guard raised(IPL_HIGH);
    cpu_info* const ci = l->unit_cpu[unit->id];
    if (!ci)
        return;
    if (commands & PCU_CMD_SAVE)
        unit->state_save(l);
    if (commands & PCU_CMD_RELEASE) {
        unit->state_release(l);
        ci->data.unit_owner[unit->id] = nullptr;
        l->unit_cpu[unit->id] = nullptr;
    }
}

static void on_valid_units(lwp* l, unsigned commands)
{
    for (const pcu_ops* unit : pcu_ops_md_defs) {
        if (unit && pcu_valid_p(unit, l))
            pcu_lwp_op(unit, l, commands);
    }
}

static void evict(const pcu_ops* unit)
{
    if (lwp* owner = curcpu()->data.unit_owner[unit->id])
        pcu_save(unit, owner);
}

bool pcu_valid_p(const pcu_ops* unit, const lwp* l) { return l->valid_unit_state & bit(unit->id); }

void pcu_load(const pcu_ops* unit)
{
    lwp* const l = curlwp;
    spl_guard raised(IPL_HIGH);
    if (l->unit_cpu[unit->id])
        return unit->state_load(l, PCU_VALID | PCU_REENABLE);

    evict(unit);
    // Tested before the bit is set below: a first use passes 0 and starts clean, a later one
    // passes PCU_VALID.
    unit->state_load(l, pcu_valid_p(unit, l) ? PCU_VALID : 0);
    curcpu()->data.unit_owner[unit->id] = l;
    l->unit_cpu[unit->id] = curcpu();
    l->valid_unit_state |= bit(unit->id);
}

void pcu_save(const pcu_ops* unit, lwp* l) { pcu_lwp_op(unit, l, PCU_CMD_SAVE | PCU_CMD_RELEASE); }

void pcu_discard(const pcu_ops* unit, lwp* l, bool valid)
{
    l->valid_unit_state = (l->valid_unit_state & ~bit(unit->id)) | (valid ? bit(unit->id) : 0);
    pcu_lwp_op(unit, l, PCU_CMD_RELEASE);
}

void pcu_save_all(lwp* l)
{
    // Without LWF_WANT_CORE the thread stays owner of its units and need not load them again.
    on_valid_units(l, (l->flags & LWF_WANT_CORE) ? PCU_CMD_SAVE | PCU_CMD_RELEASE : PCU_CMD_SAVE);
}

void pcu_discard_all(lwp* l)
{
    on_valid_units(l, PCU_CMD_RELEASE);
    // Cleared last, since on_valid_units() skips a unit whose bit is clear and would leave it
    // owned by l.
    l->valid_unit_state = 0;
}

void pcu_save_all_on_cpu()
{
    for (const pcu_ops* unit : pcu_ops_md_defs) {
        if (unit)
            evict(unit);
    }
}

void pcu_switchpoint(lwp* l)
{
    for (const pcu_ops* unit : pcu_ops_md_defs) {
        // Valid state that is in no unit must be reloaded, so the next use has to trap.
        if (unit && pcu_valid_p(unit, l) && !l->unit_cpu[unit->id])
            unit->state_release(l);
    }
}
