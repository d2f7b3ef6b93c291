/*
 * Models the chip's address pointer and the storage behind it. Writes to the two address ports set
 * the pointer and restart the colour step; accesses to the control and colour-map ports use the
 * pointer and move it on, a colour taking three accesses before it moves. Reads and writes share
 * both pointer and step, so mixing them in the middle of a colour shifts the components.
 * draw_cursor lays the cursor over a picture from the same registers, cursor memory and extra
 * colours.
 */
#include "devices/bt459.h"

namespace decsim {
namespace {

constexpr uint32_t port_address_low = 0x0, port_address_high = 0x4, port_control = 0x8, port_colour_map = 0xc;
constexpr unsigned components = 3;
constexpr unsigned cursor_size = 64, cursor_row_bytes = cursor_size / 4;
constexpr uint8_t cursor_planes = 0xc0;

} // namespace

// The colour maps and the cursor image survive. The pixel read mask becomes 0, so colour() gives
// map entry 0 for any pixel value until the mask is written.
void bt459::reset()
{
    address_ = 0;
    component_ = 0;
    registers_.fill(0);
}

uint8_t& bt459::control(uint16_t address)
{
    if (address >= registers && address < cursor_ram)
        return registers_[address - registers];
    if (address >= cursor_ram && address < cursor_ram + cursor_.size())
        return cursor_[address - cursor_ram];
    // Addresses with nothing behind them share a scratch byte, zeroed first so that an earlier
    // write cannot be read back.
    ignored_ = 0;
    return ignored_;
}

uint32_t bt459::read(uint32_t offset)
{
    const auto next = [this] { address_ = (address_ + 1) & address_mask; };
    switch (offset) {
    case port_address_low:
        return address_ & 0xff;
    case port_address_high:
        return address_ >> 8;
    case port_control: {
        if (address_ == registers)
            return next(), identification;
        if (is_colour(address_)) {
            const uint32_t colour = extra_colours_[address_ - overlay_colours];
            const uint8_t value = colour >> (16 - 8 * component_);
            if (++component_ == components)
                component_ = 0, next();
            return value;
        }
        const uint8_t value = control(address_);
        next();
        return value;
    }
    case port_colour_map: {
        const uint8_t value = map_[address_ % map_size] >> (16 - 8 * component_);
        // Through this port the pointer wraps from 0xff to 0 and loses its high bits; the control
        // port runs on through the 12-bit space.
        if (++component_ == components)
            component_ = 0, address_ = (address_ + 1) % map_size;
        return value;
    }
    default:
        return 0;
    }
}

void bt459::write(uint32_t offset, uint32_t value)
{
    const uint8_t byte = value & 0xff;
    switch (offset) {
    case port_address_low:
        address_ = (address_ & 0xff00) | byte;
        component_ = 0;
        break;
    case port_address_high:
        address_ = ((address_ & 0x00ff) | byte << 8) & address_mask;
        component_ = 0;
        break;
    case port_control:
        if (is_colour(address_)) {
            set_component(extra_colours_[address_ - overlay_colours], component_, byte);
            if (++component_ == components)
                component_ = 0, address_ = (address_ + 1) & address_mask;
        } else {
            control(address_) = byte;
            address_ = (address_ + 1) & address_mask;
        }
        break;
    case port_colour_map:
        set_component(map_[address_ % map_size], component_, byte);
        if (++component_ == components)
            component_ = 0, address_ = (address_ + 1) % map_size;
        break;
    }
}

void bt459::draw_cursor(picture& shown) const
{
    if (!(registers_[cursor_command - registers] & cursor_planes))
        return;
    // Low bytes 0x2c and 0x01 make 0x12c, or 300; with a horizontal offset of 220 the cursor's
    // left edge is at column 80. The edge may be negative, so pixels are clipped one by one.
    const auto position = [this](uint16_t low) {
        return int(registers_[low - registers] | (registers_[low + 1 - registers] & 0xf) << 8);
    };
    const int left = position(cursor_x) - int(x_offset_), top = position(cursor_y) - int(y_offset_);
    for (unsigned row = 0; row < cursor_size; row++) {
        for (unsigned column = 0; column < cursor_size; column++) {
            const int x = left + int(column), y = top + int(row);
            if (x < 0 || y < 0 || unsigned(x) >= shown.width || unsigned(y) >= shown.height)
                continue;
            const uint8_t byte = cursor_[row * cursor_row_bytes + column / 4];
            // Four pixels share a byte, the leftmost in the top bits: column 5 is in byte 1 of its
            // row, shifted right by 4. Value 0 is transparent, and 1 to 3 pick the colours at
            // 0x181 to 0x183.
            const unsigned planes = byte >> (6 - 2 * (column % 4)) & 3;
            if (planes)
                shown.pixels[unsigned(y) * shown.width + unsigned(x)] =
                    extra_colours_[cursor_colours - overlay_colours + planes - 1];
        }
    }
}

} // namespace decsim
