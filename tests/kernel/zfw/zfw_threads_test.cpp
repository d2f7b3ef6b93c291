// The packet filter under load and between threads: two threads that both miss a new flow's connection
// and both go on to make it end with one connection and a lost race counted, and a logging procedure that
// decides packets of connections made only by NAT lets go of every reference it took, so that its
// extension unloads after a hundred thousand of them; and a dynamic NAT rule removed under a hundred of its
// connections, with the worker running, returns, and the worker collects them; and a table replaced again and
// again under traffic decides each packet by the old table or by the new one, never by both.
#include "abi/bpf_insn.h"
#include "abi/zfw.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/zfw/zfw_impl.h"
#include "netinet/ip_var.h"
#include "test_thread.h"
#include "zfw_fixture.h"

namespace {

using namespace zfw_fixture;

constexpr uint8_t CLIENT[4] = {10, 1, 0, 5}, SERVER[4] = {192, 0, 2, 9}, OUTSIDE[4] = {198, 51, 100, 1};
constexpr uint16_t SERVER_PORT = 53;
constexpr unsigned UDP_HEADER = 8;
constexpr char PAYLOAD[] = "question";
constexpr unsigned DATAGRAM = IP_HEADER + UDP_HEADER + sizeof PAYLOAD - 1;

// A UDP datagram from the client's `port` to the server, with both checksums right.
mbuf* datagram(uint16_t port)
{
    uint8_t p[DATAGRAM] = {0x45, 0, 0, DATAGRAM, 0, 1, 0, 0, 64, IPPROTO_UDP};
    memcpy(p + 12, CLIENT, 4);
    memcpy(p + 16, SERVER, 4);
    const uint16_t ports[2] = {htons(port), htons(SERVER_PORT)};
    memcpy(p + IP_HEADER, ports, sizeof ports);
    p[IP_HEADER + 5] = UDP_HEADER + sizeof PAYLOAD - 1;
    memcpy(p + IP_HEADER + UDP_HEADER, PAYLOAD, sizeof PAYLOAD - 1);
    mbuf* m = packet_of(p, sizeof p);
    set_checksums(m, IPPROTO_UDP, UDP_HEADER + sizeof PAYLOAD - 1, IP_HEADER + 6);
    return m;
}

struct packet : parsed {
    packet(zfw_instance* zfw, uint16_t port) : parsed(zfw, datagram(port)) {}
};

// Two threads meeting before each flow's creation, so that both have looked the flow up and missed.
struct rendezvous {
    mutex lock;
    condvar met;
    unsigned arrived = 0, round = 0;

    rendezvous()
    {
        mutex_init(&lock, MUTEX_DEFAULT, IPL_NONE);
        cv_init(&met, "zfwmeet");
    }
    ~rendezvous()
    {
        cv_destroy(&met);
        mutex_destroy(&lock);
    }

    void meet()
    {
        mutex_guard held(lock);
        const unsigned mine = round;
        if (++arrived == 2) {
            arrived = 0;
            round++;
            cv_broadcast(&met);
            return;
        }
        while (round == mine)
            cv_wait(&met, &lock);
    }
};

constexpr unsigned FLOWS = 64;
constexpr uint16_t FIRST_PORT = 40000;

struct racer_result {
    unsigned missed = 0, won = 0;
    zfw_conn* conns[FLOWS] = {};
};

// What the handler does with a stateful pass: look the flow up, then make its connection.
void race(zfw_instance* zfw, rendezvous* meeting, racer_result* result, uint32_t seed)
{
    test_random dice(seed);
    zfwk_thread_register(zfw);
    for (unsigned flow = 0; flow < FLOWS; flow++) {
        packet first(zfw, uint16_t(FIRST_PORT + flow));
        int error = 0;
        zfw_conn* found = zfw_conn_inspect(&first.cache, ZFW_DIR_OUT, &error);
        if (!found && !error)
            result->missed++;
        else if (found)
            zfw_conn_release(found);
        meeting->meet();
        // Either of the two may come first.
        if (dice.below(2))
            kpause("zfwrace", false, 1, nullptr);
        if (zfw_conn* made = zfw_conn_establish(&first.cache, ZFW_DIR_OUT, false)) {
            result->won++;
            result->conns[flow] = made;
        }
        meeting->meet();
    }
    zfwk_thread_unregister(zfw);
}

} // namespace

