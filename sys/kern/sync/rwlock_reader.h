// Holds of reader/writer locks with their uncontended cases in line, for the paths that take them most often
// (the path walk's read holds, the vnode lock, the buffer cache's windows). The uncontended change of the
// owner word is made with interrupts off, which on our one processor makes it atomic against everything the
// calls do with compare-and-swap; this header is for the kernel's own build, and the headers that the host's
// tests compile declare only the calls.
#pragma once

#include "arch/mips/cp0.h"
#include "arch/mips/curlwp.h"
#include "kern/sync/rwlock.h"

// Replaces the owner word by change(word) unless one of the `busy` bits is set in it. Two status writes and
// a read and a write take fewer instructions than a call of the compare-and-swap, and leave the caller's
// registers alone.
template <typename Change>
[[gnu::always_inline]] inline bool rw_change_unless_blocked(rwlock* rw, uintptr_t busy, Change change)
{
    const uintptr_t word = rw->owner;
    const uintptr_t changed = change(word); // before the test, which may then wait for nothing
    if (unlikely(word & busy))
        return false;
    rw->owner = changed;
    return true;
}

// `Section` is interrupts_off, interrupts_off_to_jump where the caller returns or calls at once, or
// interrupts_off_unpadded where the build's scan is to vouch for what follows.
template <typename Section = interrupts_off, typename Change>
[[gnu::always_inline]] inline bool rw_change_unless(rwlock* rw, uintptr_t busy, Change change)
{
    Section blocked;
    return rw_change_unless_blocked(rw, busy, change);
}

// A read hold's uncontended take and release for a caller that has turned interrupts off already, so that it
// can make other changes in the same section. False where the take must wait, or where rw_exit() must do the
// release once interrupts are on again.
[[gnu::always_inline]] inline bool rw_enter_reader_blocked(rwlock* rw)
{
    return rw_change_unless_blocked(rw, RW_WRITE_LOCKED | RW_WRITE_WANTED,
                                    [](uintptr_t word) { return word + RW_ONE_READER; });
}

[[gnu::always_inline]] inline bool rw_exit_reader_blocked(rwlock* rw)
{
    return rw_change_unless_blocked(rw, RW_WRITE_LOCKED | RW_HAS_WAITERS,
                                    [](uintptr_t word) { return word - RW_ONE_READER; });
}

// The uncontended cases alone, false where a call must do the rest: a read hold's take and release, a
// writer's take (which takes back the writers' claim, as rw_enter() does) and a hold's release. `Section`
// as for rw_change_unless().
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool rw_enter_reader_uncontended(rwlock* rw)
{
    Section blocked;
    return rw_enter_reader_blocked(rw);
}

[[gnu::always_inline]] inline bool rw_exit_reader_uncontended(rwlock* rw)
{
    interrupts_off blocked;
    return rw_exit_reader_blocked(rw);
}

[[gnu::always_inline]] inline bool rw_enter_writer_blocked(rwlock* rw)
{
    const uintptr_t held = reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED;
    return rw_change_unless_blocked(rw, RW_WRITE_LOCKED | RW_HOLDER_MASK,
                                    [=](uintptr_t word) { return held + (word & ~RW_WRITE_WANTED); });
}

template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool rw_enter_writer_uncontended(rwlock* rw)
{
    Section blocked;
    return rw_enter_writer_blocked(rw);
}

// A take of either type in a section of the caller's. The owner word is read before the type's test, so that
// each way finds it loaded.
[[gnu::always_inline]] inline bool rw_enter_blocked(rwlock* rw, bool writer)
{
    const uintptr_t word = rw->owner;
    asm("" : : "r"(word));
    return writer ? rw_enter_writer_blocked(rw) : rw_enter_reader_blocked(rw);
}

// How a hold's release tests the hold's kind: as the compiler lays it out, with the write hold's release
// as the straight way (for callers whose holds are mostly write holds), or with the read hold's count made
// in the owner word's load delay and replaced for a write hold (for callers with both kinds).
enum class rw_release_layout { plain, writer_first, reader_in_delay };

