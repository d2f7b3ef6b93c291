// The packet filter's connections, from inside: keys and their mirror images, the TCP machine's states and
// window checks with their counters, a lost creation race, the collector's adaptive interval, the port
// map's blocks, the comparison that keeps a used round-robin policy across reloads, and ICMP errors and
// ICMPv6 echoes through the ICMP gateway and NAT.
#include "abi/tcp.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "zfw_fixture.h"

namespace {

using namespace zfw_fixture;

constexpr uint8_t CLIENT[4] = {10, 1, 0, 5}, SERVER[4] = {192, 0, 2, 9};
constexpr uint16_t CLIENT_PORT = 40000, SERVER_PORT = 80;

struct segment {
    bool from_client;
    uint8_t flags;
    uint32_t seq, ack;
    uint16_t win;
    unsigned payload;
    uint8_t header_words = 5; // the TCP header's length as its offset field gives it
};

// An IPv4 TCP segment between the two ends; the state machine reads no checksum.
mbuf* build(const segment& s)
{
    uint8_t p[40 + 64] = {};
    const unsigned length = 40 + s.payload;
    p[0] = 0x45;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    p[8] = 64;
    p[9] = 6;
    memcpy(p + 12, s.from_client ? CLIENT : SERVER, 4);
    memcpy(p + 16, s.from_client ? SERVER : CLIENT, 4);
    const uint16_t sport = htons(s.from_client ? CLIENT_PORT : SERVER_PORT);
    const uint16_t dport = htons(s.from_client ? SERVER_PORT : CLIENT_PORT);
    memcpy(p + 20, &sport, 2);
    memcpy(p + 22, &dport, 2);
    const uint32_t seq = htonl(s.seq), ack = htonl(s.ack);
    memcpy(p + 24, &seq, 4);
    memcpy(p + 28, &ack, 4);
    p[32] = uint8_t(s.header_words << 4);
    p[33] = s.flags;
    const uint16_t win = htons(s.win);
    memcpy(p + 34, &win, 2);
    return packet_of(p, length);
}

struct packet : parsed {
    packet(zfw_instance* zfw, const segment& s) : parsed(zfw, build(s)) {}
};

} // namespace

KERNEL_TEST(zfw_keys_hold_whole_addresses_and_mirror_each_other)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    packet request(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
    packet reply(zfw, {false, TH_SYN | TH_ACK, 5000, 1001, 8192, 0});
    zfw_connkey forward, backward, answer;
    CHECK_EQ(zfw_conn_conkey(&request.cache, &forward, ZFW_DIR_OUT, ZFW_FLOW_FORW), size_t(16));
    CHECK_EQ(zfw_connkey_size(&forward), size_t(16));
    CHECK_EQ(zfw_conn_conkey(&request.cache, &backward, ZFW_DIR_IN, ZFW_FLOW_BACK), size_t(16));
    CHECK_EQ(zfw_conn_conkey(&reply.cache, &answer, ZFW_DIR_IN, ZFW_FLOW_FORW), size_t(16));
    // A reply's forward key is the request's backward key, byte for byte.
    CHECK(memcmp(&answer, &backward, 16) == 0);
    CHECK(memcmp(&forward, &backward, 16) != 0);
    // Another server address makes another key: the addresses are part of it.
    zfw_connkey other = forward;
    const uint8_t elsewhere[4] = {192, 0, 2, 10};
    zfw_conn_adjkey(&other, elsewhere, 0, 1);
    CHECK(memcmp(&other, &forward, 16) != 0);
    // The same reply arriving the other way does not match with directions in the keys.
    zfw_connkey wrong_way;
    zfw_conn_conkey(&reply.cache, &wrong_way, ZFW_DIR_OUT, ZFW_FLOW_FORW);
    CHECK(memcmp(&wrong_way, &backward, 16) != 0);
}

KERNEL_TEST(zfw_tcp_connections_follow_the_handshake_and_their_windows)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_state state;
    {
        packet syn(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
        CHECK(zfw_state_init(&syn.cache, &state));
        CHECK_EQ(state.state, uint32_t(ZFW_TCPS_SYN_SENT));
    }
    const auto step = [&](const segment& s) {
        packet p(zfw, s);
        return zfw_state_inspect(&p.cache, &state, s.from_client ? ZFW_FLOW_FORW : ZFW_FLOW_BACK);
    };
    CHECK(step({false, TH_SYN | TH_ACK, 5000, 1001, 8192, 0}));
    CHECK_EQ(state.state, uint32_t(ZFW_TCPS_SYN_RECEIVED));
    CHECK_EQ(state.tcp[1].maxend, 5002u); // the backward side starts at its end plus one
    CHECK(step({true, TH_ACK, 1001, 5001, 8192, 0}));
    CHECK_EQ(state.state, uint32_t(ZFW_TCPS_ESTABLISHED));

    // Each refusal counts once in its own counter and changes no state.
    const struct {
        segment s;
        zfw_stat_index counter;
    } refused[] = {
        {{true, TH_ACK, 1001 + 20000, 5001, 8192, 10}, ZFW_STAT_INVALID_STATE_TCP1}, // beyond the window
        {{true, TH_ACK, uint32_t(1001 - 20000), 5001, 8192, 10}, ZFW_STAT_INVALID_STATE_TCP2}, // before it
        {{true, TH_ACK, 1001, 5001 + 100000, 8192, 0}, ZFW_STAT_INVALID_STATE_TCP3}, // a wild acknowledgement
    };
    for (const auto& r : refused) {
        const zfw_state before = state;
        const uint64_t count = counter(zfw, r.counter);
        CHECK(!step(r.s));
        CHECK_EQ(counter(zfw, r.counter), count + 1);
        CHECK(memcmp(&before, &state, sizeof state) == 0);
    }
    // A reset two below the sender's end is refused in strict order, and taken without it.
    CHECK(!step({true, TH_RST, 999, 0, 0, 0}));
    CHECK_EQ(zfwk_param_set(zfw, "state.tcp.strict_order_rst", 0), 0);
    CHECK(step({true, TH_RST, 999, 0, 0, 0}));
    CHECK_EQ(state.state, uint32_t(ZFW_TCPS_CLOSED));
    CHECK_EQ(zfw_state_etime(zfw, &state, 6), 10u);
}

