// The VT100/VT220 emulation: its life, the parser and the sequences that are not CSI.
#include "abi/errno.h"
#include "dev/wscons/display.h"
#include "dev/wscons/vt100_state.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// These index msgattrs. Their order has to match the list in wsemul_vt100_init, which is copied
// over the array as raw memory: entry 5, KERNEL_FG, receives COLOR_GREEN.
enum msgattr_index { DEFAULT_FLAGS, DEFAULT_BG, DEFAULT_FG, KERNEL_FLAGS, KERNEL_BG, KERNEL_FG };

constinit vt100_emulation wsemul_vt100_console_emuldata{};

constexpr unsigned TAB_WIDTH = 8;

// Sets what depends on the screen: callbacks, size, cursor and the two attributes. Parser state,
// character sets and the scrolling region are left to cnattach or wsemul_vt100_reset, so one of
// them has to follow before any output.
void wsemul_vt100_init(vt100_emulation* e, const screen_type* type, void* cookie, unsigned column,
                       unsigned row, cell_attr attr)
{
    e->ops = type->ops;
    e->cookie = cookie;
    e->capabilities = type->capabilities;
    // The tabs and double_width arrays have VT100_MAX_SIZE entries and are indexed by column and
    // row, so a bigger screen is used only up to that size.
    e->rows = min(type->rows, VT100_MAX_SIZE);
    e->columns = min(type->columns, VT100_MAX_SIZE);
    // With a size of zero, size - 1 would wrap to the largest unsigned value, so the cursor goes
    // to 0 instead.
    e->row = min(row, e->rows ? e->rows - 1 : 0);
    e->column = min(column, e->columns ? e->columns - 1 : 0);

    if (e->capabilities & SCREEN_COLORS) {
        const int colour_defaults[6] = {ATTR_COLORS, COLOR_BLACK, COLOR_WHITE,
                                        ATTR_COLORS, COLOR_BLACK, COLOR_GREEN};
        memcpy(e->msgattrs, colour_defaults, sizeof(e->msgattrs));
    } else {
        memset(e->msgattrs, 0, sizeof(e->msgattrs));
    }
    // If the driver can't supply the default attribute, the caller's one stays in use, and the
    // stored defaults become plain white on black, which is what a later reset copies.
    if (e->ops->allocattr(e->cookie, e->msgattrs[DEFAULT_FG], e->msgattrs[DEFAULT_BG],
                          e->msgattrs[DEFAULT_FLAGS], &e->default_attr) != 0) {
        e->default_attr = attr;
        e->msgattrs[DEFAULT_FLAGS] = 0;
        e->msgattrs[DEFAULT_BG] = COLOR_BLACK;
        e->msgattrs[DEFAULT_FG] = COLOR_WHITE;
    } else if (e->ops->replaceattr) {
        e->ops->replaceattr(e->cookie, attr, e->default_attr);
    }
    if (e->ops->allocattr(e->cookie, e->msgattrs[KERNEL_FG], e->msgattrs[KERNEL_BG],
                          e->msgattrs[KERNEL_FLAGS], &e->kernel_attr) != 0)
        e->kernel_attr = e->default_attr;
}

void* wsemul_vt100_cnattach(const screen_type* type, void* cookie, unsigned column, unsigned row,
                            cell_attr attr)
{
    vt100_emulation* e = &wsemul_vt100_console_emuldata;
    wsemul_vt100_init(e, type, cookie, column, row, attr);
    e->attr = e->background_attr = e->default_attr;
    e->callback_arg = nullptr;
    // Nothing is allocated this early. Null pointers make the parser fall back: tab stops every 8
    // columns, single-width lines, bytes used directly as glyphs, and strings dropped unread.
    e->tabs = e->double_width = nullptr;
    e->string = nullptr;
    e->latin1 = e->special_graphics = e->technical = e->national = nullptr;
    for (const unsigned*& set : e->g)
        set = nullptr;
    e->gl = 0;
    e->gr = 2;
    e->single_shift = 0;
    e->flags = VT100_RESET_FLAGS;
    e->attr_flags = e->msgattrs[DEFAULT_FLAGS];
    e->foreground = e->msgattrs[DEFAULT_FG];
    e->background = e->msgattrs[DEFAULT_BG];
    e->region_start = 0;
    e->region_rows = e->rows;
    e->string_type = VT100_STRING_NONE;
    e->string_length = 0;
    e->state = VT100_NORMAL;
    e->dw = 0;
    return e;
}

