// The ICMPv6 routines that change routes: redirects from routers (RFC 4861 section 8) and path MTUs learned
// from packet-too-big reports (RFC 8201). Both make host routes that a route timer takes away again.
//
// icmp6_mtx guards the two timer queues and the path-MTU callbacks; the callbacks run with it held. The route
// timer fires the queues' timers under softnet_lock, so a change of a queue holds that first.
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/prc.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

constexpr unsigned pmtu_expire = 600;
constexpr uint32_t ICMP6_MTUDISC_FLOOR = IPV6_MMTU - sizeof(ip6_frag); // what a fragmenting sender can use
constexpr uint32_t ICMP6_MTUDISC_IGNORED_BELOW = 56;
constexpr int MAX_MTUDISC_CALLBACKS = 4;
constexpr size_t DIAG_LENGTH = 256;
constexpr int ND_REDIRECT_ONLINK = 0;
constexpr int ND_REDIRECT_ROUTER = 1;

static mutex icmp6_mtx;
static rttimer_queue* icmp6_redirect_timeout_q;
static rttimer_queue* icmp6_mtudisc_timeout_q;
// Newest first; never removed.
static void (*icmp6_mtudisc_callbacks[MAX_MTUDISC_CALLBACKS])(const void*);
static int mtudisc_callback_count;

static void icmp6_redirect_timeout(rtentry* rt, rttimer*);

void icmp6_route_timers_init()
{
    mutex_init(&icmp6_mtx, MUTEX_DEFAULT, IPL_NONE);
    icmp6_redirect_timeout_q = rt_timer_queue_create(unsigned(icmp6_redirtimeout));
    icmp6_mtudisc_timeout_q = rt_timer_queue_create(pmtu_expire);
}

void icmp6_mtudisc_callback_register(void (*callback)(const void* address))
{
    mutex_guard held(icmp6_mtx);
    for (int i = 0; i < mtudisc_callback_count; i++)
        if (icmp6_mtudisc_callbacks[i] == callback)
            return;
    if (mtudisc_callback_count == MAX_MTUDISC_CALLBACKS)
        panic("icmp6_mtudisc_callback_register: too many");
    memmove(&icmp6_mtudisc_callbacks[1], &icmp6_mtudisc_callbacks[0],
            sizeof icmp6_mtudisc_callbacks[0] * mtudisc_callback_count);
    icmp6_mtudisc_callbacks[0] = callback;
    mtudisc_callback_count++;
}

void icmp6_mtudisc_update(ip6ctlparam* parameter, int validated)
{
    uint32_t mtu = ntohl(parameter->ip6c_icmp6->icmp6_dataun.icmp6_un_data32[0]);
    if (mtu < ICMP6_MTUDISC_FLOOR) {
        if (mtu < ICMP6_MTUDISC_IGNORED_BELOW || !validated)
            return;
        mtu = ICMP6_MTUDISC_FLOOR;
    }
    {
        mutex_guard held(icmp6_mtx);
        const int timers = int(rt_timer_count(icmp6_mtudisc_timeout_q));
        const int limit = validated ? icmp6_mtudisc_hiwat : icmp6_mtudisc_lowat;
        if (limit >= 0 && timers > limit)
            return;
    }

    sockaddr_in6 dst = sin6_of(parameter->ip6c_ip6->ip6_dst);
    {
        pserialize_read_guard reading;
        ifnet* ifp = if_byindex(parameter->ip6c_m->pkthdr.rcvif);
        in6_clearscope(dst.sin6_addr);
        if (!ifp || in6_setscope(dst.sin6_addr, ifp, nullptr) != 0)
            return;
    }

    if (rt_learn_mtu(reinterpret_cast<const sockaddr*>(&dst), mtu, icmp6_mtudisc_timeout_q, &icmp6_mtx))
        icmp6_statinc(icmp6_stat::pmtu_changes);

    mutex_guard held(icmp6_mtx);
    for (int i = 0; i < mtudisc_callback_count; i++)
        icmp6_mtudisc_callbacks[i](&dst.sin6_addr);
}

static void icmp6_redirect_timeout(rtentry* rt, rttimer*)
{
    constexpr int learned = RTF_GATEWAY | RTF_DYNAMIC | RTF_HOST;
    if ((rt->rt_flags & learned) == learned)
        rt_delete_dynamic(rt);
}

// Redirects.

