// Link aggregation interfaces: several Ethernet ports act as one interface. The ports carry the aggregation's
// address; LACP (ieee8023ad_lacp.cpp) decides which of them collect and distribute, and each frame leaves
// through the port its hash (or a round-robin count) picks.
#include "abi/if_agr.h"
#include "abi/if_media.h"
#include "abi/if_vlan.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/priority.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_agrvar.h"

static int agr_clone_create(if_clone* cloner, int unit);
static int agr_clone_destroy(ifnet* ifp);

static if_clone agr_cloner = {
    .ifc_name = "agr",
    .ifc_create = agr_clone_create,
    .ifc_destroy = agr_clone_destroy,
};

static inline agr_softc* agr_of(ifnet* ifp) { return static_cast<agr_softc*>(ifp->if_softc); }
static inline agr_port* port_of(ifnet* ifp) { return static_cast<agr_port*>(ifp->if_agrprivate); }

static void agr_start(ifnet* ifp);

// Calls a port's own ioctl routine under its ioctl lock.
static int agrport_ioctl(agr_port* port, ioctl_word command, void* data)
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

// Calls a function for every active port, stopping at the first error.
template <typename F>
static int agr_port_foreach(agr_softc* sc, F function)
{
    for (agr_port* port : sc->sc_ports)
        if (!(port->port_flags & AGRPORT_LARVAL))
            TRY(function(port));
    return 0;
}

int agr_xmit_frame(ifnet* port_ifp, mbuf* m)
{
    const int hdrlen = port_ifp->if_hdrlen;
    if (m->pkthdr.len < hdrlen || hdrlen > int(sizeof(sockaddr_storage) - SOCKADDR_HEAD_SIZE)) {
        m_freem(m);
        return EINVAL;
    }
    sockaddr_storage storage;
    zero(storage);
    auto* dst = reinterpret_cast<sockaddr*>(&storage);
    dst->sa_family = AF_HDRCMPLT;
    dst->sa_len = uint8_t(hdrlen);
    m_copydata(m, 0, hdrlen, dst->sa_data);
    // The length byte names the header; the Ethernet layer wants room for the whole socket address head.
    dst->sa_len = uint8_t(SOCKADDR_HEAD_SIZE + hdrlen);
    m_adj(m, hdrlen);
    return port_ifp->if_output(port_ifp, m, dst, nullptr);
}

// Media of a port, from its own ioctl routine; both outputs stay unchanged on failure.
static void agr_port_getmedia(agr_port* port, int* media, int* status)
{
    ifmediareq ifmr;
    zero(ifmr);
    snprintf(ifmr.ifm_name, sizeof ifmr.ifm_name, "%s", port->port_ifp->if_xname);
    if (agrport_ioctl(port, SIOCGIFMEDIA, &ifmr) != 0)
        return;
    *media = ifmr.ifm_active;
    *status = ifmr.ifm_status;
}

static void agrport_monitor(agr_port* port)
{
    int media = IFM_ETHER | IFM_NONE;
    int status = IFM_AVALID;
    ifnet* ifp = port->port_ifp;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
        agr_port_getmedia(port, &media, &status);
    if ((status & (IFM_AVALID | IFM_ACTIVE)) == IFM_AVALID || media == IFM_NONE)
        media = IFM_ETHER | IFM_NONE;
    if (media != port->port_media) {
        port->port_media = media;
        ieee8023ad_lacp_portstate(port);
    }
}

// The monitor: once a second, every port's media, then the LACP machines.
static void agrtimer_work(work*, void* arg)
{
    auto* sc = static_cast<agr_softc*>(arg);
    {
        mutex_guard held(&sc->sc_lock);
        (void)agr_port_foreach(sc, [&](agr_port* port) {
            agrport_monitor(port);
            ieee8023ad_lacp_porttick(sc, port);
            return 0;
        });
    }
    callout_schedule(&sc->sc_callout, hz);
}

static void agrtimer_tick(void* arg)
{
    auto* sc = static_cast<agr_softc*>(arg);
    workqueue_enqueue(sc->sc_wq, &sc->sc_wk, nullptr);
}

static void agrtimer_start(agr_softc* sc) { callout_schedule(&sc->sc_callout, 1); }
static void agrtimer_stop(agr_softc* sc)
{
    callout_halt(&sc->sc_callout, nullptr);
    workqueue_wait(sc->sc_wq, &sc->sc_wk);
    // The work may have armed the callout again as it finished.
    callout_halt(&sc->sc_callout, nullptr);
}

