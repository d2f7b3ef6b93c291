// IGMP version 2 (RFC 2236), as a host: reports of memberships when they begin and when asked, leave
// messages, and version 1 behaviour while a version 1 querier is heard.
#include <stdarg.h>

#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Keeps a timer and a state on group memberships and turns them into packets. igmp_joingroup
// reports at once and arms the timer for a second report; a query heard by igmp_input arms or
// shortens it; igmp_fasttimo counts it down and reports at zero. A report from another host stops
// the timer and marks the membership lazy, which later keeps igmp_leavegroup silent. Hearing a
// version 1 querier starts a countdown on the interface, run down by igmp_slowtimo, and while it
// lasts reports take the version 1 form and leaves are not sent.
constexpr int FAST_TICKS_PER_SECOND = 5;
constexpr int SLOW_TICKS_PER_SECOND = 2;
constexpr int IGMP_V1_ROUTER_TIMEOUT = 400; // seconds (RFC 2236, section 8.11)
constexpr size_t ROUTER_ALERT_LENGTH = 4;

percpu* igmpstat_percpu;

void igmp_statinc(int counter) { netstat_inc(igmpstat_percpu, counter); }

// Must run before the first igmp_statinc, which counts into what is allocated here.
void igmp_init() { igmpstat_percpu = netstat_alloc(IGMP_NSTATS); }

static bool v1_querier(const ifnet* ifp)
{
    const in_interface_data* data = in_ifdata(ifp);
    return data && data->igmp_v1_querier_left > 0;
}

// Gives 1 to most_ticks and never 0, because a zero inm_timer means that no report is due. With
// most_ticks 50, a remainder of 0 to 49 becomes 1 to 50.
static unsigned random_delay(unsigned most_ticks) { return 1 + cprng_fast32() % max(most_ticks, 1u); }

// Reports and leaves carry the router alert option, with TTL 1, out of the group's interface only.
static void igmp_sendpkt(const in_multi* inm, uint8_t type, in_addr destination)
{
    const size_t header_length = sizeof(struct ip) + ROUTER_ALERT_LENGTH;
    const size_t length = header_length + sizeof(igmp);
    // Without an mbuf nothing is sent and the caller is not told; timers and states move on as if
    // it had been.
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return;
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = int(length);
    memset(m->data, 0, length);

    auto* header = m->data_as<struct ip>();
    header->ip_vhl = ip_make_vhl(header_length);
    header->ip_len = htons(uint16_t(length));
    header->ip_ttl = 1;
    header->ip_p = IPPROTO_IGMP;
    header->ip_dst = destination;
    if (in_ifaddr* ia = in_get_ia_from_ifp(inm->inm_ifp))
        header->ip_src = ia->ia_addr.sin_addr;
    uint8_t* option = reinterpret_cast<uint8_t*>(header + 1);
    option[IPOPT_OPTVAL] = IPOPT_RA;
    option[IPOPT_OLEN] = ROUTER_ALERT_LENGTH;

    auto* message = reinterpret_cast<igmp*>(m->data + header_length);
    message->igmp_type = type;
    message->igmp_group = inm->inm_addr;
    // in_cksum starts at the first byte of the data, so the IP header is stepped over while the
    // sum is taken and put back before output. The checksum field is still zero from the memset,
    // as the sum requires.
    m->data += header_length;
    m->len -= int(header_length);
    message->igmp_cksum = in_cksum(m, sizeof(igmp));
    m->data -= header_length;
    m->len += int(header_length);

    ip_moptions imo{};
    imo.imo_multicast_if_index = inm->inm_ifp->if_index;
    imo.imo_multicast_ttl = 1;
    imo.imo_multicast_loop = false;
    igmp_statinc(IGMP_STAT_SND_REPORTS);
    (void)ip_output(m, nullptr, nullptr, IP_RAWOUTPUT, &imo, nullptr);
}

static bool reported_for(const in_multi* inm)
{
    return inm->inm_addr.s_addr != htonl(INADDR_ALLHOSTS_GROUP) && !(inm->inm_ifp->if_flags & IFF_LOOPBACK);
}

static void send_report(in_multi* inm)
{
    // The version is chosen when the report is sent, so a timer armed earlier still follows a
    // querier heard since.
    igmp_sendpkt(inm,
                 v1_querier(inm->inm_ifp) ? IGMP_v1_HOST_MEMBERSHIP_REPORT : IGMP_v2_HOST_MEMBERSHIP_REPORT,
                 inm->inm_addr);
}

void igmp_joingroup(in_multi* inm)
{
    if (!reported_for(inm)) {
        inm->inm_timer = 0;
        inm->inm_state = IGMP_IDLE_MEMBER;
        return;
    }
    send_report(inm);
    // And once more, in case the first was lost.
    inm->inm_state = IGMP_DELAYING_MEMBER;
    inm->inm_timer = random_delay(IGMP_UNSOLICITED_REPORT_INTERVAL * FAST_TICKS_PER_SECOND);
}

void igmp_leavegroup(in_multi* inm)
{
    // Only the last to report leaves aloud, and never under a version 1 querier.
    if (reported_for(inm) && inm->inm_state != IGMP_LAZY_MEMBER && !v1_querier(inm->inm_ifp))
        igmp_sendpkt(inm, IGMP_HOST_LEAVE_MESSAGE, in_addr{htonl(INADDR_ALLRTRS_GROUP)});
}

