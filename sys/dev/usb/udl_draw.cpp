// The text of a DisplayLink adapter's screen, drawn with the adapter's own commands: fills for erasing and
// spaces, copies for scrolling, and pixel writes for glyphs. The cell under the cursor is kept in the
// off-screen rows while the cursor's outline covers it.
#include "dev/rasops/rasops_glyph.h"
#include "dev/usb/udlvar.h"

namespace {

// Turns the terminal's text operations into commands that the adapter runs in its own video
// memory. udl_init_drawing puts the operations in the raster's table; each converts text cells to
// pixel positions and calls udl_fill_rect, udl_copy_rect or udl_draw_pixels, which append commands
// to the queue's current buffer. Commands gather there until udl_cmd_room needs space or showing
// the cursor sends them. Nothing is read back from the adapter, so scrolling and the saved cursor
// cell rely on copies within video memory.
constexpr uint16_t UDL_CURSOR_PIXEL = 0xffff;
constexpr uint32_t UDL_ADDRESS_MASK = 0xffffff; // video addresses are 24 bits

// The cookie is the raster screen, not the softc, which is reached through the screen's hw
// pointer.
udl_softc* softc_of(void* cookie) { return static_cast<udl_softc*>(static_cast<rasops_screen*>(cookie)->hw); }

// Marks the text drawing, which the terminal runs under its spin lock, for the length of an operation.
class text_drawing : noncopyable {
public:
    // The flag tells the queue not to wait for a free buffer, since a sleep under a spin lock
    // would hang the kernel. The destructor clears it on early returns too, as in udl_cursor. It
    // is a flag and not a count, so two of these must not nest.
    explicit text_drawing(udl_softc* sc) : sc_(sc) { sc_->sc_text_drawing = true; }
    ~text_drawing() { sc_->sc_text_drawing = false; }

private:
    udl_softc* sc_;
};

uint32_t address_of(const udl_softc* sc, int x, int y)
{
    // Two bytes a pixel: on a screen 800 pixels wide, x = 10 and y = 2 give (2 * 800 + 10) * 2 =
    // 3220. Off-screen rows use the same formula with y at or past sc_offscreen.
    return uint32_t((y * sc->sc_width + x) * 2) & UDL_ADDRESS_MASK;
}

uint16_t pixel_of(const udl_softc* sc, unsigned colour)
{
    return uint16_t(sc->sc_ri.device_colors[colour & (COLOR_COUNT - 1)]);
}

// Where text cell (row, column) begins.
int cell_x(const udl_softc* sc, unsigned column)
{
    return sc->sc_ri.x_origin + int(column) * int(sc->sc_ri.font->width);
}

int cell_y(const udl_softc* sc, unsigned row)
{
    return sc->sc_ri.y_origin + int(row) * int(sc->sc_ri.font->height);
}

// The off-screen rows: copies of columns pass through the first text row of them; the cell under the
// cursor is kept in the second.
int cursor_save_y(const udl_softc* sc) { return sc->sc_offscreen + int(sc->sc_ri.font->height); }

void udl_cursor(void* cookie, bool on, unsigned row, unsigned column)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    rasops_screen* ri = &sc->sc_ri;
    const int width = int(ri->font->width), height = int(ri->font->height);
    // A cursor on the screen is removed first, whether it is to move or to be hidden, by copying
    // the saved cell back over its outline. This needs the old position, so it comes before the
    // new one is stored. The saved cell keeps its x and differs only in y.
    if (ri->flags & RI_CURSOR) {
        const int x = cell_x(sc, unsigned(ri->cursor_column)), y = cell_y(sc, unsigned(ri->cursor_row));
        udl_copy_rect(sc, x, cursor_save_y(sc), x, y, width, height);
    }
    ri->cursor_row = int(row);
    ri->cursor_column = int(column);
    if (!on) {
        ri->flags &= ~RI_CURSOR;
        return;
    }
    const int x = cell_x(sc, column), y = cell_y(sc, row);
    // The cell must be saved before the outline is drawn, or the outline would be saved with it
    // and stay behind when the cursor moves.
    udl_copy_rect(sc, x, y, x, cursor_save_y(sc), width, height);
    udl_fill_rect(sc, UDL_CURSOR_PIXEL, x, y, width, 1);
    udl_fill_rect(sc, UDL_CURSOR_PIXEL, x, y, 1, height);
    udl_fill_rect(sc, UDL_CURSOR_PIXEL, x + width - 1, y, 1, height);
    udl_fill_rect(sc, UDL_CURSOR_PIXEL, x, y + height - 1, width, 1);
    // Sends what has gathered, including text drawn before the cursor, and does not wait for a
    // buffer.
    udl_cmd_send_async(sc, false);
    ri->flags |= RI_CURSOR;
}

