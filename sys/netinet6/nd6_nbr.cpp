// Neighbour solicitations and advertisements (RFC 4861, sections 4.3, 4.4 and 7.2), the neighbour-cache side
// of router messages, and duplicate address detection with nonces (RFC 4862 section 5.4, RFC 7527).
#include "abi/errno.h"
#include "abi/if_ether.h"
#include "abi/route.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_llatbl.h"
#include "net/nd.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Builds, sends and receives neighbour solicitations and advertisements, feeds router messages
// into the neighbour cache, and runs duplicate address detection. Both output functions go through
// message_packet(), fill_header() and send_message(); the input functions collect their state in a
// `received`, pass it through common_checks() and the option parser, and end in finish().
// Detection keeps one record per address on dadq, driven by nd6_dad_timer() and guarded by
// nd6_dad_lock. The input side meets it through nd6_dad_input(), which marks an address
// duplicated, and nd6_dad_looped(), which recognises this host's own probes. Where both locks are
// needed, softnet_lock is taken before nd6_dad_lock.
constexpr uint8_t ND_HOPLIMIT = 255;
// The last nonces kept for each address under test; a fourth probe overwrites the first one's.
constexpr int DAD_NONCES = 3;
// Consecutive tries that find the interface not up and running before the timer gives the check
// up.
constexpr int DAD_MAX_ATTEMPTS = 16;
constexpr size_t LLA_TEXT_SIZE = 48;
constexpr uint8_t IFT_ATM = 0x25, IFT_ARCNET = 0x23, IFT_IEEE80211 = 0x47, IFT_IEEE1394 = 0x90,
                  IFT_PROPVIRTUAL = 0x35;

// Arguments are evaluated even while nd6_debug is off, so a text_of() among them still runs and
// must be valid then too.
static void debug(int priority, const char* format, auto... args)
{
    if (nd6_debug)
        log(priority, format, args...);
}

// The result is the caller's own buffer, so a log call that prints two addresses needs two
// buffers.
static const char* text_of(const in6_addr& address, char (&text)[INET6_ADDRSTRLEN])
{
    in6_print(text, sizeof text, address.s6_addr);
    return text;
}

// Null until something sets it. nd6_ns_input() tests it first, and while it is null no
// solicitation for a CARP interface's address is answered.
ifaddr* (*nd6_carp_answer)(ifnet* carp_interface, const in6_addr& target);

// Null when the interface type has no usable link-layer address or none is set yet. The output
// functions then send their message without the link-layer address option.
const uint8_t* nd6_ifptomac(const ifnet* ifp)
{
    switch (ifp->if_type) {
    case IFT_ETHER:
    case IFT_ARCNET:
    case IFT_PROPVIRTUAL:
    case IFT_IEEE80211:
    case IFT_L2VLAN:
    case IFT_IEEE1394:
    case IFT_CARP:
        return ifp->if_sadl ? CLLADDR(ifp->if_sadl) : nullptr;
    default:
        return nullptr;
    }
}

// Type and length bytes plus the address, rounded up to the 8-byte units in which option lengths
// are counted: a 6-byte address gives 15 & ~7 = 8, an 8-byte address 17 & ~7 = 16.
static size_t lladdr_option_length(const ifnet* ifp) { return (ifp->if_addrlen + 2 + 7) & ~size_t{7}; }

// A packet for a message of `length` bytes behind its IPv6 header.
static mbuf* message_packet(size_t length)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    const size_t total = sizeof(ip6_hdr) + length;
    // A plain header mbuf serves unless link header, IPv6 header and message together exceed
    // MHLEN; then a cluster is attached, and if that fails the mbuf must be given back here.
    if (m && total + size_t(max_linkhdr) > size_t(MHLEN) && !m_clget(m, MB_DONTWAIT)) {
        m_freem(m);
        return nullptr;
    }
    if (!m)
        return nullptr;
    m->pkthdr.rcvif = 0;
    // Leaves room in front for the link header, so that it can be prepended without another mbuf.
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = int(total);
    // Callers fill in only the fields that are not zero; reserved fields, code and option padding
    // rely on this.
    memset(m->data, 0, total);
    return m;
}

// `length` is what follows the IPv6 header and must be the value given to message_packet(),
// because send_message() takes the checksum over the packet's own length.
static void fill_header(ip6_hdr* header, size_t length, const in6_addr& src, const in6_addr& dst)
{
    header->ip6_flow = htonl(uint32_t{IPV6_VERSION} << 24);
    header->ip6_plen = htons(uint16_t(length));
    header->ip6_nxt = IPPROTO_ICMPV6;
    header->ip6_hlim = ND_HOPLIMIT;
    header->ip6_src = src;
    header->ip6_dst = dst;
}

// The caller must have reserved lladdr_option_length() bytes at `at`. With an 8-byte address that
// is 16: at[1] becomes 2, and the 6 bytes behind the address stay zero.
static void put_lladdr_option(uint8_t* at, uint8_t type, const ifnet* ifp, const uint8_t* lladdr)
{
    const size_t length = lladdr_option_length(ifp);
    memset(at, 0, length);
    at[0] = type;
    at[1] = uint8_t(length / 8);
    memcpy(at + 2, lladdr, ifp->if_addrlen);
}

// Takes over the packet. Addresses, target and options must be final by now, since the checksum
// covers them all.
static void send_message(mbuf* m, ifnet* ifp, bool multicast, bool unspecified_source, uint8_t type,
                         unsigned counter)
{
    ip6_multicast_options im6o{};
    // A multicast destination does not name a link, so the outgoing interface is given explicitly.
    // The hop limit is repeated here because multicast output takes it from these options, and
    // receivers drop anything but 255.
    if (multicast) {
        m->flags |= MF_MCAST;
        im6o.im6o_multicast_if_index = ifp->if_index;
        im6o.im6o_multicast_hlim = ND_HOPLIMIT;
        im6o.im6o_multicast_loop = false;
    }
    auto* icmp = reinterpret_cast<icmp6_hdr*>(m->data + sizeof(ip6_hdr));
    // The checksum field is itself part of the summed bytes and has to be zero while the sum is
    // taken.
    icmp->icmp6_cksum = 0;
    icmp->icmp6_cksum =
        in6_cksum(m, IPPROTO_ICMPV6, sizeof(ip6_hdr), uint32_t(m->pkthdr.len) - sizeof(ip6_hdr));
    (void)ip6_output(m, nullptr, nullptr, unspecified_source ? IPV6_UNSPECSRC : 0,
                     multicast ? &im6o : nullptr, nullptr, nullptr);
    // `m` belongs to ip6_output() from the call on, so the counters use only the interface and the
    // type. They count messages handed over, whatever the output returned.
    icmp6_ifstat_inc(ifp, IFS6_ICMP_OUT_MSG);
    icmp6_ifstat_inc(ifp, counter);
    icmp6_statinc(icmp6_stat::out_hist + type);
}

