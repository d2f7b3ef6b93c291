// Terminal emulations: what turns a screen's output into drawing, and its special keys into bytes.
//
// An emulation draws through the screen type's display_emulops, one call at a time; the display serialises
// its output. The console's instance is static, made before there is an allocator, and never freed.
#pragma once

#include "abi/keysym.h"
#include "dev/wscons/screen.h"

enum wsemul_reset_kind : int {
    WSEMUL_RESET_FULL,         // the whole state of the emulation
    WSEMUL_RESET_FONT_CHANGED, // derive the character tables again
    WSEMUL_RESET_CLEAR,        // clear the screen and home the cursor
};

struct wsemul_ops {
    const char* name;
    void* (*cnattach)(const screen_type* type, void* cookie, unsigned column, unsigned row, cell_attr attr);
    // With `console`, hands the static console instance its callback argument and returns it.
    void* (*attach)(bool console, const screen_type* type, void* cookie, unsigned column, unsigned row,
                    void* callback_arg, cell_attr attr);
    void (*output)(void* instance, const uint8_t* bytes, unsigned count, bool kernel);
    // The bytes stay valid until the next call; 0 if the key sends nothing.
    unsigned (*translate)(void* instance, keysym sym, const char** bytes);
    void (*detach)(void* instance, unsigned* row, unsigned* column);
    void (*reset)(void* instance, wsemul_reset_kind kind);
    void (*getmsgattrs)(void* instance, int* attrs) = nullptr;
    void (*setmsgattrs)(void* instance, const screen_type* type, const int* attrs) = nullptr;
    void (*resize)(void* instance, const screen_type* type) = nullptr; // after a font change
};

extern const wsemul_ops wsemul_vt100_ops;
extern const wsemul_ops wsemul_dumb_ops;

// Null for the default. A registered emulation that is found counts one more user until it is dropped.
const wsemul_ops* wsemul_pick(const char* name);
void wsemul_drop(const wsemul_ops* ops);
[[nodiscard]] int wsemul_add(const wsemul_ops* ops);
[[nodiscard]] int wsemul_remove(const wsemul_ops* ops); // ENOENT, or EBUSY while in use
