// Holds of reader/writer locks with their uncontended cases in line, for the paths that take them most often
// (the path walk's read holds, the vnode lock, the buffer cache's windows). The owner word must be one the
// atomic operations take, so this header is for the kernel's own build; the headers that the host's tests
// compile declare only the calls.
#pragma once

#include "arch/mips/curlwp.h"
#include "kern/sync/rwlock.h"
#include "lib/atomic.h"

// rw_tryenter(rw, RW_READER), rw_enter(rw, RW_READER) and, for a read hold, rw_exit(rw), with their
// uncontended cases in line, for the paths that take read holds most often (the path walk's). The rest is
// left to the calls.
[[gnu::always_inline]] inline bool rw_tryenter_reader(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    if (likely(!(word & (RW_WRITE_LOCKED | RW_WRITE_WANTED))) &&
        likely(atomic_cas(&rw->owner, word, word + RW_ONE_READER) == word))
        return true;
    return rw_tryenter(rw, RW_READER);
}

[[gnu::always_inline]] inline void rw_enter_reader(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    if (likely(!(word & (RW_WRITE_LOCKED | RW_WRITE_WANTED))) &&
        likely(atomic_cas(&rw->owner, word, word + RW_ONE_READER) == word))
        return;
    rw_enter(rw, RW_READER);
}

[[gnu::always_inline]] inline void rw_exit_reader(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    if (likely(!(word & (RW_WRITE_LOCKED | RW_HAS_WAITERS))) &&
        likely(atomic_cas(&rw->owner, word, word - RW_ONE_READER) == word))
        return;
    rw_exit(rw);
}

// rw_enter(rw, RW_WRITER) and, for a hold of either kind, rw_exit(rw), likewise. A new writer takes back the
// writers' claim, as rw_enter() does.
[[gnu::always_inline]] inline void rw_enter_writer(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    const uintptr_t held =
        (reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED) + (word & ~RW_WRITE_WANTED);
    if (likely(!(word & (RW_WRITE_LOCKED | RW_HOLDER_MASK))) &&
        likely(atomic_cas(&rw->owner, word, held) == word))
        return;
    rw_enter(rw, RW_WRITER);
}

[[gnu::always_inline]] inline void rw_exit_held(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    const uintptr_t hold =
        word & RW_WRITE_LOCKED ? reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED : RW_ONE_READER;
    if (likely(!(word & RW_HAS_WAITERS)) && likely(atomic_cas(&rw->owner, word, word - hold) == word))
        return;
    rw_exit(rw);
}

// A hold taken and given back by a pair of the above.
template <void (*Enter)(rwlock*), void (*Exit)(rwlock*)>
class [[nodiscard]] rw_inline_guard : noncopyable {
public:
    explicit rw_inline_guard(rwlock& rw) : rw_(&rw) { Enter(rw_); }
    ~rw_inline_guard() { Exit(rw_); }

private:
    rwlock* const rw_;
};

using rw_read_guard = rw_inline_guard<rw_enter_reader, rw_exit_reader>;
using rw_write_guard = rw_inline_guard<rw_enter_writer, rw_exit_held>;
