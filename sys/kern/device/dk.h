// The shared half of a disk driver: open and close, labels, bounds, the request queue, dumps.
//
// The driver embeds a dk_state, fills a dkdriver, and forwards its switch entries here. Its diskstart runs
// without the I/O lock and never twice at once; each request it accepts ends in dk_done(). After refusing
// one it calls dk_start(state, nullptr) when it can take more.
#pragma once

#include "kern/device/disk.h"
#include "kern/entropy/entropy.h"

struct bufq;

inline constexpr uint32_t DKST_INITIALISED = 0x10000;
inline constexpr uint32_t DKST_WRITE_LABEL = 0x20000;   // writes over the label sector are allowed
inline constexpr uint32_t DKST_LABELLING = 0x40000;     // the label is being changed
inline constexpr uint32_t DKST_WARN_NO_LABEL = 0x80000; // the driver wants a missing label reported
inline constexpr uint32_t DKST_LABEL_SANITY = 0x100000; // the driver wants the label held against the size
inline constexpr uint32_t DKST_ATTACHED = 0x200000;
inline constexpr uint32_t DKST_KEEP_LABEL = 0x400000; // the label outlasts the last close
inline constexpr uint32_t DKST_LABEL_VALID = 0x800000;
inline constexpr uint32_t DKST_NO_ENTROPY = 0x1000000;

inline constexpr int DK_DUMP_NESTED = 0x1; // on behalf of a disk that is itself being dumped to

struct dk_state {
    device_t dev;
    uint32_t flags;
    char name[8];
    struct disk disk;
    uint16_t drive_type;

    mutex io_lock; // guards all below, and the statistics
    bufq* queue;
    buf* deferred; // refused for the moment; goes first
    int busy;      // 1: someone runs the queue; 2: and must look at it again
    rndsource entropy;
};

// After dk_init() the driver calls disk_init() and disk_attach(), allocates the queue, and calls dk_attach().
void dk_init(dk_state* state, device_t dev, uint16_t drive_type);
void dk_attach(dk_state* state);
void dk_detach(dk_state* state);

[[nodiscard]] int dk_open(dk_state* state, dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int dk_close(dk_state* state, dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int dk_ioctl(dk_state* state, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);

void dk_strategy(dk_state* state, buf* bp);
bool dk_strategy_defer(dk_state* state, buf* bp); // only queues; true when the buffer was completed instead
bool dk_strategy_pending(dk_state* state);
void dk_start(dk_state* state, buf* bp);
void dk_done(dk_state* state, buf* bp);
void dk_drain(dk_state* state);

[[nodiscard]] int dk_discard(dk_state* state, dev_t dev, off_t position, off_t length);
int dk_size(dk_state* state, dev_t dev);
[[nodiscard]] int dk_dump(dk_state* state, dev_t dev, daddr_t block, void* address, size_t size, int flags);

void dk_getdefaultlabel(dk_state* state, disklabel* label);
void dk_getdisklabel(dk_state* state, dev_t dev);
