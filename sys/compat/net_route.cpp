// The routing socket of earlier releases: the family of 5.0 (AF_OROUTE) with its own layouts, and the
// interface and address messages of 1.4, 5.0 and 7.0 that the native socket gives while their modules are
// there.
#include "abi/compat_route.h"
#include "compat/compat.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/rtsock.h"

static int compat_50_getlen(int type)
{
    switch (type) {
    case RTM_ONEWADDR:
    case RTM_ODELADDR:
    case RTM_OCHGADDR:
        return rtsock_iflist_70_hook.is_set() ? int(sizeof(ifa_msghdr50)) : -1;
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_CHGADDR:
        return sizeof(ifa_msghdr50);
    case RTM_OOIFINFO:
        return rtsock_iflist_14_hook.is_set() ? int(sizeof(if_msghdr14)) : -1;
    case RTM_OIFINFO:
        return rtsock_iflist_50_hook.is_set() ? int(sizeof(if_msghdr50)) : -1;
    case RTM_IFANNOUNCE:
    case RTM_IEEE80211:
        return sizeof(if_announcemsghdr);
    case RTM_IFINFO:
        return sizeof(if_msghdr_o20);
    default:
        return sizeof(rt_msghdr50);
    }
}

// Expiry: the old header counts wall-clock seconds, today's the uptime clock.
static int64_t expiry_in(uint32_t wall) { return wall ? int64_t(wall) - time_second + time_uptime : 0; }
static uint32_t expiry_out(int64_t uptime)
{
    return uptime ? uint32_t(uptime + time_second - time_uptime) : 0;
}

static void compat_50_header_in(const void* raw, rt_msghdr* native)
{
    rt_msghdr50 old;
    memcpy(&old, raw, sizeof(old));
    *native = {};
    native->rtm_msglen = old.rtm_msglen;
    native->rtm_version = old.rtm_version;
    native->rtm_type = old.rtm_type;
    native->rtm_index = old.rtm_index;
    native->rtm_flags = old.rtm_flags;
    native->rtm_addrs = old.rtm_addrs;
    native->rtm_pid = old.rtm_pid;
    native->rtm_seq = old.rtm_seq;
    native->rtm_errno = old.rtm_errno;
    native->rtm_use = old.rtm_use;
    native->rtm_inits = old.rtm_inits;
    const rt_metrics50& in = old.rtm_rmx;
    rt_metrics& out = native->rtm_rmx;
    out.rmx_locks = in.rmx_locks;
    out.rmx_mtu = in.rmx_mtu;
    out.rmx_hopcount = in.rmx_hopcount;
    out.rmx_expire = expiry_in(in.rmx_expire);
    out.rmx_recvpipe = in.rmx_recvpipe;
    out.rmx_sendpipe = in.rmx_sendpipe;
    out.rmx_ssthresh = in.rmx_ssthresh;
    out.rmx_rtt = in.rmx_rtt;
    out.rmx_rttvar = in.rmx_rttvar;
    out.rmx_pksent = in.rmx_pksent;
}

static void compat_50_header_out(const rt_msghdr* native, void* raw)
{
    rt_msghdr50 old{};
    old.rtm_msglen = native->rtm_msglen;
    old.rtm_version = native->rtm_version;
    old.rtm_type = native->rtm_type;
    old.rtm_index = native->rtm_index;
    old.rtm_flags = native->rtm_flags;
    old.rtm_addrs = native->rtm_addrs;
    old.rtm_pid = native->rtm_pid;
    old.rtm_seq = native->rtm_seq;
    old.rtm_errno = native->rtm_errno;
    old.rtm_use = native->rtm_use;
    old.rtm_inits = native->rtm_inits;
    const rt_metrics& in = native->rtm_rmx;
    rt_metrics50& out = old.rtm_rmx;
    out.rmx_locks = in.rmx_locks;
    out.rmx_mtu = in.rmx_mtu;
    out.rmx_hopcount = in.rmx_hopcount;
    out.rmx_expire = expiry_out(in.rmx_expire);
    out.rmx_recvpipe = in.rmx_recvpipe;
    out.rmx_sendpipe = in.rmx_sendpipe;
    out.rmx_ssthresh = in.rmx_ssthresh;
    out.rmx_rtt = in.rmx_rtt;
    out.rmx_rttvar = in.rmx_rttvar;
    out.rmx_pksent = in.rmx_pksent;
    memcpy(raw, &old, sizeof(old));
}

