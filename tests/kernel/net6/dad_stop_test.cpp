// Duplicate address detection stopped with softnet_lock held, as an interface going down stops it, at the
// moment its timer has come due. The timer takes softnet_lock first, so it blocks in the clock's soft
// interrupt; the stop must let softnet_lock go while it waits for the timer, or neither goes on again.
// Turning IPv6 off on the interface stops it the same way, and must not wait inside a read section of the
// address list: a callout that runs meanwhile would find the processor still in that section.
#include "abi/if.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "netinet6/in6_var.h"
#include "netinet6/nd6.h"
#include "stand_in_ether.h"
#include "test_thread.h"

namespace {

constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x5e, 0x00, 0x02};
constexpr uint8_t TESTED[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x5e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
constexpr int ATTEMPTS = 8; // another timer that takes softnet_lock may come due first; then try again

int quiet_init(ifnet* ifp)
{
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

ether_common* quiet_attach()
{
    auto* ec = kmem_new<ether_common>();
    stand_in_attach(ec, "dadstop", OUR_ADDRESS, stand_in_idle_entries(quiet_init));
    return ec;
}

// Brought up first, so that the address is checked.
int bring_up_with_address(ifnet* ifp)
{
    socket* so = nullptr;
    TRY(socreate(AF_INET6, &so, SOCK_DGRAM, 0, curlwp, nullptr));
    ifreq up{};
    strlcpy(up.ifr_name, ifp->if_xname, IFNAMSIZ);
    up.ifr_ifru.ifru_flags = int16_t(ifp->if_flags | IFF_UP);
    int error = ifioctl(so, SIOCSIFFLAGS, &up, curlwp);
    in6_addr_request request{};
    strlcpy(request.ifra_name, ifp->if_xname, IFNAMSIZ);
    request.ifra_addr.sin6_len = request.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
    request.ifra_addr.sin6_family = request.ifra_prefixmask.sin6_family = AF_INET6;
    memcpy(&request.ifra_addr.sin6_addr, TESTED, sizeof TESTED);
    memset(&request.ifra_prefixmask.sin6_addr, 0xff, 8);
    request.ifra_lifetime.ia6t_vltime = request.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
    if (error == 0)
        error = ifioctl(so, SIOCAIFADDR_IN6, &request, curlwp);
    (void)soclose(so);
    return error;
}

ifaddr* tested_address(ifnet* ifp)
{
    in6_addr address;
    memcpy(&address, TESTED, sizeof address);
    pserialize_read_guard read;
    in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, address);
    if (ia)
        ifaref(&ia->ia_ifa);
    return ia ? &ia->ia_ifa : nullptr;
}

// One try: the timer armed to come due a few ticks on, softnet_lock taken before it does and held until a
// tick after, then the stop. True when the stop had to wait for the timer.
bool stop_as_the_timer_runs(ifaddr* ifa)
{
    constexpr int LEAD = 4;
    nd6_dad_stop(ifa);
    const int armed = getticks();
    nd6_dad_start(ifa, 2 * LEAD);
    kpause("dadlead", false, LEAD, nullptr);
    const uint64_t waits = event_count("callout", "wait/0");
    mutex_enter(softnet_lock);
    // A busy wait: the clock's soft interrupt runs meanwhile, and a sleep's own timeout would be stuck
    // behind a timer that blocks.
    while (getticks() - armed <= 2 * LEAD + 1)
        continue;
    nd6_dad_stop(ifa);
    mutex_exit(softnet_lock);
    return event_count("callout", "wait/0") > waits;
}

// The stand-in interface, up with the tested address, once its own detection has been stopped and that of the
// link-local address, started as the interface came up, has ended. Taken down at the end of the scope.
struct tested_interface : noncopyable {
    tested_interface()
    {
        if (bring_up_with_address(ifp) != 0 || !(ifa = tested_address(ifp)))
            return;
        nd6_dad_stop(ifa);
        kpause("dadsettle", false, 3 * hz, nullptr);
    }
    ~tested_interface()
    {
        if (ifa) {
            nd6_dad_stop(ifa);
            ifafree(ifa);
        }
        ether_ifdetach(ifp);
        if_detach(ifp);
        kmem_delete(ec);
    }

    ether_common* const ec = quiet_attach();
    ifnet* const ifp = &ec->ec_if;
    ifaddr* ifa = nullptr;
};

// A callout armed to come due together with the detection timer, right behind it: it runs once the timer
// returns, before the thread that waited for the timer gets back the processor.
struct probe {
    callout timer;
    volatile bool stopping = false; // set around the call that stops detection
    bool ran_while_stopping = false;
    bool saw_read_section = false;
    bool all_tentative = false; // every IPv6 address of the interface, once it was off
};

void look(void* argument)
{
    auto* record = static_cast<probe*>(argument);
    record->ran_while_stopping = record->stopping;
    record->saw_read_section = pserialize_in_read_section();
}

bool all_tentative(ifnet* ifp)
{
    pserialize_read_guard read;
    for (ifaddr* ifa : ifp->if_addrlist)
        if (ifa->ifa_addr->sa_family == AF_INET6 && !(ifatoia6(ifa)->ia6_flags & IN6_IFF_TENTATIVE))
            return false;
    return true;
}

// One try, as above, with IPv6 turned off on the interface in place of the plain stop, and turned on again
// after. True when the probe ran while the interface was being turned off.
bool disable_as_the_timer_runs(ifnet* ifp, ifaddr* ifa, probe& record)
{
    constexpr int LEAD = 4;
    nd6_dad_stop(ifa);
    const int armed = getticks();
    nd6_dad_start(ifa, 2 * LEAD);
    callout_reset(&record.timer, 2 * LEAD - (getticks() - armed), look, &record);
    record.ran_while_stopping = record.saw_read_section = false;
    kpause("dadlead", false, LEAD, nullptr);
    const uint32_t flags = nd6_ifinfo(ifp)->flags;
    mutex_enter(softnet_lock);
    while (getticks() - armed <= 2 * LEAD + 1)
        continue;
    record.stopping = true;
    nd6_setifflags(ifp, flags | ND6_IFF_IFDISABLED);
    record.stopping = false;
    mutex_exit(softnet_lock);
    callout_halt(&record.timer, nullptr);
    const bool disabled = nd6_ifinfo(ifp)->flags & ND6_IFF_IFDISABLED;
    record.all_tentative = all_tentative(ifp);
    nd6_setifflags(ifp, flags);
    return disabled && record.ran_while_stopping;
}

} // namespace

KERNEL_TEST(dad_stopped_under_softnet_lock_as_its_timer_runs)
{
    tested_interface tested;
    CHECK(tested.ifa);
    CHECK(ifatoia6(tested.ifa)->ia6_flags & IN6_IFF_TENTATIVE);
    bool waited = false;
    for (int attempt = 0; attempt < ATTEMPTS && !waited; attempt++)
        waited = stop_as_the_timer_runs(tested.ifa);
    CHECK(waited);
    // Stopped, not run to its end.
    CHECK(ifatoia6(tested.ifa)->ia6_flags & IN6_IFF_TENTATIVE);
}

KERNEL_TEST(interface_disabled_as_its_detection_timer_runs)
{
    tested_interface tested;
    CHECK(tested.ifa);
    probe record;
    callout_init(&record.timer, CALLOUT_MPSAFE);
    bool caught = false;
    for (int attempt = 0; attempt < ATTEMPTS && !caught; attempt++)
        caught = disable_as_the_timer_runs(tested.ifp, tested.ifa, record);
    callout_destroy(&record.timer);
    CHECK(caught);
    CHECK(!record.saw_read_section);
    CHECK(record.all_tentative); // the link-local address too
}
