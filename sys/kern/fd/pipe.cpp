// Pipes.
//
// Each end has a record; the two point at each other and share a mutex. The data lie in the read end's ring
// buffer, so a writer works on its peer. The mutex is not held across a copy that may wait for a page: a
// reader or writer owns the buffer meanwhile through the record's PIPE_LOCKED flag. The usual read or write
// of one buffer holds it instead across a copy that gives up rather than wait, and goes the general way when
// that fails. Only threads take the mutex, never an interrupt (the event filters run with it held, or in a
// thread), so the usual read and write take and release it in line.

#include "abi/filio.h"
#include "abi/stat.h"
#include "abi/tty.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "arch/mips/pmap.h"
#include "kern/alloc/pool.h"
#include "kern/fd/buffer_call.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sync/mutex_threads.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/time/timehands.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "uvm/km.h"

static constexpr size_t PIPE_SIZE = 16384;
static constexpr size_t BIG_PIPE_SIZE = 65536;
static constexpr size_t PIPE_LOW_WATER = PIPE_SIZE / 3; // writers are woken below this
static constexpr size_t PIPE_ATOMIC = PIPE_BUF;         // writes up to this size are never split

namespace {

// A time stamp without the padding of a timespec, which a stamp on every transfer need not copy.
struct pipe_time {
    time_t sec;
    long nsec;

    timespec as_timespec() const { return {.tv_sec = sec, .tv_nsec = nsec, .padding = 0}; }
};

[[gnu::always_inline]] static inline void stamp(pipe_time* at) { getnanotime_in_line(&at->sec, &at->nsec); }

struct pipe_buffer {
    size_t count;
    size_t in;
    size_t out;
    size_t size;
    char* data; // pageable

    size_t space() const { return size - count; }
};

// An end's state, one word.
enum pipe_state : uint32_t {
    PIPE_ASYNC = 0x001, // send SIGIO to the owner
    PIPE_EOF = 0x010,
    PIPE_SIGNAL_ON_READ = 0x020, // the next read that leaves room must announce it
    PIPE_LOCKED = 0x100,         // a reader or writer owns the buffer across a copy
    PIPE_RESTART = 0x400,        // a descriptor is being closed: sleepers are to return ERESTART
    // In a read end's record: someone may be watching the pipe, or waiting for data or room. Set before
    // anyone starts to, and cleared only when a look finds nobody.
    PIPE_WATCHED = 0x800,
};
FLAG_SET(pipe_state);

struct pipe {
    mutex* lock; // guards all below, in both records
    condvar readable;
    condvar writable;
    condvar drained;  // `busy` has reached 0
    condvar unlocked; // `locked` has been cleared
    pipe_buffer buffer;
    selinfo sel;
    pipe_time accessed;
    pipe_time modified;
    timespec created;
    file_owner owner;
    uint32_t waiters; // for PIPE_LOCKED to be cleared
    pipe* peer;       // null once the other end is closed
    pipe_state state;
    int busy;         // LWPs reading or writing this record's buffer
    char* own_buffer; // a read end's; it stays with the record in the cache, without its pages
    uidinfo* charged; // a read end's: whose pipe memory it counts in

    bool has(pipe_state flag) const { return state & flag; }
    bool broken() const { return has(PIPE_EOF) || !peer || peer->has(PIPE_EOF); }
};

struct pipe_reason {
    int band;
    int code;
};

// The other end of a transfer: a transfer descriptor, or one buffer in the calling process's space. A move
// goes between it and the pipe's buffer; after an error it has moved nothing that counts.
struct descriptor_end {
    uio* io;

    size_t left() const { return io->resid; }
    int move(char* bytes, size_t length) { return uiomove(bytes, length, io); }
};

// A read() or write() as the descriptor layer hands it over (fileops::read_call).
struct pipe_call {
    fdfile* ff;
    file* fp;
    user_ptr<const void> buffer;
    size_t count;
    syscall_result* result;
};

template <uio_rw Direction>
struct buffer_end {
    vaddr_t address;
    size_t remaining;

    size_t left() const { return remaining; }
    int move(char* bytes, size_t length)
    {
        if (unlikely(curcpu()->want_resched))
            preempt_point();
        const int error = Direction == UIO_READ ? copyout(bytes, user_ptr<void>(address), length)
                                                : copyin(user_ptr<const void>(address), bytes, length);
        if (unlikely(error != 0))
            return error;
        address += length;
        remaining -= length;
        return 0;
    }
};

} // namespace

