// Hash functions for tables. None of them resists a chosen input.
#pragma once

#include "lib/base.h"

uint32_t murmurhash2(const void* key, size_t size, uint32_t seed);

// Three independent words, for perfect hashing.
void mi_vector_hash(const void* key, size_t size, uint32_t seed, uint32_t hashes[3]);