KERNEL_TEST(zfw_a_syn_after_the_close_opens_the_connection_again)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // Once closed, by a reset or through time-wait, the same ports may carry a new connection, whose
    // sequence numbers start anywhere: its handshake must go through as the first one did.
    constexpr uint32_t isn = 1000 + 0x40000000u, peer_isn = 5000 + 0x20000000u;
    for (const bool reset : {true, false}) {
        zfw_state state;
        {
            packet syn(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
            CHECK(zfw_state_init(&syn.cache, &state));
        }
        const auto step = [&](const segment& s) {
            packet p(zfw, s);
            return zfw_state_inspect(&p.cache, &state, s.from_client ? ZFW_FLOW_FORW : ZFW_FLOW_BACK);
        };
        CHECK(step({false, TH_SYN | TH_ACK, 5000, 1001, 8192, 0}));
        CHECK(step({true, TH_ACK, 1001, 5001, 8192, 0}));
        if (reset) {
            CHECK(step({false, TH_RST | TH_ACK, 5001, 1001, 0, 0}));
            CHECK_EQ(state.state, uint32_t(ZFW_TCPS_CLOSED));
        } else {
            CHECK(step({true, TH_FIN | TH_ACK, 1001, 5001, 8192, 0}));
            CHECK(step({false, TH_ACK, 5001, 1002, 8192, 0}));
            CHECK(step({false, TH_FIN | TH_ACK, 5001, 1002, 8192, 0}));
            CHECK(step({true, TH_ACK, 1002, 5002, 8192, 0}));
            CHECK_EQ(state.state, uint32_t(ZFW_TCPS_TIME_WAIT));
        }
        CHECK(step({true, TH_SYN, isn, 0, 8192, 0}));
        CHECK_EQ(state.state, uint32_t(ZFW_TCPS_SYN_SENT));
        CHECK(step({false, TH_SYN | TH_ACK, peer_isn, isn + 1, 8192, 0}));
        CHECK(step({true, TH_ACK, isn + 1, peer_isn + 1, 8192, 100}));
        CHECK_EQ(state.state, uint32_t(ZFW_TCPS_ESTABLISHED));
        // The old connection's segments are no longer in its window.
        CHECK(!step({true, TH_ACK, 1002, 5002, 8192, 10}));
    }
}

KERNEL_TEST(zfw_a_segment_whose_header_overruns_its_ip_length_carries_no_data)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // A SYN whose TCP header claims 60 bytes where its IP length leaves 20: TCP drops it, but the filter
    // sees it first. Its data length is nothing, not a wrapped one, so the SYN that follows still fits.
    zfw_state state;
    {
        packet syn(zfw, {true, TH_SYN, 1000, 0, 8192, 0, 15});
        CHECK(zfw_state_init(&syn.cache, &state));
    }
    CHECK_EQ(state.tcp[0].end, 1001u);
    packet again(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
    CHECK(zfw_state_inspect(&again.cache, &state, ZFW_FLOW_FORW));
}

KERNEL_TEST(zfw_a_side_whose_sequence_numbers_wrap_to_zero_keeps_its_window)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    // The client starts 101 below the wrap, so its first 100 bytes end exactly at 0; the server's window of
    // 8192 still takes several more segments from it without an acknowledgement in between.
    constexpr uint32_t start = 0xffffff9bu;
    zfw_state state;
    {
        packet syn(zfw, {true, TH_SYN, start, 0, 8192, 0});
        CHECK(zfw_state_init(&syn.cache, &state));
    }
    const auto step = [&](const segment& s) {
        packet p(zfw, s);
        return zfw_state_inspect(&p.cache, &state, s.from_client ? ZFW_FLOW_FORW : ZFW_FLOW_BACK);
    };
    CHECK(step({false, TH_SYN | TH_ACK, 5000, start + 1, 8192, 0}));
    CHECK(step({true, TH_ACK, start + 1, 5001, 8192, 0}));
    CHECK_EQ(state.state, uint32_t(ZFW_TCPS_ESTABLISHED));
    CHECK(step({true, TH_ACK, start + 1, 5001, 8192, 60}));
    CHECK(step({true, TH_ACK, start + 61, 5001, 8192, 40}));
    CHECK_EQ(state.tcp[0].end, 0u);
    const uint32_t bound = state.tcp[0].maxend;
    for (uint32_t seq = 0; seq < 2000; seq += 40)
        CHECK(step({true, TH_ACK, seq, 5001, 8192, 40}));
    CHECK_EQ(state.tcp[0].maxend, bound);
    CHECK_EQ(state.tcp[0].end, 2000u);
}

KERNEL_TEST(zfw_a_second_packet_racing_the_first_makes_no_second_connection)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_conn_tracking(zfw, true);
    packet first(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
    packet second(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
    const uint64_t races = counter(zfw, ZFW_STAT_RACE_CONN);
    zfw_conn* won = zfw_conn_establish(&first.cache, ZFW_DIR_OUT, true);
    CHECK(won != nullptr);
    CHECK(zfw_conn_establish(&second.cache, ZFW_DIR_OUT, true) == nullptr);
    CHECK_EQ(counter(zfw, ZFW_STAT_RACE_CONN), races + 1);
    zfw_conn_release(won);

    // The reply finds it by its backward key, and the collector frees the loser at once and keeps the
    // winner; with nothing to collect the interval doubles, and it halves when something goes.
    packet reply(zfw, {false, TH_SYN | TH_ACK, 5000, 1001, 8192, 0});
    unsigned flow = 9;
    zfw_conn* found = zfw_conn_lookup(&reply.cache, ZFW_DIR_IN, &flow);
    CHECK(found == won && flow == ZFW_FLOW_BACK);
    zfw_conn_release(found);
    const uint64_t destroyed = counter(zfw, ZFW_STAT_CONN_DESTROY);
    zfw->worker_wait = 400;
    zfwk_gc(zfw);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY), destroyed + 1);
    CHECK_EQ(zfw->worker_wait, 200u);
    zfwk_gc(zfw);
    CHECK_EQ(zfw->worker_wait, 400u);
    zfw_conn_expire(won);
    zfwk_gc(zfw);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY), destroyed + 2);
    CHECK_EQ(zfw->worker_wait, 200u);
    zfw->worker_wait = 20;
    zfwk_gc(zfw);
    CHECK_EQ(zfw->worker_wait, 50u); // never below gc.interval_min
}

