// The processor's side of the kernel debugger: entry, registers, memory and the "machine" commands.
#include "arch/mips/cache.h"
#include "arch/mips/copy.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap.h"
#include "arch/mips/tlb.h"
#include "arch/mips/trap.h"
#include "kern/debugger/private.h"
#include "kern/sched/cpu.h"
#include "kern/tty/cons.h"
#include "lib/string.h"

// Takes a trap into the debugger and gives it this processor's registers, memory, instruction
// kinds and hardware tables. kdb_trap() publishes the trapped frame in ddb_regs for as long as
// db_trap() runs. The register table, the branch and stack forecasts and the cpuinfo command read
// through that one pointer, so they have a meaning only within that span. Memory access chooses
// between plain moves and fault-catching copies by address and by whether a command is running.
// The instruction tests take raw words and keep no state, and stepping code combines them to find
// delay slots and next addresses.
trap_frame* ddb_regs;

// The types that a trap handler may pass besides the exception codes: a request from the console, and a
// code with the mark of a trap taken in user mode.
static constexpr int T_KDBINT = -1;
static constexpr int T_USER = 0x20;

// Each register's place is its offset in the frame.
#define REG(name, index)                                                                                     \
    {                                                                                                        \
        name, nullptr, db_mips_variable_func, (index) * sizeof(uint32_t)                                     \
    }
#define FRAME_WORD(name, field)                                                                              \
    {                                                                                                        \
        name, nullptr, db_mips_variable_func, offsetof(trap_frame, field)                                    \
    }

// REG() measures from the start of the frame, so the general registers must stay the first member
// of trap_frame: sp, number 29, lies at byte 116. The other six words use offsetof and may move
// freely. Register zero has no entry.
constinit const db_var_entry db_regs[DB_REGISTER_COUNT] = {
    // clang-format off
    REG("at", REG_AT), REG("v0", REG_V0), REG("v1", REG_V1), REG("a0", REG_A0), REG("a1", REG_A1),
    REG("a2", REG_A2), REG("a3", REG_A3), REG("t0", REG_T0), REG("t1", REG_T1), REG("t2", REG_T2),
    REG("t3", REG_T3), REG("t4", REG_T4), REG("t5", REG_T5), REG("t6", REG_T6), REG("t7", REG_T7),
    REG("s0", REG_S0), REG("s1", REG_S1), REG("s2", REG_S2), REG("s3", REG_S3), REG("s4", REG_S4),
    REG("s5", REG_S5), REG("s6", REG_S6), REG("s7", REG_S7), REG("t8", REG_T8), REG("t9", REG_T9),
    REG("k0", REG_K0), REG("k1", REG_K1), REG("gp", REG_GP), REG("sp", REG_SP), REG("fp", REG_S8),
    REG("ra", REG_RA), FRAME_WORD("sr", status), FRAME_WORD("mdlo", lo), FRAME_WORD("mdhi", hi),
    FRAME_WORD("bad", badvaddr), FRAME_WORD("cs", cause), FRAME_WORD("pc", pc),
    // clang-format on
};
// One past the last entry, so the two pointers bound the table as a half-open range.
constinit const db_var_entry* const db_eregs = db_regs + DB_REGISTER_COUNT;

// Reads or writes the trapped frame itself, so a changed sp or pc is what later forecasts and
// traces start from. Any operation but DB_VAR_GET stores.
int db_mips_variable_func(const db_var_entry* variable, db_expr_t* value, db_var_op op)
{
    auto* word = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(ddb_regs) + variable->offset);
    if (op == DB_VAR_GET)
        *value = *word;
    else
        *word = *value;
    return 0;
}

// Entry

[[gnu::noinline]] void cpu_Debugger() { asm volatile("break"); }

