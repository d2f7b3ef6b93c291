// The routing socket: control blocks, requests, replies and their delivery, for either family.
#include "net/rtsock.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"

// Parses requests written to a routing socket, runs them on the route table or the link-layer
// table, and hands the outcome to the listening sockets. route_instance_output() copies a request
// out of its mbuf, checks it, calls route_request() and delivers the reply at once. Messages given
// to route_enqueue() instead wait on a bounded queue until route_instance_intr() delivers them
// under softnet_lock. The route_instance holds what depends on the message layout (version,
// alignment, header conversion) beside the shared state: socket list, listener counts and queue.
// route_instance_init() must set up the lock and the soft interrupt before anything is queued.
static constexpr size_t ROUTE_SOCKET_SPACE = 8192;

// The filters: message types are bits of a word; the miss filter's addresses are of these lengths, each
// padded to the alignment.
static constexpr unsigned FILTER_TYPES = 32;
static constexpr size_t MISS_ADDRESS_SHORTEST = SOCKADDR_HEAD_SIZE, MISS_ADDRESS_LONGEST = 128,
                        MISS_ADDRESS_ALIGN = 4;

// The addresses are static because route_instance_attach() stores the pointer in the control
// block, where it outlives the call. A length of 2 covers just the length and family bytes.
static const sockaddr* instance_address(const route_instance* ri)
{
    static constexpr sockaddr native = {.sa_len = 2, .sa_family = AF_ROUTE, .sa_data = {}};
    static constexpr sockaddr old = {.sa_len = 2, .sa_family = AF_OROUTE, .sa_data = {}};
    return ri->family == AF_ROUTE ? &native : &old;
}

// The cast needs the rawcb to be the first member of route_cb; route_filter() relies on the same
// layout.
static route_cb* cb_of(const socket* so) { return reinterpret_cast<route_cb*>(sotorawcb(so)); }

// A socket with protocol 0 hears every family and counts in count_any alone, while an AF_INET
// socket raises both count_inet and count_any. Detach must pass the same family as attach did, or
// the counts drift from the socket list.
void rt_adjustcount(route_instance* ri, int family, int delta)
{
    switch (family) {
    case AF_INET:
        ri->count_inet += delta;
        break;
    case AF_INET6:
        ri->count_inet6 += delta;
        break;
    }
    ri->count_any += delta;
}

bool route_listening(const route_instance* ri, int family)
{
    // The count spares a walk of the list when nobody has a socket open.
    if (ri->count_any == 0)
        return false;
    // A match needs equal families, or 0 on either side: a socket of protocol 0 listens to
    // everything, and a message of family 0 concerns every socket.
    return ri->rt_rawcb.find([&](const rawcb* rp) {
        return rp->rcb_proto.sp_protocol == 0 || family == 0 || rp->rcb_proto.sp_protocol == family;
    }) != nullptr;
}

int rt_addrs_of(const rt_addrinfo* info)
{
    int addrs = 0;
    // Bit i stands for slot i, so addresses in slots 0 and 2 give 1 + 4 = 5. Readers of a message
    // use these bits to tell which addresses follow the header.
    for (int i = 0; i < RTAX_MAX; i++)
        if (info->rti_info[i])
            addrs |= 1 << i;
    return addrs;
}

// An empty address still takes one alignment unit: with an alignment of 8, lengths 0, 5 and 16
// take 8, 8 and 16 bytes. rt_msg2() writes and rt_xaddrs() reads with this same step, so a change
// here moves both.
static size_t padded(const route_instance* ri, size_t length)
{
    return length ? roundup(length, ri->align) : ri->align;
}

// Messages.

struct message_head {
    // These four bytes are read before the version is known, so they must lie in the same place in
    // every layout an instance handles.
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
};

