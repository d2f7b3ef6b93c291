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

// Keeps the compiler from moving memory accesses across this point. No instruction is needed,
// since one processor sees its own accesses in program order; the names below differ only in what
// they tell the reader.
[[gnu::always_inline]] inline void membar_sync() { compiler_barrier(); }
[[gnu::always_inline]] inline void membar_enter() { membar_sync(); }
[[gnu::always_inline]] inline void membar_exit() { membar_sync(); }
[[gnu::always_inline]] inline void membar_acquire() { membar_sync(); }
[[gnu::always_inline]] inline void membar_release() { membar_sync(); }
[[gnu::always_inline]] inline void membar_producer() { membar_sync(); }
[[gnu::always_inline]] inline void membar_consumer() { membar_sync(); }

// What the 32-bit compare-and-swap can handle. A char or a 64-bit integer is refused at compile
// time instead of being cut or overrunning its neighbour.
template <typename T>
concept atomic_word = sizeof(T) == sizeof(uint32_t) && std::is_scalar_v<T>;

template <typename T>
[[gnu::always_inline]] inline T atomic_load_relaxed(const volatile T* word)
{
    // A wider object would take more than one load, and an interrupt between them could leave
    // halves of two different values.
    static_assert(sizeof(T) <= sizeof(void*));
    return *word;
}

template <typename T>
[[gnu::always_inline]] inline T atomic_load_acquire(const volatile T* word)
{
    // The barrier comes after the load, so accesses that follow can't be moved before it. Reading
    // a ready flag this way makes the data it announces valid to read.
    T value = atomic_load_relaxed(word);
    membar_acquire();
    return value;
}

template <typename T>
[[gnu::always_inline]] inline T atomic_load_consume(const volatile T* word)
{
    // Consume ordering would cover only accesses that depend on the value; acquire is stronger, so
    // it serves.
    return atomic_load_acquire(word);
}

// type_identity_t leaves T to be deduced from the word alone, so a plain 0 or nullptr converts to
// the word's type.
template <typename T>
[[gnu::always_inline]] inline void atomic_store_relaxed(volatile T* word, std::type_identity_t<T> value)
{
    static_assert(sizeof(T) <= sizeof(void*));
    *word = value;
}

template <typename T>
[[gnu::always_inline]] inline void atomic_store_release(volatile T* word, std::type_identity_t<T> value)
{
    // The barrier comes before the store, so whatever was written earlier is in place when the new
    // value appears. It pairs with atomic_load_acquire().
    membar_release();
    atomic_store_relaxed(word, value);
}

// Returns what the word held: the store took place exactly when that equals `expected`.
template <atomic_word T>
inline T atomic_cas(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired)
{
    // bit_cast carries the bits unchanged, so pointers, enumerations and signed values all pass
    // through the one uint32_t routine.
    return std::bit_cast<T>(_atomic_cas_32(reinterpret_cast<volatile uint32_t*>(word),
                                           std::bit_cast<uint32_t>(expected),
                                           std::bit_cast<uint32_t>(desired)));
}

// Replaces the word by change(word); returns the old value.
template <atomic_word T, typename F>
[[gnu::always_inline]] inline T atomic_update(volatile T* word, F change)
{
    // If an interrupt or another thread changes the word between the load and the swap, the swap
    // stores nothing and the loop starts over from the new value. `change` may therefore run
    // several times and must have no side effects.
    T old;
    do
        old = *word;
    while (unlikely(atomic_cas(word, old, change(old)) != old));
    return old;
}

template <atomic_word T>
inline T atomic_swap(volatile T* word, std::type_identity_t<T> value)
{
    // The old value is ignored in the computation but still returned, so of several callers
    // swapping in 0 only one receives a given non-zero value.
    return atomic_update(word, [=](T) { return value; });
}

template <atomic_word T>
inline T atomic_fetch_or(volatile T* word, std::type_identity_t<T> bits)
{
    // The result of | on small enumerations or integers is an int, so it is cast back to the
    // word's type.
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
    // Unsigned arithmetic wraps without undefined behaviour, also for a signed word. A delta of -1
    // becomes 0xffffffff, so 5 gives 4, and 0 gives 0xffffffff.
    return atomic_update(word, [=](T old) { return T(uint32_t(old) + uint32_t(delta)); });
}

// The named forms, one for each width that callers write; all are the same 32-bit operations, so each
// operation has one body and its names are objects of that one type. The "_nv" forms return the new value.
// Pointers move by bytes.

struct atomic_or_op {
    template <atomic_word T>
    void operator()(volatile T* word, std::type_identity_t<T> bits) const
    {
        atomic_fetch_or(word, bits);
    }
};

