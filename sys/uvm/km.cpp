// Kernel virtual memory.
#include "uvm/km.h"

#include "kern/alloc/kmem.h"
#include "kern/alloc/vmem_private.h"
#include "lib/atomic.h"
#include "uvm/state.h"

constexpr int NKMEMPAGES_MIN = atop(8 << 20), NKMEMPAGES_MAX = atop(128 << 20);
constexpr vsize_t SMALL_KMEM = 64 << 20;
constexpr int STARVED_FRACTION = 10;
constexpr size_t REMOVAL_BATCH = 16;

static_assert(UVM_KMF_TRYLOCK == UVM_FLAG_TRYLOCK && UVM_KMF_NOWAIT == UVM_FLAG_NOWAIT &&
              UVM_KMF_WAITVA == UVM_FLAG_WAITVA && UVM_KMF_COLORMATCH == UVM_FLAG_COLORMATCH);

vm_map* kernel_map;
uvm_object* uvm_kernel_object;
vmem *kmem_arena, *kmem_va_arena;
int nkmempages;
vaddr_t kmembase;
vsize_t kmemsize;
vaddr_t uvm_maxkaddr;

static vm_map kernel_map_store{};

void kmeminit_nkmempages()
{
    if (nkmempages == 0)
        nkmempages = clamp<int>(physmem / 4, NKMEMPAGES_MIN, NKMEMPAGES_MAX);
}

static uvm_flag_t kernel_mapflag(vm_prot_t prot, uvm_flag_t options)
{
    return uvm_mapflag(prot, VM_PROT_ALL, UVM_INH_NONE, UVM_ADV_RANDOM, options);
}

// There is no pool of entries yet.
static bool reserve_at_boot(vm_map_entry* entry, vaddr_t start, vsize_t size)
{
    uvm_map_plan plan;
    const uvm_flag_t flags = kernel_mapflag(VM_PROT_ALL, UVM_FLAG_FIXED | UVM_FLAG_NOMERGE);
    if (uvm_map_prepare(&kernel_map_store, start, size, nullptr, 0, 0, flags, &plan) != 0 ||
        uvm_map_enter(&kernel_map_store, &plan, entry) != 0)
        return false;
    entry->flags |= UVM_MAP_KERNEL | UVM_MAP_STATIC;
    return true;
}

void uvm_km_bootstrap(vaddr_t start, vaddr_t end)
{
    static vm_map_entry kernel_image_mapent_store, kernel_kmem_mapent_store;
    static vmem kmem_arena_store, kmem_va_arena_store;

    kmeminit_nkmempages();
    kmembase = max(start, VM_MIN_KERNEL_ADDRESS);
    kmemsize = ptoa<vsize_t>(nkmempages);
    uvm_kernel_object = uao_create(VM_MAX_KERNEL_ADDRESS - VM_MIN_KERNEL_ADDRESS, UAO_FLAG_KERNOBJ);

    kernel_map_store.pmap = pmap_kernel();
    uvm_map_setup(&kernel_map_store, VM_MIN_KERNEL_ADDRESS, end, VM_MAP_PAGEABLE);
    if (kmembase != VM_MIN_KERNEL_ADDRESS &&
        !reserve_at_boot(&kernel_image_mapent_store, VM_MIN_KERNEL_ADDRESS, kmembase - VM_MIN_KERNEL_ADDRESS))
        panic("uvm_km_bootstrap: could not reserve space for kernel");
    if (!reserve_at_boot(&kernel_kmem_mapent_store, kmembase, kmemsize))
        panic("uvm_km_bootstrap: could not reserve kernel kmem");
    kernel_map = &kernel_map_store;

    pool_subsystem_init();
    kmem_arena = vmem_init(&kmem_arena_store, "kmem", kmembase, kmemsize, PAGE_SIZE, nullptr, nullptr,
                           nullptr, 0, VM_NOSLEEP | VM_BOOTSTRAP, IPL_VM);
    if (uvm_maxkaddr < kmembase + kmemsize)
        uvm_maxkaddr = pmap_growkernel(kmembase + kmemsize);
    vmem_subsystem_init(kmem_arena);
    kmem_va_arena = vmem_init(&kmem_va_arena_store, "kva", 0, 0, PAGE_SIZE, vmem_alloc, vmem_free, kmem_arena,
                              (kmemsize < SMALL_KMEM ? 4 : 16) * PAGE_SIZE, VM_NOSLEEP, IPL_VM);
}

