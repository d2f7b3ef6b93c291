// ICMPv6 (RFC 4443): checking and counting what arrives, answering echoes, handing neighbour discovery and
// MLD their messages, telling the sending protocol of errors, and building errors for the rest of the stack.
// Input runs in the deferred-input worker, not in the input soft interrupt.
#include "abi/errno.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/prc.h"
#include "net/route.h"
#include "net/wqinput.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"

// Received messages go from icmp6_input through a work queue to _icmp6_input, which checks length
// and checksum and then acts by type: notify_error handles an error's quoted packet, discovery and
// MLD messages go to their handlers, and an echo request is turned round. raw_delivery then offers
// the message to raw sockets. Outgoing errors start in icmp6_error, which puts a header addressed
// like the offending packet's in front of it; icmp6_reflect swaps the addresses, picks a source,
// checksums and sends, as it does for echo replies. Functions that send or deliver a packet
// consume it, while notify_error only borrows it. icmp6_init has to run first, because it creates
// the counters and the queue.
int icmp6_rediraccept = 1;
int icmp6_redirtimeout = 600;
int icmp6_nodeinfo = 1;
int icmp6errppslim = 100;
int icmp6_mtudisc_hiwat = 1280;
int icmp6_mtudisc_lowat = 256;
// While false, icmp6_reflect asks ip6_output to keep to the minimum IPv6 MTU; when true it passes
// no such flag. Set through the reflect_pmtu sysctl.
static bool icmp6_reflect_pmtu = false;
extern bool icmp6_dynamic_rt_msg; // the routing core owns it

percpu* icmp6stat_percpu;
static wqinput* icmp6_wqinput;
// The start of the current one-second window and the count within it. ppsratecheck updates both,
// so nothing else should write them.
static timeval icmp6errppslim_last;
static int icmp6errpps_count;

// Asking spends from the budget: with the default limit of 100, the first 100 calls in a second
// return true and later ones false until the next second. Call it only when a message is otherwise
// ready to go, or dropped packets use up the allowance of real errors.
bool icmp6_ratelimit_allows()
{
    return ppsratecheck(&icmp6errppslim_last, &icmp6errpps_count, icmp6errppslim);
}

// 8 bytes: type, code, checksum and the 32-bit word whose meaning depends on the type.
constexpr size_t ICMP6_MINLEN = sizeof(icmp6_hdr);
// 48 bytes: the 8-byte ICMPv6 header and the 40-byte IPv6 header of the quoted packet, the least
// an error needs before its destination can be read.
constexpr size_t ICMP6_ERROR_MINLEN = sizeof(icmp6_hdr) + sizeof(ip6_hdr);
void icmp6_statinc(int counter) { netstat_inc(icmp6stat_percpu, counter); }

// The switch is tested only here, so arguments are evaluated even with debugging off. Callers that
// print an address into a buffer first pay for that on each such path.
static void debug(const char* format, auto... args)
{
    if (nd6_debug)
        log(LOG_DEBUG, format, args...);
}

// Output counters by type, for the interface.
static int out_counter(int type, int code)
{
    switch (type) {
    case ICMP6_DST_UNREACH:
        // The administrative case returns its own counter, and icmp6_ifoutstat_inc adds the
        // general unreachable count to it.
        return code == ICMP6_DST_UNREACH_ADMIN ? IFS6_ICMP_OUT_ADMINPROHIB : IFS6_ICMP_OUT_DSTUNREACH;
    case ICMP6_PACKET_TOO_BIG:
        return IFS6_ICMP_OUT_PKTTOOBIG;
    case ICMP6_TIME_EXCEEDED:
        return IFS6_ICMP_OUT_TIMEEXCEED;
    case ICMP6_PARAM_PROB:
        return IFS6_ICMP_OUT_PARAMPROB;
    case ICMP6_ECHO_REQUEST:
        return IFS6_ICMP_OUT_ECHO;
    case ICMP6_ECHO_REPLY:
        return IFS6_ICMP_OUT_ECHOREPLY;
    case MLD_LISTENER_QUERY:
        return IFS6_ICMP_OUT_MLDQUERY;
    case MLD_LISTENER_REPORT:
        return IFS6_ICMP_OUT_MLDREPORT;
    case MLD_LISTENER_DONE:
        return IFS6_ICMP_OUT_MLDDONE;
    case ND_ROUTER_SOLICIT:
        return IFS6_ICMP_OUT_ROUTERSOLICIT;
    case ND_ROUTER_ADVERT:
        return IFS6_ICMP_OUT_ROUTERADVERT;
    case ND_NEIGHBOR_SOLICIT:
        return IFS6_ICMP_OUT_NEIGHBORSOLICIT;
    case ND_NEIGHBOR_ADVERT:
        return IFS6_ICMP_OUT_NEIGHBORADVERT;
    case ND_REDIRECT:
        return IFS6_ICMP_OUT_REDIRECT;
    default:
        // No counter for this type; the caller then counts the message in the total only.
        return -1;
    }
}

