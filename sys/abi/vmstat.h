// What the sysctl nodes under "vm", and kern.pool, tell monitoring tools.
#pragma once

#include "abi/types.h"

inline constexpr int VM_METER = 1;
inline constexpr int VM_LOADAVG = 2;
inline constexpr int VM_UVMEXP = 3;
inline constexpr int VM_UVMEXP2 = 5;
inline constexpr int VM_MAXSLP = 9;
inline constexpr int VM_USPACE = 10;
inline constexpr int VM_MINADDRESS = 14;
inline constexpr int VM_MAXADDRESS = 15;
inline constexpr int VM_PROC = 16;
inline constexpr int VM_GUARD_SIZE = 17;
inline constexpr int VM_THREAD_GUARD_SIZE = 18;

// vm.uvmexp. Amounts of memory are in pages.
struct uvm_statistics {
    int32_t pagesize, pagemask, pageshift;
    int32_t npages, free_pages, paging, wired;
    int32_t ncolors, colormask;
    int32_t reserved0;
    int32_t resv_pg, resv_kernel; // kept back for the page daemon and for the kernel
    int32_t anonpages, filepages, execpages;
    int32_t freemin, free_target, wired_max;
    int32_t nswapdev, swpages, swpgavail, swpginuse, swpgonly, nswget;
    int32_t faults, traps, intrs, ctxswitch, softints, syscalls, pageins;
    int32_t reserved1[3];
    int32_t pgswapout;
    int32_t forks, forks_waited, forks_sharevm;
    int32_t reserved2[2];
    int32_t zeroaborts;
    int32_t colorhit, colormiss, cpuhit, cpumiss;
    int32_t flt_noram, flt_noanon, flt_pgwait, flt_pgrele, flt_relocks, flt_relocks_ok;
    int32_t flt_anget, flt_anget_retry, flt_amapcopy, flt_neighbor_anon, flt_neighbor_obj;
    int32_t flt_get_locked, flt_get_unlocked;
    int32_t flt_case_anon, flt_case_anoncow, flt_case_obj, flt_case_prcopy, flt_case_przero;
    int32_t pd_woke, pd_revs;
    int32_t reserved3;
    int32_t pd_freed, pd_scans, pd_anscans, pd_obscans, pd_reactivate, pd_busy;
    int32_t pd_pageouts, pd_pending, pd_deactivate;
    int32_t reserved4[3];
    int32_t bootpages;
};
static_assert(sizeof(uvm_statistics) == 316);

// vm.uvmexp2: the same figures and a few more, at 64 bits.
struct uvmexp_sysctl {
    int64_t pagesize, pagemask, pageshift;
    int64_t npages, free_pages, active, inactive, paging, wired;
    int64_t reserved0;
    int64_t resv_pg, resv_kernel, freemin, free_target;
    int64_t reserved1;
    int64_t wired_max;
    int64_t nswapdev, swpages, swpginuse, swpgonly, nswget;
    int64_t reserved2;
    int64_t cpuhit, cpumiss;
    int64_t faults, traps, intrs, ctxswitch, softints, syscalls, pageins;
    int64_t reserved3[3];
    int64_t pgswapout;
    int64_t forks, forks_waited, forks_sharevm;
    int64_t reserved4[2];
    int64_t zeroaborts;
    int64_t flt_noram, flt_noanon, flt_pgwait, flt_pgrele, flt_relocks, flt_relocks_ok;
    int64_t flt_anget, flt_anget_retry, flt_amapcopy, flt_neighbor_anon, flt_neighbor_obj;
    int64_t flt_get_locked, flt_get_unlocked;
    int64_t flt_case_anon, flt_case_anoncow, flt_case_obj, flt_case_prcopy, flt_case_przero;
    int64_t pd_woke, pd_revs;
    int64_t reserved5;
    int64_t pd_freed, pd_scans, pd_anscans, pd_obscans, pd_reactivate, pd_busy;
    int64_t pd_pageouts, pd_pending, pd_deactivate;
    int64_t anonpages, filepages, execpages;
    int64_t colorhit, colormiss, ncolors, bootpages, poolpages;
    int64_t reserved6;
    int64_t count_syncs;
    int64_t anon_unknown, anon_clean, anon_dirty;
    int64_t file_unknown, file_clean, file_dirty;
    int64_t flt_upgrades, flt_upgrades_failed; // of a read lock to a write lock
};
static_assert(sizeof(uvmexp_sysctl) == 712);

// vm.vmmeter: threads of user processes by state, then pages.
struct vmtotal {
    int16_t runnable, disk_wait, page_wait, sleeping, swapped;
    int32_t virtual_total, virtual_active, real_total, real_active;
    int32_t shared[4];
    int32_t free_pages;
};
static_assert(sizeof(vmtotal) == 48);

// {CTL_VM, VM_PROC, VM_PROC_MAP, pid or -1, element size} yields one kinfo_vmentry for each mapping.
inline constexpr int VM_PROC_MAP = 1;

inline constexpr uint32_t KVME_TYPE_OBJECT = 1;
inline constexpr uint32_t KVME_TYPE_VNODE = 2;
inline constexpr uint32_t KVME_TYPE_KERN = 3;
inline constexpr uint32_t KVME_TYPE_DEVICE = 4;
inline constexpr uint32_t KVME_TYPE_ANON = 5;
inline constexpr uint32_t KVME_TYPE_SUBMAP = 6;
inline constexpr uint32_t KVME_TYPE_NONE = 255;

inline constexpr uint32_t KVME_FLAG_COW = 0x01;
inline constexpr uint32_t KVME_FLAG_NEEDS_COPY = 0x02;
inline constexpr uint32_t KVME_FLAG_PAGEABLE = 0x08;
inline constexpr uint32_t KVME_FLAG_GROWS_UP = 0x10;
inline constexpr uint32_t KVME_FLAG_GROWS_DOWN = 0x20;

struct kinfo_vmentry {
    uint64_t start, end, offset;
    uint32_t type, flags;
    uint32_t count; // resident pages of the object, or entries of the submap
    uint32_t wired_count, advice, attributes;
    uint32_t protection, max_protection;
    uint32_t ref_count, inheritance;
    uint64_t file_id, file_size, fsid, rdev; // these and the rest: vnodes only
    uint32_t vnode_type, mode;
    char path[1024];
};
static_assert(sizeof(kinfo_vmentry) == 1128);

// kern.pool yields one of these for each pool.
struct pool_sysctl_record {
    char name[16];
    uint64_t flags, size, pagesize, itemsperpage;
    uint64_t nitems, nout, hardlimit;
    uint64_t npages, minpages, maxpages;
    uint64_t nget, nfail, nput, npagealloc, npagefree, hiwat, nidle;
    uint64_t group_size, full_groups, partial_groups, reserved, contended;
    uint64_t cache_misses, cache_hits, cpu_misses, cpu_hits;
};
static_assert(sizeof(pool_sysctl_record) == 224);
