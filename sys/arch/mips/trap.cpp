// Exceptions other than interrupts and system calls: page faults, the user's mistakes and the kernel's.
#include "arch/mips/trap.h"

#include "arch/mips/copy.h"
#include "arch/mips/fpu.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "kern/debugger/ddb.h"
#include "kern/exec/emul.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "lib/counter.h"
#include "uvm/uvm.h"

const char* const trap_names[T_COUNT] = {
    "external interrupt",
    "TLB modification",
    "TLB miss (load or instr. fetch)",
    "TLB miss (store)",
    "address error (load or I-fetch)",
    "address error (store)",
    "bus error (I-fetch)",
    "bus error (load or store)",
    "system call",
    "breakpoint",
    "reserved instruction",
    "coprocessor unusable",
    "arithmetic overflow",
    "r4k trap/r3k reserved 13",
    "r4k virtual coherency instruction/r3k reserved 14",
    "r4k floating point/ r3k reserved 15",
    "mips NMI",
    "reserved 17",
    "mipsNN cp2 exception",
    "mipsNN TLBRI",
    "mipsNN TLBXI",
    "reserved 21",
    "mips64 MDMX",
    "r4k watch",
    "mipsNN machine check",
    "mipsNN thread",
    "DSP exception",
    "reserved 27",
    "reserved 28",
    "reserved 29",
    "mipsNN cache error",
    "r4000 virtual coherency data",
};

