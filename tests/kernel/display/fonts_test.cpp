// The font registry: choosing a font, converting it for a holder, and mapping characters.
#include "abi/errno.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kernel_test.h"
#include "lib/string.h"

// A font cookie joins three parts: the font's number from bit 8 up, its bit order shifted left by
// four, and its byte order in the lowest bits.
static constexpr int BOLDFACE = 0x100, GALLANT = 0x200;
static constexpr int FORWARD_BITS = FONT_ORDER_FORWARD << 4, BACKWARD_BITS = FONT_ORDER_BACKWARD << 4;

// Moves bit n to bit 7 - n, so 0x01 becomes 0x80 and 0xc0 becomes 0x03.
static uint8_t reversed(uint8_t byte)
{
    uint8_t out = 0;
    for (int bit = 0; bit < 8; bit++)
        out |= uint8_t((byte >> bit & 1) << (7 - bit));
    return out;
}

// A failed lock gives null, so tests can compare the result directly. Each success needs a
// wsfont_unlock with the same cookie.
static display_font* locked(int cookie)
{
    display_font* font = nullptr;
    return wsfont_lock(cookie, &font) == 0 ? font : nullptr;
}

KERNEL_TEST(fonts_are_chosen_by_size)
{
    wsfont_init();
    constexpr unsigned BITMAP = WSFONT_FIND_BITMAP, BEST_WIDTH = BITMAP | WSFONT_FIND_BEST_WIDTH;
    CHECK_EQ(wsfont_find(nullptr, 8, 16, 0, FONT_ORDER_BACKWARD, FONT_ORDER_FORWARD, BITMAP),
             BOLDFACE | BACKWARD_BITS | FONT_ORDER_FORWARD);
    CHECK_EQ(wsfont_find(nullptr, 0, 22, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, BITMAP), GALLANT);
    CHECK_EQ(wsfont_find("Gallant", 0, 0, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, BITMAP), GALLANT);
    CHECK_EQ(wsfont_find(nullptr, 8, 16, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, WSFONT_FIND_ALPHA), -1);
    CHECK_EQ(wsfont_find(nullptr, 10, 0, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, BITMAP), -1);
    // Widths 8 and 12 are equally far from 10, so the flags decide the tie: the narrower font wins
    // unless the wider one is preferred.
    CHECK_EQ(wsfont_find(nullptr, 10, 0, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, BEST_WIDTH), BOLDFACE);
    CHECK_EQ(wsfont_find(nullptr, 10, 0, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, BEST_WIDTH | WSFONT_PREFER_WIDER),
             GALLANT);

    display_font* boldface = locked(BOLDFACE | FORWARD_BITS | FONT_ORDER_FORWARD);
    display_font* gallant = locked(GALLANT | FORWARD_BITS | FONT_ORDER_FORWARD);
    CHECK(boldface && gallant);
    // The scores show how the tie is broken. A font on the preferred side of the wanted width
    // scores 20000 less the distance, here 20000 - 2, and one on the other side 10000 - 2. An
    // exact fit scores 10000 even when wider fonts are preferred.
    CHECK_EQ(wsfont_matches(boldface, nullptr, 10, 0, 0, BEST_WIDTH), 19998);
    CHECK_EQ(wsfont_matches(gallant, nullptr, 10, 0, 0, BEST_WIDTH), 9998);
    CHECK_EQ(wsfont_matches(boldface, nullptr, 10, 0, 0, BEST_WIDTH | WSFONT_PREFER_WIDER), 9998);
    CHECK_EQ(wsfont_matches(gallant, nullptr, 10, 0, 0, BEST_WIDTH | WSFONT_PREFER_WIDER), 19998);
    CHECK_EQ(wsfont_matches(gallant, nullptr, 12, 0, 0, BEST_WIDTH | WSFONT_PREFER_WIDER), 10000);
    CHECK_EQ(wsfont_unlock(BOLDFACE | FORWARD_BITS | FONT_ORDER_FORWARD), 0);
    CHECK_EQ(wsfont_unlock(GALLANT | FORWARD_BITS | FONT_ORDER_FORWARD), 0);
    CHECK_EQ(wsfont_unlock(0x7700), ENOENT);
}

