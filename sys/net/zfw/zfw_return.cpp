// Answers to blocked packets: a TCP reset built here, or an ICMP unreachable that the stack makes from the
// blocked datagram. Both carry the filter's tag, so that the filter passes them without inspection on the
// way out (the stack's error routine copies the tag from the datagram into its error).
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip_icmp.h"
#include "abi/tcp.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/icmp_var.h"
#include "netinet/ip_var.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

namespace {

constexpr uint8_t TOS_LOWDELAY = 0x10;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t IP6_VERSION_BYTE = 0x60;
constexpr uint8_t IP6_RESET_HOPS = 64;

struct reset_packet {
    struct ip ip;
    tcphdr tcp;
};
static_assert(sizeof(reset_packet) == 40);

struct reset6_packet {
    zfw_ip6_header ip6;
    tcphdr tcp;
};
static_assert(sizeof(reset6_packet) == 60);

// The reset's TCP header, turned round from the blocked segment's.
void fill_reset(tcphdr* reset, const tcphdr* blocked, uint32_t seq, uint32_t ack, unsigned payload)
{
    memcpy(&reset->th_sport, &blocked->th_dport, sizeof reset->th_sport);
    memcpy(&reset->th_dport, &blocked->th_sport, sizeof reset->th_dport);
    reset->th_seq = htonl(ack);
    reset->th_ack = htonl(seq + payload + (blocked->th_flags & TH_SYN ? 1 : 0));
    reset->th_offx2 = uint8_t(sizeof(tcphdr) / 4 << 4);
    reset->th_flags = TH_ACK | TH_RST;
}

// Sends a reset for the blocked segment; the segment stays the caller's.
void send_reset(zfw_cache* cache)
{
    uint32_t seq, ack, win;
    const unsigned payload = zfw_tcpsaw(cache, &seq, &ack, &win);
    const tcphdr* blocked = static_cast<const tcphdr*>(cache->l4);
    if (blocked->th_flags & TH_RST)
        return; // a reset is never answered
    const bool ip4 = cache->info & ZFW_CACHE_IP4;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return;
    mbuf_chain owned(m);
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = ip4 ? sizeof(reset_packet) : sizeof(reset6_packet);
    memset(m->data, 0, size_t(m->len));

    if (ip4) {
        reset_packet* reset = m->data_as<reset_packet>();
        // The pseudo-header first: the checksum covers the addresses and the TCP length in these places.
        reset->ip.ip_p = PROTO_TCP;
        memcpy(&reset->ip.ip_src, cache->dst, ZFW_IP4_ALEN);
        memcpy(&reset->ip.ip_dst, cache->src, ZFW_IP4_ALEN);
        reset->ip.ip_len = htons(sizeof(tcphdr));
        fill_reset(&reset->tcp, blocked, seq, ack, payload);
        reset->tcp.th_sum = in_cksum(m, sizeof(reset_packet));
        reset->ip.ip_vhl = ip_make_vhl(sizeof(struct ip));
        reset->ip.ip_tos = TOS_LOWDELAY;
        reset->ip.ip_len = htons(sizeof(reset_packet));
        reset->ip.ip_ttl = uint8_t(ip_defttl);
    } else {
        reset6_packet* reset = m->data_as<reset6_packet>();
        reset->ip6.vfc = IP6_VERSION_BYTE;
        reset->ip6.nxt = PROTO_TCP;
        reset->ip6.hlim = IP6_RESET_HOPS;
        reset->ip6.plen[1] = sizeof(tcphdr);
        memcpy(reset->ip6.src, cache->dst, ZFW_IP6_ALEN);
        memcpy(reset->ip6.dst, cache->src, ZFW_IP6_ALEN);
        fill_reset(&reset->tcp, blocked, seq, ack, payload);
        reset->tcp.th_sum = in6_cksum(m, PROTO_TCP, sizeof(zfw_ip6_header), sizeof(tcphdr));
        if (zfw_ip6_setscope(cache->nb, &reset->ip6))
            return;
    }
    if (zfw_mbuf_add_tag(m, ZFW_NTAG_PASS))
        return;
    if (ip4)
        (void)ip_output(owned.release(), nullptr, nullptr, IP_FORWARDING, nullptr, nullptr);
    else
        (void)ip6_output(owned.release(), nullptr, nullptr, IPV6_FORWARDING, nullptr, nullptr, nullptr);
}

} // namespace

int zfw_ip6_setscope(const nbuf* nb, zfw_ip6_header* header)
{
    in6_addr source, destination;
    memcpy(&source, header->src, sizeof source);
    memcpy(&destination, header->dst, sizeof destination);
    // An address that already carries a zone is not one the filter put there.
    if (in6_clearscope(source) || in6_clearscope(destination))
        return EINVAL;
    if (in6_setscope(source, nb->ifp, nullptr) || in6_setscope(destination, nb->ifp, nullptr))
        return EINVAL;
    memcpy(header->src, &source, sizeof source);
    memcpy(header->dst, &destination, sizeof destination);
    return 0;
}

// True when the blocked packet was taken (the ICMP error routines consume it). The packet's buffers may be
// replaced: the caller frees what the cache's buffer holds afterwards, not what it held before.
bool zfw_return_block(zfw_cache* cache, uint32_t flags)
{
    const uint32_t info = cache->info;
    if (!(info & (ZFW_CACHE_IP4 | ZFW_CACHE_IP6)) || !(info & ZFW_CACHE_LAYER4))
        return false;
    if ((info & ZFW_CACHE_TCP) && (flags & ZFW_RULE_RETRST)) {
        send_reset(cache);
        return false;
    }
    if (!(info & ZFW_CACHE_UDP) || !(flags & ZFW_RULE_RETICMP))
        return false;
    if (info & ZFW_CACHE_IP6) {
        // The scope goes into the packet's own header: a buffer shared with other holders is copied first.
        nbuf_reset(cache->nb);
        if (!nbuf_ensure_writable(cache->nb, sizeof(zfw_ip6_header)))
            return true; // the packet went with the failed copy
        zfw_recache(cache);
        if (!(cache->info & ZFW_CACHE_IP6))
            return false;
    }
    if (nbuf_add_tag(cache->nb, ZFW_NTAG_PASS))
        return false;
    if (info & ZFW_CACHE_IP4) {
        icmp_error(nbuf_head_mbuf(cache->nb), ICMP_UNREACH, ICMP_UNREACH_ADMIN_PROHIBIT, 0, 0);
        return true;
    }
    if (zfw_ip6_setscope(cache->nb, static_cast<zfw_ip6_header*>(cache->ip)))
        return false;
    icmp6_error(nbuf_head_mbuf(cache->nb), ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN, 0);
    return true;
}
