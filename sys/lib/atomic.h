// Atomic operations on words, and memory barriers.
//
// They are atomic against interrupts and thread switches, and may be used in any context. Each takes any
// 32-bit integer, enumeration or (where it makes sense) pointer; the names with a type suffix are the same
// operations. With one processor the barriers bind only the compiler.
#pragma once

#include "lib/base.h"

#include <bit>
#include <type_traits>

// Stores `desired` if the word holds `expected`; returns what it held.
extern "C" uint32_t _atomic_cas_32(volatile uint32_t* word, uint32_t expected, uint32_t desired);

[[gnu::always_inline]] inline void membar_sync() { compiler_barrier(); }
[[gnu::always_inline]] inline void membar_enter() { membar_sync(); }
[[gnu::always_inline]] inline void membar_exit() { membar_sync(); }
[[gnu::always_inline]] inline void membar_acquire() { membar_sync(); }
[[gnu::always_inline]] inline void membar_release() { membar_sync(); }
[[gnu::always_inline]] inline void membar_producer() { membar_sync(); }
[[gnu::always_inline]] inline void membar_consumer() { membar_sync(); }

template <typename T>
concept atomic_word = sizeof(T) == sizeof(uint32_t) && std::is_scalar_v<T>;

template <typename T>
[[gnu::always_inline]] inline T atomic_load_relaxed(const volatile T* word)
{
    static_assert(sizeof(T) <= sizeof(void*));
    return *word;
}

template <typename T>
[[gnu::always_inline]] inline T atomic_load_acquire(const volatile T* word)
{
    T value = atomic_load_relaxed(word);
    membar_acquire();
    return value;
}

template <typename T>
[[gnu::always_inline]] inline T atomic_load_consume(const volatile T* word)
{
    return atomic_load_acquire(word);
}

template <typename T>
[[gnu::always_inline]] inline void atomic_store_relaxed(volatile T* word, std::type_identity_t<T> value)
{
    static_assert(sizeof(T) <= sizeof(void*));
    *word = value;
}

template <typename T>
[[gnu::always_inline]] inline void atomic_store_release(volatile T* word, std::type_identity_t<T> value)
{
    membar_release();
    atomic_store_relaxed(word, value);
}

template <atomic_word T>
inline T atomic_cas(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired)
{
    return std::bit_cast<T>(_atomic_cas_32(reinterpret_cast<volatile uint32_t*>(word),
                                           std::bit_cast<uint32_t>(expected),
                                           std::bit_cast<uint32_t>(desired)));
}

// Replaces the word by change(word); returns the old value.
template <atomic_word T, typename F>
[[gnu::always_inline]] inline T atomic_update(volatile T* word, F change)
{
    T old;
    do
        old = *word;
    while (unlikely(atomic_cas(word, old, change(old)) != old));
    return old;
}

template <atomic_word T>
inline T atomic_swap(volatile T* word, std::type_identity_t<T> value)
{
    return atomic_update(word, [=](T) { return value; });
}

template <atomic_word T>
inline T atomic_fetch_or(volatile T* word, std::type_identity_t<T> bits)
{
    return atomic_update(word, [=](T old) { return T(old | bits); });
}

template <atomic_word T>
inline T atomic_fetch_and(volatile T* word, std::type_identity_t<T> bits)
{
    return atomic_update(word, [=](T old) { return T(old & bits); });
}

template <atomic_word T>
inline T atomic_fetch_add(volatile T* word, int32_t delta)
{
    return atomic_update(word, [=](T old) { return T(uint32_t(old) + uint32_t(delta)); });
}

// The "_nv" forms return the new value.
#define ATOMIC_FAMILY(suffix)                                                                                \
    template <atomic_word T>                                                                                 \
    inline void atomic_or##suffix(volatile T* word, std::type_identity_t<T> bits)                            \
    {                                                                                                        \
        atomic_fetch_or(word, bits);                                                                         \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline T atomic_or##suffix##_nv(volatile T* word, std::type_identity_t<T> bits)                          \
    {                                                                                                        \
        return T(atomic_fetch_or(word, bits) | bits);                                                        \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline void atomic_and##suffix(volatile T* word, std::type_identity_t<T> bits)                           \
    {                                                                                                        \
        atomic_fetch_and(word, bits);                                                                        \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline void atomic_add##suffix(volatile T* word, int32_t delta)                                          \
    {                                                                                                        \
        atomic_fetch_add(word, delta);                                                                       \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline T atomic_add##suffix##_nv(volatile T* word, int32_t delta)                                        \
    {                                                                                                        \
        return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta));                                 \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline void atomic_inc##suffix(volatile T* word)                                                         \
    {                                                                                                        \
        atomic_fetch_add(word, 1);                                                                           \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline T atomic_inc##suffix##_nv(volatile T* word)                                                       \
    {                                                                                                        \
        return atomic_add##suffix##_nv(word, 1);                                                             \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline void atomic_dec##suffix(volatile T* word)                                                         \
    {                                                                                                        \
        atomic_fetch_add(word, -1);                                                                          \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline T atomic_dec##suffix##_nv(volatile T* word)                                                       \
    {                                                                                                        \
        return atomic_add##suffix##_nv(word, -1);                                                            \
    }

#define ATOMIC_EXCHANGES(suffix)                                                                             \
    template <atomic_word T>                                                                                 \
    inline T atomic_cas##suffix(volatile T* word, std::type_identity_t<T> expected,                          \
                                std::type_identity_t<T> desired)                                             \
    {                                                                                                        \
        return atomic_cas(word, expected, desired);                                                          \
    }                                                                                                        \
    template <atomic_word T>                                                                                 \
    inline T atomic_swap##suffix(volatile T* word, std::type_identity_t<T> value)                            \
    {                                                                                                        \
        return atomic_swap(word, value);                                                                     \
    }

ATOMIC_FAMILY()
ATOMIC_FAMILY(_32)
ATOMIC_FAMILY(_int)
ATOMIC_FAMILY(_uint)
ATOMIC_FAMILY(_long)
ATOMIC_FAMILY(_ulong)
ATOMIC_EXCHANGES(_32)
ATOMIC_EXCHANGES(_uint)
ATOMIC_EXCHANGES(_ulong)
ATOMIC_EXCHANGES(_ptr)

#undef ATOMIC_FAMILY
#undef ATOMIC_EXCHANGES