KERNEL_TEST(zfw_port_map_blocks_grow_at_their_sixth_port)
{
    zfw_portmap* pm = zfw_portmap_create(1024, 65535);
    scope_exit destroy([&] { zfw_portmap_destroy(pm); });
    const uint8_t addr[4] = {192, 0, 2, 1};
    // Six ports of the block 2048-3071: the sixth turns the compact word into an array.
    const uint16_t ports[] = {2048, 2049, 3071, 2500, 2600, 2700};
    for (uint16_t port : ports)
        CHECK(zfw_portmap_take(pm, 4, addr, htons(port)));
    for (uint16_t port : ports)
        CHECK(!zfw_portmap_take(pm, 4, addr, htons(port)));
    zfw_portmap_put(pm, 4, addr, htons(2049));
    CHECK(zfw_portmap_take(pm, 4, addr, htons(2049)));
    CHECK(!zfw_portmap_take(pm, 4, addr, htons(2048)));
    CHECK(!zfw_portmap_take(pm, 4, addr, htons(80))); // outside the range

    // A map of one port hands it out once per address.
    zfw_portmap* one = zfw_portmap_create(5000, 5000);
    scope_exit destroy_one([&] { zfw_portmap_destroy(one); });
    const uint8_t other[4] = {192, 0, 2, 2};
    CHECK_EQ(ntohs(zfw_portmap_get(one, 4, addr)), 5000);
    CHECK_EQ(zfw_portmap_get(one, 4, addr), 0);
    CHECK_EQ(ntohs(zfw_portmap_get(one, 4, other)), 5000);

    // The compact word's slot arithmetic.
    const uint64_t word = bitmap_word_cax(0, -1, 7);
    CHECK(zfw_portmap_word_has(word, 7) && !zfw_portmap_word_has(word, 8));
    CHECK_EQ(bitmap_word_cax(word, 7, 7), uint64_t(0));
}

KERNEL_TEST(zfw_round_robin_policies_compare_equal_after_use)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    nvlist* description = nvlist_create(0);
    scope_exit free_description([&] { nvlist_destroy(description); });
    nvlist_add_number(description, "type", ZFW_NATOUT);
    nvlist_add_number(description, "nat-table-id", 0);
    nvlist_add_number(description, "nat-algo", ZFW_ALGO_RR);
    zfw_natpolicy* a = zfw_natpolicy_create(zfw, description);
    zfw_natpolicy* b = zfw_natpolicy_create(zfw, description);
    CHECK(a && b);
    a->rr_position = 7;
    CHECK(zfw_natpolicy_cmp(a, b));
    nvlist_free_number(description, "nat-algo");
    nvlist_add_number(description, "nat-algo", ZFW_ALGO_IPHASH);
    zfw_natpolicy* c = zfw_natpolicy_create(zfw, description);
    CHECK(!zfw_natpolicy_cmp(a, c));
    // Prefix translation refuses to be stateful.
    nvlist* npt = nvlist_create(0);
    const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
    nvlist_add_number(npt, "type", ZFW_NATOUT);
    nvlist_add_binary(npt, "nat-addr", prefix, 16);
    nvlist_add_number(npt, "nat-mask", 48);
    nvlist_add_number(npt, "nat-algo", ZFW_ALGO_NPT66);
    CHECK(zfw_natpolicy_create(zfw, npt) == nullptr);
    nvlist_destroy(npt);
    zfw_natpolicy_destroy(a);
    zfw_natpolicy_destroy(b);
    zfw_natpolicy_destroy(c);
}

namespace {

// A load of one saved connection, with a NAT rule whose policy it may name, as `zfwctl load` sends it.
int load_saved(zfw_instance* zfw, const nvlist* saved, bool flush = false)
{
    nvlist* request = nvlist_create(0);
    nvlist* nat = nvlist_create(0);
    const uint8_t outside[4] = {192, 0, 2, 1};
    nvlist_add_number(nat, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_OUT);
    nvlist_add_number(nat, "type", ZFW_NATOUT);
    nvlist_add_number(nat, "nat-policy", 1);
    nvlist_add_binary(nat, "nat-addr", outside, sizeof outside);
    nvlist_append_nvlist_array(request, "nat", nat);
    nvlist_destroy(nat);
    nvlist_append_nvlist_array(request, "conn-list", saved);
    if (flush)
        nvlist_add_bool(request, "flush", true);
    const int error = zfwk_load(zfw, request);
    nvlist_destroy(request);
    return error;
}

} // namespace

