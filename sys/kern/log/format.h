// The formatting engine behind printf() and snprintf().
#pragma once

#include "lib/base.h"

struct format_sink {
    void (*put)(format_sink* self, char c);
};

// The conversions of C's printf without floating point, plus %D, %U, %O (long) and the size q (64 bits).
// %n takes its argument and stores nothing. Returns the number of characters produced.
int format_text(format_sink* sink, const char* format, va_list args);