// A nonce makes this a duplicate-detection probe: it leaves from the unspecified address and
// carries the nonce in place of a link-layer address. Without a nonce it is an ordinary
// solicitation, with a source chosen below and the sender's link-layer address where the interface
// has one. A null destination means the target's solicited-node group.
void nd6_ns_output(ifnet* ifp, const in6_addr* destination, const in6_addr& target,
                   const in6_addr* held_source, const uint8_t* nonce)
{
    if (IN6_IS_ADDR_MULTICAST(target))
        return;
    in6_addr dst;
    if (destination)
        dst = *destination;
    else {
        dst = in6_solicited_node(target);
        if (in6_setscope(dst, ifp, nullptr) != 0)
            return;
    }
    const bool multicast = IN6_IS_ADDR_MULTICAST(dst);

    in6_addr src{};
    if (!nonce) {
        bool own = false;
        // The proposed source is used only if it is an address of this interface; otherwise normal
        // source selection decides. Only the yes or no leaves the read section, not the pointer.
        if (held_source) {
            pserialize_read_guard read;
            own = in6ifa_ifpwithaddr(ifp, *held_source) != nullptr;
        }
        if (own)
            src = *held_source;
        else {
            sockaddr_in6 dst6{};
            dst6.sin6_len = sizeof dst6;
            dst6.sin6_family = AF_INET6;
            dst6.sin6_addr = dst;
            ip6_multicast_options im6o{.im6o_multicast_if_index = ifp->if_index,
                                       .im6o_multicast_hlim = ND_HOPLIMIT,
                                       .im6o_multicast_loop = false,
                                       .im6o_memberships = nullptr};
            route ro{};
            const int error = in6_selectsrc(&dst6, nullptr, &im6o, &ro, nullptr, nullptr, nullptr, &src);
            // Source selection may have cached a route in `ro`; it has to be released on the error
            // path as well, hence before the test.
            rtcache_free(&ro);
            if (error) {
                char text[INET6_ADDRSTRLEN];
                debug(LOG_DEBUG, "%s: source can't be determined: dst=%s, error=%d\n", "nd6_ns_output",
                      text_of(dst, text), error);
                return;
            }
        }
    }

    const uint8_t* mac = nonce ? nullptr : nd6_ifptomac(ifp);
    // The packet is sized for exactly one option or none, and the choice must match the one made
    // when the options are written further down.
    const size_t option = nonce ? sizeof(nd_opt_nonce) : mac ? lladdr_option_length(ifp) : 0;
    const size_t length = sizeof(nd_neighbor_solicit) + option;
    mbuf* m = message_packet(length);
    if (!m)
        return;
    fill_header(m->data_as<ip6_hdr>(), length, src, dst);
    auto* ns = reinterpret_cast<nd_neighbor_solicit*>(m->data + sizeof(ip6_hdr));
    ns->nd_ns_hdr.icmp6_type = ND_NEIGHBOR_SOLICIT;
    ns->nd_ns_target = target;
    // The zone kept inside scoped addresses is local to this host and must not go out on the wire.
    in6_clearscope(ns->nd_ns_target);
    uint8_t* options = reinterpret_cast<uint8_t*>(ns + 1);
    if (nonce) {
        options[0] = ND_OPT_NONCE;
        // Option lengths count units of 8 bytes: two bytes of type and length and the 6-byte nonce
        // make one unit.
        options[1] = 1;
        memcpy(options + 2, nonce, ND_OPT_NONCE_LEN);
    } else if (mac)
        put_lladdr_option(options, ND_OPT_SOURCE_LINKADDR, ifp, mac);
    send_message(m, ifp, multicast, nonce != nullptr, ND_NEIGHBOR_SOLICIT, IFS6_ICMP_OUT_NEIGHBORSOLICIT);
}

// `tlladdr` asks for the target link-layer address option. With `proxy_lladdr` the address in it
// is the proxied host's, otherwise the interface's own.
void nd6_na_output(ifnet* ifp, const in6_addr& destination, const in6_addr& target, uint8_t flags,
                   bool tlladdr, const sockaddr* proxy_lladdr)
{
    in6_addr dst = destination;
    // A solicitation from the unspecified address gives nobody to reply to, so the answer goes to
    // all nodes. Such an answer must not claim to be solicited, and the flag is cleared even if
    // the caller set it.
    if (IN6_IS_ADDR_UNSPECIFIED(dst)) {
        dst = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
        if (in6_setscope(dst, ifp, nullptr) != 0)
            return;
        flags &= ~ND_NA_FLAG_SOLICITED;
    }
    const bool multicast = IN6_IS_ADDR_MULTICAST(dst);
    sockaddr_in6 dst6{};
    dst6.sin6_len = sizeof dst6;
    dst6.sin6_family = AF_INET6;
    dst6.sin6_addr = dst;
    in6_addr src;
    {
        ip6_multicast_options im6o{.im6o_multicast_if_index = ifp->if_index,
                                   .im6o_multicast_hlim = ND_HOPLIMIT,
                                   .im6o_multicast_loop = false,
                                   .im6o_memberships = nullptr};
        route ro{};
        const int error =
            in6_selectsrc(&dst6, nullptr, multicast ? &im6o : nullptr, &ro, nullptr, nullptr, nullptr, &src);
        rtcache_free(&ro);
        if (error) {
            char text[INET6_ADDRSTRLEN];
            debug(LOG_DEBUG, "%s: source can't be determined: dst=%s, error=%d\n", "nd6_na_output",
                  text_of(dst, text), error);
            return;
        }
    }
    const uint8_t* mac = nullptr;
    if (tlladdr) {
        if (proxy_lladdr) {
            const auto* sdl = reinterpret_cast<const sockaddr_dl*>(proxy_lladdr);
            // A proxy address of another family or length cannot fill this link's option; the
            // advertisement then goes out without one.
            if (proxy_lladdr->sa_family == AF_LINK && sdl->sdl_alen == ifp->if_addrlen)
                mac = CLLADDR(sdl);
        } else
            mac = nd6_ifptomac(ifp);
    }
    // Override tells the receiver to replace its cached address, which means nothing when the
    // message carries no address to replace it with.
    if (!mac)
        flags &= ~ND_NA_FLAG_OVERRIDE;
    const size_t length = sizeof(nd_neighbor_advert) + (mac ? lladdr_option_length(ifp) : 0);
    mbuf* m = message_packet(length);
    if (!m)
        return;
    fill_header(m->data_as<ip6_hdr>(), length, src, dst);
    auto* na = reinterpret_cast<nd_neighbor_advert*>(m->data + sizeof(ip6_hdr));
    na->nd_na_hdr.icmp6_type = ND_NEIGHBOR_ADVERT;
    // The flags are the top bits of the first byte after the checksum; nd6_na_input() reads them
    // from the same place.
    na->nd_na_hdr.icmp6_dataun.icmp6_un_data8[0] = flags;
    na->nd_na_target = target;
    in6_clearscope(na->nd_na_target);
    if (mac)
        put_lladdr_option(reinterpret_cast<uint8_t*>(na + 1), ND_OPT_TARGET_LINKADDR, ifp, mac);
    send_message(m, ifp, multicast, false, ND_NEIGHBOR_ADVERT, IFS6_ICMP_OUT_NEIGHBORADVERT);
}

