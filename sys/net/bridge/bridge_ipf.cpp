// Filtering bridged IP: the bridge's packet-filter hook hands IPv4 and IPv6 frames, checked as the two
// protocols' inputs check them, to the protocols' own filter heads.
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

// Takes the link header off a bridged frame, checks the IP header behind it, runs the protocol's
// filter hooks and puts the link header back. bridge_ipf drives this and calls one of the two
// check functions, which share aligned_header to get a readable header. The mbuf pointer travels
// by reference because pulling up, filtering and prepending can each replace or free the packet.
// After a failure *mp is null, and the caller no longer owns a packet.
constexpr uint8_t LLC_SNAP_LSAP = 0xaa, LLC_UI = 0x03;
constexpr size_t LLC_SNAP_LEN = 8;
constexpr size_t IP_HEADER_MIN = 20, IP6_HEADER_LEN = 40;
constexpr int BRIDGE_IPF_DROP = -1;
// The largest link header, rounded up to a word, is left in front of a header copied up for alignment.
constexpr int MAX_LINKHDR_ROOM = 16;

static bool aligned_header(mbuf** mp, size_t length)
{
    mbuf* m = *mp;
    // Behind a 14-byte Ethernet header that starts on a word boundary, the IP header lies 2 bytes
    // off one. Copying it up aligns it for word access, and the 16 bytes of room can take the
    // Ethernet header back.
    if ((reinterpret_cast<uintptr_t>(m->data) & 3) != 0)
        m = m_copyup(m, int(length), MAX_LINKHDR_ROOM);
    else if (m->len < int(length))
        m = m_pullup(m, int(length));
    *mp = m;
    return m != nullptr;
}

