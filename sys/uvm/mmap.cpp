// The system calls with which a process shapes its address space.
#include <optional>

#include "arch/mips/copy.h"
#include "kern/exec/emul.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/resource.h"
#include "kern/security/pax.h"
#include "syscalls/memory.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

namespace {

struct page_range {
    vaddr_t start, end;
};

// What is to be mapped.
struct mapping_source {
    uvm_object* object = nullptr; // referenced
    off_t offset = 0;
    int flags = 0;
    int advice = UVM_ADV_NORMAL;
    vm_prot_t max_prot = VM_PROT_ALL;
};

} // namespace

static vm_map* map_of(const lwp* l) { return &l->process->vmspace->map; }

// The pages that a byte range touches, if they all lie in the map's range.
static std::optional<page_range> pages_of(const vm_map* map, vaddr_t addr, size_t length)
{
    const uint64_t end = round_page(uint64_t{addr} + length);
    if (trunc_page(addr) < vm_map_min(map) || end > vm_map_max(map))
        return {};
    return page_range{trunc_page(addr), vaddr_t(end)};
}

// As the wiring routines take it, for which 0 is no limit.
static vsize_t lock_limit_of(const proc* p)
{
    const rlim_t limit = proc_limit(p, RLIMIT_MEMLOCK);
    return limit > SIZE_MAX ? 0 : max<vsize_t>(limit, 1);
}

// The address is below the stack at its very largest, wherever the limit may stand now.
vaddr_t uvm_default_mapaddr(proc*, vaddr_t data_addr, vsize_t size, bool topdown)
{
    if (!topdown)
        return round_page<vaddr_t>(data_addr + maxdmap);
    const vaddr_t top = USRSTACK - MAXSSIZ - user_stack_guard_size;
    return size < top ? trunc_page(top - size) : 0;
}

static vaddr_t default_address(proc* p, vsize_t size)
{
    const vmspace* vm = p->vmspace;
    return p->emul->default_mapaddr(p, vm->daddr, size, vm->map.flags & VM_MAP_TOPDOWN);
}

// Checks what mmap()'s flags ask of the address, and yields the alignment that the search must provide.
static int requested_alignment(const vm_map* map, vaddr_t addr, int flags, vsize_t* align)
{
    *align = 0;
    const unsigned log2 = unsigned(flags) >> MAP_ALIGNMENT_SHIFT;
    if (log2 == 0)
        return 0;
    if (log2 >= 8 * sizeof(vaddr_t) || log2 < PAGE_SHIFT)
        return EINVAL;
    const vsize_t wanted = vsize_t{1} << log2;
    if (wanted >= vm_map_max(map))
        return ENOMEM;
    if (flags & MAP_FIXED)
        return addr % wanted == 0 ? 0 : EINVAL;
    *align = wanted;
    return 0;
}

static int place_mapping(vm_map* map, vaddr_t* addr, vsize_t size, vm_prot_t prot,
                         const mapping_source& source)
{
    const bool fixed = source.flags & MAP_FIXED, shared = source.flags & MAP_SHARED;
    if (source.offset % PAGE_SIZE != 0 || (prot & ~source.max_prot) || (fixed && *addr % PAGE_SIZE != 0))
        return EINVAL;
    *addr = round_page(*addr);
    vsize_t align;
    TRY(requested_alignment(map, *addr, source.flags, &align));
    if (map->pmap != pmap_kernel() && rlim_t{map_of(curlwp)->size} + size > proc_limit(curproc(), RLIMIT_AS))
        return ENOMEM;

    // Shared anonymous memory needs its amap at once, so that a fork has something to share.
    const uvm_flag_t options =
        (fixed ? UVM_FLAG_FIXED | UVM_FLAG_UNMAP : 0) | (!shared         ? UVM_FLAG_COPYONW
                                                         : source.object ? 0
                                                                         : UVM_FLAG_OVERLAY);
    return uvm_map(
        map, addr, size, source.object, source.offset, align,
        uvm_mapflag(prot, source.max_prot, shared ? UVM_INH_SHARE : UVM_INH_COPY, source.advice, options));
}

