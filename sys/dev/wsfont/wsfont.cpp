// The font registry: a list of entries in the order the fonts were registered, the built-in ones first.
#include "dev/wsfont/wsfont.h"

#include "abi/errno.h"
#include "dev/wsfont/builtin.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/list.h"
#include "lib/string.h"

namespace {

enum font_entry_flags : unsigned {
    FONT_BUILTIN = 0x1, // cannot be removed
    FONT_STATIC = 0x2,  // its storage is not the registry's
    FONT_COPY = 0x4,    // made for a lock in another order; goes with its last lock
};

struct font_entry {
    list_link<font_entry> link;
    display_font* font;
    unsigned lock_count;
    int cookie;
    unsigned flags;
};

// The part of a cookie that names the font; the rest is the order its holder wants.
constexpr int COOKIE_IDENTITY_STEP = 0x100;
// With a step of 0x100 the low byte stays free for the orders. Identity 0x200 with bit order value
// 2 and byte order value 1 gives cookie 0x221.
constexpr int COOKIE_IDENTITY_MASK = ~0xff;
constexpr unsigned COOKIE_BIT_ORDER_SHIFT = 4;

// Neither built-in record is const: wsfont_lock() converts an unlocked font in place and updates
// its order fields.
constinit display_font boldface =
    forward_font("Boldface", 1, 254, FONT_ENCODING_IBM437, 8, 16, 1, boldface_glyphs);
constinit display_font gallant =
    forward_font("Gallant", 0, 256, FONT_ENCODING_LATIN1, 12, 22, 2, gallant_glyphs);

// These entries never reach free_entry(): wsfont_remove() refuses FONT_BUILTIN, and
// wsfont_unlock() frees only entries marked FONT_COPY.
constinit font_entry builtin_fonts[] = {
    {.font = &boldface, .flags = FONT_BUILTIN | FONT_STATIC},
    {.font = &gallant, .flags = FONT_BUILTIN | FONT_STATIC},
};

constinit list<font_entry, &font_entry::link> fonts;
constinit int last_identity = 0;
constinit bool initialised = false;

int wsfont_make_cookie(int cookie, font_order bit_order, font_order byte_order)
{
    return (cookie & COOKIE_IDENTITY_MASK) | int(bit_order) << COOKIE_BIT_ORDER_SHIFT | int(byte_order);
}

int new_identity() { return last_identity += COOKIE_IDENTITY_STEP; }

// kmem_free() is given this same product in free_entry(), so count, height and stride must not
// change while a copied font is registered.
size_t data_size(const display_font* font) { return size_t(font->char_count) * font->height * font->stride; }

// Matches the whole cookie, orders included, so a hit means the glyphs are already as the holder
// asked.
font_entry* find_cookie(int cookie)
{
    return fonts.find([&](font_entry* entry) { return entry->cookie == cookie; });
}

// Ignores the orders. A copy shares its identity with the original, and the original, which comes
// earlier in the list, is the one found while it is registered.
font_entry* find_identity(int cookie)
{
    return fonts.find([&](font_entry* entry) {
        return (entry->cookie & COOKIE_IDENTITY_MASK) == (cookie & COOKIE_IDENTITY_MASK);
    });
}

// Mirrors one byte: 0x16, with bits 1, 2 and 4 set, becomes 0x68, with bits 6, 5 and 3 set.
// Applying it twice restores the byte, so the same routine converts in both directions.
uint8_t reversed_bits(uint8_t byte)
{
    uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; bit++)
        if (byte & 1u << bit)
            out |= uint8_t(0x80u >> bit);
    return out;
}

void reverse_bits(display_font* font)
{
    const size_t size = data_size(font);
    for (size_t i = 0; i < size; i++)
        font->data[i] = reversed_bits(font->data[i]);
}

void reverse_bytes(display_font* font)
{
    const size_t rows = size_t(font->char_count) * font->height;
    for (size_t row = 0; row < rows; row++) {
        uint8_t* bytes = font->data + row * font->stride;
        // Swaps from the ends inwards. With a stride of 3, bytes 0 and 2 change places and the
        // middle one stays.
        for (unsigned left = 0, right = font->stride - 1; left < right; left++, right--)
            std::swap(bytes[left], bytes[right]);
    }
}

// The caller must have made sure that no lock is left, since holders keep a pointer to the font
// itself.
void free_entry(font_entry* entry)
{
    if (!(entry->flags & FONT_STATIC)) {
        display_font* font = entry->font;
        // The glyphs go before the record, because data_size() still reads the record.
        kmem_free(font->data, data_size(font));
        kmem_strfree(font->name);
        kmem_delete(font);
    }
    fonts.remove(entry);
    kmem_delete(entry);
}