void udl_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    const rasops_screen* ri = &sc->sc_ri;
    int fg, bg, underline;
    rasops_unpack_attr(attr, &fg, &bg, &underline);
    const uint16_t fore = pixel_of(sc, unsigned(fg)), back = pixel_of(sc, unsigned(bg));
    const int x = cell_x(sc, column), y = cell_y(sc, row);
    const unsigned width = ri->font->width, height = ri->font->height;
    const display_font* font = rasops_glyph_font(ri, glyph);
    // A glyph that no font has is drawn like a space, as one fill of the cell.
    if (glyph == RASOPS_SPACE || font == nullptr) {
        udl_fill_rect(sc, back, x, y, int(width), int(height));
    } else {
        // A row of up to 32 pixels; a font with wider rows is drawn as background.
        uint16_t pixels[32];
        const bool drawable = font->stride <= 4 && width <= 32;
        for (unsigned line = 0; line < height; line++) {
            // The row's bits start at the top bit, so bit 31 is the leftmost pixel.
            const uint32_t bits = drawable ? rasops_glyph_row(*font, glyph, line) : 0;
            for (unsigned i = 0; i < width && i < 32; i++)
                pixels[i] = bits & (0x80000000u >> i) ? fore : back;
            udl_draw_pixels(sc, address_of(sc, x, y + int(line)), pixels, width < 32 ? width : 32);
        }
    }
    if (underline)
        udl_fill_rect(sc, fore, x, y + int(height) - 1, int(width), 1);
}

void udl_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    const int width = int(count * sc->sc_ri.font->width), height = int(sc->sc_ri.font->height);
    const int y = cell_y(sc, row);
    // Going through the off-screen row lets source and destination overlap: the whole run is set
    // aside before any of it is written back.
    udl_copy_rect(sc, cell_x(sc, from), y, cell_x(sc, from), sc->sc_offscreen, width, height);
    udl_copy_rect(sc, cell_x(sc, from), sc->sc_offscreen, cell_x(sc, to), y, width, height);
}

void udl_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    int fg, bg, underline;
    rasops_unpack_attr(attr, &fg, &bg, &underline);
    udl_fill_rect(sc, pixel_of(sc, unsigned(bg)), cell_x(sc, column), cell_y(sc, row),
                  int(count * sc->sc_ri.font->width), int(sc->sc_ri.font->height));
}

void udl_copyrows(void* cookie, unsigned from, unsigned to, unsigned count)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    const int width = sc->sc_ri.text_width, height = int(sc->sc_ri.font->height);
    const int x = sc->sc_ri.x_origin;
    // Row by row, in the order that never overwrites a row before it is copied.
    for (unsigned i = 0; i < count; i++) {
        // Moving rows 1 to 3 up to 0 copies 1, 2, 3 in turn; moving rows 0 to 2 down to 1 copies
        // 2, 1, 0.
        const unsigned n = to < from ? i : count - 1 - i;
        udl_copy_rect(sc, x, cell_y(sc, from + n), x, cell_y(sc, to + n), width, height);
    }
}

