// /dev/ksyms: the kernel's symbols, read as an ELF file or looked up by name.
#pragma once

#include "abi/elf.h"
#include "abi/ioctl.h"

struct ksyms_gvalue {
    const char* name;
    uint32_t pad;
    uint64_t value;
};

struct ksyms_gsymbol {
    const char* name;
    elf32_symbol symbol;
};

// The older form of both: the answer goes to a buffer of its own.
struct ksyms_ogsymbol {
    const char* name;
    void* answer;
};

// A value is looked up among the global symbols only, a symbol among all.
inline constexpr auto KIOC_OLD_GET_SYMBOL = ioctl_in<ksyms_ogsymbol>('l', 1);
inline constexpr auto KIOC_OLD_GET_VALUE = ioctl_in<ksyms_ogsymbol>('l', 2);
inline constexpr auto KIOC_GET_SIZE = ioctl_out<int>('l', 3);
inline constexpr auto KIOC_GET_VALUE = ioctl_inout<ksyms_gvalue>('l', 4);
inline constexpr auto KIOC_GET_SYMBOL = ioctl_inout<ksyms_gsymbol>('l', 5);
static_assert(KIOC_OLD_GET_SYMBOL == 0x80086c01 && KIOC_GET_VALUE == 0xc0106c04 &&
              KIOC_GET_SYMBOL == 0xc0146c05);
