// The filter engine on the host, under the address sanitizer: loads near and past the end of a packet must
// reject it without touching a byte beyond it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/bpf_engine.h"
#include "net/bpf_private.h"

namespace {

// A chain as the engine sees one: here, a list of separately allocated pieces.
struct piece {
    // The bytes are borrowed: whoever builds the chain must keep them alive while a filter runs
    // over it.
    const uint8_t* bytes;
    uint32_t length;
    const piece* next;
};

} // namespace

// The engine calls this to load from a chained packet. It finds the piece for every byte anew, so
// a load may straddle pieces: 4 bytes at offset 4 over pieces of 5, 1 and 17 bytes take index 4 of
// the first, index 0 of the second, and indexes 0 and 1 of the third.
bool bpf_read_chain(const void* chain, uint32_t offset, unsigned size, uint8_t* out)
{
    const auto* p = static_cast<const piece*>(chain);
    // Total length of the pieces before p, so offset + i - skipped is an index into p itself.
    uint32_t skipped = 0;
    for (unsigned i = 0; i < size; i++) {
        // A loop rather than a single step, since the offset may lie several pieces on and a piece
        // may be empty.
        while (p && offset + i - skipped >= p->length) {
            skipped += p->length;
            p = p->next;
        }
        // The chain ended early. Bytes already copied to out stay there, so out is meaningful only
        // when the result is true.
        if (p == nullptr)
            return false;
        out[i] = p->bytes[offset + i - skipped];
    }
    return true;
}