// Works in two passes: without a buffer, or with one that is too small, it writes nothing to `out`
// and returns the length needed. The caller must compare the result with `room` to know whether
// the message was built. -1 means an unknown type or a message too long.
int rt_msg2(const route_instance* ri, int type, const rt_addrinfo* info, const void* header,
            size_t header_size, uint8_t* out, size_t room, int* addrs)
{
    const int header_length = ri->getlen(type);
    if (header_length < 0)
        return -1;
    size_t length = header_length;
    for (const sockaddr* sa : info->rti_info)
        if (sa)
            length += padded(ri, sa->sa_len);
    // The message length is a 16-bit field, and a larger value would be cut off in it.
    if (length > UINT16_MAX)
        return -1;
    if (addrs)
        *addrs = rt_addrs_of(info);
    if (!out || room < length)
        return length;

    // Clearing first keeps old memory contents out of the padding between addresses and out of any
    // part of the header that the caller's header does not fill.
    memset(out, 0, length);
    memcpy(out, header, min<size_t>(header_size, header_length));
    size_t at = header_length;
    for (const sockaddr* sa : info->rti_info)
        if (sa) {
            memcpy(out + at, sa, sa->sa_len);
            at += padded(ri, sa->sa_len);
        }
    // Written after the header copy, so whatever the caller had in these fields is replaced;
    // callers can leave them zero.
    auto* head = reinterpret_cast<message_head*>(out);
    head->msglen = length;
    head->version = ri->version;
    head->type = type;
    return length;
}

// Measures the message, builds it flat, then copies it into an mbuf chain. Null stands for an
// unknown type, an oversized message or lack of memory alike; nothing here waits.
mbuf* rt_msg1(const route_instance* ri, int type, const rt_addrinfo* info, const void* header,
              size_t header_size, int* addrs)
{
    const int length = rt_msg2(ri, type, info, header, header_size, nullptr, 0, addrs);
    if (length < 0)
        return nullptr;
    auto* flat = static_cast<uint8_t*>(kmem_alloc(length, KM_NOSLEEP));
    if (!flat)
        return nullptr;
    rt_msg2(ri, type, info, header, header_size, flat, length, nullptr);
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m) {
        // m_copyback() extends the chain from length 0, so afterwards the packet length shows how
        // much really fitted.
        m->len = m->pkthdr.len = 0;
        m_copyback(m, 0, length, flat);
        if (m->pkthdr.len != length) { // memory ran out on the way
            m_freem(m);
            m = nullptr;
        }
    }
    kmem_free(flat, length);
    return m;
}

mbuf* rt_makeifannouncemsg(const route_instance* ri, ifnet* ifp, int type, int what, const rt_addrinfo* info)
{
    if_announcemsghdr ifan{};
    ifan.ifan_index = ifp->if_index;
    // The limit leaves room for IFNAMSIZ characters and the terminator, or less when the field is
    // smaller.
    strlcpy(ifan.ifan_name, ifp->if_xname, min(sizeof(ifan.ifan_name), IFNAMSIZ + 1));
    ifan.ifan_what = what;
    return rt_msg1(ri, type, info, &ifan, sizeof(ifan), nullptr);
}

// The pointers are borrowed from the route, its interface and its address, so `info` is good only
// while the caller keeps the route referenced. A host route has no mask, and its slot stays null.
void rt_route_info(rtentry* rt, rt_addrinfo* info)
{
    *info = {};
    info->rti_info[RTAX_DST] = rt_getkey(rt);
    info->rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info->rti_info[RTAX_NETMASK] = rt_mask(rt);
    if (rt->rt_ifp)
        info->rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(rt->rt_ifp->if_sadl);
    if (rt->rt_ifa)
        info->rti_info[RTAX_IFA] = rt->rt_ifa->ifa_addr;
}

void rt_route_header(rtentry* rt, int error, rt_addrinfo* info, rt_msghdr* rtm)
{
    rt_route_info(rt, info);
    *rtm = {};
    rtm->rtm_index = rt->rt_ifp ? rt->rt_ifp->if_index : 0;
    // RTF_DONE marks success to the reader, so a message that carries an error goes without it.
    rtm->rtm_flags = rt->rt_flags | (error ? 0 : RTF_DONE);
    rtm->rtm_errno = error;
    rtm->rtm_use = rt->rt_use;
    rtm->rtm_rmx = rt->rt_rmx;
    rtm->rtm_addrs = rt_addrs_of(info);
}

