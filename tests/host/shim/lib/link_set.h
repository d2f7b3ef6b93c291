/*
 * Gathers pointers to objects from many sources into one linker section and reads them as a span.
 * The linker defines the __start_ and __stop_ symbols itself.
 */
#pragma once

#include <span>

#define LINK_SET_DECLARE(set, type)                                                                          \
    using link_set_member_##set = type;                                                                      \
    extern "C" link_set_member_##set *const __start_set_##set[], *const __stop_set_##set[];                  \
    inline std::span<type* const> link_set_##set() { return {__start_set_##set, __stop_set_##set}; }         \
    static_assert(true)

/* Nothing refers to an entry by name, so the attributes keep it from being discarded. */
#define LINK_SET_ADD(set, member)                                                                            \
    [[gnu::used, gnu::retain, gnu::section("set_" #set)]] static link_set_member_##set* entry_##member =     \
        &(member)
