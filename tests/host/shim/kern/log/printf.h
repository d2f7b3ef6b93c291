#pragma once

#include <stdio.h>

#include "lib/base.h"

using print_function = void (*)(const char* format, ...);

// Autoconfiguration's debugging messages are not wanted on the host.
inline void aprint_debug(const char*, ...) {}
