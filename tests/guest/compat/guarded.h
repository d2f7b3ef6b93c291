// A record that a call fills, with bytes behind it that the call must leave alone.
#pragma once

#include "check.h"

template <typename T>
class guarded {
public:
    guarded() { fill_pattern(this, sizeof(*this), 1); }
    ~guarded() { CHECK(has_pattern(guard_, sizeof(guard_), 1, sizeof(T))); }

    T* operator&() { return &value_; }
    T* operator->() { return &value_; }

private:
    T value_;
    char guard_[32];
};