// For the console this carries on with the instance that cnattach filled in, so its screen, cursor
// position and default attributes stay. Any other screen gets a new instance.
void* wsemul_vt100_attach(bool console, const screen_type* type, void* cookie, unsigned column, unsigned row,
                          void* callback_arg, cell_attr attr)
{
    vt100_emulation* e;
    if (console) {
        e = &wsemul_vt100_console_emuldata;
    } else {
        e = kmem_new<vt100_emulation>();
        wsemul_vt100_init(e, type, cookie, column, row, attr);
    }
    e->callback_arg = callback_arg;
    e->tabs = kmem_new_array<uint8_t>(VT100_MAX_SIZE);
    e->double_width = kmem_new_array<uint8_t>(VT100_MAX_SIZE);
    e->dw = 0;
    e->string = kmem_new_array<char>(VT100_STRING_SIZE);
    e->latin1 = kmem_new_array<unsigned>(VT100_CHARSET_SIZE);
    e->special_graphics = kmem_new_array<unsigned>(VT100_CHARSET_SIZE);
    e->technical = kmem_new_array<unsigned>(VT100_CHARSET_SIZE);
    e->national = kmem_new_array<unsigned>(VT100_CHARSET_SIZE);
    vt100_initchartables(e);
    // Has to follow the allocations: reset writes the tab stops and points g[1] to g[3] at the
    // tables, and would store null for a table not yet there.
    wsemul_vt100_reset(e);
    return e;
}

void wsemul_vt100_detach(void* instance, unsigned* row, unsigned* column)
{
    auto* e = static_cast<vt100_emulation*>(instance);
    *row = e->row;
    *column = e->column;
    // Each pointer is nulled as its array goes, since the console's instance stays behind and
    // other methods test tabs, double_width and national for null. The sizes repeat those in
    // attach.
    kmem_delete_array(std::exchange(e->tabs, nullptr), VT100_MAX_SIZE);
    kmem_delete_array(std::exchange(e->double_width, nullptr), VT100_MAX_SIZE);
    kmem_delete_array(std::exchange(e->string, nullptr), VT100_STRING_SIZE);
    for (unsigned** table : {&e->latin1, &e->special_graphics, &e->technical, &e->national})
        kmem_delete_array(std::exchange(*table, nullptr), VT100_CHARSET_SIZE);
    // These may still point into the tables just freed. A null set makes print use the byte itself
    // as the glyph.
    for (const unsigned*& set : e->g)
        set = nullptr;
    if (e != &wsemul_vt100_console_emuldata)
        kmem_delete(e);
}

// The column counts characters, and on a double-width line each one takes two cells: with dw at 1,
// column 5 is cell 10.
void draw_cursor(vt100_emulation* e, bool on) { e->ops->cursor(e->cookie, on, e->row, e->column << e->dw); }

// The erase uses the current background, so callers that want the default one reset first. It also
// drops the double-width marks, which leaves row 0 single-width.
void home_and_clear(vt100_emulation* e)
{
    wsemul_vt100_ed(e, 2);
    e->row = e->column = 0;
    e->flags &= ~VT100_LAST_COLUMN;
    vt100_width_check(e);
}

void wsemul_vt100_resetop(void* instance, wsemul_reset_kind kind)
{
    auto* e = static_cast<vt100_emulation*>(instance);
    switch (kind) {
    case WSEMUL_RESET_FULL:
        wsemul_vt100_reset(e);
        break;
    case WSEMUL_RESET_FONT_CHANGED:
        // The tables hold glyph numbers of the old font, so they are mapped again. The console has
        // none until it attaches.
        if (e->latin1)
            vt100_initchartables(e);
        break;
    case WSEMUL_RESET_CLEAR:
        home_and_clear(e);
        if (e->flags & VT100_CURSOR_ON)
            draw_cursor(e, true);
        break;
    }
}

