// The pool cache's fast get in line, for a caller that makes one for every page that it faults: what
// pool_cache_get_paddr() does where the current group has an object, and the call for anything else.
#pragma once

#include "arch/mips/cp0.h"
#include "kern/alloc/pool_private.h"
#include "lib/counter.h"

template <typename T>
[[gnu::always_inline]] inline T* pool_cache_get_in_line(pool_cache* pc, int flags)
{
    {
        interrupts_off_unpadded blocked;
        pool_cache_group* group = pc->current;
        // The count of hits is read in the delay of the group's load, as pool_cache_get_paddr() reads it.
        const uint32_t hits = counted_low_word(pc->hits);
        if (const unsigned avail = group->avail; likely(avail != 0)) {
            store_count(pc->hits, hits);
            group->avail = avail - 1;
            return static_cast<T*>(group->slots[avail - 1].object);
        }
    }
    return pool_cache_get<T>(pc, flags);
}
