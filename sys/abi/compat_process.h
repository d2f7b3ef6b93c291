// Signals, limits, mappings and system information as earlier releases had them.
#pragma once

#include "abi/compat_time.h"
#include "abi/module.h"
#include "abi/swap.h"

// Masks cover signals 1 to 32.
struct sigaction13 {
    uintptr_t sa_handler;
    uint32_t sa_mask;
    int32_t sa_flags;
};
static_assert(sizeof(sigaction13) == 12);

// The same, except that SA_RESTART's bit has the opposite meaning.
struct sigvec43 : sigaction13 {};
static_assert(sizeof(sigvec43) == 12);
inline constexpr int SV_INTERRUPT = 0x2;

struct sigstack43 {
    uintptr_t ss_sp;
    int32_t ss_onstack;
};
static_assert(sizeof(sigstack43) == 8);

struct rlimit43 {
    int32_t rlim_cur, rlim_max;
};
static_assert(sizeof(rlimit43) == 8);

inline constexpr int PROT43_EXEC = 0x1;
inline constexpr int PROT43_WRITE = 0x2;
inline constexpr int PROT43_READ = 0x4;

inline constexpr int MAP43_ANON = 0x002;
inline constexpr int MAP43_SHARED = 0x010;
inline constexpr int MAP43_COPY = 0x020;
inline constexpr int MAP43_FIXED = 0x100;
inline constexpr int MAP43_INHERIT = 0x800;

// The second byte of getkerninfo()'s operation. The first, and for routes the third, select within the table.
enum kerninfo_table : uint8_t {
    KINFO_PROC,
    KINFO_RT,
    KINFO_VNODE,
    KINFO_FILE,
    KINFO_METER,
    KINFO_LOADAVG,
    KINFO_CLOCKRATE,
    KINFO_SYSINFO = 0x65
};

// The texts follow the record, which gives their offsets from its start.
struct kerninfo_system {
    uint32_t machine, model; // texts
    int32_t ncpu, cpu_speed, hardware_flags;
    uint32_t physmem, usermem, page_size;
    uint32_t ostype, osrelease; // texts
    int32_t os_revision, posix1_version;
    uint32_t version; // text
    int32_t hz, profhz, ngroups_max, arg_max, open_max, child_max;
    timeval50 boottime;
    uint32_t hostname; // text
};
static_assert(sizeof(kerninfo_system) == 88);

struct swapent13 {
    uint32_t dev;
    int32_t flags, blocks, blocks_in_use, priority;
};
static_assert(sizeof(swapent13) == 20);

struct swapent50 : swapent13 {
    char path[SWAP_PATH_SIZE];
};
static_assert(sizeof(swapent50) == 1048);

struct modstat80 {
    char name[MODULE_NAME_SIZE];
    char required[320];
    uint64_t address;
    module_origin source;
    module_class class_code;
    uint32_t size, refcount, flags;
    uint32_t reserved[3];
};
static_assert(sizeof(modstat80) == 392);