void wsemul_vt100_resize(void* instance, const screen_type* type)
{
    auto* e = static_cast<vt100_emulation*>(instance);
    e->rows = min(type->rows, VT100_MAX_SIZE);
    e->columns = min(type->columns, VT100_MAX_SIZE);
    e->row = min(e->row, e->rows ? e->rows - 1 : 0);
    e->column = min(e->column, e->columns ? e->columns - 1 : 0);
    // Reset comes first: it stretches the scrolling region over the new row count, sets tab stops
    // up to the new width and restores the default background that the erase then uses.
    wsemul_vt100_reset(e);
    home_and_clear(e);
    if (e->flags & VT100_CURSOR_ON)
        draw_cursor(e, true);
}

// The parser

void clear_params(vt100_emulation* e)
{
    e->param_count = 0;
    // The values need zeroing as well as the count: add_digit builds on what an entry holds, and
    // an omitted parameter has to read as 0.
    memset(e->params, 0, sizeof(e->params));
}

// Ends a string on BEL. Control codes do not go through the vt100_output table, whose result sets
// the state, so it is set here.
void end_string(vt100_emulation* e)
{
    wsemul_vt100_handle_dcs(e);
    e->state = VT100_NORMAL;
}

// Carries out control codes even in the middle of a sequence: a backspace between the digits of a
// CSI sequence moves the cursor, and the sequence goes on. Only ESC, and BEL inside a string,
// change the parser state. Codes 0x80 to 0x9f do nothing.
void wsemul_vt100_output_c0c1(vt100_emulation* e, uint8_t c, bool kernel)
{
    const unsigned ncols = e->usable_columns();
    switch (c) {
    case 0x07:
        if (e->state == VT100_STRING || e->state == VT100_STRING_ESC)
            end_string(e);
        else
            wsdisplay_emulbell(e->callback_arg);
        break;
    case 0x08:
        if (e->column > 0) {
            e->column--;
            e->flags &= ~VT100_LAST_COLUMN;
        }
        break;
    case 0x09:
        if (e->tabs) {
            // The search ends at the last column even with no stop there, so a tab never wraps.
            // With 80 columns and a stop every 8, column 3 goes to 8 and column 75 to 79.
            if (ncols - e->column > 1) {
                unsigned column = e->column + 1;
                while (column < ncols - 1 && !e->tabs[column])
                    column++;
                e->column = column;
            }
        } else {
            // Without a table, column 3 moves by 8 - 3 = 5, and column 78 of 80 by min(2, 1) = 1.
            e->column += min(TAB_WIDTH - e->column % TAB_WIDTH, ncols - e->column - 1);
        }
        break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        wsemul_vt100_nextline(e);
        break;
    case 0x0d:
        e->column = 0;
        e->flags &= ~VT100_LAST_COLUMN;
        break;
    case 0x0e:
        e->gl = 1;
        break;
    case 0x0f:
        e->gl = 0;
        break;
    case 0x1b:
        // Kernel text is printed past the parser, so an ESC in it must not disturb a sequence that
        // a program has half sent.
        if (kernel)
            printf("%s: ESC in kernel output ignored\n", "wsemul_vt100_output_c0c1");
        else if (e->state == VT100_STRING || e->state == VT100_STRING_ESC)
            e->state = VT100_STRING_ESC;
        else
            e->state = VT100_ESC;
        break;
    default:
        break;
    }
}

