// Resource arenas: ranges of integers (addresses, offsets, swap slots) handed out in units of a quantum.
//
// An arena may import spans from a source when it runs dry, and gives a span back when all of it is free
// again. It may be used at interrupt levels up to the one it was created with, with VM_NOSLEEP. A range is
// freed with the size it was allocated with: vmem_free() after vmem_alloc(), vmem_xfree() after
// vmem_xalloc().
#pragma once

#include "kern/log/printf.h"
#include "lib/base.h"

struct vmem;

using vmem_addr_t = uintptr_t;
using vmem_size_t = size_t;

inline constexpr int VM_SLEEP = 0x1;
inline constexpr int VM_NOSLEEP = 0x2;
inline constexpr int VM_INSTANTFIT = 0x1000;   // the first segment that certainly fits
inline constexpr int VM_BESTFIT = 0x2000;      // search from the smallest segments that may fit
inline constexpr int VM_BOOTSTRAP = 0x10000;   // creation: fill the tag reserve at once
inline constexpr int VM_POPULATING = 0x40000;  // the call supplies memory for tags, so it never asks for any
inline constexpr int VM_LARGEIMPORT = 0x80000; // creation: import 16 times the request
inline constexpr int VM_XIMPORT = 0x100000;    // creation: the import function reports its own size

inline constexpr vmem_addr_t VMEM_ADDR_MIN = 0;
inline constexpr vmem_addr_t VMEM_ADDR_MAX = ~vmem_addr_t{0};

// What vmem_size() adds up.
inline constexpr int VMEM_ALLOC = 0x1;
inline constexpr int VMEM_FREE = 0x2;

using vmem_import_fn = int (*)(vmem* source, vmem_size_t size, int flags, vmem_addr_t* addr);
using vmem_ximport_fn = int (*)(vmem* source, vmem_size_t size, vmem_size_t* actual, int flags,
                                vmem_addr_t* addr);
using vmem_release_fn = void (*)(vmem* source, vmem_addr_t addr, vmem_size_t size);

extern vmem* kmem_meta_arena;    // memory for the allocators' own records
extern vmem* kmem_va_meta_arena; // addresses for that memory

void vmem_subsystem_init(vmem* kernel_addresses);
void vmem_rehash_start();

vmem* vmem_init(vmem* storage, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                vmem_import_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                int flags, int ipl);
vmem* vmem_create(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                  vmem_import_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                  int flags, int ipl);
vmem* vmem_xcreate(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                   vmem_ximport_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                   int flags, int ipl);
void vmem_destroy(vmem* arena);

[[nodiscard]] int vmem_add(vmem* arena, vmem_addr_t addr, vmem_size_t size, int flags);
[[nodiscard]] int vmem_alloc(vmem* arena, vmem_size_t size, int flags, vmem_addr_t* addr);
void vmem_free(vmem* arena, vmem_addr_t addr, vmem_size_t size);

// The start is `phase` modulo `align`; the range crosses no multiple of `nocross` and lies in
// [min_addr, max_addr]. Zero means no constraint for the first three.
[[nodiscard]] int vmem_xalloc(vmem* arena, vmem_size_t size, vmem_size_t align, vmem_size_t phase,
                              vmem_size_t nocross, vmem_addr_t min_addr, vmem_addr_t max_addr, int flags,
                              vmem_addr_t* addr);
void vmem_xfree(vmem* arena, vmem_addr_t addr, vmem_size_t size);
void vmem_xfreeall(vmem* arena);

vmem_size_t vmem_size(vmem* arena, int what);
vmem_size_t vmem_roundup_size(vmem* arena, vmem_size_t size);

void vmem_whatis(uintptr_t addr, print_function print);
void vmem_print(const vmem* arena, const char* modifiers, print_function print);
void vmem_printall(const char* modifiers, print_function print);
