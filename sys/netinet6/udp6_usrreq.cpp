// UDP over IPv6: input with its length and checksum checks, delivery to one socket or to every socket a
// group datagram is for, output with the pseudo-header sum (IPv4-mapped destinations leave as IPv4), errors
// from ICMPv6, and the sockets' requests.
#include "netinet6/udp6_var.h"

#include "abi/udp.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

constexpr int UDP6_SENDSPACE_DEFAULT = 9216;
// Comes to 42080 bytes.
constexpr int UDP6_RECVSPACE_DEFAULT = 40 * (1024 + 28);
// Byte 6 of the UDP header; udp6_output puts it in csum_data to say where the finished sum goes.
constexpr uint16_t UDP6_CKSUM_FIELD = offsetof(udphdr, uh_sum);

// Both sizes can be changed through sysctl and are read when a socket is attached, so a change
// affects later sockets and not existing ones.
int udp6_sendspace = UDP6_SENDSPACE_DEFAULT;
int udp6_recvspace = UDP6_RECVSPACE_DEFAULT;
// Allocated by udp6_init, which must run before anything here counts.
static percpu* udp6stat_percpu;

void udp6_statinc(int counter) { netstat_inc(udp6stat_percpu, counter); }

static inpcb* pcb_of(socket* so) { return static_cast<inpcb*>(so->pcb); }

// Raises the interrupt level to softnet for the life of the object. The destructor restores the
// saved level on every return path, including early error returns.
struct softnet_level {
    int saved = splsoftnet();
    ~softnet_level() { splx(saved); }
};

// Starts from in6_any, which supplies the length and family. The port is in network order, and a
// zone stays embedded in the address.
static sockaddr_in6 sin6_of(const in6_addr& address, in_port_t port)
{
    sockaddr_in6 sin6 = in6_any;
    sin6.sin6_addr = address;
    sin6.sin6_port = port;
    return sin6;
}

// Input.

// Appends a copy of the datagram to the socket's queue, with the control messages it asked for.
// An IPv4 datagram (for a socket that is not v6-only) carries no IPv6 header to take control messages from.
static void udp6_sendup(mbuf* m, int payload_offset, const sockaddr* source, socket* so, bool ipv6_header)
{
    inpcb* inp = pcb_of(so);
    // The caller keeps `m`, since a group datagram may go to several sockets. If no mbuf is
    // available at once, this socket misses the datagram.
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return;
    mbuf* control = nullptr;
    // Must come before m_adj below, because the control messages are built from the IPv6 header
    // that m_adj cuts off.
    if (ipv6_header && (inp->inp_flags & IN6P_CONTROLOPTS || so->options & (SO_TIMESTAMP | SO_OTIMESTAMP)))
        ip6_savecontrol(inp, &control, copy->data_as<ip6_hdr>(), copy);
    // For a plain IPv6 datagram this removes 40 + 8 = 48 bytes, leaving the payload.
    m_adj(copy, payload_offset);
    // When the queue is full the copy and its control messages still belong to this function, so
    // both are freed here.
    if (!sbappendaddr(&so->rcv, source, copy, control)) {
        m_freem(copy);
        m_freem(control);
        udp6_statinc(UDP6_STAT_FULLSOCK);
        soroverflow(so);
        return;
    }
    sorwakeup(so);
}

static bool v4_multicast(const in6_addr& a)
{
    return IN6_IS_ADDR_V4MAPPED(a) && (a.s6_addr[12] & 0xf0) == 0xe0;
}

