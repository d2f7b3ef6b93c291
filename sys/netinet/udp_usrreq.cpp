// UDP over IPv4 (RFC 768, RFC 1122 section 4.1): input with its checks, delivery to one socket or to every
// socket a broadcast or group datagram is for, output, errors from ICMP, and the sockets' requests.
#include <stdarg.h>

#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"

// Moves UDP datagrams between IP and sockets, whose control blocks hang in one shared table. Input
// checks lengths and checksum, then delivers group and broadcast datagrams to each matching socket
// and others to a single one, looked up first by connection and then by bound port. Output settles
// the destination, local address and port, puts both headers in front of the data and hands the
// packet to IP. ICMP errors come in separately and are left on the sockets they concern. udp_init
// must run before any of this, since it sets up the table and counters.
constexpr int UDP_HASH_SIZE = 128;
constexpr int UDP_SENDSPACE_DEFAULT = 9216;
constexpr int UDP_RECVSPACE_DEFAULT = 40 * (1024 + 16);

constinit inpcb_table udbtable{};
// With 0 here datagrams leave with uh_sum 0, which tells the receiver that no sum was computed.
int udpcksum = 1;
int udp_do_loopback_cksum = 0;
int udp_sendspace = UDP_SENDSPACE_DEFAULT;
int udp_recvspace = UDP_RECVSPACE_DEFAULT;
percpu* udpstat_percpu;

void udp_statinc(int counter) { netstat_inc(udpstat_percpu, counter); }

void udp_init_common()
{
    static bool done;
    // A second call must not allocate again: it would replace the counters and lose what they
    // held.
    if (done)
        return;
    done = true;
    udpstat_percpu = netstat_alloc(UDP_NSTATS);
}

void udp_init()
{
    udp_init_common();
    inpcb_init(&udbtable, UDP_HASH_SIZE, UDP_HASH_SIZE);
}

// IPv4 datagrams for IPv6 sockets: none, until the IPv6 code is there.
[[gnu::weak]] int udp6_realinput(int, const sockaddr*, const sockaddr*, mbuf**, int) { return 0; }

static sockaddr_in sin_of(in_addr address, in_port_t port)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr = address;
    return sin;
}

// Appends a datagram to the socket's queue, with the control messages it asked for. Takes the packet.
static void udp4_sendup(mbuf* m, int offset, const sockaddr_in* source, inpcb* inp)
{
    socket* so = inp->inp_socket;
    mbuf* control = nullptr;
    // This has to precede m_adj, which cuts off the IP header that the control messages are made
    // from.
    if (inp->inp_flags & INP_CONTROLOPTS || so->options & (SO_TIMESTAMP | SO_OTIMESTAMP))
        ip_savecontrol(inp, &control, m->data_as<struct ip>(), m);
    m_adj(m, offset);
    // A refused append leaves both chains with this function, so both are freed before the
    // overflow is reported.
    if (!sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(source), m, control)) {
        m_freem(m);
        m_freem(control);
        udp_statinc(UDP_STAT_FULLSOCK);
        soroverflow(so);
        return;
    }
    sorwakeup(so);
}

// Does the socket want a datagram sent to a broadcast or group address?
static bool wants_shared(const inpcb* inp, const struct ip* header, const udphdr* uh, unsigned rcvif)
{
    if (inp->inp_af != AF_INET || inp->inp_lport != uh->uh_dport)
        return false;
    // A connected socket hears its peer alone: one connected to port 53 of a host refuses the same
    // host's port 54.
    if (inp->inp_faddr.s_addr &&
        (inp->inp_faddr.s_addr != header->ip_src.s_addr || inp->inp_fport != uh->uh_sport))
        return false;
    if (inp->inp_laddr.s_addr == header->ip_dst.s_addr)
        return true;
    // A socket bound to another address is out; from here on the socket is bound to the wildcard,
    // which suffices for a broadcast but not for a group.
    if (inp->inp_laddr.s_addr != 0)
        return false;
    if (!IN_MULTICAST(ntohl(header->ip_dst.s_addr)))
        return true;
    // A group's datagrams go to the sockets that joined it on that interface.
    const ip_moptions* imo = inp->inp_moptions;
    if (!imo)
        return false;
    for (int i = 0; i < imo->imo_num_memberships; i++)
        if (imo->imo_membership[i]->inm_addr.s_addr == header->ip_dst.s_addr &&
            imo->imo_membership[i]->inm_ifp->if_index == rcvif)
            return true;
    return false;
}

