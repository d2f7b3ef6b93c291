// The test image's filler can keep a copy of what one block held as it was freed, before the pattern goes
// over it: a test can then see whether the code that freed it wiped a secret first.
#pragma once

#include "lib/base.h"

struct freed_watch {
    const void* block;  // the block watched; cleared as it is freed
    size_t size;        // the size it was freed with
    uint8_t held[1024]; // what it held then, as much as fits
};

extern struct freed_watch freed_watch;
