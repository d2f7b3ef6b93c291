#include "kern/debugger/ksyms.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

constexpr uint8_t info(unsigned binding, unsigned type) { return binding << 4 | type; }

// A module's tables as a loader would leave them: unsorted, with records that are not kept.
char module_strings[] = "\0mod_beta\0mod_alpha\0mod_local\0mod.c\0mod_undefined";
enum : uint32_t { BETA = 1, ALPHA = 10, LOCAL = 20, FILE_NAME = 30, UNDEFINED = 36 };

elf32_symbol module_symbols[] = {
    {},
    {BETA, 0xc1000010, 16, info(STB_GLOBAL, STT_FUNC), 0, 1},
    {FILE_NAME, 0, 0, info(STB_LOCAL, STT_FILE), 0, SHN_ABS},
    {LOCAL, 0xc1000020, 8, info(STB_LOCAL, STT_FUNC), 0, 1},
    {UNDEFINED, 0, 0, info(STB_GLOBAL, STT_NOTYPE), 0, SHN_UNDEF},
    {ALPHA, 0xc1000000, 16, info(STB_GLOBAL, STT_OBJECT), 0, 2},
};

// Functions of a table in the order the build leaves the kernel's: locals, then weak symbols from
// `weak_from`, then one global, each run sorted by name. Function i has the value LINKED_BASE + 16 i;
// `sorted` lists them in the order the table must end: the global first, the locals and weak symbols
// interleaving.
constexpr vaddr_t LINKED_BASE = 0xc2000000;
constexpr size_t LINKED_COUNT = 7, LINKED_GLOBAL = LINKED_COUNT - 1;

struct linked_table {
    const char* names[LINKED_COUNT];
    size_t weak_from;
    uint8_t sorted[LINKED_COUNT];
};

constexpr linked_table linked_tables[] = {
    {{"a_local", "c_local", "e_local", "b_weak", "d_weak", "f_weak", "a_global"}, 3, {6, 0, 3, 1, 4, 2, 5}},
    // Two weak symbols below every local, and one that shares a local's name: the local stays first.
    {{"b_local", "d_same", "a_weak", "b_alpha", "d_same", "z_weak", "m_global"}, 2, {6, 2, 3, 0, 1, 4, 5}},
};

constexpr vaddr_t linked_value(size_t index) { return LINKED_BASE + 16 * index; }

struct names_in_order {
    int count;
    char names[8][16];
    vaddr_t values[8];
};

int note_name(const char* name, int index, vaddr_t value, uint32_t, int, void* opaque)
{
    auto* seen = static_cast<names_in_order*>(opaque);
    if (index < 8) {
        strlcpy(seen->names[index], name, sizeof(seen->names[index]));
        seen->values[index] = value;
    }
    seen->count++;
    return 0;
}

struct walk {
    int count;
    char first[16];
};

int visit(const char* name, int index, vaddr_t, uint32_t, int, void* opaque)
{
    auto* seen = static_cast<walk*>(opaque);
    if (index == 0)
        strlcpy(seen->first, name, sizeof(seen->first));
    seen->count++;
    return 0;
}

// Checks that each record follows the one before it: globals first, each class in strcmp()'s order.
struct order_check {
    const char* previous;
    bool previous_global;
    int globals, misplaced;
};

int check_order(const char* name, int, vaddr_t, uint32_t, int info, void* opaque)
{
    auto* check = static_cast<order_check*>(opaque);
    const bool global = elf32_symbol{.info = uint8_t(info)}.binding() == STB_GLOBAL;
    if (check->previous) {
        const bool after_the_others = global && !check->previous_global;
        const bool same_class = global == check->previous_global;
        check->misplaced += after_the_others || (same_class && strcmp(check->previous, name) > 0);
    }
    check->previous = name;
    check->previous_global = global;
    check->globals += global;
    return 0;
}

} // namespace

