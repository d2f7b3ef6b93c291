// Following branches, and the few later instructions that programs may use on any processor.
#include "arch/mips/copy.h"
#include "arch/mips/fpu.h"
#include "arch/mips/instruction.h"
#include "arch/mips/trap.h"

// Finds where control goes after an instruction and carries out some trapped user instructions in
// software. The branch decoder is shared: it gives the address reached after the delay slot, or
// nothing for a word it cannot judge. mips_emul_inst() settles the following pc first, then passes
// the trapped word to one handler in an emulation record. Handlers write registers and move the
// frame's pc through complete(), while faults are posted as signals. Load-linked and
// store-conditional also depend on one reservation shared by all threads, so a later load-linked
// by anyone displaces an earlier one.
std::optional<vaddr_t> mips_branch_destination(const trap_frame* frame, uint32_t word, vaddr_t pc,
                                               uint32_t fcsr)
{
    const instruction insn{word};
    auto value_of = [frame](unsigned number) {
        return number == REG_ZERO ? 0 : int32_t(frame->regs[number]);
    };
    // Not taken still means going past the delay slot: a branch at 0x400100 continues at 0x400108.
    auto branch_if = [&](bool taken) { return taken ? insn.branch_target(pc) : pc + 2 * INSTRUCTION_SIZE; };
    // Signed, because the comparisons with zero below are signed; a register jump casts it back.
    const int32_t rs = value_of(insn.rs());

    switch (insn.op()) {
    case OP_SPECIAL:
        if (insn.is_register_jump())
            return vaddr_t(rs);
        break;
    case OP_REGIMM:
        // The flag in rt chooses the sense. With rs at -3, BLTZ compares false with false and is
        // taken; BGEZ compares false with true and is not.
        if (insn.is_regimm_branch())
            return branch_if((rs >= 0) == bool(insn.rt() & REGIMM_GEZ));
        break;
    case OP_J:
    case OP_JAL:
        return insn.jump_target(pc);
    case OP_BEQ:
    case OP_BEQL:
        return branch_if(rs == value_of(insn.rt()));
    case OP_BNE:
    case OP_BNEL:
        return branch_if(rs != value_of(insn.rt()));
    case OP_BLEZ:
    case OP_BLEZL:
        return branch_if(rs <= 0);
    case OP_BGTZ:
    case OP_BGTZL:
        return branch_if(rs > 0);
    case OP_COP1:
        // Bit 0 of rt is the condition wanted, so BC1F is taken when the FCSR bit is clear and
        // BC1T when it is set.
        if (insn.rs() == COP_BC)
            return branch_if(bool(fcsr & FCSR_CONDITION) == bool(insn.rt() & 1));
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Returns the address after a branch, or the next instruction if the caller allows other words;
// otherwise such a word panics. User code is fetched through the user-access routine, kernel code
// read directly.
vaddr_t mips_emul_branch(const trap_frame* frame, vaddr_t pc, uint32_t fcsr, bool allow_nonbranch)
{
    const instruction insn{mips_user_address_p(pc) ? mips_ufetch32(pc) : *reinterpret_cast<uint32_t*>(pc)};
    if (auto destination = mips_branch_destination(frame, insn.word, pc, fcsr))
        return *destination;
    if (allow_nonbranch)
        return pc + INSTRUCTION_SIZE;
    const char* kind = insn.op() == OP_REGIMM ? "bad branch"
                       : insn.op() == OP_COP1 ? "bad COP1 branch"
                                              : "non-branch";
    panic("%s: %s instruction 0x%08x at pc 0x%x", __func__, kind, insn.word, pc);
}

uint32_t mips_user_fcsr(lwp* l)
{
    if (!fpu_used_p(l))
        return 0;
    // The live value may still be in the FPU, so it is saved to the pcb before being read.
    fpu_save(l);
    return lwp_getpcb(l)->fp.fcsr;
}

static void illegal_instruction(trap_frame* frame, uint32_t cause, int code, vaddr_t pc)
{
    frame->cause = cause;
    frame->badvaddr = pc;
    post_trap_signal(SIGILL, code, pc, cause);
}

std::optional<vaddr_t> mips_user_next_pc(trap_frame* frame, uint32_t cause)
{
    const vaddr_t pc = frame->pc;
    // For a trap in a delay slot, pc names the branch, so the branch must be followed. An empty
    // result means the signal is already posted and the caller must just stop.
    if (!(cause & CAUSE_BRANCH_DELAY))
        return pc + INSTRUCTION_SIZE;
    auto destination = mips_branch_destination(frame, mips_ufetch32(pc), pc, mips_user_fcsr(curlwp));
    if (!destination)
        illegal_instruction(frame, cause, ILL_ILLOPC, pc);
    return destination;
}

namespace {

// The one load-linked reservation. It is kept by value: a store of what the word already held is not seen.
struct {
    lwp* owner;
    vaddr_t address;
    uint32_t value;
} llstate;

// One trapped instruction. Each operation ends by completing it or by posting a signal.
struct emulation {
    trap_frame* frame;
    uint32_t cause;
    instruction insn;
    vaddr_t next_pc;

    uint32_t get(unsigned number) const { return number == REG_ZERO ? 0 : frame->regs[number]; }

    void complete(unsigned target, uint32_t value) const
    {
        // Register zero as target discards the value but still advances the pc.
        if (target != REG_ZERO)
            frame->regs[target] = value;
        frame->pc = next_pc;
    }

    void illegal(int code = ILL_ILLOPC) const { illegal_instruction(frame, cause, code, frame->pc); }

    void address_fault(exception_code code, vaddr_t address) const
    {
        frame->cause = cause_with_code(cause, code);
        frame->badvaddr = address;
        post_trap_signal(SIGSEGV, SEGV_MAPERR, address, frame->cause);
    }

    bool check_address(vaddr_t address, size_t size) const
    {
        const bool usable = mips_user_address_p(address) && address % size == 0;
        if (!usable)
            address_fault(T_ADDR_ERR_LD, address);
        return usable;
    }

    template <typename T>
    bool load(vaddr_t address, T* value) const
    {
        if (!check_address(address, sizeof(T)))
            return false;
        const int error = ufetch(user_ptr<const void>(address), value);
        if (error)
            address_fault(T_TLB_LD_MISS, address);
        return !error;
    }

    vaddr_t operand_address() const { return get(insn.rs()) + insn.immediate(); }
};

void load_linked(const emulation& e)
{
    const vaddr_t address = e.operand_address();
    if (uint32_t value; e.load(address, &value)) {
        // Set only after the load succeeds, so a faulting one leaves the earlier reservation
        // standing.
        llstate = {curlwp, address, value};
        e.complete(e.insn.rt(), value);
    }
}

// Comparing and storing must be one step, because the store may fault and sleep.
void store_conditional(const emulation& e)
{
    const vaddr_t address = e.operand_address();
    if (!e.check_address(address, sizeof(uint32_t)))
        return;
    if (llstate.owner != curlwp || llstate.address != address)
        return e.complete(e.insn.rt(), false);

    // Given up before the access, which may sleep while another thread makes its own reservation.
    // The expected value is copied out for the same reason.
    llstate.owner = nullptr;
    const uint32_t expected = llstate.value;
    uint32_t found;
    // Zero means no fault, and `found` is what the word held: if 5 was reserved and 7 is found, rt
    // gets 0. After a fault the word is loaded again; if that works, the store was at fault,
    // otherwise load() has posted the signal.
    if (ucas_32(user_ptr<void>(address), expected, e.get(e.insn.rt()), &found) == 0)
        e.complete(e.insn.rt(), found == expected);
    else if (e.load(address, &found))
        e.address_fault(T_TLB_ST_MISS, address);
}

// T also sets the extension: halfword 0xfffe as int16_t becomes 0xfffffffe, while byte 0xfe as
// uint8_t stays 0xfe.
template <typename T>
void load_indexed(const emulation& e)
{
    if (T value; e.load(e.get(e.insn.rs()) + e.get(e.insn.rt()), &value))
        e.complete(e.insn.rd(), value);
}

// An unknown function is skipped as well as signalled.
void mips_emul_special(const emulation& e)
{
    // Kept because complete() moves the frame's pc, and the signal must name the instruction
    // itself.
    const vaddr_t pc = e.frame->pc;
    e.complete(REG_ZERO, 0);
    if (e.insn.function() != SPECIAL_SYNC)
        illegal_instruction(e.frame, e.cause, ILL_ILLOPC, pc);
}

void mips_emul_special3(const emulation& e)
{
    enum { LX_WORD = 0, LX_HALF = 4, LX_UNSIGNED_BYTE = 6 };

    if (e.insn.function() == SPECIAL3_RDHWR && e.insn.rd() == HWR_THREAD_POINTER)
        return e.complete(e.insn.rt(), reinterpret_cast<vaddr_t>(curlwp->private_data));
    if (e.insn.function() != SPECIAL3_LX)
        return e.illegal();
    switch (e.insn.shift()) {
    case LX_WORD:
        return load_indexed<uint32_t>(e);
    case LX_HALF:
        return load_indexed<int16_t>(e);
    case LX_UNSIGNED_BYTE:
        return load_indexed<uint8_t>(e);
    default:
        return e.illegal();
    }
}

} // namespace

void mips_emul_inst(uint32_t, uint32_t cause, vaddr_t pc, trap_frame* frame)
{
    // Done before a handler can write a register: a load in the delay slot may overwrite the one
    // its branch tested.
    const auto next_pc = mips_user_next_pc(frame, cause);
    if (!next_pc)
        return;
    const emulation e = {frame, cause, {mips_ufetch32(faulting_pc(pc, cause))}, *next_pc};
    switch (e.insn.op()) {
    case OP_SPECIAL:
        return mips_emul_special(e);
    case OP_SPECIAL3:
        return mips_emul_special3(e);
    case OP_LL:
        return load_linked(e);
    case OP_SC:
        return store_conditional(e);
    case OP_COP1:
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1:
        return e.illegal(ILL_COPROC);
    default:
        return e.illegal();
    }
}
