// The Internet checksum (RFC 1071) over mbuf chains, with and without the IPv4 pseudo-header.
#include "abi/ip.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "netinet/ip_var.h"

namespace {

// A running sum of 16-bit big-endian words, which remembers whether an odd byte is pending.
struct cksum_state {
    uint32_t sum = 0;
    bool odd = false;

    void add(const uint8_t* p, int count)
    {
        if (count <= 0)
            return;
        if (odd) {
            sum += *p++;
            count--;
            odd = false;
        }
        // Aligned words are read whole; the byte order is fixed up once at the end.
        if ((reinterpret_cast<uintptr_t>(p) & 1) == 0) {
            uint32_t partial = 0;
            for (; count >= 2; count -= 2, p += 2)
                partial += *reinterpret_cast<const uint16_t*>(p);
            // The words were read little-endian: swapping the folded sum gives the big-endian one.
            partial = (partial & 0xffff) + (partial >> 16);
            partial = (partial & 0xffff) + (partial >> 16);
            sum += bswap16(uint16_t(partial));
        } else {
            for (; count >= 2; count -= 2, p += 2)
                sum += uint32_t{p[0]} << 8 | p[1];
        }
        if (count) {
            sum += uint32_t{*p} << 8;
            odd = true;
        }
        sum = (sum & 0xffff) + (sum >> 16);
    }

    // In network order, ready to be stored as it is.
    uint16_t finish() const
    {
        uint32_t folded = (sum & 0xffff) + (sum >> 16);
        folded = (folded & 0xffff) + (folded >> 16);
        return htons(uint16_t(~folded));
    }
};

void add_chain(cksum_state& state, mbuf* m, int offset, int length)
{
    for (; m && length > 0; m = m->next) {
        if (offset >= m->len) {
            offset -= m->len;
            continue;
        }
        const int count = min(m->len - offset, length);
        state.add(reinterpret_cast<const uint8_t*>(m->data) + offset, count);
        length -= count;
        offset = 0;
    }
}

} // namespace

uint16_t in_cksum_skip(mbuf* m, int length, int skip)
{
    cksum_state state;
    add_chain(state, m, skip, length - skip);
    return state.finish();
}

uint16_t in_cksum(mbuf* m, int length) { return in_cksum_skip(m, length, 0); }

uint16_t in_cksum_pseudo(const void* pseudo, size_t pseudo_length, mbuf* m, int offset, int length)
{
    cksum_state state;
    state.add(static_cast<const uint8_t*>(pseudo), int(pseudo_length));
    add_chain(state, m, offset, length);
    return state.finish();
}

uint16_t in4_cksum(mbuf* m, uint8_t protocol, int offset, int length)
{
    if (protocol == 0)
        return in_cksum_pseudo(nullptr, 0, m, offset, length);
    struct ip header;
    m_copydata(m, 0, sizeof header, &header);
    uint8_t pseudo[12];
    memcpy(pseudo, &header.ip_src, 4);
    memcpy(pseudo + 4, &header.ip_dst, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    store<be16>(pseudo + 10, uint16_t(length));
    return in_cksum_pseudo(pseudo, sizeof pseudo, m, offset, length);
}

void in_undefer_cksum(mbuf* m, size_t header_length, uint32_t flags)
{
    struct ip header;
    m_copydata(m, header_length, sizeof header, &header);
    const size_t ip_length = ip_header_length(header);
    if (flags & CSUMF_IPv4) {
        const uint16_t zero = 0;
        m_copyback(m, header_length + offsetof(struct ip, ip_sum), 2, &zero);
        cksum_state state;
        add_chain(state, m, header_length, ip_length);
        const uint16_t sum = state.finish();
        m_copyback(m, header_length + offsetof(struct ip, ip_sum), 2, &sum);
    }
    if (flags & (CSUMF_TCPv4 | CSUMF_UDPv4)) {
        // csum_data's low half is where the checksum field lies within the transport header.
        const size_t field = header_length + ip_length + (m->pkthdr.csum_data & 0xffff);
        const int transport_length = ntohs(header.ip_len) - ip_length;
        const uint16_t zero = 0;
        m_copyback(m, field, 2, &zero);
        cksum_state state;
        uint8_t pseudo[12];
        memcpy(pseudo, &header.ip_src, 4);
        memcpy(pseudo + 4, &header.ip_dst, 4);
        pseudo[8] = 0;
        pseudo[9] = header.ip_p;
        store<be16>(pseudo + 10, uint16_t(transport_length));
        state.add(pseudo, sizeof pseudo);
        add_chain(state, m, header_length + ip_length, transport_length);
        uint16_t sum = state.finish();
        if (sum == 0 && flags & CSUMF_UDPv4)
            sum = 0xffff; // 0 would mean that there is none
        m_copyback(m, field, 2, &sum);
    }
    m->pkthdr.csum_flags &= ~flags;
}

void in_undefer_cksum_tcpudp(mbuf* m)
{
    in_undefer_cksum(m, 0, m->pkthdr.csum_flags & (CSUMF_TCPv4 | CSUMF_UDPv4));
}

// No interface here offers segmentation, so a frame that asks for it is refused.
mbuf* ether_sw_offload_tx(ifnet* ifp, mbuf* m)
{
    constexpr uint32_t INET_SUMS = CSUMF_IPv4 | CSUMF_TCPv4 | CSUMF_UDPv4;
    const uint32_t wanted = m->pkthdr.csum_flags;
    if (wanted & (CSUMF_TSOv4 | CSUMF_TSOv6)) {
        m_freem(m);
        return nullptr;
    }
    const uint32_t in_software = wanted & INET_SUMS & ~ifp->if_csum_flags_tx;
    if (in_software == 0)
        return m;
    if (m->pkthdr.len < int(ETHER_HDR_LEN)) {
        m_freem(m);
        return nullptr;
    }
    if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN)))
        return nullptr;
    if (const auto* eh = m->data_as<ether_header>();
        (eh->ether_type[0] << 8 | eh->ether_type[1]) == ETHERTYPE_IP)
        in_undefer_cksum(m, ETHER_HDR_LEN, in_software);
    return m;
}
