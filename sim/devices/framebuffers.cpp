/*
 * Turns bus accesses into picture memory, colour maps, cursors and drawing state, from which
 * show() builds a whole picture on request. The option cards share a base class that sends an
 * offset to picture memory, then on reads to the ROM, and otherwise to the card's own registers.
 * Each card owns a retrace timer whose interrupt stays up until it is acknowledged or disabled.
 * The two built-in screens instead hand out several small devices, and their show() combines the
 * state those devices have collected.
 */
#include "devices/framebuffers.h"

#include "devices/option_rom.h"

namespace decsim {

uint32_t video_memory::read(uint32_t offset) const
{
    uint32_t word = 0;
    // The lowest offset supplies bits 0 to 7. Each byte wraps at the end of the memory separately,
    // so a word may straddle the end.
    for (unsigned i = 0; i < 4; i++)
        word |= uint32_t(byte(offset + i)) << 8 * i;
    return word;
}

void video_memory::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    // A lane counts as selected if any bit of its mask byte is set: lanes of 0x0000ff00 change
    // only the byte at offset + 1, from bits 8 to 15 of the value.
    for (unsigned i = 0; i < 4; i++)
        if (lanes >> 8 * i & 0xff)
            set_byte(offset + i, value >> 8 * i);
}

retrace::retrace(timeline& time, irq_line interrupt)
    : time_(time), interrupt_(std::move(interrupt)), frame_(time, [this] {
          // The timer restarts itself even while the interrupt is disabled, so enabling it later
          // picks up the running frame rhythm instead of beginning a new period.
          if (enabled_)
              set(true);
          frame_.start(time_.hz / frames_per_second);
      })
{
    frame_.start(time_.hz / frames_per_second);
}

void retrace::enable(bool on)
{
    // Disabling also takes back an interrupt that is already up. Enabling raises nothing by
    // itself; the next frame does.
    enabled_ = on;
    if (!on)
        set(false);
}

void retrace::set(bool level)
{
    // The line is called only on a change, so a frame that finds the interrupt still up, or a
    // second acknowledgement, does not reach it.
    if (level != level_)
        interrupt_(level_ = level);
}

namespace {

constexpr uint32_t rom_window = 0x40000;

// What the options have in common: the ROM, the picture memory, and the retrace interrupt.
class option_card : public device, public screen {
public:
    option_card(std::string name, timeline& time, irq_line interrupt, uint32_t rom_base, uint32_t memory_base,
                uint32_t memory_size)
        : name_(std::move(name)), rom_base_(rom_base), memory_base_(memory_base), memory_(memory_size),
          retrace_(time, std::move(interrupt))
    {}

    void reset() override { retrace_.reset(); }

    uint32_t read(uint32_t offset) override
    {
        if (in_memory(offset))
            return read_memory(offset - memory_base_);
        // ROM reads are answered before read_register is asked, so a card's readable registers
        // must lie outside this window; tfb_card's chip at 0x40000 begins right behind a ROM at 0.
        if (offset - rom_base_ < rom_window)
            return option_rom_word(name_, offset - rom_base_);
        return read_register(offset);
    }

    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        // There is no ROM case here: a write to the ROM window reaches write_register, where the
        // cards ignore offsets they do not know.
        if (in_memory(offset))
            write_memory(offset - memory_base_, value, lanes);
        else
            write_register(offset, value, lanes);
    }

    // Limited to picture memory, whose reads change nothing. A register read can have an effect,
    // as mfb_card's acknowledgement does.
    bool can_poll(uint32_t offset) const override { return in_memory(offset); }

protected:
    virtual uint32_t read_memory(uint32_t offset) { return memory_.read(offset); }
    // Offsets arrive relative to the picture memory. sfb_card overrides this to pass each write
    // through its drawing modes.
    virtual void write_memory(uint32_t offset, uint32_t value, uint32_t lanes)
    {
        memory_.write(offset, value, lanes);
    }
    // Register offsets, unlike memory offsets, remain relative to the start of the card.
    virtual uint32_t read_register(uint32_t offset) = 0;
    virtual void write_register(uint32_t offset, uint32_t value, uint32_t lanes) = 0;