static const char* icmp6_redirect_diag(char* buffer, const in6_addr& source, const in6_addr& destination,
                                       const in6_addr& target)
{
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN], t[INET6_ADDRSTRLEN];
    in6_print(s, sizeof s, source.s6_addr);
    in6_print(d, sizeof d, destination.s6_addr);
    in6_print(t, sizeof t, target.s6_addr);
    snprintf(buffer, DIAG_LENGTH, "(src=%s dst=%s tgt=%s)", s, d, t);
    return buffer;
}

static void debug_log(int priority, const char* format, auto... args)
{
    if (nd6_debug)
        log(priority, format, args...);
}

// Whether the redirect comes from the router we now send `destination` through.
static bool from_current_router(const in6_addr& source, const in6_addr& destination, const char* diag)
{
    char text[INET6_ADDRSTRLEN];
    const sockaddr_in6 dst = sin6_of(destination);
    rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&dst), 0);
    if (!rt) {
        in6_print(text, sizeof text, destination.s6_addr);
        debug_log(LOG_ERR, "%s: ICMP6 redirect rejected; no route found for redirect dst: %s\n",
                  "icmp6_redirect_input", diag);
        return false;
    }
    bool good = false;
    const sockaddr* gateway = rt->rt_gateway;
    if (!(rt->rt_flags & RTF_GATEWAY) || !gateway || gateway->sa_family != AF_INET6)
        debug_log(LOG_ERR,
                  "%s: ICMP6 redirect rejected; no route with inet6 gateway found for redirect dst: %s\n",
                  "icmp6_redirect_input", diag);
    else if (!IN6_ARE_ADDR_EQUAL(reinterpret_cast<const sockaddr_in6*>(gateway)->sin6_addr, source)) {
        in6_print(text, sizeof text, reinterpret_cast<const sockaddr_in6*>(gateway)->sin6_addr.s6_addr);
        debug_log(LOG_ERR, "%s: ICMP6 redirect rejected; not equal to gw-for-src=%s (must be same): %s\n",
                  "icmp6_redirect_input", text, diag);
    } else
        good = true;
    rt_unref(rt);
    return good;
}

