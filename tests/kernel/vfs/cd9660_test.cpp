// ISO 9660 directory records read where a damaged disc puts them: nothing is read past the record's block.
#include "arch/mips/pmap.h"
#include "fs/cd9660/iso.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/page.h"

// A record with no name (ISO 9660 asks for one at least) that ends its block, with the root's extent. The
// block ends a mapped page and the next page is not mapped, so a read of the byte after the block would show.
KERNEL_TEST(a_nameless_record_at_the_end_of_a_block_is_read_no_further)
{
    constexpr size_t BLOCK = 2048;
    constexpr uint32_t ROOT_EXTENT = 23;
    const vaddr_t va = uvm_km_alloc(kernel_map, 2 * PAGE_SIZE, 0, UVM_KMF_VAONLY);
    CHECK(va);
    vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    if (!pg)
        uvm_km_free(kernel_map, va, 2 * PAGE_SIZE, UVM_KMF_VAONLY);
    CHECK(pg);
    pmap_kenter_pa(va, uvm_vm_page_to_phys(pg), VM_PROT_RW, 0);
    pmap_update(pmap_kernel());
    const vaddr_t guard = va + PAGE_SIZE;
    scope_exit cleanup([&] {
        pmap_kremove(va, PAGE_SIZE);
        pmap_update(pmap_kernel());
        uvm_pagefree(pg);
        uvm_km_free(kernel_map, va, 2 * PAGE_SIZE, UVM_KMF_VAONLY);
    });

    auto* block = reinterpret_cast<uint8_t*>(guard - BLOCK);
    memset(block, 0, BLOCK);
    const size_t offset = BLOCK - ISO_DIRECTORY_RECORD_MIN;
    auto* ep = reinterpret_cast<iso_directory_record*>(block + offset);
    ep->length = ISO_DIRECTORY_RECORD_MIN;
    store<le32>(&ep->extent.little, ROOT_EXTENT);
    CHECK(iso_record_at(block, BLOCK, offset) == ep);

    for (const int joliet_level : {0, 3}) {
        cd9660_mnt imp{};
        imp.root_extent = ROOT_EXTENT;
        imp.im_joliet_level = joliet_level;
        imp.rr_skip0 = 7;
        char name[RRIP_NAME_MAX + 1];
        uint16_t length = 1;
        ino_t number = 0;
        cd9660_rrip_getname(ep, name, &length, &number, &imp);
        CHECK_EQ(length, 0);
        CHECK(!pmap_extract(pmap_kernel(), guard, nullptr));
    }
}
