/*
 * Writes a picture to a file as an 8-bit RGB PNG through libpng, one row at a time, and turns each
 * failure it detects into a user_error.
 */
#include "core/error.h"
#include "devices/screen.h"

#include <cstdio>
#include <memory>
#include <png.h>

namespace decsim {

void write_png(const picture& shown, const std::string& path)
{
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file)
        throw user_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw user_error("out of memory for " + path);
    }
    // Allocated before setjmp(), because a jump back from libpng runs no destructors for objects
    // made after it.
    std::vector<png_byte> row(size_t(shown.width) * 3);
    // Later libpng errors return here with a nonzero value.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw user_error("cannot write " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, shown.width, shown.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < shown.height; y++) {
        for (unsigned x = 0; x < shown.width; x++) {
            // Red is in bits 16 to 23: 0x123456 becomes 12, 34, 56 in hex, and the top byte is
            // dropped.
            const uint32_t pixel = shown.pixels[size_t(y) * shown.width + x];
            row[3 * x] = pixel >> 16;
            row[3 * x + 1] = pixel >> 8;
            row[3 * x + 2] = pixel;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

} // namespace decsim