void icmp6_redirect_input(mbuf* m0, int offset)
{
    mbuf_chain m(m0);
    const held_interface held(m->pkthdr.rcvif);
    ifnet* ifp = held.ifp;
    if (!ifp)
        return;
    if (ip6_forwarding || !icmp6_rediraccept)
        return;

    const int length = m->pkthdr.len - offset;
    if (length < int(sizeof(nd_redirect))) {
        icmp6_statinc(icmp6_stat::short_message);
        return;
    }
    // With its options, a quoted packet among them, the message may be longer than a plain mbuf holds: it is
    // gathered where it lies, in a cluster if need be.
    int within = 0;
    mbuf* piece = m_pulldown(m, offset, length, &within);
    if (!piece) {
        (void)m.release(); // m_pulldown freed it
        icmp6_statinc(icmp6_stat::short_message);
        return;
    }
    const char* message = piece->data + within;
    const ip6_hdr* header = m->data_as<ip6_hdr>();
    nd_redirect redirect;
    memcpy(&redirect, message, sizeof redirect);
    in6_addr target = redirect.nd_rd_target, destination = redirect.nd_rd_dst;
    if (in6_setscope(target, ifp, nullptr) != 0 || in6_setscope(destination, ifp, nullptr) != 0)
        return;
    const in6_addr source = header->ip6_src;
    char diag[DIAG_LENGTH];
    icmp6_redirect_diag(diag, source, destination, target);
    const auto bad = [] { icmp6_statinc(icmp6_stat::bad_redirect); };

    char text[INET6_ADDRSTRLEN];
    if (!IN6_IS_ADDR_LINKLOCAL(source)) {
        in6_print(text, sizeof text, source.s6_addr);
        debug_log(LOG_ERR, "%s: ICMP6 redirect sent from %s rejected; must be from linklocal\n",
                  "icmp6_redirect_input", text);
        return bad();
    }
    if (header->ip6_hlim != 255) {
        in6_print(text, sizeof text, source.s6_addr);
        debug_log(LOG_ERR, "%s: ICMP6 redirect sent from %s rejected; hlim=%d (must be 255)\n",
                  "icmp6_redirect_input", text, int(header->ip6_hlim));
        return bad();
    }
    if (!from_current_router(source, destination, diag))
        return bad();
    if (IN6_IS_ADDR_MULTICAST(destination)) {
        debug_log(LOG_ERR, "%s: ICMP6 redirect rejected; redirect dst must be unicast: %s\n",
                  "icmp6_redirect_input", diag);
        return bad();
    }
    const bool onlink = IN6_ARE_ADDR_EQUAL(target, destination);
    const bool router = !onlink && IN6_IS_ADDR_LINKLOCAL(target);
    if (!onlink && !router) {
        debug_log(LOG_ERR, "%s: ICMP6 redirect rejected; neither router case nor onlink case: %s\n",
                  "icmp6_redirect_input", diag);
        return bad();
    }

    nd6_option_set options{};
    nd6_option_init(message + sizeof(nd_redirect), length - int(sizeof(nd_redirect)), &options);
    if (nd6_options(&options) != 0) {
        debug_log(LOG_INFO, "%s: invalid ND option, rejected: %s\n", "icmp6_redirect_input", diag);
        return;
    }
    const uint8_t* lladdr = nullptr;
    int lladdr_length = 0;
    if (const nd_opt_hdr* option = options.by_type[ND_OPT_TARGET_LINKADDR]) {
        lladdr = reinterpret_cast<const uint8_t*>(option + 1);
        lladdr_length = option->nd_opt_len << 3;
        if (lladdr_length != int((ifp->if_addrlen + 2 + 7) & ~7u)) {
            debug_log(LOG_INFO, "%s: lladdrlen mismatch for %s (if %d, icmp6 packet %d): %s\n",
                      "icmp6_redirect_input", (in6_print(text, sizeof text, target.s6_addr), text),
                      int(ifp->if_addrlen), lladdr_length - 2, diag);
            return bad();
        }
        lladdr_length = ifp->if_addrlen;
    }
    nd6_cache_lladdr(ifp, target, lladdr, lladdr_length, ND_REDIRECT,
                     onlink ? ND_REDIRECT_ONLINK : ND_REDIRECT_ROUTER);

    const sockaddr_in6 dst = sin6_of(destination);
    if (router) {
        {
            mutex_guard timers(icmp6_mtx);
            const unsigned timed = icmp6_redirect_timeout_q ? rt_timer_count(icmp6_redirect_timeout_q) : 0;
            if (ip6_maxdynroutes >= 0 && int(timed) >= ip6_maxdynroutes)
                return;
        }
        const sockaddr_in6 gateway = sin6_of(target), from = sin6_of(source);
        rt_learn_redirect(reinterpret_cast<const sockaddr*>(&dst),
                          reinterpret_cast<const sockaddr*>(&gateway),
                          reinterpret_cast<const sockaddr*>(&from), icmp6_redirect_timeout_q, &icmp6_mtx,
                          icmp6_redirect_timeout, false);
    }
    pfctlinput(PRC_REDIRECT_HOST, reinterpret_cast<const sockaddr*>(&dst));
}

// net.inet6.icmp6.redirtimeout: 0 ends the queue (its routes go at once); a later value starts a new one.
int sysctl_net_inet6_icmp6_redirtimeout(const sysctl_request& rq)
{
    mutex_guard net(softnet_lock);
    mutex_guard held(icmp6_mtx);
    int value = icmp6_redirtimeout;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value < 0)
        return EINVAL;
    icmp6_redirtimeout = value;
    icmp6_redirect_timeout_q = rt_timer_queue_retime(icmp6_redirect_timeout_q, unsigned(value));
    return 0;
}

// Redirect output (RFC 4861 section 8.2): the sender of a packet that we sent back out of the interface it
// came in by learns the better first hop, or that the destination is on its link.

static size_t lladdr_option_size(const ifnet* ifp) { return (ifp->if_addrlen + 2 + 7) & ~size_t{7}; }