// VLANs on the aggregation: ports must carry tagged frames of full size.
static int agr_vlan_add(agr_port* port)
{
    ether_common* ec = ether_of(port->port_ifp);
    if (ec->ec_nvlans++ == 0 && (ec->ec_capabilities & ETHERCAP_VLAN_MTU)) {
        ec->ec_capenable |= ETHERCAP_VLAN_MTU;
        if (port->port_ifp->if_flags & IFF_UP) {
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

static int agr_vlan_del(agr_port* port, bool force)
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

// The slow-protocols group, joined on every port for LACPDUs and markers.
static ifreq slow_protocols_ifreq()
{
    ifreq ifr;
    zero(ifr);
    ifr.ifr_ifru.ifru_addr.sa_len = 16;
    ifr.ifr_ifru.ifru_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_ifru.ifru_addr.sa_data, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    return ifr;
}

// The Ethernet flavour.
static int agrether_ctor(agr_softc* sc, ifnet* first)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    ifp->if_capabilities = first->if_capabilities & 0x7ff80;
    ether_ifattach(ifp, CLLADDR(first->if_sadl));
    sc->sc_ec.ec_capabilities = ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING | ETHERCAP_JUMBO_MTU;
    sc->sc_ether = true;
    return ieee8023ad_ctor(sc);
}

static void agr_mc_purgeall(agr_softc* sc);

static void agrether_dtor(agr_softc* sc)
{
    ieee8023ad_dtor(sc);
    agr_mc_purgeall(sc);
    sc->sc_ether = false;
}

static int agrether_portinit(agr_softc* sc, agr_port* port)
{
    port->port_media = IFM_ETHER | IFM_NONE;
    ether_common* pec = ether_of(port->port_ifp);
    const uint32_t wanted = sc->sc_ec.ec_capabilities & (ETHERCAP_VLAN_MTU | ETHERCAP_VLAN_HWTAGGING);
    if ((wanted & pec->ec_capabilities) != wanted) {
        if (sc->sc_ec.ec_nvlans)
            return EINVAL;
        sc->sc_ec.ec_capabilities &= ~wanted | pec->ec_capabilities;
    } else if (sc->sc_ec.ec_nvlans) {
        TRY(agr_vlan_add(port));
    }
    ifreq slow = slow_protocols_ifreq();
    TRY(agrport_mcast(port, SIOCADDMULTI, &slow));
    const int error = ieee8023ad_portinit(port);
    if (error) {
        (void)agrport_mcast(port, SIOCDELMULTI, &slow);
        return error;
    }
    return 0;
}

static int agrether_portfini(agr_softc*, agr_port* port)
{
    if (port->port_lacp == nullptr)
        return 0;
    if (ether_of(port->port_ifp)->ec_nvlans)
        (void)agr_vlan_del(port, true);
    ifreq slow = slow_protocols_ifreq();
    TRY(agrport_mcast(port, SIOCDELMULTI, &slow));
    ieee8023ad_portfini(port);
    return 0;
}

// Hashing a field: each byte into h = h * 257 + byte, then once more h * 257.
static uint32_t hash_bytes(uint32_t h, const void* field, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(field);
    for (size_t i = 0; i < size; i++)
        h = h * 257 + bytes[i];
    return h * 257;
}

uint32_t agrether_hashmbuf(agr_softc*, const mbuf* m)
{
    uint32_t h = 5381;
    uint8_t frame[ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN + 40];
    const int have = min(m->pkthdr.len, int(sizeof frame));
    if (have < int(ETHER_HDR_LEN))
        return h;
    m_copydata(m, 0, have, frame);
    h = hash_bytes(h, frame, ETHER_ADDR_LEN);
    h = hash_bytes(h, frame + ETHER_ADDR_LEN, ETHER_ADDR_LEN);
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    int hdrlen = ETHER_HDR_LEN;
    if (type == ETHERTYPE_VLAN) {
        if (have < int(ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN))
            return h;
        h = hash_bytes(h, frame + 14, 2);
        type = uint16_t(frame[16] << 8 | frame[17]);
        hdrlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
    } else {
        const uint16_t tag = (m->flags & MF_VLANTAG) ? m->pkthdr.vlan_tag : 0;
        h = hash_bytes(h, &tag, sizeof tag);
    }
    const uint8_t* ip = frame + hdrlen;
    if (type == ETHERTYPE_IP && have >= hdrlen + 20) {
        h = hash_bytes(h, ip + 12, 4);
        h = hash_bytes(h, ip + 16, 4);
        h = hash_bytes(h, ip + 9, 1);
    } else if (type == ETHERTYPE_IPV6 && have >= hdrlen + 40) {
        h = hash_bytes(h, ip + 8, 16);
        h = hash_bytes(h, ip + 24, 16);
        uint32_t flow;
        memcpy(&flow, ip, sizeof flow);
        flow &= htonl(0x000fffff);
        h = hash_bytes(h, &flow, sizeof flow);
    }
    return h;
}

// Multicast: counted entries on the aggregation, each address present on every port.
static int agr_configmulti_ifreq(agr_softc* sc, const ifreq* ifr, bool add)
{
    const sockaddr* sa = &ifr->ifr_ifru.ifru_addr;
    auto same = [&](const agr_mc_entry* mc) {
        const sockaddr* other = &mc->mc_ifr.ifr_ifru.ifru_addr;
        return other->sa_len == sa->sa_len &&
               memcmp(other, sa, min(size_t(sa->sa_len), sizeof(sockaddr_storage))) == 0;
    };
    agr_mc_entry* mc = sc->sc_mcs.find(same);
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
        sc->sc_mcs.push_back(mc);
        return agr_port_foreach(
            sc, [&](agr_port* port) { return agrport_mcast(port, SIOCADDMULTI, &mc->mc_ifr); });
    }
    if (mc == nullptr)
        return ENOENT;
    if (--mc->mc_refs > 0)
        return 0;
    sc->sc_mcs.remove(mc);
    const int error =
        agr_port_foreach(sc, [&](agr_port* port) { return agrport_mcast(port, SIOCDELMULTI, &mc->mc_ifr); });
    kmem_delete(mc);
    return error;
}

static int agr_configmulti_port(agr_softc* sc, agr_port* port, bool add)
{
    for (agr_mc_entry* mc : sc->sc_mcs)
        TRY(agrport_mcast(port, add ? SIOCADDMULTI : SIOCDELMULTI, &mc->mc_ifr));
    return 0;
}

static void agr_mc_purgeall(agr_softc* sc)
{
    while (agr_mc_entry* mc = sc->sc_mcs.pop_front()) {
        const int error = agr_port_foreach(
            sc, [&](agr_port* port) { return agrport_mcast(port, SIOCDELMULTI, &mc->mc_ifr); });
        if (error)
            printf("%s: error %d\n", "agr_mc_purgeall", error);
        kmem_delete(mc);
    }
}

// A port's link-level address, changed in place; a running port reprograms its filter.
static int agrport_set_lladdr(ifnet* ifp, const uint8_t* address)
{
    if (memcmp(CLLADDR(ifp->if_sadl), address, ETHER_ADDR_LEN) == 0)
        return 0;
    auto* sdl = const_cast<sockaddr_dl*>(ifp->if_sadl);
    if (!sockaddr_dl_setaddr(sdl, sdl->sdl_len, address, ETHER_ADDR_LEN))
        return EINVAL;
    return (ifp->if_flags & IFF_RUNNING) && ifp->if_init ? if_init(ifp) : 0;
}

static int agrport_config_promisc(agr_port* port, bool on)
{
    if (on == bool(port->port_flags & AGRPORT_PROMISC))
        return 0;
    TRY(ifpromisc(port->port_ifp, on));
    port->port_flags ^= AGRPORT_PROMISC;
    return 0;
}

static int agrport_cleanup(agr_softc* sc, agr_port* port)
{
    int result = 0;
    ifnet* ifp = port->port_ifp;
    if (port->port_flags & AGRPORT_PROMISC) {
        if (const int error = agrport_config_promisc(port, false)) {
            printf("%s: config_promisc error %d\n", "agrport_cleanup", error);
            result = error;
        }
    }
    if (port->port_flags & AGRPORT_LADDRCHANGED) {
        int error;
        {
            mutex_guard held(ifp->if_ioctl_lock);
            error = agrport_set_lladdr(ifp, port->port_origlladdr);
        }
        if (error) {
            printf("%s: if_init error %d\n", "agrport_cleanup", error);
            result = error;
        } else {
            port->port_flags &= ~AGRPORT_LADDRCHANGED;
        }
    }
    mutex_guard held(&sc->sc_lock);
    if (port->port_flags & AGRPORT_ATTACHED) {
        ifp->if_agrprivate = nullptr;
        sc->sc_ports.remove(port);
        sc->sc_nports--;
        ifp->if_ioctl = port->port_ioctl;
        port->port_flags &= ~AGRPORT_ATTACHED;
    }
    return result;
}

// With its last port gone, the aggregation is a bare interface again.
static void agr_portless(agr_softc* sc)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    if (sc->sc_nports || !sc->sc_ether)
        return;
    agrtimer_stop(sc);
    agrether_dtor(sc);
    ifp->if_flags &= ~IFF_RUNNING;
    mutex_exit(ifp->if_ioctl_lock);
    ether_ifdetach(ifp);
    mutex_enter(ifp->if_ioctl_lock);
    if_free_sadl(ifp, true);
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
}

