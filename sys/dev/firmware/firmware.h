// Firmware images for devices, read from <directory>/<driver>/<image> along hw.firmware.path.
//
// Nothing is cached. Every call may sleep, and the root file system must be mounted.
#pragma once

#include "kern/alloc/kmem.h"

struct firmware_handle;

[[nodiscard]] int firmware_open(const char* driver, const char* image, firmware_handle** handle);
off_t firmware_get_size(const firmware_handle* handle);
int firmware_close(firmware_handle* handle);

// EIO unless all the bytes are there.
[[nodiscard]] int firmware_read(firmware_handle* handle, off_t offset, void* buffer, size_t size);

// Memory for a whole image; may sleep. Null for an empty image, or one larger than the kernel's whole heap,
// which no wait could provide.
[[nodiscard]] void* firmware_malloc(size_t size);
inline void firmware_free(void* buffer, size_t size) { kmem_free(buffer, size); }
