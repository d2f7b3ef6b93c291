// Loads of a saved configuration with translated connections, bent at random: the packet filter's save after
// real traffic through a NAT rule with the port map, packed, with bytes changed or cut, unpacked and loaded
// as `zfwctl load` sends it. A refused load leaves the configuration as a save shows it and gives back every
// connection, translation and port it took; an accepted one holds only connections the tracker can use,
// which save and load again; and after all of it every port of the map is free.
#include "abi/tcp.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/heap.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "zfw_fixture.h"

namespace {

using namespace zfw_fixture;

constexpr uint8_t CLIENT[4] = {10, 1, 0, 5}, SERVER[4] = {192, 0, 2, 9}, OUTSIDE[4] = {198, 51, 100, 1};
constexpr unsigned UDP_HEADER = 8, TCP_HEADER = 20;
constexpr unsigned UDP_FLOWS = 6, TCP_FLOWS = 2, ROUNDS = 1500;

// An IPv4 datagram or SYN from the client's `port`, with its checksums right.
mbuf* first_packet(bool tcp, uint16_t port)
{
    const unsigned layer4 = tcp ? TCP_HEADER : UDP_HEADER, length = IP_HEADER + layer4;
    uint8_t p[IP_HEADER + TCP_HEADER] = {0x45, 0, 0, uint8_t(length), 0, 1, 0, 0, 64};
    p[9] = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    memcpy(p + 12, CLIENT, 4);
    memcpy(p + 16, SERVER, 4);
    const uint16_t ports[2] = {htons(port), htons(tcp ? 80 : 53)};
    memcpy(p + IP_HEADER, ports, sizeof ports);
    if (tcp) {
        const uint32_t seq = htonl(1000u + port);
        memcpy(p + IP_HEADER + 4, &seq, 4);
        p[IP_HEADER + 12] = (TCP_HEADER / 4) << 4;
        p[IP_HEADER + 13] = TH_SYN;
        p[IP_HEADER + 14] = 0x20; // a window of 8192
    } else {
        p[IP_HEADER + 5] = UDP_HEADER;
    }
    mbuf* m = packet_of(p, length);
    set_checksums(m, p[9], layer4, IP_HEADER + (tcp ? 16 : 6));
    return m;
}

// Stateful passes, and outbound NAT to one address with the port map.
int load_translating(zfw_instance* zfw)
{
    return load_nat(zfw, nvlist_create(0),
                    ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_STATEFUL | ZFW_RULE_DIMASK, OUTSIDE);
}

int flush(zfw_instance* zfw)
{
    nvlist* request = nvlist_create(0);
    nvlist_add_bool(request, "flush", true);
    const int error = zfwk_load(zfw, request);
    nvlist_destroy(request);
    zfwk_gc(zfw);
    return error;
}

nvlist* save(zfw_instance* zfw)
{
    nvlist* request = nvlist_create(0);
    nvlist* reply = nvlist_create(0);
    const int error = zfwctl_run_op(zfw, IOC_ZFW_SAVE, request, reply);
    nvlist_destroy(request);
    if (error || dnvlist_get_number(reply, "errno", 1) != 0) {
        nvlist_destroy(reply);
        return nullptr;
    }
    nvlist_free_number(reply, "errno");
    return reply;
}

// A save in its packed form, for comparing.
struct packed {
    void* bytes = nullptr;
    size_t size = 0;

    explicit packed(const nvlist* list)
    {
        if (list)
            bytes = nvlist_pack(list, &size);
    }
    ~packed() { kern_free(bytes); }
    bool operator==(const packed& other) const
    {
        return bytes && other.bytes && size == other.size && memcmp(bytes, other.bytes, size) == 0;
    }
};

size_t connections(const nvlist* saved)
{
    size_t count = 0;
    if (nvlist_exists_nvlist_array(saved, "conn-list"))
        nvlist_get_nvlist_array(saved, "conn-list", &count);
    return count;
}

// What the tracker relies on in a restored connection.
bool usable(const nvlist* conn)
{
    const uint64_t alen = dnvlist_get_number(conn, "alen", 0);
    if (alen != ZFW_IP4_ALEN && alen != ZFW_IP6_ALEN)
        return false;
    size_t size = 0;
    const void* bytes = dnvlist_get_binary(conn, "state", &size, nullptr, 0);
    zfw_state state;
    if (!bytes || size != sizeof state)
        return false;
    memcpy(&state, bytes, sizeof state);
    if (!zfw_state_valid(&state, unsigned(dnvlist_get_number(conn, "proto", 0))))
        return false;
    for (const char* name : {"forw-key", "back-key"}) {
        const nvlist* key = dnvlist_get_nvlist(conn, name, nullptr);
        for (const char* address : {"saddr", "daddr"})
            if (!key || !nvlist_exists_binary(key, address) ||
                (nvlist_get_binary(key, address, &size), size != alen))
                return false;
    }
    if (const nvlist* nat = dnvlist_get_nvlist(conn, "nat", nullptr))
        return dnvlist_get_number(nat, "alen", 0) == alen;
    return true;
}

} // namespace

