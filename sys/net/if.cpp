// The interface list, indexes, and the life of an interface from its initialisation to its departure.
#include "net/if.h"

#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/device/root.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_private.h"
#include "net/pfil.h"

constinit list<ifnet, &ifnet::if_list> ifnet_pslist;
mutex ifnet_mtx;
pserialize* ifnet_psz;
psref_class* ifnet_psref_class;
psref_class* ifa_psref_class;
ifnet* lo0ifp;
int if_index_limit;
if_route_hooks if_route_hook;

constexpr unsigned INITIAL_INDEX_SLOTS = 8;
constexpr unsigned MAX_INDEX = UINT16_MAX;
constexpr int PRC_IFDOWN = 0; // the control-input command for an interface gone down

// Slot 0 is never used: index 0 means "no interface".
static ifnet** index_table;
static unsigned index_slots;
static unsigned next_index = 1;
static bool domains_attached;
static workqueue* link_state_wq;
static workqueue* watchdog_wq;

static void link_state_work(work* item, void* arg);
static void watchdog_work(work* item, void* arg);

static bool first_root_interface(char* name, size_t size)
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist)
        if (!(ifp->if_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) {
            strlcpy(name, ifp->if_xname, size);
            return true;
        }
    return false;
}

void ifinit1()
{
    root_interface_hook = first_root_interface;
    mutex_init(&ifnet_mtx, MUTEX_DEFAULT, IPL_NONE);
    ifnet_psz = pserialize_create();
    ifnet_psref_class = psref_class_create("ifnet", IPL_SOFTNET);
    ifa_psref_class = psref_class_create("ifa", IPL_SOFTNET);
    if (workqueue_create(&link_state_wq, "iflnkst", link_state_work, nullptr, PRI_NONE, IPL_NET, WQ_MPSAFE) !=
            0 ||
        workqueue_create(&watchdog_wq, "ifwdog", watchdog_work, nullptr, PRI_NONE, IPL_SOFTCLOCK,
                         WQ_MPSAFE) != 0)
        panic("ifinit1: cannot create the interface work queues");
    index_slots = INITIAL_INDEX_SLOTS;
    index_table = kmem_new_array<ifnet*>(index_slots);
    if_pfil = pfil_head_create(PFIL_TYPE_IFNET, nullptr);
}

// The per-family state of one interface, from each domain that keeps some.
static void attach_domains(ifnet* ifp)
{
    for (int family = 0; family < AF_MAX; family++) {
        const domain* dom = pffinddomain(family);
        if (dom && dom->ifattach)
            ifp->if_afdata[family] = dom->ifattach(ifp);
    }
    ifp->if_domains_attached = true;
}

static if_csum_undefer_fn csum_undefer[AF_MAX];

void if_register_csum_undefer(int family, if_csum_undefer_fn undefer)
{
    if (unsigned(family) < AF_MAX)
        csum_undefer[family] = undefer;
}

void if_csum_undefer(int family, mbuf* m, size_t header_length, uint32_t flags)
{
    // Only a family that registered its routine sets the flags that bring a driver here.
    if (unsigned(family) < AF_MAX && csum_undefer[family] != nullptr)
        csum_undefer[family](m, header_length, flags);
}

void if_drain_all()
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist)
        if (ifp->if_drain && !ifp->if_deactivated)
            ifp->if_drain(ifp);
}

void if_attachdomain()
{
    domains_attached = true;
    mutex_guard held(ifnet_mtx);
    for (ifnet* ifp : ifnet_pslist)
        if (!ifp->if_domains_attached)
            attach_domains(ifp);
}

ifnet* if_alloc(uint8_t type)
{
    auto* ifp = kmem_new<ifnet>();
    ifp->if_type = type;
    return ifp;
}

void if_free(ifnet* ifp) { kmem_delete(ifp); }

void if_initname(ifnet* ifp, const char* name, int unit)
{
    snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s%d", name, unit);
}

