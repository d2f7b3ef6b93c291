// Flags of the reboot system call, which are also the flags that the kernel was booted with.
#pragma once

inline constexpr int RB_AUTOBOOT = 0;
inline constexpr int RB_ASKNAME = 0x1;    // ask for the root device and the first program
inline constexpr int RB_SINGLE = 0x2;     // come up single-user
inline constexpr int RB_NOSYNC = 0x4;     // do not write the file systems back
inline constexpr int RB_HALT = 0x8;       // stop in the firmware
inline constexpr int RB_KDB = 0x40;       // enter the debugger as early as possible
inline constexpr int RB_DUMP = 0x100;     // write a crash dump first
inline constexpr int RB_MINIROOT = 0x200; // a file-system image follows the kernel in memory
inline constexpr int RB_STRING = 0x400;   // the call passes a boot string
inline constexpr int RB_POWERDOWN = 0x800 | RB_HALT;
inline constexpr int RB_USERCONF = 0x1000;      // run the device-configuration editor
inline constexpr int RB_GUARD_BUFFERS = 0x2000; // guard device transfer buffers and check them

// How much autoconfiguration prints.
inline constexpr int RB_QUIET = 0x10000;
inline constexpr int RB_VERBOSE = 0x20000;
inline constexpr int RB_SILENT = 0x40000;
inline constexpr int RB_DEBUG = 0x80000;

// Free for the machine's use.
inline constexpr int RB_MD1 = 0x10000000;
inline constexpr int RB_MD2 = 0x20000000;
inline constexpr int RB_MD3 = 0x40000000;
inline constexpr int RB_MD4 = int(0x80000000);