// Finds the sockets for one datagram, for IPv4 input as well as IPv6. Returns how many were given
// it, 0 for none, or -1 when an encapsulation callback says so. Ordinary delivery hands out
// copies, so *mp stays with the caller unless a callback took it, in which case it is null.
int udp6_realinput(int family, const sockaddr* source, const sockaddr* destination, mbuf** mp, int offset)
{
    if (family != AF_INET && family != AF_INET6)
        return 0;
    sockaddr_in6 src, dst;
    // IPv4 input may give its own addresses, which stand for their mapped forms here.
    const auto take = [&](const sockaddr* from, sockaddr_in6* to) {
        if (family == AF_INET && from->sa_family == AF_INET) {
            in6_sin_2_v4mapsin6(reinterpret_cast<const sockaddr_in*>(from), to);
            return true;
        }
        if (from->sa_family != AF_INET6)
            return false;
        memcpy(to, from, sizeof *to);
        return true;
    };
    if (!take(source, &src) || !take(destination, &dst))
        return 0;
    const in6_addr matching_source = src.sin6_addr; // with its zone, as blocks keep addresses
    // Programs must see the zone in sin6_scope_id, so `src` is converted after matching_source has
    // kept the embedded form. If the zone's interface has gone, nothing is delivered.
    if (sa6_recoverscope(&src) != 0)
        return 0;
    const sockaddr* handed = reinterpret_cast<const sockaddr*>(&src);
    const int payload = offset + int(sizeof(udphdr));
    const bool dst_mapped = IN6_IS_ADDR_V4MAPPED(dst.sin6_addr);
    const bool src_mapped = IN6_IS_ADDR_V4MAPPED(matching_source);

    int delivered = 0;
    // Group datagrams go to each matching socket, so the table is walked instead of looked up. An
    // IPv4 group appears in mapped form, which the IPv6 multicast test does not recognise.
    if (IN6_IS_ADDR_MULTICAST(dst.sin6_addr) || (family == AF_INET && v4_multicast(dst.sin6_addr))) {
        for (inpcb* inp : udbtable.inpt_queue) {
            if (inp->inp_af != AF_INET6 || inp->inp_lport != dst.sin6_port)
                continue;
            const bool v6only = inp->inp_flags & IN6P_IPV6_V6ONLY;
            // A bound local address must equal the group exactly. The v6-only flag matters just
            // for wildcard sockets, which would otherwise also accept mapped addresses.
            if (!IN6_IS_ADDR_UNSPECIFIED(in6p_laddr(inp))) {
                if (memcmp(&in6p_laddr(inp), &dst.sin6_addr, sizeof(in6_addr)) != 0)
                    continue;
            } else if (dst_mapped && v6only)
                continue;
            // A connected socket takes datagrams from its own peer alone, both address and port;
            // an unconnected one takes any source, except a mapped one when it is v6-only.
            if (!IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp))) {
                if (memcmp(&in6p_faddr(inp), &matching_source, sizeof(in6_addr)) != 0 ||
                    inp->inp_fport != src.sin6_port)
                    continue;
            } else if (src_mapped && v6only)
                continue;
            udp6_sendup(*mp, payload, handed, inp->inp_socket, family == AF_INET6);
            delivered++;
            // The walk goes on past a matching socket only if that socket allows its address or
            // port to be reused.
            if (!(inp->inp_socket->options & (SO_REUSEPORT | SO_REUSEADDR)))
                break;
        }
        return delivered;
    }

    // A connected socket matching both ends wins over one merely bound to the destination, which
    // is tried after the miss is counted.
    inpcb* inp =
        in6pcb_lookup(&udbtable, matching_source, src.sin6_port, dst.sin6_addr, dst.sin6_port, 0, nullptr);
    if (!inp) {
        udp_statinc(UDP_STAT_PCBHASHMISS);
        inp = in6pcb_lookup_bound(&udbtable, dst.sin6_addr, dst.sin6_port, 0);
        if (!inp)
            return 0;
    }
    if (inp->inp_overudp_cb) {
        // The callback may consume the packet. Results -1 and 1 mean it did, so *mp is cleared to
        // keep the caller from using it again; any other result falls through to ordinary
        // delivery.
        const int taken = inp->inp_overudp_cb(mp, payload, inp->inp_socket, handed, inp->inp_overudp_arg);
        if (taken == -1) {
            *mp = nullptr;
            return -1;
        }
        if (taken == 1) {
            *mp = nullptr;
            return 1;
        }
    }
    udp6_sendup(*mp, payload, handed, inp->inp_socket, family == AF_INET6);
    return 1;
}

