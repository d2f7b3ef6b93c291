// Sequences whose result a system test compares with another terminal emulator's. Each case starts on a
// blank screen and prints its bytes and then every row's cells, glyph and attribute.
#include "emulation_fixture.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"

static constexpr unsigned ROWS = 8, COLUMNS = 20;

#define FILLED                                                                                               \
    "\033[1;1H1st\033[2;1H2nd\033[3;1H3rd\033[4;1H4th\033[5;1H5th\033[6;1H6th\033[7;1H7th\033[8;1H8th"

static const char* const cases[] = {
    "AAAAAAAAAABBBBBBBBBBCCCCC\r\nxy",                // wrap, then a new line
    "\033[8;20Hz\r\nnext",                            // wrap at the bottom scrolls
    FILLED "\033[3;6r\033[6;1Ha\nb\nc\nd\n\033[rtop", // a region scrolls alone
    "abcdefghij\033[1;3H\033[2@XY\033[1;8H\033[3P",   // insert and delete characters
    FILLED "\033[3;1H\033[2L\033[6;1H\033[1M",        // insert and delete lines
    FILLED "\033[2;2H\033[K\033[3;2H\033[1K\033[4;2H\033[2K\033[6;2H\033[J",
    FILLED "\033[3;2H\033[1J",
    "\033[31mred\033[44mblue\033[0m \033[1;7mbr\033[m\033[32;41m\033[Kz\033[0m\033[2;1H\033[4munder\033[24mx",
    "\033(0lqqk\r\nx  x\r\nmqqj\033(B end", // line drawing
    "abcdef\r\033[4hXY\033[4lZ",            // insert mode
    "abcdefgh\033[1;3H\033[3X",             // erase characters
    FILLED "\033[3;6r\033[?6h\033[1;1HO\033[4;3HP\033[?6l\033[1;1HQ\033[r",
    "\033[3g\033[1;5H\033H\033[1;12H\033H\r\tX\tY\tZ", // tab stops
    "\033[2;3H\0337\033[31m\033[5;5HQ\0338R\033[8;1H\033DS\033[1;1H\033MT",
    "\033#8\033[2;2Hx\033[3;3H\033[1P",                       // screen alignment
    FILLED "\033[2;7r\033[7;1H\033E\033E\033[2;1H\033M\033M", // next line and reverse index at the edges
};

KERNEL_TEST(vt100_reference_cases)
{
    for (unsigned n = 0; n < countof(cases); n++) {
        emulation_fixture f(&wsemul_vt100_ops, ROWS, COLUMNS,
                            SCREEN_COLORS | SCREEN_REVERSE | SCREEN_HIGHLIGHT | SCREEN_UNDERLINE);
        f.write(cases[n]);
        CHECK_EQ(f.grid.strays, 0);
        printf("vt100 case %u:", n);
        for (const char* c = cases[n]; *c; c++)
            printf(" %02x", uint8_t(*c));
        printf("\n");
        for (unsigned row = 0; row < ROWS; row++) {
            printf("vt100 row %u %u:", n, row);
            for (unsigned column = 0; column < COLUMNS; column++) {
                const cell& cell = f.grid.cells[row][column];
                printf(" %x/%x", cell.glyph, cell.attr);
            }
            printf("\n");
        }
    }
}
