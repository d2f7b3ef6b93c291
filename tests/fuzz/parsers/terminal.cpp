// Whatever a program writes to a screen, the VT100 emulation draws only on it, and its answers are short.
#include "dev/wscons/display.h"
#include "dev/wscons/emul.h"
#include "lib/string.h"

namespace {

constexpr unsigned ROWS = 25, COLUMNS = 80;

struct screen_in_memory {
    unsigned cells[ROWS][COLUMNS];
    unsigned answered;
};

void on_screen(unsigned row, unsigned column, unsigned count = 1)
{
    KASSERT(row < ROWS && column <= COLUMNS && count <= COLUMNS - column);
}

void rows_on_screen(unsigned row, unsigned count) { KASSERT(row <= ROWS && count <= ROWS - row); }

const display_emulops grid_ops = {
    .cursor = [](void*, bool, unsigned row, unsigned column) { on_screen(row, column); },
    .mapchar = [](void*, unsigned character, unsigned* glyph) { return *glyph = character, GLYPH_EXACT; },
    .putchar =
        [](void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr) {
            on_screen(row, column);
            static_cast<screen_in_memory*>(cookie)->cells[row][column] = glyph;
        },
    .copycols =
        [](void* cookie, unsigned row, unsigned from, unsigned to, unsigned count) {
            on_screen(row, from, count);
            on_screen(row, to, count);
            auto& line = static_cast<screen_in_memory*>(cookie)->cells[row];
            memmove(&line[to], &line[from], count * sizeof(line[0]));
        },
    .erasecols = [](void*, unsigned row, unsigned column, unsigned count,
                    cell_attr) { on_screen(row, column, count); },
    .copyrows =
        [](void*, unsigned from, unsigned to, unsigned count) {
            rows_on_screen(from, count);
            rows_on_screen(to, count);
        },
    .eraserows = [](void*, unsigned row, unsigned count, cell_attr) { rows_on_screen(row, count); },
    .allocattr = [](void*, unsigned, unsigned, unsigned, cell_attr* attr) { return *attr = 0, 0; },
};

const screen_type grid_type = {.name = "fuzz", .columns = COLUMNS, .rows = ROWS, .ops = &grid_ops};
screen_in_memory screen;

} // namespace

void wsdisplay_emulbell(void*) {}

void wsdisplay_emulinput(void*, const uint8_t*, unsigned count)
{
    KASSERT(count <= 64); // an answer to one request
    screen.answered += count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    screen = {};
    void* instance = wsemul_vt100_ops.attach(false, &grid_type, &screen, 0, 0, &screen, 0);
    // Kernel messages take another path through the emulation: the first byte chooses.
    const bool kernel = size > 0 && bytes[0] == 0xff;
    for (size_t done = 0; done < size;) {
        const unsigned piece = unsigned(size - done < 7 ? size - done : 7);
        wsemul_vt100_ops.output(instance, bytes + done, piece, kernel);
        done += piece;
    }
    wsemul_vt100_ops.reset(instance, WSEMUL_RESET_FULL);
    unsigned row, column;
    wsemul_vt100_ops.detach(instance, &row, &column);
    on_screen(row, column);
    return 0;
}
