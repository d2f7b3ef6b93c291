// The DC7085: the four serial lines of the DECstation 3100, 5100 and 5000/200.
//
// Lines are terminals, unless a keyboard or mouse driver attaches to one and installs a catcher.
#pragma once

#include "arch/pmax/console.h" // the console set-up that the boards call
#include "lib/base.h"

struct dz_state;
struct tty;

inline constexpr int DZ_KEYBOARD_LINE = 0, DZ_MOUSE_LINE = 1;

struct dz_line {
    dz_state* controller;
    int number;
    void* catcher_arg;
    int (*catcher)(void* arg, int c); // in the receive interrupt; nonzero if it has taken the character
    struct tty* tty;
};

// What the keyboard and the mouse are matched and attached with.
struct dz_child_args {
    dz_line* line;
    bool is_console;
};

// For the keyboard and the mouse. A null line is the console keyboard's, before the controller has attached.
int dzgetc(dz_line* line); // polls
void dzputc(dz_line* line, int c);