static constexpr pipe_reason DATA_ARRIVED = {POLLIN | POLLRDNORM, POLL_IN};
static constexpr pipe_reason SPACE_FREED = {POLLOUT, POLL_OUT};
static constexpr pipe_reason HUNG_UP = {POLLHUP, POLL_HUP};

static constinit object_cache<pipe> pipe_rd_cache{};
static constinit object_cache<pipe> pipe_wr_cache{};

static unsigned maxbigpipes = 32;
static unsigned nbigpipe;
static unsigned amountpipekva;

// The pipe memory that one unprivileged user may hold, in bytes; set at start to a share of memory.
static int pipe_user_kva;
static constexpr unsigned PIPE_USER_SHARE = 8;

// Buffers.

static char* alloc_buffer(size_t size, int flags)
{
    const vaddr_t address = uvm_km_alloc(kernel_map, size, 0, UVM_KMF_PAGEABLE | flags);
    if (address != 0)
        amountpipekva += size;
    return reinterpret_cast<char*>(address);
}

static void free_buffer(char* data, size_t size)
{
    amountpipekva -= size;
    uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(data), size, UVM_KMF_PAGEABLE);
}

static void try_big_buffer(pipe* p)
{
    if (nbigpipe >= maxbigpipes || p->buffer.size > PIPE_SIZE || p->buffer.count != 0)
        return;
    if (char* data = alloc_buffer(BIG_PIPE_SIZE, 0)) {
        p->buffer = {.count = 0, .in = 0, .out = 0, .size = BIG_PIPE_SIZE, .data = data};
        nbigpipe++;
    }
}

static void pipe_free_kmem(pipe* p)
{
    if (p->buffer.data == p->own_buffer)
        return;
    nbigpipe--;
    free_buffer(p->buffer.data, p->buffer.size);
}

// Locking and notification, all with the mutex.

// Out of line, so that taking a free buffer needs none of the registers of the wait.
[[gnu::noinline]] static int wait_for_buffer(pipe* p, bool interruptible)
{
    while (p->has(PIPE_LOCKED)) {
        p->waiters++;
        int error = 0;
        if (interruptible)
            error = cv_wait_sig(&p->unlocked, p->lock);
        else
            cv_wait(&p->unlocked, p->lock);
        p->waiters--;
        TRY(error);
    }
    return 0;
}

// Only a writer that has slept for room takes the buffer back uninterruptibly.
static int lock_buffer(pipe* p, bool interruptible = true)
{
    if (unlikely(p->has(PIPE_LOCKED)))
        TRY(wait_for_buffer(p, interruptible));
    p->state |= PIPE_LOCKED;
    return 0;
}

static void unlock_buffer(pipe* p)
{
    p->state &= ~PIPE_LOCKED;
    if (unlikely(p->waiters != 0))
        cv_signal(&p->unlocked);
}

// Wakes those who watch `watched`, and sends SIGIO for `signalled`, which may be null.
static inline void notify(pipe* watched, pipe* signalled, pipe_reason reason)
{
    selnotify(&watched->sel, reason.band, NOTE_SUBMIT);
    if (signalled && unlikely(signalled->has(PIPE_ASYNC)))
        fownsignal(signalled->owner, SIGIO, reason.code, reason.band, signalled);
}

// The end of a read or a write: the busy count, the long-term lock if `held`, and the flags in `cleared` go
// in one change of the state word, before anyone is woken; all with the mutex. Returns whether the caller
// was the last thread in the record.
[[gnu::always_inline]] static inline bool finish_state(pipe* p, bool held, pipe_state cleared,
                                                       pipe_state set = {})
{
    const bool idle = likely(--p->busy == 0);
    cleared |= pipe_state(unsigned{held} * PIPE_LOCKED); // by a shift rather than a branch
    if (idle)
        cleared |= PIPE_RESTART;
    p->state = (p->state & ~cleared) | set;
    return idle;
}

// The wake-ups of finish_state()'s caller: a thread waiting for the long-term lock, a close waiting for the
// record to drain.
[[gnu::always_inline]] static inline void finish_wakeups(pipe* p, bool held, bool idle)
{
    if (held && unlikely(p->waiters != 0))
        cv_signal(&p->unlocked);
    if (idle)
        cv_broadcast(&p->drained);
}

[[gnu::always_inline]] static inline void finish(pipe* p, bool held, pipe_state cleared, pipe_state set = {})
{
    finish_wakeups(p, held, finish_state(p, held, cleared, set));
}

