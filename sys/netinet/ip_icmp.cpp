// ICMP for IPv4 (RFC 792, RFC 1122, RFC 1191, RFC 1812): errors about received packets, echo and the
// other queries, redirects, and errors turned into control input for the protocols.
#include <stdarg.h>

#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "net/route.h"
#include "net/wqinput.h"
#include "netinet/icmp_var.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Turns received ICMP messages into control input, route changes or replies, and builds error
// messages about packets the stack rejects. Input is queued by icmp_input() and handled in a
// worker by icmp_deferred_input(), which passes whatever it did not answer on to raw input.
// Replies are made in place in the received buffer, while icmp_error() builds a new one; both
// leave through icmp_reflect(), which swaps the addresses, and icmp_send(), which fills in the
// checksum. icmp_init() must run first, because the counters, the two route timer queues and the
// work queue come from it.
constexpr int ICMP_ERRPPS_DEFAULT = 100;
constexpr int ICMP_REDIRTIMEOUT_DEFAULT = 600;
constexpr int ICMP_MTUDISC_TIMEOUT_DEFAULT = 600;
// Routes that learned a path MTU, beyond which reports are ignored: more for reports a transport checked.
constexpr unsigned ICMP_MTUDISC_HIWAT = 1280;
constexpr unsigned ICMP_MTUDISC_LOWAT = 256;
constexpr int ICMP_RETURNDATABYTES_DEFAULT = 8;
constexpr int MILLISECONDS_PER_SECOND = 1000;

int icmpmaskrepl = 0;
int icmpreturndatabytes = ICMP_RETURNDATABYTES_DEFAULT;
// Errors allowed per second, counted over all destinations together; a negative value lifts the
// limit.
int icmperrppslim = ICMP_ERRPPS_DEFAULT;
int icmp_rediraccept = 1;
// Seconds. Change it and icmp_mtudisc_timeout through their setters below, since storing a value
// here leaves the timer queue on its old period.
int icmp_redirtimeout = ICMP_REDIRTIMEOUT_DEFAULT;
int icmpbmcastecho = 0;
int icmp_mtudisc_timeout = ICMP_MTUDISC_TIMEOUT_DEFAULT;

percpu* icmpstat_percpu;
static rttimer_queue* icmp_redirect_timeout_q;
static rttimer_queue* icmp_mtudisc_timeout_q;
// The current one-second window and the errors counted in it, kept by ppsratecheck() for
// icmp_ratelimit().
static timeval icmperr_window;
static int icmperr_count;

void icmp_statinc(int counter) { netstat_inc(icmpstat_percpu, counter); }

// ICMP's input runs in the deferred-input worker, with softnet_lock held, not in the input soft interrupt.
static wqinput* icmp_wqinput;
static void icmp_deferred_input(mbuf* m, int offset, int protocol);

void icmp_init()
{
    icmpstat_percpu = netstat_alloc(ICMP_NSTATS);
    icmp_redirect_timeout_q = rt_timer_queue_create(unsigned(icmp_redirtimeout));
    icmp_mtudisc_timeout_q = rt_timer_queue_create(unsigned(icmp_mtudisc_timeout));
    // Created last, as its handler uses the counters and both timer queues.
    icmp_wqinput = wqinput_create("icmp", icmp_deferred_input);
}

// True when the error must be dropped. ppsratecheck() answers whether another event still fits,
// hence the negation. Each call under a limit counts as an event, so call it once per error and
// only when the error would otherwise go out.
static bool icmp_ratelimit()
{
    if (icmperrppslim < 0)
        return false;
    return !ppsratecheck(&icmperr_window, &icmperr_count, icmperrppslim);
}

// Consumes the packet. The IP header must be complete with ip_len in network order, and it must
// lie in the first buffer together with the ICMP header.
static void icmp_send(mbuf* m)
{
    auto* header = m->data_as<struct ip>();
    const int header_length = int(ip_header_length(*header));
    // in_cksum() starts at the buffer's data pointer, so the IP header is hidden while the ICMP
    // part is summed and put back afterwards. With ip_len 56 and a 20-byte header, 36 bytes are
    // summed.
    m->data += header_length;
    m->len -= header_length;
    auto* icp = m->data_as<icmp_header>();
    // The field lies inside the summed range and must be zero; a reflected request still holds the
    // sender's checksum here.
    icp->icmp_cksum = 0;
    icp->icmp_cksum = in_cksum(m, ntohs(header->ip_len) - header_length);
    m->data -= header_length;
    m->len += header_length;
    icmp_statinc(ICMP_STAT_OUTHIST + icp->icmp_type);
    (void)ip_output(m, nullptr, nullptr, 0, nullptr, nullptr);
}

