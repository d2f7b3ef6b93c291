// A busy buffer that is released at the end of the scope, unless it has been written or handed on.
#pragma once

#include "kern/alloc/debug_fill.h"
#include "kern/vfs/buf.h"

class held_buf : noncopyable {
public:
    held_buf() = default;
    ~held_buf() { reset(); }

    operator buf*() const { return bp_; }
    buf* operator->() const { return bp_; }

    template <typename T>
    T* at(size_t offset = 0) const
    {
        if (unlikely(debug_buffer_checks))
            debug_check_buffer_access(bp_, offset, sizeof(T));
        return reinterpret_cast<T*>(buf_bytes(bp_) + offset);
    }

    // For a function that stores a buffer, or null on failure.
    buf** out()
    {
        reset();
        return &bp_;
    }

    buf* release() { return std::exchange(bp_, nullptr); }

    void reset(uint32_t cache_state = 0)
    {
        if (bp_)
            brelse(release(), cache_state);
    }

    void invalidate() { reset(BC_INVAL); }
    [[nodiscard]] int write() { return bwrite(release()); }
    void write_async() { bawrite(release()); }
    void write_later() { bdwrite(release()); }

    [[nodiscard]] int write_or_delay(bool now)
    {
        if (now)
            return write();
        write_later();
        return 0;
    }

private:
    buf* bp_ = nullptr;
};

inline bool buf_is_valid(const buf* bp) { return bp->b_dstate & (BD_DONE | BD_DELWRI); }
