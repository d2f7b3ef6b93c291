// The one bus space: device addresses are physical addresses.
#include "arch/mips/bus.h"

#include "arch/mips/intr.h"
#include "arch/mips/pmap.h"
#include "lib/default_ops.h"
#include "uvm/km.h"

// Device ranges that end within MIPS_PHYS_MASK get a handle in a direct-mapped segment and use no
// page table. Ranges beyond it get kernel address space of their own, which normal_bus_mem_unmap()
// has to give back.
static int normal_bus_mem_map(bus_space_tag_t, bus_addr_t address, bus_size_t size, int flags,
                              bus_space_handle_t* handle)
{
    // Widening to 64 bits keeps the sum from wrapping: 0xfffff000 + 0x2000 is 0x100001000 here,
    // while in 32 bits it would be 0x1000 and pass the test.
    if (uint64_t{address} + size <= MIPS_PHYS_MASK) {
        *handle = flags & BUS_SPACE_MAP_CACHEABLE ? mips_phys_to_kseg0(address) : mips_phys_to_kseg1(address);
        return 0;
    }

    // Counts from the start of the first page, so a small range can need two: with 4 KB pages,
    // page offset 0xffc and size 8 give 0x1004, which rounds to 0x2000.
    const size_t span = round_page((address & PAGE_MASK) + size);
    // This reserves addresses without memory behind them; the loop below supplies the device's
    // pages. Being told not to wait, it can come back with zero.
    const vaddr_t va = uvm_km_alloc(kernel_map, span, 0, UVM_KMF_VAONLY | UVM_KMF_NOWAIT);
    if (!va)
        return ENOMEM;
    spl_guard quiet(IPL_HIGH);
    for (size_t offset = 0; offset < span; offset += PAGE_SIZE)
        pmap_kenter_pa(va + offset, trunc_page(address) + offset, VM_PROT_RW, 0);
    pmap_update(pmap_kernel());
    *handle = va + (address & PAGE_MASK);
    return 0;
}

// The size must be the one given to the map call, because the number of pages is worked out again
// from it and from the page offset that the handle kept.
static void normal_bus_mem_unmap(bus_space_tag_t, bus_space_handle_t handle, bus_size_t size)
{
    // A direct-mapped handle took no address space and no page table entries, so there is nothing
    // to undo.
    if (mips_unmapped_p(handle))
        return;
    const size_t span = round_page((handle & PAGE_MASK) + size);
    {
        // The inner block ends the guard before uvm_km_free(), so the priority level is raised
        // just for the page table work.
        spl_guard quiet(IPL_HIGH);
        if (!pmap_extract(pmap_kernel(), handle, nullptr))
            panic("%s: pmap_extract failed", "normal_bus_mem_unmap");
        pmap_kremove(trunc_page(handle), span);
        pmap_update(pmap_kernel());
    }
    // The addresses go back last: once free they can be handed out again, and by then the old
    // device mappings must be gone.
    uvm_km_free(kernel_map, trunc_page(handle), span, UVM_KMF_VAONLY);
}

// Since a handle is an address, a part is a plain sum. It borrows the mapping of the whole and is
// good only as long as that stays mapped.
static int normal_bus_mem_subregion(bus_space_tag_t, bus_space_handle_t handle, bus_size_t offset, bus_size_t,
                                    bus_space_handle_t* part)
{
    *part = handle + offset;
    return 0;
}

static int normal_bus_mem_translate(bus_space_tag_t, bus_addr_t, bus_size_t, int,
                                    bus_space_translation* window)
{
    *window = {.bus_start = 0, .bus_end = UINT32_MAX, .system_start = 0, .system_end = UINT32_MAX};
    return 0;
}

// There is one window, number 0, so asking for another is a caller's error and not an end-of-list
// answer.
static int normal_bus_mem_get_window(bus_space_tag_t tag, int number, bus_space_translation* window)
{
    if (number != 0)
        panic("normal_bus_mem_get_window: invalid window %d", number);
    return normal_bus_mem_translate(tag, 0, 0, 0, window);
}

