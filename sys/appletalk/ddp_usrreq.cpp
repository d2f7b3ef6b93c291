// DDP sockets: control blocks and their ports, binding and connecting, finding the socket of a received
// datagram, the sockets' requests, and the AppleTalk domain with its start-up and its sysctl nodes.
#include "abi/errno.h"
#include "appletalk/at_var.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "net/net_stats.h"
#include "net/pktqueue.h"

// Backs AppleTalk datagram sockets with control blocks that hold each socket's own address, peer
// and cached route. A block is on ddpcb from attach to detach, and on one ddp_ports list from the
// moment it gets a port, which happens in bind, connect or a first addressed send. Sending goes
// through at_pcbconnect, when an address is given, to ddp_output. Incoming frames go from the
// Ethernet hook to the two packet queues, whose handlers end in ddp_search to find the receiving
// block. ddp_init creates the queues and installs the hooks, and the domain table ties it all to
// the socket layer.
constexpr int DDP_SENDSPACE = DDP_MAXSZ; // the type and the largest data
constexpr int DDP_RECVSPACE = 25 * (DDP_MAXSZ + 16);
constexpr size_t AT_PKTQ_MAXLEN = 256;
constexpr int ATALK_ROUTE_KEY_OFFSET_BITS = 32; // the network, past length, family, port and pad
constexpr int ATALK_ROUTE_MAX_KEY = sizeof(sockaddr_at);
// These two bound the at_addr inside a sockaddr_at, so the port before it and the range after it
// take no part in the comparison.
constexpr unsigned ATALK_COMPARE_OFFSET = offsetof(sockaddr_at, sat_addr);
constexpr unsigned ATALK_COMPARE_LENGTH = sizeof(at_addr);

int ddp_sendspace = DDP_SENDSPACE;
int ddp_recvspace = DDP_RECVSPACE;
constinit list<ddp_pcb, &ddp_pcb::list> ddpcb;
// By port 1-255, the blocks bound to it.
static list<ddp_pcb, &ddp_pcb::port_list> ddp_ports[DDP_NO_PORT];

// The port must be neither 0, which would index before the array, nor DDP_NO_PORT, which would
// index one past its end. Port 1 is element 0. at_pcbsetaddr and ddp_search rule both values out
// before they call this.
static list<ddp_pcb, &ddp_pcb::port_list>& port_of(uint8_t port) { return ddp_ports[port - 1]; }

static ddp_pcb* pcb_of(socket* so) { return static_cast<ddp_pcb*>(so->pcb); }

// The length must match exactly before the cast, since callers copy and read a whole sockaddr_at
// through the result. *out is set only on success.
static int sat_check(const sockaddr* sa, const sockaddr_at** out)
{
    if (sa->sa_family != AF_APPLETALK)
        return EAFNOSUPPORT;
    if (sa->sa_len != sizeof(sockaddr_at))
        return EINVAL;
    *out = reinterpret_cast<const sockaddr_at*>(sa);
    return 0;
}

