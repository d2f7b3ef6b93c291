// zfwctl's language, rule compiler and database writer on the host: compiled rules pass the engine's own
// validator with the filter's coprocessors and decide crafted packets as their words say, databases read
// back through the kernel's reader, and the prefix tables keep the rules the filter relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abi/zfw.h"
#include "lib/cdbr.h"
#include "lib/libnv/nv.h"
#include "net/bpf_engine.h"
#include "net/zfw/lpm.h"
#include "zfwctl.h"

// The engine reads chains through this; every packet here is flat.
bool bpf_read_chain(const void*, uint32_t, unsigned, uint8_t*) { return false; }

namespace {

// A packet as the filter hands it to a program: the bytes from the IP header on, and its memory words.
struct packet {
    std::vector<uint8_t> bytes;
    // The IP version, the IP header's length and the upper protocol, in the order ipv4() and
    // ipv6() fill them.
    uint32_t words[ZFW_BPF_MEMWORDS];
};

// Builds an option-free header with just the version, fragment field, protocol and addresses set;
// the lengths, TTL and checksum stay zero. offset is the raw flags-and-offset field, so 0x2000 is
// a first fragment with more to follow. Both addresses must be IPv4, as the header has no room for
// longer ones.
packet ipv4(const char* src, const char* dst, uint8_t proto, std::vector<uint8_t> l4, uint16_t offset = 0)
{
    packet p{std::vector<uint8_t>(20), {4, 20, proto}};
    p.bytes[0] = 0x45;
    p.bytes[6] = uint8_t(offset >> 8);
    p.bytes[7] = uint8_t(offset);
    p.bytes[9] = proto;
    unsigned alen, prefix;
    EXPECT_TRUE(zfwctl_parse_address(src, &p.bytes[12], &alen, &prefix));
    uint8_t to[16];
    EXPECT_TRUE(zfwctl_parse_address(dst, to, &alen, &prefix));
    memcpy(&p.bytes[16], to, 4);
    p.bytes.insert(p.bytes.end(), l4.begin(), l4.end());
    return p;
}

packet ipv6(const char* src, const char* dst, uint8_t proto, std::vector<uint8_t> l4)
{
    packet p{std::vector<uint8_t>(40), {6, 40, proto}};
    p.bytes[0] = 0x60;
    p.bytes[6] = proto;
    unsigned alen, prefix;
    EXPECT_TRUE(zfwctl_parse_address(src, &p.bytes[8], &alen, &prefix));
    EXPECT_TRUE(zfwctl_parse_address(dst, &p.bytes[24], &alen, &prefix));
    p.bytes.insert(p.bytes.end(), l4.begin(), l4.end());
    return p;
}

// A 20-byte TCP header that also serves for UDP, since both begin with the source and destination
// ports in network order. 0x50 puts the data after five words of four bytes, and tcp_flags takes
// 0x02 for SYN and 0x10 for ACK.
std::vector<uint8_t> ports(uint16_t sport, uint16_t dport, uint8_t tcp_flags = 0)
{
    std::vector<uint8_t> header(20);
    header[0] = uint8_t(sport >> 8), header[1] = uint8_t(sport);
    header[2] = uint8_t(dport >> 8), header[3] = uint8_t(dport);
    header[12] = 0x50;
    header[13] = tcp_flags;
    return header;
}

std::vector<uint8_t> icmp(uint8_t type, uint8_t code) { return {type, code, 0, 0, 0, 0, 0, 0}; }

// Table 0 holds 192.0.2.0/24 by its first three bytes; the test's stand-in for the kernel's lookup.
uint32_t table_cop(const bpf_ctx*, bpf_args* args, uint32_t accumulator)
{
    const packet* p = static_cast<const packet*>(args->arg);
    // The accumulator carries the table's number, with ZFW_BPF_SRC added to ask about the source
    // instead of the destination. With that bit taken off, only table 0 is answered for, the one
    // compiled() declares. An IPv6 packet gets 0 as well, before the IPv4 offsets 12 and 16 are
    // used.
    if (p->words[ZFW_BPF_MW_IPVER] != 4 || (accumulator & ~ZFW_BPF_SRC) != 0)
        return 0;
    const uint8_t* addr = &p->bytes[accumulator & ZFW_BPF_SRC ? 12 : 16];
    return addr[0] == 192 && addr[1] == 0 && addr[2] == 2;
}

uint32_t l3_cop(const bpf_ctx*, bpf_args* args, uint32_t) { return args->mem[ZFW_BPF_MW_IPVER]; }

// Owns one engine context for the length of a test, which the validator and matches() both use.
struct engine {
    bpf_ctx* ctx = bpf_create();
    engine()
    {
        // A program calls a coprocessor by its index here, so the order is a contract with the
        // rule compiler: the version lookup is 0, the table lookup 1.
        static constexpr bpf_copfunc_t cops[] = {l3_cop, table_cop};
        EXPECT_EQ(bpf_set_cop(ctx, cops, 2), 0);
        // The mask has one bit for each memory word, telling the engine that they hold values
        // before the program starts. Without it the validator would refuse a load from a word the
        // program has not stored to.
        EXPECT_EQ(bpf_set_extmem(ctx, ZFW_BPF_MEMWORDS, (1u << ZFW_BPF_MEMWORDS) - 1), 0);
    }
    ~engine() { bpf_destroy(ctx); }

