// A wedge's record. Lock order: the wedge's open lock, the parent's raw lock, the parent's open lock.
#pragma once

#include "kern/device/disk.h"
#include "kern/device/wedge.h"
#include "kern/time/callout.h"

struct bufq;

enum class wedge_state { larval, running, dying };

struct dkwedge {
    device_t dev;
    unsigned unit;
    wedge_state state;
    list_link<dkwedge> link; // on dkwedges
    char name[sizeof(wedge_info::name)];
    char partition_type[sizeof(wedge_info::partition_type)];

    struct disk* parent;
    dkwedge* next_sibling; // the parent's open lock
    dev_t parent_dev;      // its raw block device
    daddr_t offset;        // in its sectors

    struct disk disk;
    int mode; // with which the parent is held open; its raw lock

    mutex io_lock; // guards all below, and the statistics
    uint64_t size; // may grow while in use
    bufq* queue;
    callout restart;
    bool stopped;
};

extern cfdriver dk_cd;
extern const bdevsw dk_bdevsw;
extern const cdevsw dk_cdevsw;

dkwedge* dkwedge_lookup(dev_t dev);
uint64_t dkwedge_size(dkwedge* wedge);
void dkwedge_describe(dkwedge* wedge, wedge_info* info);
void dkrestart(void* wedge);
void dkwedge_stop_io(dkwedge* wedge);

[[nodiscard]] int dkwedge_compute_pdev(const char* parent_name, bool block, dev_t* dev);
[[nodiscard]] int dk_open_parent(dev_t dev, int mode, vnode** vpp);
void dkwedge_discovery_init();