static int agr_ioctl_filter(ifnet* ifp, ioctl_word command, void* data);

static int agr_addport(agr_softc* sc, ifnet* port_ifp)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    if (port_ifp->if_ioctl == nullptr)
        return EOPNOTSUPP;
    if (port_ifp->if_agrprivate)
        return EBUSY;
    if (port_ifp->if_start == agr_start)
        return EINVAL;
    auto* port = static_cast<agr_port*>(kmem_zalloc(sizeof(agr_port), KM_NOSLEEP));
    if (port == nullptr)
        return ENOMEM;
    port->port_flags = AGRPORT_LARVAL;
    int error = 0;
    {
        pserialize_read_guard reading;
        for (ifaddr* ifa : port_ifp->if_addrlist)
            if (ifa->ifa_addr->sa_family != AF_LINK)
                error = EBUSY;
    }
    auto fail = [&](int e) {
        kmem_free(port, sizeof *port);
        return e;
    };
    if (error)
        return fail(error);
    if (sc->sc_nports == 0) {
        if (port_ifp->if_type != IFT_ETHER)
            return fail(EPROTONOSUPPORT);
        if ((error = agrether_ctor(sc, port_ifp)) != 0) {
            agr_portless(sc);
            return fail(error);
        }
        agrtimer_start(sc);
    } else if (port_ifp->if_type != ifp->if_type || port_ifp->if_addrlen != ifp->if_addrlen) {
        return fail(EINVAL);
    }
    port->port_ifp = port_ifp;
    memcpy(port->port_origlladdr, CLLADDR(port_ifp->if_sadl), ETHER_ADDR_LEN);

    auto cleanup = [&](int e) {
        if (agrport_cleanup(sc, port) != 0) {
            printf("%s: error on cleanup\n", ifp->if_xname);
            agr_portless(sc);
            return e;
        }
        agr_portless(sc);
        return fail(e);
    };
    {
        mutex_guard held(port_ifp->if_ioctl_lock);
        error = agrport_set_lladdr(port_ifp, CLLADDR(ifp->if_sadl));
    }
    if (error) {
        printf("%s: if_addr_init error %d\n", "agr_addport", error);
        return cleanup(error);
    }
    port->port_flags |= AGRPORT_LADDRCHANGED;
    ifp->if_type = port_ifp->if_type;
    {
        mutex_guard held(&sc->sc_lock);
        port->port_agr = sc;
        port_ifp->if_agrprivate = port;
        sc->sc_ports.push_back(port);
        sc->sc_nports++;
        port->port_ioctl = port_ifp->if_ioctl;
        port_ifp->if_ioctl = agr_ioctl_filter;
        port->port_flags |= AGRPORT_ATTACHED;
    }
    {
        mutex_guard held(&sc->sc_lock);
        error = agrether_portinit(sc, port);
    }
    if (error) {
        printf("%s: portinit error %d\n", ifp->if_xname, error);
        return cleanup(error);
    }
    if (ifp->if_flags & IFF_PROMISC)
        (void)agrport_config_promisc(port, true);
    if ((error = agr_configmulti_port(sc, port, true)) != 0) {
        printf("%s: configmulti error %d\n", ifp->if_xname, error);
        {
            mutex_guard held(&sc->sc_lock);
            (void)agrether_portfini(sc, port);
        }
        return cleanup(error);
    }
    {
        mutex_guard held(&sc->sc_lock);
        port->port_flags &= ~AGRPORT_LARVAL;
    }
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