// Whether the end of a read or a write may have someone to wake or signal: a thread waiting on `also`, on
// the long-term lock or for the record to drain, a watcher of the record, or a `signalled` record that
// wants SIGIO. The words are joined before the one test, so that the loads overlap; the usual answer is no.
// Sleepers and watchers come and go under the mutex, which the caller holds, so the queues are read plainly.
[[gnu::always_inline]] static inline bool may_wake(const pipe* p, const condvar* also, const pipe* signalled)
{
    return (sel_watchers(&p->sel) | p->waiters | !p->drained.waiters.empty() | !also->waiters.empty() |
            (signalled->state & PIPE_ASYNC)) != 0;
}

// The watching that PIPE_WATCHED stands for, which may begin at either end: on `own`'s record or its peer's.
static void watch(pipe* own)
{
    own->state |= PIPE_WATCHED;
    if (own->peer)
        own->peer->state |= PIPE_WATCHED;
}

// Whether anyone watches the read end `p` for the usual transfers' wake-ups: a watcher of the record, a
// thread waiting for data or room, or an end that wants SIGIO. If nobody does, the flag goes, until one
// begins to.
static bool still_watched(pipe* p)
{
    const pipe* peer = p->peer;
    const bool watched =
        (sel_watchers(&p->sel) | !p->readable.waiters.empty() | !p->writable.waiters.empty() |
         (p->state & PIPE_ASYNC) | (peer && peer->has(PIPE_ASYNC))) != 0;
    if (!watched)
        p->state &= ~PIPE_WATCHED;
    return watched;
}

// Reading, with the long-term lock.

// Moves what there is, at least a byte, without waiting for more. `lock` is the pipe's mutex, held, at the
// caller's hand.
// `wanted` is what the descriptor asks for now.
template <typename End>
[[gnu::always_inline]] static inline int drain_buffer(pipe* p, End& end, mutex* lock, size_t wanted)
{
    pipe_buffer& buffer = p->buffer;
    // Most reads take what they want, or all there is, in one pass: a second comes after the end of the ring.
    do {
        const size_t length = min(min(buffer.size - buffer.out, buffer.count), wanted);
        {
            mutex_released unlocked(lock);
            TRY(end.move(buffer.data + buffer.out, length));
        }
        buffer.out += length;
        buffer.count -= length;
        // Starting again at the front keeps small transfers within the first page.
        if (buffer.count == 0)
            buffer.in = buffer.out = 0;
        else if (buffer.out == buffer.size)
            buffer.out = 0;
        wanted = end.left();
    } while (unlikely(wanted > 0 && buffer.count > 0));
    return 0;
}

// When the buffer is empty and nothing has been read yet. It gives the long-term lock up while it waits;
// `held` says whether it has it again at the end.
template <typename End>
[[gnu::always_inline]] static inline int read_after_waiting(const file* fp, pipe* p, End& end, bool& held)
{
    for (bool restart = false;;) {
        if (p->has(PIPE_EOF))
            return 0;
        if (fp->flags & FNONBLOCK)
            return EAGAIN;
        unlock_buffer(p);
        held = false;
        notify(p, p->peer, SPACE_FREED);
        cv_broadcast(&p->writable);
        if (restart)
            return ERESTART;
        p->state |= PIPE_WATCHED;
        TRY(cv_wait_sig(&p->readable, p->lock));
        restart = p->has(PIPE_RESTART);
        TRY(lock_buffer(p));
        held = true;
        if (p->buffer.count > 0)
            return drain_buffer(p, end, p->lock, end.left());
    }
}

// The same, out of line; it lets the long-term lock go at its end.
template <typename End>
[[gnu::noinline]] static int wait_and_read(const file* fp, pipe* p, End& end)
{
    bool held = true;
    const int error = read_after_waiting(fp, p, end, held);
    if (held)
        unlock_buffer(p);
    return error;
}

// The wake-ups at the end of a read, for when there may be someone to wake.
[[gnu::noinline]] static void wake_after_read(pipe* p, bool held, bool idle, bool announce)
{
    finish_wakeups(p, held, idle);
    if (likely(p->buffer.count < PIPE_LOW_WATER))
        cv_broadcast(&p->writable);
    if (announce)
        notify(p, p->peer, SPACE_FREED);
}

