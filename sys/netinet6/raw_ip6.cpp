// Raw IPv6 sockets (RFC 3542 section 3): input to every socket of the next-header value, output behind a
// header the kernel writes with an optional checksum, and the sockets' requests. What no socket takes is
// answered as a next header nobody handles, unless it says that nothing follows.
#include "netinet6/raw_ip6.h"

#include "abi/icmp6.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

// Input walks raw6cbtable, puts a test to each control block and queues the packet on the sockets
// that pass, while error notices search the same table by address. Attach enters a block there and
// records the next-header value and checksum offset that input tests and output writes from. Bind
// and connect fill in its local and foreign addresses, which narrow input and steer the source
// choice on output. Send settles the destination, then output builds header and checksum and
// passes the chain on. rip6_init must run before any of this, since it sets up the table and the
// counters.
int rip6_sendspace = 8192;
int rip6_recvspace = 16384;

constinit inpcb_table raw6cbtable{};
static percpu* rip6stat_percpu;

static void rip6_statinc(int counter) { netstat_inc(rip6stat_percpu, counter); }
static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }
static bool same(const in6_addr& a, const in6_addr& b) { return IN6_ARE_ADDR_EQUAL(a, b); }

// Raises the level on construction and restores the saved one at scope exit, so a TRY that returns
// from inside the block still lowers it.
struct softnet_level {
    int saved = splsoftnet();
    ~softnet_level() { splx(saved); }
};

// Input.

bool rip6_deliver(mbuf* m, const sockaddr_in6* source, int offset, bool (*accept)(inpcb*, void*),
                  void* argument)
{
    // One step behind: a socket gets a copy once another wants the packet too, the last the packet itself.
    inpcb* last = nullptr;
    // With sockets A, B and C accepting, A gets a copy when B is found, B gets one when C is
    // found, and C gets the original after the loop: three receivers, two copies.
    for (inpcb* inp : raw6cbtable.inpt_queue) {
        if (!accept(inp, argument))
            continue;
        // If no copy can be had without waiting, this socket misses the packet and the walk goes
        // on for the others.
        if (last)
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT))
                rip6_sbappendaddr(last, source, offset, copy);
        last = inp;
    }
    // False leaves the packet with the caller, who must still free or answer it; true means it has
    // been consumed.
    if (!last)
        return false;
    // The original is handed over only after the walk, because delivery trims its headers and may
    // free it, while accept may still read them.
    rip6_sbappendaddr(last, source, offset, m);
    return true;
}

// A next header of zero, an unspecified local address and an unspecified foreign address each act
// as a wildcard. A socket for protocol 89 that is bound but not connected takes protocol 89
// packets sent to its address from any source.
bool rip6_matches(const inpcb* inp, const ip6_hdr* header, int protocol)
{
    return inp->inp_af == AF_INET6 && (inp->in6p_ip6.ip6_nxt == 0 || inp->in6p_ip6.ip6_nxt == protocol) &&
           (IN6_IS_ADDR_UNSPECIFIED(in6p_laddr(inp)) || same(in6p_laddr(inp), header->ip6_dst)) &&
           (IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp)) || same(in6p_faddr(inp), header->ip6_src));
}

// Takes over the packet whatever the outcome. header_length counts everything before the payload,
// extension headers included, so the reader sees the payload alone.
void rip6_sbappendaddr(inpcb* inp, const sockaddr_in6* source, int header_length, mbuf* m)
{
    socket* so = inp->inp_socket;
    mbuf* control = nullptr;
    // The control data is gathered before the trim below, since it is read from the IPv6 header
    // that the trim removes.
    if (inp->inp_flags & IN6P_CONTROLOPTS)
        ip6_savecontrol(inp, &control, m->data_as<ip6_hdr>(), m);
    m_adj(m, header_length);
    // On failure both chains are still owned here, so both are freed before the overflow is
    // counted and reported.
    if (!sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(source), m, control)) {
        m_freem(m);
        m_freem(control);
        rip6_statinc(RIP6_STAT_FULLSOCK);
        soroverflow(so);
        return;
    }
    sorwakeup(so);
}

// Whether the socket's checksum over the payload holds; those of the wrong length fail.
static bool checksum_holds(const inpcb* inp, mbuf* m, int offset, int protocol)
{
    const int length = m->pkthdr.len;
    const int at = inp->in6p_cksum;
    // The two-byte field must lie wholly inside the payload. With length 60 and offset 40 the last
    // valid position is 18; 19 would reach one byte past the end.
    if (offset + 2 > length || at > length - offset - 2)
        return false;
    return in6_cksum(m, uint8_t(protocol), uint32_t(offset), uint32_t(length - offset)) == 0;
}

