// The VT100/VT220 emulation's control sequences: ESC [, its parameters and its final byte.
#include "dev/wscons/vt100_state.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Carries out a control sequence once its final byte is known, using the parameters and modifiers
// already stored in the emulation state. wsemul_vt100_handle_csi chooses by the modifiers: plain
// sequences go to plain_csi, which moves the cursor, edits the line or calls a helper, and private
// modes go to set_dec_modes. Cursor, flags, region and attributes all live in the shared
// vt100_emulation, so a change here governs the output that follows. Whatever changes the row then
// calls vt100_width_check, as lines may differ in width. Answers leave through vt100_reply.
enum msgattr_index { DEFAULT_FLAGS, DEFAULT_BG, DEFAULT_FG };

constexpr unsigned TAB_WIDTH = 8;

// An index past the parameters received reads as 0, so a missing parameter and an explicit 0 look
// the same to the callers.
unsigned param(const vt100_emulation* e, unsigned index)
{
    return index < e->param_count ? e->params[index] : 0;
}

// A count or position, where 0 means 1.
unsigned param_or_1(const vt100_emulation* e, unsigned index)
{
    const unsigned value = param(e, index);
    return value ? value : 1;
}

void reply_text(vt100_emulation* e, const char* text) { vt100_reply(e, text, unsigned(strlen(text))); }

[[gnu::format(printf, 2, 3)]] void reply_format(vt100_emulation* e, const char* format, ...)
{
    char buffer[20];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, which may exceed the buffer. The
    // clamp to 19 keeps the reply within the characters written and leaves out the closing null.
    vt100_reply(e, buffer, min(unsigned(length), unsigned(sizeof(buffer) - 1)));
}

// Insert or delete lines: the part of the region from the cursor down scrolls. With the cursor outside the
// region nothing does, as the lines there are not the region's to move.
void scroll_from_cursor(vt100_emulation* e, bool insert)
{
    const unsigned end = e->region_start + e->region_rows;
    if (e->row < e->region_start || e->row >= end)
        return;
    // The scrolling functions take their area from the region fields, so these are narrowed for
    // the call and put back after it. With a region of rows 4 to 9 and the cursor on row 6, end is
    // 10 and 4 rows take part; a count of 9 is cut to 4.
    const unsigned saved_start = e->region_start, saved_rows = e->region_rows;
    e->region_start = e->row;
    e->region_rows = end - e->row;
    const unsigned n = min(param_or_1(e, 0), e->region_rows);
    if (insert)
        wsemul_vt100_scrolldown(e, n);
    else
        wsemul_vt100_scrollup(e, n);
    e->region_start = saved_start;
    e->region_rows = saved_rows;
}

// Only mode 4 has an effect; other numbers are passed over, as one sequence may list several.
void set_modes(vt100_emulation* e, bool on)
{
    for (unsigned i = 0; i < e->param_count; i++)
        if (e->params[i] == 4)
            e->flags = on ? e->flags | VT100_INSERT : e->flags & ~VT100_INSERT;
}

void set_dec_modes(vt100_emulation* e, bool on)
{
    for (unsigned i = 0; i < e->param_count; i++) {
        unsigned bit;
        switch (e->params[i]) {
        case 1:
            bit = VT100_APP_CURSOR;
            break;
        case 6:
            bit = VT100_ORIGIN;
            break;
        case 7:
            bit = VT100_AUTO_WRAP;
            break;
        case 25:
            bit = VT100_CURSOR_ON;
            break;
        case 42:
            bit = VT100_NATIONAL;
            break;
        default:
            // An unknown mode must skip the rest of the loop body, where bit would have no value.
            continue;
        }
        const bool was = e->flags & bit;
        e->flags = on ? e->flags | bit : e->flags & ~bit;
        // The driver is called only when the visibility really changes. It counts cells, so on a
        // double-width line column 5 is passed as 10.
        if (bit == VT100_CURSOR_ON && was != on)
            e->ops->cursor(e->cookie, on, e->row, e->column << e->dw);
        // Positions count from the new home, so the cursor goes there: left where it was, it could lie
        // above the region that origin mode counts from.
        if (bit == VT100_ORIGIN) {
            e->row = on ? e->region_start : 0;
            e->column = 0;
            // The pending wrap belongs to the position just left. If it stayed set, the next
            // character would wrap before being drawn.
            e->flags &= ~VT100_LAST_COLUMN;
            vt100_width_check(e);
        }
    }
}

