// Fonts, and the requests of the font device.
#pragma once

#include "abi/ioctl.h"

enum font_encoding : uint32_t {
    FONT_ENCODING_LATIN1,
    FONT_ENCODING_IBM437,
    FONT_ENCODING_PRIVATE, // no character maps to it
    FONT_ENCODING_GREEK,   // ISO 8859-7
};

// Of the bits in a byte, and of the bytes in a row.
enum font_order : uint32_t {
    FONT_ORDER_ANY,
    FONT_ORDER_FORWARD,  // the leftmost pixel is in the most significant bit, or in the first byte
    FONT_ORDER_BACKWARD, // in the least significant bit, or in the last byte
};

struct display_font {
    const char* name;
    uint32_t first_char;
    uint32_t char_count;
    font_encoding encoding;
    uint32_t width, height;
    uint32_t stride; // bytes in a row of a glyph
    font_order bit_order, byte_order;
    uint8_t* data; // glyph after glyph, row after row

    // A byte of coverage for each pixel, in place of a bit.
    constexpr bool antialiased() const { return stride >= width; }
};

// A font whose bits and bytes are both in forward order, as the built-in ones are.
constexpr display_font forward_font(const char* name, uint32_t first_char, uint32_t char_count,
                                    font_encoding encoding, uint32_t width, uint32_t height, uint32_t stride,
                                    uint8_t* data)
{
    return {.name = name,
            .first_char = first_char,
            .char_count = char_count,
            .encoding = encoding,
            .width = width,
            .height = height,
            .stride = stride,
            .bit_order = FONT_ORDER_FORWARD,
            .byte_order = FONT_ORDER_FORWARD,
            .data = data};
}

inline constexpr size_t FONT_MAX_DATA = 512 * 1024;
inline constexpr size_t FONT_NAME_SIZE = 64;

struct font_summary {
    char name[FONT_NAME_SIZE];
    uint16_t height, width;
};

struct font_listing {
    uint32_t buffer_size; // in bytes
    uint32_t count;       // out: of all fonts, whether or not they fit
    font_summary* buffer;
};

inline constexpr auto FONTIOC_LOAD = ioctl_in<display_font>('W', 77);
inline constexpr auto FONTIOC_LIST = ioctl_inout<font_listing>('W', 107);

static_assert(sizeof(font_summary) == 68);
static_assert(sizeof(void*) != 4 || (FONTIOC_LOAD == 0x8028574d && FONTIOC_LIST == 0xc00c576b));