// Registers the font under a fresh identity, with a cookie that states the order its glyphs have
// now. Checks for duplicates and bad values are left to wsfont_add().
font_entry* wsfont_add0(display_font* font, bool copy)
{
    auto* entry = kmem_new<font_entry>();
    if (copy) {
        auto* mine = kmem_new<display_font>();
        *mine = *font;
        const size_t size = data_size(font);
        mine->data = static_cast<uint8_t*>(kmem_alloc(size, KM_SLEEP));
        memcpy(mine->data, font->data, size);
        // A font without a name gets an empty one, so a copy has a name string of its own that
        // free_entry() can release.
        mine->name = kmem_strdup(font->name ? font->name : "");
        entry->font = mine;
    } else {
        entry->font = font;
        entry->flags = FONT_STATIC;
    }
    entry->cookie = wsfont_make_cookie(new_identity(), font->bit_order, font->byte_order);
    fonts.push_back(entry);
    return entry;
}

} // namespace

void wsfont_init()
{
    // A second call must do nothing: it would link the same static entries into the list again.
    if (std::exchange(initialised, true))
        return;
    for (font_entry& entry : builtin_fonts) {
        entry.cookie = wsfont_make_cookie(new_identity(), entry.font->bit_order, entry.font->byte_order);
        fonts.push_back(&entry);
    }
}

// Each mismatch the caller does not allow gives 0. An accepted font scores at least 1, since the
// two width deductions take at most 19999 from 20000.
int wsfont_matches(const display_font* font, const char* name, unsigned width, unsigned height,
                   unsigned stride, unsigned flags)
{
    constexpr int BASE_SCORE = 20000;
    constexpr int WIDTH_PENALTY = 10000;
    constexpr unsigned MAX_WIDTH_DISTANCE = 9999;

    int score;
    if (!font->antialiased()) {
        if (!(flags & WSFONT_FIND_BITMAP))
            return 0;
        score = BASE_SCORE;
    } else {
        if (!(flags & WSFONT_FIND_ALPHA))
            return 0;
        // The preference for antialiased fonts is worth a single point, as much as one pixel of
        // width, so it mostly settles ties.
        score = BASE_SCORE + (flags & WSFONT_PREFER_ALPHA ? 1 : 0);
    }
    if (height != 0 && font->height != height)
        return 0;
    if (width != 0 && font->width != width) {
        if (!(flags & WSFONT_FIND_BEST_WIDTH))
            return 0;
        const bool wider = font->width > width;
        // Asked for width 8 without WSFONT_PREFER_WIDER, a font 6 wide scores 19998 and one 12
        // wide 9996. With it they score 9998 and 19996. The large penalty puts every font on the
        // wrong side below those on the preferred side.
        score -= int(min(wider ? font->width - width : width - font->width, MAX_WIDTH_DISTANCE));
        if (wider != bool(flags & WSFONT_PREFER_WIDER))
            score -= WIDTH_PENALTY;
    } else if (width != 0 && (flags & WSFONT_FIND_BEST_WIDTH) && (flags & WSFONT_PREFER_WIDER)) {
        // The exact width gets 10000: below the 10001 of the most distant wider font, above the
        // 9999 of the nearest narrower one.
        score -= WIDTH_PENALTY; // the exact width ranks below every wider one
    }
    if (stride != 0 && font->stride != stride)
        return 0;
    if (name && (!font->name || strcmp(font->name, name) != 0))
        return 0;
    return score;
}

int wsfont_find(const char* name, unsigned width, unsigned height, unsigned stride, font_order bit_order,
                font_order byte_order, unsigned flags)
{
    font_entry* best = nullptr;
    int best_score = 0;
    for (font_entry* entry : fonts) {
        const int score = wsfont_matches(entry->font, name, width, height, stride, flags);
        // Strictly greater, so among equal scores the font registered first wins.
        if (score > best_score) {
            best = entry;
            best_score = score;
        }
    }
    // The cookie carries the orders asked for, not those the font has. Nothing is converted or
    // locked until wsfont_lock() is called with it.
    return best ? wsfont_make_cookie(best->cookie, bit_order, byte_order) : -1;
}

int wsfont_lock(int cookie, display_font** font)
{
    // Holders with the same cookie share one entry and one set of glyphs.
    if (font_entry* entry = find_cookie(cookie)) {
        entry->lock_count++;
        *font = entry->font;
        return 0;
    }
    font_entry* entry = find_identity(cookie);
    if (!entry)
        return ENOENT;

    const auto bit_order = font_order((cookie >> COOKIE_BIT_ORDER_SHIFT) & 0xf);
    const auto byte_order = font_order(cookie & 0xf);
    // Another holder is drawing from these glyphs, so they cannot be converted in place. The copy
    // starts in the order of the shared font and is converted below like an unlocked one.
    if (entry->lock_count > 0) {
        display_font* shared = entry->font;
        entry = wsfont_add0(shared, true);
        entry->flags |= FONT_COPY;
        aprint_debug("wsfont: font '%s' bito %d byteo %d copied to bito %d byteo %d\n", shared->name,
                     int(shared->bit_order), int(shared->byte_order), int(bit_order), int(byte_order));
    }
    display_font* mine = entry->font;
    if (bit_order != FONT_ORDER_ANY && bit_order != mine->bit_order) {
        reverse_bits(mine);
        mine->bit_order = bit_order;
    }
    // Rows of a single byte have no byte order to change.
    if (byte_order != FONT_ORDER_ANY && byte_order != mine->byte_order && mine->stride > 1) {
        reverse_bytes(mine);
        mine->byte_order = byte_order;
    }
    // From now on the entry answers to this cookie. For a copy this replaces the fresh identity
    // from wsfont_add0() with that of the original.
    entry->cookie = cookie;
    entry->lock_count++;
    *font = mine;
    return 0;
}

