// zfw/abuse pools: prints each of the filter's pools, "NAME OUT IN-FULL-GROUPS PER-PROCESSOR", where OUT
// counts what its cache holds too.
// zfw/abuse SEED BATCHES: as root, sends the packet filter's control device random and bent requests:
// configurations built from the keys it knows with wrong types, lengths and numbers, table records with
// random lengths and masks, rule commands, lookups, and earlier saves loaded back with bytes changed.
// Whatever the filter refuses must leave its configuration as it was (a save before and after is equal);
// after each batch the filter is flushed and its memory must be back at its level.
#include "abi/bpf_insn.h"
#include "abi/mman.h"
#include "abi/zfw.h"
#include "check.h"
#include "lib/libnv/nv.h"
#include "zfw/memory.h"

namespace {

constexpr unsigned BATCH = 150; // requests between two checks of the memory
constexpr unsigned SAVES = 8;   // earlier saves kept for replays
// add_random() adds nested lists only below this depth, so a caller that passes MAX_DEPTH itself
// gets a value without lists, and the mutual recursion with random_list() ends.
constexpr unsigned MAX_DEPTH = 3;

// The one source of chance here. The seed 0 is a placeholder: run_batch() reseeds it before the
// first draw.
test_random dice(0);

bool one_in(uint32_t n) { return dice.below(n) == 0; }

bool bending; // whether the writers of plausible requests get a field wrong now and then

// While bending is off this draws nothing from the dice, so a bent and an unbent request consume
// different amounts of the random sequence.
bool bend(uint32_t n) { return bending && one_in(n); }

// Taking the array by reference lets a braced list be passed too, with type and size deduced. Its
// elements must then share one type, and a value written twice is twice as likely.
template <typename T, size_t N>
T pick(const T (&choices)[N])
{
    return choices[dice.below(N)];
}

constexpr const char* KEYS[] = {
    "version",     "flush",     "params",    "algs",         "tables",     "rprocs",        "nat",
    "rules",       "conn-list", "name",      "id",           "type",       "entries",       "addr",
    "mask",        "data",      "attr",      "prio",         "ifname",     "info",          "key",
    "code",        "code-type", "rproc",     "skip-to",      "extcalls",   "log-interface", "max-mss",
    "min-ttl",     "no-df",     "random-id", "mod",          "percentage", "flags",         "nat-addr",
    "nat-mask",    "nat-port",  "nat-algo",  "nat-table-id", "npt66-adj",  "nat-policy",    "ruleset-name",
    "nat-ruleset", "command",   "alen",      "proto",        "state",      "forw-key",      "back-key",
    "saddr",       "daddr",     "sport",     "dport",        "di",         "oaddr",         "oport",
    "taddr",       "tport",     "errno",     "active",
};
constexpr const char* PARAMS[] = {
    "gc.interval_max",
    "gc.interval_min",
    "gc.step",
    "ip4.reassembly",
    "ip6.reassembly",
    "portmap.max_port",
    "portmap.min_port",
    "state.generic.timeout.closed",
    "state.generic.timeout.established",
    "state.generic.timeout.gre",
    "state.generic.timeout.new",
    "state.key.direction",
    "state.key.interface",
    "state.tcp.max_ack_win",
    "state.tcp.strict_order_rst",
    "state.tcp.timeout.close",
    "state.tcp.timeout.established",
    "state.tcp.timeout.half_close",
    "state.tcp.timeout.new",
    "state.tcp.timeout.time_wait",
    "gc",
    "x",
};
// Several of these are also the names that some_rule(), some_table() and some_procedure() give
// out, so that a random string can hit something that exists.
constexpr const char* NAMES[] = {
    "le0",        "lo0",     "zfwlog0",   ".ifnet-le0",
    ".ifnet-lo0", ".ifnet-", "t0",        "t1",
    "t2",         "g0",      "g1",        "p0",
    "p1",         "log",     "normalize", "rndblock",
    "icmp",       "bpf",     "",          "a-name-much-longer-than-any-of-the-filter's-own-limits-allow",
};
// Small values, and powers of two with their neighbours, where range checks and narrowing go
// wrong: 0x100000000, for one, becomes 0 when cut to 32 bits.
constexpr uint64_t NUMBERS[] = {
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    11,
    12,
    14,
    15,
    16,
    17,
    20,
    21,
    22,
    31,
    32,
    33,
    64,
    127,
    128,
    129,
    255,
    256,
    1023,
    1024,
    1400,
    10000,
    49151,
    65535,
    65536,
    0x7fffffff,
    0x80000000,
    0xffffffff,
    0x100000000,
    ~uint64_t{0},
    ~uint64_t{0} - 1,
    1ull << 63,
};

uint64_t number()
{
    // One time in four, 64 random bits shifted right by 0 to 63, which spreads the values over all
    // magnitudes; unshifted they would nearly all be huge. A shift of 56 leaves 0 to 255.
    return one_in(4) ? (uint64_t(dice.next()) << 32 | dice.next()) >> dice.below(64) : pick(NUMBERS);
}

const char* name() { return pick(NAMES); }

void random_bytes(uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i++)
        bytes[i] = uint8_t(dice.next());
}

