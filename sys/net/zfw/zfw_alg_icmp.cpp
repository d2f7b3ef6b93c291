// The ICMP gateway: it gives ICMP and ICMPv6 queries their identifier as a connection key, attaches ICMP
// errors to the connection of the packet they quote, and when NAT translates an error, turns the quoted
// packet back into the one its sender sent, so that the sender recognises its own packet. It is built in as
// the module "zfw_alg_icmp", which needs "zfw".
//
// The quoted packet is parsed into a second cache over the same buffer; every change to the buffer's
// layout is followed by a re-parse of the outer packet.
#include "abi/ip.h"
#include "abi/tcp.h"
#include "abi/udp.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr uint8_t PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMPV6 = 58;
constexpr size_t ICMP_HEADER = 8;
constexpr unsigned TTL_LIMIT = 48;
constexpr uint16_t TRACEROUTE_FIRST = 33434, TRACEROUTE_LAST = 33484;
constexpr size_t TCP_SUM_AT = 16, UDP_SUM_AT = 6, ICMP_SUM_AT = 2;

constinit zfw_alg* zfw_icmp_alg; // the kernel instance's

bool icmp4_query(uint8_t type)
{
    switch (type) {
    case 0: // echo reply
    case 8: // echo
    case 13:
    case 14: // timestamp and its reply
    case 15:
    case 16: // information request and reply
        return true;
    default:
        return false;
    }
}

bool icmp4_error(uint8_t type)
{
    switch (type) {
    case 3:  // unreachable
    case 4:  // source quench
    case 5:  // redirect
    case 11: // time exceeded
    case 12: // parameter problem
        return true;
    default:
        return false;
    }
}

bool icmp6_query(uint8_t type) { return type == 128 || type == 129; }
bool icmp6_error(uint8_t type) { return type >= 1 && type <= 4; }

