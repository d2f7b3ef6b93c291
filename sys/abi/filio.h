// Control requests that any descriptor may answer.
#pragma once

#include "abi/ioctl.h"

// Defines the requests of group 'f', whose numbers encode the parameter's direction and size, so
// that generic code can tell what to copy without knowing the request.
inline constexpr auto FIOCLEX = ioctl_void('f', 1);
inline constexpr auto FIONCLEX = ioctl_void('f', 2);
inline constexpr auto FIONSPACE = ioctl_out<int>('f', 120);
inline constexpr auto FIONWRITE = ioctl_out<int>('f', 121);
inline constexpr auto FIOGETBMAP = ioctl_inout<daddr_t>('f', 122);
inline constexpr auto FIOGETOWN = ioctl_out<int>('f', 123);
inline constexpr auto FIOSETOWN = ioctl_in<int>('f', 124);
inline constexpr auto FIOASYNC = ioctl_in<int>('f', 125);
inline constexpr auto FIONBIO = ioctl_in<int>('f', 126);
inline constexpr auto FIONREAD = ioctl_out<int>('f', 127);
// 0x4004667b is direction out, 4 bytes, 'f' (0x66) and number 123 (0x7b).
static_assert(FIOCLEX == 0x20006601 && FIOGETOWN == 0x4004667b && FIONBIO == 0x8004667e);
