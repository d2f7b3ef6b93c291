// What a monitor would show: the picture that a frame buffer sends out through its colour map and cursor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace decsim {

struct picture {
    unsigned width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0xRRGGBB, row after row
};

inline constexpr uint32_t rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    return uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
}

class screen {
public:
    virtual ~screen() = default;
    virtual picture show() = 0;
};

// Writes the picture as a PNG file. Throws user_error.
void write_png(const picture&, const std::string& path);

} // namespace decsim
