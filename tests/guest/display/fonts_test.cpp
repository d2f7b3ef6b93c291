// The font device: listing the fonts, adding one, and what it refuses.
#include "abi/wsfont.h"
#include "check.h"

static int list(int fd, font_summary* buffer, uint32_t size, uint32_t* count)
{
    font_listing listing = {.buffer_size = size, .count = 0, .buffer = buffer};
    const int result = ioctl(fd, FONTIOC_LIST, &listing);
    *count = listing.count;
    return result;
}

TEST(fonts_are_listed_and_added)
{
    const int fd = CHECK_OK(open("/dev/wsfont", O_RDWR));
    CHECK_ERROR(open("/dev/wsfont", O_RDONLY), EBUSY);

    font_summary fonts[4] = {};
    uint32_t count;
    CHECK_OK(list(fd, fonts, sizeof(fonts), &count));
    CHECK_EQ(count, 2);
    CHECK(strcmp(fonts[0].name, "Boldface") == 0 && fonts[0].width == 8 && fonts[0].height == 16);
    CHECK(strcmp(fonts[1].name, "Gallant") == 0 && fonts[1].width == 12 && fonts[1].height == 22);
    // A failed request copies nothing out: the count comes from asking without a buffer.
    CHECK_ERROR(list(fd, fonts, sizeof(font_summary), &count), ENOMEM);
    CHECK_OK(list(fd, nullptr, 0, &count));
    CHECK_EQ(count, 2);

    static uint8_t glyphs[96 * 10];
    for (size_t i = 0; i < sizeof(glyphs); i++)
        glyphs[i] = uint8_t(i * 7);
    display_font font = forward_font("Tiny", 32, 96, FONT_ENCODING_LATIN1, 6, 10, 1, glyphs);
    CHECK_OK(ioctl(fd, FONTIOC_LOAD, &font));
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EEXIST);
    CHECK_OK(list(fd, fonts, sizeof(fonts), &count));
    CHECK_EQ(count, 3);
    CHECK(strcmp(fonts[2].name, "Tiny") == 0 && fonts[2].width == 6 && fonts[2].height == 10);

    // Too much glyph data is refused before anything is copied; so is a bad address.
    font.name = "Huge";
    font.char_count = 0x10000;
    font.height = 0x10000;
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EINVAL);
    // Neither an empty font nor one whose size wraps to 0 in 64 bits reaches the allocator.
    const struct {
        uint32_t count, height, stride;
    } refused[] = {
        {0, 10, 1}, {96, 0, 1}, {96, 10, 0}, {0x80000000, 0x80000000, 4}, {0xffffffff, 0xffffffff, 2}};
    for (const auto& shape : refused) {
        font.char_count = shape.count;
        font.height = shape.height;
        font.stride = shape.stride;
        CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EINVAL);
    }
    font.char_count = 96;
    font.height = 10;
    font.stride = 1;
    // Orders other than the two are refused: the registry keeps them in a font's cookie, beside its name.
    font.bit_order = font_order(0x10 | FONT_ORDER_FORWARD);
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EINVAL);
    font.bit_order = FONT_ORDER_FORWARD;
    font.byte_order = font_order(0x80000000 | FONT_ORDER_FORWARD);
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EINVAL);
    font.byte_order = FONT_ORDER_FORWARD;
    // A bitmap font whose rows are too short for its width: a display drawing it would read the rows after.
    font.width = 16;
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EINVAL);
    font.width = 6;
    CHECK_OK(list(fd, nullptr, 0, &count));
    CHECK_EQ(count, 3);
    font.data = reinterpret_cast<uint8_t*>(0x10);
    CHECK_ERROR(ioctl(fd, FONTIOC_LOAD, &font), EFAULT);
    CHECK_ERROR(ioctl(fd, FONTIOC_LIST + 1, &font), EINVAL);
    CHECK_OK(close(fd));

    const int reader = CHECK_OK(open("/dev/wsfont", O_RDONLY));
    font.name = "Other";
    font.data = glyphs;
    CHECK_ERROR(ioctl(reader, FONTIOC_LOAD, &font), EPERM);
    CHECK_OK(close(reader));
}
