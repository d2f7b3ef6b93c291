// The "normalize" extension: scrubs passing packets. An IPv4 header may get a random identifier, lose its
// don't-fragment bit or have its TTL raised; a TCP SYN may have its MSS lowered. Every rewrite fixes the
// checksums it touches incrementally, unless the stack had still to compute the transport's. It is built
// in as the module "zfw_ext_normalize", which needs "zfw".
#include "abi/ip.h"
#include "abi/tcp.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/module/module.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"

namespace {

struct normalize_params {
    int min_ttl;
    int max_mss;
    bool random_id;
    bool no_df;
};

constexpr unsigned TCP_SUM_AT = 16;
constexpr uint64_t MAX_TTL = 255, MAX_MSS = 65535;

uint16_t load16(const void* at)
{
    uint16_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

void store16(void* at, uint16_t word) { memcpy(at, &word, sizeof word); }

int zfw_normalize_ctor(zfw_rproc* rp, const nvlist* params)
{
    // A TTL or an MSS beyond its field would be cut when written: a TTL of 300 would set 44, an MSS of
    // 65536 would clamp every SYN to 0.
    const uint64_t min_ttl = dnvlist_get_number(params, "min-ttl", 0);
    const uint64_t max_mss = dnvlist_get_number(params, "max-mss", 0);
    if (min_ttl > MAX_TTL || max_mss > MAX_MSS)
        return EINVAL;
    normalize_params* np = static_cast<normalize_params*>(kmem_zalloc(sizeof(normalize_params), KM_SLEEP));
    np->min_ttl = int(min_ttl);
    np->max_mss = int(max_mss);
    np->random_id = dnvlist_get_bool(params, "random-id", false);
    np->no_df = dnvlist_get_bool(params, "no-df", false);
    zfw_rproc_assign(rp, np);
    return 0;
}

void zfw_normalize_dtor(zfw_rproc*, void* data) { kmem_free(data, sizeof(normalize_params)); }

// Makes the headers up to the end of the TCP options (or layer 4's start) the filter's to change.
bool writable_headers(zfw_cache* cache)
{
    size_t length = cache->hlen;
    if (cache->info & ZFW_CACHE_TCP)
        length += (static_cast<const tcphdr*>(cache->l4)->th_offx2 >> 4) * 4u;
    nbuf_reset(cache->nb);
    if (!nbuf_ensure_writable(cache->nb, length))
        return false;
    zfw_recache(cache);
    return true;
}

void normalize_ip4(zfw_cache* cache, const normalize_params* np)
{
    struct ip* header = static_cast<struct ip*>(cache->ip);
    uint16_t sum = load16(&header->ip_sum);
    const uint16_t off = ntohs(load16(&header->ip_off));
    // A fragment keeps its identifier, or its datagram could never be put together again.
    if (np->random_id && !(off & (IP_MF | IP_OFFMASK))) {
        uint16_t id = uint16_t(cprng_fast32());
        id = id ? id : 1;
        const uint16_t old_id = load16(&header->ip_id);
        store16(&header->ip_id, id);
        sum = zfw_fixup16_cksum(sum, old_id, id);
    }
    if (np->no_df && (off & IP_DF)) {
        const uint16_t old_off = load16(&header->ip_off);
        const uint16_t new_off = htons(uint16_t(off & ~IP_DF));
        store16(&header->ip_off, new_off);
        sum = zfw_fixup16_cksum(sum, old_off, new_off);
    }
    if (np->min_ttl && header->ip_ttl < np->min_ttl) {
        // The TTL shares its 16-bit word with the protocol.
        const uint16_t old_word = load16(&header->ip_ttl);
        header->ip_ttl = uint8_t(np->min_ttl);
        sum = zfw_fixup16_cksum(sum, old_word, load16(&header->ip_ttl));
    }
    store16(&header->ip_sum, sum);
}

void clamp_mss(zfw_cache* cache, const normalize_params* np, int di)
{
    uint8_t mss[2] = {};
    unsigned wscale = 0;
    if (!zfw_fetch_tcpopts(cache, mss, &wscale))
        return;
    const unsigned current = unsigned(mss[0] << 8 | mss[1]);
    const unsigned limit = unsigned(np->max_mss) & 0xffff;
    if (current == 0 || limit >= current)
        return;
    const uint8_t clamped[2] = {uint8_t(limit >> 8), uint8_t(limit)};
    uint8_t old_words[4], new_words[4];
    bool straddles = false;
    if (!zfw_set_mss(cache, clamped, old_words, new_words, &straddles))
        return;
    if (nbuf_cksum_barrier(cache->nb, di)) {
        zfw_recache(cache);
        return; // the stack's own checksum now covers the new value
    }
    uint8_t* sum_at = static_cast<uint8_t*>(cache->l4) + TCP_SUM_AT;
    uint16_t sum = load16(sum_at);
    if (straddles) {
        sum = zfw_fixup16_cksum(sum, load16(old_words), load16(new_words));
        sum = zfw_fixup16_cksum(sum, load16(old_words + 2), load16(new_words + 2));
    } else {
        sum = zfw_fixup16_cksum(sum, load16(mss), load16(clamped));
    }
    store16(sum_at, sum);
}

bool zfw_normalize(zfw_cache* cache, void* data, const zfw_match_info* mi, int* decision)
{
    const normalize_params* np = static_cast<const normalize_params*>(data);
    if (*decision == ZFW_DECISION_BLOCK)
        return true;
    const bool ip4_work = (cache->info & ZFW_CACHE_IP4) && (np->random_id || np->no_df || np->min_ttl);
    const bool mss_work = np->max_mss && (cache->info & ZFW_CACHE_TCP) &&
                          (static_cast<const tcphdr*>(cache->l4)->th_flags & TH_SYN);
    if (!ip4_work && !mss_work)
        return true;
    if (!writable_headers(cache))
        return true; // the packet is gone; the handler finds no buffer
    if (ip4_work)
        normalize_ip4(cache, np);
    if (mss_work)
        clamp_mss(cache, np, mi->di);
    return true;
}

constexpr zfw_ext_ops zfw_normalize_ops = {
    .version = ZFW_EXT_VERSION,
    .context = nullptr,
    .ctor = zfw_normalize_ctor,
    .dtor = zfw_normalize_dtor,
    .proc = zfw_normalize,
};

constinit zfw_ext* normalize_id;

} // namespace

// The registration with an instance given explicitly.
zfw_ext* zfw_ext_normalize_init(zfw_instance* zfw)
{
    return zfw_ext_register(zfw, "normalize", &zfw_normalize_ops);
}
int zfw_ext_normalize_fini(zfw_instance* zfw, zfw_ext* id) { return zfw_ext_unregister(zfw, id); }

MODULE(MODULE_CLASS_MISC, zfw_ext_normalize, "zfw");

static int zfw_ext_normalize_modcmd(module_cmd command, void*)
{
    return zfw_ext_modcmd(command, "normalize", &zfw_normalize_ops, &normalize_id);
}