uint16_t load16(const void* at)
{
    uint16_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

void store16(void* at, uint16_t word) { memcpy(at, &word, sizeof word); }

uint8_t icmp_type(const zfw_cache* cache) { return *static_cast<const uint8_t*>(cache->l4); }

// A message of one family with the cursor at its header: a query, or an error whose quote the inner cache
// takes, which must reach a layer-4 header; of TCP, the 8 bytes that a router need not quote beyond do.
// An error quotes a datagram of its own family only: a quote of the other one would find that family's
// connections for a packet that belongs to none of them.
bool inspect_type(bool (*is_query)(uint8_t), bool (*is_error)(uint8_t), uint32_t family, uint8_t type,
                  zfw_cache* inner, bool* query)
{
    *query = is_query(type);
    if (*query)
        return true;
    if (!is_error(type) || !nbuf_advance(inner->nb, ICMP_HEADER, 1))
        return false;
    const uint32_t flags = zfw_cache_quote(inner);
    return (flags & ZFW_CACHE_LAYER4) && (flags & family);
}

bool zfwa_icmp4_inspect(uint8_t type, zfw_cache* inner, bool* query)
{
    return inspect_type(icmp4_query, icmp4_error, ZFW_CACHE_IP4, type, inner, query);
}

bool zfwa_icmp6_inspect(uint8_t type, zfw_cache* inner, bool* query)
{
    return inspect_type(icmp6_query, icmp6_error, ZFW_CACHE_IP6, type, inner, query);
}

// Whether the packet is an ICMP query (and marks it one) or an error whose quote went into `inner`.
bool zfwa_icmp_inspect(zfw_cache* cache, zfw_cache* inner, bool* query)
{
    *query = false;
    nbuf* nb = cache->nb;
    nbuf_reset(nb);
    const uint8_t* header = static_cast<const uint8_t*>(nbuf_advance(nb, cache->hlen, ICMP_HEADER));
    if (!header)
        return false;
    *inner = {};
    inner->zfw = cache->zfw;
    inner->nb = nb;
    const uint8_t type = header[0];
    bool found;
    if ((cache->info & ZFW_CACHE_IP4) && cache->proto == PROTO_ICMP)
        found = zfwa_icmp4_inspect(type, inner, query);
    else if ((cache->info & ZFW_CACHE_IP6) && cache->proto == PROTO_ICMPV6)
        found = zfwa_icmp6_inspect(type, inner, query);
    else
        return false;
    if (*query)
        cache->info |= ZFW_CACHE_ALG_ICMP;
    return found;
}

zfw_conn* zfwa_icmp_conn(zfw_cache* cache, int di)
{
    if (!(cache->info & ZFW_CACHE_ICMP))
        return nullptr;
    zfw_cache inner;
    bool query;
    const bool parsed = zfwa_icmp_inspect(cache, &inner, &query);
    if (!parsed) {
        zfw_recache(cache);
        return nullptr;
    }
    if (query) {
        // Found by its identifier, through the ordinary lookup; the cache must still describe the packet.
        if (nbuf_flag_p(cache->nb, NBUF_DATAREF_RESET)) {
            zfw_recache(cache);
            cache->info |= ZFW_CACHE_ALG_ICMP;
        }
        return nullptr;
    }
    // The quoted packet went the other way.
    uint8_t* swap = inner.src;
    inner.src = inner.dst;
    inner.dst = swap;
    bool keyed = false;
    uint8_t ports[4];
    switch (inner.proto) {
    case PROTO_TCP:
    case PROTO_UDP: {
        const uint8_t* quoted = static_cast<const uint8_t*>(inner.l4);
        memcpy(ports, quoted + 2, 2);
        memcpy(ports + 2, quoted, 2);
        inner.l4 = ports;
        keyed = true;
        break;
    }
    case PROTO_ICMP:
        keyed = icmp4_query(icmp_type(&inner));
        break;
    case PROTO_ICMPV6:
        keyed = icmp6_query(icmp_type(&inner));
        break;
    default:
        break;
    }
    zfw_conn* conn = nullptr;
    if (keyed) {
        inner.info |= ZFW_CACHE_ALG_ICMP;
        unsigned flow;
        conn = zfw_conn_lookup(&inner, di, &flow);
    }
    zfw_recache(cache);
    return conn;
}

bool zfwa_icmp_match(zfw_cache* cache, zfw_nat* nat, int di)
{
    if (di != ZFW_DIR_OUT)
        return false;
    unsigned ttl;
    if (cache->info & ZFW_CACHE_IP4)
        ttl = static_cast<const struct ip*>(cache->ip)->ip_ttl;
    else
        ttl = static_cast<const zfw_ip6_header*>(cache->ip)->hlim;
    if (ttl > TTL_LIMIT)
        return false;
    bool traced = cache->proto == PROTO_ICMP || cache->proto == PROTO_ICMPV6;
    if (cache->proto == PROTO_TCP || cache->proto == PROTO_UDP) {
        const uint16_t port = ntohs(load16(static_cast<const uint8_t*>(cache->l4) + 2));
        traced = port >= TRACEROUTE_FIRST && port <= TRACEROUTE_LAST;
    }
    if (traced)
        zfw_nat_setalg(nat, zfw_icmp_alg, 0);
    return traced;
}

// An error quotes a packet that went the other way, as NAT left it. Whichever way the error goes, the quote
// becomes the packet that the error's receiver sent: the receiver knows its own packet then, and sees no
// address from behind NAT.
bool zfwa_icmp_nat(zfw_cache* cache, zfw_nat* nat, unsigned flow)
{
    if (!(cache->info & ZFW_CACHE_ICMP))
        return false;
    // The quote is rewritten in place, so the whole packet must be the filter's to change.
    nbuf* nb = cache->nb;
    nbuf_reset(nb);
    if (!nbuf_ensure_writable(nb, mbuf_chain_length(nbuf_head_mbuf(nb))))
        return false;
    zfw_recache(cache);
    uint16_t icmp_sum = load16(static_cast<const uint8_t*>(cache->l4) + ICMP_SUM_AT);

    zfw_cache inner;
    bool query;
    if (!zfwa_icmp_inspect(cache, &inner, &query) || query) {
        zfw_recache(cache);
        return false;
    }
    uint8_t* ip_sum = nullptr;
    if (inner.info & ZFW_CACHE_IP4)
        ip_sum = reinterpret_cast<uint8_t*>(&static_cast<struct ip*>(inner.ip)->ip_sum);
    const uint16_t old_ip_sum = ip_sum ? load16(ip_sum) : 0;
    const void* addr;
    uint16_t port;
    const unsigned side = zfw_nat_quoted(nat, flow, &addr, &port);
    uint8_t* l4_sum = nullptr;
    uint8_t* quoted_icmp6_sum = nullptr;
    bool ported = false;
    switch (inner.proto) {
    case PROTO_TCP:
        // A short quote ends before the checksum: there is none to follow.
        if (!(inner.info & ZFW_CACHE_L4_SHORT))
            l4_sum = static_cast<uint8_t*>(inner.l4) + TCP_SUM_AT;
        ported = true;
        break;
    case PROTO_UDP:
        l4_sum = static_cast<uint8_t*>(inner.l4) + UDP_SUM_AT;
        ported = true;
        break;
    case PROTO_ICMP:
        break;
    case PROTO_ICMPV6:
        // Its checksum covers the addresses, so the rewrite below changes it; the outer checksum must
        // follow that change as it follows those of the quote's other checksums.
        quoted_icmp6_sum = static_cast<uint8_t*>(inner.l4) + ICMP_SUM_AT;
        break;
    default:
        zfw_recache(cache);
        return false;
    }
    const uint16_t old_l4_sum = l4_sum ? load16(l4_sum) : 0;
    const uint16_t old_icmp6_sum = quoted_icmp6_sum ? load16(quoted_icmp6_sum) : 0;

    icmp_sum = zfw_addr_cksum(icmp_sum, inner.alen, side ? inner.dst : inner.src, addr);
    if (port && ported)
        icmp_sum = zfw_fixup16_cksum(icmp_sum, zfw_port(&inner, side), port);
    if (zfw_napt_rwr(&inner, side, addr, ported ? port : 0) != 0) {
        zfw_recache(cache);
        return false;
    }
    if (ip_sum)
        icmp_sum = zfw_fixup16_cksum(icmp_sum, old_ip_sum, load16(ip_sum));
    if (l4_sum && (inner.proto == PROTO_TCP || old_l4_sum != 0))
        icmp_sum = zfw_fixup16_cksum(icmp_sum, old_l4_sum, load16(l4_sum));
    if (quoted_icmp6_sum)
        icmp_sum = zfw_fixup16_cksum(icmp_sum, old_icmp6_sum, load16(quoted_icmp6_sum));
    zfw_recache(cache);
    store16(static_cast<uint8_t*>(cache->l4) + ICMP_SUM_AT, icmp_sum);
    return true;
}

constexpr zfwa_funcs icmp_funcs = {
    .match = zfwa_icmp_match,
    .translate = zfwa_icmp_nat,
    .inspect = zfwa_icmp_conn,
    .destroy = nullptr,
};

} // namespace

zfw_alg* zfw_alg_icmp_init(zfw_instance* zfw) { return zfw_alg_register(zfw, "icmp", &icmp_funcs); }

void zfw_alg_icmp_fini(zfw_instance* zfw, zfw_alg* alg) { (void)zfw_alg_unregister(zfw, alg); }

MODULE(MODULE_CLASS_MISC, zfw_alg_icmp, "zfw");

static int zfw_alg_icmp_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        zfw_icmp_alg = zfw_alg_icmp_init(zfw_getkernctx());
        return zfw_icmp_alg ? 0 : ENOMEM;
    case MODULE_CMD_FINI:
        zfw_alg_icmp_fini(zfw_getkernctx(), std::exchange(zfw_icmp_alg, nullptr));
        return 0;
    case MODULE_CMD_AUTOUNLOAD:
        return EBUSY;
    default:
        return ENOTTY;
    }
}
