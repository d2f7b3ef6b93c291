// The VT100 and dumb emulations on a screen in memory.
#include "abi/errno.h"
#include "emulation_fixture.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"

static bool row_is(const cell_grid& grid, unsigned row, const char* text)
{
    if (strcmp(grid_row(&grid, row), text) == 0)
        return true;
    printf("row %u is \"%s\", not \"%s\"\n", row, grid_row(&grid, row), text);
    return false;
}

static bool answered(emulation_fixture& f, const char* expected)
{
    const char* got = f.answers();
    if (strcmp(got, expected) == 0)
        return true;
    printf("answered \"%s\" (%zu bytes), not \"%s\"\n", got + (got[0] == '\033'), strlen(got), expected + 1);
    return false;
}

// Writes the text, and tells whether its last character was drawn at the row and column (from 0).
static bool lands_at(emulation_fixture& f, const char* text, unsigned row, unsigned column)
{
    f.write(text);
    const char last = text[strlen(text) - 1];
    if (f.grid.cells[row][column].glyph == unsigned(uint8_t(last)))
        return true;
    printf("'%c' is not at row %u, column %u\n", last, row, column);
    return false;
}

KERNEL_TEST(vt100_answers_status_requests)
{
    emulation_fixture f(&wsemul_vt100_ops, 24, 80, SCREEN_COLORS);
    f.write("\033[5;10H\033[6n");
    CHECK(answered(f, "\033[5;10R"));
    f.write("\033[3;20r\033[?6h\033[3;10H\033[6n");
    CHECK(answered(f, "\033[3;10R"));
    // Origin mode, set or reset, takes the cursor home: it is never left above the region it counts from.
    f.write("\033[?6l\033[5;10r\033[?6h\033[6n\033[?6l\033[6n");
    CHECK(answered(f, "\033[1;1R\033[1;1R"));
    // A cursor saved above the region and restored in origin mode is reported on the region's first row.
    f.write("\033[2;7H\0337\033[5;10r\033[?6h\0338\033[6n\033[?6l");
    CHECK(answered(f, "\033[1;7R"));
    f.write("\033[c");
    CHECK(answered(f, "\033[?62;6c"));
    f.write("\033[>c\033[5n\033[18t");
    CHECK(answered(f, "\033[>24;20;0c\033[0n\033[8;24;80t"));
    f.write("\033[1c\033[99n");
    CHECK(answered(f, ""));
    f.write("\a");
    CHECK_EQ(f.bells(), 1);
}

// A cursor saved beyond the middle of a line comes back on that line once it is double width.
KERNEL_TEST(vt100_restored_cursor_stays_on_a_double_width_line)
{
    emulation_fixture f(&wsemul_vt100_ops, 24, 80, 0);
    f.write("\033[2;71H\0337\033#6\0338x");
    CHECK_EQ(f.grid.strays, 0);
    CHECK_EQ(f.grid.cells[1][78].glyph, 'x');
    f.write("\033[2;71H");
    CHECK_EQ(f.grid.cursor_column, 78u);
}

// A vertical move by row number takes the width of the line it lands on.
KERNEL_TEST(vt100_row_position_takes_the_new_lines_width)
{
    emulation_fixture f(&wsemul_vt100_ops, 24, 80, 0);
    CHECK(lands_at(f, "\033[2;1H\033#6\033[1;71H\033[2dx", 1, 78));
    CHECK(lands_at(f, "\033[2;10H\033[3dy", 2, 9));
    CHECK_EQ(f.grid.strays, 0);
}

// A parameter too big for a word counts as the largest one, not as what is left after it wraps.
KERNEL_TEST(vt100_huge_parameters_do_not_wrap)
{
    emulation_fixture f(&wsemul_vt100_ops, 24, 80, 0);
    CHECK(lands_at(f, "\033[1;1H\033[4294967306B\033[99999999999999999999Cx", 23, 79));
    CHECK(lands_at(f, "\033[4294967296;4294967297Hy", 23, 79));
}

