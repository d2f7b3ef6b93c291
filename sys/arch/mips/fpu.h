// The floating-point unit, which is switched lazily: it keeps the registers of the last thread that used it,
// and only that thread has the coprocessor marked usable in its user Status. The kernel never computes in it.
#pragma once

#include "arch/mips/frame.h"
#include "lib/bits.h"

struct lwp;

inline constexpr unsigned FPU_ID_REGISTER = 0;
inline constexpr unsigned FPU_CSR_REGISTER = 31;

// The IEEE exceptions, as they lie in each of the FCSR's three groups.
inline constexpr unsigned FP_INEXACT = 0x01;
inline constexpr unsigned FP_UNDERFLOW = 0x02;
inline constexpr unsigned FP_OVERFLOW = 0x04;
inline constexpr unsigned FP_DIVIDE_BY_ZERO = 0x08;
inline constexpr unsigned FP_INVALID = 0x10;
inline constexpr unsigned FP_UNIMPLEMENTED = 0x20; // only as a cause

inline constexpr uint32_t FCSR_ROUNDING = bits(1, 0);
inline constexpr uint32_t FCSR_FLAGS = bits(6, 2);
inline constexpr uint32_t FCSR_ENABLES = bits(11, 7);
inline constexpr uint32_t FCSR_CAUSES = bits(17, 12);
inline constexpr uint32_t FCSR_CONDITION = bit(23);

// Gives the unit to the current thread.
void fpu_load();
// Brings the thread's registers into its pcb, and takes the unit away from it.
void fpu_save(lwp* l);
// Forgets them: the thread's next use starts from zeros.
void fpu_discard(lwp* l);
bool fpu_used_p(const lwp* l);

// Makes `registers` the thread's state, whatever the unit holds.
void fpu_replace(lwp* l, const fpreg& registers);

// The current thread's user code raised an exception: on MIPS III a trap, on MIPS I an interrupt. The
// interrupt handler only silences the unit and leaves the rest to ast(), which may sleep.
void mips_fpu_trap(trap_frame* frame);
void mips_fpu_intr();
void mips_fpu_exception(trap_frame* frame, uint32_t fcsr);

enum class fp_outcome { done, trapped, illegal };

// Performs one arithmetic instruction on saved registers. The FCSR gets the causes and flags.
fp_outcome mips_emul_fp(uint32_t word, fpreg* fp);
