// Time-stamping the edges of a pulse-per-second signal, for serial drivers.
//
// The driver zeroes the state, sets the capabilities and calls pps_init(). All calls need timecounter_lock.
#pragma once

#include "abi/timex.h"
#include "kern/time/timecounter.h"

struct timehands;

// A counter reading, with what is needed to turn it into a time as long as the snapshot lasts.
struct pps_reading {
    const timehands* snapshot;
    uint32_t generation; // 0 if the reading is useless
    uint64_t count;
};

struct pps_state {
    pps_reading captured;
    pps_params_t params;
    pps_info_t info;
    int capabilities;
    timecounter* counter; // of the last event
    uint64_t assert_count, clear_count, counter_change_count;
};

// For pps_ref_event(): one of the first three, and perhaps the last.
enum : int {
    PPS_REFEVNT_CAPTURED = 0x1,
    PPS_REFEVNT_CURRENT = 0x2,
    PPS_REFEVNT_MIDPOINT = 0x4,
    PPS_REFEVNT_COUNT_MASK = 0xf,
    PPS_REFEVNT_ABSOLUTE = 0x10, // do not subtract the reference
};

void pps_init(pps_state* pps);
void pps_capture(pps_state* pps);
void pps_event(pps_state* pps, int event); // PPS_CAPTUREASSERT or PPS_CAPTURECLEAR
void pps_ref_event(pps_state* pps, int event, const bintime* reference, int mode);
[[nodiscard]] int pps_ioctl(ioctl_word command, void* data, pps_state* pps); // EPASSON if not its own
