// Flag words with a type of their own.
//
//     enum pool_flags : uint32_t { PR_WAITOK = 0x1, PR_NOWAIT = 0x2 };
//     FLAG_SET(pool_flags);
//
// The operators keep the type, so neither an integer nor another set's flag can be passed by mistake.
// The empty set is `{}`; `if (flags & PR_WAITOK)` works as for an integer.
#pragma once

#define FLAG_SET_OPERATOR(T, op)                                                                             \
    constexpr T operator op(T a, T b) { return static_cast<T>(+a op + b); }                                  \
    constexpr T& operator op##=(T& a, T b) { return a = a op b; }

#define FLAG_SET(T)                                                                                          \
    FLAG_SET_OPERATOR(T, |)                                                                                  \
    FLAG_SET_OPERATOR(T, &)                                                                                  \
    FLAG_SET_OPERATOR(T, ^)                                                                                  \
    constexpr T operator~(T a) { return static_cast<T>(~+a); }                                               \
    static_assert(__is_enum(T))
