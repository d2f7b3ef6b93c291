// The end of read() and write() for a file type that makes them itself (fileops::read_call, write_call).
//
// read() and write() hand such a type the descriptor's slot and jump to it, so that the call keeps one frame.
// Whatever the outcome, the type's call ends with one of these: they set the result, turn an error after
// part of the data moved into the count as the other types' calls do, send SIGPIPE for EPIPE, trace the
// transfer when tracing is on, and let the slot go. `fp` is the file looked up before the transfer, which the
// slot keeps alive even if a close clears it meanwhile.
#pragma once

#include "kern/exec/sysent.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/trace/ktrace.h"

int end_buffer_call(uio_rw direction, fdfile* ff, const file* fp, user_ptr<const void> buffer, size_t done,
                    int error, syscall_result& result);

// After `done` bytes moved without an error: in line, for a type's usual way.
[[gnu::always_inline]] inline int end_buffer_call(uio_rw direction, fdfile* ff, const file* fp,
                                                  user_ptr<const void> buffer, size_t done,
                                                  syscall_result& result)
{
    const unsigned refcnt = ff->refcnt;
    unsigned unusual = (refcnt & FDFILE_CLOSING) | unsigned(ktrace_on);
    if (unlikely(unusual != 0))
        return end_buffer_call(direction, ff, fp, buffer, done, 0, result);
    result = done;
    ff->refcnt = refcnt - 1;
    asm("" : "+r"(unusual)); // 0, returned from where it is rather than kept from before
    return int(unusual);
}
