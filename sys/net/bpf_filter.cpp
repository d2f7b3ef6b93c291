// The filter engine: runs and checks classic filter programs.
//
// Packets are read byte by byte and assembled in network order, so that nothing depends on their alignment,
// and every load is checked against what the packet holds: one that does not fit rejects the packet.
#include "kern/alloc/kmem.h"
#include "net/bpf_engine.h"
#include "net/bpf_private.h"

// Interprets classic filter programs over two registers, a and x, and a small scratch memory, and
// checks beforehand that a program stays within its own bounds. The context says which coprocessor
// functions and how many scratch words exist; checker and interpreter both consult it, so a
// program has to be checked with the context it will run under. Packet loads go through load and
// read_packet, which choose between flat buffer and mbuf chain. A load that fails ends the run
// with 0, which rejects the packet.
struct bpf_ctx {
    const bpf_copfunc_t* copfuncs;
    size_t nfuncs;
    size_t extwords;    // 0: the program has BPF_MEMWORDS words of its own
    uint32_t preinited; // external words the caller fills in before each run
};

// Having no functions makes coprocessor instructions fail validation, and having no external words
// makes the interpreter use its own scratch.
static constinit const bpf_ctx default_ctx = {nullptr, 0, 0, 0};

bpf_ctx* bpf_create() { return kmem_new<bpf_ctx>(); }

void bpf_destroy(bpf_ctx* ctx) { kmem_delete(ctx); }

int bpf_set_cop(bpf_ctx* ctx, const bpf_copfunc_t* functions, size_t count)
{
    // Only the pointer is kept, so the caller's table has to stay valid for as long as the context
    // may run programs.
    ctx->copfuncs = functions;
    ctx->nfuncs = count;
    return 0;
}

int bpf_set_extmem(bpf_ctx* ctx, size_t words, uint32_t preset_mask)
{
    // Refuses preset bits for words that do not exist: 4 words with mask 0x13 leave 0x13 >> 4 = 1,
    // hence EINVAL. The shift is skipped from 32 words on, where each mask bit has its word and
    // the shift itself would be undefined.
    if (words > BPF_MAX_MEMWORDS || (words < 32 && (preset_mask >> words) != 0))
        return EINVAL;
    ctx->extwords = words;
    ctx->preinited = preset_mask;
    return 0;
}

// Copies `size` bytes at `offset` of the packet, or fails when they are not all there.
static bool read_packet(const bpf_args* args, uint32_t offset, unsigned size, uint8_t* out)
{
    if (args->buflen != 0) {
        // Compares size with what is left after offset instead of adding the two, because the sum
        // could wrap: offset 0xfffffffe plus 4 is 2 in 32 bits and would look like a valid
        // position.
        if (offset > args->buflen || size > args->buflen - offset)
            return false;
        for (unsigned i = 0; i < size; i++)
            out[i] = args->pkt[offset + i];
        return true;
    }
    // A chain holds wirelen bytes.
    if (offset > args->wirelen || size > args->wirelen - offset)
        return false;
    // The chain walk can still fail, since wirelen is the caller's figure and the mbufs may hold
    // less.
    return bpf_read_chain(args->pkt, offset, size, out);
}

static bool load(const bpf_args* args, uint32_t offset, uint16_t size, uint32_t* value)
{
    uint8_t bytes[4];
    const unsigned count = size == BPF_W ? 4 : size == BPF_H ? 2 : 1;
    if (!read_packet(args, offset, count, bytes))
        return false;
    // The first byte ends up most significant: 0x08, 0x00 gives 0x0800 on a machine of either byte
    // order.
    uint32_t result = 0;
    for (unsigned i = 0; i < count; i++)
        result = result << 8 | bytes[i];
    *value = result;
    return true;
}

static uint32_t alu(uint16_t op, uint32_t a, uint32_t b, bool* failed)
{
    constexpr uint32_t WORD_BITS = 32;
    switch (op) {
    case BPF_ADD:
        return a + b;
    case BPF_SUB:
        return a - b;
    case BPF_MUL:
        return a * b;
    case BPF_DIV:
    case BPF_MOD:
        if (b == 0) {
            *failed = true;
            return 0;
        }
        return op == BPF_DIV ? a / b : a % b;
    case BPF_AND:
        return a & b;
    case BPF_OR:
        return a | b;
    case BPF_XOR:
        return a ^ b;
    case BPF_LSH:
        // The count may come from x at run time, and C++ leaves shifting a 32-bit value by 32 or
        // more undefined, so such shifts are defined here to give 0.
        return b < WORD_BITS ? a << b : 0;
    case BPF_RSH:
        return b < WORD_BITS ? a >> b : 0;
    case BPF_NEG:
        return -a;
    default:
        *failed = true;
        return 0;
    }
}

