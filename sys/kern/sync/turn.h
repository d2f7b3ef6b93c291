// A turn at something one thread at a time may do while it sleeps, such as a unit's configuration or a
// writer's use of a shared buffer: `busy`, guarded by `lock`, says that a thread has its turn, and the others
// wait on `cv`. A signal ends the wait, and error() then says so; the turn is not taken.
#pragma once

#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"

class [[nodiscard]] turn_guard : noncopyable {
public:
    // Where `over` is given, its turning true also ends the wait, and the turn is then taken at once.
    turn_guard(mutex& lock, condvar& cv, bool& busy, const bool* over = nullptr)
        : lock_(lock), cv_(cv), busy_(busy)
    {
        mutex_guard held(lock_);
        while (busy_ && !(over && *over))
            if ((error_ = cv_wait_sig(&cv_, &lock_)) != 0)
                return;
        busy_ = true;
    }

    ~turn_guard()
    {
        if (error_)
            return;
        mutex_guard held(lock_);
        busy_ = false;
        cv_broadcast(&cv_);
    }

    int error() const { return error_; }

private:
    mutex& lock_;
    condvar& cv_;
    bool& busy_;
    int error_ = 0;
};
