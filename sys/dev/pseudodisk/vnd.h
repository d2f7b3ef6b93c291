// The file-backed disk's unit. Lock order: vnd_units_lock, the unit lock, the disk's open lock.
#pragma once

#include "abi/vnd.h"
#include "dev/pseudodisk/labelled_disk.h"
#include "kern/alloc/pool.h"

struct bufq;
struct kauth_cred;

struct vnd_unit {
    device_t dev;
    mutex mtx; // guards the unit lock and the requests; never held while sleeping
    condvar lock_cv;
    bool locked; // the unit lock: a signal ends the wait for it, as its holder may be waiting for a server

    // Guarded by the unit lock.
    bool configured;
    bool clearing; // being unconfigured
    bool detaching;
    bool read_only;
    vnode* vp;
    kauth_cred* cred; // for all I/O on the file
    labelled_disk disk;

    // Fixed while it is configured.
    bool use_rdwr; // read and write the file, instead of the blocks that hold it
    int max_active;
    pool transfers;
    lwp* thread;

    // Guarded by mtx.
    bufq* queue;
    int pending; // queued
    int active;  // handed to the file
    bool accepting;
    condvar queue_cv, active_cv, pending_cv;
};

extern cfdriver vnd_cd;

inline vnd_unit* vnd_unit_of(dev_t dev) { return device_lookup_private<vnd_unit>(&vnd_cd, disk_unit(dev)); }

[[nodiscard]] int vnd_start_io(vnd_unit* unit);
void vnd_stop_io(vnd_unit* unit); // refuses new requests, and waits for those it has
void vndstrategy(buf* bp);
