#pragma once

inline constexpr int IPL_NONE = 0;
inline constexpr int IPL_VM = 3;
inline constexpr int IPL_NET = IPL_VM;
inline constexpr int IPL_HIGH = 6;

// There are no interrupts on the host.
class [[nodiscard]] spl_guard {
public:
    explicit spl_guard(int) {}
    spl_guard(const spl_guard&) = delete;
    spl_guard& operator=(const spl_guard&) = delete;
};
