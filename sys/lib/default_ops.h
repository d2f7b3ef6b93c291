// Bodies for the empty slots of operation tables. Each converts to a function pointer of any signature:
//
//     const cdevsw null_cdevsw = {.open = nullop, .mmap = enodev};
//
// `slot == enodev` tells whether a slot holds one.
#pragma once

#include "lib/base.h"

template <auto Answer>
struct default_op {
    template <typename Result, typename... Args>
    static Result body(Args...)
    {
        if constexpr (!std::is_void_v<Result>)
            return static_cast<Result>(Answer);
    }

    template <typename Result, typename... Args>
    using pointer = Result (*)(Args...);

    template <typename Result, typename... Args>
    constexpr operator pointer<Result, Args...>() const
    {
        return body<Result, Args...>;
    }

    template <typename Result, typename... Args>
    constexpr bool operator==(Result (*slot)(Args...)) const
    {
        return slot == body<Result, Args...>;
    }
};

inline constexpr default_op<0> nullop;
inline constexpr default_op<0> voidop;
inline constexpr default_op<nullptr> nullret;
inline constexpr default_op<ENODEV> enodev;
inline constexpr default_op<ENXIO> enxio;
inline constexpr default_op<ENOTTY> enoioctl;
inline constexpr default_op<ENOSYS> enosys;
inline constexpr default_op<EOPNOTSUPP> eopnotsupp;

// The names that device and terminal switches use for the same bodies.
inline constexpr auto &devenodev = enodev, &ttyenodev = enodev;
inline constexpr auto& deveopnotsupp = eopnotsupp;
inline constexpr auto& ttyvnullop = nullop;
inline constexpr auto& ttyvenodev = voidop;