template <typename End>
[[gnu::always_inline]] static inline int read_into(file* fp, End& end)
{
    pipe* p = fp->data_as<pipe>();
    mutex* const lock = p->lock;
    mutex_guard locked(lock);
    size_t wanted = end.left();
    asm("" : "+r"(wanted)); // now, where the load fills a wait, not again after the stores to the record

    const pipe_state state = p->state;
    p->busy++;
    int error = 0;
    if (likely(!(state & PIPE_LOCKED)))
        p->state = state | PIPE_LOCKED;
    else
        error = lock_buffer(p);
    bool held = error == 0;
    if (likely(held && wanted != 0)) {
        if (likely(p->buffer.count > 0)) {
            error = drain_buffer(p, end, lock, wanted);
        } else {
            error = wait_and_read(fp, p, end);
            held = false;
        }
    }
    if (error == 0)
        stamp(&p->accessed);

    // Room is announced once there is enough, after a read that made some or a write that asked for it.
    const bool announce =
        p->buffer.space() >= PIPE_ATOMIC && (end.left() != wanted || p->has(PIPE_SIGNAL_ON_READ));
    const bool idle = finish_state(p, held, pipe_state(unsigned{announce} * PIPE_SIGNAL_ON_READ));
    const pipe* peer = p->peer;
    if (unlikely(!peer || may_wake(p, &p->writable, peer)))
        wake_after_read(p, held, idle, announce);
    return error;
}

static int pipe_read(file* fp, off_t*, uio* io, kauth_cred*, int)
{
    descriptor_end end = {io};
    return read_into(fp, end);
}

// Out of line, so that the usual way keeps few registers. The compiler may not look into it, so the usual
// way keeps its call in memory, where it takes none of the saved registers.
template <uio_rw Direction>
[[gnu::noipa]] static int call_in_general(const pipe_call& call)
{
    buffer_end<Direction> end = {call.buffer.address(), call.count};
    int error;
    if constexpr (Direction == UIO_READ)
        error = read_into(call.fp, end);
    else
        error = write_from(call.fp, end);
    return end_buffer_call(Direction, call.ff, call.fp, call.buffer, call.count - end.remaining, error,
                           *call.result);
}

// The end of a usual transfer that moved `length` bytes, when it is not the usual end.
template <uio_rw Direction>
[[gnu::noipa]] static int end_unusually(const pipe_call& call, size_t length)
{
    return end_buffer_call(Direction, call.ff, call.fp, call.buffer, length, 0, *call.result);
}

// The end of a usual transfer that moved `length` bytes.
template <uio_rw Direction>
[[gnu::always_inline]] static inline int end_usual(const pipe_call& call, size_t length)
{
    int unusual = end_buffer_call_usually(call.ff, length, *call.result);
    if (unlikely(unusual != 0))
        return end_unusually<Direction>(call, length);
    asm("" : "+r"(unusual)); // 0, returned from where it is rather than kept from before
    return unusual;
}

// What the usual read takes: nobody owns the buffer, there are data, and what the read takes lies in one
// piece. 0 for any other.
[[gnu::always_inline]] static inline size_t usual_read_length(const pipe* p, size_t wanted)
{
    const pipe_buffer& ring = p->buffer;
    const size_t length = min(min(ring.size - ring.out, ring.count), wanted);
    return !p->has(PIPE_LOCKED) && (length == wanted || length == ring.count) ? length : 0;
}

// The end of the usual read, which took `length` bytes.
[[gnu::always_inline]] static inline void took_out(pipe* p, size_t length)
{
    pipe_buffer& ring = p->buffer;
    const size_t left = ring.count - length, size = ring.size;
    size_t out = ring.out + length;
    ring.count = left;
    // Starting again at the front keeps small transfers within the first page.
    if (left == 0)
        ring.in = out = 0;
    else if (out == size)
        out = 0;
    ring.out = out;
    const bool announce = size - left >= PIPE_ATOMIC;
    const pipe_state state = p->state;
    if (announce)
        p->state = state & ~PIPE_SIGNAL_ON_READ;
    // The state is the one read here: with the mutex nobody else changes it.
    stamp(&p->accessed);
    if (unlikely(state & PIPE_WATCHED) && still_watched(p))
        wake_after_read(p, false, false, announce);
}

