// Readable names for numeric device ids, for the optional name modules of the buses.
//
// A word pool holds NUL-terminated words back to back, each named by its offset (never 0). A vendor table
// is a run of records "vendor, word offsets..., 0"; a product table of records "vendor, product, word
// offsets..., 0". Sizes count integers.
#pragma once

#include "lib/base.h"

// The name joined by single blanks and cut to fit, or null after formatting the number with `format`.
const char* dev_findvendor(char* buffer, size_t size, const char* words, size_t word_count,
                           const uint32_t* vendors, size_t vendor_count, uint32_t vendor, const char* format);
const char* dev_findproduct(char* buffer, size_t size, const char* words, size_t word_count,
                            const uint32_t* products, size_t product_count, uint32_t vendor, uint32_t product,
                            const char* format);
