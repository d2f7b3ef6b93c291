// TCP over IPv6: what the family gives TCP's shared code (binding, look-ups, routes, the header, the checksum
// and output), and TCP's IPv6 entry points. Everything runs under softnet_lock, as the rest of TCP does.
#include "abi/ip6.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/prc.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

namespace {

int bind6(inpcb* inp, const sockaddr* name, lwp* l) { return in6pcb_bind(inp, name, l); }

// Hands in6pcb_set_port the block's own local address, with port and scope id left at 0.
int set_port6(inpcb* inp, lwp* l)
{
    sockaddr_in6 local{};
    local.sin6_len = sizeof local;
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6p_laddr(inp);
    return in6pcb_set_port(&local, inp, l);
}

int connect6(inpcb* inp, const sockaddr* to, lwp* l) { return in6pcb_connect(inp, to, l); }

// The cast requires sockaddr_buffer to be large enough and aligned for a sockaddr_in6; the same
// holds for fetch_peeraddr6.
void fetch_sockaddr6(const inpcb* inp, sockaddr_buffer* out)
{
    in6pcb_fetch_sockaddr(inp, reinterpret_cast<sockaddr_in6*>(out));
}

void fetch_peeraddr6(const inpcb* inp, sockaddr_buffer* out)
{
    in6pcb_fetch_peeraddr(inp, reinterpret_cast<sockaddr_in6*>(out));
}

void purgeif6(ifnet* ifp) { in6pcb_purge_interface(&tcbtable, ifp); }

// The full address and port match goes first, so a segment of an existing connection reaches that
// connection's block and not a listener bound to the same port.
inpcb* lookup6(const tcp_endpoints& where, in_port_t sport, in_port_t dport)
{
    if (inpcb* inp = in6pcb_lookup(&tcbtable, where.src6, sport, where.dst6, dport, 0, nullptr))
        return inp;
    return in6pcb_lookup_bound(&tcbtable, where.dst6, dport, 0);
}

uint16_t cksum6(mbuf* m, int offset, int length)
{
    return in6_cksum(m, IPPROTO_TCP, uint32_t(offset), uint32_t(length));
}

// Finishes and sends a segment whose IPv6 and TCP headers already lie contiguously at the front of
// `m`. With `about`, the segment answers that received packet and `inp` may be null; without it,
// addresses and flow come from `inp`, which must then be given.
int output6(inpcb* inp, mbuf* about, mbuf* m)
{
    // The packet length includes the IPv6 header: 160 bytes in all leave 120 for the TCP header
    // and data.
    const int tcp_length = m->pkthdr.len - int(sizeof(ip6_hdr));
    auto* header = m->data_as<ip6_hdr>();
    uint32_t flow = 0;
    if (about) {
        const auto* received = about->data_as<ip6_hdr>();
        // The answer goes back the way the packet came, so source and destination change places.
        header->ip6_src = received->ip6_dst;
        header->ip6_dst = received->ip6_src;
        header->ip6_hlim = uint8_t(inp ? in6pcb_selecthlim(inp, nullptr) : ip6_defhlim);
    } else {
        header->ip6_src = in6p_laddr(inp);
        header->ip6_dst = in6p_faddr(inp);
        header->ip6_hlim = uint8_t(in6pcb_selecthlim_rt(inp));
        // Masking keeps the block's flow bits out of the version nibble, which is set below.
        // Answers to a received packet keep flow 0.
        flow = inp->in6p_ip6.ip6_flow & htonl(IPV6_FLOWINFO_MASK);
    }
    header->ip6_flow = flow | htonl(uint32_t(IPV6_VERSION) << 24);
    header->ip6_plen = htons(uint16_t(tcp_length));
    header->ip6_nxt = IPPROTO_TCP;
    auto* th = reinterpret_cast<tcphdr*>(header + 1);
    // The field lies inside the summed range, so it must be 0 first. The addresses must also be in
    // place by now, as the pseudo-header sum uses them.
    th->th_sum = 0;
    th->th_sum = in6_cksum(m, IPPROTO_TCP, sizeof(ip6_hdr), uint32_t(tcp_length));
    return ip6_output(m, inp ? inp->in6p_outputopts : nullptr, inp ? &inp->inp_route : nullptr, 0,
                      inp ? inp->in6p_moptions : nullptr, inp, nullptr);
}

} // namespace

// The hooks TCP's shared code calls for IPv6. Functions whose signatures already fit are entered
// directly; the adapters above supply tcbtable, casts or fixed arguments.
constinit const tcp6_family_ops tcp6_family = {
    .bind = bind6,
    .set_port = set_port6,
    .connect = connect6,
    .fetch_sockaddr = fetch_sockaddr6,
    .fetch_peeraddr = fetch_peeraddr6,
    .control = in6_control,
    .purgeif = purgeif6,
    .ctloutput = ip6_ctloutput,
    .lookup = lookup6,
    .cksum = cksum6,
    .rtentry_of = in6pcb_rtentry,
    .rtentry_unref = in6pcb_rtentry_unref,
    .output = output6,
    .optlen = ip6_optlen,
};

