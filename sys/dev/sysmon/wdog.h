// Watchdog timers. Drivers register them; at most one is armed at a time.
#pragma once

#include "abi/wdog.h"
#include "lib/list.h"

struct sysmon_wdog {
    const char* name;
    void* cookie;

    // Applies `mode` and `period`, replacing WDOG_PERIOD_DEFAULT. Both may run in the clock soft interrupt.
    int (*setmode)(sysmon_wdog* watchdog);
    int (*tickle)(sysmon_wdog* watchdog);

    uint32_t period; // in seconds
    int mode;

    // The service's own.
    pid_t tickler;
    hlist_link<sysmon_wdog> link;

    int tickle_mode() const { return mode & WDOG_MODE_MASK; }
};

[[nodiscard]] int sysmon_wdog_register(sysmon_wdog* watchdog);

// Waits, interruptibly, until it is disarmed.
[[nodiscard]] int sysmon_wdog_unregister(sysmon_wdog* watchdog);

// The period in clock ticks, as far as an int goes.
int sysmon_wdog_ticks(const sysmon_wdog* watchdog);
