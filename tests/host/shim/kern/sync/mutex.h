#pragma once

#include "lib/base.h"

enum mutex_type { MUTEX_DEFAULT, MUTEX_SPIN };

// With one thread, all that can go wrong is taking it twice.
struct mutex {
    bool held;
};

inline void mutex_init(mutex* m, mutex_type, int) { m->held = false; }
inline void mutex_destroy(mutex* m) { KASSERT(!m->held); }
inline void mutex_spin_enter(mutex* m) { KASSERT(!std::exchange(m->held, true)); }
inline void mutex_spin_exit(mutex* m) { KASSERT(std::exchange(m->held, false)); }

class mutex_guard : noncopyable {
public:
    explicit mutex_guard(mutex& m) : m_(m) { KASSERT(!std::exchange(m_.held, true)); }
    ~mutex_guard() { m_.held = false; }

private:
    mutex& m_;
};
