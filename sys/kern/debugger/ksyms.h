// The kernel's symbol tables: its own, which the boot loader leaves behind the image, and those added for
// modules.
//
// Each table is compacted and sorted where it lies, globals first and then the others, each by name, so that
// a global is found by a binary search. Tables are added and removed under ksyms_lock; lookups walk
// a second, lock-free list inside a passive-serialisation read section, and the debugger walks it with the
// system stopped. The kernel's own table is added before main() and takes no lock.
#pragma once

#include "abi/elf.h"
#include "kern/log/printf.h"
#include "lib/list.h"

struct condvar;
struct lwp;
struct mutex;

inline constexpr char KSYMS_KERNEL_TABLE[] = "zorvik";

// Lookup by name: KSYMS_EXTERN for globals only, anything else for any symbol. Lookup by address: the
// flags below, and without KSYMS_PROC or KSYMS_ANY only objects and functions count.
inline constexpr int KSYMS_EXTERN = 0x00;
inline constexpr int KSYMS_CLOSEST = 0x01; // accepted, and changes nothing
inline constexpr int KSYMS_EXACT = 0x02;   // the address must be the symbol's value
inline constexpr int KSYMS_PROC = 0x40;    // functions only
inline constexpr int KSYMS_ANY = 0x80;     // any symbol that has a type

struct ksyms_table {
    list_link<ksyms_table> link;     // on ksyms_symtabs, under ksyms_lock
    const char* name = nullptr;      // the caller's
    elf32_symbol* symbols = nullptr; // the kept ones, globals first
    vaddr_t lowest = 0, highest = 0; // of the symbols that have a type
    const char* strings = nullptr;
    size_t string_base = 0; // where `strings` begin in the string section of the image
    size_t symbols_size = 0, strings_size = 0;
    size_t globals = 0;
    size_t longest_name = 0; // its NUL counted; measured at the first snapshot, under ksyms_lock
    const void* ctf_start = nullptr;
    size_t ctf_size = 0;
    ksyms_table* reader_next = nullptr; // on ksyms_symtabs_psz
    // The places of the records that a lookup by address can return (those with a type and a value above
    // 0), ordered by value and then by place: made by the first lookup by address that can, and freed with
    // the table.
    uint32_t* by_address = nullptr;
    uint32_t by_address_count = 0;
    uint32_t by_address_state = 0;

    size_t count() const { return symbols_size / sizeof(elf32_symbol); }
    // Name offsets are those of the image.
    const char* name_of(const elf32_symbol& symbol) const { return strings + symbol.name - string_base; }
};

using ksyms_list = list<ksyms_table, &ksyms_table::link>;
extern ksyms_list ksyms_symtabs;
extern ksyms_table* ksyms_symtabs_psz;
extern ksyms_table kernel_symtab;
extern mutex ksyms_lock;
extern size_t ksyms_symsz, ksyms_strsz, ksyms_ctfsz, ksyms_maxlen;
// With ksyms_lock: the length of the longest name of any table, its NUL counted.
size_t ksyms_longest_name();

// The first 452 bytes of /dev/ksyms; the symbols follow, then their names.
enum : uint16_t {
    KSYMS_SECTION_NOTE = 1,
    KSYMS_SECTION_SYMBOLS,
    KSYMS_SECTION_STRINGS,
    KSYMS_SECTION_NAMES,
    KSYMS_SECTION_ALL, // spans the address space, so that every symbol belongs to it and keeps its value
    KSYMS_SECTION_CTF,
    KSYMS_SECTIONS
};

struct ksyms_header {
    elf32_header elf;
    elf32_program_header segment;
    elf32_section_header sections[KSYMS_SECTIONS];
    char section_names[64];
    struct {
        elf32_note header;
        char name[roundup(sizeof(ELF_NOTE_ZORVIK_NAME), ELF_NOTE_ALIGN)];
        uint32_t release;
    } note;
};
static_assert(sizeof(ksyms_header) == 452);

extern ksyms_header ksyms_hdr;

// The device's image of the tables. With ksyms_lock: the builder, whom others wait for on ksyms_cv, and the
// dropping of the shared image when the tables change.
extern lwp* ksyms_snapshotting;
extern condvar ksyms_cv;
void ksyms_drop_snapshot();

// Memory that nothing uses any more, lent by the boot before it adds the kernel's table: the next table added
// may use it to put itself in order, and gives it back. A module's loader holds ksyms_lock for it.
void ksyms_lend_boot_scratch(void* start, size_t size);
// `start` is an ELF header with the kernel's symbol and string sections behind it, within `size` bytes.
void ksyms_addsyms_elf(int size, void* start, void* end);
void ksyms_addsyms_explicit(const void* header, void* symbols, size_t symbols_size, void* strings,
                            size_t strings_size);
// For modules; the name stays the caller's. Unloading a table that was never loaded is not allowed.
void ksyms_modload(const char* name, void* symbols, size_t symbols_size, void* strings, size_t strings_size);
void ksyms_modunload(const char* name);

bool ksyms_available();
void ksyms_init();
void ksymsattach(int count);

// A null table name means every table. ENOENT when nothing is found.
[[nodiscard]] int ksyms_getval_unlocked(const char* mod, const char* name, const elf32_symbol** symp,
                                        unsigned long* value, int type);
[[nodiscard]] int ksyms_getval(const char* mod, const char* name, unsigned long* value, int type);

// The symbol nearest at or below the address. Takes no lock: the caller is the debugger, or holds ksyms_lock.
[[nodiscard]] int ksyms_getname(const char** mod, const char** name, vaddr_t address, int flags);
// The same, with its record and table; null if there is none. Each table's index of its records by address
// gives the answer; until it is made, a reading of every record.
const elf32_symbol* ksyms_nearest(vaddr_t address, int flags, const ksyms_table** table);
// The same answer from reading every record of every table, as the index must give it.
const elf32_symbol* ksyms_nearest_by_reading(vaddr_t address, int flags, const ksyms_table** table);

// The table of that name, or the first one for a null name.
ksyms_table* ksyms_get_mod(const char* name);

// Calls `callback` for each kept symbol of the tables so named, until it returns non-zero for a table.
using ksyms_callback = int(const char* name, int index, vaddr_t value, uint32_t size, int info, void* opaque);
int ksyms_mod_foreach(const char* mod, ksyms_callback* callback, void* opaque);

// Prints the names that contain the pattern; with mode 'F', each with a mark of its type.
int ksyms_sift(const char* mod, const char* pattern, int mode, print_function print);
