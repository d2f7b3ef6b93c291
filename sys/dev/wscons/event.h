// The queue through which an input device hands events to the program that has it open.
//
// Producers run at IPL_VM or in an interrupt. Everything else is for the owner's device entries.
#pragma once

#include "abi/wsevent.h"
#include "kern/fd/select.h"
#include "kern/sync/mutex.h"

struct proc;
struct softint_handler;
struct uio;

// An event before it has its time stamp.
struct wsevent {
    wsevent_type type;
    int value;
};

inline constexpr unsigned WSEVENT_SLOTS = 256; // one always stays empty

// Zeroed, it is closed.
struct wsevent_queue {
    unsigned get, put;
    selinfo sel;
    proc* opener; // gets SIGIO. It may be gone: only compare it with what the id finds
    pid_t opener_id;
    softint_handler* softint;
    bool wanted; // a reader sleeps
    bool async;
    wsevent_record* ring; // null while closed
    int version;
    mutex read_lock; // held to move `get`, and keeps the ring while a copy sleeps
};

void wsevent_init(wsevent_queue* queue, proc* opener); // leaves an open queue as it is
void wsevent_fini(wsevent_queue* queue);               // a reader that still sleeps gets EIO

// All of them, or none and ENOSPC.
[[nodiscard]] int wsevent_inject(wsevent_queue* queue, const wsevent* events, size_t count);
void wsevent_wakeup(wsevent_queue* queue);

[[nodiscard]] int wsevent_read(wsevent_queue* queue, uio* io, int ioflags);
int wsevent_poll(wsevent_queue* queue, int events, lwp* l);
[[nodiscard]] int wsevent_kqfilter(wsevent_queue* queue, struct knote* kn);

// These two take null for a device that has no queue. The second answers the requests about non-blocking
// and asynchronous I/O, and EPASSON to others.
[[nodiscard]] int wsevent_setversion(wsevent_queue* queue, int version);
[[nodiscard]] int wsevent_ioctl(wsevent_queue* queue, ioctl_word cmd, const void* data);

// For the compatibility module: while it is there, queues can be read in WSEVENT_VERSION_50.
void wsevent_50_init();
void wsevent_50_fini();