KERNEL_TEST(zfw_two_threads_on_a_flows_first_packet_make_one_connection)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_conn_tracking(zfw, true);
    const uint64_t races = counter(zfw, ZFW_STAT_RACE_CONN), made = counter(zfw, ZFW_STAT_CONN_CREATE),
                   freed = counter(zfw, ZFW_STAT_CONN_DESTROY);
    rendezvous meeting;
    racer_result results[2];
    {
        test_thread other([&] { race(zfw, &meeting, &results[1], 2); });
        race(zfw, &meeting, &results[0], 1);
    }
    // Both missed every flow, and every flow went to exactly one of them.
    CHECK_EQ(results[0].missed, FLOWS);
    CHECK_EQ(results[1].missed, FLOWS);
    CHECK_EQ(results[0].won + results[1].won, FLOWS);
    CHECK(results[0].won > 0 && results[1].won > 0); // the order changed between the flows
    for (unsigned flow = 0; flow < FLOWS; flow++)
        CHECK((results[0].conns[flow] != nullptr) != (results[1].conns[flow] != nullptr));
    CHECK_EQ(counter(zfw, ZFW_STAT_RACE_CONN), races + FLOWS);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_CREATE) - made, uint64_t(2 * FLOWS));

    // Once the winners have let go, a later packet of each flow finds the winner's connection; the
    // collector frees the losers and keeps the winners.
    for (unsigned flow = 0; flow < FLOWS; flow++)
        zfw_conn_release(results[0].conns[flow] ? results[0].conns[flow] : results[1].conns[flow]);
    CHECK_EQ(connections(zfw), size_t(FLOWS));
    for (unsigned flow = 0; flow < FLOWS; flow++) {
        packet later(zfw, uint16_t(FIRST_PORT + flow));
        unsigned direction = 9;
        zfw_conn* found = zfw_conn_lookup(&later.cache, ZFW_DIR_OUT, &direction);
        CHECK(found != nullptr);
        CHECK(found == (results[0].conns[flow] ? results[0].conns[flow] : results[1].conns[flow]));
        CHECK_EQ(direction, unsigned(ZFW_FLOW_FORW));
        zfw_conn_release(found);
    }
    zfwk_gc(zfw);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY) - freed, uint64_t(FLOWS));
    CHECK_EQ(connections(zfw), size_t(FLOWS));
}

namespace {

constexpr unsigned PACKETS = 100'000, LOGGED_FLOWS = 500;
constexpr char LOG_INTERFACE[] = "zfwlog7";

// A rule that passes everything through a logging procedure, and outbound NAT with the port map: each
// flow's connection is NAT's alone and passes nothing by itself, so the rule decides every packet.
int load_logged_nat(zfw_instance* zfw, unsigned log_index, bool logging)
{
    nvlist* request = nvlist_create(0);
    if (logging) {
        nvlist* call = nvlist_create(0);
        nvlist_add_string(call, "name", "log");
        nvlist_add_number(call, "log-interface", log_index);
        nvlist* procedure = nvlist_create(0);
        nvlist_add_string(procedure, "name", "lp");
        nvlist_append_nvlist_array(procedure, "extcalls", call);
        nvlist_destroy(call);
        nvlist_append_nvlist_array(request, "rprocs", procedure);
        nvlist_destroy(procedure);
    }
    return zfw_fixture::load_nat(zfw, request, ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_DIMASK, OUTSIDE,
                                 logging ? "lp" : nullptr);
}

} // namespace

