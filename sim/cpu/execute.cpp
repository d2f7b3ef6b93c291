// The inner loop, with the instructions that compiled code is made of. The others are in rare.cpp.
#include "cpu/cpu.h"

#include <cstring>

namespace decsim {

// An interpreter lives for one slice and is inlined whole, so that its members stay in host registers. The
// processor's own copies of the program counter and the time are written for each instruction, and read
// back only after one was abandoned.
template <bool Mips3>
class cpu::interpreter {
public:
    explicit interpreter(cpu& c) : c(c), pc(c.pc_), next(c.next_pc_), now(c.time_.now) {}

    [[gnu::always_inline]] void run()
    {
        timeline& time = c.time_;
        while (now < time.deadline) {
            c.pc_ = pc;
            time.now = now;
            instruction i;
            if ((pc & ~page_offset_mask_for_code) == c.code_page_) [[likely]] {
                std::memcpy(&i, reinterpret_cast<const void*>(c.code_to_host_ + pc), sizeof i);
            } else {
                c.next_pc_ = next;
                uint32_t word;
                if (!c.fetch(&word)) {
                    resume();
                    break;
                }
                i.word = word;
            }
            after = next + sizeof i;
            if (execute(i)) [[likely]] {
                pc = next;
                next = after;
            } else {
                resume();
            }
            c.r[zero] = 0;
            now++;
        }
        c.pc_ = pc;
        c.next_pc_ = next;
        time.now = now;
    }

private:
    // Leaves the alignment bits in, so that a misaligned program counter misses the code page.
    static constexpr uint32_t page_offset_mask_for_code = page_size - sizeof(instruction);

    [[gnu::always_inline]] void resume()
    {
        pc = c.pc_;
        next = c.next_pc_;
    }

    [[gnu::always_inline]] bool set(unsigned reg, uint64_t value)
    {
        c.r[reg] = value;
        return true;
    }

    [[gnu::always_inline]] bool set_word(unsigned reg, uint32_t value)
    {
        return set(reg, sign_extend(value));
    }

    [[gnu::always_inline]] bool jump(uint32_t target)
    {
        c.delay_slot_time_ = now + 1;
        c.jumps.add({pc, target});
        after = target;
        return true;
    }

    [[gnu::always_inline]] bool link(unsigned reg) { return set_word(reg, pc + 2 * sizeof(instruction)); }

    [[gnu::always_inline]] bool branch(instruction i, bool taken)
    {
        if (taken)
            return jump(i.branch_target(pc));
        c.delay_slot_time_ = now + 1;
        return true;
    }

    // Not taken, these skip their delay slot.
    [[gnu::always_inline]] bool branch_if_likely(instruction i, bool taken)
    {
        if (!Mips3)
            return c.raise(exception_code::reserved_instruction);
        if (taken)
            return jump(i.branch_target(pc));
        next += sizeof i;
        after += sizeof i;
        return true;
    }

    // MIPS I delivers a loaded value one instruction late. It arrives at once here, and code that could tell
    // the difference is reported.
    [[gnu::always_inline]] bool loaded(unsigned reg)
    {
        if constexpr (!Mips3) {
            if ((next & ~page_offset_mask_for_code) == c.code_page_) [[likely]] {
                instruction following;
                std::memcpy(&following, reinterpret_cast<const void*>(c.code_to_host_ + next),
                            sizeof following);
                if (following.rs() != reg && following.rt() != reg) [[likely]]
                    return true;
            }
            c.check_load_delay(reg, next);
        }
        return true;
    }

    // As with the code page, the key keeps the address bits that must be zero.
    template <typename T>
    [[gnu::always_inline]] bool leads_to(const shortcut& s, uint32_t address) const
    {
        return s.key == ((address & (~page_offset_mask | (sizeof(T) - 1))) | c.data_context_);
    }

    template <typename T>
    [[gnu::always_inline]] bool load(instruction i)
    {
        const uint32_t address = c.data_address(i);
        T value;
        if (const shortcut& s = shortcut_for(c.readable_, address); leads_to<T>(s, address)) [[likely]] {
            std::memcpy(&value, reinterpret_cast<const void*>(s.to_host + address), sizeof value);
        } else {
            uint64_t wide;
            if (!c.load(address, sizeof value, &wide))
                return false;
            value = T(wide);
        }
        return set(i.rt(), value) && loaded(i.rt());
    }

    template <typename T>
    [[gnu::always_inline]] bool store(instruction i)
    {
        const uint32_t address = c.data_address(i);
        const T value = T(c.r[i.rt()]);
        if (const shortcut& s = shortcut_for(c.writable_, address); leads_to<T>(s, address)) [[likely]] {
            std::memcpy(reinterpret_cast<void*>(s.to_host + address), &value, sizeof value);
            return true;
        }
        return c.store(address, sizeof value, value);
    }

    [[gnu::always_inline]] bool set_product(uint64_t product)
    {
        c.lo = sign_extend(product);
        c.hi = sign_extend(product >> 32);
        return true;
    }