KERNEL_TEST(zfw_bent_saves_with_translations_restore_whole_or_not_at_all)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    CHECK_EQ(load_translating(zfw), 0);
    uint16_t taken[UDP_FLOWS + TCP_FLOWS];
    for (unsigned flow = 0; flow < UDP_FLOWS + TCP_FLOWS; flow++) {
        mbuf* m = first_packet(flow >= UDP_FLOWS, uint16_t(40000 + flow));
        CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
        CHECK(m != nullptr && memcmp(m->data + 12, OUTSIDE, 4) == 0);
        memcpy(&taken[flow], m->data + IP_HEADER, 2);
        m_freem(m);
    }
    nvlist* original = save(zfw);
    CHECK(original != nullptr);
    scope_exit free_original([&] { nvlist_destroy(original); });
    CHECK_EQ(connections(original), size_t(UDP_FLOWS + TCP_FLOWS));
    const packed source(original);
    CHECK(source.bytes != nullptr);

    // The save loads back whole once its connections are gone, and not while they live.
    CHECK_EQ(zfwk_load(zfw, original), EINVAL);
    CHECK_EQ(flush(zfw), 0);
    CHECK_EQ(zfwk_load(zfw, original), 0);
    CHECK_EQ(flush(zfw), 0);

    const uint64_t conns_made = counter(zfw, ZFW_STAT_CONN_CREATE),
                   conns_gone = counter(zfw, ZFW_STAT_CONN_DESTROY);
    const uint64_t nats_made = counter(zfw, ZFW_STAT_NAT_CREATE),
                   nats_gone = counter(zfw, ZFW_STAT_NAT_DESTROY);
    test_random dice(23);
    unsigned unparsed = 0, refused = 0, accepted = 0, restored = 0;
    uint8_t* bent = static_cast<uint8_t*>(kmem_alloc(source.size, KM_SLEEP));
    scope_exit free_bent([&] { kmem_free(bent, source.size); });
    for (unsigned round = 0; round < ROUNDS; round++) {
        memcpy(bent, source.bytes, source.size);
        size_t size = source.size;
        for (unsigned change = dice.below(3); change < 3; change++)
            bent[dice.below(uint32_t(size))] = uint8_t(dice.next());
        if (dice.below(16) == 0)
            size = dice.below(uint32_t(size));
        nvlist* request = nvlist_unpack(bent, size, 0);
        if (!request) {
            unparsed++;
            continue;
        }
        nvlist* before = save(zfw);
        const int error = zfwk_load(zfw, request);
        nvlist_destroy(request);
        nvlist* after = save(zfw);
        if (error) {
            refused++;
            if (!(packed(before) == packed(after))) {
                printf("round %u: a refused load (error %d) changed the configuration\n", round, error);
                CHECK(false);
            }
        } else {
            accepted++;
            CHECK(after != nullptr);
            size_t count = 0;
            const nvlist* const* list = nvlist_exists_nvlist_array(after, "conn-list")
                                            ? nvlist_get_nvlist_array(after, "conn-list", &count)
                                            : nullptr;
            for (size_t i = 0; i < count; i++)
                CHECK(usable(list[i]));
            restored += unsigned(count);
            // What was restored saves and loads again.
            CHECK_EQ(flush(zfw), 0);
            const int again = zfwk_load(zfw, after);
            if (again != 0) {
                printf("round %u: a save of an accepted load failed to load again (error %d)\n", round,
                       again);
                CHECK(false);
            }
            nvlist* reloaded = save(zfw);
            CHECK_EQ(connections(reloaded), count);
            nvlist_destroy(reloaded);
        }
        nvlist_destroy(before);
        nvlist_destroy(after);
        CHECK_EQ(flush(zfw), 0);
        // Nothing that went in is left behind.
        CHECK_EQ(counter(zfw, ZFW_STAT_CONN_CREATE) - conns_made,
                 counter(zfw, ZFW_STAT_CONN_DESTROY) - conns_gone);
        CHECK_EQ(counter(zfw, ZFW_STAT_NAT_CREATE) - nats_made,
                 counter(zfw, ZFW_STAT_NAT_DESTROY) - nats_gone);
    }
    printf("%u bent saves: %u did not unpack, %u refused, %u accepted with %u connections\n", ROUNDS,
           unparsed, refused, accepted, restored);
    CHECK(refused > 0 && accepted > 0 && restored > 0);
    // Every port the translations had is free again, once the original parameters are back.
    CHECK_EQ(zfwk_load(zfw, original), 0);
    CHECK_EQ(flush(zfw), 0);
    for (const uint16_t port : taken) {
        CHECK(zfw_portmap_take(zfw->portmap, ZFW_IP4_ALEN, OUTSIDE, port));
        zfw_portmap_put(zfw->portmap, ZFW_IP4_ALEN, OUTSIDE, port);
    }
}