// Input.

struct received {
    // Null when there is nothing left for finish() to free, as after a failed m_pulldown().
    mbuf* m;
    ifnet* ifp;
    // Keeps `ifp` from going away while the message is handled; finish() gives it back.
    psref ref;
    ip6_hdr header; // a copy: the addresses carry their zones
    // The message from its ICMPv6 header on, contiguous for the length that was checked. It points
    // into the mbuf, so it is invalid, like the option pointers, once finish() has run.
    const uint8_t* body;
};

// The common checks: the interface, the hop limit, the message made contiguous. False when the packet
// was dropped; *bad then says whether it counts as a bad message.
static bool common_checks(received& r, mbuf* m, int offset, int length, const char* who, bool* bad)
{
    *bad = false;
    r.m = m;
    r.ifp = if_get_byindex(m->pkthdr.rcvif, &r.ref);
    if (!r.ifp) {
        m_freem(m);
        r.m = nullptr;
        return false;
    }
    m_copydata(m, 0, sizeof r.header, &r.header);
    // Routers lower the hop limit of what they forward, so a packet that still has 255 was sent on
    // this link. This is what keeps neighbour discovery messages from being accepted from afar.
    if (r.header.ip6_hlim != ND_HOPLIMIT) {
        char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
        debug(LOG_ERR, "%s: invalid hlim (%d) from %s to %s on %s\n", who, r.header.ip6_hlim,
              text_of(r.header.ip6_src, src), text_of(r.header.ip6_dst, dst), r.ifp->if_xname);
        *bad = true;
        return false;
    }
    int within = 0;
    // Options are read through plain pointers, so the whole message must be in one piece. On
    // failure m_pulldown() has already freed the chain, and `r.m` is cleared so that finish() does
    // not free it again.
    mbuf* n = m_pulldown(m, offset, length, &within);
    if (!n) {
        r.m = nullptr;
        icmp6_statinc(icmp6_stat::short_message);
        return false;
    }
    r.body = reinterpret_cast<const uint8_t*>(n->data) + within;
    return true;
}

// The common end of an input function. `received` starts out zeroed, so a null `ifp` means that no
// interface reference was taken and none is given back.
static void finish(received& r, int bad_counter, bool bad)
{
    if (bad)
        icmp6_statinc(bad_counter);
    m_freem(r.m);
    if (r.ifp)
        if_put(r.ifp, &r.ref);
}

// The length must match exactly, padding included. On a link with 6-byte addresses only nd_opt_len
// 1 passes, which also guarantees that if_addrlen bytes can be read behind the option's two header
// bytes.
static bool lladdr_length_ok(const nd_opt_hdr* option, const ifnet* ifp)
{
    return size_t(option->nd_opt_len) * 8 == lladdr_option_length(ifp);
}

// Tests for ff02::1:ff00:0/104. Bytes 2 and 3 are left out because the receiving side keeps the
// zone there, and bytes 13 to 15 because they vary with the target.
static bool is_solicited_node(const in6_addr& a)
{
    return a.s6_addr[0] == 0xff && a.s6_addr[1] == 0x02 && a.s6_addr[4] == 0 && a.s6_addr[5] == 0 &&
           a.s6_addr[6] == 0 && a.s6_addr[7] == 0 && a.s6_addr[8] == 0 && a.s6_addr[9] == 0 &&
           a.s6_addr[10] == 0 && a.s6_addr[11] == 1 && a.s6_addr[12] == 0xff;
}

// The target address at `at` in the message, with the receiving interface's zone; false when it has none.
static bool scoped_target(const received& r, size_t at, in6_addr* target)
{
    // Copied out before use, as in6_setscope() writes the zone into the address and the received
    // message is not to be changed.
    memcpy(target, r.body + at, sizeof *target);
    return in6_setscope(*target, r.ifp, nullptr) == 0;
}

// The options behind the fixed part of the message; false, and logged, when they are malformed.
static bool parse_options(const received& r, size_t fixed, int length, nd6_option_set* options,
                          const char* who)
{
    // The caller has checked that `length` is at least `fixed`, so the remainder is never
    // negative; zero means a message without options.
    nd6_option_init(r.body + fixed, length - int(fixed), options);
    if (nd6_options(options) < 0) {
        debug(LOG_INFO, "%s: invalid ND option, ignored\n", who);
        return false;
    }
    return true;
}

static sockaddr_in6 sender_of(const received& r)
{
    sockaddr_in6 src{};
    src.sin6_len = sizeof src;
    src.sin6_family = AF_INET6;
    src.sin6_addr = r.header.ip6_src;
    return src;
}

// Whether the sender is on a link of the receiving interface; `kind` names the packet in the log.
static bool from_neighbor(const received& r, const char* kind, const char* who)
{
    const sockaddr_in6 src = sender_of(r);
    if (nd6_is_addr_neighbor(&src, r.ifp))
        return true;
    char text[INET6_ADDRSTRLEN];
    debug(LOG_INFO, "%s: %s packet from non-neighbor %s on %s\n", who, kind, text_of(r.header.ip6_src, text),
          r.ifp->if_xname);
    return false;
}

void nd6_dad_input(ifaddr* ifa, const nd_opt_nonce* nonce, const sockaddr_dl* from);
static bool nd6_dad_looped(ifaddr* ifa, const nd_opt_nonce* nonce);

