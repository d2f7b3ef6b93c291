// The native routing socket (AF_ROUTE): its domain, its layouts, and the announcements the kernel makes on
// it.
#include "abi/compat_route.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/command.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "net/rtsock.h"

static int native_getlen(int type) { return rt_getlen(type); }

static void native_header_in(const void* raw, rt_msghdr* native) { memcpy(native, raw, sizeof(*native)); }
static void native_header_out(const rt_msghdr* native, void* raw) { memcpy(raw, native, sizeof(*native)); }

route_instance route_native = {
    .family = AF_ROUTE,
    .name = "route_enqueue",
    .version = RTM_VERSION,
    .align = RT_ADDR_ALIGN,
    .getlen = native_getlen,
    .header_in = native_header_in,
    .header_out = native_header_out,
    .filter = route_filter,
};

int rt_getlen(int type)
{
    switch (type) {
    case RTM_ONEWADDR:
    case RTM_ODELADDR:
    case RTM_OCHGADDR:
        return rtsock_iflist_70_hook.is_set() ? int(sizeof(ifa_msghdr70)) : -1;
    case RTM_OOIFINFO:
        return rtsock_iflist_14_hook.is_set() ? int(sizeof(if_msghdr14)) : -1;
    case RTM_OIFINFO:
        return rtsock_iflist_50_hook.is_set() ? int(sizeof(if_msghdr50)) : -1;
    case RTM_IFANNOUNCE:
    case RTM_IEEE80211:
        return sizeof(if_announcemsghdr);
    case RTM_IFINFO:
        return sizeof(if_msghdr);
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_CHGADDR:
        return sizeof(ifa_msghdr);
    default:
        return sizeof(rt_msghdr);
    }
}

// Sockets.

static int route_attach(socket* so, int protocol)
{
    return route_instance_attach(&route_native, so, protocol);
}
static void route_detach(socket* so) { route_instance_detach(&route_native, so); }

static int route_disconnect(socket* so)
{
    raw_disconnect(so);
    return 0;
}

static int route_shutdown(socket* so)
{
    socantsendmore(so);
    return 0;
}

static int route_peeraddr(socket* so, sockaddr_buffer* name) { return raw_setpeeraddr(sotorawcb(so), name); }
static int route_sockaddr(socket* so, sockaddr_buffer* name) { return raw_setsockaddr(sotorawcb(so), name); }

int route_output(mbuf* m, socket* so) { return route_instance_output(&route_native, m, so); }

static int route_send(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    return raw_send(so, data, to, control, l, route_output);
}

[[noreturn]] static int route_accept(socket*, sockaddr_buffer*) { panic("route_accept"); }
[[noreturn]] static int route_abort(socket*) { panic("route_abort"); }
[[noreturn]] static int route_purgeif(socket*, ifnet*) { panic("route_purgeif"); }

const usrreqs route_usrreqs = {
    .attach = route_attach,
    .detach = route_detach,
    .accept = route_accept,
    .disconnect = route_disconnect,
    .shutdown = route_shutdown,
    .abort = route_abort,
    .peeraddr = route_peeraddr,
    .sockaddr = route_sockaddr,
    .send = route_send,
    .purgeif = route_purgeif,
};

// Anybody may look routes up; everything else is the superuser's, whom the default listener lets through.
static kauth_result route_listener(const kauth_request& rq)
{
    if (rq.action != KAUTH_NETWORK_ROUTE)
        return KAUTH_RESULT_DEFER;
    const auto* rtm = rq.arg1.as<const rt_msghdr*>();
    return kauth_allow_if(rtm && rtm->rtm_type == RTM_GET);
}

static void announce_interface(ifnet* ifp, bool arrival)
{
    rt_ifannouncemsg(ifp, arrival ? IFAN_ARRIVAL : IFAN_DEPARTURE);
}

static int through_interface(rtentry* rt, void* ifp) { return rt->rt_ifp == ifp; }

static void purge_routes(ifnet* ifp)
{
    const bool locked = mutex_owned(softnet_lock);
    if (!locked)
        mutex_enter(softnet_lock);
    rt_delete_matched_entries(0, through_interface, ifp, true);
    if (!locked)
        mutex_exit(softnet_lock);
}

static void route_intr(void*) { route_instance_intr(&route_native); }

// The debugger's "show routes".
static constexpr db_cmd_entry route_show_commands[] = {
    {"routes", [](const db_request&) { db_show_routes(db_printf); }},
    {},
};

