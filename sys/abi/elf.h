// The ELF format, as far as programs and core files use it: 32 bits, little-endian.
#pragma once

#include "abi/types.h"

inline constexpr uint8_t ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint8_t ELF_VERSION = 1;
inline constexpr uint16_t EM_MIPS = 8;

enum : uint16_t { ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4 };

// As the number of program headers: the real one is in the first section header.
inline constexpr uint16_t PN_XNUM = 0xffff;

struct elf32_header {
    uint8_t magic[4];
    uint8_t class_code;
    uint8_t encoding;
    uint8_t ident_version;
    uint8_t ident_rest[9];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint32_t entry;
    uint32_t phoff;
    uint32_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
    uint16_t shstrndx;
};
static_assert(sizeof(elf32_header) == 52);

enum : uint32_t { PT_LOAD = 1, PT_INTERP = 3, PT_NOTE = 4, PT_PHDR = 6 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

struct elf32_program_header {
    uint32_t type;
    uint32_t offset;
    uint32_t vaddr;
    uint32_t paddr;
    uint32_t filesz;
    uint32_t memsz;
    uint32_t flags;
    uint32_t align;
};
static_assert(sizeof(elf32_program_header) == 32);

struct elf32_section_header {
    uint32_t name;
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
    uint32_t link;
    uint32_t info;
    uint32_t addralign;
    uint32_t entsize;
};
static_assert(sizeof(elf32_section_header) == 40);

enum : uint32_t { SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOTE = 7, SHT_NOBITS = 8 };
enum : uint32_t { SHF_ALLOC = 2, SHF_EXECINSTR = 4 };
enum : uint16_t { SHN_UNDEF = 0, SHN_ABS = 0xfff1 };
enum : unsigned { STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION, STT_FILE };
enum : unsigned { STB_LOCAL, STB_GLOBAL, STB_WEAK };

struct elf32_symbol {
    uint32_t name;
    uint32_t value;
    uint32_t size;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;

    constexpr unsigned binding() const { return info >> 4; }
    constexpr unsigned type() const { return info & 0xf; }
};
static_assert(sizeof(elf32_symbol) == 16);

// The name and the description follow, each padded to ELF_NOTE_ALIGN.
struct elf32_note {
    uint32_t namesz;
    uint32_t descsz;
    uint32_t type;
};
static_assert(sizeof(elf32_note) == 12);
inline constexpr uint32_t ELF_NOTE_ALIGN = 4;

// The notes of a program. Without the first it does not run.
inline constexpr char ELF_NOTE_ZORVIK_NAME[] = "Zorvik";
inline constexpr uint32_t ELF_NOTE_ZORVIK_VERSION = 1;
inline constexpr uint32_t ELF_NOTE_ZORVIK_MACHINE = 5;
inline constexpr char ELF_NOTE_PAX_NAME[] = "PaX";
inline constexpr uint32_t ELF_NOTE_PAX = 3;