    // An empty program stands for a rule without criteria and matches any packet; otherwise a
    // nonzero result is a match. The packet's size is given twice, as the length on the wire and
    // the length in the buffer, which are equal for a flat packet.
    bool matches(const std::vector<bpf_insn>& program, packet p) const
    {
        if (program.empty())
            return true;
        // The program works on its own copy of the words, while table_cop reads the unchanged ones
        // through the pointer to p, the last member of args.
        uint32_t words[ZFW_BPF_MEMWORDS];
        memcpy(words, p.words, sizeof words);
        bpf_args args = {p.bytes.data(), p.bytes.size(), p.bytes.size(), words, &p};
        return bpf_filter_ext(ctx, program.data(), &args) != 0;
    }
};

// The one rule of a configuration, compiled; fails the test if it does not parse.
std::vector<bpf_insn> compiled(const std::string& rule)
{
    zfwctl_error error{};
    // The table is declared first so that a rule can name t and gets number 0 for it, the one
    // table_cop knows.
    nvlist* request = zfwctl_parse(("table t type lpm\n" + rule).c_str(), nullptr, &error);
    EXPECT_NE(request, nullptr) << rule << ": " << error.message;
    if (!request)
        return {};
    size_t count = 0;
    const nvlist* const* rules = nvlist_get_nvlist_array(request, "rules", &count);
    EXPECT_EQ(count, 1u);
    std::vector<bpf_insn> program;
    // A rule that selects everything has no code, and the vector stays empty. A failed parse
    // returns an empty vector too, but has then already been recorded as a failure.
    if (nvlist_exists_binary(rules[0], "code")) {
        size_t size;
        const auto* code = static_cast<const bpf_insn*>(nvlist_get_binary(rules[0], "code", &size));
        program.assign(code, code + size / sizeof(bpf_insn));
    }
    // The code belongs to the request, so it has to be copied out before this.
    nvlist_destroy(request);
    return program;
}

TEST(zfwctl, compiled_rules_select_what_their_criteria_say)
{
    const engine e;
    // Under S/SA the flags are masked with 0x12 and compared with 0x02: this SYN gives 0x02 and is
    // selected, while the SYN and ACK of the next packet gives 0x12 and is not.
    const packet tcp_in = ipv4("10.1.0.5", "192.0.2.9", 6, ports(40000, 23, 0x02));
    const packet tcp_ack = ipv4("10.1.0.5", "192.0.2.9", 6, ports(40000, 23, 0x12));
    const packet udp_dns = ipv4("10.1.0.5", "198.51.100.1", 17, ports(5353, 53));
    const packet echo = ipv4("10.2.0.1", "10.1.0.1", 1, icmp(8, 0));
    const packet unreachable = ipv4("10.2.0.1", "10.1.0.1", 1, icmp(3, 13));
    const packet fragment = ipv4("10.1.0.5", "192.0.2.9", 17, ports(1, 2), 0x2000);
    const packet v6 = ipv6("fd01:203:405:1::1234", "2001:db8:ff::1", 6, ports(1000, 80));
    const packet* all[] = {&tcp_in, &tcp_ack, &udp_dns, &echo, &unreachable, &fragment, &v6};

    const struct {
        const char* rule;
        std::set<const packet*> selected;
    } cases[] = {
        {"pass all", {&tcp_in, &tcp_ack, &udp_dns, &echo, &unreachable, &fragment, &v6}},
        {"pass family inet6", {&v6}},
        {"pass family inet", {&tcp_in, &tcp_ack, &udp_dns, &echo, &unreachable, &fragment}},
        {"pass proto tcp", {&tcp_in, &tcp_ack, &v6}},
        {"pass proto udp to port 53", {&udp_dns}},
        {"pass to port 20-30", {&tcp_in, &tcp_ack}},
        {"pass from port 5000-6000", {&udp_dns}},
        {"pass from 10.1.0.0/16", {&tcp_in, &tcp_ack, &udp_dns, &fragment}},
        {"pass from ! 10.1.0.0/16", {&echo, &unreachable}},
        {"pass to 192.0.2.9", {&tcp_in, &tcp_ack, &fragment}},
        {"pass to ! 192.0.2.9", {&udp_dns, &echo, &unreachable}},
        {"pass from fd01:203:405:1::/64", {&v6}},
        {"pass from ! fd01:203:405:1::/64 family inet6", {}},
        {"pass to 2001:db8:ff::1 port 80", {&v6}},
        {"pass to <t>", {&tcp_in, &tcp_ack, &fragment}},
        {"pass to ! <t> family inet", {&udp_dns, &echo, &unreachable}},
        {"pass flags S/SA", {&tcp_in}},
        {"pass flags SA/SA", {&tcp_ack}},
        {"pass proto icmp icmp-type 8", {&echo}},
        {"pass icmp-type 3 code 13", {&unreachable}},
        {"pass icmp-type 3 code 12", {}},
        {"pass fragment", {&fragment}},
        {"pass from 0.0.0.0/0", {&tcp_in, &tcp_ack, &udp_dns, &echo, &unreachable, &fragment}},
    };
    for (const auto& c : cases) {
        const std::vector<bpf_insn> program = compiled(c.rule);
        if (!program.empty()) {
            EXPECT_TRUE(bpf_validate_ext(e.ctx, program.data(), int(program.size()))) << c.rule;
        }
        for (const packet* p : all)
            EXPECT_EQ(e.matches(program, *p), c.selected.count(p) == 1)
                << c.rule << " on packet "
                << (std::find(std::begin(all), std::end(all), p) - std::begin(all));
    }
}

TEST(zfwctl, every_random_rule_passes_the_kernels_validator)
{
    const engine e;
    // The sequence is fixed by the seed, so a failing rule comes up again on the next run.
    std::mt19937 random(23);
    // Each part joins with a chance of one in four, in this order, so a rule has 3.5 parts on
    // average and may hold some that exclude each other.
    const char* parts[] = {
        "family inet",   "proto tcp",         "proto udp",    "from 10.0.0.0/8", "to ! 192.0.2.0/24",
        "from fd00::/8", "to port 1000-2000", "from port 53", "flags S/SAF",     "icmp-type 3 code 4",
        "to <t>",        "from ! <t>",        "fragment",     "to 2001:db8::1"};
    unsigned compiled_count = 0;
    for (int i = 0; i < 1000; i++) {
        std::string rule = "pass";
        for (const char* part : parts)
            if (random() % 4 == 0)
                rule += std::string(" ") + part;
        zfwctl_error error{};
        nvlist* request = zfwctl_parse(("table t type lpm\n" + rule).c_str(), nullptr, &error);
        if (!request)
            continue; // contradictions such as two families are refused before the kernel sees them
        size_t count;
        const nvlist* const* rules = nvlist_get_nvlist_array(request, "rules", &count);
        size_t size = 0;
        if (nvlist_exists_binary(rules[0], "code")) {
            const auto* code = static_cast<const bpf_insn*>(nvlist_get_binary(rules[0], "code", &size));
            EXPECT_TRUE(bpf_validate_ext(e.ctx, code, int(size / sizeof(bpf_insn)))) << rule;
            compiled_count++;
        }
        nvlist_destroy(request);
    }
    // Keeps the test from passing because the parser refused nearly everything: more than half of
    // the thousand rules have to reach the validator.
    EXPECT_GT(compiled_count, 500u);
}

TEST(zfwctl, mistakes_name_their_line_and_build_nothing)
{
    const struct {
        const char* text;
        unsigned line;
        const char* message;
    } cases[] = {
        {"pass from 10.0.0.300", 1, "not an address: 10.0.0.300"},
        {"\n\npass to <nosuch>", 3, "no such table: nosuch"},
        {"table a type ipset\ntable a type lpm", 2, "a table is declared twice: a"},
        {"pass from 10.0.0.0/8 to 2001:db8::/32", 1, "an address of the other family"},
        {"pass proto icmp to port 80", 1, "ports need TCP or UDP"},
        {"pass flags SX", 1, "not a TCP flag: SX"},
        {"group in {\n pass all\n set x 1 }", 3, "a group holds rules only: set"},
        {"group name g dynamic in { pass all }", 1, "a dynamic group gets its members from rule commands"},
        {"pass to port 30-20", 1, "a port range runs backwards: 30-20"},
        {"default maybe", 1, "the default is pass or block"},
        // What would otherwise select something else than it says.
        {"pass from ! 0.0.0.0/0", 1, "a negated /0 matches nothing: 0.0.0.0/0"},
        {"pass to port 000000000000000000000000000000080", 1,
         "not a port: 000000000000000000000000000000080"},
        {"nat out on le1 192.0.2.1 name n", 1, "not part of a NAT rule: name"},
        {"nat in on le1 10.1.0.2 out proto tcp", 1, "not part of a NAT rule: out"},
        {"nat out on le1 192.0.2.1\nnat out on le1 192.0.2.2 stateful", 2,
         "not part of a NAT rule: stateful"},
    };
    for (const auto& c : cases) {
        zfwctl_error error{};
        EXPECT_EQ(zfwctl_parse(c.text, nullptr, &error), nullptr) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_STREQ(error.message, c.message) << c.text;
    }
    // A word too long to keep is refused, not cut: cut, these zeros would read as port 0.
    const std::string long_port = "\npass to port " + std::string(300, '0') + "80\n";
    zfwctl_error error{};
    EXPECT_EQ(zfwctl_parse(long_port.c_str(), nullptr, &error), nullptr);
    EXPECT_EQ(error.line, 2u);
    EXPECT_STREQ(error.message, "a word is too long");
}

TEST(zfwctl, the_shipped_sample_parses)
{
    FILE* file = fopen(SAMPLE_CONFIGURATION, "r");
    ASSERT_NE(file, nullptr);
    std::string text(1 << 16, '\0');
    // The string shrinks to the bytes read, so c_str() ends right after them. A file over 64 KiB
    // would be cut here.
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    zfwctl_error error{};
    nvlist* request = zfwctl_parse(text.c_str(), nullptr, &error);
    ASSERT_NE(request, nullptr) << error.line << ": " << error.message;
    size_t tables;
    nvlist_get_nvlist_array(request, "tables", &tables);
    EXPECT_EQ(tables, 3u);
    nvlist_destroy(request);
}

TEST(zfwctl, groups_skip_past_their_members)
{
    zfwctl_error error{};
    nvlist* request =
        zfwctl_parse("group in on le0 { block all pass proto tcp }\npass all\n", nullptr, &error);
    ASSERT_NE(request, nullptr) << error.message;
    size_t count;
    const nvlist* const* rules = nvlist_get_nvlist_array(request, "rules", &count);
    // The group itself is rule 0, its members are 1 and 2, and the rule after it is 3, so skip-to
    // names the first rule past the members.
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(nvlist_get_number(rules[0], "skip-to"), 3u);
    EXPECT_EQ(nvlist_get_number(rules[0], "attr"), ZFW_RULE_GROUP | ZFW_RULE_IN);
    for (int i = 1; i <= 2; i++) {
        // The members name neither interface nor direction in the text; they take both from the
        // group.
        EXPECT_STREQ(nvlist_get_string(rules[i], "ifname"), "le0");
        EXPECT_EQ(nvlist_get_number(rules[i], "attr") & ZFW_RULE_DIMASK, ZFW_RULE_IN);
    }
    // No direction was given, which sets the bits of both.
    EXPECT_EQ(nvlist_get_number(rules[3], "attr") & ZFW_RULE_DIMASK, ZFW_RULE_DIMASK);
    nvlist_destroy(request);
}

TEST(zfwctl, programs_in_text_form_read_as_given)
{
    // What a compiler of capture expressions prints for "ip and udp" over raw packets.
    const char* text = "4\n48 0 0 0\n84 0 0 240\n21 0 1 64\n6 0 0 262144\n";
    bpf_insn program[8];
    // The first number is the count of instructions, which also comes back as the result; each
    // line after it is code, jt, jf and k. In 21 0 1 64 the jump on a mismatch is 1 and the value
    // compared is 64.
    ASSERT_EQ(zfwctl_read_program(text, program, 8), 4);
    EXPECT_EQ(program[2].code, 21);
    EXPECT_EQ(program[2].jf, 1);
    EXPECT_EQ(program[3].k, 262144u);
    EXPECT_EQ(zfwctl_read_program("3\n6 0 0 1\n", program, 8), -1);   // fewer than it says
    EXPECT_EQ(zfwctl_read_program("1\n6 0 256 1\n", program, 8), -1); // a jump past a byte
    EXPECT_EQ(zfwctl_read_program("9\n", program, 8), -1);            // more than there is room for
    // Numbers too large for their fields are refused, however many digits they have.
    EXPECT_EQ(zfwctl_read_program("1\n6 0 0 4294967297\n", program, 8), -1);
    // This is 2 to the 64th plus 1, which would wrap to 1 in 64 bits, as the number above would in
    // 32. On the next line a count wrapped to 1 would even fit the single instruction that follows
    // it.
    EXPECT_EQ(zfwctl_read_program("1\n6 0 0 18446744073709551617\n", program, 8), -1);
    EXPECT_EQ(zfwctl_read_program("18446744073709551617\n6 0 0 1\n", program, 8), -1);
}

TEST(zfwctl, databases_read_back_through_the_kernels_reader)
{
    std::mt19937 random(7);
    for (size_t n : {1u, 2u, 3u, 50u, 1000u}) {
        // The set drops duplicates, and the loop goes on until n distinct keys exist, of 4 or 16
        // bytes like the two address lengths.
        std::set<std::vector<uint8_t>> keys;
        while (keys.size() < n) {
            std::vector<uint8_t> key(random() % 2 ? 4 : 16);
            for (uint8_t& byte : key)
                byte = uint8_t(random());
            keys.insert(key);
        }
        std::vector<const uint8_t*> values;
        std::vector<size_t> lengths;
        for (const auto& key : keys) {
            // These pointers refer to the set's own elements, which stay in place as long as they
            // are not erased.
            values.push_back(key.data());
            lengths.push_back(key.size());
        }
        size_t size;
        void* image = zfwctl_cdb_write(values.data(), lengths.data(), n, &size);
        ASSERT_NE(image, nullptr) << n;
        // The reader works on the image in place and gets no callback to release it, so the image
        // is freed below, after the reader is closed.
        cdbr* reader = cdbr_open_mem(image, size, 0, nullptr, nullptr);
        ASSERT_NE(reader, nullptr) << n;
        EXPECT_EQ(cdbr_entries(reader), n);
        for (const auto& key : keys) {
            const void* data;
            size_t found;
            // Each value is its own key. The database stores no keys, and a lookup of an absent
            // one can succeed with some other entry, so the length and bytes are compared too.
            ASSERT_EQ(cdbr_find(reader, key.data(), key.size(), &data, &found), 0);
            ASSERT_EQ(found, key.size());
            EXPECT_EQ(memcmp(data, key.data(), found), 0);
        }
        cdbr_close(reader);
        free(image);
    }
}

// Longest-prefix match, with the rules the filter's tables rely on.
TEST(lpm, longest_prefixes_win_and_defaults_cover_a_length)
{
    lpm* structure = lpm_create();
    int values[4];
    // Insertion takes three steps around one prep: lpm_prepare can report failure,
    // lpm_insert_prepared then puts the entry in, and lpm_finish ends the use of prep.
    const auto insert = [&](const char* text, void* value) {
        uint8_t addr[16];
        unsigned alen, prefix;
        ASSERT_TRUE(zfwctl_parse_address(text, addr, &alen, &prefix));
        lpm_prep prep;
        ASSERT_TRUE(lpm_prepare(structure, alen, prefix, &prep));
        lpm_insert_prepared(structure, addr, alen, prefix, value, &prep);
        lpm_finish(&prep);
    };
    const auto lookup = [&](const char* text) {
        uint8_t addr[16];
        unsigned alen, prefix;
        // An ASSERT cannot stand here, because it returns without a value and this lambda returns
        // one.
        EXPECT_TRUE(zfwctl_parse_address(text, addr, &alen, &prefix));
        return lpm_lookup(structure, addr, alen);
    };
    insert("10.1.0.0/16", &values[1]);
    // The shorter prefix goes in second and must not hide the longer one.
    insert("10.0.0.0/8", &values[0]);
    EXPECT_EQ(lookup("10.1.2.3"), &values[1]);
    EXPECT_EQ(lookup("10.2.0.1"), &values[0]);
    EXPECT_EQ(lookup("11.0.0.1"), nullptr);
    insert("2001:db8::/32", &values[2]);
    EXPECT_EQ(lookup("2001:db8:ffff::1"), &values[2]);
    EXPECT_EQ(lookup("10.1.2.3"), &values[1]); // the lengths share the maps but not their keys
    insert("0.0.0.0/0", &values[3]);
    EXPECT_EQ(lookup("203.0.113.1"), &values[3]);
    EXPECT_EQ(lookup("2001:db9::1"), nullptr); // a default for 4-byte keys only

    // Many prefixes of one length grow its map and stay found.
    std::vector<int> many(2000);
    for (int i = 0; i < 2000; i++) {
        const std::string prefix =
            "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
        insert(prefix.c_str(), &many[i]);
    }
    for (int i = 0; i < 2000; i += 97) {
        const std::string host = "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".9";
        // A prefix lost while the map grew would fall back to the default and give &values[3], not
        // null, so the exact pointer is compared.
        EXPECT_EQ(lookup(host.c_str()), &many[i]);
    }

    uint8_t addr[16];
    unsigned alen, prefix;
    ASSERT_TRUE(zfwctl_parse_address("10.1.0.0", addr, &alen, &prefix));
    lpm_ent* unlinked;
    // The length 16 is passed by hand because the text gives none. The removed entry is handed to
    // the caller, who frees it; a second removal finds nothing and returns -1.
    EXPECT_EQ(lpm_remove(structure, addr, 4, 16, &unlinked), 0);
    lpm_free_entry(unlinked);
    EXPECT_EQ(lookup("10.1.2.3"), &values[0]);
    EXPECT_EQ(lpm_remove(structure, addr, 4, 16, &unlinked), -1);
    lpm_destroy(structure);
}

} // namespace