// Handles the byte after ESC and returns the next state. An unknown byte gives VT100_NORMAL too,
// so it is swallowed and not printed.
vt100_state wsemul_vt100_output_esc(vt100_emulation* e, uint8_t c)
{
    switch (c) {
    case ' ':
        return VT100_ESC_SPACE;
    case '#':
        return VT100_ESC_HASH;
    case '(':
    case ')':
    case '*':
    case '+':
        // These four codes are consecutive, so '(' to '+' give sets 0 to 3.
        e->designating = c - '(';
        return VT100_SCS94;
    case '-':
    case '.':
    case '/':
        // '-' to '/' give 1 to 3: a 96-character set cannot go into g[0].
        e->designating = c - '-' + 1;
        return VT100_SCS96;
    case '7':
        e->saved.row = e->row;
        e->saved.column = e->column;
        e->saved.attr = e->attr;
        e->saved.background_attr = e->background_attr;
        e->saved.attr_flags = e->attr_flags;
        e->saved.foreground = e->foreground;
        e->saved.background = e->background;
        e->saved.gl = e->gl;
        e->saved.gr = e->gr;
        // These are pointers to the tables, not copies, so a later vt100_setnrc shows through a
        // restored national set.
        memcpy(e->saved.g, e->g, sizeof(e->g));
        e->flags |= VT100_SAVED;
        break;
    case '8':
        // Without an earlier save nothing changes. The mark stays set, so one save can be restored
        // several times.
        if (e->flags & VT100_SAVED) {
            e->row = min(e->saved.row, e->rows - 1);
            e->column = e->saved.column;
            e->attr = e->saved.attr;
            e->background_attr = e->saved.background_attr;
            e->attr_flags = e->saved.attr_flags;
            e->foreground = e->saved.foreground;
            e->background = e->saved.background;
            e->gl = e->saved.gl;
            e->gr = e->saved.gr;
            memcpy(e->g, e->saved.g, sizeof(e->g));
            e->flags &= ~VT100_LAST_COLUMN; // a wrap due where the cursor was is not due here
            // The saved column may lie beyond the end of a double-width line.
            vt100_width_check(e);
        }
        break;
    case '=':
        e->flags |= VT100_APP_KEYPAD;
        break;
    case '>':
        e->flags &= ~VT100_APP_KEYPAD;
        break;
    case 'D':
        wsemul_vt100_nextline(e);
        break;
    case 'E':
        e->column = 0;
        wsemul_vt100_nextline(e);
        break;
    case 'H':
        if (e->tabs)
            e->tabs[e->column] = 1;
        break;
    case 'M':
        // On the region's first row the text scrolls down and the cursor stays. Elsewhere the
        // cursor moves up to a line that may have another width, so dw has to be worked out again.
        if (e->row <= e->region_start) {
            wsemul_vt100_scrolldown(e, 1);
        } else {
            e->row--;
            vt100_width_check(e);
        }
        break;
    case 'N':
        e->single_shift = 2;
        break;
    case 'O':
        e->single_shift = 3;
        break;
    case 'P':
        clear_params(e);
        return VT100_DCS;
    case '[':
        clear_params(e);
        e->modifier1 = e->modifier2 = 0;
        return VT100_CSI;
    case ']':
    case '^':
    case '_':
        // string_type is VT100_STRING_NONE here, so the text is read to its end and dropped.
        return VT100_STRING;
    case 'c':
        // Reset goes first so that the screen is erased in the default background. The cursor
        // needs no drawing here, as output does that after its last byte.
        wsemul_vt100_reset(e);
        home_and_clear(e);
        break;
    case 'n':
        e->gl = 2;
        break;
    case 'o':
        e->gl = 3;
        break;
    case '~':
        e->gr = 1;
        break;
    case '}':
        e->gr = 2;
        break;
    case '|':
        e->gr = 3;
        break;
    default:
        break;
    }
    return VT100_NORMAL;
}

void make_double_width(vt100_emulation* e)
{
    const unsigned half = e->columns / 2;
    // Cell i moves to 2 * i, from the right so that no cell is overwritten before it has moved.
    // With 80 columns, 39 goes to 78 first; from the left, moving 1 to 2 would destroy cell 2
    // before it went to 4. The right half of the old line is lost.
    for (unsigned i = half; i-- > 0;)
        e->ops->copycols(e->cookie, e->row, i, 2 * i, 1);
    for (unsigned i = 0; i < half; i++)
        e->ops->erasecols(e->cookie, e->row, 2 * i + 1, 1, e->background_attr);
    e->double_width[e->row] = 1;
    e->dw = 1;
    e->column = min(e->column, half ? half - 1 : 0);
}