int uvm_mmap(vm_map* map, vaddr_t* addr, vsize_t size, vm_prot_t prot, vm_prot_t max_prot, int flags,
             int advice, uvm_object* object, voff_t offset, vsize_t lock_limit)
{
    const vsize_t rounded = round_page(size);
    int error = 0;
    if (size != 0)
        error = rounded == 0
                    ? ENOMEM
                    : place_mapping(map, addr, rounded, prot, {object, offset, flags, advice, max_prot});
    if (size == 0 || error) {
        if (object)
            uvm_obj_detach(object);
        return error;
    }

    if (prot == VM_PROT_NONE || !((flags & MAP_WIRED) || (map->flags & VM_MAP_WIREFUTURE)))
        return 0;
    error = uvm_may_wire(map, rounded, lock_limit) ? uvm_map_pageable(map, *addr, *addr + rounded, false, 0)
                                                   : ENOMEM;
    if (error)
        uvm_unmap(map, *addr, *addr + rounded);
    return error;
}

static int map_read_write(proc* p, vaddr_t* addr, size_t length, mapping_source source)
{
    if (*addr != 0)
        source.flags |= MAP_FIXED;
    else
        *addr = default_address(p, length);
    return uvm_mmap(&p->vmspace->map, addr, length, VM_PROT_RW, VM_PROT_RW, source.flags, source.advice,
                    source.object, source.offset, lock_limit_of(p));
}

int uvm_mmap_anon(proc* p, vaddr_t* addr, size_t length)
{
    return map_read_write(p, addr, length, {.flags = MAP_PRIVATE | MAP_ANON});
}

int uvm_mmap_dev(proc* p, vaddr_t* addr, size_t length, dev_t dev, off_t offset)
{
    uvm_object* object =
        length == 0 || offset % PAGE_SIZE != 0 ? nullptr : udv_attach(dev, VM_PROT_RW, offset, length);
    return object ? map_read_write(p, addr, length, {object, offset, MAP_SHARED, UVM_ADV_RANDOM}) : EINVAL;
}

void uvm_deallocate(vm_map* map, vaddr_t start, vsize_t size)
{
    if (size != 0)
        uvm_unmap(map, trunc_page(start), round_page(start + size));
}

static int check_fixed_range(const vm_map* map, vaddr_t addr, vsize_t size)
{
    if (addr % PAGE_SIZE != 0 || addr < vm_map_min(map))
        return EINVAL;
    if (addr + size > vm_map_max(map))
        return EFBIG;
    return addr + size < addr ? EOVERFLOW : 0;
}

// The descriptor's file stays held in *held, to be let go once the mapping is in place: until then it is
// what counts as a writer of the file for swap_on(), which cannot see the mapping yet.
static int open_source(int fd, vsize_t size, vm_prot_t prot, mapping_source* source, file** held)
{
    if (source->flags & MAP_ANON) {
        source->offset = 0;
        return fd == -1 ? 0 : EINVAL;
    }
    file* fp = fd_getfile(unsigned(fd));
    if (!fp)
        return EBADF;
    *held = fp;
    if (!fp->ops->mmap)
        return ENODEV;
    TRY(fp->ops->mmap(fp, &source->offset, size, prot, &source->flags, &source->advice, &source->object,
                      &source->max_prot));
    if (!source->object) // the zero device
        source->offset = 0;
    return 0;
}

int sys_mmap(lwp* l, const sys_mmap_args& args, syscall_result& result)
{
    proc* p = l->process;
    vm_map* map = map_of(l);
    const vm_prot_t prot = args.prot & VM_PROT_ALL,
                    later_prot = args.prot >> PROT_MPROTECT_SHIFT & VM_PROT_ALL;
    if (((args.flags & MAP_SHARED) && (args.flags & MAP_PRIVATE)) ||
        (args.length == 0 && !(args.flags & MAP_ANON)))
        return EINVAL;
    const size_t page_offset = args.position & PAGE_MASK;
    if (args.length > trunc_page(SIZE_MAX) - page_offset)
        return ENOMEM;
    const vsize_t size = round_page(args.length + page_offset);

    // An address that is only a hint is tried first, provided that it keeps clear of the stack and the break.
    const vaddr_t asked = args.addr.address(), fallback = default_address(p, size);
    vaddr_t addr = asked;
    if (args.flags & MAP_FIXED)
        TRY(check_fixed_range(map, addr -= page_offset, size));
    else if (asked == 0 || !(args.flags & MAP_TRYFIXED))
        addr = asked != 0 && (map->flags & VM_MAP_TOPDOWN) ? min(asked, fallback) : max(asked, fallback);
    const bool may_fall_back = !(args.flags & MAP_FIXED) && addr != fallback;

    mapping_source source = {.offset = trunc_page(args.position), .flags = args.flags};
    file* held = nullptr;
    scope_exit let_go([&] {
        if (held)
            fd_putfile(unsigned(args.fd));
    });
    TRY(open_source(args.fd, size, prot, &source, &held));
    scope_exit release([&] {
        if (source.object)
            uvm_obj_detach(source.object);
    });
    const vm_prot_t max_prot =
        pax_mprotect_maxprotect(__FILE__, __LINE__, l, prot, later_prot, source.max_prot);
    if ((prot | later_prot) & ~max_prot)
        return EACCES;
    TRY(pax_mprotect_validate(__FILE__, __LINE__, l, prot));

    const auto map_near = [&](vaddr_t near) {
        addr = near;
        pax_aslr_mmap(l, &addr, asked, source.flags);
        if (source.object)
            uvm_obj_reference(source.object);
        return uvm_mmap(map, &addr, size, prot, max_prot, source.flags, source.advice, source.object,
                        source.offset, lock_limit_of(p));
    };
    if (const int error = map_near(addr))
        TRY(may_fall_back ? map_near(fallback) : error);
    result = addr + page_offset;
    return 0;
}