// Indexes are handed out in turn and reused only after they wrap, so that a stale index seldom finds a
// new interface.
static void allocate_index(ifnet* ifp)
{
    mutex_guard held(ifnet_mtx);
    for (unsigned tried = 0; tried < MAX_INDEX; tried++) {
        const unsigned index = next_index;
        next_index = next_index == MAX_INDEX ? 1 : next_index + 1;
        if (index >= index_slots) {
            if (index_slots > MAX_INDEX)
                continue;
            const unsigned grown = min(index_slots * 2, MAX_INDEX + 1);
            auto* table = kmem_new_array<ifnet*>(grown);
            memcpy(table, index_table, index_slots * sizeof *table);
            kmem_delete_array(std::exchange(index_table, table), std::exchange(index_slots, grown));
        }
        if (index_table[index] == nullptr) {
            ifp->if_index = index;
            if_index_limit = max(if_index_limit, int(index) + 1);
            return;
        }
    }
    panic("too many interfaces");
}

void if_initialize(ifnet* ifp)
{
    if (ifp->if_snd.ifq_maxlen == 0)
        ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_snd.ifq_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NET);
    ifp->if_ioctl_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    ifp->if_stats = percpu_alloc(IF_NSTATS * sizeof(uint64_t));
    ifp->if_link_state = LINK_STATE_UNKNOWN;
    ifp->if_pending_link_state = -1;
    ifp->if_pfil = pfil_head_create(PFIL_TYPE_IFNET, ifp);
    ifp->if_slowtimo = kmem_new<callout>();
    callout_init(ifp->if_slowtimo, CALLOUT_MPSAFE);
    getnanotime(&ifp->if_lastchange);
    psref_target_init(&ifp->if_psref, ifnet_psref_class);
    allocate_index(ifp);
}

// Once a second the watchdog work counts the timer down and calls the driver when it runs out.
static void slowtimo(void* arg)
{
    auto* ifp = static_cast<ifnet*>(arg);
    spl_guard quiet(IPL_NET);
    if (!ifp->if_watchdog_work_queued && !ifp->if_deactivated) {
        ifp->if_watchdog_work_queued = true;
        workqueue_enqueue(watchdog_wq, &ifp->if_watchdog_work, nullptr);
    }
}

static ifnet* ifnet_of_work(work* item, size_t offset)
{
    return reinterpret_cast<ifnet*>(reinterpret_cast<char*>(item) - offset);
}

static void watchdog_work(work* item, void*)
{
    ifnet* ifp = ifnet_of_work(item, offsetof(ifnet, if_watchdog_work));
    bool due = false;
    {
        spl_guard quiet(IPL_NET);
        ifp->if_watchdog_work_queued = false;
        if (ifp->if_timer != 0 && --ifp->if_timer == 0)
            due = true;
    }
    if (ifp->if_deactivated)
        return;
    if (due) {
        // A detaching driver takes its watchdog away under the ioctl lock, which may be held right now.
        mutex_guard held(ifp->if_ioctl_lock);
        if (ifp->if_watchdog)
            ifp->if_watchdog(ifp);
    }
    // The interface may have been deactivated, and its timer halted, while this round waited for the lock
    // or the driver slept: arming the timer again then would leave it pending when it is destroyed. The
    // test and the arming go together at the level the deactivation takes.
    spl_guard quiet(IPL_NET);
    if (!ifp->if_deactivated)
        callout_schedule(ifp->if_slowtimo, hz);
}

void if_register(ifnet* ifp)
{
    if (domains_attached)
        attach_domains(ifp);
    if (ifp->if_watchdog)
        callout_reset(ifp->if_slowtimo, hz, slowtimo, ifp);
    {
        mutex_guard held(ifnet_mtx);
        ifnet_pslist.push_back(ifp);
        index_table[ifp->if_index] = ifp;
    }
    if_sysctl_setup(ifp);
    if (if_route_hook.ifannounce)
        if_route_hook.ifannounce(ifp, true);
    pfil_run_ifhooks(if_pfil, PFIL_IFNET_ATTACH, ifp);
}

