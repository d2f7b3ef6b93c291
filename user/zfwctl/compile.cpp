// The rule compiler: a rule's criteria become one classic filter program over the IP header. Each test
// either falls through to the next or jumps to the shared "no match" at the end; memory word 1 (the offset
// of the layer-4 header) indexes the port, flag and ICMP loads, and tables are asked through coprocessor 1.
#include "abi/zfw.h"
#include "lib/string.h"
#include "zfwctl.h"

namespace {

constexpr uint32_t IP4_SRC = 12, IP4_DST = 16, IP4_OFF = 6, IP6_SRC = 8, IP6_DST = 24;
constexpr uint32_t IP4_FRAGMENT_BITS = 0x3fff; // more fragments, and the offset
constexpr uint32_t TCP_FLAGS_AT = 13, ICMP_CODE_AT = 1;
constexpr int PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ICMP = 1, PROTO_ICMPV6 = 58;
constexpr uint8_t TO_FAIL = 0xff; // a jump to be resolved: to the "no match" return
constexpr uint32_t MATCH = 1, NO_MATCH = 0;

struct builder {
    bpf_insn* program;
    size_t count = 0;
    const char* error = nullptr;

    void emit(bpf_insn insn)
    {
        if (count < ZFWCTL_MAX_PROGRAM - 2)
            program[count++] = insn;
        else
            error = "the rule's program is too long";
    }
    void stmt(uint16_t code, uint32_t k) { emit(BPF_STMT(code, k)); }
    // Falls through when A equals k, else fails (or the other way round when negated).
    void expect_eq(uint32_t k, bool negated = false)
    {
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, negated ? TO_FAIL : 0, negated ? 0 : TO_FAIL));
    }
    void expect_word(uint32_t word) { stmt(BPF_LD | BPF_MEM, word); }

    // Resolves the jumps to the end, where "match" and "no match" wait.
    int finish()
    {
        if (error)
            return -1;
        const size_t fail = count + 1;
        for (size_t i = 0; i < count; i++) {
            bpf_insn& insn = program[i];
            if (BPF_CLASS(insn.code) != BPF_JMP)
                continue;
            for (uint8_t* jump : {&insn.jt, &insn.jf})
                if (*jump == TO_FAIL) {
                    const size_t distance = fail - i - 1;
                    if (distance > 0xfe) {
                        error = "the rule's program is too long for its jumps";
                        return -1;
                    }
                    *jump = uint8_t(distance);
                }
        }
        program[count++] = BPF_STMT(BPF_RET | BPF_K, MATCH);
        program[count++] = BPF_STMT(BPF_RET | BPF_K, NO_MATCH);
        return int(count);
    }
};

uint32_t load_be32(const uint8_t* at) { return uint32_t(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3]; }

// An address test: a prefix compared word by word, or a table asked; negated, any difference matches.
void address(builder& b, const zfwctl_address& spec, bool source, unsigned family)
{
    if (spec.kind == zfwctl_address::ANY)
        return;
    if (spec.kind == zfwctl_address::TABLE) {
        b.stmt(BPF_LD | BPF_IMM, spec.table | (source ? ZFW_BPF_SRC : 0));
        b.stmt(BPF_MISC | BPF_COP, ZFW_BPFCOP_TABLE);
        b.expect_eq(1, spec.negated);
        return;
    }
    const uint32_t base = family == 4 ? (source ? IP4_SRC : IP4_DST) : (source ? IP6_SRC : IP6_DST);
    const unsigned words = (spec.prefix + 31) / 32;
    if (words == 0)
        return;
    // Negated, a mismatching word jumps past the remaining tests to the rest of the rule.
    const size_t first = b.count;
    for (unsigned w = 0; w < words; w++) {
        const unsigned bits = spec.prefix - w * 32 < 32 ? spec.prefix - w * 32 : 32;
        const uint32_t mask = bits == 32 ? 0xffffffff : ~(0xffffffffu >> bits);
        b.stmt(BPF_LD | BPF_W | BPF_ABS, base + 4 * w);
        if (mask != 0xffffffff)
            b.stmt(BPF_ALU | BPF_AND | BPF_K, mask);
        if (!spec.negated) {
            b.expect_eq(load_be32(spec.addr + 4 * w) & mask);
            continue;
        }
        // The last word's equality fails the rule; earlier ones that differ skip to after it.
        const bool last = w + 1 == words;
        b.emit(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, load_be32(spec.addr + 4 * w) & mask, last ? TO_FAIL : 0, 0));
    }
    if (spec.negated && words > 1) {
        // Point each earlier word's mismatch at the first instruction after the test.
        for (size_t i = first; i < b.count; i++)
            if (BPF_CLASS(b.program[i].code) == BPF_JMP && b.program[i].jt != TO_FAIL) {
                const size_t distance = b.count - i - 1;
                b.program[i].jf = uint8_t(distance);
            }
    }
}