int tcp6_input(mbuf** mp, int* offp, int)
{
    mbuf* m = *mp;
    *mp = nullptr;
    const auto* header = m->data_as<ip6_hdr>();
    const tcp_endpoints where = {
        .family = AF_INET6, .src = {}, .dst = {}, .src6 = header->ip6_src, .dst6 = header->ip6_dst};
    // The segment's length is what follows the headers already consumed: a 160-byte packet with
    // *offp at 40 gives 120. IPPROTO_DONE then tells the caller that no further header is to be
    // processed.
    tcp_input_segment(m, *offp, m->pkthdr.len - *offp, where);
    return IPPROTO_DONE;
}

// Errors from ICMPv6. As for IPv4 (RFC 5927), an error about a connection is believed only when the
// quoted sequence number is of data in flight; a packet-too-big lowers the path's MTU through
// icmp6_mtudisc_update, whose callback then shrinks the segments of every connection to that peer.
void tcp6_ctlinput(int command, const sockaddr* sa, void* argument)
{
    // The unsigned comparison also rejects negative commands, which keeps the index into
    // inet6ctlerrmap within its table.
    if (!sa || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6) ||
        unsigned(command) >= PRC_NCMDS6)
        return;
    auto* parameter = static_cast<ip6ctlparam*>(argument);
    const auto* any = reinterpret_cast<const sockaddr*>(&in6_any);
    // A redirect concerns the route, not one connection, so blocks are matched by destination
    // alone, with ports 0 and any source.
    if (PRC_IS_REDIRECT(command)) {
        (void)in6pcb_notify(&tcbtable, sa, 0, any, 0, command, nullptr, in6pcb_rtchange);
        return;
    }
    if (command == PRC_QUENCH)
        return;
    const int error = command == PRC_MSGSIZE ? EMSGSIZE : inet6ctlerrmap[command];
    if (!error)
        return;
    // With no quoted packet there is no sequence number to check, so blocks are notified by
    // destination. A packet-too-big is dropped here instead.
    if (!parameter || !parameter->ip6c_m || command == PRC_HOSTDEAD) {
        if (command != PRC_MSGSIZE)
            (void)in6pcb_notify(&tcbtable, sa, 0, any, 0, command, nullptr, tcp_notify);
        return;
    }
    mbuf* m = parameter->ip6c_m;
    const int offset = parameter->ip6c_off;
    // Eight bytes hold the two ports and the sequence number. A shorter quote can still report a
    // smaller MTU, but as unvalidated.
    if (m->pkthdr.len < offset + 8) {
        if (command == PRC_MSGSIZE)
            icmp6_mtudisc_update(parameter, 0);
        return;
    }
    tcphdr th;
    // Just the first 8 bytes of `th` are filled; its later fields must not be read.
    m_copydata(m, offset, 8, &th);
    const auto* dst = reinterpret_cast<const sockaddr_in6*>(sa);
    // The quoted segment is one this host sent, so its destination port is the peer's and its
    // source port is the local one.
    inpcb* inp = in6pcb_lookup(&tcbtable, dst->sin6_addr, th.th_dport, parameter->ip6c_src->sin6_addr,
                               th.th_sport, 0, nullptr);
    const tcpcb* tp = inp ? intotcpcb(inp) : nullptr;
    const uint32_t seq = ntohl(th.th_seq);
    // Both ends count: with snd_una 1000 and snd_max 3000, a quoted 1000 or 3000 passes and 3001
    // does not. The SEQ macros keep the comparison right when sequence numbers wrap.
    const bool in_flight = tp && SEQ_GEQ(seq, tp->snd_una) && SEQ_LEQ(seq, tp->snd_max);
    if (command == PRC_MSGSIZE) {
        icmp6_mtudisc_update(parameter, in_flight);
        return;
    }
    if (in_flight)
        tcp_notify(inp, error);
}

void tcp6_mtudisc_callback(const void* faddr6)
{
    in6_addr peer;
    memcpy(&peer, faddr6, sizeof peer);
    // tcbtable holds blocks of both families, so the family is tested before the IPv6 address is
    // read. Blocks with no TCP control block are passed over.
    for (inpcb* inp : tcbtable.inpt_queue)
        if (inp->inp_af == AF_INET6 && intotcpcb(inp) && IN6_ARE_ADDR_EQUAL(in6p_faddr(inp), peer))
            tcp_mtudisc(inp, EMSGSIZE);
}

// net.inet6.tcp6: the family's connections; the other settings and the counters are TCP's, under
// net.inet.tcp.
SYSCTL_SETUP(sysctl_net_inet6_tcp6_setup)
{
    sysctl_dir(log, {CTL_NET})
        .node("inet6", "PF_INET6 related settings", {.number = AF_INET6})
        .node("tcp6", "TCPv6 related settings", {.number = IPPROTO_TCP})
        .leaf(SYSCTL_TYPE_STRUCT, "pcblist", "TCP protocol control block list", &tcbtable, 0,
              {TCPCTL_PCBLIST, SYSCTL_F_READONLY, sysctl_inpcblist});
}
