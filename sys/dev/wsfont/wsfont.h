// The kernel's bitmap fonts: the built-in ones and those loaded at run time.
//
// A holder names a font by a cookie that also says in which bit and byte order it wants the glyphs; locking
// converts the font to that order, or copies it if another holder has it in a different one. There is no
// lock: the registry changes only in thread context, at device set-up and through the font device, which
// one process at a time may open. Drawing code reads only fonts it has locked.
#pragma once

#include "abi/wsfont.h"
#include "kern/alloc/kmem.h"

// What wsfont_find() may accept and prefer.
inline constexpr unsigned WSFONT_FIND_BITMAP = 0x0001;
inline constexpr unsigned WSFONT_FIND_ALPHA = 0x0002;
inline constexpr unsigned WSFONT_FIND_BEST_WIDTH = 0x1000; // the width may differ
inline constexpr unsigned WSFONT_PREFER_ALPHA = 0x2000;
inline constexpr unsigned WSFONT_PREFER_WIDER = 0x8000;

// A glyph index with this bit set names a line-drawing glyph of the raster code: the low bits say which arms
// it has.
inline constexpr uint32_t WSFONT_BOX_GLYPH = 0x01000000;
inline constexpr uint32_t BOX_UP = 1, BOX_RIGHT = 2, BOX_DOWN = 4, BOX_LEFT = 8;

void wsfont_init();

// Zero for a width, height or stride, or null for the name, matches any. -1 if nothing fits.
int wsfont_find(const char* name, unsigned width, unsigned height, unsigned stride, font_order bit_order,
                font_order byte_order, unsigned flags);
int wsfont_matches(const display_font* font, const char* name, unsigned width, unsigned height,
                   unsigned stride,
                   unsigned flags); // a score, 0 if unusable

[[nodiscard]] int wsfont_lock(int cookie, display_font** font); // ENOENT
int wsfont_unlock(int cookie);                                  // ENOENT

// Copies a font record's glyphs in from the user address in its data field into `glyphs`, and points the
// record at the copy. EINVAL for a font with no glyph data, or with more than FONT_MAX_DATA bytes of it
// however the product of count, height and stride is formed.
[[nodiscard]] int wsfont_copyin_glyphs(display_font* font, kmem_buffer& glyphs);

// With `copy` the registry keeps its own copy; without, the caller's font must outlive its entry.
[[nodiscard]] int wsfont_add(display_font* font, bool copy); // EEXIST; EINVAL for an unknown order
[[nodiscard]] int wsfont_remove(int cookie);                 // EBUSY for a built-in or locked font, ENOENT

void wsfont_enum(void (*visit)(const char* name, unsigned width, unsigned height, unsigned stride));
void wsfont_walk(void (*visit)(display_font* font, void* arg, int cookie), void* arg);

// The glyph index of a Unicode character, or -1 if the font's encoding has none.
int wsfont_map_unichar(const display_font* font, uint32_t character);

void wsfontattach(int count);
