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
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/priority.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/xcall.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_agrvar.h"

// Builds one network interface out of several ports. Control requests enter through agr_ioctl,
// which counts the threads inside so that destruction can wait for them; adding or removing a port
// then takes the port list as its sole writer. The first port added turns the bare interface into
// an Ethernet one, and losing the last port turns it back. Outgoing frames are drained by
// agr_start, which asks the operations table for a port; incoming frames arrive in agr_input and
// are re-labelled as the aggregation's own. The port flags say how far a port has been set up and
// whether it may collect.
static int agr_clone_create(if_clone* cloner, int unit);
static int agr_clone_destroy(ifnet* ifp);

static if_clone agr_cloner = {
    .ifc_name = "agr",
    .ifc_create = agr_clone_create,
    .ifc_destroy = agr_clone_destroy,
};

static inline agr_softc* agr_of(ifnet* ifp) { return static_cast<agr_softc*>(ifp->if_softc); }
// Null for an interface that belongs to no aggregation: agr_addport sets the pointer and
// agrport_cleanup clears it, so it doubles as the membership test.
static inline agr_port* port_of(ifnet* ifp) { return static_cast<agr_port*>(ifp->if_agrprivate); }

static void agr_start(ifnet* ifp);

// Hands a complete frame to the port's output routine, which expects payload and link header
// separately: the header is copied into a socket address and then trimmed from the mbuf. The mbuf
// is consumed on failure as well as on success, so a caller must not touch or free it afterwards.
int agr_xmit_frame(ifnet* port_ifp, mbuf* m)
{
    const int hdrlen = port_ifp->if_hdrlen;
    // The frame must hold a full header, and the header must fit behind the head of the socket
    // address, or the copy below would run past the storage.
    if (m->pkthdr.len < hdrlen || hdrlen > int(sizeof(sockaddr_storage) - SOCKADDR_HEAD_SIZE)) {
        m_freem(m);
        return EINVAL;
    }
    sockaddr_storage storage;
    zero(storage);
    auto* dst = reinterpret_cast<sockaddr*>(&storage);
    // AF_HDRCMPLT marks the header as already complete, so the output routine keeps the source
    // address in it instead of filling in the port's own.
    dst->sa_family = AF_HDRCMPLT;
    dst->sa_len = uint8_t(hdrlen);
    m_copydata(m, 0, hdrlen, dst->sa_data);
    // The length byte names the header; the Ethernet layer wants room for the whole socket address head.
    dst->sa_len = uint8_t(SOCKADDR_HEAD_SIZE + hdrlen);
    m_adj(m, hdrlen);
    return port_ifp->if_output(port_ifp, m, dst, nullptr);
}

// A port's link-level address, changed in place; a running port reprograms its filter.
static int agrport_set_lladdr(ifnet* ifp, const uint8_t* address)
{
    // An unchanged address returns before the port is reinitialised. This is the usual case for
    // the first port, whose own address the aggregation has just taken over.
    if (memcmp(CLLADDR(ifp->if_sadl), address, ETHER_ADDR_LEN) == 0)
        return 0;
    auto* sdl = const_cast<sockaddr_dl*>(ifp->if_sadl);
    if (!sockaddr_dl_setaddr(sdl, sdl->sdl_len, address, ETHER_ADDR_LEN))
        return EINVAL;
    return (ifp->if_flags & IFF_RUNNING) && ifp->if_init ? if_init(ifp) : 0;
}