KERNEL_TEST(zfw_a_logging_rule_over_nat_connections_lets_its_extension_go)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    zfw_ext* log_ext = zfw_ext_log_init(zfw);
    CHECK(log_ext != nullptr);
    CHECK_EQ(if_clone_create(LOG_INTERFACE), 0);
    scope_exit unclone([&] { (void)if_clone_destroy(LOG_INTERFACE); });
    ifnet* log_ifp = ifunit(LOG_INTERFACE);
    CHECK(log_ifp != nullptr);
    const uint64_t logged = if_stat_sum(log_ifp, if_opackets);
    CHECK_EQ(load_logged_nat(zfw, log_ifp->if_index, true), 0);

    const uint64_t nat_made = counter(zfw, ZFW_STAT_NAT_CREATE), by_rule = counter(zfw, ZFW_STAT_PASS_RULE),
                   by_state = counter(zfw, ZFW_STAT_PASS_CONN);
    unsigned translated = 0;
    for (unsigned n = 0; n < PACKETS; n++) {
        mbuf* m = datagram(uint16_t(FIRST_PORT + n % LOGGED_FLOWS));
        if (zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT) == 0 && m) {
            translated += memcmp(m->data + 12, OUTSIDE, sizeof OUTSIDE) == 0;
            m_freem(m);
        }
    }
    CHECK_EQ(translated, PACKETS);
    CHECK_EQ(counter(zfw, ZFW_STAT_NAT_CREATE) - nat_made, uint64_t(LOGGED_FLOWS));
    CHECK_EQ(counter(zfw, ZFW_STAT_PASS_RULE) - by_rule, uint64_t(PACKETS));
    CHECK_EQ(counter(zfw, ZFW_STAT_PASS_CONN), by_state);
    CHECK_EQ(if_stat_sum(log_ifp, if_opackets) - logged, uint64_t(PACKETS));
    CHECK_EQ(connections(zfw), size_t(LOGGED_FLOWS));

    // The loaded procedure holds the extension; once a load without it has replaced it, nothing does,
    // although every translation lives on.
    CHECK_EQ(zfw_ext_log_fini(zfw, log_ext), EBUSY);
    CHECK_EQ(load_logged_nat(zfw, log_ifp->if_index, false), 0);
    zfwk_gc(zfw);
    CHECK_EQ(connections(zfw), size_t(LOGGED_FLOWS));
    CHECK_EQ(zfw_ext_log_fini(zfw, log_ext), 0);
}

namespace {

constexpr unsigned DYNAMIC_FLOWS = 100;
constexpr char DYNAMIC_GROUP[] = "dyn";

int rule_command(zfw_instance* zfw, uint64_t command, nvlist* request, uint64_t* id)
{
    nvlist_add_string(request, "ruleset-name", DYNAMIC_GROUP);
    nvlist_add_bool(request, "nat-ruleset", true);
    nvlist_add_number(request, "command", command);
    nvlist* reply = nvlist_create(0);
    int error = zfwctl_run_op(zfw, IOC_ZFW_RULE, request, reply);
    if (!error)
        error = int(dnvlist_get_number(reply, "errno", EINVAL));
    if (id)
        *id = dnvlist_get_number(reply, "id", 0);
    nvlist_destroy(reply);
    nvlist_destroy(request);
    return error;
}

} // namespace

