// The packet cache and header rewriting: each packet's IP and layer-4 headers are parsed once, and every
// rewrite fixes its checksums incrementally. IP headers may be only 2-aligned here, so addresses are read
// and compared through memcpy, and options bytewise.
#include "abi/ip.h"
#include "abi/tcp.h"
#include "abi/udp.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/zfw/zfw_impl.h"

namespace {

// TCP, UDP and the two ICMP numbers choose a layer-4 size in parse(); the others name IPv6
// extension headers, which its walk steps through to reach layer 4.
constexpr uint8_t PROTO_HOPOPTS = 0, PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ROUTING = 43,
                  PROTO_FRAGMENT = 44, PROTO_ICMPV6 = 58, PROTO_DSTOPTS = 60;
constexpr unsigned IP6_HEADER = sizeof(zfw_ip6_header);
// Tested on the fragment field in host order. The masked offset is already in bytes, as the low
// three bits are not part of it: 0x0001 is a first fragment with more to come, 0x05a8 a last one
// at byte 1448, and 0 an atomic fragment.
constexpr uint16_t IP6_FRAG_OFFSET = 0xfff8, IP6_FRAG_MORE = 0x0001;
constexpr unsigned TCP_MIN_OFFSET = 5, ICMP_MIN_HEADER = 8;
constexpr unsigned TCP_QUOTED = 8; // what an ICMP error must quote of a segment (RFC 792)
constexpr unsigned NPT66_SUBNET_WORD = 3, NPT66_SHORT_PREFIX = 48;

// The word keeps the packet's byte order. Checksum code uses it as loaded; code that needs the
// number applies ntohs itself.
uint16_t load16(const void* at)
{
    uint16_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

uint32_t load32(const void* at)
{
    uint32_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

void store16(void* at, uint16_t word) { memcpy(at, &word, sizeof word); }

// The upper four bits count 32-bit words, so 0x80 gives 8, a header of 32 bytes.
unsigned tcp_offset(const void* l4) { return static_cast<const tcphdr*>(l4)->th_offx2 >> 4; }

// The walk below the IP header, which lies `base` bytes into the packet: returns the flags, or the
// format-error flag alone. In a `quote`, a TCP header may end after its first TCP_QUOTED bytes.
uint32_t parse(zfw_cache* cache, size_t base, bool quote)
{
    // The cursor goes back to the packet's start because an earlier pass may have left it
    // anywhere; `base` then leads to the IP header again, even if the chain has moved since.
    nbuf* nb = cache->nb;
    nbuf_reset(nb);
    if (base && !nbuf_advance(nb, base, 0))
        return ZFW_CACHE_FORMAT_ERROR;
    const uint8_t* first = static_cast<const uint8_t*>(nbuf_ensure_contig(nb, 1));
    if (!first)
        return ZFW_CACHE_FORMAT_ERROR;

    uint32_t flags;
    switch (*first >> 4) {
    case IPVERSION: {
        struct ip* header = static_cast<struct ip*>(nbuf_ensure_contig(nb, sizeof(struct ip)));
        if (!header)
            return ZFW_CACHE_FORMAT_ERROR;
        // The length field lies in the fixed header, so that part is made contiguous first. The
        // second request also covers the options and may move the data, which is why `header` is
        // taken from it again.
        const unsigned hlen = ip_header_length(*header);
        if (hlen < IP_MINHLEN)
            return ZFW_CACHE_FORMAT_ERROR;
        header = static_cast<struct ip*>(nbuf_ensure_contig(nb, hlen));
        if (!header)
            return ZFW_CACHE_FORMAT_ERROR;
        cache->ip = header;
        cache->hlen = hlen;
        cache->alen = ZFW_IP4_ALEN;
        cache->src = reinterpret_cast<uint8_t*>(&header->ip_src);
        cache->dst = reinterpret_cast<uint8_t*>(&header->ip_dst);
        cache->proto = header->ip_p;
        flags = ZFW_CACHE_IP4;
        // Set for the first fragment (more to come, offset zero) as well as for later ones. The
        // don't-fragment bit plays no part.
        if (ntohs(header->ip_off) & (IP_MF | IP_OFFMASK))
            flags |= ZFW_CACHE_IPFRAG;
        break;
    }
    case 6: {
        if (!nbuf_ensure_contig(nb, IP6_HEADER))
            return ZFW_CACHE_FORMAT_ERROR;
        // Kept as a number, not a pointer, since the requests in the walk below may reallocate the
        // chain.
        const size_t ip_offset = nbuf_offset(nb);
        const zfw_ip6_header* header = static_cast<const zfw_ip6_header*>(nbuf_dataptr(nb));
        unsigned proto = header->nxt, hlen = IP6_HEADER;
        bool seen_fragment = false;
        flags = ZFW_CACHE_IP6;
        // At each turn hlen is the distance from the IPv6 header to the header that `proto` names.
        // The advance subtracts what the cursor has already covered: the first is 40 bytes, and if
        // that header's length byte is 1, hlen becomes 56 and the next advance is 16. Each turn
        // that continues adds at least 8, so a chain without an end runs out of packet and is a
        // format error.
        for (bool more = true; more;) {
            switch (proto) {
            case PROTO_HOPOPTS:
            case PROTO_ROUTING:
            case PROTO_DSTOPTS: {
                const uint8_t* ext =
                    static_cast<const uint8_t*>(nbuf_advance(nb, hlen - nbuf_offset(nb) + ip_offset, 2));
                if (!ext)
                    return ZFW_CACHE_FORMAT_ERROR;
                proto = ext[0];
                hlen += (ext[1] + 1u) * 8;
                break;
            }
            case PROTO_FRAGMENT: {
                if (seen_fragment)
                    return ZFW_CACHE_FORMAT_ERROR;
                seen_fragment = true;
                const uint8_t* ext =
                    static_cast<const uint8_t*>(nbuf_advance(nb, hlen - nbuf_offset(nb) + ip_offset, 8));
                if (!ext)
                    return ZFW_CACHE_FORMAT_ERROR;
                const uint16_t offlg = uint16_t(ext[2] << 8 | ext[3]);
                // A real fragment stops the walk with hlen at the fragment header and `proto`
                // still naming it, not the protocol behind it.
                if (offlg & (IP6_FRAG_OFFSET | IP6_FRAG_MORE)) {
                    flags |= ZFW_CACHE_IPFRAG;
                    more = false;
                } else {
                    hlen += 8; // an atomic fragment: the walk goes on
                    proto = ext[0];
                }
                break;
            }
            default:
                more = false;
            }
        }
        // The walk may have moved the data, so the header is fetched anew before pointers into it
        // are stored. This also puts the cursor back at the IP header, from where the layer-4
        // advance counts.
        nbuf_reset(nb);
        header = static_cast<const zfw_ip6_header*>(nbuf_advance(nb, ip_offset, IP6_HEADER));
        if (!header)
            return ZFW_CACHE_FORMAT_ERROR;
        cache->ip = const_cast<zfw_ip6_header*>(header);
        cache->hlen = hlen;
        cache->proto = uint16_t(proto);
        cache->alen = ZFW_IP6_ALEN;
        cache->src = const_cast<uint8_t*>(header->src);
        cache->dst = const_cast<uint8_t*>(header->dst);
        break;
    }
    default:
        // An unknown version is no format error: no flag is set, and zfw_do_nat, finding no IP
        // flag, leaves such a packet alone.
        return 0;
    }

    // Only a first fragment could hold the layer-4 header, so none is looked for and cache->l4 is
    // not set. Test ZFW_CACHE_LAYER4 before using that pointer.
    if (flags & ZFW_CACHE_IPFRAG)
        return flags;

    // Layer 4 lies at hlen from the IP header, which the cursor is at now.
    size_t l4_size;
    uint32_t l4_flags;
    switch (cache->proto) {
    case PROTO_TCP:
        l4_size = sizeof(tcphdr), l4_flags = ZFW_CACHE_LAYER4 | ZFW_CACHE_TCP;
        break;
    case PROTO_UDP:
        l4_size = sizeof(udphdr), l4_flags = ZFW_CACHE_LAYER4 | ZFW_CACHE_UDP;
        break;
    case PROTO_ICMP:
    case PROTO_ICMPV6:
        l4_size = ICMP_MIN_HEADER, l4_flags = ZFW_CACHE_LAYER4 | ZFW_CACHE_ICMP;
        break;
    default:
        return flags;
    }
    void* l4 = nbuf_advance(nb, cache->hlen, l4_size);
    // nbuf_advance moves the cursor before it asks for contiguous bytes, so after a failure its
    // position is uncertain and the retry starts from the packet's head. A quote of a 20-byte IP
    // header and 8 bytes of TCP fails the first request and passes this one.
    if (!l4 && quote && (l4_flags & ZFW_CACHE_TCP) && nbuf_head_mbuf(nb)) {
        nbuf_reset(nb);
        l4 = nbuf_advance(nb, base + cache->hlen, TCP_QUOTED);
        l4_flags |= ZFW_CACHE_L4_SHORT;
    }
    if (!l4)
        return ZFW_CACHE_FORMAT_ERROR;
    // walk_tcpopts subtracts the fixed header from this length without a check of its own and
    // relies on the minimum here. A short quote is exempt because the offset field lies beyond its
    // 8 bytes.
    if ((l4_flags & (ZFW_CACHE_TCP | ZFW_CACHE_L4_SHORT)) == ZFW_CACHE_TCP && tcp_offset(l4) < TCP_MIN_OFFSET)
        return ZFW_CACHE_FORMAT_ERROR;
    cache->l4 = l4;
    return flags | l4_flags;
}

// Parses from the cursor: a quoted packet inside an ICMP error is parsed where it lies.
uint32_t cache_from_cursor(zfw_cache* cache, bool quote)
{
    nbuf* nb = cache->nb;
    if (!nbuf_head_mbuf(nb)) {
        cache->info = ZFW_CACHE_FORMAT_ERROR; // the packet is gone
        return ZFW_CACHE_FORMAT_ERROR;
    }
    const size_t base = nbuf_offset(nb);
    uint32_t flags;
    // A pull-up late in parse() can move the data after cache->ip, src and dst were set. The parse
    // is repeated until a pass ends with the reset flag still clear, so the stored pointers all
    // belong to the final chain.
    do {
        nbuf_unset_flag(nb, NBUF_DATAREF_RESET);
        flags = parse(cache, base, quote);
        if (flags & ZFW_CACHE_FORMAT_ERROR) {
            cache->info = ZFW_CACHE_FORMAT_ERROR;
            return ZFW_CACHE_FORMAT_ERROR;
        }
        if (!nbuf_head_mbuf(nb))
            break;
    } while (nbuf_flag_p(nb, NBUF_DATAREF_RESET));
    // Flags are added to what is there, so a cache used for another parse must have its info
    // cleared first, as zfw_recache does.
    cache->info |= flags;
    return flags;
}

} // namespace

uint32_t zfw_cache_all(zfw_cache* cache) { return cache_from_cursor(cache, false); }

uint32_t zfw_cache_quote(zfw_cache* cache) { return cache_from_cursor(cache, true); }

// Needed whenever the packet's data may have moved or changed. It drops all of info,
// ZFW_CACHE_ALG_DONE included, so a caller that wants such a bit kept must set it again
// afterwards.
void zfw_recache(zfw_cache* cache)
{
    nbuf_reset(cache->nb);
    cache->info = 0;
    zfw_cache_all(cache);
}

// RFC 1624: HC' = ~(~HC + ~m + m').
uint16_t zfw_fixup16_cksum(uint16_t cksum, uint16_t old_word, uint16_t new_word)
{
    // The casts cut off the high bits that ~ sets after promotion to int. With checksum 0x1000 and
    // a word going from 1 to 3, 0xefff + 0xfffe + 3 = 0x1f000, which folds to 0xf001 and gives
    // 0x0ffe: the sum rose by 2, so its complement fell by 2.
    uint32_t sum = uint16_t(~cksum) + uint16_t(~old_word) + uint32_t(new_word);
    sum = (sum >> 16) + (sum & 0xffff);
    // The first fold can itself carry: 0x1ffff becomes 0x10000. The second brings that carry back
    // in.
    sum += sum >> 16;
    return uint16_t(~sum);
}

// The order of the halves does not matter, nor does the byte order, as long as the checksum and
// both words were loaded the same way.
uint16_t zfw_fixup32_cksum(uint16_t cksum, uint32_t old_word, uint32_t new_word)
{
    cksum = zfw_fixup16_cksum(cksum, uint16_t(old_word & 0xffff), uint16_t(new_word & 0xffff));
    return zfw_fixup16_cksum(cksum, uint16_t(old_word >> 16), uint16_t(new_word >> 16));
}

// One round for IPv4, four for IPv6. The old address must still be intact, so this runs before the
// packet's copy is overwritten.
uint16_t zfw_addr_cksum(uint16_t cksum, unsigned alen, const void* old_addr, const void* new_addr)
{
    const uint8_t* o = static_cast<const uint8_t*>(old_addr);
    const uint8_t* n = static_cast<const uint8_t*>(new_addr);
    for (unsigned i = 0; i + 4 <= alen; i += 4)
        cksum = zfw_fixup32_cksum(cksum, load32(o + i), load32(n + i));
    return cksum;
}

// XOR does not care about order, so both directions between two hosts give the same mix.
uint32_t zfw_addr_mix(unsigned alen, const void* a1, const void* a2)
{
    uint32_t mix = 0;
    for (unsigned i = 0; i + 4 <= alen; i += 4)
        mix ^= load32(static_cast<const uint8_t*>(a1) + i) ^ load32(static_cast<const uint8_t*>(a2) + i);
    return mix;
}

// The bits of byte i that a prefix of `mask` bits keeps.
static uint8_t prefix_byte(unsigned mask, unsigned alen, unsigned i)
{
    // For a mask of 20, byte 2 has 20 - 16 = 4 bits kept and 0xff00 >> 4 leaves 0xf0 in the low
    // byte; byte 3 keeps none and gives 0.
    const unsigned bits = mask == ZFW_NO_NETMASK ? alen * 8 : mask;
    const unsigned kept = bits > i * 8 ? min(bits - i * 8, 8u) : 0;
    return uint8_t(0xff00 >> kept);
}

void zfw_addr_mask(const void* addr, unsigned mask, unsigned alen, void* out)
{
    for (unsigned i = 0; i < alen; i++)
        static_cast<uint8_t*>(out)[i] = static_cast<const uint8_t*>(addr)[i] & prefix_byte(mask, alen, i);
}

// Adds the host part of `addr` to a prefix already in `out`. Since it only sets bits, `out` must
// have its host bits clear, which zfw_addr_mask sees to when called first with the same mask.
void zfw_addr_bitor(const void* addr, unsigned mask, unsigned alen, void* out)
{
    for (unsigned i = 0; i < alen; i++)
        static_cast<uint8_t*>(out)[i] |=
            static_cast<const uint8_t*>(addr)[i] & uint8_t(~prefix_byte(mask, alen, i));
}

int zfw_addr_cmp(const void* a1, unsigned m1, const void* a2, unsigned m2, unsigned alen)
{
    uint8_t x[ZFW_IP6_ALEN], y[ZFW_IP6_ALEN];
    // The length is capped to the two local buffers. Each address is cut by its own mask, so equal
    // prefixes compare as 0 whatever their host bits are.
    alen = min(alen, unsigned(ZFW_IP6_ALEN));
    zfw_addr_mask(a1, m1, alen, x);
    zfw_addr_mask(a2, m2, alen, y);
    return memcmp(x, y, alen);
}

int zfw_netmask_check(unsigned alen, unsigned mask)
{
    // The marker for no mask is accepted before the range tests, but only with a valid address
    // length.
    if (mask == ZFW_NO_NETMASK)
        return alen == ZFW_IP4_ALEN || alen == ZFW_IP6_ALEN ? 0 : EINVAL;
    if (alen == ZFW_IP4_ALEN)
        return mask <= 32 ? 0 : EINVAL;
    if (alen == ZFW_IP6_ALEN)
        return mask <= 128 ? 0 : EINVAL;
    return EINVAL;
}

unsigned zfw_tcpsaw(const zfw_cache* cache, uint32_t* seq, uint32_t* ack, uint32_t* win)
{
    const tcphdr* th = static_cast<const tcphdr*>(cache->l4);
    *seq = ntohl(load32(&th->th_seq));
    *ack = ntohl(load32(&th->th_ack));
    *win = ntohs(load16(&th->th_win));
    // hlen already includes IPv6 extension headers. An IPv4 total of 60 with a 20-byte IP header
    // and a TCP offset of 8 leaves 60 - 52 = 8 bytes of data.
    const unsigned headers = cache->hlen + tcp_offset(th) * 4;
    unsigned total;
    if (cache->info & ZFW_CACHE_IP4) {
        const struct ip* header = static_cast<const struct ip*>(cache->ip);
        total = ntohs(load16(&header->ip_len));
    } else if (cache->info & ZFW_CACHE_IP6) {
        const zfw_ip6_header* header = static_cast<const zfw_ip6_header*>(cache->ip);
        // The IPv6 payload length leaves out the fixed header, which is added so that `total`
        // counts from the same place as `headers`.
        total = unsigned(header->plen[0] << 8 | header->plen[1]) + IP6_HEADER;
    } else
        return 0;
    // The filter sees a packet before IP and TCP have checked its lengths: headers that claim more than
    // the packet holds leave no data, not a length wrapped round.
    return total > headers ? total - headers : 0;
}

namespace {

// Walks the TCP options, calling `visit` with each option's offset from the options' start; the walk stops
// when it returns true. False when the options cannot be reached.
template <typename Visit>
bool walk_tcpopts(zfw_cache* cache, Visit visit)
{
    // An offset of 8 gives 32 - 20 = 12 bytes. The cache must hold a full TCP header, not a short
    // quote.
    const unsigned optlen = tcp_offset(cache->l4) * 4 - sizeof(tcphdr);
    if (optlen == 0)
        return false;
    nbuf* nb = cache->nb;
    nbuf_reset(nb);
    // This request may move the chain. The returned pointer is current, but the cache's own
    // pointers may then be stale, so callers finish with refresh_if_moved.
    uint8_t* options = static_cast<uint8_t*>(nbuf_advance(nb, cache->hlen + sizeof(tcphdr), optlen));
    if (!options)
        return false;
    for (unsigned at = 0; at < optlen;) {
        const uint8_t kind = options[at];
        if (kind == TCPOPT_EOL)
            break;
        if (kind == TCPOPT_NOP) {
            at++;
            continue;
        }
        if (optlen - at < 2)
            break;
        const unsigned length = options[at + 1];
        // A length below 2 would not get past the option's own two bytes, and zero would loop
        // forever. Malformed options end the walk, yet the result is still true: options before
        // them have been visited.
        if (length < 2 || length > optlen - at)
            break;
        if (visit(options, at, kind, length))
            break;
        at += length;
    }
    return true;
}

// Called whether or not the walk succeeded, because a failed pull-up can move the data too.
void refresh_if_moved(zfw_cache* cache)
{
    if (nbuf_flag_p(cache->nb, NBUF_DATAREF_RESET))
        zfw_recache(cache);
}

} // namespace

bool zfw_fetch_tcpopts(zfw_cache* cache, uint8_t* mss, unsigned* wscale)
{
    const bool reached =
        walk_tcpopts(cache, [&](uint8_t* options, unsigned at, uint8_t kind, unsigned length) {
            // The MSS is copied in network order, and `mss` may be null when it is not wanted. An
            // option that is absent leaves its output as it was, so callers set defaults first.
            if (kind == TCPOPT_MAXSEG && length == TCPOLEN_MAXSEG && mss)
                memcpy(mss, options + at + 2, 2);
            else if (kind == TCPOPT_WINDOW && length == TCPOLEN_WINDOW)
                *wscale = min(unsigned(options[at + 2]), unsigned(TCP_MAX_WINSHIFT));
            return false;
        });
    refresh_if_moved(cache);
    return reached;
}

// The TCP checksum is left to the caller, who gets the words before and after the change for it.
// They are filled in only for a straddling option; without an MSS option nothing is written,
// though the result may still be true.
bool zfw_set_mss(zfw_cache* cache, const uint8_t mss[2], uint8_t old_words[4], uint8_t new_words[4],
                 bool* straddles)
{
    const bool reached =
        walk_tcpopts(cache, [&](uint8_t* options, unsigned at, uint8_t kind, unsigned length) {
            if (kind != TCPOPT_MAXSEG || length != TCPOLEN_MAXSEG)
                return false;
            // An option at an odd offset puts its value across two 16-bit words of the header.
            *straddles = at & 1;
            // With `at` odd, at + 1 is even and the four bytes are two whole words. They stay
            // within the options: optlen is a multiple of 4, so an option ending at an odd offset
            // has at least one byte after it.
            if (*straddles)
                memcpy(old_words, options + at + 1, 4);
            memcpy(options + at + 2, mss, 2);
            if (*straddles)
                memcpy(new_words, options + at + 1, 4);
            return true;
        });
    refresh_if_moved(cache);
    return reached;
}

// Destroys the old address that zfw_rwrcksum computes from, so it has to come second.
bool zfw_rwrip(zfw_cache* cache, unsigned which, const void* addr)
{
    memcpy(which ? cache->dst : cache->src, addr, cache->alen);
    return true;
}

// The source and destination ports lie at the same places in TCP and UDP headers.
static constexpr size_t SPORT_AT = 0, DPORT_AT = 2;

static size_t port_at(unsigned which) { return which ? DPORT_AT : SPORT_AT; }

uint16_t zfw_port(const zfw_cache* cache, unsigned which)
{
    return load16(static_cast<const uint8_t*>(cache->l4) + port_at(which));
}

// The port is stored as given, in network order.
bool zfw_rwrport(zfw_cache* cache, unsigned which, uint16_t port)
{
    store16(static_cast<uint8_t*>(cache->l4) + port_at(which), port);
    return true;
}

// Call this before the address or port is changed, as the old values are read from the packet. A
// nonzero `which` means the destination, and port 0 means that the port stays.
bool zfw_rwrcksum(zfw_cache* cache, unsigned which, const void* addr, uint16_t port)
{
    const uint8_t* old_addr = which ? cache->dst : cache->src;
    // Only IPv4 has a checksum over its own header.
    if (cache->info & ZFW_CACHE_IP4) {
        struct ip* header = static_cast<struct ip*>(cache->ip);
        store16(&header->ip_sum, zfw_addr_cksum(load16(&header->ip_sum), cache->alen, old_addr, addr));
    }
    uint8_t* sum = nullptr;
    if ((cache->info & (ZFW_CACHE_TCP | ZFW_CACHE_L4_SHORT)) == ZFW_CACHE_TCP)
        sum = reinterpret_cast<uint8_t*>(&static_cast<tcphdr*>(cache->l4)->th_sum);
    else if (cache->info & ZFW_CACHE_TCP)
        return true; // a quote that ends before the checksum
    else if (cache->info & ZFW_CACHE_UDP) {
        sum = reinterpret_cast<uint8_t*>(&static_cast<udphdr*>(cache->l4)->uh_sum);
        if (load16(sum) == 0)
            return true; // no checksum
    } else if ((cache->info & (ZFW_CACHE_ICMP | ZFW_CACHE_IP6)) == (ZFW_CACHE_ICMP | ZFW_CACHE_IP6)) {
        // ICMPv6 covers the pseudo-header, so an address change must show in its checksum too.
        sum = static_cast<uint8_t*>(cache->l4) + 2;
    }
    if (!sum)
        return true;
    uint16_t cksum = zfw_addr_cksum(load16(sum), cache->alen, old_addr, addr);
    if (port && (cache->info & (ZFW_CACHE_TCP | ZFW_CACHE_UDP))) {
        const uint8_t* ports = static_cast<const uint8_t*>(cache->l4);
        cksum = zfw_fixup16_cksum(cksum, load16(ports + (which ? 2 : 0)), port);
    }
    if ((cache->info & ZFW_CACHE_UDP) && cksum == 0)
        cksum = 0xffff; // zero would say there is none
    store16(sum, cksum);
    return true;
}

int zfw_napt_rwr(zfw_cache* cache, unsigned which, const void* addr, uint16_t port)
{
    // Checksums first, while the packet still holds the old values. For ICMP a nonzero port is
    // accepted and ignored.
    zfw_rwrcksum(cache, which, addr, port);
    zfw_rwrip(cache, which, addr);
    if (!port)
        return 0;
    if (cache->info & (ZFW_CACHE_TCP | ZFW_CACHE_UDP)) {
        zfw_rwrport(cache, which, port);
        return 0;
    }
    return cache->info & ZFW_CACHE_ICMP ? 0 : ENOTSUP;
}

// Touches no checksum: the adjustment, added to one word of the address, is what offsets the
// change of prefix in the sums that cover it.
int zfw_npt66_rwr(zfw_cache* cache, unsigned which, const void* prefix, unsigned length, uint16_t adjustment)
{
    if (!(cache->info & ZFW_CACHE_IP6) || length > 128)
        return EINVAL;
    uint8_t* addr = which ? cache->dst : cache->src;
    uint16_t words[8];
    memcpy(words, addr, sizeof words);
    unsigned adjusted;
    // Up to 48 bits the fourth word lies outside the prefix and takes the adjustment. A value of
    // 0xffff there is refused.
    if (length <= NPT66_SHORT_PREFIX) {
        adjusted = NPT66_SUBNET_WORD;
        if (words[adjusted] == 0xffff)
            return EINVAL;
    } else {
        const bool zeros = !(words[4] | words[5] | words[6] | words[7]);
        const bool ones = (words[4] & words[5] & words[6] & words[7]) == 0xffff;
        if (zeros || ones)
            return EINVAL;
        adjusted = 4;
        // Ends within the array, since the four words are known not to be all 0xffff.
        while (words[adjusted] == 0xffff)
            adjusted++;
    }

    uint16_t prefix_words[8];
    memcpy(prefix_words, prefix, sizeof prefix_words);
    const unsigned whole = length / 16, rest = length % 16;
    for (unsigned i = 0; i < whole; i++)
        words[i] = prefix_words[i];
    if (rest) {
        // For a length of 20, one whole word is replaced and `rest` is 4, so the mask is 0xf000:
        // the next word takes its top four bits from the new prefix and keeps its lower twelve.
        const uint16_t mask = htons(uint16_t(0xffff << (16 - rest)));
        words[whole] = uint16_t((words[whole] & ~mask) | (prefix_words[whole] & mask));
    }

    uint32_t sum = uint32_t(ntohs(words[adjusted])) + adjustment;
    // One fold is enough for two 16-bit terms: 0xfff0 + 0x0020 = 0x10010 becomes 0x0011. A result
    // of 0xffff is written as 0, which is the same value in ones' complement.
    sum = (sum & 0xffff) + (sum >> 16);
    if (sum == 0xffff)
        sum = 0;
    words[adjusted] = htons(uint16_t(sum));
    memcpy(addr, words, sizeof words);
    return 0;
}

const char* zfw_addr_dump(const void* addr, unsigned alen, char* buffer, size_t size)
{
    const uint8_t* a = static_cast<const uint8_t*>(addr);
    if (alen == ZFW_IP4_ALEN) {
        snprintf(buffer, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return buffer;
    }
    // snprintf returns the length it wanted, so `used` can pass `size`. Each further write is
    // guarded by used < size, without which size - used would wrap round.
    size_t used = snprintf(buffer, size, "[");
    for (unsigned i = 0; i + 1 < alen && used < size; i += 2)
        used += snprintf(buffer + used, size - used, i ? ":%x" : "%x", unsigned(a[i] << 8 | a[i + 1]));
    if (used < size)
        snprintf(buffer + used, size - used, "]");
    return buffer;
}
