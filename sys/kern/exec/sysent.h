// System-call tables: the shape of an entry and of a handler.
//
// The tables, argument records and handler declarations are generated from sys/abi/syscalls.list.
// A handler returns 0 or an error number; what the program sees on success goes into `result`.
#pragma once

#include <initializer_list>

#include "lib/base.h"
#include "lib/user_ptr.h"

struct lwp;

inline constexpr unsigned SYS_NSYSENT = 512;

// The two result registers. The dispatcher presets them.
struct syscall_result {
    register_t first;
    register_t second;

    // `result = value` sets the first register, or both for a 64-bit value.
    template <typename T>
    void operator=(T value)
    {
        if constexpr (sizeof(T) == sizeof(uint64_t)) {
            first = static_cast<register_t>(value);
            second = static_cast<register_t>(static_cast<uint64_t>(value) >> 32);
        } else {
            first = static_cast<register_t>(value);
        }
    }
};

// `args` points to the argument words, 8-byte aligned.
using syscall_handler = int (*)(lwp* l, const void* args, syscall_result& result);

inline constexpr uint32_t SYCALL_INDIRECT = 0x2;
inline constexpr unsigned SYCALL_NARGS64_SHIFT = 12;
inline constexpr uint32_t SYCALL_RET_64 = 0x10000;
inline constexpr uint32_t SYCALL_ARG0_64 = 0x20000;
inline constexpr uint32_t SYCALL_ARG_PTR = 0x4000000;
inline constexpr uint32_t SYCALL_FULL_FRAME = 0x40000000; // the handler reads the caller's whole frame
// More argument words than the four registers hold, or the whole frame: the dispatcher's common path,
// which tests only this bit, is not for it.
inline constexpr uint32_t SYCALL_UNCOMMON = 0x80000000;

constexpr uint32_t sycall_wide_arguments(std::initializer_list<unsigned> positions)
{
    uint32_t flags = positions.size() << SYCALL_NARGS64_SHIFT;
    for (unsigned position : positions)
        flags |= SYCALL_ARG0_64 << position;
    return flags;
}

struct sysent {
    uint16_t narg;    // argument words, padding included
    uint16_t argsize; // the same in bytes
    uint32_t flags;
    syscall_handler call;
    uint16_t entry_probe = 0;
    uint16_t return_probe = 0;
};
// A power of two, so that the dispatcher finds an entry with one shift.
static_assert(sizeof(sysent) == 16);

// One call of a group that a module installs.
struct syscall_set {
    unsigned code;
    syscall_handler call;
};

extern struct sysent sysent[SYS_NSYSENT];
extern const uint32_t sysent_nomodbits[SYS_NSYSENT / 32]; // the slots that modules may fill

int sys_nosys(lwp*, const void*, syscall_result&);
int sys_nomodule(lwp*, const void*, syscall_result&);
inline int devnullop(lwp*, const void*, syscall_result&) { return 0; }

template <typename Args>
Args syscall_args_of(int (*)(lwp*, const Args&, syscall_result&));

// The table's view of a typed handler.
template <auto Handler>
int syscall_entry(lwp* l, const void* args, syscall_result& result)
{
    return Handler(l, *static_cast<const decltype(syscall_args_of(Handler))*>(args), result);
}