// Answers solicitations for this host's addresses and for proxied ones. A solicitation from the
// unspecified address is another node's uniqueness probe: it is answered to all nodes, or, if the
// address is still tentative here, ends our own check as a duplicate. Any other solicitation also
// teaches the cache the sender's link-layer address.
void nd6_ns_input(mbuf* m, int offset, int length)
{
    received r{};
    bool bad = false;
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    const auto leave = [&] {
        if (bad && nd6_debug) {
            log(LOG_ERR, "%s: src=%s\n", "nd6_ns_input", text_of(r.header.ip6_src, a));
            log(LOG_ERR, "%s: dst=%s\n", "nd6_ns_input", text_of(r.header.ip6_dst, a));
        }
        finish(r, icmp6_stat::bad_neighbor_solicit, bad);
    };
    if (length < int(sizeof(nd_neighbor_solicit)) ||
        !common_checks(r, m, offset, length, "nd6_ns_input", &bad))
        return leave();
    in6_addr target;
    if (!scoped_target(r, offsetof(nd_neighbor_solicit, nd_ns_target), &target)) {
        bad = true;
        return leave();
    }
    const bool probe = IN6_IS_ADDR_UNSPECIFIED(r.header.ip6_src);
    // The source says nothing about a probe's origin, so the destination is checked instead; any
    // other sender must be a neighbour of the receiving interface.
    if (probe) {
        if (!is_solicited_node(r.header.ip6_dst)) {
            debug(LOG_INFO, "%s: bad DAD packet (wrong ip6 dst)\n", "nd6_ns_input");
            bad = true;
            return leave();
        }
    } else if (!from_neighbor(r, "NS", "nd6_ns_input")) {
        bad = true;
        return leave();
    }
    if (IN6_IS_ADDR_MULTICAST(target)) {
        debug(LOG_INFO, "%s: bad NS target (multicast)\n", "nd6_ns_input");
        bad = true;
        return leave();
    }
    nd6_option_set options;
    if (!parse_options(r, sizeof(nd_neighbor_solicit), length, &options, "nd6_ns_input"))
        return leave();
    const nd_opt_hdr* source_lladdr = options.by_type[ND_OPT_SOURCE_LINKADDR];
    // A sender without an address of its own has nothing to bind a link-layer address to, so the
    // combination is invalid.
    if (probe && source_lladdr) {
        debug(LOG_INFO, "%s: bad DAD packet (link-layer address option)\n", "nd6_ns_input");
        bad = true;
        return leave();
    }

    // The interface's own addresses and proxy routes answer; a CARP interface's only while it is master.
    psref ia_ref;
    // The reference keeps the address alive until release_ia(). Each return between here and there
    // has to release it.
    in6_ifaddr* ia = in6ifa_ifpwithaddr_psref(r.ifp, target, &ia_ref);
    if (ia && r.ifp->if_type == IFT_CARP) {
        bool answers;
        {
            pserialize_read_guard reading;
            answers = nd6_carp_answer && nd6_carp_answer(r.ifp, target) == &ia->ia_ifa;
        }
        // Not a bad message: the virtual host's master, on another machine, is the one to answer.
        if (!answers) {
            ifa_release(&ia->ia_ifa, &ia_ref);
            return leave();
        }
    }
    bool proxy = false;
    sockaddr_buffer proxy_lladdr{};
    in6_ifaddr* answering = ia;
    if (!ia) {
        sockaddr_in6 tgt{};
        tgt.sin6_len = sizeof tgt;
        tgt.sin6_family = AF_INET6;
        tgt.sin6_addr = target;
        rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&tgt), 0);
        // A proxy route with a link-layer gateway means that this host answers for the target with
        // the gateway's address.
        if (rt && rt->rt_flags & RTF_PROXY && rt->rt_gateway && rt->rt_gateway->sa_family == AF_LINK) {
            // The target is not an address of this interface, so the interface's link-local
            // address stands in for it; without one that is ready and not anycast, the
            // solicitation goes unanswered. `ia_ref` can be reused because the first lookup found
            // nothing.
            answering = in6ifa_ifpforlinklocal_psref(r.ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST, &ia_ref);
            if (answering) {
                proxy = true;
                // Copied because the route is let go just below, while the address is needed when
                // the advertisement is sent.
                memcpy(&proxy_lladdr, rt->rt_gateway, rt->rt_gateway->sa_len);
            }
        }
        if (rt)
            rt_unref(rt);
    }
    const auto release_ia = [&] {
        if (answering)
            ifa_release(&answering->ia_ifa, &ia_ref);
    };
    if (!answering) {
        release_ia();
        return leave();
    }
    // Read once while the reference is held; the decisions after release_ia() use this copy.
    const uint32_t flags6 = answering->ia6_flags;
    // An address that failed its check is not ours to defend, so it stays silent.
    if (flags6 & IN6_IFF_DUPLICATED) {
        release_ia();
        return leave();
    }
    if (source_lladdr && !lladdr_length_ok(source_lladdr, r.ifp)) {
        debug(LOG_INFO, "%s: lladdrlen mismatch for %s (if %d, NS packet %d)\n", "nd6_ns_input",
              text_of(target, a), r.ifp->if_addrlen, int(source_lladdr->nd_opt_len) * 8 - 2);
        release_ia();
        bad = true;
        return leave();
    }
    if (!proxy && IN6_ARE_ADDR_EQUAL(r.header.ip6_src, ia6_addr(answering))) {
        debug(LOG_INFO, "%s: duplicate IP6 address %s\n", "nd6_ns_input", text_of(r.header.ip6_src, a));
        release_ia();
        return leave();
    }
    const auto* nonce = reinterpret_cast<const nd_opt_nonce*>(options.by_type[ND_OPT_NONCE]);
    // A tentative address is not yet ours, so nothing is advertised for it. A probe for it means
    // that another node wants the same address; other solicitations are dropped without a trace.
    if (!proxy && flags6 & IN6_IFF_TENTATIVE) {
        if (probe)
            nd6_dad_input(&answering->ia_ifa, nonce, nullptr);
        release_ia();
        return leave();
    }
    // Answering our own probe, looped back by the link, would make the address look taken. The
    // comparison is by address, so a probe sent for an equal address on another interface is
    // recognised too.
    if (probe && nonce && nd6_dad_looped(&answering->ia_ifa, nonce)) {
        release_ia();
        return leave();
    }

    // A multicast solicitation comes from a node that may not know our link-layer address, so the
    // answer must carry it; whoever sent a unicast one had the address already.
    const bool include = IN6_IS_ADDR_MULTICAST(r.header.ip6_dst);
    uint8_t flags = 0;
    // Anycast and proxy answers leave Override clear, so that they do not displace an address the
    // receiver has already learned from another answer.
    if (!(flags6 & IN6_IFF_ANYCAST) && !proxy && include)
        flags |= ND_NA_FLAG_OVERRIDE;
    release_ia();
    const sockaddr* proxied = proxy ? &proxy_lladdr.head : nullptr;
    if (probe) {
        in6_addr all_nodes = IN6ADDR_LINKLOCAL_ALLNODES_INIT;
        if (in6_setscope(all_nodes, r.ifp, nullptr) != 0) {
            bad = true;
            return leave();
        }
        if (ip6_forwarding)
            flags |= ND_NA_FLAG_ROUTER;
        nd6_na_output(r.ifp, all_nodes, target, flags, include, proxied);
    } else {
        const uint8_t* lladdr = source_lladdr ? reinterpret_cast<const uint8_t*>(source_lladdr) + 2 : nullptr;
        // Done before the reply, so that the reply can use the link-layer address just learned
        // instead of having to ask for it. Without the option, null and length 0 are passed.
        nd6_cache_lladdr(r.ifp, r.header.ip6_src, lladdr, lladdr ? r.ifp->if_addrlen : 0, ND_NEIGHBOR_SOLICIT,
                         0);
        if (ip6_forwarding && !proxy)
            flags |= ND_NA_FLAG_ROUTER;
        nd6_na_output(r.ifp, r.header.ip6_src, target, flags | ND_NA_FLAG_SOLICITED, include, proxied);
    }
    (void)b;
    leave();
}