void if_attach(ifnet* ifp)
{
    if_initialize(ifp);
    if_percpuq_create(ifp);
    if_register(ifp);
}

// What a departing interface's entries become.
static int if_nulloutput(ifnet*, mbuf* m, const sockaddr*, const rtentry*)
{
    m_freem(m);
    return ENXIO;
}
static void if_nullinput(ifnet*, mbuf* m) { m_freem(m); }
static void if_nullstart(ifnet*) {}
static int if_nulltransmit(ifnet*, mbuf* m)
{
    m_freem(m);
    return ENXIO;
}
static int if_nullioctl(ifnet*, ioctl_word, void*) { return ENXIO; }
static int if_nullinit(ifnet*) { return ENXIO; }
static void if_nullstop(ifnet*, int) {}
static void if_nullwatchdog(ifnet*) {}
static void if_nulldrain(ifnet*) {}

void if_deactivate(ifnet* ifp)
{
    spl_guard quiet(IPL_NET);
    ifp->if_output = if_nulloutput;
    ifp->if_input = if_nullinput;
    ifp->if_start = if_nullstart;
    ifp->if_transmit = if_nulltransmit;
    ifp->if_ioctl = if_nullioctl;
    ifp->if_init = if_nullinit;
    ifp->if_stop = if_nullstop;
    ifp->if_watchdog = if_nullwatchdog;
    ifp->if_drain = if_nulldrain;
    ifp->if_deactivated = true;
}

bool if_is_deactivated(const ifnet* ifp) { return ifp->if_deactivated; }

void if_mark_detaching(ifnet* ifp) { atomic_store_relaxed(&ifp->if_detaching, true); }

bool if_is_detaching(const ifnet* ifp) { return atomic_load_relaxed(&ifp->if_detaching); }

// Every protocol that keeps state per interface lets go of this one.
static void purge_protocols(ifnet* ifp)
{
    mutex_guard held(softnet_lock);
    for (int family = 0; family < AF_MAX; family++)
        if (const domain* dom = pffinddomain(family))
            for (const protosw& proto : *dom)
                if ((proto.flags & PRF_PURGEIF) && proto.usrreqs && proto.usrreqs->purgeif)
                    (void)proto.usrreqs->purgeif(nullptr, ifp);
}

static void run_hooks(list<if_hook, &if_hook::link>& hooks)
{
    for (if_hook* hook : hooks.removable()) // a hook may take itself off
        hook->function(hook->arg);
}