// The usual read of a buffer holds the mutex throughout, across a copy that does not wait for a page, and
// so needs neither the long-term lock nor the count of those in the record. Anything else, a fault among
// them, goes the general way, from the start. The call lies in memory, and the record's fields are read
// again after each call, so that few are kept across them.
static int pipe_read_call(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result)
{
    const pipe_call call = {.ff = ff, .fp = ff->file, .buffer = buffer, .count = count, .result = &result};
    pipe* p = call.fp->data_as<pipe>();
    mutex_enter_threads_only(p->lock);
    const size_t length = usual_read_length(p, call.count);
    if (likely(length != 0) &&
        likely(copyout_nowait(p->buffer.data + p->buffer.out, call.buffer.cast<void>(), length) == 0)) {
        took_out(p, length);
        mutex_exit_threads_only(p->lock);
        return end_usual<UIO_READ>(call, length);
    }
    mutex_exit_threads_only(p->lock);
    return call_in_general<UIO_READ>(call);
}

// Writing, with the long-term lock of the read end's record `p`.

static size_t writable_bytes(const pipe* p, size_t wanted)
{
    const size_t space = p->buffer.space();
    return space >= wanted ? wanted : wanted <= PIPE_ATOMIC ? 0 : space;
}

// Moves `length` bytes, which fit, without waiting for room. `lock` is as for drain_buffer().
template <typename End>
[[gnu::always_inline]] static inline int fill_buffer(pipe* p, End& end, mutex* lock, size_t length)
{
    pipe_buffer& buffer = p->buffer;
    const size_t first = min(length, buffer.size - buffer.in);
    if (length != 0) {
        mutex_released unlocked(lock);
        TRY(end.move(buffer.data + buffer.in, first));
        if (unlikely(first < length))
            TRY(end.move(buffer.data, length - first));
    }
    buffer.in += length;
    if (buffer.in >= buffer.size)
        buffer.in -= buffer.size;
    buffer.count += length;
    return 0;
}

static void announce_data(pipe* p)
{
    if (p->buffer.count == 0)
        return;
    cv_broadcast(&p->readable);
    notify(p, p, DATA_ARRIVED);
}

// When the rest does not fit. It gives the long-term lock up while it waits, and takes it back whatever
// comes.
template <typename End>
[[gnu::noinline]] static int wait_and_write(const file* fp, pipe* p, End& end)
{
    for (bool restart = false;;) {
        if (p->has(PIPE_EOF))
            return EPIPE;
        if (fp->flags & FNONBLOCK)
            return EAGAIN;
        if (restart)
            return ERESTART;
        announce_data(p);
        unlock_buffer(p);
        p->state |= PIPE_WATCHED;
        const int error = cv_wait_sig(&p->writable, p->lock);
        (void)lock_buffer(p, false);
        TRY(error);
        if (p->has(PIPE_EOF))
            return EPIPE;
        restart = p->has(PIPE_RESTART);
        TRY(fill_buffer(p, end, p->lock, writable_bytes(p, end.left())));
        if (end.left() == 0)
            return 0;
    }
}

// A write that may get a bigger buffer or has to wait for room.
template <typename End>
[[gnu::noinline]] static int write_uncommon(const file* fp, pipe* p, End& end)
{
    // A long write may get a bigger buffer, once, at its start.
    if (end.left() > PIPE_SIZE)
        try_big_buffer(p);
    TRY(fill_buffer(p, end, p->lock, writable_bytes(p, end.left())));
    return end.left() != 0 ? wait_and_write(fp, p, end) : 0;
}

// The wake-ups at the end of a write, for when there may be someone to wake.
[[gnu::noinline]] static void wake_after_write(pipe* p, bool held, bool idle)
{
    finish_wakeups(p, held, idle);
    announce_data(p);
}

template <typename End>
[[gnu::always_inline]] static inline int write_from(file* fp, End& end)
{
    const pipe* own = fp->data_as<pipe>();
    mutex* const lock = own->lock; // the peer's too
    mutex_guard locked(lock);
    // The loads come before the tests, whose waits they fill; the count is not loaded again after the stores
    // to the record.
    pipe* p = own->peer;
    size_t wanted = end.left();
    asm("" : "+r"(wanted));
    if (unlikely(!p))
        return EPIPE;
    const pipe_state state = p->state;
    size_t space = p->buffer.space();
    if (unlikely(state & PIPE_EOF))
        return EPIPE;

    p->busy++;
    if (likely(!(state & PIPE_LOCKED))) {
        p->state = state | PIPE_LOCKED;
    } else {
        if (const int error = lock_buffer(p); unlikely(error != 0)) {
            finish(p, false, {});
            return error;
        }
        space = p->buffer.space();
    }
    // Most writes fit at once; they need nothing of the file after this.
    const int error = likely(wanted <= PIPE_SIZE && wanted <= space) ? fill_buffer(p, end, lock, wanted)
                                                                     : write_uncommon(fp, p, end);
    if (error == 0)
        stamp(&p->modified);

    const bool idle = finish_state(p, true, {}, PIPE_SIGNAL_ON_READ);
    if (unlikely(may_wake(p, &p->readable, p)))
        wake_after_write(p, true, idle);
    return error;
}

