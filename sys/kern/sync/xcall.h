// Cross-calls: running a function on every processor, or on a given one.
//
// A low-priority call runs in a kernel thread and may sleep. A high-priority one runs in a soft interrupt and
// must not. Requesting and waiting both need thread context.
#pragma once

#include "lib/base.h"

struct cpu_info;

using xc_func = void (*)(void* arg1, void* arg2);

inline constexpr unsigned XC_HIGHPRI = 0x1;

// Flag bits that make a high-priority call run at the given soft-interrupt level.
unsigned xc_encode_ipl(int ipl);

void xc_init_cpu(cpu_info* ci);

// Both return a ticket for xc_wait().
uint64_t xc_broadcast(unsigned flags, xc_func func, void* arg1, void* arg2);
uint64_t xc_unicast(unsigned flags, xc_func func, void* arg1, void* arg2, cpu_info* ci);
void xc_wait(uint64_t ticket);
void xc_barrier(unsigned flags);
