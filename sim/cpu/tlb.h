// The translation lookaside buffer of the R3000 (64 pages) or the R4000 (48 pairs), with its registers.
#pragma once

#include "cpu/cop0.h"

#include <array>

namespace decsim {

class tlb {
public:
    // `invalid` means that an entry matched but its valid bit is clear; `miss` means that none
    // matched.
    enum class outcome { miss, invalid, hit };
    struct translation {
        outcome result;
        uint32_t physical = 0;
        bool writable = false;
        bool cached = false;
    };
    // Both are in bytes; the size covers both pages of a pair.
    struct address_range {
        uint32_t base, size;
    };

    explicit tlb(bool mips3);

    unsigned size() const { return mips3_ ? mips3_entries : mips1_entries; }
    unsigned asid() const;
    unsigned random(uint64_t cycle) const;

    translation translate(uint32_t address) const;
    void note_fault(uint32_t address);

    uint32_t read_register(cop0_register) const;
    void write_register(cop0_register, uint32_t value);

    void probe();
    void read_indexed();
    // The slot must be below size(), as random() and indexed_slot() ensure.
    void write_entry(unsigned slot);
    unsigned indexed_slot() const;
    address_range mapped_by(unsigned slot) const;

private:
    static constexpr unsigned mips1_entries = 64, mips3_entries = 48;

    struct entry {
        uint32_t hi = 0;
        uint32_t compared = 0; // the bits of `hi` that have to match
        uint32_t page_mask = 0;
        uint32_t lo[2] = {};
    };

    uint32_t asid_bits() const;
    uint32_t offset_bits(uint32_t page_mask) const;
    const entry* find(uint32_t hi) const;

    bool mips3_;
    // Sized for the larger model; MIPS III uses the first 48.
    std::array<entry, mips1_entries> entries_;
    // Kept in the bit layout of the chosen model, so reads need no conversion.
    uint32_t index_ = 0, entry_hi_ = 0, entry_lo_[2] = {}, context_ = 0, page_mask_ = 0, wired_ = 0;
};

} // namespace decsim
