// What the machine tells the memory device about physical and kernel addresses.
//
// The checks return an error number, or 0 when `protection` may be had at the address.
#pragma once

#include "lib/base.h"

[[nodiscard]] int mm_md_physacc(paddr_t address, int protection);
[[nodiscard]] int mm_md_kernacc(void* address, int protection, bool* direct_mapped);
bool mm_md_page_color(paddr_t address, int* color); // true: a direct mapping would not alias
bool mm_md_direct_mapped_phys(paddr_t address, vaddr_t* mapped);
