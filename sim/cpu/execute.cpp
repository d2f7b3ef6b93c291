// The inner loop, with the instructions that compiled code is made of. The others are in rare.cpp.
#include "cpu/cpu.h"

#include <cstring>

namespace decsim {

// An interpreter lives for one slice, as a local object of run() that the compiler keeps in host registers.
// The processor's own copies of the program counter and the time are written for each instruction, and read
// back only after one was abandoned.
template <bool Mips3>
class cpu::interpreter {
public:
    explicit interpreter(cpu& c) : c(c), pc(c.pc_), next(c.next_pc_), now(c.time_.now) {}

    // Each operation's code ends with its own copy of the dispatch, so that the host predicts each indirect
    // jump from the operation before it; a `special` instruction is dispatched on its function field. (A
    // function with a computed goto is never inlined, hence the local interpreter.)
    static void run(cpu& processor)
    {
        interpreter self(processor);
        cpu& c = processor;
        static constinit std::array<const void*, dispatch_slots> targets = {};
        if (!targets[0]) [[unlikely]] {
            for (unsigned slot = 0; slot < dispatch_slots; slot++)
                targets[slot] = slot < special_slots ? &&rare : &&rare_special;
            targets[unsigned(opcode::regimm)] = &&regimm;
            targets[unsigned(opcode::j)] = &&j;
            targets[unsigned(opcode::jal)] = &&jal;
            targets[unsigned(opcode::beq)] = &&beq;
            targets[unsigned(opcode::bne)] = &&bne;
            targets[unsigned(opcode::blez)] = &&blez;
            targets[unsigned(opcode::bgtz)] = &&bgtz;
            targets[unsigned(opcode::beql)] = &&beql;
            targets[unsigned(opcode::bnel)] = &&bnel;
            targets[unsigned(opcode::blezl)] = &&blezl;
            targets[unsigned(opcode::bgtzl)] = &&bgtzl;
            targets[unsigned(opcode::addiu)] = &&addiu;
            targets[unsigned(opcode::slti)] = &&slti;
            targets[unsigned(opcode::sltiu)] = &&sltiu;
            targets[unsigned(opcode::andi)] = &&andi;
            targets[unsigned(opcode::ori)] = &&ori;
            targets[unsigned(opcode::xori)] = &&xori;
            targets[unsigned(opcode::lui)] = &&lui;
            for (const opcode op : {opcode::cop0, opcode::cop1, opcode::cop2, opcode::cop3})
                targets[unsigned(op)] = &&coprocessor;
            targets[unsigned(opcode::lb)] = &&lb;
            targets[unsigned(opcode::lh)] = &&lh;
            targets[unsigned(opcode::lw)] = &&lw;
            targets[unsigned(opcode::lbu)] = &&lbu;
            targets[unsigned(opcode::lhu)] = &&lhu;
            targets[unsigned(opcode::lwl)] = &&lwl;
            targets[unsigned(opcode::lwr)] = &&lwr;
            targets[unsigned(opcode::sb)] = &&sb;
            targets[unsigned(opcode::sh)] = &&sh;
            targets[unsigned(opcode::sw)] = &&sw;
            targets[special_slots + unsigned(special::sll)] = &&sll;
            targets[special_slots + unsigned(special::srl)] = &&srl;
            targets[special_slots + unsigned(special::sra)] = &&sra;
            targets[special_slots + unsigned(special::sllv)] = &&sllv;
            targets[special_slots + unsigned(special::srlv)] = &&srlv;
            targets[special_slots + unsigned(special::srav)] = &&srav;
            targets[special_slots + unsigned(special::jr)] = &&jr;
            targets[special_slots + unsigned(special::jalr)] = &&jalr;
            targets[special_slots + unsigned(special::mfhi)] = &&mfhi;
            targets[special_slots + unsigned(special::mflo)] = &&mflo;
            targets[special_slots + unsigned(special::mult)] = &&mult;
            targets[special_slots + unsigned(special::multu)] = &&multu;
            targets[special_slots + unsigned(special::addu)] = &&addu;
            targets[special_slots + unsigned(special::subu)] = &&subu;
            targets[special_slots + unsigned(special::and_)] = &&and_;
            targets[special_slots + unsigned(special::or_)] = &&or_;
            targets[special_slots + unsigned(special::xor_)] = &&xor_;
            targets[special_slots + unsigned(special::nor)] = &&nor;
            targets[special_slots + unsigned(special::slt)] = &&slt;
            targets[special_slots + unsigned(special::sltu)] = &&sltu;
        }

        timeline& time = c.time_;
        instruction i;
        // The operands, read where an operation needs them.
        const auto s = [&] { return c.r[i.rs()]; };
        const auto t = [&] { return c.r[i.rt()]; };

// The end of every operation: `done` is false if the instruction was abandoned.
#define NEXT(done)                                                                                           \
    do {                                                                                                     \
        if (done) [[likely]] {                                                                               \
            self.pc = self.next;                                                                             \
            self.next = self.after;                                                                          \
        } else {                                                                                             \
            self.resume();                                                                                   \
        }                                                                                                    \
        c.r[zero] = 0;                                                                                       \
        self.now++;                                                                                          \
        DISPATCH();                                                                                          \
    } while (false)
#define DISPATCH()                                                                                           \
    do {                                                                                                     \
        if (self.now >= time.deadline) [[unlikely]]                                                          \
            goto leave;                                                                                      \
        c.pc_ = self.pc;                                                                                     \
        time.now = self.now;                                                                                 \
        if ((self.pc & ~page_offset_mask_for_code) != c.code_page_) [[unlikely]]                             \
            goto fetch;                                                                                      \
        std::memcpy(&i, reinterpret_cast<const void*>(c.code_to_host_ + self.pc), sizeof i);                 \
        self.after = self.next + sizeof i;                                                                   \
        goto* targets[slot(i)];                                                                              \
    } while (false)

        DISPATCH();
    fetch:
        c.next_pc_ = self.next;
        // Into another page of RAM, which cpu::fetch() would make the code page.
        if (const shortcut* s = c.code_shortcut(); s && !c.observer_) [[likely]] {
            c.enter_code_page(*s);
            std::memcpy(&i, reinterpret_cast<const void*>(c.code_to_host_ + self.pc), sizeof i);
            self.after = self.next + sizeof i;
            goto* targets[slot(i)];
        }
        if (uint32_t word; c.fetch(&word)) {
            i.word = word;
            self.after = self.next + sizeof i;
            goto* targets[slot(i)];
        }
        self.resume();
    leave:
        c.pc_ = self.pc;
        c.next_pc_ = self.next;
        time.now = self.now;
        return;

    sll:
        NEXT(self.set_word(i.rd(), t() << i.shift()));
    srl:
        NEXT(self.set_word(i.rd(), uint32_t(t()) >> i.shift()));
    sra:
        NEXT(self.set_word(i.rd(), int32_t(t()) >> i.shift()));
    sllv:
        NEXT(self.set_word(i.rd(), t() << s() % 32));
    srlv:
        NEXT(self.set_word(i.rd(), uint32_t(t()) >> s() % 32));
    srav:
        NEXT(self.set_word(i.rd(), int32_t(t()) >> s() % 32));
    jr:
        NEXT(self.jump(s()));
    jalr: // the target is read before the link, which may overwrite it
        NEXT(self.jump(s()) && self.link(i.rd()));
    mfhi:
        NEXT(self.set(i.rd(), c.hi));
    mflo:
        NEXT(self.set(i.rd(), c.lo));
    mult:
        NEXT(self.set_product(int64_t(int32_t(s())) * int32_t(t())));
    multu:
        NEXT(self.set_product(uint64_t(uint32_t(s())) * uint32_t(t())));
    addu:
        NEXT(self.set_word(i.rd(), s() + t()));
    subu:
        NEXT(self.set_word(i.rd(), s() - t()));
    and_:
        NEXT(self.set(i.rd(), s() & t()));
    or_:
        NEXT(self.set(i.rd(), s() | t()));
    xor_:
        NEXT(self.set(i.rd(), s() ^ t()));
    nor:
        NEXT(self.set(i.rd(), ~(s() | t())));
    slt:
        NEXT(self.set(i.rd(), int64_t(s()) < int64_t(t())));
    sltu:
        NEXT(self.set(i.rd(), s() < t()));
    rare_special:
        NEXT(c.execute_rare_special(i));

    regimm:
        NEXT(self.execute_regimm(i));
    j:
        NEXT(self.jump(i.jump_target(self.pc)));
    jal:
        NEXT(self.link(ra) && self.jump(i.jump_target(self.pc)));
    beq:
        NEXT(self.branch(i, s() == t()));
    bne:
        NEXT(self.branch(i, s() != t()));
    blez:
        NEXT(self.branch(i, int64_t(s()) <= 0));
    bgtz:
        NEXT(self.branch(i, int64_t(s()) > 0));
    beql:
        NEXT(self.branch_if_likely(i, s() == t()));
    bnel:
        NEXT(self.branch_if_likely(i, s() != t()));
    blezl:
        NEXT(self.branch_if_likely(i, int64_t(s()) <= 0));
    bgtzl:
        NEXT(self.branch_if_likely(i, int64_t(s()) > 0));
    addiu:
        NEXT(self.set_word(i.rt(), s() + i.immediate()));
    slti:
        NEXT(self.set(i.rt(), int64_t(s()) < i.immediate()));
    sltiu:
        NEXT(self.set(i.rt(), s() < uint64_t(i.immediate())));
    andi:
        NEXT(self.set(i.rt(), s() & i.unsigned_immediate()));
    ori:
        NEXT(self.set(i.rt(), s() | i.unsigned_immediate()));
    xori:
        NEXT(self.set(i.rt(), s() ^ i.unsigned_immediate()));
    lui:
        NEXT(self.set_word(i.rt(), i.word << 16));
    coprocessor:
        NEXT(self.execute_coprocessor(i));
    lb:
        NEXT(self.load<int8_t>(i));
    lh:
        NEXT(self.load<int16_t>(i));
    lw:
        NEXT(self.load<int32_t>(i));
    lbu:
        NEXT(self.load<uint8_t>(i));
    lhu:
        NEXT(self.load<uint16_t>(i));
    lwl:
        NEXT(self.load_partial(i, true));
    lwr:
        NEXT(self.load_partial(i, false));
    sb:
        NEXT(self.store<uint8_t>(i));
    sh:
        NEXT(self.store<uint16_t>(i));
    sw:
        NEXT(self.store<uint32_t>(i));
    rare:
        NEXT(c.execute_rare(i));
#undef DISPATCH
#undef NEXT
    }

private:
    // Leaves the alignment bits in, so that a misaligned program counter misses the code page.
    static constexpr uint32_t page_offset_mask_for_code = page_size - sizeof(instruction);
    static constexpr unsigned special_slots = 64, dispatch_slots = 2 * special_slots;

