#include "lib/string.h"

int kheapsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*), void* scratch)
{
    if (count < 2)
        return 0;
    if (size == 0)
        return -1;

    // Elements are numbered from 1, so that the children of i are 2i and 2i + 1.
    auto element = [&](size_t i) { return static_cast<char*>(base) + (i - 1) * size; };

    // Fills the hole at `top` with the scratch element. The hole first sinks to a leaf and then rises,
    // which takes half the comparisons of testing on the way down.
    auto fill_hole = [&](size_t top) {
        size_t hole = top;
        for (size_t child; (child = 2 * hole) <= count; hole = child) {
            if (child < count && compare(element(child), element(child + 1)) < 0)
                ++child;
            memcpy(element(hole), element(child), size);
        }
        for (; hole != top && compare(scratch, element(hole / 2)) >= 0; hole /= 2)
            memcpy(element(hole), element(hole / 2), size);
        memcpy(element(hole), scratch, size);
    };

    for (size_t i = count / 2; i >= 1; --i) {
        memcpy(scratch, element(i), size);
        fill_hole(i);
    }
    while (count > 1) {
        memcpy(scratch, element(count), size);
        memcpy(element(count), element(1), size);
        --count;
        fill_hole(1);
    }
    return 0;
}