void if_detach(ifnet* ifp)
{
    if_mark_detaching(ifp);
    {
        mutex_guard held(ifp->if_ioctl_lock);
        if (ifp->if_flags & IFF_UP)
            if_down_locked(ifp);
        if_stop(ifp, 1);
    }
    {
        mutex_guard held(ifnet_mtx);
        ifnet_pslist.remove(ifp);
        index_table[ifp->if_index] = nullptr;
    }
    pserialize_perform(ifnet_psz);
    psref_target_destroy(&ifp->if_psref, ifnet_psref_class);

    // Deactivated first, so that a watchdog round already queued does not arm the timer again.
    if_deactivate(ifp);
    callout_halt(ifp->if_slowtimo, nullptr);
    workqueue_wait(watchdog_wq, &ifp->if_watchdog_work);
    workqueue_wait(link_state_wq, &ifp->if_link_work);

    if (ifp->if_bpf)
        bpf_detach(ifp);
    pfil_run_ifhooks(if_pfil, PFIL_IFNET_DETACH, ifp);
    purge_protocols(ifp);
    for (ifaddr* ifa : ifp->if_addrlist.removable())
        if (ifa != ifp->if_dl)
            ifa_remove(ifp, ifa);
    if (if_route_hook.purge_routes)
        if_route_hook.purge_routes(ifp);
    for (int family = 0; family < AF_MAX; family++) {
        const domain* dom = pffinddomain(family);
        if (dom && dom->ifdetach && ifp->if_afdata[family])
            dom->ifdetach(ifp, std::exchange(ifp->if_afdata[family], nullptr));
    }
    run_hooks(ifp->if_detach_hooks);
    if_sysctl_teardown(ifp);
    if (if_route_hook.ifannounce)
        if_route_hook.ifannounce(ifp, false);
    if_free_sadl(ifp, true);

    if (ifp->if_percpuq)
        if_percpuq_destroy(std::exchange(ifp->if_percpuq, nullptr));
    if_deferred_start_destroy(ifp);
    ifq_purge(&ifp->if_snd);
    pfil_head_destroy(std::exchange(ifp->if_pfil, nullptr));
    callout_destroy(ifp->if_slowtimo);
    kmem_delete(std::exchange(ifp->if_slowtimo, nullptr));
    percpu_free(std::exchange(ifp->if_stats, nullptr), IF_NSTATS * sizeof(uint64_t));
    mutex_obj_free(std::exchange(ifp->if_snd.ifq_lock, nullptr));
    mutex_obj_free(std::exchange(ifp->if_ioctl_lock, nullptr));
    if (lo0ifp == ifp)
        lo0ifp = nullptr;
}

// Finding interfaces.
ifnet* if_byindex(unsigned index)
{
    ifnet* ifp = index < index_slots ? index_table[index] : nullptr;
    return ifp && !ifp->if_deactivated ? ifp : nullptr;
}

void if_acquire(ifnet* ifp, psref* ref) { psref_acquire(ref, &ifp->if_psref, ifnet_psref_class); }

void if_put(const ifnet* ifp, psref* ref)
{
    if (ifp)
        psref_release(ref, &ifp->if_psref, ifnet_psref_class);
}

ifnet* if_get_byindex(unsigned index, psref* ref)
{
    pserialize_read_guard reading;
    ifnet* ifp = if_byindex(index);
    if (ifp)
        if_acquire(ifp, ref);
    return ifp;
}

static bool name_is(const ifnet* ifp, const char* name)
{
    return strnlen(name, IFNAMSIZ) < IFNAMSIZ && strncmp(ifp->if_xname, name, IFNAMSIZ) == 0;
}

ifnet* ifunit(const char* name)
{
    if (*name && strnlen(name, IFNAMSIZ) < IFNAMSIZ) {
        unsigned index = 0;
        const char* c = name;
        for (; isdigit(*c); c++)
            index = index * 10 + (*c - '0');
        if (*c == '\0')
            return index <= MAX_INDEX ? if_byindex(index) : nullptr;
    }
    for (ifnet* ifp : ifnet_pslist)
        if (!ifp->if_deactivated && name_is(ifp, name))
            return ifp;
    return nullptr;
}

ifnet* if_get(const char* name, psref* ref)
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist)
        if (!ifp->if_deactivated && name_is(ifp, name)) {
            if_acquire(ifp, ref);
            return ifp;
        }
    return nullptr;
}

ifnet* if_get_bylla(const void* address, uint8_t length, psref* ref)
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist)
        if (!ifp->if_deactivated && ifp->if_addrlen == length && ifp->if_sadl &&
            memcmp(CLLADDR(ifp->if_sadl), address, length) == 0) {
            if_acquire(ifp, ref);
            return ifp;
        }
    return nullptr;
}

// Up and down. The caller holds the ioctl lock.
static void announce(ifnet* ifp)
{
    if (if_route_hook.ifmsg)
        if_route_hook.ifmsg(ifp);
}

