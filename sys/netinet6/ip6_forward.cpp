// Forwarding of unicast packets that are not for us, when this node routes: the checks a router owes the
// sender (hop limit, scope zones, MTU), the redirect, and the ICMPv6 errors that answer what cannot pass.
#include "abi/errno.h"
#include "abi/syslog.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Sends on a packet that ip6_input() found not to be for this node, and answers the sender when it
// cannot. ip6_forward() first refuses what may not be routed, then lowers the hop limit and keeps
// a copy of the packet's start, because output consumes the packet before its result is known.
// Route, zones and MTU are checked in turn, and each failure spends the copy on an ICMPv6 error.
// After output the copy serves for a redirect, a flow cache entry or a late error. The route
// reference and the per-CPU cache are held to the end and given back by one closure.
constexpr size_t REASON_LENGTH = 256;

time_t ip6_log_time;

// Counts and perhaps logs a refusal; the packet stays the caller's to free. A non-null dstifp
// marks a zone mismatch and adds the scope counters.
void ip6_cantforward(const ip6_hdr* header, const ifnet* srcifp, const ifnet* dstifp, const char* format, ...)
{
    ip6_statinc(ip6_stat::cant_forward);
    if (dstifp) {
        ip6_statinc(ip6_stat::bad_scope);
        in6_ifstat_inc(dstifp, ifs6::in_discards);
    }
    // At most one line per interval: with an interval of 5 and a line logged at 100, the next can
    // come at 106. The counters above are not limited.
    if (ip6_log_time + ip6_log_interval >= time_uptime)
        return;
    char reason[REASON_LENGTH];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    in6_print(src, sizeof src, header->ip6_src.s6_addr);
    in6_print(dst, sizeof dst, header->ip6_dst.s6_addr);
    log(LOG_DEBUG, "Cannot forward from %s@%s to %s@%s nxt %d (%s)\n", src, srcifp ? srcifp->if_xname : "?",
        dst, dstifp ? dstifp->if_xname : "?", header->ip6_nxt, reason);
    ip6_log_time = time_uptime;
}

// Whether `address` lies in the same zone on both interfaces; the zones are handed back for the log.
static bool same_zone(const in6_addr& address, const ifnet* in, const ifnet* out, uint32_t* inzone,
                      uint32_t* outzone)
{
    // Works on copies without an embedded zone, so that the header stays as it is and each
    // interface puts in its own zone. A failure on either side counts as a mismatch, and a zone
    // not found shows as -1 in the log.
    in6_addr a = address;
    in6_clearscope(a);
    const in6_addr bare = a;
    *inzone = *outzone = ~uint32_t{0};
    if (in6_setscope(a, in, inzone) != 0)
        return false;
    a = bare;
    if (in6_setscope(a, out, outzone) != 0)
        return false;
    return *inzone == *outzone;
}

// Uses up the copy and nulls it, so it cannot be sent or freed twice. With no copy, for want of
// memory, the error is silently left out.
static void send_error(mbuf*& copy, int type, int code, int parameter = 0)
{
    if (copy)
        icmp6_error(copy, type, code, parameter);
    copy = nullptr;
}

