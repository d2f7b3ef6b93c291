// The two system-wide recursive locks.
//
// The configuration lock serialises changes to the set of devices, drivers and modules; its holder may sleep.
// The big kernel lock is for code that is not safe without it, of which one processor has none.
#pragma once

#include "lib/base.h"

void kernconfig_lock_init();
void kernconfig_lock();
void kernconfig_unlock();
bool kernconfig_is_held();

class [[nodiscard]] kernconfig_guard : noncopyable {
public:
    kernconfig_guard() { kernconfig_lock(); }
    ~kernconfig_guard() { kernconfig_unlock(); }
};

inline constexpr int KERNEL_UNLOCK_ALL = 0;
inline constexpr int KERNEL_UNLOCK_ONE = -1;

void kernel_lock_init();
void _kernel_lock(int holds);
void _kernel_unlock(int holds, int* old_holds);
bool _kernel_locked_p();

// Panics unless the caller is in a context that may sleep.
void assert_sleepable();
