// The formatting engine behind printf() and snprintf(), and formatting into memory.
#pragma once

#include "lib/base.h"

extern const char hexdigits[], HEXDIGITS[];

struct format_sink {
    void (*put)(format_sink* self, char c);
};

// The conversions of C's printf without floating point, plus %D, %U, %O (long) and the size q (64 bits).
// %n takes its argument and stores nothing. Returns the number of characters produced.
int format_text(format_sink* sink, const char* format, va_list args);

// To memory. The result is the length of the whole text, whether or not it fitted.
[[gnu::format(printf, 3, 4)]] int snprintf(char* buffer, size_t size, const char* format, ...);
[[gnu::format(printf, 3, 0)]] int vsnprintf(char* buffer, size_t size, const char* format, va_list args);

// What a routine that describes an object prints through: printf or db_printf.
using print_function = void (*)(const char* format, ...);