KERNEL_TEST(a_module_table_is_kept_sorted_found_and_removed)
{
    const size_t symbols_before = ksyms_symsz, strings_before = ksyms_strsz;
    ksyms_modload("testmod", module_symbols, sizeof(module_symbols), module_strings, sizeof(module_strings));

    // Three records are kept; their names now count from the start of the image's string section.
    CHECK_EQ(ksyms_symsz, symbols_before + 3 * sizeof(elf32_symbol));
    CHECK_EQ(ksyms_strsz, strings_before + sizeof(module_strings));
    const ksyms_table* table = ksyms_get_mod("testmod");
    CHECK(table && table->string_base == strings_before && table->globals == 2);
    CHECK_EQ(module_symbols[0].shndx, KSYMS_SECTION_ALL);

    unsigned long value;
    CHECK(ksyms_getval(nullptr, "mod_alpha", &value, KSYMS_EXTERN) == 0 && value == 0xc1000000);
    CHECK_EQ(ksyms_getval("testmod", "mod_local", &value, KSYMS_EXTERN), ENOENT);
    CHECK(ksyms_getval("testmod", "mod_local", &value, KSYMS_ANY) == 0 && value == 0xc1000020);
    CHECK_EQ(ksyms_getval(KSYMS_KERNEL_TABLE, "mod_alpha", &value, KSYMS_ANY), ENOENT);
    CHECK_EQ(ksyms_getval(nullptr, "mod.c", &value, KSYMS_ANY), ENOENT);
    CHECK_EQ(ksyms_getval(nullptr, "mod_undefined", &value, KSYMS_ANY), ENOENT);
    // The kernel's own table still answers, by binary search among its globals.
    CHECK(ksyms_getval(KSYMS_KERNEL_TABLE, "ksyms_modload", &value, KSYMS_EXTERN) == 0 &&
          value == reinterpret_cast<unsigned long>(&ksyms_modload));

    const char *mod, *name;
    CHECK(ksyms_getname(&mod, &name, 0xc1000014, KSYMS_PROC) == 0 && strcmp(mod, "testmod") == 0 &&
          strcmp(name, "mod_beta") == 0);
    CHECK_EQ(ksyms_getname(&mod, &name, 0xc1000014, KSYMS_PROC | KSYMS_EXACT), ENOENT);
    CHECK(ksyms_getname(&mod, &name, 0xc100000f, KSYMS_ANY) == 0 && strcmp(name, "mod_alpha") == 0);
    // A table answers only between its lowest and highest values.
    CHECK(ksyms_getname(&mod, &name, 0xc1000020, KSYMS_ANY) == 0 && strcmp(name, "mod_local") == 0);
    CHECK(ksyms_getname(&mod, &name, 0xc1000024, KSYMS_ANY) != 0 || strcmp(mod, "testmod") != 0);

    walk seen = {};
    CHECK_EQ(ksyms_mod_foreach("testmod", visit, &seen), 0);
    CHECK(seen.count == 3 && strcmp(seen.first, "mod_alpha") == 0);

    ksyms_modunload("testmod");
    CHECK(ksyms_symsz == symbols_before && ksyms_strsz == strings_before);
    CHECK_EQ(ksyms_getval(nullptr, "mod_alpha", &value, KSYMS_ANY), ENOENT);
    CHECK(ksyms_get_mod("testmod") == nullptr);
    CHECK(ksyms_getname(&mod, &name, 0xc1000014, KSYMS_PROC) != 0 || strcmp(mod, "testmod") != 0);
}

// The boot turned the kernel's table, thousands of records, and merged its locals with its weak symbols. What
// it kept, and the range it holds, is what a compaction of every record finds.
KERNEL_TEST(the_kernels_table_is_in_order_after_the_boot)
{
    order_check check = {};
    CHECK_EQ(ksyms_mod_foreach(KSYMS_KERNEL_TABLE, check_order, &check), 0);
    const ksyms_table* table = ksyms_get_mod(KSYMS_KERNEL_TABLE);
    CHECK(table && table->count() > 1000 && unsigned(check.globals) == table->globals);
    CHECK_EQ(check.misplaced, 0);

    vaddr_t lowest = ~vaddr_t{0}, highest = 0;
    int unwanted = 0;
    for (size_t i = 0; i < table->count(); i++) {
        const elf32_symbol& symbol = table->symbols[i];
        const char* name = table->name_of(symbol);
        const bool absolute_marker = strcmp(name, "*ABS*") == 0;
        unwanted += symbol.name == 0 || symbol.type() == STT_FILE || strcmp(name, "gcc2_compiled.") == 0 ||
                    (symbol.type() == STT_NOTYPE && absolute_marker && symbol.value == 0) ||
                    (symbol.shndx != SHN_ABS && symbol.shndx != KSYMS_SECTION_ALL);
        if (symbol.type() != STT_NOTYPE && !absolute_marker) {
            lowest = min(lowest, vaddr_t(symbol.value));
            highest = max(highest, vaddr_t(symbol.value));
        }
    }
    CHECK_EQ(unwanted, 0);
    CHECK(lowest == table->lowest && highest == table->highest);
}

