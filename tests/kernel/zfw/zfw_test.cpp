// The packet filter's inner routines: parsing hostile headers, rewriting with checksums that a full
// recomputation agrees with, prefix translation, the order rules are inspected in, dynamic members, and the
// prefix tables' rules; and the module's refusal to be unloaded by itself while it filters.
#include "abi/device.h"
#include "abi/ip.h"
#include "abi/zfw.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/if.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "zfw_fixture.h"

namespace {

using namespace zfw_fixture;

// IPv4 TCP from 10.1.0.5:40000 to 192.0.2.9:23 with a SYN and an MSS option, checksums correct.
void tcp4(uint8_t* p, size_t* length)
{
    static constexpr uint8_t header[] = {
        0x45, 0,  0, 44, 0x12, 0x34, 0, 0, 64, 6, 0,    0,    10,   1, 0, 5, 192, 0, 2, 9, 0x9c, 0x40,
        0,    23, 0, 0,  0x03, 0xe8, 0, 0, 0,  0, 0x60, 0x02, 0x40, 0, 0, 0, 0,   0, 2, 4, 0x05, 0xb4};
    memcpy(p, header, sizeof header);
    *length = sizeof header;
    mbuf* m = packet_of(p, *length);
    const uint16_t ip_sum = in_cksum(m, 20);
    memcpy(p + 10, &ip_sum, 2);
    m_freem(m);
    m = packet_of(p, *length);
    const uint16_t tcp_sum = in4_cksum(m, 6, 20, 24);
    memcpy(p + 36, &tcp_sum, 2);
    m_freem(m);
}

bool checksums_hold(const uint8_t* p, size_t length)
{
    mbuf* m = packet_of(p, length);
    const bool good = in_cksum(m, 20) == 0 && in4_cksum(m, p[9], 20, int(length) - 20) == 0;
    m_freem(m);
    return good;
}

} // namespace

KERNEL_TEST(zfw_cache_refuses_broken_headers)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    uint8_t p[64];
    size_t length;
    tcp4(p, &length);
    {
        parsed good(zfw, p, length);
        CHECK_EQ(good.flags, ZFW_CACHE_IP4 | ZFW_CACHE_LAYER4 | ZFW_CACHE_TCP);
        CHECK_EQ(good.cache.hlen, 20);
        CHECK_EQ(good.cache.proto, 6);
        uint8_t mss[2];
        unsigned wscale = 99;
        CHECK(zfw_fetch_tcpopts(&good.cache, mss, &wscale));
        CHECK_EQ(mss[0] << 8 | mss[1], 1460);
        CHECK_EQ(wscale, 99); // none given
    }
    // Cut anywhere inside the headers, the packet is malformed.
    for (size_t cut = 1; cut < 40; cut++) {
        parsed short_one(zfw, p, cut);
        CHECK_EQ(short_one.flags, ZFW_CACHE_FORMAT_ERROR);
    }
    uint8_t bent[64];
    memcpy(bent, p, length);
    bent[0] = 0x44; // a 16-byte IPv4 header
    CHECK_EQ(parsed(zfw, bent, length).flags, ZFW_CACHE_FORMAT_ERROR);
    memcpy(bent, p, length);
    bent[32] = 0x40; // a TCP data offset of 4
    CHECK_EQ(parsed(zfw, bent, length).flags, ZFW_CACHE_FORMAT_ERROR);
    memcpy(bent, p, length);
    bent[6] = 0x20; // more fragments: layer 4 is left alone
    CHECK_EQ(parsed(zfw, bent, length).flags, ZFW_CACHE_IP4 | ZFW_CACHE_IPFRAG);
    bent[0] = 0x75; // neither version
    CHECK_EQ(parsed(zfw, bent, length).flags, 0);
}

