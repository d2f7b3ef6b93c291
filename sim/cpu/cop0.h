// The registers of the system control coprocessor, and the segments of the address space.
#pragma once

#include <cstdint>

namespace decsim {

inline constexpr uint32_t page_size = 4096;
inline constexpr uint32_t page_offset_mask = page_size - 1;

inline constexpr uint32_t kseg0 = 0x80000000; // unmapped, cached
inline constexpr uint32_t kseg1 = 0xa0000000; // unmapped, uncached
inline constexpr uint32_t kseg2 = 0xc0000000; // mapped
// Clears the top three bits, so 0x9fc00000 and 0xbfc00000 both become 0x1fc00000, the physical
// address of the boot ROM.
inline constexpr uint32_t unmapped_mask = 0x1fffffff;
inline constexpr uint32_t boot_rom = 0x1fc00000;
inline constexpr uint32_t boot_rom_size = 0x40000;

// clang-format off
enum class cop0_register : unsigned {
    // The values are the register numbers in mfc0 and mtc0. Code that tests `<= entry_hi` to pick
    // out the TLB's registers relies on this order.
    index, random, entry_lo0, entry_lo1, context, page_mask, wired,
    bad_address = 8, count, entry_hi, compare, status, cause, epc, prid,
    config, ll_address, watch_lo, watch_hi, xcontext,
    tag_lo = 28, tag_hi, error_epc,
};

enum class exception_code : unsigned {
    // Numbered from 0 as they appear in Cause, where they are shifted left by cause::code_shift.
    interrupt, tlb_modified, tlb_load, tlb_store, address_load, address_store, bus_fetch, bus_data,
    syscall, breakpoint, reserved_instruction, coprocessor_unusable, overflow, trap,
    floating_point = 15,
};
// clang-format on

namespace status {
inline constexpr uint32_t interrupts_on = 1 << 0;
inline constexpr uint32_t interrupt_mask = 0xff00;
inline constexpr uint32_t boot_vectors = 1 << 22;
inline constexpr uint32_t cop0_usable = 1 << 28; // the other three follow
// MIPS I
inline constexpr uint32_t user_mode = 1 << 1;
// Three levels of two bits each, user mode above interrupt enable, with the current level lowest.
inline constexpr uint32_t mode_stack = 0x3f;
inline constexpr uint32_t isolate_cache = 1 << 16;
inline constexpr uint32_t swap_caches = 1 << 17;
// Bits outside this mask read as zero, whatever is written.
inline constexpr uint32_t mips1_writable = 0xf247ff3f;
// MIPS III
inline constexpr uint32_t exception_level = 1 << 1;
// Like exception_level, this forces kernel mode and holds off interrupts.
inline constexpr uint32_t error_level = 1 << 2;
inline constexpr uint32_t privilege = 3 << 3;
inline constexpr uint32_t user_64bit = 1 << 5;
inline constexpr uint32_t mips3_writable = 0xfe57ffff;
} // namespace status

namespace cause {
inline constexpr unsigned code_shift = 2;
inline constexpr uint32_t software_interrupts = 0x0300;
inline constexpr uint32_t first_hardware_interrupt = 0x0400;
inline constexpr uint32_t interrupts = 0xff00;
inline constexpr unsigned coprocessor_shift = 28;
inline constexpr uint32_t in_delay_slot = 1u << 31;
} // namespace cause

} // namespace decsim