// A neighbour that keeps advertising an address of ours is told of about once a second, not for every packet.
static constinit timeval last_duplicate_told = {};
constexpr timeval DUPLICATE_TELLING_INTERVAL = {.tv_sec = 1, .tv_usec = 0};

// An advertisement for one of our own addresses is a conflict and never reaches the cache. Any
// other may complete, confirm, replace or age an existing entry; entries are not created here, so
// an unexpected advertisement changes nothing.
void nd6_na_input(mbuf* m, int offset, int length)
{
    received r{};
    bool bad = false;
    char a[INET6_ADDRSTRLEN];
    const auto leave = [&] { finish(r, icmp6_stat::bad_neighbor_advert, bad); };
    if (length < int(sizeof(nd_neighbor_advert)) ||
        !common_checks(r, m, offset, length, "nd6_na_input", &bad))
        return leave();
    in6_addr target;
    const bool scoped = scoped_target(r, offsetof(nd_neighbor_advert, nd_na_target), &target);
    const uint8_t flags = r.body[offsetof(icmp6_hdr, icmp6_dataun)];
    const bool is_solicited = flags & ND_NA_FLAG_SOLICITED, is_override = flags & ND_NA_FLAG_OVERRIDE,
               is_router = flags & ND_NA_FLAG_ROUTER;
    if (!scoped) {
        bad = true;
        return leave();
    }
    if (IN6_IS_ADDR_MULTICAST(target)) {
        debug(LOG_ERR, "%s: invalid target address %s\n", "nd6_na_input", text_of(target, a));
        bad = true;
        return leave();
    }
    // A solicited advertisement answers one particular node and is therefore unicast; Solicited
    // together with a multicast destination is invalid.
    if (is_solicited && IN6_IS_ADDR_MULTICAST(r.header.ip6_dst)) {
        debug(LOG_ERR, "%s: a solicited adv is multicasted\n", "nd6_na_input");
        bad = true;
        return leave();
    }
    nd6_option_set options;
    if (!parse_options(r, sizeof(nd_neighbor_advert), length, &options, "nd6_na_input"))
        return leave();
    const nd_opt_hdr* target_option = options.by_type[ND_OPT_TARGET_LINKADDR];
    const uint8_t* lladdr = nullptr;
    if (target_option) {
        if (!lladdr_length_ok(target_option, r.ifp)) {
            debug(LOG_INFO, "%s: lladdrlen mismatch for %s (if %d, NA packet %d)\n", "nd6_na_input",
                  text_of(target, a), r.ifp->if_addrlen, int(target_option->nd_opt_len) * 8 - 2);
            bad = true;
            return leave();
        }
        lladdr = reinterpret_cast<const uint8_t*>(target_option) + 2;
        psref own;
        // The advertised address belongs to one of our own interfaces, so this is our own message
        // come back. Letting it through could fail our own address check. Only the existence
        // matters, so the reference is dropped at once.
        if (ifnet* mine = if_get_bylla(lladdr, r.ifp->if_addrlen, &own)) {
            if_put(mine, &own);
            return leave();
        }
    }
    {
        psref ia_ref;
        if (in6_ifaddr* ia = in6ifa_ifpwithaddr_psref(r.ifp, target, &ia_ref)) {
            // While the address is tentative, any advertisement for it proves another owner. Once
            // it is settled the conflict is only logged, and the address stays in use.
            if (ia->ia6_flags & IN6_IFF_TENTATIVE) {
                sockaddr_dl sender;
                const bool named =
                    lladdr && sockaddr_dl_init(&sender, sizeof sender, r.ifp->if_index, r.ifp->if_type,
                                               nullptr, 0, lladdr, r.ifp->if_addrlen);
                // An advertisement is passed without a nonce, so nd6_dad_input() never takes it
                // for a looped probe.
                nd6_dad_input(&ia->ia_ifa, nullptr, named ? &sender : nullptr);
            } else if (ratecheck(&last_duplicate_told, &DUPLICATE_TELLING_INTERVAL))
                log(LOG_ERR, "nd6_na_input: duplicate IP6 address %s\n", text_of(target, a));
            ifa_release(&ia->ia_ifa, &ia_ref);
            return leave();
        }
    }
    if (!from_neighbor(r, "ND", "nd6_na_input")) {
        bad = true;
        return leave();
    }
    const sockaddr_in6 src = sender_of(r);
    // The entry comes back locked for writing; each path from here on has to unlock it.
    llentry* lle = nd6_lookup(target, r.ifp, true);
    if (!lle)
        return leave();
    const size_t count = r.ifp->if_addrlen;
    // Solicited means that the neighbour answered something we sent, so both directions work. Only
    // this makes an entry reachable; an unsolicited advertisement proves one direction at most.
    const auto reach = [&] {
        lle->ln_state = ND_LLINFO_REACHABLE;
        lle->ln_byhint = 0;
        nd_set_timer(lle, ND_TIMER_REACHABLE);
    };
    // The address stays usable, but reachability is no longer assumed; the timer now set is the
    // one for discarding the entry.
    const auto stale = [&] {
        lle->ln_state = ND_LLINFO_STALE;
        nd_set_timer(lle, ND_TIMER_GC);
    };
    const sockaddr_in6 dst = [&] {
        sockaddr_in6 sin6 = src;
        sin6.sin6_addr = target;
        return sin6;
    }();
    // No link-layer address is known yet, so whatever the advertisement offers is taken, whether
    // Override is set or not.
    if (lle->ln_state <= ND_LLINFO_INCOMPLETE) {
        // On a link that uses addresses, an advertisement without one does not resolve anything,
        // and the entry goes on waiting. On a link with if_addrlen 0 none is expected.
        if (r.ifp->if_addrlen && !lladdr) {
            lle_unlock(lle);
            return leave();
        }
        if (lladdr) {
            memcpy(lle->ll_addr, lladdr, count);
            lle->la_flags |= LLE_VALID;
        }
        if (is_solicited)
            reach();
        else
            stale();
        lle->la_asked = 0;
        // Packets held during resolution go out only now that address and state are in place;
        // released earlier, they would find the entry unresolved.
        if (lle->la_hold)
            nd6_llinfo_release_pkts(lle, r.ifp);
        rt_clonedmsg(RTM_ADD, reinterpret_cast<const sockaddr*>(&src),
                     reinterpret_cast<const sockaddr*>(&dst), lle->ll_addr, r.ifp);
    } else {
        // Compared only when the stored address is valid, since ll_addr means nothing without
        // LLE_VALID.
        const bool same = lladdr && lle->la_flags & LLE_VALID && memcmp(lle->ll_addr, lladdr, count) == 0;
        // Nothing contradicts the cached address. A solicited answer confirms it; an unsolicited
        // one leaves state and timer as they are.
        if (!lladdr || same) {
            if (is_solicited)
                reach();
            lle->ln_router = is_router;
            lle->la_asked = 0;
            if (lle->la_hold)
                nd6_llinfo_release_pkts(lle, r.ifp);
        } else if (is_override) {
            memcpy(lle->ll_addr, lladdr, count);
            lle->la_flags |= LLE_VALID;
            // A replaced address has not been proven by traffic, so without Solicited the entry
            // drops to stale even if it was reachable before.
            if (is_solicited)
                reach();
            else
                stale();
            lle->ln_router = is_router;
            lle->la_asked = 0;
            if (lle->la_hold)
                nd6_llinfo_release_pkts(lle, r.ifp);
            // Tells routing-socket listeners of a changed address; the first resolution above is
            // reported as RTM_ADD instead.
            rt_clonedmsg(RTM_CHANGE, reinterpret_cast<const sockaddr*>(&src),
                         reinterpret_cast<const sockaddr*>(&dst), lle->ll_addr, r.ifp);
        } else if (lle->ln_state == ND_LLINFO_REACHABLE)
            stale();
    }
    lle_unlock(lle);
    leave();
}

