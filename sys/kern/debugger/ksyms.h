// The kernel's symbol table, which the boot loader leaves behind the image.
//
// It is registered before main() and never changes, so lookups take no lock. They search it from end to end:
// they are rare, and sorting it would slow every boot.
#pragma once

#include "kern/log/printf.h"

struct elf32_header;
struct elf32_symbol;

inline constexpr char KSYMS_KERNEL_TABLE[] = "zorvik";

inline constexpr int KSYMS_EXTERN = 0x00; // by name: global symbols; by address: objects and functions
inline constexpr int KSYMS_EXACT = 0x02;  // by address: not the nearest below
inline constexpr int KSYMS_PROC = 0x40;   // by address: functions
inline constexpr int KSYMS_ANY = 0x80;

// `start` is an ELF header whose sections lie within `size` bytes. The symbols are compacted where they lie.
void ksyms_addsyms_elf(int size, void* start, void* end);
bool ksyms_available();
void ksyms_init(); // readies the device

// A global symbol goes before a local one of the same name. A null table name means every table.
const elf32_symbol* ksyms_find(const char* name, int type);
[[nodiscard]] int ksyms_getval(const char* table, const char* name, unsigned long* value, int type);

// The symbol nearest at or below the address, and its value; null if there is none.
const char* ksyms_getname(vaddr_t address, int flags, vaddr_t* value);

// Prints the names that contain the pattern.
void ksyms_sift(const char* table, const char* pattern, bool with_types, print_function print);

// For the device.
struct ksyms_table {
    const elf32_header* header;
    elf32_symbol* symbols;
    size_t count;
    const char* strings;
    size_t strings_size;
    vaddr_t lowest, highest; // of the symbols that have a type
};

extern ksyms_table kernel_symtab;

// Globals first, then by name.
int ksyms_compare(const void* a, const void* b);
