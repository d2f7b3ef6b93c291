// Interface requests: authorisation, the requests every interface shares, the interface list, and the
// kinds of interface that are made on request.
#include "abi/compat_if.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_private.h"

static constinit list<if_clone, &if_clone::ifc_list> cloners;
static mutex cloners_lock;
static int cloner_count;

// Everybody may look at interfaces; changing them is the superuser's unless a security model says more.
static kauth_result network_listener(const kauth_request& rq)
{
    const auto request = rq.arg0.as<kauth_network_request>();
    return kauth_allow_if(rq.action == KAUTH_NETWORK_INTERFACE && request == KAUTH_NETWORK_INTERFACE_GET);
}

// The encapsulation table comes with the tunnels; until they are there, there is no table to prepare.
[[gnu::weak]] void encapinit() {}

void ifinit()
{
    encapinit();
    mutex_init(&cloners_lock, MUTEX_DEFAULT, IPL_NONE);
    kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_listener);
    ifioctl = doifioctl;
}

// The requests that change an interface. A request a driver defines itself counts as a change when it
// only passes data in.
static bool changes_interface(ioctl_word command)
{
    static constexpr ioctl_word changes[] = {
        SIOCSIFADDR,   SIOCSIFDSTADDR, SIOCSIFBRDADDR, SIOCSIFNETMASK,  SIOCDIFADDR,
        SIOCAIFADDR,   SIOCALIFADDR,   SIOCDLIFADDR,   SIOCSIFADDRPREF, SIOCSIFFLAGS,
        SIOCSIFMETRIC, SIOCSIFMTU,     SIOCSIFCAP,     SIOCSIFMEDIA,    SIOCADDMULTI,
        SIOCDELMULTI,  SIOCSIFGENERIC, SIOCIFCREATE,   SIOCIFDESTROY,   SIOCZIFDATA,
        OSIOCSIFMEDIA, // converted only where the media layer sees it
    };
    for (ioctl_word change : changes)
        if (command == change)
            return true;
    return (command & IOC_DIRMASK) == IOC_IN;
}

static int authorise_change(lwp* l, ifnet* ifp, ioctl_word command, void* data)
{
    return kauth_authorize_network(l->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET, ifp,
                                   command, data);
}

// Capabilities: what the checksum offload flags of the packets become.
static void set_checksum_flags(ifnet* ifp)
{
    struct mapping {
        uint64_t capability;
        uint32_t flags;
        bool transmit;
    };
    static constexpr mapping mappings[] = {
        {IFCAP_CSUM_IPv4_Tx, CSUMF_IPv4, true},    {IFCAP_CSUM_TCPv4_Tx, CSUMF_TCPv4, true},
        {IFCAP_CSUM_UDPv4_Tx, CSUMF_UDPv4, true},  {IFCAP_CSUM_TCPv6_Tx, CSUMF_TCPv6, true},
        {IFCAP_CSUM_UDPv6_Tx, CSUMF_UDPv6, true},  {IFCAP_TSOv4, CSUMF_TSOv4, true},
        {IFCAP_TSOv6, CSUMF_TSOv6, true},          {IFCAP_CSUM_IPv4_Rx, CSUMF_IPv4, false},
        {IFCAP_CSUM_TCPv4_Rx, CSUMF_TCPv4, false}, {IFCAP_CSUM_UDPv4_Rx, CSUMF_UDPv4, false},
        {IFCAP_CSUM_TCPv6_Rx, CSUMF_TCPv6, false}, {IFCAP_CSUM_UDPv6_Rx, CSUMF_UDPv6, false},
    };
    ifp->if_csum_flags_tx = ifp->if_csum_flags_rx = 0;
    for (const mapping& m : mappings)
        if (ifp->if_capenable & m.capability)
            (m.transmit ? ifp->if_csum_flags_tx : ifp->if_csum_flags_rx) |= m.flags;
}