// Binds the block to a local address and port; a null name asks for the default address and a
// dynamic port. A block is bound once, and a nonzero port in laddr marks it as bound. Nothing in
// the block changes until every check has passed, so a failed call leaves it unbound and off the
// port lists.
static int at_pcbsetaddr(ddp_pcb* pcb, const sockaddr* name, lwp* l)
{
    if (pcb->laddr.sat_port != ATADDR_ANYPORT)
        return EINVAL;
    sockaddr_at local = at_sockaddr(0, 0);
    if (name) {
        const sockaddr_at* sat;
        TRY(sat_check(name, &sat));
        local = *sat;
        // Only network 0 with node 0 together is a wildcard. Any other pair must equal an
        // interface's address exactly, so a given network with node 0 is not completed from the
        // interface.
        if (sat->sat_addr.s_net != ATADDR_ANYNET || sat->sat_addr.s_node != ATADDR_ANYNODE) {
            bool ours = false;
            for (const atalk_ifaddr* aa : at_ifaddr)
                if (aa->addr.sat_addr.s_net == sat->sat_addr.s_net &&
                    aa->addr.sat_addr.s_node == sat->sat_addr.s_node)
                    ours = true;
            if (!ours)
                return EADDRNOTAVAIL;
        }
        if (sat->sat_port != ATADDR_ANYPORT) {
            if (sat->sat_port == DDP_NO_PORT)
                return EINVAL;
            if (sat->sat_port < DDP_FIRST_DYNAMIC)
                TRY(kauth_authorize_network(l->cred, KAUTH_NETWORK_BIND, KAUTH_NETWORK_BIND_RESERVED_PORT,
                                            pcb->owner_socket, const_cast<sockaddr*>(name), nullptr));
        }
    }
    // The wildcard is replaced by a real address here, because ddp_search compares laddr with the
    // datagram's destination and has no wildcard case for the local side.
    if (local.sat_addr.s_net == ATADDR_ANYNET && local.sat_addr.s_node == ATADDR_ANYNODE) {
        const atalk_ifaddr* aa = at_ifaddr.first();
        if (!aa)
            return EADDRNOTAVAIL;
        local.sat_addr = aa->addr.sat_addr;
    }

    if (local.sat_port == ATADDR_ANYPORT) {
        // A dynamic port is taken only if no block holds it on any address, which is stricter than
        // for a port the caller names. The loop ends by stepping past DDP_LAST_DYNAMIC, so that
        // constant must stay below 255, the largest uint8_t.
        uint8_t port = DDP_FIRST_DYNAMIC;
        while (port <= DDP_LAST_DYNAMIC && !port_of(port).empty())
            port++;
        if (port > DDP_LAST_DYNAMIC)
            return EADDRNOTAVAIL;
        local.sat_port = port;
    } else {
        // A named port may be shared by sockets on different local addresses; only the same
        // network, node and port together is a duplicate.
        for (const ddp_pcb* other : port_of(local.sat_port))
            if (other->laddr.sat_addr.s_net == local.sat_addr.s_net &&
                other->laddr.sat_addr.s_node == local.sat_addr.s_node)
                return EADDRINUSE;
    }
    local.sat_range = {};
    pcb->laddr = local;
    port_of(local.sat_port).push_front(pcb);
    return 0;
}

// Whether an interface carries an AppleTalk address, with the network in its range when one is given.
static bool carries(const ifnet* ifp, const uint16_t* net)
{
    for (const atalk_ifaddr* aa : at_ifaddr)
        if (aa->ifaddr.ifa_ifp == ifp && (!net || at_net_in(*net, aa->first_net, aa->last_net)))
            return true;
    return false;
}

// Finds a route to the peer, binds the block if needed and then records the peer. It does not mark
// the socket connected: ddp_connect_wrapper does that, while ddp_send_wrapper uses the peer for
// one datagram and clears it again.
static int at_pcbconnect(ddp_pcb* pcb, const sockaddr_at* sat, lwp* l)
{
    uint16_t net = sat->sat_addr.s_net;
    // Network 0 with a node means the socket's own network, which is known only once the block is
    // bound.
    if (net == ATADDR_ANYNET && sat->sat_addr.s_node != ATADDR_ANYNODE) {
        if (pcb->laddr.sat_port == ATADDR_ANYPORT)
            return EADDRNOTAVAIL;
        net = pcb->laddr.sat_addr.s_net; // our own network
    }
    const sockaddr_at target = at_sockaddr(net, sat->sat_addr.s_node);

    rtentry* rt = rtcache_validate(&pcb->route);
    if (rt) {
        const auto* cached = reinterpret_cast<const sockaddr_at*>(rtcache_getdst(&pcb->route));
        // The cached route is kept only if it leads to this same network and node through an
        // interface whose range includes the network. With a range of 100 to 109, a peer on
        // network 105 can reuse it, but one on network 200 behind a router fails the test and is
        // looked up afresh on each call.
        if (!rt->rt_ifp || !carries(rt->rt_ifp, &net) || !cached || cached->sat_addr.s_net != net ||
            cached->sat_addr.s_node != sat->sat_addr.s_node) {
            rtcache_free(&pcb->route);
            rt = nullptr;
        }
    }
    if (!rt)
        rt = rtcache_lookup(&pcb->route, reinterpret_cast<const sockaddr*>(&target));
    if (!rt || !rt->rt_ifp || !carries(rt->rt_ifp, nullptr))
        return ENETUNREACH;
    // Bound first: a block that gets no port stays unconnected.
    if (pcb->laddr.sat_port == ATADDR_ANYPORT)
        TRY(at_pcbsetaddr(pcb, nullptr, l));
    // The address is stored as the caller gave it, so network 0 may remain here; ddp_output puts
    // in the local network when it builds the header.
    pcb->faddr = *sat;
    pcb->faddr.sat_range = {};
    return 0;
}

