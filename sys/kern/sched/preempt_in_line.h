// kpreempt_disable() in line, for the short paths that take it on every call: a call from a leaf would
// give the leaf a frame of its own.
#pragma once

#include "kern/proc/lwp.h"

[[gnu::always_inline]] inline void kpreempt_disable_in_line() { curlwp->preempt_off_depth++; }