// Until db_stop_at_pc() and from db_restart_at_pc() on, breakpoints are in memory. So this calls nothing else
// then, not even splhigh(): the return from the exception puts Status back.
bool kdb_trap(int type, trap_frame* frame)
{
    // A fault while a command runs belongs to the debugger, so the command is given up here. This
    // stands before the first change to ddb_regs, db_active or onfault, so leaving through
    // db_error() has nothing to undo. Breakpoints, watchpoints and console requests go on to a
    // nested entry instead.
    if (type != T_BREAK && type != T_WATCH && type != T_KDBINT && db_recover) {
        db_print_trap(type);
        db_error("Faulted in DDB; continuing...\n");
    }

    // Zero turns interrupts off and, on MIPS3, also clears the exception level, so that a fault
    // inside the debugger records its own EPC.
    mips_cp0_status_write(0);
    const int level = curcpu()->ipl;
    curcpu()->ipl = IPL_HIGH;
    static pcb early; // for a panic before the first thread has its u-area
    // The next line needs a pcb to hold onfault. The stand-by area stays attached to the thread
    // after the return.
    if (!curlwp->uarea)
        curlwp->uarea = &early;
    pcb* control = lwp_getpcb(curlwp);
    // The interrupted code may have been inside a guarded copy. Its handler is put aside, or a
    // fault in the debugger could resume in that copy, and is put back on the way out.
    void* const recovery = std::exchange(control->onfault, nullptr);
    // Entries can nest, so the outer frame is kept and restored rather than cleared.
    trap_frame* const outer = std::exchange(ddb_regs, frame);
    db_active++;

    // Negative requests bypass the mask, which would turn -1 into -33. A breakpoint from user
    // mode, 0x29, becomes 0x09.
    db_trap(type < 0 ? type : type & ~T_USER, 0);

    db_active--;
    ddb_regs = outer;
    control->onfault = recovery;
    curcpu()->ipl = level;
    return true;
}

// Printed only once the breakpoints are out of memory, so that one in the console's path cannot recur.
void db_print_trap(int type)
{
    if (type == T_KDBINT)
        db_printf("kernel: kdbint trap\n");
    else
        db_printf("kernel: %s trap\n", trap_names[type % T_COUNT]);
}

// Memory

// A device register wants an access of its own width.
static void move_bytes(volatile void* to, const volatile void* from, size_t size)
{
    auto move_as = [=]<typename T>(T) {
        for (size_t i = 0; i < size / sizeof(T); i++)
            static_cast<volatile T*>(to)[i] = static_cast<const volatile T*>(from)[i];
    };
    // A low bit set in either address or in the size survives the OR, so one test finds the widest
    // unit that suits all three. For 0x1000, 0x2002 and size 4 the result is 0x3006, which gives
    // two halfword moves. Size 0 moves nothing.
    const vaddr_t alignment = reinterpret_cast<vaddr_t>(to) | reinterpret_cast<vaddr_t>(from) | size;
    if (alignment % sizeof(uint32_t) == 0)
        move_as(uint32_t{});
    else if (alignment % sizeof(uint16_t) == 0)
        move_as(uint16_t{});
    else
        move_as(uint8_t{});
}

static void report_invalid(db_addr_t address)
{
    db_printf("address %p is invalid\n", reinterpret_cast<void*>(address));
}

// Outside a command, as when showing where a wild jump went, there is no prompt for a fault to return to.
void db_read_bytes(db_addr_t address, size_t size, void* to)
{
    const auto* from = reinterpret_cast<const void*>(address);
    const bool user = mips_user_address_p(address);
    // A plain read is allowed when a fault can return to the prompt, or when the address lies in
    // KSEG0 within physical memory, which needs no TLB entry. The subtraction is unsigned: with 64
    // MB, 0xc0000000 gives 0x40000000, well past the limit, and so goes through kcopy().
    if (!user && (db_recover || address - MIPS_KSEG0_START < ptoa(physmem)))
        return move_bytes(to, from, size);
    // After a failed copy the whole buffer is zeroed, including any part already filled. The
    // caller gets no error, so zeros may mean unreadable memory.
    if ((user ? copyin(user_ptr(from), to, size) : kcopy(from, to, size)) != 0) {
        report_invalid(address);
        memset(to, 0, size);
    }
}

