// Link aggregation: the hash that spreads an Ethernet aggregation's frames over its distributing ports.
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_agrvar.h"

// Hashing a field: each byte into h = h * 257 + byte, then once more h * 257.
static uint32_t hash_bytes(uint32_t h, const void* field, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(field);
    for (size_t i = 0; i < size; i++)
        h = h * 257 + bytes[i];
    // The extra multiplication closes off the field: with h = 1 and the single byte 2, 1 * 257 + 2
    // = 259, then 259 * 257 = 66563. Overflow simply wraps in 32 bits.
    return h * 257;
}

uint32_t agrether_hashmbuf(agr_softc*, const mbuf* m)
{
    uint32_t h = 5381;
    uint8_t frame[ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN + 40];
    // At most 14 + 4 + 40 = 58 bytes are copied, enough for a tagged frame with its fixed IPv6
    // header. Each later read is first checked against this length.
    const int have = min(m->pkthdr.len, int(sizeof frame));
    if (have < int(ETHER_HDR_LEN))
        return h;
    m_copydata(m, 0, have, frame);
    h = hash_bytes(h, frame, ETHER_ADDR_LEN);
    h = hash_bytes(h, frame + ETHER_ADDR_LEN, ETHER_ADDR_LEN);
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    int hdrlen = ETHER_HDR_LEN;
    if (type == ETHERTYPE_VLAN) {
        if (have < int(ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN))
            return h;
        h = hash_bytes(h, frame + 14, 2);
        type = uint16_t(frame[16] << 8 | frame[17]);
        hdrlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
    } else {
        // The tag may travel in the packet header instead of the frame; an untagged frame hashes
        // as tag 0.
        const uint16_t tag = (m->flags & MF_VLANTAG) ? m->pkthdr.vlan_tag : 0;
        h = hash_bytes(h, &tag, sizeof tag);
    }
    const uint8_t* ip = frame + hdrlen;
    // An IP header cut short adds nothing, so the hash then rests on the link-level fields.
    if (type == ETHERTYPE_IP && have >= hdrlen + 20) {
        h = hash_bytes(h, ip + 12, 4);
        h = hash_bytes(h, ip + 16, 4);
        h = hash_bytes(h, ip + 9, 1);
    } else if (type == ETHERTYPE_IPV6 && have >= hdrlen + 40) {
        h = hash_bytes(h, ip + 8, 16);
        h = hash_bytes(h, ip + 24, 16);
        uint32_t flow;
        memcpy(&flow, ip, sizeof flow);
        // Keeps the 20-bit flow label and drops version and traffic class, so a change of traffic
        // class does not move a flow.
        flow &= htonl(0x000fffff);
        h = hash_bytes(h, &flow, sizeof flow);
    }
    return h;
}