// Takes from a router solicitation or advertisement only the sender's link-layer address; the rest
// of the message is not used here.
void nd6_rtr_cache(mbuf* m, int offset, int length, uint8_t type)
{
    received r{};
    bool bad = false;
    const int counter =
        type == ND_ROUTER_SOLICIT ? icmp6_stat::bad_router_solicit : icmp6_stat::bad_router_advert;
    const auto leave = [&] { finish(r, counter, bad); };
    ip6_hdr header;
    m_copydata(m, 0, sizeof header, &header);
    // A host without an address yet may solicit routers, but there is no address to cache it
    // under. This is legitimate, so it is not counted as bad. `r` is still empty, so the packet is
    // freed directly and not through leave().
    if (type == ND_ROUTER_SOLICIT && IN6_IS_ADDR_UNSPECIFIED(header.ip6_src)) {
        m_freem(m);
        return;
    }
    // Routers advertise from their link-local address, which is how hosts identify them; any other
    // source is counted as a bad message.
    if (type == ND_ROUTER_ADVERT && !IN6_IS_ADDR_LINKLOCAL(header.ip6_src)) {
        char a[INET6_ADDRSTRLEN];
        debug(LOG_ERR, "%s: src %s is not link-local\n", "nd6_rtr_cache", text_of(header.ip6_src, a));
        icmp6_statinc(counter);
        m_freem(m);
        return;
    }
    const int fixed = type == ND_ROUTER_SOLICIT ? sizeof(nd_router_solicit) : sizeof(nd_router_advert);
    if (length < fixed || !common_checks(r, m, offset, length, "nd6_rtr_cache", &bad))
        return leave();
    nd6_option_set options;
    nd6_option_init(r.body + fixed, length - fixed, &options);
    if (nd6_options(&options) < 0) {
        debug(LOG_INFO, "%s: invalid ND option, ignored\n", "nd6_rtr_cache");
        return leave();
    }
    const nd_opt_hdr* option = options.by_type[ND_OPT_SOURCE_LINKADDR];
    if (option && !lladdr_length_ok(option, r.ifp)) {
        char a[INET6_ADDRSTRLEN];
        debug(LOG_INFO, "%s: lladdrlen mismatch for %s (if %d, %s packet %d)\n", "nd6_rtr_cache",
              text_of(header.ip6_src, a), r.ifp->if_addrlen, type == ND_ROUTER_SOLICIT ? "RS" : "RA",
              int(option->nd_opt_len) * 8 - 2);
        bad = true;
        return leave();
    }
    const uint8_t* lladdr = option ? reinterpret_cast<const uint8_t*>(option) + 2 : nullptr;
    // The message type goes along so that the cache can tell a router's advertisement from a
    // solicitation. Without the option, null and length 0 are passed.
    nd6_cache_lladdr(r.ifp, header.ip6_src, lladdr, lladdr ? r.ifp->if_addrlen : 0, type, 0);
    leave();
}

// Duplicate address detection.

struct dadq_entry {
    list_link<dadq_entry> link;
    // Null once dad_destroy() has begun; that is how a timer already on its way learns that the
    // record is finished.
    ifaddr* ifa; // referenced
    int count;   // probes to send
    // Tries since the last probe that went out; sending one sets it back to 0.
    int attempts;
    // Probes sent so far. Also picks the nonce slot to use next, and tells how many slots are
    // filled.
    int sent;
    int looped;
    callout timer;
    // A ring indexed by `sent` modulo DAD_NONCES; sent_by_us() compares received nonces with it.
    uint8_t nonces[DAD_NONCES][ND_OPT_NONCE_LEN];
};

static constinit list<dadq_entry, &dadq_entry::link> dadq;
static mutex nd6_dad_lock;

void nd6_nbr_init() { mutex_init(&nd6_dad_lock, MUTEX_DEFAULT, IPL_NONE); }

static dadq_entry* find_by_ifa(const ifaddr* ifa)
{
    return dadq.find([&](dadq_entry* dp) { return dp->ifa == ifa; });
}

