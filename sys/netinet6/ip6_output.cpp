// IPv6 output: the extension headers of the packet options, the route and interface, the zone and source
// checks, multicast loopback, the path MTU, and sending whole or in fragments (RFC 8200, section 4.5).
#include "abi/errno.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/prc.h"
#include "net/route.h"
#include "netinet/tcp_var.h"
#include "netinet/udp_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Longest extension header, in bytes, that ip6_copyexthdr() leaves in a plain mbuf; a longer one
// gets a cluster.
constexpr int EXTHDR_CLUSTER_FROM = 224;

// The second octet of an extension header counts 8-octet units beyond the first, so 0 means 8
// bytes and 2 means (2 + 1) * 8 = 24. The header must have at least two readable bytes.
static int header_length(const void* header) { return (static_cast<const uint8_t*>(header)[1] + 1) * 8; }

// Sums the sizes of the sticky option headers of a PCB without building them; a PCB with no
// options gives 0. The routing header is counted here, although ip6_output() refuses options that
// carry one.
int ip6_optlen(const inpcb* inp)
{
    const ip6_pktopts* options = inp->in6p_outputopts;
    if (!options)
        return 0;
    int length = 0;
    for (const void* header :
         {static_cast<const void*>(options->ip6po_hbh), static_cast<const void*>(options->ip6po_dest1),
          static_cast<const void*>(options->ip6po_rthdr), static_cast<const void*>(options->ip6po_dest2)})
        if (header)
            length += header_length(header);
    return length;
}

// Copies one option header into a fresh mbuf without sleeping. `*mp` is written only on success,
// so on ENOBUFS the caller has nothing new to free.
static int ip6_copyexthdr(mbuf** mp, const void* header, int length)
{
    mbuf* m = m_get(MB_DONTWAIT, MBT_DATA);
    // A failed cluster allocation gives the mbuf back and joins the plain allocation failure
    // below.
    if (m && length > EXTHDR_CLUSTER_FROM && !m_clget(m, MB_DONTWAIT)) {
        m_free(m);
        m = nullptr;
    }
    if (!m)
        return ENOBUFS;
    m->len = length;
    memcpy(m->data, header, size_t(length));
    *mp = m;
    return 0;
}

// Moves the fixed header into a packet-header mbuf of its own, so that headers can follow it.
static int ip6_splithdr(mbuf** mp)
{
    mbuf* m = *mp;
    // The fixed header already ends its mbuf, so an extension header can be linked right behind
    // it.
    if (m->len <= int(sizeof(ip6_hdr)))
        return 0;
    mbuf* head = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!head) {
        // The chain is consumed on failure, and clearing `*mp` keeps the owner from freeing it a
        // second time.
        m_freem(m);
        *mp = nullptr;
        return ENOBUFS;
    }
    // The packet header moves to the new first mbuf, since the record must sit at the head of the
    // chain. The old mbuf then only skips the 40 bytes copied out of it; the payload does not
    // move.
    m_move_pkthdr(head, m);
    m_align(head, sizeof(ip6_hdr));
    head->len = sizeof(ip6_hdr);
    memcpy(head->data, m->data, sizeof(ip6_hdr));
    m->data += sizeof(ip6_hdr);
    m->len -= int(sizeof(ip6_hdr));
    head->next = m;
    *mp = head;
    return 0;
}

// The last step for whole packets, TSO segments and fragments alike. It consumes `m` on each path:
// it frees the packet itself on a reject route or a disabled interface, and otherwise hands it to
// the driver's output routine.
int ip6_if_output(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst, const rtentry* rt)
{
    if (rt) {
        if (const int error = rt_check_reject_route(rt, ifp); error != 0) {
            ip6_statinc(ip6_stat::route_reject);
            m_freem(m);
            return error;
        }
    }
    const nd6_interface_info* info = nd6_ifinfo(ifp);
    if (!info || info->flags & ND6_IFF_IFDISABLED) {
        m_freem(m);
        return ENETDOWN;
    }
    // Over loopback the interface passed along is `origifp`, the one owning the address, so that
    // the packet is not tied to the loopback interface, which has other scope zones.
    ifnet* as = ifp->if_flags & IFF_LOOPBACK ? origifp : ifp;
    return ifp->if_output(as, m, reinterpret_cast<const sockaddr*>(dst), rt);
}

