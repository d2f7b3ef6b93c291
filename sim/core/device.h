// What a piece of hardware looks like to the rest of the simulator.
//
// A device is mapped at a physical address and sees offsets from there. It tells time by timers, and reports
// to the board through an `irq_line`, which it drives with the level of its interrupt output.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace decsim {

using irq_line = std::function<void(bool level)>;

// Anything a machine owns, mapped or not.
class part {
public:
    part() = default;
    part(const part&) = delete;
    part& operator=(const part&) = delete;
    virtual ~part() = default;

    // The system reset line: pulled at power-on and at every reboot.
    virtual void reset() {}
};

// Registers are 32-bit words, and `offset` is a multiple of 4. A narrower access reads the whole word, or
// writes the byte lanes set in `lanes`, with `value` already shifted into them.
class device : public part {
public:
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value, uint32_t lanes) = 0;

    // True if reading here changes nothing, and gives the same value until a timer fires or the processor
    // writes somewhere. A loop that only polls such registers is skipped over.
    virtual bool can_poll(uint32_t /*offset*/) const { return false; }
};

constexpr uint32_t merge_lanes(uint32_t old, uint32_t value, uint32_t lanes)
{
    return (old & ~lanes) | (value & lanes);
}

template <typename T>
constexpr void assign_bits(T& word, uint32_t bits, bool on)
{
    word = on ? word | bits : word & ~bits;
}

// A single board register, given as a pair of functions.
class board_register : public device {
public:
    using reader = std::function<uint32_t()>;
    using writer = std::function<void(uint32_t)>;

    explicit board_register(
        reader get, writer set = [](uint32_t) {})
        : get_(std::move(get)), set_(std::move(set))
    {}

    uint32_t read(uint32_t) override { return get_(); }
    void write(uint32_t, uint32_t value, uint32_t) override { set_(value); }

private:
    reader get_;
    writer set_;
};

// Memory on a card or in a ROM.
class memory_device : public device {
public:
    enum access { read_only, writable };

    memory_device(uint32_t size, access mode) : words_(size / sizeof(uint32_t)), mode_(mode) {}

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
    uint32_t size() const { return words_.size() * sizeof(uint32_t); }

    uint32_t read(uint32_t offset) override { return word(offset); }
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        if (mode_ == writable)
            word(offset) = merge_lanes(word(offset), value, lanes);
    }
    bool can_poll(uint32_t) const override { return true; }

private:
    uint32_t& word(uint32_t offset) { return words_[offset / sizeof(uint32_t) % words_.size()]; }

    std::vector<uint32_t> words_;
    access mode_;
};

} // namespace decsim