KERNEL_TEST(zfw_saved_connections_that_do_not_fit_restore_nothing)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_conn_tracking(zfw, true);
    {
        packet syn(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
        zfw_conn* conn = zfw_conn_establish(&syn.cache, ZFW_DIR_OUT, false);
        CHECK(conn != nullptr);
        zfw_conn_release(conn);
    }
    nvlist* listing = nvlist_create(0);
    scope_exit free_listing([&] { nvlist_destroy(listing); });
    CHECK_EQ(zfw_conndb_export(zfw, listing), 0);
    size_t count;
    const nvlist* const* saved = nvlist_get_nvlist_array(listing, "conn-list", &count);
    CHECK_EQ(count, size_t(1));
    nvlist* good = nvlist_clone(saved[0]);
    scope_exit free_good([&] { nvlist_destroy(good); });
    nvlist* nat = nvlist_create(0);
    const uint8_t inside[4] = {10, 1, 0, 5}, outside[4] = {192, 0, 2, 1};
    nvlist_add_number(nat, "nat-policy", 1);
    nvlist_add_number(nat, "alen", 4);
    nvlist_add_binary(nat, "oaddr", inside, 4);
    nvlist_add_binary(nat, "taddr", outside, 4);
    nvlist_move_nvlist(good, "nat", nat);

    size_t state_size;
    zfw_state state;
    memcpy(&state, nvlist_get_binary(good, "state", &state_size), sizeof state);
    const uint8_t wide[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        const char* what;
        void (*bend)(nvlist* saved, const zfw_state& state, const uint8_t* wide);
    } bent[] = {
        {"alen 8",
         [](nvlist* s, const zfw_state&, const uint8_t*) {
             nvlist_free_number(s, "alen");
             nvlist_add_number(s, "alen", 8);
         }},
        {"state 12",
         [](nvlist* s, const zfw_state& st, const uint8_t*) {
             zfw_state bad = st;
             bad.state = ZFW_TCPS_COUNT;
             nvlist_free_binary(s, "state");
             nvlist_add_binary(s, "state", &bad, sizeof bad);
         }},
        {"window scale 20",
         [](nvlist* s, const zfw_state& st, const uint8_t*) {
             zfw_state bad = st;
             bad.tcp[1].wscale = 20;
             nvlist_free_binary(s, "state");
             nvlist_add_binary(s, "state", &bad, sizeof bad);
         }},
        {"a key of another length",
         [](nvlist* s, const zfw_state&, const uint8_t* w) {
             nvlist* key = nvlist_take_nvlist(s, "back-key");
             nvlist_free_binary(key, "saddr");
             nvlist_free_binary(key, "daddr");
             nvlist_add_binary(key, "saddr", w, 16);
             nvlist_add_binary(key, "daddr", w, 16);
             nvlist_move_nvlist(s, "back-key", key);
         }},
        {"a translation of 5 bytes",
         [](nvlist* s, const zfw_state&, const uint8_t* w) {
             nvlist* n = nvlist_take_nvlist(s, "nat");
             nvlist_free_number(n, "alen");
             nvlist_free_binary(n, "oaddr");
             nvlist_free_binary(n, "taddr");
             nvlist_add_number(n, "alen", 5);
             nvlist_add_binary(n, "oaddr", w, 5);
             nvlist_add_binary(n, "taddr", w, 5);
             nvlist_move_nvlist(s, "nat", n);
         }},
    };
    for (const auto& b : bent) {
        nvlist* copy = nvlist_clone(good);
        b.bend(copy, state, wide);
        const uint64_t created = counter(zfw, ZFW_STAT_CONN_CREATE),
                       freed = counter(zfw, ZFW_STAT_CONN_DESTROY);
        if (load_saved(zfw, copy) != EINVAL) {
            printf("accepted: %s\n", b.what);
            CHECK(false);
        }
        // Whatever the import made of it is gone again, and the active connections are as they were.
        CHECK_EQ(counter(zfw, ZFW_STAT_CONN_CREATE) - created, counter(zfw, ZFW_STAT_CONN_DESTROY) - freed);
        CHECK_EQ(connections(zfw), size_t(1));
        nvlist_destroy(copy);
    }
    // A flush would drop what the import restores.
    CHECK_EQ(load_saved(zfw, good, true), EINVAL);
    // The record as saved, with its translation, loads.
    CHECK_EQ(load_saved(zfw, good), 0);
    CHECK_EQ(connections(zfw), size_t(1));
}

KERNEL_TEST(zfw_connections_expire_by_their_state_timeouts)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_conn_tracking(zfw, true);
    packet syn(zfw, {true, TH_SYN, 1000, 0, 8192, 0});
    zfw_conn* conn = zfw_conn_establish(&syn.cache, ZFW_DIR_OUT, false);
    CHECK(conn != nullptr);
    zfw_conn_release(conn);
    const uint32_t now = zfw_uptime_seconds();
    // An unanswered SYN lives 30 seconds, an established connection 60 once told so, a closed one 10.
    CHECK(!zfw_conn_expired(zfw, conn, now + 30));
    CHECK(zfw_conn_expired(zfw, conn, now + 31));
    conn->state.state = ZFW_TCPS_ESTABLISHED;
    CHECK_EQ(zfwk_param_set(zfw, "state.tcp.timeout.established", 60), 0);
    CHECK(!zfw_conn_expired(zfw, conn, now + 60) && zfw_conn_expired(zfw, conn, now + 61));
    conn->state.state = ZFW_TCPS_CLOSED;
    CHECK(!zfw_conn_expired(zfw, conn, now + 10) && zfw_conn_expired(zfw, conn, now + 11));
    // The collector reads the clock once for a pass; a packet that comes meanwhile, in the next second,
    // leaves the connection younger than that reading, not idle for a wrapped-round age.
    CHECK(!zfw_conn_expired(zfw, conn, conn->atime - 1));
}

namespace {

// An IPv4 SYN whose options are a NOP and then the MSS, which puts the MSS value across two 16-bit words;
// or a datagram fragment. Both with their checksums right.
mbuf* scrub_input(bool fragment)
{
    uint8_t p[48] = {0x45, 0, 0, 48, 0x12, 0x34, 0x40, 0, 30, 6, 0, 0, 10, 1, 0, 5, 192, 0, 2, 9};
    if (fragment) {
        p[6] = 0x20; // more fragments follow
        p[3] = 40;
    }
    const uint8_t tcp[28] = {0x9c, 0x40, 0, 80, 0, 0, 3, 0xe8, 0, 0,    0,    0, 0x70, TH_SYN,
                             0x40, 0,    0, 0,  0, 0, 1, 2,    4, 0x05, 0xb4, 0, 0,    0};
    memcpy(p + 20, tcp, sizeof tcp);
    mbuf* m = packet_of(p, p[3]);
    set_checksums(m, 6, 28, fragment ? 0 : 36);
    return m;
}

} // namespace

