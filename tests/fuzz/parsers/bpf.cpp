// The filter engine against a plain interpreter written here from the instruction set: each input is a
// program (a count byte, then eight bytes an instruction) and the packet after it. Whatever the engine
// accepts must run as the interpreter runs it, and nothing may read past the packet, which sits in a block
// of its own size.
#include <cstring>
#include <memory>
#include <optional>

#include "net/bpf_engine.h"
#include "net/bpf_private.h"

// The engine is given flat packets only here.
bool bpf_read_chain(const void*, uint32_t, unsigned, uint8_t*) { return false; }

namespace {

// The registers and scratch memory start at zero, so a program that reads them before writing has
// a defined result to compare.
struct machine {
    const uint8_t* packet;
    uint32_t length;
    uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};

    // Reads big-endian, so bytes 0x12 0x34 give 0x1234. The whole value must lie in the packet:
    // four bytes at offset 2 of a 4-byte packet give nullopt.
    std::optional<uint32_t> load(uint64_t offset, unsigned bytes) const
    {
        if (offset + bytes > length)
            return std::nullopt;
        uint32_t value = 0;
        for (unsigned i = 0; i < bytes; i++)
            value = value << 8 | packet[offset + i];
        return value;
    }
};

unsigned width_of(uint16_t code) { return BPF_SIZE(code) == BPF_W ? 4 : BPF_SIZE(code) == BPF_H ? 2 : 1; }

