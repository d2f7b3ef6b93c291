// Interrupt priority levels.
//
// Raising the level blocks the interrupts at and below it. A raise never lowers; it returns the previous
// level, which is given back to splx(). Every device interrupts at IPL_VM and the clock at IPL_SCHED, but
// all hardware handlers run at IPL_HIGH.
#pragma once

#include "lib/base.h"

inline constexpr int IPL_NONE = 0;
inline constexpr int IPL_SOFTCLOCK = 1;
inline constexpr int IPL_SOFTBIO = 1;
inline constexpr int IPL_SOFTNET = 2;
inline constexpr int IPL_SOFTSERIAL = 2;
inline constexpr int IPL_VM = 3;
inline constexpr int IPL_SCHED = 4;
inline constexpr int IPL_DDB = 5;
inline constexpr int IPL_HIGH = 6;
inline constexpr int IPL_COUNT = 7;

inline constexpr int IPL_BIO = IPL_VM;
inline constexpr int IPL_NET = IPL_VM;
inline constexpr int IPL_TTY = IPL_VM;
inline constexpr int IPL_CLOCK = IPL_SCHED;
inline constexpr int IPL_SERIAL = IPL_HIGH;

extern "C" {
int splhigh();
int splsched();
int splvm();
int splsoftserial();
int splsoftnet();
int splsoftbio();
int splsoftclock();
int splraise(int level);
void splx(int level);
void spl0(); // also enables interrupts in the processor
void splcheck();

// The level of the most urgent pending hardware interrupt, and the Cause bits pending at that level.
int splintr(uint32_t* pending);

// Post and withdraw the processor's two software interrupt requests, given as Cause bits.
void _setsoftintr(uint32_t bits);
void _clrsoftintr(uint32_t bits);

// For each level, the Status mask bits that it disables. The board fills it in.
extern uint32_t ipl_sr_map[IPL_COUNT];
}

inline int splbio() { return splvm(); }
inline int splnet() { return splvm(); }
inline int spltty() { return splvm(); }
inline int splclock() { return splsched(); }
inline int splstatclock() { return splsched(); }
inline int splserial() { return splhigh(); }

// Holds the level at least at `level` for a scope.
class [[nodiscard]] spl_guard {
public:
    [[gnu::always_inline]] explicit spl_guard(int level) : saved(raise(level)) {}
    [[gnu::always_inline]] ~spl_guard() { splx(saved); }
    spl_guard(const spl_guard&) = delete;
    spl_guard& operator=(const spl_guard&) = delete;

private:
    [[gnu::always_inline]] static int raise(int level)
    {
        if (__builtin_constant_p(level) && level == IPL_HIGH)
            return splhigh();
        return splraise(level);
    }

    int saved;
};

// A driver's interrupt handler; it returns non-zero when the interrupt was its own.
using intr_handler = int (*)(void* arg);
