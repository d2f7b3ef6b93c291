// What the source files of power management share.
#pragma once

#include "kern/device/pmf.h"
#include "kern/sched/workqueue.h"

// kern.pmf.debug
extern int pmf_debug_event, pmf_debug_suspend, pmf_debug_suspensor, pmf_debug_idle, pmf_debug_transition;

extern workqueue* pmf_suspend_workqueue;
void pmf_suspend_worker(work* item, void* unused);

bool pmf_resume_layer(device_t dev, devact_level level, const pmf_qual* qual);
bool pmf_shutdown_layer(device_t dev, devact_level level, int howto);
