// Per-processor units: state, such as the floating-point registers, that is switched only when needed.
//
// A unit keeps the registers of its last user until another thread wants it or those registers must be read.
#pragma once

#include "arch/mips/lwp_md.h"
#include "lib/base.h"

struct lwp;

// For state_load().
inline constexpr unsigned PCU_VALID = 0x1;    // the saved state counts; otherwise start from a clean one
inline constexpr unsigned PCU_REENABLE = 0x2; // the unit still holds the state

struct pcu_ops {
    unsigned id;
    void (*state_save)(lwp* l);
    void (*state_load)(lwp* l, unsigned flags);
    void (*state_release)(lwp* l); // make the thread's next use trap
};

// Supplied by the processor code.
extern const pcu_ops* const pcu_ops_md_defs[PCU_UNIT_COUNT];

void pcu_load(const pcu_ops* unit);                        // for the current thread
void pcu_save(const pcu_ops* unit, lwp* l);                // and release; the state stays valid
void pcu_discard(const pcu_ops* unit, lwp* l, bool valid); // release without saving
bool pcu_valid_p(const pcu_ops* unit, const lwp* l);

void pcu_save_all(lwp* l);
void pcu_discard_all(lwp* l);
void pcu_save_all_on_cpu();
void pcu_switchpoint(lwp* l);