namespace {

struct exception {
    exception_code code;
    uint32_t cause;
    vaddr_t address; // BadVAddr, for the exceptions that set it
    trap_frame* frame;
};

[[noreturn, gnu::cold]] void fatal_trap(const exception& e)
{
    splhigh();
    const trap_frame* frame = e.frame;
    const bool user = status_usermode(frame->status);
    const proc* p = curproc();
    printf("pid %d(%s): trap: cpu%d, %s in %s mode\n", p->pid, p->comm, cpu_number(), trap_names[e.code],
           user ? "user" : "kernel");
    printf("status=%#x, cause=%#x, epc=%#x, vaddr=%#x\n", frame->status, e.cause, frame->pc, e.address);
    if (user)
        printf("frame=%p usp=%#x ra=%#x\n", frame, frame->regs[REG_SP], frame->regs[REG_RA]);
    else
        printf("tf=%p ksp=%p ra=%#x ppl=%#x\n", frame, frame + 1, frame->regs[REG_RA], frame->ppl);

    if (e.code == T_BUS_ERR_IFETCH || e.code == T_BUS_ERR_LD_ST)
        mips_locoresw.bus_error(e.cause);
    if (db_onpanic > 0 || db_active)
        kdb_trap(e.code, e.frame);
    panic("trap");
}

// Page faults

// Takes the record by value, as the callers below do, so that a fault has it in memory only where it is
// handed on.
[[gnu::noinline]] static bool serve_from_page_table(pmap* pm, const exception e)
{
    spl_guard quiet(IPL_HIGH);
    pt_entry* pte = pmap_pte_lookup(pm, e.address);
    if (e.code == T_TLB_MOD) {
        const char space = pm == pmap_kernel() ? 'k' : 'u';
        if (!pte)
            panic("%ctlbmod: %#x: no pte", space, e.address);
        // An interrupt may have paged a user's page out since the exception.
        if (!pte_valid_p(*pte) && pm == pmap_kernel())
            panic("%ctlbmod: %#x: invalid pte %#x @ ptep %p", space, e.address, *pte, pte);
    }
    if (!pte || !pte_valid_p(*pte))
        return false;
    if (e.code != T_TLB_LD_MISS && !(*pte & pte_format.dirty)) {
        if (*pte & pte_format.read_only)
            return false;
        *pte |= pte_format.dirty;
        pmap_set_modified(pte_to_paddr(*pte));
    }
    pmap_tlb_update_addr(pm, trunc_page(e.address), *pte, PMAP_TLB_INSERT);
    return true;
}

// Serves what the page table already allows: the first store to a clean page, and the half of an R4000 pair
// that was not loaded with the other. Which exceptions may be such is judged in line, before a call that
// needs a frame: on MIPS I, a miss never is. A caller that knows the processor's level says so.
[[gnu::always_inline]] static inline bool resolve_from_page_table(pmap* pm, const exception& e,
                                                                  bool mips3 = cpu_is_mips3())
{
    return (e.code == T_TLB_MOD || mips3) && serve_from_page_table(pm, e);
}

[[gnu::always_inline]] inline int fault_in_directly(vm_map* map, const exception& e)
{
    return uvm_fault(map, e.address, e.code == T_TLB_LD_MISS ? VM_PROT_READ : VM_PROT_WRITE);
}

// The fault handler makes protected accesses of its own, which must not find the kernel's.
[[gnu::always_inline]] inline int fault_in(vm_map* map, const exception& e)
{
    pcb* control = lwp_getpcb(curlwp);
    void* recovery = std::exchange(control->onfault, nullptr);
    int error = fault_in_directly(map, e);
    control->onfault = recovery;
    return error;
}

// The kernel's fault on a user's address, in line in its fault, whose frame serves both.
[[gnu::always_inline]] inline int user_space_fault(const exception& e, bool mips3 = cpu_is_mips3())
{
    proc* p = curproc();
    vmspace* vm = p->vmspace;
    if (vm->map.pmap == pmap_kernel())
        return EFAULT;
    if (resolve_from_page_table(vm->map.pmap, e, mips3))
        return 0;

    int error = fault_in(&vm->map, e);
    if (e.address < vm->maxsaddr)
        return error;
    if (error == 0)
        uvm_grow(p, trunc_page(e.address));
    return error == EACCES ? EFAULT : error;
}

// Sends a protected access to its error exit.
void recover_or_die(const exception& e, int error)
{
    void* recovery = curlwp->uarea ? lwp_getpcb(curlwp)->onfault : nullptr;
    if (!recovery)
        fatal_trap(e);
    e.frame->pc = reinterpret_cast<vaddr_t>(recovery);
    e.frame->regs[REG_V0] = error;
}

// For a copy that must not wait: only what the page table allows already is served here.
[[gnu::noinline]] static void fault_without_waiting(const exception& e, bool user_address)
{
    pmap* pm = curproc()->vmspace->map.pmap;
    if (user_address && pm != pmap_kernel() && resolve_from_page_table(pm, e))
        return;
    recover_or_die(e, EWOULDBLOCK);
}

void kernel_page_fault(const exception& e)
{
    const bool user_address = mips_user_address_p(e.address);
    if (!user_address && resolve_from_page_table(pmap_kernel(), e))
        return;
    // The debugger made the page read-only, and lets the store go on once it has seen it.
    if (!user_address && e.code != T_TLB_LD_MISS && db_watched_page(e.address)) {
        e.frame->badvaddr = e.address;
        kdb_trap(T_WATCH, e.frame);
        return;
    }

    // Nothing can be paged in for these. An interrupt would also find another's recovery address in the pcb.
    if (db_active || !kernel_map)
        return recover_or_die(e, EFAULT);
    if (cpu_intr_p())
        fatal_trap(e);
    if (user_address && !lwp_getpcb(curlwp)->onfault)
        fatal_trap(e);
    if (unlikely(lwp_getpcb(curlwp)->onfault == copy_nowait_err))
        return fault_without_waiting(e, user_address);
    if (int error = user_address ? user_space_fault(e) : fault_in(kernel_map, e))
        recover_or_die(e, error);
}

void kernel_trap(const exception& e)
{
    switch (e.code) {
    case T_TLB_MOD:
    case T_TLB_LD_MISS:
    case T_TLB_ST_MISS:
        return kernel_page_fault(e);
    case T_ADDR_ERR_LD:
    case T_ADDR_ERR_ST:
    case T_BUS_ERR_LD_ST:
        return recover_or_die(e, EFAULT);
    case T_BREAK:
    case T_WATCH:
        kdb_trap(e.code, e.frame);
        return;
    default:
        fatal_trap(e);
    }
}

// The user's exceptions

void signal_user(const exception& e, int signo, int code, vaddr_t address)
{
    e.frame->cause = e.cause;
    e.frame->badvaddr = e.address;
    post_trap_signal(signo, code, address, e.code);
}

// Process 1 takes no default action: the kill would be thrown away, and the same fault refused again at
// once, a console line each time, for as long as memory stays short. It waits for memory instead, as the
// others that are killed meanwhile give theirs back, and says so now and then.
[[gnu::noinline]] static void wait_for_memory_as_init()
{
    static constinit timeval last_told = {};
    constexpr timeval TELLING_INTERVAL = {.tv_sec = 60, .tv_usec = 0};
    if (ratecheck(&last_told, &TELLING_INTERVAL))
        printf("UVM: pid %d.%d (%s) waits for memory: out of swap\n", curproc()->pid, curlwp->lid,
               curproc()->comm);
    uvm_wait("initmem");
}

[[gnu::noinline]] void refuse_user_page_fault(const exception e, int error)
{
    switch (error) {
    case EINVAL:
        return signal_user(e, SIGBUS, BUS_ADRERR, e.address);
    case EACCES:
        return signal_user(e, SIGSEGV, SEGV_ACCERR, e.address);
    case ENOMEM:
        if (curproc() == initproc)
            return wait_for_memory_as_init();
        printf("UVM: pid %d.%d (%s), uid %d killed: out of swap\n", curproc()->pid, curlwp->lid,
               curproc()->comm, curlwp->cred ? int(kauth_cred_geteuid(curlwp->cred)) : -1);
        return signal_user(e, SIGKILL, 0, e.address);
    default:
        return signal_user(e, SIGSEGV, SEGV_MAPERR, e.address);
    }
}

// What a user's page fault leaves to do beyond the usual: a stack to grow, or a refusal. The exception is
// made again from the address and the thread's own frame, where the entry left the cause, so that the fault
// keeps no more than the address in registers while it is served.
[[gnu::noinline]] void finish_user_page_fault(vaddr_t address, int error)
{
    proc* p = curproc();
    if (address >= p->vmspace->maxsaddr) {
        if (error == 0)
            uvm_grow(p, trunc_page(address));
        else if (error == EACCES)
            error = EFAULT;
    }
    if (error != 0) {
        trap_frame* frame = curlwp->md.frame;
        refuse_user_page_fault({cause_code(frame->cause), frame->cause, address, frame}, error);
    }
}

// In line in the TLB exceptions' own entry: the steps of user_space_fault() and the refusal of what they
// refuse, with the rare part out of line. A fault of the user's own finds no recovery address to put aside:
// the kernel sets one only around its own accesses, and clears it again before it returns.
[[gnu::always_inline]] inline void user_page_fault(const exception& e, bool mips3 = cpu_is_mips3(),
                                                   vmspace* vm = curproc()->vmspace)
{
    if (unlikely(vm->map.pmap == pmap_kernel()))
        return finish_user_page_fault(e.address, EFAULT);
    if (resolve_from_page_table(vm->map.pmap, e, mips3))
        return;
    const int error = fault_in_directly(&vm->map, e);
    const vaddr_t stack_start = vm->maxsaddr; // read before the tests, so that its load overlaps them
    asm("" : : "r"(stack_start));
    if (unlikely(error != 0 || e.address >= stack_start))
        finish_user_page_fault(e.address, error);
}

void user_bad_address(const exception& e, int bus_code)
{
    if (mips_user_address_p(e.address))
        signal_user(e, SIGBUS, bus_code, e.address);
    else
        signal_user(e, SIGSEGV, SEGV_MAPERR, e.address);
}

// Reads or writes one instruction of any process, as its tracer would: text is not writable to its owner.
int access_instruction(proc* p, vaddr_t address, uint32_t* word, uio_rw direction)
{
    single_uio io(direction, word, sizeof(*word), address);
    TRY(uvm_io(&p->vmspace->map, &io, pax_mprotect_prot(curlwp)));
    if (direction == UIO_WRITE)
        pmap_procwr(p, address, sizeof(*word));
    return 0;
}

void remove_step_breakpoint(lwp* l)
{
    const vaddr_t address = std::exchange(l->md.step_address, 0);
    if (access_instruction(l->process, address, &l->md.step_instruction, UIO_WRITE) != 0)
        printf("Warning: can't restore instruction at %#x: 0x%x\n", address, l->md.step_instruction);
}

// For the traps after which a program may go on.
void skip_and_signal(const exception& e, int signo, int code, vaddr_t address)
{
    if (auto next = mips_user_next_pc(e.frame, e.cause)) {
        e.frame->pc = *next;
        signal_user(e, signo, code, address);
    }
}

// The signal code for the error that a compiler reports with this break or trap code, or 0.
int arithmetic_error(unsigned code)
{
    return code == BREAK_OVERFLOW ? FPE_INTOVF : code == BREAK_DIVIDE_BY_ZERO ? FPE_INTDIV : 0;
}

void user_breakpoint(const exception& e)
{
    const vaddr_t address = faulting_pc(e.frame->pc, e.cause);
    const instruction insn{mips_ufetch32(address)};
    if (address == curlwp->md.step_address && insn.word == BREAK_SINGLE_STEP) {
        remove_step_breakpoint(curlwp);
        return signal_user(e, SIGTRAP, TRAP_BRKPT, address);
    }
    if (insn.is_special(SPECIAL_BREAK)) {
        if (int code = arithmetic_error(insn.break_code()))
            return skip_and_signal(e, SIGFPE, code, address);
        if (insn.break_code() == 0)
            return skip_and_signal(e, SIGTRAP, TRAP_TRACE, address);
    }
    signal_user(e, SIGTRAP, TRAP_TRACE, address);
}

void user_arithmetic_trap(const exception& e)
{
    const vaddr_t pc = e.frame->pc;
    const instruction insn{mips_ufetch32(faulting_pc(pc, e.cause))};
    if (int code = insn.is_special(SPECIAL_TEQ) ? arithmetic_error(insn.trap_code()) : 0)
        skip_and_signal(e, SIGFPE, code, pc);
    else
        signal_user(e, SIGFPE, FPE_FLTOVF, pc);
}

void user_trap(const exception& e)
{
    switch (e.code) {
    case T_TLB_MOD:
    case T_TLB_LD_MISS:
    case T_TLB_ST_MISS:
        return user_page_fault(e);
    case T_ADDR_ERR_LD:
    case T_ADDR_ERR_ST:
        return user_bad_address(e, BUS_ADRALN);
    case T_BUS_ERR_IFETCH:
    case T_BUS_ERR_LD_ST:
        return user_bad_address(e, BUS_OBJERR);
    case T_BREAK:
        return user_breakpoint(e);
    case T_COP_UNUSABLE:
        if (field_get(e.cause, CAUSE_COPROCESSOR_MASK) == 1)
            return fpu_load();
        [[fallthrough]];
    case T_RES_INST:
    case T_DSP:
        return mips_emul_inst(e.frame->status, e.cause, e.frame->pc, e.frame);
    case T_OVFLOW:
    case T_TRAP:
        return user_arithmetic_trap(e);
    case T_FPE:
        e.frame->cause = e.cause;
        return mips_fpu_trap(e.frame);
    default:
        fatal_trap(e);
    }
}

} // namespace

