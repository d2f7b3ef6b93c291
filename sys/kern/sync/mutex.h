// Mutexes, the basic lock of the kernel.
//
// The level given to mutex_init() decides the kind. Below IPL_VM a mutex is adaptive: it is owned by a
// thread, waiters sleep and lend it their priority, and hardware interrupts must not take it. From IPL_VM
// up it is a spin mutex: holding it means running at its level, so the holder must not sleep. Spin mutexes
// may be released in any order; the level drops when the last one goes.
//
// A zeroed record is a free adaptive mutex. Neither kind is recursive.
#pragma once

#include "lib/base.h"

struct lwp;

// Says what the caller has in mind; only the level has any effect.
enum mutex_type { MUTEX_SPIN, MUTEX_ADAPTIVE, MUTEX_DEFAULT, MUTEX_DRIVER };

// The owner word.
inline constexpr uintptr_t MUTEX_BIT_SPIN = 0x1;
inline constexpr uintptr_t MUTEX_BIT_WAITERS = 0x2;
inline constexpr uintptr_t MUTEX_OWNER_MASK = 0xfffffff0;
inline constexpr uintptr_t MUTEX_DESTROYED = MUTEX_OWNER_MASK;

struct mutex {
    uintptr_t owner;    // the owning thread and MUTEX_BIT_*
    int ipl;            // the level a spin mutex raises to
    uint32_t spin_word; // never taken with one processor
};
static_assert(sizeof(mutex) == 12);

void mutex_init(mutex* m, mutex_type type, int ipl);
void mutex_destroy(mutex* m);

extern "C" {
// The fast paths belong to the processor code. mutex_enter() and mutex_exit() serve both kinds.
void mutex_enter(mutex* m);
void mutex_exit(mutex* m);
void mutex_spin_enter(mutex* m);
void mutex_spin_exit(mutex* m);

// The slow paths that they fall into.
void mutex_vector_enter(mutex* m);
void mutex_vector_exit(mutex* m);
void mutex_spin_retry(mutex* m);
}

[[nodiscard]] bool mutex_tryenter(mutex* m);

// For assertions: a spin mutex always counts as owned, a null pointer never.
bool mutex_owned(const mutex* m);
lwp* mutex_owner(const mutex* m);
bool mutex_owner_running(const mutex* m);

inline bool mutex_ownable(const mutex*) { return true; }

// Reference-counted mutexes, for a lock that several objects share.
void mutex_obj_init();
mutex* mutex_obj_alloc(mutex_type type, int ipl);
mutex* mutex_obj_tryalloc(mutex_type type, int ipl);
void mutex_obj_hold(mutex* m);
bool mutex_obj_free(mutex* m); // true when that was the last reference
unsigned mutex_obj_refcnt(const mutex* m);

// Calls First on a mutex now and Last at the end of the scope.
template <void First(mutex*), void Last(mutex*)>
class [[nodiscard]] mutex_scope : noncopyable {
public:
    explicit mutex_scope(mutex* m) : m_(m) { First(m_); }
    explicit mutex_scope(mutex& m) : mutex_scope(&m) {}
    ~mutex_scope() { Last(m_); }

private:
    mutex* const m_;
};

using mutex_guard = mutex_scope<mutex_enter, mutex_exit>;          // holds either kind
using spin_guard = mutex_scope<mutex_spin_enter, mutex_spin_exit>; // faster for a known spin mutex
using mutex_released = mutex_scope<mutex_exit, mutex_enter>;       // lets go of a held mutex for a scope
