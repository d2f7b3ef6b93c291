// The host's C library has records and constants of these names: the kernel's take other names here, so
// that the host's headers and the kernel's may come in either order.
#pragma once
#pragma push_macro("static_assert")
// Conditions the kernel's header asserts go unchecked on the host. The variadic form takes
// conditions containing commas, and the inner static_assert is not expanded again, since a macro
// is not replaced within its own expansion.
#define static_assert(...) static_assert(true)
#pragma push_macro("timespec")
#undef timespec
// Each name below follows the same pattern: push saves the host's macro or its absence, #undef
// avoids a conflicting redefinition, and the new macro renames the kernel's declaration. After the
// pops, plain timespec is the host's again and the kernel's record is reached as kernel_timespec.
#define timespec kernel_timespec
#pragma push_macro("timeval")
#undef timeval
#define timeval kernel_timeval
#pragma push_macro("timezone")
#undef timezone
// POSIX C libraries may also have a variable of this name, which would clash in a different way
// from a record.
#define timezone kernel_timezone
#pragma push_macro("itimerspec")
#undef itimerspec
#define itimerspec kernel_itimerspec
#pragma push_macro("itimerval")
#undef itimerval
#define itimerval kernel_itimerval
#pragma push_macro("CLOCK_REALTIME")
#undef CLOCK_REALTIME
// Where the host has this as a macro, leaving it defined would turn the name in a kernel
// declaration into the host's value.
#define CLOCK_REALTIME kernel_CLOCK_REALTIME
#pragma push_macro("CLOCK_VIRTUAL")
#undef CLOCK_VIRTUAL
#define CLOCK_VIRTUAL kernel_CLOCK_VIRTUAL
#pragma push_macro("CLOCK_PROF")
#undef CLOCK_PROF
#define CLOCK_PROF kernel_CLOCK_PROF
#pragma push_macro("CLOCK_MONOTONIC")
#undef CLOCK_MONOTONIC
#define CLOCK_MONOTONIC kernel_CLOCK_MONOTONIC
#pragma push_macro("CLOCK_THREAD_CPUTIME_ID")
#undef CLOCK_THREAD_CPUTIME_ID
#define CLOCK_THREAD_CPUTIME_ID kernel_CLOCK_THREAD_CPUTIME_ID
#pragma push_macro("CLOCK_PROCESS_CPUTIME_ID")
#undef CLOCK_PROCESS_CPUTIME_ID
#define CLOCK_PROCESS_CPUTIME_ID kernel_CLOCK_PROCESS_CPUTIME_ID
#pragma push_macro("ITIMER_REAL")
#undef ITIMER_REAL
// A host may declare this as an enumerator, which #undef cannot remove; only the renaming keeps
// the two apart.
#define ITIMER_REAL kernel_ITIMER_REAL
#pragma push_macro("ITIMER_VIRTUAL")
#undef ITIMER_VIRTUAL
#define ITIMER_VIRTUAL kernel_ITIMER_VIRTUAL
#pragma push_macro("ITIMER_PROF")
#undef ITIMER_PROF
#define ITIMER_PROF kernel_ITIMER_PROF
#pragma push_macro("ITIMER_MONOTONIC")
#undef ITIMER_MONOTONIC
#define ITIMER_MONOTONIC kernel_ITIMER_MONOTONIC
#pragma push_macro("TIMER_ABSTIME")
#undef TIMER_ABSTIME
#define TIMER_ABSTIME kernel_TIMER_ABSTIME
#pragma push_macro("TIMER_MAX")
#undef TIMER_MAX
#define TIMER_MAX kernel_TIMER_MAX
#pragma push_macro("DELAYTIMER_MAX")
#undef DELAYTIMER_MAX
#define DELAYTIMER_MAX kernel_DELAYTIMER_MAX
#pragma push_macro("TFD_TIMER_ABSTIME")
#undef TFD_TIMER_ABSTIME
#define TFD_TIMER_ABSTIME kernel_TFD_TIMER_ABSTIME
#pragma push_macro("TFD_TIMER_CANCEL_ON_SET")
#undef TFD_TIMER_CANCEL_ON_SET
// A name added to this list needs its own pop after the include, or the kernel_ spelling stays in
// force for the rest of the translation unit.
#define TFD_TIMER_CANCEL_ON_SET kernel_TFD_TIMER_CANCEL_ON_SET
#include_next "abi/time.h"
#pragma pop_macro("TFD_TIMER_CANCEL_ON_SET")
#pragma pop_macro("TFD_TIMER_ABSTIME")
#pragma pop_macro("DELAYTIMER_MAX")
#pragma pop_macro("TIMER_MAX")
#pragma pop_macro("TIMER_ABSTIME")
#pragma pop_macro("ITIMER_MONOTONIC")
#pragma pop_macro("ITIMER_PROF")
#pragma pop_macro("ITIMER_VIRTUAL")
#pragma pop_macro("ITIMER_REAL")
#pragma pop_macro("CLOCK_PROCESS_CPUTIME_ID")
#pragma pop_macro("CLOCK_THREAD_CPUTIME_ID")
#pragma pop_macro("CLOCK_MONOTONIC")
#pragma pop_macro("CLOCK_PROF")
#pragma pop_macro("CLOCK_VIRTUAL")
#pragma pop_macro("CLOCK_REALTIME")
#pragma pop_macro("itimerval")
#pragma pop_macro("itimerspec")
#pragma pop_macro("timezone")
#pragma pop_macro("timeval")
#pragma pop_macro("timespec")
#pragma pop_macro("static_assert")