namespace {

// A packet in a block of exactly its size, so that reading one byte past it is caught.
struct exact_packet {
    explicit exact_packet(size_t size) : bytes(new uint8_t[size]), size(size)
    {
        // The bytes run 1, 8, 15, 22 and so on, each 7 above the last modulo 256, so a load from a
        // neighbouring offset gives a different value.
        for (size_t i = 0; i < size; i++)
            bytes[i] = uint8_t(i * 7 + 1);
    }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// Validates the program, then filters with the wire length and the captured length both set to the
// packet's size.
unsigned run(const std::vector<bpf_insn>& program, const exact_packet& packet)
{
    EXPECT_TRUE(bpf_validate(program.data(), int(program.size())));
    return bpf_filter(program.data(), packet.bytes.get(), unsigned(packet.size), unsigned(packet.size));
}

// Any nonzero value would do, as a rejected load ends the program with 0.
constexpr uint32_t KEEP = 0x1234;

// Sets the index register first, so an indirect load reads at x + k, while an absolute one ignores
// x. The loaded value is dropped: the result tells only whether the load was within the packet.
std::vector<bpf_insn> load_then_keep(uint16_t code, uint32_t k, uint32_t x = 0)
{
    return {BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, x), BPF_STMT(code, k), BPF_STMT(BPF_RET | BPF_K, KEEP)};
}

TEST(BpfFilter, LoadsAtTheEndPassAndPastItReject)
{
    for (size_t size : {1, 2, 3, 4, 5, 14, 60}) {
        const exact_packet packet(size);
        for (uint16_t width : {BPF_B, BPF_H, BPF_W}) {
            const uint32_t bytes = width == BPF_W ? 4 : width == BPF_H ? 2 : 1;
            for (uint32_t offset = 0; offset < size + 6; offset++) {
                SCOPED_TRACE(testing::Message() << "size " << size << " width " << bytes << " at " << offset);
                // With 5 bytes, a half word at 3 ends exactly at 5 and passes; at 4 it would end
                // at 6 and must give 0.
                const unsigned expected = offset + bytes <= size ? KEEP : 0;
                EXPECT_EQ(run(load_then_keep(BPF_LD | width | BPF_ABS, offset), packet), expected);
                // The same offset split between k and the index register; the subtraction keeps
                // odd offsets whole, as 5 becomes 2 + 3.
                EXPECT_EQ(
                    run(load_then_keep(BPF_LD | width | BPF_IND, offset / 2, offset - offset / 2), packet),
                    expected);
            }
        }
        // This load reads a single byte whatever it computes from it, so size is the first bad
        // offset and size - 1 the last good one.
        EXPECT_EQ(run(load_then_keep(BPF_LDX | BPF_B | BPF_MSH, uint32_t(size)), packet), 0u);
        EXPECT_EQ(run(load_then_keep(BPF_LDX | BPF_B | BPF_MSH, uint32_t(size - 1)), packet), KEEP);
    }
}

TEST(BpfFilter, OffsetsThatWrapReject)
{
    const exact_packet packet(64);
    EXPECT_EQ(run(load_then_keep(BPF_LD | BPF_B | BPF_ABS, 0xffffffff), packet), 0u);
    // In 32 bits 0xfffffffe + 4 wraps to 2, so a bounds check that adds before comparing would let
    // this through.
    EXPECT_EQ(run(load_then_keep(BPF_LD | BPF_W | BPF_ABS, 0xfffffffe), packet), 0u);
    // Here the sum of index and constant itself wraps to 0, an offset inside the packet, and must
    // be refused all the same.
    EXPECT_EQ(run(load_then_keep(BPF_LD | BPF_H | BPF_IND, 2, 0xfffffffe), packet), 0u);
    EXPECT_EQ(run(load_then_keep(BPF_LD | BPF_W | BPF_IND, 0xffffffff, 0xffffffff), packet), 0u);
}

// A captured packet shorter than the wire's: loads look at what was captured.
TEST(BpfFilter, TruncatedCapturesRejectLoadsPastWhatWasKept)
{
    const exact_packet packet(20);
    const auto program = load_then_keep(BPF_LD | BPF_H | BPF_ABS, 19);
    // Bytes 19 and 20 are wanted and only 0 to 19 were captured; the wire length of 1500 must not
    // widen the limit.
    EXPECT_EQ(bpf_filter(program.data(), packet.bytes.get(), 1500, 20), 0u);
    const std::vector<bpf_insn> length = {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
                                          BPF_STMT(BPF_RET | BPF_A, 0)};
    // The length instruction, by contrast, reports the 1500 bytes of the wire, not the 20 kept.
    EXPECT_EQ(bpf_filter(length.data(), packet.bytes.get(), 1500, 20), 1500u);
}

TEST(BpfFilter, ArithmeticAndJumps)
{
    // The expected values below rest on this packet's pattern: bytes 0 to 3 are 0x01, 0x08, 0x0f
    // and 0x16, and the low nibble of byte 1 gives a header length of 8 * 4 = 32.
    const exact_packet packet(16);
    // Jump distances count from the following instruction. In the last case byte 1 has bit 0x08
    // set, so the test skips one return, the unconditional jump skips another, and the result is
    // 3. A zero divisor in the index register is known only at run time, so that program passes
    // validation and then ends with 0.
    const struct {
        const char* what;
        std::vector<bpf_insn> program;
        unsigned expected;
    } cases[] = {
        {"big-endian word",
         {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
         0x01080f16},
        {"header length from a nibble",
         {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 1), BPF_STMT(BPF_MISC | BPF_TXA, 0),
          BPF_STMT(BPF_RET | BPF_A, 0)},
         (0x08 & 0xf) << 2},
        {"division by an index of 0",
         {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0),
          BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_K, 1)},
         0},
        {"remainder and shifts",
         {BPF_STMT(BPF_LD | BPF_IMM, 100), BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, 7),
          BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 4), BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 1),
          BPF_STMT(BPF_RET | BPF_A, 0)},
         (100 % 7) << 4 >> 1},
        {"negation and exclusive or",
         {BPF_STMT(BPF_LD | BPF_IMM, 5), BPF_STMT(BPF_ALU | BPF_NEG, 0),
          BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, 0xff), BPF_STMT(BPF_RET | BPF_A, 0)},
         uint32_t(-5) ^ 0xff},
        {"memory words",
         {BPF_STMT(BPF_LD | BPF_IMM, 77), BPF_STMT(BPF_ST, 15), BPF_STMT(BPF_LD | BPF_IMM, 0),
          BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 15), BPF_STMT(BPF_MISC | BPF_TXA, 0),
          BPF_STMT(BPF_RET | BPF_A, 0)},
         77},
        {"unsigned comparison takes the false branch",
         {BPF_STMT(BPF_LD | BPF_IMM, 0x80000000), BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0xffffffff, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, 1), BPF_STMT(BPF_RET | BPF_K, 2)},
         2},
        {"bit test and unconditional jump",
         {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x08, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, 1), BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 2),
          BPF_STMT(BPF_RET | BPF_K, 3)},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.program, packet), c.expected);
    }
}