// The interface's retransmission interval in clock ticks, rounded down. With hz at 100, 1000 ms is
// 100 ticks and 15 ms is 1. Without IPv6 data on the interface the default of 1000 ms applies.
static unsigned retrans_ticks(const ifnet* ifp)
{
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    const unsigned ms = info ? info->retrans : ND6_RETRANS_TIMER;
    return ms * unsigned(hz) / 1000;
}

static const char* ifa_text(const ifaddr* ifa, char (&text)[INET6_ADDRSTRLEN])
{
    return text_of(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text);
}

// With nd6_dad_lock held.
static void nd6_dad_ns_output(dadq_entry* dp)
{
    ifnet* ifp = dp->ifa->ifa_ifp;
    dp->attempts++;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
        return;
    dp->attempts = 0;
    // With three slots, probes 0, 1 and 2 fill them and probe 3 reuses slot 0.
    uint8_t* nonce = dp->nonces[dp->sent % DAD_NONCES];
    cprng_fast(nonce, ND_OPT_NONCE_LEN);
    // Raised before the send: a link may loop the probe back at once, and sent_by_us() looks only
    // at slots that `sent` covers.
    dp->sent++;
    const in6_addr target = reinterpret_cast<const sockaddr_in6*>(dp->ifa->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_MULTICAST(target))
        return;
    uint8_t copy[ND_OPT_NONCE_LEN];
    // The lock is let go during output, so the output path gets copies of nonce and target and
    // does not read the record. It is taken again when `unlocked` goes out of scope, as callers
    // expect to hold it on return.
    memcpy(copy, nonce, sizeof copy);
    mutex_released unlocked(nd6_dad_lock);
    nd6_ns_output(ifp, nullptr, target, nullptr, copy);
}

// With nd6_dad_lock held; releases it. Once the record is off the queue and without its address, a timer that
// runs finds nothing to do; but it takes softnet_lock before the record's lock, so a caller that holds
// softnet_lock (an interface going down, an address removed) lets go of it while the timer is waited for.
static void dad_destroy(dadq_entry* dp)
{
    dadq.remove(dp);
    ifaddr* ifa = std::exchange(dp->ifa, nullptr);
    mutex_exit(&nd6_dad_lock);
    callout_halt(&dp->timer, mutex_owned(softnet_lock) ? softnet_lock : nullptr);
    callout_destroy(&dp->timer);
    kmem_intr_free(dp, sizeof *dp);
    // Last, because this may free the address; it drops the reference that nd6_dad_start() took.
    ifafree(ifa);
}

// One step of the check: send the next probe, or, an interval after the last one, declare the
// address unique. With a count of 3, no delay and a 1 s interval, probes leave at 0, 1 and 2 s and
// the address is usable at 3 s.
static void nd6_dad_timer(void* argument)
{
    auto* dp = static_cast<dadq_entry*>(argument);
    mutex_guard net(softnet_lock);
    mutex_enter(&nd6_dad_lock);
    ifaddr* ifa = dp->ifa;
    // Either the record was taken down while this run waited for the locks, or the timer has been
    // set again meanwhile and the later run will do the work.
    if (!ifa || callout_pending(&dp->timer)) {
        mutex_exit(&nd6_dad_lock);
        return;
    }
    in6_ifaddr* ia = ifatoia6(ifa);
    char text[INET6_ADDRSTRLEN];
    // Checking rests while the address is detached: no probe is sent and the timer is not set
    // again.
    if (ia->ia6_flags & IN6_IFF_DETACHED) {
        mutex_exit(&nd6_dad_lock);
        return;
    }
    if (ia->ia6_flags & IN6_IFF_DUPLICATED) {
        log(LOG_ERR, "nd6_dad_timer: called with duplicate address %s(%s)\n", ifa_text(ifa, text),
            ifa->ifa_ifp->if_xname);
        mutex_exit(&nd6_dad_lock);
        return;
    }
    if (!(ia->ia6_flags & IN6_IFF_TENTATIVE)) {
        log(LOG_ERR, "nd6_dad_timer: called with non-tentative address %s(%s)\n", ifa_text(ifa, text),
            ifa->ifa_ifp->if_xname);
        mutex_exit(&nd6_dad_lock);
        return;
    }
    // The interface never got ready to send. The check ends without a verdict: the address stays
    // tentative and is not marked duplicated.
    if (dp->attempts >= DAD_MAX_ATTEMPTS) {
        debug(LOG_INFO, "%s: %s: could not run DAD, driver problem?\n", ifa->ifa_ifp->if_xname,
              ifa_text(ifa, text));
        dad_destroy(dp);
        return;
    }
    // `sent` advances only when a probe could go out, so intervals spent waiting for the interface
    // do not count as probes.
    if (dp->sent < dp->count) {
        nd6_dad_ns_output(dp);
        callout_reset(&dp->timer, int(retrans_ticks(ifa->ifa_ifp)), nd6_dad_timer, dp);
        mutex_exit(&nd6_dad_lock);
        return;
    }
    // No conflict was reported in the whole interval after the last probe. Cleared before the
    // routing message, so that listeners see the address as usable.
    ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
    rt_addrmsg(RTM_NEWADDR, ifa);
    debug(LOG_DEBUG, "%s: %s: DAD complete for %s - no duplicates found\n", ifa->ifa_ifp->if_xname,
          ifa->ifa_ifp->if_xname, ifa_text(ifa, text));
    dad_destroy(dp);
}

// Starts the check of a tentative address. A delay of 0 sends the first probe at once; otherwise
// the timer sends it after `delay` ticks.
void nd6_dad_start(ifaddr* ifa, int delay)
{
    in6_ifaddr* ia = ifatoia6(ifa);
    char text[INET6_ADDRSTRLEN];
    ifnet* ifp = ifa->ifa_ifp;
    if (!(ia->ia6_flags & IN6_IFF_TENTATIVE)) {
        debug(LOG_DEBUG, "nd6_dad_start: called with non-tentative address %s(%s)\n", ifa_text(ifa, text),
              ifp->if_xname);
        return;
    }
    // Anycast addresses are meant to be held by several nodes, and a count of 0 turns checking
    // off; either way the address is usable immediately.
    if (ia->ia6_flags & IN6_IFF_ANYCAST || ip6_dad_count <= 0) {
        ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
        rt_addrmsg(RTM_NEWADDR, ifa);
        return;
    }
    // No record is made and the address stays tentative, so the check has to be started again once
    // the interface is up.
    if (!(ifp->if_flags & IFF_UP))
        return;
    auto* dp = static_cast<dadq_entry*>(kmem_intr_zalloc(sizeof(dadq_entry), KM_NOSLEEP));
    mutex_guard held(nd6_dad_lock);
    // Tested before the allocation result: if a check is already running, a failed allocation does
    // not matter and is not reported.
    if (find_by_ifa(ifa)) {
        if (dp)
            kmem_intr_free(dp, sizeof *dp);
        return;
    }
    if (!dp) {
        log(LOG_ERR, "nd6_dad_start: memory allocation failed for %s(%s)\n", ifa_text(ifa, text),
            ifp->if_xname);
        return;
    }
    callout_init(&dp->timer, CALLOUT_MPSAFE);
    // The record outlives this call, so it holds its own reference to the address.
    ifaref(ifa);
    dp->ifa = ifa;
    dp->count = ip6_dad_count;
    // Queued before the first probe is sent, so that an answer or a looped copy arriving during
    // the send finds the record.
    dadq.push_back(dp);
    debug(LOG_DEBUG, "%s: %s: starting DAD for %s\n", "nd6_dad_start", ifp->if_xname, ifa_text(ifa, text));
    if (delay == 0) {
        nd6_dad_ns_output(dp);
        callout_reset(&dp->timer, int(retrans_ticks(ifp)), nd6_dad_timer, dp);
    } else
        callout_reset(&dp->timer, delay, nd6_dad_timer, dp);
}

