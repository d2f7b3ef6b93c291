/*
 * Formats in two passes, the first measuring the text and the second filling it.
 */
#include "core/error.h"

#include <cstdarg>

namespace decsim {

std::string format(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    std::string text(vsnprintf(nullptr, 0, pattern, args), '\0');
    va_end(args);
    // The first pass used up the arguments.
    va_start(args, pattern);
    vsnprintf(text.data(), text.size() + 1, pattern, args);
    va_end(args);
    return text;
}

} // namespace decsim
