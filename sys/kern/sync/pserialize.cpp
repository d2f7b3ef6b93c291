// A read section runs above the soft interrupts, so once one of those has run every earlier section is over.
#include "kern/sync/pserialize.h"

#include "kern/alloc/kmem.h"
#include "kern/init/init.h"
#include "kern/log/evcnt.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sync/xcall.h"

// Empty, as the state is kept per processor; the record only gives callers a handle.
struct pserialize {};

static mutex psz_lock; // guards the counter
static EVCNT_DEFINE(psz_ev_excl, EVCNT_TYPE_MISC, "pserialize", "exclusive access");

void pserialize_init() { mutex_init(&psz_lock, MUTEX_DEFAULT, IPL_NONE); }
pserialize* pserialize_create() { return kmem_new<pserialize>(); }
void pserialize_destroy(pserialize* psz) { kmem_delete(psz); }

void pserialize_perform(pserialize*)
{
    if (panicstr)
        return;
    if (mp_online)
        xc_barrier(XC_HIGHPRI);
    mutex_guard held(psz_lock);
    psz_ev_excl.count++;
}

int pserialize_read_enter()
{
    const int saved_ipl = splsoftserial();
    // Counted only once the level is up. Sections may nest, each restoring the level it found.
    curcpu()->data.pserialize_depth++;
    return saved_ipl;
}

void pserialize_read_exit(int saved_ipl)
{
    // Tests the count before the decrement, so an exit without an enter sees 0 and panics. The
    // count drops before splx(), or a soft interrupt let in there would seem to be inside the
    // section.
    if (unlikely(curcpu()->data.pserialize_depth-- == 0))
        panic("mismatching pserialize_read_exit()");
    splx(saved_ipl);
}

bool pserialize_in_read_section() { return curcpu()->data.pserialize_depth > 0; }
bool pserialize_not_in_read_section() { return !pserialize_in_read_section(); }
