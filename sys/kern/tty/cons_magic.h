// The console's magic sequence, which enters the kernel debugger.
//
// A serial driver keeps a cnm_state and shows it every key that arrives on the console's line.
#pragma once

#include "lib/base.h"

inline constexpr int CNC_BREAK = 0x100; // the key that stands for a BREAK
inline constexpr size_t CN_MAGIC_SIZE = 128;

// In a sequence's text a quote escapes the next character: 1 is a BREAK and 2 a NUL.
inline constexpr char CN_MAGIC_BREAK[] = "'\x01";

struct cnm_state {
    size_t matched;
};

inline void cn_init_magic(cnm_state* state) { state->matched = 0; }
int cn_set_magic(const char* text);
[[nodiscard]] int cn_get_magic(char* buffer, size_t size);

// True if the key has completed the sequence and the debugger has been entered.
bool cn_check_magic(dev_t dev, int key, cnm_state* state);