// The shared rules refuse messages of another family than the instance's own.
static int compat_50_route_filter(mbuf* m, sockproto* proto, rawcb* rp) { return route_filter(m, proto, rp); }

static route_instance compat_50_route_info = {
    .family = AF_OROUTE,
    .name = "compat_50_route_enqueue",
    .version = RTM_OVERSION,
    .align = RT_OADDR_ALIGN,
    .getlen = compat_50_getlen,
    .header_in = compat_50_header_in,
    .header_out = compat_50_header_out,
    .filter = compat_50_route_filter,
};

// Sockets of the family.

static void compat_50_route_intr(void*) { route_instance_intr(&compat_50_route_info); }

static void compat_50_route_init() { route_instance_init(&compat_50_route_info, compat_50_route_intr); }

static void compat_50_rt_pr_init() { rt_pr_init(&compat_50_route_info); }

static int compat_50_route_output(mbuf* m, socket* so)
{
    return route_instance_output(&compat_50_route_info, m, so);
}

static void compat_50_route_enqueue(mbuf* m, int family) { route_enqueue(&compat_50_route_info, m, family); }

static int compat_50_route_attach_wrapper(socket* so, int protocol)
{
    return route_instance_attach(&compat_50_route_info, so, protocol);
}

static void compat_50_route_detach_wrapper(socket* so) { route_instance_detach(&compat_50_route_info, so); }

static int compat_50_route_disconnect_wrapper(socket* so)
{
    raw_disconnect(so);
    return 0;
}

static int compat_50_route_shutdown_wrapper(socket* so)
{
    socantsendmore(so);
    return 0;
}

static int compat_50_route_peeraddr_wrapper(socket* so, sockaddr_buffer* name)
{
    return raw_setpeeraddr(sotorawcb(so), name);
}

static int compat_50_route_sockaddr_wrapper(socket* so, sockaddr_buffer* name)
{
    return raw_setsockaddr(sotorawcb(so), name);
}

static int compat_50_route_stat_wrapper(socket*, struct stat*) { return 0; }

static int compat_50_route_sendoob_wrapper(socket*, mbuf* data, mbuf* control)
{
    m_freem(data);
    m_freem(control);
    return EOPNOTSUPP;
}

static int compat_50_route_send_wrapper(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    return raw_send(so, data, to, control, l, compat_50_route_output);
}

[[noreturn]] static int compat_50_route_accept_wrapper(socket*, sockaddr_buffer*) { panic("route_accept"); }
[[noreturn]] static int compat_50_route_abort_wrapper(socket*) { panic("route_abort"); }
[[noreturn]] static int compat_50_route_purgeif_wrapper(socket*, ifnet*) { panic("route_purgeif"); }

static const usrreqs compat_50_route_usrreqs = {
    .attach = compat_50_route_attach_wrapper,
    .detach = compat_50_route_detach_wrapper,
    .accept = compat_50_route_accept_wrapper,
    .disconnect = compat_50_route_disconnect_wrapper,
    .shutdown = compat_50_route_shutdown_wrapper,
    .abort = compat_50_route_abort_wrapper,
    .stat = compat_50_route_stat_wrapper,
    .peeraddr = compat_50_route_peeraddr_wrapper,
    .sockaddr = compat_50_route_sockaddr_wrapper,
    .send = compat_50_route_send_wrapper,
    .sendoob = compat_50_route_sendoob_wrapper,
    .purgeif = compat_50_route_purgeif_wrapper,
};

extern domain compat_50_routedomain;

static const protosw compat_50_route_protosw[] = {{
    .type = SOCK_RAW,
    .domain = &compat_50_routedomain,
    .protocol = 0,
    .flags = PRF_ATOMIC | PRF_ADDR,
    .ctlinput = raw_ctlinput,
    .ctloutput = route_ctloutput,
    .usrreqs = &compat_50_route_usrreqs,
    .init = compat_50_rt_pr_init,
}};

domain compat_50_routedomain = {
    .family = AF_OROUTE,
    .name = "oroute",
    .init = compat_50_route_init,
    .protocols = compat_50_route_protosw,
    .protocols_end = compat_50_route_protosw + countof(compat_50_route_protosw),
};