static int bridge_ip_checks(mbuf** mp, ifnet* ifp)
{
    if (!aligned_header(mp, IP_HEADER_MIN)) {
        ip_statinc(IP_STAT_TOOSMALL);
        return BRIDGE_IPF_DROP;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>((*mp)->data);
    if (bytes[0] >> 4 != 4) {
        ip_statinc(IP_STAT_BADVERS);
        return BRIDGE_IPF_DROP;
    }
    // The low four bits count 32-bit words: 0x45 means 20 bytes, and 0x46 means 24, of which 4 are
    // options.
    const int header_length = (bytes[0] & 0xf) << 2;
    if (header_length < int(IP_HEADER_MIN)) {
        ip_statinc(IP_STAT_BADHLEN);
        return BRIDGE_IPF_DROP;
    }
    if (header_length > (*mp)->len && !(*mp = m_pullup(*mp, header_length))) {
        ip_statinc(IP_STAT_BADHLEN);
        return BRIDGE_IPF_DROP;
    }
    mbuf* m = *mp;
    // Pulling up the options may have moved the header, so the earlier pointer cannot be used any
    // more.
    bytes = reinterpret_cast<const uint8_t*>(m->data);
    const uint32_t verdict =
        m->pkthdr.csum_flags & (uint32_t(ifp->if_csum_flags_rx & CSUMF_IPv4) | CSUMF_IPv4_BAD);
    // Both bits set means the interface checked the sum and found it bad. CSUMF_IPv4 alone means
    // it found it good, and the software sum below is skipped; any other result is summed here.
    if (verdict == (CSUMF_IPv4 | CSUMF_IPv4_BAD)) {
        ip_statinc(IP_STAT_BADSUM);
        return BRIDGE_IPF_DROP;
    }
    if (verdict != CSUMF_IPv4 && in_cksum(m, header_length) != 0) {
        ip_statinc(IP_STAT_BADSUM);
        return BRIDGE_IPF_DROP;
    }
    const int total = bytes[2] << 8 | bytes[3];
    if (total < header_length) {
        ip_statinc(IP_STAT_BADLEN);
        return BRIDGE_IPF_DROP;
    }
    // Only a packet shorter than its stated length fails. A longer one is normal, as Ethernet pads
    // short frames: a 28-byte datagram arrives in a 46-byte payload.
    if (m->pkthdr.len < total) {
        ip_statinc(IP_STAT_TOOSHORT);
        return BRIDGE_IPF_DROP;
    }
    return 0;
}

static int bridge_ip6_checks(mbuf** mp, ifnet* ifp)
{
    if (!aligned_header(mp, IP6_HEADER_LEN)) {
        ip6_statinc(ip6_stat::too_small);
        in6_ifstat_inc(ifp, ifs6::in_header_errors);
        return BRIDGE_IPF_DROP;
    }
    if (reinterpret_cast<const uint8_t*>((*mp)->data)[0] >> 4 != 6) {
        ip6_statinc(ip6_stat::bad_version);
        in6_ifstat_inc(ifp, ifs6::in_header_errors);
        return BRIDGE_IPF_DROP;
    }
    return 0;
}

int bridge_ipf(void*, mbuf** mp, ifnet* ifp, int direction)
{
    mbuf* m = *mp;
    auto drop = [&](int error) {
        m_freem(*mp);
        *mp = nullptr;
        return error;
    };
    if (m->len < int(ETHER_HDR_LEN) && !(*mp = m = m_pullup(m, ETHER_HDR_LEN)))
        return BRIDGE_IPF_DROP;
    ether_header eh;
    memcpy(&eh, m->data, sizeof eh);
    uint16_t type = uint16_t(eh.ether_type[0] << 8 | eh.ether_type[1]);
    uint8_t snap[LLC_SNAP_LEN];
    // Small values are an 802.3 length and not a type; the type then sits in the last two bytes of
    // the SNAP header.
    const bool is_snap = type < ETHERMTU;
    if (is_snap) {
        if (m->len < int(ETHER_HDR_LEN + LLC_SNAP_LEN))
            return drop(BRIDGE_IPF_DROP);
        memcpy(snap, m->data + ETHER_HDR_LEN, sizeof snap);
        if (snap[0] != LLC_SNAP_LSAP || snap[1] != snap[0] || snap[2] != LLC_UI)
            return drop(BRIDGE_IPF_DROP);
        type = uint16_t(snap[6] << 8 | snap[7]);
    }
    if (m->flags & MF_VLANTAG)
        return drop(BRIDGE_IPF_DROP);
    // Address resolution passes unfiltered, with its link header still in place.
    if (type == ETHERTYPE_ARP || type == ETHERTYPE_REVARP)
        return 0;
    if (type != ETHERTYPE_IP && type != ETHERTYPE_IPV6)
        return drop(BRIDGE_IPF_DROP);

    m_adj(m, int(ETHER_HDR_LEN + (is_snap ? LLC_SNAP_LEN : 0)));
    const bool inet = type == ETHERTYPE_IP;
    if (const int error = inet ? bridge_ip_checks(mp, ifp) : bridge_ip6_checks(mp, ifp))
        return drop(error);
    const int error = pfil_run_hooks(inet ? inet_pfil_hook : inet6_pfil_hook, mp, ifp, direction);
    // A hook may keep or free the packet, so a null *mp can come with a result of 0, and callers
    // have to look at both.
    if (*mp == nullptr)
        return error;
    if (error)
        return drop(error);

    // The headers go back innermost first, since each prepend adds in front; the saved copies
    // restore the frame's original type or length.
    if (is_snap) {
        if (!(*mp = mbuf_prepend_fast(*mp, LLC_SNAP_LEN, MB_DONTWAIT)))
            return BRIDGE_IPF_DROP;
        memcpy((*mp)->data, snap, sizeof snap);
    }
    if (!(*mp = mbuf_prepend_fast(*mp, ETHER_HDR_LEN, MB_DONTWAIT)))
        return BRIDGE_IPF_DROP;
    memcpy((*mp)->data, &eh, sizeof eh);
    return 0;
}
