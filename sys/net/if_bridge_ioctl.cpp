// Bridges' control requests: the command table of the driver-specific requests, and the interface requests
// a bridge answers itself.
#include "abi/if_bridge.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "net/if_bridgevar.h"
#include "net/pfil.h"

static void fill_member_req(const bridge_member* bif, bridge_member_req* req)
{
    memset(req, 0, sizeof *req);
    strlcpy(req->ifbr_ifsname, bif->bif_ifp->if_xname, sizeof req->ifbr_ifsname);
    req->ifbr_ifsflags = bif->bif_flags;
    req->ifbr_state = bif->bif_state;
    req->ifbr_priority = bif->bif_priority;
    req->ifbr_path_cost = uint8_t(bif->bif_path_cost);
    req->ifbr_portno = uint8_t(bif->bif_ifp->if_index);
}

// Runs a change on a named member, then restarts the tree when the bridge runs.
template <typename Change>
static int change_member(bridge_softc* sc, void* arg, Change change)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    member_ref member;
    if (bridge_member* bif = bridge_lookup_member(sc, req->ifbr_ifsname, &member.ref))
        member.bif = bif;
    else
        return ENOENT;
    TRY(change(member.bif, req));
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    return 0;
}

static int bridge_ioctl_gifflags(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    member_ref member;
    member.bif = bridge_lookup_member(sc, req->ifbr_ifsname, &member.ref);
    if (member.bif == nullptr)
        return ENOENT;
    fill_member_req(member.bif, req);
    return 0;
}

static int bridge_ioctl_sifflags(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        if ((req->ifbr_ifsflags & IFBIF_STP) && !is_member_type(bif->bif_ifp->if_type))
            return EINVAL;
        bif->bif_flags = req->ifbr_ifsflags;
        return 0;
    });
}

static int bridge_ioctl_sifprio(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        bif->bif_priority = req->ifbr_priority;
        return 0;
    });
}

static int bridge_ioctl_sifcost(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        bif->bif_path_cost = req->ifbr_path_cost;
        return 0;
    });
}

static int bridge_ioctl_gifs(bridge_softc* sc, void* arg)
{
    auto* list = static_cast<bridge_list_req*>(arg);
    for (;;) {
        unsigned count = 0;
        {
            mutex_guard held(&sc->sc_iflist_lock);
            for (bridge_member* bif : sc->sc_iflist)
                (void)bif, count++;
        }
        if (count == 0) {
            list->ifbc_len = 0;
            return 0;
        }
        const uint32_t needed = count * sizeof(bridge_member_req);
        if (list->ifbc_len == 0 || list->ifbc_len < needed) {
            list->ifbc_len = needed;
            return 0;
        }
        auto* records = static_cast<bridge_member_req*>(kmem_alloc(needed, KM_SLEEP));
        unsigned filled = 0;
        bool grown = false;
        {
            mutex_guard held(&sc->sc_iflist_lock);
            for (bridge_member* bif : sc->sc_iflist) {
                if (filled == count) {
                    grown = true;
                    break;
                }
                fill_member_req(bif, &records[filled++]);
            }
        }
        if (grown) {
            kmem_free(records, needed);
            continue;
        }
        const user_ptr<bridge_member_req> buffer(static_cast<bridge_member_req*>(list->ifbc_buf));
        unsigned copied = 0;
        int error = 0;
        for (; copied < filled; copied++)
            if ((error = copyout(&records[copied], buffer + copied, sizeof records[copied])) != 0)
                break;
        list->ifbc_len = copied * sizeof(bridge_member_req);
        kmem_free(records, needed);
        return error;
    }
}

static bridge_param* param(void* arg) { return static_cast<bridge_param*>(arg); }

static int bridge_ioctl_scache(bridge_softc* sc, void* arg)
{
    sc->cache_max = param(arg)->ifbrp_csize;
    bridge_rttrim(sc);
    return 0;
}

static int bridge_ioctl_gcache(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_csize = sc->cache_max;
    return 0;
}

static int bridge_ioctl_rts(bridge_softc* sc, void* arg)
{
    return bridge_rtlist(sc, static_cast<bridge_list_req*>(arg));
}

static int bridge_ioctl_saddr(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_addr_req*>(arg);
    member_ref member;
    member.bif = bridge_lookup_member(sc, req->ifba_ifsname, &member.ref);
    if (member.bif == nullptr)
        return ENOENT;
    return bridge_rtupdate(sc, req->ifba_dst, member.bif->bif_ifp, true, req->ifba_flags);
}