// Another holder's order converts an unlocked font in place, and copies a locked one.
KERNEL_TEST(locking_converts_or_copies)
{
    wsfont_init();
    constexpr int FORWARD = GALLANT | FORWARD_BITS | FONT_ORDER_FORWARD;
    constexpr int BITS_REVERSED = GALLANT | BACKWARD_BITS | FONT_ORDER_FORWARD;
    constexpr int BYTES_REVERSED = GALLANT | FORWARD_BITS | FONT_ORDER_BACKWARD;
    // 256 glyphs of 22 rows with two bytes a row make 11264 bytes. The check on the locked font
    // confirms this size before anything is copied by it.
    constexpr size_t SIZE = 256 * 22 * 2;
    kmem_array<uint8_t> original(SIZE);
    display_font* font = locked(FORWARD);
    CHECK(font && font->char_count * font->height * font->stride == SIZE);
    memcpy(original.data(), font->data, SIZE);
    CHECK_EQ(wsfont_unlock(FORWARD), 0);

    // Nobody holds the font now, so the same object comes back with its data rewritten. That is
    // why the original bytes were saved first.
    CHECK(locked(BITS_REVERSED) == font);
    CHECK_EQ(font->bit_order, FONT_ORDER_BACKWARD);
    size_t wrong = 0;
    for (size_t i = 0; i < SIZE; i++)
        wrong += font->data[i] != reversed(original[i]);
    CHECK_EQ(wrong, 0);

    // The font is still held with its bits reversed, and converting it in place would change the
    // glyphs under that holder, so this lock must give a different object.
    display_font* copy = locked(FORWARD);
    CHECK(copy && copy != font && memcmp(copy->data, original.data(), SIZE) == 0);
    CHECK_EQ(wsfont_unlock(FORWARD), 0); // the copy goes
    // With the copy gone no font carries this cookie, as the remaining one is in the other bit
    // order.
    CHECK_EQ(wsfont_unlock(FORWARD), ENOENT);
    CHECK_EQ(wsfont_unlock(BITS_REVERSED), 0);

    // Going from reversed bits to reversed bytes has to undo the first conversion as well as apply
    // the second.
    CHECK(locked(BYTES_REVERSED) == font && font->bit_order == FONT_ORDER_FORWARD);
    // Each row is one pair of bytes, so bytes 0 and 1 trade places, then 2 and 3. The count
    // carries on from the earlier check, which expects it to be 0.
    for (size_t row = 0; row < SIZE / 2; row++)
        wrong += font->data[2 * row] != original[2 * row + 1] || font->data[2 * row + 1] != original[2 * row];
    CHECK_EQ(wrong, 0);
    CHECK_EQ(wsfont_unlock(BYTES_REVERSED), 0);
    // Back in the first order, the data must equal the saved bytes, so the conversions lose
    // nothing.
    CHECK(locked(FORWARD) == font && memcmp(font->data, original.data(), SIZE) == 0);
    CHECK_EQ(wsfont_unlock(FORWARD), 0);
}

KERNEL_TEST(characters_map_to_glyphs)
{
    display_font font = {};
    static constexpr struct {
        font_encoding encoding;
        uint32_t character;
        // The expected result, or -1 where the encoding has no glyph: 0x00e9 maps in Latin-1 but
        // not in Greek.
        int glyph;
    } rows[] = {
        {FONT_ENCODING_IBM437, 0x00c4, 0x8e},
        {FONT_ENCODING_IBM437, 0x2501, 0xcd},
        {FONT_ENCODING_IBM437, 0x2591, 0xb0},
        {FONT_ENCODING_IBM437, 0x03c0, 0xe3},
        {FONT_ENCODING_IBM437, 0x0041, 0x41},
        {FONT_ENCODING_IBM437, 0x4e00, -1},
        {FONT_ENCODING_IBM437, 0x0391, -1},
        {FONT_ENCODING_LATIN1, 0x2500, 0x0100000a},
        {FONT_ENCODING_LATIN1, 0x254b, 0x0100000f},
        {FONT_ENCODING_LATIN1, 0x00e9, 0xe9},
        {FONT_ENCODING_LATIN1, 0x2580, -1},
        {FONT_ENCODING_GREEK, 0x03b1, 0xe1},
        {FONT_ENCODING_GREEK, 0x00b4, 0xb4},
        {FONT_ENCODING_GREEK, 0x2014, 0xaf},
        {FONT_ENCODING_GREEK, 0x00e9, -1},
        {FONT_ENCODING_PRIVATE, 0x0041, -1},
        {font_encoding(9), 0x0041, -1},
    };
    for (const auto& row : rows) {
        font.encoding = row.encoding;
        CHECK_EQ(wsfont_map_unichar(&font, row.character), row.glyph);
    }
}

KERNEL_TEST(fonts_come_and_go)
{
    wsfont_init();
    // Ten glyphs of four one-byte rows.
    static uint8_t glyphs[10 * 4];
    display_font font = forward_font("Small", 0x30, 10, FONT_ENCODING_LATIN1, 4, 4, 1, glyphs);
    CHECK_EQ(wsfont_add(&font, true), 0);
    CHECK_EQ(wsfont_add(&font, false), EEXIST);
    display_font other = font;
    // Clearing the name and width shows that the clash is found without either of them.
    other.name = nullptr;
    other.width = 0;
    CHECK_EQ(wsfont_add(&other, true), EEXIST); // the same height and stride as one already there
    const int cookie = wsfont_find("Small", 0, 0, 0, FONT_ORDER_ANY, FONT_ORDER_ANY, WSFONT_FIND_BITMAP);
    // The registry picks the number, so the test looks it up and only expects it to lie above the
    // two fonts used earlier.
    CHECK(cookie > GALLANT);
    CHECK(locked(cookie) && locked(cookie) != &font);
    CHECK_EQ(wsfont_remove(cookie), EBUSY);
    CHECK_EQ(wsfont_unlock(cookie), 0);
    // An unlock with no lock left still succeeds here because the font stays registered, unlike
    // the converted copy in the test above, which vanished with its last unlock.
    CHECK_EQ(wsfont_unlock(cookie), 0);
    // Nothing in this test holds Gallant, yet its removal is refused, while the added font can go
    // once it is unlocked.
    CHECK_EQ(wsfont_remove(GALLANT | FORWARD_BITS | FONT_ORDER_FORWARD), EBUSY);
    CHECK_EQ(wsfont_remove(cookie), 0);
    CHECK_EQ(wsfont_remove(cookie), ENOENT);
}