// Undoes whatever agr_addport got done, going by the port's flags, so it serves a half-added port
// as well as a complete one. An error does not stop the later steps; the last error seen is
// returned. The caller still owns the port record afterwards.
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
            // The address change may run the port's init routine, so it is made under the port's
            // own ioctl lock, as in agr_addport. The lock is released before sc_lock is taken
            // below.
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
        // Clearing the pointer ends the membership: from here agr_input counts the port's frames
        // as having no protocol and drops them. The saved ioctl handler goes back in the same
        // locked section, because agr_ioctl_filter would follow the null pointer.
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
    // Does nothing while ports remain or when no constructor has succeeded, so error paths can
    // call it unconditionally.
    if (sc->sc_nports || sc->sc_iftop == nullptr)
        return;
    // The timer stops before the destructor runs, so that no tick works on state that is being
    // torn down.
    agrtimer_stop(sc);
    sc->sc_iftop->iftop_dtor(sc);
    sc->sc_iftop = nullptr;
    ifp->if_flags &= ~IFF_RUNNING;
    // The caller must hold the interface's ioctl lock: it is dropped around ether_ifdetach and
    // taken again afterwards. State guarded by that lock alone may change in between.
    mutex_exit(ifp->if_ioctl_lock);
    ether_ifdetach(ifp);
    mutex_enter(ifp->if_ioctl_lock);
    // The link-level address is rebuilt for a zero address length, which leaves the interface as
    // agr_clone_create set it up.
    if_free_sadl(ifp, true);
    ifp->if_type = IFT_OTHER;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
}

static int agr_ioctl_filter(ifnet* ifp, ioctl_word command, void* data);