// Returns whether any socket took it; the packet is consumed either way.
static bool udp4_deliver_shared(mbuf* m, int offset, const struct ip* header, const udphdr* uh)
{
    const sockaddr_in source = sin_of(header->ip_src, uh->uh_sport);
    inpcb* last = nullptr;
    for (inpcb* inp : udbtable.inpt_queue) {
        if (!wants_shared(inp, header, uh, m->pkthdr.rcvif))
            continue;
        // Delivery runs one match behind, so that the last socket gets the packet itself. With
        // matches A, B and C, copies go to A and B, and m goes to C. If a copy cannot be had, that
        // socket alone misses the datagram.
        if (last)
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT))
                udp4_sendup(copy, offset, &source, last);
        last = inp;
        // Without SO_REUSEPORT or SO_REUSEADDR nobody else could have bound the port.
        if (!(inp->inp_socket->options & (SO_REUSEPORT | SO_REUSEADDR)))
            break;
    }
    if (!last) {
        m_freem(m);
        return false;
    }
    udp4_sendup(m, offset, &source, last);
    return true;
}

void udp_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    va_end(args);

    udp_statinc(UDP_STAT_IPACKETS);
    auto* header = m->data_as<struct ip>();
    // What IP says follows its header: ip_len 60 with offset 20 leaves 40. It is signed, so an
    // offset beyond ip_len comes out negative and fails the next test.
    const int available = ntohs(header->ip_len) - offset;
    if (available < int(sizeof(udphdr))) {
        udp_statinc(UDP_STAT_HDROPS);
        m_freem(m);
        return;
    }
    // m_pullup frees the chain when it fails, hence no m_freem here. When it succeeds the data may
    // have moved, so header is fetched again below.
    if (m->len < offset + int(sizeof(udphdr)) && !(m = m_pullup(m, offset + sizeof(udphdr)))) {
        udp_statinc(UDP_STAT_HDROPS);
        return;
    }
    header = m->data_as<struct ip>();
    udphdr uh;
    memcpy(&uh, m->data + offset, sizeof uh);
    const int length = ntohs(uh.uh_ulen);
    // uh_ulen counts the UDP header too, so 8 is the least it can be, for an empty datagram.
    if (length < int(sizeof(udphdr)) || length > available) {
        udp_statinc(UDP_STAT_BADLEN);
        m_freem(m);
        return;
    }
    if (length < available) {
        // The IP datagram is longer than the UDP one: the rest is not UDP's.
        m_adj(m, length - available);
        // Keeps the header in step with the trimmed chain: with ip_len 60, offset 20 and uh_ulen
        // 30, 10 bytes go from the end and ip_len becomes 50.
        header->ip_len = htons(uint16_t(offset + length));
    }

    // A sender that computed no checksum sends 0. Over loopback the sum is trusted unless asked for.
    const bool looped = m->flags & MF_LOOP;
    // The range summed includes the sender's checksum, so an intact datagram gives 0.
    if (uh.uh_sum != 0 && (!looped || udp_do_loopback_cksum) &&
        in4_cksum(m, IPPROTO_UDP, offset, length) != 0) {
        udp_statinc(UDP_STAT_BADSUM);
        m_freem(m);
        return;
    }

    const in_addr_t destination = ntohl(header->ip_dst.s_addr);
    const int payload_offset = offset + int(sizeof(udphdr));
    // The link-level flags count as well as the address. A datagram taken here ends here, so one
    // that nobody wants is counted but never answered with an ICMP error.
    if (IN_MULTICAST(destination) || m->flags & (MF_BCAST | MF_MCAST)) {
        if (!udp4_deliver_shared(m, payload_offset, header, &uh))
            udp_statinc(UDP_STAT_NOPORTBCAST);
        return;
    }

    // The full match on both ends goes first, so a connected socket wins over one merely bound to
    // the port. The miss counter therefore also rises for datagrams that a bound socket then
    // takes.
    inpcb* inp = inpcb_lookup(&udbtable, header->ip_src, uh.uh_sport, header->ip_dst, uh.uh_dport, nullptr);
    if (!inp) {
        udp_statinc(UDP_STAT_PCBHASHMISS);
        inp = inpcb_lookup_bound(&udbtable, header->ip_dst, uh.uh_dport);
    }
    if (!inp) {
        const sockaddr_in source = sin_of(header->ip_src, uh.uh_sport),
                          dst = sin_of(header->ip_dst, uh.uh_dport);
        const int taken = udp6_realinput(AF_INET, reinterpret_cast<const sockaddr*>(&source),
                                         reinterpret_cast<const sockaddr*>(&dst), &m, offset);
        // m went by address because the callee may consume it. A positive count means that copies
        // were delivered and the original is still ours to free; 0 leads on to port unreachable.
        if (taken == -1 || !m)
            return;
        if (taken > 0) {
            m_freem(m);
            return;
        }
        udp_statinc(UDP_STAT_NOPORT);
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0);
        return;
    }
    const sockaddr_in source = sin_of(header->ip_src, uh.uh_sport);
    udp4_sendup(m, payload_offset, &source, inp);
}