int sys_munmap(lwp* l, const sys_munmap_args& args, syscall_result&)
{
    const auto range = pages_of(map_of(l), args.addr.address(), args.length);
    if (!range)
        return EINVAL;
    uvm_unmap(map_of(l), range->start, range->end);
    return 0;
}

int sys_mprotect(lwp* l, const sys_mprotect_args& args, syscall_result&)
{
    const auto range = pages_of(map_of(l), args.addr.address(), args.length);
    return range ? uvm_map_protect_user(l, range->start, range->end, args.prot & VM_PROT_ALL) : EINVAL;
}

int sys_minherit(lwp* l, const sys_minherit_args& args, syscall_result&)
{
    const auto range = pages_of(map_of(l), args.addr.address(), args.length);
    return range ? uvm_map_inherit(map_of(l), range->start, range->end, args.inheritance) : EINVAL;
}

int sys_madvise(lwp* l, const sys_madvise_args& args, syscall_result&)
{
    vm_map* map = map_of(l);
    const auto range = pages_of(map, args.addr.address(), args.length);
    if (!range)
        return EINVAL;
    switch (args.advice) {
    case MADV_WILLNEED:
        return uvm_map_willneed(map, range->start, range->end);
    case MADV_DONTNEED:
        return uvm_map_clean(map, range->start, range->end, PGF_DEACTIVATE);
    case MADV_FREE:
        return uvm_map_clean(map, range->start, range->end, PGF_FREE);
    default:
        return uvm_map_advice(map, range->start, range->end, args.advice);
    }
}

int sys___msync13(lwp* l, const sys___msync13_args& args, syscall_result&)
{
    vm_map* map = map_of(l);
    const int flags = args.flags;
    if (flags == 0 || (flags & ~(MS_ASYNC | MS_SYNC | MS_INVALIDATE)) ||
        ((flags & MS_ASYNC) && (flags & MS_SYNC)))
        return EINVAL;
    auto range = pages_of(map, args.addr.address(), args.length);
    if (!range)
        return ENOMEM;

    if (args.length == 0) {
        rw_guard held(map->lock, RW_READER);
        vm_map_entry* entry;
        if (!uvm_map_lookup_entry(map, range->start, &entry))
            return EINVAL;
        range = {entry->start, entry->end};
    }
    return uvm_map_clean(map, range->start, range->end,
                         PGF_CLEANIT | (flags & MS_INVALIDATE ? PGF_FREE : 0) |
                             (flags & MS_ASYNC ? 0 : PGF_SYNCIO));
}

int sys_mlock(lwp* l, const sys_mlock_args& args, syscall_result&)
{
    vm_map* map = map_of(l);
    const auto range = pages_of(map, args.addr.address(), args.length);
    if (!range)
        return ENOMEM;
    if (!uvm_may_wire(map, range->end - range->start, lock_limit_of(l->process)))
        return EAGAIN;
    const int error = uvm_map_pageable(map, range->start, range->end, false, 0);
    return error == EFAULT ? ENOMEM : error;
}

int sys_munlock(lwp* l, const sys_munlock_args& args, syscall_result&)
{
    const auto range = pages_of(map_of(l), args.addr.address(), args.length);
    return range && uvm_map_pageable(map_of(l), range->start, range->end, true, 0) == 0 ? 0 : ENOMEM;
}

