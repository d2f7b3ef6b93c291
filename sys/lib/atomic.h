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

// The named forms, one for each width that callers write; all are the same 32-bit operations. The "_nv"
// forms return the new value. Pointers move by bytes.

// clang-format off
template <atomic_word T> inline void atomic_or(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_nv(volatile T* word) { return atomic_add_nv(word, 1); }
template <atomic_word T> inline void atomic_dec(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_nv(volatile T* word) { return atomic_add_nv(word, -1); }
template <atomic_word T> inline void atomic_or_32(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_32_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and_32(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add_32(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_32_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_32(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_32_nv(volatile T* word) { return atomic_add_32_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_32(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_32_nv(volatile T* word) { return atomic_add_32_nv(word, -1); }
template <atomic_word T> inline void atomic_or_int(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_int_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and_int(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add_int(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_int_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_int(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_int_nv(volatile T* word) { return atomic_add_int_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_int(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_int_nv(volatile T* word) { return atomic_add_int_nv(word, -1); }
template <atomic_word T> inline void atomic_or_uint(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_uint_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and_uint(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add_uint(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_uint_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_uint(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_uint_nv(volatile T* word) { return atomic_add_uint_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_uint(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_uint_nv(volatile T* word) { return atomic_add_uint_nv(word, -1); }
template <atomic_word T> inline void atomic_or_long(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_long_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and_long(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add_long(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_long_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_long(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_long_nv(volatile T* word) { return atomic_add_long_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_long(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_long_nv(volatile T* word) { return atomic_add_long_nv(word, -1); }
template <atomic_word T> inline void atomic_or_ulong(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_or(word, bits); }
template <atomic_word T> inline T atomic_or_ulong_nv(volatile T* word, std::type_identity_t<T> bits) { return T(atomic_fetch_or(word, bits) | bits); }
template <atomic_word T> inline void atomic_and_ulong(volatile T* word, std::type_identity_t<T> bits) { atomic_fetch_and(word, bits); }
template <atomic_word T> inline void atomic_add_ulong(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_ulong_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_ulong(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_ulong_nv(volatile T* word) { return atomic_add_ulong_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_ulong(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_ulong_nv(volatile T* word) { return atomic_add_ulong_nv(word, -1); }
template <atomic_word T> inline void atomic_add_ptr(volatile T* word, int32_t delta) { atomic_fetch_add(word, delta); }
template <atomic_word T> inline T atomic_add_ptr_nv(volatile T* word, int32_t delta) { return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta)); }
template <atomic_word T> inline void atomic_inc_ptr(volatile T* word) { atomic_fetch_add(word, 1); }
template <atomic_word T> inline T atomic_inc_ptr_nv(volatile T* word) { return atomic_add_ptr_nv(word, 1); }
template <atomic_word T> inline void atomic_dec_ptr(volatile T* word) { atomic_fetch_add(word, -1); }
template <atomic_word T> inline T atomic_dec_ptr_nv(volatile T* word) { return atomic_add_ptr_nv(word, -1); }
template <atomic_word T> inline T atomic_cas_32(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired) { return atomic_cas(word, expected, desired); }
template <atomic_word T> inline T atomic_swap_32(volatile T* word, std::type_identity_t<T> value) { return atomic_swap(word, value); }
template <atomic_word T> inline T atomic_cas_uint(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired) { return atomic_cas(word, expected, desired); }
template <atomic_word T> inline T atomic_swap_uint(volatile T* word, std::type_identity_t<T> value) { return atomic_swap(word, value); }
template <atomic_word T> inline T atomic_cas_ulong(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired) { return atomic_cas(word, expected, desired); }
template <atomic_word T> inline T atomic_swap_ulong(volatile T* word, std::type_identity_t<T> value) { return atomic_swap(word, value); }
template <atomic_word T> inline T atomic_cas_ptr(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired) { return atomic_cas(word, expected, desired); }
template <atomic_word T> inline T atomic_swap_ptr(volatile T* word, std::type_identity_t<T> value) { return atomic_swap(word, value); }
// clang-format on
