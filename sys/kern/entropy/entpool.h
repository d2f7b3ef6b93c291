// An entropy pool: a sponge over Keccak-f[1600]. The caller serialises, and wipes a pool it is done with.
//
// Input is absorbed with its length, so that different splits of the same bytes differ. Output is erased
// from the state as it leaves, so that a later compromise does not reveal it. A zeroed pool is empty.
#pragma once

#include "crypto/keccak/keccak.h"

struct entpool_state {
    uint64_t state[KECCAK_LANES];
    uint32_t position; // the next byte to absorb into
};

void entpool_enter(entpool_state* pool, const void* data, size_t length);
// For interrupts: never permutes. False if not all fitted; then entpool_stir() makes room.
bool entpool_enter_nostir(entpool_state* pool, const void* data, size_t length);
void entpool_stir(entpool_state* pool);
void entpool_extract(entpool_state* pool, void* buffer, size_t length);
[[nodiscard]] int entpool_selftest();