// Addresses from a few, so that lookups and removals meet what loads and additions put in.
void random_address(uint8_t* bytes, size_t size)
{
    random_bytes(bytes, size);
    if ((size == 4 || size == 16) && !one_in(3)) {
        memset(bytes, 0, size);
        bytes[0] = size == 4 ? 10 : 0xfd;
        bytes[size - 1] = uint8_t(dice.below(4));
    }
}

// One in six is any length from 0 to 39; the rest are split evenly between the IPv4 and the IPv6
// length.
size_t address_length() { return one_in(6) ? dice.below(40) : one_in(2) ? 4 : 16; }

void add_random_bytes(nvlist* list, const char* key, size_t size)
{
    // A list made by nvlist_create(0) takes each name once. A second add under the same name would
    // put the list into an error state, and transact() would then fail the test when packing it.
    if (nvlist_exists(list, key))
        return;
    uint8_t bytes[64];
    // Brings the size into 1 to 64, the room in the buffer: 0 becomes 1, and 100 becomes 64.
    size = size == 0 ? 1 : size < sizeof bytes ? size : sizeof bytes; // the library sends no empty binary
    random_address(bytes, size);
    nvlist_add_binary(list, key, bytes, size);
}

// Declared ahead because add_random() and random_list() call each other.
nvlist* random_list(unsigned depth);

// A value of any type under `key`, unless the list has one already.
void add_random(nvlist* list, const char* key, unsigned depth)
{
    if (nvlist_exists(list, key))
        return;
    // The last two cases hold lists, and below(7) leaves them out at the depth limit. Numbers have
    // two cases and so come twice as often as a null or a string.
    switch (dice.below(depth < MAX_DEPTH ? 9 : 7)) {
    case 0:
        nvlist_add_null(list, key);
        break;
    case 1:
        nvlist_add_bool(list, key, one_in(2));
        break;
    case 2:
    case 3:
        nvlist_add_number(list, key, number());
        break;
    case 4:
        nvlist_add_string(list, key, name());
        break;
    case 5:
        add_random_bytes(list, key, one_in(2) ? address_length() : dice.below(64));
        break;
    case 6: {
        const uint64_t values[] = {number(), number(), number()};
        nvlist_add_number_array(list, key, values, 1 + dice.below(3));
        break;
    }
    case 7:
        // The move hands the new list over to its parent, so it is not destroyed here.
        nvlist_move_nvlist(list, key, random_list(depth + 1));
        break;
    default:
        // With a count of 0 the key is not added at all.
        for (unsigned n = dice.below(4); n > 0; n--) {
            nvlist* element = random_list(depth + 1);
            nvlist_append_nvlist_array(list, key, element);
            // Appending stores a copy, unlike the move above, so the element still belongs to this
            // loop.
            nvlist_destroy(element);
        }
    }
}

nvlist* random_list(unsigned depth)
{
    nvlist* list = nvlist_create(0);
    // At most six entries; a key drawn twice is skipped by add_random(), so there may be fewer, or
    // none.
    for (unsigned n = dice.below(7); n > 0; n--)
        add_random(list, pick(KEYS), depth);
    return list;
}

// The writers of plausible requests: each field has the type the filter expects, now and then another one.
void put_number(nvlist* list, const char* key, uint64_t value)
{
    // Two kinds of bend: first, one in 16, a value of random type; failing that, one in 12, the
    // right type with another number. Passing MAX_DEPTH keeps the stray value free of lists. A key
    // already present stays as it is.
    if (bend(16))
        add_random(list, key, MAX_DEPTH);
    else if (!nvlist_exists(list, key))
        nvlist_add_number(list, key, bend(12) ? number() : value);
}

void put_string(nvlist* list, const char* key, const char* value)
{
    if (bend(16))
        add_random(list, key, MAX_DEPTH);
    else if (!nvlist_exists(list, key))
        nvlist_add_string(list, key, bend(12) ? name() : value);
}

void put_address(nvlist* list, const char* key, size_t alen)
{
    // Here the milder bend is a wrong length, drawn by address_length(), under the right type.
    if (bend(16))
        add_random(list, key, MAX_DEPTH);
    else if (!nvlist_exists(list, key))
        add_random_bytes(list, key, bend(10) ? address_length() : alen);
}

// Takes over the element: both paths destroy it, so the caller must not use it afterwards.
void put_list(nvlist* list, const char* key, nvlist* element)
{
    // Once a bend has put another type under the key, appending would put the whole list into
    // error, so later elements are dropped; add_random() then finds the key taken and adds
    // nothing. A bend after good elements likewise just loses the new one.
    if (bend(20) || (nvlist_exists(list, key) && !nvlist_exists_nvlist_array(list, key))) {
        nvlist_destroy(element);
        add_random(list, key, 1);
        return;
    }
    nvlist_append_nvlist_array(list, key, element);
    nvlist_destroy(element);
}

