/*
 * Carries out a display's drawing operations on an array of cells, so that a test can read back
 * what was drawn. The callbacks in grid_emulops get the grid as their cookie, and those that draw
 * or move the cursor first pass their ranges through a bounds check that counts a stray and drops
 * the call. grid_init must run first, because the checks rely on the size it sets; grid_row then
 * turns a row into text for comparison.
 */
#include "cell_grid.h"

#include "abi/errno.h"
#include "lib/string.h"

static cell_grid* grid_of(void* cookie) { return static_cast<cell_grid*>(cookie); }

// Comparing count with the room left, rather than adding it to column, cannot wrap around. With 20
// columns, three cells from column 18 are a stray because only two remain, while an empty range at
// column 20 passes.
static bool inside(cell_grid* grid, unsigned row, unsigned column, unsigned count = 1)
{
    if (row < grid->rows && column <= grid->columns && count <= grid->columns - column)
        return true;
    grid->strays++;
    return false;
}

static bool rows_inside(cell_grid* grid, unsigned row, unsigned count)
{
    if (row <= grid->rows && count <= grid->rows - row)
        return true;
    grid->strays++;
    return false;
}

static constexpr cell blank = {' ', 0};

const display_emulops grid_emulops = {
    .cursor =
        [](void* cookie, bool on, unsigned row, unsigned column) {
            cell_grid* grid = grid_of(cookie);
            if (!inside(grid, row, column))
                return;
            grid->cursor_on = on;
            grid->cursor_row = row;
            grid->cursor_column = column;
        },
    .mapchar =
        [](void*, unsigned character, unsigned* glyph) {
            *glyph = character;
            // The glyph is the character code itself, which lets grid_row turn cells back into
            // text.
            return GLYPH_EXACT;
        },
    .putchar =
        [](void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr) {
            cell_grid* grid = grid_of(cookie);
            if (inside(grid, row, column))
                grid->cells[row][column] = {glyph, attr};
        },
    .copycols =
        [](void* cookie, unsigned row, unsigned from, unsigned to, unsigned count) {
            cell_grid* grid = grid_of(cookie);
            // A bad source range ends the test early, so one call adds at most one stray. The two
            // ranges may overlap, hence memmove.
            if (inside(grid, row, from, count) && inside(grid, row, to, count))
                memmove(&grid->cells[row][to], &grid->cells[row][from], count * sizeof(cell));
        },
    .erasecols =
        [](void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr) {
            cell_grid* grid = grid_of(cookie);
            if (inside(grid, row, column, count))
                for (unsigned i = 0; i < count; i++)
                    grid->cells[row][column + i] = {' ', attr};
        },
    .copyrows =
        [](void* cookie, unsigned from, unsigned to, unsigned count) {
            cell_grid* grid = grid_of(cookie);
            if (rows_inside(grid, from, count) && rows_inside(grid, to, count))
                memmove(&grid->cells[to], &grid->cells[from], count * sizeof(grid->cells[0]));
        },
    .eraserows =
        [](void* cookie, unsigned row, unsigned count, cell_attr attr) {
            cell_grid* grid = grid_of(cookie);
            if (rows_inside(grid, row, count))
                for (unsigned r = row; r < row + count; r++)
                    for (unsigned c = 0; c < grid->columns; c++)
                        grid->cells[r][c] = {' ', attr};
        },
    .allocattr =
        [](void* cookie, unsigned foreground, unsigned background, unsigned flags, cell_attr* attr) {
            cell_grid* grid = grid_of(cookie);
            // Refused requests are counted too, since this comes before the colour check.
            grid->calls++;
            if ((flags & ATTR_COLORS) && !(grid->type.capabilities & SCREEN_COLORS))
                return EINVAL;
            *attr = grid_attr(foreground, background, flags);
            return 0;
        },
};

// Blanks the whole array, even beyond the grid's current size, but leaves the cursor and the
// counters alone.
void grid_clear(cell_grid* grid)
{
    for (auto& row : grid->cells)
        for (cell& c : row)
            c = blank;
}

void grid_init(cell_grid* grid, unsigned rows, unsigned columns, unsigned capabilities)
{
    *grid = {};
    grid->rows = rows;
    grid->columns = columns;
    grid->type = {.name = "grid",
                  .columns = columns,
                  .rows = rows,
                  .ops = &grid_emulops,
                  .font_width = 8,
                  .font_height = 16,
                  .capabilities = capabilities};
    grid_clear(grid);
}

const char* grid_row(const cell_grid* grid, unsigned row)
{
    // The buffer is shared by all calls, so the next one overwrites the text returned by the last.
    static char text[GRID_MAX_COLUMNS + 1];
    for (unsigned c = 0; c < grid->columns; c++) {
        const unsigned glyph = grid->cells[row][c].glyph;
        text[c] = glyph == ' ' ? '.' : glyph > ' ' && glyph < 0x7f ? char(glyph) : '?';
    }
    text[grid->columns] = '\0';
    return text;
}