// Sends the packet back to its source, and consumes it in every case. The caller has already set
// the ICMP type and body; ip_src and ip_dst must still be as in the packet being answered, and
// rcvif must name the interface it came in on.
void icmp_reflect(mbuf* m)
{
    auto* header = m->data_as<struct ip>();
    // Never to a group or to "this network": nobody could have sent from there. (Packets from the loopback
    // network came over the loopback interface, as ip_input() saw to.)
    if (IN_MULTICAST(ntohl(header->ip_src.s_addr)) || in_netof(header->ip_src) == 0) {
        m_freem(m);
        icmp_statinc(ICMP_STAT_REFLECT_FAILED);
        return;
    }
    // From the address it was sent to when that is ours, else from the receiving interface's.
    in_addr source{0};
    {
        // The section covers the whole search; the chosen address is copied out, so nothing needs
        // pinning after it.
        pserialize_read_guard reading;
        if (in_ifaddr* ia = in_get_ia(header->ip_dst))
            source = ia->ia_addr.sin_addr;
        else if (ifnet* ifp = if_byindex(m->pkthdr.rcvif)) {
            for (ifaddr* ifa : ifp->if_addrlist)
                if (ifa->ifa_addr->sa_family == AF_INET) {
                    const in_ifaddr* candidate = ifatoia(ifa);
                    if (in_broadcast(header->ip_dst, ifp) || IN_MULTICAST(ntohl(header->ip_dst.s_addr)) ||
                        source.s_addr == 0)
                        source = candidate->ia_addr.sin_addr;
                    if ((header->ip_src.s_addr & candidate->ia_netmask) == candidate->ia_net)
                        break;
                }
        }
    }
    // The order matters: ip_dst was needed for the search above, and ip_src has to be saved into
    // ip_dst before it is overwritten.
    header->ip_dst = header->ip_src;
    header->ip_src = source;
    header->ip_ttl = uint8_t(ip_defttl);
    // Shortens the header if it had options, so icmp_send() must read the header length after
    // this.
    ip_stripoptions(m);
    // These flags and rcvif tell how the request arrived; the reply is a unicast packet of our
    // own.
    m->flags &= ~(MF_BCAST | MF_MCAST);
    m->pkthdr.rcvif = 0;
    icmp_send(m);
}

