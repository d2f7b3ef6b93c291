// The Keccak-f[1600] permutation of FIPS 202.
#pragma once

#include "lib/base.h"

inline constexpr size_t KECCAK_LANES = 25;

// Lane (x, y) is lanes[x + 5 * y].
void _zorvik_keccakf1600(uint64_t lanes[KECCAK_LANES]);
