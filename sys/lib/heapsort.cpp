/*
 * Sorts elements whose size is known only at run time by giving heapsort_elements() accessors that
 * copy bytes, with `scratch` holding one element of `size` bytes.
 */
#include "lib/heapsort.h"

#include "lib/string.h"

int kheapsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*), void* scratch)
{
    // Tested before the size, so a short array succeeds even when `size` is zero.
    if (count < 2)
        return 0;
    if (size == 0)
        return -1;

    struct {
        char* base;
        size_t size;
        int (*compare)(const void*, const void*);
        void* kept;

        // Numbered from 1: with a size of 8, at(3) is 16 bytes past base.
        char* at(size_t i) const { return base + (i - 1) * size; }
        bool less(size_t i, size_t j) const { return compare(at(i), at(j)) < 0; }
        bool scratch_less(size_t i) const { return compare(kept, at(i)) < 0; }
        void move(size_t to, size_t from) const { memcpy(at(to), at(from), size); }
        void save(size_t i) const { memcpy(kept, at(i), size); }
        void restore(size_t i) const { memcpy(at(i), kept, size); }
    } heap{static_cast<char*>(base), size, compare, scratch};
    heapsort_elements(heap, count);
    return 0;
}