// Takes ownership of `n` and releases it on every path, so the caller must not touch it
// afterwards. `destination` is used only for a redirect, as the gateway, and `mtu` only for
// "fragmentation needed". For ICMP_PARAMPROB `code` is the offset of the bad byte, not an ICMP
// code.
void icmp_error(mbuf* n, int type, int code, in_addr_t destination, int mtu)
{
    mbuf_chain offending(n);
    // Counts requests for an error, including those refused below.
    icmp_statinc(ICMP_STAT_ERROR);
    const auto* oip = n->data_as<const struct ip>();
    const int oip_length = int(ip_header_length(*oip));
    const int original_length = ntohs(oip->ip_len);

    // Never about an error, a fragment after the first, a link-level broadcast or multicast, or a source
    // that names no single host.
    if (ntohs(oip->ip_off) & IP_OFFMASK)
        return;
    // Echo and other queries may be the subject of an error. A redirect is let through for any
    // ICMP packet, since it reports a better route and not a failure.
    if (oip->ip_p == IPPROTO_ICMP && type != ICMP_REDIRECT && n->len >= oip_length + int(ICMP_MINLEN)) {
        const auto* inner = reinterpret_cast<const icmp_header*>(n->data + oip_length);
        if (!icmp_is_info(inner->icmp_type)) {
            icmp_statinc(ICMP_STAT_OLDICMP);
            return;
        }
    }
    if (n->flags & (MF_BCAST | MF_MCAST) || IN_MULTICAST(ntohl(oip->ip_src.s_addr)) ||
        oip->ip_src.s_addr == 0 || oip->ip_src.s_addr == htonl(INADDR_BROADCAST))
        return;
    // Tested after the refusals above, so that packets which get no error do not use up the
    // allowance.
    if (icmp_ratelimit())
        return;

    // The offending header and the first bytes of what it carried, as many as the setting asks for but no
    // more than the one buffer that the error is built in holds, nor than the caller kept: a forwarded
    // datagram's copy holds only its start.
    const int room = int(MCLBYTES) - max_linkhdr - int(sizeof(struct ip) + ICMP_MINLEN);
    // At least eight bytes past the header are asked for, even when the setting is lower, as a
    // receiver needs them to find the connection. For a 1500-byte datagram with a 20-byte header
    // and the default setting, 28 bytes are quoted and the message is 20 + 8 + 28 = 56 bytes long.
    const int returned =
        min(min(min(original_length, n->pkthdr.len), room),
            oip_length + max(int(ICMP_ADVLENMIN - ICMP_MINLEN - sizeof(struct ip)), icmpreturndatabytes));
    if (returned < oip_length) {
        icmp_statinc(ICMP_STAT_OLDSHORT);
        return;
    }
    const int length = int(sizeof(struct ip)) + int(ICMP_MINLEN) + returned;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return;
    // The link header's room counts too, because the data starts max_linkhdr bytes in.
    if (max_linkhdr + length > MHLEN && !m_clget(m, MB_DONTWAIT)) {
        m_free(m);
        return;
    }
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = length;
    // icmp_reflect() looks up the source address on this interface when the offending packet was
    // not sent to one of ours.
    m->pkthdr.rcvif = n->pkthdr.rcvif;
    // The offending packet's tags go with the error: a filter that asked for it knows it by them.
    (void)m_tag_copy_chain(m, n);

    auto* header = m->data_as<struct ip>();
    memset(header, 0, sizeof *header);
    header->ip_vhl = ip_make_vhl(sizeof *header);
    header->ip_p = IPPROTO_ICMP;
    header->ip_len = htons(uint16_t(length));
    header->ip_src = oip->ip_src; // turned round by icmp_reflect
    header->ip_dst = oip->ip_dst;

    auto* icp = reinterpret_cast<icmp_header*>(header + 1);
    memset(icp, 0, sizeof *icp);
    icp->icmp_type = uint8_t(type);
    if (type == ICMP_PARAMPROB) {
        icp->icmp_hun.pointer = uint8_t(code);
        icp->icmp_code = ICMP_PARAMPROB_ERRATPTR;
    } else
        icp->icmp_code = uint8_t(code);
    // The last word stays zero, from the memset, for other errors and when no MTU is known.
    if (type == ICMP_REDIRECT)
        icp->icmp_hun.gateway.s_addr = destination;
    else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG && mtu)
        icp->icmp_hun.frag.next_mtu = htons(uint16_t(mtu));
    m_copydata(n, 0, returned, icp + 1);
    icmp_reflect(m);
}

// Control input for the protocol of the datagram that an error is about.
static int icmp_error_command(uint8_t type, uint8_t code)
{
    switch (type) {
    case ICMP_UNREACH:
        switch (code) {
        case ICMP_UNREACH_NET:
        case ICMP_UNREACH_NET_UNKNOWN:
        case ICMP_UNREACH_NET_PROHIB:
        case ICMP_UNREACH_TOSNET:
            return PRC_UNREACH_NET;
        case ICMP_UNREACH_PROTOCOL:
            return PRC_UNREACH_PROTOCOL;
        case ICMP_UNREACH_PORT:
            return PRC_UNREACH_PORT;
        case ICMP_UNREACH_NEEDFRAG:
            return PRC_MSGSIZE;
        case ICMP_UNREACH_SRCFAIL:
            return PRC_UNREACH_SRCFAIL;
        default:
            return code <= ICMP_UNREACH_PREC_CUTOFF ? PRC_UNREACH_HOST : -1;
        }
    case ICMP_TIMXCEED:
        // Relies on the two PRC_TIMXCEED_ values being consecutive in the order of the ICMP codes:
        // code 0 gives PRC_TIMXCEED_INTRANS, code 1 the value after it.
        return code <= ICMP_TIMXCEED_REASS ? PRC_TIMXCEED_INTRANS + code : -1;
    case ICMP_PARAMPROB:
        return code <= ICMP_PARAMPROB_LENGTH ? PRC_PARAMPROB : -1;
    case ICMP_SOURCEQUENCH:
        return code == 0 ? PRC_QUENCH : -1;
    default:
        return -1;
    }
}

