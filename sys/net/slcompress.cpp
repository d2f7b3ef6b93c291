// TCP/IP header compression: the encoder and decoder of RFC 1144's compressed headers.
#include "net/slcompress.h"

#include "abi/errno.h"
#include "abi/ip.h"
#include "abi/tcp.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

namespace {

// The change mask: which fields follow, and the two special encodings of the low bits.
constexpr uint8_t NEW_C = 0x40, NEW_I = 0x20, TCP_PUSH_BIT = 0x10, NEW_S = 0x08, NEW_A = 0x04, NEW_W = 0x02,
                  NEW_U = 0x01;
// These two bit patterns are taken from the ordinary combinations. A packet whose real changes
// happen to give one of them must go out whole, or the receiver would read it as the special case.
constexpr uint8_t SPECIAL_I = NEW_S | NEW_W | NEW_U;         // echoed interactive traffic
constexpr uint8_t SPECIAL_D = NEW_S | NEW_A | NEW_W | NEW_U; // one-way data
constexpr uint8_t SPECIALS_MASK = SPECIAL_D;

// Offsets in the headers, which are read bytewise.
constexpr size_t IP_VHL = 0, IP_LEN = 2, IP_ID = 4, IP_OFF = 6, IP_TTL_PROTO = 8, IP_PROTO = 9, IP_SUM = 10,
                 IP_SRC = 12, IP_DST = 16;
constexpr size_t AT_PORTS = 0, AT_SEQ = 4, AT_ACK = 8, AT_OFF = 12, AT_FLAGS = 13, AT_WIN = 14, AT_SUM = 16,
                 AT_URP = 18;
constexpr size_t TCP_MIN_HEADER = 20;
constexpr uint16_t FRAGMENT_BITS = IP_MF | IP_OFFMASK;
constexpr size_t MIN_COMPRESSIBLE = 40; // IP and TCP headers without options

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Both headers give their length in 32-bit words: a first byte of 0x45 means 5 words, 20 bytes.
// The nibble limits either length to 60.
size_t ip_hlen(const uint8_t* iph) { return size_t(iph[IP_VHL] & 0xf) * 4; }
size_t tcp_hlen(const uint8_t* th) { return size_t(th[AT_OFF] >> 4) * 4; }

// A delta of 1-255 is one byte; anything else, 0 and then 16 bits. The "Z" form sends 0 as three bytes too.
uint8_t* encode(uint8_t* cp, uint32_t n)
{
    // Examples: 5 becomes 05, 300 becomes 00 01 2C, and 0 becomes 00 00 00. Only the low 16 bits
    // are sent, so callers with 32-bit differences rule out larger ones first.
    if (uint16_t(n) >= 256 || uint16_t(n) == 0) {
        *cp++ = 0;
        put16(cp, uint16_t(n));
        return cp + 2;
    }
    *cp++ = uint8_t(n);
    return cp;
}

bool same_connection(const uint8_t* iph, const uint8_t* th, const cstate* cs)
{
    const uint8_t* saved = cs->cs_hdr;
    // The saved ports are found through the saved header's own length, as the two packets may have
    // different IP options.
    const uint8_t* saved_th = saved + ip_hlen(saved);
    return memcmp(iph + IP_SRC, saved + IP_SRC, 4) == 0 && memcmp(iph + IP_DST, saved + IP_DST, 4) == 0 &&
           memcmp(th + AT_PORTS, saved_th + AT_PORTS, 4) == 0;
}

// The IPv4 header checksum over a header in a state.
uint16_t header_checksum(const uint8_t* iph, size_t length)
{
    // Sums the header as big-endian 16-bit words. The checksum field must be zero beforehand, or
    // the old value would be counted in.
    uint32_t sum = 0;
    for (size_t n = 0; n + 1 < length; n += 2)
        sum += get16(iph + n);
    // Two folds are needed because the first can carry again: 0x2FFFE folds to 0x10000, and that
    // to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Reads the compressed header's fields without passing its end.
struct reader {
    const uint8_t* cp;
    const uint8_t* end;
    // Once set it stays set, and reads past the end give 0. The decoder can thus read field after
    // field and test this once when it is done.
    bool overrun = false;

    uint8_t byte()
    {
        if (cp >= end) {
            overrun = true;
            return 0;
        }
        return *cp++;
    }
    uint32_t value() // one byte, or 0 and 16 bits
    {
        const uint8_t first = byte();
        if (first != 0)
            return first;
        // Read in a statement of its own: within one expression the order of two byte() calls
        // would not be fixed, and the halves could be swapped.
        const uint8_t high = byte();
        return uint32_t(high) << 8 | byte();
    }
};

// Finds the state of the packet's connection, moving it to the front; on a miss the oldest is taken over
// and `found` is false.
cstate* find_state(slcompress* comp, const uint8_t* iph, const uint8_t* th, bool& found)
{
    // The states form a circle in which last_cs is the oldest and its successor the newest. Most
    // packets belong to the newest connection, so that one is tried first and needs no reordering.
    cstate* const lastcs = comp->last_cs;
    cstate* cs = lastcs->cs_next;
    found = same_connection(iph, th, cs);
    if (found)
        return cs;
    cstate* lcs;
    // lcs trails one step behind cs, because relinking needs the predecessor. The loop ends after
    // the oldest state has been compared, so on a miss cs is the oldest and lcs the next oldest.
    do {
        lcs = cs;
        cs = cs->cs_next;
        comp->stats.vjs_searches++;
        if (same_connection(iph, th, cs)) {
            found = true;
            break;
        }
    } while (cs != lastcs);
    if (!found) {
        // The oldest points at the newest, so moving last_cs is the whole reordering.
        comp->stats.vjs_misses++;
        comp->last_cs = lcs;
        return cs;
    }
    // A hit on the oldest state is the same rotation as a miss: its predecessor becomes the oldest
    // and the state itself the newest.
    if (cs == lastcs) {
        comp->last_cs = lcs;
    } else {
        // Any other state is unlinked and put in after lastcs. The successor of lastcs has to be
        // read before it is overwritten in the last step.
        lcs->cs_next = cs->cs_next;
        cs->cs_next = lastcs->cs_next;
        lastcs->cs_next = cs;
    }
    return cs;
}

uint8_t send_uncompressed(slcompress* comp, cstate* cs, uint8_t* iph, size_t hlen)
{
    // The header is saved before its protocol byte is replaced by the slot number, so the state
    // keeps the real protocol for later comparisons.
    memcpy(cs->cs_hdr, iph, hlen);
    cs->cs_hlen = uint16_t(hlen);
    iph[IP_PROTO] = cs->cs_id;
    comp->last_xmit = cs->cs_id;
    return TYPE_UNCOMPRESSED_TCP;
}

} // namespace

int sl_compress_setup(slcompress* comp, int highest_slot)
{
    if (highest_slot < -1 || highest_slot >= MAX_STATES)
        return EINVAL;
    if (highest_slot == -1) {
        highest_slot = MAX_STATES - 1;
        comp->stats = {};
    }
    memset(comp->tstate, 0, sizeof comp->tstate);
    memset(comp->rstate, 0, sizeof comp->rstate);
    cstate* tstate = comp->tstate;
    // With highest_slot 3 the circle runs 3, 2, 1, 0 and back to 3. Since last_cs is slot 0, slot
    // 3 is the first one looked at. Slots above the highest stay out of the circle and are never
    // used for sending.
    for (int slot = highest_slot; slot > 0; slot--) {
        tstate[slot].cs_id = uint8_t(slot);
        tstate[slot].cs_next = &tstate[slot - 1];
    }
    tstate[0].cs_next = &tstate[highest_slot];
    tstate[0].cs_id = 0;
    comp->last_cs = &tstate[0];
    // 255 is no valid slot. It makes the first compressed packet name its slot and the decoder
    // refuse one that relies on an earlier slot.
    comp->last_recv = 255;
    comp->last_xmit = 255;
    comp->flags = SLF_TOSS;
    return 0;
}

void sl_compress_init(slcompress* comp)
{
    memset(comp, 0, sizeof *comp);
    // -1 is always accepted, so the result only has to be taken because it may not be discarded.
    [[maybe_unused]] const int all = sl_compress_setup(comp, -1);
}

uint8_t sl_compress_tcp(mbuf* m, ip* header, slcompress* comp, bool compress_slot)
{
    auto* iph = reinterpret_cast<uint8_t*>(header);
    // Counts only what lies in this one mbuf. The headers must be contiguous there; if they are
    // not, the packet goes out as plain IP.
    const size_t available = size_t(m->data + m->len - reinterpret_cast<char*>(iph));
    size_t hlen = ip_hlen(iph);
    if ((get16(iph + IP_OFF) & FRAGMENT_BITS) || available < MIN_COMPRESSIBLE ||
        available < hlen + TCP_MIN_HEADER)
        return TYPE_IP;
    uint8_t* th = iph + hlen;
    // Only segments with ACK set and without SYN, FIN or RST are candidates; PUSH and URG do not
    // matter here. The protocol byte is not looked at, so the caller must pass TCP packets only.
    if ((th[AT_FLAGS] & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_ACK)
        return TYPE_IP;

    comp->stats.vjs_packets++;
    bool found;
    cstate* cs = find_state(comp, iph, th, found);
    const size_t ip_length = hlen;
    // From here on hlen covers both headers, while ip_length keeps the length of the IP header
    // alone.
    hlen += tcp_hlen(th);
    if (hlen > available || hlen > MAX_HDR)
        return TYPE_IP;
    if (!found)
        return send_uncompressed(comp, cs, iph, hlen);

    // Only what is expected to change may have changed.
    const uint8_t* saved = cs->cs_hdr;
    const uint8_t* oth = saved + ip_hlen(saved);
    // The 16-bit reads take in neighbouring bytes: the first covers version, header length and
    // type of service, the one at IP_TTL_PROTO the time to live and the protocol. The delta format
    // has no place for a change in these, in the fragment word or in options.
    if (get16(iph) != get16(saved) || get16(iph + IP_OFF) != get16(saved + IP_OFF) ||
        get16(iph + IP_TTL_PROTO) != get16(saved + IP_TTL_PROTO) || th[AT_OFF] >> 4 != oth[AT_OFF] >> 4 ||
        ip_hlen(saved) != ip_length ||
        (ip_length > IP_MINHLEN &&
         memcmp(iph + IP_MINHLEN, saved + IP_MINHLEN, ip_length - IP_MINHLEN) != 0) ||
        (tcp_hlen(th) > TCP_MIN_HEADER &&
         memcmp(th + TCP_MIN_HEADER, oth + TCP_MIN_HEADER, tcp_hlen(th) - TCP_MIN_HEADER) != 0))
        return send_uncompressed(comp, cs, iph, hlen);

    // The receiver takes the changes in the order urgent, window, acknowledgement, sequence.
    uint8_t new_seq[16];
    // Five fields of at most 3 bytes each, 15 in all, can end up in new_seq.
    uint8_t* cp = new_seq;
    uint8_t changes = 0;
    if (th[AT_FLAGS] & TH_URG) {
        // The urgent pointer is sent as it is, not as a difference. Without URG a changed pointer
        // cannot be expressed, so the packet goes whole.
        cp = encode(cp, get16(th + AT_URP));
        changes |= NEW_U;
    } else if (get16(th + AT_URP) != get16(oth + AT_URP)) {
        return send_uncompressed(comp, cs, iph, hlen);
    }
    // The difference wraps at 16 bits: a window going from 1000 to 900 gives 65436, sent as 00 FF
    // 9C, and the receiver's 16-bit addition comes back to 900.
    if (const uint16_t window = uint16_t(get16(th + AT_WIN) - get16(oth + AT_WIN)); window != 0) {
        cp = encode(cp, window);
        changes |= NEW_W;
    }
    const uint32_t ack = get32(th + AT_ACK) - get32(oth + AT_ACK);
    if (ack != 0) {
        // A number that moved backwards shows up as a huge unsigned difference and is caught here
        // too; wrapping past zero in the forward direction still gives a small one.
        if (ack > 0xffff)
            return send_uncompressed(comp, cs, iph, hlen);
        cp = encode(cp, ack);
        changes |= NEW_A;
    }
    const uint32_t seq = get32(th + AT_SEQ) - get32(oth + AT_SEQ);
    if (seq != 0) {
        if (seq > 0xffff)
            return send_uncompressed(comp, cs, iph, hlen);
        cp = encode(cp, seq);
        changes |= NEW_S;
    }
    // The amount of data in the previous packet: its total length less its headers, for example 41
    // - 40 = 1.
    const uint32_t saved_data = uint32_t(get16(saved + IP_LEN)) - cs->cs_hlen;
    switch (changes) {
    case 0:
        // A data packet after a pure acknowledgement goes compressed; a retransmission goes whole, in case
        // the other side missed the compressed one.
        if (get16(iph + IP_LEN) != get16(saved + IP_LEN) && get16(saved + IP_LEN) == hlen)
            break;
        return send_uncompressed(comp, cs, iph, hlen);
    case SPECIAL_I:
    case SPECIAL_D:
        return send_uncompressed(comp, cs, iph, hlen);
    case NEW_S | NEW_A:
        // Typed characters being echoed: after a packet with 1 byte of data both numbers have
        // advanced by 1. The receiver can work that out from its own copy, so the encoded
        // differences are dropped by resetting cp.
        if (seq == ack && seq == saved_data) {
            changes = SPECIAL_I;
            cp = new_seq;
        }
        break;
    case NEW_S:
        // The same for a one-way transfer, where the sequence number advances by just the data
        // sent last time.
        if (seq == saved_data) {
            changes = SPECIAL_D;
            cp = new_seq;
        }
        break;
    default:
        break;
    }
    // An identification that went up by 1 is implied and costs nothing. It is encoded last because
    // the decoder reads it last.
    if (const uint16_t id = uint16_t(get16(iph + IP_ID) - get16(saved + IP_ID)); id != 1) {
        cp = encode(cp, id);
        changes |= NEW_I;
    }
    if (th[AT_FLAGS] & TH_PUSH)
        changes |= TCP_PUSH_BIT;
    // The checksum is read and the full header saved before the output is written, which can
    // overwrite these very bytes.
    const uint16_t checksum = get16(th + AT_SUM);
    memcpy(cs->cs_hdr, iph, hlen);
    cs->cs_hlen = uint16_t(hlen);

    // The compressed header takes the place of the end of the full one.
    const size_t deltas = size_t(cp - new_seq);
    // The slot number may be left out only if the caller allows it and the last packet with a slot
    // was for the same connection.
    const bool with_slot = !compress_slot || comp->last_xmit != cs->cs_id;
    // The fixed part is the mask, the optional slot and two checksum bytes. With a 40-byte header,
    // no differences and no slot, 3 bytes remain and the data start moves by 37.
    const size_t compressed = deltas + (with_slot ? 4 : 3);
    const size_t saved_bytes = hlen - compressed;
    uint8_t* out = iph + saved_bytes;
    if (with_slot) {
        comp->last_xmit = cs->cs_id;
        *out++ = changes | NEW_C;
        *out++ = cs->cs_id;
    } else {
        *out++ = changes;
    }
    put16(out, checksum);
    memcpy(out + 2, new_seq, deltas);
    // The gap between the data start and the header keeps its size, but the bytes of a link header
    // that stood there are not moved along.
    m->data += saved_bytes;
    m->len -= int(saved_bytes);
    if (m->flags & MF_PKTHDR)
        m->pkthdr.len -= int(saved_bytes);
    comp->stats.vjs_compressed++;
    return TYPE_COMPRESSED_TCP;
}

int sl_uncompress_tcp_core(uint8_t* data, int buffer_length, int total_length, uint8_t type, slcompress* comp,
                           const uint8_t** header, unsigned* header_length)
{
    // Every malformed or lost frame ends here. SLF_TOSS makes the decoder ignore compressed
    // packets that name no slot, since a missed frame may have switched the connection.
    const auto bad = [comp] {
        comp->flags |= SLF_TOSS;
        comp->stats.vjs_errorin++;
        return -1;
    };
    if (type == TYPE_UNCOMPRESSED_TCP) {
        // In this type the protocol byte holds the sender's slot number, the counterpart of what
        // send_uncompressed writes.
        if (data == nullptr || buffer_length < int(IP_MINHLEN) || data[IP_PROTO] >= MAX_STATES)
            return bad();
        const size_t ip_length = ip_hlen(data);
        if (ip_length < IP_MINHLEN || int(ip_length + TCP_MIN_HEADER) > buffer_length)
            return bad();
        const size_t hlen = ip_length + tcp_hlen(data + ip_length);
        // Both limits matter: the header must lie inside the buffer and also fit the state's copy.
        if (int(hlen) > buffer_length || hlen > MAX_HDR)
            return bad();
        comp->last_recv = data[IP_PROTO];
        cstate* cs = &comp->rstate[comp->last_recv];
        comp->flags &= ~SLF_TOSS;
        // Restored before the copy, so that the headers rebuilt later from this state carry the
        // TCP protocol number.
        data[IP_PROTO] = IPPROTO_TCP;
        memcpy(cs->cs_hdr, data, hlen);
        cs->cs_hlen = uint16_t(hlen);
        comp->stats.vjs_uncompressedin++;
        *header = cs->cs_hdr;
        *header_length = unsigned(hlen);
        return 0;
    }
    if (type != TYPE_COMPRESSED_TCP)
        return bad();

    comp->stats.vjs_compressedin++;
    if (data == nullptr || buffer_length < 1)
        return bad();
    reader in{data, data + buffer_length};
    const uint8_t changes = in.byte();
    if (changes & NEW_C) {
        const uint8_t slot = in.byte();
        if (in.overrun || slot >= MAX_STATES)
            return bad();
        comp->flags &= ~SLF_TOSS;
        comp->last_recv = slot;
    } else if (comp->flags & SLF_TOSS) {
        // Dropped by rule, not as a new error, so it does not go through bad() and has its own
        // counter.
        comp->stats.vjs_tossed++;
        return -1;
    }
    if (comp->last_recv >= MAX_STATES)
        return bad();
    cstate* cs = &comp->rstate[comp->last_recv];
    // A slot no uncompressed packet has described holds no header to rebuild from.
    if (cs->cs_hlen == 0)
        return bad();
    uint8_t* iph = cs->cs_hdr;
    const size_t hlen = ip_hlen(iph);
    uint8_t* th = iph + hlen;
    const uint8_t high = in.byte();
    // The TCP checksum travels unchanged, so the receiving TCP can notice a header that was
    // rebuilt wrongly.
    put16(th + AT_SUM, uint16_t(high << 8 | in.byte()));
    if (changes & TCP_PUSH_BIT)
        th[AT_FLAGS] |= TH_PUSH;
    else
        th[AT_FLAGS] &= ~TH_PUSH;

    // Taken before the length field is rewritten below; it must be the same value that the encoder
    // derived from the previous packet.
    const uint32_t saved_data = uint32_t(get16(iph + IP_LEN)) - cs->cs_hlen;
    switch (changes & SPECIALS_MASK) {
    case SPECIAL_I:
        put32(th + AT_ACK, get32(th + AT_ACK) + saved_data);
        put32(th + AT_SEQ, get32(th + AT_SEQ) + saved_data);
        break;
    case SPECIAL_D:
        put32(th + AT_SEQ, get32(th + AT_SEQ) + saved_data);
        break;
    default:
        // The fields must be read in the order in which the encoder wrote them: urgent, window,
        // acknowledgement, sequence and finally the identification.
        if (changes & NEW_U) {
            th[AT_FLAGS] |= TH_URG;
            put16(th + AT_URP, uint16_t(in.value()));
        } else {
            th[AT_FLAGS] &= ~TH_URG;
        }
        if (changes & NEW_W)
            put16(th + AT_WIN, uint16_t(get16(th + AT_WIN) + in.value()));
        if (changes & NEW_A)
            put32(th + AT_ACK, get32(th + AT_ACK) + in.value());
        if (changes & NEW_S)
            put32(th + AT_SEQ, get32(th + AT_SEQ) + in.value());
        break;
    }
    if (changes & NEW_I)
        put16(iph + IP_ID, uint16_t(get16(iph + IP_ID) + in.value()));
    else
        put16(iph + IP_ID, uint16_t(get16(iph + IP_ID) + 1));

    // A frame that lost characters on the way can end inside its compressed header.
    if (in.overrun)
        return bad();
    const int consumed = int(in.cp - data);
    // The new total is the data plus the full header: 103 bytes received with 3 of compressed
    // header and a 40-byte state give 140. total_length is separate from buffer_length, so data
    // may continue beyond the buffer.
    put16(iph + IP_LEN, uint16_t(total_length + cs->cs_hlen - consumed));
    put16(iph + IP_SUM, 0);
    put16(iph + IP_SUM, header_checksum(iph, hlen));
    *header = cs->cs_hdr;
    *header_length = cs->cs_hlen;
    return consumed;
}

int sl_uncompress_tcp(uint8_t** data, int length, uint8_t type, slcompress* comp)
{
    const uint8_t* header;
    unsigned header_length;
    // A null pointer is passed on as TYPE_ERROR, which no branch accepts; its only effect is the
    // error count and SLF_TOSS.
    if (data == nullptr) {
        sl_uncompress_tcp_core(nullptr, 0, 0, TYPE_ERROR, comp, &header, &header_length);
        return 0;
    }
    uint8_t* cp = *data;
    const int consumed = sl_uncompress_tcp_core(cp, length, length, type, comp, &header, &header_length);
    if (consumed < 0)
        return 0;
    // Such a packet is already complete in place, with its protocol byte restored.
    if (type == TYPE_UNCOMPRESSED_TCP)
        return length;
    cp += consumed;
    int rest = length - consumed;
    // The rebuilt header goes in front of the data, which IP wants on a 4-byte boundary.
    if (const uintptr_t misaligned = reinterpret_cast<uintptr_t>(cp) & 3) {
        // The data slides down by 1 to 3 bytes and overwrites the compressed header, which has
        // been consumed by now.
        if (rest > 0)
            memmove(cp - misaligned, cp, size_t(rest));
        cp -= misaligned;
    }
    // The header is copied from the state into the space in front, so the state stays intact for
    // the next difference.
    cp -= header_length;
    memcpy(cp, header, header_length);
    *data = cp;
    return rest + int(header_length);
}

MODULE(MODULE_CLASS_MISC, slcompress, nullptr);

static int slcompress_modcmd(module_cmd command, void*)
{
    // There is nothing to set up or release: all state lives in the records that the links own.
    switch (command) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}
