// The ECOFF format of programs built for Ultrix.
#pragma once

#include "abi/types.h"

inline constexpr uint16_t ECOFF_MAGIC_MIPS1 = 0x162;
inline constexpr uint16_t ECOFF_MAGIC_MIPS3 = 0x142;

struct ecoff_filehdr {
    uint16_t f_magic;
    uint16_t f_nscns; // section headers after the optional header
    uint32_t f_timdat;
    uint32_t f_symptr;
    uint32_t f_nsyms;
    uint16_t f_opthdr;
    uint16_t f_flags;
};
static_assert(sizeof(ecoff_filehdr) == 20);

inline constexpr uint16_t ECOFF_OMAGIC = 0407; // text and data in one writable piece
inline constexpr uint16_t ECOFF_NMAGIC = 0410; // read-only text
inline constexpr uint16_t ECOFF_ZMAGIC = 0413; // paged in on demand

struct ecoff_aouthdr {
    uint16_t magic;
    uint16_t vstamp;
    uint32_t tsize, dsize, bsize;
    uint32_t entry;
    uint32_t text_start, data_start, bss_start;
    uint32_t gprmask;
    uint32_t cprmask[4];
    uint32_t gp_value;
};
static_assert(sizeof(ecoff_aouthdr) == 56);

struct ecoff_exechdr {
    ecoff_filehdr file;
    ecoff_aouthdr aout;
};
static_assert(sizeof(ecoff_exechdr) == 76);

inline constexpr size_t ECOFF_SECTION_HEADER_SIZE = 40;
