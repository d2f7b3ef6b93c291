// Kernel values as text, for messages and the debugger.
#pragma once

#include "lib/text_format.h"

// Describes a flag word, as in "0x5<ONE,THREE>". Returns the length needed, or -1 for a bad description.
//
// Old form: the base (8, 10 or 16) as a byte, then pairs of a bit number (from 1) and a name:
//     "\20\1ONE\3THREE"
// New form: "\177", the base, then directives, each ending in a NUL (bits count from 0):
//     b bit name           the name, if the bit is set
//     f bit width name     name=field          F bit width text   selects the field silently
//     = value text         =text if it matches : value text       text if it matches
//     * format             the field through a printf format, if nothing has matched
int snprintb(char* buffer, size_t size, const char* description, uint64_t value);

// The same, split into NUL-terminated lines of at most `line_limit` characters and ended by an empty one.
int snprintb_m(char* buffer, size_t size, const char* description, uint64_t value, size_t line_limit);

// Scales a count by `divisor` (1000 or 1024) until it fits: "3072 KB". -1 if nothing can fit.
int humanize_number(char* buffer, size_t size, uint64_t count, const char* suffix, unsigned divisor);
int format_bytes(char* buffer, size_t size, uint64_t bytes);

void hexdump(print_function print, const char* name, const void* data, size_t size);

// An IPv4 address in network order, in a buffer that the next call reuses.
const char* intoa(uint32_t address);

// The name of a disk label's partition type; "" if it has none.
const char* getfstypename(unsigned type);