void nd6_dad_stop(ifaddr* ifa)
{
    mutex_enter(&nd6_dad_lock);
    // dad_destroy() releases the lock itself, so only the other branch does it here. Without a
    // record there is nothing to stop.
    if (dadq_entry* dp = find_by_ifa(ifa))
        dad_destroy(dp);
    else
        mutex_exit(&nd6_dad_lock);
}

// Whether the nonce is one this host sent for the same address: its own probe, looped back. With
// nd6_dad_lock held.
static bool sent_by_us(dadq_entry* dp, const nd_opt_nonce* nonce)
{
    // Only filled slots are compared: after one probe just slot 0, after five probes all three,
    // holding the nonces of probes 2, 3 and 4.
    const int kept = min(dp->sent, DAD_NONCES);
    for (int i = 0; i < kept; i++)
        if (memcmp(dp->nonces[i], nonce->nd_opt_nonce, ND_OPT_NONCE_LEN) == 0)
            return true;
    return false;
}

// Length 1 is one 8-byte unit, which holds exactly the 6-byte nonce that this host sends. An
// option of any other length is treated as if there were none.
static bool usable_nonce(const nd_opt_nonce* nonce) { return nonce && nonce->nd_opt_nonce_len == 1; }

// Finds the record for the address: with a usable nonce by equal address, noting looped-back probes.
static dadq_entry* nd6_dad_find(ifaddr* ifa, const nd_opt_nonce* nonce, bool by_address, bool* looped)
{
    *looped = false;
    // Without a nonce to compare, a looped probe cannot be recognised, so the record is looked up
    // by identity and `looped` stays false.
    if (!usable_nonce(nonce))
        return find_by_ifa(ifa);
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    for (dadq_entry* dp : dadq) {
        const bool matches =
            by_address ? IN6_ARE_ADDR_EQUAL(
                             reinterpret_cast<const sockaddr_in6*>(dp->ifa->ifa_addr)->sin6_addr, address)
                       : dp->ifa == ifa;
        if (!matches)
            continue;
        // A foreign nonce ends the search with this record. After a match with our own the search
        // goes on, so a null result together with `looped` means that only our own probes were
        // seen.
        if (!sent_by_us(dp, nonce))
            return dp;
        *looped = true;
        char text[INET6_ADDRSTRLEN];
        debug(LOG_DEBUG, "%s: detected a looped back NS message for %s\n", dp->ifa->ifa_ifp->if_xname,
              ifa_text(dp->ifa, text));
        dp->looped++;
    }
    return nullptr;
}

// Takes nd6_dad_lock itself, so it must not be called with that lock held. Only the flag is
// wanted; the record found is not used after the lock is gone.
static bool nd6_dad_looped(ifaddr* ifa, const nd_opt_nonce* nonce)
{
    mutex_guard held(nd6_dad_lock);
    bool looped;
    (void)nd6_dad_find(ifa, nonce, true, &looped);
    return looped;
}

// Another node has or wants the address: it goes from tentative to duplicated and its check ends.
// The caller must hold a reference to `ifa`, since dad_destroy() drops the record's.
void nd6_dad_input(ifaddr* ifa, const nd_opt_nonce* nonce, const sockaddr_dl* from)
{
    mutex_enter(&nd6_dad_lock);
    bool looped;
    dadq_entry* dp = nd6_dad_find(ifa, nonce, false, &looped);
    // Our own probe came back, which proves nothing about other nodes; the check goes on
    // unchanged.
    if (looped) {
        mutex_exit(&nd6_dad_lock);
        return;
    }
    in6_ifaddr* ia = ifatoia6(ifa);
    ifnet* ifp = ifa->ifa_ifp;
    ia->ia6_flags &= ~IN6_IFF_TENTATIVE;
    ia->ia6_flags |= IN6_IFF_DUPLICATED;
    char text[INET6_ADDRSTRLEN], link[LLA_TEXT_SIZE] = "";
    if (from)
        lla_snprintf(link, sizeof link, CLLADDR(from), from->sdl_alen);
    log(LOG_ERR, "%s: DAD duplicate address %s from %s\n", ifp->if_xname, ifa_text(ifa, text), link);
    rt_addrmsg_src(RTM_NEWADDR, ifa, reinterpret_cast<const sockaddr*>(from));

    const in6_addr& address = ia6_addr(ia);
    // A link-local address is normally formed from the hardware address. If such an address is
    // duplicated, the hardware address probably is too, and no other IPv6 address on this
    // interface would work reliably.
    if (IN6_IS_ADDR_LINKLOCAL(address) && (ifp->if_type == IFT_ETHER || ifp->if_type == IFT_ATM ||
                                           ifp->if_type == IFT_IEEE80211 || ifp->if_type == IFT_IEEE1394)) {
        // Starts as a copy, so that prefix and zone agree and the comparison turns on the
        // interface identifier alone.
        in6_addr derived = address;
        if (in6_get_hw_ifid(ifp, derived) == 0 && IN6_ARE_ADDR_EQUAL(derived, address)) {
            if (nd6_interface_info* info = nd6_ifinfo(ifp))
                info->flags |= ND6_IFF_IFDISABLED;
            log(LOG_ERR, "%s: possible hardware address duplication detected, disable IPv6\n", ifp->if_xname);
        }
    }
    // May be null, for instance when no check had been started for the address; it is marked
    // duplicated all the same. This comes last because dad_destroy() gives up the lock.
    if (dp)
        dad_destroy(dp);
    else
        mutex_exit(&nd6_dad_lock);
}
