// Trace files: each has a queue of records and a kernel thread that writes them out in batches.
#pragma once

#include "kern/proc/proc.h"
#include "kern/trace/ktrace.h"

struct file;

// A record on its way to the file.
struct trace_entry {
    static constexpr size_t inline_size = 32;

    list_link<trace_entry> link;
    union {
        trace_header header;
        trace_header_old old_header; // once it has been converted for writing
    };
    void* payload;
    size_t capacity;
    alignas(8) char inline_payload[inline_size];
};

using trace_queue = list<trace_entry, &trace_entry::link>;

// Guarded by ktrace_lock.
struct trace_desc {
    list_link<trace_desc> link;
    file* fp;
    unsigned refs; // traced processes, and LWPs at work on it; the writer ends when none is left
    trace_queue queue;
    unsigned queued;
    unsigned lost;     // records dropped since the last report
    bool drain_wanted; // a recorder waits for the queue to empty
    bool stalled;      // such a wait has timed out: nobody is to wait again until it does
    callout wake_callout;
    condvar drain_cv;
    condvar work_cv;
};

// Null if it may not wait and memory is short.
trace_entry* trace_entry_alloc(size_t payload_size, bool may_wait);
void trace_entry_free(trace_entry* entry);

// Queues the entry for the current process's file, or frees it.
void ktraddentry(trace_entry* entry, bool may_wait);

// These two return a reference; the first may find none. Both take ktrace_lock.
trace_desc* ktd_lookup(file* fp);
[[nodiscard]] int ktd_open(file* fp, trace_desc** desc);

// With ktrace_lock.
void ktd_hold(trace_desc* desc);
void ktd_release(trace_desc* desc);

// Stops every trace to the file; with `check`, only those that the caller may, or EPERM.
int ktrderefall(trace_desc* desc, bool check);

void trace_entries_init();

// While this lives the current LWP makes no records, whatever it does.
class [[nodiscard]] tracing_guard : noncopyable {
public:
    tracing_guard() { curlwp->private_flags |= LPF_TRACING; }
    ~tracing_guard() { curlwp->private_flags &= ~LPF_TRACING; }
};