// Messages of the family: what a header buffer and one more hold. The kernel's own addresses never take as
// much, but a route's may come from its author, so a longer message is dropped, not built.
static constexpr int OLD_MESSAGE_LONGEST = 408;

static mbuf* compat_50_rt_msg1(int type, const rt_addrinfo* info, const void* header, size_t header_size)
{
    const int length = rt_msg2(&compat_50_route_info, type, info, header, header_size, nullptr, 0, nullptr);
    if (length < 0)
        return nullptr;
    if (length > OLD_MESSAGE_LONGEST) {
        static timeval last;
        static constexpr timeval once_a_second = {.tv_sec = 1, .tv_usec = 0};
        if (ratecheck(&last, &once_a_second))
            printf("%s: message too long\n", "compat_50_rt_msg1");
        return nullptr;
    }
    return rt_msg1(&compat_50_route_info, type, info, header, header_size, nullptr);
}

// The native socket's events, told again in the layouts of 5.0 to its listeners.

static void compat_50_announce(mbuf* m, int family)
{
    if (m)
        compat_50_route_enqueue(m, family);
}

static void compat_50_rt_missmsg(int type, const rt_addrinfo* info, int flags, int error)
{
    const sockaddr* destination = info->rti_info[RTAX_DST];
    const int family = destination ? destination->sa_family : 0;
    if (!route_listening(&compat_50_route_info, family))
        return;
    rt_msghdr rtm{};
    rtm.rtm_flags = RTF_DONE | flags;
    rtm.rtm_errno = error;
    rtm.rtm_addrs = rt_addrs_of(info);
    rt_msghdr50 old;
    compat_50_header_out(&rtm, &old);
    compat_50_announce(compat_50_rt_msg1(type, info, &old, sizeof(old)), family);
}

static void compat_50_rt_ifmsg(ifnet* ifp)
{
    if (!route_listening(&compat_50_route_info, 0))
        return;
    if_msghdr_o20 ifm{};
    ifm.ifm_flags = ifp->if_flags;
    ifm.ifm_index = ifp->if_index;
    if_export_if_data(ifp, &ifm.ifm_data, false);
    rt_addrinfo info{};
    compat_50_announce(compat_50_rt_msg1(RTM_IFINFO, &info, &ifm, sizeof(ifm)), 0);
}

static void compat_50_rt_ifannouncemsg(ifnet* ifp, int what)
{
    if (!route_listening(&compat_50_route_info, 0))
        return;
    rt_addrinfo info{};
    compat_50_announce(rt_makeifannouncemsg(&compat_50_route_info, ifp, RTM_IFANNOUNCE, what, &info), 0);
}

static void compat_50_rt_ieee80211msg(ifnet* ifp, int what, const void* data, size_t length)
{
    if (route_listening(&compat_50_route_info, 0))
        compat_50_announce(rt_ieee80211msg_build(&compat_50_route_info, ifp, what, data, length), 0);
}

// An address message, and for a command with a route the route's message: an added address comes before
// its route, a deleted one after. The command keeps its number, whose header the family lays out in 20
// bytes.
static void compat_50_rt_addrmsg0(int command, ifaddr* ifa, const sockaddr* source, int error, rtentry* rt)
{
    const int family = ifa->ifa_addr->sa_family;
    if (!route_listening(&compat_50_route_info, family))
        return;
    const auto address_message = [&] {
        rt_addrinfo info;
        rt_address_info(ifa, source, &info);
        ifa_msghdr50 ifam{};
        ifam.ifam_addrs = rt_addrs_of(&info);
        ifam.ifam_flags = ifa->ifa_flags;
        ifam.ifam_index = ifa->ifa_ifp->if_index;
        ifam.ifam_metric = ifa->ifa_metric;
        compat_50_announce(compat_50_rt_msg1(command, &info, &ifam, sizeof(ifam)), family);
    };
    const auto route_message = [&] {
        rt_addrinfo info;
        rt_msghdr rtm;
        rt_route_header(rt, error, &info, &rtm);
        rt_msghdr50 old;
        compat_50_header_out(&rtm, &old);
        compat_50_announce(compat_50_rt_msg1(rt_route_command(command), &info, &old, sizeof(old)), family);
    };
    if (!rt) {
        address_message();
        return;
    }
    if (command == RTM_NEWADDR)
        address_message();
    route_message();
    if (command == RTM_DELADDR)
        address_message();
}