void make_single_width(vt100_emulation* e)
{
    const unsigned half = e->columns / 2;
    // This runs from the left: by step i only cells below i have been written, so the source, 2 *
    // i, is still intact.
    for (unsigned i = 0; i < half; i++)
        e->ops->copycols(e->cookie, e->row, 2 * i, i, 1);
    e->ops->erasecols(e->cookie, e->row, half, e->columns - half, e->background_attr);
    e->double_width[e->row] = 0;
    e->dw = 0;
}

vt100_state wsemul_vt100_output_esc_hash(vt100_emulation* e, uint8_t c)
{
    switch (c) {
    case '3':
    case '4':
    case '6':
        // Double height is not drawn: '3' and '4', its two halves, get double width like '6'. A
        // line that is already wide is left alone, since a second pass would spread it again.
        if (e->double_width && !e->double_width[e->row])
            make_double_width(e);
        break;
    case '5':
        if (e->double_width && e->double_width[e->row])
            make_single_width(e);
        break;
    case '8':
        for (unsigned row = 0; row < e->rows; row++)
            for (unsigned column = 0; column < e->columns; column++)
                e->ops->putchar(e->cookie, row, column, 'E', e->attr);
        e->row = e->column = 0;
        e->flags &= ~VT100_LAST_COLUMN;
        vt100_width_check(e);
        break;
    default:
        break;
    }
    return VT100_NORMAL;
}

// Takes one byte and ignores it, so that the last byte of such a sequence does not appear on the
// screen.
vt100_state wsemul_vt100_output_esc_spc(vt100_emulation*, uint8_t) { return VT100_NORMAL; }

// A value too big for the word sticks at the largest one: every use limits it to the screen.
void add_digit(vt100_emulation* e, uint8_t c)
{
    if (e->param_count >= VT100_PARAMS)
        return;
    unsigned& value = e->params[e->param_count];
    const unsigned digit = c - '0';
    // The limit is tested before multiplying, as unsigned arithmetic would wrap. At 429496729 a
    // digit 5 still fits and gives 4294967295; a digit 6 does not, since (4294967295 - 6) / 10 is
    // 429496728.
    value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
}

// Closes the parameter being read, even an empty one: "5;7H" ends with a count of 2, and a bare
// "H" with a count of 1 and the value 0.
void complete_param(vt100_emulation* e)
{
    if (e->param_count < VT100_PARAMS)
        e->param_count++;
}

vt100_state wsemul_vt100_output_csi(vt100_emulation* e, uint8_t c)
{
    switch (c) {
    case '0' ... '9':
        add_digit(e, c);
        return VT100_CSI;
    case ';':
        complete_param(e);
        return VT100_CSI;
    case '>':
    case '?':
        e->modifier1 = c;
        return VT100_CSI;
    case '!':
    case '"':
    case '$':
    case '&':
        e->modifier2 = c;
        return VT100_CSI;
    default:
        complete_param(e);
        wsemul_vt100_handle_csi(e, c);
        return VT100_NORMAL;
    }
}

vt100_state wsemul_vt100_output_string(vt100_emulation* e, uint8_t c)
{
    // Text beyond the buffer is dropped but the state stays, so the rest of a long string is not
    // printed.
    if (e->string_type != VT100_STRING_NONE && e->string_length < VT100_STRING_SIZE)
        e->string[e->string_length++] = char(c);
    return VT100_STRING;
}

vt100_state wsemul_vt100_output_string_esc(vt100_emulation* e, uint8_t c)
{
    // Only a backslash after the ESC ends the string. After any other byte the string goes on,
    // without the ESC and without that byte.
    if (c == '\\') {
        wsemul_vt100_handle_dcs(e);
        return VT100_NORMAL;
    }
    return VT100_STRING;
}