    // The picture of an 8-bit frame buffer through a colour map.
    template <typename Colour>
    picture eight_bit(unsigned width, unsigned height, unsigned stride, uint32_t start, Colour colour) const
    {
        // The stride is the distance between rows in bytes and may exceed the width. Reads wrap at
        // the end of the memory, so a late start address continues at offset 0.
        picture shown{width, height, std::vector<uint32_t>(size_t(width) * height)};
        for (unsigned y = 0; y < height; y++)
            for (unsigned x = 0; x < width; x++)
                shown.pixels[size_t(y) * width + x] = colour(memory_.byte(start + y * stride + x));
        return shown;
    }

    // One unsigned comparison tests both ends: an offset below the base wraps to a huge number and
    // fails.
    bool in_memory(uint32_t offset) const { return offset - memory_base_ < memory_.size(); }

    const std::string name_;
    const uint32_t rom_base_, memory_base_;
    video_memory memory_;
    retrace retrace_;
};

// 1024 × 864 × 8 with a Bt459; any write to the interrupt register takes the interrupt back.
class cfb_card : public option_card {
public:
    cfb_card(timeline& time, irq_line interrupt)
        : option_card("PMAG-BA ", time, std::move(interrupt), 0x3c0000, 0, megabyte_)
    {}

    void reset() override
    {
        option_card::reset();
        ramdac_.reset();
    }

    picture show() override
    {
        picture shown = eight_bit(width, height, width, 0, [this](uint8_t p) { return ramdac_.colour(p); });
        ramdac_.draw_cursor(shown);
        return shown;
    }

private:
    static constexpr uint32_t megabyte_ = 0x100000, ramdac_base = 0x200000, interrupt_register = 0x300000;
    static constexpr unsigned width = 1024, height = 864;

    uint32_t read_register(uint32_t offset) override
    {
        // The mask leaves four word registers that repeat through the window: 0x200014 reaches the
        // chip as 4.
        return offset - ramdac_base < ramdac_window ? ramdac_.read(offset & 0xc) : 0;
    }
    void write_register(uint32_t offset, uint32_t value, uint32_t) override
    {
        if (offset - ramdac_base < ramdac_window)
            ramdac_.write(offset & 0xc, value);
        else if (offset == interrupt_register)
            retrace_.acknowledge();
    }

    static constexpr uint32_t ramdac_window = 0x100000;
    bt459 ramdac_{220, 35};
};

// 1280 × 1024 with one bit of each byte shown, through a 16-entry colour map; reading the interrupt register
// takes the interrupt back. Its cursor chips are not shown.
class mfb_card : public option_card {
public:
    mfb_card(timeline& time, irq_line interrupt)
        : option_card("PMAG-AA ", time, std::move(interrupt), 0, 0x200000, 0x200000)
    {}

    picture show() override
    {
        // Only map entries 0 and 1 can appear, because the other seven bits of each byte are
        // dropped.
        return eight_bit(width, height, stride, 0, [this](uint8_t p) { return map_[p & 1]; });
    }

private:
    // Each row occupies 2048 bytes, of which 1280 are shown; 1024 such rows fill the 0x200000
    // bytes of memory exactly.
    static constexpr unsigned width = 1280, height = 1024, stride = 2048;
    static constexpr uint32_t colour_base = 0x100000, interrupt_register = 0x80000;
    static constexpr uint32_t colour_address = colour_base, colour_data = colour_base + 4,
                              overlay_data = colour_base + 0xc;

    uint32_t read_register(uint32_t offset) override
    {
        if (offset == interrupt_register)
            retrace_.acknowledge();
        return 0;
    }
    void write_register(uint32_t offset, uint32_t value, uint32_t) override
    {
        const uint8_t byte = value & 0xff;
        if (offset == colour_address) {
            // Setting an address restarts the component count, so a colour left half loaded does
            // not shift those that follow.
            address_ = byte & 0xf;
            component_ = 0;
        } else if (offset == colour_data || offset == overlay_data) {
            // Both data registers share one component count. The third component moves the address
            // on, from 15 back to 0.
            set_component(offset == colour_data ? map_[address_] : overlay_, component_, byte);
            if (++component_ == 3)
                component_ = 0, address_ = (address_ + 1) & 0xf;
        }
    }

    std::array<uint32_t, 16> map_{};
    uint32_t overlay_ = 0;
    uint8_t address_ = 0;
    unsigned component_ = 0;
};

// 1280 × 1024 × 8 of a 24-bit board. Its colour chip takes 528 colours; bit 0x40 of the interrupt register
// lets the retrace interrupt through. Its cursor chips are not shown.
class tfb_card : public option_card {
public:
    tfb_card(timeline& time, irq_line interrupt)
        : option_card("PMAG-JA ", time, std::move(interrupt), 0, 0x200000, 0x200000)
    {}