    [[gnu::always_inline]] bool execute_special(instruction i)
    {
        const uint64_t s = c.r[i.rs()], t = c.r[i.rt()];
        switch (special(i.function())) {
        case special::sll:
            return set_word(i.rd(), t << i.shift());
        case special::srl:
            return set_word(i.rd(), uint32_t(t) >> i.shift());
        case special::sra:
            return set_word(i.rd(), int32_t(t) >> i.shift());
        case special::sllv:
            return set_word(i.rd(), t << s % 32);
        case special::srlv:
            return set_word(i.rd(), uint32_t(t) >> s % 32);
        case special::srav:
            return set_word(i.rd(), int32_t(t) >> s % 32);
        case special::jr:
            return jump(s);
        case special::jalr:
            return link(i.rd()) && jump(s);
        case special::mfhi:
            return set(i.rd(), c.hi);
        case special::mflo:
            return set(i.rd(), c.lo);
        case special::mult:
            return set_product(int64_t(int32_t(s)) * int32_t(t));
        case special::multu:
            return set_product(uint64_t(uint32_t(s)) * uint32_t(t));
        case special::addu:
            return set_word(i.rd(), s + t);
        case special::subu:
            return set_word(i.rd(), s - t);
        case special::and_:
            return set(i.rd(), s & t);
        case special::or_:
            return set(i.rd(), s | t);
        case special::xor_:
            return set(i.rd(), s ^ t);
        case special::nor:
            return set(i.rd(), ~(s | t));
        case special::slt:
            return set(i.rd(), int64_t(s) < int64_t(t));
        case special::sltu:
            return set(i.rd(), s < t);
        default:
            return c.execute_rare_special(i);
        }
    }

    [[gnu::always_inline]] bool execute_regimm(instruction i)
    {
        if (i.rt() & ~(regimm_not_negative | regimm_likely | regimm_link))
            return c.execute_rare(i);
        const bool taken = (int64_t(c.r[i.rs()]) >= 0) == bool(i.rt() & regimm_not_negative);
        const bool done = i.rt() & regimm_likely ? branch_if_likely(i, taken) : branch(i, taken);
        return done && (!(i.rt() & regimm_link) || link(ra));
    }

    [[gnu::always_inline]] bool execute_coprocessor(instruction i)
    {
        const unsigned unit = i.coprocessor();
        if (Mips3 && i.op() == opcode::cop3)
            return c.raise(exception_code::reserved_instruction);
        if (!c.usable(unit))
            return c.raise(exception_code::coprocessor_unusable, unit);
        const auto op = cop_op(i.rs());
        if (op == cop_op::branch) {
            const bool taken = c.coprocessor_condition(unit) == bool(i.rt() & branch_on_true);
            return i.rt() & branch_likely ? branch_if_likely(i, taken) : branch(i, taken);
        }
        const bool done = i.op() == opcode::cop0   ? c.execute_cop0(i)
                          : i.op() == opcode::cop1 ? c.execute_cop1(i)
                                                   : c.raise(exception_code::reserved_instruction);
        return done && (op > cop_op::cf || loaded(i.rt()));
    }

    [[gnu::always_inline]] bool execute(instruction i)
    {
        const uint64_t s = c.r[i.rs()];
        switch (i.op()) {
        case opcode::special:
            return execute_special(i);
        case opcode::regimm:
            return execute_regimm(i);
        case opcode::j:
            return jump(i.jump_target(pc));
        case opcode::jal:
            return link(ra) && jump(i.jump_target(pc));
        case opcode::beq:
            return branch(i, s == c.r[i.rt()]);
        case opcode::bne:
            return branch(i, s != c.r[i.rt()]);
        case opcode::blez:
            return branch(i, int64_t(s) <= 0);
        case opcode::bgtz:
            return branch(i, int64_t(s) > 0);
        case opcode::beql:
            return branch_if_likely(i, s == c.r[i.rt()]);
        case opcode::bnel:
            return branch_if_likely(i, s != c.r[i.rt()]);
        case opcode::blezl:
            return branch_if_likely(i, int64_t(s) <= 0);
        case opcode::bgtzl:
            return branch_if_likely(i, int64_t(s) > 0);
        case opcode::addiu:
            return set_word(i.rt(), s + i.immediate());
        case opcode::slti:
            return set(i.rt(), int64_t(s) < i.immediate());
        case opcode::sltiu:
            return set(i.rt(), s < uint64_t(i.immediate()));
        case opcode::andi:
            return set(i.rt(), s & i.unsigned_immediate());
        case opcode::ori:
            return set(i.rt(), s | i.unsigned_immediate());
        case opcode::xori:
            return set(i.rt(), s ^ i.unsigned_immediate());
        case opcode::lui:
            return set_word(i.rt(), i.word << 16);
        case opcode::cop0:
        case opcode::cop1:
        case opcode::cop2:
        case opcode::cop3:
            return execute_coprocessor(i);
        case opcode::lb:
            return load<int8_t>(i);
        case opcode::lh:
            return load<int16_t>(i);
        case opcode::lw:
            return load<int32_t>(i);
        case opcode::lbu:
            return load<uint8_t>(i);
        case opcode::lhu:
            return load<uint16_t>(i);
        case opcode::lwl:
        case opcode::lwr:
            return c.load_partial(i, sizeof(uint32_t), i.op() == opcode::lwl) && loaded(i.rt());
        case opcode::sb:
            return store<uint8_t>(i);
        case opcode::sh:
            return store<uint16_t>(i);
        case opcode::sw:
            return store<uint32_t>(i);
        default:
            return c.execute_rare(i);
        }
    }

    cpu& c;
    uint32_t pc, next, after = 0; // this instruction and the two that follow it
    cycles now;
};

void cpu::interpret()
{
    if (config_.mips3)
        interpreter<true>(*this).run();
    else
        interpreter<false>(*this).run();
}

void cpu::check_load_delay(unsigned reg, uint32_t next_pc)
{
    const auto at = locate(next_pc & -sizeof(instruction));
    if (reg == zero || !at || at->physical >= bus_.ram_size())
        return;
    instruction following;
    std::memcpy(&following, bus_.ram() + at->physical, sizeof following);
    if (following.reads(reg)) {
        counts.load_delay_hazards++;
        on_load_delay_hazard(pc_);
    }
}

} // namespace decsim