static bool jump_taken(uint16_t op, uint32_t a, uint32_t b)
{
    // Comparisons are unsigned: 0xffffffff is greater than 1.
    switch (op) {
    case BPF_JGT:
        return a > b;
    case BPF_JGE:
        return a >= b;
    case BPF_JEQ:
        return a == b;
    case BPF_JSET:
        return (a & b) != 0;
    default:
        return false;
    }
}

// Runs a program that bpf_validate_ext has accepted for the same context. Anything it could not have
// accepted still ends the run with 0 rather than going astray.
uint32_t bpf_filter_ext(const bpf_ctx* ctx, const bpf_insn* program, bpf_args* args)
{
    // Zeroed, so a program that loads a scratch word before storing to it reads 0 and not stale
    // kernel stack.
    uint32_t own[BPF_MEMWORDS] = {};
    uint32_t* mem = ctx->extwords ? args->mem : own;
    const size_t memwords = ctx->extwords ? ctx->extwords : BPF_MEMWORDS;
    if (mem == nullptr)
        return 0;
    uint32_t a = 0, x = 0;
    // The loop has no end test. It stops because validation allows only forward jumps inside the
    // program and demands a return as the last instruction.
    for (const bpf_insn* pc = program;; pc++) {
        const uint16_t code = pc->code;
        const uint32_t k = pc->k;
        switch (BPF_CLASS(code)) {
        case BPF_RET:
            return BPF_RVAL(code) == BPF_A ? a : k;
        case BPF_LD:
            switch (BPF_MODE(code)) {
            case BPF_ABS:
                if (!load(args, k, BPF_SIZE(code), &a))
                    return 0;
                break;
            case BPF_IND:
                // The sum is tested for overflow before it is formed: x = 20 with k = 0xfffffff0
                // would wrap to offset 4 and read the wrong bytes instead of rejecting.
                if (k > UINT32_MAX - x || !load(args, x + k, BPF_SIZE(code), &a))
                    return 0;
                break;
            case BPF_LEN:
                // This is the length on the wire, which may exceed the bytes captured in the
                // buffer, so a program cannot take it as the limit for its loads.
                a = uint32_t(args->wirelen);
                break;
            case BPF_IMM:
                a = k;
                break;
            case BPF_MEM:
                if (k >= memwords)
                    return 0;
                a = mem[k];
                break;
            default:
                return 0;
            }
            break;
        case BPF_LDX:
            switch (BPF_MODE(code)) {
            case BPF_IMM:
                x = k;
                break;
            case BPF_MEM:
                if (k >= memwords)
                    return 0;
                x = mem[k];
                break;
            case BPF_LEN:
                x = uint32_t(args->wirelen);
                break;
            case BPF_MSH: {
                uint32_t byte;
                if (!load(args, k, BPF_B, &byte))
                    return 0;
                // Turns the low four bits of an IPv4 header's first byte into a length in bytes:
                // 0x45 gives 5 << 2 = 20. A following indexed load can then reach past a header of
                // variable size.
                x = (byte & 0xf) << 2;
                break;
            }
            default:
                return 0;
            }
            break;
        case BPF_ST:
        case BPF_STX:
            if (k >= memwords)
                return 0;
            mem[k] = BPF_CLASS(code) == BPF_ST ? a : x;
            break;
        case BPF_ALU: {
            bool failed = false;
            a = alu(BPF_OP(code), a, BPF_SRC(code) == BPF_X ? x : k, &failed);
            if (failed)
                return 0;
            break;
        }
        // Offsets count from the instruction after the jump, because the loop's own pc++ still
        // runs: a jump at index 5 with offset 2 continues at 8.
        case BPF_JMP:
            if (BPF_OP(code) == BPF_JA)
                pc += k;
            else
                pc += jump_taken(BPF_OP(code), a, BPF_SRC(code) == BPF_X ? x : k) ? pc->jt : pc->jf;
            break;
        case BPF_MISC:
            switch (BPF_MISCOP(code)) {
            case BPF_TAX:
                x = a;
                break;
            case BPF_TXA:
                a = x;
                break;
            case BPF_COP:
            case BPF_COPX: {
                const uint32_t index = BPF_MISCOP(code) == BPF_COP ? k : x;
                // An index taken from x is unknown to the checker, so this test is what keeps
                // BPF_COPX inside the table.
                if (index >= ctx->nfuncs)
                    return 0;
                // The function shares scratch words with the program only when they are external;
                // args->mem is not pointed at the interpreter's own array. Since mem was read at
                // the start, replacing args->mem here does not affect the current run.
                a = ctx->copfuncs[index](ctx, args, a);
                break;
            }
            default:
                return 0;
            }
            break;
        }
    }
}

unsigned bpf_filter(const bpf_insn* program, const uint8_t* packet, unsigned wirelen, unsigned buflen)
{
    if (program == nullptr)
        return UINT32_MAX; // no filter keeps everything
    bpf_args args = {packet, wirelen, buflen, nullptr, nullptr};
    return bpf_filter_ext(&default_ctx, program, &args);
}

