// Keymaps: how a driver describes its layouts, and their expansion to an entry for each key.
#pragma once

#include "abi/wskbd.h"

// A layout's list is a series of runs: ksym_keycode(), perhaps a command, and up to four keysyms. Those left
// out are the capital of the one before, or the first pair again.
constexpr keysym ksym_keycode(int code) { return KSYM_GROUP_KEYCODE + code; }

// An array of these ends with a size of 0.
struct keymap_desc {
    uint32_t name;
    uint32_t base; // the layout that has the keys not listed, or 0
    int size;
    const keysym* list;
};

struct keymap_source {
    const keymap_desc* descs;
    uint32_t layout;
};

// These two replace the array at *map, if there is one, and may sleep. EINVAL: there is no such layout.
void wskbd_init_keymap(int count, keymap_entry** map, int* length);
[[nodiscard]] int wskbd_load_keymap(const keymap_source* source, keymap_entry** map, int* length);

// One key, without a table.
void wskbd_get_mapentry(const keymap_source* source, int code, keymap_entry* entry);

keysym wskbd_compose_value(const keysym pair[2]); // or KSYM_VOID
keysym ksym_upcase(keysym k);