KERNEL_TEST(zfw_cache_walks_ipv6_extension_headers)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // IPv6, a hop-by-hop header, a fragment header, then UDP.
    uint8_t p[40 + 8 + 8 + 8 + 8] = {0x60, 0, 0, 0, 0, 32, 0, 64};
    p[6] = 0;   // hop-by-hop
    p[40] = 44; // then a fragment header
    p[48] = 17; // then UDP
    uint8_t* udp = p + 56;
    udp[0] = 0x13, udp[1] = 0x88, udp[3] = 53, udp[5] = 8;
    {
        parsed atomic(zfw, p, 64);
        CHECK_EQ(atomic.flags, ZFW_CACHE_IP6 | ZFW_CACHE_LAYER4 | ZFW_CACHE_UDP); // an atomic fragment
        CHECK_EQ(atomic.cache.hlen, 56);
        CHECK_EQ(atomic.cache.alen, 16);
    }
    p[51] = 1; // more fragments
    CHECK_EQ(parsed(zfw, p, 64).flags, ZFW_CACHE_IP6 | ZFW_CACHE_IPFRAG);
    p[51] = 0;
    p[48] = 44; // a second fragment header
    CHECK_EQ(parsed(zfw, p, sizeof p).flags, ZFW_CACHE_FORMAT_ERROR);
}

// A blocked packet answered with an ICMPv6 error gets its addresses' zone set in its header first; a
// cluster it shares with another holder must stay as that holder has it.
KERNEL_TEST(zfw_an_icmp6_error_for_a_shared_packet_leaves_the_sharer_alone)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // UDP from fe80::1 to fe80::2, big enough for a cluster.
    uint8_t p[40 + 360] = {0x60, 0, 0, 0, 360 >> 8, 360 & 0xff, 17, 64, 0xfe, 0x80};
    p[23] = 1;
    p[24] = 0xfe, p[25] = 0x80, p[39] = 2;
    uint8_t* udp = p + 40;
    udp[0] = 0x13, udp[1] = 0x88, udp[3] = 53, udp[4] = 360 >> 8, udp[5] = 360 & 0xff;
    mbuf* original = packet_of(p, sizeof p);
    mbuf* copy = m_copym(original, 0, int(sizeof p), MB_WAIT);
    CHECK(copy && mbuf_is_readonly(copy));

    nbuf nb;
    nbuf_init(zfw, &nb, copy, lo0ifp);
    zfw_cache cache = {};
    cache.zfw = zfw;
    cache.nb = &nb;
    CHECK_EQ(zfw_cache_all(&cache), ZFW_CACHE_IP6 | ZFW_CACHE_LAYER4 | ZFW_CACHE_UDP);
    if (!zfw_return_block(&cache, ZFW_RULE_RETICMP))
        m_freem(nbuf_head_mbuf(&nb));
    CHECK(memcmp(original->data, p, sizeof p) == 0);
    m_freem(original);
}

KERNEL_TEST(zfw_cache_reaches_headers_that_cross_buffers)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // IPv6 with 104 bytes of destination options, then TCP, in 300 bytes split in two buffers at 150, as a
    // short frame arrives: the TCP header lies across the split, and all headers fit one header buffer.
    constexpr size_t LENGTH = 300, SPLIT = 150, OPTIONS = 104, TCP_AT = 40 + OPTIONS;
    uint8_t p[LENGTH] = {0x60};
    p[4] = uint8_t((LENGTH - 40) >> 8);
    p[5] = uint8_t(LENGTH - 40);
    p[6] = 60; // destination options
    p[7] = 64;
    p[40] = 6;
    p[41] = OPTIONS / 8 - 1;
    p[TCP_AT + 1] = 80;
    p[TCP_AT + 3] = 80;
    p[TCP_AT + 12] = 5 << 4;
    p[TCP_AT + 13] = 0x10;
    mbuf* head = m_gethdr(MB_WAIT, MBT_DATA);
    mbuf* tail = m_get(MB_WAIT, MBT_DATA);
    memcpy(head->data, p, SPLIT);
    memcpy(tail->data, p + SPLIT, LENGTH - SPLIT);
    head->len = SPLIT;
    tail->len = LENGTH - SPLIT;
    head->next = tail;
    head->pkthdr.len = LENGTH;
    parsed split(zfw, head);
    CHECK_EQ(split.flags, ZFW_CACHE_IP6 | ZFW_CACHE_LAYER4 | ZFW_CACHE_TCP);
    CHECK_EQ(split.cache.hlen, TCP_AT);
}