// Adds a port in stages: checks, construction of the Ethernet side for a first port, the address
// change, linking into the list, protocol setup, and last the clearing of the larval flag. The
// caller holds the port list as writer. Two helpers unwind: fail only frees the record and is used
// until the port itself has been touched, cleanup also reverses changes to the port and the
// interface.
static int agr_addport(agr_softc* sc, ifnet* port_ifp)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    if (port_ifp->if_ioctl == nullptr)
        return EOPNOTSUPP;
    if (port_ifp->if_agrprivate)
        return EBUSY;
    // The start routine identifies an aggregation interface, so one aggregation cannot become a
    // port of another.
    if (port_ifp->if_start == agr_start)
        return EINVAL;
    auto* port = static_cast<agr_port*>(kmem_zalloc(sizeof(agr_port), KM_NOSLEEP));
    if (port == nullptr)
        return ENOMEM;
    port->port_flags = AGRPORT_LARVAL;
    int error = 0;
    {
        pserialize_read_guard reading;
        // Only link-level addresses may be present. A port that still has, say, an IPv4 address is
        // refused with EBUSY, since its traffic is about to belong to the aggregation.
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
    // The first port decides the type of the interface and must be Ethernet. Later ports have to
    // match the type and address length it established.
    if (sc->sc_nports == 0) {
        if (port_ifp->if_type != IFT_ETHER)
            return fail(EPROTONOSUPPORT);
        sc->sc_iftop = &agrether_ops;
        if ((error = sc->sc_iftop->iftop_ctor(sc, port_ifp)) != 0) {
            sc->sc_iftop = nullptr;
            return fail(error);
        }
        agrtimer_start(sc);
    } else if (port_ifp->if_type != ifp->if_type || port_ifp->if_addrlen != ifp->if_addrlen) {
        return fail(EINVAL);
    }
    port->port_ifp = port_ifp;
    // The original address has to be saved before the next step overwrites it; agrport_cleanup
    // restores the port from this copy.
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
    // Linking happens under the lock so that the list, the count and the port's back pointer
    // change together. The old ioctl handler is saved before the filter replaces it, since the
    // filter forwards to the saved one.
    agr_lock(sc);
    port->port_agr = sc;
    port_ifp->if_agrprivate = port;
    sc->sc_ports.push_back(port);
    sc->sc_nports++;
    port->port_ioctl = port_ifp->if_ioctl;
    port_ifp->if_ioctl = agr_ioctl_filter;
    port->port_flags |= AGRPORT_ATTACHED;
    agr_unlock(sc);

    // The port is larval: the monitor and the data path leave it alone until it is complete.
    if ((error = sc->sc_iftop->iftop_portinit(sc, port)) != 0) {
        printf("%s: portinit error %d\n", ifp->if_xname, error);
        return cleanup(error);
    }
    if (ifp->if_flags & IFF_PROMISC)
        (void)agrport_config_promisc(port, true);
    if ((error = sc->sc_iftop->iftop_configmulti_port(sc, port, true)) != 0) {
        printf("%s: configmulti error %d\n", ifp->if_xname, error);
        (void)sc->sc_iftop->iftop_portfini(sc, port);
        return cleanup(error);
    }
    agr_lock(sc);
    port->port_flags &= ~AGRPORT_LARVAL;
    agr_unlock(sc);
    // Only now, with at least one complete port, does the interface count as running; agr_portless
    // takes the flag away again.
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// Takes a port out in the reverse order of adding it: protocol state, multicast groups, then
// address and list entry. Each step runs only if the one before succeeded, and the record is freed
// once all have. The caller holds the port list as writer.
static int agr_remport(agr_softc* sc, ifnet* port_ifp)
{
    agr_port* port = port_of(port_ifp);
    if (port == nullptr)
        return ENOENT;
    // The port may belong to a different aggregation, and only its own may release it.
    if (port->port_agr != sc)
        return EINVAL;
    agr_lock(sc);
    // The flag is set under the lock before any teardown, so code that takes the lock later can
    // see that the port is on its way out.
    port->port_flags |= AGRPORT_DETACHING;
    agr_unlock(sc);
    int error = sc->sc_iftop->iftop_portfini(sc, port);
    if (error) {
        printf("%s: portfini error %d\n", "agr_remport", error);
    } else if ((error = sc->sc_iftop->iftop_configmulti_port(sc, port, false)) != 0) {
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
    // The command is cut to 32 bits to compare with the constants. The listed requests fail with
    // EBUSY, and anything else goes to the handler the port had before it joined.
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

// Writes a 4-byte count followed by one record per port. A null buffer is a size query: with two
// ports it reports 4 plus twice the record size. A buffer that is too short yields E2BIG, possibly
// after the count and some records have already been copied out, so callers must ignore the
// contents on error.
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

// Entering and leaving the interface's control requests; destruction waits until every thread is out.
static int agr_enter(agr_softc* sc)
{
    mutex_guard held(&sc->sc_entry_mtx);
    // EBUSY means a destroyer is still deciding. Newcomers pause here until it either gives up,
    // which resets the value to 0, or commits, which makes it ENXIO and turns them away.
    while (sc->sc_noentry == EBUSY) {
        sc->sc_paused++;
        cv_wait(&sc->sc_insc_cv, &sc->sc_entry_mtx);
        sc->sc_paused--;
    }
    if (sc->sc_noentry) {
        cv_broadcast(&sc->sc_insc_cv); // the destroyer waits for the last one paused
        return sc->sc_noentry;
    }
    sc->sc_insc++;
    return 0;
}

static void agr_exit(agr_softc* sc)
{
    mutex_guard held(&sc->sc_entry_mtx);
    // The last thread out wakes a destroyer waiting for the count to reach zero.
    if (--sc->sc_insc == 0 || sc->sc_paused)
        cv_broadcast(&sc->sc_insc_cv);
}

// The port list: any number of readers, or one writer. A request the writer itself causes (a multicast
// group joined while the first port makes the interface an Ethernet one) reads without waiting for it.
static void agr_ports_enter(agr_softc* sc, bool writer)
{
    mutex_guard held(&sc->sc_entry_mtx);
    // A writer needs the list to itself and waits for readers and any other writer. Its thread is
    // remembered so that a nested read from the same thread passes instead of waiting for itself
    // forever.
    if (writer) {
        while (sc->sc_wrports || sc->sc_rdports)
            cv_wait(&sc->sc_ports_cv, &sc->sc_entry_mtx);
        sc->sc_wrports = true;
        sc->sc_wrowner = curlwp;
    } else {
        while (sc->sc_wrports && sc->sc_wrowner != curlwp)
            cv_wait(&sc->sc_ports_cv, &sc->sc_entry_mtx);
        sc->sc_rdports++;
    }
}

static void agr_ports_exit(agr_softc* sc, bool writer)
{
    mutex_guard held(&sc->sc_entry_mtx);
    if (writer) {
        sc->sc_wrports = false;
        sc->sc_wrowner = nullptr;
    } else {
        sc->sc_rdports--;
    }
    // Readers and writers wait on the same condition variable, so all are woken and each checks
    // its own condition again.
    cv_broadcast(&sc->sc_ports_cv);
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
    // At most one byte less than the array is copied into a zeroed array, so the name is
    // terminated even if the caller's buffer is not.
    TRY(copyin(user_ptr<const void>(request.ar_buf), name, min(size_t(request.ar_buflen), sizeof name - 1)));
    ifnet* port_ifp = ifunit(name);
    if (port_ifp == nullptr)
        return ENOENT;
    int error;
    agr_ports_enter(sc, true);
    switch (request.ar_cmd) {
    case AGRCMD_ADDPORT:
        error = agr_addport(sc, port_ifp);
        break;
    case AGRCMD_REMPORT:
        error = agr_remport(sc, port_ifp);
        break;
    default:
        error = EINVAL;
        break;
    }
    agr_ports_exit(sc, true);
    return error;
}

static int agr_getconfig(agr_softc* sc, ifreq* ifr)
{
    agr_request request;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &request, sizeof request));
    if (request.ar_version != AGRREQ_VERSION)
        return EINVAL;
    if (request.ar_cmd != AGRCMD_PORTLIST)
        return EINVAL;
    // Reading as a list reader keeps ports from being added or removed during the copy, while
    // other readers may proceed.
    agr_ports_enter(sc, false);
    int error;
    {
        mutex_guard held(&sc->sc_lock);
        error = agr_port_list(sc, &request);
    }
    agr_ports_exit(sc, false);
    TRY(error);
    // The request goes back to the caller because a size query leaves its answer in ar_buflen.
    return copyout(&request, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof request);
}

static int agr_vlan_add_callback(agr_port* port, void*) { return agr_vlan_add(port); }
static int agr_vlan_del_callback(agr_port* port, void*) { return agr_vlan_del(port, false); }

static int agr_ioctl_work(agr_softc* sc, ioctl_word command, void* data)
{
    ifnet* ifp = &sc->sc_ec.ec_if;
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCSIFGENERIC:
        return agr_setconfig(sc, ifr);
    case SIOCGIFGENERIC:
        return agr_getconfig(sc, ifr);
    case SIOCSIFFLAGS: {
        const int nvlans = sc->sc_iftop ? sc->sc_ec.ec_nvlans : 0;
        // Ports are touched only when the VLAN count moves to or from zero. Going from 0 to 2 adds
        // the VLANs to the ports, 2 to 3 only records the new count, and 3 to 0 deletes them.
        if (nvlans != sc->sc_nvlans) {
            if (sc->sc_nvlans == 0)
                (void)agr_port_foreach(sc, agr_vlan_add_callback, nullptr);
            else if (nvlans == 0)
                (void)agr_port_foreach(sc, agr_vlan_del_callback, nullptr);
            sc->sc_nvlans = nvlans;
        }
        const int error = ifioctl_common(ifp, command, data);
        // ENETRESET is not a failure here: the flags were accepted, and the promiscuous setting
        // still has to be passed on to the ports.
        if (error && error != ENETRESET)
            return error;
        bool promisc = ifp->if_flags & IFF_PROMISC;
        (void)agr_port_foreach(sc, agrport_config_promisc_callback, &promisc);
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        agr_ports_enter(sc, false);
        const int error = sc->sc_nports == 0
                              ? EINVAL
                              : sc->sc_iftop->iftop_configmulti_ifreq(sc, ifr, command == SIOCADDMULTI);
        agr_ports_exit(sc, false);
        return error;
    }
    case SIOCINITIFADDR: {
        // The list is held only long enough to read the count; without a port there is no link
        // address to announce, so the request is refused.
        agr_ports_enter(sc, false);
        const unsigned nports = sc->sc_nports;
        agr_ports_exit(sc, false);
        if (nports == 0)
            return EINVAL;
        ifp->if_flags |= IFF_UP;
        auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ether_hook.arp_ifinit)
            ether_hook.arp_ifinit(ifp, ifa);
        return 0;
    }
    default:
        // Until a first port has made this an Ethernet interface, only the generic handler
        // applies.
        return sc->sc_iftop ? ether_ioctl(ifp, command, data) : ifioctl_common(ifp, command, data);
    }
}