static int pipe_write(file* fp, off_t*, uio* io, kauth_cred*, int)
{
    descriptor_end end = {io};
    return write_from(fp, end);
}

// What the usual write puts in: the read end is open, nobody owns its buffer, and the data, at least a byte,
// fit there in one piece. 0 for any other.
[[gnu::always_inline]] static inline size_t usual_write_length(const pipe* p, size_t count)
{
    const pipe_buffer& ring = p->buffer;
    // With count - 1 a write of nothing fails the tests of room.
    const unsigned unusual = (p->state & (PIPE_EOF | PIPE_LOCKED)) | unsigned{count - 1 >= ring.space()} |
                             unsigned{count - 1 >= ring.size - ring.in};
    return unusual == 0 ? count : 0;
}

// The end of the usual write, which put `length` bytes in.
[[gnu::always_inline]] static inline void put_in(pipe* p, size_t length)
{
    pipe_buffer& ring = p->buffer;
    ring.in += length;
    if (ring.in == ring.size)
        ring.in = 0;
    ring.count += length;
    const pipe_state state = p->state;
    p->state = state | PIPE_SIGNAL_ON_READ;
    // The state is the one read here: with the mutex nobody else changes it.
    stamp(&p->modified);
    if (unlikely(state & PIPE_WATCHED) && still_watched(p))
        wake_after_write(p, false, false);
}

// The usual write of a buffer, as the usual read above.
static int pipe_write_call(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result)
{
    const pipe_call call = {.ff = ff, .fp = ff->file, .buffer = buffer, .count = count, .result = &result};
    const pipe* own = call.fp->data_as<pipe>();
    mutex_enter_threads_only(own->lock); // the peer's too
    pipe* p = own->peer;
    const size_t length = likely(p) ? usual_write_length(p, call.count) : 0;
    if (likely(length != 0) &&
        likely(copyin_nowait(call.buffer, p->buffer.data + p->buffer.in, length) == 0)) {
        put_in(p, length);
        mutex_exit_threads_only(p->lock);
        return end_usual<UIO_WRITE>(call, length);
    }
    // Looked up again, so that `own` need not be kept.
    mutex_exit_threads_only(call.fp->data_as<pipe>()->lock);
    return call_in_general<UIO_WRITE>(call);
}

// The other operations.

static int pipe_ioctl(file* fp, ioctl_word request, void* data)
{
    pipe* p = fp->data_as<pipe>();
    int* value = static_cast<int*>(data);
    if (request == TIOCSPGRP || request == FIOSETOWN)
        return fsetown(&p->owner, request, data);

    mutex_guard held(p->lock);
    switch (request) {
    case FIONBIO:
        return 0;
    case FIOASYNC:
        p->state = *value != 0 ? p->state | PIPE_ASYNC : p->state & ~PIPE_ASYNC;
        watch(p);
        return 0;
    case FIONREAD:
        *value = p->buffer.count;
        return 0;
    case FIONWRITE:
        *value = p->peer ? p->peer->buffer.count : 0;
        return 0;
    case FIONSPACE:
        *value = p->peer ? p->peer->buffer.space() : 0;
        return 0;
    case TIOCGPGRP:
    case FIOGETOWN:
        return fgetown(p->owner, request, data);
    default:
        return EPASSON;
    }
}

static int pipe_poll(file* fp, int events)
{
    pipe* p = fp->data_as<pipe>();
    mutex_guard held(p->lock);
    const int read_events = events & (POLLIN | POLLRDNORM);
    const int write_events = events & POLLOUT;

    int ready = p->broken() ? POLLHUP : 0;
    if (p->buffer.count > 0 || p->has(PIPE_EOF))
        ready |= read_events;
    if (p->broken() || p->peer->buffer.space() >= PIPE_ATOMIC)
        ready |= write_events;
    if (ready != 0)
        return ready;

    // Either record announces a hang-up, which is reported whether or not it was asked for.
    watch(p);
    if (read_events || !write_events)
        selrecord(curlwp, &p->sel);
    if (write_events)
        selrecord(curlwp, &p->peer->sel);
    return 0;
}

