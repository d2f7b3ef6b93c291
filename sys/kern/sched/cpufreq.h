// Processor frequency: the one place where a driver that can change it registers, and its users ask.
//
// Thread context only. Frequencies are in MHz.
#pragma once

#include "kern/sync/xcall.h"

inline constexpr unsigned CPUFREQ_STATE_MAX = 32;

struct cpufreq_state {
    uint32_t frequency;
    uint32_t power;
    uint32_t latency; // of a switch to it, in microseconds
    uint32_t index;
};

struct cpufreq {
    char name[16];
    void* cookie;
    xc_func get_frequency; // both are called with the cookie and a uint32_t*
    xc_func set_frequency;
    unsigned state_count;
    cpufreq_state states[CPUFREQ_STATE_MAX]; // fastest first
};

// Keeps the states that are in range and in order, measures their latencies, and selects the fastest.
[[nodiscard]] int cpufreq_register(const cpufreq* driver);
void cpufreq_deregister();

void cpufreq_suspend(cpu_info* ci);
void cpufreq_resume(cpu_info* ci);

uint32_t cpufreq_get(cpu_info* ci); // 0 without a driver
void cpufreq_set(cpu_info* ci, uint32_t frequency);
void cpufreq_set_all(uint32_t frequency);

// ENODEV without a driver.
[[nodiscard]] int cpufreq_get_backend(cpufreq* copy);
[[nodiscard]] int cpufreq_get_state(uint32_t frequency, cpufreq_state* copy); // the nearest one not faster
[[nodiscard]] int cpufreq_get_state_index(unsigned index, cpufreq_state* copy);