// Whether the datagram's checksum holds; counts and frees it when not.
static bool udp6_input_checksum(mbuf* m, const udphdr& uh, int offset, int length)
{
    // Loopback packets skip the check, even with a zero sum, unless the sysctl asks for it. On
    // failure this function just counts; the mbuf stays with the caller's `packet`.
    if (m->flags & MF_LOOP && !udp_do_loopback_cksum)
        return true;
    // Zero means the sender computed no sum, which IPv4 permits but UDP over IPv6 by default does
    // not.
    if (uh.uh_sum == 0) {
        udp6_statinc(UDP6_STAT_NOSUM);
        return false;
    }
    uint32_t receive_offload = 0;
    {
        // The reference keeps the interface in place while its flags are read. If it has gone,
        // receive_offload stays 0 and the sum is taken in software.
        psref ref;
        if (ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref)) {
            receive_offload = ifp->if_csum_flags_rx;
            if_put(ifp, &ref);
        }
    }
    // The hardware's verdict counts only while the interface has UDPv6 receive offload enabled.
    // With it disabled, a packet marked CSUMF_UDPv6 masks to 0 and is summed below; so is one that
    // also carries CSUMF_DATA.
    switch (m->pkthdr.csum_flags & ((receive_offload & CSUMF_UDPv6) | CSUMF_TCP_UDP_BAD | CSUMF_DATA)) {
    case CSUMF_UDPv6:
        return true;
    case CSUMF_UDPv6 | CSUMF_TCP_UDP_BAD:
        udp6_statinc(UDP6_STAT_BADSUM);
        return false;
    default:
        // The range includes the checksum field itself, so an intact datagram sums to 0.
        if (in6_cksum(m, IPPROTO_UDP, uint32_t(offset), uint32_t(length)) != 0) {
            udp6_statinc(UDP6_STAT_BADSUM);
            return false;
        }
        return true;
    }
}

