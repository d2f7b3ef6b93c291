// Kernel virtual memory, by the page: the kernel's map, its submaps, and the backing of the kernel's arenas.
#pragma once

#include "kern/alloc/vmem.h"
#include "uvm/types.h"

// Exactly one of these three, for allocating and again for freeing.
inline constexpr int UVM_KMF_WIRED = 0x1;    // pages now
inline constexpr int UVM_KMF_PAGEABLE = 0x2; // pages on first touch
inline constexpr int UVM_KMF_VAONLY = 0x4;   // the caller enters and removes its own
inline constexpr int UVM_KMF_TYPEMASK = 0x7;

inline constexpr int UVM_KMF_CANFAIL = 0x8; // give up when nothing can be reclaimed
inline constexpr int UVM_KMF_ZERO = 0x10;
inline constexpr int UVM_KMF_EXEC = 0x20;
inline constexpr int UVM_KMF_TRYLOCK = 0x200000;
inline constexpr int UVM_KMF_NOWAIT = 0x400000;
inline constexpr int UVM_KMF_WAITVA = 0x800000;      // wait for addresses instead of failing
inline constexpr int UVM_KMF_COLORMATCH = 0x4000000; // `align` is a page colour

extern vm_map* kernel_map;
extern uvm_object* uvm_kernel_object;
extern vmem* kmem_arena;
extern vmem* kmem_va_arena;
extern int nkmempages;
extern vaddr_t kmembase;
extern vsize_t kmemsize;
extern vaddr_t uvm_maxkaddr; // as far as the kernel's page tables reach

void kmeminit_nkmempages();
void uvm_km_bootstrap(vaddr_t start, vaddr_t end);
void uvm_km_init();

// `flags` are the submap's (VM_MAP_PAGEABLE or 0); `storage` may be null.
vm_map* uvm_km_suballoc(vm_map* parent, vaddr_t* min, vaddr_t* max, vsize_t size, int flags, bool fixed,
                        vm_map* storage);

[[nodiscard]] vaddr_t uvm_km_alloc(vm_map* map, vsize_t size, vsize_t align, int flags);
void uvm_km_free(vm_map* map, vaddr_t addr, vsize_t size, int flags);
[[nodiscard]] int uvm_km_protect(vm_map* map, vaddr_t addr, vsize_t size, vm_prot_t prot);
void uvm_km_pgremove(vaddr_t start, vaddr_t end);
void uvm_km_pgremove_intrsafe(vm_map* map, vaddr_t start, vaddr_t end);

// Wired memory at addresses from an arena. These take no map lock, so interrupts may call them.
[[nodiscard]] int uvm_km_kmem_alloc(vmem* arena, vmem_size_t size, int flags, vmem_addr_t* addr);
void uvm_km_kmem_free(vmem* arena, vmem_addr_t addr, vmem_size_t size);
bool uvm_km_va_starved_p();