KERNEL_TEST(zfw_rewrites_keep_checksums_right)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    uint8_t p[64];
    size_t length;
    tcp4(p, &length);
    CHECK(checksums_hold(p, length));
    parsed packet(zfw, p, length);
    static constexpr uint8_t translated[] = {192, 0, 2, 1};
    CHECK_EQ(zfw_napt_rwr(&packet.cache, 0, translated, htons(1024)), 0);
    uint8_t out[64];
    m_copydata(nbuf_head_mbuf(&packet.nb), 0, int(length), out);
    CHECK_EQ(memcmp(out + 12, translated, 4), 0);
    CHECK_EQ(out[20] << 8 | out[21], 1024);
    CHECK(checksums_hold(out, length));

    // A clamped MSS at an odd offset straddles two words: the recorded words fix the checksum.
    uint8_t words_old[4], words_new[4];
    bool straddles = true;
    static constexpr uint8_t mss[2] = {0x05, 0x78};
    CHECK(zfw_set_mss(&packet.cache, mss, words_old, words_new, &straddles));
    CHECK(!straddles);

    CHECK_EQ(zfw_netmask_check(4, 32), 0);
    CHECK_EQ(zfw_netmask_check(4, 255), 0);
    CHECK_EQ(zfw_netmask_check(4, 33), EINVAL);
    CHECK_EQ(zfw_netmask_check(16, 128), 0);
    CHECK_EQ(zfw_netmask_check(16, 129), EINVAL);
    CHECK_EQ(zfw_netmask_check(8, 255), EINVAL);
}

KERNEL_TEST(zfw_translates_ipv6_prefixes_checksum_neutrally)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // The example of RFC 6296: fd01:203:405:1::1234 behind fd01:203:405::/48 leaves as 2001:db8:1:d550::1234.
    uint8_t p[48] = {0x60, 0,    0,    0,    0, 8, 59, 64, 0xfd, 0x01, 0x02, 0x03,
                     0x04, 0x05, 0x00, 0x01, 0, 0, 0,  0,  0,    0,    0x12, 0x34};
    static constexpr uint8_t external[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01};
    static constexpr uint8_t expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0xd5, 0x50,
                                             0,    0,    0,    0,    0,    0,    0x12, 0x34};
    constexpr uint16_t adjustment = 0xd54f; // the internal prefix's sum less the external one's
    {
        parsed packet(zfw, p, sizeof p);
        CHECK_EQ(zfw_npt66_rwr(&packet.cache, 0, external, 48, adjustment), 0);
        CHECK_EQ(memcmp(packet.cache.src, expected, 16), 0);
    }
    p[14] = p[15] = 0xff; // subnet word 0xffff: refused for a /48
    {
        parsed packet(zfw, p, sizeof p);
        CHECK_EQ(zfw_npt66_rwr(&packet.cache, 0, external, 48, adjustment), EINVAL);
        CHECK_EQ(packet.cache.src[0], 0xfd); // left as it was
    }
    memset(p + 16, 0, 8); // an all-zero identifier: refused for a /64
    {
        parsed packet(zfw, p, sizeof p);
        CHECK_EQ(zfw_npt66_rwr(&packet.cache, 0, external, 64, adjustment), EINVAL);
    }
}

namespace {

zfw_rule* make_rule(uint32_t attr, uint32_t skip_to = 0, int priority = 0)
{
    nvlist* description = nvlist_create(0);
    nvlist_add_number(description, "attr", attr);
    nvlist_add_number(description, "skip-to", skip_to);
    nvlist_add_number(description, "prio", uint64_t(int64_t(priority)));
    zfw_rule* rule = zfw_rule_alloc(nullptr, description);
    nvlist_destroy(description);
    return rule;
}

struct ruleset_case {
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    zfw_ruleset* set = zfw_ruleset_create(8);
    uint8_t bytes[64];
    size_t length;
    ruleset_case() { tcp4(bytes, &length); }
    ~ruleset_case()
    {
        zfw_ruleset_destroy(set);
        zfwk_destroy(zfw);
    }
    zfw_rule* add(uint32_t attr, uint32_t skip_to = 0)
    {
        zfw_rule* rule = make_rule(attr, skip_to);
        zfw_ruleset_insert(set, rule);
        return rule;
    }
    const zfw_rule* inspect(int di = ZFW_DIR_IN)
    {
        parsed packet(zfw, bytes, length);
        return zfw_ruleset_inspect(&packet.cache, set, di, 0);
    }
};

constexpr uint32_t BOTH = ZFW_RULE_DIMASK;

} // namespace

