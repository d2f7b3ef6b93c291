// The end of read() and write() for a file type that makes them itself (fileops::read_call, write_call).
//
// read() and write() hand such a type the descriptor's slot and jump to it, so that the call keeps one frame.
// Whatever the outcome, the type's call ends with end_buffer_call(), or in the usual case with
// end_buffer_call_usually() where that allows: they set the result, turn an error after part of the data
// moved into the count as the other types' calls do, send SIGPIPE for EPIPE, trace the transfer when tracing
// is on, and let the slot go. `fp` is the file looked up before the transfer, which the slot keeps alive even
// if a close clears it meanwhile.
#pragma once

#include "kern/exec/sysent.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/trace/ktrace.h"

int end_buffer_call(uio_rw direction, fdfile* ff, const file* fp, user_ptr<const void> buffer, size_t done,
                    int error, syscall_result& result);

// After `done` bytes moved without an error, the usual end, in line, for a slot that is not being closed
// while nothing is traced. Returns 0, or something else where the call must end with end_buffer_call().
[[gnu::always_inline]] inline int end_buffer_call_usually(fdfile* ff, size_t done, syscall_result& result)
{
    const unsigned refcnt = ff->refcnt;
    const unsigned unusual = (refcnt >> 31) | unsigned(ktrace_on);
    static_assert(FDFILE_CLOSING == 1u << 31);
    if (likely(unusual == 0)) {
        result = done;
        ff->refcnt = refcnt - 1;
    }
    return int(unusual);
}
