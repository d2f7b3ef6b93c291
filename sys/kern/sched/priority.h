// Scheduling priorities: a larger number is more urgent.
#pragma once

inline constexpr int PRI_NONE = -1;
inline constexpr int PRI_IDLE = 0;
inline constexpr int MAXPRI_USER = 63; // time-sharing threads lie at or below this
inline constexpr int PRI_KERNEL = 64;  // and from here up after they have slept in the kernel
inline constexpr int PRI_KTHREAD = 96;
inline constexpr int PRI_VM = 125;
inline constexpr int MAXPRI_KTHREAD = 127;
inline constexpr int PRI_USER_RT = 128; // POSIX real-time priority 0
inline constexpr int PRI_SOFTCLOCK = 220;
inline constexpr int PRI_SOFTBIO = 221;
inline constexpr int PRI_SOFTNET = 222;
inline constexpr int PRI_SOFTSERIAL = 223;
inline constexpr int PRI_HIGHEST = 223;
inline constexpr int PRI_COUNT = 224;
