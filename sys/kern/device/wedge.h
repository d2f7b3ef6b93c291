// Wedges: named slices of a disk, each a device of its own.
#pragma once

#include "abi/disk.h"
#include "kern/device/device.h"
#include "lib/link_set.h"

struct disk;
struct lwp;
struct vnode;

void dkwedge_init();

[[nodiscard]] int dkwedge_add(wedge_info* info);
[[nodiscard]] int dkwedge_del(wedge_info* info);
void dkwedge_delall(disk* parent);
void dkwedge_delidle(disk* parent);
[[nodiscard]] int dkwedge_list(disk* parent, wedge_list* request, lwp* l);
void dkwedge_discover(disk* parent);

device_t dkwedge_find_by_wname(const char* name);
device_t dkwedge_find_partition(device_t parent, daddr_t start, uint64_t size);
void dkwedge_print_wnames();
// Searches from the unit in *cursor on, and leaves there the unit it found.
device_t dkwedge_find_by_parent(const char* parent_name, size_t* cursor);
const char* dkwedge_get_parent_name(dev_t dev);

// A reader of one kind of partition map: it adds the wedges, and returns 0 if it found its map.
struct dkwedge_discovery_method {
    const char* name;
    int priority; // the lowest is tried first
    int (*discover)(disk* parent, vnode* raw);
    list_link<dkwedge_discovery_method> link = {};
};
LINK_SET_DECLARE(dkwedge_methods, dkwedge_discovery_method);

extern int dkwedge_autodiscover;

// For those readers; `raw` is the character vnode they were given.
[[nodiscard]] int dkwedge_read(disk* parent, vnode* raw, daddr_t block, void* buffer, size_t length);