// Takes the packet from the caller by clearing *mp, and returns IPPROTO_DONE on every path, so no
// further header is processed.
int rip6_input(mbuf** mp, int* offp, int protocol)
{
    mbuf* m = *mp;
    *mp = nullptr;
    const int offset = *offp;
    rip6_statinc(RIP6_STAT_IPACKETS);
    const ip6_hdr* header = m->data_as<ip6_hdr>();
    sockaddr_in6 source = in6_any;
    source.sin6_addr = header->ip6_src;
    // Readers get the source with its zone in the scope id and not embedded in the address; a
    // packet whose zone cannot be recovered is dropped.
    if (sa6_recoverscope(&source) != 0) {
        m_freem(m);
        return IPPROTO_DONE;
    }

    struct wanted {
        mbuf* m;
        const ip6_hdr* header;
        int offset, protocol;
    } context{m, header, offset, protocol};
    const auto accept = [](inpcb* inp, void* argument) {
        const auto* c = static_cast<const wanted*>(argument);
        if (!rip6_matches(inp, c->header, c->protocol))
            return false;
        // An offset of -1 means the socket asked for no checksum test.
        if (inp->in6p_cksum == -1)
            return true;
        // Counted per socket, not per packet: two sockets that each want a checksum add two, and
        // one may refuse the packet while another takes it.
        rip6_statinc(RIP6_STAT_ISUM);
        if (checksum_holds(inp, c->m, c->offset, c->protocol))
            return true;
        rip6_statinc(RIP6_STAT_BADSUM);
        return false;
    };
    if (rip6_deliver(m, &source, offset, accept, &context))
        return IPPROTO_DONE;

    rip6_statinc(RIP6_STAT_NOSOCK);
    if (m->flags & MF_MCAST)
        rip6_statinc(RIP6_STAT_NOSOCKMCAST);
    if (protocol == IPPROTO_NONE)
        m_freem(m);
    else {
        psref ref;
        // The interface may have gone since the packet arrived, in which case only its own counter
        // is skipped. The psref keeps it in place until if_put.
        if (ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref)) {
            in6_ifstat_inc(ifp, ifs6::in_no_consumer);
            if_put(ifp, &ref);
        }
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, ip6_get_prevhdr(m, offset));
    }
    // Adding the largest 64-bit value wraps round and so subtracts one: 10 becomes 9. This takes
    // the packet back out of the delivered count.
    ip6_statadd(ip6_stat::delivered, uint64_t(-1));
    return IPPROTO_DONE;
}

void rip6_ctlinput(int command, const sockaddr* sa, void* argument)
{
    // The unsigned cast turns a negative command into a huge one, so this single comparison keeps
    // the index into inet6ctlerrmap within range at both ends.
    if (sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6) || unsigned(command) >= PRC_NCMDS6)
        return;
    auto* parameter = static_cast<ip6ctlparam*>(argument);
    // For these commands the parameter is dropped, so the notice goes out with an unspecified
    // source and no command argument.
    if (PRC_IS_REDIRECT(command) || command == PRC_HOSTDEAD)
        parameter = nullptr;
    else if (command != PRC_MSGSIZE && inet6ctlerrmap[command] == 0)
        return;
    const sockaddr* source = parameter ? reinterpret_cast<const sockaddr*>(parameter->ip6c_src)
                                       : reinterpret_cast<const sockaddr*>(&in6_any);
    void* command_argument = parameter ? parameter->ip6c_cmdarg : nullptr;
    if (command == PRC_MSGSIZE && parameter && parameter->ip6c_ip6) {
        const auto* dst = reinterpret_cast<const sockaddr_in6*>(sa);
        const inpcb* inp =
            in6pcb_lookup(&raw6cbtable, dst->sin6_addr, 0, parameter->ip6c_src->sin6_addr, 0, 0, nullptr);
        // The path MTU report counts as validated only if a socket matches the address pair and
        // has a nonzero next header equal to the reported one. A wildcard socket proves nothing
        // about what was sent.
        const bool validated = inp && inp->in6p_ip6.ip6_nxt && inp->in6p_ip6.ip6_nxt == parameter->ip6c_nxt;
        icmp6_mtudisc_update(parameter, validated);
    }
    (void)in6pcb_notify(&raw6cbtable, sa, 0, source, 0, command, command_argument, in6pcb_rtchange);
}