// Maps an error to its statistics slot by adding the code to the slot of the type's first code, so
// the ICMP6_ERRSTAT_ constants must stay consecutive and in code order. Unreachable code 4 (no
// port) lands four slots after NOROUTE; code 5 is past the last known one and counts as unknown.
static int error_kind(int type, int code)
{
    switch (type) {
    case ICMP6_DST_UNREACH:
        return code <= ICMP6_DST_UNREACH_NOPORT ? ICMP6_ERRSTAT_DST_UNREACH_NOROUTE + code
                                                : ICMP6_ERRSTAT_UNKNOWN;
    case ICMP6_PACKET_TOO_BIG:
        return ICMP6_ERRSTAT_PACKET_TOO_BIG;
    case ICMP6_TIME_EXCEEDED:
        return code <= ICMP6_TIME_EXCEED_REASSEMBLY ? ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT + code
                                                    : ICMP6_ERRSTAT_UNKNOWN;
    case ICMP6_PARAM_PROB:
        return code <= ICMP6_PARAMPROB_OPTION ? ICMP6_ERRSTAT_PARAMPROB_HEADER + code : ICMP6_ERRSTAT_UNKNOWN;
    case ND_REDIRECT:
        return ICMP6_ERRSTAT_REDIRECT;
    default:
        return ICMP6_ERRSTAT_UNKNOWN;
    }
}

// Reflection.

void icmp6_reflect(mbuf* m, size_t offset)
{
    // Sends m back to its source address and consumes it on each path, failures included. offset
    // is where the ICMPv6 header starts, counted from the IPv6 header; the caller has already set
    // the type, code and body.
    constexpr size_t BOTH = sizeof(ip6_hdr) + sizeof(icmp6_hdr);
    if (offset < sizeof(ip6_hdr)) {
        debug("%s: sanity fail: off=%lx, sizeof(ip6)=%lx in %s:%d\n", "icmp6_reflect", (unsigned long)offset,
              (unsigned long)sizeof(ip6_hdr), "icmp6", __LINE__);
        m_freem(m);
        return;
    }
    // Extension headers are dropped by saving the IPv6 header, cutting everything before the
    // ICMPv6 header and putting the saved header back. With offset 48, 48 bytes go and 40 return,
    // so the packet shrinks by 8 and the payload length must be written anew.
    if (offset > sizeof(ip6_hdr)) {
        ip6_hdr saved;
        m_copydata(m, 0, sizeof saved, &saved);
        m_adj(m, int(offset));
        m = m_prepend(m, sizeof(ip6_hdr), MB_DONTWAIT);
        if (!m)
            return;
        m->pkthdr.len += int(sizeof(ip6_hdr));
        if (m->len < int(BOTH) && !(m = m_pullup(m, BOTH)))
            return;
        memcpy(m->data, &saved, sizeof saved);
        m->data_as<ip6_hdr>()->ip6_plen = htons(uint16_t(m->pkthdr.len - int(sizeof(ip6_hdr))));
    } else if (m->len < int(BOTH) && !(m = m_pullup(m, BOTH)))
        return;

    // Pointers into the packet are taken only now, since m_prepend and m_pullup above can move the
    // data.
    auto* header = m->data_as<ip6_hdr>();
    // Kept as a copy because the next writes replace the header's destination, and the choice of
    // source below still needs the old one.
    const in6_addr received_dst = header->ip6_dst;
    auto* icmp = reinterpret_cast<icmp6_hdr*>(m->data + sizeof(ip6_hdr));
    // Read before sending: ip6_output consumes the packet, yet the interface counters at the end
    // need both values.
    const int type = icmp->icmp6_type, code = icmp->icmp6_code;
    header->ip6_dst = header->ip6_src;
    header->ip6_nxt = IPPROTO_ICMPV6;

    // The reply should come from the address the request was sent to, unless that cannot serve as
    // a source: a multicast group, an anycast address, one that is not ready, or one this node
    // does not own, as when an error concerns a forwarded packet. Those cases go to in6_selectsrc.
    bool choose = IN6_IS_ADDR_MULTICAST(received_dst);
    if (!choose) {
        constexpr uint32_t UNUSABLE = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY;
        // When input tagged the packet with its destination address's details, the tag answers the
        // question without a lookup.
        if (const ip6_dstaddr_tag* aux = ip6_getdstifaddr(m)) {
            choose = aux->ip6a_flags & UNUSABLE;
            if (!choose)
                header->ip6_src = aux->ip6a_src;
        } else {
            // ifa is used without taking a reference, so it is valid only inside this read
            // section; the flags have to be read before the guard ends.
            pserialize_read_guard read;
            sockaddr_in6 sin6{};
            sin6.sin6_len = sizeof sin6;
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = received_dst;
            ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&sin6));
            choose = !ifa || ifatoia6(ifa)->ia6_flags & UNUSABLE;
            if (!choose)
                header->ip6_src = received_dst;
        }
    }
    if (choose) {
        sockaddr_in6 dst{};
        dst.sin6_len = sizeof dst;
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = header->ip6_dst;
        // A throwaway route for the source selection. Its cache is released straight after the
        // call, before the error test, so both outcomes free it.
        route ro{};
        in6_addr source;
        const int error = in6_selectsrc(&dst, nullptr, nullptr, &ro, nullptr, nullptr, nullptr, &source);
        rtcache_free(&ro);
        if (error) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, dst.sin6_addr.s6_addr);
            debug("%s: source can't be determined: dst=%s, error=%d\n", "icmp6_reflect", text, error);
            m_freem(m);
            return;
        }
        header->ip6_src = source;
    }

    // Writes the whole first word: version 6, with traffic class and flow label zero, so nothing
    // of the received packet's values is sent back.
    header->ip6_flow = htonl(uint32_t{IPV6_VERSION} << 24);
    // The interface is held by the psref just long enough to read its hop limit. Without a
    // receiving interface, as for packets from icmp6_error, the system default applies.
    psref ref;
    ifnet* rcvif = m->pkthdr.rcvif ? if_get_byindex(m->pkthdr.rcvif, &ref) : nullptr;
    const nd6_interface_info* info = rcvif ? nd6_ifinfo(rcvif) : nullptr;
    header->ip6_hlim = info ? info->chlim : uint8_t(ip6_defhlim);
    if (rcvif)
        if_put(rcvif, &ref);

    // Checksum flags left from input describe the received packet, not this one. The checksum
    // field must also be zero before summing, or the old value would be added into the new sum.
    m->pkthdr.csum_flags = 0;
    icmp->icmp6_cksum = 0;
    icmp->icmp6_cksum =
        in6_cksum(m, IPPROTO_ICMPV6, sizeof(ip6_hdr), uint32_t(m->pkthdr.len) - sizeof(ip6_hdr));
    m->flags &= ~(MF_BCAST | MF_MCAST);
    // Stays null if ip6_output never settles on an interface, in which case there is nowhere to
    // count the message.
    ifnet* outifp = nullptr;
    const int error =
        ip6_output(m, nullptr, nullptr, icmp6_reflect_pmtu ? 0 : IPV6_MINMTU, nullptr, nullptr, &outifp);
    if (outifp) {
        if (error)
            icmp6_ifstat_inc(outifp, IFS6_ICMP_OUT_ERROR);
        icmp6_ifoutstat_inc(outifp, type, code);
    }
}