// Nothing here hands out bus addresses; a driver maps what it was told.
static int normal_bus_mem_alloc(bus_space_tag_t, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t, bus_size_t,
                                int, bus_addr_t*, bus_space_handle_t*)
{
    return EOPNOTSUPP;
}

static void normal_bus_mem_free(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t size)
{
    normal_bus_mem_unmap(tag, handle, size);
}

static void* normal_bus_mem_vaddr(bus_space_tag_t, bus_space_handle_t handle)
{
    return reinterpret_cast<void*>(handle);
}

// The result is a page number, not a byte address: with 4 KB pages, address 0x1e000000 and offset
// 0x2000 give 0x1e002.
static paddr_t normal_bus_mem_mmap(bus_space_tag_t, bus_addr_t address, off_t offset, int, int)
{
    return atop(address + offset);
}

// The range is ignored because the write buffer is drained as a whole. A barrier for reads alone
// does nothing.
static void normal_bus_mem_barrier(bus_space_tag_t, bus_space_handle_t, bus_size_t, bus_size_t, int flags)
{
    if (flags & BUS_SPACE_BARRIER_WRITE)
        wbflush();
}

constinit const bus_space_tag normal_mbst = {
    .map = normal_bus_mem_map,
    .unmap = normal_bus_mem_unmap,
    .subregion = normal_bus_mem_subregion,
    .translate = normal_bus_mem_translate,
    .get_window = normal_bus_mem_get_window,
    .alloc = normal_bus_mem_alloc,
    .free = normal_bus_mem_free,
    .vaddr = normal_bus_mem_vaddr,
    .mmap = normal_bus_mem_mmap,
    .barrier = normal_bus_mem_barrier,
};

bool default_bus_space_is_equal(bus_space_tag_t a, bus_space_tag_t b) { return a == b; }

// A handle is an address whatever the tag.
bool default_bus_space_handle_is_equal(bus_space_tag_t, bus_space_handle_t a, bus_space_handle_t b)
{
    return a == b;
}

// Weak, so that a strong definition elsewhere replaces it at link time; the default_ function
// keeps its own name and can still be called from there.
[[gnu::weak]] bool bus_space_is_equal(bus_space_tag_t a, bus_space_tag_t b)
{
    return default_bus_space_is_equal(a, b);
}

[[gnu::weak]] bool bus_space_handle_is_equal(bus_space_tag_t tag, bus_space_handle_t a, bus_space_handle_t b)
{
    return default_bus_space_handle_is_equal(tag, a, b);
}

[[gnu::weak]] int bus_space_tag_create(bus_space_tag_t, uint64_t, uint64_t, const bus_space_tag*, void*,
                                       bus_space_tag_t*)
{
    return EOPNOTSUPP;
}

[[gnu::weak]] void bus_space_tag_destroy(bus_space_tag_t) {}

[[gnu::weak]] int bus_space_reserve(bus_space_tag_t, bus_addr_t, bus_size_t, int, bus_space_reservation*)
{
    return EOPNOTSUPP;
}

[[gnu::weak]] int bus_space_reserve_subregion(bus_space_tag_t, bus_addr_t, bus_addr_t, bus_size_t, bus_size_t,
                                              bus_size_t, int, bus_space_reservation*)
{
    return EOPNOTSUPP;
}

// Empty because the default reserve functions above always fail and leave nothing to release.
[[gnu::weak]] void bus_space_release(bus_space_tag_t, bus_space_reservation*) {}

[[gnu::weak]] int bus_space_reservation_map(bus_space_tag_t, bus_space_reservation*, int, bus_space_handle_t*)
{
    return EOPNOTSUPP;
}

[[gnu::weak]] void bus_space_reservation_unmap(bus_space_tag_t, bus_space_handle_t, bus_size_t) {}