// Output.

static int rip6_output(mbuf* data, socket* so, sockaddr_in6* dst, mbuf* control)
{
    // These holders own both chains from here on, which is why the early returns below free
    // nothing by hand.
    mbuf_chain m(data);
    mbuf_chain held_control(control);
    inpcb* inp = pcb_of(so);
    ip6_send_options send(inp->in6p_outputopts);
    if (control)
        TRY(send.take(control, curlwp->cred, so->proto->protocol));
    bool ambiguous = false;
    if (!(so->state & SS_ISCONNECTED)) {
        // Recorded before embedding: without a zone from the caller or a default one, the zone has
        // to come from the interface chosen below. A connected socket skips this, as connect
        // stored its address already embedded.
        ambiguous = dst->sin6_scope_id == 0 && !ip6_use_defzone;
        TRY(sa6_embedscope(dst, ip6_use_defzone));
    }

    const bool icmp = so->proto->protocol == IPPROTO_ICMPV6;
    uint8_t type = 0, code = 0;
    if (icmp) {
        // The type and code must be contiguous to be read, and an ICMPv6 payload shorter than its
        // header fails here. The chain is released first because m_pullup frees it on failure.
        if (m->len < int(sizeof(icmp6_hdr))) {
            *m.out() = m_pullup(m.release(), sizeof(icmp6_hdr));
            if (!m)
                return ENOBUFS;
        }
        // Read now, while the data still starts at the ICMPv6 header, and kept for the counters
        // after ip6_output has taken the chain.
        type = uint8_t(m->data[0]);
        code = uint8_t(m->data[1]);
    }
    const int payload_length = m->pkthdr.len;
    *m.out() = m_prepend(m.release(), sizeof(ip6_hdr), MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    // m_prepend adjusts the length of the mbuf but not that of the whole packet.
    m->pkthdr.len += int(sizeof(ip6_hdr));
    if (m->len < int(sizeof(ip6_hdr))) {
        *m.out() = m_pullup(m.release(), sizeof(ip6_hdr));
        if (!m)
            return ENOBUFS;
    }
    auto* header = m->data_as<ip6_hdr>();
    header->ip6_dst = dst->sin6_addr;

    ifnet* ifp = nullptr;
    psref ref;
    {
        int error = in6_selectsrc(dst, send.options, inp->in6p_moptions, &inp->inp_route, &in6p_laddr(inp),
                                  &ifp, &ref, &header->ip6_src);
        // A destination that came without a zone takes that of the outgoing interface. The
        // header's copy is written again below to pick this up.
        if (!error && ifp && ambiguous)
            error = in6_setscope(dst->sin6_addr, ifp, nullptr);
        if (error) {
            if (ifp)
                if_put(ifp, &ref);
            return error;
        }
    }
    header->ip6_dst = dst->sin6_addr;
    header->ip6_flow =
        (inp->in6p_ip6.ip6_flow & htonl(IPV6_FLOWINFO_MASK)) | htonl(uint32_t(IPV6_VERSION) << 24);
    header->ip6_nxt = inp->in6p_ip6.ip6_nxt;
    header->ip6_hlim = uint8_t(in6pcb_selecthlim(inp, ifp));
    // The reference is held until the hop limit has been chosen, since that choice looks at the
    // interface.
    if (ifp)
        if_put(ifp, &ref);

    if (icmp || inp->in6p_cksum != -1) {
        // ICMPv6 has its checksum at a fixed place whatever the socket set; other protocols use
        // the socket's offset. A 20-byte payload allows positions up to 18.
        const int at = icmp ? ICMP6_CKSUM_OFFSET : inp->in6p_cksum;
        if (payload_length < 2 || at > payload_length - 2)
            return EINVAL;
        const int field = int(sizeof(ip6_hdr)) + at;
        // The payload may share storage with other chains, so the two bytes are made private
        // before being written.
        if (m_makewritable(m.out(), field, 2, MB_DONTWAIT) != 0)
            return ENOBUFS;
        const uint16_t zero = 0;
        // The field must be zero while the sum is taken, or its old contents would be counted in.
        m_copyback(m, field, sizeof zero, &zero);
        // The header is fetched from the chain anew, as the calls above may have replaced the
        // first mbuf.
        const uint16_t sum =
            in6_cksum(m, m->data_as<ip6_hdr>()->ip6_nxt, sizeof(ip6_hdr), uint32_t(payload_length));
        m_copyback(m, field, sizeof sum, &sum);
    }

    ifnet* out = nullptr;
    const int error =
        ip6_output(m.release(), send.options, &inp->inp_route, 0, inp->in6p_moptions, inp, &out);
    if (icmp) {
        if (out)
            icmp6_ifoutstat_inc(out, type, code);
        icmp6_statinc(icmp6_stat::out_hist + type);
    } else
        rip6_statinc(RIP6_STAT_OPACKETS);
    return error;
}

// Requests.

// The filter is had before the socket's lock where the socket has none yet: softnet_lock serves the
// network's timers too, and a wait for memory under it would stop every callout, the page daemon's next try
// among them. Under a lock it shares, the filter may come from the kernel's reserve but is not waited for.
static int rip6_attach(socket* so, int protocol)
{
    kmem_ptr<icmp6_filter> filter(so->lock ? KM_NOSLEEP : KM_SLEEP);
    sosetlock(so);
    // Tested only after sosetlock, so that this failure also returns with the socket's lock set.
    if (!filter)
        return ENOBUFS;
    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_SOCKET, KAUTH_NETWORK_SOCKET_RAW,
                                kauth_arg(uintptr_t(AF_INET6)), kauth_arg(uintptr_t(SOCK_RAW)),
                                kauth_arg(uintptr_t(so->proto->protocol))));
    {
        softnet_level level;
        TRY(soreserve(so, rip6_sendspace, rip6_recvspace));
        TRY(inpcb_create(so, &raw6cbtable));
    }
    inpcb* inp = pcb_of(so);
    inp->in6p_ip6.ip6_nxt = uint8_t(protocol);
    // No checksum until IPV6_CHECKSUM asks for one; zero would not do, as it is a valid offset.
    inp->in6p_cksum = -1;
    inp->in6p_icmp6filt = filter.release();
    ICMP6_FILTER_SETPASSALL(*inp->in6p_icmp6filt);
    return 0;
}

