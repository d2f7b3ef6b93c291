// The Bt459 colour map and cursor chip, as the colour frame buffers use it.
//
// Four registers one word apart: address low, address high, control data, colour-map data. Each data access
// advances the address; colours go in three steps, red, green and blue. Only the low byte lane counts, so
// that several chips wired in parallel see the same byte.
#pragma once

#include "devices/screen.h"

#include <array>

namespace decsim {

class bt459 {
public:
    static constexpr uint32_t window_size = 0x10;

    // Where the cursor's position counts from: the horizontal and vertical blanking of the board's timing.
    bt459(unsigned cursor_x_offset, unsigned cursor_y_offset)
        : x_offset_(cursor_x_offset), y_offset_(cursor_y_offset)
    {}

    void reset();
    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);

    // What the chip sends for this pixel of the frame buffer at this place on the screen.
    uint32_t colour(uint8_t pixel) const { return map_[pixel & registers_[pixel_read_mask]]; }
    void draw_cursor(picture&) const;

private:
    static constexpr uint16_t map_size = 0x100, overlay_colours = 0x100, cursor_colours = 0x181,
                              registers = 0x200, cursor_command = 0x300, cursor_x = 0x301, cursor_y = 0x303,
                              cursor_ram = 0x400, address_mask = 0xfff;
    static constexpr uint16_t pixel_read_mask = 0x004, identification = 0x4a;

    uint8_t& control(uint16_t address);
    bool is_colour(uint16_t address) const { return address >= overlay_colours && address < registers; }

    unsigned x_offset_, y_offset_;
    uint16_t address_ = 0;
    unsigned component_ = 0; // of the colour being written
    std::array<uint32_t, map_size> map_{};
    std::array<uint32_t, registers - overlay_colours> extra_colours_{};
    std::array<uint8_t, 0x200> registers_{};
    std::array<uint8_t, 0x400> cursor_{};
    uint8_t ignored_ = 0;
};

// Replaces one component of a colour: 0 red, 1 green, 2 blue.
inline void set_component(uint32_t& colour, unsigned component, uint8_t value)
{
    const unsigned shift = 16 - 8 * component;
    colour = (colour & ~(0xffu << shift)) | uint32_t(value) << shift;
}

} // namespace decsim