static int bridge_ioctl_daddr(bridge_softc* sc, void* arg)
{
    return bridge_rtdaddr(sc, static_cast<bridge_addr_req*>(arg)->ifba_dst);
}

static int bridge_ioctl_sto(bridge_softc* sc, void* arg)
{
    sc->cache_timeout = param(arg)->ifbrp_csize;
    return 0;
}

static int bridge_ioctl_gto(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_csize = sc->cache_timeout;
    return 0;
}

static int bridge_ioctl_flush(bridge_softc* sc, void* arg)
{
    bridge_rtflush(sc, static_cast<bridge_member_req*>(arg)->ifbr_ifsflags != 0);
    return 0;
}

static void restart_tree(bridge_softc* sc)
{
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
}

static int bridge_ioctl_gpri(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_prio = sc->sc_bridge_priority;
    return 0;
}

static int bridge_ioctl_spri(bridge_softc* sc, void* arg)
{
    sc->sc_bridge_priority = param(arg)->ifbrp_prio;
    restart_tree(sc);
    return 0;
}

// The three times of the tree: whole seconds outside, 1/256 s inside.
static int get_time(const uint16_t& time, void* arg)
{
    param(arg)->ifbrp_csize = 0;
    param(arg)->ifbrp_seconds = uint8_t(time >> 8);
    return 0;
}

static int set_time(bridge_softc* sc, uint16_t& time, void* arg)
{
    const uint8_t seconds = param(arg)->ifbrp_seconds;
    if (seconds == 0)
        return EINVAL;
    time = uint16_t(seconds * BSTP_TICK_VAL);
    restart_tree(sc);
    return 0;
}

static int bridge_ioctl_ght(bridge_softc* sc, void* arg) { return get_time(sc->sc_bridge_hello_time, arg); }
static int bridge_ioctl_sht(bridge_softc* sc, void* arg)
{
    return set_time(sc, sc->sc_bridge_hello_time, arg);
}
static int bridge_ioctl_gfd(bridge_softc* sc, void* arg)
{
    return get_time(sc->sc_bridge_forward_delay, arg);
}
static int bridge_ioctl_sfd(bridge_softc* sc, void* arg)
{
    return set_time(sc, sc->sc_bridge_forward_delay, arg);
}
static int bridge_ioctl_gma(bridge_softc* sc, void* arg) { return get_time(sc->sc_bridge_max_age, arg); }
static int bridge_ioctl_sma(bridge_softc* sc, void* arg) { return set_time(sc, sc->sc_bridge_max_age, arg); }

static int bridge_ioctl_gfilt(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_filter = sc->filter_flags;
    return 0;
}

static int bridge_ioctl_sfilt(bridge_softc* sc, void* arg)
{
    const uint32_t wanted = param(arg)->ifbrp_filter;
    if (wanted > IFBF_FILT_USEIPF)
        return EINVAL;
    const bool on = sc->filter_flags & IFBF_FILT_USEIPF;
    if (wanted && !on)
        TRY(pfil_add_hook(bridge_ipf, nullptr, PFIL_ALL, sc->sc_if.if_pfil));
    if (!wanted && on)
        TRY(pfil_remove_hook(bridge_ipf, nullptr, PFIL_ALL, sc->sc_if.if_pfil));
    sc->filter_flags = wanted;
    return 0;
}

// The command table.
constexpr uint32_t BC_F_COPYIN = 0x1, BC_F_COPYOUT = 0x2, BC_F_SUSER = 0x4, BC_F_XLATEIN = 0x8,
                   BC_F_XLATEOUT = 0x10;
constexpr uint32_t BRIDGE_ARG_MAX = 32;

struct bridge_control {
    int (*handler)(bridge_softc* sc, void* arg);
    uint32_t argsize;
    uint32_t flags;
};

