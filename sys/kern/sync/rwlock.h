// Reader/writer locks: any number of readers, or one writer.
//
// Holders may sleep; hardware interrupts must not take these locks. A waiting writer keeps new readers out,
// so a reader that enters twice can deadlock. A zeroed record is a free lock.
#pragma once

#include "lib/base.h"

struct lwp;

enum rw_op { RW_READER, RW_WRITER };

// The owner word: flags below, and above them the writing thread or the number of readers.
inline constexpr uintptr_t RW_HAS_WAITERS = 0x01;
inline constexpr uintptr_t RW_WRITE_WANTED = 0x02;
inline constexpr uintptr_t RW_WRITE_LOCKED = 0x04;
inline constexpr uintptr_t RW_ONE_READER = 0x20;
inline constexpr uintptr_t RW_HOLDER_MASK = ~(RW_ONE_READER - 1);

struct rwlock {
    uintptr_t owner;
};

inline void rw_init(rwlock* rw) { rw->owner = 0; }

inline void rw_destroy(rwlock*) {}

void rw_enter(rwlock* rw, rw_op op);
void rw_exit(rwlock* rw);
[[nodiscard]] bool rw_tryenter(rwlock* rw, rw_op op);
void rw_downgrade(rwlock* rw);
[[nodiscard]] bool rw_tryupgrade(rwlock* rw); // succeeds only for the sole reader

// All false for a null pointer. Only rw_write_held() knows whether the caller is the holder.
bool rw_read_held(const rwlock* rw);
bool rw_write_held(const rwlock* rw);
bool rw_lock_held(const rwlock* rw);

// The mode in which a held lock is held.
inline rw_op rw_lock_op(const rwlock* rw) { return (rw->owner & RW_WRITE_LOCKED) ? RW_WRITER : RW_READER; }

lwp* rw_owner(const rwlock* rw);
bool rw_owner_running(const rwlock* rw);

// Reference-counted locks, for a lock that several objects share.
void rw_obj_init();
rwlock* rw_obj_alloc();
rwlock* rw_obj_tryalloc();
void rw_obj_hold(rwlock* rw);
bool rw_obj_free(rwlock* rw); // true when that was the last reference
unsigned rw_obj_refcnt(const rwlock* rw);

class [[nodiscard]] rw_guard : noncopyable {
public:
    rw_guard(rwlock* rw, rw_op op) : rw_(rw) { rw_enter(rw_, op); }
    rw_guard(rwlock& rw, rw_op op) : rw_guard(&rw, op) {}
    ~rw_guard() { rw_exit(rw_); }

private:
    rwlock* const rw_;
};
