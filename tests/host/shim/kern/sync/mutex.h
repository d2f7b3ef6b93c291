#pragma once

#include "lib/base.h"

enum mutex_type { MUTEX_DEFAULT };

// With one thread, all that can go wrong is taking it twice.
struct mutex {
    bool held;
};

inline void mutex_init(mutex* m, mutex_type, int) { m->held = false; }

class mutex_guard : noncopyable {
public:
    explicit mutex_guard(mutex& m) : m_(m) { KASSERT(!std::exchange(m_.held, true)); }
    ~mutex_guard() { m_.held = false; }

private:
    mutex& m_;
};