// Turns the requested flags and colours into two driver attributes, one for text and one for
// erasing. Highlight, underline and reverse that the screen lacks become colours if it has those;
// otherwise, and for blink, they are dropped. The state is written only after both allocations
// succeed, so a failure leaves the former attributes whole.
void build_attrs(vt100_emulation* e, unsigned flags, unsigned foreground, unsigned background)
{
    const bool colours = e->capabilities & SCREEN_COLORS;
    // The request is kept as it came, because sgr starts the next sequence from it. If the
    // substitutes were stored, ESC [ 1 m and then ESC [ 22 m on a colour screen without highlight
    // would leave the text red.
    const unsigned requested_flags = flags, requested_fg = foreground, requested_bg = background;
    flags = colours ? flags | ATTR_COLORS : flags & ~ATTR_COLORS;

    // Allocated before the substitutions, so erased cells keep the requested background even where
    // underline turns that of the text brown.
    cell_attr background_attr;
    if (e->ops->allocattr(e->cookie, foreground, background, colours ? ATTR_COLORS : 0, &background_attr) !=
        0)
        return;

    if ((flags & ATTR_HIGHLIGHT) && !(e->capabilities & SCREEN_HIGHLIGHT)) {
        flags &= ~ATTR_HIGHLIGHT;
        if (colours) {
            foreground = COLOR_RED;
            flags |= ATTR_COLORS;
        }
    }
    if ((flags & ATTR_UNDERLINE) && !(e->capabilities & SCREEN_UNDERLINE)) {
        flags &= ~ATTR_UNDERLINE;
        if (colours) {
            background = COLOR_BROWN;
            flags |= ATTR_COLORS;
        }
    }
    if ((flags & ATTR_BLINK) && !(e->capabilities & SCREEN_BLINK))
        flags &= ~ATTR_BLINK;
    if ((flags & ATTR_REVERSE) && !(e->capabilities & SCREEN_REVERSE)) {
        flags &= ~ATTR_REVERSE;
        if (colours) {
            // Coming last, the swap also takes in the substitutes above: with highlight and
            // reverse both lacking, red ends up as the background.
            std::swap(foreground, background);
            flags |= ATTR_COLORS;
        }
    }
    cell_attr attr;
    if (e->ops->allocattr(e->cookie, foreground, background, flags, &attr) != 0)
        return;
    e->attr = attr;
    e->background_attr = background_attr;
    e->attr_flags = requested_flags;
    e->foreground = requested_fg;
    e->background = requested_bg;
}

// Applies the parameters from left to right to local copies and calls build_attrs once, so
// attributes are allocated for the final combination alone.
void sgr(vt100_emulation* e)
{
    unsigned flags = e->attr_flags, foreground = e->foreground, background = e->background;
    // No parameters count as a single 0, so ESC [ m resets.
    const unsigned count = e->param_count ? e->param_count : 1;
    for (unsigned i = 0; i < count; i++) {
        const unsigned p = param(e, i);
        switch (p) {
        case 0:
            // A 0 in last place cancels all before it, so the stored default attribute serves
            // without an allocation: ESC [ 1 ; 0 m ends here. In ESC [ 0 ; 1 m the 0 resets only
            // the local copies, and the loop goes on to add highlight.
            if (i == count - 1) {
                e->attr = e->background_attr = e->default_attr;
                e->attr_flags = e->msgattrs[DEFAULT_FLAGS];
                e->foreground = e->msgattrs[DEFAULT_FG];
                e->background = e->msgattrs[DEFAULT_BG];
                return;
            }
            flags = e->msgattrs[DEFAULT_FLAGS];
            foreground = e->msgattrs[DEFAULT_FG];
            background = e->msgattrs[DEFAULT_BG];
            break;
        case 1:
            flags |= ATTR_HIGHLIGHT;
            break;
        case 4:
            flags |= ATTR_UNDERLINE;
            break;
        case 5:
            flags |= ATTR_BLINK;
            break;
        case 7:
            flags |= ATTR_REVERSE;
            break;
        case 22:
            flags &= ~ATTR_HIGHLIGHT;
            break;
        case 24:
            flags &= ~ATTR_UNDERLINE;
            break;
        case 25:
            flags &= ~ATTR_BLINK;
            break;
        case 27:
            flags &= ~ATTR_REVERSE;
            break;
        case 30 ... 37:
            foreground = p - 30;
            flags |= ATTR_COLORS;
            break;
        case 39:
            foreground = e->msgattrs[DEFAULT_FG];
            break;
        case 40 ... 47:
            background = p - 40;
            flags |= ATTR_COLORS;
            break;
        case 49:
            background = e->msgattrs[DEFAULT_BG];
            break;
        default:
            break;
        }
    }
    build_attrs(e, flags, foreground, background);
}

