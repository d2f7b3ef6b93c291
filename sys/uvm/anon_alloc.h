// The allocation of anons, for the callers in this folder that want it in line: the fault of every page of
// anonymous memory makes one.
#pragma once

#include "kern/alloc/pool_cache_in_line.h"
#include "uvm/amap.h"

extern object_cache<vm_anon> uvm_anon_cache;

// uvm_analloc() without the call; the fault gives the new anon its amap's lock at once.
[[gnu::always_inline]] inline vm_anon* uvm_analloc_in_line(rwlock* lock = nullptr)
{
    vm_anon* anon = pool_cache_get_in_line<vm_anon>(&uvm_anon_cache, PR_NOWAIT);
    if (anon)
        *anon = {.lock = lock, .refs = 1, .holds = 0, .page = nullptr, .swslot = SWSLOT_NONE};
    return anon;
}