// Takes m on every path. A non-zero srcrt says the destination was changed on input, which forces
// a fresh route lookup and rules out a redirect.
void ip6_forward(mbuf* m, int srcrt, ifnet* rcvif)
{
    m->pkthdr.csum_flags = 0;
    auto* header = m->data_as<ip6_hdr>();
    if (m->flags & (MF_BCAST | MF_MCAST)) {
        ip6_cantforward(header, rcvif, nullptr, "bcast/mcast");
        m_freem(m);
        return;
    }
    if (IN6_IS_ADDR_MULTICAST(header->ip6_dst)) {
        ip6_cantforward(header, rcvif, nullptr, "mcast/dst");
        m_freem(m);
        return;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(header->ip6_src)) {
        ip6_cantforward(header, rcvif, nullptr, "unspec/src");
        m_freem(m);
        return;
    }
    // A packet arriving with 2 goes on with 1; one with 1 or 0 stops here. No copy exists yet, so
    // the packet itself goes into the error.
    if (header->ip6_hlim <= 1) {
        icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
        return;
    }
    header->ip6_hlim--;

    // The start of the packet for an error about it. Output changes the header, so the copy is a real one.
    mbuf* copy = m_copym(m, 0, min(m->pkthdr.len, int(ICMPV6_PLD_MAXLEN)), MB_DONTWAIT);
    // The copy may share storage with m, whose header is rewritten below. If it cannot get a
    // header of its own it is dropped, and forwarding goes on without it.
    if (copy && mbuf_is_readonly(copy) && m_makewritable(&copy, 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0) {
        m_freem(copy);
        copy = nullptr;
    }

    route* ro = rtcache_percpu_getref(ip6_forward_rt_percpu);
    sockaddr_in6 destination{};
    destination.sin6_len = sizeof destination;
    destination.sin6_family = AF_INET6;
    destination.sin6_addr = header->ip6_dst;
    rtentry* rt;
    if (srcrt)
        rt = rtcache_lookup(ro, reinterpret_cast<const sockaddr*>(&destination));
    else {
        // ip6_input() has looked up this destination in the same per-CPU cache, so the entry
        // normally only needs validating. The destination is set anew when that fails.
        rt = rtcache_validate(ro);
        if (!rt) {
            if (rtcache_setdst(ro, reinterpret_cast<const sockaddr*>(&destination)) == 0)
                rt = rtcache_update(ro, 1);
        }
    }
    // Every exit from here on must call this, or the route and the per-CPU cache stay referenced.
    const auto done = [&] {
        if (rt)
            rtcache_unref(rt, ro);
        rt = nullptr;
        rtcache_percpu_putref(ip6_forward_rt_percpu);
    };
    if (!rt) {
        ip6_statinc(ip6_stat::no_route);
        in6_ifstat_inc(rcvif, ifs6::in_no_route);
        send_error(copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOROUTE);
        m_freem(m);
        done();
        return;
    }
    ifnet* const outifp = rt->rt_ifp;

    uint32_t inzone, outzone;
    // Interfaces and results are both swapped, so inzone still belongs to rcvif and outzone to
    // outifp.
    if (!same_zone(header->ip6_src, outifp, rcvif, &outzone, &inzone)) {
        ip6_cantforward(header, rcvif, outifp, "src[%s] inzone %d outzone %d",
                        in6_getscopename(header->ip6_src), int(inzone), int(outzone));
        send_error(copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE);
        m_freem(m);
        done();
        return;
    }
    if (!same_zone(header->ip6_dst, rcvif, outifp, &inzone, &outzone)) {
        ip6_cantforward(header, rcvif, outifp, "dst[%s] inzone %d outzone %d",
                        in6_getscopename(header->ip6_dst), int(inzone), int(outzone));
        send_error(copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE);
        m_freem(m);
        done();
        return;
    }

    // With an MTU of 1280 a packet of 1280 bytes passes, while one of 1281 is refused and the
    // sender is told 1280.
    if (uint32_t(m->pkthdr.len) > outifp->if_mtu) {
        ip6_statinc(ip6_stat::too_big);
        in6_ifstat_inc(outifp, ifs6::in_too_big);
        send_error(copy, ICMP6_PACKET_TOO_BIG, 0, int(outifp->if_mtu));
        m_freem(m);
        done();
        return;
    }

    sockaddr_in6 nexthop = *reinterpret_cast<const sockaddr_in6*>(rtcache_getdst(ro));
    if (const sockaddr* gateway = rt_gateway_of_family(rt, AF_INET6))
        nexthop = *reinterpret_cast<const sockaddr_in6*>(gateway);

    // Leaving by the interface it came in on means the sender could use a better first hop. Routes
    // that redirects made or changed are left out.
    const bool redirect =
        outifp == rcvif && ip6_sendredirects && !srcrt && !(rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED));
    if (redirect && outifp->if_flags & IFF_POINTOPOINT && nd6_is_addr_neighbor(&destination, outifp)) {
        // Sent back where it came from over a link with only the two of us on it: it would loop.
        send_error(copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR);
        m_freem(m);
        done();
        return;
    }

    ifnet* origifp = outifp->if_flags & IFF_LOOPBACK ? rcvif : outifp;
    // Embedded zones are internal and must not reach the wire. This comes after the zone checks,
    // which need them; the next hop was copied out with its own.
    in6_clearscope(header->ip6_src);
    in6_clearscope(header->ip6_dst);

    // The hooks may replace or take the packet, so header is not used after this. A packet taken
    // with error 0 becomes EACCES, which the end of the function treats as a failure to report.
    int error = pfil_run_hooks(inet6_pfil_hook, &m, outifp, PFIL_OUT);
    if (error != 0 || !m) {
        ip6_statinc(ip6_stat::pfil_drop_out);
        if (m)
            m_freem(m);
        if (error == 0)
            error = EACCES;
    } else {
        error = ip6_if_output(outifp, origifp, m, &nexthop, rt);
        if (error != 0) {
            in6_ifstat_inc(outifp, ifs6::out_discards);
            ip6_statinc(ip6_stat::cant_forward);
        } else {
            ip6_statinc(ip6_stat::forwarded);
            in6_ifstat_inc(outifp, ifs6::out_forwarded);
            if (redirect)
                ip6_statinc(ip6_stat::redirect_sent);
            else if (copy && copy->flags & MF_CANFASTFWD)
                ip6flow_create(ro, copy);
        }
    }

    // The packet is gone by now, and only the copy can go into a message. EMSGSIZE and ENOBUFS are
    // not reported to the sender. The redirect still needs rt, so done() comes last.
    if (copy) {
        if (error == 0 && redirect) {
            icmp6_redirect_output(copy, rt);
            copy = nullptr;
        } else if (error == 0 || error == EMSGSIZE || error == ENOBUFS)
            m_freem(copy);
        else
            icmp6_error(copy, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADDR, 0);
    }
    done();
}
