// Raw IPv4 sockets: every datagram of their protocol (or of all, for protocol 0) that no other protocol
// consumed reaches them with its header, and they send with a header of ours or, with IP_HDRINCL, their own.
// Creating one is the superuser's, as the security model decides.
#include <stdarg.h>

#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/prc.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Implements raw IPv4 sockets on one shared table, rawcbtable, which rip_init must set up before
// any socket is attached. The socket layer enters through rip_usrreqs: attach adds a control
// block, bind and connect record addresses in it, and send passes through rip_output to ip_output.
// The same recorded addresses and protocol decide in wants which incoming datagrams rip_input
// delivers to a socket.
constexpr int RAW_HASH_SIZE = 16;
constexpr int RIP_SENDSPACE = 9216;
constexpr int RIP_RECVSPACE = 9216;

constinit inpcb_table rawcbtable{};
// Used by rip_attach only for a socket that lacks a reservation for either of its buffers.
int rip_sendspace = RIP_SENDSPACE, rip_recvspace = RIP_RECVSPACE;

void rip_init() { inpcb_init(&rawcbtable, RAW_HASH_SIZE, RAW_HASH_SIZE); }

static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }

// A zero protocol, local address or peer address matches anything, so a fresh socket of protocol 0
// receives every datagram that reaches rip_input. With a minimum TTL of 255, a datagram arriving
// with 254 is refused.
static bool wants(const inpcb* inp, const struct ip* header, int protocol)
{
    if (inp->inp_af != AF_INET)
        return false;
    if (inp->inp_ip_p && inp->inp_ip_p != protocol)
        return false;
    if (inp->inp_laddr.s_addr && inp->inp_laddr.s_addr != header->ip_dst.s_addr)
        return false;
    if (inp->inp_faddr.s_addr && inp->inp_faddr.s_addr != header->ip_src.s_addr)
        return false;
    return !inp->inp_ip_minttl || header->ip_ttl >= inp->inp_ip_minttl;
}

// Takes over m. When the receive buffer has no room, the datagram and its control messages are
// freed and the overflow is recorded on the socket; the sender is not told.
static void rip_sendup(inpcb* inp, mbuf* m, const sockaddr_in* source)
{
    socket* so = inp->inp_socket;
    mbuf* control = nullptr;
    if (inp->inp_flags & INP_CONTROLOPTS || so->options & (SO_TIMESTAMP | SO_OTIMESTAMP))
        ip_savecontrol(inp, &control, m->data_as<struct ip>(), m);
    if (!sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(source), m, control)) {
        m_freem(m);
        m_freem(control);
        soroverflow(so);
        return;
    }
    sorwakeup(so);
}

void rip_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    (void)va_arg(args, int);
    // The payload offset comes first in the argument list and has to be consumed, though unused,
    // to reach the protocol.
    const int protocol = va_arg(args, int);
    va_end(args);

    const auto* header = m->data_as<const struct ip>();
    sockaddr_in source{};
    source.sin_len = sizeof source;
    source.sin_family = AF_INET;
    source.sin_addr = header->ip_src;

    // Delivery lags one match behind, so that the last taker gets the original: three matching
    // sockets cost two copies. If a copy fails, only that socket misses the datagram.
    inpcb* last = nullptr;
    for (inpcb* inp : rawcbtable.inpt_queue) {
        if (!wants(inp, header, protocol))
            continue;
        if (last)
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT))
                rip_sendup(last, copy, &source);
        last = inp;
    }
    if (last) {
        rip_sendup(last, m, &source);
        return;
    }
    // Nobody has it. For a protocol this host does not speak, the sender hears so.
    const bool known = protocol == IPPROTO_ICMP || protocol == IPPROTO_IGMP || protocol == IPPROTO_UDP ||
                       protocol == IPPROTO_TCP;
    ip_statinc(IP_STAT_NOPROTO);
    // A broadcast or multicast gets no ICMP error, since otherwise every host it reached might
    // answer at once. icmp_error consumes the packet, hence the return.
    if (!known && !(m->flags & (MF_BCAST | MF_MCAST))) {
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PROTOCOL, 0, 0);
        return;
    }
    m_freem(m);
}

