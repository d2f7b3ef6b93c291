// Working memory for a scope: on the stack when it is small enough, otherwise allocated, which may sleep.
#pragma once

#include "kern/alloc/kmem.h"

// It is not zeroed.
template <size_t StackBytes>
class scratch_buffer : noncopyable {
public:
    explicit scratch_buffer(size_t size)
        : size_(size), data_(size <= StackBytes ? local_ : kmem_alloc(size, KM_SLEEP))
    {}
    ~scratch_buffer()
    {
        if (size_ > StackBytes)
            kmem_free(data_, size_);
    }

    void* data() const { return data_; }

    template <typename T>
    T* as() const
    {
        return static_cast<T*>(data_);
    }

private:
    alignas(KMEM_ALIGN) char local_[StackBytes];
    size_t size_;
    void* data_;
};
