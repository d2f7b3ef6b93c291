// Reaching into another address space: transfers, and the walk for a core dump.
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

constexpr vsize_t MAX_CHUNK = 64 << 10;

// Each chunk is shown in the kernel's map for as long as it takes to copy it.
int uvm_io(vm_map* map, uio* transfer, int extract_flags)
{
    if (transfer->resid == 0)
        return 0;
    const uint64_t start = transfer->offset;
    if (start > UINTPTR_MAX || start + transfer->resid - 1 > UINTPTR_MAX)
        return EIO;
    const vaddr_t end = min<uint64_t>(start + transfer->resid, VM_MAXUSER_ADDRESS);
    extract_flags = (extract_flags & ~UVM_EXTRACT_QREF) | UVM_EXTRACT_CONTIG | UVM_EXTRACT_FIXPROT;

    vsize_t chunk = MAX_CHUNK;
    for (vaddr_t addr = start; addr < end;) {
        const vaddr_t base = trunc_page(addr);
        chunk = min(chunk, round_page(end) - base);
        vaddr_t kva;
        int error = uvm_map_extract(map, base, chunk, kernel_map, &kva, extract_flags);
        if (error == ENOMEM && chunk > PAGE_SIZE) {
            chunk = trunc_page(chunk / 2);
            continue;
        }
        TRY(error);

        error =
            uiomove(reinterpret_cast<void*>(kva + (addr - base)), min(base + chunk, end) - addr, transfer);
        uvm_unmap(kernel_map, kva, kva + chunk);
        TRY(error);
        addr = base + chunk;
    }
    return 0;
}

static bool worth_dumping(const vm_map_entry* entry)
{
    if (!(entry->protection & VM_PROT_READ) || (entry->is_object() && uvm_obj_is_device(entry->object)))
        return false;
    return entry->aref.amap || (entry->is_object() && (entry->protection & VM_PROT_WRITE));
}

// Describes the first region at or after region->end; false when there is none.
static bool next_region(vmspace* vm, uvm_coredump_state* region)
{
    rw_guard held(vm->map.lock, RW_READER);
    const vm_map_entry* entry = *map_range(&vm->map, region->end, vm_map_max(&vm->map)).begin();
    if (entry == &vm->map.header)
        return false;

    const vaddr_t start = max(region->end, entry->start);
    *region = {region->cookie, start, start, entry->end, entry->protection, 0};
    if (!worth_dumping(entry))
        return true;
    region->flags = start >= vm->maxsaddr ? UVM_COREDUMP_STACK : 0;
    region->realend = entry->end;
    if (entry->is_object())
        return true;

    // Of anonymous memory, a region is a run of pages that were touched and the untouched ones after them.
    rw_guard amap_held(entry->aref.amap->lock, RW_READER);
    const auto skip = [&](vaddr_t va, bool touched) {
        while (va < entry->end && (amap_lookup(entry->aref, va - entry->start) != nullptr) == touched)
            va += PAGE_SIZE;
        return va;
    };
    region->realend = skip(start, true);
    region->end = skip(region->realend, false);
    return true;
}

int uvm_coredump_walkmap(proc* p, int (*visit)(uvm_coredump_state*), void* cookie)
{
    for (uvm_coredump_state region = {cookie, 0, 0, 0, 0, 0}; next_region(p->vmspace, &region);)
        TRY(visit(&region));
    return 0;
}

int uvm_coredump_count_segs(proc* p)
{
    int count = 0;
    for (uvm_coredump_state region = {}; next_region(p->vmspace, &region);)
        count++;
    return count;
}