// Whether an instruction's code is one the engine knows.
static bool valid_code(const bpf_ctx* ctx, const bpf_insn& insn, size_t memwords)
{
    const uint16_t code = insn.code;
    const uint32_t k = insn.k;
    // Loads, returns and register moves are matched on the whole code, so unknown modes, sizes or
    // stray bits are refused instead of being ignored by the interpreter's masks.
    switch (BPF_CLASS(code)) {
    case BPF_LD:
        switch (code) {
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
        case BPF_LD | BPF_W | BPF_LEN:
        case BPF_LD | BPF_IMM:
            return true;
        case BPF_LD | BPF_MEM:
            return k < memwords;
        default:
            return false;
        }
    case BPF_LDX:
        switch (code) {
        case BPF_LDX | BPF_W | BPF_IMM:
        case BPF_LDX | BPF_W | BPF_LEN:
        case BPF_LDX | BPF_B | BPF_MSH:
            return true;
        case BPF_LDX | BPF_W | BPF_MEM:
            return k < memwords;
        default:
            return false;
        }
    case BPF_ST:
    case BPF_STX:
        return (code == BPF_ST || code == BPF_STX) && k < memwords;
    case BPF_ALU:
        switch (BPF_OP(code)) {
        case BPF_ADD:
        case BPF_SUB:
        case BPF_MUL:
        case BPF_AND:
        case BPF_OR:
        case BPF_XOR:
        case BPF_LSH:
        case BPF_RSH:
            // Removing the operation and source bits must leave the bare class. With BPF_ADD and
            // BPF_X, 0x0c leaves 0x04 and passes, while 0x10c leaves 0x104 and fails.
            return (code & ~(BPF_OP(code) | BPF_SRC(code))) == BPF_ALU;
        case BPF_DIV:
        case BPF_MOD:
            // Division by a variable 0 is caught at run time; by a constant 0, here.
            return (code & ~(BPF_OP(code) | BPF_SRC(code))) == BPF_ALU && (BPF_SRC(code) == BPF_X || k != 0);
        case BPF_NEG:
            return code == (BPF_ALU | BPF_NEG);
        default:
            return false;
        }
    case BPF_JMP:
        switch (BPF_OP(code)) {
        case BPF_JA:
            return code == (BPF_JMP | BPF_JA);
        case BPF_JEQ:
        case BPF_JGT:
        case BPF_JGE:
        case BPF_JSET:
            return (code & ~(BPF_OP(code) | BPF_SRC(code))) == BPF_JMP;
        default:
            return false;
        }
    case BPF_RET:
        return code == (BPF_RET | BPF_K) || code == (BPF_RET | BPF_A);
    case BPF_MISC:
        switch (code) {
        case BPF_MISC | BPF_TAX:
        case BPF_MISC | BPF_TXA:
            return true;
        case BPF_MISC | BPF_COP:
            return k < ctx->nfuncs;
        // The index is not known until x is, so all that can be asked here is that at least one
        // function exists.
        case BPF_MISC | BPF_COPX:
            return ctx->nfuncs > 0;
        default:
            return false;
        }
    default:
        return false;
    }
}

// Every jump must land inside the program, forwards, and the last instruction must return.
bool bpf_validate_ext(const bpf_ctx* ctx, const bpf_insn* program, int count)
{
    if (program == nullptr || count < 1 || uint32_t(count) > BPF_MAXINSNS)
        return false;
    const size_t memwords = ctx->extwords ? ctx->extwords : BPF_MEMWORDS;
    const uint32_t length = uint32_t(count);
    for (uint32_t pc = 0; pc < length; pc++) {
        const bpf_insn& insn = program[pc];
        if (!valid_code(ctx, insn, memwords))
            return false;
        if (BPF_CLASS(insn.code) != BPF_JMP)
            continue;
        // With 4 instructions and a jump at index 1, room is 2, so offsets 0 and 1 are allowed and
        // reach indexes 2 and 3. Comparing offsets with room avoids an addition that a large k
        // could wrap. A jump in last place has room 0 and is refused.
        const uint32_t after = pc + 1, room = length - after; // instructions after this one
        if (BPF_OP(insn.code) == BPF_JA) {
            if (insn.k >= room)
                return false;
        } else if (insn.jt >= room || insn.jf >= room) {
            return false;
        }
    }
    // Together with the jump limits this means execution cannot run off the end, and takes at most
    // count instructions.
    return BPF_CLASS(program[length - 1].code) == BPF_RET;
}

bool bpf_validate(const bpf_insn* program, int count)
{
    // Uses the same context as bpf_filter, so what is accepted here fits what runs there.
    return bpf_validate_ext(&default_ctx, program, count);
}

// There is no compiler to native code here: callers run the interpreter.
bpfjit_func_t bpf_jit_generate(bpf_ctx*, void*, size_t) { return nullptr; }

void bpf_jit_freecode(bpfjit_func_t) {}
