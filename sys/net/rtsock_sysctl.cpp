// net.route: the table dumps and interface lists. Records are gathered into a kernel buffer under
// softnet_lock and copied out after it is released; a first pass measures what they need.
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/rtsock.h"

// Serves reads under net.route by walking routes, link-layer entries or interfaces and turning
// them into length-prefixed records. sysctl_rtable checks the path and calls gather, which picks
// the walk for w_op; the callbacks build the records, most of which go through rt_msg3. They all
// share one rt_walkarg, where w_needed counts the bytes the records want, stored or not, and
// w_error holds the failure that stops the work. The same walk therefore runs first without a
// buffer to measure, then with one to fill.
void rt_msg3(rt_walkarg* w, int type, const rt_addrinfo* info, const void* header, size_t header_size)
{
    // Room is 0 with no buffer and also once w_needed has reached w_given. With 300 bytes given
    // and 200 used, a 152-byte record takes w_needed to 352, so no later, smaller record can slip
    // in behind the gap.
    const size_t room = w->w_where && w->w_needed < w->w_given ? w->w_given - w->w_needed : 0;
    const int length = rt_msg2(w->w_instance, type, info, header, header_size,
                               room ? w->w_where + w->w_needed : nullptr, room, nullptr);
    if (length < 0) {
        w->w_error = EINVAL;
        return;
    }
    // Counted even when the record had no room; the caller learns the size it should have offered
    // from this sum.
    w->w_needed += length;
}

static int dump_route(rtentry* rt, void* argument)
{
    // Callback for rt_walktree: one RTM_GET record per route. For a flags dump all the bits in
    // w_arg must be set in the route, so an argument of 0 matches every route.
    auto* w = static_cast<rt_walkarg*>(argument);
    if (w->w_op == NET_RT_FLAGS && (rt->rt_flags & w->w_arg) != w->w_arg)
        return 0;
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = rt_getkey(rt);
    info.rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info.rti_info[RTAX_NETMASK] = rt_mask(rt);
    info.rti_info[RTAX_TAG] = rt->rt_tag;
    if (ifnet* ifp = rt->rt_ifp) {
        info.rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifp->if_sadl);
        if (rt->rt_ifa) {
            info.rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
            // On a point-to-point interface the broadcast slot carries the address of the far end.
            if (ifp->if_flags & IFF_POINTOPOINT)
                info.rti_info[RTAX_BRD] = rt->rt_ifa->ifa_dstaddr;
        }
    }
    rt_msghdr rtm{};
    rtm.rtm_flags = rt->rt_flags;
    rtm.rtm_use = rt->rt_use;
    rtm.rtm_rmx = rt->rt_rmx;
    rtm.rtm_index = rt->rt_ifp ? rt->rt_ifp->if_index : 0;
    // The address mask is derived from the filled slots of info, so it has to come after the last
    // of them is set.
    rtm.rtm_addrs = rt_addrs_of(&info);
    uint8_t raw[sizeof(rt_msghdr)];
    // The instance writes the header out as bytes in its own way, and the record is built from
    // raw, not from rtm.
    w->w_instance->header_out(&rtm, raw);
    rt_msg3(w, RTM_GET, &info, raw, sizeof(raw));
    return w->w_error;
}

int lltable_dump_entry(lltable* llt, llentry* lle, rt_walkarg* w, const sockaddr* l3addr)
{
    // Presents a neighbour as if it were a host route: the destination is its network address and
    // the gateway a link-layer address built on the stack.
    ifnet* ifp = llt->llt_ifp;
    sockaddr_dl gateway;
    // An entry that is not yet resolved has no usable link-layer address. It is still listed, with
    // a gateway that names the interface but has an address length of 0.
    const bool valid = lle->la_flags & LLE_VALID;
    // If the name and address do not fit the sockaddr, the entry is left out and 0 lets the walk
    // go on.
    if (!sockaddr_dl_init(&gateway, sizeof gateway, ifp->if_index, ifp->if_type, ifp->if_xname,
                          uint8_t(strnlen(ifp->if_xname, IFNAMSIZ)), valid ? lle->ll_addr : nullptr,
                          valid ? ifp->if_addrlen : 0))
        return 0;
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = l3addr;
    info.rti_info[RTAX_GATEWAY] = reinterpret_cast<const sockaddr*>(&gateway);
    info.rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifp->if_sadl);
    rt_msghdr rtm{};
    rtm.rtm_flags = RTF_UP | RTF_HOST | RTF_LLDATA | (lle->la_flags & LLE_STATIC ? RTF_STATIC : 0) |
                    (lle->la_flags & LLE_PUB ? RTF_PROXY : 0);
    rtm.rtm_index = ifp->if_index;
    rtm.rtm_rmx.rmx_expire = int64_t(lle->la_expire);
    rtm.rtm_addrs = rt_addrs_of(&info);
    uint8_t raw[sizeof(rt_msghdr)];
    w->w_instance->header_out(&rtm, raw);
    rt_msg3(w, RTM_GET, &info, raw, sizeof(raw));
    return w->w_error;
}

