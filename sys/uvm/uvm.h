// The virtual-memory system as the rest of the kernel sees it: address spaces, faults, user mappings, kernel
// stacks and the supply of free memory. docs/memory.md is the map of what lies behind.
#pragma once

#include "abi/vmstat.h"
#include "uvm/km.h"
#include "uvm/map.h"

struct cpu_info;
struct proc;
struct uio;

// What exec, the break and stack growth record about the classic segments; fork copies it. Sizes are in
// pages.
struct vmspace_layout {
    int32_t rssize, rssmax; // resident now, and at the most
    int32_t tsize;          // text
    int32_t dsize;          // data, up to the break
    int32_t ssize, issize;  // stack in use, and at exec
    vaddr_t taddr, daddr;
    vaddr_t maxsaddr; // as far down as the stack may grow
    vaddr_t minsaddr; // just above the stack
    vsize_t aslr_delta_mmap;
};

struct vmspace : vmspace_layout {
    vm_map map;
    unsigned refs;
    void* shm; // System V attachments
};

// Set by System V shared memory, and called for spaces that have attachments.
extern void (*uvm_shmexit)(vmspace* vm);
extern void (*uvm_shmfork)(vmspace* parent, vmspace* child);

// The ceilings of the stack and data limits. Address-space randomisation lowers the first.
inline constexpr vsize_t MAXSSIZ = 32 << 20, MAXDSIZ = 512 << 20;
extern vsize_t maxsmap, maxdmap;

extern uvm_statistics uvmexp;
extern int user_va0_disable;
extern unsigned user_stack_guard_size, user_thread_stack_guard_size;
inline constexpr int maxslp = 20; // seconds after which a sleeper no longer counts as active

// Start-up, in this order; the last two are the bodies of the page daemon and the swapper.
void uvm_md_init();
void uvm_init();
void uvm_init_limits(proc* p);
void uvm_swap_init();
void uvm_pageout(void* arg);
[[noreturn]] void uvm_scheduler();

void uvm_idle(cpu_info* ci);

// Address spaces. Creating one may sleep and cannot fail.
vmspace* uvmspace_alloc(vaddr_t min, vaddr_t max, bool topdown);
void uvmspace_init(vmspace* vm, struct pmap* pmap, vaddr_t min, vaddr_t max, bool topdown);
void uvmspace_addref(vmspace* vm);
void uvmspace_share(proc* parent, proc* child);
void uvmspace_spawn(lwp* l, vaddr_t min, vaddr_t max, bool topdown);
void uvmspace_exec(lwp* l, vaddr_t min, vaddr_t max, bool topdown);
vmspace* uvmspace_fork(vmspace* parent);
void uvmspace_free(vmspace* vm);

// Processes, threads and their kernel stacks.
void uvm_proc_fork(proc* parent, proc* child, bool shared);
void uvm_proc_exit(proc* p);
void uvm_lwp_fork(lwp* parent, lwp* child, vaddr_t stack, size_t stack_size, void (*func)(void*), void* arg);
void uvm_lwp_exit(lwp* l);
vaddr_t uvm_lwp_getuarea(lwp* l);
void uvm_lwp_setuarea(lwp* l, vaddr_t addr);
vaddr_t uvm_uarea_alloc();
vaddr_t uvm_uarea_system_alloc();
void uvm_uarea_free(vaddr_t addr);
void uvm_uarea_system_free(vaddr_t addr);

// Faults. EFAULT: not mapped, or not for this access; ENOMEM: out of swap; or the error of the I/O.
inline constexpr int UVM_FAULT_WIRE = 0x1;
inline constexpr int UVM_FAULT_MAXPROT = 0x2; // check the access against the maximum protection

struct uvm_page_pin;
[[nodiscard]] int uvm_fault_pin(vm_map* map, vaddr_t va, vm_prot_t access, int flags, uvm_page_pin* pin);
// The fault neither to wire nor to pin, which a trap takes: without the arguments that it does not need.
[[nodiscard]] int uvm_fault(vm_map* map, vaddr_t va, vm_prot_t access);

[[nodiscard]] inline int uvm_fault_internal(vm_map* map, vaddr_t va, vm_prot_t access, int flags)
{
    return uvm_fault_pin(map, va, access, flags, nullptr);
}