void if_up_locked(ifnet* ifp)
{
    ifp->if_flags |= IFF_UP;
    getnanotime(&ifp->if_lastchange);
    {
        mutex_guard held(softnet_lock);
        for (int family = 0; family < AF_MAX; family++)
            if (const domain* dom = pffinddomain(family); dom && dom->if_up)
                dom->if_up(ifp);
    }
    announce(ifp);
}

void if_down_locked(ifnet* ifp)
{
    ifp->if_flags &= ~IFF_UP;
    getnanotime(&ifp->if_lastchange);
    {
        // The protocols may sleep on locks, so they hear of each address outside the read section.
        size_t count = 0;
        {
            pserialize_read_guard reading;
            count = ifp->if_addrlist.count();
        }
        kmem_array<ifaddr*> held(count);
        {
            pserialize_read_guard reading;
            size_t n = 0;
            for (ifaddr* ifa : ifp->if_addrlist)
                if (n < held.size() && ifa->ifa_addr) {
                    ifaref(ifa);
                    held[n++] = ifa;
                }
        }
        mutex_guard locked(softnet_lock);
        for (ifaddr* ifa : held)
            if (ifa) {
                pfctlinput(PRC_IFDOWN, ifa->ifa_addr);
                ifafree(ifa);
            }
        for (int family = 0; family < AF_MAX; family++)
            if (const domain* dom = pffinddomain(family); dom && dom->if_down)
                dom->if_down(ifp);
    }
    ifq_purge(&ifp->if_snd);
    announce(ifp);
}

void if_up(ifnet* ifp)
{
    mutex_guard held(ifp->if_ioctl_lock);
    if_up_locked(ifp);
}

void if_down(ifnet* ifp)
{
    mutex_guard held(ifp->if_ioctl_lock);
    if_down_locked(ifp);
}

// Calling the driver.
int if_init(ifnet* ifp) { return ifp->if_init ? ifp->if_init(ifp) : 0; }

void if_stop(ifnet* ifp, int disable)
{
    if (ifp->if_stop)
        ifp->if_stop(ifp, disable);
}

int if_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    return ifp->if_ioctl ? ifp->if_ioctl(ifp, command, data) : ENOTTY;
}

// Flags that are the kernel's are set here, then the driver hears of the rest as a flag request.
static int flags_set_locked(ifnet* ifp, uint16_t flags)
{
    const uint16_t kernel_changed = (flags ^ ifp->if_flags) & IFF_CANTCHANGE;
    ifp->if_flags ^= kernel_changed;
    ifreq ifr;
    zero(ifr);
    ifr.ifr_ifru.ifru_flags = int16_t(flags & ~IFF_CANTCHANGE);
    const int error = if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    if (error != 0)
        ifp->if_flags ^= kernel_changed;
    return error;
}

int if_flags_set(ifnet* ifp, uint16_t flags)
{
    if (mutex_owned(ifp->if_ioctl_lock))
        return flags_set_locked(ifp, flags);
    mutex_guard held(ifp->if_ioctl_lock);
    return flags_set_locked(ifp, flags);
}

// The driver changes its filter under the interface's ioctl lock, which comes before softnet_lock. A
// protocol that holds softnet_lock (a group joined from a socket, or as an interface comes up, down a VLAN's
// chain of parents) and finds the ioctl lock taken lets softnet_lock go while it waits: the holder may be
// waiting for softnet_lock itself, as the link-state work does. It has it back before the driver is called.
int if_mcast_op(ifnet* ifp, ioctl_word command, const sockaddr* group)
{
    ifreq ifr;
    zero(ifr);
    TRY(ifreq_setaddr(command, &ifr, group));
    if (mutex_owned(ifp->if_ioctl_lock))
        return if_ioctl(ifp, command, &ifr);
    if (!mutex_tryenter(ifp->if_ioctl_lock)) {
        if (mutex_owned(softnet_lock)) {
            mutex_released net(softnet_lock);
            mutex_enter(ifp->if_ioctl_lock);
        } else
            mutex_enter(ifp->if_ioctl_lock);
    }
    const int error = if_ioctl(ifp, command, &ifr);
    mutex_exit(ifp->if_ioctl_lock);
    return error;
}