extern "C" void trap(uint32_t status, uint32_t cause, vaddr_t vaddr, vaddr_t, trap_frame* frame)
{
    count_event(curcpu()->ntrap);
    const bool nmi = cpu_is_mips3() && (status & SR3_NMI);
    const exception e = {nmi ? T_NMI : cause_code(cause), cause, vaddr, frame};
    if (!status_usermode(status))
        return kernel_trap(e);

    user_entry(curlwp);
    user_trap(e);
    userret(curlwp);
}

// trap() may read or change any register of the frame, which the way out then reloads whole. A stack that
// cannot be read leaves it partial. Out of line, so that the usual way keeps fewer registers.
[[gnu::noinline]] static void trap_with_whole_frame(uint32_t status, uint32_t cause, vaddr_t vaddr)
{
    if (user_frame_complete(curlwp) == 0)
        user_frame_replaced(curlwp);
    trap(status, cause, vaddr, 0, curlwp->md.frame);
}

// A user's TLB exception, which has an entry of its own for each level of the processor: most are page
// faults, and they need none of trap()'s choice of handler, nor a look at the level. An exception that merely
// came this way goes on to trap(). The entry does not hand over the frame, which is the thread's own.
template <bool Mips3>
[[gnu::always_inline]] static inline void user_tlb_trap(uint32_t status, uint32_t cause, vaddr_t vaddr)
{
    const exception_code code = cause_code(cause);
    const bool nmi = Mips3 && (status & SR3_NMI);
    if (unlikely(nmi || (code != T_TLB_LD_MISS && code != T_TLB_ST_MISS && code != T_TLB_MOD)))
        return trap_with_whole_frame(status, cause, vaddr);
    // The count's low word and the thread's fields are read before the count is stored: without strict
    // aliasing they would be read after the store, each load waiting for its value.
    uint64_t& traps = curcpu()->ntrap;
    const uint32_t counted = counted_low_word(traps);
    const uint32_t process_flags = curlwp->process_flags;
    vmspace* const vm = curproc()->vmspace;
    asm("" : : "r"(counted), "r"(process_flags), "r"(vm));
    store_count(traps, counted);
    user_entry(curlwp, process_flags);
    user_page_fault({code, cause, vaddr, curlwp->md.frame}, Mips3, vm);
    userret(curlwp);
}