void db_write_bytes(db_addr_t address, size_t size, const void* from)
{
    if (mips_user_address_p(address)) {
        if (copyout(from, user_ptr<void>(address), size) != 0)
            report_invalid(address);
        return;
    }
    move_bytes(reinterpret_cast<void*>(address), from, size);
    // The store must leave the write buffer before the instruction cache is refilled, or the
    // processor could go on running the old instruction. KSEG1 is the uncached window, so writes
    // there need no cache work.
    mips_locoresw.wbflush();
    if (!mips_kseg1_p(address))
        mips_icache_sync_range(address, size);
}

// Kinds of instruction

bool inst_branch(uint32_t word)
{
    const instruction insn{word};
    // For the coprocessors the rs field tells a condition branch from moves and arithmetic under
    // the same opcode.
    if (insn.op() == OP_COP0 || insn.op() == OP_COP1)
        return insn.rs() == COP_BC;
    // The first range takes in J and JAL as well as the conditional branches. JR and JALR are
    // outside it, so a caller looking for every delay slot must also ask inst_call() and
    // inst_return().
    return insn.is_regimm_branch() || (insn.op() >= OP_J && insn.op() <= OP_BGTZ) ||
           (insn.op() >= OP_BEQL && insn.op() <= OP_BGTZL);
}

bool inst_links(uint32_t word)
{
    return instruction{word}.op() == OP_JAL || instruction{word}.is_special(SPECIAL_JALR);
}
bool inst_return(uint32_t word)
{
    return instruction{word}.is_special(SPECIAL_JR) && instruction{word}.rs() == REG_RA;
}
bool inst_break(uint32_t word) { return instruction{word}.is_special(SPECIAL_BREAK); }

bool inst_call(uint32_t word)
{
    // A jump through a register other than ra counts as a call although it leaves no return
    // address, so together with inst_return() every JR is covered.
    return inst_links(word) || (instruction{word}.is_special(SPECIAL_JR) && !inst_return(word));
}

bool inst_unconditional_flow_transfer(uint32_t word)
{
    // JR through ra is included. The linking jumps are not, since control is expected back after
    // them.
    return instruction{word}.op() == OP_J || instruction{word}.is_special(SPECIAL_JR);
}

bool inst_load(uint32_t word)
{
    const opcode op = instruction{word}.op();
    // The second range also holds the coprocessor loads; PREF lies among them but loads no
    // register.
    return (op >= OP_LB && op <= OP_LWU) || (op >= OP_LL && op <= OP_LD && op != OP_PREF);
}

bool inst_store(uint32_t word)
{
    const opcode op = instruction{word}.op();
    return (op >= OP_SB && op <= OP_SWR) || (op >= OP_SC && op != OP_SWC3);
}

// With in_delay_slot set, the question is where the delay slot of the instruction at `address`
// lies. A JAL at 0x80001000 gives 0x80001004; an ADDU there has no slot and gives 0x80001000 back.
db_addr_t next_instr_address(db_addr_t address, bool in_delay_slot)
{
    if (!in_delay_slot)
        return address + INSTRUCTION_SIZE;
    const uint32_t word =
        mips_user_address_p(address) ? mips_ufetch32(address) : *reinterpret_cast<const uint32_t*>(address);
    return inst_branch(word) || inst_call(word) || inst_return(word) ? address + INSTRUCTION_SIZE : address;
}

// The condition of a branch on the write buffer cannot be known; the other way is guarded as well.
db_addr_t branch_taken(uint32_t word, db_addr_t pc)
{
    // Coprocessor 0 branches get no answer from mips_branch_destination(), so their encoded target
    // is used. The floating-point condition comes from the copy in the current thread's pcb.
    return mips_branch_destination(ddb_regs, word, pc, lwp_getpcb(curlwp)->fp.fcsr)
        .value_or(instruction{word}.branch_target(pc));
}

// A breakpoint in one of these would go off in the debugger itself, as it plants or lifts the others.
extern "C" void r3k_invalidate(vaddr_t start, vaddr_t end, uint32_t status);