// Takes the packet, checks alignment, length, port and checksum in that order, then hands it to
// udp6_realinput. A datagram nobody took is answered with a port-unreachable error unless it was
// sent to a group.
int udp6_input(mbuf** mp, int* offp, int)
{
    mbuf* m = *mp;
    *mp = nullptr;
    const int offset = *offp;
    udp6_statinc(UDP6_STAT_IPACKETS);
    const int payload_length = m->pkthdr.len - offset;

    int within;
    // Makes the UDP header contiguous. On failure m_pulldown has already freed the chain, so there
    // is nothing left to release.
    if (!m_pulldown(m, offset, sizeof(udphdr), &within)) {
        ip6_statinc(ip6_stat::too_short);
        return IPPROTO_DONE;
    }
    // The 16-bit header fields need an even address. m_copyup moves the front of the packet to a
    // new mbuf, and frees the chain if it cannot.
    if ((reinterpret_cast<uintptr_t>(m->data) + unsigned(offset)) & 1) {
        m = m_copyup(m, offset + int(sizeof(udphdr)), 0);
        if (!m) {
            ip6_statinc(ip6_stat::too_short);
            return IPPROTO_DONE;
        }
    }
    udphdr uh;
    m_copydata(m, offset, sizeof uh, &uh);
    // From here `packet` owns the mbuf; the steps above had to come first because they can replace
    // or free it.
    mbuf_chain packet(m);

    uint32_t length = ntohs(uh.uh_ulen);
    // The 16-bit field cannot hold more than 65535, so a larger datagram carries 0. A payload of
    // 70000 with field 0 is accepted; one of 100 with field 0 fails the next test.
    if (length == 0 && payload_length > int(IPV6_MAXPACKET))
        length = uint32_t(payload_length); // a jumbogram
    // The length must match exactly, so a datagram with trailing bytes is dropped like a truncated
    // one.
    if (length != uint32_t(payload_length)) {
        udp6_statinc(UDP6_STAT_BADLEN);
        return IPPROTO_DONE;
    }
    if (uh.uh_dport == 0)
        return IPPROTO_DONE;
    if (!udp6_input_checksum(m, uh, offset, int(length)))
        return IPPROTO_DONE;

    const ip6_hdr* header = m->data_as<ip6_hdr>();
    const sockaddr_in6 src = sin6_of(header->ip6_src, uh.uh_sport),
                       dst = sin6_of(header->ip6_dst, uh.uh_dport);
    // Passing packet.out() lets a callback take the mbuf, which leaves `packet` empty; hence
    // `packet` is tested along with the count below.
    const int delivered = udp6_realinput(AF_INET6, reinterpret_cast<const sockaddr*>(&src),
                                         reinterpret_cast<const sockaddr*>(&dst), packet.out(), offset);
    if (delivered == 0 && packet) {
        // No ICMPv6 error goes out for a group datagram, since one packet could draw answers from
        // many hosts.
        if (packet->flags & MF_MCAST) {
            udp6_statinc(UDP6_STAT_NOPORTMCAST);
            return IPPROTO_DONE;
        }
        udp6_statinc(UDP6_STAT_NOPORT);
        // icmp6_error takes the mbuf, so ownership is released to it.
        icmp6_error(packet.release(), ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
    }
    return IPPROTO_DONE;
}

// Output.

// An IPv4-mapped send leaves as an IPv4 datagram.
static int udp6_output_v4(mbuf_chain& m, inpcb* inp, const in6_addr& source, const in6_addr& destination,
                          in_port_t fport, int udp_length)
{
    if (udp_length > int(IP_MAXPACKET))
        return EMSGSIZE;
    auto* header = m->data_as<struct ip>();
    memset(header, 0, sizeof *header);
    header->ip_p = IPPROTO_UDP;
    // For the checksum this holds the UDP length, as the pseudo-header requires; the total length
    // replaces it afterwards. A 100-byte payload gives 108 here and 128 at the end.
    header->ip_len = htons(uint16_t(udp_length));
    // The IPv4 address is the last four bytes of the mapped form.
    memcpy(&header->ip_src, &source.s6_addr[12], sizeof header->ip_src);
    memcpy(&header->ip_dst, &destination.s6_addr[12], sizeof header->ip_dst);
    auto* uh = reinterpret_cast<udphdr*>(header + 1);
    uh->uh_sport = inp->inp_lport;
    uh->uh_dport = fport;
    uh->uh_ulen = htons(uint16_t(udp_length));
    uh->uh_sum = 0;
    // The header area holds the pseudo-header while the sum is taken.
    uh->uh_sum = in_cksum(m, int(sizeof(struct ip)) + udp_length);
    // In IPv4 a zero field means no checksum, so a computed 0 is sent as 0xffff, its equal in
    // ones' complement arithmetic.
    if (uh->uh_sum == 0)
        uh->uh_sum = 0xffff;
    header->ip_vhl = ip_make_vhl(sizeof *header);
    header->ip_len = htons(uint16_t(sizeof(struct ip) + udp_length));
    header->ip_ttl = uint8_t(in6pcb_selecthlim(inp, nullptr));
    header->ip_tos = 0;
    socket* so = inp->inp_socket;
    const int flags = (so->options & SO_DONTROUTE ? IP_ROUTETOIF : 0) |
                      (so->options & SO_BROADCAST ? IP_ALLOWBROADCAST : 0);
    // The datagram leaves as IPv4, so it is counted with the IPv4 UDP counters and not with
    // udp6_statinc.
    udp_statinc(UDP_STAT_OPACKETS);
    return ip_output(m.release(), nullptr, &inp->inp_route, flags, inp->inp_moptions, inp);
}

// Sends one datagram, to `to` or, when that is null, to the connected peer. It settles source,
// destination and port first, then prepends the headers. `data` and `control` are held by
// mbuf_chain objects from the start, so the error returns need no cleanup of their own.
static int udp6_output(inpcb* inp, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    mbuf_chain m(data);
    mbuf_chain held_control(control);
    socket* so = inp->inp_socket;
    sockaddr_in6 dst{};
    bool ambiguous = false;
    if (to) {
        if (to->sa_len != sizeof(sockaddr_in6))
            return EINVAL;
        if (to->sa_family != AF_INET6)
            return EAFNOSUPPORT;
        memcpy(&dst, to, sizeof dst);
        // Must be noted before sa6_embedscope, which clears sin6_scope_id when it embeds a zone.
        ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
        TRY(sa6_embedscope(&dst, ip6_use_defzone));
    }

    // Begins with the options set on the socket; control messages then apply to this one send.
    ip6_send_options send(inp->in6p_outputopts);
    if (control) {
        if (!l)
            panic("%s: control but no lwp", "udp6_output");
        TRY(send.take(control, l->cred, IPPROTO_UDP));
    }

    in6_addr source{}, destination;
    in_port_t fport;
    bool as_ipv4;
    if (to) {
        if (dst.sin6_port == 0)
            return EADDRNOTAVAIL;
        if (!IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp)))
            return EISCONN;
        destination = dst.sin6_addr;
        fport = dst.sin6_port;
        as_ipv4 = IN6_IS_ADDR_V4MAPPED(destination);
        if (as_ipv4) {
            // IPv4 can be used only by a socket that is not v6-only and whose local address is
            // unset or itself IPv4-mapped.
            const in6_addr& local = in6p_laddr(inp);
            if (inp->inp_flags & IN6P_IPV6_V6ONLY ||
                (!IN6_IS_ADDR_UNSPECIFIED(local) && !IN6_IS_ADDR_V4MAPPED(local)))
                return EINVAL;
            if (IN6_IS_ADDR_UNSPECIFIED(local)) {
                sockaddr_in sin{};
                in6_sin6_2_sin(&sin, &dst);
                int error;
                psref ref;
                in_ifaddr* ia =
                    in_selectsrc(&sin, &inp->inp_route, so->options, inp->inp_moptions, &error, &ref);
                if (!ia)
                    return error ? error : EADDRNOTAVAIL;
                // The address is copied out before the reference on `ia` is dropped.
                in6_in_2_v4mapin6(ia->ia_addr.sin_addr, source);
                ifa_release(&ia->ia_ifa, &ref);
            } else
                source = local;
        } else {
            ifnet* ifp = nullptr;
            psref ref;
            int error = in6_selectsrc(&dst, send.options, inp->in6p_moptions, &inp->inp_route,
                                      &in6p_laddr(inp), &ifp, &ref, &source);
            // Remembered separately because the in6_setscope call below overwrites `error`.
            const bool found = error == 0;
            // The program named no zone, so the destination takes that of the interface chosen for
            // sending. If source selection failed but this succeeds, `error` is 0 and `found`
            // false, and the result is EADDRNOTAVAIL.
            if (ifp && ambiguous)
                error = in6_setscope(dst.sin6_addr, ifp, nullptr);
            // The reference is dropped before any of the returns that follow.
            if (ifp)
                if_put(ifp, &ref);
            if (ambiguous && error)
                return error;
            if (!found)
                return error ? error : EADDRNOTAVAIL;
            // Read again, since in6_setscope may have embedded a zone after the first assignment.
            destination = dst.sin6_addr;
        }
        // A socket that was never bound gets its port on its first send. The chosen source is
        // converted to the form programs use before in6pcb_set_port sees it.
        if (inp->inp_lport == 0) {
            sockaddr_in6 local = in6_any;
            local.sin6_addr = source;
            TRY(sa6_recoverscope(&local));
            if (const int error = in6pcb_set_port(&local, inp, l ? l : curlwp)) {
                // Leaves the local address unspecified on failure, so a later send selects a
                // source afresh.
                in6p_laddr(inp) = in6_addr{};
                return error;
            }
        }
    } else {
        if (IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp)))
            return ENOTCONN;
        as_ipv4 = IN6_IS_ADDR_V4MAPPED(in6p_faddr(inp));
        // The option can be set after the socket was connected to a mapped address, so it is
        // checked again at each send.
        if (as_ipv4 && inp->inp_flags & IN6P_IPV6_V6ONLY) {
            log(LOG_INFO, "udp6_output: IPV6_V6ONLY option was set for a connected socket\n");
            return EINVAL;
        }
        source = in6p_laddr(inp);
        destination = in6p_faddr(inp);
        fport = inp->inp_fport;
    }

    const int udp_length = m->pkthdr.len + int(sizeof(udphdr));
    // A 100-byte payload gives a UDP length of 108, behind headers of 48 bytes for IPv6 or 28 for
    // IPv4.
    const int header_length = int(sizeof(udphdr)) + (as_ipv4 ? int(sizeof(struct ip)) : int(sizeof(ip6_hdr)));
    *m.out() = m_prepend(m.release(), header_length, MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    m->pkthdr.len += header_length;
    // The headers are written through struct pointers below, so they must lie in one mbuf.
    if (m->len < header_length) {
        *m.out() = m_pullup(m.release(), header_length);
        if (!m)
            return ENOBUFS;
    }
    if (as_ipv4)
        return udp6_output_v4(m, inp, source, destination, fport, udp_length);

    auto* header = m->data_as<ip6_hdr>();
    header->ip6_flow =
        (inp->in6p_ip6.ip6_flow & htonl(IPV6_FLOWINFO_MASK)) | htonl(uint32_t(IPV6_VERSION) << 24);
    header->ip6_plen = 0;
    header->ip6_nxt = IPPROTO_UDP;
    header->ip6_hlim = uint8_t(in6pcb_selecthlim_rt(inp));
    header->ip6_src = source;
    header->ip6_dst = destination;
    auto* uh = reinterpret_cast<udphdr*>(header + 1);
    uh->uh_sport = inp->inp_lport;
    uh->uh_dport = fport;
    // A length over 65535 does not fit the field and is sent as 0, the form udp6_input accepts for
    // a jumbogram.
    uh->uh_ulen = udp_length <= int(IPV6_MAXPACKET) ? htons(uint16_t(udp_length)) : 0;
    // Just the pseudo-header is summed here. The flags below ask for the rest to be added further
    // down the output path.
    uh->uh_sum = in6_cksum_phdr(source, destination, uint32_t(udp_length), IPPROTO_UDP);
    m->pkthdr.csum_flags = CSUMF_UDPv6;
    // The upper half gives where the UDP header starts and the lower half the checksum's offset
    // within it: 40 << 16 | 6 is 0x280006.
    m->pkthdr.csum_data = uint32_t(sizeof(ip6_hdr)) << 16 | UDP6_CKSUM_FIELD;
    udp6_statinc(UDP6_STAT_OPACKETS);
    return ip6_output(m.release(), send.options, &inp->inp_route, 0, inp->in6p_moptions, inp, nullptr);
}

