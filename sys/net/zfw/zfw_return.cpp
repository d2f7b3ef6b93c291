// Answers to blocked packets: a TCP reset built here, or an ICMP unreachable that the stack makes from the
// blocked datagram. Both carry the filter's tag, so that the filter passes them without inspection on the
// way out (the stack's error routine copies the tag from the datagram into its error).
#include "abi/ip.h"
#include "abi/ip_icmp.h"
#include "abi/tcp.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/icmp_var.h"
#include "netinet/ip_var.h"

namespace {

constexpr uint8_t TOS_LOWDELAY = 0x10;
constexpr uint8_t PROTO_TCP = 6;

struct reset_packet {
    struct ip ip;
    tcphdr tcp;
};
static_assert(sizeof(reset_packet) == 40);

// Sends a reset for the blocked segment; the segment stays the caller's.
void send_reset(zfw_cache* cache)
{
    uint32_t seq, ack, win;
    const unsigned payload = zfw_tcpsaw(cache, &seq, &ack, &win);
    const tcphdr* blocked = static_cast<const tcphdr*>(cache->l4);
    if (blocked->th_flags & TH_RST)
        return; // a reset is never answered
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_HEADER);
    if (!m)
        return;
    m->data += max_linkhdr;
    m->len = m->pkthdr.len = sizeof(reset_packet);
    reset_packet* reset = m->data_as<reset_packet>();
    memset(reset, 0, sizeof *reset);

    // The pseudo-header first: the checksum covers the addresses and the TCP length in these places.
    reset->ip.ip_p = PROTO_TCP;
    memcpy(&reset->ip.ip_src, cache->dst, ZFW_IP4_ALEN);
    memcpy(&reset->ip.ip_dst, cache->src, ZFW_IP4_ALEN);
    reset->ip.ip_len = htons(sizeof(tcphdr));
    memcpy(&reset->tcp.th_sport, &blocked->th_dport, sizeof reset->tcp.th_sport);
    memcpy(&reset->tcp.th_dport, &blocked->th_sport, sizeof reset->tcp.th_dport);
    reset->tcp.th_seq = htonl(ack);
    reset->tcp.th_ack = htonl(seq + payload + (blocked->th_flags & TH_SYN ? 1 : 0));
    reset->tcp.th_offx2 = uint8_t(sizeof(tcphdr) / 4 << 4);
    reset->tcp.th_flags = TH_ACK | TH_RST;
    reset->tcp.th_sum = in_cksum(m, sizeof(reset_packet));

    reset->ip.ip_vhl = ip_make_vhl(sizeof(struct ip));
    reset->ip.ip_tos = TOS_LOWDELAY;
    reset->ip.ip_len = htons(sizeof(reset_packet));
    reset->ip.ip_ttl = uint8_t(ip_defttl);
    if (zfw_mbuf_add_tag(m, ZFW_NTAG_PASS)) {
        m_freem(m);
        return;
    }
    (void)ip_output(m, nullptr, nullptr, IP_FORWARDING, nullptr, nullptr);
}

} // namespace

// True when the blocked packet was taken (the ICMP error routine consumes it).
bool zfw_return_block(zfw_cache* cache, uint32_t flags)
{
    const uint32_t info = cache->info;
    if (!(info & (ZFW_CACHE_IP4 | ZFW_CACHE_IP6)) || !(info & ZFW_CACHE_LAYER4))
        return false;
    // IPv6 answers need the IPv6 layer's output and error routines, which the filter does not reach yet.
    if (!(info & ZFW_CACHE_IP4))
        return false;
    if ((info & ZFW_CACHE_TCP) && (flags & ZFW_RULE_RETRST)) {
        send_reset(cache);
        return false;
    }
    if ((info & ZFW_CACHE_UDP) && (flags & ZFW_RULE_RETICMP)) {
        if (nbuf_add_tag(cache->nb, ZFW_NTAG_PASS))
            return false;
        icmp_error(nbuf_head_mbuf(cache->nb), ICMP_UNREACH, ICMP_UNREACH_ADMIN_PROHIBIT, 0, 0);
        return true;
    }
    return false;
}