bool db_enters_own_writes(db_addr_t address)
{
    const mips_cache_operations& cache = mips_cache_ops;
    const void* const routines[] = {
        reinterpret_cast<const void*>(mips_locoresw.wbflush),
        reinterpret_cast<const void*>(cache.icache_sync_range),
        reinterpret_cast<const void*>(cache.intern_icache_sync_range),
        reinterpret_cast<const void*>(mips_dcache_wb_range),
        reinterpret_cast<const void*>(cache.pdcache_wb_range),
        reinterpret_cast<const void*>(cache.sdcache_wb_range),
        reinterpret_cast<const void*>(r3k_invalidate),
    };
    // Routines that this processor does not set are null and are skipped. Only the exact entry
    // address matches, not one further inside a routine.
    for (const void* routine : routines) {
        if (routine && reinterpret_cast<db_addr_t>(routine) == address)
            return true;
    }
    return false;
}

extern "C" const db_addr_t thread_resume_points[2];
std::span<const db_addr_t> db_thread_resume_points() { return thread_resume_points; }

// Arithmetic on the stack pointer is followed; anything else that writes it (a load) cannot be foretold.
static std::optional<db_addr_t> stack_after(uint32_t word, db_addr_t sp)
{
    const instruction insn{word};
    // The stack pointer comes from the argument, not the frame, so that a delay slot builds on the
    // result of the instruction before it.
    auto value = [&](unsigned number) -> db_addr_t {
        return number == REG_SP ? sp : number == REG_ZERO ? 0 : ddb_regs->regs[number];
    };
    switch (insn.op()) {
    case OP_SPECIAL:
        if (insn.rd() != REG_SP || insn.is_register_jump())
            return sp;
        if (insn.is_special(SPECIAL_ADDU))
            return value(insn.rs()) + value(insn.rt());
        if (insn.is_special(SPECIAL_SUBU))
            return value(insn.rs()) - value(insn.rt());
        if (insn.is_special(SPECIAL_OR))
            return value(insn.rs()) | value(insn.rt());
        // Another operation that has sp as its destination, such as a shift, is not worked out, so
        // the caller is told that the value is unknown.
        return std::nullopt;
    case OP_ADDI:
    case OP_ADDIU:
        // With sp at 0x80002000, an immediate of -32 gives 0x80001fe0.
        return insn.rt() == REG_SP ? value(insn.rs()) + insn.immediate() : sp;
    // In these the rt field is an operand, a condition or part of a target, so 29 there does not
    // mean that sp is written.
    case OP_REGIMM:
    case OP_J:
    case OP_JAL:
    case OP_BEQ:
    case OP_BNE:
    case OP_BLEZ:
    case OP_BGTZ:
    case OP_BEQL:
    case OP_BNEL:
    case OP_BLEZL:
    case OP_BGTZL:
        return sp;
    default:
        // A store reads rt, so saving sp to memory leaves it unchanged.
        if (inst_store(word) || insn.rt() != REG_SP)
            return sp;
        return std::nullopt;
    }
}

// One step over a branch also runs its delay slot, where a return often frees its frame: JR ra
// followed by ADDIU sp,sp,32 gives the old sp plus 32. Both words are read directly, so pc must be
// a readable kernel address.
std::optional<db_addr_t> db_stack_after_step(db_addr_t pc)
{
    const uint32_t word = *reinterpret_cast<const uint32_t*>(pc);
    std::optional<db_addr_t> sp = stack_after(word, ddb_regs->regs[REG_SP]);
    if (sp && (inst_branch(word) || inst_call(word) || inst_return(word)))
        sp = stack_after(*reinterpret_cast<const uint32_t*>(pc + INSTRUCTION_SIZE), *sp);
    return sp;
}

// The block of restartable sequences (spl.S): 16-byte cells, the odd ones holding the sequences whose loads
// end the even cells before them.
extern "C" char _lock_ras_start[];
static constexpr db_addr_t SEQUENCE_BLOCK_SIZE = 256, SEQUENCE_CELL_SIZE = 16;
static_assert(DB_SEQUENCE_LENGTH == SEQUENCE_CELL_SIZE + INSTRUCTION_SIZE);