    picture show() override
    {
        // A pixel is one byte, so the picture draws on the first 256 of the 528 map entries.
        return eight_bit(width, height, width, 0, [this](uint8_t p) { return map_[p]; });
    }

private:
    static constexpr unsigned width = 1280, height = 1024;
    static constexpr uint32_t chip_base = 0x40000, interrupt_register = 0x40030, interrupt_enable = 0x40;
    static constexpr uint32_t address_low = chip_base, address_high = chip_base + 4,
                              colour_data = chip_base + 0xc;

    uint32_t read_register(uint32_t offset) override { return offset == interrupt_register ? control_ : 0; }
    void write_register(uint32_t offset, uint32_t value, uint32_t) override
    {
        const uint8_t byte = value & 0xff;
        if (offset == address_low || offset == address_high) {
            // Each write replaces one half of the address and keeps the other: low 0x05 and high
            // 0x01 give 0x0105, in either order.
            address_ = offset == address_low ? (address_ & 0xff00) | byte : (address_ & 0xff) | byte << 8;
            component_ = 0;
        } else if (offset == colour_data) {
            // The address counts on through its full 16 bits and is reduced only here, so 528
            // loads entry 0 again.
            set_component(map_[address_ % map_.size()], component_, byte);
            if (++component_ == 3)
                component_ = 0, address_++;
        } else if (offset == interrupt_register) {
            control_ = byte;
            // Clearing the enable bit is also how software takes back a pending interrupt on this
            // card; setting it again lets the next frame raise one.
            retrace_.enable(byte & interrupt_enable);
        }
    }

    std::array<uint32_t, 528> map_{};
    uint16_t address_ = 0;
    unsigned component_ = 0;
    uint8_t control_ = interrupt_enable;
};

// 8 bits a pixel with a stipple engine and a Bt459. The firmware leaves the picture's size in the engine's
// set-up registers, and the video on. In the stipple modes a word written to the memory, or to the start
// register, is a mask of 32 pixels from that address, the lowest bit leftmost; in copy mode such writes
// alternate between taking 32 pixels from the source and putting them down at the destination.
class sfb_card : public option_card {
public:
    sfb_card(timeline& time, irq_line interrupt)
        : option_card("PMAGB-BA", time, std::move(interrupt), 0, memory_base, 0x200000)
    {}

    void reset() override
    {
        option_card::reset();
        // Must follow the base reset, which switches the retrace interrupt on. This card keeps it
        // off until software writes its enable register.
        retrace_.enable(false);
        ramdac_.reset();
        registers_.fill(0);
        // The width is kept in units of four pixels, 320 here, and show() multiplies it back to
        // 1280.
        registers_[horizontal_setup / 4] = 1280 / 4;
        registers_[vertical_setup / 4] = 1024;
        // With the masks left at zero by the fill above, no plane could be changed and no stipple
        // pixel drawn.
        registers_[plane_mask / 4] = registers_[pixel_mask / 4] = ~0u;
        registers_[video_valid / 4] = 1;
        copying_ = false;
    }

    picture show() override
    {
        const unsigned width = (registers_[horizontal_setup / 4] & 0x1ff) * 4;
        const unsigned height = registers_[vertical_setup / 4] & 0x7ff;
        // The base register counts in units of 4096 bytes: a value of 2 starts the picture at
        // 0x2000.
        const uint32_t start = (registers_[video_base / 4] & 0x1ff) * video_base_unit;
        if (!registers_[video_valid / 4])
            return {width, height, std::vector<uint32_t>(size_t(width) * height)};
        picture shown =
            eight_bit(width, height, width, start, [this](uint8_t p) { return ramdac_.colour(p); });
        ramdac_.draw_cursor(shown);
        return shown;
    }

private:
    static constexpr uint32_t memory_base = 0x200000, engine = 0x100000, ramdac_base = 0x1c0000;
    static constexpr uint32_t foreground = 0x20, background = 0x24, plane_mask = 0x28, pixel_mask = 0x2c,
                              mode = 0x30, raster_op = 0x34, pixel_shift = 0x38, address = 0x3c, start = 0x54,
                              interrupt_clear = 0x58, horizontal_setup = 0x64, vertical_setup = 0x68,
                              video_base = 0x6c, video_valid = 0x70, interrupt_enable = 0x74,
                              engine_size = 0x80;
    static constexpr uint32_t video_base_unit = 0x1000;
    enum : uint32_t { mode_simple = 0, mode_opaque_stipple = 1, mode_transparent_stipple = 5, mode_copy = 7 };
    enum : uint32_t { rop_copy = 3, rop_xor = 6 };