static int rip6_attach_wrapper(socket* so, int protocol) { return rip6_attach(so, protocol); }

static void rip6_detach_wrapper(socket* so)
{
    inpcb* inp = pcb_of(so);
    // A socket without a control block has nothing to tear down.
    if (!inp)
        return;
    // The multicast router's socket shuts routing down first, while its control block still
    // exists.
    if (so == ip6_mrouter)
        (void)ip6_mrouter_done();
    if (inp->in6p_icmp6filt)
        kmem_free(std::exchange(inp->in6p_icmp6filt, nullptr), sizeof(icmp6_filter));
    inpcb_destroy(inp);
}

static int rip6_abort_wrapper(socket* so)
{
    soisdisconnected(so);
    rip6_detach_wrapper(so);
    return 0;
}

static bool no_interfaces()
{
    // The guard covers the look at the interface list, which can change meanwhile.
    pserialize_read_guard reading;
    return ifnet_pslist.empty();
}

static int rip6_bind_wrapper(socket* so, const sockaddr* nam, lwp*)
{
    inpcb* inp = pcb_of(so);
    if (nam->sa_len != sizeof(sockaddr_in6))
        return EINVAL;
    if (no_interfaces() || nam->sa_family != AF_INET6)
        return EADDRNOTAVAIL;
    sockaddr_in6 addr;
    // Working on a copy lets the zone be embedded without altering the caller's address.
    memcpy(&addr, nam, sizeof addr);
    TRY(sa6_embedscope(&addr, ip6_use_defzone));
    if (IN6_IS_ADDR_V4MAPPED(addr.sin6_addr))
        return EADDRNOTAVAIL;
    // The unspecified address skips the lookup and makes the socket accept any destination again.
    // Any other must belong to an interface and be neither anycast nor duplicated.
    if (!IN6_IS_ADDR_UNSPECIFIED(addr.sin6_addr)) {
        pserialize_read_guard reading;
        ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&addr));
        if (!ifa || ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED))
            return EADDRNOTAVAIL;
    }
    in6p_laddr(inp) = addr.sin6_addr;
    return 0;
}