// Returns the first match on the port's list, the most recently bound, so even a broadcast reaches
// one socket. The sender is not considered: a connected socket also receives from others than its
// peer. aa must not be null.
ddp_pcb* ddp_search(const sockaddr_at* from, const sockaddr_at* to, const atalk_ifaddr* aa)
{
    (void)from;
    if (to->sat_port == ATADDR_ANYPORT || to->sat_port == DDP_NO_PORT)
        return nullptr;
    for (ddp_pcb* pcb : port_of(to->sat_port)) {
        const at_addr& local = pcb->laddr.sat_addr;
        if (local.s_net == to->sat_addr.s_net && local.s_node == to->sat_addr.s_node)
            return pcb;
        // For a block bound to network 103, node 7, on an interface with range 100 to 109, a
        // broadcast to network 103 or 0 matches here, if aa's own network is 103 too. One to
        // network 104 does not.
        if (to->sat_addr.s_node == ATADDR_BCAST && local.s_net == aa->addr.sat_addr.s_net &&
            (to->sat_addr.s_net == ATADDR_ANYNET || to->sat_addr.s_net == local.s_net))
            return pcb;
        // The first network of the range with node 0 is taken by a block on any network in the
        // range: 100 with node 0 finds the block on 103.
        if (to->sat_addr.s_net == aa->first_net && to->sat_addr.s_node == ATADDR_ANYNODE &&
            at_net_in(local.s_net, aa->first_net, aa->last_net))
            return pcb;
    }
    return nullptr;
}

// Releases the socket's control block.
static void ddp_detach(socket* so)
{
    ddp_pcb* pcb = pcb_of(so);
    if (!pcb)
        return;
    soisdisconnected(so);
    so->pcb = nullptr;
    // The block must leave both lists before it is freed, as the links are inside it. It is on a
    // port list only if it has a port.
    if (pcb->laddr.sat_port != ATADDR_ANYPORT)
        port_of(pcb->laddr.sat_port).remove(pcb);
    rtcache_free(&pcb->route);
    ddpcb.remove(pcb);
    kmem_free(pcb, sizeof *pcb);
}

static void ddp_detach_wrapper(socket* so) { ddp_detach(so); }

static int ddp_attach_wrapper(socket* so, int)
{
    sosetlock(so);
    if (pcb_of(so))
        return EISCONN;
    TRY(soreserve(so, ddp_sendspace, ddp_recvspace));
    // The socket lock is softnet_lock, under which nothing waits for memory.
    auto* pcb = static_cast<ddp_pcb*>(kmem_zalloc(sizeof(ddp_pcb), KM_NOSLEEP));
    if (!pcb)
        return ENOBUFS;
    pcb->laddr = pcb->faddr = at_sockaddr(0, 0);
    pcb->owner_socket = so;
    ddpcb.push_front(pcb);
    so->pcb = pcb;
    return 0;
}

