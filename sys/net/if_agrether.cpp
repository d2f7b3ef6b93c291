// Link aggregation: the Ethernet flavour. The first port makes the aggregation an Ethernet interface with
// its address; every port joins the slow-protocols group and runs LACP.
#include "abi/if_media.h"
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if_agrvar.h"

// The slow-protocols group, joined on every port for LACPDUs and markers.
static ifreq slow_protocols_ifreq(const agr_port* port)
{
    // The group address is passed as raw bytes in an AF_UNSPEC socket address, and the request
    // carries the port's name, not that of the aggregation.
    ifreq ifr;
    zero(ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", port->port_ifp->if_xname);
    ifr.ifr_ifru.ifru_addr.sa_len = 16;
    ifr.ifr_ifru.ifru_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_ifru.ifru_addr.sa_data, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    return ifr;
}

static int agrether_ctor(agr_softc* sc, ifnet* first)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    auto* state = kmem_new<agrether_state>();
    agr_mc_init(&state->as_multiaddrs);
    sc->sc_iftprivate = state;
    // The capabilities are taken from the first port alone and limited to the bits in the mask.
    ifp->if_capabilities = first->if_capabilities & 0x7ff80;
    ether_ifattach(ifp, CLLADDR(first->if_sadl));
    // Starts with the full set; agrether_portinit narrows it to what the joining ports can do.
    sc->sc_ec.ec_capabilities = ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU;
    ieee8023ad_ctor(sc);
    return 0;
}

static void agrether_dtor(agr_softc* sc)
{
    agrether_state* state = sc->sc_iftprivate;
    ieee8023ad_dtor(sc);
    // The multicast list lives inside the state, so it is emptied before the state is freed.
    agr_mc_purgeall(sc, &state->as_multiaddrs);
    sc->sc_iftprivate = nullptr;
    kmem_delete(state);
}

// Prepares a port for LACP: settles VLAN capabilities, joins the slow-protocols group and
// publishes a new LACP record. The group is joined before the record becomes visible, so a failed
// join only has to free it.
static int agrether_portinit(agr_softc* sc, agr_port* port)
{
    port->port_media = IFM_ETHER | IFM_NONE;
    ether_common* pec = ether_of(port->port_ifp);
    const uint32_t wanted = sc->sc_ec.ec_capabilities & (ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING);
    if ((wanted & pec->ec_capabilities) != wanted) {
        // With VLANs configured the interface cannot give up a capability they may rely on, so a
        // lesser port is refused.
        if (sc->sc_ec.ec_nvlans)
            return EINVAL;
        // Drops just the VLAN bits this port lacks. If it has VLAN_MTU but not VLAN_HWTAGGING, the
        // interface loses hardware tagging and keeps VLAN_MTU and JUMBO_MTU.
        sc->sc_ec.ec_capabilities &= ~wanted | pec->ec_capabilities;
    } else if (sc->sc_ec.ec_nvlans) {
        TRY(agr_vlan_add(port));
    }
    auto* lp = static_cast<lacp_port*>(kmem_zalloc(sizeof(lacp_port), KM_NOSLEEP));
    if (lp == nullptr)
        return ENOMEM;
    ifreq slow = slow_protocols_ifreq(port);
    if (const int error = agrport_ioctl(port, SIOCADDMULTI, &slow)) {
        kmem_free(lp, sizeof *lp);
        return error;
    }
    // LACP input may look at the port at once: it sees the record only once it is whole.
    agr_lock(sc);
    port->port_iftprivate = lp;
    ieee8023ad_portinit(port);
    agr_unlock(sc);
    return 0;
}

static int agrether_portfini(agr_softc* sc, agr_port* port)
{
    lacp_port* lp = port->port_iftprivate;
    // No LACP record means there is nothing to undo, and the call succeeds.
    if (lp == nullptr)
        return 0;
    if (ether_of(port->port_ifp)->ec_nvlans)
        (void)agr_vlan_del(port, true);
    ifreq slow = slow_protocols_ifreq(port);
    // A failure to leave the group returns here with the LACP record still attached.
    TRY(agrport_ioctl(port, SIOCDELMULTI, &slow));
    ieee8023ad_portfini(port);
    agr_lock(sc);
    // The pointer is cleared under the lock before the memory is freed, so code that looks at it
    // under the lock finds either a whole record or null.
    port->port_iftprivate = nullptr;
    agr_unlock(sc);
    kmem_free(lp, sizeof *lp);
    return 0;
}

static agr_port* agrether_select_tx_port(agr_softc* sc, mbuf* m) { return ieee8023ad_select_tx_port(sc, m); }

static int agrether_configmulti_ifreq(agr_softc* sc, const ifreq* ifr, bool add)
{
    // Both multicast entry points work on the one list in the private state, so they are valid
    // only between constructor and destructor.
    return agr_configmulti_ifreq(sc, &sc->sc_iftprivate->as_multiaddrs, ifr, add);
}

static int agrether_configmulti_port(agr_softc* sc, agr_port* port, bool add)
{
    return agr_configmulti_port(&sc->sc_iftprivate->as_multiaddrs, port, add);
}

// The table through which the generic code reaches the Ethernet flavour; agr_addport installs it
// with the first port and agr_portless removes it after the destructor.
const agr_ops agrether_ops = {
    .iftop_tick = nullptr,
    .iftop_porttick = ieee8023ad_lacp_porttick,
    .iftop_portstate = ieee8023ad_lacp_portstate,
    .iftop_ctor = agrether_ctor,
    .iftop_dtor = agrether_dtor,
    .iftop_portinit = agrether_portinit,
    .iftop_portfini = agrether_portfini,
    .iftop_select_tx_port = agrether_select_tx_port,
    .iftop_hashmbuf = agrether_hashmbuf,
    .iftop_configmulti_port = agrether_configmulti_port,
    .iftop_configmulti_ifreq = agrether_configmulti_ifreq,
};
