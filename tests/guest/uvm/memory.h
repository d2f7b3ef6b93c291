// What the tests of virtual memory share.
#pragma once

#include "abi/mman.h"
#include "abi/vmstat.h"
#include "check.h"

inline constexpr size_t PAGE = 4096, MEGABYTE = 1 << 20;
inline constexpr int READ_WRITE = PROT_READ | PROT_WRITE;

// The flags must include MAP_PRIVATE or MAP_SHARED, since only MAP_ANON is added here. `at` is a
// hint, unless MAP_FIXED makes it binding and replaces what was mapped there.
inline char* map_memory(size_t size, int flags = MAP_PRIVATE, void* at = nullptr)
{
    return static_cast<char*>(CHECK_OK(mmap(at, size, READ_WRITE, MAP_ANON | flags, -1, 0)));
}

inline char* map_file(int fd, size_t size, int flags)
{
    return static_cast<char*>(CHECK_OK(mmap(nullptr, size, READ_WRITE, flags, fd, 0)));
}

inline uvm_statistics vm_statistics() { return sysctl_get<uvm_statistics>("vm.uvmexp"); }
