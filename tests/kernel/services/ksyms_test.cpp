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

// As the build leaves the kernel's: locals, then weak symbols, then globals, each run sorted by name, the
// first two interleaving.
char linked_strings[] = "\0a_local\0c_local\0e_local\0b_weak\0d_weak\0f_weak\0a_global\0b_global";
enum : uint32_t {
    A_LOCAL = 1,
    C_LOCAL = 9,
    E_LOCAL = 17,
    B_WEAK = 25,
    D_WEAK = 32,
    F_WEAK = 39,
    A_GLOBAL = 46,
    B_GLOBAL = 55
};

elf32_symbol linked_symbols[] = {
    {},
    {A_LOCAL, 0xc2000000, 4, info(STB_LOCAL, STT_FUNC), 0, 1},
    {C_LOCAL, 0xc2000010, 4, info(STB_LOCAL, STT_FUNC), 0, 1},
    {E_LOCAL, 0xc2000020, 4, info(STB_LOCAL, STT_FUNC), 0, 1},
    {B_WEAK, 0xc2000030, 4, info(STB_WEAK, STT_FUNC), 0, 1},
    {D_WEAK, 0xc2000040, 4, info(STB_WEAK, STT_FUNC), 0, 1},
    {F_WEAK, 0xc2000050, 4, info(STB_WEAK, STT_FUNC), 0, 1},
    {A_GLOBAL, 0xc2000060, 4, info(STB_GLOBAL, STT_FUNC), 0, 1},
    {B_GLOBAL, 0xc2000070, 4, info(STB_GLOBAL, STT_FUNC), 0, 1},
};

struct names_in_order {
    int count;
    char names[8][16];
};

int note_name(const char* name, int index, vaddr_t, uint32_t, int, void* opaque)
{
    auto* seen = static_cast<names_in_order*>(opaque);
    if (index < 8)
        strlcpy(seen->names[index], name, sizeof(seen->names[index]));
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
    const bool global = info >> 4 == STB_GLOBAL;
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

// The boot turned the kernel's table, thousands of records, and merged its locals with its weak symbols.
KERNEL_TEST(the_kernels_table_is_in_order_after_the_boot)
{
    order_check check = {};
    CHECK_EQ(ksyms_mod_foreach(KSYMS_KERNEL_TABLE, check_order, &check), 0);
    const ksyms_table* table = ksyms_get_mod(KSYMS_KERNEL_TABLE);
    CHECK(table && table->count() > 1000 && unsigned(check.globals) == table->globals);
    CHECK_EQ(check.misplaced, 0);
}

KERNEL_TEST(a_table_in_the_builds_order_ends_as_a_sorted_one)
{
    ksyms_modload("linkedmod", linked_symbols, sizeof(linked_symbols), linked_strings,
                  sizeof(linked_strings));
    names_in_order seen = {};
    CHECK_EQ(ksyms_mod_foreach("linkedmod", note_name, &seen), 0);
    static constexpr const char* expected[] = {"a_global", "b_global", "a_local", "b_weak",
                                               "c_local",  "d_weak",   "e_local", "f_weak"};
    CHECK_EQ(seen.count, 8);
    for (int i = 0; i < 8; i++)
        CHECK_EQ(strcmp(seen.names[i], expected[i]), 0);
    unsigned long value;
    CHECK(ksyms_getval("linkedmod", "b_global", &value, KSYMS_EXTERN) == 0 && value == 0xc2000070);
    CHECK(ksyms_getval("linkedmod", "d_weak", &value, KSYMS_ANY) == 0 && value == 0xc2000040);
    ksyms_modunload("linkedmod");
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