static void udp_notify(inpcb* inp, int error)
{
    socket* so = inp->inp_socket;
    // The error waits on the socket, and both sides are woken because either a reader or a writer
    // may be asleep there.
    so->error = error;
    sorwakeup(so);
    sowwakeup(so);
}

void udp_ctlinput(int command, const sockaddr* sa, void* parameter)
{
    // As unsigned, a negative command becomes a huge number, so one comparison keeps the index
    // into inetctlerrmap in range.
    if (unsigned(command) >= PRC_NCMDS || sa->sa_family != AF_INET || sa->sa_len != sizeof(sockaddr_in))
        return;
    const in_addr faddr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    if (PRC_IS_REDIRECT(command)) {
        inpcb_notifyall(&udbtable, faddr, EHOSTUNREACH, inpcb_rtchange);
        return;
    }
    const int error = inetctlerrmap[command];
    if (!error)
        return;
    const auto* inner = static_cast<const struct ip*>(parameter);
    // Without the returned header there are no ports to pick a socket by, so all sockets talking
    // to that address are told; a dead host concerns them all anyway.
    if (!inner || command == PRC_HOSTDEAD) {
        inpcb_notifyall(&udbtable, faddr, error, udp_notify);
        return;
    }
    if (inner->ip_p != IPPROTO_UDP)
        return;
    udphdr uh;
    // The inner packet is one that was sent from here, so its destination port belongs to faddr
    // and its source is the local end. The header length is read from the packet, as IP options
    // may lie between.
    memcpy(&uh, reinterpret_cast<const uint8_t*>(inner) + ip_header_length(*inner), sizeof uh);
    (void)inpcb_notify(&udbtable, faddr, uh.uh_dport, inner->ip_src, uh.uh_sport, error, udp_notify);
}

int udp_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    if (option->level == IPPROTO_UDP)
        return ENOPROTOOPT;
    return ip_ctloutput(op, so, option);
}

static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }

