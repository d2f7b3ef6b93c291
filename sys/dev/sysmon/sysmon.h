// The system-monitoring device, which three services share, and their queue of deferred work.
#pragma once

#include "kern/device/devsw.h"
#include "kern/module/module.h"

enum sysmon_minor : unsigned { SYSMON_MINOR_ENVSYS, SYSMON_MINOR_WDOG, SYSMON_MINOR_POWER, SYSMON_MINORS };

struct sysmon_opvec {
    int (*open)() = nullop;
    int (*close)() = nullop;
    int (*ioctl)(ioctl_word command, void* data, int flags) = enodev;
    int (*read)(uio* transfer, int ioflags) = enodev;
    int (*poll)(int events) = [](int events) { return events; };
    int (*kqfilter)(struct knote* kn) = default_op<EPERM>();
};

// Null operations detach the service; EBUSY while it is open.
[[nodiscard]] int sysmon_attach_minor(sysmon_minor minor, const sysmon_opvec* operations);

// Tasks run one at a time in the "sysmon" thread, higher priorities first. Interrupts may queue them.
[[nodiscard]] int sysmon_task_queue_sched(unsigned priority, void (*function)(void*), void* arg);

// Waits for the tasks queued so far at that priority or above. Not for a task to call.
void sysmon_task_queue_barrier(unsigned priority);

// Counts a user of the thread; the last one to go stops it.
int sysmon_task_queue_init();
int sysmon_task_queue_fini();
