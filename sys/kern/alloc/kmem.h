// The general kernel allocator: the blocks, records and flags of lib/heap.h, and what only the kernel uses.
#pragma once

#include "lib/heap.h"

inline constexpr size_t KMEM_ALIGN = 8;

struct pool_cache;

void kmem_init();
// The cache that serves blocks of a size, or null where whole pages do.
pool_cache* kmem_cache_of(size_t size);

// The size that a request really gets.
constexpr size_t kmem_roundup_size(size_t size) { return (size + KMEM_ALIGN - 1) & ~(KMEM_ALIGN - 1); }

// Strings. Free them with kmem_strfree(), which measures them: do not shorten them in place.
[[nodiscard, gnu::format(printf, 1, 2)]] char* kmem_asprintf(const char* format, ...);
[[nodiscard]] char* kmem_strdupsize(const char* string, size_t* size, int flags);
[[nodiscard]] char* kmem_strndup(const char* string, size_t max_length, int flags);
void kmem_strfree(const char* string);

[[nodiscard]] inline char* kmem_strdup(const char* string, int flags = KM_SLEEP)
{
    return kmem_strdupsize(string, nullptr, flags);
}

// A temporary buffer that is the caller's own when that is large enough.
[[nodiscard]] void* kmem_tmpbuf_alloc(size_t size, void* stack_buffer, size_t stack_size, int flags);
void kmem_tmpbuf_free(void* buffer, size_t size, void* stack_buffer);

// A zeroed array of plain records; null for a count of zero. The caller bounds a count that comes from
// outside: a sleeping request that can never be met panics.
template <typename T>
[[nodiscard]] T* kmem_new_array(size_t count, int flags = KM_SLEEP)
{
    if (count == 0)
        return nullptr;
    const size_t size = count > ~size_t{0} / sizeof(T) ? ~size_t{0} : count * sizeof(T);
    return static_cast<T*>(kmem_zalloc(size, flags));
}

template <typename T>
void kmem_delete_array(T* array, size_t count)
{
    if (array)
        kmem_free(const_cast<std::remove_cv_t<T>*>(array), count * sizeof(T));
}

// A zeroed array, owned by the scope in the same way. It may be empty.
template <typename T>
class kmem_array {
public:
    kmem_array() = default;
    explicit kmem_array(size_t wanted, int flags = KM_SLEEP)
        : items(kmem_new_array<T>(wanted, flags)), count(items ? wanted : 0)
    {}
    kmem_array(kmem_array&& other) { *this = std::move(other); }
    ~kmem_array() { kmem_delete_array(items, count); }

    kmem_array& operator=(kmem_array&& other)
    {
        std::swap(items, other.items);
        std::swap(count, other.count);
        return *this;
    }

    T* data() const { return items; }
    size_t size() const { return count; }
    size_t size_bytes() const { return count * sizeof(T); }
    T* begin() const { return items; }
    T* end() const { return items + count; }
    T& operator[](size_t index) const { return items[index]; }
    explicit operator bool() const { return items != nullptr; }

    template <typename U>
    U* as() const
    {
        return reinterpret_cast<U*>(items);
    }

    T* release()
    {
        count = 0;
        return std::exchange(items, nullptr);
    }

private:
    T* items = nullptr;
    size_t count = 0;
};

using kmem_buffer = kmem_array<char>;