KERNEL_TEST(zfw_removing_a_dynamic_nat_rule_under_its_connections_returns_and_they_are_collected)
{
    // With the worker: the removal wakes it while it may be collecting under the configuration lock.
    zfw_instance* zfw = zfwk_create(0, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    {
        nvlist* request = nvlist_create(0);
        nvlist* rule = nvlist_create(0);
        nvlist_add_number(rule, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_DIMASK);
        nvlist_append_nvlist_array(request, "rules", rule);
        nvlist_destroy(rule);
        nvlist* group = nvlist_create(0);
        nvlist_add_number(group, "attr", ZFW_RULE_GROUP | ZFW_RULE_DYNAMIC | ZFW_RULE_OUT);
        nvlist_add_string(group, "name", DYNAMIC_GROUP);
        nvlist_append_nvlist_array(request, "nat", group);
        nvlist_destroy(group);
        CHECK_EQ(zfwk_load(zfw, request), 0);
        nvlist_destroy(request);
    }
    nvlist* nat = nvlist_create(0);
    nvlist_add_number(nat, "attr", ZFW_RULE_PASS | ZFW_RULE_FINAL | ZFW_RULE_OUT | ZFW_RULE_DYNAMIC);
    nvlist_add_number(nat, "type", ZFW_NATOUT);
    nvlist_add_number(nat, "flags", ZFW_NAT_PORTS | ZFW_NAT_PORTMAP);
    nvlist_add_binary(nat, "nat-addr", OUTSIDE, sizeof OUTSIDE);
    uint64_t id = 0;
    CHECK_EQ(rule_command(zfw, ZFW_CMD_RULE_ADD, nat, &id), 0);

    const uint64_t nat_made = counter(zfw, ZFW_STAT_NAT_CREATE),
                   nat_gone = counter(zfw, ZFW_STAT_NAT_DESTROY),
                   conns_gone = counter(zfw, ZFW_STAT_CONN_DESTROY);
    for (unsigned flow = 0; flow < DYNAMIC_FLOWS; flow++) {
        mbuf* m = datagram(uint16_t(FIRST_PORT + flow));
        CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
        CHECK(m != nullptr && memcmp(m->data + 12, OUTSIDE, sizeof OUTSIDE) == 0);
        m_freem(m);
    }
    CHECK_EQ(counter(zfw, ZFW_STAT_NAT_CREATE) - nat_made, uint64_t(DYNAMIC_FLOWS));
    CHECK_EQ(connections(zfw), size_t(DYNAMIC_FLOWS));

    nvlist* removal = nvlist_create(0);
    nvlist_add_number(removal, "id", id);
    CHECK_EQ(rule_command(zfw, ZFW_CMD_RULE_REMOVE, removal, nullptr), 0);
    // The translations went with their policy; the worker collects them within its longest wait or two.
    for (int waited = 0;
         waited < 3 * 5 * hz && counter(zfw, ZFW_STAT_CONN_DESTROY) - conns_gone < DYNAMIC_FLOWS;
         waited += hz / 4)
        kpause("zfwgc", false, hz / 4, nullptr);
    CHECK_EQ(counter(zfw, ZFW_STAT_CONN_DESTROY) - conns_gone, uint64_t(DYNAMIC_FLOWS));
    CHECK_EQ(counter(zfw, ZFW_STAT_NAT_DESTROY) - nat_gone, uint64_t(DYNAMIC_FLOWS));
    CHECK_EQ(connections(zfw), size_t(0));
    // Untranslated from now on.
    mbuf* m = datagram(FIRST_PORT);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), 0);
    CHECK(m != nullptr && memcmp(m->data + 12, CLIENT, sizeof CLIENT) == 0);
    m_freem(m);
}

namespace {

constexpr unsigned REPLACED_PACKETS = 2000, REPLACEMENTS = 100;

// Blocks what comes from an address of table 0 and goes to one that is not in it: with the client and the
// server both in the table, or both out, nothing is blocked; only a packet whose two lookups saw different
// tables would be.
constexpr bpf_insn torn_lookup[] = {
    BPF_STMT(BPF_LD | BPF_IMM, ZFW_BPF_SRC | 0),
    BPF_STMT(BPF_MISC | BPF_COP, ZFW_BPFCOP_TABLE),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 4),
    BPF_STMT(BPF_LD | BPF_IMM, 0),
    BPF_STMT(BPF_MISC | BPF_COP, ZFW_BPFCOP_TABLE),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// The table with none, the first or both of the client and the server.
nvlist* both_ends_table(unsigned ends)
{
    nvlist* table = nvlist_create(0);
    nvlist_add_string(table, "name", "ends");
    nvlist_add_number(table, "id", 0);
    nvlist_add_number(table, "type", ZFW_TABLE_IPSET);
    const uint8_t* addresses[] = {CLIENT, SERVER};
    for (unsigned i = 0; i < ends; i++) {
        nvlist* entry = nvlist_create(0);
        nvlist_add_binary(entry, "addr", addresses[i], 4);
        nvlist_append_nvlist_array(table, "entries", entry);
        nvlist_destroy(entry);
    }
    return table;
}

} // namespace