KERNEL_TEST(zfw_normalisation_keeps_checksums_and_fragment_identifiers)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_ext* id = zfw_ext_normalize_init(zfw);
    CHECK(id != nullptr);
    CHECK(zfw_ext_normalize_init(zfw) == nullptr); // one registration a name
    zfw_rproc* rp = zfw_rproc_create("scrub", 0);
    nvlist* params = nvlist_create(0);
    nvlist_add_bool(params, "random-id", true);
    nvlist_add_number(params, "min-ttl", 100);
    nvlist_add_number(params, "max-mss", 1400);
    CHECK_EQ(zfw_ext_construct(zfw, "normalize", rp, params), 0);
    nvlist_destroy(params);
    CHECK_EQ(zfw_ext_normalize_fini(zfw, id), EBUSY); // the procedure holds it

    const zfw_match_info mi = {.rid = 1, .retfl = ZFW_RULE_PASS, .di = ZFW_DIR_IN};
    for (const bool fragment : {false, true}) {
        parsed packet(zfw, scrub_input(fragment));
        int decision = ZFW_DECISION_PASS;
        CHECK(zfw_rproc_run(&packet.cache, rp, &mi, &decision));
        mbuf* m = nbuf_head_mbuf(&packet.nb);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
        CHECK_EQ(p[8], 100);
        CHECK_EQ(in_cksum(m, 20), 0);
        if (fragment) {
            CHECK(p[4] == 0x12 && p[5] == 0x34); // its datagram can still be put together
        } else {
            CHECK_EQ(p[43] << 8 | p[44], 1400); // behind the NOP, the kind and the length
            CHECK_EQ(in4_cksum(m, 6, 20, 28), 0);
        }
    }
    // A TTL or an MSS that its field cannot hold is refused, not cut short.
    const struct {
        const char* key;
        uint64_t value;
    } too_large[] = {{"min-ttl", 256}, {"max-mss", 65536}};
    for (const auto& t : too_large) {
        nvlist* bad = nvlist_create(0);
        nvlist_add_number(bad, t.key, t.value);
        const int error = zfw_ext_construct(zfw, "normalize", rp, bad);
        nvlist_destroy(bad);
        CHECK_EQ(error, EINVAL);
    }
    zfw_rproc_release(rp);
    CHECK_EQ(zfw_ext_normalize_fini(zfw, id), 0);
}

namespace {

// A UDP datagram with both checksums right.
mbuf* datagram(const uint8_t src[4], uint16_t sport, const uint8_t dst[4], uint16_t dport)
{
    uint8_t p[36] = {0x45, 0, 0, 36, 0, 1, 0, 0, 64, 17};
    memcpy(p + 12, src, 4);
    memcpy(p + 16, dst, 4);
    p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
    p[25] = 16;
    memcpy(p + 28, "question", 8);
    mbuf* m = packet_of(p, sizeof p);
    set_checksums(m, 17, 16, 26);
    return m;
}

int load_nat(zfw_instance* zfw, const uint8_t translation[4])
{
    return zfw_fixture::load_nat(zfw, nvlist_create(0), ZFW_RULE_PASS | ZFW_RULE_DIMASK, translation);
}

} // namespace

KERNEL_TEST(zfw_nat_translates_both_ways_and_its_policy_goes_with_its_rule)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    const uint8_t inside[4] = {10, 1, 0, 5}, server[4] = {192, 0, 2, 9}, outside[4] = {198, 51, 100, 1};
    CHECK_EQ(load_nat(zfw, outside), 0);

    mbuf* m = datagram(inside, 40000, server, 53);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
    CHECK(m != nullptr);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
    CHECK(memcmp(p + 12, outside, 4) == 0);
    const unsigned port = unsigned(p[20] << 8 | p[21]);
    CHECK(port >= 1024 && port <= 49151);
    CHECK_EQ(in_cksum(m, 20), 0);
    CHECK_EQ(in4_cksum(m, 17, 20, 16), 0);
    m_freem(m);

    // The answer to the translated address and port goes back to the inside host's own.
    m = datagram(server, 53, outside, uint16_t(port));
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_IN), 0);
    CHECK(m != nullptr);
    p = reinterpret_cast<const uint8_t*>(m->data);
    CHECK(memcmp(p + 16, inside, 4) == 0);
    CHECK_EQ(p[22] << 8 | p[23], 40000);
    CHECK_EQ(in_cksum(m, 20), 0);
    CHECK_EQ(in4_cksum(m, 17, 20, 16), 0);
    m_freem(m);

    // A reload without that rule expires its connection; the collector frees the entry, the port and the
    // policy with it.
    const uint64_t nat_gone = counter(zfw, ZFW_STAT_NAT_DESTROY),
                   conn_gone = counter(zfw, ZFW_STAT_CONN_DESTROY);
    const uint8_t elsewhere[4] = {198, 51, 100, 2};
    CHECK_EQ(load_nat(zfw, elsewhere), 0);
    zfwk_gc(zfw);
    CHECK_EQ(counter(zfw, ZFW_STAT_NAT_DESTROY), nat_gone + 1);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY), conn_gone + 1);
    // An unchanged reload keeps the translation.
    m = datagram(inside, 40001, server, 53);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
    m_freem(m);
    CHECK_EQ(load_nat(zfw, elsewhere), 0);
    zfwk_gc(zfw);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY), conn_gone + 1);
}

KERNEL_TEST(zfw_an_inbound_connection_takes_no_translation_from_an_outbound_rule)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    const uint8_t inside[4] = {10, 1, 0, 5}, client[4] = {192, 0, 2, 9}, outside[4] = {198, 51, 100, 1};
    CHECK_EQ(zfw_fixture::load_nat(zfw, nvlist_create(0), ZFW_RULE_PASS | ZFW_RULE_STATEFUL | ZFW_RULE_DIMASK,
                                   outside),
             0);

    // A client outside reaches the inside host by its own address; the connection needs no translation.
    mbuf* m = datagram(client, 40000, inside, 53);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_IN), 0);
    CHECK(m != nullptr);
    m_freem(m);
    // The answers leave from the address the client asked, and each one finds the connection.
    const uint64_t by_connection = counter(zfw, ZFW_STAT_PASS_CONN);
    for (int i = 0; i < 2; i++) {
        m = datagram(inside, 53, client, 40000);
        CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
        CHECK(m != nullptr);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
        CHECK(memcmp(p + 12, inside, 4) == 0);
        CHECK_EQ(p[20] << 8 | p[21], 53);
        m_freem(m);
    }
    CHECK_EQ(counter(zfw, ZFW_STAT_PASS_CONN), by_connection + 2);
    CHECK_EQ(counter(zfw, ZFW_STAT_NAT_CREATE), uint64_t(0));
}

KERNEL_TEST(zfw_connection_lookups_take_no_interface_slots)
{
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    static constexpr uint8_t source[4] = {10, 0, 0, 1}, destination[4] = {10, 0, 0, 2};
    // As many lookups on names the map does not hold as it has slots find nothing, and leave the slots free.
    for (unsigned i = 0; i < ZFW_MAX_IFMAP; i++) {
        nvlist* key = nvlist_create(0);
        nvlist_add_number(key, "proto", 6);
        nvlist_add_binary(key, "saddr", source, sizeof source);
        nvlist_add_binary(key, "daddr", destination, sizeof destination);
        char name[8];
        snprintf(name, sizeof name, "if%u", i);
        nvlist_add_string(key, "ifname", name);
        nvlist* request = nvlist_create(0);
        nvlist_move_nvlist(request, "key", key);
        nvlist* reply = nvlist_create(0);
        CHECK_EQ(zfwctl_run_op(zfw, IOC_ZFW_CONN_LOOKUP, request, reply), 0);
        CHECK_EQ(dnvlist_get_number(reply, "errno", 0), uint64_t(ESRCH));
        nvlist_destroy(reply);
        nvlist_destroy(request);
    }
    CHECK(zfw_ifmap_register(zfw, "le0") != 0);
}