static int agr_remport(agr_softc* sc, ifnet* port_ifp)
{
    agr_port* port = port_of(port_ifp);
    if (port == nullptr)
        return ENOENT;
    if (port->port_agr != sc)
        return EINVAL;
    int error;
    {
        mutex_guard held(&sc->sc_lock);
        port->port_flags |= AGRPORT_DETACHING;
        error = agrether_portfini(sc, port);
    }
    if (error) {
        printf("%s: portfini error %d\n", "agr_remport", error);
    } else if ((error = agr_configmulti_port(sc, port, false)) != 0) {
        printf("%s: configmulti_port error %d\n", "agr_remport", error);
    } else if ((error = agrport_cleanup(sc, port)) != 0) {
        printf("%s: agrport_cleanup error %d\n", "agr_remport", error);
    } else {
        kmem_free(port, sizeof *port);
    }
    agr_portless(sc);
    return error;
}

// While a port belongs to an aggregation, nothing may change its addresses, filters or medium.
static int agr_ioctl_filter(ifnet* ifp, ioctl_word command, void* data)
{
    agr_port* port = port_of(ifp);
    switch (uint32_t(command)) {
    case 0x8040691a:
    case 0x80406946:
    case 0x801c697b:
    case 0x8090690c:
    case 0x8090690e:
    case 0x80906913:
    case 0x80906916:
    case 0x80906918:
    case 0x80906919:
    case 0x80906931:
    case 0x80906932:
    case 0x80906939:
    case 0x80906949:
    case 0x8118691c:
    case 0x8118691e:
    case 0x8118694a:
    case 0x8090697f:
    case 0xc0906937:
    case 0xc0906982:
    case 0xc0586984:
        return EBUSY;
    default:
        return port->port_ioctl(ifp, command, data);
    }
}

