// Fixed-point logarithms for digital-TV demodulators, which turn their signal measurements into decibels.
#pragma once

#include "lib/base.h"

// log10(x) with 24 fraction bits (1.0 is 0x1000000); 0 for 0. Exact at the powers of two, and an
// approximation of the true value between them.
uint32_t dtv_intlog10(uint32_t x);