int sys_mlockall(lwp* l, const sys_mlockall_args& args, syscall_result&)
{
    if (args.flags == 0 || (args.flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return EINVAL;
    return uvm_map_pageable_all(map_of(l), args.flags, lock_limit_of(l->process));
}

int sys_munlockall(lwp* l, const sys_munlockall_args&, syscall_result&)
{
    return uvm_map_pageable_all(map_of(l), 0, 0);
}

static bool is_resident(const vm_map_entry* entry, vaddr_t va)
{
    if (const vm_anon* anon = entry->aref.amap ? amap_lookup(entry->aref, va - entry->start) : nullptr)
        return anon->page != nullptr;
    return entry->is_object() &&
           (uvm_obj_is_device(entry->object) || uvm_pagelookup(entry->object, entry->offset_of(va)));
}

static int survey(vm_map* map, vaddr_t start, size_t npages, char* resident)
{
    rw_guard held(map->lock, RW_READER);
    const map_range range(map, start, start + ptoa(npages));
    if (range.high - range.low != ptoa(npages) || !range.covered())
        return ENOMEM;
    for (const vm_map_entry* entry : range) {
        entry_guard entry_held(entry, RW_READER);
        for (vaddr_t va = range.start_in(entry); va < range.end_in(entry); va += PAGE_SIZE)
            *resident++ = is_resident(entry, va);
    }
    return 0;
}

// A piece at a time, so that the map is not locked when storing the answer faults.
int sys_mincore(lwp* l, const sys_mincore_args& args, syscall_result&)
{
    const vaddr_t start = args.addr.address();
    const size_t npages = atop(round_page(args.length));
    if (start % PAGE_SIZE != 0 || start + ptoa(npages) <= start)
        return EINVAL;

    char resident[128];
    for (size_t done = 0; done < npages; done += sizeof(resident)) {
        const size_t count = min(npages - done, sizeof(resident));
        TRY(survey(map_of(l), start + ptoa(done), count, resident));
        TRY(copyout(resident, args.vector + done, count));
    }
    return 0;
}

// Turns the reservation [start, end) into more of the mapping in front of it.
static int extend_mapping(vm_map* map, vaddr_t start, vaddr_t end)
{
    map_guard held(map);
    vm_map_entry* tail;
    if (!uvm_map_lookup_entry(map, start, &tail))
        return ENOENT;
    const vm_map_entry* model = tail->prev;
    if (tail->start != start || tail->end != end || tail->etype != 0 || tail->aref.amap ||
        tail->max_protection != VM_PROT_NONE || model == &map->header || model->end != start)
        return EINVAL;

    if (model->object) {
        if (model->offset > INT64_MAX - (end - model->start))
            return E2BIG;
        uvm_obj_reference(model->object);
        tail->object = model->object;
        tail->offset = model->offset_of(start);
    } else if (!model->copy_on_write()) {
        if (!amap_size_reasonable(tail->size()))
            return ENOMEM;
        tail->aref = {0, amap_alloc(tail->size(), 0, 0)};
    }
    tail->etype = (model->etype & ~UVM_ET_NEEDSCOPY) | (model->copy_on_write() ? UVM_ET_NEEDSCOPY : 0);
    tail->flags &= ~UVM_MAP_NOMERGE;
    tail->protection = model->protection;
    tail->max_protection = model->max_protection;
    tail->inheritance = model->inheritance;
    tail->advice = model->advice;
    uvm_mapent_trymerge(map, tail, 0);
    return 0;
}

// ENOSPC: there is no room to grow.
static int resize_in_place(vm_map* map, vaddr_t addr, vsize_t old_size, vsize_t new_size)
{
    vaddr_t old_end = addr + old_size;
    if (new_size <= old_size) {
        uvm_unmap(map, addr + new_size, old_end);
        return 0;
    }
    if (!uvm_map_reserve(map, new_size - old_size, 0, 0, &old_end, UVM_FLAG_FIXED))
        return ENOSPC;
    const int error = extend_mapping(map, old_end, addr + new_size);
    if (error)
        uvm_unmap(map, old_end, addr + new_size);
    return error;
}

static bool is_page_range(vaddr_t addr, vsize_t size)
{
    return (addr | size) % PAGE_SIZE == 0 && addr + size > addr;
}

int uvm_mremap(vm_map* old_map, vaddr_t old_addr, vsize_t old_size, vm_map* new_map, vaddr_t* new_addr,
               vsize_t new_size, proc* p, int flags)
{
    const bool fixed = flags & MAP_FIXED, duplicate = flags & MAP_REMAPDUP;
    vaddr_t addr = fixed ? *new_addr : 0;
    if (!is_page_range(old_addr, old_size) || !is_page_range(addr, new_size))
        return EINVAL;
    vsize_t align;
    TRY(requested_alignment(new_map, addr, flags, &align));

    if (!duplicate && old_map == new_map && (!fixed || addr == old_addr) &&
        (align == 0 || old_addr % align == 0)) {
        const int error = resize_in_place(old_map, old_addr, old_size, new_size);
        *new_addr = old_addr;
        if (error != ENOSPC)
            return error;
    }

    if (!fixed)
        addr = default_address(p, new_size);
    if (!uvm_map_reserve(new_map, new_size, old_addr, align, &addr, fixed ? UVM_FLAG_FIXED : 0))
        return ENOMEM;
    scope_exit undo([&] { uvm_unmap(new_map, addr, addr + new_size); });
    if (old_map == new_map && addr < old_addr + old_size && old_addr < addr + new_size)
        return EINVAL; // the old range was not all mapped
    TRY(uvm_map_extract(old_map, old_addr, min(old_size, new_size), new_map, &addr, UVM_EXTRACT_RESERVED));
    if (new_size > old_size)
        TRY(extend_mapping(new_map, addr + old_size, addr + new_size));
    undo.dismiss();

    if (!duplicate)
        uvm_unmap(old_map, old_addr, old_addr + old_size);
    *new_addr = addr;
    return 0;
}

int sys_mremap(lwp* l, const sys_mremap_args& args, syscall_result& result)
{
    if (args.flags & ~(MAP_FIXED | MAP_REMAPDUP | MAP_ALIGNMENT_MASK))
        return EINVAL;
    vaddr_t addr = args.new_addr.address();
    TRY(uvm_mremap(map_of(l), args.old_addr.address(), round_page(args.old_size), map_of(l), &addr,
                   round_page(args.new_size), l->process, args.flags));
    result = addr;
    return 0;
}

int sys_obreak(lwp* l, const sys_obreak_args& args, syscall_result&)
{
    proc* p = l->process;
    vmspace* vm = p->vmspace;
    mutex_guard held(p->aux_lock);
    vaddr_t old_break = round_page(vm->daddr + ptoa(vm->dsize));
    const vaddr_t new_break = round_page(args.new_break.address());
    // Below the data lies the program's text: a break there would unmap it and take the size below zero.
    if (new_break == 0 || new_break < vm->daddr)
        return ENOMEM;
    // Only growth is held to the limit: one lowered below the data in use still lets memory go back.
    if (new_break > old_break && new_break - vm->daddr > proc_limit(p, RLIMIT_DATA))
        return ENOMEM;

    if (new_break > old_break) {
        const vm_prot_t max_prot = pax_mprotect_maxprotect(__FILE__, __LINE__, l, VM_PROT_RW, 0, VM_PROT_ALL);
        constexpr uvm_flag_t OPTIONS =
            UVM_FLAG_FIXED | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW | UVM_FLAG_AMAPPAD;
        TRY(uvm_map(&vm->map, &old_break, new_break - old_break, nullptr, UVM_UNKNOWN_OFFSET, 0,
                    uvm_mapflag(VM_PROT_RW, max_prot, UVM_INH_COPY, UVM_ADV_NORMAL, OPTIONS)));
    } else {
        uvm_deallocate(&vm->map, new_break, old_break - new_break);
    }
    vm->dsize += int32_t(atop(new_break) - atop(old_break));
    return 0;
}

int sys_ovadvise(lwp*, const sys_ovadvise_args&, syscall_result&) { return EINVAL; }

bool uvm_grow(proc* p, vaddr_t sp)
{
    vmspace* vm = p->vmspace;
    if (sp < vm->maxsaddr)
        return false;
    if (sp >= p->stack_base - ptoa(vm->ssize))
        return true;
    const vsize_t pages = atop(round_page(p->stack_base - sp));
    if (pages > atop(round_page(proc_limit(p, RLIMIT_STACK))))
        return false;
    vm->ssize = pages;
    return true;
}