// A program of a few instructions: most pass the validator, some jump or read where they may not.
void put_program(nvlist* rule)
{
    bpf_insn code[8];
    const unsigned length = 1 + dice.below(8);
    for (unsigned i = 0; i < length; i++) {
        static constexpr uint16_t codes[] = {
            BPF_LD | BPF_W | BPF_ABS,
            BPF_LD | BPF_B | BPF_ABS,
            BPF_LDX | BPF_W | BPF_MEM,
            BPF_LD | BPF_B | BPF_IND,
            BPF_JMP | BPF_JEQ | BPF_K,
            BPF_JMP | BPF_JSET | BPF_K,
            BPF_ALU | BPF_AND | BPF_K,
            BPF_ALU | BPF_DIV | BPF_X,
            BPF_MISC | BPF_COP,
            BPF_MISC | BPF_COPX,
            BPF_ST,
            BPF_RET | BPF_K,
        };
        // One opcode in ten is random. Jump offsets are 0 to 2, so a jump near the end can pass
        // the last instruction; the operand is a small offset half the time and any number
        // otherwise.
        code[i] = {one_in(10) ? uint16_t(dice.next()) : pick(codes), uint8_t(dice.below(3)),
                   uint8_t(dice.below(3)), uint32_t(one_in(2) ? dice.below(40) : number())};
    }
    // The program ends in a return, as the validator demands, with a result of 0 or 1.
    code[length - 1] = BPF_STMT(BPF_RET | BPF_K, dice.below(2));
    // A third of the programs return 1 at once, which leaves whatever follows unreachable. In a
    // program of one instruction this replaces the final return.
    if (one_in(3))
        code[0] = BPF_STMT(BPF_RET | BPF_K, 1);
    put_number(rule, "code-type", one_in(10) ? 2 : ZFW_CODE_BPF);
    // Raw bytes in place of instructions, whose length need not be a multiple of an instruction's
    // size.
    if (one_in(10))
        add_random_bytes(rule, "code", dice.below(40));
    else
        nvlist_add_binary(rule, "code", code, length * sizeof(bpf_insn));
}

nvlist* some_rule(bool nat)
{
    nvlist* rule = nvlist_create(0);
    static constexpr uint32_t attributes[] = {
        ZFW_RULE_PASS,    ZFW_RULE_GROUP,   ZFW_RULE_FINAL,     ZFW_RULE_STATEFUL, ZFW_RULE_RETRST,
        ZFW_RULE_RETICMP, ZFW_RULE_DYNAMIC, ZFW_RULE_GSTATEFUL, ZFW_RULE_IN,       ZFW_RULE_OUT};
    uint32_t attr = 0;
    // Each attribute is set with a chance of one in three, independently, so contradictory
    // combinations come up too.
    for (uint32_t bit : attributes)
        attr |= one_in(3) ? bit : 0;
    // One time in twenty a random word is sent instead, while the choices below still go by the
    // local attr.
    put_number(rule, "attr", one_in(20) ? dice.next() : attr);
    // Small priorities run from -2 to 2. A negative one goes through int64_t to become its two's
    // complement in 64 bits: -2 is sent as 2^64 - 2.
    if (one_in(3))
        put_number(rule, "prio", one_in(3) ? uint64_t(int64_t(dice.below(5)) - 2) : number());
    if (attr & ZFW_RULE_GROUP || one_in(8))
        put_string(rule, "name", pick({"g0", "g1", "g2", "p0", "t0"}));
    // The last name has 19 characters, more than the 15 an interface name can hold.
    if (one_in(3))
        put_string(rule, "ifname", pick({"le0", "lo0", "le1", "zfwlog0", "lo0lo0lo0lo0lo0lo0x"}));
    if (one_in(3))
        put_program(rule);
    // A configuration has at most five rules, so 0 to 5 can point backwards, at the rule itself,
    // forwards or past the end.
    if (one_in(4))
        put_number(rule, "skip-to", one_in(2) ? dice.below(6) : number());
    if (one_in(4))
        add_random_bytes(rule, "key", dice.below(40));
    if (one_in(5))
        add_random_bytes(rule, "info", dice.below(40));
    // some_procedure() gives out the same three names, but nothing makes sure that the request has
    // the procedure, so the reference may dangle.
    if (!nat && one_in(4))
        put_string(rule, "rproc", pick({"p0", "p1", "p2"}));
    if (nat) {
        const size_t alen = one_in(2) ? 4 : 16;
        put_number(rule, "type", 1 + dice.below(one_in(8) ? 4 : 2));
        put_number(rule, "flags", dice.below(8));
        put_address(rule, "nat-addr", alen);
        // The random masks go one past the full length: 0 to 33 for a 4-byte address, 0 to 129 for
        // a 16-byte one.
        put_number(rule, "nat-mask", one_in(2) ? ZFW_NO_NETMASK : dice.below(alen * 8 + 2));
        if (one_in(2))
            put_number(rule, "nat-port", dice.below(65536));
        put_number(rule, "nat-algo", dice.below(6));
        // The same range, 0 to 3, that some_configuration() numbers its tables with; the table may
        // be missing or of an unfitting type.
        if (one_in(4))
            put_number(rule, "nat-table-id", dice.below(4));
        if (one_in(4))
            put_number(rule, "npt66-adj", dice.below(65536));
    }
    if (one_in(10))
        add_random(rule, pick(KEYS), 1);
    return rule;
}

