// The snapshot device's unit.
//
// Before a cluster of the file system's disk is first overwritten, the writer copies it into a cache slot,
// and the unit's thread moves it on to the backing store. The store begins with a map from the disk's
// clusters to its own. If the store is a file on the file system itself, that makes the snapshot, and the
// unit only reads the file.
//
// Lock order: fss_device_lock, the unit's lock. The latter is not held during I/O.
#pragma once

#include "abi/fss.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/sync/condvar.h"

struct bufq;
struct mount;

enum fss_state { FSS_ST_IDLE, FSS_ST_CREATING, FSS_ST_ACTIVE, FSS_ST_DELETING };

inline constexpr unsigned FSS_F_ERROR = 0x01;  // the snapshot has been lost
inline constexpr unsigned FSS_F_HOOKED = 0x02; // the copy-on-write hook is established
inline constexpr unsigned FSS_F_THREAD = 0x04; // the thread is to go on
inline constexpr unsigned FSS_F_INTERNAL = 0x20;
inline constexpr unsigned FSS_F_CHAR_OPEN = 0x40;
inline constexpr unsigned FSS_F_BLOCK_OPEN = 0x80;

enum fss_slot_state { FSS_SLOT_FREE, FSS_SLOT_BUSY, FSS_SLOT_VALID };

struct fss_cache_slot {
    fss_slot_state state;
    uint32_t cluster;
    condvar filled;
    char* data;
};

// What exists only for a snapshot kept outside its file system.
struct fss_copies {
    dev_t dev; // of the file system
    uint64_t bytes;
    int cluster_shift;
    uint32_t cluster_count;
    kmem_array<uint32_t> copied; // a bit for each cluster that is in a slot or in the store
    kmem_array<fss_cache_slot> cache;
    kmem_buffer memory; // of the slots and of `map`

    // These belong to the thread.
    uint32_t next_free; // cluster of the store
    uint32_t map_clusters;
    kmem_array<uint32_t> map_written; // a bit for each of them
    uint32_t map_current;
    uint32_t* map; // its entries; 0: not in the store
    bool map_dirty;

    size_t cluster_size() const { return size_t{1} << cluster_shift; }
    off_t start_of(uint32_t cluster) const { return off_t(cluster) << cluster_shift; }
};

struct fss_unit {
    device_t dev;
    struct disk disk; // for the statistics

    mutex lock; // guards all below
    condvar work_cv;
    condvar cache_cv; // a slot is free
    fss_state state;
    unsigned flags; // FSS_F_*
    uint32_t user_flags;
    bufq* queue;

    struct mount* mount; // referenced
    char mount_name[FSS_MOUNT_NAME_SIZE];
    timeval time;
    vnode* store;
    lwp* thread;
    fss_copies* copies;

    bool is_usable() const { return state == FSS_ST_ACTIVE && !(flags & FSS_F_ERROR); }
};

extern cfdriver fss_cd;

inline fss_unit* fss_unit_of(dev_t dev) { return device_lookup_private<fss_unit>(&fss_cd, minor(dev)); }

void fss_strategy(buf* bp);
void fss_bs_thread(void* unit);
int fss_copy_on_write(void* unit, buf* bp, bool data_valid);

// With the unit's lock, which they may drop.
void fss_unhook(fss_unit* unit);
void fss_error(fss_unit* unit, const char* reason);