// Counts one outgoing message on ifp: the total, then the counter for its type if there is one. An
// administrative unreachable therefore raises three counters: total, prohibited and unreachable.
void icmp6_ifoutstat_inc(const ifnet* ifp, int type, int code)
{
    icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_MSG);
    if (const int counter = out_counter(type, code); counter >= 0) {
        icmp6_ifstat_inc(ifp, unsigned(counter));
        if (counter == IFS6_ICMP_OUT_ADMINPROHIB)
            icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_DSTUNREACH);
    }
}

// Errors.

void icmp6_error(mbuf* m, int type, int code, int parameter)
{
    // Consumes m and answers it with an error unless a rule below forbids that. These two counters
    // record requests, including those dropped later; out_hist near the end counts only messages
    // that were built.
    icmp6_statinc(icmp6_stat::error_calls);
    icmp6_statinc(icmp6_stat::out_error_hist + error_kind(type, code));
    // The error would quote the packet, and so carry its decrypted contents back over the network.
    if (m->flags & MF_DECRYPTED) {
        icmp6_statinc(icmp6_stat::cant_error);
        m_freem(m);
        return;
    }
    if (m->len < int(sizeof(ip6_hdr)) && !(m = m_pullup(m, sizeof(ip6_hdr))))
        return;
    // The header is edited in place further down, where the zones are cleared, so its bytes must
    // not be shared with another mbuf chain.
    if (m_makewritable(&m, 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0) {
        m_freem(m);
        return;
    }
    auto* header = m->data_as<ip6_hdr>();
    // Errors about multicast packets could draw an answer from every receiver at once. Packet too
    // big is exempt so that path MTU discovery works for groups, and so is the complaint about an
    // unrecognised option.
    const bool allowed_to_group =
        type == ICMP6_PACKET_TOO_BIG || (type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION);
    if ((m->flags & (MF_BCAST | MF_MCAST) || IN6_IS_ADDR_MULTICAST(header->ip6_dst)) && !allowed_to_group) {
        m_freem(m);
        return;
    }
    // Neither kind of source names a single node that an error could be sent to.
    if (IN6_IS_ADDR_UNSPECIFIED(header->ip6_src) || IN6_IS_ADDR_MULTICAST(header->ip6_src)) {
        m_freem(m);
        return;
    }
    // An error must not provoke another error, or two nodes could go on answering each other.
    // Types below ICMP6_INFOMSG_MASK (128) are errors, so a quoted type 1 stops here while an echo
    // request, 128, may be answered. Redirect is numbered among the informational types and has to
    // be named separately.
    int nxt = -1;
    const int last = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
    if (last >= 0 && nxt == IPPROTO_ICMPV6) {
        if (m->pkthdr.len < last + int(sizeof(icmp6_hdr))) {
            icmp6_statinc(icmp6_stat::short_message);
            m_freem(m);
            return;
        }
        uint8_t quoted_type;
        m_copydata(m, last, 1, &quoted_type);
        if (quoted_type < ICMP6_INFOMSG_MASK || quoted_type == ND_REDIRECT) {
            icmp6_statinc(icmp6_stat::cant_error);
            m_freem(m);
            return;
        }
    }
    // Asked last, after the other refusals, so that only packets which qualify for an error use up
    // the rate budget.
    if (!icmp6_ratelimit_allows()) {
        icmp6_statinc(icmp6_stat::too_frequent);
        m_freem(m);
        return;
    }
    // A negative count makes m_adj cut from the tail: a packet 200 bytes over the limit is trimmed
    // by 200, keeping the headers at its front.
    if (m->pkthdr.len >= int(ICMPV6_PLD_MAXLEN))
        m_adj(m, int(ICMPV6_PLD_MAXLEN) - m->pkthdr.len);

    // Copied before the zones are cleared: the new outer header needs the zoned addresses to find
    // the right link, while the quoted one must go out without them.
    const ip6_hdr quoted = *m->data_as<ip6_hdr>();
    // The invoking packet is quoted as it came, without the zones its input embedded in the addresses.
    auto* invoking = m->data_as<ip6_hdr>();
    in6_clearscope(invoking->ip6_src);
    in6_clearscope(invoking->ip6_dst);
    // Makes room for 48 bytes in front, the new IPv6 and ICMPv6 headers, and makes them contiguous
    // so both can be written through plain pointers. A failure of either step leaves m null and
    // the chain already freed.
    m = m_prepend(m, int(ICMP6_ERROR_MINLEN), MB_DONTWAIT);
    if (m) {
        m->pkthdr.len += int(ICMP6_ERROR_MINLEN);
        if (m->len < int(ICMP6_ERROR_MINLEN))
            m = m_pullup(m, ICMP6_ERROR_MINLEN);
    }
    if (!m) {
        debug("%s: ENOBUFS in icmp6_error %d\n", "icmp6_error", __LINE__);
        return;
    }
    header = m->data_as<ip6_hdr>();
    *header = {};
    // Source and destination are deliberately those of the offending packet, as if the error had
    // arrived from its sender; icmp6_reflect turns them round and fills in the remaining header
    // fields.
    header->ip6_src = quoted.ip6_src;
    header->ip6_dst = quoted.ip6_dst;
    header->ip6_plen = htons(uint16_t(m->pkthdr.len - int(sizeof(ip6_hdr))));
    auto* icmp = reinterpret_cast<icmp6_hdr*>(m->data + sizeof(ip6_hdr));
    icmp->icmp6_type = uint8_t(type);
    icmp->icmp6_code = uint8_t(code);
    // The type-specific word: the MTU for packet too big, for instance, or the offset of the bad
    // field for a parameter problem.
    icmp->icmp6_dataun.icmp6_un_data32[0] = htonl(uint32_t(parameter));
    // With no receiving interface recorded, icmp6_reflect uses the default hop limit.
    m->pkthdr.rcvif = 0;
    icmp6_statinc(icmp6_stat::out_hist + type);
    icmp6_reflect(m, sizeof(ip6_hdr));
}

// For packets whose addresses do not yet carry a zone: takes it from ifp, then sends the error.
// Consumes m in all cases. *source receives the zoned source address, but is left untouched if the
// header cannot be read or a zone cannot be set, so callers should initialise it.
void icmp6_error2(mbuf* m, int type, int code, int parameter, ifnet* ifp, in6_addr* source)
{
    if (m->len < int(sizeof(ip6_hdr)) && !(m = m_pullup(m, sizeof(ip6_hdr))))
        return;
    auto* header = m->data_as<ip6_hdr>();
    if (in6_setscope(header->ip6_src, ifp, nullptr) != 0 ||
        in6_setscope(header->ip6_dst, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    *source = header->ip6_src;
    icmp6_error(m, type, code, parameter);
}

// Input.

int icmp6_input(mbuf** mp, int* offset, int protocol)
{
    // Only queues the packet; _icmp6_input does the work later. The queue now owns the packet, so
    // the caller's pointer is cleared, and IPPROTO_DONE tells it that no further header is to be
    // processed.
    wqinput_input(icmp6_wqinput, *mp, *offset, protocol);
    *mp = nullptr;
    return IPPROTO_DONE;
}

// Finds the transport protocol inside the quoted packet and calls its ctlinput with the quoted
// addresses. Does not free m, which the caller still hands to raw sockets.
static void notify_error(mbuf* m, int offset, int length, int command, ifnet* ifp)
{
    if (length < int(ICMP6_ERROR_MINLEN)) {
        icmp6_statinc(icmp6_stat::short_message);
        return;
    }
    ip6_hdr quoted;
    m_copydata(m, offset + int(sizeof(icmp6_hdr)), sizeof quoted, &quoted);
    int nxt = quoted.ip6_nxt;
    // Position of the header being examined, counted from the start of the whole packet: past the
    // outer headers, the ICMPv6 header and the quoted IPv6 header.
    int at = offset + int(ICMP6_ERROR_MINLEN);
    // Steps over extension headers until another protocol turns up. Each step moves forward by at
    // least 8 bytes and reads only what the packet length covers, so the walk ends even on a
    // malformed chain.
    for (bool walking = true; walking;) {
        uint8_t bytes[4];
        switch (nxt) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS:
        case IPPROTO_AH:
            if (m->pkthdr.len < at + 2) {
                icmp6_statinc(icmp6_stat::short_message);
                return;
            }
            m_copydata(m, at, 2, bytes);
            // AH gives its length in 4-byte units less 2, the others in 8-byte units less 1. A
            // length byte of 4 means 24 bytes for AH and 40 for a destination options header.
            at += nxt == IPPROTO_AH ? (bytes[1] + 2) * 4 : (bytes[1] + 1) * 8;
            nxt = bytes[0];
            break;
        case IPPROTO_FRAGMENT: {
            if (m->pkthdr.len < at + int(sizeof(ip6_frag))) {
                icmp6_statinc(icmp6_stat::short_message);
                return;
            }
            ip6_frag frag;
            m_copydata(m, at, sizeof frag, &frag);
            // A later fragment carries no transport header, so the walk stops with nxt still
            // IPPROTO_FRAGMENT, and at stays on the fragment header.
            if (ntohs(frag.ip6f_offlg) & IP6F_OFF_MASK)
                walking = false;
            else {
                at += int(sizeof frag);
                nxt = frag.ip6f_nxt;
            }
            break;
        }
        default:
            walking = false;
            break;
        }
    }
    sockaddr_in6 src{}, dst{};
    src.sin6_len = dst.sin6_len = sizeof(sockaddr_in6);
    src.sin6_family = dst.sin6_family = AF_INET6;
    src.sin6_addr = quoted.ip6_src;
    dst.sin6_addr = quoted.ip6_dst;
    src.sin6_flowinfo = quoted.ip6_flow & htonl(IPV6_FLOWLABEL_MASK);
    // The quoted addresses come from the wire without zones. The interface the error arrived on
    // supplies them, so that they compare equal to the addresses the stack stores. The copy in
    // quoted stays as received.
    if (in6_setscope(dst.sin6_addr, ifp, nullptr) != 0 || in6_setscope(src.sin6_addr, ifp, nullptr) != 0)
        return;
    uint32_t mtu = 0;
    icmp6_hdr icmp;
    m_copydata(m, offset, sizeof icmp, &icmp);
    // Everything here but the packet points at locals of this function, so a ctlinput routine must
    // not keep any of these pointers after it returns.
    ip6ctlparam parameter{.ip6c_m = m,
                          .ip6c_icmp6 = &icmp,
                          .ip6c_ip6 = &quoted,
                          .ip6c_off = at,
                          .ip6c_src = &src,
                          .ip6c_dst = &dst,
                          .ip6c_cmdarg = nullptr,
                          .ip6c_nxt = uint8_t(nxt)};
    if (icmp.icmp6_type == ICMP6_PACKET_TOO_BIG) {
        mtu = ntohl(icmp.icmp6_dataun.icmp6_un_data32[0]);
        parameter.ip6c_cmdarg = &mtu;
    }
    const protosw* row = ip6_protocol_row(nxt);
    // The destination is passed as the main address because the quoted packet was sent by this
    // node: it names the remote end the error is about.
    if (row->ctlinput)
        row->ctlinput(command, reinterpret_cast<const sockaddr*>(&dst), &parameter);
}

// Every raw ICMPv6 socket whose addresses and type filter let the message through gets it.
static void raw_delivery(mbuf* m, int offset)
{
    // Takes ownership of m. The owner lets go of the chain before m_pulldown, which frees it on
    // failure, and takes it back afterwards, so the early return below neither leaks it nor frees
    // it twice.
    mbuf_chain packet(m);
    int within;
    if (!m_pulldown(packet.release(), offset, ICMP6_MINLEN, &within))
        return;
    *packet.out() = m;
    icmp6_hdr icmp;
    m_copydata(m, offset, sizeof icmp, &icmp);
    const ip6_hdr* header = m->data_as<ip6_hdr>();
    sockaddr_in6 source = in6_any;
    source.sin6_addr = header->ip6_src;
    // Turns the zone embedded in the address into the separate scope id that a socket address
    // shows to programs.
    if (sa6_recoverscope(&source) != 0)
        return;
    // The accept callback captures nothing, so what it needs travels through this struct, which
    // must outlive the rip6_deliver call.
    struct wanted {
        const ip6_hdr* header;
        uint8_t type;
    } context{header, icmp.icmp6_type};
    const auto accept = [](inpcb* inp, void* argument) {
        const auto* c = static_cast<const wanted*>(argument);
        // A socket without a filter accepts all types.
        return inp->in6p_ip6.ip6_nxt == IPPROTO_ICMPV6 && rip6_matches(inp, c->header, IPPROTO_ICMPV6) &&
               (!inp->in6p_icmp6filt || ICMP6_FILTER_WILLPASS(c->type, *inp->in6p_icmp6filt));
    };
    if (rip6_deliver(m, &source, offset, accept, &context)) {
        (void)packet.release();
        return;
    }
    // Adding the largest 64-bit value wraps round and so subtracts one: a message that no raw
    // socket took is removed from the delivered count.
    ip6_statadd(ip6_stat::delivered, uint64_t(-1));
}

// Handles only the type filter; options of other levels go to the general raw IPv6 code. A set
// replaces the filter as a whole, and the new value is read completely first, so a failed copy
// leaves the old one in force.
int icmp6_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    if (option->level != IPPROTO_ICMPV6)
        return rip6_ctloutput(op, so, option);
    if (option->name != ICMP6_FILTER)
        return ENOPROTOOPT;
    auto* inp = static_cast<inpcb*>(so->pcb);
    switch (op) {
    case PRCO_SETOPT: {
        icmp6_filter filter;
        TRY(sockopt_get(option, &filter, sizeof filter));
        if (!inp->in6p_icmp6filt)
            return EINVAL;
        *inp->in6p_icmp6filt = filter;
        return 0;
    }
    case PRCO_GETOPT:
        if (!inp->in6p_icmp6filt)
            return EINVAL;
        return sockopt_set(option, inp->in6p_icmp6filt, sizeof(icmp6_filter));
    default:
        return 0;
    }
}

// Run by the work queue for each queued packet, and must consume m on every path. offset locates
// the ICMPv6 header behind the IPv6 header and any extension headers.
static void _icmp6_input(mbuf* m, int offset, int)
{
    // The packet has waited in a queue, so its interface may have gone meanwhile; the packet is
    // then dropped. Otherwise the interface stays held until this function returns.
    const held_interface held(m->pkthdr.rcvif);
    ifnet* ifp = held.ifp;
    if (!ifp) {
        m_freem(m);
        return;
    }
    icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_MSG);
    const int length = m->pkthdr.len - offset;
    const auto short_message = [&] {
        icmp6_statinc(icmp6_stat::short_message);
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_ERROR);
    };
    if (length < int(ICMP6_MINLEN)) {
        short_message();
        m_freem(m);
        return;
    }
    // When m_pullup or the m_pulldown below fails, it has already freed the chain, so these two
    // exits must not free it again.
    if (m->len < int(sizeof(ip6_hdr)) && !(m = m_pullup(m, sizeof(ip6_hdr)))) {
        short_message();
        return;
    }
    int within;
    mbuf* n = m_pulldown(m, offset, ICMP6_MINLEN, &within);
    if (!n) {
        short_message();
        return;
    }
    // Decisions below use this copy, as the header may lie in a later mbuf than m and need not be
    // aligned there.
    icmp6_hdr icmp;
    memcpy(&icmp, n->data + within, sizeof icmp);
    // Summing a message together with its own checksum field gives 0 when it arrived intact, so
    // any other result means damage. Only messages that pass reach the per-type count.
    if (const uint16_t sum = in6_cksum(m, IPPROTO_ICMPV6, uint32_t(offset), uint32_t(length)); sum != 0) {
        char text[INET6_ADDRSTRLEN];
        in6_print(text, sizeof text, m->data_as<ip6_hdr>()->ip6_src.s6_addr);
        debug("%s: ICMP6 checksum error(%d|%x) %s\n", "icmp6_input", icmp.icmp6_type, sum, text);
        icmp6_statinc(icmp6_stat::bad_checksum);
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_ERROR);
        m_freem(m);
        return;
    }
    icmp6_statinc(icmp6_stat::in_hist + icmp.icmp6_type);

    // These two only count. A message with a bad code or length skips its handler but still goes
    // on to raw sockets.
    const auto bad_code = [&] { icmp6_statinc(icmp6_stat::bad_code); };
    const auto bad_length = [&] { icmp6_statinc(icmp6_stat::bad_length); };
    // A message whose code must be 0 and that holds at least `minimum` bytes; false, and counted, when not.
    const auto well_formed = [&](size_t minimum) {
        if (icmp.icmp6_code != 0) {
            bad_code();
            return false;
        }
        if (length < int(minimum)) {
            bad_length();
            return false;
        }
        return true;
    };
    const auto report_unknown = [&] {
        const ip6_hdr* header = m->data_as<ip6_hdr>();
        char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
        in6_print(src, sizeof src, header->ip6_src.s6_addr);
        in6_print(dst, sizeof dst, header->ip6_dst.s6_addr);
        debug("%s: unknown type %d(src=%s, dst=%s, ifid=%d)\n", "icmp6_input", icmp.icmp6_type, src, dst,
              int(ifp->if_index));
    };
    // A handler that consumes the packet gets a copy, and the packet itself goes on to raw delivery.
    const auto hand = [&](auto handler) {
        // If no copy can be had, the kernel's own handler takes precedence and raw sockets miss
        // this message.
        mbuf* copy = m_copypacket(m, MB_DONTWAIT);
        if (copy) {
            handler(copy);
            raw_delivery(m, offset);
        } else
            handler(m);
    };
    // A negative value means there is no transport protocol to notify. The cases for errors
    // replace it, and unknown codes leave it as it is.
    int command = -1;
    switch (icmp.icmp6_type) {
    case ICMP6_DST_UNREACH:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_DSTUNREACH);
        switch (icmp.icmp6_code) {
        case ICMP6_DST_UNREACH_NOROUTE:
        case ICMP6_DST_UNREACH_BEYONDSCOPE:
            command = PRC_UNREACH_NET;
            break;
        case ICMP6_DST_UNREACH_ADMIN:
            icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_ADMINPROHIB);
            command = PRC_UNREACH_PROTOCOL;
            break;
        case ICMP6_DST_UNREACH_ADDR:
            command = PRC_HOSTDEAD;
            break;
        case ICMP6_DST_UNREACH_NOPORT:
            command = PRC_UNREACH_PORT;
            break;
        default:
            bad_code();
            break;
        }
        break;
    case ICMP6_PACKET_TOO_BIG:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_PKTTOOBIG);
        // The code is not examined here. notify_error reads the MTU from the message and passes it
        // along with this command.
        command = PRC_MSGSIZE;
        break;
    case ICMP6_TIME_EXCEEDED:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_TIMEEXCEED);
        if (icmp.icmp6_code <= ICMP6_TIME_EXCEED_REASSEMBLY)
            command = icmp.icmp6_code == 0 ? PRC_TIMXCEED_INTRANS : PRC_TIMXCEED_REASS;
        else
            bad_code();
        break;
    case ICMP6_PARAM_PROB:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_PARAMPROB);
        // Tested before the range check, which would also accept it: code 1 reports an unreachable
        // protocol, codes 0 and 2 a parameter problem, and 3 or more a bad code.
        if (icmp.icmp6_code == ICMP6_PARAMPROB_NEXTHEADER)
            command = PRC_UNREACH_PROTOCOL;
        else if (icmp.icmp6_code <= ICMP6_PARAMPROB_OPTION)
            command = PRC_PARAMPROB;
        else
            bad_code();
        break;
    case ICMP6_ECHO_REQUEST: {
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_ECHO);
        if (icmp.icmp6_code != 0) {
            bad_code();
            break;
        }
        mbuf* reply = m_copypacket(m, MB_DONTWAIT);
        bool deliver = true;
        // The reply is edited in place, but m_copypacket may share its data with m. A shared or
        // scattered copy is replaced by a full duplicate, so raw sockets still see the request and
        // not the reply.
        if (reply && (reply->len < offset + int(ICMP6_MINLEN) || mbuf_is_readonly(reply))) {
            mbuf* whole = m_dup(reply, 0, reply->pkthdr.len, MB_DONTWAIT);
            m_freem(reply);
            reply = whole;
        }
        // Without memory for a second packet the request itself becomes the reply: answering comes
        // before raw delivery, which is then skipped.
        if (!reply) {
            reply = m;
            deliver = false;
        }
        // Only the message's own header is made contiguous: extension headers may put it beyond what the
        // first mbuf could be made to hold, and icmp6_reflect() strips them anyway.
        int within = 0;
        mbuf* piece = m_pulldown(reply, offset, ICMP6_MINLEN, &within);
        // m_pulldown has freed reply. If that was a separate copy, m is still whole and goes to
        // raw sockets; if it was m itself, nothing is left to deliver.
        if (!piece) {
            if (deliver)
                raw_delivery(m, offset);
            return;
        }
        auto* out = reinterpret_cast<icmp6_hdr*>(piece->data + within);
        out->icmp6_type = ICMP6_ECHO_REPLY;
        out->icmp6_code = 0;
        icmp6_statinc(icmp6_stat::reflected);
        icmp6_statinc(icmp6_stat::out_hist + ICMP6_ECHO_REPLY);
        icmp6_reflect(reply, size_t(offset));
        if (deliver)
            raw_delivery(m, offset);
        return;
    }
    case ICMP6_ECHO_REPLY:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_ECHOREPLY);
        if (icmp.icmp6_code != 0)
            bad_code();
        break;
    case MLD_LISTENER_QUERY:
    case MLD_LISTENER_REPORT:
        icmp6_ifstat_inc(ifp, icmp.icmp6_type == MLD_LISTENER_QUERY ? IFS6_ICMP_IN_MLDQUERY
                                                                    : IFS6_ICMP_IN_MLDREPORT);
        if (length < int(sizeof(mld_hdr))) {
            bad_length();
            break;
        }
        hand([&](mbuf* copy) { mld_input(copy, offset); });
        return;
    case MLD_LISTENER_DONE:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_MLDDONE);
        if (length < int(sizeof(mld_hdr)))
            bad_length();
        break;
    case ND_ROUTER_SOLICIT:
    case ND_ROUTER_ADVERT: {
        const bool solicit = icmp.icmp6_type == ND_ROUTER_SOLICIT;
        icmp6_ifstat_inc(ifp, solicit ? IFS6_ICMP_IN_ROUTERSOLICIT : IFS6_ICMP_IN_ROUTERADVERT);
        if (!well_formed(solicit ? sizeof(nd_router_solicit) : sizeof(nd_router_advert)))
            break;
        hand([&](mbuf* copy) { nd6_rtr_cache(copy, offset, length, icmp.icmp6_type); });
        return;
    }
    case ND_NEIGHBOR_SOLICIT:
    case ND_NEIGHBOR_ADVERT: {
        const bool solicit = icmp.icmp6_type == ND_NEIGHBOR_SOLICIT;
        icmp6_ifstat_inc(ifp, solicit ? IFS6_ICMP_IN_NEIGHBORSOLICIT : IFS6_ICMP_IN_NEIGHBORADVERT);
        // One minimum serves both types: each is the 8-byte ICMPv6 header followed by a 16-byte
        // target address.
        if (!well_formed(sizeof(nd_neighbor_solicit)))
            break;
        if (solicit)
            hand([&](mbuf* copy) { nd6_ns_input(copy, offset, length); });
        else
            hand([&](mbuf* copy) { nd6_na_input(copy, offset, length); });
        return;
    }
    case ND_REDIRECT:
        icmp6_ifstat_inc(ifp, IFS6_ICMP_IN_REDIRECT);
        if (!well_formed(sizeof(nd_redirect)))
            break;
        hand([&](mbuf* copy) { icmp6_redirect_input(copy, offset); });
        return;
    case ICMP6_ROUTER_RENUMBERING:
        if (icmp.icmp6_code > 1)
            bad_code();
        else if (length < int(sizeof(nd_router_advert)))
            bad_length();
        break;
    case ICMP6_NI_QUERY:
        // This handler gets m itself, not a copy as with hand(), and m is delivered to raw sockets
        // afterwards, so it must leave the packet unfreed.
        icmp6_nodeinfo_input(m, offset, length);
        break;
    case ICMP6_NI_REPLY:
        if (icmp.icmp6_code != 0)
            bad_code();
        break;
    default:
        // An unknown type below 128 is an error, so the transport is still told, with PRC_NCMDS
        // standing for no specific command. Unknown informational types are at most logged.
        if (icmp.icmp6_type < ICMP6_INFOMSG_MASK) {
            report_unknown();
            command = PRC_NCMDS;
        } else if (icmp.icmp6_type != ICMP6_NI_QUERY && icmp.icmp6_type != 200 && icmp.icmp6_type != 201) {
            report_unknown();
        }
        break;
    }
    if (command >= 0) {
        // An error too short to quote a full IPv6 header is dropped here, without reaching raw
        // sockets either.
        if (length < int(ICMP6_ERROR_MINLEN)) {
            icmp6_statinc(icmp6_stat::short_message);
            m_freem(m);
            return;
        }
        notify_error(m, offset, length, command, ifp);
    }
    raw_delivery(m, offset);
}