static bool in_sequence_cell(db_addr_t address)
{
    // Unsigned, so an address below the block wraps to a huge offset and fails the range test. Bit
    // 16 of the offset picks the odd cells: 0x10 to 0x1f, 0x30 to 0x3f and so on.
    const db_addr_t offset = address - reinterpret_cast<db_addr_t>(_lock_ras_start);
    return offset < SEQUENCE_BLOCK_SIZE && (offset & SEQUENCE_CELL_SIZE) != 0;
}

std::optional<db_addr_t> db_restartable_sequence(db_addr_t address)
{
    // Rounding down finds the odd cell's start, and one instruction earlier is the load that
    // begins the sequence: offset 0x18 gives 0x10, then 0x0c. The address is rounded, not the
    // offset, so the block must be aligned to 16 bytes.
    if (in_sequence_cell(address))
        return (address & ~(SEQUENCE_CELL_SIZE - 1)) - INSTRUCTION_SIZE;
    // The load itself lies in the even cell and is known by its successor: offset 0x0c is followed
    // by 0x10, so it is its own start.
    if (in_sequence_cell(address + INSTRUCTION_SIZE))
        return address;
    return std::nullopt;
}

// The machine's commands

template <unsigned Number>
static void show_cp0(const char* name)
{
    // The empty string printed at a computed width aligns the values: "index" gets five blanks,
    // and a name of ten letters or more still gets one.
    db_printf("  %s:%*s %#x\n", name, max(10 - int(strlen(name)), 1), "", cp0_read<cp0_register(Number)>());
}

static void db_cp0dump_cmd(const db_request&)
{
    // The registers guarded by this test do not exist on MIPS1 processors, where some of the
    // others also go by a different name.
    const bool mips3 = cpu_is_mips3();
    show_cp0<CP0_INDEX>("index");
    show_cp0<CP0_RANDOM>("random");
    show_cp0<CP0_ENTRY_LO0>(mips3 ? "entrylo0" : "entrylow");
    if (mips3)
        show_cp0<CP0_ENTRY_LO1>("entrylo1");
    show_cp0<CP0_CONTEXT>("context");
    if (mips3) {
        show_cp0<CP0_PAGE_MASK>("pagemask");
        show_cp0<CP0_WIRED>("wired");
    }
    show_cp0<CP0_BADVADDR>("badvaddr");
    if (mips3)
        show_cp0<CP0_COUNT>("count");
    show_cp0<CP0_ENTRY_HI>("entryhi");
    if (mips3)
        show_cp0<CP0_COMPARE>("compare");
    show_cp0<CP0_STATUS>("status");
    show_cp0<CP0_CAUSE>("cause");
    show_cp0<CP0_EPC>("epc");
    show_cp0<CP0_PRID>("prid");
    if (!mips3)
        return;
    show_cp0<CP0_CONFIG>("config");
    show_cp0<CP0_LL_ADDRESS>("lladdr");
    show_cp0<CP0_ERROR_CONTROL>("ecc");
    show_cp0<CP0_CACHE_ERROR>("cacherr");
    show_cp0<CP0_TAG_LO>("cachelo");
    show_cp0<CP0_TAG_HI>("cachehi");
    show_cp0<CP0_ERROR_EPC>("errorpc");
}