// Escapes, controls and text in random order, cut anywhere: nothing is drawn outside the screen.
KERNEL_TEST(vt100_random_output_stays_on_the_screen)
{
    static const char* const pieces[] = {
        "\033[",   "\033#6", "\033#3", "\033#5", "\033#8",     "\0337",  "\0338",    "\033D",    "\033M",
        "\033E",   "\033c",  "\033(0", "\033)K", "\033P2$t",   "\033\\", "\033[?6h", "\033[?7l", "\033[?25l",
        "\033[4h", ";",      "?",      "99",     "4000000000", "1",      "0",        "H",        "r",
        "J",       "K",      "L",      "M",      "@",          "P",      "X",        "Z",        "A",
        "B",       "C",      "D",      "G",      "d",          "S",      "T",        "m",        "g",
        "\t",      "\n",     "\r",     "\b",     "\016",       "\017",   "\x9b",     "\xe9",     "xyz",
    };
    emulation_fixture f(&wsemul_vt100_ops, 25, 80, SCREEN_COLORS | SCREEN_REVERSE);
    test_random random(6);
    size_t written = 0;
    char buffer[512];
    while (written < 1024 * 1024) {
        size_t length = 0;
        while (length < sizeof(buffer) - 16) {
            const char* piece = pieces[random.below(countof(pieces))];
            const size_t n = strlen(piece);
            memcpy(buffer + length, piece, n);
            length += n;
        }
        f.write(reinterpret_cast<const uint8_t*>(buffer), length);
        written += length;
        (void)f.answers();
    }
    CHECK_EQ(f.grid.strays, 0);
    CHECK(f.grid.cursor_row < 25 && f.grid.cursor_column < 80);
}

KERNEL_TEST(vt100_wraps_only_at_the_next_character)
{
    emulation_fixture f(&wsemul_vt100_ops, 3, 5, 0);
    f.write("\033[3;1Habcde");
    CHECK(row_is(f.grid, 2, "abcde") && row_is(f.grid, 1, "....."));
    f.write("\rX");
    CHECK(row_is(f.grid, 2, "Xbcde"));
    f.write("\033[3;5HYZ");
    CHECK(row_is(f.grid, 1, "XbcdY") && row_is(f.grid, 2, "Z...."));
    f.write("\033[?7l\033[3;5HPQ");
    CHECK(row_is(f.grid, 2, "Z...Q"));
}

// A wrap that is due belongs to the cursor's place in the last column: a move to a column, or back to a
// saved place, leaves it behind.
KERNEL_TEST(vt100_a_due_wrap_stays_with_its_place)
{
    emulation_fixture f(&wsemul_vt100_ops, 4, 5, 0);
    f.write("\033[1;1Habcde\033[1Gx");
    CHECK(row_is(f.grid, 0, "xbcde") && row_is(f.grid, 1, "....."));
    f.write("\033[3;2H\0337\033[1;5Hy\0338z");
    CHECK(row_is(f.grid, 0, "xbcdy") && row_is(f.grid, 2, ".z..."));
}

KERNEL_TEST(vt100_scrolls_its_region_only)
{
    emulation_fixture f(&wsemul_vt100_ops, 12, 4, 0);
    for (char c = 'a'; c < 'a' + 12; c++) {
        char text[16];
        snprintf(text, sizeof(text), "\033[%d;1H%c", c - 'a' + 1, c);
        f.write(text);
    }
    f.write("\033[4;10r\033[10;1H\n");
    CHECK(row_is(f.grid, 2, "c...") && row_is(f.grid, 3, "e...") && row_is(f.grid, 8, "j...") &&
          row_is(f.grid, 9, "....") && row_is(f.grid, 10, "k..."));
    // Lines are inserted and deleted only with the cursor inside the region.
    f.write("\033[2;1H\033[2L\033[12;1H\033[M");
    CHECK(row_is(f.grid, 1, "b...") && row_is(f.grid, 3, "e...") && row_is(f.grid, 11, "l..."));
}

KERNEL_TEST(vt100_attributes)
{
    emulation_fixture f(&wsemul_vt100_ops, 2, 10, SCREEN_COLORS);
    const unsigned calls = f.grid.calls;
    f.write("\033[31;44ma\033[mb");
    CHECK_EQ(f.grid.calls, calls + 2);
    CHECK_EQ(f.grid.cells[0][0].attr, grid_attr(1, 4, ATTR_COLORS));
    CHECK_EQ(f.grid.cells[0][1].attr, grid_attr(7, 0, ATTR_COLORS));
    f.write("\033[1mc\033[0;4md\033[7;32me");
    CHECK_EQ(f.grid.cells[0][2].attr, grid_attr(COLOR_RED, 0, ATTR_COLORS));   // no highlight: red
    CHECK_EQ(f.grid.cells[0][3].attr, grid_attr(7, COLOR_BROWN, ATTR_COLORS)); // no underline: brown
    CHECK_EQ(f.grid.cells[0][4].attr, grid_attr(COLOR_BROWN, 2, ATTR_COLORS)); // reverse swaps
    f.write("\033[K");
    CHECK_EQ(f.grid.cells[0][6].attr, grid_attr(2, 0, ATTR_COLORS)); // erased without the flags
}