void icmp6_redirect_output(mbuf* m0, rtentry* rt)
{
    icmp6_statinc(icmp6_stat::out_error_hist + int(ICMP6_ERRSTAT_REDIRECT));
    ifnet* ifp = rt->rt_ifp;
    auto* quoted = m0->data_as<ip6_hdr>();
    sockaddr_in6 source = sin6_of(quoted->ip6_src);
    if (!ip6_forwarding || !nd6_is_addr_neighbor(&source, ifp) || IN6_IS_ADDR_MULTICAST(quoted->ip6_dst) ||
        !icmp6_ratelimit_allows()) {
        m_freem(m0);
        return;
    }
    mbuf* m = m_getcl(MB_DONTWAIT, MBT_HEADER, MF_PKTHDR);
    if (!m) {
        m_freem(m0);
        return;
    }
    m->pkthdr.rcvif = 0;
    m->len = 0;
    const size_t maxlen = min(size_t(mbuf_trailingspace(m)), size_t{IPV6_MMTU});
    if (maxlen < sizeof(ip6_hdr) + sizeof(nd_redirect) + lladdr_option_size(ifp)) {
        m_freem(m);
        m_freem(m0);
        return;
    }

    psref ia_ref;
    in6_ifaddr* ia =
        in6ifa_ifpforlinklocal_psref(ifp, IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED, &ia_ref);
    if (!ia) {
        m_freem(m);
        m_freem(m0);
        return;
    }
    const in6_addr our_linklocal = ia6_addr(ia);
    ifa_release(&ia->ia_ifa, &ia_ref);

    const in6_addr* router = nullptr;
    if (rt->rt_flags & RTF_GATEWAY && rt->rt_gateway->sa_family == AF_INET6) {
        const in6_addr& gateway = reinterpret_cast<const sockaddr_in6*>(rt->rt_gateway)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(gateway))
            router = &gateway;
    }

    auto* header = m->data_as<ip6_hdr>();
    *header = {};
    header->ip6_flow = htonl(uint32_t{IPV6_VERSION} << 24);
    header->ip6_nxt = IPPROTO_ICMPV6;
    header->ip6_hlim = 255;
    header->ip6_src = our_linklocal;
    header->ip6_dst = quoted->ip6_src;
    auto* redirect = reinterpret_cast<nd_redirect*>(header + 1);
    *redirect = {};
    redirect->nd_rd_hdr.icmp6_type = ND_REDIRECT;
    if (rt->rt_flags & RTF_GATEWAY) {
        if (!router) {
            m_freem(m);
            m_freem(m0);
            return;
        }
        redirect->nd_rd_target = *router;
    } else
        redirect->nd_rd_target = quoted->ip6_dst;
    redirect->nd_rd_dst = quoted->ip6_dst;
    size_t length = sizeof(ip6_hdr) + sizeof(nd_redirect);

    // The router's link-layer address, when the cache knows it.
    if (router && length + lladdr_option_size(ifp) <= maxlen) {
        if (llentry* lle = nd6_lookup(*router, ifp, false)) {
            if (lle->la_flags & LLE_VALID) {
                uint8_t* option = reinterpret_cast<uint8_t*>(m->data) + length;
                memset(option, 0, lladdr_option_size(ifp));
                option[0] = ND_OPT_TARGET_LINKADDR;
                option[1] = uint8_t(lladdr_option_size(ifp) / 8);
                memcpy(option + 2, lle->ll_addr, ifp->if_addrlen);
                length += lladdr_option_size(ifp);
            }
            lle_unlock(lle);
        }
    }
    m->len = int(length);
    m->pkthdr.len = m->len;

    // As much of the packet as fits, in whole 8-byte units, behind the redirected header option.
    if (!(m0->flags & MF_DECRYPTED) && length < maxlen) {
        size_t room = (maxlen - length) & ~size_t{7};
        if (room >= 8) {
            const size_t packet = size_t(m0->pkthdr.len);
            if (packet > room - 8)
                m_adj(m0, int(room - 8) - m0->pkthdr.len);
            else {
                m_adj(m0, -int(packet & 7));
                room = (packet & ~size_t{7}) + 8;
            }
            in6_clearscope(quoted->ip6_src);
            in6_clearscope(quoted->ip6_dst);
            auto* option = reinterpret_cast<nd_opt_rd_hdr*>(m->data + m->len);
            *option = {};
            option->nd_opt_rh_type = ND_OPT_REDIRECTED_HEADER;
            option->nd_opt_rh_len = uint8_t(room / 8);
            m->len += int(sizeof *option);
            m->pkthdr.len = m->len + m0->pkthdr.len;
            m_cat(m, m0);
            m0 = nullptr;
        }
    }
    if (m0)
        m_freem(m0);

    header = m->data_as<ip6_hdr>();
    redirect = reinterpret_cast<nd_redirect*>(header + 1);
    in6_clearscope(redirect->nd_rd_target);
    in6_clearscope(redirect->nd_rd_dst);
    header->ip6_plen = htons(uint16_t(m->pkthdr.len - int(sizeof(ip6_hdr))));
    redirect->nd_rd_hdr.icmp6_cksum =
        in6_cksum(m, IPPROTO_ICMPV6, sizeof(ip6_hdr), uint32_t(m->pkthdr.len) - sizeof(ip6_hdr));
    if (ip6_output(m, nullptr, nullptr, 0, nullptr, nullptr, nullptr) != 0)
        icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_ERROR);
    icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_MSG);
    icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_REDIRECT);
    icmp6_statinc(icmp6_stat::out_hist + ND_REDIRECT);
}