static int agr_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    agr_softc* sc = agr_of(ifp);
    TRY(agr_enter(sc));
    const int error = agr_ioctl_work(sc, command, data);
    agr_exit(sc);
    return error;
}

// Takes a frame received on a port and queues it as if the aggregation had received it. The mbuf
// is consumed on every path. Frames from a port that is not collecting are dropped and counted as
// input errors of the aggregation, not of the port.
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
        // The VLAN code may take the frame over and return null; otherwise the returned mbuf
        // replaces the old pointer and continues below.
        m = if_vlan_vlan_input_hook.call_or(m, ifp, m);
        if (m == nullptr)
            return;
    }
    if_percpuq_enqueue(ifp->if_percpuq, m);
}

// Drains the send queue under the lock, so ports cannot be linked in by agr_addport while one is
// being picked. A frame that finds no port is lost and counted as an output error.
static void agr_start(ifnet* ifp)
{
    agr_softc* sc = agr_of(ifp);
    agr_lock(sc);
    while (mbuf* m = ifq_dequeue(&ifp->if_snd)) {
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        agr_port* port = sc->sc_iftop ? sc->sc_iftop->iftop_select_tx_port(sc, m) : nullptr;
        if (port && agr_xmit_frame(port->port_ifp, m) == 0) {
            if_statinc(ifp, if_opackets);
            continue;
        }
        // Only a frame without a port is still ours to free; agr_xmit_frame has consumed the
        // others even when it failed.
        if (port == nullptr)
            m_freem(m);
        if_statinc(ifp, if_oerrors);
    }
    agr_unlock(sc);
}