KERNEL_TEST(zfw_icmp_errors_find_connections_only_of_their_own_family)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_alg* alg = zfw_alg_icmp_init(zfw);
    CHECK(alg != nullptr);
    scope_exit unregister([&] { zfw_alg_icmp_fini(zfw, alg); });
    zfw_conn_tracking(zfw, true);

    // An IPv6 SYN from the client makes a connection; an error about it comes back from the server.
    static constexpr uint8_t client6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    static constexpr uint8_t server6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    constexpr unsigned IP6 = 40, TCP = 20, ICMP = 8;
    uint8_t syn[IP6 + TCP] = {0x60};
    syn[5] = TCP;
    syn[6] = 6;
    syn[7] = 64;
    memcpy(syn + 8, client6, 16);
    memcpy(syn + 24, server6, 16);
    const uint16_t ports[2] = {htons(CLIENT_PORT), htons(SERVER_PORT)};
    memcpy(syn + IP6, ports, sizeof ports);
    const uint32_t seq = htonl(1000);
    memcpy(syn + IP6 + 4, &seq, 4);
    syn[IP6 + 12] = 5 << 4;
    syn[IP6 + 13] = TH_SYN;
    syn[IP6 + 14] = 0x20;
    zfw_conn* conn;
    {
        parsed request(zfw, syn, sizeof syn);
        conn = zfw_conn_establish(&request.cache, ZFW_DIR_OUT, false);
        CHECK(conn != nullptr);
        zfw_conn_release(conn);
    }

    // The same quote under an ICMPv6 unreachable and under an ICMPv4 one.
    uint8_t error6[IP6 + ICMP + sizeof syn] = {0x60};
    error6[5] = ICMP + sizeof syn;
    error6[6] = 58;
    error6[7] = 64;
    memcpy(error6 + 8, server6, 16);
    memcpy(error6 + 24, client6, 16);
    error6[IP6] = 1;
    memcpy(error6 + IP6 + ICMP, syn, sizeof syn);
    uint8_t error4[IP_HEADER + ICMP + sizeof syn] = {0x45};
    error4[3] = sizeof error4;
    error4[8] = 64;
    error4[9] = 1;
    memcpy(error4 + 12, SERVER, 4);
    memcpy(error4 + 16, CLIENT, 4);
    error4[IP_HEADER] = 3;
    error4[IP_HEADER + 1] = 3;
    memcpy(error4 + IP_HEADER + ICMP, syn, sizeof syn);

    const struct {
        const uint8_t* bytes;
        size_t length;
        bool found;
    } errors[] = {{error6, sizeof error6, true}, {error4, sizeof error4, false}};
    for (const auto& e : errors) {
        parsed error(zfw, e.bytes, e.length);
        CHECK(error.flags & ZFW_CACHE_ICMP);
        // Let go of what was found before checking it: a held reference would keep the teardown waiting.
        zfw_conn* found = zfw_alg_conn(&error.cache, ZFW_DIR_IN);
        if (found)
            zfw_conn_release(found);
        CHECK(found == (e.found ? conn : nullptr));
    }
}

KERNEL_TEST(zfw_icmp_errors_quoting_eight_bytes_of_a_segment_find_and_translate_its_connection)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_alg* alg = zfw_alg_icmp_init(zfw);
    CHECK(alg != nullptr);
    scope_exit unregister([&] { zfw_alg_icmp_fini(zfw, alg); });
    const uint8_t inside[4] = {10, 1, 0, 5}, server[4] = {192, 0, 2, 9}, outside[4] = {198, 51, 100, 1},
                  router[4] = {203, 0, 113, 1};
    CHECK_EQ(load_nat(zfw, outside), 0);
    constexpr unsigned TCP = 20, ICMP = 8;
    constexpr uint16_t PROBED = 33434; // a traced port, so that the entry takes the gateway

    // A SYN with TTL 1 leaves translated; a router answers with "time exceeded" quoting what it saw.
    uint8_t syn[IP_HEADER + TCP] = {0x45, 0, 0, sizeof syn, 0, 7, 0, 0, 1, 6};
    memcpy(syn + 12, inside, 4);
    memcpy(syn + 16, server, 4);
    syn[20] = uint8_t(CLIENT_PORT >> 8), syn[21] = uint8_t(CLIENT_PORT);
    syn[22] = uint8_t(PROBED >> 8), syn[23] = uint8_t(PROBED);
    syn[27] = 77; // the sequence number
    syn[32] = 5 << 4;
    syn[33] = TH_SYN;
    syn[34] = 0x40;
    mbuf* m = packet_of(syn, sizeof syn);
    set_checksums(m, 6, TCP, IP_HEADER + 16);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
    CHECK(m != nullptr);
    uint8_t sent[sizeof syn];
    memcpy(sent, m->data, sizeof sent);
    m_freem(m);
    CHECK(memcmp(sent + 12, outside, 4) == 0);

    // The whole segment, the 8 bytes every router must quote, and less, which names no connection.
    const struct {
        unsigned quoted; // bytes of the segment
        bool translated;
    } quotes[] = {{TCP, true}, {8, true}, {4, false}};
    for (const auto& q : quotes) {
        uint8_t error[IP_HEADER + ICMP + IP_HEADER + TCP] = {0x45};
        const unsigned length = IP_HEADER + ICMP + IP_HEADER + q.quoted;
        error[3] = uint8_t(length);
        error[8] = 64;
        error[9] = 1;
        memcpy(error + 12, router, 4);
        memcpy(error + 16, outside, 4);
        error[IP_HEADER] = 11;
        memcpy(error + IP_HEADER + ICMP, sent, IP_HEADER + q.quoted);
        m = packet_of(error, length);
        set_checksums(m, 1, 0, 0);
        const uint16_t icmp_sum = in_cksum_skip(m, int(length), IP_HEADER);
        memcpy(m->data + IP_HEADER + 2, &icmp_sum, 2);
        CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_IN), 0);
        CHECK(m != nullptr);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
        const uint8_t* quote = p + IP_HEADER + ICMP;
        CHECK(memcmp(p + 16, q.translated ? inside : outside, 4) == 0);
        CHECK(memcmp(quote + 12, q.translated ? inside : outside, 4) == 0);
        if (q.translated)
            CHECK_EQ(quote[20] << 8 | quote[21], CLIENT_PORT);
        if (q.quoted >= 8)
            CHECK_EQ(quote[27], 77);
        CHECK_EQ(in_cksum(m, IP_HEADER), 0);
        CHECK_EQ(in_cksum_skip(m, int(length), IP_HEADER), 0);
        CHECK_EQ(in_cksum_skip(m, IP_HEADER + ICMP + IP_HEADER, IP_HEADER + ICMP), 0);
        m_freem(m);
        if (q.quoted == TCP) {
            // The quoted segment is the one that was sent, its checksum included.
            m = packet_of(quote, IP_HEADER + TCP);
            CHECK_EQ(in4_cksum(m, 6, IP_HEADER, TCP), 0);
            m_freem(m);
        }
    }
}

