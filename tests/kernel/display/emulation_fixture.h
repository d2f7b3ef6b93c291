// An emulation attached to a cell grid, with a screen that keeps what the emulation answers and counts its
// bells.
#pragma once

#include "cell_grid.h"
#include "dev/wscons/display_state.h"
#include "dev/wscons/emul.h"

struct emulation_fixture {
    cell_grid& grid;
    const wsemul_ops* ops;
    void* instance;
    screen_config config;
    display_screen screen;
    wsdisplay_state display;
    struct ttyldisc* standard_discipline;

    emulation_fixture(const wsemul_ops* emulation, unsigned rows, unsigned columns, unsigned capabilities);
    ~emulation_fixture();

    void write(const char* text, bool kernel = false);
    void write(const uint8_t* bytes, size_t count, bool kernel = false);
    // What the emulation has answered since the last call, as a string.
    const char* answers();
    unsigned bells();
};