// A new address may bring the interface up, and its driver's init may sleep: it runs under the ioctl lock
// alone. An address request that holds softnet_lock has it back afterwards; the ioctl lock, which such a
// request holds too, keeps the interface's other requests out meanwhile.
int if_addr_init(ifnet* ifp, ifaddr* ifa, bool)
{
    const bool net = mutex_owned(softnet_lock);
    if (net)
        mutex_exit(softnet_lock);
    int error;
    if (mutex_owned(ifp->if_ioctl_lock))
        error = if_ioctl(ifp, SIOCINITIFADDR, ifa);
    else {
        mutex_guard held(ifp->if_ioctl_lock);
        error = if_ioctl(ifp, SIOCINITIFADDR, ifa);
    }
    if (net)
        mutex_enter(softnet_lock);
    return error;
}

// Promiscuous mode is counted: the first request turns it on, the last release off.
int ifpromisc_locked(ifnet* ifp, bool on)
{
    const uint16_t flags = ifp->if_flags;
    if (on) {
        if (ifp->if_pcount++ != 0)
            return 0;
        const int error = flags_set_locked(ifp, flags | IFF_PROMISC);
        if (error)
            ifp->if_pcount--;
        return error;
    }
    if (ifp->if_pcount == 0 || --ifp->if_pcount > 0)
        return 0;
    const int error = flags_set_locked(ifp, flags & ~IFF_PROMISC);
    if (error)
        ifp->if_pcount++;
    return error;
}

int ifpromisc(ifnet* ifp, bool on)
{
    mutex_guard held(ifp->if_ioctl_lock);
    return ifpromisc_locked(ifp, on);
}

