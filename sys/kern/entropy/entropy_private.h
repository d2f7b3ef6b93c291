// The state that the files of the entropy subsystem share.
//
// Entropy is counted in two currencies: bits that trusted sources claim, and samples whose timing looks
// irregular. Enough bits make the pool ready; enough samples only let waiting readers go on.
// Lock order: the global lock, then a CPU's state. Sources are called back with neither.
#pragma once

#include "arch/mips/intr.h"
#include "kern/entropy/entpool.h"
#include "kern/entropy/entropy.h"
#include "kern/fd/select.h"
#include "kern/init/init.h"
#include "kern/sync/condvar.h"

inline constexpr uint32_t ENTROPY_NEVER_SEEDED = UINT32_MAX;

// The deficits and the epoch may be read without the lock.
struct entropy_state {
    mutex lock;
    entpool_state pool;
    unsigned needed = ENTROPY_FULL_BITS;
    unsigned pending; // credited, but not yet in the global pool
    unsigned samplesneeded = ENTROPY_FULL_SAMPLES;
    unsigned samplespending;
    time_t last_consolidation;
    uint32_t epoch = ENTROPY_NEVER_SEEDED;
    condvar cv; // the epoch has moved, or the thread has work
    selinfo select_info;

    list<rndsource, &rndsource::link> sources; // newest first
    lwp* source_walker;                        // may let go of the lock in the middle of the list
    condvar source_walker_cv;

    bool consolidate; // asks the thread to
    bool seed_source_attached;
    bool seed_with_entropy;

    bool has_enough() const { return needed == 0 || samplesneeded == 0; }
};

extern entropy_state entropy_global;
extern bool entropy_collection;
extern bool entropy_depletion;
extern rndsource seed_rndsource;

// The global lock; while the system is cold, a raised level stands in for it.
class [[nodiscard]] entropy_guard : noncopyable {
public:
    entropy_guard() { lock(); }
    ~entropy_guard() { unlock(); }

    void lock()
    {
        level_ = cold ? splhigh() : LOCKED;
        if (level_ == LOCKED)
            mutex_enter(&entropy_global.lock);
    }
    void unlock() { level_ == LOCKED ? mutex_exit(&entropy_global.lock) : splx(level_); }

private:
    static constexpr int LOCKED = -1;
    int level_;
};

uint32_t entropy_timer();
// `counts`: it is a sample that passed the timing test.
void entropy_enter(const void* data, size_t length, unsigned bits, bool counts);
bool entropy_enter_intr(const void* data, size_t length, unsigned bits,
                        bool counts); // false: not taken whole
// Forgets all credit: a source that gave some is no longer trusted.
void entropy_reset();

void entropy_sources_init();
rndsource_counts rndsource_totals(rndsource* rs);

// With the lock. `flags` are ENTROPY_F_*.
[[nodiscard]] int rnd_lock_sources(int flags);
void rnd_unlock_sources();
// Asks every source that can be asked; the lock is let go meanwhile.
[[nodiscard]] int entropy_request(entropy_guard& held, size_t bytes, int flags);

void entropy_sysctl_init();
