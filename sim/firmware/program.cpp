/*
 * Reads an ELF executable: its segments to load and its symbols. The constructor does all the
 * parsing, and its reads go through extent(), so an offset past the end of the file throws instead
 * of reaching outside the mapping. Segment contents are views into that mapping and last as long
 * as the object. Symbols go into two maps, one for each direction of lookup, while symbol_image()
 * returns to the file to pack both tables for the kernel.
 */
#include "firmware/program.h"

#include "core/error.h"

#include <algorithm>
#include <cstring>
#include <cxxabi.h>

namespace decsim {

// A C++ function's name without its parameters.
static std::string plain_name(const std::string& symbol)
{
    char* demangled =
        symbol.starts_with("_Z") ? abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, nullptr) : nullptr;
    if (!demangled)
        return symbol;
    std::string name = demangled;
    std::free(demangled);
    constexpr std::string_view anonymous = "(anonymous namespace)::";
    // Goes first, since the cut at the first parenthesis would otherwise turn a::(anonymous
    // namespace)::f(int) into a:: instead of a::f.
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
        name.erase(at, anonymous.size());
    return name.substr(0, name.find('('));
}

std::span<const uint8_t> program::extent(uint64_t offset, uint64_t size) const
{
    // In 64 bits the sum of two 32-bit file fields cannot wrap past the check.
    if (offset + size > file_.bytes().size())
        throw user_error(path_ + ": not a complete ELF file");
    return file_.bytes().subspan(offset, size);
}

template <typename T>
T program::record(uint64_t offset) const
{
    T value;
    std::memcpy(&value, extent(offset, sizeof value).data(), sizeof value);
    return value;
}

program::program(const std::string& path)
    : path_(path), file_(path, mapped_file::private_copy), header_(record<Elf32_Ehdr>(0))
{
    const unsigned char* id = header_.e_ident;
    if (std::memcmp(id, ELFMAG, SELFMAG) != 0 || id[EI_CLASS] != ELFCLASS32 || id[EI_DATA] != ELFDATA2LSB ||
        header_.e_machine != EM_MIPS || header_.e_type != ET_EXEC)
        throw user_error(path + ": not a little-endian 32-bit MIPS executable");

    for (uint64_t n = 0; n < header_.e_phnum; n++) {
        const auto p = record<Elf32_Phdr>(header_.e_phoff + n * header_.e_phentsize);
        // The file part is cut to the memory size, as the loader writes it over a fill of that
        // size and counts only that size toward the kernel's end.
        if (p.p_type == PT_LOAD && p.p_memsz)
            segments_.push_back({p.p_vaddr, extent(p.p_offset, std::min(p.p_filesz, p.p_memsz)), p.p_memsz});
    }
    if (segments_.empty())
        throw user_error(path + ": nothing to load");
    read_symbols();
}

void program::read_symbols()
{
    const auto section = [&](uint64_t n) {
        return record<Elf32_Shdr>(header_.e_shoff + n * header_.e_shentsize);
    };
    for (unsigned n = 0; n < header_.e_shnum && !symbol_section_.sh_size; n++) {
        if (section(n).sh_type == SHT_SYMTAB) {
            symbol_section_ = section(n);
            string_section_ = section(symbol_section_.sh_link);
        }
    }
    // Without a symbol table both sections stay zero, so strings is empty and the loop below does
    // nothing.
    const auto strings = extent(string_section_.sh_offset, string_section_.sh_size);
    for (uint64_t at = 0; at + sizeof(Elf32_Sym) <= symbol_section_.sh_size; at += sizeof(Elf32_Sym)) {
        const auto symbol = record<Elf32_Sym>(symbol_section_.sh_offset + at);
        const unsigned type = ELF32_ST_TYPE(symbol.st_info);
        // Leaves objects, functions and untyped symbols; section and file names have higher types.
        if (symbol.st_name == 0 || symbol.st_name >= strings.size() || type > STT_FUNC ||
            symbol.st_shndx == SHN_UNDEF)
            continue;
        const auto text = strings.subspan(symbol.st_name);
        const std::string name = plain_name({text.begin(), std::ranges::find(text, 0)});
        // Overloads share a plain name; the first one listed keeps it.
        addresses_.try_emplace(name, symbol.st_value);
        // A typed symbol replaces whatever name its address has, an untyped one only fills a gap.
        // An untyped absolute value stays out of names_, as it need not be an address.
        if (type != STT_NOTYPE)
            names_[symbol.st_value] = name;
        else if (symbol.st_shndx != SHN_ABS)
            names_.try_emplace(symbol.st_value, name);
    }
}

std::vector<uint8_t> program::symbol_image() const
{
    if (!symbol_section_.sh_size)
        return {};
    enum { null_index, symbol_index, string_index, section_count };
    struct {
        Elf32_Ehdr header;
        Elf32_Shdr sections[section_count];
    } front = {header_, {{}, symbol_section_, string_section_}};
    front.header.e_phoff = front.header.e_phnum = front.header.e_shstrndx = 0;
    front.header.e_shoff = sizeof front.header;
    front.header.e_shentsize = sizeof(Elf32_Shdr);
    front.header.e_shnum = section_count;
    front.sections[symbol_index].sh_link = string_index;

    std::vector<uint8_t> image(sizeof front);
    for (Elf32_Shdr& section : std::span(front.sections).subspan(symbol_index)) {
        // Read at the section's old offset before sh_offset is changed to the new one. The tables
        // follow the 172 bytes of headers, which are copied in last, once their offsets are known.
        const auto contents = extent(section.sh_offset, section.sh_size);
        section.sh_name = 0;
        section.sh_offset = image.size();
        image.insert(image.end(), contents.begin(), contents.end());
    }
    std::memcpy(image.data(), &front, sizeof front);
    return image;
}

std::optional<uint32_t> program::address_of(const std::string& name) const
{
    const auto found = addresses_.find(name);
    return found == addresses_.end() ? std::nullopt : std::optional(found->second);
}

const std::pair<const uint32_t, std::string>* program::symbol_before(uint32_t address) const
{
    const auto after = names_.upper_bound(address);
    // An address below a segment wraps to a large difference and fails the same comparison.
    // Without this test an address past the image would get the last symbol's name.
    const bool inside =
        std::ranges::any_of(segments_, [&](const segment& s) { return address - s.address < s.memory_size; });
    return inside && after != names_.begin() ? &*std::prev(after) : nullptr;
}

std::string program::function_at(uint32_t address) const
{
    const auto* symbol = symbol_before(address);
    return symbol ? symbol->second : "";
}

std::string program::describe(uint32_t address) const
{
    const auto* symbol = symbol_before(address);
    if (!symbol)
        return format("%08x", address);
    return format("%08x %s+0x%x", address, symbol->second.c_str(), address - symbol->first);
}

} // namespace decsim
