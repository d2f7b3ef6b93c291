// An address request that brings an interface up reaches a driver whose init sleeps, as a USB adapter's
// does, while the protocols' timers keep firing: the init must run without softnet_lock, or the timers would
// wait for it in the clock's soft interrupt and the callout that ends the sleep would never run.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "stand_in_ether.h"

namespace {

constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x5e, 0x00, 0x01};

// An Ethernet interface whose init waits for a callout, the way an adapter waits for a control transfer.
struct sleepy {
    ether_common ec;
    mutex lock;
    condvar woken_cv;
    callout wake;
    bool woken;
    int inits;
    bool under_softnet;
};

sleepy* of(ifnet* ifp) { return reinterpret_cast<sleepy*>(ifp); }

void wake_up(void* arg)
{
    auto* s = static_cast<sleepy*>(arg);
    mutex_guard held(&s->lock);
    s->woken = true;
    cv_wakeup_all(&s->woken_cv);
}

int sleepy_init(ifnet* ifp)
{
    sleepy* s = of(ifp);
    s->inits++;
    s->under_softnet |= mutex_owned(softnet_lock);
    {
        mutex_guard held(&s->lock);
        s->woken = false;
        // Long enough for the protocols' fast timer, which takes softnet_lock, to fire twice meanwhile.
        callout_schedule(&s->wake, hz / 2);
        while (!s->woken)
            cv_wait(&s->woken_cv, &s->lock);
    }
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

sleepy* sleepy_attach()
{
    auto* s = kmem_new<sleepy>();
    mutex_init(&s->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&s->woken_cv, "sleepy");
    callout_init(&s->wake, CALLOUT_MPSAFE);
    callout_setfunc(&s->wake, wake_up, s);
    stand_in_attach(&s->ec, "sleepy", OUR_ADDRESS, stand_in_idle_entries(sleepy_init));
    return s;
}

void sleepy_detach(sleepy* s)
{
    ifnet* ifp = &s->ec.ec_if;
    ether_ifdetach(ifp);
    if_detach(ifp);
    callout_halt(&s->wake, nullptr);
    callout_destroy(&s->wake);
    cv_destroy(&s->woken_cv);
    mutex_destroy(&s->lock);
    kmem_delete(s);
}

ifaliasreq inet_request(const char* name)
{
    ifaliasreq request{};
    strlcpy(request.ifra_name, name, IFNAMSIZ);
    sockaddr_in address{};
    address.sin_len = sizeof address;
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xc0000263); // 192.0.2.99
    memcpy(&request.ifra_addr, &address, sizeof address);
    address.sin_addr.s_addr = htonl(0xffffff00);
    memcpy(&request.ifra_mask, &address, sizeof address);
    return request;
}

in6_addr_request inet6_request(const char* name)
{
    in6_addr_request request{};
    strlcpy(request.ifra_name, name, IFNAMSIZ);
    request.ifra_addr.sin6_len = request.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
    request.ifra_addr.sin6_family = request.ifra_prefixmask.sin6_family = AF_INET6;
    const uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x5e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    memcpy(&request.ifra_addr.sin6_addr, address, sizeof address);
    memset(&request.ifra_prefixmask.sin6_addr, 0xff, 8);
    request.ifra_lifetime.ia6t_vltime = request.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    return request;
}

// Adds an address of the family to a new sleepy interface that is down, so the request starts it.
void check_address_starts_sleeping_driver(int family)
{
    sleepy* s = sleepy_attach();
    ifnet* ifp = &s->ec.ec_if;
    socket* so = nullptr;
    CHECK_EQ(socreate(family, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    int error;
    if (family == AF_INET) {
        ifaliasreq request = inet_request(ifp->if_xname);
        error = ifioctl(so, SIOCAIFADDR, &request, curlwp);
    } else {
        in6_addr_request request = inet6_request(ifp->if_xname);
        error = ifioctl(so, SIOCAIFADDR_IN6, &request, curlwp);
    }
    CHECK_EQ(soclose(so), 0);
    CHECK_EQ(error, 0);
    CHECK_EQ(s->inits, 1);
    CHECK(!s->under_softnet);
    CHECK_EQ(ifp->if_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    sleepy_detach(s);
}

} // namespace

KERNEL_TEST(an_address_request_runs_a_sleeping_init_while_timers_fire)
{
    for (int family : {AF_INET, AF_INET6})
        check_address_starts_sleeping_driver(family);
}