vt100_state wsemul_vt100_output_dcs(vt100_emulation* e, uint8_t c)
{
    switch (c) {
    case '0' ... '9':
        add_digit(e, c);
        return VT100_DCS;
    case ';':
        complete_param(e);
        return VT100_DCS;
    case '$':
        complete_param(e);
        return VT100_DCS_DOLLAR;
    default:
        complete_param(e);
        return VT100_STRING;
    }
}

vt100_state wsemul_vt100_output_dcs_dollar(vt100_emulation* e, uint8_t c)
{
    // Only the tab stop report, "2$t", is collected. Until the console attaches there is no
    // buffer, and the string is dropped like any other.
    if (c == 't' && e->params[0] == 2 && e->string) {
        e->string_type = VT100_STRING_TABS;
        e->string_length = 0;
    }
    return VT100_STRING;
}

using state_handler = vt100_state (*)(vt100_emulation* e, uint8_t c);

// For each state but the first.
const state_handler vt100_output[] = {
    wsemul_vt100_output_esc,           wsemul_vt100_output_csi,     wsemul_vt100_output_scs94,
    wsemul_vt100_output_scs94_percent, wsemul_vt100_output_scs96,   wsemul_vt100_output_scs96_percent,
    wsemul_vt100_output_esc_hash,      wsemul_vt100_output_esc_spc, wsemul_vt100_output_string,
    wsemul_vt100_output_string_esc,    wsemul_vt100_output_dcs,     wsemul_vt100_output_dcs_dollar,
};
// output looks up state - 1, so the table has to follow the order of vt100_state. This checks the
// number of entries, not their order.
static_assert(countof(vt100_output) == VT100_DCS_DOLLAR);

// Bytes from 0x80 up use gr. The others use gl or a pending single shift, which is read and
// cleared in one step; a high byte leaves it pending.
const unsigned* charset_for(vt100_emulation* e, uint8_t c)
{
    if (c >= 0x80)
        return e->g[e->gr];
    if (e->single_shift)
        return e->g[std::exchange(e->single_shift, 0)];
    return e->g[e->gl];
}

void print(vt100_emulation* e, uint8_t c, bool kernel)
{
    // A character in the last column leaves the cursor there and only marks a wrap as due. On 80
    // columns the 80th character sets the mark and the 81st moves to the next line. Without auto
    // wrap the last cell is overwritten.
    if ((e->flags & (VT100_LAST_COLUMN | VT100_AUTO_WRAP)) == (VT100_LAST_COLUMN | VT100_AUTO_WRAP)) {
        wsemul_vt100_nextline(e);
        e->column = 0;
        e->flags &= ~VT100_LAST_COLUMN;
    }
    const unsigned* set = charset_for(e, c);
    // A table has 128 entries, so the top bit goes: 0xe9 reads latin1[0x69], which was mapped from
    // 0x80 + 0x69 = 0xe9.
    const unsigned glyph = set ? set[c & 0x7f] : c;
    // Read after the wrap, since the new line may have another width.
    const unsigned ncols = e->usable_columns();
    if ((e->flags & VT100_INSERT) && ncols - e->column > 1)
        vt100_copycols(e, e->column, e->column + 1, ncols - e->column - 1);
    e->ops->putchar(e->cookie, e->row, e->column << e->dw, glyph, kernel ? e->kernel_attr : e->attr);
    if (e->column == ncols - 1)
        e->flags |= VT100_LAST_COLUMN;
    else
        e->column++;
}

void wsemul_vt100_output(void* instance, const uint8_t* bytes, unsigned count, bool kernel)
{
    auto* e = static_cast<vt100_emulation*>(instance);
    if (e->rows == 0 || e->columns == 0)
        return;
    // The cursor comes off before the screen changes, as scrolling could carry its image along.
    // The flag is read again at the end because the bytes may have changed it.
    if (e->flags & VT100_CURSOR_ON)
        draw_cursor(e, false);
    for (unsigned i = 0; i < count; i++) {
        const uint8_t c = bytes[i];
        // Bits 5 and 6 are both clear in 0x00 to 0x1f and 0x80 to 0x9f, the two control ranges.
        if ((c & 0x60) == 0)
            wsemul_vt100_output_c0c1(e, c, kernel);
        else if (e->state != VT100_NORMAL && !kernel)
            e->state = vt100_output[e->state - 1](e, c);
        else
            print(e, c, kernel);
    }
    if (e->flags & VT100_CURSOR_ON)
        draw_cursor(e, true);
}

} // namespace