static int agr_port_list(agr_softc* sc, agr_request* request)
{
    const uint32_t needed = 4 + uint32_t(sizeof(agr_port_info)) * sc->sc_nports;
    if (request->ar_buf == nullptr) {
        request->ar_buflen = needed;
        return 0;
    }
    if (request->ar_buflen < 4)
        return E2BIG;
    auto* out = static_cast<uint8_t*>(request->ar_buf);
    uint32_t left = request->ar_buflen - 4;
    const uint32_t count = sc->sc_nports;
    TRY(copyout(&count, user_ptr<void>(out), sizeof count));
    out += 4;
    for (agr_port* port : sc->sc_ports) {
        if (left < sizeof(agr_port_info))
            return E2BIG;
        agr_port_info info;
        zero(info);
        snprintf(info.api_ifname, sizeof info.api_ifname, "%s", port->port_ifp->if_xname);
        if (port->port_flags & AGRPORT_COLLECTING)
            info.api_flags |= AGRPORTINFO_COLLECTING;
        if (port->port_flags & AGRPORT_DISTRIBUTING)
            info.api_flags |= AGRPORTINFO_DISTRIBUTING;
        TRY(copyout(&info, user_ptr<void>(out), sizeof info));
        out += sizeof info;
        left -= uint32_t(sizeof info);
    }
    return 0;
}

static int agr_setconfig(agr_softc* sc, ifreq* ifr)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE,
                                ifp, SIOCSIFGENERIC, nullptr));
    agr_request request;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &request, sizeof request));
    if (request.ar_version != AGRREQ_VERSION)
        return EINVAL;
    char name[IFNAMSIZ] = {};
    if (request.ar_buf == nullptr)
        return EINVAL;
    TRY(copyin(user_ptr<const void>(request.ar_buf), name, min(size_t(request.ar_buflen), sizeof name - 1)));
    ifnet* port_ifp = ifunit(name);
    if (port_ifp == nullptr)
        return ENOENT;
    switch (request.ar_cmd) {
    case AGRCMD_ADDPORT:
        return agr_addport(sc, port_ifp);
    case AGRCMD_REMPORT:
        return agr_remport(sc, port_ifp);
    default:
        return EINVAL;
    }
}

static int agr_getconfig(agr_softc* sc, ifreq* ifr)
{
    agr_request request;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &request, sizeof request));
    if (request.ar_version != AGRREQ_VERSION)
        return EINVAL;
    if (request.ar_cmd != AGRCMD_PORTLIST)
        return EINVAL;
    {
        mutex_guard held(&sc->sc_lock);
        TRY(agr_port_list(sc, &request));
    }
    return copyout(&request, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof request);
}

