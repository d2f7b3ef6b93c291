// Link sets: arrays of pointers that the linker gathers from all the objects of an image.
//
//     LINK_SET_DECLARE(modules, const modinfo);       in a header
//     LINK_SET_ADD(modules, ffs_modinfo);             beside the member
//     for (const modinfo* info : link_set_modules())
//
// Members added with a rank come first, in ascending rank; the others follow in link order. A rank is a
// literal of exactly three digits, because it is sorted as text.
#pragma once

#include "lib/base.h"

template <typename T>
struct link_set_range {
    T* const* first;
    T* const* limit;

    T* const* begin() const { return first; }
    T* const* end() const { return limit; }
    size_t size() const { return limit - first; }
};

// The linker script sorts the sections by name, which puts the members between these two empty markers.
#define LINK_SET_MARKER(set, name, key)                                                                      \
    asm(".ifndef " #name "\n.pushsection .link_set." #set "." key ",\"aG\",@progbits," #name ",comdat\n"     \
        ".balign 4\n.weak " #name "\n" #name ":\n.popsection\n.endif")

#define LINK_SET_DECLARE(set, type)                                                                          \
    LINK_SET_MARKER(set, link_set_start_##set, "0");                                                         \
    LINK_SET_MARKER(set, link_set_stop_##set, "9");                                                          \
    using link_set_member_##set = type;                                                                      \
    extern "C" link_set_member_##set* const link_set_start_##set[];                                          \
    extern "C" link_set_member_##set* const link_set_stop_##set[];                                           \
    inline link_set_range<type> link_set_##set() { return {link_set_start_##set, link_set_stop_##set}; }     \
    static_assert(true)

#define LINK_SET_ADD_RANKED(set, member, rank)                                                               \
    [[gnu::used, gnu::section(".link_set." #set ".1." #rank)]] static constexpr link_set_member_##set*       \
    CONCATENATE(link_set_entry_, __COUNTER__) = &(member)

#define LINK_SET_ADD(set, member) LINK_SET_ADD_RANKED(set, member, last)