// Errors.

static void udp6_notify(inpcb* inp, int error)
{
    // Both readers and writers are woken, so a thread blocked in either direction sees the error.
    socket* so = inp->inp_socket;
    so->error = error;
    sorwakeup(so);
    sowwakeup(so);
}

void udp6_ctlinput(int command, const sockaddr* sa, void* argument)
{
    if (sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6) || unsigned(command) >= PRC_NCMDS6)
        return;
    auto* parameter = static_cast<ip6ctlparam*>(argument);
    void (*notify)(inpcb*, int) = udp6_notify;
    // A redirect affects every socket using that destination, so the quoted packet is ignored and
    // blocks are matched by address alone.
    if (PRC_IS_REDIRECT(command)) {
        notify = in6pcb_rtchange;
        parameter = nullptr;
    } else if (command == PRC_MSGSIZE)
        notify = in6pcb_rtchange;
    else if (command == PRC_HOSTDEAD)
        parameter = nullptr;
    else if (inet6ctlerrmap[command] == 0)
        return;

    if (!parameter) {
        (void)in6pcb_notify(&udbtable, sa, 0, reinterpret_cast<const sockaddr*>(&in6_any), 0, command,
                            nullptr, notify);
        return;
    }
    const sockaddr* source = reinterpret_cast<const sockaddr*>(parameter->ip6c_src);
    mbuf* m = parameter->ip6c_m;
    if (!m) {
        (void)in6pcb_notify(&udbtable, sa, 0, source, 0, command, parameter->ip6c_cmdarg, notify);
        return;
    }
    const int offset = parameter->ip6c_off;
    // Four bytes are needed for the two ports. With a shorter quote a packet-too-big is still
    // passed on, marked unvalidated, and other errors are dropped.
    if (m->pkthdr.len < offset + 4) {
        if (command == PRC_MSGSIZE)
            icmp6_mtudisc_update(parameter, 0);
        return;
    }
    in_port_t ports[2]; // source, destination of the quoted datagram
    m_copydata(m, offset, sizeof ports, ports);
    if (command == PRC_MSGSIZE) {
        const auto* dst = reinterpret_cast<const sockaddr_in6*>(sa);
        // The quoted datagram was sent from here, so ports[1] is the peer's port and ports[0] the
        // local one. The look-up matches both ends, as it does for a connected socket on input.
        const bool validated = in6pcb_lookup(&udbtable, dst->sin6_addr, ports[1],
                                             parameter->ip6c_src->sin6_addr, ports[0], 0, nullptr) != nullptr;
        icmp6_mtudisc_update(parameter, validated);
    }
    (void)in6pcb_notify(&udbtable, sa, ports[1], source, ports[0], command, parameter->ip6c_cmdarg, notify);
}