void uvm_km_init() { kmem_init(); }

vm_map* uvm_km_suballoc(vm_map* parent, vaddr_t* min, vaddr_t* max, vsize_t size, int flags, bool fixed,
                        vm_map* storage)
{
    size = round_page(size);
    if (!fixed)
        *min = vm_map_min(parent);
    if (uvm_map(parent, min, size, nullptr, UVM_UNKNOWN_OFFSET, 0,
                kernel_mapflag(VM_PROT_ALL, UVM_FLAG_NOMERGE | (fixed ? UVM_FLAG_FIXED : 0))))
        panic("%s: unable to allocate space in parent map", __func__);
    *max = *min + size;

    vm_map* submap = storage ? storage : kmem_new<vm_map>();
    pmap_reference(parent->pmap);
    submap->pmap = parent->pmap;
    uvm_map_setup(submap, *min, *max, flags);
    if (uvm_map_submap(parent, *min, *max, submap) != 0)
        panic("uvm_km_suballoc: submap allocation failed");
    return submap;
}

static voff_t kernel_offset(vaddr_t va) { return va - vm_map_min(kernel_map); }

// Enters wired pages. When there are none it calls `wait`, and gives up if that answers false; `wait` may
// change the page flags.
template <typename Wait>
static bool populate(vaddr_t start, vsize_t size, vm_prot_t prot, const int& page_flags, Wait wait)
{
    for (vaddr_t va = start; va != start + size;) {
        if (vm_page* pg =
                uvm_pagealloc(nullptr, kernel_offset(va), nullptr, page_flags | UVM_PGA_COLORMATCH)) {
            pg->flags &= ~PG_BUSY;
            pmap_kenter_pa(va, uvm_vm_page_to_phys(pg), prot, PMAP_KMPAGE);
            va += PAGE_SIZE;
        } else if (!wait()) {
            uvm_km_pgremove_intrsafe(kernel_map, start, va);
            return false;
        }
    }
    pmap_update(pmap_kernel());
    return true;
}

vaddr_t uvm_km_alloc(vm_map* map, vsize_t size, vsize_t align, int flags)
{
    constexpr int MAP_OPTIONS = UVM_KMF_TRYLOCK | UVM_KMF_NOWAIT | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH;
    size = round_page(size);
    const vm_prot_t prot = flags & UVM_KMF_EXEC ? VM_PROT_ALL : VM_PROT_RW;
    uvm_object* obj = flags & UVM_KMF_PAGEABLE ? uvm_kernel_object : nullptr;

    vaddr_t addr = vm_map_min(map);
    if (uvm_map(map, &addr, size, obj, UVM_UNKNOWN_OFFSET, align,
                kernel_mapflag(prot, flags & MAP_OPTIONS)) != 0)
        return 0;
    if (!(flags & UVM_KMF_WIRED))
        return addr;

    const auto wait = [&] {
        if ((flags & UVM_KMF_NOWAIT) || ((flags & UVM_KMF_CANFAIL) && !uvm_reclaimable()))
            return false;
        uvm_wait("km_getwait2");
        return true;
    };
    const int page_flags =
        (flags & UVM_KMF_NOWAIT ? UVM_PGA_USERESERVE : 0) | (flags & UVM_KMF_ZERO ? UVM_PGA_ZERO : 0);
    if (populate(addr, size, prot, page_flags, wait))
        return addr;
    uvm_km_free(map, addr, size, UVM_KMF_VAONLY);
    return 0;
}

