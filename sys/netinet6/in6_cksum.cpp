// Upper-layer checksums over IPv6 (RFC 8200, section 8.1), and the ones output left to hardware that does
// not compute them.
#include "abi/tcp.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

// Source, destination, upper-layer length, three zero bytes and the next header.
struct in6_pseudo_header {
    in6_addr src, dst;
    be32 length;
    uint8_t zero[3];
    uint8_t nxt;
};
static_assert(sizeof(in6_pseudo_header) == 40);

uint16_t in6_cksum(mbuf* m, uint8_t nxt, uint32_t offset, uint32_t length)
{
    if (nxt == 0)
        return in_cksum_pseudo(nullptr, 0, m, int(offset), int(length));
    if (offset < sizeof(ip6_hdr))
        panic("in6_cksum: offset too short for IPv6 header");
    if (m->len < int(sizeof(ip6_hdr)))
        panic("in6_cksum: mbuf too short for IPv6 header");
    in6_pseudo_header pseudo{};
    // Copied, which also takes care of a header at an odd address; the zones never count.
    memcpy(&pseudo.src, m->data + offsetof(ip6_hdr, ip6_src), sizeof pseudo.src);
    memcpy(&pseudo.dst, m->data + offsetof(ip6_hdr, ip6_dst), sizeof pseudo.dst);
    in6_clearscope(pseudo.src);
    in6_clearscope(pseudo.dst);
    pseudo.length = length;
    pseudo.nxt = nxt;
    return in_cksum_pseudo(&pseudo, sizeof pseudo, m, int(offset), int(length));
}

// csum_data: the upper 16 bits the offset of the upper-layer header from the IPv6 header, the lower 16 that
// of the checksum field within it. Output has left the pseudo-header sum in the field.
static void undefer(mbuf* m, size_t header_offset, uint32_t length, uint32_t flags)
{
    const size_t upper = header_offset + (m->pkthdr.csum_data >> 16);
    const size_t field = upper + (m->pkthdr.csum_data & 0xffff);
    uint16_t sum = in6_cksum(m, 0, uint32_t(upper), length);
    if (sum == 0 && flags & CSUMF_UDPv6)
        sum = 0xffff;
    if (field + sizeof sum <= size_t(m->len))
        memcpy(m->data + field, &sum, sizeof sum);
    else
        m_copyback(m, int(field), sizeof sum, &sum);
}

void in6_undefer_cksum(mbuf* m, size_t header_offset, uint32_t flags)
{
    ip6_hdr header;
    m_copydata(m, int(header_offset), sizeof header, &header);
    const uint32_t upper = m->pkthdr.csum_data >> 16;
    undefer(m, header_offset, ntohs(header.ip6_plen) + sizeof(ip6_hdr) - upper, flags);
    m->pkthdr.csum_flags &= ~flags;
}

void in6_undefer_cksum_tcpudp(mbuf* m)
{
    const uint32_t upper = m->pkthdr.csum_data >> 16;
    undefer(m, 0, uint32_t(m->pkthdr.len) - upper, m->pkthdr.csum_flags);
}

uint16_t in6_cksum_phdr(const in6_addr& src, const in6_addr& dst, uint32_t length, uint8_t nxt)
{
    in6_pseudo_header pseudo{};
    pseudo.src = src;
    pseudo.dst = dst;
    in6_clearscope(pseudo.src);
    in6_clearscope(pseudo.dst);
    pseudo.length = length;
    pseudo.nxt = nxt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pseudo);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof pseudo; i += 2)
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(uint16_t(sum));
}

// Segmentation in software, for an interface that cannot do it: every segment but the last takes a copy of
// the headers, the last takes the packet's own.
mbuf* tcp6_segment(mbuf* m, int off)
{
    m->pkthdr.csum_flags = 0;
    const int fixed = off + int(sizeof(ip6_hdr));
    if (m->len < fixed + int(sizeof(tcphdr)) && !(m = m_pullup(m, fixed + int(sizeof(tcphdr)))))
        return nullptr;
    const auto* first_th = reinterpret_cast<const tcphdr*>(m->data + fixed);
    const uint32_t first_seq = ntohl(first_th->th_seq);
    const int tcp_hlen = (first_th->th_offx2 >> 4) * 4;
    const int hlen = fixed + tcp_hlen;
    const int mss = int(m->pkthdr.segsz);
    const int payload_len = m->pkthdr.len - hlen;
    if (tcp_hlen < int(sizeof(tcphdr)) || mss <= 0 || payload_len <= 0) {
        m_freem(m);
        return nullptr;
    }
    if (m->len < hlen && !(m = m_pullup(m, hlen)))
        return nullptr;
    mbuf* payload = m_split(m, hlen, MB_DONTWAIT);
    if (!payload) {
        m_freem(m);
        return nullptr;
    }
    const int segments = (payload_len + mss - 1) / mss;
    mbuf* head = nullptr;
    mbuf** tail = &head;
    for (int i = 0; i < segments; i++) {
        const bool last = i == segments - 1;
        const int data_len = last ? payload_len - i * mss : mss;
        mbuf* segment = m;
        mbuf* data = payload;
        if (!last) {
            segment = m_dup(m, 0, hlen, MB_DONTWAIT);
            mbuf* rest = segment ? m_split(payload, mss, MB_DONTWAIT) : nullptr;
            if (!rest) {
                m_freem(segment);
                m_freem(m);
                m_freem(payload);
                while (head)
                    m_freem(std::exchange(head, head->nextpkt));
                return nullptr;
            }
            payload = rest;
        }
        m_remove_pkthdr(data);
        m_cat(segment, data);
        segment->pkthdr.len = hlen + data_len;
        auto* ip6 = reinterpret_cast<ip6_hdr*>(segment->data + off);
        auto* th = reinterpret_cast<tcphdr*>(segment->data + fixed);
        ip6->ip6_plen = htons(uint16_t(tcp_hlen + data_len));
        th->th_seq = htonl(first_seq + uint32_t(i) * uint32_t(mss));
        th->th_sum = in6_cksum_phdr(ip6->ip6_src, ip6->ip6_dst, uint32_t(tcp_hlen + data_len), IPPROTO_TCP);
        th->th_sum = in6_cksum(segment, 0, uint32_t(fixed), uint32_t(tcp_hlen + data_len));
        *tail = segment;
        tail = &segment->nextpkt;
    }
    return head;
}
