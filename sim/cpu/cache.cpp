/*
 * Moves data between RAM, an optional secondary cache and the two primary ones. An access first
 * brings its line in through fill(), which takes it from the secondary if there is one and from
 * RAM otherwise; dirty data goes the opposite way through write_back(). A primary line that came
 * through a secondary cache stays covered by it, so evict_secondary() empties the primaries over a
 * line before that line goes. The isolated accesses touch the arrays directly, with no fill.
 */
#include "cpu/cache.h"

#include "cpu/cop0.h"

#include <algorithm>
#include <cstring>

namespace decsim {
namespace {

constexpr uint32_t mips1_line = 4;

// The order of both enumerations is the instruction's encoding, and operate() also compares by it:
// secondary caches come last, as do the operations that need a hit.
enum class which_cache { instruction, data, secondary_instruction, secondary_data };
enum class line_operation {
    index_invalidate, // writing a dirty line back
    index_load_tag,
    index_store_tag,
    create_dirty,
    hit_invalidate,
    hit_write_back_invalidate,
    hit_write_back,
    hit_set_virtual,
};

} // namespace

// at() masks the line index, so the number of lines must be a power of two. A secondary size of 0
// leaves no lines, which is what has_secondary() tests.
caches::caches(system_bus& bus, bool mips3, cache_sizes sizes)
    : bus_(bus), mips3_(mips3), instruction_(sizes.instruction, mips3 ? mips3_primary_line : mips1_line),
      data_(sizes.data, mips3 ? mips3_primary_line : mips1_line), secondary_(sizes.secondary, secondary_line)
{}

// Dirty data is dropped here and does not reach RAM.
void caches::invalidate_all()
{
    for (array* cache : {&instruction_, &data_, &secondary_})
        std::ranges::fill(cache->lines, line{});
}

void caches::write_back(array& cache, line& l)
{
    if (!l.valid || !l.dirty)
        return;
    l.dirty = false;
    if (&cache == &secondary_ || !has_secondary()) {
        std::memcpy(bus_.ram() + l.address, l.bytes, cache.line_size);
        return;
    }
    // Whatever a primary cache holds, the secondary holds too.
    line& outer = secondary_.at(l.address);
    // A 16-byte line at 0x1010 lands at offset 16 of the secondary line at 0x1000. RAM stays old
    // until that line is written back in turn.
    std::memcpy(outer.bytes + l.address % secondary_line, l.bytes, cache.line_size);
    outer.dirty = true;
}

// Takes a physical range out of a primary cache, under whichever virtual colour it was loaded.
void caches::recall(array& primary, uint32_t physical, uint32_t length, bool keep_data)
{
    for (uint32_t address = physical; address < physical + length; address += primary.line_size) {
        // Only the page offset of the virtual address is known, so each slot that agrees with it
        // is tried: four of them in a 16 KB cache.
        for (uint32_t index = address & page_offset_mask; index < primary.size(); index += page_size) {
            line& l = primary.at(index);
            if (!primary.holds(l, address))
                continue;
            if (keep_data)
                write_back(primary, l);
            l.valid = false;
        }
    }
}

void caches::evict_secondary(line& l, bool keep_data)
{
    if (!l.valid)
        return;
    recall(instruction_, l.address, secondary_line, false);
    // Dirty primary data has to reach the secondary line before that line is copied to RAM below.
    recall(data_, l.address, secondary_line, keep_data);
    if (keep_data)
        write_back(secondary_, l);
    l.valid = false;
}

caches::line& caches::fill_secondary(uint32_t physical)
{
    line& l = secondary_.at(physical);
    if (!secondary_.holds(l, physical)) {
        evict_secondary(l, true);
        l = {.address = physical & -secondary_line, .valid = true};
        std::memcpy(l.bytes, bus_.ram() + l.address, secondary_line);
    }
    return l;
}

caches::line& caches::fill(array& primary, uint32_t virtual_address, uint32_t physical)
{
    line& l = primary.at(index_address(virtual_address, physical));
    if (primary.holds(l, physical))
        return l;
    write_back(primary, l);
    const uint32_t base = physical & -primary.line_size;
    const uint8_t* source = bus_.ram() + base;
    if (has_secondary()) {
        // The secondary cache notices aliases. They are resolved here, without the coherency exception.
        recall(primary, base, primary.line_size, true);
        // This follows the recall, which may just have put an alias's newer data into the
        // secondary line. An eviction in here can invalidate primary lines, so `l` is set up only
        // afterwards.
        source = fill_secondary(physical).bytes + base % secondary_line;
    }
    l = {.address = base, .valid = true};
    std::memcpy(l.bytes, source, primary.line_size);
    return l;
}

// A dirty line in the data cache is not looked for, so new code shows up here only once it has
// been written back.
uint32_t caches::fetch(uint32_t virtual_address, uint32_t physical)
{
    uint32_t word;
    const line& l = fill(instruction_, virtual_address, physical);
    std::memcpy(&word, l.bytes + (physical - l.address), sizeof word);
    return word;
}

uint64_t caches::load(uint32_t virtual_address, uint32_t physical, unsigned size)
{
    uint64_t value = 0;
    const line& l = fill(data_, virtual_address, physical);
    std::memcpy(&value, l.bytes + (physical - l.address), size);
    return value;
}

void caches::store(uint32_t virtual_address, uint32_t physical, unsigned size, uint64_t value)
{
    line& l = fill(data_, virtual_address, physical);
    std::memcpy(l.bytes + (physical - l.address), &value, size);
    if (mips3_)
        l.dirty = true;
    else
        bus_.write(physical, size, value);
}

uint8_t caches::peek(uint32_t virtual_address, uint32_t physical)
{
    if (const line& l = data_.at(index_address(virtual_address, physical)); data_.holds(l, physical))
        return l.bytes[physical - l.address];
    if (has_secondary())
        if (const line& l = secondary_.at(physical); secondary_.holds(l, physical))
            return l.bytes[physical - l.address];
    return bus_.ram()[physical];
}

uint32_t caches::load_isolated(bool swapped, uint32_t physical, unsigned size)
{
    uint32_t value = 0;
    // The tag and the valid flag are ignored: whatever the slot holds is returned.
    std::memcpy(&value, (swapped ? instruction_ : data_).at(physical).bytes + physical % mips1_line, size);
    return value;
}

void caches::store_isolated(bool swapped, uint32_t physical, unsigned size, uint32_t value)
{
    line& l = (swapped ? instruction_ : data_).at(physical);
    std::memcpy(l.bytes + physical % mips1_line, &value, size);
    l.address = physical & -mips1_line;
    // A whole word makes the line valid; a byte or halfword leaves it invalid, so small isolated
    // stores flush the cache.
    l.valid = size == mips1_line;
}

void caches::operate(unsigned code, uint32_t virtual_address, uint32_t physical)
{
    // The low two bits choose the cache and the rest the operation: code 21 gives 21 % 4 = 1,
    // data, and 21 / 4 = 5, hit_write_back_invalidate.
    const auto which = which_cache(code % 4);
    const auto operation = line_operation(code / 4);
    const bool secondary = which >= which_cache::secondary_instruction;
    if (secondary && !has_secondary())
        return;
    array& cache = secondary ? secondary_ : which == which_cache::data ? data_ : instruction_;
    line& l = cache.at(secondary ? physical : virtual_address);
    if (operation >= line_operation::hit_invalidate && !cache.holds(l, physical))
        return;

    const auto invalidate = [&](bool keep_data) {
        if (secondary)
            return evict_secondary(l, keep_data);
        if (keep_data)
            write_back(cache, l);
        l.valid = false;
    };
    switch (operation) {
    case line_operation::index_invalidate:
    case line_operation::hit_write_back_invalidate:
        invalidate(true);
        break;
    case line_operation::index_store_tag: // only ever used to store an invalid one
    // Unlike the cases above, dirty data is lost here.
    case line_operation::hit_invalidate:
        invalidate(false);
        break;
    case line_operation::hit_write_back:
        // The newest data may still be in the primary cache, so it is pulled into the secondary
        // line first. This also invalidates the primary copies.
        if (secondary)
            recall(data_, l.address, secondary_line, true);
        write_back(cache, l);
        break;
    case line_operation::index_load_tag:
    case line_operation::create_dirty:
    case line_operation::hit_set_virtual:
        break;
    }
}

} // namespace decsim