static void route_pr_init() { rt_pr_init(&route_native); }

static void route_init()
{
    route_instance_init(&route_native, route_intr);
    if_route_hook = {.ifannounce = announce_interface,
                     .ifmsg = rt_ifmsg,
                     .addrmsg = rt_addrmsg,
                     .purge_routes = purge_routes};
    if (!kauth_listen_scope(KAUTH_SCOPE_NETWORK, route_listener))
        panic("%s: cannot listen to the network scope", __func__);
    (void)db_register_tbl(DDB_SHOW_CMD, route_show_commands);
}

extern domain routedomain;

static const protosw routesw[] = {{
    .type = SOCK_RAW,
    .domain = &routedomain,
    .protocol = 0,
    .flags = PRF_ATOMIC | PRF_ADDR,
    .ctlinput = raw_ctlinput,
    .ctloutput = route_ctloutput,
    .usrreqs = &route_usrreqs,
    .init = route_pr_init,
}};

domain routedomain = {
    .family = AF_ROUTE,
    .name = "route",
    .init = route_init,
    .protocols = routesw,
    .protocols_end = routesw + countof(routesw),
};

// Announcements. Each is told to the native listeners, then handed to the 5.0 family's builder when its
// module is there.

static void announce(mbuf* m, int family)
{
    if (m)
        route_enqueue(&route_native, m, family);
}

void rt_missmsg(int type, const rt_addrinfo* info, int flags, int error)
{
    const sockaddr* destination = info->rti_info[RTAX_DST];
    const int family = destination ? destination->sa_family : 0;
    if (route_listening(&route_native, family)) {
        rt_msghdr rtm{};
        rtm.rtm_flags = RTF_DONE | flags;
        rtm.rtm_errno = error;
        rtm.rtm_addrs = rt_addrs_of(info);
        announce(rt_msg1(&route_native, type, info, &rtm, sizeof(rtm), nullptr), family);
    }
    rtsock_rt_missmsg_50_hook.call(type, info, flags, error);
}

void rt_ifmsg(ifnet* ifp)
{
    if (route_listening(&route_native, 0)) {
        if_msghdr ifm{};
        ifm.ifm_flags = ifp->if_flags;
        ifm.ifm_index = ifp->if_index;
        if_export_if_data(ifp, &ifm.ifm_data, false);
        rt_addrinfo info{};
        announce(rt_msg1(&route_native, RTM_IFINFO, &info, &ifm, sizeof(ifm), nullptr), 0);
    }
    rtsock_rt_ifmsg_50_hook.call(ifp);
    rtsock_oifmsg_14_hook.call(ifp);
    rtsock_oifmsg_50_hook.call(ifp);
}

void rt_ifannouncemsg(ifnet* ifp, int what)
{
    if (route_listening(&route_native, 0)) {
        rt_addrinfo info{};
        announce(rt_makeifannouncemsg(&route_native, ifp, RTM_IFANNOUNCE, what, &info), 0);
    }
    rtsock_rt_ifannouncemsg_50_hook.call(ifp, what);
}

mbuf* rt_ieee80211msg_build(const route_instance* ri, ifnet* ifp, int what, const void* data, size_t length)
{
    rt_addrinfo info{};
    mbuf* m = rt_makeifannouncemsg(ri, ifp, RTM_IEEE80211, what, &info);
    if (!m)
        return nullptr;
    const int header = m->pkthdr.len;
    m_copyback(m, header, length, data);
    if (m->pkthdr.len != int(header + length) || header + length > UINT16_MAX) {
        m_freem(m);
        return nullptr;
    }
    const uint16_t total = m->pkthdr.len;
    m_copyback(m, 0, sizeof(total), &total);
    return m;
}

void rt_ieee80211msg(ifnet* ifp, int what, const void* data, size_t length)
{
    if (route_listening(&route_native, 0))
        announce(rt_ieee80211msg_build(&route_native, ifp, what, data, length), 0);
    rtsock_rt_ieee80211msg_50_hook.call(ifp, what, data, length);
}

static int address_command(int command)
{
    switch (command) {
    case RTM_ADD:
        return RTM_NEWADDR;
    case RTM_DELETE:
        return RTM_DELADDR;
    case RTM_CHANGE:
        return RTM_CHGADDR;
    default:
        return command;
    }
}