static void compat_50_rt_addrmsg(int command, ifaddr* ifa)
{
    compat_50_rt_addrmsg0(command, ifa, nullptr, 0, nullptr);
}

static void compat_50_rt_addrmsg_src(int command, ifaddr* ifa, const sockaddr* source)
{
    compat_50_rt_addrmsg0(command, ifa, source, 0, nullptr);
}

static void compat_50_rt_addrmsg_rt(int command, ifaddr* ifa, int error, rtentry* rt)
{
    compat_50_rt_addrmsg0(command, ifa, nullptr, error, rt);
}

// The interface messages of 5.0 and 1.4.

static if_data14 if_data_to_14(const if_data& from)
{
    return {
        .ifi_type = from.ifi_type,
        .ifi_addrlen = from.ifi_addrlen,
        .ifi_hdrlen = from.ifi_hdrlen,
        .ifi_padding = 0,
        .ifi_mtu = uint32_t(from.ifi_mtu),
        .ifi_metric = uint32_t(from.ifi_metric),
        .ifi_baudrate = uint32_t(from.ifi_baudrate),
        .ifi_ipackets = uint32_t(from.ifi_ipackets),
        .ifi_ierrors = uint32_t(from.ifi_ierrors),
        .ifi_opackets = uint32_t(from.ifi_opackets),
        .ifi_oerrors = uint32_t(from.ifi_oerrors),
        .ifi_collisions = uint32_t(from.ifi_collisions),
        .ifi_ibytes = uint32_t(from.ifi_ibytes),
        .ifi_obytes = uint32_t(from.ifi_obytes),
        .ifi_imcasts = uint32_t(from.ifi_imcasts),
        .ifi_omcasts = uint32_t(from.ifi_omcasts),
        .ifi_iqdrops = uint32_t(from.ifi_iqdrops),
        .ifi_noproto = uint32_t(from.ifi_noproto),
        .ifi_lastchange = {.tv_sec = int32_t(from.ifi_lastchange.tv_sec),
                           .tv_usec = int32_t(from.ifi_lastchange.tv_nsec / 1000)},
    };
}

// The header of an old interface message of either release; Data picks which.
template <typename Data>
static if_msghdr_old<Data> old_interface_header(ifnet* ifp, int addrs)
{
    if_data current;
    if_export_if_data(ifp, &current, false);
    if_msghdr_old<Data> ifm{};
    ifm.ifm_addrs = addrs;
    ifm.ifm_flags = ifp->if_flags;
    ifm.ifm_index = ifp->if_index;
    if constexpr (std::is_same_v<Data, if_data50>)
        if_data_to_50(current, &ifm.ifm_data);
    else
        ifm.ifm_data = if_data_to_14(current);
    return ifm;
}

template <typename Data, uint8_t Type>
static void compat_rt_oifmsg(ifnet* ifp)
{
    if (!route_listening(&compat_50_route_info, 0))
        return;
    const auto ifm = old_interface_header<Data>(ifp, 0);
    rt_addrinfo info{};
    compat_50_announce(compat_50_rt_msg1(Type, &info, &ifm, sizeof(ifm)), 0);
}

void compat_50_rt_oifmsg(ifnet* ifp) { compat_rt_oifmsg<if_data50, RTM_OIFINFO>(ifp); }
void compat_14_rt_oifmsg(ifnet* ifp) { compat_rt_oifmsg<if_data14, RTM_OOIFINFO>(ifp); }

template <typename Data, uint8_t Type>
static int compat_iflist(ifnet* ifp, rt_walkarg* w, const rt_addrinfo* info)
{
    const auto ifm = old_interface_header<Data>(ifp, rt_addrs_of(info));
    rt_msg3(w, Type, info, &ifm, sizeof(ifm));
    return w->w_error;
}

int compat_50_iflist(ifnet* ifp, rt_walkarg* w, const rt_addrinfo* info)
{
    return compat_iflist<if_data50, RTM_OIFINFO>(ifp, w, info);
}

int compat_14_iflist(ifnet* ifp, rt_walkarg* w, const rt_addrinfo* info)
{
    return compat_iflist<if_data14, RTM_OOIFINFO>(ifp, w, info);
}