void rip_ctlinput(int command, const sockaddr* sa, void*)
{
    // The cast turns a negative command into a huge number, so one test covers both ends of the
    // range.
    if (unsigned(command) >= PRC_NCMDS || sa->sa_family != AF_INET)
        return;
    if (PRC_IS_REDIRECT(command))
        inpcb_notifyall(&rawcbtable, reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, EHOSTUNREACH,
                        inpcb_rtchange);
}

// Only IP_HDRINCL is handled here, because it decides which of the two paths rip_output takes;
// other options go on to ip_ctloutput.
int rip_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    inpcb* inp = pcb_of(so);
    if (option->level == IPPROTO_IP && option->name == IP_HDRINCL) {
        if (op == PRCO_GETOPT)
            return sockopt_setint(option, (inp->inp_flags & INP_HDRINCL) != 0);
        int on;
        TRY(sockopt_getint(option, &on));
        inp->inp_flags = on ? inp->inp_flags | INP_HDRINCL : inp->inp_flags & ~INP_HDRINCL;
        return 0;
    }
    return ip_ctloutput(op, so, option);
}

int rip_output(mbuf* m0, inpcb* inp, mbuf* control, const sockaddr_in* destination)
{
    mbuf_chain m(m0);
    // Control messages are accepted but not read.
    m_freem(control);
    socket* so = inp->inp_socket;
    int flags = (so->options & SO_DONTROUTE ? IP_ROUTETOIF : 0) |
                (so->options & SO_BROADCAST ? IP_ALLOWBROADCAST : 0);

    if (!(inp->inp_flags & INP_HDRINCL)) {
        // The length field has 16 bits, so with a 20-byte header the payload may be at most 65,515
        // bytes.
        if (size_t(m->pkthdr.len) + sizeof(struct ip) > IP_MAXPACKET)
            return EMSGSIZE;
        *m.out() = m_prepend(m.release(), sizeof(struct ip), MB_DONTWAIT);
        if (!m)
            return ENOBUFS;
        m->pkthdr.len += sizeof(struct ip);
        if (m->len < int(sizeof(struct ip))) {
            *m.out() = m_pullup(m.release(), sizeof(struct ip));
            if (!m)
                return ENOBUFS;
        }
        auto* header = m->data_as<struct ip>();
        // The id, fragment field and checksum stay zero here and are completed by ip_output, as is
        // the source address when the socket is not bound.
        memset(header, 0, sizeof *header);
        header->ip_vhl = ip_make_vhl(sizeof *header);
        header->ip_tos = inp->inp_ip_tos;
        header->ip_len = htons(uint16_t(m->pkthdr.len));
        header->ip_p = inp->inp_ip_p;
        header->ip_ttl = inp->inp_ip_ttl;
        header->ip_src = inp->inp_laddr;
        header->ip_dst = destination->sin_addr;
        return ip_output(m.release(), inp->inp_options, &inp->inp_route, flags, inp->inp_moptions, inp);
    }

    // The caller's header: it must be whole and tell the truth about its length.
    if (m->pkthdr.len < int(sizeof(struct ip)) || size_t(m->pkthdr.len) > IP_MAXPACKET)
        return EINVAL;
    if (m->len < int(sizeof(struct ip))) {
        *m.out() = m_pullup(m.release(), sizeof(struct ip));
        if (!m)
            return ENOBUFS;
    }
    auto* header = m->data_as<struct ip>();
    const size_t header_length = ip_header_length(*header);
    // Checked before the header is pulled up to its full length: it must cover at least the fixed
    // 20 bytes, fit in the packet, and state exactly the length that was sent.
    if (header_length < sizeof(struct ip) || header_length > size_t(m->pkthdr.len) ||
        ntohs(header->ip_len) != m->pkthdr.len || ip_version(*header) != IPVERSION)
        return EINVAL;
    if (header_length > sizeof(struct ip)) {
        *m.out() = m_pullup(m.release(), header_length);
        if (!m)
            return ENOBUFS;
        header = m->data_as<struct ip>();
    }
    ip_statinc(IP_STAT_RAWOUT);
    flags |= IP_RAWOUTPUT;
    // No socket options are passed, since the caller's header already contains its own.
    return ip_output(m.release(), nullptr, &inp->inp_route, flags, inp->inp_moptions, inp);
}

