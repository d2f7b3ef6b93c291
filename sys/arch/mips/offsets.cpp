// The structure offsets and constants that the assembly sources need.
//
// This is never linked: the build extracts the section ".offsets" from its object file as mips_offsets.h.
#include "arch/mips/cache_lines.h"
#include "arch/mips/fpu.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "arch/mips/pcb.h"
#include "arch/mips/tlb.h"
#include "kern/exec/sysent.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "uvm/uvm.h"

#include <bit>

// Turns the C++ layout of records, switch tables and constants into preprocessor definitions that
// assembly can include. Nothing calls the describe functions: they exist because an asm statement
// with operands needs a function body, and their external linkage makes the compiler emit them.
// Each macro writes one line of text into ".offsets" and then returns to the previous section, so
// values must be compile-time constants. The cast to 32 bits and the widening make a value print
// unsigned: 0x80000000 comes out as 2147483648, not as a negative number.
#define DEFINE(name, value)                                                                                  \
    asm volatile(".pushsection .offsets\n.ascii \"#define " #name " (%0)\\n\"\n.popsection"                  \
                 :                                                                                           \
                 : "i"(uint64_t{uint32_t(value)}))
// The name must be a C++ constant and not a preprocessor macro: a macro would be expanded on the
// way to DEFINE, and its value would be printed where the name belongs.
#define CONSTANT(name) DEFINE(name, name)
// The field may be a path or an array element, such as md.frame or regs[REG_SP].
#define OFFSET(name, type, field) DEFINE(name, offsetof(type, field))
// The table's name is not part of the result, so a field name may be used for one table only. For
// instance, wbflush is in both mips_jump_vector and mips_locore_switch, and two slots of that name
// would clash.
#define SLOT(table, field) OFFSET(SLOT_##field, table, field)