namespace {
struct query {
    ifnet* ifp;
    in_addr group; // 0: all
    unsigned most_ticks;
};
} // namespace

void igmp_input(mbuf* m, ...)
{
    va_list args;
    va_start(args, m);
    const int offset = va_arg(args, int);
    const int protocol = va_arg(args, int);
    va_end(args);

    igmp_statinc(IGMP_STAT_RCV_TOTAL);
    const auto* header = m->data_as<struct ip>();
    // The length comes from the IP header, not the mbuf, so link-layer padding is not summed.
    const int length = ntohs(header->ip_len) - offset;
    if (length < int(IGMP_MINLEN)) {
        igmp_statinc(IGMP_STAT_RCV_TOOSHORT);
        m_freem(m);
        return;
    }
    // m_pullup frees the chain when it fails, so there is nothing left to free here.
    if (m->len < offset + int(IGMP_MINLEN) && !(m = m_pullup(m, offset + IGMP_MINLEN))) {
        igmp_statinc(IGMP_STAT_RCV_TOOSHORT);
        return;
    }
    // A sum taken over a message together with its own checksum is 0 when the message is intact.
    if (in_cksum_skip(m, offset + length, offset) != 0) {
        igmp_statinc(IGMP_STAT_RCV_BADSUM);
        m_freem(m);
        return;
    }
    // Read again, since m_pullup may have moved the header to another mbuf.
    header = m->data_as<struct ip>();
    igmp message;
    memcpy(&message, m->data + offset, sizeof message);
    ifnet* ifp = if_byindex(m->pkthdr.rcvif);
    if (!ifp) {
        m_freem(m);
        return;
    }

    switch (message.igmp_type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: {
        igmp_statinc(IGMP_STAT_RCV_QUERIES);
        query q{ifp, message.igmp_group, 0};
        // The code is in tenths of a second: 100 becomes 100 * 5 / 10 = 50 fast ticks, while 1
        // would round down to 0 and is raised to 1.
        if (message.igmp_code == 0) {
            // Version 1: general only, answered within ten seconds.
            if (in_interface_data* data = in_ifdata(ifp))
                data->igmp_v1_querier_left = IGMP_V1_ROUTER_TIMEOUT * SLOW_TICKS_PER_SECOND;
            q.group.s_addr = 0;
            q.most_ticks = IGMP_MAX_HOST_REPORT_DELAY * FAST_TICKS_PER_SECOND;
        } else
            q.most_ticks = max(1u, unsigned(message.igmp_code) * FAST_TICKS_PER_SECOND / IGMP_TIMER_SCALE);
        if ((q.group.s_addr == 0 && header->ip_dst.s_addr != htonl(INADDR_ALLHOSTS_GROUP)) ||
            (q.group.s_addr != 0 && !IN_MULTICAST(ntohl(q.group.s_addr)))) {
            igmp_statinc(IGMP_STAT_RCV_BADQUERIES);
            break;
        }
        in_multi_foreach(
            [](in_multi* inm, void* arg) {
                const auto* q = static_cast<const query*>(arg);
                if (inm->inm_ifp != q->ifp || !reported_for(inm) ||
                    (q->group.s_addr && q->group.s_addr != inm->inm_addr.s_addr))
                    return 0;
                // A timer that already runs out within the limit is kept. With 50 ticks allowed,
                // one at 30 stays and one at 80 is drawn again from 1 to 50.
                if (inm->inm_timer == 0 || inm->inm_timer > q->most_ticks) {
                    inm->inm_timer = random_delay(q->most_ticks);
                    inm->inm_state = IGMP_DELAYING_MEMBER;
                }
                return 0;
            },
            &q);
        break;
    }
    case IGMP_v1_HOST_MEMBERSHIP_REPORT:
    case IGMP_v2_HOST_MEMBERSHIP_REPORT: {
        igmp_statinc(IGMP_STAT_RCV_REPORTS);
        if (!IN_MULTICAST(ntohl(message.igmp_group.s_addr)) ||
            message.igmp_group.s_addr != header->ip_dst.s_addr) {
            igmp_statinc(IGMP_STAT_RCV_BADREPORTS);
            break;
        }
        if (in_get_ia(header->ip_src))
            break; // our own, looped back
        // Somebody else answered for the group: ours is not needed.
        if (in_multi* inm = in_lookup_multi(message.igmp_group, ifp); inm && inm->inm_timer) {
            inm->inm_timer = 0;
            inm->inm_state = IGMP_LAZY_MEMBER;
            igmp_statinc(IGMP_STAT_RCV_OURREPORTS);
        }
        break;
    }
    default:
        break;
    }
    // Raw sockets get queries and reports counted as bad too, and unknown types. The packet is
    // handed over here, so it is not freed.
    rip_input(m, offset, protocol);
}

void igmp_fasttimo()
{
    mutex_guard net(softnet_lock);
    in_multi_foreach(
        [](in_multi* inm, void*) {
            // A timer at 0 is not running and must not be decremented.
            if (inm->inm_timer && --inm->inm_timer == 0) {
                send_report(inm);
                inm->inm_state = IGMP_IDLE_MEMBER;
            }
            return 0;
        },
        nullptr);
}

void igmp_slowtimo()
{
    mutex_guard net(softnet_lock);
    pserialize_read_guard read;
    for (ifnet* ifp : ifnet_pslist)
        if (in_interface_data* data = in_ifdata(ifp); data && data->igmp_v1_querier_left > 0)
            data->igmp_v1_querier_left--;
}
