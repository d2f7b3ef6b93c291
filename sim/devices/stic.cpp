/*
 * Decodes the card's slot into ROM, STIC registers, colour chips, packet SRAM and poll space, and
 * draws into an array of one byte per pixel. A read of poll space drives the drawing: its offset
 * is turned into a packet address, a block of words is fetched, the first word picks a drawing
 * routine, and the packet status is raised before the read returns. A timer raises the retrace
 * status on its own, and both meet in one interrupt word from which the level of the line is
 * worked out. Pixels are turned into colours when a picture is asked for, not when they are drawn.
 */
#include "devices/stic.h"

#include "devices/option_rom.h"

#include <algorithm>
#include <cstring>

namespace decsim {
namespace {

constexpr unsigned width = 1280, height = 1024;

// Offsets in the slot.
constexpr uint32_t poll_space_size = 0xc0000, stamp_registers = 0xc0000, stic_registers = 0x180000,
                   rom_base = 0x3c0000, rom_size = 0x40000;
constexpr uint32_t register_window = 0x1000;

// STIC registers, and the groups of the interrupt register: error, vertical retrace, packet. In each group
// bit 0 enables the interrupt and bit 1 is its status; a write with bit 2 set in a group sets the enable
// from bit 0 and clears the status unless bit 1 is set.
constexpr uint32_t interrupt_register = 0x20, control_register = 0x28, module_type = 0x3c;
// Shift counts into the interrupt register: the retrace group's enable is 0x100, its status 0x200
// and its write bit 0x400.
constexpr unsigned error_group = 0, retrace_group = 8, packet_group = 16;
constexpr uint32_t group_enable = 1, group_status = 2, group_write = 4;
constexpr uint32_t control_reset = 0x30;

constexpr uint32_t packet_line = 0x411, packet_copy = 0x405, packet_glyph = 0xa21;
// Half a glyph takes 13 words: eight that hold sixteen rows of 16 bits, then five more, of which
// the last four are read as start, end, height and colour.
constexpr unsigned glyph_words = 8, glyph_half_words = glyph_words + 5;

class stic_card : public device, public screen {
public:
    stic_card(std::string name, timeline& time, system_bus& bus, irq_line interrupt, bool host_memory)
        : name_(std::move(name)), bus_(bus), interrupt_(std::move(interrupt)), host_memory_(host_memory),
          sram_(host_memory ? 0 : 0x20000), pixels_(width * height), frame_(time, [this, &time] {
              raise(retrace_group);
              frame_.start(time.hz / frames_per_second);
          })
    {
        // The callback restarts the timer each time, so this one start keeps the retraces coming.
        // reset() does not touch the timer.
        frame_.start(time.hz / frames_per_second);
        reset();
    }

    // Also runs when a reset bit is written to the control register. The pixels and the SRAM keep
    // their contents.
    void reset() override
    {
        interrupts_ = group_status << packet_group; // idle: the last packet is done
        control_ = 0;
        update();
    }

    uint32_t read(uint32_t offset) override
    {
        if (offset >= rom_base)
            return option_rom_word(name_, offset - rom_base);
        // Offsets are unsigned, so one comparison tests both ends of a window: an offset below the
        // base wraps round to a huge number and fails.
        if (offset - stic_registers < register_window)
            return read_stic(offset - stic_registers);
        if (offset - colour_chip() < register_window)
            return lanes3(ramdac_.read(offset & 0xc));
        // The SRAM is empty on the board that uses host memory, and sram_word() takes a remainder
        // by its size, so the board must be tested first to avoid dividing by zero.
        if (!host_memory_ && offset - sram_base < sram_window)
            return sram_word(offset - sram_base);
        if (offset < poll_space_size)
            return start_packet(offset);
        return 0;
    }

    void write(uint32_t offset, uint32_t value, uint32_t lanes) override
    {
        if (offset - stic_registers < register_window)
            return write_stic(offset - stic_registers, value);
        if (offset - colour_chip() < register_window)
            return ramdac_.write(offset & 0xc, value);
        if (!host_memory_ && offset - sram_base < sram_window) {
            // The window is twice as large as the SRAM, so offset 0x20004 lands on byte 4. The old
            // word is read first so that lanes not being written keep their bytes.
            const uint32_t at = (offset - sram_base) % sram_.size() & ~3u;
            uint32_t word = sram_word(offset - sram_base);
            word = merge_lanes(word, value, lanes);
            std::memcpy(&sram_[at], &word, sizeof word);
        }
    }

    picture show() override
    {
        picture shown{width, height, std::vector<uint32_t>(width * height)};
        for (size_t i = 0; i < pixels_.size(); i++)
            shown.pixels[i] = ramdac_.colour(pixels_[i]);
        ramdac_.draw_cursor(shown);
        return shown;
    }

private:
    static constexpr unsigned frames_per_second = 72;
    static constexpr uint32_t sram_base = 0x200000, sram_window = 0x40000;

