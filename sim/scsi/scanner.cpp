/*
 * Simulates two scanners that differ in their commands but share one image source. Each turns its
 * window and resolution into a size in bytes and calls start_scan with it, after which deliver
 * hands out the bytes in order over as many reads as the host likes. Settings must therefore
 * arrive before the scan starts, since later ones don't change its size.
 */
#include "scsi/scanner.h"

#include "core/error.h"

#include <algorithm>
#include <sstream>

namespace decsim {

static constexpr uint8_t processor_device = 3, scanner_device = 6;

void scsi_scanner::start_scan(size_t size)
{
    size_ = size;
    delivered_ = 0;
}

void scsi_scanner::deliver(scsi_command& command, size_t wanted)
{
    constexpr size_t period = 251;
    // delivered_ never exceeds size_, so the subtraction can't wrap. A read that asks for more
    // than is left gets nothing, rather than a part.
    if (wanted > size_ - delivered_)
        return command.fail(sense::invalid_field);
    // The position carries over between commands, so the pattern runs on where the last read
    // ended.
    std::generate_n(back_inserter(command.data_in), wanted, [&] { return delivered_++ % period; });
}

// Mustek

static constexpr uint8_t mustek_set_window = 0x04, mustek_get_status = 0x0f;

mustek_scanner::mustek_scanner() : scsi_scanner({scanner_device, false, "MUSTEK", "MFS-06000CX", "2.01"}) {}

size_t mustek_scanner::data_out_length(const scsi_command& command) const
{
    return command.opcode() == mustek_set_window || command.opcode() == scsi_op::mode_select6 ? command.cdb[4]
                                                                                              : 0;
}

void mustek_scanner::set_window(scsi_command& command)
{
    enum { left = 1, top = 3, right = 5, bottom = 7, size = 9 };
    const std::vector<uint8_t>& data = command.data_out;
    if (data.size() != size)
        return command.fail(sense::invalid_parameter);
    // The edges are 16-bit numbers with the low byte first. A right edge of 68 and a left edge of
    // 0 make a width of 8.5 inches.
    const auto edge = [&](size_t at) { return data[at] | data[at + 1] << 8; };
    width_ = edge(right) - edge(left);
    height_ = edge(bottom) - edge(top);
}

void mustek_scanner::start_stop(uint8_t how)
{
    constexpr uint8_t start = 0x01, grey = 0x40, high_resolution = 0x80;
    constexpr unsigned steps_per_inch = 8, fine_step = 3, coarse_step = 30;

    // A high resolution is known by its last two digits.
    unsigned dpi = resolution_code_ * fine_step;
    // Steps of 100 keep the last two digits until the number is a multiple of 30. Code 50 goes
    // from 350 to 450 and stops there. The limit of 600 ends the loop for codes that never fit,
    // such as 55.
    if (how & high_resolution)
        for (dpi = 300 + resolution_code_; dpi % coarse_step && dpi < 600;)
            dpi += 100;
    // A 16-bit word holds two grey pixels or sixteen black and white ones.
    const unsigned pixels = width_ * dpi / steps_per_inch, per_word = how & grey ? 2 : 16;
    // Lines are rounded up to whole words. At 300 dpi, 68 eighths of an inch are 2550 pixels,
    // which take 2550 bytes in grey and 320 in black and white.
    bytes_per_line_ = (pixels + per_word - 1) / per_word * 2;
    // Without the start bit the image has no lines, so any read of one or more bytes fails.
    lines_ = how & start ? height_ * dpi / steps_per_inch : 0;
    start_scan(lines_ * bytes_per_line_);
}

void mustek_scanner::perform(scsi_command& command)
{
    switch (command.opcode()) {
    case scsi_op::test_unit_ready:
        break;
    case mustek_set_window:
        return set_window(command);
    case scsi_op::mode_select6:
        if (command.data_out.size() < 2)
            return command.fail(sense::invalid_parameter);
        resolution_code_ = command.data_out[1];
        break;
    case scsi_op::start_stop:
        return start_stop(command.cdb[4]);
    case mustek_get_status:
        return command.reply({0, uint8_t(bytes_per_line_), uint8_t(bytes_per_line_ >> 8), uint8_t(lines_),
                              uint8_t(lines_ >> 8), 0},
                             command.cdb[4]);
    case scsi_op::read6:
        // The command counts lines, so the host needs the line size from the status reply to know
        // how many bytes will come.
        return deliver(command, command.field(2, 3) * bytes_per_line_);
    default:
        command.fail(sense::invalid_opcode);
    }
}

// ScanJet

scanjet_scanner::scanjet_scanner() : scsi_scanner({processor_device, false, "HP", "C1750A", "3226"}) {}

size_t scanjet_scanner::data_out_length(const scsi_command& command) const
{
    return command.opcode() == scsi_op::write6 ? command.field(2, 3) : 0;
}

void scanjet_scanner::obey(char group, int value, char letter)
{
    constexpr int units_per_inch = 300;
    enum { ask_pixels = 1024, ask_bytes, ask_lines };
    // A setting that was never sent counts as 0. Width and height are in units of 1/300 inch, so
    // an fP of 2550 at an aR of 300 gives 2550 pixels.
    const int pixels = settings_["fP"] * settings_["aR"] / units_per_inch;
    // Rounds up to whole bytes: 2550 pixels of one bit take 319.
    const int bytes = (pixels * settings_["aG"] + 7) / 8;
    const int lines = settings_["fQ"] * settings_["aS"] / units_per_inch;
    const std::string name = {group, letter};
    if (name == "fS")
        start_scan(bytes * lines);
    else if (name != "sE")
        settings_[name] = value;
    else if (value < ask_pixels || value > ask_lines)
        answer_ = format("\033*s%ddN", value);
    else
        answer_ = format("\033*s%dd%dV", value, std::array{pixels, bytes, lines}[value - ask_pixels]);
}

void scanjet_scanner::perform(scsi_command& command)
{
    if (command.opcode() == scsi_op::write6) {
        std::istringstream text(std::string(command.data_out.begin(), command.data_out.end()));
        char escape, star, group, letter;
        // One write may carry several sequences. The loop ends at the first that doesn't fit this
        // pattern or whose number exceeds 16 bits.
        for (int16_t value; text >> escape >> star >> group >> value >> letter;)
            obey(group, value, letter);
    } else if (command.opcode() == scsi_op::read6 && !answer_.empty()) {
        command.reply({answer_.begin(), answer_.end()}, command.field(2, 3));
        answer_.clear();
    } else if (command.opcode() == scsi_op::read6) {
        deliver(command, command.field(2, 3));
    } else if (command.opcode() != scsi_op::test_unit_ready) {
        command.fail(sense::invalid_opcode);
    }
}

} // namespace decsim