static int agr_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    agr_softc* sc = agr_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCSIFGENERIC:
        return agr_setconfig(sc, ifr);
    case SIOCGIFGENERIC:
        return agr_getconfig(sc, ifr);
    case SIOCSIFFLAGS: {
        const int nvlans = sc->sc_ether ? sc->sc_ec.ec_nvlans : 0;
        if (nvlans != sc->sc_nvlans) {
            (void)agr_port_foreach(sc, [&](agr_port* port) {
                return sc->sc_nvlans == 0 ? agr_vlan_add(port) : agr_vlan_del(port, false);
            });
            sc->sc_nvlans = nvlans;
        }
        const int error = ifioctl_common(ifp, command, data);
        if (error && error != ENETRESET)
            return error;
        (void)agr_port_foreach(sc, [&](agr_port* port) {
            (void)agrport_config_promisc(port, ifp->if_flags & IFF_PROMISC);
            return 0;
        });
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (sc->sc_nports == 0)
            return EINVAL;
        return agr_configmulti_ifreq(sc, ifr, command == SIOCADDMULTI);
    case SIOCINITIFADDR: {
        if (sc->sc_nports == 0)
            return EINVAL;
        ifp->if_flags |= IFF_UP;
        auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ether_hook.arp_ifinit)
            ether_hook.arp_ifinit(ifp, ifa);
        return 0;
    }
    default:
        return sc->sc_ether ? ether_ioctl(ifp, command, data) : ifioctl_common(ifp, command, data);
    }
}

void agr_input(ifnet* port_ifp, mbuf* m)
{
    agr_port* port = port_of(port_ifp);
    if (port == nullptr) {
        if_statinc(port_ifp, if_noproto);
        m_freem(m);
        return;
    }
    ifnet* ifp = &port->port_agr->sc_ec.ec_if;
    if (!(port->port_flags & AGRPORT_COLLECTING)) {
        m_freem(m);
        if_statinc(ifp, if_ierrors);
        return;
    }
    m->pkthdr.rcvif = ifp->if_index;
    m->flags &= ~MF_PROMISC;
    if (ether_of(port_ifp)->ec_nvlans && (m->flags & MF_VLANTAG) && (m->pkthdr.vlan_tag & EVL_VLID_MASK) &&
        if_vlan_vlan_input_hook.is_set()) {
        m = if_vlan_vlan_input_hook.call_or(m, ifp, m);
        if (m == nullptr)
            return;
    }
    if_percpuq_enqueue(ifp->if_percpuq, m);
}

static void agr_start(ifnet* ifp)
{
    agr_softc* sc = agr_of(ifp);
    mutex_guard held(&sc->sc_lock);
    while (mbuf* m = ifq_dequeue(&ifp->if_snd)) {
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        agr_port* port = ieee8023ad_select_tx_port(sc, m);
        if (port && agr_xmit_frame(port->port_ifp, m) == 0) {
            if_statinc(ifp, if_opackets);
            continue;
        }
        if (port == nullptr)
            m_freem(m);
        if_statinc(ifp, if_oerrors);
    }
}

static int agr_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<agr_softc>();
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_NONE);
    callout_init(&sc->sc_callout, 0);
    callout_setfunc(&sc->sc_callout, agrtimer_tick, sc);
    if (const int error =
            workqueue_create(&sc->sc_wq, "agrmon", agrtimer_work, sc, PRI_SOFTNET, IPL_SOFTNET, 0)) {
        callout_destroy(&sc->sc_callout);
        mutex_destroy(&sc->sc_lock);
        kmem_delete(sc);
        return error;
    }
    ifnet* ifp = &sc->sc_ec.ec_if;
    if_initname(ifp, agr_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_start = agr_start;
    ifp->if_ioctl = agr_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_initialize(ifp);
    ifp->if_percpuq = if_percpuq_create(ifp);
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
    if_register(ifp);
    return 0;
}

static int agr_clone_destroy(ifnet* ifp)
{
    agr_softc* sc = agr_of(ifp);
    {
        mutex_guard held(ifp->if_ioctl_lock);
        if (sc->sc_nports)
            return EBUSY;
    }
    if_detach(ifp);
    workqueue_destroy(sc->sc_wq);
    callout_destroy(&sc->sc_callout);
    mutex_destroy(&sc->sc_lock);
    kmem_delete(sc);
    return 0;
}

void agrattach(int) { if_clone_attach(&agr_cloner); }
