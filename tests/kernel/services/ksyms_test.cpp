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
