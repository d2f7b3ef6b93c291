// Turning calls of entry stubs into calls of the routines behind them.
#include "arch/mips/cache.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "kern/log/printf.h"

#include "abi/reg.h"

#include <span>

extern "C" uint32_t __stub_start[], __stub_end[];
// The addresses of the calls of stubs in the text, in order; put behind the image by the build.
extern "C" uint32_t* const __stub_calls[];
extern "C" uint32_t* const __stub_calls_end[];

namespace {

constexpr unsigned CP0_LLADDR_REGISTER = 22;

// Runs a stub's instructions on the registers whose values it can know.
class stub_evaluator {
public:
    // Null if the instruction could be followed; else the name under which it is reported.
    const char* step(instruction insn)
    {
        switch (insn.op()) {
        case OP_LUI:
            return set(insn.rt(), insn.unsigned_immediate() << 16);
        case OP_LW:
            if (!knows(insn.rs()))
                return "LW";
            return set(insn.rt(), *reinterpret_cast<const uint32_t*>(values[insn.rs()] + insn.immediate()));
        case OP_ORI:
            return knows(insn.rs()) ? set(insn.rt(), values[insn.rs()] | insn.unsigned_immediate()) : "ORI";
        case OP_SPECIAL:
            return step_special(insn);
        case OP_COP0:
            // A stub may set the processor's per-thread pointer on the way.
            if (insn.rs() != COP_DMT)
                return "COP0";
            if (insn.rd() != CP0_LLADDR_REGISTER)
                return "dmtc0 dst";
            return knows(insn.rt()) ? nullptr : "dmtc0 src";
        case OP_SW:
            // Or save its return address.
            return insn.rt() == REG_RA && insn.rs() == REG_SP ? nullptr : "SW";
        default:
            return "mips";
        }
    }

    vaddr_t destination = 0; // set by the jump

private:
    const char* step_special(instruction insn)
    {
        switch (insn.function()) {
        case SPECIAL_SLL:
            return insn.rd() == REG_ZERO ? nullptr : "NOP";
        case SPECIAL_AND:
            if (!knows(insn.rs()) || !knows(insn.rt()))
                return "AND";
            return set(insn.rd(), values[insn.rs()] & values[insn.rt()]);
        case SPECIAL_JR:
        case SPECIAL_JALR:
            destination = values[insn.rs()];
            return knows(insn.rs()) ? nullptr : "JR";
        default:
            return "SPECIAL";
        }
    }

    bool knows(unsigned number) const { return known & bit(number); }

    const char* set(unsigned number, uint32_t value)
    {
        values[number] = value;
        known |= bit(number);
        return nullptr;
    }

    // The arguments are the caller's; a stub may pass them on but not compute with what they hold.
    uint32_t values[REG_COUNT] = {};
    uint32_t known = bit(REG_ZERO) | bit(REG_A0) | bit(REG_A1) | bit(REG_A2) | bit(REG_A3);
};

// What may wait in a stub's delay slot: nothing, a move of at onto itself, or a doubleword shift by 32 or
// more between low registers.
bool harmless_delay_slot(uint32_t word)
{
    constexpr uint32_t MOVE_AT_TO_AT = 0x00200825;
    constexpr uint32_t PATTERN_MASK = 0xfff0003c, PATTERN = 0x3c;
    return word == 0 || word == MOVE_AT_TO_AT || (word & PATTERN_MASK) == PATTERN;
}

vaddr_t give_up(const char* what, const uint32_t* at)
{
    printf("%s: unexpected %s insn %#x at %p\n", "mips_fixup_addr", what, *at, at);
    return 0;
}

} // namespace

vaddr_t mips_fixup_addr(const uint32_t* stub)
{
    constexpr unsigned LONGEST_STUB = 16;
    stub_evaluator evaluator;
    for (const uint32_t* at = stub; at < stub + LONGEST_STUB; at++) {
        if (const char* problem = evaluator.step({*at}))
            return give_up(problem, at);
        if (instruction{*at}.is_register_jump())
            return harmless_delay_slot(at[1]) ? evaluator.destination : give_up("delay slot", at + 1);
    }
    return give_up("mips", stub + LONGEST_STUB);
}

namespace {

// The routine behind each stub, found once, however many calls it has.
class stub_routines {
public:
    vaddr_t of(const uint32_t* stub)
    {
        entry& slot = slots[(stub - __stub_start) % SLOTS];
        return slot.stub == stub ? slot.routine : evaluate(slot, stub);
    }

private:
    static constexpr size_t SLOTS = 64; // more than there are stubs, which lie a few words apart
    struct entry {
        const uint32_t* stub;
        vaddr_t routine;
    } slots[SLOTS] = {};

    [[gnu::noinline]] static vaddr_t evaluate(entry& slot, const uint32_t* stub)
    {
        slot = {stub, mips_fixup_addr(stub)};
        return slot.routine;
    }
};

// In line in both loops: as a call of its own it took a third of the rewrite of the listed calls.
[[gnu::always_inline]] inline void fix_call(uint32_t* at, stub_routines& routines)
{
    const instruction insn{*at};
    if (insn.op() != OP_J && insn.op() != OP_JAL)
        return;
    auto* target = reinterpret_cast<const uint32_t*>(insn.jump_target(reinterpret_cast<vaddr_t>(at)));
    if (target < __stub_start || target >= __stub_end)
        return;
    if (const vaddr_t routine = routines.of(target))
        *at = (insn.word & ~instruction::JUMP_INDEX) | (routine >> 2 & instruction::JUMP_INDEX);
}

} // namespace

// The build lists the kernel's calls of stubs, so that the boot need not read the whole text for them; a
// range the list leaves out is scanned. The text holds no data, so every word that looks like a jump is one.
// The list lies behind the image, and the memory there is reused once this has run.
void mips_fixup_stubs(uint32_t* first, uint32_t* end)
{
    end = min<uint32_t*>(end, __stub_start);
    stub_routines routines;
    const std::span listed(__stub_calls, __stub_calls_end);
    if (!listed.empty() && first <= listed.front() && listed.back() < end) {
        for (uint32_t* at : listed)
            fix_call(at, routines);
    } else {
        for (uint32_t* at = first; at < end; at++)
            fix_call(at, routines);
    }

    const size_t size = (end - first) * sizeof(*first);
    if (size > mips_cache_info.picache.size)
        mips_icache_sync_all();
    else
        mips_icache_sync_range(reinterpret_cast<vaddr_t>(first), size);
}
