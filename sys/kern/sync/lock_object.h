// What reference-counted mutexes and reader/writer locks have in common.
#pragma once

#include "kern/alloc/pool.h"
#include "lib/atomic.h"

// Wraps a lock in a cached record with a reference count and a magic number, while users hold
// plain pointers to the lock inside. `of` steps back from such a pointer to the record and checks
// the magic, which the cache's constructor wrote.
template <typename Lock, uint32_t Magic>
struct lock_object {
    Lock lock;
    uint32_t magic;
    unsigned refcnt;

    static inline constinit object_cache<lock_object> cache = {};

    static lock_object* of(const Lock* lock)
    {
        auto* object = container_of(lock, lock_object, lock);
        KASSERT(object->magic == Magic);
        return object;
    }

    static int construct(void*, void* object, int)
    {
        static_cast<lock_object*>(object)->magic = Magic;
        return 0;
    }

    static void init_cache(const char* name) { cache.init(name, IPL_NONE, 0, construct); }

    // The lock comes zeroed.
    static Lock* alloc(int request)
    {
        lock_object* object = cache.get(request);
        if (!object)
            return nullptr;
        object->lock = {};
        object->refcnt = 1;
        return &object->lock;
    }

    bool release(void destroy(Lock*))
    {
        // With two references the first release leaves 1 and returns false; the second destroys
        // the lock and recycles the record.
        if (atomic_dec_nv(&refcnt) > 0)
            return false;
        destroy(&lock);
        cache.put(this);
        return true;
    }
};