    // The boards with SRAM have it at 0x200000, where the other board has its colour chips.
    uint32_t colour_chip() const { return host_memory_ ? 0x200000 : 0x300000; }
    static uint32_t lanes3(uint32_t byte) { return (byte & 0xff) * 0x010101; }

    uint32_t sram_word(uint32_t offset) const
    {
        uint32_t word;
        std::memcpy(&word, &sram_[offset % sram_.size() & ~3u], sizeof word);
        return word;
    }

    uint32_t read_stic(uint32_t r)
    {
        switch (r) {
        case interrupt_register:
            return interrupts_;
        case control_register:
            return control_;
        case module_type:
            return 0;
        default:
            return 0;
        }
    }

    void write_stic(uint32_t r, uint32_t value)
    {
        if (r == interrupt_register) {
            for (unsigned group : {error_group, retrace_group, packet_group}) {
                // Writing 0x500 gives the retrace group 5, which enables it and clears its status.
                // 0x700 enables it and keeps the status, and 0x100 changes nothing because the
                // write bit is missing.
                const uint32_t bits = value >> group & 0xff;
                if (!(bits & group_write))
                    continue;
                interrupts_ = (interrupts_ & ~(group_enable << group)) | (bits & group_enable) << group;
                if (!(bits & group_status))
                    interrupts_ &= ~(group_status << group);
            }
            update();
        } else if (r == control_register) {
            control_ = value;
            // This zeroes control_ again, so a reset bit does not read back as set.
            if (value & control_reset)
                reset();
        }
    }

    void raise(unsigned group)
    {
        interrupts_ |= group_status << group;
        update();
    }

    // The level is high while at least one group has both its enable and its status set. The line
    // is called only when the level changes, and only on the board that uses host memory.
    void update()
    {
        bool level = false;
        for (unsigned group : {error_group, retrace_group, packet_group})
            level |= (interrupts_ >> group & (group_enable | group_status)) == (group_enable | group_status);
        if (host_memory_ && level != level_)
            interrupt_(level_ = level);
    }

    // The packet's words, from host memory or the SRAM. Empty when it lies nowhere.
    std::vector<uint32_t> fetch(uint32_t poll_offset)
    {
        // The block has this size however short the packet is, so the drawing routines can use the
        // fixed words at its start without checking.
        constexpr size_t most_words = 1024;
        std::vector<uint32_t> words(most_words);
        if (host_memory_) {
            // Bits 0 to 5 of the offset become address bits 9 to 14, and bits 9 and up become bits
            // 15 and up. Offset 0x204 gives 0x8000 | 0x800 = 0x8800.
            const uint32_t physical = (poll_offset >> 9) << 15 | (poll_offset & 0x3f) << 9;
            if (!bus_.dma_read(physical, {reinterpret_cast<uint8_t*>(words.data()), words.size() * 4}))
                return {};
        } else {
            const uint32_t at = poll_offset << 9;
            // The whole 4 KB block must fit. With 128 KB of SRAM the last offset accepted is 0xf8,
            // which gives 0x1f000.
            if (at + most_words * 4 > sram_.size())
                return {};
            std::memcpy(words.data(), &sram_[at], most_words * 4);
        }
        return words;
    }

    // The result is 1 once a packet has been drawn. It is 0 for a failed fetch or an unknown first
    // word, and then the packet status stays as it was.
    uint32_t start_packet(uint32_t poll_offset)
    {
        const std::vector<uint32_t> words = fetch(poll_offset);
        if (words.empty())
            return 0;
        switch (words[0]) {
        case packet_line:
            draw_line(words);
            break;
        case packet_copy:
            copy(words);
            break;
        case packet_glyph:
            glyph(words);
            break;
        default:
            return 0; // not a packet that the stamps know: nothing is started
        }
        raise(packet_group);
        return 1;
    }

    // A point holds x in whole pixels in its upper 13 bits, and y in eighths of a row in its lower
    // 19.
    static int point_x(uint32_t p) { return int(p >> 19); }

    void fill(int left, int right, int top, int bottom, uint8_t colour)
    {
        left = std::max(left, 0), top = std::max(top, 0);
        right = std::min(right, int(width)), bottom = std::min(bottom, int(height));
        for (int y = top; y < bottom; y++)
            for (int x = left; x < right; x++)
                pixels_[size_t(y) * width + size_t(x)] = colour;
    }