// With the ioctl lock held.
int ifioctl_common(ifnet* ifp, ioctl_word command, void* data)
{
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCSIFCAP: {
        auto* request = static_cast<ifcapreq*>(data);
        if (request->ifcr_capabilities & ~ifp->if_capabilities)
            return EINVAL;
        if (request->ifcr_capabilities == ifp->if_capenable)
            return 0;
        ifp->if_capenable = request->ifcr_capabilities;
        set_checksum_flags(ifp);
        return ifp->if_flags & IFF_UP ? ENETRESET : 0;
    }
    case SIOCGIFCAP: {
        auto* request = static_cast<ifcapreq*>(data);
        request->ifcr_capabilities = ifp->if_capabilities;
        request->ifcr_capenable = ifp->if_capenable;
        return 0;
    }
    case SIOCSIFFLAGS: {
        const auto wanted = uint16_t(ifr->ifr_ifru.ifru_flags);
        if ((ifp->if_flags & IFF_UP) && !(wanted & IFF_UP)) {
            spl_guard quiet(IPL_SOFTNET);
            if_down_locked(ifp);
        }
        if (!(ifp->if_flags & IFF_UP) && (wanted & IFF_UP)) {
            spl_guard quiet(IPL_SOFTNET);
            if_up_locked(ifp);
        }
        ifp->if_flags = (ifp->if_flags & IFF_CANTCHANGE) | (wanted & ~IFF_CANTCHANGE);
        if (if_route_hook.ifmsg)
            if_route_hook.ifmsg(ifp);
        return 0;
    }
    case SIOCGIFFLAGS:
        ifr->ifr_ifru.ifru_flags = int16_t(ifp->if_flags);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_ifru.ifru_metric = ifp->if_metric;
        return 0;
    case SIOCSIFMETRIC:
        ifp->if_metric = ifr->ifr_ifru.ifru_metric;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_ifru.ifru_mtu = int32_t(ifp->if_mtu);
        return 0;
    case SIOCSIFMTU:
        if (ifr->ifr_ifru.ifru_mtu <= 0)
            return EINVAL;
        if (uint32_t(ifr->ifr_ifru.ifru_mtu) == ifp->if_mtu)
            return 0;
        ifp->if_mtu = ifr->ifr_ifru.ifru_mtu;
        return ENETRESET;
    case SIOCGIFDLT:
        ifr->ifr_ifru.ifru_dlt = int32_t(ifp->if_dlt);
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifru.ifru_value = ifp->if_index;
        return 0;
    case SIOCGIFDATA:
    case SIOCZIFDATA:
        if_export_if_data(ifp, &static_cast<ifdatareq*>(data)->ifdr_data, command == SIOCZIFDATA);
        if (command == SIOCZIFDATA)
            getnanotime(&ifp->if_lastchange);
        return 0;
    default:
        return ENOTTY;
    }
}

// The list of interfaces and addresses: one ifreq for each address, or one with a zero address for an
// interface that has none; an address longer than the union makes its record longer. The records are
// gathered in a read section into a kernel buffer and copied out after it, since copying out may sleep.
struct record_writer {
    char* out;
    size_t space;
    size_t needed = 0;  // by all records
    size_t written = 0; // of those that fitted whole, in order

    void add(const ifnet* ifp, const sockaddr* sa)
    {
        const bool long_address = sa && sa->sa_len > sizeof(ifreq::ifr_ifru);
        const size_t size = long_address ? offsetof(ifreq, ifr_ifru) + sa->sa_len : sizeof(ifreq);
        needed += size;
        if (out == nullptr || written + size > space || written + size != needed)
            return;
        char* record = out + written;
        memset(record, 0, size);
        strlcpy(record, ifp->if_xname, IFNAMSIZ);
        if (sa)
            memcpy(record + offsetof(ifreq, ifr_ifru), sa, sa->sa_len);
        written += size;
    }
};

static void gather_records(record_writer& writer)
{
    pserialize_read_guard reading;
    for (const ifnet* ifp : ifnet_pslist) {
        if (ifp->if_deactivated)
            continue;
        bool any = false;
        for (const ifaddr* ifa : ifp->if_addrlist) {
            writer.add(ifp, ifa->ifa_addr);
            any = true;
        }
        if (!any)
            writer.add(ifp, nullptr);
    }
}

static int list_interfaces(ifconf* request)
{
    constexpr size_t MOST = 1024 * 1024; // of records gathered at once
    const user_ptr<char> buffer(static_cast<char*>(request->ifcu_buf));
    record_writer sizing = {nullptr, 0};
    gather_records(sizing);
    if (!buffer) {
        request->ifc_len = int32_t(min(sizing.needed, size_t(INT32_MAX)));
        return 0;
    }
    if (request->ifc_len < 0)
        return EINVAL;
    const size_t space = min(min(size_t(request->ifc_len), sizing.needed), MOST);
    if (space == 0) {
        request->ifc_len = 0;
        return 0;
    }
    kmem_array<char> records(space);
    record_writer writer = {records.data(), space};
    gather_records(writer);
    request->ifc_len = int32_t(writer.written);
    return copyout(records.data(), buffer, writer.written);
}

// Cloners. Names are a cloner's prefix and a unit number. The look-up takes the list's lock.
static if_clone* find_cloner(const char* name, int* unit)
{
    const size_t length = strnlen(name, IFNAMSIZ);
    if (length == 0 || length >= IFNAMSIZ)
        return nullptr;
    size_t digits = length;
    while (digits > 0 && isdigit(name[digits - 1]))
        digits--;
    if (digits == 0 || digits == length || (name[digits] == '0' && digits + 1 < length))
        return nullptr;
    int value = 0;
    for (size_t i = digits; i < length; i++) {
        value = value * 10 + (name[i] - '0');
        if (value > UINT16_MAX)
            return nullptr;
    }
    mutex_guard held(cloners_lock);
    for (if_clone* cloner : cloners)
        if (strlen(cloner->ifc_name) == digits && strncmp(cloner->ifc_name, name, digits) == 0) {
            *unit = value;
            return cloner;
        }
    return nullptr;
}

void if_clone_attach(if_clone* cloner)
{
    cloner->ifc_mutex = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    mutex_guard held(cloners_lock);
    cloners.push_back(cloner);
    cloner_count++;
}

