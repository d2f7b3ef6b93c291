// The vocabulary of the virtual-memory system: offsets, protections, advice and page arithmetic.
#pragma once

#include "abi/mman.h"
#include "arch/mips/param.h"
#include "kern/log/printf.h"
#include "lib/base.h"

struct uvm_object;
struct vm_amap;
struct vm_anon;
struct vm_map;
struct vm_map_entry;
struct vm_page;
struct vmspace;

using voff_t = int64_t; // a byte offset in a memory object
using vm_prot_t = int;

inline constexpr voff_t UVM_UNKNOWN_OFFSET = -1;

inline constexpr vm_prot_t VM_PROT_NONE = PROT_NONE;
inline constexpr vm_prot_t VM_PROT_READ = PROT_READ;
inline constexpr vm_prot_t VM_PROT_WRITE = PROT_WRITE;
inline constexpr vm_prot_t VM_PROT_EXECUTE = PROT_EXEC;
inline constexpr vm_prot_t VM_PROT_RW = VM_PROT_READ | VM_PROT_WRITE;
inline constexpr vm_prot_t VM_PROT_ALL = VM_PROT_RW | VM_PROT_EXECUTE;

inline constexpr int UVM_ADV_NORMAL = MADV_NORMAL;
inline constexpr int UVM_ADV_RANDOM = MADV_RANDOM;
inline constexpr int UVM_ADV_SEQUENTIAL = MADV_SEQUENTIAL;

inline constexpr int UVM_INH_SHARE = MAP_INHERIT_SHARE;
inline constexpr int UVM_INH_COPY = MAP_INHERIT_COPY;
inline constexpr int UVM_INH_NONE = MAP_INHERIT_NONE;
inline constexpr int UVM_INH_ZERO = MAP_INHERIT_ZERO;

// Swap slots count from 1.
inline constexpr int SWSLOT_NONE = 0;
inline constexpr int SWSLOT_BAD = -1; // the data was lost
