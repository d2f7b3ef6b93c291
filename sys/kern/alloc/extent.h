// Extent maps: a range of numbers [start, end] kept as a sorted list of the regions in use.
//
// A map built in the caller's storage allocates no memory and, with EX_EARLY, takes no lock: it works before
// the rest of the kernel does.
#pragma once

#include "lib/base.h"

struct extent;

inline constexpr int EX_NOWAIT = 0x00;
inline constexpr int EX_WAITOK = 0x01;     // may sleep for a descriptor
inline constexpr int EX_FAST = 0x02;       // first fit instead of best fit
inline constexpr int EX_CATCH = 0x04;      // signals interrupt sleeps
inline constexpr int EX_NOCOALESCE = 0x08; // creation: keep neighbouring regions apart
inline constexpr int EX_MALLOCOK = 0x10;   // a map in caller storage may draw on the pool
inline constexpr int EX_WAITSPACE = 0x20;  // wait for space instead of failing with EAGAIN
inline constexpr int EX_BOUNDZERO = 0x40;  // boundaries count from 0, not from the map's start
inline constexpr int EX_EARLY = 0x80;      // creation: no locking

inline constexpr uint32_t EX_NOALIGN = 1;
inline constexpr uint32_t EX_NOBOUNDARY = 0;

// Bytes of (word-aligned) caller storage for a map of that many regions.
constexpr size_t extent_storage_size(size_t regions)
{
    constexpr size_t MAP_WORDS = 20, REGION_WORDS = 5;
    return (MAP_WORDS + regions * REGION_WORDS) * sizeof(void*);
}

void extent_init();
extent* extent_create(const char* name, uint32_t start, uint32_t end, void* storage, size_t storage_size,
                      int flags);
void extent_destroy(extent* map);

[[nodiscard]] int extent_alloc_region(extent* map, uint32_t start, uint32_t size, int flags);
[[nodiscard]] int extent_alloc_subregion1(extent* map, uint32_t substart, uint32_t subend, uint32_t size,
                                          uint32_t alignment, uint32_t skew, uint32_t boundary, int flags,
                                          uint32_t* result);
[[nodiscard]] int extent_alloc_subregion(extent* map, uint32_t substart, uint32_t subend, uint32_t size,
                                         uint32_t alignment, uint32_t boundary, int flags, uint32_t* result);
[[nodiscard]] int extent_alloc1(extent* map, uint32_t size, uint32_t alignment, uint32_t skew,
                                uint32_t boundary, int flags, uint32_t* result);
[[nodiscard]] int extent_alloc(extent* map, uint32_t size, uint32_t alignment, uint32_t boundary, int flags,
                               uint32_t* result);
[[nodiscard]] int extent_free(extent* map, uint32_t start, uint32_t size, int flags);

void extent_print(const extent* map);
