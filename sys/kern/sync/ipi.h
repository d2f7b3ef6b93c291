// Inter-processor interrupts: registered handlers and one-off messages, run at IPL_HIGH.
//
// With one processor there is nobody to interrupt: a request aimed at this processor stays pending until
// ipi_cpu_handler() next runs, and the group forms run the caller's own share at once.
#pragma once

#include "lib/base.h"

struct cpu_info;
struct kcpuset;

using ipi_func = void (*)(void* arg);

struct ipi_msg {
    ipi_func func;
    void* arg;
    volatile unsigned pending; // processors that have still to run it
};

void ipi_sysinit();
void ipi_percpu_init();

unsigned ipi_register(ipi_func func, void* arg); // 0 when the table is full
void ipi_unregister(unsigned id);
void ipi_trigger(unsigned id, cpu_info* ci);
void ipi_trigger_multi(unsigned id, const kcpuset* targets);
void ipi_trigger_broadcast(unsigned id, bool skip_self);
void ipi_cpu_handler();

void ipi_unicast(ipi_msg* msg, cpu_info* ci);
void ipi_multicast(ipi_msg* msg, const kcpuset* targets);
void ipi_broadcast(ipi_msg* msg, bool skip_self);
void ipi_wait(ipi_msg* msg);