void status_report(vt100_emulation* e)
{
    switch (param(e, 0)) {
    case 5:
        reply_text(e, "\033[0n");
        break;
    case 6: {
        // A cursor restored above the region that origin mode counts from is on its first row, not before it.
        const unsigned home = e->flags & VT100_ORIGIN ? min(e->row, e->region_start) : 0;
        // The answer counts from 1. In origin mode, with the region starting at row 4, a cursor on
        // row 6 is reported as row 3.
        reply_format(e, "\033[%u;%uR", e->row + 1 - home, e->column + 1);
        break;
    }
    case 15:
        reply_text(e, "\033[?13n");
        break;
    case 25:
        reply_text(e, "\033[?21n");
        break;
    case 26:
        reply_text(e, "\033[?27;1n");
        break;
    default:
        break;
    }
}

void set_region(vt100_emulation* e)
{
    // The first parameter counts from 1 and becomes a row from 0; the second serves unchanged as
    // the row after the last. ESC [ 5 ; 10 r gives top 4, bottom 10 and 6 rows.
    const unsigned top = min(param_or_1(e, 0), e->rows) - 1;
    unsigned bottom = param(e, 1);
    if (bottom == 0 || bottom > e->rows)
        bottom = e->rows;
    // A region has at least two rows; for less, the old region and the cursor stay as they are.
    // The signed subtraction lets a bottom above the top come out negative instead of huge.
    if (int(bottom) - int(top) < 2)
        return;
    e->region_start = top;
    e->region_rows = bottom - top;
    e->column = 0;
    e->flags &= ~VT100_LAST_COLUMN;
    e->row = e->flags & VT100_ORIGIN ? top : 0;
    vt100_width_check(e);
}

// Sends the stops as numbers counted from 1, in several replies: stops at columns 8 and 16 give
// 9/17 between the opening and closing strings. Without a tab array the list is empty.
void report_tabs(vt100_emulation* e)
{
    reply_text(e, "\033P2$u");
    if (e->tabs) {
        const char* separator = "";
        for (unsigned column = 0; column < e->columns; column++) {
            if (!e->tabs[column])
                continue;
            reply_format(e, "%s%u", separator, column + 1);
            separator = "/";
        }
    }
    reply_text(e, "\033\\");
}

void back_tab(vt100_emulation* e)
{
    // Each step moves at least one column left, to the nearest earlier stop or to column 0, so a
    // large count ends at the left edge.
    for (unsigned n = param_or_1(e, 0); n > 0 && e->column > 0; n--) {
        if (e->tabs) {
            unsigned column = e->column - 1;
            while (column > 0 && !e->tabs[column])
                column--;
            e->column = column;
        } else {
            // Without an array there is a stop every 8 columns. Taking off 1 first makes a cursor
            // already on a stop leave it: 16 goes to 8, while 17 goes to 16.
            e->column = (e->column - 1) / TAB_WIDTH * TAB_WIDTH;
        }
    }
    e->flags &= ~VT100_LAST_COLUMN;
}

