// An executable for the machine: little-endian 32-bit MIPS ELF, linked for an unmapped segment.
#pragma once

#include "core/mapped_file.h"

#include <elf.h>
#include <map>
#include <optional>
#include <vector>

namespace decsim {

class program {
public:
    struct segment {
        uint32_t address;
        std::span<const uint8_t> contents;
        uint32_t memory_size;
    };

    explicit program(const std::string& path); // throws user_error

    const std::string& path() const { return path_; }
    uint32_t entry() const { return header_.e_entry; }
    const std::vector<segment>& segments() const { return segments_; }

    // A small ELF file with nothing but the symbol and string tables; empty if there are none.
    std::vector<uint8_t> symbol_image() const;

    std::optional<uint32_t> address_of(const std::string& name) const;
    std::string function_at(uint32_t address) const; // empty if unknown
    std::string describe(uint32_t address) const;    // "80031234 main+0x24"

private:
    std::span<const uint8_t> extent(uint64_t offset, uint64_t size) const;
    template <typename T>
    T record(uint64_t offset) const;
    void read_symbols();
    const std::pair<const uint32_t, std::string>* symbol_before(uint32_t address) const;

    std::string path_;
    mapped_file file_;
    Elf32_Ehdr header_;
    std::vector<segment> segments_;
    Elf32_Shdr symbol_section_ = {}, string_section_ = {};
    std::map<uint32_t, std::string> names_;
    std::map<std::string, uint32_t> addresses_;
};

} // namespace decsim