    // An instruction's place in the dispatch table: its opcode, or its function if it is a `special` one.
    static unsigned slot(instruction i)
    {
        return i.op() == opcode::special ? special_slots + i.function() : unsigned(i.op());
    }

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

    // lwl and lwr. The shortcut to the aligned word stands for the address's own translation too.
    [[gnu::always_inline]] bool load_partial(instruction i, bool left)
    {
        const uint32_t address = c.data_address(i), unit_address = address & -uint32_t(sizeof(uint32_t));
        if (const shortcut& s = shortcut_for(c.readable_, unit_address); leads_to<uint32_t>(s, unit_address))
            [[likely]] {
            uint32_t unit;
            std::memcpy(&unit, reinterpret_cast<const void*>(s.to_host + unit_address), sizeof unit);
            c.r[i.rt()] = merge_loaded_part(c.r[i.rt()], unit, sizeof unit, address - unit_address, left);
        } else if (!c.load_partial(i, sizeof(uint32_t), left)) {
            return false;
        }
        return loaded(i.rt());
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

    cpu& c;
    uint32_t pc, next, after = 0; // this instruction and the two that follow it
    cycles now;
};

void cpu::interpret()
{
    if (config_.mips3)
        interpreter<true>::run(*this);
    else
        interpreter<false>::run(*this);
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