// Whether the socket has a peer goes by its state, not by the peer's port: the peer may be port 0.
static int ddp_connect_wrapper(socket* so, const sockaddr* to, lwp* l)
{
    ddp_pcb* pcb = pcb_of(so);
    if (so->state & SS_ISCONNECTED)
        return EISCONN;
    const sockaddr_at* sat;
    TRY(sat_check(to, &sat));
    TRY(at_pcbconnect(pcb, sat, l));
    soisconnected(so);
    return 0;
}

static int ddp_bind_wrapper(socket* so, const sockaddr* name, lwp* l)
{
    return at_pcbsetaddr(pcb_of(so), name, l);
}

static int ddp_disconnect_wrapper(socket* so)
{
    ddp_pcb* pcb = pcb_of(so);
    // The peer may be node 0 (a network's routers), and even port 0.
    if (!(so->state & SS_ISCONNECTED))
        return ENOTCONN;
    // The local address and port stay, and so does the cached route, which a later connect to the
    // same peer may reuse.
    pcb->faddr.sat_addr = {};
    pcb->faddr.sat_port = ATADDR_ANYPORT;
    // Only the peer goes: the socket may send and receive as before, and be connected again.
    so->state &= ~SS_ISCONNECTED;
    return 0;
}

static int ddp_shutdown_wrapper(socket* so)
{
    socantsendmore(so);
    return 0;
}

static int ddp_abort_wrapper(socket* so)
{
    soisdisconnected(so);
    ddp_detach(so);
    return 0;
}

static int ddp_ioctl_wrapper(socket*, ioctl_word command, void* data, ifnet* ifp)
{
    return at_control(command, data, ifp);
}

static int ddp_sockaddr_wrapper(socket* so, sockaddr_buffer* name)
{
    memcpy(name, &pcb_of(so)->laddr, sizeof(sockaddr_at));
    return 0;
}

static int ddp_send_wrapper(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    // Owns the data until ddp_output takes it, so that each early return frees it. Control data is
    // accepted but discarded.
    mbuf_chain m(data);
    m_freem(control);
    ddp_pcb* pcb = pcb_of(so);
    const bool connected = so->state & SS_ISCONNECTED;
    if (!to) {
        if (!connected)
            return ENOTCONN;
        return ddp_output(m.release(), pcb);
    }
    if (connected)
        return EISCONN;
    const sockaddr_at* sat;
    TRY(sat_check(to, &sat));
    {
        spl_guard raised(IPL_NET);
        TRY(at_pcbconnect(pcb, sat, l));
    }
    const int error = ddp_output(m.release(), pcb);
    // The peer lasted for this datagram only. A port obtained on the way is kept, so later sends
    // come from the same one.
    pcb->faddr.sat_addr = {};
    pcb->faddr.sat_port = ATADDR_ANYPORT;
    return error;
}

// Called with softnet_lock held, as the interface goes.
static int ddp_stat_wrapper(socket*, struct stat*) { return 0; }

static int ddp_purgeif_wrapper(socket*, ifnet* ifp)
{
    at_purgeif(ifp);
    return 0;
}

const usrreqs ddp_usrreqs = {
    .attach = ddp_attach_wrapper,
    .detach = ddp_detach_wrapper,
    .connect = ddp_connect_wrapper,
    .bind = ddp_bind_wrapper,
    .disconnect = ddp_disconnect_wrapper,
    .shutdown = ddp_shutdown_wrapper,
    .abort = ddp_abort_wrapper,
    .ioctl = ddp_ioctl_wrapper,
    .stat = ddp_stat_wrapper,
    .sockaddr = ddp_sockaddr_wrapper,
    .send = ddp_send_wrapper,
    .purgeif = ddp_purgeif_wrapper,
};