// Each table in the build's order, merged in place and, with scratch memory lent as the boot lends it,
// through that.
KERNEL_TEST(a_table_in_the_builds_order_ends_as_a_sorted_one)
{
    static elf32_symbol symbols[LINKED_COUNT + 1], spare[LINKED_COUNT + 1];
    static char strings[80];
    for (const linked_table& table : linked_tables) {
        for (const bool lent : {false, true}) {
            symbols[0] = {};
            size_t used = 1;
            strings[0] = '\0';
            for (size_t i = 0; i < LINKED_COUNT; i++) {
                const unsigned binding = i == LINKED_GLOBAL     ? STB_GLOBAL
                                         : i >= table.weak_from ? STB_WEAK
                                                                : STB_LOCAL;
                symbols[i + 1] = {used, linked_value(i), 4, info(binding, STT_FUNC), 0, 1};
                used += strlcpy(strings + used, table.names[i], sizeof(strings) - used) + 1;
            }
            if (lent)
                ksyms_lend_boot_scratch(spare, sizeof(spare));
            ksyms_modload("linkedmod", symbols, sizeof(symbols), strings, used);
            names_in_order seen = {};
            CHECK_EQ(ksyms_mod_foreach("linkedmod", note_name, &seen), 0);
            CHECK_EQ(seen.count, int(LINKED_COUNT));
            for (size_t i = 0; i < LINKED_COUNT; i++)
                CHECK_EQ(seen.values[i], linked_value(table.sorted[i]));
            unsigned long value;
            CHECK(ksyms_getval("linkedmod", table.names[LINKED_GLOBAL], &value, KSYMS_EXTERN) == 0 &&
                  value == linked_value(LINKED_GLOBAL));
            // A weak symbol is not among the globals, but is found.
            const size_t weak = table.weak_from;
            CHECK_EQ(ksyms_getval("linkedmod", table.names[weak], &value, KSYMS_EXTERN), ENOENT);
            CHECK(ksyms_getval("linkedmod", table.names[weak], &value, KSYMS_ANY) == 0 &&
                  value == linked_value(weak));
            ksyms_modunload("linkedmod");
        }
    }
}

// Globals whose names share long starts, differ deep in a word, at each of its bytes or in a byte above 0x7f,
// are prefixes of each other, or end at the very end of the strings. In the first and last tables they are in
// order, as the build leaves them; in the second one pair is not, which must be found and mended.
KERNEL_TEST(names_are_ordered_as_strcmp_orders_them)
{
    static constexpr const char* orders[][6] = {
        {"uvm_page", "uvm_page_free", "uvm_pagefree", "uvm_pag\xe9", "uvm_pag\xe9s", "z"},
        {"sysctl_create", "sysctl_createv", "sysctl_creatf", "sysctl_crea", "sysctl_d", "sysctl_d1"},
        {"a", "aa", "ab", "abcd", "abce", "b"},
    };
    for (const auto& order : orders) {
        char strings[128] = {};
        elf32_symbol symbols[countof(order) + 1] = {};
        size_t used = 1;
        for (size_t i = 0; i < countof(order); i++) {
            symbols[i + 1] = {uint32_t(used), 0xc3000000 + uint32_t(i), 4, info(STB_GLOBAL, STT_FUNC), 0, 1};
            used += strlcpy(strings + used, order[i], sizeof(strings) - used) + 1;
        }
        ksyms_modload("ordermod", symbols, sizeof(symbols), strings, used);
        names_in_order seen = {};
        CHECK_EQ(ksyms_mod_foreach("ordermod", note_name, &seen), 0);
        CHECK_EQ(seen.count, int(countof(order)));
        for (int i = 1; i < seen.count; i++)
            CHECK(strcmp(seen.names[i - 1], seen.names[i]) < 0);
        // Each is found by the binary search among the globals.
        for (size_t i = 0; i < countof(order); i++) {
            unsigned long value;
            CHECK(ksyms_getval("ordermod", order[i], &value, KSYMS_EXTERN) == 0 && value == 0xc3000000 + i);
        }
        ksyms_modunload("ordermod");
    }
}