int udp6_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    softnet_level level;
    const int family = sofamily(so);
    // The socket's own family picks the handler; options at levels other than UDP go to the IPv6
    // code. What remains is one write-only option, UDP_ENCAP.
    if (family == AF_INET)
        return ip_ctloutput(op, so, option);
    if (family != AF_INET6)
        return EAFNOSUPPORT;
    if (option->level != IPPROTO_UDP)
        return ip6_ctloutput(op, so, option);
    if (op != PRCO_SETOPT)
        return EINVAL;
    if (option->name != UDP_ENCAP)
        return ENOPROTOOPT;
    int value;
    TRY(sockopt_getint(option, &value));
    inpcb* inp = pcb_of(so);
    switch (value) {
    case UDP_ENCAP_NONE:
        inp->inp_flags &= ~IN6P_ESPINUDP;
        return 0;
    case UDP_ENCAP_ESPINUDP:
        inp->inp_flags |= IN6P_ESPINUDP;
        return 0;
    default:
        return EINVAL;
    }
}

// Requests.

static int udp6_attach_wrapper(socket* so, int)
{
    sosetlock(so);
    // Buffer space is reserved before the block is created, so a failure here leaves no block to
    // undo.
    TRY(soreserve(so, udp6_sendspace, udp6_recvspace));
    softnet_level level;
    TRY(inpcb_create(so, &udbtable));
    // No offset can be negative, so -1 stands for no checksum field chosen by the program.
    pcb_of(so)->in6p_cksum = -1;
    return 0;
}