nvlist* some_table(unsigned id)
{
    nvlist* table = nvlist_create(0);
    static constexpr const char* names[] = {
        "t0", "t1", "t2", "t3", ".ifnet-le0", ".ifnet-lo0", ".ifnet-zfwlog0"};
    // The name normally follows from the number, so that tables of one request differ. One in six
    // takes any of the names, which can repeat one or use an interface's.
    put_string(table, "name", one_in(6) ? pick(names) : names[id % 4]);
    // One in eight takes a number from 0 to 5 regardless of its place, which can collide with
    // another table's.
    put_number(table, "id", one_in(8) ? dice.below(6) : id);
    const uint64_t type = one_in(10) ? dice.below(6) : ZFW_TABLE_IPSET + dice.below(4);
    put_number(table, "type", type);
    // A constant table needs its contents as one block; one in ten of the others gets a block as
    // well, which does not fit its type.
    if (type == ZFW_TABLE_CONST || one_in(10)) {
        uint8_t data[200];
        const size_t size = 1 + dice.below(sizeof data - 1);
        random_bytes(data, size);
        // Half of the blocks of four bytes or more start with these eight bytes, cut to the
        // block's size: a block of 5 takes the first five. The rest stays random.
        if (size >= 4 && one_in(2))
            memcpy(data, "NBCDB\n\0\001", size < 8 ? size : 8);
        nvlist_add_binary(table, "data", data, size);
    }
    if (type != ZFW_TABLE_CONST)
        for (unsigned n = one_in(2) ? dice.below(6) : 0; n > 0; n--) {
            nvlist* entry = nvlist_create(0);
            // Each entry draws its own address length, so one table can mix both families.
            put_address(entry, "addr", one_in(2) ? 4 : 16);
            if (one_in(2))
                put_number(entry, "mask", one_in(3) ? number() : dice.below(130));
            put_list(table, "entries", entry);
        }
    return table;
}

nvlist* some_procedure()
{
    nvlist* procedure = nvlist_create(0);
    // Listing p0 twice makes it half of all draws, so two procedures of one request often share a
    // name.
    put_string(procedure, "name", pick({"p0", "p1", "p2", "p0"}));
    if (one_in(4))
        put_number(procedure, "flags", number());
    for (unsigned n = dice.below(one_in(10) ? 20 : 3); n > 0; n--) {
        nvlist* call = nvlist_create(0);
        put_string(call, "name", pick({"log", "normalize", "rndblock", "nosuch"}));
        static constexpr const char* keys[] = {"log-interface", "max-mss", "min-ttl",   "no-df",
                                               "random-id",     "mod",     "percentage"};
        for (unsigned k = dice.below(4); k > 0; k--) {
            const char* key = pick(keys);
            // These two options go in as booleans, the others as numbers, including log-interface.
            // The existence test is needed here because nvlist_add_bool() is called directly,
            // without the guard in the put functions.
            if (strcmp(key, "no-df") == 0 || strcmp(key, "random-id") == 0)
                nvlist_exists(call, key) ? void() : nvlist_add_bool(call, key, one_in(2));
            else
                put_number(call, key, one_in(2) ? dice.below(100) : number());
        }
        put_list(procedure, "extcalls", call);
    }
    return procedure;
}

// The caller gives the address length and protocol, so that both keys of a connection can agree
// with each other and with its own fields.
nvlist* some_key(size_t alen, uint64_t proto)
{
    nvlist* key = nvlist_create(0);
    put_number(key, "proto", proto);
    put_address(key, "saddr", alen);
    put_address(key, "daddr", alen);
    put_number(key, "sport", dice.below(65536));
    put_number(key, "dport", dice.below(65536));
    if (one_in(3))
        put_string(key, "ifname", pick({"le0", "lo0", "zfwlog0", "xx0"}));
    if (one_in(2))
        put_number(key, "di", 1 + dice.below(3));
    return key;
}

