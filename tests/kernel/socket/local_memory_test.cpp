// Local sockets when memory is short.
#include "abi/socket.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/socket/local.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "pool_shortage.h"
#include "test_thread.h"

// A new socket's control block is not waited for under softnet_lock, which the network's timers take as
// well: a wait for memory there would stop every callout, the page daemon's next try among them.
KERNEL_TEST(a_local_socket_waits_for_its_block_without_softnet_lock)
{
    socket* warm; // so that the socket record itself comes from its cache
    CHECK_EQ(socreate(AF_LOCAL, &warm, SOCK_STREAM, 0, curlwp, nullptr), 0);
    soclose(warm);
    void* spare = kmem_alloc(sizeof(local_pcb), KM_SLEEP); // given back to wake the creator in the end

    volatile bool go = false, made = false;
    bool waited, lock_free;
    {
        test_thread creator([&] {
            while (!go)
                kpause("go", false, 1, nullptr);
            socket* so;
            if (socreate(AF_LOCAL, &so, SOCK_STREAM, 0, curlwp, nullptr) == 0)
                soclose(so);
            made = true;
        });
        {
            const pool_shortage shortage(kmem_cache_of(sizeof(local_pcb)));
            go = true;
            kpause("settle", false, 2, nullptr);
            waited = !made;
            lock_free = mutex_tryenter(softnet_lock);
            if (lock_free)
                mutex_exit(softnet_lock);
        }
        kmem_free(spare, sizeof(local_pcb));
    }
    CHECK(waited);
    CHECK(lock_free);
}