    // A line as wide as `w` says, from one point to the other; where the two ends lie at different heights,
    // the box that they span.
    void draw_line(const std::vector<uint32_t>& p)
    {
        // A w of 63 gives 16 rows, and with it a y of 863 gives (863 - 63) / 8 = 100 as the top,
        // so rows 100 to 115 are filled.
        const int w = int(p[4]), rows = (w + 1) / 4;
        const auto top = [w](uint32_t point) { return (int(point & 0x7ffff) - w) / 8; };
        const int y0 = std::min(top(p[6]), top(p[7])), y1 = std::max(top(p[6]), top(p[7])) + rows;
        fill(point_x(p[6]), point_x(p[7]), y0, y1, uint8_t(p[5]));
    }

    void copy(const std::vector<uint32_t>& p)
    {
        const unsigned count = p[1] >> 24;
        // Each entry is three words, from word 5 on, and moves a piece of one row. Entries run in
        // packet order, so a later one reads what an earlier one has written.
        for (unsigned i = 0; i < count && 5 + 3 * i + 2 < p.size(); i++) {
            const uint32_t length = p[5 + 3 * i] / 8, from = p[6 + 3 * i], to = p[7 + 3 * i];
            const int sx = point_x(from), sy = int(from & 0x7ffff) / 8;
            const int dx = point_x(to), dy = int(to & 0x7ffff) / 8;
            if (sy < 0 || dy < 0 || sy >= int(height) || dy >= int(height) || sx < 0 || dx < 0)
                continue;
            // The larger x decides where the right edge cuts. A length of 800 is 100 pixels, but
            // with that x at 1200 only 80 are moved, and an x past the edge makes n negative.
            const int n = std::min<int>(int(length), int(width) - std::max(sx, dx));
            if (n <= 0)
                continue;
            // Source and destination can overlap within a row, which memcpy would not allow.
            std::memmove(&pixels_[size_t(dy) * width + size_t(dx)], &pixels_[size_t(sy) * width + size_t(sx)],
                         size_t(n));
        }
    }

    // Halves of sixteen rows: the rows' bits, the lowest leftmost, in the foreground, then the same inverted
    // in the background.
    void glyph(const std::vector<uint32_t>& p)
    {
        const unsigned halves = p[1] >> 24;
        for (unsigned h = 0; h < halves; h++) {
            const size_t base = 4 + h * glyph_half_words;
            // A half that would run past the fetched block ends the packet, and the halves before
            // it stay drawn.
            if (base + glyph_half_words > p.size())
                return;
            const uint32_t start = p[base + glyph_words + 1], end = p[base + glyph_words + 2];
            const int lines = int(p[base + glyph_words + 3]);
            const uint8_t colour = uint8_t(p[base + glyph_words + 4]);
            const int x0 = point_x(start), x1 = point_x(end);
            const int y0 = (int(start & 0x7ffff) - lines) / 8, rows = (lines + 1) / 4;
            // Sixteen rows are all that the eight words hold, so the limit keeps the index below
            // out of the words that follow them.
            for (int row = 0; row < rows && row < 16; row++) {
                const uint32_t word = p[base + unsigned(row) / 2];
                const uint32_t bits = row % 2 ? word >> 16 : word & 0xffff;
                for (int x = x0; x < x1 && x - x0 < 16; x++) {
                    const int y = y0 + row;
                    // A clear bit leaves its pixel alone, which is why the background needs a half
                    // of its own.
                    if ((bits >> (x - x0) & 1) && x >= 0 && y >= 0 && x < int(width) && y < int(height))
                        pixels_[size_t(y) * width + size_t(x)] = colour;
                }
            }
        }
    }

    const std::string name_;
    system_bus& bus_;
    irq_line interrupt_;
    const bool host_memory_;
    std::vector<uint8_t> sram_;
    std::vector<uint8_t> pixels_;
    bt459 ramdac_{370, 37};
    timer frame_;
    uint32_t interrupts_ = 0, control_ = 0;
    bool level_ = false;
};

} // namespace

// An unknown name gives null and leaves *shown untouched. Otherwise *shown points into the
// returned card, which still owns itself through the result, so it must not be used after the card
// is gone.
std::unique_ptr<device> make_stic_card(const std::string& name, timeline& time, system_bus& bus,
                                       irq_line interrupt, screen** shown)
{
    static const std::string sram_boards[] = {"PMAG-DA", "PMAG-FA", "PMAG-FB", "PMAGB-FA", "PMAGB-FB"};
    std::unique_ptr<stic_card> card;
    if (name == "PMAG-CA")
        card = std::make_unique<stic_card>(name, time, bus, std::move(interrupt), true);
    else if (std::ranges::find(sram_boards, name) != std::end(sram_boards))
        card = std::make_unique<stic_card>(name, time, bus, std::move(interrupt), false);
    if (card)
        *shown = card.get();
    return card;
}

} // namespace decsim
