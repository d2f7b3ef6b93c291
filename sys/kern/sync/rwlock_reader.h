// Read holds of reader/writer locks with their uncontended cases in line, for the paths that take read holds
// most often (the path walk's). The owner word must be one the atomic operations take, so this header is
// for the kernel's own build; the headers that the host's tests compile declare only the calls.
#pragma once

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

// A read hold by rw_enter_reader() and rw_exit_reader().
class [[nodiscard]] rw_read_guard : noncopyable {
public:
    explicit rw_read_guard(rwlock& rw) : rw_(&rw) { rw_enter_reader(rw_); }
    ~rw_read_guard() { rw_exit_reader(rw_); }

private:
    rwlock* const rw_;
};