// `source` may be null, which leaves the author slot absent from the message. The other pointers
// are borrowed from the interface address and its interface.
void rt_address_info(ifaddr* ifa, const sockaddr* source, rt_addrinfo* info)
{
    *info = {};
    info->rti_info[RTAX_IFA] = ifa->ifa_addr;
    info->rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifa->ifa_ifp->if_sadl);
    info->rti_info[RTAX_NETMASK] = ifa->ifa_netmask;
    info->rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
    info->rti_info[RTAX_AUTHOR] = source;
}

// Delivery.

// Whether a listener takes a message: 0 if it does.
int route_filter(mbuf* m, sockproto* proto, rawcb* rp)
{
    const auto* cb = reinterpret_cast<const route_cb*>(rp);
    const route_instance* ri = cb->rocb_instance;
    if (proto->sp_family != ri->family)
        return ENOPROTOOPT;
    message_head head;
    m_copydata(m, 0, sizeof(head), &head);
    // A filter word of 0 means no filter. Otherwise the type must have its bit set: a filter for
    // types 1 and 3 is 2 + 8 = 10 and turns type 2 away.
    if (cb->rocb_msgfilter) {
        if (head.type >= FILTER_TYPES)
            return EINVAL;
        if (!(cb->rocb_msgfilter & (uint32_t{1} << head.type)))
            return EEXIST;
    }
    if (cb->rocb_missfilter && head.type == RTM_MISS) {
        // The destination comes first after the header.
        const int header_length = ri->getlen(RTM_MISS);
        uint8_t first[SOCKADDR_HEAD_SIZE];
        // The length byte has to be inside the packet before it is read, and the whole address
        // before it is copied to the fixed buffer below.
        if (m->pkthdr.len < header_length + int(SOCKADDR_HEAD_SIZE))
            return EINVAL;
        m_copydata(m, header_length, sizeof(first), first);
        const size_t length = first[0];
        if (length < MISS_ADDRESS_SHORTEST || length > MISS_ADDRESS_LONGEST ||
            header_length + length > size_t(m->pkthdr.len))
            return EINVAL;
        uint8_t destination[MISS_ADDRESS_LONGEST];
        m_copydata(m, header_length, length, destination);
        for (size_t at = 0; at < cb->rocb_missfilterlen;) {
            const uint8_t* wanted = cb->rocb_missfilter + at;
            // The wanted entry's own length is compared first, so memcmp() stays within that
            // entry. The walk needs no further checks because route_ctloutput() accepted the list
            // only when its padded entries filled it exactly.
            if (wanted[0] == length && memcmp(wanted, destination, length) == 0)
                return 0;
            at += roundup<size_t>(wanted[0], MISS_ADDRESS_ALIGN);
        }
        return EEXIST;
    }
    return 0;
}

// Hands a copy to each listener for the family, the sender only if it asked for its own messages.
static void route_deliver(route_instance* ri, mbuf* m, int family, socket* sender)
{
    sockproto proto = {.sp_family = uint16_t(ri->family), .sp_protocol = uint16_t(family)};
    raw_input(m, &proto, instance_address(ri), &ri->rt_rawcb, sender);
}

void route_enqueue(route_instance* ri, mbuf* m, int family)
{
    // The family travels in the packet's context pointer, as a number and not an address;
    // route_instance_intr() takes it out and clears the field before delivery.
    m->pkthdr.context = reinterpret_cast<void*>(uintptr_t(family));
    bool schedule = false, dropped = false;
    {
        mutex_guard held(ri->queue_lock);
        if (ri->queue_length >= ri->queue_limit) {
            ri->queue_drops++;
            dropped = true;
        } else {
            // The link has to be cleared because a null nextpkt is what ends the queue.
            m->nextpkt = nullptr;
            (ri->queue_tail ? ri->queue_tail->nextpkt : ri->queue_head) = m;
            ri->queue_tail = m;
            // Only the step from 0 to 1 schedules the soft interrupt. For later messages it is
            // already pending or still draining, and its loop ends only when it finds the queue
            // empty under the same lock.
            schedule = ri->queue_length++ == 0;
        }
    }
    // The packet is the queue's from the call on, so a full queue frees it here and the caller
    // must not touch it again.
    if (dropped) {
        printf("%s: queue full, dropped message\n", ri->name);
        m_freem(m);
    }
    if (schedule)
        softint_schedule(ri->softint);
}