// As the operand of mfc0 and its like.
#define REGISTER(name, number)                                                                               \
    asm volatile(".pushsection .offsets\n.ascii \"#define " #name " $%0\\n\"\n.popsection" : : "i"(number))
// Prints the number as a register operand, such as $12, without the parentheses that DEFINE puts
// around a value.
#define CP0_REGISTER(name) REGISTER(name, name)

// An offset below the alignment fits in address bits that are zero in any cpu_info, so adding it
// cannot carry into the higher bits.
static_assert(offsetof(cpu_info, kernel_segtab) < alignof(cpu_info));
// The kernel's table pointer directly follows the user's, so one address and a step of one pointer
// reach either.
static_assert(offsetof(cpu_info, kernel_segtab) == offsetof(cpu_info, user_segtab) + sizeof(void*));
// The address of a pcb thus serves as that of its saved context too, which is why no offset is
// emitted for the context.
static_assert(offsetof(pcb, context) == 0);
// The counter's size is included because its last byte, not just its first, must lie within the
// alignment.
static_assert(offsetof(cpu_info, nsyscall) + sizeof(cpu_info::nsyscall) <= alignof(cpu_info));
// As the exception code stores and loads them.
static_assert(sizeof(lwp::priority) == 4 && sizeof(lwp::kernel_pri_boost) == 1);
static_assert(sizeof(cpu_info::data.sched.current_priority) == 4);
// As the dispatcher reads them: the flag that sends a call out of its common case is the sign bit.
static_assert(SYCALL_UNCOMMON == 0x80000000 && std::has_single_bit(sizeof(struct sysent)));
// As uiomove() moves a descriptor on: the offset's low word first, and a read is the zero direction.
static_assert(sizeof(uio::offset) == 8 && std::endian::native == std::endian::little && UIO_READ == 0);

void describe_records()
{
    OFFSET(CPU_CURRENT_LWP, cpu_info, current_lwp);
    OFFSET(CPU_USER_FRAME, cpu_info, user_frame);
    OFFSET(CPU_IPL, cpu_info, ipl);
    OFFSET(CPU_INTR_DEPTH, cpu_info, intr_depth);
    OFFSET(CPU_SPIN_COUNT, cpu_info, spin_count);
    OFFSET(CPU_SPIN_SAVED_IPL, cpu_info, spin_saved_ipl);
    OFFSET(CPU_USER_SEGTAB, cpu_info, user_segtab);
    OFFSET(CPU_TLB_MISSES, cpu_info, ev_tlb_misses.count);
    OFFSET(CPU_SYSTEM_CALLS, cpu_info, nsyscall);
    OFFSET(CPU_CURRENT_PRIORITY, cpu_info, data.sched.current_priority);
    OFFSET(CPU_WANT_RESCHED, cpu_info, want_resched);

    OFFSET(LWP_UAREA, lwp, uarea);
    OFFSET(LWP_FRAME, lwp, md.frame);
    OFFSET(LWP_AST_PENDING, lwp, md.ast_pending);
    OFFSET(LWP_FRAME_PARTIAL, lwp, md.frame_partial);
    OFFSET(LWP_UAREA_PTES, lwp, md.uarea_ptes);
    OFFSET(LWP_PROC, lwp, process);
    OFFSET(LWP_PRIVATE, lwp, private_data);
    OFFSET(LWP_CURRENT_CALL, lwp, current_call);
    OFFSET(LWP_PRIORITY, lwp, priority);
    OFFSET(LWP_KERNEL_PRI_BOOST, lwp, kernel_pri_boost);
    OFFSET(PROC_SYSCALL, proc, md.syscall);
    OFFSET(PROC_CALLS, proc, md.calls);
    OFFSET(PROC_ERRNO_MAP, proc, md.errno_map);
    // The shift replaces a multiplication by the row size, which is exact only for the power of
    // two asserted above: a row of 16 bytes would give 4.
    DEFINE(SYSENT_SHIFT, std::countr_zero(sizeof(struct sysent)));
    OFFSET(SYSENT_ARGSIZE, struct sysent, argsize);
    OFFSET(SYSENT_FLAGS, struct sysent, flags);
    OFFSET(SYSENT_CALL, struct sysent, call);
    CONSTANT(SYS_NSYSENT);
    // Both flags in one mask, so that a single test finds a call that has either.
    DEFINE(SYCALL_GATHER_IN_C, SYCALL_FULL_FRAME | SYCALL_INDIRECT);
    // Both ends count: a0 to a3 are registers 4 to 7, and 7 - 4 + 1 gives 4.
    DEFINE(ARGUMENT_REGISTERS, REG_A3 - REG_A0 + 1);
    OFFSET(PROC_RAS_LIST, proc, ras_list);
    OFFSET(PROC_VMSPACE, proc, vmspace);
    // The last step of the path that pmap_activate() takes from a thread to its map: process,
    // vmspace, map.pmap.
    OFFSET(VMSPACE_PMAP, vmspace, map.pmap);

    OFFSET(FRAME_REGS, trap_frame, regs);
    OFFSET(FRAME_SP, trap_frame, regs[REG_SP]);
    OFFSET(FRAME_V0, trap_frame, regs[REG_V0]);
    OFFSET(FRAME_A0, trap_frame, regs[REG_A0]);
    OFFSET(FRAME_A3, trap_frame, regs[REG_A3]);
    OFFSET(FRAME_STATUS, trap_frame, status);
    OFFSET(FRAME_LO, trap_frame, lo);
    OFFSET(FRAME_HI, trap_frame, hi);
    OFFSET(FRAME_BADVADDR, trap_frame, badvaddr);
    OFFSET(FRAME_CAUSE, trap_frame, cause);
    OFFSET(FRAME_PC, trap_frame, pc);
    OFFSET(FRAME_PPL, trap_frame, ppl);

    // The eight words of s fill bytes 0 to 31, so t8 is at 32; the spare word at 36 puts sp at 40
    // and status at 52.
    OFFSET(LABEL_S, label_t, s);
    OFFSET(LABEL_T8, label_t, t8);
    OFFSET(LABEL_SP, label_t, sp);
    OFFSET(LABEL_S8, label_t, s8);
    OFFSET(LABEL_RA, label_t, ra);
    OFFSET(LABEL_STATUS, label_t, status);
    OFFSET(PCB_ONFAULT, pcb, onfault);
    OFFSET(UIO_IOV, uio, iov);
    OFFSET(UIO_OFFSET, uio, offset);
    OFFSET(UIO_RESID, uio, resid);
    OFFSET(UIO_RW, uio, rw);
    OFFSET(UIO_VMSPACE, uio, vm);
    OFFSET(IOV_BASE, iovec, base);
    OFFSET(IOV_LEN, iovec, len);
    OFFSET(PCB_CALL_ARGUMENTS, pcb, call_arguments);
    // Counts words, not bytes: 32 / 4 = 8, the most that the pcb's buffer can hold.
    DEFINE(CALL_ARGUMENT_WORDS, sizeof(pcb::call_arguments) / sizeof(uint32_t));

    OFFSET(MUTEX_OWNER, mutex, owner);
    OFFSET(MUTEX_IPL, mutex, ipl);
    OFFSET(OPTIONS_CPU_ID, mips_description, cpu_id);
    OFFSET(OPTIONS_FPU_ID, mips_description, fpu_id);
}

// Offsets of the function pointers within their tables, for code that loads a routine's address
// from its slot. They follow the structures' own order, so moving a field there needs no change
// here.
void describe_switches()
{
    SLOT(mips_spl_switch, splhigh);
    SLOT(mips_spl_switch, splsched);
    SLOT(mips_spl_switch, splvm);
    SLOT(mips_spl_switch, splsoftserial);
    SLOT(mips_spl_switch, splsoftnet);
    SLOT(mips_spl_switch, splsoftbio);
    SLOT(mips_spl_switch, splsoftclock);
    SLOT(mips_spl_switch, splraise);
    SLOT(mips_spl_switch, spl0);
    SLOT(mips_spl_switch, splx);
    SLOT(mips_spl_switch, splhigh_noprof);
    SLOT(mips_spl_switch, splx_noprof);
    SLOT(mips_spl_switch, setsoftintr);
    SLOT(mips_spl_switch, clrsoftintr);
    SLOT(mips_spl_switch, splintr);
    SLOT(mips_spl_switch, splcheck);

    SLOT(mips_jump_vector, cpu_switch_resume);
    // The fourth field of its table, although second here: lwp_trampoline and wbflush lie between
    // and get no slot.
    SLOT(mips_jump_vector, tlb_get_asid);
    SLOT(mips_jump_vector, tlb_set_asid);
    SLOT(mips_jump_vector, tlb_invalidate_asids);
    SLOT(mips_jump_vector, tlb_invalidate_addr);
    SLOT(mips_jump_vector, tlb_invalidate_globals);
    SLOT(mips_jump_vector, tlb_invalidate_all);
    SLOT(mips_jump_vector, tlb_record_asids);
    SLOT(mips_jump_vector, tlb_update_addr);
    SLOT(mips_jump_vector, tlb_read_entry);
    SLOT(mips_jump_vector, tlb_write_entry);

    SLOT(mips_atomic_vector, cas_uint);
    SLOT(mips_atomic_vector, cas_ulong);
    SLOT(mips_atomic_vector, ucas_32);
    SLOT(mips_atomic_vector, mutex_enter);
    SLOT(mips_atomic_vector, mutex_exit);
    SLOT(mips_atomic_vector, mutex_spin_enter);
    SLOT(mips_atomic_vector, mutex_spin_exit);
}

void describe_stack()
{
    CONSTANT(CALL_FRAME_SIZE);
    // The last word of the frame: 24 - 4 = 20.
    DEFINE(CALL_FRAME_RA, CALL_FRAME_SIZE - sizeof(register_t));
    // The first four arguments travel in registers but still own stack slots, so the fifth lies
    // past them, at 4 * 4 = 16.
    DEFINE(FIFTH_ARGUMENT, 4 * sizeof(register_t));
    // KERNEL_STACK_TOP lies this far below USER_FRAME_OFFSET, so adding the 24 bytes back gives
    // the start of the user's registers.
    DEFINE(USER_FRAME, CALL_FRAME_SIZE); // a trap frame's distance from the handler's stack pointer
    // This is 32 where the user's distance is 24, so the two are not interchangeable.
    DEFINE(KERNEL_FRAME, KERNEL_FRAME_OFFSET);
    CONSTANT(KERNEL_FRAME_SIZE);
    // An offset within the u-area, not an address: it must be added to the thread's uarea.
    CONSTANT(KERNEL_STACK_TOP);
}

void describe_processor()
{
    CP0_REGISTER(CP0_INDEX);
    CP0_REGISTER(CP0_ENTRY_LO0);
    CP0_REGISTER(CP0_ENTRY_LO1);
    CP0_REGISTER(CP0_CONTEXT);
    CP0_REGISTER(CP0_BADVADDR);
    CP0_REGISTER(CP0_ENTRY_HI);
    CP0_REGISTER(CP0_STATUS);
    CP0_REGISTER(CP0_CAUSE);
    CP0_REGISTER(CP0_EPC);
    CP0_REGISTER(CP0_PRID);
    CP0_REGISTER(CP0_ERROR_CONTROL);
    CP0_REGISTER(CP0_CACHE_ERROR);
    CP0_REGISTER(CP0_ERROR_EPC);
    // The FPU's control registers can share the macro, since it only formats a number.
    CP0_REGISTER(FPU_ID_REGISTER);
    CP0_REGISTER(FPU_CSR_REGISTER);

    CONSTANT(SR_INT_ENABLE);
    CONSTANT(SR_TLB_SHUTDOWN);
    CONSTANT(SR_REVERSE_ENDIAN);
    CONSTANT(SR_COP1_USABLE);
    CONSTANT(SR_COP3_USABLE);
    // Status has two layouts. The SR1 bits apply without the R4000 style of MMU and the SR3 bits
    // with it, the same choice that status_usermode() makes at run time.
    CONSTANT(SR1_INT_ENABLE_PREV);
    CONSTANT(SR1_USER_PREV);
    CONSTANT(SR3_EXL);
    CONSTANT(SR3_KSU_MASK);
    CONSTANT(SR3_KSU_USER);
    CONSTANT(SR3_NO_CACHE_ERRORS);
    CONSTANT(MIPS_INT_MASK);
    CONSTANT(MIPS_SOFT_INT_MASK);
    CONSTANT(CAUSE_CODE_MASK);

    CONSTANT(T_INT);
    CONSTANT(T_TLB_LD_MISS);
    CONSTANT(T_TLB_ST_MISS);
    CONSTANT(T_SYSCALL);
    CONSTANT(T_BREAK);
    CONSTANT(T_RES_INST);
    CONSTANT(T_VCEI);
    CONSTANT(T_VCED);
    CONSTANT(T_COUNT);
    CONSTANT(VECTOR_SIZE);
    CONSTANT(RDHWR_V1_THREAD_POINTER);

    CONSTANT(ICACHE_HIT_INV);
    CONSTANT(PDCACHE_HIT_INV);
    CONSTANT(SDCACHE_HIT_WB_INV);
    CONSTANT(R3K_CACHE_MIN);
    CONSTANT(R3K_CACHE_MAX);
}

void describe_memory()
{
    CONSTANT(PAGE_SHIFT);
    CONSTANT(PAGE_SIZE);
    CONSTANT(UPAGES);
    CONSTANT(SEGMENT_SHIFT);
    CONSTANT(MIPS_KSEG0_START);
    CONSTANT(MIPS_KSEG1_START);
    CONSTANT(MIPS1_TLB_INDEX_SHIFT);
    CONSTANT(MIPS1_ASID_MAX);
    CONSTANT(MIPS1_ASID_SHIFT);
    // Both layouts are emitted because the processor is known only at run time. A member's name
    // cannot name a macro, hence the separate name.
    DEFINE(MIPS1_PTE_VALID, MIPS1_PTE.valid);
    DEFINE(MIPS3_PTE_VALID, MIPS3_PTE.valid);

    // Byte offsets into the two levels of table.
    DEFINE(SEGTAB_MASK, sizeof(pmap_segtab) - sizeof(pt_entry*));
    // Subtracting one entry clears the low bits, so a masked offset is always that of a whole
    // entry. With entries of 4 bytes the mask is 0xffc, and address 0x5000 shifted right by 10
    // gives 0x14, entry 5.
    DEFINE(PTE_MASK, PAGE_SIZE - sizeof(pt_entry));
    // Rounds down to the even entry of a pair, since a MIPS III TLB entry maps two adjacent pages:
    // 0x14 becomes 0x10, and entries 4 and 5 are loaded together.
    DEFINE(PTE_PAIR_MASK, PAGE_SIZE - 2 * sizeof(pt_entry));
}

// Priority levels and error numbers that assembly compares or returns must have the values that
// the C++ code uses, so they are taken from its definitions.
void describe_kernel()
{
    CONSTANT(IPL_SOFTCLOCK);
    CONSTANT(IPL_SOFTBIO);
    CONSTANT(IPL_SOFTNET);
    CONSTANT(IPL_SOFTSERIAL);
    CONSTANT(IPL_VM);
    CONSTANT(IPL_SCHED);
    CONSTANT(IPL_HIGH);
    CONSTANT(MUTEX_BIT_SPIN);
    CONSTANT(EJUSTRETURN);
    CONSTANT(EFAULT);
    CONSTANT(ENAMETOOLONG);
}