// `quoted` must point into a received ICMP message, directly behind its ICMP header, because the
// MTU is read by stepping back from it. Pass `validated` as true only when the transport has
// matched the report to its own traffic.
void icmp_mtudisc(const struct ip* quoted, bool validated)
{
    const auto* icp = reinterpret_cast<const icmp_header*>(quoted) - 1;
    const unsigned mtu = ntohs(icp->icmp_hun.frag.next_mtu);
    // Also drops a report with MTU 0, which a router sends when it does not state one.
    if (mtu < IP_MSS / 2 || mtu > IP_MAXPACKET)
        return;
    // With 256 routes already timed an unchecked report is still taken, with 257 it is ignored;
    // checked ones go on until the count passes 1280. A flood of unchecked reports thus leaves
    // room for the others.
    if (rt_timer_count(icmp_mtudisc_timeout_q) > (validated ? ICMP_MTUDISC_HIWAT : ICMP_MTUDISC_LOWAT))
        return;
    sockaddr_in dst{};
    dst.sin_len = sizeof dst;
    dst.sin_family = AF_INET;
    dst.sin_addr = quoted->ip_dst;
    if (rt_learn_mtu(reinterpret_cast<const sockaddr*>(&dst), mtu, icmp_mtudisc_timeout_q, nullptr))
        icmp_statinc(ICMP_STAT_PMTUCHG);
}

int icmp_set_redirtimeout(int seconds)
{
    if (seconds < 0)
        return EINVAL;
    icmp_redirtimeout = seconds;
    // The returned queue replaces the old pointer, unlike the MTU queue below, which is changed in
    // place. Zero is accepted here but refused there.
    icmp_redirect_timeout_q = rt_timer_queue_retime(icmp_redirect_timeout_q, unsigned(seconds));
    return 0;
}

int icmp_set_mtudisc_timeout(int seconds)
{
    if (seconds <= 0)
        return EINVAL;
    icmp_mtudisc_timeout = seconds;
    rt_timer_queue_change(icmp_mtudisc_timeout_q, unsigned(seconds));
    return 0;
}

// Timer callback for routes learned from redirects. Both flags must be set: a route with only one
// of them is left alone.
static void icmp_redirect_timeout(rtentry* rt, rttimer*)
{
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        rt_delete_dynamic(rt);
}

// Variadic to fit the protocol input signature; the caller must pass offset and protocol as ints,
// in that order.
void icmp_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);
    wqinput_input(icmp_wqinput, m, offset, protocol);
}