static constexpr bridge_control bridge_control_table[BRDG_NCOMMANDS] = {
    [BRDGADD] = {bridge_ioctl_add, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGDEL] = {bridge_ioctl_del, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGIFFLGS] = {bridge_ioctl_gifflags, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGSIFFLGS] = {bridge_ioctl_sifflags, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSCACHE] = {bridge_ioctl_scache, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGCACHE] = {bridge_ioctl_gcache, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGGIFS] = {bridge_ioctl_gifs, sizeof(bridge_list_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGRTS] = {bridge_ioctl_rts, sizeof(bridge_list_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGSADDR] = {bridge_ioctl_saddr, sizeof(bridge_addr_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSTO] = {bridge_ioctl_sto, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGTO] = {bridge_ioctl_gto, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGDADDR] = {bridge_ioctl_daddr, sizeof(bridge_addr_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGFLUSH] = {bridge_ioctl_flush, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGPRI] = {bridge_ioctl_gpri, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSPRI] = {bridge_ioctl_spri, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGHT] = {bridge_ioctl_ght, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSHT] = {bridge_ioctl_sht, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGFD] = {bridge_ioctl_gfd, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSFD] = {bridge_ioctl_sfd, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGMA] = {bridge_ioctl_gma, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSMA] = {bridge_ioctl_sma, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSIFPRIO] = {bridge_ioctl_sifprio, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSIFCOST] = {bridge_ioctl_sifcost, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGFILT] = {bridge_ioctl_gfilt, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSFILT] = {bridge_ioctl_sfilt, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGIFS_BY_REQUEST] = {bridge_ioctl_gifs, sizeof(bridge_list_req), BC_F_XLATEIN | BC_F_XLATEOUT},
    [BRDGRTS_BY_REQUEST] = {bridge_ioctl_rts, sizeof(bridge_list_req), BC_F_XLATEIN | BC_F_XLATEOUT},
};

static int bridge_drvspec(bridge_softc* sc, ioctl_word command, ifdrv* ifd)
{
    // Unsigned: a negative command must not index the table.
    if (ifd->ifd_cmd >= BRDG_NCOMMANDS)
        return EINVAL;
    const bridge_control& bc = bridge_control_table[ifd->ifd_cmd];
    const bool get = command == SIOCGDRVSPEC;
    if (bc.flags & BC_F_SUSER)
        TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE_BRIDGE,
                                    get ? KAUTH_NETWORK_INTERFACE_BRIDGE_GET_PRIVATE
                                        : KAUTH_NETWORK_INTERFACE_BRIDGE_SET_PRIVATE,
                                    ifd));
    spl_guard soft(IPL_SOFTNET);
    const bool out = bc.flags & (BC_F_COPYOUT | BC_F_XLATEOUT);
    if (get != out)
        return EINVAL;
    if (!(bc.flags & (BC_F_XLATEIN | BC_F_XLATEOUT)) &&
        (ifd->ifd_len != bc.argsize || bc.argsize > BRIDGE_ARG_MAX))
        return EINVAL;

    alignas(8) uint8_t argument[BRIDGE_ARG_MAX] = {};
    if (bc.flags & BC_F_COPYIN)
        TRY(copyin(user_ptr<const void>(ifd->ifd_data), argument, ifd->ifd_len));
    if (bc.flags & BC_F_XLATEIN) {
        auto* list = reinterpret_cast<bridge_list_req*>(argument);
        list->ifbc_len = ifd->ifd_len;
        list->ifbc_buf = ifd->ifd_data;
    }
    TRY(bc.handler(sc, argument));
    if (bc.flags & BC_F_COPYOUT)
        TRY(copyout(argument, user_ptr<void>(ifd->ifd_data), ifd->ifd_len));
    if (bc.flags & BC_F_XLATEOUT) {
        const auto* list = reinterpret_cast<bridge_list_req*>(argument);
        ifd->ifd_len = list->ifbc_len;
        ifd->ifd_data = list->ifbc_buf;
    }
    return 0;
}

int bridge_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    bridge_softc* sc = bridge_of(ifp);
    switch (command) {
    case SIOCSDRVSPEC:
    case SIOCGDRVSPEC:
        return bridge_drvspec(sc, command, static_cast<ifdrv*>(data));
    case SIOCSIFFLAGS: {
        spl_guard soft(IPL_SOFTNET);
        TRY(ifioctl_common(ifp, command, data));
        switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
        case IFF_RUNNING:
            if_stop(ifp, 1);
            break;
        case IFF_UP:
            return if_init(ifp);
        default:
            break;
        }
        return 0;
    }
    case SIOCSIFMTU: {
        spl_guard soft(IPL_SOFTNET);
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCGIFCAP: {
        auto* request = static_cast<ifcapreq*>(data);
        request->ifcr_capabilities = request->ifcr_capenable = sc->member_capenable;
        return 0;
    }
    default: {
        spl_guard soft(IPL_SOFTNET);
        return ifioctl_common(ifp, command, data);
    }
    }
}
