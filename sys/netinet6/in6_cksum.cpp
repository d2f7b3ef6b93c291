// Upper-layer checksums over IPv6 (RFC 8200, section 8.1), and the ones output left to hardware that does
// not compute them.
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