// Takes the same cookie that was locked. An entry that is not a copy stays in its converted order,
// so locking it again with that cookie needs no conversion.
int wsfont_unlock(int cookie)
{
    font_entry* entry = find_cookie(cookie);
    if (!entry)
        return ENOENT;
    if (entry->lock_count == 0)
        panic("wsfont_unlock: font not locked");
    if (--entry->lock_count == 0 && (entry->flags & FONT_COPY))
        free_entry(entry);
    return 0;
}

// A cookie keeps the orders in its low byte: anything else would spill into the bits that name a font.
static bool known_order(font_order order) { return order <= FONT_ORDER_BACKWARD; }

// A bitmap font's rows must hold its width in bits: the displays read whole rows of a glyph's width.
static bool rows_hold_width(const display_font* font)
{
    return font->antialiased() || uint64_t(font->stride) * 8 >= font->width;
}

int wsfont_add(display_font* font, bool copy)
{
    if (!known_order(font->bit_order) || !known_order(font->byte_order) || !rows_hold_width(font))
        return EINVAL;
    // A null name or a zero size in the new font matches everything, so a nameless font is refused
    // if any registered one has its width, height and stride.
    const bool taken = fonts.find([&](font_entry* entry) {
        const display_font* other = entry->font;
        return (!font->name || (other->name && strcmp(font->name, other->name) == 0)) &&
               (font->width == 0 || font->width == other->width) &&
               (font->height == 0 || font->height == other->height) &&
               (font->stride == 0 || font->stride == other->stride);
    });
    if (taken)
        return EEXIST;
    (void)wsfont_add0(font, copy);
    return 0;
}

// The cookie must match the entry's present one exactly, as wsfont_walk() reports it. One that
// asks for other orders gives ENOENT even if its identity is registered.
int wsfont_remove(int cookie)
{
    font_entry* entry = find_cookie(cookie);
    if (!entry)
        return ENOENT;
    if ((entry->flags & FONT_BUILTIN) || entry->lock_count > 0)
        return EBUSY;
    free_entry(entry);
    return 0;
}

void wsfont_enum(void (*visit)(const char* name, unsigned width, unsigned height, unsigned stride))
{
    for (font_entry* entry : fonts)
        visit(entry->font->name, entry->font->width, entry->font->height, entry->font->stride);
}

void wsfont_walk(void (*visit)(display_font* font, void* arg, int cookie), void* arg)
{
    for (font_entry* entry : fonts.removable())
        visit(entry->font, arg, entry->cookie);
}

int wsfont_map_unichar(const display_font* font, uint32_t character)
{
    // Checked before the encoding is used as an index into the encodings table.
    if (font->encoding >= UNICHAR_ENCODINGS)
        return -1;
    const uint32_t high = character >> 8, low = character & 0xff;
    if (high >= UNICHAR_LEVEL1)
        return -1;
    // The first 256 Unicode characters are Latin-1 itself, so the character is the glyph index.
    if (font->encoding == FONT_ENCODING_LATIN1 && high == 0)
        return int(character);
    const unichar_range* const* level1 = encodings[font->encoding];
    // The high byte picks a range and the low byte a place in it: U+2510 looks in level1[0x25] for
    // 0x10. Either pointer may be null, meaning that nothing is mapped there.
    const unichar_range* range = level1 ? level1[high] : nullptr;
    if (!range || low < range->first || low >= range->first + unsigned(range->count))
        return -1;
    const unsigned index = low - range->first;
    uint32_t glyph;
    // The size is that of one table element in bytes; anything but 1 or 2 is read as 32 bits.
    switch (range->size) {
    case 1:
        glyph = static_cast<const uint8_t*>(range->data)[index];
        break;
    case 2:
        glyph = static_cast<const uint16_t*>(range->data)[index];
        break;
    default:
        glyph = static_cast<const uint32_t*>(range->data)[index];
        break;
    }
    // Zero marks a hole in the table, except in the first place of a range, where it stands for
    // glyph 0.
    if (glyph == 0 && index != 0)
        return -1;
    return int(glyph);
}
