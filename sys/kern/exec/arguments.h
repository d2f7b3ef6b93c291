// System-call arguments that point to a record or are null.
#pragma once

#include "arch/mips/copy.h"

// The kernel's copy of such a record.
template <typename T>
class optional_copyin {
public:
    [[nodiscard]] int fetch(user_ptr<const T> from)
    {
        present_ = bool(from);
        return from ? copyin(from, &value_) : 0;
    }

    // Null if the argument was.
    T* get() { return present_ ? &value_ : nullptr; }

private:
    T value_;
    bool present_ = false;
};

template <typename T>
[[nodiscard]] inline int copyout_if_wanted(const std::type_identity_t<T>& from, user_ptr<T> to)
{
    return to ? copyout(from, to) : 0;
}