static void udp6_detach_wrapper(socket* so)
{
    softnet_level level;
    // The block may already be gone, for instance after an abort.
    if (inpcb* inp = pcb_of(so))
        inpcb_destroy(inp);
}

static int udp6_bind_wrapper(socket* so, const sockaddr* name, lwp* l)
{
    softnet_level level;
    return in6pcb_bind(pcb_of(so), name, l);
}

static int udp6_connect_wrapper(socket* so, const sockaddr* to, lwp* l)
{
    inpcb* inp = pcb_of(so);
    if (!IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp)))
        return EISCONN;
    softnet_level level;
    TRY(in6pcb_connect(inp, to, l));
    soisconnected(so);
    return 0;
}

static int udp6_disconnect_wrapper(socket* so)
{
    // Kept for comparison after in6pcb_disconnect, which may free the block; `inp` must not be
    // dereferenced until pcb_of(so) is seen to be unchanged.
    inpcb* inp = pcb_of(so);
    if (IN6_IS_ADDR_UNSPECIFIED(in6p_faddr(inp)))
        return ENOTCONN;
    softnet_level level;
    in6pcb_disconnect(inp);
    so->state &= ~SS_ISCONNECTED;
    // A socket without a descriptor has lost its block with the connection.
    if (pcb_of(so) != inp)
        return 0;
    // The address bound before the connection, not the one the connection chose, stays.
    if (std::exchange(inp->inp_laddr_chosen, false))
        in6p_laddr(inp) = inp->inp_laddr_was_v4 ? in6addr_v4mapped_any : in6_addr{};
    // The local port is kept, so the socket goes on as a bound one and can be connected again.
    in6pcb_set_state(inp, INP_BOUND);
    return 0;
}

