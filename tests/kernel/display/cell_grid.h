// A screen of character cells in memory, for the emulations and the display to draw on.
//
// Every drawing call is checked against the screen's size: one that reaches outside is counted in
// `strays` and not carried out.
#pragma once

#include "dev/wscons/screen.h"

struct cell {
    unsigned glyph;
    cell_attr attr;
};

inline constexpr unsigned GRID_MAX_ROWS = 40, GRID_MAX_COLUMNS = 100;

// What allocattr() makes: the colours in the low bytes, the flags above.
constexpr cell_attr grid_attr(unsigned foreground, unsigned background, unsigned flags)
{
    return foreground | background << 4 | flags << 8;
}

struct cell_grid {
    unsigned rows, columns;
    cell cells[GRID_MAX_ROWS][GRID_MAX_COLUMNS];
    bool cursor_on;
    unsigned cursor_row, cursor_column;
    unsigned strays;
    unsigned calls; // of allocattr
    screen_type type;
    const screen_type* given; // by the display that made it
};

// Gives the grid its size and a type with these capabilities, blank.
void grid_init(cell_grid* grid, unsigned rows, unsigned columns, unsigned capabilities);
void grid_clear(cell_grid* grid);

// The text of a row, with '.' for a blank and '?' for a glyph outside ASCII; it has `columns` characters.
const char* grid_row(const cell_grid* grid, unsigned row);

extern const display_emulops grid_emulops;