void udl_eraserows(void* cookie, unsigned row, unsigned count, cell_attr attr)
{
    udl_softc* sc = softc_of(cookie);
    text_drawing drawing(sc);
    int fg, bg, underline;
    rasops_unpack_attr(attr, &fg, &bg, &underline);
    udl_fill_rect(sc, pixel_of(sc, unsigned(bg)), sc->sc_ri.x_origin, cell_y(sc, row), sc->sc_ri.text_width,
                  int(count * sc->sc_ri.font->height));
}

// One command per row of each strip of at most 256 pixels.
template <typename Command>
void by_strips(int width, int height, Command command)
{
    // A width of 600 gives strips of 256, 256 and 88 pixels, each sent for the full height before
    // the next. A width or height of zero or less sends nothing.
    for (int x = 0; x < width; x += int(UDL_CMD_MAX_PIXEL_COUNT)) {
        const int run = width - x < int(UDL_CMD_MAX_PIXEL_COUNT) ? width - x : int(UDL_CMD_MAX_PIXEL_COUNT);
        for (int y = 0; y < height; y++)
            command(x, y, run);
    }
}

} // namespace

void udl_fill_rect(udl_softc* sc, uint16_t pixel, int x, int y, int width, int height)
{
    by_strips(width, height, [&](int dx, int dy, int run) {
        // Two command bytes, three of address, two of counts and two of pixel. Room is made for
        // the whole command first, so that it is not split between buffers.
        constexpr size_t FILL_BYTES = 9;
        (void)udl_cmd_room(sc, FILL_BYTES);
        udl_cmd_insert_int_1(sc, UDL_BULK_SOC);
        udl_cmd_insert_int_1(sc, UDL_BULK_CMD_FB_RLE);
        udl_cmd_insert_int_3(sc, address_of(sc, x + dx, y + dy));
        udl_cmd_insert_int_1(sc, uint8_t(run)); // 256 is 0
        udl_cmd_insert_int_1(sc, uint8_t(run));
        udl_cmd_insert_int_2(sc, pixel);
    });
}

void udl_copy_rect(udl_softc* sc, int sx, int sy, int dx, int dy, int width, int height)
{
    by_strips(width, height, [&](int x, int y, int run) {
        constexpr size_t COPY_BYTES = 9;
        (void)udl_cmd_room(sc, COPY_BYTES);
        udl_cmd_insert_int_1(sc, UDL_BULK_SOC);
        udl_cmd_insert_int_1(sc, UDL_BULK_CMD_FB_COPY);
        udl_cmd_insert_int_3(sc, address_of(sc, dx + x, dy + y));
        udl_cmd_insert_int_1(sc, uint8_t(run));
        udl_cmd_insert_int_3(sc, address_of(sc, sx + x, sy + y));
    });
}

void udl_draw_pixels(udl_softc* sc, uint32_t address, const uint16_t* pixels, unsigned count)
{
    constexpr size_t HEADER_BYTES = 6;
    // An empty run has to be refused, because a count byte of 0 means 256.
    if (count == 0 || count > UDL_CMD_MAX_PIXEL_COUNT)
        return;
    (void)udl_cmd_room(sc, HEADER_BYTES + 2 * count);
    udl_cmd_insert_int_1(sc, UDL_BULK_SOC);
    udl_cmd_insert_int_1(sc, UDL_BULK_CMD_FB_WRITE);
    udl_cmd_insert_int_3(sc, address & UDL_ADDRESS_MASK);
    udl_cmd_insert_int_1(sc, uint8_t(count));
    for (unsigned i = 0; i < count; i++)
        udl_cmd_insert_int_2(sc, pixels[i]);
}

void udl_init_drawing(udl_softc* sc)
{
    // Only these entries are replaced; the others in the table stay as they were.
    display_emulops& ops = sc->sc_ri.ops;
    ops.cursor = udl_cursor;
    ops.putchar = udl_putchar;
    ops.copycols = udl_copycols;
    ops.erasecols = udl_erasecols;
    ops.copyrows = udl_copyrows;
    ops.eraserows = udl_eraserows;
}
