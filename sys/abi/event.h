// Kernel event queues: the kevent record, the built-in filters and their flags.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

struct kevent {
    uintptr_t ident;
    uint32_t filter;
    uint32_t flags;
    uint32_t fflags;
    int64_t data;
    uintptr_t udata;
    uint32_t pad;
};
static_assert(sizeof(struct kevent) == 32);

enum : uint32_t {
    EVFILT_READ,
    EVFILT_WRITE,
    EVFILT_AIO,
    EVFILT_VNODE,
    EVFILT_PROC,
    EVFILT_SIGNAL,
    EVFILT_TIMER,
    EVFILT_FS,
    EVFILT_USER,
    EVFILT_EMPTY,
    EVFILT_SYSCOUNT,
};

// Action flags.
inline constexpr uint32_t EV_ADD = 0x0001;
inline constexpr uint32_t EV_DELETE = 0x0002;
inline constexpr uint32_t EV_ENABLE = 0x0004;
inline constexpr uint32_t EV_DISABLE = 0x0008;
inline constexpr uint32_t EV_ONESHOT = 0x0010;  // delete once reported
inline constexpr uint32_t EV_CLEAR = 0x0020;    // reset once reported
inline constexpr uint32_t EV_RECEIPT = 0x0040;  // report the change's result, even success
inline constexpr uint32_t EV_DISPATCH = 0x0080; // disable once reported
inline constexpr uint32_t EV_SYSFLAGS = 0xf000; // only the kernel sets these
inline constexpr uint32_t EV_ERROR = 0x4000;    // data is an error number
inline constexpr uint32_t EV_EOF = 0x8000;

// EVFILT_READ and EVFILT_WRITE.
inline constexpr uint32_t NOTE_LOWAT = 0x1;

// EVFILT_VNODE.
inline constexpr uint32_t NOTE_DELETE = 0x001;
inline constexpr uint32_t NOTE_WRITE = 0x002;
inline constexpr uint32_t NOTE_EXTEND = 0x004;
inline constexpr uint32_t NOTE_ATTRIB = 0x008;
inline constexpr uint32_t NOTE_LINK = 0x010;
inline constexpr uint32_t NOTE_RENAME = 0x020;
inline constexpr uint32_t NOTE_REVOKE = 0x040;
inline constexpr uint32_t NOTE_OPEN = 0x080;
inline constexpr uint32_t NOTE_CLOSE = 0x100;
inline constexpr uint32_t NOTE_CLOSE_WRITE = 0x200;
inline constexpr uint32_t NOTE_READ = 0x400;

// EVFILT_PROC.
inline constexpr uint32_t NOTE_EXIT = 0x80000000;
inline constexpr uint32_t NOTE_FORK = 0x40000000;
inline constexpr uint32_t NOTE_EXEC = 0x20000000;
inline constexpr uint32_t NOTE_TRACK = 0x1;    // follow forks
inline constexpr uint32_t NOTE_TRACKERR = 0x2; // a child could not be followed
inline constexpr uint32_t NOTE_CHILD = 0x4;    // this is a followed child; data is its parent

// EVFILT_TIMER.
inline constexpr uint32_t NOTE_MSECONDS = 0x0;
inline constexpr uint32_t NOTE_SECONDS = 0x1;
inline constexpr uint32_t NOTE_USECONDS = 0x2;
inline constexpr uint32_t NOTE_NSECONDS = 0x3;
inline constexpr uint32_t NOTE_TIMER_UNITMASK = 0x3;
inline constexpr uint32_t NOTE_ABSTIME = 0x10;

// EVFILT_USER: the control bits say how the user's flags combine with those saved before.
inline constexpr uint32_t NOTE_FFNOP = 0x00000000;
inline constexpr uint32_t NOTE_FFAND = 0x40000000;
inline constexpr uint32_t NOTE_FFOR = 0x80000000;
inline constexpr uint32_t NOTE_FFCOPY = 0xc0000000;
inline constexpr uint32_t NOTE_FFCTRLMASK = 0xc0000000;
inline constexpr uint32_t NOTE_FFLAGSMASK = 0x00ffffff;
inline constexpr uint32_t NOTE_TRIGGER = 0x01000000;

// Translates between filter names and numbers, on any kqueue descriptor.
struct kfilter_mapping {
    char* name;
    size_t len;
    uint32_t filter;
};
inline constexpr auto KFILTER_BYFILTER = ioctl_inout<kfilter_mapping>('k', 0);
inline constexpr auto KFILTER_BYNAME = ioctl_inout<kfilter_mapping>('k', 1);
static_assert(KFILTER_BYFILTER == 0xc00c6b00);
