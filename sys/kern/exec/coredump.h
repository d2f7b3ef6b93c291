// Core dumps. The writers are a module; resident code reaches them through these hooks.
#pragma once

#include "abi/core.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/module/hook.h"

struct kauth_cred;
struct lwp;
struct proc;
struct vnode;

// A dump in progress.
struct coredump_iostate {
    lwp* l;
    vnode* vp; // locked
    kauth_cred* cred;
    off_t offset;
    rlim_t limit; // the largest the file may grow
};

// Dumps the LWP's process. A null pattern stands for the process's own.
inline constinit module_hook<int(lwp* l, const char* pattern)> coredump_hook;
// Appends to the file. User-space data come from the process being dumped.
inline constinit module_hook<int(coredump_iostate* io, uio_seg space, const void* data, size_t length)>
    coredump_write_hook;
inline constinit module_hook<int(lwp* l, coredump_iostate* io)> coredump_elf32_hook;
inline constinit module_hook<int(lwp* l, coredump_iostate* io)> coredump_zorvik_hook;

// For the formats' records.
inline int coredump_elf32(lwp* l, coredump_iostate* io) { return coredump_elf32_hook.call_or(ENOSYS, l, io); }
inline int coredump_zorvik(lwp* l, coredump_iostate* io)
{
    return coredump_zorvik_hook.call_or(ENOSYS, l, io);
}

// Within the module.
[[nodiscard]] int coredump_write(coredump_iostate* io, uio_seg space, const void* data, size_t length);
[[nodiscard]] int real_coredump_elf32(lwp* l, coredump_iostate* io);
// Appends a part of the dumped process's memory; what cannot be read is written as zeros.
[[nodiscard]] int coredump_write_memory(coredump_iostate* io, vaddr_t start, vsize_t length);
// The end of what a part of the process's memory holds: trailing zeros, and what cannot be read (a file
// mapping past the end of its file), are left out. The scratch array is read into, a piece at a time.
constexpr size_t COREDUMP_SCAN_WORDS = 256;
vaddr_t coredump_end_of_contents(proc* p, vaddr_t start, vaddr_t end, kmem_array<uint32_t>& scratch);
