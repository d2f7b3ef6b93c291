// Wedges: named slices of a disk, each a device of its own.
#pragma once

#include "abi/disk.h"
#include "kern/device/device.h"

struct disk;
struct lwp;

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