void uvm_km_free(vm_map* map, vaddr_t addr, vsize_t size, int flags)
{
    const vaddr_t end = addr + round_page(size);
    if (flags & UVM_KMF_PAGEABLE)
        uvm_km_pgremove(addr, end);
    else if (flags & UVM_KMF_WIRED)
        uvm_km_pgremove_intrsafe(map, addr, end);
    uvm_unmap1(map, addr, end, UVM_FLAG_VAONLY);
}

int uvm_km_protect(vm_map* map, vaddr_t addr, vsize_t size, vm_prot_t prot)
{
    return uvm_map_protect(map, addr, addr + round_page(size), prot, false);
}

void uvm_km_pgremove(vaddr_t start, vaddr_t end)
{
    uvm_object* obj = uvm_kernel_object;
    rw_guard held(obj->lock, RW_WRITER);
    pmap_remove(pmap_kernel(), start, end);

    for (voff_t offset = kernel_offset(start); offset < kernel_offset(end);) {
        vm_page* pg = uvm_pagelookup(obj, offset);
        if (pg && (pg->flags & PG_BUSY)) {
            uvm_pagewait(pg, obj->lock, "km_pgrm");
            rw_enter(obj->lock, RW_WRITER);
            continue;
        }
        if (pg)
            uvm_pagefree(pg);
        else if (uao_find_swslot(obj, atop(offset)) > 0)
            atomic_dec(&uvmexp.swpgonly);
        uao_dropswap(obj, atop(offset));
        offset += PAGE_SIZE;
    }
}

void uvm_km_pgremove_intrsafe(vm_map*, vaddr_t start, vaddr_t end)
{
    while (start < end) {
        const vsize_t size = min(end - start, ptoa(REMOVAL_BATCH));
        pglist pages;
        for (vsize_t offset = 0; offset < size; offset += PAGE_SIZE)
            if (paddr_t pa; pmap_extract(pmap_kernel(), start + offset, &pa))
                pages.push_back(uvm_phys_to_vm_page(pa));
        pmap_kremove(start, size);
        pmap_update(pmap_kernel());
        uvm_pglistfree(&pages);
        start += size;
    }
}

// A single page is reached through the direct map, which costs neither addresses nor TLB entries.
int uvm_km_kmem_alloc(vmem* arena, vmem_size_t size, int flags, vmem_addr_t* addr)
{
    const bool may_sleep = flags & VM_SLEEP;
    int page_flags = may_sleep ? 0 : UVM_PGA_USERESERVE;
    // A sleeping allocation cannot fail, and once the page daemon has given up its wait would last for
    // ever: it draws on the kernel's reserve, so that its thread can go on to where it fails or is killed
    // and gives the memory back.
    const auto wait = [&] {
        if (!may_sleep)
            return false;
        if (!(page_flags & UVM_PGA_USERESERVE) && uvm_pagedaemon_gave_up())
            page_flags |= UVM_PGA_USERESERVE;
        else
            uvm_wait("plpg");
        return true;
    };

    size = round_page(size);
    if (size == PAGE_SIZE) {
        vm_page* pg;
        while (!(pg = pmap_md_alloc_poolpage(page_flags)))
            if (!wait())
                return ENOMEM;
        *addr = pmap_map_poolpage(uvm_vm_page_to_phys(pg));
        return 0;
    }

    TRY(vmem_alloc(arena, size, flags, addr));
    if (populate(*addr, size, VM_PROT_RW, page_flags, wait))
        return 0;
    vmem_free(arena, *addr, size);
    return ENOMEM;
}

void uvm_km_kmem_free(vmem* arena, vmem_addr_t addr, vmem_size_t size)
{
    size = round_page(size);
    if (size == PAGE_SIZE) {
        uvm_pagefree(uvm_phys_to_vm_page(pmap_unmap_poolpage(addr)));
    } else {
        uvm_km_pgremove_intrsafe(kernel_map, addr, addr + size);
        vmem_free(arena, addr, size);
    }
}

bool uvm_km_va_starved_p()
{
    return kmem_arena && vmem_size(kmem_arena, VMEM_FREE) <
                             vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE) / STARVED_FRACTION;
}