extern "C" void mips1_user_tlb_trap(uint32_t status, uint32_t cause, vaddr_t vaddr)
{
    user_tlb_trap<false>(status, cause, vaddr);
}

extern "C" void mips3_user_tlb_trap(uint32_t status, uint32_t cause, vaddr_t vaddr)
{
    user_tlb_trap<true>(status, cause, vaddr);
}

// The work that was posted for the thread while it could not do it. The caller looks again afterwards.
extern "C" void ast()
{
    lwp* l = curlwp;
    l->md.ast_pending = false;
    user_entry(l);
    if (uint32_t fcsr = std::exchange(l->md.fp_exception, 0))
        mips_fpu_exception(l->md.frame, fcsr);
    if (l->private_flags & LPF_OWES_PROFTICK) {
        l->private_flags &= ~LPF_OWES_PROFTICK;
        auto& profile = l->process->stats->profile;
        addupc_task(l, profile.pending_pc, std::exchange(profile.pending_ticks, 0));
    }
    userret_checks(l);
}

extern "C" [[noreturn]] void mips3_cache_error(vaddr_t pc, uint32_t control, uint32_t error)
{
    panic("cache error @ EPC 0x%x ErrCtl 0x%x CacheErr 0x%x", pc, control, error);
}

void post_trap_signal(int signo, int code, vaddr_t address, int trap_number)
{
    ksiginfo ksi = ksiginfo::trap(signo, code);
    ksi.info.fault.addr = address;
    ksi.info.fault.trap = trap_number;
    curproc()->emul->trapsignal(curlwp, &ksi);
}

int mips_singlestep(lwp* l)
{
    proc* p = l->process;
    if (l->md.step_address) {
        printf("SS %s (%d): breakpoint already set at %#x\n", p->comm, p->pid, l->md.step_address);
        return EFAULT;
    }

    TRY(user_frame_complete(l));
    const trap_frame* frame = l->md.frame;
    uint32_t word;
    TRY(access_instruction(p, frame->pc, &word, UIO_READ));
    vaddr_t next =
        mips_branch_destination(frame, word, frame->pc, mips_user_fcsr(l)).value_or(frame->pc + sizeof(word));
    // A breakpoint inside a restartable sequence would restart it for ever.
    while (p->ras_list && ras_lookup(p, next) != RAS_NONE)
        next += sizeof(word);

    TRY(access_instruction(p, next, &l->md.step_instruction, UIO_READ));
    word = BREAK_SINGLE_STEP;
    TRY(access_instruction(p, next, &word, UIO_WRITE));
    l->md.step_address = next;
    return 0;
}