TEST(BpfValidate, RefusesWhatCouldGoAstray)
{
    // Each program breaks one rule. The wrapping jump would land on 0 + 1 + 0xffffffff = 0,
    // itself, and never end; the branch has a false side that leads to instruction 2 of a program
    // of two. Memory words are numbered 0 to 15, so 16 is the first refused.
    const struct {
        const char* what;
        std::vector<bpf_insn> program;
    } refused[] = {
        {"empty", {}},
        {"jump to just past the end", {BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
        {"jump that wraps", {BPF_JUMP(BPF_JMP | BPF_JA, 0xffffffff, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
        {"branch past the end", {BPF_JUMP(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 1), BPF_STMT(BPF_RET | BPF_K, 0)}},
        {"division by a constant 0", {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
        {"memory index 16", {BPF_STMT(BPF_STX, 16), BPF_STMT(BPF_RET | BPF_A, 0)}},
        {"missing return", {BPF_STMT(BPF_LD | BPF_IMM, 0)}},
        {"return of the index", {BPF_STMT(BPF_RET | BPF_X, 0)}},
        {"negation from the index", {BPF_STMT(BPF_ALU | BPF_NEG | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
        {"word-sized nibble load", {BPF_STMT(BPF_LDX | BPF_W | BPF_MSH, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(bpf_validate(c.program.data(), int(c.program.size())));
    }
    // Every instruction is a valid return, so length alone decides: BPF_MAXINSNS is allowed and
    // one more is not.
    std::vector<bpf_insn> longest(BPF_MAXINSNS, BPF_STMT(BPF_RET | BPF_K, 0));
    EXPECT_TRUE(bpf_validate(longest.data(), int(longest.size())));
    longest.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    EXPECT_FALSE(bpf_validate(longest.data(), int(longest.size())));
}

// Loads across the pieces of a chain read what a flat copy holds; past its end they reject.
TEST(BpfFilter, ChainsReadLikeFlatPackets)
{
    const exact_packet flat(23);
    // The pieces add up to the flat packet's 23 bytes; the one-byte piece makes a word load at
    // offsets 3 and 4 touch all three.
    const exact_packet first(5), second(1), third(17);
    memcpy(first.bytes.get(), flat.bytes.get(), 5);
    memcpy(second.bytes.get(), flat.bytes.get() + 5, 1);
    memcpy(third.bytes.get(), flat.bytes.get() + 6, 17);
    // Declared from last to first because each piece needs the address of the one after it.
    const piece c = {third.bytes.get(), 17, nullptr}, b = {second.bytes.get(), 1, &c},
                a = {first.bytes.get(), 5, &b};
    for (uint32_t offset = 0; offset < 26; offset++)
        for (uint16_t width : {BPF_B, BPF_H, BPF_W}) {
            SCOPED_TRACE(testing::Message() << "at " << offset);
            // Returning the loaded value compares contents as well as bounds. None of the 23 bytes
            // is 0, the last being 155, so a 0 can only mean a rejected load.
            const std::vector<bpf_insn> program = {BPF_STMT(BPF_LD | width | BPF_ABS, offset),
                                                   BPF_STMT(BPF_RET | BPF_A, 0)};
            const unsigned from_flat = bpf_filter(program.data(), flat.bytes.get(), 23, 23);
            // A captured length of 0 tells the engine that the pointer is a chain, to be read
            // through bpf_read_chain, rather than flat bytes.
            const unsigned from_chain =
                bpf_filter(program.data(), reinterpret_cast<const uint8_t*>(&a), 23, 0);
            EXPECT_EQ(from_chain, from_flat);
        }
}

// A context lends programs its coprocessor functions and memory words.
uint32_t add_one(const bpf_ctx*, bpf_args*, uint32_t a) { return a + 1; }
// Ignores the accumulator and returns the number that the caller's args point to, which shows that
// args reach the function.
uint32_t read_argument(const bpf_ctx*, bpf_args* args, uint32_t)
{
    return *static_cast<uint32_t*>(args->arg);
}

TEST(BpfContext, CoprocessorCallsAndExternalMemory)
{
    bpf_ctx* ctx = bpf_create();
    // Programs name these by position: 0 is add_one and 1 is read_argument.
    static constexpr bpf_copfunc_t functions[] = {add_one, read_argument};
    ASSERT_EQ(bpf_set_cop(ctx, functions, 2), 0);
    EXPECT_EQ(bpf_set_extmem(ctx, BPF_MAX_MEMWORDS + 1, 0), EINVAL);
    // 0x10 is bit 4, standing for word 4, while four words end at word 3.
    EXPECT_EQ(bpf_set_extmem(ctx, 4, 0x10), EINVAL); // a preset word beyond the four
    // Bit 0 marks word 0 as filled in by the caller, so the program may load it before storing to
    // it.
    ASSERT_EQ(bpf_set_extmem(ctx, 20, 0x1), 0);

    // Word 0 holds 41, add_one makes it 42 and word 19 keeps it. Index 1 then calls read_argument
    // for 1000, and adding word 19 back gives 1042.
    const std::vector<bpf_insn> program = {
        BPF_STMT(BPF_LD | BPF_MEM, 0),   // preset by the caller
        BPF_STMT(BPF_MISC | BPF_COP, 0), // + 1
        BPF_STMT(BPF_ST, 19),            // beyond the device's sixteen
        BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 1),
        BPF_STMT(BPF_MISC | BPF_COPX, 0), // the argument
        BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 19),
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    EXPECT_TRUE(bpf_validate_ext(ctx, program.data(), int(program.size())));
    // Without the context there are no functions to call and no word 19, so the same program is
    // refused.
    EXPECT_FALSE(bpf_validate(program.data(), int(program.size())));
    // The table has entries 0 and 1; a constant index of 2 can be refused before the program runs.
    const std::vector<bpf_insn> unknown = {BPF_STMT(BPF_MISC | BPF_COP, 2), BPF_STMT(BPF_RET | BPF_A, 0)};
    EXPECT_FALSE(bpf_validate_ext(ctx, unknown.data(), int(unknown.size())));

    uint32_t memory[BPF_MAX_MEMWORDS] = {41};
    uint32_t argument = 1000;
    const exact_packet packet(1);
    bpf_args args = {packet.bytes.get(), 1, 1, memory, &argument};
    EXPECT_EQ(bpf_filter_ext(ctx, program.data(), &args), 1000u + 42u);
    // The program's store is visible in the caller's own array after the run.
    EXPECT_EQ(memory[19], 42u);

    // An index past the table, given at run time, ends the run with 0.
    const std::vector<bpf_insn> by_index = {BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 5),
                                            BPF_STMT(BPF_MISC | BPF_COPX, 0), BPF_STMT(BPF_RET | BPF_K, 9)};
    ASSERT_TRUE(bpf_validate_ext(ctx, by_index.data(), int(by_index.size())));
    EXPECT_EQ(bpf_filter_ext(ctx, by_index.data(), &args), 0u);
    EXPECT_EQ(bpf_jit_generate(ctx, nullptr, 0), nullptr);
    bpf_destroy(ctx);
}

} // namespace