// The neighbours of the family's link-layer tables are what a flags dump asking for RTF_LLDATA gets; each
// table's family writes its entries.
static int dump_llentry(lltable* llt, llentry* lle, void* argument)
{
    return llt->llt_dump_entry(llt, lle, static_cast<rt_walkarg*>(argument));
}

static void dump_interface(rt_walkarg* w, ifnet* ifp, int family)
{
    // Writes one record for the interface and then one for each address. The older list formats
    // are left to hooks, with EINVAL as the result call_or is given to fall back on.
    rt_addrinfo info{};
    info.rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifp->if_sadl);
    switch (w->w_op) {
    case NET_RT_OOOIFLIST:
        w->w_error = rtsock_iflist_14_hook.call_or(EINVAL, ifp, w, &info);
        break;
    case NET_RT_OOIFLIST:
        w->w_error = rtsock_iflist_50_hook.call_or(EINVAL, ifp, w, &info);
        break;
    default: {
        if_msghdr ifm{};
        ifm.ifm_index = ifp->if_index;
        ifm.ifm_flags = ifp->if_flags;
        if_export_if_data(ifp, &ifm.ifm_data, false);
        ifm.ifm_addrs = rt_addrs_of(&info);
        rt_msg3(w, RTM_IFINFO, &info, &ifm, sizeof(ifm));
    }
    }
    // The family filter applies to addresses only; the interface record above is written even if
    // none of its addresses match.
    for (ifaddr* ifa : ifp->if_addrlist) {
        // Tested at the top so that it catches an error from the interface record as well as from
        // the previous address, including one followed by continue.
        if (w->w_error)
            return;
        if (family && ifa->ifa_addr->sa_family != family)
            continue;
        rt_addrinfo address{};
        address.rti_info[RTAX_IFA] = ifa->ifa_addr;
        address.rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
        address.rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        // NET_RT_OIFLIST shares the interface record of the default case above but not the address
        // record, so it comes through this hook together with the two older formats.
        if (w->w_op != NET_RT_IFLIST) {
            w->w_error = rtsock_iflist_70_hook.call_or(EINVAL, w, ifa, &address);
            continue;
        }
        ifa_msghdr ifam{};
        ifam.ifam_index = ifp->if_index;
        ifam.ifam_flags = ifa->ifa_flags;
        ifam.ifam_metric = ifa->ifa_metric;
        ifam.ifam_addrs = rt_addrs_of(&address);
        rt_msg3(w, RTM_NEWADDR, &address, &ifam, sizeof(ifam));
    }
}

static void dump_interfaces(rt_walkarg* w, int family)
{
    // The interface list is walked inside a read section, which must not sleep. Records go to the
    // kernel buffer here, never straight to user memory.
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist) {
        if (w->w_error)
            return;
        // An argument of 0 lists all the interfaces; another value selects the one with that
        // index.
        if (w->w_arg && w->w_arg != ifp->if_index)
            continue;
        if (if_is_deactivated(ifp))
            continue;
        dump_interface(w, ifp, family);
    }
}

