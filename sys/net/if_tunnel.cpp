// What tunnel interfaces share: a route cache for each processor, and a bound on how often one packet may
// pass through tunnels, so that a tunnel routed into itself cannot recurse without end.
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"

struct if_tunnel_ro {
    route* ir_ro;
    mutex* ir_lock;
};

static void make_cache(void* copy, void*, cpu_info*)
{
    auto* ro = static_cast<if_tunnel_ro*>(copy);
    ro->ir_ro = kmem_new<route>();
    ro->ir_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
}

static void free_cache(void* copy, void*, cpu_info*)
{
    auto* ro = static_cast<if_tunnel_ro*>(copy);
    rtcache_free(ro->ir_ro);
    kmem_delete(std::exchange(ro->ir_ro, nullptr));
    mutex_obj_free(std::exchange(ro->ir_lock, nullptr));
}

static void empty_cache(void* copy, void*, cpu_info*)
{
    auto* ro = static_cast<if_tunnel_ro*>(copy);
    mutex_guard held(ro->ir_lock);
    rtcache_free(ro->ir_ro);
}

percpu* if_tunnel_alloc_ro_percpu()
{
    return percpu_create(sizeof(if_tunnel_ro), make_cache, nullptr, nullptr);
}

void if_tunnel_free_ro_percpu(percpu* ro_percpu)
{
    percpu_foreach(ro_percpu, free_cache, nullptr);
    percpu_free(ro_percpu, sizeof(if_tunnel_ro));
}

void if_tunnel_ro_percpu_rtcache_free(percpu* ro_percpu) { percpu_foreach(ro_percpu, empty_cache, nullptr); }

route* if_tunnel_get_ro(percpu* ro_percpu, mutex** lock)
{
    auto* ro = static_cast<if_tunnel_ro*>(percpu_getref(ro_percpu));
    mutex_enter(ro->ir_lock);
    *lock = ro->ir_lock;
    return ro->ir_ro;
}

void if_tunnel_put_ro(percpu* ro_percpu, mutex* lock)
{
    mutex_exit(lock);
    percpu_putref(ro_percpu);
}

// The packet carries, in a tag of its own, how many tunnels it has passed through beyond the first.
int if_tunnel_check_nesting(ifnet* ifp, mbuf* m, int limit)
{
    if (m_tag* tag = m_tag_find(m, PACKET_TAG_TUNNEL_INFO)) {
        int passages;
        memcpy(&passages, tag + 1, sizeof passages);
        if (++passages > limit) {
            log(LOG_NOTICE, "%s: recursively called too many times(%d)\n", ifp->if_xname, passages);
            return EIO;
        }
        memcpy(tag + 1, &passages, sizeof passages);
        return 0;
    }
    m_tag* tag = m_tag_get(PACKET_TAG_TUNNEL_INFO, sizeof(int), M_NOWAIT);
    if (tag == nullptr) {
        log(LOG_DEBUG, "%s: m_tag_get() failed, recursion calls are not prevented.\n", ifp->if_xname);
        return 0;
    }
    const int passages = 0;
    memcpy(tag + 1, &passages, sizeof passages);
    m_tag_prepend(m, tag);
    return 0;
}