KERNEL_TEST(zfw_rules_are_inspected_in_their_order)
{
    {
        ruleset_case c;
        CHECK(c.inspect() == nullptr); // an empty set leaves the default to decide
        zfw_rule* first = c.add(BOTH);
        zfw_rule* second = c.add(ZFW_RULE_PASS | BOTH);
        CHECK(c.inspect() == second); // the later match wins
        second->attr &= ~BOTH;
        CHECK(c.inspect() == first); // no direction: never matches
        second->attr |= ZFW_RULE_OUT;
        CHECK(c.inspect(ZFW_DIR_IN) == first);
        CHECK(c.inspect(ZFW_DIR_OUT) == second);
        first->attr |= ZFW_RULE_FINAL;
        CHECK(c.inspect(ZFW_DIR_OUT) == first);
    }
    {
        // A match inside a group, then another group: the second group is a barrier.
        ruleset_case c;
        c.add(ZFW_RULE_GROUP | BOTH, 2);
        zfw_rule* inside = c.add(ZFW_RULE_PASS | BOTH);
        c.add(ZFW_RULE_GROUP | BOTH, 4);
        c.add(BOTH);
        CHECK(c.inspect() == inside);
    }
    {
        // A group that does not match is skipped whole.
        ruleset_case c;
        c.add(ZFW_RULE_GROUP | ZFW_RULE_OUT, 2);
        c.add(ZFW_RULE_PASS | BOTH);
        zfw_rule* after = c.add(BOTH);
        CHECK(c.inspect(ZFW_DIR_IN) == after);
    }
    {
        // A skip-to with the loader's own bit loads as "the next rule" and never sends inspection back.
        ruleset_case c;
        c.add(ZFW_RULE_OUT, 0x80000000);
        zfw_rule* last = c.add(ZFW_RULE_OUT, 0x80000000);
        CHECK(c.inspect(ZFW_DIR_IN) == nullptr);
        CHECK(c.inspect(ZFW_DIR_OUT) == last);
    }
}

KERNEL_TEST(zfw_dynamic_members_keep_their_priorities)
{
    ruleset_case c;
    zfw_rule* group = make_rule(ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC | BOTH);
    strlcpy(group->name, "g", sizeof group->name);
    zfw_ruleset_insert(c.set, group);
    const int priorities[] = {5, 1, 5, -2};
    zfw_rule* members[4];
    for (int i = 0; i < 4; i++) {
        members[i] = make_rule(ZFW_RULE_DYNAMIC | BOTH, 0, priorities[i]);
        members[i]->key[0] = i < 2 ? 'k' : 'x';
        CHECK_EQ(zfw_ruleset_add(c.set, "g", members[i]), 0);
    }
    const zfw_rule* expected[] = {members[3], members[1], members[0], members[2]};
    const zfw_rule* member = group->members;
    for (const zfw_rule* want : expected) {
        CHECK(member == want);
        member = member->next_member;
    }
    CHECK_EQ(members[3]->priority, 0);
    CHECK(c.inspect() == members[2]); // the last match, with none final

    zfw_rule* stray = make_rule(ZFW_RULE_DYNAMIC);
    CHECK_EQ(zfw_ruleset_add(c.set, "nosuch", stray), ESRCH);
    zfw_rule_free(stray);
    zfw_rule* plain = make_rule(BOTH);
    CHECK_EQ(zfw_ruleset_add(c.set, "g", plain), EINVAL);
    zfw_rule_free(plain);

    // Of two members with the key, the later in the list goes.
    CHECK_EQ(zfw_ruleset_remkey(c.set, "g", "k", 1), 0);
    CHECK(members[1]->next_member == members[2]);
    CHECK(group->members->next_member == members[1]);
    CHECK_EQ(zfw_ruleset_remove(c.set, "g", members[2]->id), 0);
    CHECK_EQ(zfw_ruleset_remove(c.set, "g", members[2]->id), ENOENT);
    zfw_ruleset_gc(c.set);
    CHECK_EQ(zfw_ruleset_flush(c.set, "g"), 0);
    CHECK(group->members == nullptr);
    zfw_ruleset_gc(c.set);
}