// The interpreter; nullopt for a program that could go astray, which the engine must have refused.
std::optional<uint32_t> interpret(const bpf_insn* program, size_t count, machine& m)
{
    // Jumps add to pc and the loop then steps once more, so offsets count from the next
    // instruction. They are unsigned and checked against count, so execution only moves forward
    // and the loop ends.
    for (size_t pc = 0; pc < count; pc++) {
        const bpf_insn& insn = program[pc];
        const uint16_t code = insn.code;
        const uint32_t k = insn.k;
        // Worked out for every instruction but used only by the arithmetic and conditional jump
        // cases below.
        const uint32_t operand = BPF_SRC(code) == BPF_X ? m.x : k;
        switch (code) {
        case BPF_RET | BPF_K:
            return k;
        case BPF_RET | BPF_A:
            return m.a;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND: {
            // Added in 64 bits: k of 0xffffffff with x of 1 must fall outside the packet, not wrap
            // round to its first byte.
            const uint64_t at = uint64_t(k) + (BPF_MODE(code) == BPF_IND ? m.x : 0);
            const auto value = m.load(at, width_of(code));
            // A load outside the packet ends the program with 0. It is not nullopt, since a valid
            // program may do this on a short packet.
            if (!value)
                return 0;
            m.a = *value;
            break;
        }
        case BPF_LD | BPF_W | BPF_LEN:
            m.a = m.length;
            break;
        case BPF_LD | BPF_IMM:
            m.a = k;
            break;
        case BPF_LD | BPF_MEM:
            if (k >= BPF_MEMWORDS)
                return std::nullopt;
            m.a = m.memory[k];
            break;
        case BPF_LDX | BPF_W | BPF_IMM:
            m.x = k;
            break;
        case BPF_LDX | BPF_W | BPF_LEN:
            m.x = m.length;
            break;
        case BPF_LDX | BPF_W | BPF_MEM:
            if (k >= BPF_MEMWORDS)
                return std::nullopt;
            m.x = m.memory[k];
            break;
        case BPF_LDX | BPF_B | BPF_MSH: {
            const auto value = m.load(k, 1);
            if (!value)
                return 0;
            // The low four bits count 32-bit words, as in an IPv4 header: 0x45 gives 20 bytes.
            m.x = (*value & 0xf) * 4;
            break;
        }
        case BPF_ST:
        case BPF_STX:
            if (k >= BPF_MEMWORDS)
                return std::nullopt;
            m.memory[k] = code == BPF_ST ? m.a : m.x;
            break;
        case BPF_MISC | BPF_TAX:
            m.x = m.a;
            break;
        case BPF_MISC | BPF_TXA:
            m.a = m.x;
            break;
        case BPF_ALU | BPF_NEG:
            m.a = 0 - m.a;
            break;
        case BPF_JMP | BPF_JA:
            // With 5 instructions and pc at 1, three follow: k of 2 lands on the last one, k of 3
            // is refused. The subtraction cannot wrap because pc is below count.
            if (k >= count - pc - 1)
                return std::nullopt;
            pc += k;
            break;
        default:
            // With operation and source masked off, exactly the class must remain; a code with any
            // other bit set falls through to the refusal at the end.
            if (BPF_CLASS(code) == BPF_ALU && (code & ~(BPF_OP(code) | BPF_SRC(code))) == BPF_ALU) {
                switch (BPF_OP(code)) {
                case BPF_ADD:
                    m.a += operand;
                    break;
                case BPF_SUB:
                    m.a -= operand;
                    break;
                case BPF_MUL:
                    m.a *= operand;
                    break;
                case BPF_AND:
                    m.a &= operand;
                    break;
                case BPF_OR:
                    m.a |= operand;
                    break;
                case BPF_XOR:
                    m.a ^= operand;
                    break;
                case BPF_LSH:
                    // Shifting a 32-bit value by 32 or more is undefined in C++, so the result is
                    // fixed at 0 and the engine is held to that.
                    m.a = operand < 32 ? m.a << operand : 0;
                    break;
                case BPF_RSH:
                    m.a = operand < 32 ? m.a >> operand : 0;
                    break;
                case BPF_DIV:
                case BPF_MOD:
                    // A constant zero divisor can be seen without running, so the engine must
                    // refuse the program. A zero in x is known only at run time and ends the
                    // program with 0.
                    if (operand == 0) {
                        if (BPF_SRC(code) == BPF_K)
                            return std::nullopt;
                        return 0;
                    }
                    m.a = BPF_OP(code) == BPF_DIV ? m.a / operand : m.a % operand;
                    break;
                default:
                    return std::nullopt;
                }
                // Leaves the outer switch; the breaks above only left the inner one.
                break;
            }
            if (BPF_CLASS(code) == BPF_JMP && (code & ~(BPF_OP(code) | BPF_SRC(code))) == BPF_JMP) {
                bool taken;
                switch (BPF_OP(code)) {
                case BPF_JEQ:
                    taken = m.a == operand;
                    break;
                case BPF_JGT:
                    taken = m.a > operand;
                    break;
                case BPF_JGE:
                    taken = m.a >= operand;
                    break;
                case BPF_JSET:
                    taken = (m.a & operand) != 0;
                    break;
                default:
                    return std::nullopt;
                }
                // Both targets are checked although one is taken, because a bad offset makes the
                // program invalid whichever way the test goes.
                if (insn.jt >= count - pc - 1 || insn.jf >= count - pc - 1)
                    return std::nullopt;
                pc += taken ? insn.jt : insn.jf;
                break;
            }
            return std::nullopt;
        }
    }
    return std::nullopt; // ran off the end
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The count byte is cut down to the whole instructions present: a count of 10 in a 30-byte
    // input gives 3 instructions, and the 5 bytes left over are the packet.
    const size_t count = std::min<size_t>(data[0], (size - 1) / sizeof(bpf_insn));
    auto program = std::make_unique<bpf_insn[]>(count + 1);
    for (size_t i = 0; i < count; i++) {
        // Built byte by byte in little-endian order, so an input means the same program on any
        // host and needs no alignment.
        const uint8_t* raw = data + 1 + i * sizeof(bpf_insn);
        program[i].code = uint16_t(raw[0] | raw[1] << 8);
        program[i].jt = raw[2];
        program[i].jf = raw[3];
        program[i].k = uint32_t(raw[4] | raw[5] << 8 | raw[6] << 16 | uint32_t(raw[7]) << 24);
    }
    const size_t used = 1 + count * sizeof(bpf_insn);
    const size_t length = size - used;
    auto packet = std::make_unique<uint8_t[]>(length ? length : 1);
    memcpy(packet.get(), data + used, length);

    const bool valid = bpf_validate(program.get(), int(count));
    // A program the interpreter would have to refuse on some path may still be valid, since validation looks
    // at every instruction and execution at one path; the converse must hold.
    machine m{packet.get(), uint32_t(length)};
    // An empty program has no result, so the engine fails the check below if it accepts one.
    const auto expected = count ? interpret(program.get(), count, m) : std::nullopt;
    if (!valid)
        return 0;
    if (!expected)
        __builtin_trap(); // the engine accepted a program that goes astray on this packet
    // The packet is whole, so its original length and the length at hand are the same.
    const unsigned got = bpf_filter(program.get(), packet.get(), unsigned(length), unsigned(length));
    if (got != *expected)
        __builtin_trap();
    return 0;
}