bool if_do_dad(ifnet* ifp)
{
    if (ifp->if_flags & IFF_LOOPBACK || ifp->if_type == IFT_FAITH)
        return false;
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

void if_export_if_data(ifnet* ifp, if_data* out, bool clear)
{
    zero(*out);
    out->ifi_type = ifp->if_type;
    out->ifi_addrlen = ifp->if_addrlen;
    out->ifi_hdrlen = ifp->if_hdrlen;
    out->ifi_link_state = ifp->if_link_state;
    out->ifi_mtu = ifp->if_mtu;
    out->ifi_metric = ifp->if_metric;
    out->ifi_baudrate = ifp->if_baudrate;
    out->ifi_lastchange = ifp->if_lastchange;

    uint64_t counters[IF_NSTATS] = {};
    {
        spl_guard quiet(IPL_NET);
        percpu_foreach(
            ifp->if_stats,
            [](void* copy, void* arg, cpu_info*) {
                auto* each = static_cast<uint64_t*>(copy);
                auto* sum = static_cast<uint64_t*>(arg);
                for (unsigned i = 0; i < IF_NSTATS; i++) {
                    sum[i] += each[i];
                }
            },
            counters);
        if (clear)
            percpu_foreach(
                ifp->if_stats, [](void* copy, void*, cpu_info*) { memset(copy, 0, IF_NSTATS * 8); }, nullptr);
    }
    out->ifi_ipackets = counters[if_ipackets];
    out->ifi_ierrors = counters[if_ierrors];
    out->ifi_opackets = counters[if_opackets];
    out->ifi_oerrors = counters[if_oerrors];
    out->ifi_collisions = counters[if_collisions];
    out->ifi_ibytes = counters[if_ibytes];
    out->ifi_obytes = counters[if_obytes];
    out->ifi_imcasts = counters[if_imcasts];
    out->ifi_omcasts = counters[if_omcasts];
    out->ifi_iqdrops = counters[if_iqdrops];
    out->ifi_noproto = counters[if_noproto];
}

// Link state. The change is queued, since the domains it reaches take softnet_lock; changes that come
// faster than the work queue runs are folded into the last.
void if_link_state_change(ifnet* ifp, int state)
{
    spl_guard quiet(IPL_NET);
    ifp->if_pending_link_state = state;
    if (!ifp->if_link_work_queued && !ifp->if_deactivated) {
        ifp->if_link_work_queued = true;
        workqueue_enqueue(link_state_wq, &ifp->if_link_work, nullptr);
    }
}

static void link_state_work(work* item, void*)
{
    ifnet* ifp = ifnet_of_work(item, offsetof(ifnet, if_link_work));
    int state;
    {
        spl_guard quiet(IPL_NET);
        ifp->if_link_work_queued = false;
        state = std::exchange(ifp->if_pending_link_state, -1);
    }
    if (state < 0 || state == ifp->if_link_state || ifp->if_deactivated)
        return;
    mutex_guard held(ifp->if_ioctl_lock);
    ifp->if_link_state = state;
    getnanotime(&ifp->if_lastchange);
    {
        mutex_guard net(softnet_lock);
        for (int family = 0; family < AF_MAX; family++)
            if (const domain* dom = pffinddomain(family); dom && dom->if_link_state_change)
                dom->if_link_state_change(ifp, state);
    }
    announce(ifp);
    run_hooks(ifp->if_linkstate_hooks);
}

static void* establish(list<if_hook, &if_hook::link>& hooks, void (*function)(void*), void* arg)
{
    auto* hook = kmem_new<if_hook>();
    hook->function = function;
    hook->arg = arg;
    hooks.push_back(hook);
    return hook;
}

static void disestablish(list<if_hook, &if_hook::link>& hooks, void* handle)
{
    auto* hook = static_cast<if_hook*>(handle);
    hooks.remove(hook);
    kmem_delete(hook);
}

void* if_linkstate_change_establish(ifnet* ifp, void (*function)(void*), void* arg)
{
    mutex_guard held(ifp->if_ioctl_lock);
    return establish(ifp->if_linkstate_hooks, function, arg);
}

// The caller's lock, if any, is released while the work queue is drained, so that a hook that is running
// and takes it can finish.
void if_linkstate_change_disestablish(ifnet* ifp, void* handle, mutex* lock)
{
    if (lock)
        mutex_exit(lock);
    workqueue_wait(link_state_wq, &ifp->if_link_work);
    {
        mutex_guard held(ifp->if_ioctl_lock);
        disestablish(ifp->if_linkstate_hooks, handle);
    }
    if (lock)
        mutex_enter(lock);
}

void* if_detachhook_establish(ifnet* ifp, void (*function)(void*), void* arg)
{
    mutex_guard held(ifp->if_ioctl_lock);
    return establish(ifp->if_detach_hooks, function, arg);
}

void if_detachhook_disestablish(ifnet* ifp, void* handle, mutex* lock)
{
    if (lock)
        mutex_exit(lock);
    {
        mutex_guard held(ifp->if_ioctl_lock);
        disestablish(ifp->if_detach_hooks, handle);
    }
    if (lock)
        mutex_enter(lock);
}

// Messages with the interface's name in front.
template <void Print(const char*, ...)>
static void print_ifnet(const ifnet* ifp, const char* format, va_list args)
{
    char text[160];
    vsnprintf(text, sizeof text, format, args);
    Print("%.*s: %s", int(IFNAMSIZ), ifp->if_xname, text);
}

void aprint_normal_ifnet(const ifnet* ifp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_ifnet<aprint_normal>(ifp, format, args);
    va_end(args);
}

void aprint_verbose_ifnet(const ifnet* ifp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_ifnet<aprint_verbose>(ifp, format, args);
    va_end(args);
}

void aprint_debug_ifnet(const ifnet* ifp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_ifnet<aprint_debug>(ifp, format, args);
    va_end(args);
}

void aprint_error_ifnet(const ifnet* ifp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_ifnet<aprint_error>(ifp, format, args);
    va_end(args);
}
