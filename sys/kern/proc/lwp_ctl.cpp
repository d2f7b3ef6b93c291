// LWP control records: what the kernel tells a threads library without a system call.
//
// A process's records lie in one anonymous object. It is mapped whole into the process, and page by page,
// wired, into the kernel, so that a context switch can write them without faulting.

#include "kern/alloc/kmem.h"
#include "kern/exec/emul.h"
#include "kern/proc/proc.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

static constexpr size_t AREA_SIZE = 64 * 1024;
static constexpr unsigned RECORDS_PER_PAGE = PAGE_SIZE / sizeof(lwp_ctl_record);
static constexpr unsigned WORD_BITS = 32;

struct lwp_ctl_page {
    slist_link<lwp_ctl_page> link;
    vaddr_t user_address;
    lwp_ctl_record* records;
    unsigned free_count;
    uint32_t free_map[RECORDS_PER_PAGE / WORD_BITS];
};

struct lwp_ctl_area {
    mutex lock; // guards all below, and the pages
    uvm_object* object;
    slist<lwp_ctl_page, &lwp_ctl_page::link> pages;
    size_t used; // bytes of the object that have a page
    vaddr_t user_address;
};

static lwp_ctl_area* area_of(proc* p)
{
    if (!p->ctl_area) {
        kmem_ptr<lwp_ctl_area> fresh;
        mutex_guard held(p->lock);
        if (!p->ctl_area)
            p->ctl_area = fresh.release();
    }
    return p->ctl_area;
}

static int map_object(vm_map* map, vaddr_t* address, size_t size, uvm_object* object, size_t offset,
                      int advice)
{
    uao_reference(object);
    const int error = uvm_map(map, address, size, object, offset, 0,
                              uvm_mapflag(VM_PROT_RW, VM_PROT_RW, UVM_INH_NONE, advice, 0));
    if (error != 0)
        uao_detach(object);
    return error;
}

// The area keeps a reference of its own, because the program is free to unmap its view.
static int create_object(proc* p, lwp_ctl_area* area)
{
    vmspace* vm = p->vmspace;
    uvm_object* object = uao_create(AREA_SIZE, 0);
    area->user_address = p->emul->default_mapaddr(p, vm->daddr, AREA_SIZE, vm->map.flags & VM_MAP_TOPDOWN);
    if (int error = map_object(&vm->map, &area->user_address, AREA_SIZE, object, 0, UVM_ADV_NORMAL)) {
        uao_detach(object);
        return error;
    }
    area->object = object;
    return 0;
}

static int add_page(lwp_ctl_area* area)
{
    if (area->used == AREA_SIZE)
        return ENOMEM;
    kmem_ptr<lwp_ctl_page> page;
    vaddr_t address = vm_map_min(kernel_map);
    TRY(map_object(kernel_map, &address, PAGE_SIZE, area->object, area->used, UVM_ADV_RANDOM));
    if (int error = uvm_map_pageable(kernel_map, address, address + PAGE_SIZE, false, 0)) {
        uvm_unmap(kernel_map, address, address + PAGE_SIZE);
        return error;
    }
    page->records = reinterpret_cast<lwp_ctl_record*>(address);
    page->user_address = area->user_address + area->used;
    page->free_count = RECORDS_PER_PAGE;
    memset(page->free_map, ~0, sizeof(page->free_map));
    area->used += PAGE_SIZE;
    area->pages.push_front(page.release());
    return 0;
}

static int take_record(lwp* l)
{
    lwp_ctl_area* area = area_of(l->process);
    mutex_guard held(area->lock);
    if (!area->object)
        TRY(create_object(l->process, area));
    lwp_ctl_page* page =
        area->pages.find([](const lwp_ctl_page* candidate) { return candidate->free_count != 0; });
    if (!page) {
        TRY(add_page(area));
        page = area->pages.first();
    }

    unsigned word = 0;
    while (page->free_map[word] == 0)
        word++;
    const unsigned index = word * WORD_BITS + ffs(page->free_map[word]) - 1;
    bitmap_clear(page->free_map, index);
    page->free_count--;
    l->ctl_page = page;
    l->ctl_record = &page->records[index];
    l->ctl_record->cur_cpu = cpu_number();
    return 0;
}

int lwp_ctl_alloc(vaddr_t* user_address)
{
    lwp* l = curlwp;
    if (l->process->tree_flags & PTF_PPWAIT)
        return EBUSY;
    if (!l->ctl_record)
        TRY(take_record(l));
    *user_address =
        l->ctl_page->user_address + (l->ctl_record - l->ctl_page->records) * sizeof(lwp_ctl_record);
    return 0;
}

void lwp_ctl_free(lwp* l)
{
    const lwp_ctl_record* record = std::exchange(l->ctl_record, nullptr);
    // Without a page, the record was borrowed from a vfork parent.
    if (lwp_ctl_page* page = std::exchange(l->ctl_page, nullptr)) {
        mutex_guard held(l->process->ctl_area->lock);
        bitmap_set(page->free_map, record - page->records);
        page->free_count++;
    }
}

void lwp_ctl_exit()
{
    lwp* l = curlwp;
    l->ctl_record = nullptr;
    l->ctl_page = nullptr;

    kmem_ptr<lwp_ctl_area> area(std::exchange(l->process->ctl_area, nullptr));
    while (lwp_ctl_page* page = area->pages.pop_front()) {
        const auto address = reinterpret_cast<vaddr_t>(page->records);
        uvm_unmap(kernel_map, address, address + PAGE_SIZE);
        kmem_delete(page);
    }
    if (area->object) {
        uvm_unmap(&l->process->vmspace->map, area->user_address, area->user_address + AREA_SIZE);
        uao_detach(area->object);
    }
}
