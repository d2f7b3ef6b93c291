// The concatenated disk's unit. Lock order: the configuration lock, the I/O lock, ccd_lock.
#pragma once

#include "abi/ccd.h"
#include "dev/pseudodisk/labelled_disk.h"
#include "kern/alloc/kmem.h"
#include "kern/sync/condvar.h"

struct bufq;

struct ccd_component {
    vnode* vp;     // an open block device
    uint64_t size; // the blocks in use
    unsigned sector_size;
    char* path;
};

// Components of unequal size stripe in rows: each row takes in all that have not yet run out. Positions count
// in stripes.
struct ccd_interleave_row {
    uint64_t start;  // in the unit
    uint64_t offset; // in each component
    unsigned count;  // of components
    unsigned* index; // their numbers, ascending
};

struct ccd_unit {
    list_link<ccd_unit> link; // ccd_lock
    unsigned refs;            // ccd_lock
    int number;
    char name[12];

    mutex config_lock; // guards the following, and the opens
    bool configured;   // changes with the I/O lock too
    uint32_t user_flags;
    int interleave;
    kmem_array<ccd_component> components;
    kmem_array<ccd_interleave_row> rows; // unused ones have no components
    labelled_disk disk;

    mutex io_lock; // guards the rest, and the statistics
    bufq* queue;
    condvar stop_cv;   // the disk has turned idle
    condvar thread_cv; // there is work for the thread
    lwp* thread;
    bool stopping;
};

// Holds a unit, if it exists, for a scope. The list of units is one more holder.
class ccd_ref : noncopyable {
public:
    explicit ccd_ref(int number, bool create = false);
    ~ccd_ref();

    ccd_unit* operator->() const { return unit_; }
    operator ccd_unit*() const { return unit_; }

private:
    ccd_unit* unit_;
};

void ccd_io_init();
void ccdinterleave(ccd_unit* unit);
void ccdstrategy(buf* bp);
void ccdthread(void* unit);