void route_instance_intr(route_instance* ri)
{
    mutex_enter(softnet_lock);
    for (;;) {
        mbuf* m;
        {
            // queue_lock covers just the unlinking, so messages can be queued while an earlier one
            // is being delivered. Leaving the loop from this block releases the guard too.
            mutex_guard held(ri->queue_lock);
            m = ri->queue_head;
            if (!m)
                break;
            ri->queue_head = m->nextpkt;
            // A tail left pointing at the removed packet would make the next route_enqueue()
            // append to it and lose the message from the queue.
            if (!ri->queue_head)
                ri->queue_tail = nullptr;
            ri->queue_length--;
        }
        m->nextpkt = nullptr;
        const int family = int(reinterpret_cast<uintptr_t>(m->pkthdr.context));
        m->pkthdr.context = nullptr;
        route_deliver(ri, m, family, nullptr);
    }
    mutex_exit(softnet_lock);
}

void route_instance_init(route_instance* ri, void (*intr)(void*))
{
    mutex_init(&ri->queue_lock, MUTEX_DEFAULT, IPL_NET);
    ri->queue_limit = ROUTE_QUEUE_LIMIT;
    // The handler is given a null argument, so each instance needs an `intr` of its own that knows
    // which instance to drain.
    ri->softint = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, intr, nullptr);
    if (!ri->softint)
        panic("%s: no soft interrupt for the routing socket", ri->name);
}

void rt_pr_init(route_instance* ri)
{
    // The list and the counts are emptied together, since route_listening() trusts a count_any of
    // 0 without looking at the list.
    ri->rt_rawcb = {};
    ri->count_any = ri->count_inet = ri->count_inet6 = 0;
}

// Sockets.

int route_instance_attach(route_instance* ri, socket* so, int protocol)
{
    sosetlock(so);
    if (protocol < 0 || protocol >= AF_MAX)
        return EPROTONOSUPPORT;
    // The socket holds softnet_lock, under which nothing waits.
    auto* cb = static_cast<route_cb*>(kmem_zalloc(sizeof(route_cb), KM_NOSLEEP));
    if (!cb)
        return ENOBUFS;
    // The control block is in place before raw_attach() runs, and a failure takes it off the
    // socket again before freeing it, so no dangling pointer stays behind.
    so->pcb = cb;
    if (const int error = raw_attach(so, protocol, &ri->rt_rawcb, ROUTE_SOCKET_SPACE)) {
        so->pcb = nullptr;
        kmem_free(cb, sizeof(*cb));
        return error;
    }
    cb->rocb_instance = ri;
    cb->rocb_rcb.rcb_filter = ri->filter;
    cb->rocb_rcb.rcb_laddr = cb->rocb_rcb.rcb_faddr = instance_address(ri);
    // Counted once nothing can fail any more, so that the decrement in route_instance_detach()
    // always has an increment to match.
    rt_adjustcount(ri, protocol, 1);
    so->options |= SO_USELOOPBACK;
    soisconnected(so);
    return 0;
}

void route_instance_detach(route_instance* ri, socket* so)
{
    route_cb* cb = cb_of(so);
    if (!cb)
        return;
    // The protocol is read from the control block, so the count must go down before the block is
    // freed.
    rt_adjustcount(ri, cb->rocb_rcb.rcb_proto.sp_protocol, -1);
    if (cb->rocb_missfilter)
        kmem_free(cb->rocb_missfilter, cb->rocb_missfilterlen);
    raw_detach(so, &ri->rt_rawcb);
    kmem_free(cb, sizeof(*cb));
}

