// Ioctl request words: direction, argument size, group letter and number.
//
// Directions are seen from the kernel: "in" is copied in before the driver runs, "out" is copied out after.
#pragma once

#include "abi/types.h"

using ioctl_word = uint32_t;

inline constexpr ioctl_word IOC_VOID = 0x20000000;
inline constexpr ioctl_word IOC_OUT = 0x40000000;
inline constexpr ioctl_word IOC_IN = 0x80000000;
inline constexpr ioctl_word IOC_INOUT = IOC_IN | IOC_OUT;
inline constexpr ioctl_word IOC_DIRMASK = IOC_VOID | IOC_INOUT;
// Thirteen bits, so an argument is at most 8191 bytes. Shifted, they fill bits 16 to 28, right
// below the three direction bits.
inline constexpr ioctl_word IOCPARM_MASK = 0x1fff;
inline constexpr unsigned IOCPARM_SHIFT = 16;
inline constexpr unsigned IOCGROUP_SHIFT = 8;

constexpr ioctl_word ioctl_encode(ioctl_word direction, uint8_t group, uint8_t number, size_t size)
{
    // The mask keeps an oversized length out of the direction bits by dropping its high bits. An
    // 80-byte inout argument, group 'u', number 106 gives 0xc050756a.
    return direction | (size & IOCPARM_MASK) << IOCPARM_SHIFT | group << IOCGROUP_SHIFT | number;
}

// The shift binds before the mask, which then strips the direction.
constexpr size_t ioctl_size(ioctl_word request) { return request >> IOCPARM_SHIFT & IOCPARM_MASK; }
// Narrowing to uint8_t discards the size and direction bits.
constexpr uint8_t ioctl_group(ioctl_word request) { return request >> IOCGROUP_SHIFT; }
constexpr uint8_t ioctl_number(ioctl_word request) { return request; }

constexpr ioctl_word ioctl_void(uint8_t group, uint8_t number)
{
    return ioctl_encode(IOC_VOID, group, number, 0);
}

// The size of T is part of the word, so resizing T changes the request's value.
template <typename T>
constexpr ioctl_word ioctl_in(uint8_t group, uint8_t number)
{
    return ioctl_encode(IOC_IN, group, number, sizeof(T));
}

template <typename T>
constexpr ioctl_word ioctl_out(uint8_t group, uint8_t number)
{
    return ioctl_encode(IOC_OUT, group, number, sizeof(T));
}

template <typename T>
constexpr ioctl_word ioctl_inout(uint8_t group, uint8_t number)
{
    return ioctl_encode(IOC_INOUT, group, number, sizeof(T));
}
