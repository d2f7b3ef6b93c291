// The header by which a TURBOchannel option tells what it is.
#pragma once

#include <cstdint>
#include <string_view>

namespace decsim {

// The word at this offset in a byte-wide option ROM. Kernels look at offset 0 or 0x3c0000 of a slot.
inline uint32_t option_rom_word(std::string_view module_name, uint32_t offset)
{
    constexpr uint32_t header = 0x3e0;
    constexpr uint32_t vendor_index = 16, module_index = 24, name_size = 8;
    constexpr uint8_t geometry[] = {1 /* width */, 4 /* stride */, 1 /* size */, 1 /* slot size */,
                                    0x55,          0x00,           0xaa,         0xff};
    constexpr std::string_view vendor = "DEC";

    const uint32_t index = (offset - header) / sizeof(uint32_t);
    const auto padded = [](std::string_view text, uint32_t n) { return n < text.size() ? text[n] : ' '; };
    if (index < std::size(geometry))
        return geometry[index];
    if (index - vendor_index < name_size)
        return padded(vendor, index - vendor_index);
    return index - module_index < name_size ? padded(module_name, index - module_index) : 0;
}

} // namespace decsim