TEST(zfwctl, nat_rules_carry_their_policies)
{
    zfwctl_error error{};
    nvlist* request = zfwctl_parse("table .ifnet-le1 type ifaddr\n"
                                   "nat out on le1 192.0.2.1 portmap from 10.1.0.0/24\n"
                                   "nat out on le1 <.ifnet-le1> algo round-robin\n"
                                   "nat in on le1 10.1.0.2 port 8080 proto tcp to 192.0.2.1 port 80\n"
                                   "npt66 on le1 fd01:203:405::/48 2001:db8:1::/48\n",
                                   nullptr, &error);
    ASSERT_NE(request, nullptr) << error.line << ": " << error.message;
    size_t count;
    const nvlist* const* nat = nvlist_get_nvlist_array(request, "nat", &count);
    // Four statements make five entries, as npt66 yields one for each direction: 3 is outbound and
    // 4 inbound.
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(nvlist_get_number(nat[0], "type"), uint64_t(ZFW_NATOUT));
    EXPECT_EQ(nvlist_get_number(nat[0], "flags"), uint64_t(ZFW_NAT_PORTS | ZFW_NAT_PORTMAP));
    EXPECT_EQ(nvlist_get_number(nat[0], "nat-mask"), uint64_t(ZFW_NO_NETMASK));
    EXPECT_EQ(nvlist_get_number(nat[0], "attr") & ZFW_RULE_DIMASK, uint64_t(ZFW_RULE_OUT));
    EXPECT_STREQ(nvlist_get_string(nat[0], "ifname"), "le1");
    EXPECT_EQ(nvlist_get_number(nat[1], "nat-table-id"), 0u);
    EXPECT_EQ(nvlist_get_number(nat[1], "nat-algo"), uint64_t(ZFW_ALGO_RR));
    EXPECT_EQ(nvlist_get_number(nat[2], "type"), uint64_t(ZFW_NATIN));
    // The port is held in network byte order, seen here as a little-endian number: 8080 is 0x1f90
    // and becomes 0x901f.
    EXPECT_EQ(nvlist_get_number(nat[2], "nat-port"), uint64_t(8080 >> 8 | (8080 & 0xff) << 8));
    // RFC 6296's example: fd01:203:405:1::1234 leaves as 2001:db8:1:d550::1234, so word 3 gains 0xd54f on the
    // way out and loses it on the way in.
    for (int i : {3, 4}) {
        EXPECT_EQ(nvlist_get_number(nat[i], "nat-algo"), uint64_t(ZFW_ALGO_NPT66));
        EXPECT_EQ(nvlist_get_number(nat[i], "flags"), uint64_t(ZFW_NAT_STATIC));
        EXPECT_EQ(nvlist_get_number(nat[i], "nat-mask"), 48u);
    }
    EXPECT_EQ(nvlist_get_number(nat[3], "npt66-adj"), 0xd54fu);
    // The two adjustments are complements that add up to 0xffff. Inbound, 0xd550 + 0x2ab0 is
    // 0x10000, and folding the carry back in gives 0x0001, the original word.
    EXPECT_EQ(nvlist_get_number(nat[4], "npt66-adj"), 0x2ab0u);
    size_t length;
    const uint8_t* inside = static_cast<const uint8_t*>(nvlist_get_binary(nat[4], "nat-addr", &length));
    ASSERT_EQ(length, 16u);
    EXPECT_EQ(inside[0], 0xfd);
    nvlist_destroy(request);

    for (const char* wrong : {"nat out on le1 <t> portmap\n", "nat both on le1 10.0.0.1 192.0.2.1\n",
                              "npt66 on le1 fd01::/48 2001:db8::/56\n", "nat out le1 192.0.2.1\n",
                              "nat out on le1 10.0.0.0/8\n"}) {
        // The table is declared so that an unknown name is not what gets the first case refused.
        const std::string text = std::string("table t type ipset\n") + wrong;
        EXPECT_EQ(zfwctl_parse(text.c_str(), nullptr, &error), nullptr) << wrong;
    }
}

