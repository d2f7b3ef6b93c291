// Whether a socket request that has to wait for memory waits with softnet_lock free.
//
// The network's timers take softnet_lock in the callout thread: a wait for memory under it would stop
// every callout, the page daemon's next try among them, so that the memory might never come.
#pragma once

#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "pool_shortage.h"
#include "test_thread.h"

// Runs request() in a thread while kmem's blocks of `size` cannot be had: softnet_lock must be free then,
// and the request must end once the blocks are back. *waited tells whether it was still waiting for them.
template <typename Request>
void run_without_softnet_lock_when_short(size_t size, Request request, bool* waited)
{
    void* spare = kmem_alloc(size, KM_SLEEP); // given back to wake the request in the end
    volatile bool go = false, done = false;
    bool lock_free;
    {
        test_thread requester([&] {
            while (!go)
                kpause("go", false, 1, nullptr);
            request();
            done = true;
        });
        {
            const pool_shortage shortage(kmem_cache_of(size));
            go = true;
            kpause("settle", false, 2, nullptr);
            *waited = !done;
            lock_free = mutex_tryenter(softnet_lock);
            if (lock_free)
                mutex_exit(softnet_lock);
        }
        kmem_free(spare, size);
    }
    CHECK(lock_free);
    CHECK(done);
}