static int rip6_connect_wrapper(socket* so, const sockaddr* nam, lwp*)
{
    inpcb* inp = pcb_of(so);
    if (no_interfaces())
        return EADDRNOTAVAIL;
    if (nam->sa_family != AF_INET6)
        return EAFNOSUPPORT;
    if (nam->sa_len != sizeof(sockaddr_in6))
        return EINVAL;
    sockaddr_in6 dst;
    memcpy(&dst, nam, sizeof dst);
    const bool ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
    TRY(sa6_embedscope(&dst, ip6_use_defzone));
    in6_addr source;
    ifnet* ifp = nullptr;
    psref ref;
    int error = in6_selectsrc(&dst, inp->in6p_outputopts, inp->in6p_moptions, &inp->inp_route,
                              &in6p_laddr(inp), &ifp, &ref, &source);
    if (!error && ifp && ambiguous)
        error = in6_setscope(dst.sin6_addr, ifp, nullptr);
    // Released on success and failure alike, since source selection can return an interface even
    // when a later step fails.
    if (ifp)
        if_put(ifp, &ref);
    if (error)
        return error;
    // Both addresses are stored only once nothing more can fail, so a failed connect leaves the
    // old ones in place.
    in6p_laddr(inp) = source;
    in6p_faddr(inp) = dst.sin6_addr;
    soisconnected(so);
    return 0;
}

static int rip6_disconnect_wrapper(socket* so)
{
    if (!(so->state & SS_ISCONNECTED))
        return ENOTCONN;
    // Only the foreign address is cleared; the local one set by connect stays and still limits
    // input.
    in6p_faddr(pcb_of(so)) = in6_addr{};
    so->state &= ~SS_ISCONNECTED;
    return 0;
}

static int rip6_send_wrapper(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp*)
{
    inpcb* inp = pcb_of(so);
    sockaddr_in6 dst = in6_any;
    int error = 0;
    if (so->state & SS_ISCONNECTED) {
        // A connected socket refuses an explicit destination, even one equal to its peer.
        if (to)
            error = EISCONN;
        else
            dst.sin6_addr = in6p_faddr(inp);
    } else if (!to)
        error = ENOTCONN;
    else if (to->sa_family != AF_INET6)
        error = EAFNOSUPPORT;
    else if (to->sa_len != sizeof(sockaddr_in6))
        error = EINVAL;
    else
        memcpy(&dst, to, sizeof dst);
    // rip6_output takes over both chains, so a request refused before that call must free them
    // here.
    if (error) {
        m_freem(data);
        m_freem(control);
        return error;
    }
    return rip6_output(data, so, &dst, control);
}

const usrreqs rip6_usrreqs = {
    .attach = rip6_attach_wrapper,
    .detach = rip6_detach_wrapper,
    .connect = rip6_connect_wrapper,
    .bind = rip6_bind_wrapper,
    .disconnect = rip6_disconnect_wrapper,
    .shutdown = inpcb_usrreq_shutdown,
    .abort = rip6_abort_wrapper,
    .ioctl = in6_control,
    .peeraddr = in6pcb_usrreq_peeraddr,
    .sockaddr = in6pcb_usrreq_sockaddr,
    .send = rip6_send_wrapper,
    .purgeif = in6pcb_usrreq_purgeif<&raw6cbtable>,
};

int rip6_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    // The kernel writes the header on these sockets, so the option reads as 1, and setting it
    // accepts any value but 0.
    if (option->level == SOL_SOCKET && option->name == SO_NOHEADER) {
        if (op == PRCO_GETOPT)
            return sockopt_setint(option, 1);
        int value;
        TRY(sockopt_getint(option, &value));
        return value == 0 ? EINVAL : 0;
    }
    if (option->level == IPPROTO_IPV6 && option->name == IPV6_CHECKSUM)
        return ip6_raw_ctloutput(op, so, option);
    if (option->level == IPPROTO_IPV6 && ip6_mrouter_option(option->name)) {
        switch (op) {
        case PRCO_SETOPT:
            return ip6_mrouter_set(so, option);
        case PRCO_GETOPT:
            return ip6_mrouter_get(so, option);
        default:
            return EINVAL;
        }
    }
    return ip6_ctloutput(op, so, option);
}

static int sysctl_net_inet6_raw6_stats(const sysctl_request& rq)
{
    return netstat_sysctl(rip6stat_percpu, RIP6_NSTATS, rq);
}

void rip6_init()
{
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto raw6 = inet6.node("raw6", "Raw IPv6 settings", {.number = IPPROTO_RAW});
    raw6.leaf(SYSCTL_TYPE_STRUCT, "pcblist", "Raw IPv6 control block list", &raw6cbtable, 0,
              {SYSCTL_OP_CREATE, SYSCTL_F_READONLY, sysctl_inpcblist});
    raw6.computed("stats", "Raw IPv6 statistics", sysctl_net_inet6_raw6_stats, {.number = RAW6CTL_STATS});
    in6pcb_init(&raw6cbtable, 1, 1);
    rip6stat_percpu = netstat_alloc(RIP6_NSTATS);
}