void ports(builder& b, const zfwctl_ports& range, bool source)
{
    if (!range.given)
        return;
    b.stmt(BPF_LDX | BPF_MEM, ZFW_BPF_MW_L4OFF);
    b.stmt(BPF_LD | BPF_H | BPF_IND, source ? 0 : 2);
    if (range.low == range.high) {
        b.expect_eq(range.low);
        return;
    }
    b.emit(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, range.low, 0, TO_FAIL));
    b.emit(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, range.high, TO_FAIL, 0));
}

} // namespace

int zfwctl_compile(const zfwctl_criteria& c, bpf_insn* program, const char** why)
{
    builder b{program};
    unsigned family = c.family;
    for (const zfwctl_address* spec : {&c.from, &c.to})
        if (spec->kind == zfwctl_address::ADDRESS) {
            const unsigned implied = spec->alen == 4 ? 4 : 6;
            if (family && family != implied) {
                *why = "an address of the other family";
                return -1;
            }
            family = implied;
        }
    if (c.fragment && family == 6) {
        *why = "fragments are matched for IPv4 only";
        return -1;
    }
    if (c.fragment)
        family = 4;

    if (family) {
        b.expect_word(ZFW_BPF_MW_IPVER);
        b.expect_eq(family);
    }
    int proto = c.proto;
    const bool wants_ports = c.sport.given || c.dport.given;
    if (proto < 0 && c.tcp_flags >= 0)
        proto = PROTO_TCP;
    if (proto < 0 && c.icmp_type >= 0)
        proto = family == 6 ? PROTO_ICMPV6 : PROTO_ICMP;
    if (wants_ports && proto >= 0 && proto != PROTO_TCP && proto != PROTO_UDP) {
        *why = "ports need TCP or UDP";
        return -1;
    }
    if (proto >= 0) {
        b.expect_word(ZFW_BPF_MW_L4PROTO);
        b.expect_eq(uint32_t(proto));
    } else if (wants_ports) {
        b.expect_word(ZFW_BPF_MW_L4PROTO);
        b.emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROTO_TCP, 1, 0));
        b.expect_eq(PROTO_UDP);
    }
    if (c.fragment) {
        b.stmt(BPF_LD | BPF_H | BPF_ABS, IP4_OFF);
        b.emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, IP4_FRAGMENT_BITS, 0, TO_FAIL));
    }
    address(b, c.from, true, family);
    address(b, c.to, false, family);
    ports(b, c.sport, true);
    ports(b, c.dport, false);
    if (c.tcp_flags >= 0) {
        b.stmt(BPF_LDX | BPF_MEM, ZFW_BPF_MW_L4OFF);
        b.stmt(BPF_LD | BPF_B | BPF_IND, TCP_FLAGS_AT);
        b.stmt(BPF_ALU | BPF_AND | BPF_K, uint32_t(c.tcp_mask));
        b.expect_eq(uint32_t(c.tcp_flags & c.tcp_mask));
    }
    if (c.icmp_type >= 0) {
        b.stmt(BPF_LDX | BPF_MEM, ZFW_BPF_MW_L4OFF);
        b.stmt(BPF_LD | BPF_B | BPF_IND, 0);
        b.expect_eq(uint32_t(c.icmp_type));
        if (c.icmp_code >= 0) {
            b.stmt(BPF_LD | BPF_B | BPF_IND, ICMP_CODE_AT);
            b.expect_eq(uint32_t(c.icmp_code));
        }
    }
    if (b.count == 0)
        return 0;
    const int length = b.finish();
    if (length < 0)
        *why = b.error;
    return length;
}

int zfwctl_read_program(const char* text, bpf_insn* program, size_t room)
{
    // Larger than any field takes, a number stops growing, so that no count of digits wraps it.
    constexpr uint64_t TOO_LARGE = uint64_t{1} << 32;
    const auto number = [&](uint64_t* value) {
        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == ',')
            text++;
        if (*text < '0' || *text > '9')
            return false;
        uint64_t v = 0;
        for (; *text >= '0' && *text <= '9'; text++)
            v = min(v * 10 + unsigned(*text - '0'), TOO_LARGE);
        *value = v;
        return true;
    };
    uint64_t count;
    if (!number(&count) || count == 0 || count > room)
        return -1;
    for (size_t i = 0; i < count; i++) {
        uint64_t code, jt, jf, k;
        if (!number(&code) || !number(&jt) || !number(&jf) || !number(&k) || code > 0xffff || jt > 0xff ||
            jf > 0xff || k > 0xffffffff)
            return -1;
        program[i] = {uint16_t(code), uint8_t(jt), uint8_t(jf), uint32_t(k)};
    }
    return int(count);
}