// The native messages about an address, and the 7.0 one.
static void rt_addrmsg0(int command, ifaddr* ifa, const sockaddr* source)
{
    const int family = ifa->ifa_addr->sa_family;
    if (route_listening(&route_native, family)) {
        rt_addrinfo info;
        rt_address_info(ifa, source, &info);
        ifa_msghdr ifam{};
        ifam.ifam_index = ifa->ifa_ifp->if_index;
        ifam.ifam_flags = ifa->ifa_flags;
        ifam.ifam_metric = ifa->ifa_metric;
        ifam.ifam_addrs = rt_addrs_of(&info);
        announce(rt_msg1(&route_native, command, &info, &ifam, sizeof(ifam), nullptr), family);
    }
    rtsock_newaddr_70_hook.call(command, ifa);
}

// The native message about a route.
static void route_message(int type, rtentry* rt, int error)
{
    const int family = rt_getkey(rt)->sa_family;
    if (!route_listening(&route_native, family))
        return;
    rt_addrinfo info;
    rt_msghdr rtm;
    rt_route_header(rt, error, &info, &rtm);
    announce(rt_msg1(&route_native, type, &info, &rtm, sizeof(rtm), nullptr), family);
}

static int checked_address_command(int command)
{
    command = address_command(command);
    if (command != RTM_NEWADDR && command != RTM_DELADDR && command != RTM_CHGADDR)
        panic("%s: called with wrong command %d", "rt_addrmsg", command);
    return command;
}

void rt_addrmsg(int command, ifaddr* ifa)
{
    command = checked_address_command(command);
    rt_addrmsg0(command, ifa, nullptr);
    rtsock_rt_addrmsg_50_hook.call(command, ifa);
}

void rt_addrmsg_src(int command, ifaddr* ifa, const sockaddr* source)
{
    command = checked_address_command(command);
    rt_addrmsg0(command, ifa, source);
    rtsock_rt_addrmsg_src_50_hook.call(command, ifa, source);
}

int rt_route_command(int command)
{
    switch (command) {
    case RTM_NEWADDR:
        return RTM_ADD;
    case RTM_DELADDR:
        return RTM_DELETE;
    default:
        return command;
    }
}

void rt_addrmsg_rt(int command, ifaddr* ifa, int error, rtentry* rt)
{
    // A new address comes before its route, a deleted one after.
    const int address = checked_address_command(command);
    if (address == RTM_NEWADDR)
        rt_addrmsg0(address, ifa, nullptr);
    if (rt)
        route_message(rt_route_command(command), rt, error);
    if (address == RTM_DELADDR)
        rt_addrmsg0(address, ifa, nullptr);
    rtsock_rt_addrmsg_rt_50_hook.call(address, ifa, error, rt);
}

void rt_newaddrmsg(int command, ifaddr* ifa, int error, rtentry* rt)
{
    rt_addrmsg_rt(command, ifa, error, rt);
}

void rt_newmsg(int type, rtentry* rt)
{
    route_message(type, rt, 0);
    if (rtsock_rt_missmsg_50_hook.is_set()) {
        rt_addrinfo info;
        rt_route_info(rt, &info);
        rtsock_rt_missmsg_50_hook.call(type, &info, rt->rt_flags, 0);
    }
}

bool icmp6_dynamic_rt_msg = false;

void rt_newmsg_dynamic(int type, rtentry* rt)
{
    if (icmp6_dynamic_rt_msg)
        rt_newmsg(type, rt);
}

void rt_clonedmsg(int type, const sockaddr* source, const sockaddr* destination, const uint8_t* lladdr,
                  const ifnet* ifp)
{
    const int family = destination->sa_family;
    if (!route_listening(&route_native, family))
        return;
    sockaddr_buffer link;
    const sockaddr_dl* sdl =
        sockaddr_dl_init(reinterpret_cast<sockaddr_dl*>(&link), sizeof(link), ifp->if_index, ifp->if_type,
                         nullptr, 0, lladdr, lladdr ? ifp->if_addrlen : 0);
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = destination;
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const sockaddr*>(sdl);
    info.rti_info[RTAX_AUTHOR] = source;
    rt_msghdr rtm{};
    rtm.rtm_index = ifp->if_index;
    rtm.rtm_flags = RTF_HOST | RTF_LLDATA | RTF_DONE | (type == RTM_ADD ? RTF_UP : 0);
    rtm.rtm_addrs = rt_addrs_of(&info);
    announce(rt_msg1(&route_native, type, &info, &rtm, sizeof(rtm), nullptr), family);
}