// Shared with the sequences

void vt100_copycols(vt100_emulation* e, unsigned from, unsigned to, unsigned count)
{
    e->ops->copycols(e->cookie, e->row, from << e->dw, to << e->dw, count << e->dw);
}

void vt100_erasecols(vt100_emulation* e, unsigned from, unsigned count, cell_attr attr)
{
    e->ops->erasecols(e->cookie, e->row, from << e->dw, count << e->dw, attr);
}

// Erased rows become single-width. If the cursor's row is among them, dw is out of date until the
// caller runs vt100_width_check.
void vt100_eraserows(vt100_emulation* e, unsigned from, unsigned count, cell_attr attr)
{
    e->ops->eraserows(e->cookie, from, count, attr);
    if (e->double_width)
        memset(e->double_width + from, 0, count);
}

// Works out dw from the cursor's row. It has to run after a change of row or of double_width,
// because print, the cursor and the column helpers scale by dw. A wide line also limits the
// column: on 80 columns, 50 becomes 39.
void vt100_width_check(vt100_emulation* e)
{
    if (e->double_width && e->double_width[e->row]) {
        e->dw = 1;
        const unsigned half = e->columns / 2;
        e->column = min(e->column, half ? half - 1 : 0);
    } else {
        e->dw = 0;
    }
}

void wsemul_vt100_nextline(vt100_emulation* e)
{
    // Only the region's last row scrolls: with region_start 4 and 10 rows, that is row 13. Below
    // the region the cursor moves down to the last row of the screen and stays there.
    if (e->row == e->region_start + e->region_rows - 1)
        wsemul_vt100_scrollup(e, 1);
    else if (e->row + 1 < e->rows)
        e->row++;
    vt100_width_check(e);
}

void wsemul_vt100_scrollup(vt100_emulation* e, unsigned lines)
{
    // The limit keeps the subtraction below from wrapping. Scrolling a region of 10 rows by 3
    // keeps 7: its rows 3 to 9 move to 0 to 6, and 7 to 9 are erased.
    lines = min(lines, e->region_rows);
    const unsigned kept = e->region_rows - lines;
    if (kept > 0) {
        e->ops->copyrows(e->cookie, e->region_start + lines, e->region_start, kept);
        if (e->double_width)
            memmove(e->double_width + e->region_start, e->double_width + e->region_start + lines, kept);
    }
    vt100_eraserows(e, e->region_start + kept, lines, e->background_attr);
    vt100_width_check(e);
}

void wsemul_vt100_scrolldown(vt100_emulation* e, unsigned lines)
{
    lines = min(lines, e->region_rows);
    const unsigned kept = e->region_rows - lines;
    if (kept > 0) {
        // The copy has to come before the erase, which would otherwise wipe rows still to be
        // moved. The width marks move with their rows.
        e->ops->copyrows(e->cookie, e->region_start, e->region_start + lines, kept);
        if (e->double_width)
            memmove(e->double_width + e->region_start + lines, e->double_width + e->region_start, kept);
    }
    vt100_eraserows(e, e->region_start, lines, e->background_attr);
    vt100_width_check(e);
}

// For 0 and 1 the cursor's own row is erased by columns and keeps its width, while the other rows
// are erased whole and become single-width. With 2 the cursor's row does too, hence the width
// check at the end.
void wsemul_vt100_ed(vt100_emulation* e, unsigned how)
{
    const unsigned ncols = e->usable_columns();
    switch (how) {
    case 0:
        vt100_erasecols(e, e->column, ncols - e->column, e->background_attr);
        if (e->row + 1 < e->rows)
            vt100_eraserows(e, e->row + 1, e->rows - e->row - 1, e->background_attr);
        break;
    case 1:
        if (e->row > 0)
            vt100_eraserows(e, 0, e->row, e->background_attr);
        vt100_erasecols(e, 0, e->column + 1, e->background_attr);
        break;
    case 2:
        vt100_eraserows(e, 0, e->rows, e->background_attr);
        break;
    default:
        break;
    }
    vt100_width_check(e);
}

