// Deferred protocol input: a protocol whose input is too slow or takes too coarse locks for the network soft
// interrupt queues each packet here, and a worker thread per processor calls the protocol's real input with
// softnet_lock held.
//
// wqinput_input() is called from the protocol's input path in the soft interrupt; it never sleeps. Each
// processor's list holds at most WQINPUT_LIST_MAXLEN packets; what does not fit is freed and counted in
// net.wqinput.<name>.inputq.drops.
#pragma once

#include "lib/base.h"

struct mbuf;
struct wqinput;

inline constexpr unsigned WQINPUT_LIST_MAXLEN = 256;

using wqinput_input_fn = void (*)(mbuf* m, int offset, int protocol);

wqinput* wqinput_create(const char* name, wqinput_input_fn input); // at start-up; never freed
void wqinput_input(wqinput* wqi, mbuf* m, int offset, int protocol);

// For tests: the packets queued on this processor and not yet handed over, the drops of all processors, and
// a limit on the work items (0: none), as when memory is short.
unsigned wqinput_queued(const wqinput* wqi);
uint64_t wqinput_drops(const wqinput* wqi);
void wqinput_limit_items(wqinput* wqi, unsigned items);