// A saved connection; its 36-byte state mostly sane: a state number and window shifts within their limits.
nvlist* some_connection()
{
    nvlist* saved = nvlist_create(0);
    const size_t alen = one_in(2) ? 4 : 16;
    // TCP comes up in two of seven draws. 256 does not fit the 8-bit protocol field of an IP
    // header.
    const uint64_t proto = pick({6, 6, 17, 1, 58, 47, 256});
    // A bent length contradicts the addresses, which still go by the local alen.
    put_number(saved, "alen", bend(10) ? pick({0, 5, 8, 12, 32}) : alen);
    put_number(saved, "proto", proto);
    put_number(saved, "flags", one_in(2) ? dice.below(16) : number());
    uint8_t state[36];
    random_bytes(state, sizeof state);
    if (!bend(4)) { // the state number, then each side's window shift, as little-endian words
        // Clearing four bytes and setting the lowest makes a small little-endian number: at 0 a
        // state, up to 11 for TCP and 2 otherwise; at 16 and 32 a shift up to 14, the most TCP's
        // window scaling allows.
        for (size_t word : {0, 16, 32}) {
            memset(state + word, 0, 4);
            state[word] = uint8_t(dice.below(word ? 15 : proto == 6 ? 12 : 3));
        }
    }
    nvlist_add_binary(saved, "state", state, bend(10) ? 1 + dice.below(40) : sizeof state);
    nvlist_move_nvlist(saved, "forw-key", some_key(alen, proto));
    // 20 - alen swaps 4 and 16, so the two keys of a bent connection are of different families.
    nvlist_move_nvlist(saved, "back-key", some_key(bend(10) ? 20 - alen : alen, proto));
    if (one_in(3)) {
        nvlist* nat = nvlist_create(0);
        put_number(nat, "alen", bend(8) ? 5 : alen);
        put_address(nat, "oaddr", alen);
        put_number(nat, "oport", dice.below(65536));
        put_address(nat, "taddr", alen);
        put_number(nat, "tport", dice.below(65536));
        put_number(nat, "nat-policy", dice.below(4));
        put_string(nat, "ifname", "le0");
        nvlist_move_nvlist(saved, "nat", nat);
    }
    return saved;
}

nvlist* some_configuration()
{
    nvlist* request = nvlist_create(0);
    if (one_in(10))
        put_number(request, "version", one_in(2) ? ZFW_VERSION : number());
    if (one_in(3)) {
        nvlist* params = nvlist_create(0);
        for (unsigned n = dice.below(4); n > 0; n--)
            put_number(params, pick(PARAMS), one_in(2) ? dice.below(100) : number());
        nvlist_move_nvlist(request, "params", params);
    }
    if (one_in(4)) {
        nvlist* alg = nvlist_create(0);
        put_string(alg, "name", one_in(4) ? "nosuch" : "icmp");
        put_list(request, "algs", alg);
    }
    // The tables get the numbers 0 to tables - 1, at most 3, in the order they are added.
    const unsigned tables = one_in(2) ? dice.below(5) : 0;
    for (unsigned id = 0; id < tables; id++)
        put_list(request, "tables", some_table(id));
    for (unsigned n = one_in(3) ? dice.below(3) : 0; n > 0; n--)
        put_list(request, "rprocs", some_procedure());
    for (unsigned n = one_in(3) ? dice.below(4) : 0; n > 0; n--)
        put_list(request, "nat", some_rule(true));
    for (unsigned n = dice.below(6); n > 0; n--)
        put_list(request, "rules", some_rule(false));
    if (one_in(3))
        for (unsigned n = 1 + dice.below(4); n > 0; n--)
            put_list(request, "conn-list", some_connection());
    if (one_in(6))
        nvlist_add_bool(request, "flush", true);
    // The stray key comes last. The add of flush above has no guard and relies on the key not
    // being there yet, whereas add_random() skips a key that is taken.
    if (one_in(8))
        add_random(request, pick(KEYS), 1);
    return request;
}

nvlist* some_rule_command()
{
    nvlist* request = nvlist_create(0);
    put_string(request, "ruleset-name", pick({"g0", "g1", "g2", "p0", "nosuch"}));
    const uint64_t command = one_in(8) ? dice.below(9) : pick({1, 1, 3, 4, 5, 6});
    put_number(request, "command", command);
    if (one_in(4))
        nvlist_add_bool(request, "nat-ruleset", true);
    // A rule command carries the rule's fields at its own top level, not in a nested list, so a
    // rule is built and its pairs are copied over.
    if (command == ZFW_CMD_RULE_ADD) {
        nvlist* rule = some_rule(nvlist_exists(request, "nat-ruleset"));
        void* cookie = nullptr;
        nv_type type;
        // The cookie that nvlist_next() leaves is the pair itself. Fields the request already has
        // win, and each pair is cloned, so the rule can be destroyed after the loop.
        while (const char* key = nvlist_next(rule, &type, &cookie))
            if (!nvlist_exists(request, key))
                nvlist_add_nvpair(request, static_cast<const nvpair*>(cookie));
        nvlist_destroy(rule);
    }
    if (one_in(2))
        put_number(request, "id", one_in(2) ? dice.below(8) : number());
    if (one_in(2))
        add_random_bytes(request, "key", dice.below(40));
    return request;
}

