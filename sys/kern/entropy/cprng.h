// Random numbers.
//
// cprng_strong*() is for keys and secrets. cprng_fast*() is for numbers that need only be unpredictable.
// Neither blocks or fails: before the system has entropy they give the best there is. They may be called
// from threads and soft interrupts (a strong generator: up to its own level), not from hardware interrupts.
#pragma once

#include "abi/random.h"
#include "lib/base.h"

struct cprng_strong_gen;
struct uio;

extern cprng_strong_gen* kern_cprng; // for the kernel's own use
extern cprng_strong_gen* user_cprng; // for output that programs see; threads only

inline constexpr size_t CPRNG_MAX_LEN = 512; // of one cprng_strong() request

void cprng_init();
cprng_strong_gen* cprng_strong_create(const char* name, int ipl, int flags);
void cprng_strong_destroy(cprng_strong_gen*);
size_t cprng_strong(cprng_strong_gen*, void* buffer, size_t length, int flags);
uint32_t cprng_strong32();
uint64_t cprng_strong64();

// Fills a read request; `flags` are GRND_*.
[[nodiscard]] int dogetrandom(uio*, unsigned flags);

void cprng_fast_init();
size_t cprng_fast(void* buffer, size_t length);
uint32_t cprng_fast32();
uint64_t cprng_fast64();