TEST(zfwctl, procedures_carry_their_extension_calls)
{
    zfwctl_error error{};
    nvlist* request = zfwctl_parse("procedure p { log 3 normalize max-mss 1400 no-df rndblock mod 3 }\n"
                                   "pass all apply p\n",
                                   nullptr, &error);
    ASSERT_NE(request, nullptr) << error.line << ": " << error.message;
    size_t count;
    const nvlist* const* procs = nvlist_get_nvlist_array(request, "rprocs", &count);
    ASSERT_EQ(count, 1u);
    const nvlist* const* calls = nvlist_get_nvlist_array(procs[0], "extcalls", &count);
    // count is reused and now holds the number of calls, which keep the order of the text.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(nvlist_get_string(calls[0], "name"), "log");
    EXPECT_EQ(nvlist_get_number(calls[0], "log-interface"), 3u);
    EXPECT_EQ(nvlist_get_number(calls[1], "max-mss"), 1400u);
    EXPECT_TRUE(nvlist_get_bool(calls[1], "no-df"));
    EXPECT_EQ(nvlist_get_number(calls[2], "mod"), 3u);
    nvlist_destroy(request);
    for (const char* wrong :
         {"procedure p { log zfwlog0 }\n", "procedure p { normalize mod 3 }\n",
          "procedure p { rndblock percentage 10001 }\n", "procedure p { shout }\n",
          // also where a later statement reads the request back
          "procedure p { normalize max-mss 1400 max-mss 536 }\nnat out on le1 192.0.2.1\n"})
        EXPECT_EQ(zfwctl_parse(wrong, nullptr, &error), nullptr) << wrong;
    // Of a parameter set twice the last setting counts.
    request = zfwctl_parse("set gc.step 1\nset gc.step 2\nnat out on le1 192.0.2.1\n", nullptr, &error);
    ASSERT_NE(request, nullptr);
    // The inner list belongs to the request and goes away with it.
    EXPECT_EQ(nvlist_get_number(nvlist_get_nvlist(request, "params"), "gc.step"), 2u);
    nvlist_destroy(request);
}