static int pipe_stat(file* fp, struct stat* st)
{
    const pipe* p = fp->data_as<pipe>();
    mutex_guard held(p->lock);
    zero(*st);
    st->st_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    st->st_blksize = p->buffer.size == 0 && p->peer ? p->peer->buffer.size : p->buffer.size;
    st->st_size = p->buffer.count;
    st->st_blocks = p->buffer.count != 0;
    st->st_atim = p->accessed.as_timespec();
    st->st_mtim = p->modified.as_timespec();
    st->st_ctim = st->st_birthtim = p->created;
    st->st_uid = kauth_cred_geteuid(fp->cred);
    st->st_gid = kauth_cred_getegid(fp->cred);
    return 0;
}

static void pipe_restart(file* fp)
{
    pipe* own = fp->data_as<pipe>();
    mutex_guard held(own->lock);
    pipe* p = fp->flags & FWRITE ? own->peer : own;
    if (p && p->busy != 0) {
        p->state |= PIPE_RESTART;
        cv_broadcast(fp->flags & FWRITE ? &p->writable : &p->readable);
    }
}

static void pipeclose(pipe* p)
{
    {
        mutex_guard held(p->lock);
        p->state |= PIPE_EOF;
        notify(p, p, HUNG_UP);
        while (p->busy != 0) {
            cv_broadcast(&p->writable);
            cv_wait(&p->drained, p->lock);
        }
        if (pipe* peer = p->peer) {
            peer->state |= PIPE_EOF;
            peer->peer = nullptr;
            notify(peer, peer, HUNG_UP);
            cv_broadcast(&peer->readable);
        }
        // What is left are the peer's write filters, which now find no peer and never look here again.
        klist_init(&p->sel.knotes);
    }
    fown_clear(&p->owner);
    seldestroy(&p->sel);
    mutex_obj_free(std::exchange(p->lock, nullptr));
    p->peer = nullptr;
    p->state = PIPE_SIGNAL_ON_READ;
    pipe_free_kmem(p);
    if (p->own_buffer) {
        // The cache keeps the addresses of the buffer but not its pages, which go back to the system.
        const auto start = reinterpret_cast<vaddr_t>(p->own_buffer);
        uvm_km_pgremove(start, start + PIPE_SIZE);
        pmap_update(pmap_kernel());
        atomic_add(&std::exchange(p->charged, nullptr)->pipe_bytes, -int(PIPE_SIZE));
    }
    (p->own_buffer ? pipe_rd_cache : pipe_wr_cache).put(p);
}

static int pipe_close(file* fp)
{
    pipeclose(static_cast<pipe*>(std::exchange(fp->data, nullptr)));
    return 0;
}

// Event filters. The hook is the watched descriptor's own record.

// The record on whose list a knote lies, if it is still there.
static pipe* watched_record(const struct knote* kn)
{
    pipe* own = static_cast<pipe*>(kn->hook);
    return kn->kev.filter == EVFILT_READ ? own : own->peer;
}

static void filt_pipedetach(struct knote* kn)
{
    mutex_guard held(static_cast<pipe*>(kn->hook)->lock);
    if (pipe* p = watched_record(kn))
        selremove_knote(&p->sel, kn);
}

static int filt_pipe(struct knote* kn, long hint)
{
    const pipe* own = static_cast<pipe*>(kn->hook);
    const bool needs_lock = !(hint & NOTE_SUBMIT);
    if (needs_lock)
        mutex_enter(own->lock);

    const bool reading = kn->kev.filter == EVFILT_READ;
    const bool broken = own->broken();
    const size_t bytes = reading ? own->buffer.count : broken ? 0 : own->peer->buffer.space();
    kn->kev.data = bytes;
    if (broken)
        knote_set_eof(kn, 0);

    if (needs_lock)
        mutex_exit(own->lock);
    return broken || bytes >= (reading ? 1 : PIPE_ATOMIC);
}

static constexpr filterops pipe_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_pipedetach, .event = filt_pipe};

static int pipe_kqfilter(file* fp, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    mutex_guard held(fp->data_as<pipe>()->lock);
    kn->hook = fp->data;
    pipe* p = watched_record(kn);
    if (!p)
        return EBADF;
    kn->ops = &pipe_filtops;
    watch(p);
    selrecord_knote(&p->sel, kn);
    return 0;
}

static constexpr fileops pipeops = {
    .name = "pipe",
    .read = pipe_read,
    .write = pipe_write,
    .ioctl = pipe_ioctl,
    .poll = pipe_poll,
    .stat = pipe_stat,
    .close = pipe_close,
    .kqfilter = pipe_kqfilter,
    .restart = pipe_restart,
    .read_call = pipe_read_call,
    .write_call = pipe_write_call,
};

