// Link aggregation: walking the ports, propagating multicast addresses, VLAN use and promiscuity to them,
// and asking a port for its media.
#include "abi/if_media.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if_agrvar.h"

// Calls a port's own ioctl routine under its ioctl lock.
int agrport_ioctl(agr_port* port, ioctl_word command, void* data)
{
    ifnet* ifp = port->port_ifp;
    if (mutex_owned(ifp->if_ioctl_lock))
        return port->port_ioctl(ifp, command, data);
    mutex_guard held(ifp->if_ioctl_lock);
    return port->port_ioctl(ifp, command, data);
}

static int agrport_mcast(agr_port* port, ioctl_word command, const ifreq* given)
{
    ifreq ifr = *given;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", port->port_ifp->if_xname);
    return agrport_ioctl(port, command, &ifr);
}

// Calls a function for every active port (neither being added nor being removed), stopping at the first
// error.
int agr_port_foreach(agr_softc* sc, int (*function)(agr_port*, void*), void* arg)
{
    for (agr_port* port : sc->sc_ports)
        if (!(port->port_flags & (AGRPORT_LARVAL | AGRPORT_DETACHING)))
            TRY(function(port, arg));
    return 0;
}

// Media of a port, from its own ioctl routine; both outputs stay unchanged on failure.
void agr_port_getmedia(agr_port* port, int* media, int* status)
{
    ifmediareq ifmr;
    zero(ifmr);
    snprintf(ifmr.ifm_name, sizeof ifmr.ifm_name, "%s", port->port_ifp->if_xname);
    if (agrport_ioctl(port, SIOCGIFMEDIA, &ifmr) != 0)
        return;
    *media = ifmr.ifm_active;
    *status = ifmr.ifm_status;
}

int agrport_config_promisc(agr_port* port, bool on)
{
    if (on == bool(port->port_flags & AGRPORT_PROMISC))
        return 0;
    TRY(ifpromisc(port->port_ifp, on));
    port->port_flags ^= AGRPORT_PROMISC;
    return 0;
}

// The argument points at a bool: promiscuous or not. A port's refusal is not reported.
int agrport_config_promisc_callback(agr_port* port, void* arg)
{
    (void)agrport_config_promisc(port, *static_cast<const bool*>(arg));
    return 0;
}

// The argument is the request naming the multicast address.
int agrport_mc_add_callback(agr_port* port, void* arg)
{
    return agrport_mcast(port, SIOCADDMULTI, static_cast<const ifreq*>(arg));
}

int agrport_mc_del_callback(agr_port* port, void* arg)
{
    return agrport_mcast(port, SIOCDELMULTI, static_cast<const ifreq*>(arg));
}

// Multicast: counted entries on the aggregation, each address present on every port.
void agr_mc_init(agr_multiaddrs* list) { *list = {}; }

int agr_mc_foreach(agr_multiaddrs* list, int (*function)(agr_mc_entry*, void*), void* arg)
{
    for (agr_mc_entry* mc : *list)
        TRY(function(mc, arg));
    return 0;
}

// The argument is the one port.
int agrmc_mc_add_callback(agr_mc_entry* mc, void* arg)
{
    return agrport_mcast(static_cast<agr_port*>(arg), SIOCADDMULTI, &mc->mc_ifr);
}

int agrmc_mc_del_callback(agr_mc_entry* mc, void* arg)
{
    return agrport_mcast(static_cast<agr_port*>(arg), SIOCDELMULTI, &mc->mc_ifr);
}

int agr_configmulti_ifreq(agr_softc* sc, agr_multiaddrs* list, const ifreq* ifr, bool add)
{
    const sockaddr* sa = &ifr->ifr_ifru.ifru_addr;
    auto same = [&](const agr_mc_entry* mc) {
        const sockaddr* other = &mc->mc_ifr.ifr_ifru.ifru_addr;
        return other->sa_len == sa->sa_len &&
               memcmp(other, sa, min(size_t(sa->sa_len), sizeof(sockaddr_storage))) == 0;
    };
    agr_mc_entry* mc = list->find(same);
    if (add) {
        if (mc) {
            mc->mc_refs++;
            return 0;
        }
        if (sa->sa_len > sizeof(ifr->ifr_ifru))
            return EINVAL;
        mc = kmem_new<agr_mc_entry>();
        mc->mc_refs = 1;
        mc->mc_ifr = *ifr;
        list->push_back(mc);
        return agr_port_foreach(sc, agrport_mc_add_callback, &mc->mc_ifr);
    }
    if (mc == nullptr)
        return ENOENT;
    if (--mc->mc_refs > 0)
        return 0;
    list->remove(mc);
    const int error = agr_port_foreach(sc, agrport_mc_del_callback, &mc->mc_ifr);
    kmem_delete(mc);
    return error;
}

int agr_configmulti_port(agr_multiaddrs* list, agr_port* port, bool add)
{
    return agr_mc_foreach(list, add ? agrmc_mc_add_callback : agrmc_mc_del_callback, port);
}

void agr_mc_purgeall(agr_softc* sc, agr_multiaddrs* list)
{
    while (agr_mc_entry* mc = list->pop_front()) {
        if (const int error = agr_port_foreach(sc, agrport_mc_del_callback, &mc->mc_ifr))
            printf("%s: error %d\n", "agr_mc_purgeall", error);
        kmem_delete(mc);
    }
}

// VLANs on the aggregation: ports must carry tagged frames of full size.
int agr_vlan_add(agr_port* port)
{
    ether_common* ec = ether_of(port->port_ifp);
    if (ec->ec_nvlans++ == 0 && (ec->ec_capabilities & ETHERCAP_VLAN_MTU)) {
        ec->ec_capenable |= ETHERCAP_VLAN_MTU;
        if (port->port_ifp->if_flags & IFF_UP) {
            // if_flags_set takes the port's ioctl lock when the caller does not hold it.
            const int error = if_flags_set(port->port_ifp, port->port_ifp->if_flags);
            if (error) {
                if (--ec->ec_nvlans == 0)
                    ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
                return error;
            }
        }
    }
    return 0;
}

int agr_vlan_del(agr_port* port, bool force)
{
    ether_common* ec = ether_of(port->port_ifp);
    if (ec->ec_nvlans <= 0)
        return 0;
    if (--ec->ec_nvlans == 0 || force) {
        ec->ec_nvlans = 0;
        ec->ec_capenable &= ~ETHERCAP_VLAN_MTU;
        if (port->port_ifp->if_flags & IFF_UP)
            (void)if_flags_set(port->port_ifp, port->port_ifp->if_flags);
    }
    return 0;
}