struct atomic_or_nv_op {
    template <atomic_word T>
    T operator()(volatile T* word, std::type_identity_t<T> bits) const
    {
        // Computed from the old value, not read again, because the word may have changed since.
        // With 5 in the word and bits 2 this returns 7, even if someone else has cleared them
        // already.
        return T(atomic_fetch_or(word, bits) | bits);
    }
};

struct atomic_and_op {
    template <atomic_word T>
    void operator()(volatile T* word, std::type_identity_t<T> bits) const
    {
        atomic_fetch_and(word, bits);
    }
};

struct atomic_add_op {
    template <atomic_word T>
    void operator()(volatile T* word, int32_t delta) const
    {
        atomic_fetch_add(word, delta);
    }
};

struct atomic_add_nv_op {
    template <atomic_word T>
    T operator()(volatile T* word, int32_t delta) const
    {
        // The same sum that atomic_fetch_add() stored. When several users drop a count by -1, only
        // the one that took it from 1 gets 0, so it alone can do the final work.
        return T(uint32_t(atomic_fetch_add(word, delta)) + uint32_t(delta));
    }
};

// Increments (by 1) and decrements (by -1).
template <int32_t By>
struct atomic_step_op {
    template <atomic_word T>
    void operator()(volatile T* word) const
    {
        atomic_fetch_add(word, By);
    }
};

template <int32_t By>
struct atomic_step_nv_op {
    template <atomic_word T>
    T operator()(volatile T* word) const
    {
        // By is signed: 1 and -1 share this body, and the decrement relies on the wrapping sum.
        return atomic_add_nv_op{}(word, By);
    }
};

struct atomic_cas_op {
    template <atomic_word T>
    T operator()(volatile T* word, std::type_identity_t<T> expected, std::type_identity_t<T> desired) const
    {
        // As with atomic_cas(), the caller compares the result with `expected` to learn whether it
        // stored.
        return atomic_cas(word, expected, desired);
    }
};

struct atomic_swap_op {
    template <atomic_word T>
    T operator()(volatile T* word, std::type_identity_t<T> value) const
    {
        return atomic_swap(word, value);
    }
};

// These are constant objects, not functions: a call deduces T from the word, and the suffix checks
// nothing. The long forms work because long has 32 bits here; where it had 64, atomic_word would
// refuse the call.
inline constexpr atomic_or_op atomic_or{}, atomic_or_32{}, atomic_or_int{}, atomic_or_uint{},
    atomic_or_long{}, atomic_or_ulong{};
inline constexpr atomic_or_nv_op atomic_or_nv{}, atomic_or_32_nv{}, atomic_or_int_nv{}, atomic_or_uint_nv{},
    atomic_or_long_nv{}, atomic_or_ulong_nv{};
inline constexpr atomic_and_op atomic_and{}, atomic_and_32{}, atomic_and_int{}, atomic_and_uint{},
    atomic_and_long{}, atomic_and_ulong{};
inline constexpr atomic_add_op atomic_add{}, atomic_add_32{}, atomic_add_int{}, atomic_add_uint{},
    atomic_add_long{}, atomic_add_ulong{}, atomic_add_ptr{};
// For atomic_add_ptr_nv the delta is in bytes: to move a pointer by 2 elements of 8 bytes, pass
// 16.
inline constexpr atomic_add_nv_op atomic_add_nv{}, atomic_add_32_nv{}, atomic_add_int_nv{},
    atomic_add_uint_nv{}, atomic_add_long_nv{}, atomic_add_ulong_nv{}, atomic_add_ptr_nv{};
inline constexpr atomic_step_op<1> atomic_inc{}, atomic_inc_32{}, atomic_inc_int{}, atomic_inc_uint{},
    atomic_inc_long{}, atomic_inc_ulong{}, atomic_inc_ptr{};
inline constexpr atomic_step_nv_op<1> atomic_inc_nv{}, atomic_inc_32_nv{}, atomic_inc_int_nv{},
    atomic_inc_uint_nv{}, atomic_inc_long_nv{}, atomic_inc_ulong_nv{}, atomic_inc_ptr_nv{};
inline constexpr atomic_step_op<-1> atomic_dec{}, atomic_dec_32{}, atomic_dec_int{}, atomic_dec_uint{},
    atomic_dec_long{}, atomic_dec_ulong{}, atomic_dec_ptr{};
inline constexpr atomic_step_nv_op<-1> atomic_dec_nv{}, atomic_dec_32_nv{}, atomic_dec_int_nv{},
    atomic_dec_uint_nv{}, atomic_dec_long_nv{}, atomic_dec_ulong_nv{}, atomic_dec_ptr_nv{};
inline constexpr atomic_cas_op atomic_cas_32{}, atomic_cas_uint{}, atomic_cas_ulong{}, atomic_cas_ptr{};
inline constexpr atomic_swap_op atomic_swap_32{}, atomic_swap_uint{}, atomic_swap_ulong{}, atomic_swap_ptr{};
