// Hash functions for tables. None of them resists a chosen input.
#pragma once

#include "lib/base.h"

inline constexpr uint32_t HASH32_BUF_INIT = 5381;
inline constexpr uint32_t HASH32_STR_INIT = 5381;

uint32_t murmurhash2(const void* key, size_t size, uint32_t seed);