static int udp6_shutdown_wrapper(socket* so)
{
    softnet_level level;
    socantsendmore(so);
    return 0;
}

static int udp6_abort_wrapper(socket* so)
{
    softnet_level level;
    soisdisconnected(so);
    if (inpcb* inp = pcb_of(so))
        inpcb_destroy(inp);
    return 0;
}

static int udp6_send_wrapper(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp* l)
{
    // Holds the softnet level over the whole send, including a port choice, so the block does not
    // change midway.
    softnet_level level;
    const int error = udp6_output(pcb_of(so), data, to, control, l);
    return error;
}

// The entry points the socket layer calls for UDP over IPv6; the wrappers above add the softnet
// level around the block's code.
const usrreqs udp6_usrreqs = {
    .attach = udp6_attach_wrapper,
    .detach = udp6_detach_wrapper,
    .connect = udp6_connect_wrapper,
    .bind = udp6_bind_wrapper,
    .disconnect = udp6_disconnect_wrapper,
    .shutdown = udp6_shutdown_wrapper,
    .abort = udp6_abort_wrapper,
    .ioctl = in6_control,
    .peeraddr = in6pcb_usrreq_peeraddr,
    .sockaddr = in6pcb_usrreq_sockaddr,
    .send = udp6_send_wrapper,
    .purgeif = in6pcb_usrreq_purgeif<&udbtable>,
};

static int sysctl_net_inet6_udp6_stats(const sysctl_request& rq)
{
    return netstat_sysctl(udp6stat_percpu, UDP6_NSTATS, rq);
}

void udp6_init()
{
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto udp6 = inet6.node("udp6", "UDPv6 related settings", {.number = IPPROTO_UDP});
    constexpr int RW = SYSCTL_F_READWRITE;
    udp6.value("sendspace", "Default UDP send buffer size", &udp6_sendspace,
               {.number = UDP6CTL_SENDSPACE, .flags = RW});
    udp6.value("recvspace", "Default UDP receive buffer size", &udp6_recvspace,
               {.number = UDP6CTL_RECVSPACE, .flags = RW});
    // This variable is shared with IPv4 UDP, so a change here affects both families.
    udp6.value("do_loopback_cksum", "Perform UDP checksum on loopback", &udp_do_loopback_cksum,
               {.number = UDP6CTL_LOOPBACKCKSUM, .flags = RW});
    udp6.leaf(SYSCTL_TYPE_STRUCT, "pcblist", "UDP protocol control block list", &udbtable, 0,
              {SYSCTL_OP_CREATE, SYSCTL_F_READONLY, sysctl_inpcblist});
    udp6.computed("stats", "UDPv6 statistics", sysctl_net_inet6_udp6_stats, {.number = UDP6CTL_STATS});
    // The counters must exist before the first datagram arrives, as udp6_input counts it at once.
    udp6stat_percpu = netstat_alloc(UDP6_NSTATS);
    udp_init_common();
}
