// Block lists: hand out short runs of block numbers from a fixed range, as swap space needs.
//
// The caller locks. Creating and resizing may sleep. Freeing a free block is fatal.
#pragma once

#include "lib/base.h"

struct blist;

inline constexpr uint32_t BLIST_NONE = ~uint32_t{0};
inline constexpr uint32_t BLIST_MAX_ALLOC = 32; // a run never crosses a multiple of this
inline constexpr uint32_t BLIST_MAX_BLOCKS = uint32_t{1} << 29;

blist* blist_create(uint32_t blocks); // all of them allocated
void blist_destroy(blist* bl);
void blist_resize(blist** bl, uint32_t blocks, bool free_added);

[[nodiscard]] uint32_t blist_alloc(blist* bl, uint32_t count);
void blist_free(blist* bl, uint32_t block, uint32_t count);

// Allocates the run, whatever its state; returns how many of its blocks were free.
uint32_t blist_fill(blist* bl, uint32_t block, uint32_t count);
