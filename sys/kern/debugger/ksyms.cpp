#include "kern/debugger/ksyms.h"

#include "abi/elf.h"
#include "lib/string.h"

#include <span>

ksyms_table kernel_symtab;

static std::span<elf32_symbol> all_symbols() { return {kernel_symtab.symbols, kernel_symtab.count}; }
static const char* name_of(const elf32_symbol& symbol) { return kernel_symtab.strings + symbol.name; }
static bool is_global(const elf32_symbol& symbol) { return symbol.binding() == STB_GLOBAL; }
static bool is_our_table(const char* name) { return !name || strcmp(name, KSYMS_KERNEL_TABLE) == 0; }

bool ksyms_available() { return kernel_symtab.symbols != nullptr; }

int ksyms_compare(const void* a, const void* b)
{
    const auto &first = *static_cast<const elf32_symbol*>(a), &second = *static_cast<const elf32_symbol*>(b);
    if (is_global(first) != is_global(second))
        return is_global(first) ? -1 : 1;
    return strcmp(name_of(first), name_of(second));
}

static bool worth_keeping(const elf32_symbol& symbol)
{
    if (symbol.name == 0 || symbol.name >= kernel_symtab.strings_size || symbol.shndx == SHN_UNDEF)
        return false;
    if (symbol.type() != STT_NOTYPE)
        return symbol.type() != STT_FILE;
    const char* name = name_of(symbol);
    return !(strcmp(name, "*ABS*") == 0 && symbol.value == 0) && strcmp(name, "gcc2_compiled.") != 0;
}

static void addsymtab(const elf32_header* header, std::span<elf32_symbol> symbols, std::span<char> strings)
{
    constexpr size_t KSYMS_MAX_ID = 98304;
    if (symbols.size() >= KSYMS_MAX_ID) {
        printf("kern_ksyms: ERROR %d > %d, increase KSYMS_MAX_ID\n", symbols.size(), KSYMS_MAX_ID);
        symbols = symbols.first(KSYMS_MAX_ID - 1);
    }
    strings.back() = '\0';

    ksyms_table& table = kernel_symtab;
    table = {header, symbols.data(), 0, strings.data(), strings.size(), UINT32_MAX, 0};
    for (const elf32_symbol& symbol : symbols) {
        if (!worth_keeping(symbol))
            continue;
        if (symbol.type() != STT_NOTYPE) {
            table.lowest = min(table.lowest, symbol.value);
            table.highest = max(table.highest, symbol.value);
        }
        table.symbols[table.count++] = symbol;
    }
}

void ksyms_addsyms_elf(int size, void* start, void*)
{
    if (size <= 0)
        return printf("[ Kernel symbol table missing! ]\n");
    if (reinterpret_cast<vaddr_t>(start) % alignof(elf32_header) != 0)
        return printf("[ Kernel symbol table has bad start address %p ]\n", start);

    auto* const image = static_cast<char*>(start);
    const auto* header = static_cast<const elf32_header*>(start);
    auto lies_within = [size](uint32_t offset, uint64_t length) {
        return offset != 0 && offset + length <= unsigned(size);
    };
    if (unsigned(size) < sizeof(*header) || memcmp(header->magic, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0 ||
        header->class_code != ELFCLASS32 || header->version > ELF_VERSION ||
        header->shoff % sizeof(uint32_t) ||
        !lies_within(header->shoff, header->shnum * sizeof(elf32_section_header)))
        return printf("[ Kernel symbol table invalid! ]\n");

    const std::span sections(reinterpret_cast<const elf32_section_header*>(image + header->shoff),
                             header->shnum);
    for (const elf32_section_header& symtab : sections) {
        if (symtab.type != SHT_SYMTAB || symtab.link >= sections.size() ||
            symtab.offset % alignof(elf32_symbol))
            continue;
        const elf32_section_header& strtab = sections[symtab.link];
        if (lies_within(symtab.offset, symtab.size) && lies_within(strtab.offset, strtab.size) &&
            strtab.size > 0)
            return addsymtab(
                header,
                {reinterpret_cast<elf32_symbol*>(image + symtab.offset), symtab.size / sizeof(elf32_symbol)},
                {image + strtab.offset, strtab.size});
    }
}

const elf32_symbol* ksyms_find(const char* name, int type)
{
    const elf32_symbol* local = nullptr;
    for (const elf32_symbol& symbol : all_symbols()) {
        if (strcmp(name_of(symbol), name) != 0)
            continue;
        if (is_global(symbol))
            return &symbol;
        if (!local && type != KSYMS_EXTERN)
            local = &symbol;
    }
    return local;
}

int ksyms_getval(const char* table, const char* name, unsigned long* value, int type)
{
    const elf32_symbol* symbol = is_our_table(table) ? ksyms_find(name, type) : nullptr;
    if (!symbol)
        return ENOENT;
    *value = symbol->value;
    return 0;
}

static bool type_wanted(unsigned type, int flags)
{
    if (flags & KSYMS_PROC)
        return type == STT_FUNC;
    return flags & KSYMS_ANY ? type != STT_NOTYPE : type == STT_FUNC || type == STT_OBJECT;
}

const char* ksyms_getname(vaddr_t address, int flags, vaddr_t* value)
{
    if (address < kernel_symtab.lowest || address > kernel_symtab.highest)
        return nullptr;
    const elf32_symbol* best = nullptr;
    for (const elf32_symbol& symbol : all_symbols()) {
        if (symbol.value > address || symbol.value == 0 || (best && symbol.value < best->value))
            continue;
        if (type_wanted(symbol.type(), flags) &&
            (!best || symbol.value > best->value || ksyms_compare(&symbol, best) < 0))
            best = &symbol;
    }
    if (!best || ((flags & KSYMS_EXACT) && best->value != address))
        return nullptr;
    *value = best->value;
    return name_of(*best);
}

void ksyms_sift(const char* table, const char* pattern, bool with_types, print_function print)
{
    static constexpr char marks[] = {' ', '+', '*', '&', '/'}; // by type
    for (const elf32_symbol& symbol : all_symbols()) {
        if (!is_our_table(table) || !strstr(name_of(symbol), pattern))
            continue;
        if (with_types)
            print("%s%c ", name_of(symbol), symbol.type() < countof(marks) ? marks[symbol.type()] : ' ');
        else
            print("%s ", name_of(symbol));
    }
}