static int rip_attach(socket* so, int protocol)
{
    sosetlock(so);
    if (!so->snd.hiwat || !so->rcv.hiwat)
        TRY(soreserve(so, rip_sendspace, rip_recvspace));
    TRY(inpcb_create(so, &rawcbtable));
    pcb_of(so)->inp_ip_p = uint8_t(protocol);
    return 0;
}

static void rip_detach(socket* so)
{
    if (inpcb* inp = pcb_of(so))
        inpcb_destroy(inp);
}

// Returns null exactly when *error is nonzero. The length is tested before the family, so a wrong
// length gives EINVAL whatever the family is.
static const sockaddr_in* as_sin(const sockaddr* sa, int* error)
{
    *error = sa->sa_len != sizeof(sockaddr_in) ? EINVAL : sa->sa_family != AF_INET ? EAFNOSUPPORT : 0;
    return *error ? nullptr : reinterpret_cast<const sockaddr_in*>(sa);
}

static int rip_bind(socket* so, const sockaddr* name, lwp*)
{
    int error;
    const sockaddr_in* sin = as_sin(name, &error);
    if (!sin)
        return error;
    inpcb* inp = pcb_of(so);
    // A bound address cannot be changed. Binding to the zero address passes without a lookup and
    // leaves the socket unbound, so a later bind still works.
    if (inp->inp_laddr.s_addr)
        return EINVAL;
    if (sin->sin_addr.s_addr) {
        pserialize_read_guard reading;
        if (!in_get_ia(sin->sin_addr))
            return EADDRNOTAVAIL;
    }
    inp->inp_laddr = sin->sin_addr;
    return 0;
}

// Sends nothing: the peer address becomes the default destination and, through wants, the only
// source the socket hears.
static int rip_connect(socket* so, const sockaddr* to, lwp*)
{
    int error;
    const sockaddr_in* sin = as_sin(to, &error);
    if (!sin)
        return error;
    if (in_ifaddrhead.empty())
        return EADDRNOTAVAIL;
    inpcb* inp = pcb_of(so);
    inp->inp_faddr = sin->sin_addr;
    soisconnected(so);
    return 0;
}

static int rip_disconnect(socket* so)
{
    if (!(so->state & SS_ISCONNECTED))
        return ENOTCONN;
    soisdisconnected(so);
    // Zero lets wants accept datagrams from every source again.
    pcb_of(so)->inp_faddr.s_addr = 0;
    return 0;
}

static int rip_abort(socket* so)
{
    soisdisconnected(so);
    rip_detach(so);
    return 0;
}

// Consumes data and control on every path. With IP_HDRINCL an address or a connection is still
// required, though rip_output then takes the destination from the caller's header.
static int rip_send(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp*)
{
    inpcb* inp = pcb_of(so);
    sockaddr_in destination{};
    if (to) {
        int error = 0;
        // A connected socket skips the address check, so error stays 0 and the return below must
        // pick EISCONN from the state.
        const sockaddr_in* sin = so->state & SS_ISCONNECTED ? nullptr : as_sin(to, &error);
        if (!sin) {
            m_freem(data);
            m_freem(control);
            return so->state & SS_ISCONNECTED ? EISCONN : error;
        }
        destination = *sin;
    } else if (so->state & SS_ISCONNECTED)
        destination.sin_addr = inp->inp_faddr;
    else {
        m_freem(data);
        m_freem(control);
        return ENOTCONN;
    }
    return rip_output(data, inp, control, &destination);
}

const usrreqs rip_usrreqs = {
    .attach = rip_attach,
    .detach = rip_detach,
    .connect = rip_connect,
    .bind = rip_bind,
    .disconnect = rip_disconnect,
    .shutdown = inpcb_usrreq_shutdown,
    .abort = rip_abort,
    .ioctl = in_control,
    .peeraddr = inpcb_usrreq_peeraddr,
    .sockaddr = inpcb_usrreq_sockaddr,
    .send = rip_send,
    .purgeif = inpcb_usrreq_purgeif<&rawcbtable>,
};
