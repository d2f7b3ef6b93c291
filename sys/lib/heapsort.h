// Sorting in place, unstably, with room for one element besides the array.
//
// heapsort() sorts typed elements, which move and compare without a call; kheapsort() in lib/string.h takes
// elements of a size known only when it runs.
#pragma once

#include "lib/base.h"

#include <span>
#include <utility>

// The sort itself, over elements numbered from 1 so that the children of i are 2i and 2i + 1. `heap`
// compares elements with less(i, j), and keeps one aside in its scratch place: save(i) puts element i there,
// scratch_less(i) compares the kept one with element i, move(to, from) copies an element and restore(i)
// puts the kept one at i.
template <typename Heap>
void heapsort_elements(Heap& heap, size_t count)
{
    // Fills the hole at `top` with the kept element. The hole first sinks to a leaf and then rises, which
    // takes half the comparisons of testing on the way down.
    auto fill_hole = [&](size_t top) {
        size_t hole = top;
        for (size_t child; (child = 2 * hole) <= count; hole = child) {
            if (child < count && heap.less(child, child + 1))
                ++child;
            heap.move(hole, child);
        }
        for (; hole != top && !heap.scratch_less(hole / 2); hole /= 2)
            heap.move(hole, hole / 2);
        heap.restore(hole);
    };

    for (size_t i = count / 2; i >= 1; --i) {
        heap.save(i);
        fill_hole(i);
    }
    while (count > 1) {
        heap.save(count);
        heap.move(count, 1);
        --count;
        fill_hole(1);
    }
}

// `less(a, b)` tells whether a comes before b.
template <typename T, typename Less>
void heapsort(std::span<T> items, Less less)
{
    struct {
        T* base;
        Less& before;
        T kept;

        T& at(size_t i) { return base[i - 1]; }
        bool less(size_t i, size_t j) { return before(at(i), at(j)); }
        bool scratch_less(size_t i) { return before(kept, at(i)); }
        void move(size_t to, size_t from) { at(to) = at(from); }
        void save(size_t i) { kept = at(i); }
        void restore(size_t i) { at(i) = kept; }
    } heap{items.data(), less, {}};
    if (items.size() >= 2)
        heapsort_elements(heap, items.size());
}
