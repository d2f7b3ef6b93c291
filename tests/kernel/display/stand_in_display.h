// A display driver whose screens are cell grids in memory, attached as "memdisp0" with a display on it.
#pragma once

#include "cell_grid.h"
#include "dev/wscons/display_state.h"

struct stand_in_display {
    unsigned screens_alloced, screens_freed;
    void* shown;       // the screen last shown
    int show_error;    // what show_screen answers, once per screen it fails for
    void* fail_for[2]; // the screens that show_screen fails for
    bool answer_later; // show_screen answers EAGAIN and keeps its callback
    switch_callback later;
    void* later_arg;
    unsigned mode_requests;
    unsigned fonts_loaded;
    int alloc_sleep; // ticks that alloc_screen sleeps before it makes the screen
};

extern stand_in_display stand_in;

// Attaches the driver once, and returns its display.
wsdisplay_state* stand_in_attach();
cell_grid* stand_in_grid(const display_screen* screen);
