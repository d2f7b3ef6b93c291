/*
 * Emulates the codec's register window and moves its samples to and from files on the host. A
 * write to the command register selects an indirect register, and data accesses then step through
 * its bytes, low byte first. The sample side is separate: play appends codes to the output file
 * and record takes them from a buffer loaded in advance. Neither checks moves_samples, which is
 * left to the caller. The output header holds a placeholder size until flush fills in the real
 * one.
 */
#include "devices/am79c30.h"

#include "core/error.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace decsim {
namespace {

constexpr uint32_t command_register = 0, data_register = 1;
constexpr uint8_t mu_law_silence = 0xff;

struct indirect_register {
    uint8_t code;
    const char* name;
    unsigned bytes;
};

constexpr indirect_register indirect_registers[] = {
    {0x21, "INIT", 1}, {0x41, "MCR1", 1}, {0x42, "MCR2", 1},  {0x43, "MCR3", 1}, {0x44, "MCR4", 1},
    {0x63, "GX", 2},   {0x64, "GR", 2},   {0x65, "GER", 2},   {0x66, "STG", 2},  {0x69, "MMR1", 1},
    {0x6a, "MMR2", 1}, {0x6c, "MMR3", 1}, {0xc0, "PPCR1", 1},
};

constexpr uint8_t code_mcr1 = 0x41, code_ppcr1 = 0xc0;
constexpr uint32_t mcr1_to_peripheral_port = 0x36, ppcr1_serial_port = 1;

// A code missing from the table counts as one byte wide, so the modulo in read and write stays
// valid for whatever code is selected.
unsigned size_of(uint8_t code)
{
    for (const indirect_register& r : indirect_registers)
        if (r.code == code)
            return r.bytes;
    return 1;
}

// The Sun audio header: magic, data offset, data size, encoding (1: 8-bit mu-law), rate, channels.
constexpr uint32_t au_magic = 0x2e736e64, au_header_size = 24, au_unknown_size = 0xffffffff, au_mu_law = 1,
                   au_rate = 8000, au_channels = 1;
constexpr long au_size_offset = 8;

void put_be32(std::FILE* f, uint32_t value)
{
    const uint8_t bytes[] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    std::fwrite(bytes, 1, sizeof bytes, f);
}

uint32_t get_be32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

} // namespace

am79c30::~am79c30()
{
    if (output_) {
        flush();
        std::fclose(output_);
    }
}

// The audio files and their positions are left alone, so a reset in mid-run neither truncates the
// output nor rewinds the input.
void am79c30::reset()
{
    indirect_.clear();
    selected_ = 0;
    byte_ = 0;
    interrupts_ = 0;
}

// Looks up without inserting: a register not written since reset reads as 0.
uint32_t am79c30::indirect(uint8_t code) const
{
    const auto found = indirect_.find(code);
    return found == indirect_.end() ? 0 : found->second;
}

uint32_t am79c30::read(uint32_t offset)
{
    switch (offset / register_spacing) {
    case command_register:
        return std::exchange(interrupts_, 0);
    case data_register: {
        // For a two-byte register holding 0x1234 the first read gives 0x34, the second 0x12, and
        // the third starts over at 0x34.
        const uint32_t value = indirect(selected_) >> (8 * byte_) & 0xff;
        byte_ = (byte_ + 1) % size_of(selected_);
        return value;
    }
    default:
        return 0;
    }
}

void am79c30::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    const auto byte = uint8_t(merge_lanes(0, value, lanes));
    switch (offset / register_spacing) {
    case command_register:
        selected_ = byte;
        byte_ = 0;
        break;
    case data_register: {
        const unsigned shift = 8 * byte_;
        uint32_t& r = indirect_[selected_];
        // Replaces just the byte at byte_, so a half-written two-byte register has its new low
        // byte beside the old high byte.
        r = (r & ~(0xffu << shift)) | uint32_t(byte) << shift;
        byte_ = (byte_ + 1) % size_of(selected_);
        break;
    }
    default:
        break;
    }
}

bool am79c30::moves_samples() const
{
    return indirect(code_ppcr1) == ppcr1_serial_port && indirect(code_mcr1) == mcr1_to_peripheral_port;
}

void am79c30::play_into(const std::string& path)
{
    output_ = std::fopen(path.c_str(), "wb");
    if (!output_)
        throw user_error("cannot write the audio file " + path);
    for (uint32_t word : {au_magic, au_header_size, au_unknown_size, au_mu_law, au_rate, au_channels})
        put_be32(output_, word);
    written_ = 0;
}

void am79c30::record_from(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw user_error("cannot read the audio file " + path);
    input_.assign(std::istreambuf_iterator<char>(in), {});
    input_position_ = 0;
    // Without the magic, or when shorter than a header, the file is taken as raw codes from its
    // first byte. The data offset may equal the file size; record then gives silence from the
    // start.
    if (input_.size() >= au_header_size && get_be32(input_, 0) == au_magic) {
        const uint32_t data = get_be32(input_, 4);
        if (get_be32(input_, 12) != au_mu_law || get_be32(input_, 20) != au_channels || data > input_.size())
            throw user_error(path + " is not 8-bit mu-law mono");
        input_position_ = data;
    }
}

void am79c30::play(uint8_t code)
{
    if (!output_)
        return;
    std::fputc(code, output_);
    written_++;
}

uint8_t am79c30::record()
{
    return input_position_ < input_.size() ? input_[input_position_++] : mu_law_silence;
}

void am79c30::flush()
{
    if (!output_)
        return;
    // Overwrites the size field, then returns to the end. Without the second seek the next code
    // played would land at byte 12, on the header's encoding.
    std::fseek(output_, au_size_offset, SEEK_SET);
    put_be32(output_, written_);
    std::fseek(output_, 0, SEEK_END);
    std::fflush(output_);
}

std::string am79c30::registers() const
{
    std::string text;
    for (const indirect_register& r : indirect_registers) {
        if (!text.empty())
            text += ' ';
        text += format(r.bytes == 2 ? "%s=%04x" : "%s=%02x", r.name, indirect(r.code));
    }
    return text;
}

} // namespace decsim
