// Steps that the directory hashes of FFS and LFS take alike on their own records: the search of a probe
// chain for an entry's offset, and the upkeep of a block's free-space class when its free space changes.
// A record gives slot(index), after(index) and class_of(block).
#pragma once

#include <stdint.h>

// The slot that holds the offset, if it is in the chain from `index` on (which ends at an empty slot); else
// -1.
template <typename Table, typename Index>
int dirhash_find_offset(Table* dh, Index index, int offset, int32_t empty)
{
    for (; dh->slot(index) != empty; index = dh->after(index))
        if (dh->slot(index) == offset)
            return int(index);
    return -1;
}

// Adds `units` to the free space of `block`, one of the directory's `blocks`, in `free`, and keeps `first`,
// the lowest block of each class (or -1), right as the block moves from one class to another.
template <typename Table>
void dirhash_adjust_free(Table* dh, uint8_t* free, int* first, int blocks, int block, int units)
{
    const int old_class = dh->class_of(block);
    free[block] += units;
    const int new_class = dh->class_of(block);
    if (new_class == old_class)
        return;

    if (first[old_class] == block) {
        int next = block + 1;
        while (next < blocks && dh->class_of(next) != old_class)
            next++;
        first[old_class] = next < blocks ? next : -1;
    }
    if (first[new_class] < 0 || first[new_class] > block)
        first[new_class] = block;
}