static int gather(rt_walkarg* w, int family)
{
    mutex_guard held(*softnet_lock);
    // Starting again from zero is what lets sysctl_rtable call this repeatedly with the same
    // rt_walkarg.
    w->w_needed = 0;
    w->w_error = 0;
    switch (w->w_op) {
    case NET_RT_DUMP:
    case NET_RT_FLAGS:
        // An error already recorded in w_error is kept, as it is the more exact one; the walk's
        // own result is used only when nothing was recorded.
        if (int error = rt_walktree(family, dump_route, w); error && !w->w_error)
            w->w_error = error;
        // Neighbours are no routes of the tree; the tables give them.
        if (w->w_op == NET_RT_FLAGS && (w->w_arg & RTF_LLDATA) && !w->w_error)
            if (int error = lltable_walk(family, dump_llentry, w); error && !w->w_error)
                w->w_error = error;
        break;
    case NET_RT_OOOIFLIST:
    case NET_RT_OOIFLIST:
    case NET_RT_OIFLIST:
    case NET_RT_IFLIST:
        dump_interfaces(w, family);
        break;
    default:
        return EINVAL;
    }
    return w->w_error;
}

static int sysctl_rtable(const sysctl_request& rq)
{
    constexpr size_t SLACK = 4096; // for what appears between the size query and the real call
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.is_write())
        return EPERM;
    // The path below the node: protocol (0), family, what, argument.
    if (rq.namelen != 4 || rq.name[0] != 0 || rq.name[1] < 0 || rq.name[1] >= AF_MAX)
        return EINVAL;
    const auto* ri = static_cast<const route_instance*>(const_cast<const void*>(rq.node->sysctl_data));
    rt_walkarg w{.w_instance = ri,
                 .w_op = rq.name[2],
                 .w_arg = rq.name[3],
                 .w_where = nullptr,
                 .w_given = 0,
                 .w_needed = 0,
                 .w_error = 0};
    const int family = rq.name[1];

    sysctl_unlocked unlocked;
    // With w_where null nothing is stored, so this pass only leaves the size in w_needed.
    TRY(gather(&w, family));
    if (!rq.oldp) {
        *rq.oldlenp = w.w_needed + SLACK;
        return 0;
    }
    const size_t given = *rq.oldlenp;
    kmem_buffer buffer;
    // The table may grow beyond the slack before the second walk: while the caller's room would hold
    // what was missed, walk again with more, so that success always means the whole table.
    for (size_t room = min(given, w.w_needed + SLACK);; room = min(given, w.w_needed + SLACK)) {
        // Say the caller offers 100000 bytes and the first pass needed 20000: room is 24096. If
        // the table now needs 30000, the next turn allocates 34096. If the caller offered only
        // 10000, w_given equals given and the loop ends after one fill, since more room could not
        // be handed out anyway.
        buffer = kmem_buffer(room);
        w.w_where = reinterpret_cast<uint8_t*>(buffer.data());
        w.w_given = buffer.size();
        TRY(gather(&w, family));
        if (w.w_needed <= w.w_given || w.w_given == given)
            break;
    }
    // w_needed may exceed the buffer because it includes records that were not stored.
    const size_t written = min(w.w_needed, w.w_given);
    // A record that did not fit whole was not written: what lies in the buffer ends at the last that did.
    size_t whole = 0;
    // Each record starts with its own 16-bit length, so the scan hops from record to record. A
    // length of 0 ends it, as it would never move forward.
    while (whole + sizeof(uint16_t) <= written) {
        const auto* head = reinterpret_cast<const uint16_t*>(w.w_where + whole);
        if (whole + *head > written || *head == 0)
            break;
        whole += *head;
    }
    // What fits is copied out even when the call is about to fail with ENOMEM; the length reported
    // is then the size needed, not the size copied.
    TRY(sysctl_copyout(rq.l, w.w_where, rq.oldp, whole));
    *rq.oldlenp = w.w_needed > given ? w.w_needed : whole;
    return w.w_needed > given ? ENOMEM : 0;
}

void sysctl_net_route_setup(sysctllog** log, route_instance* ri, const char* name)
{
    // The instance is stored as the node's data, which is where sysctl_rtable picks it up again.
    // The node's number is the instance's family.
    sysctl_dir(log, {CTL_NET})
        .leaf(SYSCTL_TYPE_STRUCT, name, "Routing table information", ri, 0,
              {.number = ri->family, .flags = SYSCTL_F_READONLY, .handler = sysctl_rtable});
}

SYSCTL_SETUP(sysctl_route_setup) { sysctl_net_route_setup(log, &route_native, "route"); }