static int udp_output(mbuf* m0, inpcb* inp, const sockaddr* to, mbuf* control)
{
    // Owns the packet until release(), which lets the error returns below leave without freeing
    // it.
    mbuf_chain m(m0);
    m_freem(control); // no control messages are taken on sending
    socket* so = inp->inp_socket;
    const int length = m->pkthdr.len;
    // Tested before the headers are added, so that the 16-bit length fields filled in below can
    // hold the sums.
    if (size_t(length) > UDP_MAX_PAYLOAD)
        return EMSGSIZE;

    in_addr faddr = inp->inp_faddr;
    in_port_t fport = inp->inp_fport;
    if (to) {
        // A connected socket takes no address, not even its peer's; an unconnected one must be
        // given one.
        if (inp->inp_faddr.s_addr)
            return EISCONN;
        if (to->sa_len != sizeof(sockaddr_in))
            return EINVAL;
        if (to->sa_family != AF_INET)
            return EAFNOSUPPORT;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
        if (sin->sin_port == 0)
            return EADDRNOTAVAIL;
        faddr = sin->sin_addr;
        fport = sin->sin_port;
    } else if (!inp->inp_faddr.s_addr)
        return ENOTCONN;

    in_addr laddr = inp->inp_laddr;
    // The address chosen here serves this datagram only and is not stored in inp, so the next send
    // chooses again. It is copied out before the reference on ia is released.
    if (!laddr.s_addr) {
        int error;
        psref ref;
        const sockaddr_in dst = sin_of(faddr, fport);
        in_ifaddr* ia = in_selectsrc(&dst, &inp->inp_route, so->options, inp->inp_moptions, &error, &ref);
        if (!ia)
            return error;
        laddr = ia->ia_addr.sin_addr;
        ifa_release(&ia->ia_ifa, &ref);
    }
    // Unlike the address, the port is kept in inp, so later sends use the same one and replies
    // find the socket.
    if (!inp->inp_lport)
        TRY(inpcb_set_port(nullptr, inp, so->cred));

    const int header_length = int(sizeof(struct ip) + sizeof(udphdr));
    *m.out() = m_prepend(m.release(), header_length, MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    m->pkthdr.len += header_length;
    // Both headers are written through plain pointers, so their 28 bytes must lie together in the
    // first mbuf.
    if (m->len < header_length) {
        *m.out() = m_pullup(m.release(), header_length);
        if (!m)
            return ENOBUFS;
    }

    auto* header = m->data_as<struct ip>();
    memset(header, 0, sizeof *header);
    header->ip_vhl = ip_make_vhl(sizeof *header);
    header->ip_tos = inp->inp_ip_tos;
    header->ip_len = htons(uint16_t(m->pkthdr.len));
    header->ip_ttl = inp->inp_ip_ttl;
    header->ip_p = IPPROTO_UDP;
    // The addresses must be in place before in4_cksum runs, since the UDP sum covers them too.
    header->ip_src = laddr;
    header->ip_dst = faddr;
    auto* uh = reinterpret_cast<udphdr*>(header + 1);
    uh->uh_sport = inp->inp_lport;
    uh->uh_dport = fport;
    uh->uh_ulen = htons(uint16_t(length + sizeof(udphdr)));
    uh->uh_sum = 0;
    if (udpcksum) {
        uh->uh_sum = in4_cksum(m, IPPROTO_UDP, sizeof(struct ip), length + int(sizeof(udphdr)));
        if (uh->uh_sum == 0)
            uh->uh_sum = 0xffff; // 0 would say that there is none
    }

    const int flags = (so->options & SO_DONTROUTE ? IP_ROUTETOIF : 0) |
                      (so->options & SO_BROADCAST ? IP_ALLOWBROADCAST : 0);
    udp_statinc(UDP_STAT_OPACKETS);
    return ip_output(m.release(), inp->inp_options, &inp->inp_route, flags, inp->inp_moptions, inp);
}

static int udp_attach(socket* so, int)
{
    sosetlock(so);
    // Buffer sizes already set on the socket are kept; the defaults apply if either is 0.
    if (!so->snd.hiwat || !so->rcv.hiwat)
        TRY(soreserve(so, udp_sendspace, udp_recvspace));
    return inpcb_create(so, &udbtable);
}

static void udp_detach(socket* so)
{
    if (inpcb* inp = pcb_of(so))
        inpcb_destroy(inp);
}

static int udp_bind(socket* so, const sockaddr* name, lwp* l) { return inpcb_bind(pcb_of(so), name, l); }

static int udp_connect(socket* so, const sockaddr* to, lwp* l)
{
    inpcb* inp = pcb_of(so);
    if (inp->inp_faddr.s_addr)
        return EISCONN;
    if (to->sa_len != sizeof(sockaddr_in))
        return EINVAL;
    // A failure returns from here, before the socket is marked connected.
    TRY(inpcb_connect(inp, reinterpret_cast<const sockaddr_in*>(to), l));
    soisconnected(so);
    return 0;
}

static int udp_disconnect(socket* so)
{
    inpcb* inp = pcb_of(so);
    if (!inp->inp_faddr.s_addr)
        return ENOTCONN;
    so->state &= ~SS_ISCONNECTED;
    inp->inp_faddr.s_addr = 0;
    inp->inp_fport = 0;
    // The address bound before the connection, not the one the connection chose, stays.
    if (std::exchange(inp->inp_laddr_chosen, false))
        inp->inp_laddr.s_addr = 0;
    // The local port survives, so the socket goes on receiving on it, now from any sender; without
    // a port it is merely attached.
    inpcb_set_state(inp, inp->inp_lport ? INP_BOUND : INP_ATTACHED);
    return 0;
}

static int udp_abort(socket* so)
{
    soisdisconnected(so);
    udp_detach(so);
    return 0;
}

static int udp_peeraddr(socket* so, sockaddr_buffer* peer)
{
    const inpcb* inp = pcb_of(so);
    if (!inp->inp_faddr.s_addr)
        return ENOTCONN;
    inpcb_fetch_peeraddr(inp, reinterpret_cast<sockaddr_in*>(peer));
    return 0;
}

static int udp_send(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp*)
{
    inpcb* inp = pcb_of(so);
    // The request owns both chains, so they are freed even when there is no control block;
    // otherwise udp_output disposes of them.
    if (!inp) {
        m_freem(data);
        m_freem(control);
        return EINVAL;
    }
    return udp_output(data, inp, to, control);
}

const usrreqs udp_usrreqs = {
    .attach = udp_attach,
    .detach = udp_detach,
    .connect = udp_connect,
    .bind = udp_bind,
    .disconnect = udp_disconnect,
    .shutdown = inpcb_usrreq_shutdown,
    .abort = udp_abort,
    .ioctl = in_control,
    .peeraddr = udp_peeraddr,
    .sockaddr = inpcb_usrreq_sockaddr,
    .send = udp_send,
    .purgeif = inpcb_usrreq_purgeif<&udbtable>,
};