    uint32_t reg(uint32_t r) const { return registers_[r / 4]; }

    // Bits outside the plane mask keep their old value. With planes 0x0f, old 0xa5 and colour
    // 0x3c, a plain draw gives 0xac and xor gives 0xa9. Any raster operation other than xor acts
    // as a plain draw.
    uint8_t combine(uint8_t old, uint8_t colour) const
    {
        const uint8_t planes = reg(plane_mask);
        const uint8_t drawn = reg(raster_op) == rop_xor ? old ^ colour : colour;
        return (old & ~planes) | (drawn & planes);
    }

    void stipple(uint32_t offset, uint32_t bits)
    {
        const bool opaque = reg(mode) == mode_opaque_stipple;
        const uint32_t mask = reg(pixel_mask);
        // The mask relies on the memory size being a power of two. It lets both callers share this
        // code: an address register of 0x200010 becomes 0x10, while an offset from write_memory is
        // already relative.
        offset &= memory_.size() - 1;
        for (unsigned i = 0; i < 32; i++) {
            // The pixel mask has the first say; a pixel it excludes stays as it is even in opaque
            // mode.
            if (!(mask >> i & 1))
                continue;
            const bool on = bits >> i & 1;
            // A clear bit paints the background in opaque mode and leaves the pixel alone in
            // transparent mode.
            if (!on && !opaque)
                continue;
            const uint8_t old = memory_.byte(offset + i);
            memory_.set_byte(offset + i, combine(old, uint8_t(reg(on ? foreground : background))));
        }
    }

    void copy(uint32_t offset, uint32_t bits)
    {
        offset &= memory_.size() - 1;
        // The first write of a pair takes all 32 pixels and ignores its value. The second uses the
        // value as a mask, so bits of 0x5 put down only pixels 0 and 2.
        if (!copying_) {
            for (unsigned i = 0; i < 32; i++)
                copy_buffer_[i] = memory_.byte(offset + i);
        } else {
            for (unsigned i = 0; i < 32; i++)
                if (bits >> i & 1)
                    memory_.set_byte(offset + i, combine(memory_.byte(offset + i), copy_buffer_[i]));
        }
        // The phase flips on every call, so writes must come in pairs, source first. An odd write
        // would exchange the two roles until the mode register is written.
        copying_ = !copying_;
    }

    void write_memory(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        switch (reg(mode)) {
        case mode_opaque_stipple:
        case mode_transparent_stipple:
            // In the drawing modes the byte lanes are ignored and the address is rounded down to a
            // word, since the whole value is one mask.
            return stipple(offset & ~3u, value);
        case mode_copy:
            return copy(offset & ~3u, value);
        default:
            // Ordinary writes also go through combine, so the plane mask and xor apply to each
            // byte selected.
            for (unsigned i = 0; i < 4; i++)
                if (lanes >> 8 * i & 0xff)
                    memory_.set_byte(offset + i, combine(memory_.byte(offset + i), uint8_t(value >> 8 * i)));
        }
    }

    uint32_t read_register(uint32_t offset) override
    {
        if (offset - ramdac_base < ramdac_window)
            return ramdac_.read(offset & 0xc);
        return offset - engine < engine_size ? reg(offset - engine) : 0;
    }

    void write_register(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        if (offset - ramdac_base < ramdac_window)
            return ramdac_.write(offset & 0xc, value);
        if (offset - engine >= engine_size)
            return;
        const uint32_t r = offset - engine;
        // The register is updated before the switch, so the cases below already see the new
        // contents.
        registers_[r / 4] = merge_lanes(registers_[r / 4], value, lanes);
        switch (r) {
        case mode:
            copying_ = false;
            break;
        case start:
            // Drawing happens at once with the registers as they stand, so mode, colours, masks
            // and address must be written before this register.
            if (reg(mode) == mode_opaque_stipple || reg(mode) == mode_transparent_stipple)
                stipple(reg(address), value);
            break;
        case interrupt_clear:
            retrace_.acknowledge();
            break;
        case interrupt_enable:
            retrace_.enable(value & 1);
            break;
        }
    }