// What Ethernet hands over, by the kind of frame.
static void atalk_ether_input(ifnet* ifp, mbuf* m, atalk_frame kind)
{
    if (kind == atalk_frame::aarp) {
        mutex_guard net(softnet_lock);
        aarpinput(ifp, m);
        return;
    }
    // The queue handler runs later and finds the interface by this index, dropping the datagram if
    // the interface has gone by then. When the queue is full the mbuf is still ours to free.
    m->pkthdr.rcvif = ifp->if_index;
    if (!pktq_enqueue(kind == atalk_frame::phase1 ? at_pktq1 : at_pktq2, m, 0)) {
        if_statinc(ifp, if_iqdrops);
        m_freem(m);
    }
}

static int atalk_ether_resolve(ifnet* ifp, mbuf* m, const sockaddr* dst, uint8_t* address)
{
    return aarpresolve(ifp, m, reinterpret_cast<const sockaddr_at*>(dst), address);
}

static bool atalk_ether_phase2(const sockaddr* dst, ifnet* ifp)
{
    const atalk_ifaddr* aa = at_ifawithnet(reinterpret_cast<const sockaddr_at*>(dst), ifp);
    return aa && aa->flags & AAF_PHASE2;
}

void ddp_init()
{
    // The counters and queues must exist before the hooks are set, since atalk_ether_input uses
    // the queues as soon as a frame arrives.
    ddpstat_percpu = netstat_alloc(DDP_NSTATS);
    at_ifaddr = {};
    at_pktq1 = pktq_create(AT_PKTQ_MAXLEN, atintr1, nullptr);
    at_pktq2 = pktq_create(AT_PKTQ_MAXLEN, atintr2, nullptr);
    // Datagrams to ourselves come back through the loopback interface with their long header.
    pktq_register_family(AF_APPLETALK, at_pktq2);
    ether_hook.atalk_input = atalk_ether_input;
    ether_hook.aarpresolve = atalk_ether_resolve;
    ether_hook.at_phase2 = atalk_ether_phase2;
}

// Declared ahead because the protocol table and the domain point at each other.
extern domain atalkdomain;

static const protosw atalksw[] = {
    {.type = SOCK_DGRAM,
     .domain = &atalkdomain,
     .protocol = 0,
     .flags = PRF_ATOMIC | PRF_ADDR | PRF_PURGEIF, // an interface that goes takes its addresses along
     .usrreqs = &ddp_usrreqs,
     .init = ddp_init},
};

constinit domain atalkdomain = {
    .family = AF_APPLETALK,
    .name = "appletalk",
    .protocols = atalksw,
    .protocols_end = atalksw + sizeof atalksw / sizeof atalksw[0],
    .rtattach = rt_inithead,
    .rtoffset = ATALK_ROUTE_KEY_OFFSET_BITS,
    .maxrtkey = ATALK_ROUTE_MAX_KEY,
    .compare_offset = ATALK_COMPARE_OFFSET,
    .compare_length = ATALK_COMPARE_LENGTH,
};

static int sysctl_net_atalk_ddp_stats(const sysctl_request& rq)
{
    return netstat_sysctl(ddpstat_percpu, DDP_NSTATS, rq);
}

SYSCTL_SETUP(sysctl_net_atalk_ddp_setup)
{
    const auto atalk = sysctl_dir(log, {CTL_NET}).node("atalk", nullptr, {.number = AF_APPLETALK});
    const auto ddp = atalk.node("ddp", "DDP related settings", {.number = ATALKCTL_DDP});
    ddp.computed("stats", "DDP statistics", sysctl_net_atalk_ddp_stats);
    // The switches of DDP input and output, so that a router can be told to stop forwarding.
    constexpr sysctl_options rw = {.flags = SYSCTL_F_READWRITE};
    // The DDP code reads these variables for each datagram, so a change applies from the next one.
    // With checksum at 0, output leaves the field 0, meaning none, and input skips the comparison.
    ddp.value("forward", "Forward datagrams not for this host", &ddp_forward, rw);
    ddp.value("firewall", "Forward only back out of the receiving interface", &ddp_firewall, rw);
    ddp.value("checksum", "Compute and check DDP checksums", &ddp_cksum, rw);
}
