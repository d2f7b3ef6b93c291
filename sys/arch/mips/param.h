// Sizes and addresses that the processor and the boards dictate.
#pragma once

#include "lib/base.h"

inline constexpr unsigned PAGE_SHIFT = 12;
inline constexpr size_t PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr size_t PAGE_MASK = PAGE_SIZE - 1;

// A thread's u-area: its pcb, kernel stack and user trap frame.
inline constexpr size_t UPAGES = 2;
inline constexpr size_t USPACE = UPAGES * PAGE_SIZE;
inline constexpr size_t USPACE_ALIGN = USPACE;

inline constexpr unsigned DEV_BSHIFT = 9;
inline constexpr int DEV_BSIZE = 1 << DEV_BSHIFT;
inline constexpr int BLKDEV_IOSIZE = 2048;
inline constexpr int MAXPHYS = 64 * 1024; // the largest single transfer

inline constexpr size_t ALIGNBYTES = 7;       // the strictest alignment of any type, less one
inline constexpr size_t STACK_ALIGNBYTES = 7; // likewise for a stack pointer
inline constexpr size_t COHERENCY_UNIT = 128; // the longest cache line of any board
inline constexpr unsigned MAXCPUS = 1;

inline constexpr char MACHINE[] = "pmax";
inline constexpr char MACHINE_ARCH[] = "mipsel";

// The address space: user space, two unmapped windows on low physical memory, mapped kernel space.
inline constexpr vaddr_t MIPS_KSEG0_START = 0x80000000; // cached
inline constexpr vaddr_t MIPS_KSEG1_START = 0xa0000000; // uncached
inline constexpr vaddr_t MIPS_KSEG2_START = 0xc0000000;
inline constexpr paddr_t MIPS_PHYS_MASK = 0x1fffffff; // the reach of the two windows

inline constexpr vaddr_t VM_MIN_ADDRESS = 0;
inline constexpr vaddr_t VM_MAXUSER_ADDRESS = MIPS_KSEG0_START;
inline constexpr vaddr_t VM_MAX_ADDRESS = MIPS_KSEG0_START;
inline constexpr vaddr_t VM_MIN_KERNEL_ADDRESS = MIPS_KSEG2_START;
inline constexpr vaddr_t VM_MAX_KERNEL_ADDRESS = 0xffffc000;
// Below the end of user space by the reach of a load's offset, so that sp + offset cannot overflow.
inline constexpr vaddr_t USRSTACK = VM_MAXUSER_ADDRESS - 0x8000;

inline constexpr int VM_PHYSSEG_MAX = 16;
inline constexpr int VM_NFREELIST = 2;
inline constexpr int VM_FREELIST_DEFAULT = 0;
inline constexpr int VM_FREELIST_FIRST8 = 1; // the first 8 MB

// These keep the width of their argument, so they serve addresses and file offsets alike.
template <typename T>
constexpr T trunc_page(T x)
{
    return x & ~T(PAGE_MASK);
}
template <typename T>
constexpr T round_page(T x)
{
    return trunc_page<T>(x + T(PAGE_MASK));
}
template <typename T>
constexpr T atop(T bytes)
{
    return bytes >> PAGE_SHIFT;
}
template <typename T>
constexpr T ptoa(T pages)
{
    return pages << PAGE_SHIFT;
}
template <typename T>
constexpr T btodb(T bytes)
{
    return bytes >> DEV_BSHIFT;
}
template <typename T>
constexpr T dbtob(T blocks)
{
    return blocks << DEV_BSHIFT;
}

constexpr bool mips_user_address_p(vaddr_t va) { return va < VM_MAXUSER_ADDRESS; }
constexpr bool mips_kseg0_p(vaddr_t va) { return (va & ~MIPS_PHYS_MASK) == MIPS_KSEG0_START; }
constexpr bool mips_kseg1_p(vaddr_t va) { return (va & ~MIPS_PHYS_MASK) == MIPS_KSEG1_START; }
constexpr bool mips_unmapped_p(vaddr_t va) { return va >= MIPS_KSEG0_START && va < MIPS_KSEG2_START; }
constexpr vaddr_t mips_phys_to_kseg0(paddr_t pa) { return pa | MIPS_KSEG0_START; }
constexpr vaddr_t mips_phys_to_kseg1(paddr_t pa) { return pa | MIPS_KSEG1_START; }
constexpr paddr_t mips_kseg_to_phys(vaddr_t va) { return va & MIPS_PHYS_MASK; }