// ---- the device ----------------------------------------------------------------------------------------

int filter;
// A packed save with its connections; the slot owns the bytes until take_snapshot() overwrites it.
struct saved_bytes {
    void* bytes;
    size_t size;
};
saved_bytes saves[SAVES];
// Counts every save ever kept, not the slots in use: the ninth goes to slot 8 % 8 = 0, over the
// oldest.
unsigned saves_kept;

// Totals over the whole run. imports_accepted covers requests built here with a conn-list, not
// replayed saves.
struct tally {
    unsigned requests, refused, accepted, replays, imports_accepted;
} counts;

// The reply's error, or the ioctl's; the reply is handed over through `*out` when asked for.
int transact_packed(ioctl_word command, void* packed, size_t size, nvlist** out = nullptr)
{
    // The reference goes both ways: it describes the request on entry and, when the ioctl
    // succeeds, the reply that the filter has mapped into this process.
    nvlist_ioctl_ref ref = {packed, size, 0};
    // On this path *out is not written, so the caller must have set it beforehand.
    if (ioctl(filter, command, &ref) < 0)
        return errno;
    nvlist* reply = nvlist_unpack(ref.buffer, ref.length, ref.flags);
    CHECK(reply != nullptr);
    // The unpacked list has its own copies, so the mapping can go at once; left in place, each
    // request would leak one.
    CHECK_OK(munmap(ref.buffer, ref.length));
    // The filter can also refuse inside a reply that arrives properly. A reply without errno means
    // success.
    const int error = int(dnvlist_get_number(reply, "errno", 0));
    if (out)
        *out = reply;
    else
        nvlist_destroy(reply);
    return error;
}

int transact(ioctl_word command, const nvlist* request, nvlist** out = nullptr)
{
    size_t size;
    void* packed = nvlist_pack(request, &size);
    // Packing fails when building the list went wrong, such as by a duplicate name. That is a
    // mistake of this test, not a refusal, so it ends in a check failure.
    if (!packed)
        check_failed(CHECK_SITE("nvlist_pack"), "%s", strerror(nvlist_error(request)));
    const int error = transact_packed(command, packed, size, out);
    free(packed);
    return error;
}

// The configuration as a save shows it, without the connections, which the worker may collect meanwhile.
struct snapshot {
    void* packed;
    size_t size;
    size_t connections;
};

// The caller owns the packed bytes of the result. With keep, the complete save also goes into the
// ring for replay().
snapshot take_snapshot(bool keep)
{
    nvlist* reply = nullptr;
    nvlist* empty = nvlist_create(0);
    CHECK_EQ(transact(IOC_ZFW_SAVE, empty, &reply), 0);
    nvlist_destroy(empty);
    snapshot shot{};
    // The count is taken before the list is removed below; without a conn-list it stays 0.
    if (nvlist_exists_nvlist_array(reply, "conn-list"))
        (void)nvlist_get_nvlist_array(reply, "conn-list", &shot.connections);
    if (keep) {
        saved_bytes& slot = saves[saves_kept++ % SAVES];
        free(slot.bytes);
        // Packed before the connections are taken out, so that replays exercise their import as
        // well.
        slot.bytes = nvlist_pack(reply, &slot.size);
    }
    if (nvlist_exists(reply, "conn-list"))
        nvlist_free(reply, "conn-list");
    shot.packed = nvlist_pack(reply, &shot.size);
    nvlist_destroy(reply);
    return shot;
}

void compare_snapshots(const snapshot& before, const char* what, unsigned request)
{
    const snapshot after = take_snapshot(false);
    // The size is compared first, so memcmp() never reads past the shorter save. Connections may
    // expire but not appear: 5 before and 4 after passes, 6 after fails.
    if (after.size != before.size || memcmp(after.packed, before.packed, before.size) != 0 ||
        after.connections > before.connections) {
        dprintf(STDERR,
                "request %u (%s), refused, changed the configuration: %zu bytes and %zu connections, "
                "before %zu and %zu\n",
                request, what, after.size, after.connections, before.size, before.connections);
        CHECK(false);
    }
    free(after.packed);
}