// Notes that the stack reaches down to `sp`; false if it may not.
bool uvm_grow(proc* p, vaddr_t sp);

[[nodiscard]] int uvm_fault_wire(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access, bool maxprot);
void uvm_fault_unwire(vm_map* map, vaddr_t start, vaddr_t end);
void uvm_fault_unwire_locked(vm_map* map, vaddr_t start, vaddr_t end);

// Keeps the pages of a user buffer in memory for I/O, whatever happens to their mappings, and shows them at a
// kernel address. Unlocking returns the user's address.
struct uvm_locked_buffer;
[[nodiscard]] int uvm_vslock(vm_map* map, vaddr_t addr, size_t length, vm_prot_t access,
                             uvm_locked_buffer** buffer);
void* uvm_vsaddress(const uvm_locked_buffer* buffer);
vaddr_t uvm_vsunlock(uvm_locked_buffer* buffer);

bool uvm_kernacc(vaddr_t addr, size_t length, vm_prot_t prot);

// User mappings. uvm_mmap() takes mmap()'s flags and always consumes the reference to `object`.
[[nodiscard]] int uvm_mmap(vm_map* map, vaddr_t* addr, vsize_t size, vm_prot_t prot, vm_prot_t max_prot,
                           int flags, int advice, uvm_object* object, voff_t offset, vsize_t lock_limit);
[[nodiscard]] int uvm_mmap_anon(proc* p, vaddr_t* addr, size_t length);
[[nodiscard]] int uvm_mmap_dev(proc* p, vaddr_t* addr, size_t length, dev_t dev, off_t offset);
[[nodiscard]] int uvm_mremap(vm_map* old_map, vaddr_t old_addr, vsize_t old_size, vm_map* new_map,
                             vaddr_t* new_addr, vsize_t new_size, proc* p, int flags);
void uvm_deallocate(vm_map* map, vaddr_t start, vsize_t size);
vaddr_t uvm_default_mapaddr(proc* p, vaddr_t data_addr, vsize_t size, bool topdown);

// Moves data to or from `map`, at the address given by the transfer's offset.
[[nodiscard]] int uvm_io(vm_map* map, uio* transfer, int extract_flags);

// Describes a process's memory for a core dump, one region at a time.
inline constexpr int UVM_COREDUMP_STACK = 0x1;

struct uvm_coredump_state {
    void* cookie;
    vaddr_t start;
    vaddr_t realend; // the part with contents ends here
    vaddr_t end;
    vm_prot_t prot;
    int flags;
};

[[nodiscard]] int uvm_coredump_walkmap(proc* p, int (*visit)(uvm_coredump_state*), void* cookie);
int uvm_coredump_count_segs(proc* p);

// Loans: the borrower reads pages in place; an owner that writes one meanwhile gets a copy.
inline constexpr int UVM_LOAN_TOANON = 0x1;
inline constexpr int UVM_LOAN_TOPAGE = 0x2;

[[nodiscard]] int uvm_loan(vm_map* map, vaddr_t start, vsize_t length, void* results, int flags);
[[nodiscard]] int uvm_loanuobjpages(uvm_object* obj, voff_t offset, int npages, vm_page** pages);
void uvm_unloan(void* loans, int npages, int flags);

// The supply of free pages. Hold no lock of the virtual-memory system across uvm_wait().
void uvm_wait(const char* wmesg);
void uvm_kick_pdaemon();
bool uvm_reclaimable();
// For a fault about to be refused: drains the pools and the buffer cache at once, rather than when the page
// daemon next goes round them, and says whether that brought pages back. With no lock held.
bool uvm_reclaim_cached();
// True while the page daemon's passes get nowhere, with nothing it could page out, and memory has not come
// back since.
bool uvm_pagedaemon_gave_up();
// True while no page is left on the page daemon's queues and its last pass got nowhere: only frees by the
// pages' holders can bring memory back.
bool uvm_pageable_gone();
int uvm_wired_limit(); // in pages, of those that user memory may have wired
bool uvm_lwp_is_pagedaemon(const lwp* l);
void uvm_pageout_start(int npages);
void uvm_pageout_done(int npages);
void uvm_estimatepageable(int* active, int* inactive);

void uvm_swap_shutdown(lwp* l);

void uvm_update_uvmexp();
void uvmexp_print(print_function print);
