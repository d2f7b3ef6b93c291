// One page of the test thread's own address space, for requests that copy in and out of a caller's buffer.
// No program can map the last user pages, so one is entered by hand; check `entered` before using it.
#pragma once

#include "arch/mips/param.h"
#include "arch/mips/pmap.h"
#include "kern/proc/proc.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

inline constexpr vaddr_t USER_END = 0x80000000, USER_LAST_PAGE = USER_END - PAGE_SIZE;

struct user_page : noncopyable {
    const vaddr_t at;
    pmap* map = curproc()->vmspace->map.pmap;
    vm_page* page = uvm_pagealloc(nullptr, 0, nullptr, 0);
    const bool entered = page != nullptr && pmap_enter(map, at, uvm_vm_page_to_phys(page),
                                                       VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE) == 0;

    explicit user_page(vaddr_t at = USER_LAST_PAGE) : at(at) {}
    ~user_page()
    {
        if (entered)
            pmap_remove(map, at, at + PAGE_SIZE);
        if (page)
            uvm_pagefree(page);
    }

    // The address `offset` bytes into the page, as the thread sees it.
    void* address(size_t offset = 0) const { return reinterpret_cast<void*>(at + offset); }
    // The page's bytes, as the kernel sees them.
    uint8_t* contents() const
    {
        return reinterpret_cast<uint8_t*>(mips_phys_to_kseg0(uvm_vm_page_to_phys(page)));
    }
};