// An earlier save with bytes changed, cut short or grown, loaded as a request.
int replay()
{
    counts.replays++;
    if (saves_kept == 0)
        (void)take_snapshot(true);
    const saved_bytes& save = saves[dice.below(saves_kept < SAVES ? saves_kept : SAVES)];
    size_t size = save.size;
    // A quarter are cut to a length from 0 up to the full one; of the others, one in eight grows
    // by up to 63 bytes.
    if (one_in(4))
        size = dice.below(unsigned(size) + 1);
    else if (one_in(8))
        size += dice.below(64);
    // The extra byte keeps the allocation nonempty when the size is 0, and calloc() makes any
    // growth zeros: a save of 100 bytes grown to 130 ends in 30 of them.
    auto* bytes = static_cast<uint8_t*>(calloc(1, size + 1));
    memcpy(bytes, save.bytes, size < save.size ? size : save.size);
    // A quarter keep their bytes. The rest get one to eight changes, each a random byte or one
    // flipped bit; the latter more often gets past the first checks.
    for (unsigned n = one_in(4) ? 0 : 1 + dice.below(8); n > 0 && size > 0; n--) {
        uint8_t& byte = bytes[dice.below(unsigned(size))];
        byte = one_in(2) ? uint8_t(dice.next()) : uint8_t(byte ^ (1u << dice.below(8)));
    }
    const int error = transact_packed(IOC_ZFW_LOAD, bytes, size);
    free(bytes);
    return error;
}

int table_request()
{
    zfw_table_request request{};
    request.command = zfw_table_command(one_in(8) ? int32_t(dice.next()) : int32_t(1 + dice.below(5)));
    char name[40];
    strlcpy(name, pick({"t0", "t1", "t2", "t3", ".ifnet-le0", ".ifnet-lo0", "nosuch", ""}), sizeof name);
    if (one_in(10)) {
        memset(name, 'x', sizeof name); // no terminator within the limit
        name[sizeof name - 1] = '\0';
    }
    // A wild pointer in place of the name; the filter must answer with an error when it cannot
    // read there.
    request.name = one_in(20) ? reinterpret_cast<const char*>(uintptr_t(dice.next())) : name;
    static zfw_table_entry listed[8];
    // Listing and entry are filled by command: only a list command hands over a buffer.
    if (request.command == ZFW_TABLE_LIST) {
        request.listing.buffer = one_in(10) ? reinterpret_cast<void*>(uintptr_t(dice.next())) : listed;
        request.listing.length = one_in(4) ? size_t(number()) : dice.below(sizeof listed + 1);
    } else {
        request.entry.alen = one_in(4) ? int32_t(number()) : one_in(2) ? 4 : 16;
        // Any length but 4 fills the whole address field, so a bent length never comes with
        // leftover bytes.
        random_address(request.entry.addr, request.entry.alen == 4 ? 4 : sizeof request.entry.addr);
        request.entry.mask = uint8_t(one_in(2) ? ZFW_NO_NETMASK : dice.below(256));
    }
    return ioctl(filter, IOC_ZFW_TABLE, &request) < 0 ? errno : 0;
}

// A request whose reference itself is wrong: no buffer, a wild one, or a length beyond any request.
int bent_reference()
{
    static char junk[64];
    nvlist_ioctl_ref ref = {};
    ref.buffer = pick({static_cast<void*>(nullptr), static_cast<void*>(junk),
                       reinterpret_cast<void*>(uintptr_t(0x7ff00000)),
                       reinterpret_cast<void*>(uintptr_t(0x80001000))});
    ref.length = pick({size_t{0}, size_t{1}, size_t{64}, ZFW_MAX_REQUEST, ZFW_MAX_REQUEST + 1, ~size_t{0}});
    ref.flags = one_in(2) ? 0 : int(dice.next());
    const ioctl_word command = pick({IOC_ZFW_LOAD, IOC_ZFW_RULE, IOC_ZFW_CONN_LOOKUP, IOC_ZFW_TABLE_REPLACE});
    if (ioctl(filter, command, &ref) < 0)
        return errno;
    // After success the buffer is the mapped reply, which nobody else unmaps, since
    // transact_packed() is not involved. The reply's own error is not read, so run_batch() counts
    // the request as accepted and takes a new snapshot.
    if (ref.buffer && ref.buffer != junk)
        CHECK_OK(munmap(ref.buffer, ref.length));
    return 0;
}