// The address messages of 7.0.

static ifa_msghdr70 address_header_70(ifaddr* ifa, int addrs)
{
    ifa_msghdr70 ifam{};
    ifam.ifam_addrs = addrs;
    ifam.ifam_flags = ifa->ifa_flags;
    ifam.ifam_metric = ifa->ifa_metric;
    ifam.ifam_index = ifa->ifa_ifp->if_index;
    return ifam;
}

int compat_70_iflist_addr(rt_walkarg* w, ifaddr* ifa, const rt_addrinfo* info)
{
    const ifa_msghdr70 ifam = address_header_70(ifa, rt_addrs_of(info));
    rt_msg3(w, RTM_ONEWADDR, info, &ifam, sizeof(ifam));
    return w->w_error;
}

void compat_70_rt_newaddrmsg1(int command, ifaddr* ifa)
{
    int type;
    switch (command) {
    case RTM_NEWADDR:
        type = RTM_ONEWADDR;
        break;
    case RTM_DELADDR:
        type = RTM_ODELADDR;
        break;
    case RTM_CHGADDR:
        type = RTM_OCHGADDR;
        break;
    default:
        panic("%s: called with wrong command", "compat_70_rt_newaddrmsg1");
    }
    const int family = ifa->ifa_addr->sa_family;
    if (!route_listening(&route_native, family))
        return;
    rt_addrinfo info{};
    info.rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifa->ifa_ifp->if_sadl);
    info.rti_info[RTAX_IFA] = ifa->ifa_addr;
    info.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
    info.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
    const ifa_msghdr70 ifam = address_header_70(ifa, rt_addrs_of(&info));
    if (mbuf* m = rt_msg1(&route_native, type, &info, &ifam, sizeof(ifam), nullptr))
        route_enqueue(&route_native, m, family);
}

// The parts of the modules.

static sysctllog* ortable_log;

int rtsock_50_init()
{
    sysctl_net_route_setup(&ortable_log, &compat_50_route_info, "ortable");
    rtsock_oifmsg_50_hook.set(compat_50_rt_oifmsg);
    rtsock_iflist_50_hook.set(compat_50_iflist);
    rtsock_rt_missmsg_50_hook.set(compat_50_rt_missmsg);
    rtsock_rt_ifmsg_50_hook.set(compat_50_rt_ifmsg);
    rtsock_rt_addrmsg_50_hook.set(compat_50_rt_addrmsg);
    rtsock_rt_addrmsg_rt_50_hook.set(compat_50_rt_addrmsg_rt);
    rtsock_rt_addrmsg_src_50_hook.set(compat_50_rt_addrmsg_src);
    rtsock_rt_ifannouncemsg_50_hook.set(compat_50_rt_ifannouncemsg);
    rtsock_rt_ieee80211msg_50_hook.set(compat_50_rt_ieee80211msg);
    return 0;
}

int rtsock_50_fini()
{
    sysctl_teardown(&ortable_log);
    rtsock_rt_ieee80211msg_50_hook.unset();
    rtsock_rt_ifannouncemsg_50_hook.unset();
    rtsock_rt_addrmsg_src_50_hook.unset();
    rtsock_rt_addrmsg_rt_50_hook.unset();
    rtsock_rt_addrmsg_50_hook.unset();
    rtsock_rt_ifmsg_50_hook.unset();
    rtsock_rt_missmsg_50_hook.unset();
    rtsock_iflist_50_hook.unset();
    rtsock_oifmsg_50_hook.unset();
    return 0;
}

int rtsock_14_init()
{
    rtsock_oifmsg_14_hook.set(compat_14_rt_oifmsg);
    rtsock_iflist_14_hook.set(compat_14_iflist);
    return 0;
}

int rtsock_14_fini()
{
    rtsock_iflist_14_hook.unset();
    rtsock_oifmsg_14_hook.unset();
    return 0;
}

int rtsock_70_init()
{
    rtsock_iflist_70_hook.set(compat_70_iflist_addr);
    rtsock_newaddr_70_hook.set(compat_70_rt_newaddrmsg1);
    return 0;
}

int rtsock_70_fini()
{
    rtsock_newaddr_70_hook.unset();
    rtsock_iflist_70_hook.unset();
    return 0;
}