KERNEL_TEST(zfw_a_table_replaced_under_traffic_decides_each_packet_by_one_table)
{
    zfw_instance* zfw = zfwk_create(ZFWK_NO_WORKER, &test_ifops);
    scope_exit destroy([&] { zfwk_destroy(zfw); });
    {
        nvlist* request = nvlist_create(0);
        nvlist* table = both_ends_table(2);
        nvlist_append_nvlist_array(request, "tables", table);
        nvlist_destroy(table);
        nvlist* pass = nvlist_create(0);
        nvlist_add_number(pass, "attr", ZFW_RULE_PASS | ZFW_RULE_DIMASK);
        nvlist_append_nvlist_array(request, "rules", pass);
        nvlist_destroy(pass);
        nvlist* block = nvlist_create(0);
        nvlist_add_number(block, "attr", ZFW_RULE_FINAL | ZFW_RULE_DIMASK);
        nvlist_add_number(block, "code-type", ZFW_CODE_BPF);
        nvlist_add_binary(block, "code", torn_lookup, sizeof torn_lookup);
        nvlist_append_nvlist_array(request, "rules", block);
        nvlist_destroy(block);
        CHECK_EQ(zfwk_load(zfw, request), 0);
        nvlist_destroy(request);
    }
    const uint64_t blocked_before = counter(zfw, ZFW_STAT_BLOCK_RULE);
    unsigned passed = 0;
    bool done = false;
    {
        // About a thousand packets a second, four to a tick.
        test_thread traffic([&] {
            zfwk_thread_register(zfw);
            for (unsigned n = 0; n < REPLACED_PACKETS; n++) {
                mbuf* m = datagram(uint16_t(FIRST_PORT + n % 64));
                if (zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT) == 0 && m) {
                    passed++;
                    m_freem(m);
                }
                if (n % 4 == 3)
                    kpause("zfwtraf", false, 1, nullptr);
            }
            zfwk_thread_unregister(zfw);
            done = true;
        });
        for (unsigned round = 0; !done || round < REPLACEMENTS; round++) {
            nvlist* request = both_ends_table(round % 2 ? 2 : 0);
            nvlist* reply = nvlist_create(0);
            const int error = zfwctl_run_op(zfw, IOC_ZFW_TABLE_REPLACE, request, reply);
            CHECK(error == 0 && dnvlist_get_number(reply, "errno", 1) == 0);
            nvlist_destroy(reply);
            nvlist_destroy(request);
            kpause("zfwrepl", false, 1, nullptr);
        }
    }
    CHECK_EQ(passed, REPLACED_PACKETS);
    CHECK_EQ(counter(zfw, ZFW_STAT_BLOCK_RULE), blocked_before);

    // The program does look: with the client alone in the table, the packet is blocked.
    nvlist* request = both_ends_table(1);
    nvlist* reply = nvlist_create(0);
    CHECK_EQ(zfwctl_run_op(zfw, IOC_ZFW_TABLE_REPLACE, request, reply), 0);
    nvlist_destroy(reply);
    nvlist_destroy(request);
    mbuf* m = datagram(FIRST_PORT);
    CHECK_EQ(zfwk_packet_handler(zfw, &m, nullptr, ZFW_DIR_OUT), ENETUNREACH);
    CHECK_EQ(counter(zfw, ZFW_STAT_BLOCK_RULE), blocked_before + 1);
}