// Aggregation interfaces in existence; the module stays while there is one.
static unsigned agr_count;

static int agr_clone_create(if_clone*, int unit)
{
    agr_softc* sc = agr_alloc_softc();
    if (const int error = agrtimer_init(sc)) {
        agr_free_softc(sc);
        return error;
    }
    mutex_init(&sc->sc_entry_mtx, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&sc->sc_insc_cv, "agrsoftc");
    cv_init(&sc->sc_ports_cv, "agrports");
    ifnet* ifp = &sc->sc_ec.ec_if;
    if_initname(ifp, agr_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    // This pointer also serves agr_addport as the mark of an aggregation interface.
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
    agr_count++;
    return 0;
}

// Works in two phases. Closing the entry with EBUSY and waiting for the threads inside gives a
// stable port count; if ports remain, the entry reopens and destruction is refused. Otherwise
// ENXIO closes it for good and teardown begins. A second destroyer gets the current sc_noentry
// value back at once.
static int agr_clone_destroy(ifnet* ifp)
{
    agr_softc* sc = agr_of(ifp);
    {
        mutex_guard held(&sc->sc_entry_mtx);
        if (sc->sc_noentry)
            return sc->sc_noentry;
        sc->sc_noentry = EBUSY;
        while (sc->sc_insc)
            cv_wait(&sc->sc_insc_cv, &sc->sc_entry_mtx);
        if (sc->sc_nports) {
            sc->sc_noentry = 0;
            cv_broadcast(&sc->sc_insc_cv);
            return EBUSY;
        }
        sc->sc_noentry = ENXIO;
        cv_broadcast(&sc->sc_insc_cv);
    }
    if_detach(ifp);
    agrtimer_destroy(sc);
    {
        mutex_guard held(&sc->sc_entry_mtx);
        // Threads that were paused in agr_enter still use the mutex and condition variable on
        // their way out, so neither may be destroyed before they are gone.
        while (sc->sc_insc || sc->sc_paused)
            cv_wait(&sc->sc_insc_cv, &sc->sc_entry_mtx);
    }
    // With more than one processor online, the cross-call barrier waits until the others have
    // passed through a point where they no longer hold earlier references.
    if (ncpuonline > 1)
        xc_barrier(0);
    cv_destroy(&sc->sc_ports_cv);
    cv_destroy(&sc->sc_insc_cv);
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_entry_mtx);
    agr_free_softc(sc);
    agr_count--;
    return 0;
}

MODULE(MODULE_CLASS_DRIVER, if_agr, nullptr);

static int if_agr_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        if_clone_attach(&agr_cloner);
        return 0;
    case MODULE_CMD_FINI:
        // Unloading is refused while an interface exists, because its handlers point into this
        // module.
        if (agr_count)
            return EBUSY;
        if_clone_detach(&agr_cloner);
        return 0;
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void agrattach(int) {}
