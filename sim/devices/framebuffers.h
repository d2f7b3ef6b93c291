// Frame buffers: the TURBOchannel options with a dumb or stipple-drawing memory, and the built-in screens of
// the 3100 and the Personal DECstation.
//
// Each is mapped over its whole window and sees offsets from its base. Those that interrupt do so at every
// vertical retrace, until the interrupt is acknowledged as the board wants.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "devices/bt459.h"

#include <memory>

namespace decsim {

// The picture memory of a board: bytes, reached by words with byte lanes.
class video_memory {
public:
    explicit video_memory(uint32_t size) : bytes_(size) {}

    uint32_t read(uint32_t offset) const;
    void write(uint32_t offset, uint32_t value, uint32_t lanes);
    uint8_t byte(uint32_t offset) const { return bytes_[offset % bytes_.size()]; }
    void set_byte(uint32_t offset, uint8_t value) { bytes_[offset % bytes_.size()] = value; }
    uint32_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Picture memory on its own in the address space.
class memory_window : public device {
public:
    explicit memory_window(uint32_t size) : memory(size) {}
    uint32_t read(uint32_t offset) override { return memory.read(offset); }
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        memory.write(offset, value, lanes);
    }
    bool can_poll(uint32_t) const override { return true; }

    video_memory memory;
};

// Raises an interrupt at each frame until it is taken back.
class retrace {
public:
    retrace(timeline& time, irq_line interrupt);

    void acknowledge() { set(false); }
    void enable(bool on);
    void reset() { enabled_ = true, acknowledge(); }

private:
    void set(bool level);

    static constexpr unsigned frames_per_second = 72;

    timeline& time_;
    irq_line interrupt_;
    timer frame_;
    bool enabled_ = true, level_ = false;
};

// An option card in a TURBOchannel slot, by its module name; null for a name that is not a frame buffer.
std::unique_ptr<device> make_framebuffer_card(const std::string& name, timeline& time, irq_line interrupt,
                                              screen** shown);

// The 3100's frame buffer: memory, plane mask, colour map and cursor chip at their own addresses.
class pm_screen : public part, public screen {
public:
    static constexpr uint32_t memory_base = 0x0fc00000, plane_mask_base = 0x10000000,
                              cursor_base = 0x11000000, colour_map_base = 0x12000000;

    explicit pm_screen(bool monochrome);

    device& memory() { return memory_; }
    device& plane_mask() { return plane_mask_; }
    device& cursor() { return cursor_; }
    device& colour_map() { return colour_map_; }
    bool monochrome() const { return monochrome_; }
    picture show() override;

private:
    // A colour map with overlay colours, addressed and loaded three components at a time.
    class colour_map_chip : public device {
    public:
        uint32_t read(uint32_t offset) override;
        void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
        std::array<uint32_t, 256> map{};
        std::array<uint32_t, 16> overlay{};

    private:
        uint8_t address_ = 0, overlay_address_ = 0;
        unsigned component_ = 0;
    };
    // A 16 × 16 cursor of two planes, loaded one row at a time, and the video blanking.
    class cursor_chip : public device {
    public:
        uint32_t read(uint32_t offset) override;
        void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
        uint16_t command = 0, x = 0, y = 0;
        std::array<uint16_t, 32> rows{}; // plane A, then plane B
    private:
        unsigned next_row_ = 0;
    };

    bool monochrome_;
    memory_window memory_;
    board_register plane_mask_;
    cursor_chip cursor_;
    colour_map_chip colour_map_;
    uint8_t planes_ = 0xff;
};

// The Personal DECstation's colour frame buffer, whose colour and cursor chip is reached through the IOASIC:
// the chip's 24-bit registers take their high byte from one address and the rest from another.
class maxine_screen : public part, public screen {
public:
    static constexpr uint32_t slot_base = 0x08000000, memory_base = 0x0a000000, memory_size = 0x100000;
    static constexpr uint32_t high_byte_offset = 0x140000, registers_offset = 0x1e0000,
                              registers_size = 0x4000;

    device& memory() { return memory_; }
    device& high_byte() { return high_byte_; }
    device& registers() { return registers_; }
    picture show() override;

private:
    class latch : public device {
    public:
        uint32_t read(uint32_t) override { return value; }
        void write(uint32_t, uint32_t v, uint32_t lanes) override { value = merge_lanes(value, v, lanes); }
        uint32_t value = 0;
    };
    class register_file : public device {
    public:
        explicit register_file(latch& high) : high_(high) {}
        uint32_t read(uint32_t offset) override;
        void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
        std::array<uint32_t, 0x400> values{};

    private:
        latch& high_;
    };

    memory_window memory_{memory_size};
    latch high_byte_;
    register_file registers_{high_byte_};
};

} // namespace decsim