void plain_csi(vt100_emulation* e, uint8_t final)
{
    // The cursor lies within its line, so ncols - e->column is at least 1 and the unsigned
    // subtractions below cannot wrap once the counts are cut to it.
    const unsigned ncols = e->usable_columns();
    switch (final) {
    case '@': { // insert characters
        // With 80 columns, the cursor at 70 and a count of 3, the 7 columns from 70 move to 73,
        // columns 70 to 72 are erased and the old last 3 are lost.
        const unsigned n = min(param_or_1(e, 0), ncols - e->column);
        if (ncols - e->column - n > 0)
            vt100_copycols(e, e->column, e->column + n, ncols - e->column - n);
        vt100_erasecols(e, e->column, n, e->background_attr);
        break;
    }
    case 'A': { // up, not past the region's top nor the screen's
        // With the region starting at row 4, a cursor on row 6 can rise 2 rows, and one on row 2,
        // already above the region, can rise to row 0.
        const unsigned limit = e->row >= e->region_start ? e->row - e->region_start : e->row;
        e->row -= min(param_or_1(e, 0), limit);
        vt100_width_check(e);
        break;
    }
    case 'B': { // down, likewise
        const unsigned end = e->region_start + e->region_rows;
        const unsigned limit = e->row < end ? end - e->row - 1 : e->rows - e->row - 1;
        e->row += min(param_or_1(e, 0), limit);
        vt100_width_check(e);
        break;
    }
    case 'C':
        e->column += min(param_or_1(e, 0), ncols - e->column - 1);
        break;
    case 'D':
        e->column -= min(param_or_1(e, 0), e->column);
        e->flags &= ~VT100_LAST_COLUMN;
        break;
    case 'G': {
        const unsigned p = param(e, 0);
        e->column = min(p ? p - 1 : 0, e->columns - 1);
        e->column = min(e->column, ncols - 1);
        e->flags &= ~VT100_LAST_COLUMN;
        break;
    }
    case 'H':
    case 'f':
        if (e->flags & VT100_ORIGIN)
            e->row = e->region_start + min(param_or_1(e, 0), e->region_rows) - 1;
        else
            e->row = min(param_or_1(e, 0), e->rows) - 1;
        vt100_width_check(e);
        // The limit is read anew after the width check, since ncols still describes the line the
        // cursor came from.
        e->column = min(param_or_1(e, 1), e->usable_columns()) - 1;
        e->flags &= ~VT100_LAST_COLUMN;
        break;
    case 'J':
        wsemul_vt100_ed(e, param(e, 0));
        break;
    case 'K':
        wsemul_vt100_el(e, param(e, 0));
        break;
    case 'L':
        scroll_from_cursor(e, true);
        break;
    case 'M':
        scroll_from_cursor(e, false);
        break;
    case 'P': { // delete characters
        // The reverse of insertion: with 80 columns, the cursor at 70 and a count of 3, the 7
        // columns from 73 move to 70 and columns 77 to 79 are erased.
        const unsigned n = min(param_or_1(e, 0), ncols - e->column);
        if (ncols - e->column - n > 0)
            vt100_copycols(e, e->column + n, e->column, ncols - e->column - n);
        vt100_erasecols(e, ncols - n, n, e->background_attr);
        break;
    }
    case 'S':
        wsemul_vt100_scrollup(e, param_or_1(e, 0));
        break;
    case 'T':
        wsemul_vt100_scrolldown(e, param_or_1(e, 0));
        break;
    case 'X':
        vt100_erasecols(e, e->column, min(param_or_1(e, 0), ncols - e->column), e->background_attr);
        break;
    case 'Z':
        back_tab(e);
        break;
    case 'c':
        if (param(e, 0) == 0)
            reply_text(e, "\033[?62;6c");
        break;
    case 'd': {
        const unsigned p = param(e, 0);
        e->row = min(p ? p - 1 : 0, e->rows - 1);
        // The new row may be of the other width: the column and its doubling follow it.
        vt100_width_check(e);
        break;
    }
    case 'g':
        if (!e->tabs)
            break;
        if (param(e, 0) == 0)
            e->tabs[e->column] = 0;
        else if (param(e, 0) == 3)
            memset(e->tabs, 0, e->columns);
        break;
    case 'h':
        set_modes(e, true);
        break;
    case 'l':
        set_modes(e, false);
        break;
    case 'm':
        sgr(e);
        break;
    case 'n':
        status_report(e);
        break;
    case 'r':
        set_region(e);
        break;
    case 't':
        if (param(e, 0) == 18)
            reply_format(e, "\033[8;%u;%ut", e->rows, e->columns);
        break;
    default:
        break;
    }
}

} // namespace

void wsemul_vt100_handle_csi(vt100_emulation* e, uint8_t final)
{
    // The modifiers are packed into one number, the first in the high byte, so a case matches one
    // exact pair and an unlisted pair does nothing.
    switch (e->modifier1 << 8 | e->modifier2) {
    case 0:
        plain_csi(e, final);
        break;
    case '?' << 8:
        switch (final) {
        // Private erasure shares the code of the plain kind, as plain_csi does not look at the
        // modifiers.
        case 'J':
        case 'K':
            plain_csi(e, final);
            break;
        case 'h':
            set_dec_modes(e, true);
            break;
        case 'l':
            set_dec_modes(e, false);
            break;
        default:
            break;
        }
        break;
    case '>' << 8:
        if (final == 'c')
            reply_text(e, "\033[>24;20;0c");
        break;
    case '?' << 8 | '$':
        break; // DECRQM: accepted, not answered
    case '$':
        if (final == 'w' && param(e, 0) == 2)
            report_tabs(e);
        break;
    case '&':
        if (final == 'u')
            vt100_reply(e, "\033P0!u%5\033\\", 9);
        break;
    default:
        break;
    }
}
