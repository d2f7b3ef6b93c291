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

// The routine behind each stub, found once, however many calls it has, and kept as the index field of a
// jump to it, by the stub's word from the first. SLOTS is more than the stubs take, and small enough for the
// stack; should they outgrow it, a call of a stub beyond is evaluated each time (see fix_calls()).
class stub_routines {
public:
    static constexpr size_t SLOTS = 192;
    static constexpr uint32_t UNKNOWN = ~uint32_t{0}; // no jump's index field has the top bits

    stub_routines()
    {
        for (uint32_t& slot : slots)
            slot = UNSEEN;
    }

    // Unless `Bounded`, `word` is below SLOTS; else a word beyond them is evaluated for each call.
    template <bool Bounded>
    [[gnu::always_inline]] uint32_t jump_index(size_t word)
    {
        if (Bounded && word >= SLOTS)
            return evaluate(word);
        // One test tells a slot that holds an index from one that does not.
        const uint32_t slot = slots[word];
        return slot < UNSEEN ? slot : slot == UNSEEN ? slots[word] = evaluate(word) : UNKNOWN;
    }

private:
    static constexpr uint32_t UNSEEN = UNKNOWN - 1;
    uint32_t slots[SLOTS];

    [[gnu::noinline]] static uint32_t evaluate(size_t word)
    {
        const vaddr_t routine = mips_fixup_addr(__stub_start + word);
        return routine ? uint32_t(routine >> 2 & instruction::JUMP_INDEX) : UNKNOWN;
    }
};

// A jump whose index field, less `base` (the first stub's word as a jump from that region names it), is a
// stub's word number below `stub_words` calls that stub; such a call is rewritten to its routine. Any other
// word, or a call of a stub whose routine is unknown, is left as it is.
template <bool Bounded>
[[gnu::always_inline]] inline uint32_t rewritten(uint32_t word, uint32_t base, size_t stub_words,
                                                 stub_routines& routines)
{
    constexpr unsigned OPCODE_SHIFT = 27; // J and JAL are the two opcodes with these top five bits
    static_assert(OP_J >> 1 == 1 && OP_JAL >> 1 == 1);
    if (word >> OPCODE_SHIFT != 1)
        return word;
    const size_t stub_word = (word & instruction::JUMP_INDEX) - base;
    if (stub_word >= stub_words)
        return word;
    const uint32_t index = routines.template jump_index<Bounded>(stub_word);
    return index == stub_routines::UNKNOWN ? word : (word & ~instruction::JUMP_INDEX) | index;
}

template <bool Bounded>
[[gnu::always_inline]] inline void fix_call(uint32_t* at, uint32_t base, size_t stub_words,
                                            stub_routines& routines)
{
    const uint32_t word = *at;
    if (const uint32_t fixed = rewritten<Bounded>(word, base, stub_words, routines); fixed != word)
        *at = fixed;
}

// The top bits that a jump keeps from its own address.
constexpr vaddr_t JUMP_REGION = bits(31, 28);

// The index field that a jump at `at` gives for the first stub, which lies above the region's start.
uint32_t stub_base(const uint32_t* at)
{
    const vaddr_t stubs = reinterpret_cast<vaddr_t>(__stub_start),
                  region = reinterpret_cast<vaddr_t>(at) & JUMP_REGION;
    return (stubs - region) / sizeof(uint32_t);
}

vaddr_t region_of(const uint32_t* at) { return reinterpret_cast<vaddr_t>(at) & JUMP_REGION; }

// The build's list opens with the lowest and the highest address it holds; then come the calls, those that
// are one word (one stub, called or jumped to) together.
constexpr size_t LISTED_BOUNDS = 2;

// Every stub word has its slot unless `Bounded`.
template <bool Bounded>
void fix_calls(uint32_t* first, uint32_t* end, size_t stub_words)
{
    stub_routines routines;
    const std::span listed(__stub_calls, __stub_calls_end);
    // The listed calls, when the text is one region of jumps, all take its top bits. A word like the one
    // before it becomes what that one became, with no look at the stub.
    if (listed.size() > LISTED_BOUNDS && first <= listed[0] && listed[1] < end &&
        region_of(first) == region_of(end - 1)) {
        const uint32_t base = stub_base(first);
        uint32_t seen = 0, fixed = 0; // a word stored as it was read changes nothing
        for (uint32_t* at : listed.subspan(LISTED_BOUNDS)) {
            const uint32_t word = *at;
            if (word != seen) {
                seen = word;
                fixed = rewritten<Bounded>(word, base, stub_words, routines);
            }
            *at = fixed;
        }
    } else {
        for (uint32_t* at = first; at < end; at++)
            fix_call<Bounded>(at, stub_base(at), stub_words, routines);
    }
}

} // namespace

// The build lists the kernel's calls of stubs, so that the boot need not read the whole text for them; a
// range the list leaves out is scanned. The text holds no data, so every word that looks like a jump is one.
// The list lies behind the image; its memory is reused once this has run, unless the loader put the
// symbols behind it.
void mips_fixup_stubs(uint32_t* first, uint32_t* end)
{
    end = min<uint32_t*>(end, __stub_start);
    const size_t stub_words = __stub_end - __stub_start;
    if (stub_words <= stub_routines::SLOTS)
        fix_calls<false>(first, end, stub_words);
    else
        fix_calls<true>(first, end, stub_words);

    const size_t size = (end - first) * sizeof(*first);
    if (size > mips_cache_info.picache.size)
        mips_icache_sync_all();
    else
        mips_icache_sync_range(reinterpret_cast<vaddr_t>(first), size);
}