// One request of some kind; its name for the report, and whether a refusal must leave the save unchanged.
int one_request(const char** what)
{
    nvlist* request = nullptr;
    ioctl_word command = IOC_ZFW_LOAD;
    // Decided once per request, so half of them have every field as the writers intend and get
    // deeper into the filter.
    bending = one_in(2);
    counts.requests++;
    // Weights out of twenty: six configurations, three each of replays, rule commands and table
    // requests, and one each of the other five kinds.
    switch (dice.below(20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        *what = "configuration";
        request = some_configuration();
        break;
    case 6:
        *what = "random list";
        request = random_list(0);
        command = pick({IOC_ZFW_LOAD, IOC_ZFW_LOAD, IOC_ZFW_RULE, IOC_ZFW_CONN_LOOKUP, IOC_ZFW_TABLE_REPLACE,
                        IOC_ZFW_SAVE});
        break;
    case 7:
    case 8:
    case 9:
        *what = "replayed save";
        // This kind and the others that return here do not send a list built in this function, so
        // they bypass transact() and the cleanup below.
        return replay();
    case 10:
    case 11:
    case 12:
        *what = "rule command";
        request = some_rule_command();
        command = IOC_ZFW_RULE;
        break;
    case 13:
        *what = "lookup";
        request = nvlist_create(0);
        nvlist_move_nvlist(request, "key", some_key(one_in(2) ? 4 : 16, pick({6, 17, 1})));
        command = IOC_ZFW_CONN_LOOKUP;
        break;
    case 14:
        *what = "table replace";
        request = some_table(dice.below(4));
        command = IOC_ZFW_TABLE_REPLACE;
        break;
    case 15:
    case 16:
    case 17:
        *what = "table request";
        return table_request();
    case 18: {
        *what = "statistics or switch";
        if (one_in(2)) {
            static zfw_stats stats;
            // The ioctl takes the address of a pointer, so what is bent is where the statistics
            // are to be written, not the argument itself.
            void* where = one_in(3) ? reinterpret_cast<void*>(uintptr_t(dice.next())) : &stats;
            return ioctl(filter, IOC_ZFW_STATS, &where) < 0 ? errno : 0;
        }
        int32_t on = int32_t(dice.below(2));
        return ioctl(filter, IOC_ZFW_SWITCH, &on) < 0 ? errno : 0;
    }
    default:
        *what = "bent reference";
        return bent_reference();
    }
    const int error = transact(command, request);
    if (command == IOC_ZFW_LOAD && !error && nvlist_exists(request, "conn-list"))
        counts.imports_accepted++;
    nvlist_destroy(request);
    return error;
}

// ---- levels --------------------------------------------------------------------------------------------

// Each of the filter's pools: items out, and of those what its cache holds in full groups and may hold for
// the processor.
void print_filter_pools()
{
    size_t count;
    const pool_sysctl_record* records = pool_records(&count);
    // With groups of 15 items and 3 of them full, the last two columns read 45 and 30.
    for (size_t i = 0; i < count; i++)
        if (filter_pool(records[i].name))
            printf("%s %llu %llu %llu\n", records[i].name, records[i].nout,
                   records[i].full_groups * records[i].group_size, 2 * records[i].group_size);
}

void flush_filter()
{
    int32_t off = 0;
    // The filter is switched off before the flush, since a random request may have left it on.
    CHECK_OK(ioctl(filter, IOC_ZFW_SWITCH, &off));
    nvlist* request = nvlist_create(0);
    nvlist_add_bool(request, "flush", true);
    CHECK_EQ(transact(IOC_ZFW_LOAD, request), 0);
    nvlist_destroy(request);
}

void run_batch(uint32_t seed, unsigned batch)
{
    // Gives each batch its own sequence: seed 1, batch 2 starts from 7921. Seeds overlap only from
    // batch 7919 on, where seed 1 meets seed 2, batch 0. Replays also depend on the saves of
    // earlier batches, so a batch run alone may differ.
    dice = test_random(seed * 7919 + batch);
    // The baseline for the first refusal; keeping it also gives replay() something to start from.
    snapshot current = take_snapshot(true);
    for (unsigned n = 0; n < BATCH; n++) {
        check_context("seed %u batch %u request %u", seed, batch, n);
        const char* what = "";
        const int error = one_request(&what);
        if (error) {
            counts.refused++;
            // The baseline stays after a refusal, as the configuration has just been shown equal
            // to it.
            compare_snapshots(current, what, n);
        } else {
            counts.accepted++;
            free(current.packed);
            // An accepted request may have changed anything, so later refusals are measured
            // against a new save. About half of these are kept for replays.
            current = take_snapshot(one_in(2));
        }
    }
    free(current.packed);
}

void run(uint32_t seed, unsigned batches)
{
    filter = CHECK_OK(open("/dev/zfw", O_RDWR));
    run_batch(seed, 0); // the first batch settles what is allocated once, on first use
    flush_filter();
    sleep_ms(1000); // the worker frees what the flush dropped
    // Taken once and used for every batch, so that a small leak adds up instead of moving the
    // level along.
    const memory_level base = memory_in_use();
    for (unsigned batch = 1; batch <= batches; batch++) {
        run_batch(seed, batch);
        flush_filter();
        check_context("seed %u batch %u", seed, batch);
        CHECK(memory_back_to(base, "after the batch"));
    }
    // Batch 0 is counted as well: 10 batches report 11 * 150 = 1650 requests. Replays are part of
    // that number, and refused and accepted add up to it.
    printf("%u requests, %u refused, %u accepted, %u replays, %u imports accepted\n", counts.requests,
           counts.refused, counts.accepted, counts.replays, counts.imports_accepted);
}

} // namespace

int main(int argc, char** argv)
{
    // This mode needs neither the device nor a seed, so it is handled before the arguments are
    // checked.
    if (argc == 2 && strcmp(argv[1], "pools") == 0) {
        print_filter_pools();
        return 0;
    }
    CHECK(argc == 3);
    run(uint32_t(number_argument(argv[1])), unsigned(number_argument(argv[2])));
    return 0;
}
