// Event counters on descriptors, for callers that are not the native call: the calls of other releases.
#pragma once

struct lwp;
struct syscall_result;

// A new counter holding `value`; `flags` are the call's. The result is the descriptor.
[[nodiscard]] int do_eventfd(lwp* l, unsigned value, int flags, syscall_result& result);
