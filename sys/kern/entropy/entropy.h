// The entropy pool and its sources.
//
// A driver embeds an rndsource, attaches it and feeds it samples, from any context. Samples gather in a
// per-CPU pool and move to the global pool in batches; each such move advances the epoch, on which the
// generators of cprng.h reseed. Use those, not entropy_extract(), to get random numbers.
#pragma once

#include "abi/random.h"
#include "lib/base.h"
#include "lib/list.h"

struct file;
struct knote;
struct percpu;

inline constexpr unsigned ENTROPY_FULL_BITS = 256;
inline constexpr unsigned ENTROPY_FULL_SAMPLES = 512;
inline constexpr size_t ENTROPY_FULL_BYTES = ENTROPY_FULL_BITS / 8;

// Flags of entropy_extract().
inline constexpr int ENTROPY_F_WAIT = 0x1;     // may sleep until there is entropy
inline constexpr int ENTROPY_F_SIG = 0x2;      // a signal ends the sleep
inline constexpr int ENTROPY_F_HARDFAIL = 0x4; // produce no output on an error

using rndsource_callback = void (*)(size_t bytes_wanted, void* arg);

// Saturating counts of what a source gave.
struct rndsource_counts {
    uint32_t bits;
    uint32_t time_samples;
    uint32_t value_samples;
};

struct rndsource {
    list_link<rndsource> link;
    char name[RND_NAME_SIZE];
    rndsource_counts cold_counts; // until the system is up; afterwards in `state`
    uint32_t type;                // RND_TYPE_*
    uint32_t flags;               // RNDSRC_*
    percpu* state;
    rndsource_callback get;
    void* getarg;
};

void rnd_init();
void rnd_init_softint();
void rnd_seed(void* seed, size_t length);
void entropy_bootrequest();

// With RNDSRC_HAS_CALLBACK, set the callback first: attaching calls it.
void rndsource_setcb(rndsource*, rndsource_callback get, void* getarg);
void rnd_attach_source(rndsource*, const char* name, uint32_t type, uint32_t flags);
void rnd_detach_source(rndsource*);

// The source may be null for rnd_add_data() and rnd_add_data_sync() only.
void rnd_add_data(rndsource*, const void* data, size_t length, uint32_t entropybits);
void rnd_add_data_sync(rndsource*, const void* data, size_t length, uint32_t entropybits);
void rnd_add_data_intr(rndsource*, const void* data, size_t length, uint32_t entropybits);
void rnd_add_uint32(rndsource*, uint32_t value);
void _rnd_add_uint32(rndsource*, uint32_t value);
void _rnd_add_uint64(rndsource*, uint64_t value);

// Never 0. All ones until the pool has been seeded once.
uint32_t entropy_epoch();
bool entropy_ready();
// Not from interrupt context. Without ENTROPY_F_HARDFAIL the buffer is filled even on an error.
[[nodiscard]] int entropy_extract(void* buffer, size_t length, int flags);
// Waits, interruptibly, until the pending samples have reached the global pool.
void entropy_consolidate();

// For the random device.
int entropy_poll(int events);
[[nodiscard]] int entropy_kqfilter(knote*);
[[nodiscard]] int entropy_ioctl(ioctl_word command, void* data);
[[nodiscard]] int rnd_system_ioctl(file*, ioctl_word command, void* data);