// The record is copied first, as the debugger reads all memory; it is too large for the stack.
static void show_cpuinfo(const cpu_info* ci)
{
    static cpu_info copy;
    db_read_bytes(reinterpret_cast<db_addr_t>(ci), sizeof(copy), &copy);
    const unsigned long id = copy.cpuid;
    // Addresses shown are those in the live record, while values come from the copy.
    db_printf("cpu_info=%p, cpu_name=%s\n", ci, cpu_name(&copy));
    db_printf("%p cpu[%lu].ci_cpuid         = %lu\n", &ci->cpuid, id, id);
    db_printf("%p cpu[%lu].ci_curlwp        = %p\n", &ci->current_lwp, id, copy.current_lwp);
    for (unsigned level = 0; level < CPU_SOFTINT_LEVELS; level++)
        db_printf("%p cpu[%lu].ci_softlwps[%d]   = %p\n", &ci->softint_lwps[level], id, level,
                  copy.softint_lwps[level]);
    db_printf("%p cpu[%lu].ci_want_resched  = %d\n", &ci->want_resched, id, copy.want_resched);
    // kdb_trap() has already raised the live level to IPL_HIGH, so the level from before the trap
    // is taken from the frame.
    db_printf("%p cpu[%lu].ci_cpl           = %d\n", &ci->ipl, id, ddb_regs->ppl);
    db_printf("%p cpu[%lu].ci_softints      = 0x%08x\n", &ci->softints_pending, id, copy.softints_pending);
    db_printf("%p cpu[%lu].ci_idepth        = %u\n", &ci->intr_depth, id, copy.intr_depth);
}

static void db_cpuinfo_cmd(const db_request&) { show_cpuinfo(curcpu()); }

static void db_kvtophys_cmd(const db_request& rq)
{
    const vaddr_t va = rq.address;
    if (!rq.have_address)
        return;
    if (va < VM_MIN_KERNEL_ADDRESS || va >= VM_MAX_KERNEL_ADDRESS)
        db_printf("not a kernel virtual address\n");
    else if (!pmap_extract(pmap_kernel(), va, nullptr)) // kvtophys() would enter the debugger, and give 0
        db_printf("Virtual address %#lx: cannot map to physical\n", rq.address);
    else
        db_printf("0x%lx -> 0x%llx\n", rq.address, uint64_t{kvtophys(va)});
}

static void db_mach_reset_cmd(const db_request&)
{
    if (cpu_reset_address)
        cpu_reset_address();
    else
        db_printf("cpu_reset_address is not set\n");
}

static char flag(pt_entry lo, pt_entry bit, char letter) { return lo & bit ? letter : ' '; }

static void show_tlb_half(int half, pt_entry lo)
{
    // Widened before the shift, since a frame address can need more than 32 bits; nine hex digits
    // show 36.
    db_printf("Lo%d=0x%09llx %c%c attr %x ", half,
              uint64_t{lo & MIPS3_PTE.frame_mask} << MIPS3_PTE.frame_shift, flag(lo, MIPS3_PTE.dirty, 'D'),
              flag(lo, MIPS3_PTE.global, 'G'), field_get(lo, MIPS3_PTE.cache_mask));
}

// machine tlb[/v]: with /v, only the valid entries.
static void db_tlbdump_cmd(const db_request& rq)
{
    for (unsigned index = 0; index < mips_options.tlb_entries; index++) {
        tlb_entry entry;
        tlb_read_entry(index, &entry);
        // One valid half is enough to make the pair count as valid. Without /v, entries with
        // neither half valid are listed with a star.
        const bool valid = pte_valid_p(entry.lo0 | entry.lo1);
        if (!valid && rq.has('v'))
            continue;
        db_printf("TLB%c%2d Hi 0x%08x ", valid ? ' ' : '*', index, entry.hi);
        if (cpu_is_mips3()) {
            show_tlb_half(0, entry.lo0);
            show_tlb_half(1, entry.lo1);
            db_printf("sz=%x\n", entry.page_mask);
        } else {
            db_printf("Lo 0x%08x %c%c%c\n", trunc_page(entry.lo0), flag(entry.lo0, MIPS1_PTE.dirty, 'D'),
                      flag(entry.lo0, MIPS1_PTE.global, 'G'), flag(entry.lo0, MIPS1_PTE.uncached, 'N'));
        }
    }
}

constinit const db_cmd_entry db_machine_command_table[] = {
    {"cp0", db_cp0dump_cmd},    {"cpuinfo", db_cpuinfo_cmd},
    {"kvtop", db_kvtophys_cmd}, {"reset", db_mach_reset_cmd, DB_NO_REPEAT},
    {"tlb", db_tlbdump_cmd},    {},
};
