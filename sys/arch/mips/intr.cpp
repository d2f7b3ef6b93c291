// The priority-level and atomic switches, and the processor's side of soft interrupts.
#include "arch/mips/cpu.h"
#include "arch/mips/options.h"
#include "kern/sched/softint.h"
#include "lib/atomic.h"
#include "lib/default_ops.h"

extern "C" {
int _splsw_splhigh();
int _splsw_splsched();
int _splsw_splvm();
int _splsw_splsoftserial();
int _splsw_splsoftnet();
int _splsw_splsoftbio();
int _splsw_splsoftclock();
int _splsw_splraise(int level);
void _splsw_spl0();
void _splsw_splx(int level);

uint32_t ras_atomic_cas_uint(volatile uint32_t* word, uint32_t expected, uint32_t desired);
uint32_t ras_atomic_cas_ulong(volatile uint32_t* word, uint32_t expected, uint32_t desired);
int ras_ucas_32(vaddr_t word, uint32_t expected, uint32_t desired, uint32_t* found);
void ras_mutex_enter(mutex* m);
void ras_mutex_exit(mutex* m);
void ras_mutex_spin_enter(mutex* m);
void ras_mutex_spin_exit(mutex* m);

void softint_fast_dispatch(lwp* soft, int ipl);
}

// Starting values, under which the levels from IPL_VM up all block every interrupt. A higher level
// must mask at least what the lower ones do.
constinit uint32_t ipl_sr_map[IPL_COUNT] = {
    0, MIPS_SOFT_INT_0, MIPS_SOFT_INT_MASK, MIPS_INT_MASK, MIPS_INT_MASK, MIPS_INT_MASK, MIPS_INT_MASK,
};

static void _splsw_setsoftintr(uint32_t bits)
{
    // Cause is read, changed and written back; a handler that posted a request in between would
    // have it undone.
    interrupts_off quiet;
    mips_cp0_cause_write(mips_cp0_cause_read() | bits);
}

static void _splsw_clrsoftintr(uint32_t bits)
{
    interrupts_off quiet;
    mips_cp0_cause_write(mips_cp0_cause_read() & ~bits);
}

// Climbs from IPL_VM for as long as some pending line is not masked at the current level, keeping
// just those lines. If one line is masked from IPL_VM and another only from IPL_SCHED, both
// pending give IPL_SCHED and the second line alone. The climb ends only because a higher level
// masks every hardware line, so the table must provide that. With nothing pending the result is
// IPL_NONE and no bits.
static int _splsw_splintr(uint32_t* pending)
{
    uint32_t lines = mips_cp0_cause_read() & MIPS_HARD_INT_MASK;
    int level = lines ? IPL_VM : IPL_NONE;
    while (const uint32_t more_urgent = lines & ~ipl_sr_map[level]) {
        lines = more_urgent;
        level++;
    }
    *pending = lines;
    return level;
}

// No state here can go wrong in a way worth checking at every change of level.
static void _splsw_splcheck() {}

static constexpr mips_spl_switch standard_spl_routines = {
    .splhigh = _splsw_splhigh,
    .splsched = _splsw_splsched,
    .splvm = _splsw_splvm,
    .splsoftserial = _splsw_splsoftserial,
    .splsoftnet = _splsw_splsoftnet,
    .splsoftbio = _splsw_splsoftbio,
    .splsoftclock = _splsw_splsoftclock,
    .splraise = _splsw_splraise,
    .spl0 = _splsw_spl0,
    .splx = _splsw_splx,
    .splhigh_noprof = _splsw_splhigh,
    .splx_noprof = _splsw_splx,
    .setsoftintr = _splsw_setsoftintr,
    .clrsoftintr = _splsw_clrsoftintr,
    .splintr = _splsw_splintr,
    .splcheck = _splsw_splcheck,
};

constinit const mips_spl_switch std_splsw = standard_spl_routines;

// The firmware console raises the level before the processor is known.
constinit mips_spl_switch mips_splsw = standard_spl_routines;

// Restartable sequences serve both processor generations.
constinit mips_atomic_vector mips_locore_atomicvec = {
    .cas_uint = ras_atomic_cas_uint,
    .cas_ulong = ras_atomic_cas_ulong,
    .ucas_32 = ras_ucas_32,
    .mutex_enter = ras_mutex_enter,
    .mutex_exit = ras_mutex_exit,
    .mutex_spin_enter = ras_mutex_spin_enter,
    .mutex_spin_exit = ras_mutex_spin_exit,
};

// Four levels of soft interrupt share the processor's two requests.

static_assert(CPU_SOFTINT_LEVELS == SOFTINT_COUNT);
static constexpr uint32_t URGENT_SOFTINTS = bit(SOFTINT_SERIAL) | bit(SOFTINT_NET);

// The cookie is the level itself, the value that softint_trigger() takes.
void softint_init_md(lwp* l, unsigned level, uintptr_t* cookie)
{
    curcpu()->softint_lwps[level] = l;
    *cookie = level;
}

void softint_trigger(uintptr_t level)
{
    // Recorded before the request is posted, since softint_process() would otherwise find nothing
    // due and withdraw the request. It is atomic because an interrupt may post another level
    // midway.
    atomic_or_32(&curcpu()->softints_pending, bit(level));
    _setsoftintr(bit(level) & URGENT_SOFTINTS ? MIPS_SOFT_INT_1 : MIPS_SOFT_INT_0);
}

// From the interrupt entries, at IPL_HIGH, with the requests that are both pending and allowed.
extern "C" void softint_process(uint32_t requests)
{
    cpu_info* ci = curcpu();
    uint32_t allowed = URGENT_SOFTINTS;
    // Request 0 belongs to the least urgent levels, so when it is allowed all four may run, and
    // request 1 is served and withdrawn along with it.
    if (requests & MIPS_SOFT_INT_0) {
        allowed = bit(SOFTINT_COUNT) - 1;
        requests |= MIPS_SOFT_INT_1;
    }
    // Read afresh on each round, so work posted by a handler is picked up if its level is allowed.
    while (const uint32_t due = ci->softints_pending & allowed) {
        const unsigned level = due & bit(SOFTINT_SERIAL) ? SOFTINT_SERIAL
                               : due & bit(SOFTINT_NET)  ? SOFTINT_NET
                               : due & bit(SOFTINT_BIO)  ? SOFTINT_BIO
                                                         : SOFTINT_CLOCK;
        // Cleared before the dispatch, so that a trigger during the handler makes it run again.
        ci->softints_pending = ci->softints_pending & ~bit(level);
        softint_fast_dispatch(ci->softint_lwps[level], due & URGENT_SOFTINTS ? IPL_SOFTNET : IPL_SOFTCLOCK);
    }
    // If request 1 came alone, request 0 stays posted for any clock or block I/O work still
    // pending.
    _clrsoftintr(requests);
}
