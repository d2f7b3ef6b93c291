// Entry stubs: fixed names for the routines that the switch tables choose at start-up.
//
// They lie at the very end of the text. mips_fixup_stubs() rewrites every direct call to one of them, so
// afterwards only calls through a function pointer pass here. A stub changes v0 and t9 and nothing else.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

        .section .stubs, "ax"
        .set    noreorder

        .macro  stub name, table, slot, aliases:vararg
        .irp    alias, \aliases
        .ifnb   \alias
        .globl  \alias
        .type   \alias, @function
\alias\():
        .endif
        .endr
FUNCTION(\name)
        lui     $v0, %hi(\table + \slot)
        lw      $t9, %lo(\table + \slot)($v0)
        nop
        jr      $t9
         nop
END(\name)
        .endm

#define STUB(table, name) stub name, table, SLOT_##name

        STUB(mips_splsw, splhigh)
        STUB(mips_splsw, splhigh_noprof)
        STUB(mips_splsw, splsched)
        STUB(mips_splsw, splvm)
        STUB(mips_splsw, splsoftserial)
        STUB(mips_splsw, splsoftnet)
        STUB(mips_splsw, splsoftbio)
        STUB(mips_splsw, splsoftclock)
        STUB(mips_splsw, splraise)
        STUB(mips_splsw, splx)
        STUB(mips_splsw, splx_noprof)
        STUB(mips_splsw, spl0)
        STUB(mips_splsw, splintr)
        STUB(mips_splsw, splcheck)
        stub _setsoftintr, mips_splsw, SLOT_setsoftintr
        stub _clrsoftintr, mips_splsw, SLOT_clrsoftintr

        stub mips_cpu_switch_resume, mips_locore_jumpvec, SLOT_cpu_switch_resume
        STUB(mips_locore_jumpvec, tlb_update_addr)
        STUB(mips_locore_jumpvec, tlb_get_asid)
        STUB(mips_locore_jumpvec, tlb_set_asid)
        STUB(mips_locore_jumpvec, tlb_invalidate_all)
        STUB(mips_locore_jumpvec, tlb_invalidate_globals)
        STUB(mips_locore_jumpvec, tlb_invalidate_asids)
        STUB(mips_locore_jumpvec, tlb_invalidate_addr)
        STUB(mips_locore_jumpvec, tlb_record_asids)
        STUB(mips_locore_jumpvec, tlb_read_entry)
        STUB(mips_locore_jumpvec, tlb_write_entry)

        STUB(mips_locore_atomicvec, mutex_enter)
        STUB(mips_locore_atomicvec, mutex_exit)
        STUB(mips_locore_atomicvec, mutex_spin_enter)
        STUB(mips_locore_atomicvec, mutex_spin_exit)
        // Each has the names of all the word sizes that are one here.
        stub _atomic_cas_32, mips_locore_atomicvec, SLOT_cas_uint, \
             atomic_cas_uint, atomic_cas_32, atomic_cas_uint_ni, atomic_cas_32_ni, _atomic_cas_uint, _atomic_cas_32_ni
        stub _atomic_cas_ulong, mips_locore_atomicvec, SLOT_cas_ulong, \
             atomic_cas_ulong, atomic_cas_ptr, atomic_cas_ulong_ni, atomic_cas_ptr_ni
        stub _ucas_32, mips_locore_atomicvec, SLOT_ucas_32, __ucas_32