// Creation.

template <bool ReadEnd>
static int pipe_ctor(void*, void* object, int)
{
    pipe* p = new (object) pipe{.state = PIPE_SIGNAL_ON_READ};
    if (ReadEnd)
        p->own_buffer = alloc_buffer(PIPE_SIZE, UVM_KMF_WAITVA);
    cv_init(&p->readable, "pipe_rd");
    cv_init(&p->writable, "pipe_wr");
    cv_init(&p->drained, "pipe_drn");
    cv_init(&p->unlocked, "pipe_lk");
    return ReadEnd && !p->own_buffer ? ENOMEM : 0;
}

static void pipe_dtor(void*, void* object) { free_buffer(static_cast<pipe*>(object)->own_buffer, PIPE_SIZE); }

void pipe_init()
{
    pipe_user_kva = ptoa(physmem) / PIPE_USER_SHARE;
    pipe_wr_cache.init("pipewr", IPL_NONE, 0, pipe_ctor<false>);
    pipe_rd_cache.init("piperd", IPL_NONE, 0, pipe_ctor<true>, pipe_dtor);
}

static void pipe_create(pipe* p, pipe* peer, mutex* lock)
{
    p->lock = lock;
    p->peer = peer;
    p->buffer = {.count = 0, .in = 0, .out = 0, .size = p->own_buffer ? PIPE_SIZE : 0, .data = p->own_buffer};
    getnanotime(&p->created);
    p->accessed = p->modified = {.sec = p->created.tv_sec, .nsec = p->created.tv_nsec};
    p->owner = {};
}

int pipe1(lwp* l, int fds[2], int flags)
{
    if (flags & ~(O_NONBLOCK | O_CLOEXEC | O_NOSIGPIPE))
        return EINVAL;

    file* files[2];
    TRY(fd_allocfile(&files[0], &fds[0]));
    scope_exit abort_read_end([&] { fd_abort(l->process, files[0], fds[0]); });
    TRY(fd_allocfile(&files[1], &fds[1]));
    uidinfo* user = uid_find(kauth_cred_geteuid(l->cred));
    const bool within_limit = atomic_add_nv(&user->pipe_bytes, int(PIPE_SIZE)) <= pipe_user_kva ||
                              kauth_authorize_process(l->cred, KAUTH_PROCESS_RLIMIT, l->process,
                                                      KAUTH_PROCESS_RLIMIT_BYPASS, nullptr, RLIMIT_DATA) == 0;
    pipe* read_end = within_limit ? pipe_rd_cache.get() : nullptr;
    if (!read_end) {
        atomic_add(&user->pipe_bytes, -int(PIPE_SIZE));
        fd_abort(l->process, files[1], fds[1]);
        return ENOMEM;
    }
    abort_read_end.dismiss();
    read_end->charged = user;

    pipe* const ends[2] = {read_end, pipe_wr_cache.get()};
    mutex* lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    mutex_obj_hold(lock);
    pipe_create(ends[0], ends[1], lock);
    pipe_create(ends[1], ends[0], lock);

    for (int end = 0; end < 2; end++) {
        files[end]->flags = (end == 0 ? FREAD : FWRITE) | (flags & FMASK);
        files[end]->type = DTYPE_PIPE;
        files[end]->data = ends[end];
        files[end]->ops = &pipeops;
        fd_set_exclose(l, fds[end], flags & O_CLOEXEC);
        fd_affix(l->process, files[end], fds[end]);
    }
    return 0;
}

SYSCTL_SETUP(sysctl_kern_pipe_setup)
{
    const auto dir = sysctl_dir(log, {CTL_KERN}).node("pipe", "Pipe settings", {.number = KERN_PIPE});
    dir.value("maxbigpipes", "Maximum number of \"big\" pipes", &maxbigpipes,
              {.number = KERN_PIPE_MAXBIGPIPES, .flags = SYSCTL_F_READWRITE});
    dir.value("nbigpipes", "Number of \"big\" pipes", &nbigpipe, {.number = KERN_PIPE_NBIGPIPES});
    dir.value("kvasize", "Amount of kernel memory consumed by pipe buffers", &amountpipekva,
              {.number = KERN_PIPE_KVASIZE});
    dir.value("user_kva", "Amount of pipe memory that one unprivileged user may hold", &pipe_user_kva,
              {.flags = SYSCTL_F_READWRITE});
}