namespace {

// Passes everything and translates by one policy of `type` to `address` (`alen` bytes), with its ports too
// when `flags` say so: to `port` (in network order), or from the port map.
int load_policy(zfw_instance* zfw, int type, const uint8_t* address, size_t alen, uint32_t flags = 0,
                uint16_t port = 0)
{
    nvlist* request = nvlist_create(0);
    nvlist* rule = nvlist_create(0);
    nvlist_add_number(rule, "attr", ZFW_RULE_PASS | ZFW_RULE_DIMASK);
    nvlist_append_nvlist_array(request, "rules", rule);
    nvlist_destroy(rule);
    nvlist* nat = nvlist_create(0);
    nvlist_add_number(nat, "attr",
                      ZFW_RULE_PASS | ZFW_RULE_FINAL | (type == ZFW_NATIN ? ZFW_RULE_IN : ZFW_RULE_OUT));
    nvlist_add_number(nat, "type", uint64_t(type));
    nvlist_add_number(nat, "flags", flags);
    nvlist_add_binary(nat, "nat-addr", address, alen);
    nvlist_add_number(nat, "nat-port", port);
    nvlist_append_nvlist_array(request, "nat", nat);
    nvlist_destroy(nat);
    const int error = zfwk_load(zfw, request);
    nvlist_destroy(request);
    return error;
}

// The first `length` bytes of what the handler passed; the handler must pass the packet.
void pass(zfw_instance* zfw, mbuf* m, int di, uint8_t* out, size_t length)
{
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, di), 0);
    CHECK(m != nullptr);
    CHECK_EQ(size_t(m->len), length);
    memcpy(out, m->data, length);
    m_freem(m);
}

} // namespace

KERNEL_TEST(zfw_icmp_errors_through_nat_quote_datagrams_as_their_senders_sent_them)
{
    const uint8_t inside[4] = {10, 1, 0, 5}, peer[4] = {192, 0, 2, 9}, outside[4] = {198, 51, 100, 1};
    constexpr unsigned DATAGRAM = 36, ICMP = 8, ERROR = IP_HEADER + ICMP + DATAGRAM;
    constexpr uint16_t SERVICE = 80, INSIDE_SERVICE = 8080, PEER_PORT = 40000;

    // An inside host answers a datagram it got through NAT with "port unreachable", which leaves through
    // NAT in turn: the quote must come out as the datagram was before NAT touched it, so that its sender
    // knows its own packet, and no inside address may show in it.
    enum class way { forwarded_in, answer_to_outbound };
    for (const way w : {way::forwarded_in, way::answer_to_outbound}) {
        zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
        scope_exit destroy([&] { zfwk_destroy(zfw); });
        zfw_alg* alg = zfw_alg_icmp_init(zfw);
        CHECK(alg != nullptr);
        scope_exit unregister([&] { zfw_alg_icmp_fini(zfw, alg); });

        uint8_t sent[DATAGRAM];     // the datagram as its sender sent it
        uint8_t received[DATAGRAM]; // as the inside host got it
        if (w == way::forwarded_in) {
            // A service of the inside host published on the outside address.
            CHECK_EQ(load_policy(zfw, ZFW_NATIN, inside, 4, ZFW_NAT_PORTS, htons(INSIDE_SERVICE)), 0);
            mbuf* m = datagram(peer, PEER_PORT, outside, SERVICE);
            memcpy(sent, m->data, sizeof sent);
            pass(zfw, m, ZFW_DIR_IN, received, sizeof received);
            CHECK(memcmp(received + 16, inside, 4) == 0);
            CHECK_EQ(received[22] << 8 | received[23], INSIDE_SERVICE);
        } else {
            // The answer to a datagram the inside host sent out translated.
            CHECK_EQ(load_policy(zfw, ZFW_NATOUT, outside, 4, ZFW_NAT_PORTS | ZFW_NAT_PORTMAP), 0);
            uint8_t out[DATAGRAM];
            pass(zfw, datagram(inside, PEER_PORT, peer, SERVICE), ZFW_DIR_OUT, out, sizeof out);
            mbuf* m = datagram(peer, SERVICE, outside, uint16_t(out[20] << 8 | out[21]));
            memcpy(sent, m->data, sizeof sent);
            pass(zfw, m, ZFW_DIR_IN, received, sizeof received);
            CHECK(memcmp(received + 16, inside, 4) == 0);
            CHECK_EQ(received[22] << 8 | received[23], PEER_PORT);
        }

        uint8_t error[ERROR] = {0x45, 0, 0, ERROR, 0, 2, 0, 0, 64, 1};
        memcpy(error + 12, inside, 4);
        memcpy(error + 16, peer, 4);
        error[IP_HEADER] = 3;
        error[IP_HEADER + 1] = 3;
        memcpy(error + IP_HEADER + ICMP, received, sizeof received);
        mbuf* m = packet_of(error, sizeof error);
        set_checksums(m, 1, 0, 0);
        const uint16_t icmp_sum = in_cksum_skip(m, ERROR, IP_HEADER);
        memcpy(m->data + IP_HEADER + 2, &icmp_sum, 2);
        uint8_t answer[ERROR];
        pass(zfw, m, ZFW_DIR_OUT, answer, sizeof answer);

        const uint8_t* quote = answer + IP_HEADER + ICMP;
        CHECK(memcmp(answer + 12, outside, 4) == 0);
        CHECK(memcmp(quote + 12, sent + 12, 8) == 0); // both addresses
        CHECK(memcmp(quote + 20, sent + 20, 4) == 0); // both ports
        m = packet_of(answer, sizeof answer);
        CHECK_EQ(in_cksum(m, IP_HEADER), 0);
        CHECK_EQ(in_cksum_skip(m, ERROR, IP_HEADER), 0);
        m_freem(m);
        m = packet_of(quote, DATAGRAM);
        CHECK_EQ(in_cksum(m, IP_HEADER), 0);
        CHECK_EQ(in4_cksum(m, 17, IP_HEADER, DATAGRAM - IP_HEADER), 0);
        m_freem(m);
    }
}