namespace {

constexpr int ADDRESS_FLAGS[] = {KSYMS_EXTERN, KSYMS_PROC, KSYMS_ANY, KSYMS_CLOSEST | KSYMS_EXACT,
                                 KSYMS_PROC | KSYMS_EXACT};

// Whether the indexed lookup and the reading of every record name the same record of the same table.
int mismatches_at(vaddr_t address)
{
    int mismatches = 0;
    for (int flags : ADDRESS_FLAGS) {
        const ksyms_table *indexed_in = nullptr, *read_in = nullptr;
        const elf32_symbol* indexed = ksyms_nearest(address, flags, &indexed_in);
        const elf32_symbol* read = ksyms_nearest_by_reading(address, flags, &read_in);
        mismatches += indexed != read || (read && indexed_in != read_in);
    }
    return mismatches;
}

} // namespace

// Aliases of one value (a global and a local, two locals), a record without a type or with the value 0, an
// object between functions and a type that only KSYMS_ANY counts: every byte of the table's range and
// around it, and words of the kernel's text and a spread over its whole table.
KERNEL_TEST(the_lookup_by_address_answers_as_reading_every_record_does)
{
    static char strings[] = "\0z_alias\0a_global\0c_two\0b_two\0untyped\0an_object\0zero\0the_section\0last";
    enum : uint32_t {
        Z_ALIAS = 1,
        A_GLOBAL = 9,
        C_TWO = 18,
        B_TWO = 24,
        UNTYPED = 30,
        OBJECT = 38,
        ZERO = 48,
        SECTION = 53,
        LAST = 65
    };
    constexpr vaddr_t BASE = 0xc4000000;
    static elf32_symbol symbols[] = {
        {},
        {Z_ALIAS, BASE + 0x10, 8, info(STB_LOCAL, STT_FUNC), 0, 1},
        {A_GLOBAL, BASE + 0x10, 8, info(STB_GLOBAL, STT_FUNC), 0, 1},
        {C_TWO, BASE + 0x20, 4, info(STB_LOCAL, STT_OBJECT), 0, 2},
        {B_TWO, BASE + 0x20, 4, info(STB_LOCAL, STT_OBJECT), 0, 2},
        {UNTYPED, BASE + 0x28, 0, info(STB_LOCAL, STT_NOTYPE), 0, 1},
        {OBJECT, BASE + 0x30, 4, info(STB_GLOBAL, STT_OBJECT), 0, 2},
        {ZERO, 0, 4, info(STB_LOCAL, STT_FUNC), 0, 1},
        {SECTION, BASE + 0x40, 4, info(STB_LOCAL, STT_SECTION), 0, 3},
        {LAST, BASE + 0x50, 4, info(STB_LOCAL, STT_FUNC), 0, 1},
    };
    ksyms_modload("addressmod", symbols, sizeof(symbols), strings, sizeof(strings));
    const char *mod, *name;
    CHECK(ksyms_getname(&mod, &name, BASE + 0x14, KSYMS_PROC) == 0 && strcmp(name, "a_global") == 0);
    CHECK(ksyms_getname(&mod, &name, BASE + 0x2c, KSYMS_EXTERN) == 0 && strcmp(name, "b_two") == 0);
    CHECK(ksyms_getname(&mod, &name, BASE + 0x3c, KSYMS_PROC) == 0 && strcmp(name, "a_global") == 0);
    CHECK(ksyms_getname(&mod, &name, BASE + 0x44, KSYMS_EXTERN) == 0 && strcmp(name, "an_object") == 0);
    CHECK(ksyms_getname(&mod, &name, BASE + 0x44, KSYMS_ANY) == 0 && strcmp(name, "the_section") == 0);
    int mismatches = 0;
    for (vaddr_t address = BASE - 0x10; address < BASE + 0x60; address++)
        mismatches += mismatches_at(address);
    ksyms_modunload("addressmod");

    // The kernel's text, a word at a time around this function, and its whole table in steps.
    const ksyms_table* kernel = ksyms_get_mod(KSYMS_KERNEL_TABLE);
    CHECK(kernel != nullptr);
    const auto here = reinterpret_cast<vaddr_t>(&mismatches_at) & ~vaddr_t{3};
    for (vaddr_t address = here - 512; address < here + 512; address += 4)
        mismatches += mismatches_at(address);
    constexpr int STEPS = 256;
    const vaddr_t step = (kernel->highest - kernel->lowest) / STEPS + 1;
    for (vaddr_t address = kernel->lowest - 1; address <= kernel->highest + step; address += step)
        mismatches += mismatches_at(address);
    CHECK_EQ(mismatches, 0);
    // The index answered, not the reading it falls back on.
    CHECK(kernel->by_address_count > 1000);
}
