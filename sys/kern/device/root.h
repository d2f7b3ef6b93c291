// The choice of the root and dump devices, and the way into a reboot.
#pragma once

#include "kern/device/device.h"

inline constexpr char ROOT_FSTYPE_ANY[] = "?";

extern const char* rootspec;   // the root device's name, if the configuration fixes it
extern const char* bootspec;   // the same, from the boot loader
extern const char* rootfstype; // or ROOT_FSTYPE_ANY
extern const char* dumpspec;
extern device_t booted_device; // set by the platform, if it can tell
extern int booted_partition;
extern daddr_t booted_startblk; // where the booted partition lies on booted_device: see booted_extent()
extern uint64_t booted_nblks;
extern const char* booted_method; // who chose booted_device when the platform did not, or null
extern device_t root_device;
extern dev_t rootdev;
extern dev_t dumpdev; // DEV_NONE: no dumps
extern dev_t dumpcdev;
extern uint32_t md_is_root; // not 0: the built-in memory disk is to be the root
extern bool shutting_down;

// Makes the file-system image that the loader left at `base` the root, and returns its size in bytes; 0 if
// there is none. The memory file system (ufs/mfs) does it, for a platform that finds such an image.
size_t mfs_initminiroot(void* base);

// Reads the booted partition's first sector and size on booted_device into booted_startblk and booted_nblks;
// both stay 0 when the device has no such partition. Opens the device, so it needs thread context.
int booted_extent();

// For a root of type "nfs" that nothing names: copies the name of the first interface that is neither
// loopback nor point-to-point into `name` (at most `size` bytes, terminated) and returns true, or returns
// false if there is none. The network layer installs it at its start; an image without one leaves it null.
using root_interface_finder = bool (*)(char* name, size_t size);
extern root_interface_finder root_interface_hook;

// Returns once root_device is chosen, asking on the console if it must. `booted` may be null.
void setroot(device_t booted, int booted_partition);

// Finds the device named by "sd0", "sd0b", "wedge:name" or "NAME=name". The text must be terminated.
device_t parsedisk(const char* text, size_t length, int default_partition, dev_t* dev);

// Only the first caller goes on to the platform; later ones sleep for ever.
[[noreturn]] void kern_reboot(int howto, char* boot_string);
