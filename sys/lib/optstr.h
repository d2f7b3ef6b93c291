// Option strings: words of the form key=value, separated by spaces.
#pragma once

#include "lib/base.h"

// Copies the key's value, cut to fit and terminated; `size` is at least 1. False if the key is absent.
bool optstr_get(const char* options, const char* key, char* value, size_t size);
