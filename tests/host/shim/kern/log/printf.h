#pragma once

#include <stdio.h>

#include "lib/base.h"
#include "lib/text_format.h"

// Autoconfiguration's debugging messages are not wanted on the host.
inline void aprint_debug(const char*, ...) {}

// Autoconfiguration's messages go to the standard error, where a test may look for them.
#define aprint_error(...) fprintf(stderr, __VA_ARGS__)
#define aprint_verbose(...) fprintf(stderr, __VA_ARGS__)
#define aprint_normal(...) fprintf(stderr, __VA_ARGS__)
