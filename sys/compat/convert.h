// Between the records of earlier releases and the current ones.
//
// widen(old) gives the current record and narrow(current, &old) fills a zeroed old one; the copy routines
// here find the overload for their types. Seconds are sign-extended on the way in and wrap on the way out.
#pragma once

#include "abi/compat_time.h"
#include "abi/time.h"
#include "kern/exec/arguments.h"
#include "lib/string.h"

inline timeval widen(const timeval50& old) { return {old.tv_sec, old.tv_usec}; }
inline timespec widen(const timespec50& old) { return {old.tv_sec, old.tv_nsec}; }
inline void narrow(const timeval& time, timeval50* old) { *old = {int32_t(time.tv_sec), time.tv_usec}; }
inline void narrow(const timespec& time, timespec50* old) { *old = {int32_t(time.tv_sec), time.tv_nsec}; }

template <typename Old, typename Current>
[[nodiscard]] int copyin_old(user_ptr<Old> from, Current* to)
{
    std::remove_const_t<Old> old;
    TRY(copyin(from, &old));
    *to = widen(old);
    return 0;
}

template <typename Old>
[[nodiscard]] int copyout_old(const auto& current, user_ptr<Old> to)
{
    Old old;
    zero(old);
    narrow(current, &old);
    return copyout(old, to);
}

template <typename Old>
[[nodiscard]] int copyout_old_if_wanted(const auto& current, user_ptr<Old> to)
{
    return to ? copyout_old(current, to) : 0;
}

// As optional_copyin, for an old record.
template <typename Current>
class optional_old {
public:
    [[nodiscard]] int fetch(auto from)
    {
        present_ = bool(from);
        return from ? copyin_old(from, &value_) : 0;
    }

    Current* get() { return present_ ? &value_ : nullptr; }

private:
    Current value_;
    bool present_ = false;
};

// For the routines that are handed the means to copy their time-out.
inline int tscopyin(user_ptr<const void> from, timespec* to)
{
    return copyin_old(from.cast<const timespec50>(), to);
}
inline int tscopyout(const timespec* from, user_ptr<void> to)
{
    return copyout_old(*from, to.cast<timespec50>());
}