KERNEL_TEST(zfw_dynamic_members_decide_in_the_old_set_until_the_new_one_is_in_place)
{
    // A load hands a dynamic group's members to the new set before it puts that set in place: packets
    // still inspecting the old one meanwhile must meet them there too.
    ruleset_case c;
    const auto group = [](zfw_ruleset* set) {
        zfw_rule* made = make_rule(ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC | BOTH);
        strlcpy(made->name, "g", sizeof made->name);
        zfw_ruleset_insert(set, made);
        return made;
    };
    group(c.set);
    zfw_rule* member = make_rule(ZFW_RULE_DYNAMIC | ZFW_RULE_PASS | BOTH);
    CHECK_EQ(zfw_ruleset_add(c.set, "g", member), 0);
    zfw_ruleset* next = zfw_ruleset_create(8);
    zfw_rule* taker = group(next);
    zfw_rule* twin = group(next); // a NAT set may name two groups alike: one list has one owner
    zfw_ruleset_reload(c.zfw, next, c.set, false);
    CHECK(c.inspect() == member);
    CHECK((taker->members == member) != (twin->members == member));
    CHECK(taker->members == nullptr || twin->members == nullptr);
    zfw_ruleset* old = std::exchange(c.set, next);
    CHECK(c.inspect() == member);
    zfw_ruleset_destroy(old); // which no longer owns the member
}

KERNEL_TEST(zfw_prefix_tables_keep_their_rules)
{
    zfw_table* table = zfw_table_create("t", 0, ZFW_TABLE_LPM, nullptr, 0);
    static constexpr uint8_t net8[4] = {10, 0, 0, 0}, net16[4] = {10, 1, 0, 0}, host[4] = {10, 1, 2, 3},
                             other[4] = {203, 0, 113, 1};
    CHECK_EQ(zfw_table_insert(table, 4, net8, 8), 0);
    CHECK_EQ(zfw_table_insert(table, 4, net16, 16), EEXIST); // already covered
    CHECK_EQ(zfw_table_lookup(table, 4, host), 0);
    CHECK_EQ(zfw_table_remove(table, 4, host, 32), 0); // takes the /8 that covers it
    CHECK_EQ(zfw_table_lookup(table, 4, host), ENOENT);
    CHECK_EQ(zfw_table_insert(table, 4, net16, 16), 0);
    CHECK_EQ(zfw_table_insert(table, 4, net8, 8), 0); // a wider one after a narrower one is fine
    CHECK_EQ(zfw_table_lookup(table, 4, other), ENOENT);
    CHECK_EQ(zfw_table_insert(table, 4, other, 0), 0); // /0: every address of its length
    CHECK_EQ(zfw_table_lookup(table, 4, other), 0);
    static constexpr uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    CHECK_EQ(zfw_table_lookup(table, 16, v6), ENOENT);
    CHECK_EQ(zfw_table_insert(table, 4, host, 33), EINVAL);
    CHECK_EQ(zfw_table_flush(table), 0);
    CHECK_EQ(zfw_table_lookup(table, 4, host), ENOENT);
    zfw_table_destroy(table);

    zfw_table* set = zfw_table_create("s", 0, ZFW_TABLE_IPSET, nullptr, 0);
    CHECK_EQ(zfw_table_insert(set, 4, host, 24), EINVAL); // whole addresses only
    CHECK_EQ(zfw_table_insert(set, 4, host, 255), 0);
    CHECK_EQ(zfw_table_insert(set, 4, host, 255), EEXIST);
    CHECK_EQ(zfw_table_lookup(set, 4, host), 0);
    CHECK_EQ(zfw_table_remove(set, 4, host, 255), 0);
    CHECK_EQ(zfw_table_lookup(set, 4, host), ENOENT);
    zfw_table_gc(nullptr, set);
    zfw_table_destroy(set);
}

KERNEL_TEST(zfw_interface_ids_change_at_each_flush_and_fit_sixteen_bits)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    const uint32_t first = zfw_ifmap_register(zfw, "le0");
    CHECK(first != 0);
    CHECK_EQ(zfw_ifmap_register(zfw, "le0"), first);
    char name[ZFW_IFNAME_SLOT];
    zfw_ifmap_copylogname(zfw, first, name, sizeof name);
    CHECK_EQ(strcmp(name, "le0"), 0);
    zfw_ifmap_copylogname(zfw, 0, name, sizeof name);
    CHECK_EQ(strcmp(name, "???"), 0);
    uint32_t previous = first;
    for (int flush = 0; flush < 2100; flush++) {
        zfw_ifmap_flush(zfw);
        zfw_ifmap_register(zfw, "le1");
        const uint32_t id = zfw_ifmap_register(zfw, "le0");
        CHECK(id != previous);
        CHECK(id <= 0xffff);
        previous = id;
    }
    // A 65th name has no slot.
    zfw_ifmap_flush(zfw);
    for (unsigned i = 0; i < ZFW_MAX_IFMAP; i++) {
        char numbered[8];
        snprintf(numbered, sizeof numbered, "if%u", i);
        CHECK(zfw_ifmap_register(zfw, numbered) != 0);
    }
    CHECK_EQ(zfw_ifmap_register(zfw, "onetoomany"), 0);
}