static int sysctl_net_inet6_icmp6_stats(const sysctl_request& rq)
{
    return netstat_sysctl(icmp6stat_percpu, ICMP6_NSTATS, rq);
}

int* nd6_tunable(int which);

// The router and prefix lists, by the node's own number.
static int sysctl_net_inet6_icmp6_nd6(const sysctl_request& rq)
{
    // The node is a leaf, so further name components are refused. One handler serves both lists,
    // because the node's number tells nd6_sysctl which is wanted.
    if (rq.namelen != 0)
        return EINVAL;
    // Holds the buffer size on the way in and the resulting size on the way out. It is written
    // back only on success; TRY returns earlier on an error.
    size_t length = rq.oldlenp ? *rq.oldlenp : 0;
    TRY(nd6_sysctl(rq.node->sysctl_number, rq.oldp, &length, rq.newp, rq.newlen));
    if (rq.oldlenp)
        *rq.oldlenp = length;
    return 0;
}

static void icmp6_sysctl_setup()
{
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto icmp6 = inet6.node("icmp6", "ICMPv6 related settings", {.number = IPPROTO_ICMPV6});
    icmp6.computed("stats", "ICMPv6 transmission statistics", sysctl_net_inet6_icmp6_stats,
                   {.number = ICMPV6CTL_STATS});
    icmp6.value("rediraccept", "Accept and process redirect messages", &icmp6_rediraccept,
                {.number = ICMPV6CTL_REDIRACCEPT, .flags = RW});
    // Unlike its neighbours this value has a handler of its own, so access to it goes through
    // sysctl_net_inet6_icmp6_redirtimeout.
    icmp6.leaf(SYSCTL_TYPE_INT, "redirtimeout", "Redirect generated route lifetime", &icmp6_redirtimeout,
               sizeof(int), {ICMPV6CTL_REDIRTIMEOUT, RW, sysctl_net_inet6_icmp6_redirtimeout});
    icmp6.value("nd6_prune", "Neighbor discovery prune interval", &nd6_prune,
                {.number = ICMPV6CTL_ND6_PRUNE, .flags = RW});
    icmp6.value("nd6_delay", "First probe delay time", nd6_tunable(ICMPV6CTL_ND6_DELAY),
                {.number = ICMPV6CTL_ND6_DELAY, .flags = RW});
    icmp6.value("nd6_umaxtries", "Number of unicast discovery attempts", nd6_tunable(ICMPV6CTL_ND6_UMAXTRIES),
                {.number = ICMPV6CTL_ND6_UMAXTRIES, .flags = RW});
    icmp6.value("nd6_mmaxtries", "Number of multicast discovery attempts",
                nd6_tunable(ICMPV6CTL_ND6_MMAXTRIES), {.number = ICMPV6CTL_ND6_MMAXTRIES, .flags = RW});
    icmp6.value("nd6_useloopback", "Use loopback interface for local traffic", &nd6_useloopback,
                {.number = ICMPV6CTL_ND6_USELOOPBACK, .flags = RW});
    icmp6.value("nodeinfo", "Respond to node information requests", &icmp6_nodeinfo,
                {.number = ICMPV6CTL_NODEINFO, .flags = RW});
    icmp6.value("errppslimit", "Maximum ICMP errors sent per second", &icmp6errppslim,
                {.number = ICMPV6CTL_ERRPPSLIMIT, .flags = RW});
    icmp6.value("nd6_maxnudhint", "Maximum neighbor unreachable hint count",
                nd6_tunable(ICMPV6CTL_ND6_MAXNUDHINT), {.number = ICMPV6CTL_ND6_MAXNUDHINT, .flags = RW});
    icmp6.value("mtudisc_hiwat", "Low mark on MTU Discovery route timers", &icmp6_mtudisc_hiwat,
                {.number = ICMPV6CTL_MTUDISC_HIWAT, .flags = RW});
    icmp6.value("mtudisc_lowat", "Low mark on MTU Discovery route timers", &icmp6_mtudisc_lowat,
                {.number = ICMPV6CTL_MTUDISC_LOWAT, .flags = RW});
    icmp6.value("nd6_debug", "Enable neighbor discovery debug output", &nd6_debug,
                {.number = ICMPV6CTL_ND6_DEBUG, .flags = RW});
    icmp6.computed("nd6_drlist", "Default router list", sysctl_net_inet6_icmp6_nd6,
                   {.number = ICMPV6CTL_ND6_DRLIST});
    icmp6.computed("nd6_prlist", "Prefix list", sysctl_net_inet6_icmp6_nd6, {.number = ICMPV6CTL_ND6_PRLIST});
    icmp6.value("maxqueuelen", "max packet queue len for a unresolved ND", nd6_tunable(ICMPV6CTL_ND6_MAXQLEN),
                {.number = ICMPV6CTL_ND6_MAXQLEN, .flags = RW});
    icmp6.value("reflect_pmtu", "Use path MTU Discovery for icmpv6 reflect", &icmp6_reflect_pmtu,
                {.number = ICMPV6CTL_REFLECT_PMTU, .flags = RW});
    icmp6.value("dynamic_rt_msg", "Send routing message for RTF_DYNAMIC", &icmp6_dynamic_rt_msg,
                {.number = ICMPV6CTL_DYNAMIC_RT_MSG, .flags = RW});
}

void icmp6_init()
{
    // The counters come first because everything that counts goes through this pointer. The queue
    // is created last, and icmp6_input must not be called before it exists.
    icmp6stat_percpu = netstat_alloc(ICMP6_NSTATS);
    icmp6_sysctl_setup();
    mld_init();
    icmp6_route_timers_init();
    icmp6_wqinput = wqinput_create("icmp6", _icmp6_input);
}