// Delivers a copy of an outgoing multicast packet to this host. The caller keeps `m`, and running
// out of memory just loses the copy, since the real transmission must not depend on it.
void ip6_mloopback(ifnet* ifp, mbuf* m, const sockaddr_in6* dst)
{
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return;
    // The zone bits are cleared in the copy's header below, and a copied packet may share its
    // storage with the original. The header therefore has to be contiguous and private first, or
    // the write would also change the packet still being sent.
    if (copy->flags & MF_EXT || copy->len < int(sizeof(ip6_hdr))) {
        copy = m_copyup(copy, sizeof(ip6_hdr), 0);
        if (!copy)
            return;
    } else if (mbuf_is_readonly(copy) && m_makewritable(&copy, 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0) {
        m_freem(copy);
        return;
    }
    auto* header = copy->data_as<ip6_hdr>();
    in6_clearscope(header->ip6_src);
    in6_clearscope(header->ip6_dst);
    (void)looutput(ifp, copy, reinterpret_cast<const sockaddr*>(dst), nullptr);
}

// The MTU toward the destination, from the route when there is one; *always is set when every packet must
// be fragmented.
static unsigned path_mtu(rtentry* rt, const ifnet* ifp, bool* always)
{
    *always = false;
    if (!rt)
        return ifp->if_mtu;
    uint64_t mtu = rt->rt_rmx.rmx_mtu;
    // Zero means that the route has no MTU recorded, so the link's value applies.
    if (mtu == 0)
        return ifp->if_mtu;
    // A link must carry 1280 bytes, so a smaller recorded value does not shrink packets further;
    // it asks for a fragment header on each one. With a route MTU of 1000 the result is 1280 with
    // `*always` set.
    if (mtu < IPV6_MMTU) {
        *always = true;
        return IPV6_MMTU;
    }
    // The route cannot promise more than the link carries. The lower value is also stored in the
    // route, unless its MTU is locked.
    if (mtu > ifp->if_mtu) {
        mtu = ifp->if_mtu;
        if (!(rt->rt_rmx.rmx_locks & RTV_MTU))
            rt->rt_rmx.rmx_mtu = mtu;
    }
    return unsigned(mtu);
}

// Cuts a large TCP packet into segments in software and sends them one by one, for interfaces
// without TSO for IPv6. After the first error the remaining segments are freed rather than sent,
// and that error is returned.
int ip6_tso_output(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst, rtentry* rt)
{
    mbuf* segments = tcp6_segment(m, 0);
    if (!segments)
        return ENOMEM;
    int error = 0;
    while (mbuf* segment = segments) {
        // Each segment is unlinked before it is sent, because the output path takes ownership and
        // the list could not be followed through it afterwards.
        segments = std::exchange(segment->nextpkt, nullptr);
        if (error != 0) {
            m_freem(segment);
            continue;
        }
        error = ip6_if_output(ifp, origifp, segment, dst, rt);
    }
    return error;
}

// Sends a packet that needs no fragmentation, consuming it. Checksums and segmentation that the
// interface cannot do in hardware are done here first.
static int send_whole(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst, rtentry* rt)
{
    const uint32_t deferred = m->pkthdr.csum_flags & (CSUMF_TCPv6 | CSUMF_UDPv6);
    // Software steps in only for a checksum that was deferred and that the interface does not
    // offer. Over loopback even that is skipped, unless the protocol's loopback checksum setting
    // asks for it; the flag is cleared either way.
    if (deferred & ~ifp->if_csum_flags_tx) {
        const bool loopback_skips = ifp->if_flags & IFF_LOOPBACK &&
                                    !(deferred & CSUMF_TCPv6 ? tcp_do_loopback_cksum : udp_do_loopback_cksum);
        if (!loopback_skips)
            in6_undefer_cksum_tcpudp(m);
        m->pkthdr.csum_flags &= ~deferred;
    }
    if (m->pkthdr.csum_flags & CSUMF_TSOv6 && !(ifp->if_csum_flags_tx & CSUMF_TSOv6))
        return ip6_tso_output(ifp, origifp, m, dst, rt);
    return ip6_if_output(ifp, origifp, m, dst, rt);
}

// Appends to a fragment's fixed header the rest of the unfragmentable part and the fragment header: in the
// header's mbuf when they fit, else in mbufs of their own, since hop-by-hop and destination headers may run
// to kilobytes. False when memory runs out.
static bool append_headers(mbuf* f, mbuf* m, int unfragmentable, const ip6_frag& frag)
{
    const int rest = unfragmentable - int(sizeof(ip6_hdr));
    // `f` holds just the fixed header at this point. For a packet without hop-by-hop or dest1
    // headers `rest` is 0, and only the 8-byte fragment header is added.
    if (rest + int(sizeof frag) <= mbuf_trailingspace(f)) {
        m_copydata(m, sizeof(ip6_hdr), rest, f->data + f->len);
        memcpy(f->data + f->len + rest, &frag, sizeof frag);
        f->len += rest + int(sizeof frag);
        return true;
    }
    if (rest > 0) {
        mbuf* headers = m_copym(m, sizeof(ip6_hdr), rest, MB_DONTWAIT);
        if (!headers)
            return false;
        m_cat(f, headers);
    }
    // m_cat() may have lengthened the chain, so the room for the fragment header is looked for at
    // its new end. That header has to follow the unfragmentable part directly.
    mbuf* last = m_last(f);
    if (mbuf_trailingspace(last) < int(sizeof frag)) {
        mbuf* room = m_get(MB_DONTWAIT, MBT_DATA);
        if (!room)
            return false;
        last->next = room;
        last = room;
    }
    memcpy(last->data + last->len, &frag, sizeof frag);
    last->len += int(sizeof frag);
    return true;
}

// Splits `m` into fragments and sends them, consuming `m` in all cases. The whole list is built
// before anything is sent, so running out of memory midway puts no partial datagram on the wire.
// `last_nxt_offset` locates the next-header byte of the last unfragmentable header.
static int fragment_and_send(ifnet* ifp, ifnet* origifp, mbuf* m, const sockaddr_in6* dst, rtentry* rt,
                             unsigned mtu, int unfragmentable, int last_nxt_offset)
{
    const auto* header = m->data_as<ip6_hdr>();
    if (mtu < IPV6_MMTU || header->ip6_plen == 0) {
        ip6_statinc(ip6_stat::cant_fragment);
        in6_ifstat_inc(ifp, ifs6::out_frag_fail);
        m_freem(m);
        return EMSGSIZE;
    }
    const uint32_t ident = cprng_fast32();
    mtu = min(mtu, unsigned(IPV6_MAXPACKET));
    // Every fragment but the last must carry a multiple of 8 bytes. With an MTU of 1500 and only
    // the fixed header, 1500 - 40 - 8 = 1452 is rounded down to 1448. If the headers exceed the
    // MTU, the unsigned difference wraps and becomes negative as an int, which the next test
    // catches.
    const int fragment_size = int((mtu - unsigned(unfragmentable) - sizeof(ip6_frag)) & ~7u);
    if (fragment_size < 8) {
        ip6_statinc(ip6_stat::cant_fragment);
        in6_ifstat_inc(ifp, ifs6::out_frag_fail);
        m_freem(m);
        return EMSGSIZE;
    }
    // The original protocol number moves into the fragment headers, and its old place now
    // announces a fragment header. This is done in `m` before the loop, so that each copy of the
    // unfragmentable part already has the new value.
    uint8_t next_header;
    m_copydata(m, last_nxt_offset, 1, &next_header);
    const uint8_t fragment_nxt = IPPROTO_FRAGMENT;
    m_copyback(m, last_nxt_offset, 1, &fragment_nxt);

    // The transport checksum covers the whole payload, so it must be finished before the split; no
    // interface could compute it from single fragments.
    const uint32_t deferred = m->pkthdr.csum_flags & (CSUMF_TCPv6 | CSUMF_UDPv6);
    if (deferred) {
        if (!(ifp->if_flags & IFF_LOOPBACK) ||
            (deferred & CSUMF_TCPv6 ? tcp_do_loopback_cksum : udp_do_loopback_cksum))
            in6_undefer_cksum_tcpudp(m);
        m->pkthdr.csum_flags &= ~deferred;
    }

    // Owns the original from here on and frees it on return, as the fragments get their contents
    // through m_copydata() and m_copym().
    mbuf_chain whole(m);
    mbuf* fragments = nullptr;
    mbuf** tail = &fragments;
    int error = 0;
    const int total = m->pkthdr.len;
    // For 3000 bytes behind a 40-byte header and an MTU of 1280, the pieces are 1232, 1232 and 536
    // bytes. A packet that fits but must be fragmented anyway passes once, with offset 0 and no
    // more-fragments flag.
    for (int at = unfragmentable; at < total; at += fragment_size) {
        const int length = min(fragment_size, total - at);
        const bool more = at + length < total;
        mbuf* f = m_gethdr(MB_DONTWAIT, MBT_HEADER);
        if (!f) {
            error = ENOBUFS;
            ip6_statinc(ip6_stat::out_dropped);
            break;
        }
        *tail = f;
        // The fragment is on the list before its headers and data are attached, so a failure
        // further down leaves it to the cleanup loop.
        tail = &f->nextpkt;
        f->flags |= m->flags & MF_COPYFLAGS & ~MF_PKTHDR;
        f->pkthdr.rcvif = 0;
        // Leaves room in front of the IPv6 header for the link-layer header.
        f->data += max_linkhdr;
        f->len = sizeof(ip6_hdr);
        m_copydata(m, 0, sizeof(ip6_hdr), f->data);
        auto* fh = f->data_as<ip6_hdr>();
        // The payload length excludes the fixed header but includes the other unfragmentable
        // headers and the fragment header: 1232 + 40 + 8 - 40 = 1240 for a full fragment of the
        // example above.
        fh->ip6_plen =
            htons(uint16_t(length + unfragmentable + int(sizeof(ip6_frag)) - int(sizeof(ip6_hdr))));
        ip6_frag frag{};
        frag.ip6f_nxt = next_header;
        // The offset is a multiple of 8, so its low three bits are free for the flag. It is
        // counted from the start of the fragmentable part, not of the packet: the second piece
        // above has 1232.
        frag.ip6f_offlg = htons(uint16_t((at - unfragmentable) | (more ? IP6F_MORE_FRAG : 0)));
        frag.ip6f_ident = ident;
        mbuf* data =
            append_headers(f, m, unfragmentable, frag) ? m_copym(m, at, length, MB_DONTWAIT) : nullptr;
        if (!data) {
            error = ENOBUFS;
            ip6_statinc(ip6_stat::out_dropped);
            break;
        }
        // Before the data joins: m_cat() may copy some of it into the header's mbufs.
        f->pkthdr.len = unfragmentable + int(sizeof frag) + length;
        m_cat(f, data);
        ip6_statinc(ip6_stat::out_fragments);
        in6_ifstat_inc(ifp, ifs6::out_frag_created);
    }
    if (error == 0)
        in6_ifstat_inc(ifp, ifs6::out_frag_ok);
    // Sends the list, or frees it if building failed. A send error also turns the rest of the loop
    // into freeing, since the receiver could not reassemble the datagram.
    while (fragments) {
        mbuf* f = fragments;
        fragments = f->nextpkt;
        f->nextpkt = nullptr;
        if (error == 0)
            error = send_whole(ifp, origifp, f, dst, rt);
        else
            m_freem(f);
    }
    if (error == 0)
        ip6_statinc(ip6_stat::fragmented);
    return error;
}

// The extension headers that the options add, copied.
struct exthdrs {
    mbuf* hbh = nullptr;
    mbuf* dest1 = nullptr;
    mbuf* dest2 = nullptr;

    // Frees the copies that were not linked into the packet. ip6_output() sets a member to null
    // when it hands the mbuf over, so an early return neither leaks nor frees twice.
    ~exthdrs()
    {
        m_freem(hbh);
        m_freem(dest1);
        m_freem(dest2);
    }
    int length() const { return (hbh ? hbh->len : 0) + (dest1 ? dest1->len : 0) + (dest2 ? dest2->len : 0); }
};

// Links an extension header after `*last` (the header whose next-header byte is at `*last_nxt`).
static void insert_after(mbuf* m, mbuf** last, mbuf* ext, uint8_t protocol, uint8_t** last_nxt)
{
    // The new header inherits the protocol its predecessor announced, and the predecessor now
    // announces the new header. The first octet of an extension header is its next-header field,
    // so `*last_nxt` moves there.
    ext->data[0] = char(**last_nxt);
    **last_nxt = protocol;
    ext->next = (*last)->next;
    (*last)->next = ext;
    m->pkthdr.len += ext->len;
    *last = ext;
    *last_nxt = reinterpret_cast<uint8_t*>(ext->data);
}

// Takes ownership of `m0` and holds it in `packet`, so the early returns free it; release() hands
// it on to the code that consumes it. Address checks run while the zones are still embedded in the
// addresses, and size decisions come after the packet filter, which may change the packet.
int ip6_output(mbuf* m0, ip6_pktopts* options, route* ro, int flags, ip6_multicast_options* im6o, inpcb* inp,
               ifnet** ifpp)
{
    (void)inp;
    mbuf_chain packet(m0);
    exthdrs ext;
    if (options) {
        if (options->ip6po_rthdr) {
            ip6_statinc(ip6_stat::out_dropped);
            return EINVAL;
        }
        if ((options->ip6po_hbh &&
             ip6_copyexthdr(&ext.hbh, options->ip6po_hbh, header_length(options->ip6po_hbh)) != 0) ||
            (options->ip6po_dest1 &&
             ip6_copyexthdr(&ext.dest1, options->ip6po_dest1, header_length(options->ip6po_dest1)) != 0) ||
            (options->ip6po_dest2 &&
             ip6_copyexthdr(&ext.dest2, options->ip6po_dest2, header_length(options->ip6po_dest2)) != 0))
            return ENOBUFS;
    }
    const int optlen = ext.length();
    // The headers are linked behind the first mbuf, so that mbuf may contain nothing but the fixed
    // header.
    if (optlen) {
        if (ip6_splithdr(packet.out()) != 0) {
            ip6_statinc(ip6_stat::out_dropped);
            return ENOBUFS;
        }
    }
    mbuf* m = packet;
    auto* header = m->data_as<ip6_hdr>();
    const uint32_t plen = uint32_t(m->pkthdr.len) + uint32_t(optlen) - sizeof(ip6_hdr);
    if (plen > IPV6_MAXPACKET) {
        // A jumbo payload could only be sent whole, and no link here carries one.
        ip6_statinc(ip6_stat::cant_fragment);
        return EMSGSIZE;
    }
    header->ip6_plen = htons(uint16_t(plen));

    // The final order: fixed header, hop-by-hop, dest1, [fragment], dest2, payload.
    mbuf* last = m;
    uint8_t* last_nxt = &header->ip6_nxt;
    int unfragmentable = sizeof(ip6_hdr);
    // Goes in first and takes over the payload's protocol number. Restarting at the fixed header
    // then puts the others in front of it, and it stays out of `unfragmentable`.
    if (ext.dest2)
        insert_after(m, &last, std::exchange(ext.dest2, nullptr), IPPROTO_DSTOPTS, &last_nxt);
    // dest2 stays after the unfragmentable part, so the others go in front of it.
    last = m;
    last_nxt = &header->ip6_nxt;
    int last_nxt_offset = offsetof(ip6_hdr, ip6_nxt);
    if (ext.hbh) {
        const int length = ext.hbh->len;
        insert_after(m, &last, std::exchange(ext.hbh, nullptr), IPPROTO_HOPOPTS, &last_nxt);
        // The next-header byte is the first of this header, so its offset is the length before it
        // is added. With 8 bytes of hop-by-hop and 16 of dest1, the offset ends at 48 and
        // `unfragmentable` at 64.
        last_nxt_offset = unfragmentable;
        unfragmentable += length;
    }
    if (ext.dest1) {
        const int length = ext.dest1->len;
        insert_after(m, &last, std::exchange(ext.dest1, nullptr), IPPROTO_DSTOPTS, &last_nxt);
        last_nxt_offset = unfragmentable;
        unfragmentable += length;
    }
    // The upper half holds the offset of the transport header, which the inserted options have
    // moved; the lower half is kept.
    m->pkthdr.csum_data = (m->pkthdr.csum_data & 0xffff) | uint32_t(sizeof(ip6_hdr) + optlen) << 16;

    const in6_addr final_destination = header->ip6_dst;
    if ((IN6_IS_ADDR_UNSPECIFIED(header->ip6_src) && !(flags & IPV6_UNSPECSRC)) ||
        IN6_IS_ADDR_MULTICAST(header->ip6_src)) {
        ip6_statinc(ip6_stat::bad_scope);
        return EOPNOTSUPP;
    }
    ip6_statinc(ip6_stat::local_out);

    route scratch{};
    const bool own_cache = ro == nullptr;
    if (own_cache)
        ro = &scratch;
    // Drops the route reference before freeing the cache, which is done only for the local
    // `scratch`. The members are updated once a route has been selected.
    struct cleanup {
        route* ro;
        bool own;
        rtentry* rt = nullptr;
        ~cleanup()
        {
            if (rt)
                rtcache_unref(rt, ro);
            if (own)
                rtcache_free(ro);
        }
    } done{ro, own_cache};

    if (options && options->ip6po_tclass >= 0) {
        // The upper six bits of the traffic class (DSCP) and the lower two (ECN) are treated
        // apart: each is filled from the option only if the header still has zero there.
        uint32_t flow = ntohl(header->ip6_flow);
        const uint32_t tclass = uint32_t(options->ip6po_tclass) << 20;
        if (!(flow & 0x0fc00000))
            flow |= tclass & 0x0fc00000;
        if (!(flow & 0x00300000))
            flow |= tclass & 0x00300000;
        header->ip6_flow = htonl(flow);
    }
    const bool multicast = IN6_IS_ADDR_MULTICAST(header->ip6_dst);
    if (options && options->ip6po_hlim != -1)
        header->ip6_hlim = uint8_t(options->ip6po_hlim);
    else if (multicast)
        header->ip6_hlim = im6o ? im6o->im6o_multicast_hlim : uint8_t(ip6_defmcasthlim);

    sockaddr_in6 dst{};
    dst.sin6_len = sizeof dst;
    dst.sin6_family = AF_INET6;
    dst.sin6_addr = header->ip6_dst;

    psref ifp_ref;
    ifnet* ifp = nullptr;
    if (multicast) {
        // An interface named in the packet info wins over the one set for multicast on the socket.
        // Without either, or if the index finds no interface, the route decides below.
        const unsigned index = options && options->ip6po_pktinfo && options->ip6po_pktinfo->ipi6_ifindex
                                   ? options->ip6po_pktinfo->ipi6_ifindex
                               : im6o ? im6o->im6o_multicast_if_index
                                      : 0;
        if (index)
            ifp = if_get_byindex(index, &ifp_ref);
    }
    // Holds the address of `ifp`, since the interface may be chosen only after this object exists.
    struct interface_release {
        ifnet** ifp;
        psref* ref;
        ~interface_release()
        {
            if (*ifp)
                if_put(*ifp, ref);
        }
    } release_ifp{&ifp, &ifp_ref};

    // Taking the interface from the route yields `rt` as well. A multicast interface chosen
    // explicitly leaves `rt` null, and the code below then uses the link MTU and the destination
    // itself as next hop.
    if (!ifp) {
        rtentry* rt = nullptr;
        route* used = ro;
        TRY(in6_selectroute(&dst, options, &used, &rt, true));
        done.rt = rt;
        if (used != ro)
            done.ro = used;
        ifp = rt->rt_ifp;
        if_acquire(ifp, &ifp_ref);
    } else if (rtcache_setdst(ro, reinterpret_cast<const sockaddr*>(&dst)) != 0) {
        ip6_statinc(ip6_stat::out_dropped);
        return ENOBUFS;
    }
    rtentry* rt = done.rt;

    if (!(flags & IPV6_FORWARDING))
        in6_ifstat_inc(ifp, ifs6::out_requests);
    ifnet* origifp = ifp;
    // The route's address may belong to another interface than the one sent on, as with loopback
    // routes. That interface is the one whose zones count.
    if (rt) {
        rt->rt_use++;
        if (rt->rt_ifa)
            origifp = rt->rt_ifa->ifa_ifp;
    }
    if (if_is_deactivated(origifp)) {
        ip6_statinc(ip6_stat::out_dropped);
        return 0;
    }

    // The zones of the addresses must be those of the interface the packet leaves by.
    for (const in6_addr* address : {&header->ip6_src, &header->ip6_dst}) {
        in6_addr copy = *address;
        in6_clearscope(copy);
        uint32_t zone;
        // Rebuilds the zone from the interface and compares it with the one embedded in the
        // address, so an address of another link is refused.
        if (in6_setscope(copy, origifp, &zone) != 0 || in6_getscope(*address) != in6_getscope(copy)) {
            ip6_statinc(ip6_stat::bad_scope);
            in6_ifstat_inc(origifp, ifs6::out_discards);
            return EHOSTUNREACH;
        }
    }

    if (!(ifp->if_flags & IFF_LOOPBACK) && !(flags & IPV6_FORWARDING) &&
        !IN6_IS_ADDR_UNSPECIFIED(header->ip6_src)) {
        int error = 0;
        // A missing, anycast or duplicated source address is an error for the caller. A tentative
        // or detached one drops the packet but returns 0, as if it had been lost, because that
        // state can pass.
        bool valid = true;
        {
            // The address entry is only guaranteed to exist inside this read section, so the
            // verdict is kept in plain variables and the logging waits until after it.
            pserialize_read_guard read;
            ifaddr* ifa = nullptr;
            sockaddr_in6 source = dst;
            source.sin6_addr = header->ip6_src;
            ifa = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&source));
            const in6_ifaddr* ia = ifa ? ifatoia6(ifa) : nullptr;
            if (!ia || ia->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED)) {
                valid = false;
                error = EADDRNOTAVAIL;
            } else if (ia->ia6_flags & IN6_IFF_TENTATIVE)
                valid = false;
            else if (ia->ia6_flags & IN6_IFF_DETACHED &&
                     !ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&dst)))
                valid = false;
        }
        if (!valid) {
            if (nd6_debug) {
                char text[INET6_ADDRSTRLEN];
                in6_print(text, sizeof text, header->ip6_src.s6_addr);
                log(LOG_ERR, "%s: refusing to send from invalid address %s (pid %d)\n", "ip6_output", text,
                    curlwp ? curproc()->pid : 0);
            }
            ip6_statinc(ip6_stat::out_dropped);
            in6_ifstat_inc(origifp, ifs6::out_discards);
            return error;
        }
    }

    const sockaddr_in6* next_hop = &dst;
    if (const sockaddr* gateway = rt && !multicast ? rt_gateway_of_family(rt, AF_INET6) : nullptr)
        next_hop = reinterpret_cast<const sockaddr_in6*>(gateway);

    if (!multicast)
        m->flags &= ~(MF_BCAST | MF_MCAST);
    else {
        m->flags = (m->flags & ~MF_BCAST) | MF_MCAST;
        in6_ifstat_inc(ifp, ifs6::out_multicast);
        if (!(ifp->if_flags & IFF_MULTICAST)) {
            ip6_statinc(ip6_stat::no_route);
            in6_ifstat_inc(ifp, ifs6::out_discards);
            return ENETUNREACH;
        }
        if (in6_multi_group(header->ip6_dst, ifp) && (!im6o || im6o->im6o_multicast_loop))
            ip6_mloopback(ifp, m, &dst);
        else if (ip6_mrouter && !(flags & IPV6_FORWARDING) && ip6_mforward(header, ifp, m) != 0)
            return 0;
        // Nothing leaves the host with a hop limit of 0 or for an interface-local group. On a
        // loopback interface sending would deliver a second copy to members that already got one.
        if (header->ip6_hlim == 0 || ifp->if_flags & IFF_LOOPBACK ||
            IN6_IS_ADDR_MC_INTFACELOCAL(header->ip6_dst))
            return 0;
    }
    if (ifpp)
        *ifpp = ifp;

    bool always_fragment;
    unsigned mtu = path_mtu(rt, ifp, &always_fragment);
    if (mtu > IPV6_MMTU) {
        // Multicast has no single path whose MTU could be learned, so it is held to 1280 unless
        // the option disables that. Unicast is held to it only on request.
        const int minmtu = options ? options->ip6po_minmtu : IP6PO_MINMTU_MCASTONLY;
        if (flags & IPV6_MINMTU || minmtu == IP6PO_MINMTU_ALL ||
            (multicast && minmtu != IP6PO_MINMTU_DISABLE))
            mtu = IPV6_MMTU;
    }

    // Embedded zones are meaningful only inside this host and must not reach the wire. `dst` keeps
    // its own copy with the zone for the next-hop lookup.
    in6_clearscope(header->ip6_src);
    in6_clearscope(header->ip6_dst);

    if (header->ip6_nxt == IPPROTO_HOPOPTS) {
        uint32_t jumbo = 0, alert = 0;
        int offset = sizeof(ip6_hdr);
        mbuf* hm = packet.release();
        if (ip6_hopopts_input(&jumbo, &alert, &hm, &offset) != 0)
            return EINVAL;
        *packet.out() = hm;
        m = hm;
        header = m->data_as<ip6_hdr>();
    }

    {
        // A hook may replace the packet or consume it, so it gets the bare pointer, and `m` and
        // `header` are read again afterwards. A null packet with error 0 was taken by the hook and
        // counts as success to the caller.
        mbuf* filtered = packet.release();
        if (const int error = pfil_run_hooks(inet6_pfil_hook, &filtered, ifp, PFIL_OUT);
            error != 0 || !filtered) {
            ip6_statinc(ip6_stat::pfil_drop_out);
            m_freem(filtered);
            return error;
        }
        *packet.out() = filtered;
        m = filtered;
        header = m->data_as<ip6_hdr>();
    }

    const bool dontfrag = options && options->ip6po_flags & IP6PO_DONTFRAG;
    const bool tso = m->pkthdr.csum_flags & CSUMF_TSOv6;
    const unsigned length = unsigned(m->pkthdr.len);
    if (dontfrag && always_fragment) {
        ip6_statinc(ip6_stat::cant_fragment);
        return EMSGSIZE;
    }
    // With fragmentation forbidden the limit is the link's MTU, not the path's: a packet larger
    // than the path MTU is still sent whole.
    if (dontfrag && !tso && length > ifp->if_mtu) {
        sockaddr_in6 final = dst;
        final.sin6_addr = final_destination;
        uint32_t reported = ifp->if_mtu;
        // The protocols take the event as they take one from a packet too big: the MTU rides in the
        // parameter record, which quotes no packet.
        ip6ctlparam parameter{};
        parameter.ip6c_cmdarg = &reported;
        pfctlinput2(PRC_MSGSIZE, reinterpret_cast<const sockaddr*>(&final), &parameter);
        ip6_statinc(ip6_stat::cant_fragment);
        return EMSGSIZE;
    }
    // A TSO packet may exceed the MTU here, because it is cut into segments later, by the
    // interface or by ip6_tso_output().
    if (dontfrag || (!always_fragment && length <= mtu) || (tso && !always_fragment))
        return send_whole(ifp, origifp, packet.release(), next_hop, rt);
    // Only reached when the route demands a fragment header on every packet, which cannot be
    // combined with segmentation.
    if (tso) {
        ip6_statinc(ip6_stat::cant_fragment);
        return EINVAL;
    }
    return fragment_and_send(ifp, origifp, packet.release(), next_hop, rt, mtu, unfragmentable,
                             last_nxt_offset);
}