int route_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    if (option->level != AF_ROUTE)
        return ENOPROTOOPT;
    route_cb* cb = cb_of(so);
    if (op == PRCO_GETOPT)
        return option->name == RO_MSGFILTER ? ENOTSUP : ENOPROTOOPT;

    switch (option->name) {
    case RO_MSGFILTER: {
        const auto* types = static_cast<const uint8_t*>(option->data);
        // The word is gathered in a local, so a type out of range leaves the old filter as it was.
        // An empty option gives 0, which takes the filter off.
        uint32_t filter = 0;
        for (size_t i = 0; i < option->size; i++) {
            if (types[i] >= FILTER_TYPES)
                return ERANGE;
            filter |= uint32_t{1} << types[i];
        }
        cb->rocb_msgfilter = filter;
        return 0;
    }
    case RO_MISSFILTER: {
        const auto* list = static_cast<const uint8_t*>(option->data);
        size_t at = 0;
        int count = 0;
        // Checks the whole list before anything is stored. Entries start on multiples of 4, so a
        // 17-byte address takes 20 bytes.
        while (at < option->size) {
            const size_t length = list[at];
            if (length < MISS_ADDRESS_SHORTEST || length > MISS_ADDRESS_LONGEST)
                return EINVAL;
            if (++count > RO_FILTSA_MAX)
                return ENOBUFS;
            at += roundup<size_t>(length, MISS_ADDRESS_ALIGN);
        }
        // The last entry must include its padding: a lone 17-byte address in a 17-byte option
        // steps to 20 and is refused. route_filter() depends on this when it walks the list.
        if (at != option->size)
            return EINVAL;
        // The copy is made before the old list goes, so a lack of memory keeps the old filter. An
        // empty option stores null, which means no miss filter.
        uint8_t* copy = nullptr;
        if (option->size) {
            copy = static_cast<uint8_t*>(kmem_alloc(option->size, KM_NOSLEEP));
            if (!copy)
                return ENOBUFS;
            memcpy(copy, list, option->size);
        }
        if (cb->rocb_missfilter)
            kmem_free(cb->rocb_missfilter, cb->rocb_missfilterlen);
        cb->rocb_missfilter = copy;
        cb->rocb_missfilterlen = option->size;
        return 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

// Requests.

// Takes the addresses of a request apart. A get may name the interface bits without addresses behind them.
static int rt_xaddrs(const route_instance* ri, int type, const uint8_t* at, const uint8_t* end, int addrs,
                     rt_addrinfo* info)
{
    for (int i = 0; i < RTAX_MAX; i++) {
        if (!(addrs & (1 << i)))
            continue;
        const bool optional = type == RTM_GET && (i == RTAX_IFP || i == RTAX_IFA);
        // Padding may carry `at` beyond `end` after a final address sent without it; that is
        // harmless unless another address bit is set, and then it is caught here.
        if (at >= end) {
            if (optional)
                break;
            return EINVAL;
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(at);
        // The address must lie wholly within the request, since `info` keeps pointers into the
        // buffer and later code reads up to sa_len bytes.
        if (sa->sa_len > end - at) {
            if (optional)
                break;
            return EINVAL;
        }
        // The family of every address but a mask is read: it must be there. A mask is padded out below.
        if (sa->sa_len && sa->sa_len < SOCKADDR_HEAD_SIZE && i != RTAX_NETMASK && i != RTAX_GENMASK)
            return EINVAL;
        // An empty mask is the mask of no bits (a default route's), which is padded out below; any other
        // empty address is absent.
        static constexpr sockaddr no_bits = {.sa_len = 0, .sa_family = AF_UNSPEC, .sa_data = {}};
        info->rti_info[i] = sa->sa_len ? sa : i == RTAX_NETMASK ? &no_bits : nullptr;
        info->rti_addrs |= 1 << i;
        at += padded(ri, sa->sa_len);
    }
    return 0;
}

// Fills a reply about a route: its addresses, and the interface's if they were asked for.
static void route_output_report(rtentry* rt, rt_addrinfo* info, rt_msghdr* rtm)
{
    // The request's address bits say what was asked for; they are saved because the reply's own
    // bits replace them at the end.
    const int asked = rtm->rtm_addrs;
    *info = {};
    info->rti_info[RTAX_DST] = rt_getkey(rt);
    info->rti_info[RTAX_GATEWAY] = rt->rt_gateway;
    info->rti_info[RTAX_NETMASK] = rt_mask(rt);
    info->rti_info[RTAX_TAG] = rt->rt_tag;
    if (asked & (RTA_IFP | RTA_IFA) && rt->rt_ifp) {
        ifnet* ifp = rt->rt_ifp;
        info->rti_info[RTAX_IFP] = reinterpret_cast<const sockaddr*>(ifp->if_sadl);
        if (ifaddr* ifa = rt->rt_ifa) {
            info->rti_info[RTAX_IFA] = ifa->ifa_addr;
            if (ifp->if_flags & IFF_POINTOPOINT)
                info->rti_info[RTAX_BRD] = ifa->ifa_dstaddr;
        }
        rtm->rtm_index = ifp->if_index;
    }
    rtm->rtm_flags = rt->rt_flags;
    rtm->rtm_use = rt->rt_use;
    rtm->rtm_rmx = rt->rt_rmx;
    rtm->rtm_addrs = rt_addrs_of(info);
}

// The internet and AppleTalk output paths copy a route's gateway whole: one that ends before its address
// would hand them the bytes after it.
static bool gateway_cut_short(const sockaddr* gateway)
{
    if (!gateway || (gateway->sa_family != AF_INET && gateway->sa_family != AF_INET6 &&
                     gateway->sa_family != AF_APPLETALK))
        return false;
    return gateway->sa_len < sockaddr_getsize_by_family(gateway->sa_family);
}

static int route_authorize(rt_msghdr* rtm)
{
    return kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_ROUTE, KAUTH_NETWORK_NO_REQUEST, rtm)
               ? EACCES
               : 0;
}

static const sockaddr_dl* link_gateway(const rt_addrinfo* info)
{
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    // The length check covers the fixed part of sockaddr_dl, so callers may read the index and the
    // length fields, but not yet the bytes of sdl_data.
    if (!gateway || gateway->sa_family != AF_LINK || gateway->sa_len < offsetof(sockaddr_dl, sdl_data))
        return nullptr;
    return reinterpret_cast<const sockaddr_dl*>(gateway);
}

// The index of the interface that the route to the request's destination leaves by, or 0.
static unsigned route_get_sdl_index(const rt_addrinfo* info)
{
    rtentry* rt = nullptr;
    if (rtrequest1(RTM_GET, const_cast<rt_addrinfo*>(info), &rt) != 0)
        return 0;
    // The index is copied out while the reference is still held, since the interface is reached
    // through the route.
    const unsigned index = rt->rt_ifp ? rt->rt_ifp->if_index : 0;
    rt_unref(rt);
    return index;
}

// An added route whose gateway names a neighbour's link-level address is the link-layer table's. False when
// the request is one for the routing table after all.
static bool link_layer_request(rt_msghdr* rtm, rt_addrinfo* info, int* error)
{
    const sockaddr_dl* sdl = link_gateway(info);
    // A link-level gateway with no name, address or selector names at most an interface, so the
    // request is for an ordinary route.
    if (!sdl || !(sdl->sdl_nlen || sdl->sdl_alen || sdl->sdl_slen))
        return false;
    // With an interface index given, the link-layer table can act on the request as it stands.
    if (sdl->sdl_index) {
        *error = lla_rt_output(rtm, info);
        return true;
    }
    const unsigned index = route_get_sdl_index(info);
    // No route leads to the destination, so no interface can be named and the request goes on to
    // the routing table.
    if (!index)
        return false;
    sockaddr_buffer gateway;
    // The index is filled into a copy, because the gateway in `info` points into the request,
    // which is const here and is used again for the reply.
    sockaddr_copy(&gateway.head, sizeof(gateway), info->rti_info[RTAX_GATEWAY]);
    reinterpret_cast<sockaddr_dl*>(&gateway)->sdl_index = index;
    rt_addrinfo named = *info;
    named.rti_info[RTAX_GATEWAY] = &gateway.head;
    *error = lla_rt_output(rtm, &named);
    return true;
}

// Carries out one request on the table. `rt` receives the route to report on, if any.
static int route_request(rt_msghdr* rtm, rt_addrinfo* info, rtentry** rt, bool* report)
{
    switch (rtm->rtm_type) {
    case RTM_DELETE:
        if (link_gateway(info) && rtm->rtm_flags & RTF_LLDATA)
            return lla_rt_output(rtm, info);
        TRY(rtrequest1(RTM_DELETE, info, rt));
        *report = true;
        return 0;
    case RTM_ADD: {
        if (!info->rti_info[RTAX_GATEWAY])
            return EINVAL;
        if (int error; link_layer_request(rtm, info, &error))
            return error;
        rtentry* added = nullptr;
        TRY(rtrequest1(RTM_ADD, info, &added));
        // The metrics go in through the reference that rtrequest1() returned, which is dropped
        // just after; the reply to an add echoes the request, so no route is reported.
        rt_setmetrics(rtm->rtm_inits, rtm->rtm_rmx, added);
        rtm->rtm_index = added->rt_ifp ? added->rt_ifp->if_index : 0;
        rt_unref(added);
        return 0;
    }
    case RTM_GET:
    case RTM_CHANGE:
    case RTM_LOCK: {
        // The route comes back referenced through `rt`, and route_instance_output() drops that
        // reference on every way out, including the errors below.
        TRY(rtrequest1(RTM_GET, info, rt));
        if (rtm->rtm_type == RTM_GET) {
            *report = true;
            return 0;
        }
        if (sockaddr_cmp(info->rti_info[RTAX_DST], rt_getkey(*rt)) != 0)
            return ESRCH;
        // A route with a mask must be changed by naming that mask; leaving it out is an error and
        // not taken as a match.
        if (!info->rti_info[RTAX_NETMASK] && rt_mask(*rt))
            return ETOOMANYREFS;
        if (rtm->rtm_type == RTM_CHANGE)
            return rt_update(*rt, info, rtm);
        // Bits in `inits` are taken from the request and the rest stay: old locks 011, inits 110
        // and requested 100 give 001 | 100 = 101.
        const uint64_t inits = rtm->rtm_inits;
        (*rt)->rt_rmx.rmx_locks = ((*rt)->rt_rmx.rmx_locks & ~inits) | (rtm->rtm_rmx.rmx_locks & inits);
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

// Owns `m` and frees it on every path. Errors before the request is copied just return; after that
// a reply goes out as well, so listeners see failures too, and the same error is returned to the
// writer.
int route_instance_output(route_instance* ri, mbuf* m, socket* so)
{
    if (!m)
        return ENOBUFS;
    if (!(m->flags & MF_PKTHDR))
        panic("%s", __func__);
    if (m->pkthdr.len < int(sizeof(message_head))) {
        m_freem(m);
        return EINVAL;
    }
    // m_pullup() frees the chain when it fails, so there is nothing left to free here.
    if (m->len < int(sizeof(message_head)) && !(m = m_pullup(m, sizeof(message_head))))
        return ENOBUFS;
    const int header_length = ri->getlen(RTM_GET);
    const int length = m->pkthdr.len;
    message_head head;
    m_copydata(m, 0, sizeof(head), &head);
    // The length in the message must equal the packet's exactly, which refuses both truncated
    // requests and trailing bytes.
    if (length < header_length || length != head.msglen) {
        m_freem(m);
        return EINVAL;
    }
    auto* request = static_cast<uint8_t*>(kmem_alloc(length, KM_NOSLEEP));
    if (!request) {
        m_freem(m);
        return ENOBUFS;
    }
    // From here the request is one flat block, which lets `info` point at addresses inside it.
    m_copydata(m, 0, length, request);
    m_freem(m);

    rt_msghdr rtm;
    ri->header_in(request, &rtm);
    // The process id is the kernel's own knowledge and replaces whatever the writer put there.
    rtm.rtm_pid = curproc()->pid;
    rt_addrinfo info{};
    rtentry* rt = nullptr;
    bool report = false;
    sockaddr_buffer padded_mask;
    int error = 0;

    // The checks form one chain: the first to fail sets `error` and skips the rest, and control
    // still reaches the reply below.
    if (head.version != ri->version) {
        error = EPROTONOSUPPORT;
    } else if ((error = rt_xaddrs(ri, rtm.rtm_type, request + header_length, request + length, rtm.rtm_addrs,
                                  &info)) != 0) {
    } else if (const sockaddr* destination = info.rti_info[RTAX_DST];
               !destination || destination->sa_family >= AF_MAX ||
               (info.rti_info[RTAX_GATEWAY] && info.rti_info[RTAX_GATEWAY]->sa_family >= AF_MAX) ||
               gateway_cut_short(info.rti_info[RTAX_GATEWAY])) {
        error = EINVAL;
    } else if ((error = route_authorize(&rtm)) != 0) {
    } else {
        info.rti_flags = rtm.rtm_flags;
        const sockaddr* mask = info.rti_info[RTAX_NETMASK];
        const socklen_t size = sockaddr_getsize_by_family(destination->sa_family);
        // Masks may arrive with trailing zero bytes trimmed. An IPv4 mask of length 5 gets its 5
        // bytes copied, 11 zeros after them and a length of 16. The buffer is declared outside the
        // chain because the reply still points at it.
        if (mask && mask->sa_len < size && size <= sizeof(padded_mask)) {
            memset(&padded_mask, 0, sizeof(padded_mask));
            memcpy(&padded_mask, mask, mask->sa_len);
            padded_mask.head.sa_len = size;
            info.rti_info[RTAX_NETMASK] = &padded_mask.head;
        }
        error = route_request(&rtm, &info, &rt, &report);
    }

    // The reply: the request, marked done or carrying the error, or the report on the route.
    rt_msghdr reply = rtm;
    rt_addrinfo reply_info = info;
    if (error) {
        reply.rtm_errno = error;
    } else {
        reply.rtm_flags |= RTF_DONE;
        if (report && rt) {
            route_output_report(rt, &reply_info, &reply);
            // Set again because route_output_report() overwrote the flags with the route's.
            reply.rtm_flags |= RTF_DONE;
        }
    }
    // Worked out now, while the destination it reads is still in memory.
    const int family = info.rti_info[RTAX_DST] ? info.rti_info[RTAX_DST]->sa_family : 0;
    uint8_t raw[sizeof(rt_msghdr)];
    mbuf* out;
    if (head.version != ri->version || ri->getlen(rtm.rtm_type) != header_length) {
        // A request in a layout we do not read, or of a type whose messages have another layout, goes back
        // as it came, with the error in it: cut to that type's layout, it would lose its error and reach
        // the listeners as the kernel's own message.
        ri->header_out(&reply, raw);
        // Just the header is replaced; the addresses behind it go back byte for byte.
        memcpy(request, raw, header_length);
        out = m_gethdr(MB_DONTWAIT, MBT_DATA);
        if (out) {
            out->len = out->pkthdr.len = 0;
            m_copyback(out, 0, length, request);
            if (out->pkthdr.len != length) {
                m_freem(out);
                out = nullptr;
            }
        }
    } else {
        // Recounted from the addresses really present: a get may have set interface bits with
        // nothing behind them, and a reader would look for addresses that are not there.
        reply.rtm_addrs = rt_addrs_of(&reply_info);
        ri->header_out(&reply, raw);
        out = rt_msg1(ri, rtm.rtm_type, &reply_info, raw, header_length, nullptr);
    }
    // Without memory for the reply the writer gets ENOBUFS, though a change already made to the
    // table stands. An earlier error takes precedence.
    if (!out && !error)
        error = ENOBUFS;
    // The route and the request are let go only now, since the reply was built from addresses that
    // belong to them.
    if (rt)
        rt_unref(rt);
    kmem_free(request, length);
    if (out)
        route_deliver(ri, out, family, so);
    return error;
}
