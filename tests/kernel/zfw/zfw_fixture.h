// What the packet filter's kernel tests share: an instance that touches no interface, packets made from
// bytes and parsed as the filter parses them, the instance's counters, and outbound NAT to one address.
#pragma once

#include "kern/socket/mbuf.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"

namespace zfw_fixture {

inline const char* no_name(ifnet*) { return "none"; }
inline ifnet* no_interface(const char*) { return nullptr; }
inline void no_flush(uint32_t) {}
inline uint32_t no_meta(const ifnet*) { return 0; }
inline void no_setmeta(ifnet*, uint32_t) {}
inline constexpr zfw_ifops test_ifops = {no_name, no_interface, no_flush, no_meta, no_setmeta};

inline constexpr unsigned IP_HEADER = 20;

// A packet of `length` bytes, in a cluster when they need one.
inline mbuf* packet_of(const uint8_t* bytes, size_t length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    if (length > size_t(MHLEN))
        m_clget(m, MB_WAIT);
    memcpy(m->data, bytes, length);
    m->len = m->pkthdr.len = int(length);
    return m;
}

// The IPv4 header's checksum and, unless `sum_at` is 0, the transport checksum at that offset in the packet.
inline void set_checksums(mbuf* m, uint8_t protocol, unsigned layer4, unsigned sum_at)
{
    const uint16_t ip_sum = in_cksum(m, IP_HEADER);
    memcpy(m->data + 10, &ip_sum, 2);
    if (sum_at) {
        const uint16_t sum = in4_cksum(m, protocol, IP_HEADER, int(layer4));
        memcpy(m->data + sum_at, &sum, 2);
    }
}

// A packet as the filter's rules see it, freed with its scope.
struct parsed {
    nbuf nb;
    zfw_cache cache;
    uint32_t flags;

    parsed(zfw_instance* zfw, mbuf* m)
    {
        nbuf_init(zfw, &nb, m, nullptr);
        cache = {};
        cache.zfw = zfw;
        cache.nb = &nb;
        flags = zfw_cache_all(&cache);
    }
    parsed(zfw_instance* zfw, const uint8_t* bytes, size_t length) : parsed(zfw, packet_of(bytes, length)) {}
    ~parsed() { m_freem(nbuf_head_mbuf(&nb)); }
};

inline uint64_t counter(zfw_instance* zfw, zfw_stat_index index)
{
    zfw_stats stats;
    zfwk_stats(zfw, &stats);
    return stats.counters[index];
}

// The connections a save of the instance holds.
inline size_t connections(zfw_instance* zfw)
{
    nvlist* reply = nvlist_create(0);
    (void)zfw_conndb_export(zfw, reply);
    size_t count = 0;
    if (nvlist_exists_nvlist_array(reply, "conn-list"))
        nvlist_get_nvlist_array(reply, "conn-list", &count);
    nvlist_destroy(reply);
    return count;
}

// One rule with `attr` (through procedure `rproc` when one is named) and outbound NAT to `address` with the
// port map, loaded into `request`, which is consumed.
inline int load_nat(zfw_instance* zfw, nvlist* request, uint64_t attr, const uint8_t address[4],
                    const char* rproc = nullptr)
{
    nvlist* rule = nvlist_create(0);
    nvlist_add_number(rule, "attr", attr);
    if (rproc)
        nvlist_add_string(rule, "rproc", rproc);
    nvlist_append_nvlist_array(request, "rules", rule);
    nvlist_destroy(rule);
    nvlist* nat = nvlist_create(0);
    nvlist_add_number(nat, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_OUT);
    nvlist_add_number(nat, "type", ZFW_NATOUT);
    nvlist_add_number(nat, "flags", ZFW_NAT_PORTS | ZFW_NAT_PORTMAP);
    nvlist_add_binary(nat, "nat-addr", address, 4);
    nvlist_append_nvlist_array(request, "nat", nat);
    nvlist_destroy(nat);
    const int error = zfwk_load(zfw, request);
    nvlist_destroy(request);
    return error;
}

} // namespace zfw_fixture