void wsemul_vt100_el(vt100_emulation* e, unsigned how)
{
    const unsigned ncols = e->usable_columns();
    switch (how) {
    case 0:
        vt100_erasecols(e, e->column, ncols - e->column, e->background_attr);
        break;
    case 1:
        vt100_erasecols(e, 0, e->column + 1, e->background_attr);
        break;
    case 2:
        vt100_erasecols(e, 0, ncols, e->background_attr);
        break;
    default:
        break;
    }
}

// Restores the defaults but leaves the screen, the cursor position and the width marks alone;
// home_and_clear deals with those. With no tables allocated, all the g entries become null, which
// means plain ASCII.
void wsemul_vt100_reset(vt100_emulation* e)
{
    e->state = VT100_NORMAL;
    e->flags = VT100_RESET_FLAGS;
    e->attr = e->background_attr = e->default_attr;
    e->attr_flags = e->msgattrs[DEFAULT_FLAGS];
    e->foreground = e->msgattrs[DEFAULT_FG];
    e->background = e->msgattrs[DEFAULT_BG];
    e->region_start = 0;
    e->region_rows = e->rows;
    if (e->tabs) {
        memset(e->tabs, 0, e->columns);
        for (unsigned column = TAB_WIDTH; column < e->columns; column += TAB_WIDTH)
            e->tabs[column] = 1;
    }
    e->string_type = VT100_STRING_NONE;
    e->string_length = 0;
    e->g[0] = nullptr;
    e->g[1] = e->national;
    e->g[2] = e->g[3] = e->latin1;
    e->gl = 0;
    e->gr = 2;
    e->single_shift = 0;
}

void vt100_reply(vt100_emulation* e, const char* bytes, unsigned count)
{
    wsdisplay_emulinput(e->callback_arg, reinterpret_cast<const uint8_t*>(bytes), count);
}

void wsemul_vt100_handle_dcs(vt100_emulation* e)
{
    switch (e->string_type) {
    case VT100_STRING_NONE:
        break;
    case VT100_STRING_TABS: {
        if (e->tabs) {
            memset(e->tabs, 0, e->columns);
            unsigned n = 0;
            bool too_big = false;
            // The loop runs one step past the text and supplies a '/', so the last number is
            // handled like the others. Stops count from 1: "9/17" sets tabs[8] and tabs[16].
            for (unsigned i = 0; i <= e->string_length; i++) {
                const char c = i < e->string_length ? e->string[i] : '/';
                if (c >= '0' && c <= '9') {
                    // Once a number exceeds the width its other digits are skipped, so n cannot
                    // overflow. With 80 columns, "999" stops at 99, and the next '/' starts afresh
                    // without setting a stop.
                    if (!too_big && (n = n * 10 + unsigned(c - '0')) > e->columns)
                        too_big = true;
                } else if (c == '/') {
                    if (!too_big && n >= 1 && n <= e->columns)
                        e->tabs[n - 1] = 1;
                    n = 0;
                    too_big = false;
                }
            }
        }
        e->string_type = VT100_STRING_NONE;
        break;
    }
    default:
        panic("wsemul_vt100_handle_dcs: bad type %d", int(e->string_type));
    }
    e->string_length = 0;
}

// The pointer that cnattach or attach returns is the instance that the other entries take.
const wsemul_ops wsemul_vt100_ops = {
    .name = "vt100",
    .cnattach = wsemul_vt100_cnattach,
    .attach = wsemul_vt100_attach,
    .output = wsemul_vt100_output,
    .translate = wsemul_vt100_translate,
    .detach = wsemul_vt100_detach,
    .reset = wsemul_vt100_resetop,
    .resize = wsemul_vt100_resize,
};