namespace {

constexpr unsigned IP6_HEADER = 40, ICMP6_HEADER = 8;
constexpr uint8_t INSIDE6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr uint8_t OUTSIDE6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t SERVER6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
constexpr uint8_t ECHO_BODY[ICMP6_HEADER + 8] = {128, 0,   0,   0,   0x12, 0x34, 0, 1,
                                                 'h', 'o', 'p', 's', 0,    0,    0, 0};

// An IPv6 packet of `length` bytes after its header, with its ICMPv6 checksum set.
mbuf* icmp6_packet(const uint8_t src[16], const uint8_t dst[16], const uint8_t* body, size_t length)
{
    uint8_t p[IP6_HEADER + 128] = {0x60};
    p[4] = uint8_t(length >> 8);
    p[5] = uint8_t(length);
    p[6] = 58;
    p[7] = 40;
    memcpy(p + 8, src, 16);
    memcpy(p + 24, dst, 16);
    memcpy(p + IP6_HEADER, body, length);
    mbuf* m = packet_of(p, IP6_HEADER + length);
    const uint16_t sum = in6_cksum(m, 58, IP6_HEADER, uint32_t(length));
    memcpy(m->data + IP6_HEADER + 2, &sum, 2);
    return m;
}

bool icmp6_sum_holds(const uint8_t* packet, size_t length)
{
    mbuf* m = packet_of(packet, length);
    const bool good = in6_cksum(m, 58, IP6_HEADER, uint32_t(length - IP6_HEADER)) == 0;
    m_freem(m);
    return good;
}

// Passes everything and translates outbound IPv6 to OUTSIDE6, with the ICMP gateway in place.
struct nat66 {
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    zfw_alg* alg = zfw_alg_icmp_init(zfw);

    nat66() { loaded = load_policy(zfw, ZFW_NATOUT, OUTSIDE6, sizeof OUTSIDE6); }
    ~nat66()
    {
        if (alg)
            zfw_alg_icmp_fini(zfw, alg);
        zfwk_destroy(zfw);
    }

    // The packet as the handler left it, with its status; `out` holds `length` bytes of it.
    int pass(mbuf* m, int di, uint8_t* out, size_t length)
    {
        const int error = zfwk_packet_handler(zfw, &m, nullptr, di);
        if (m) {
            memcpy(out, m->data, min(length, size_t(m->len)));
            m_freem(m);
        }
        return error;
    }

    // The inside host's echo request to the server, as it leaves translated.
    void send_echo(uint8_t (&echo)[IP6_HEADER + sizeof ECHO_BODY])
    {
        CHECK(alg != nullptr);
        CHECK_EQ(loaded, 0);
        CHECK_EQ(
            pass(icmp6_packet(INSIDE6, SERVER6, ECHO_BODY, sizeof ECHO_BODY), ZFW_DIR_OUT, echo, sizeof echo),
            0);
    }

    int loaded;
};

} // namespace

KERNEL_TEST(zfw_icmp6_echoes_make_connections_that_nat_translates_both_ways)
{
    nat66 lab;
    uint8_t echo[IP6_HEADER + sizeof ECHO_BODY];
    lab.send_echo(echo);
    CHECK(memcmp(echo + 8, OUTSIDE6, 16) == 0);
    CHECK(icmp6_sum_holds(echo, sizeof echo));
    CHECK_EQ(connections(lab.zfw), size_t(1));

    uint8_t reply_body[sizeof ECHO_BODY];
    memcpy(reply_body, ECHO_BODY, sizeof reply_body);
    reply_body[0] = 129;
    uint8_t reply[IP6_HEADER + sizeof reply_body];
    CHECK_EQ(lab.pass(icmp6_packet(SERVER6, OUTSIDE6, reply_body, sizeof reply_body), ZFW_DIR_IN, reply,
                      sizeof reply),
             0);
    CHECK(memcmp(reply + 24, INSIDE6, 16) == 0);
    CHECK(icmp6_sum_holds(reply, sizeof reply));
}

KERNEL_TEST(zfw_a_translated_icmp6_error_quoting_an_echo_keeps_both_checksums)
{
    nat66 lab;
    uint8_t echo[IP6_HEADER + sizeof ECHO_BODY];
    lab.send_echo(echo);

    // A router's time-exceeded quoting the echo comes back with the quote as the inside host sent it, and
    // the outer and the quoted checksums both right.
    static constexpr uint8_t router[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t error_body[ICMP6_HEADER + sizeof echo] = {3};
    memcpy(error_body + ICMP6_HEADER, echo, sizeof echo);
    uint8_t error[IP6_HEADER + sizeof error_body];
    CHECK_EQ(lab.pass(icmp6_packet(router, OUTSIDE6, error_body, sizeof error_body), ZFW_DIR_IN, error,
                      sizeof error),
             0);
    const uint8_t* quote = error + IP6_HEADER + ICMP6_HEADER;
    CHECK(memcmp(error + 24, INSIDE6, 16) == 0);
    CHECK(memcmp(quote + 8, INSIDE6, 16) == 0);
    CHECK(icmp6_sum_holds(quote, sizeof echo));
    CHECK(icmp6_sum_holds(error, sizeof error));
}
