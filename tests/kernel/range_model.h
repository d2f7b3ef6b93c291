// Which units of a range are in use, kept the simplest way, to judge allocators by.
#pragma once

#include "lib/base.h"

template <unsigned Units>
struct range_model {
    bool used[Units] = {};

    void set(unsigned first, unsigned size, bool in_use)
    {
        while (size-- > 0)
            used[first++] = in_use;
    }

    bool suits(unsigned first, unsigned size, unsigned align = 1, unsigned boundary = Units) const
    {
        if (first >= Units || size > Units - first || first % align || first % boundary + size > boundary)
            return false;
        for (; size > 0; size--)
            if (used[first++])
                return false;
        return true;
    }
};