    static constexpr uint32_t ramdac_window = 0x40000;
    bt459 ramdac_{368, 38};
    std::array<uint32_t, engine_size / 4> registers_{};
    std::array<uint8_t, 32> copy_buffer_{};
    bool copying_ = false;
};

} // namespace

std::unique_ptr<device> make_framebuffer_card(const std::string& name, timeline& time, irq_line interrupt,
                                              screen** shown)
{
    std::unique_ptr<option_card> card;
    if (name == "PMAG-BA")
        card = std::make_unique<cfb_card>(time, std::move(interrupt));
    else if (name == "PMAG-AA")
        card = std::make_unique<mfb_card>(time, std::move(interrupt));
    else if (name == "PMAG-JA")
        card = std::make_unique<tfb_card>(time, std::move(interrupt));
    else if (name == "PMAGB-BA")
        card = std::make_unique<sfb_card>(time, std::move(interrupt));
    // An unknown name leaves the card null and *shown untouched. Otherwise *shown points into the
    // returned card and is valid only while the caller keeps it. The reset gives sfb_card its
    // initial picture size.
    if (card) {
        card->reset();
        *shown = card.get();
    }
    return card;
}

// The 3100

pm_screen::pm_screen(bool monochrome)
    : monochrome_(monochrome), memory_(monochrome ? 0x40000 : 0x100000),
      plane_mask_([this] { return planes_; }, [this](uint32_t value) { planes_ = value; })
{}

uint32_t pm_screen::colour_map_chip::read(uint32_t) { return 0; }

void pm_screen::colour_map_chip::write(uint32_t offset, uint32_t value, uint32_t)
{
    constexpr uint32_t map_address = 0, map_data = 4, overlay_address = 0x10, overlay_data = 0x14;
    const uint8_t byte = value & 0xff;
    switch (offset) {
    case map_address:
        // Both addresses share one component count, so writing either one abandons a colour in
        // progress.
        address_ = byte, component_ = 0;
        break;
    case overlay_address:
        overlay_address_ = byte & 0xf, component_ = 0;
        break;
    case map_data:
        set_component(map[address_], component_, byte);
        // The 8-bit address wraps from 255 to 0 by itself, matching the 256 entries; the overlay
        // address needs a mask for its 16.
        if (++component_ == 3)
            component_ = 0, address_++;
        break;
    case overlay_data:
        set_component(overlay[overlay_address_], component_, byte);
        if (++component_ == 3)
            component_ = 0, overlay_address_ = (overlay_address_ + 1) & 0xf;
        break;
    }
}

uint32_t pm_screen::cursor_chip::read(uint32_t offset) { return offset == 0 ? command : 0; }

void pm_screen::cursor_chip::write(uint32_t offset, uint32_t value, uint32_t)
{
    constexpr uint32_t command_register = 0, x_register = 4, y_register = 8, memory_register = 0x3c;
    constexpr uint16_t load = 0x1000;
    switch (offset) {
    case command_register:
        // Only the change of the load bit from 0 to 1 rewinds to the first row, so this must
        // compare with the old command before it is replaced. Repeating a command with the bit set
        // keeps the position.
        if ((value & load) && !(command & load))
            next_row_ = 0;
        command = value;
        break;
    case x_register:
        x = value;
        break;
    case y_register:
        y = value;
        break;
    case memory_register:
        // Rows are accepted only in load mode. Sixteen writes fill plane A, sixteen more plane B,
        // and the next starts over at row 0.
        if (command & load)
            rows[next_row_++ % rows.size()] = value;
        break;
    }
}