void if_clone_detach(if_clone* cloner)
{
    {
        mutex_guard held(cloners_lock);
        cloners.remove(cloner);
        cloner_count--;
    }
    mutex_obj_free(std::exchange(cloner->ifc_mutex, nullptr));
}

int if_clone_create(const char* name)
{
    int unit;
    if_clone* cloner = find_cloner(name, &unit);
    if (cloner == nullptr)
        return EINVAL;
    mutex_guard held(cloner->ifc_mutex);
    psref ref;
    if (ifnet* ifp = if_get(name, &ref)) {
        if_put(ifp, &ref);
        return EEXIST;
    }
    return cloner->ifc_create(cloner, unit);
}

int if_clone_destroy(const char* name)
{
    int unit;
    if_clone* cloner = find_cloner(name, &unit);
    if (cloner == nullptr)
        return EINVAL;
    mutex_guard held(cloner->ifc_mutex);
    ifnet* ifp;
    {
        pserialize_read_guard reading;
        ifp = ifunit(name);
    }
    if (ifp == nullptr)
        return ENXIO;
    if (cloner->ifc_destroy == nullptr)
        return EOPNOTSUPP;
    return cloner->ifc_destroy(ifp);
}

static int list_cloners(if_clonereq* request)
{
    if (request->ifcr_count < 0)
        return EINVAL;
    char* names;
    int count;
    {
        mutex_guard held(cloners_lock);
        request->ifcr_total = cloner_count;
        if (request->ifcr_buffer == nullptr)
            return 0;
        count = min(request->ifcr_count, cloner_count);
        if (count == 0)
            return 0;
        names = static_cast<char*>(kmem_zalloc(count * IFNAMSIZ, KM_SLEEP));
        int i = 0;
        for (const if_clone* cloner : cloners) {
            if (i == count)
                break;
            strlcpy(names + i++ * IFNAMSIZ, cloner->ifc_name, IFNAMSIZ);
        }
    }
    const int error = copyout(names, user_ptr<char>(request->ifcr_buffer), count * IFNAMSIZ);
    kmem_free(names, count * IFNAMSIZ);
    return error;
}

// What a protocol answers for a request that is not its own.
static bool not_the_protocols(int error)
{
    return error == EPASSON || error == ENOTTY || error == EOPNOTSUPP;
}

static int interface_request(socket* so, ioctl_word old_command, ioctl_word command, void* data, lwp* l,
                             ifnet* ifp)
{
    mutex_guard held(ifp->if_ioctl_lock);
    const uint16_t old_flags = ifp->if_flags;
    int error;
    if (command == SIOCSIFADDRPREF || command == SIOCGIFADDRPREF) {
        error = ifaddrpref_ioctl(so, command, data, ifp);
    } else if (command != old_command && if_ifioctl_43_hook.is_set()) {
        error = if_ifioctl_43_hook.call_or(ENOSYS, so, old_command, command, data, l);
    } else {
        error = so->ops().ioctl(so, command, data, ifp);
        if (not_the_protocols(error))
            error = if_ioctl(ifp, command, data);
    }
    // A driver that went up by itself, as for a new address, still has the protocols to tell; a flag
    // request has told them already.
    if (command != SIOCSIFFLAGS && !(old_flags & IFF_UP) && (ifp->if_flags & IFF_UP))
        if_up_locked(ifp);
    return error;
}

int doifioctl(socket* so, ioctl_word command, void* data, lwp* l)
{
    switch (command) {
    case SIOCGIFCONF:
        return list_interfaces(static_cast<ifconf*>(data));
    case SIOCIFGCLONERS:
        return list_cloners(static_cast<if_clonereq*>(data));
    case SIOCINITIFADDR:
        return ENOTTY; // the kernel's own word to a driver, whose argument is an address of the kernel's
    default:
        break;
    }
    // The old list and statistics requests, if their module is there.
    if (const int error = uipc_syscalls_40_hook.call_or(ENOSYS, command, data); error != ENOSYS)
        return error;
    if (const int error = uipc_syscalls_50_hook.call_or(ENOSYS, l, command, data); error != ENOSYS)
        return error;

    const ioctl_word old_command = command;
    if (if_cvtcmd_43_hook.is_set())
        (void)if_cvtcmd_43_hook.call_or(0, &command, old_command);
    if (ioctl_size(command) < IFNAMSIZ)
        return ENOTTY;

    // Names in requests need not be terminated.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, data, IFNAMSIZ);

    if (command == SIOCIFCREATE || command == SIOCIFDESTROY) {
        TRY(authorise_change(l, nullptr, command, data));
        return command == SIOCIFCREATE ? if_clone_create(name) : if_clone_destroy(name);
    }

    psref ref;
    ifnet* ifp = if_get(name, &ref);
    if (ifp == nullptr)
        return ENXIO;
    int error = changes_interface(command) ? authorise_change(l, ifp, command, data) : 0;
    if (error == 0)
        error = interface_request(so, old_command, command, data, l, ifp);
    if_put(ifp, &ref);
    return error;
}