KERNEL_TEST(zfw_parameters_out_of_an_ints_range_are_refused)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    int before;
    CHECK_EQ(zfwk_param_get(zfw, "gc.step", &before), 0);
    // Cut to an int, each would read as a step the range allows.
    for (const uint64_t value : {(uint64_t{1} << 32) + 5, (uint64_t{1} << 63) + 7}) {
        nvlist* request = nvlist_create(0);
        nvlist* params = nvlist_create(0);
        nvlist_add_number(params, "gc.step", value);
        nvlist_move_nvlist(request, "params", params);
        CHECK_EQ(zfwk_load(zfw, request), EINVAL);
        nvlist_destroy(request);
        int after;
        CHECK_EQ(zfwk_param_get(zfw, "gc.step", &after), 0);
        CHECK_EQ(after, before);
    }
}

KERNEL_TEST(zfw_loads_refuse_lists_of_the_wrong_kind)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // Taken for absent, a table's entries given as one list would load the table empty, which keeps the
    // entries of the one of its name before; procedures given so would quietly not be there.
    nvlist* table = nvlist_create(0);
    nvlist_add_string(table, "name", "t");
    nvlist_add_number(table, "id", 0);
    nvlist_add_number(table, "type", ZFW_TABLE_IPSET);
    nvlist* entry = nvlist_create(0);
    static constexpr uint8_t address[4] = {10, 0, 0, 1};
    nvlist_add_binary(entry, "addr", address, sizeof address);
    nvlist_move_nvlist(table, "entries", entry);
    nvlist* request = nvlist_create(0);
    nvlist_append_nvlist_array(request, "tables", table);
    nvlist_destroy(table);
    CHECK_EQ(zfwk_load(zfw, request), EINVAL);
    nvlist_destroy(request);

    nvlist* procedure = nvlist_create(0);
    nvlist_add_string(procedure, "name", "p");
    request = nvlist_create(0);
    nvlist_move_nvlist(request, "rprocs", procedure);
    CHECK_EQ(zfwk_load(zfw, request), EINVAL);
    nvlist_destroy(request);
}

extern const cdevsw zfw_cdevsw; // the device table's

KERNEL_TEST(zfw_refuses_to_unload_itself_while_it_filters)
{
    modcmd_fn* command = nullptr;
    for (const modinfo* info : link_set_modules())
        if (strcmp(info->name, "zfw") == 0)
            command = info->command;
    CHECK(command != nullptr);
    const auto turn = [](int32_t on) {
        return zfw_cdevsw.ioctl(DEV_NONE, IOC_ZFW_SWITCH, &on, FREAD | FWRITE, curlwp);
    };
    // After boot the filter is off and passes everything: it may go.
    CHECK_EQ(command(MODULE_CMD_AUTOUNLOAD, nullptr), 0);
    CHECK_EQ(turn(1), 0);
    CHECK_EQ(command(MODULE_CMD_AUTOUNLOAD, nullptr), EBUSY);
    CHECK_EQ(turn(0), 0);
    // Off, but with a configuration that blocks by default, it stays too.
    nvlist* empty = nvlist_create(0);
    CHECK_EQ(zfwk_load(zfw_getkernctx(), empty), 0);
    nvlist_destroy(empty);
    CHECK_EQ(command(MODULE_CMD_AUTOUNLOAD, nullptr), EBUSY);
    nvlist* flush = nvlist_create(0);
    nvlist_add_bool(flush, "flush", true);
    CHECK_EQ(zfwk_load(zfw_getkernctx(), flush), 0);
    nvlist_destroy(flush);
    CHECK_EQ(command(MODULE_CMD_AUTOUNLOAD, nullptr), 0);
}