picture pm_screen::show()
{
    constexpr unsigned width = 1024, height = 864, cursor_size = 16;
    constexpr uint16_t plane_a_on = 0x1, plane_b_on = 0x4, blanking = 0x000a;
    constexpr int x_offset = 212, y_offset = 34;
    picture shown{width, height, std::vector<uint32_t>(width * height)};
    // Either of the two blanking bits is enough to give an all-zero picture, without the cursor.
    if (cursor_.command & blanking)
        return shown;
    const video_memory& bits = memory_.memory;
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x++) {
            uint8_t index;
            // Monochrome rows are 256 bytes apart with eight pixels to a byte, the lowest bit
            // leftmost: x = 10 is bit 2 of byte 1. A set bit becomes 0xff, so it selects the map
            // entry equal to the plane mask.
            if (monochrome_)
                index = bits.byte(y * 256 + x / 8) >> (x % 8) & 1 ? 0xff : 0;
            else
                index = bits.byte(y * width + x);
            // The plane mask acts on display only; the memory keeps all its bits, and a new mask
            // shows at the next call.
            shown.pixels[y * width + x] = colour_map_.map[index & planes_];
        }
    }
    for (unsigned row = 0; row < cursor_size; row++) {
        for (unsigned column = 0; column < cursor_size; column++) {
            // The cursor registers count from a point left of and above the picture, so signed
            // arithmetic is needed: an x of 200 puts column 0 at -12, and the first twelve columns
            // are clipped.
            const int x = int(cursor_.x) - x_offset + int(column), y = int(cursor_.y) - y_offset + int(row);
            if (x < 0 || y < 0 || x >= int(width) || y >= int(height))
                continue;
            const bool a = (cursor_.command & plane_a_on) && (cursor_.rows[row] >> column & 1);
            const bool b = (cursor_.command & plane_b_on) && (cursor_.rows[cursor_size + row] >> column & 1);
            // Plane A alone shows overlay entry 4, plane B alone entry 8, and both entry 12; where
            // neither is set the picture shows through.
            if (a || b)
                shown.pixels[unsigned(y) * width + unsigned(x)] =
                    colour_map_.overlay[(a ? 4 : 0) | (b ? 8 : 0)];
        }
    }
    return shown;
}

// The Personal DECstation

uint32_t maxine_screen::register_file::read(uint32_t offset)
{
    // Registers lie 16 bytes apart, so offset 0x20 is register 2. Only the low 16 bits are
    // returned, not the high byte.
    return values[offset / 16 % values.size()] & 0xffff;
}

void maxine_screen::register_file::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    // With no lane of the lower halfword selected, the data is taken from the upper one.
    const uint32_t low = lanes & 0xffff ? value & 0xffff : (value >> 16) & 0xffff;
    // The high byte comes from bits 8 to 15 of the latch and must be written first: 0x1200 there
    // and then 0x3456 here store 0x123456. The latch is not cleared, so later register writes
    // reuse it.
    const uint32_t high = high_.value >> 8 & 0xff;
    values[offset / 16 % values.size()] = high << 16 | low;
}

picture maxine_screen::show()
{
    constexpr unsigned width = 1024, height = 768, cursor_size = 64, words_per_row = 8;
    constexpr uint32_t control_a = 0x060, blank = 0x400, cursor_off = 0x800000, colour_map = 0x100,
                       cursor_ram = 0x200, cursor_colours = 0x0a1, cursor_position = 0x0c7;
    const auto& r = registers_.values;
    // Stored colours hold red in the lowest byte, so the components are picked apart and passed to
    // rgb in its order.
    const auto as_rgb = [](uint32_t bgr) { return rgb(bgr & 0xff, bgr >> 8 & 0xff, bgr >> 16 & 0xff); };
    picture shown{width, height, std::vector<uint32_t>(width * height)};
    if (r[control_a] & blank)
        return shown;
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x++)
            shown.pixels[y * width + x] = as_rgb(r[colour_map + memory_.memory.byte(y * width + x)]);
    // Tested only after the picture is drawn, because this bit hides the cursor alone, while the
    // blank bit above suppresses everything.
    if (r[control_a] & cursor_off)
        return shown;
    // Bits 12 to 23 hold the column and bits 0 to 11 the row: 0x064032 means 100, 50. Neither can
    // be negative, so clipping is needed only at the right and bottom.
    const int left = int(r[cursor_position] >> 12 & 0xfff), top = int(r[cursor_position] & 0xfff);
    for (unsigned row = 0; row < cursor_size; row++) {
        for (unsigned column = 0; column < cursor_size; column++) {
            const int x = left + int(column), y = top + int(row);
            if (x >= int(width) || y >= int(height))
                continue;
            // Each register holds eight cursor pixels of two bits, the lowest pair leftmost:
            // column 13 is in the row's second word, at bits 10 and 11.
            const uint32_t word = r[cursor_ram + row * words_per_row + column / 8];
            const unsigned planes = word >> 2 * (column % 8) & 3;
            // A value of 0 is transparent; 1 to 3 select the three consecutive registers from
            // cursor_colours on.
            if (planes)
                shown.pixels[unsigned(y) * width + unsigned(x)] = as_rgb(r[cursor_colours + planes - 1]);
        }
    }
    return shown;
}

} // namespace decsim