static void icmp_deferred_input(mbuf* m, int offset, int protocol)
{
    auto* header = m->data_as<struct ip>();
    const int length = ntohs(header->ip_len) - offset;
    if (length < int(ICMP_MINLEN)) {
        icmp_statinc(ICMP_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    // Enough for the ICMP header, a quoted IP header with full options and eight bytes after it:
    // at most 36 + 40 = 76 bytes.
    const int contiguous = min(length, int(ICMP_ADVLENMIN) + int(MAX_IPOPTLEN));
    // On failure m_pullup() has already freed the chain. On success the data may have moved, so
    // `header` is loaded again.
    if (m->len < offset + contiguous && !(m = m_pullup(m, offset + contiguous))) {
        icmp_statinc(ICMP_STAT_TOOSHORT);
        return;
    }
    header = m->data_as<struct ip>();
    if (in_cksum_skip(m, offset + length, offset) != 0) {
        icmp_statinc(ICMP_STAT_CHECKSUM);
        m_freem(m);
        return;
    }
    auto* icp = reinterpret_cast<icmp_header*>(m->data + offset);
    // Must come before the histogram count, whose index is the type.
    if (icp->icmp_type > ICMP_MAXTYPE) {
        rip_input(m, offset, protocol);
        return;
    }
    icmp_statinc(ICMP_STAT_INHIST + icp->icmp_type);

    switch (icp->icmp_type) {
    case ICMP_UNREACH:
    case ICMP_TIMXCEED:
    case ICMP_PARAMPROB:
    case ICMP_SOURCEQUENCH: {
        const int command = icmp_error_command(icp->icmp_type, icp->icmp_code);
        if (command < 0) {
            icmp_statinc(ICMP_STAT_BADCODE);
            break;
        }
        // The datagram it is about must be there, header and eight bytes.
        const auto* inner = reinterpret_cast<const struct ip*>(icp + 1);
        // The length test comes first, so the quoted header is read only when it is there. A
        // 20-byte quoted header needs 8 + 20 + 8 = 36 bytes, a 60-byte one 76, and these must also
        // lie in the first buffer.
        if (length < int(ICMP_ADVLENMIN) || ip_version(*inner) != IPVERSION ||
            ip_header_length(*inner) < sizeof(struct ip) ||
            length < int(ICMP_MINLEN + ip_header_length(*inner) + 8) ||
            offset + int(ICMP_MINLEN + ip_header_length(*inner) + 8) > m->len) {
            icmp_statinc(ICMP_STAT_BADLEN);
            break;
        }
        // TCP believes a report only about data in flight, and passes it on itself.
        if (command == PRC_MSGSIZE && inner->ip_p != IPPROTO_TCP)
            icmp_mtudisc(inner, false);
        sockaddr_in about{};
        about.sin_len = sizeof about;
        about.sin_family = AF_INET;
        about.sin_addr = inner->ip_dst;
        pfctlinput2(command, reinterpret_cast<const sockaddr*>(&about), const_cast<struct ip*>(inner));
        break;
    }
    case ICMP_ECHO:
        if (m->flags & (MF_BCAST | MF_MCAST) && !icmpbmcastecho) {
            icmp_statinc(ICMP_STAT_BMCASTECHO);
            break;
        }
        // Identifier, sequence number and data go back as they came. Returning after
        // icmp_reflect() is required, since the buffer is gone and must not reach rip_input().
        icp->icmp_type = ICMP_ECHOREPLY;
        icmp_statinc(ICMP_STAT_REFLECT);
        icmp_reflect(m);
        return;
    case ICMP_TSTAMP: {
        if (m->flags & (MF_BCAST | MF_MCAST) && !icmpbmcastecho) {
            icmp_statinc(ICMP_STAT_BMCASTECHO);
            break;
        }
        if (length < int(ICMP_TSLEN)) {
            icmp_statinc(ICMP_STAT_BADLEN);
            break;
        }
        timeval now;
        microtime(&now);
        // Milliseconds since midnight UTC: 01:00:00.250 gives 3600 * 1000 + 250 = 3600250.
        const uint32_t ms = uint32_t((now.tv_sec % (24 * 60 * 60)) * MILLISECONDS_PER_SECOND +
                                     now.tv_usec / MILLISECONDS_PER_SECOND);
        icp->icmp_type = ICMP_TSTAMPREPLY;
        // The sender's own timestamp, in the first four bytes, is left as it is.
        store<be32>(reinterpret_cast<uint8_t*>(icp + 1) + 4, ms); // received
        store<be32>(reinterpret_cast<uint8_t*>(icp + 1) + 8, ms); // transmitted
        icmp_statinc(ICMP_STAT_REFLECT);
        icmp_reflect(m);
        return;
    }
    case ICMP_MASKREQ: {
        if (!icmpmaskrepl || length < int(ICMP_MASKLEN))
            break;
        in_addr_t mask = 0;
        {
            pserialize_read_guard reading;
            if (ifnet* ifp = if_byindex(m->pkthdr.rcvif))
                if (in_ifaddr* ia = in_get_ia_from_ifp(ifp))
                    mask = ia->ia_netmask;
        }
        // Zero means that no interface or address was found; the request then goes to raw input
        // unanswered.
        if (!mask)
            break;
        icp->icmp_type = ICMP_MASKREPLY;
        memcpy(icp + 1, &mask, sizeof mask);
        // A host that does not know its address yet asks from 0.0.0.0. icmp_reflect() would refuse
        // that source, so the reply is made to go to broadcast.
        if (header->ip_src.s_addr == 0)
            header->ip_src.s_addr = htonl(INADDR_BROADCAST);
        icmp_statinc(ICMP_STAT_REFLECT);
        icmp_reflect(m);
        return;
    }
    case ICMP_REDIRECT: {
        const auto* inner = reinterpret_cast<const struct ip*>(icp + 1);
        if (!icmp_rediraccept || icp->icmp_code > ICMP_REDIRECT_TOSHOST || length < int(ICMP_ADVLENMIN) ||
            ip_header_length(*inner) < sizeof(struct ip)) {
            icmp_statinc(ICMP_STAT_BADLEN);
            break;
        }
        sockaddr_in dst{}, gateway{}, source{};
        for (sockaddr_in* sin : {&dst, &gateway, &source}) {
            sin->sin_len = sizeof *sin;
            sin->sin_family = AF_INET;
        }
        dst.sin_addr = inner->ip_dst;
        gateway.sin_addr = icp->icmp_hun.gateway;
        source.sin_addr = header->ip_src;
        // Checks that it comes from the current first hop and names a neighbour are rtredirect()'s.
        rt_learn_redirect(reinterpret_cast<const sockaddr*>(&dst),
                          reinterpret_cast<const sockaddr*>(&gateway),
                          reinterpret_cast<const sockaddr*>(&source), icmp_redirect_timeout_q, nullptr,
                          icmp_redirect_timeout, true);
        // Each accepted redirect code is reported as a host redirect, for the quoted destination
        // alone.
        pfctlinput(PRC_REDIRECT_HOST, reinterpret_cast<const sockaddr*>(&dst));
        break;
    }
    default:
        break;
    }
    // Reached by errors, redirects, replies and unanswered requests, malformed ones included, so
    // raw sockets see them. rip_input() takes over the buffer.
    rip_input(m, offset, protocol);
}
