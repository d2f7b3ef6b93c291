// Spin mutexes in line, for the holds taken most often: the two that every fault of a new page takes (the
// free lists' as the page is allocated, and the pv lock's as it is first mapped), and the clock's on every
// tick (the time counter's and the callout wheel's).
//
// They do what ras_mutex_spin_enter() and ras_mutex_spin_exit() do (spl.S): on one processor a spin mutex is
// its level and a count of the holds. In line the caller keeps its registers over the hold. Where a hold
// sits in a loop that is short of registers the call does better: the removal of a range and the free
// batch's drain take the routines. They and the out-of-line routines may take and release the same mutex.
#pragma once

#include "arch/mips/cp0.h"
#include "arch/mips/cpu.h"
#include "kern/sync/mutex.h"

// Writes the Status for `level`, as the spl routines make it. The table's load fills the delay of the read.
// The write is not padded: the build's scan vouches for the two instructions after it.
[[gnu::always_inline]] inline void mips_status_to_level(int level)
{
    uint32_t status, mask;
    asm volatile("mfc0 %0, $%3\n lw %1, %2\n ori %0, %0, %4\n xor %0, %0, %1\n mtc0 %0, $%3"
                 : "=&r"(status), "=&r"(mask)
                 : "m"(ipl_sr_map[level]), "i"(CP0_STATUS), "i"(MIPS_INT_MASK)
                 : "memory");
}

// The count may be read before the level is raised: an interrupt in between leaves it as it was. `Holds` is
// more than one where spin mutexes of no higher level are taken with this one and let go with it: on one
// processor each of them is its count alone, and one store counts them all.
template <int Holds = 1>
[[gnu::always_inline]] inline void mutex_spin_enter_in_line(mutex* m)
{
    cpu_info* const ci = curcpu();
    const int level = m->ipl, was = ci->ipl, count = ci->spin_count;
    if (was < level) {
        mips_status_to_level(level);
        ci->ipl = level; // after the tightening
    }
    ci->spin_count = count - Holds;
    if (count == 0)
        ci->spin_saved_ipl = was;
    asm volatile("" : : : "memory"); // the held section begins here
}

// The saved level is read while the count still keeps an interrupt's own spin mutexes from writing it.
template <int Holds = 1>
[[gnu::always_inline]] inline void mutex_spin_exit_in_line(mutex*)
{
    asm volatile("" : : : "memory"); // the held section ends here
    cpu_info* const ci = curcpu();
    const int count = ci->spin_count + Holds, saved = ci->spin_saved_ipl;
    asm volatile("" : : : "memory");
    ci->spin_count = count;
    if (count == 0) {
        ci->ipl = saved; // before the loosening
        mips_status_to_level(saved);
    }
}

using spin_guard_in_line = mutex_scope<mutex_spin_enter_in_line<>, mutex_spin_exit_in_line<>>;
