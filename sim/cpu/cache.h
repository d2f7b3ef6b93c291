// The processor's caches, all direct-mapped.
//
// Normally loads and stores bypass them and memory is always up to date; only the R3000's isolated accesses
// use the arrays. With `stale_lines` every cached access goes through them, so software that forgets a flush
// around DMA, new code or a virtual alias sees old data, as it would on the real machine.
#pragma once

#include "core/bus.h"

#include <optional>
#include <vector>

namespace decsim {

struct cache_sizes {
    uint32_t instruction, data, secondary;
};

class caches {
public:
    static constexpr uint32_t mips3_primary_line = 16, secondary_line = 32;

    caches(system_bus& bus, bool mips3, cache_sizes sizes);

    void invalidate_all();

    // Cached accesses to RAM.
    uint32_t fetch(uint32_t virtual_address, uint32_t physical);
    uint64_t load(uint32_t virtual_address, uint32_t physical, unsigned size);
    void store(uint32_t virtual_address, uint32_t physical, unsigned size, uint64_t value);

    // What the processor would load, without disturbing any line.
    uint8_t peek(uint32_t virtual_address, uint32_t physical);

    // The R3000 with its data cache (or, swapped, its instruction cache) cut off from memory.
    uint32_t load_isolated(bool swapped, uint32_t physical, unsigned size);
    void store_isolated(bool swapped, uint32_t physical, unsigned size, uint32_t value);

    // The R4000's `cache` instruction; `code` is its rt field.
    void operate(unsigned code, uint32_t virtual_address, uint32_t physical);

private:
    struct line {
        uint32_t address = 0; // physical
        bool valid = false, dirty = false;
        uint8_t bytes[secondary_line] = {};
    };
    struct array {
        array(uint32_t size, uint32_t line_size) : line_size(line_size), lines(size / line_size) {}

        line& at(uint32_t index_address) { return lines[index_address / line_size & (lines.size() - 1)]; }
        bool holds(const line& l, uint32_t physical) const
        {
            return l.valid && l.address == (physical & -line_size);
        }
        uint32_t size() const { return lines.size() * line_size; }

        uint32_t line_size;
        std::vector<line> lines;
    };

    bool has_secondary() const { return !secondary_.lines.empty(); }
    uint32_t index_address(uint32_t virtual_address, uint32_t physical) const
    {
        return mips3_ ? virtual_address : physical;
    }
    line& fill(array& primary, uint32_t virtual_address, uint32_t physical);
    line& fill_secondary(uint32_t physical);
    void write_back(array& cache, line& l);
    void recall(array& primary, uint32_t physical, uint32_t length, bool keep_data);
    void evict_secondary(line& l, bool keep_data);

    system_bus& bus_;
    bool mips3_;
    array instruction_, data_, secondary_;
};

} // namespace decsim