KERNEL_TEST(vt100_character_sets)
{
    emulation_fixture f(&wsemul_vt100_ops, 2, 10, 0);
    const uint8_t text[] = "\033(0q\033(Bq\033)K\016{\017{\xe9";
    f.write(text, sizeof(text) - 1);
    CHECK_EQ(f.grid.cells[0][0].glyph, 0x2500u);
    CHECK_EQ(f.grid.cells[0][1].glyph, 'q');
    CHECK_EQ(f.grid.cells[0][2].glyph, 0xe4u);
    CHECK_EQ(f.grid.cells[0][3].glyph, '{');
    CHECK_EQ(f.grid.cells[0][4].glyph, 0xe9u);
    f.ops->reset(f.instance, WSEMUL_RESET_FONT_CHANGED);
    f.write("\016#{");
    CHECK_EQ(f.grid.cells[0][5].glyph, 0xa3u);
    CHECK_EQ(f.grid.cells[0][6].glyph, '{');
}

KERNEL_TEST(vt100_tab_stops)
{
    emulation_fixture f(&wsemul_vt100_ops, 2, 30, 0);
    f.write("\033P2$t9/17/99\033\\\r\tA\tB\tC");
    CHECK(row_is(f.grid, 0, "........A.......B............C"));
    f.write("\033[2$w");
    CHECK(answered(f, "\033P2$u9/17\033\\"));
    f.write("\033[3g\r\tD");
    CHECK(row_is(f.grid, 0, "........A.......B............D"));
}

KERNEL_TEST(vt100_kernel_output_ignores_escapes)
{
    emulation_fixture f(&wsemul_vt100_ops, 2, 10, SCREEN_COLORS);
    f.write("\033[");
    f.write("\033[1m!", true);
    CHECK(row_is(f.grid, 0, "[1m!......"));
    CHECK_EQ(f.grid.cells[0][0].attr, grid_attr(COLOR_GREEN, 0, ATTR_COLORS));
    f.write("2Jz"); // the program's sequence goes on where it was
    CHECK(row_is(f.grid, 0, "....z....."));
}

KERNEL_TEST(vt100_keys)
{
    emulation_fixture f(&wsemul_vt100_ops, 2, 10, 0);
    static constexpr struct {
        const char* set_up;
        keysym key;
        const char* sent;
    } rows[] = {
        {"", 0xf297, "\033[A"}, {"\033[?1h", 0xf297, "\033OA"}, {"\033[?1l", 0xf384, "\033[A"},
        {"", 0xf235, "5"},      {"\033=", 0xf235, "\033Ou"},    {"", 0xf300, "\033[11~"},
        {"", 0xf291, "\033OP"}, {"", 0xf29f, "\033[3~"},        {"", 0xf29d, ""},
        {"\033>", 0x61, "a"},
    };
    for (const auto& row : rows) {
        f.write(row.set_up);
        const char* bytes = nullptr;
        const unsigned count = f.ops->translate(f.instance, row.key, &bytes);
        CHECK_EQ(count, strlen(row.sent));
        CHECK(count == 0 || memcmp(bytes, row.sent, count) == 0);
    }
}

KERNEL_TEST(dumb_emulation)
{
    emulation_fixture f(&wsemul_dumb_ops, 3, 5, 0);
    f.write("\f1\n2\n3ab");
    CHECK(row_is(f.grid, 0, ".2...") && row_is(f.grid, 1, "..3ab") && row_is(f.grid, 2, "....."));
    CHECK(f.grid.cursor_row == 2 && f.grid.cursor_column == 0);
    f.write("ab\r\n");
    CHECK(row_is(f.grid, 1, "ab...") && row_is(f.grid, 2, "....."));
    CHECK(f.grid.cursor_row == 2 && f.grid.cursor_column == 0);
    f.write("\033[1m\t\t\tX"); // a tab at the last column goes nowhere
    CHECK(row_is(f.grid, 1, "?[1mX") && f.grid.strays == 0);
    const char* bytes;
    CHECK_EQ(f.ops->translate(f.instance, 0xf297, &bytes), 0);
    CHECK(f.ops->translate(f.instance, 'q', &bytes) == 1 && bytes[0] == 'q');
}

KERNEL_TEST(emulations_are_registered_and_counted)
{
    static wsemul_ops custom = wsemul_dumb_ops;
    custom.name = "custom";
    CHECK(!wsemul_pick("custom") && wsemul_pick(nullptr) == &wsemul_vt100_ops && wsemul_pick("dumb"));
    CHECK_EQ(wsemul_remove(&custom), ENOENT);
    CHECK_EQ(wsemul_add(&custom), 0);
    CHECK(wsemul_pick("custom") == &custom);
    CHECK_EQ(wsemul_remove(&custom), EBUSY);
    wsemul_drop(&custom);
    wsemul_drop(&wsemul_vt100_ops); // a built-in one is not counted
    CHECK_EQ(wsemul_remove(&custom), 0);
    CHECK(!wsemul_pick("custom"));
}