// A hold's release, for a caller that has turned interrupts off already.
template <rw_release_layout Layout = rw_release_layout::plain>
[[gnu::always_inline]] inline bool rw_exit_held_blocked(rwlock* rw)
{
    const uintptr_t writer = reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED;
    return rw_change_unless_blocked(rw, RW_HAS_WAITERS, [=](uintptr_t word) {
        if constexpr (Layout == rw_release_layout::writer_first)
            return word - (likely(word & RW_WRITE_LOCKED) ? writer : RW_ONE_READER);
        if constexpr (Layout == rw_release_layout::reader_in_delay) {
            uintptr_t hold = RW_ONE_READER;
            asm("" : "+r"(hold)); // made before the test, in the load's delay
            if (word & RW_WRITE_LOCKED)
                hold = writer;
            return word - hold;
        }
        return word - (word & RW_WRITE_LOCKED ? writer : RW_ONE_READER);
    });
}

template <typename Section = interrupts_off, rw_release_layout Layout = rw_release_layout::plain>
[[gnu::always_inline]] inline bool rw_exit_held_uncontended(rwlock* rw)
{
    Section blocked;
    return rw_exit_held_blocked<Layout>(rw);
}

// The same for a caller that knows its hold is the write hold, which needs no test of the hold's kind.
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool rw_exit_writer_uncontended(rwlock* rw)
{
    const uintptr_t writer = reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED;
    return rw_change_unless<Section>(rw, RW_HAS_WAITERS, [=](uintptr_t word) { return word - writer; });
}

// rw_tryenter(rw, RW_READER), rw_enter(rw, RW_READER) and, for a read hold, rw_exit(rw), with their
// uncontended cases in line. The rest is left to the calls.
[[gnu::always_inline]] inline bool rw_tryenter_reader(rwlock* rw)
{
    return likely(rw_enter_reader_uncontended(rw)) || rw_tryenter(rw, RW_READER);
}

[[gnu::always_inline]] inline void rw_enter_reader(rwlock* rw)
{
    if (unlikely(!rw_enter_reader_uncontended(rw)))
        rw_enter(rw, RW_READER);
}

[[gnu::always_inline]] inline void rw_exit_reader(rwlock* rw)
{
    if (unlikely(!rw_exit_reader_uncontended(rw)))
        rw_exit(rw);
}

// rw_enter(rw, RW_WRITER) and, for a hold of either kind, rw_exit(rw), likewise.
[[gnu::always_inline]] inline void rw_enter_writer(rwlock* rw)
{
    if (unlikely(!rw_enter_writer_uncontended(rw)))
        rw_enter(rw, RW_WRITER);
}

[[gnu::always_inline]] inline void rw_exit_held(rwlock* rw)
{
    if (unlikely(!rw_exit_held_uncontended(rw)))
        rw_exit(rw);
}

template <typename Section = interrupts_off>
[[gnu::always_inline]] inline void rw_exit_writer(rwlock* rw)
{
    if (unlikely(!rw_exit_writer_uncontended<Section>(rw)))
        rw_exit(rw);
}

// rw_enter(rw, op) for an op known only at run time. `Section` as for rw_change_unless().
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline void rw_enter_inline(rwlock* rw, rw_op op)
{
    const bool taken =
        op == RW_WRITER ? rw_enter_writer_uncontended<Section>(rw) : rw_enter_reader_uncontended<Section>(rw);
    if (unlikely(!taken))
        rw_enter(rw, op);
}

// rw_tryupgrade(rw): the sole read hold becomes the caller's write hold. Its answer needs no call: with
// interrupts off nothing else can change the word meanwhile.
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool rw_tryupgrade_inline(rwlock* rw)
{
    const uintptr_t writer = reinterpret_cast<uintptr_t>(curlwp) | RW_WRITE_LOCKED;
    Section blocked;
    const uintptr_t word = rw->owner;
    if ((word & RW_HOLDER_MASK) != RW_ONE_READER)
        return false;
    rw->owner = word - RW_ONE_READER + writer;
    return true;
}

// rw_downgrade(rw); the call admits the sleeping readers, if there are any.
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline void rw_downgrade_inline(rwlock* rw)
{
    if (unlikely(!rw_change_unless<Section>(rw, RW_HAS_WAITERS, [](uintptr_t) { return RW_ONE_READER; })))
        rw_downgrade(rw);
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
// The same, the release untested; `Section` is that of the release.
template <typename Section = interrupts_off>
using rw_writer_guard = rw_inline_guard<rw_enter_writer, rw_exit_writer<Section>>;
