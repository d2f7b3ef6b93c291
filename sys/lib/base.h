// What every kernel source uses: types, error passing, assertions and a little arithmetic.
#pragma once

#include <stdarg.h>
#include <type_traits>
#include <utility>

#include "abi/errno.h"
#include "abi/flag_set.h"
#include "abi/types.h"

#define likely(condition) __builtin_expect(!!(condition), 1)
#define unlikely(condition) __builtin_expect(!!(condition), 0)

// Passes an error number up to the caller.
#define TRY(call)                                                                                            \
    do {                                                                                                     \
        if (const int try_error = (call); unlikely(try_error != 0))                                          \
            return try_error;                                                                                \
    } while (0)

// Unchecked on purpose: the kernel's formats include conversions that the compiler does not know.
[[noreturn, gnu::cold]] void panic(const char* format, ...);

// Panics, unless a panic is already under way.
[[gnu::cold]] void kern_assert(const char* format, ...);

// For the kernel's own invariants only: never for what a program, a disk or a device supplies.
#define KASSERT(condition)                                                                                   \
    (likely(condition) ? void()                                                                              \
                       : kern_assert("kernel %sassertion \"%s\" failed: file \"%s\", line %d ", "",          \
                                     #condition, __FILE__, __LINE__))

#define CONCATENATE_TOKENS(a, b) a##b
#define CONCATENATE(a, b) CONCATENATE_TOKENS(a, b)

// Keeps the compiler from moving memory accesses across this point.
inline void compiler_barrier() { asm volatile("" ::: "memory"); }

template <typename T, size_t N>
constexpr size_t countof(const T (&)[N])
{
    return N;
}

// Both arguments have one type; where they differ, say which is meant: min<off_t>(a, b).
template <typename T>
constexpr T min(T a, T b)
{
    return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b)
{
    return a < b ? b : a;
}

template <typename T>
constexpr T clamp(T value, std::type_identity_t<T> low, std::type_identity_t<T> high)
{
    return min(max(value, low), high);
}

// These divide. Where the unit is a power of two but not a constant, use the "2" forms below.
template <typename T>
constexpr T howmany(T value, std::type_identity_t<T> unit)
{
    return (value + (unit - 1)) / unit;
}

template <typename T>
constexpr T roundup(T value, std::type_identity_t<T> unit)
{
    return howmany(value, unit) * unit;
}

template <typename T>
constexpr T rounddown(T value, std::type_identity_t<T> unit)
{
    return value / unit * unit;
}

template <typename T>
constexpr T rounddown2(T value, std::type_identity_t<T> unit)
{
    return value & ~(unit - 1);
}

template <typename T>
constexpr T roundup2(T value, std::type_identity_t<T> unit)
{
    return rounddown2<T>(value + (unit - 1), unit);
}

// True for 0 as well.
template <typename T>
constexpr bool powerof2(T value)
{
    return (value & (value - 1)) == 0;
}

// The record that holds `*member` as its field `field`.
#define container_of(member, type, field)                                                                    \
    (reinterpret_cast<type*>(reinterpret_cast<uintptr_t>(member) - offsetof(type, field)))

// The base of guards and other owners of a resource.
struct noncopyable {
    noncopyable() = default;
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

// Runs an action on leaving the scope, unless dismissed: `scope_exit undo([&] { vrele(vp); });`
template <typename Action>
class [[nodiscard]] scope_exit : noncopyable {
public:
    explicit scope_exit(Action action) : action_(action) {}
    ~scope_exit()
    {
        if (armed_)
            action_();
    }

    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};
