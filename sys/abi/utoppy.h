// The Topfield recorder's file store: its requests and the directory record that read() delivers.
#pragma once

#include "abi/ioctl.h"

inline constexpr size_t UTOPPY_NAME_SIZE = 96;

// The recorder's disk, in bytes.
struct utoppy_stats {
    uint64_t us_hdd_size;
    uint64_t us_hdd_free;
};
static_assert(sizeof(utoppy_stats) == 16);

struct utoppy_rename {
    const char* ur_old_path;
    const char* ur_new_path;
};
static_assert(sizeof(void*) != 4 || sizeof(utoppy_rename) == 8);

struct utoppy_readfile {
    const char* ur_path;
    uint32_t ur_pad;
    uint64_t ur_offset;
};
static_assert(sizeof(void*) != 4 || sizeof(utoppy_readfile) == 16);

struct utoppy_writefile {
    const char* uw_path;
    uint32_t uw_pad;
    uint64_t uw_offset;
    uint64_t uw_size;
    uint64_t uw_mtime; // seconds since 1970
};
static_assert(sizeof(void*) != 4 || sizeof(utoppy_writefile) == 32);

inline constexpr uint32_t UTOPPY_DIRENT_UNKNOWN = 0, UTOPPY_DIRENT_DIRECTORY = 1, UTOPPY_DIRENT_FILE = 2;

struct utoppy_dirent {
    char ud_path[UTOPPY_NAME_SIZE];
    uint32_t ud_type;
    uint32_t ud_pad;
    uint64_t ud_size;
    uint64_t ud_mtime; // seconds since 1970; 0 for none
    uint32_t ud_attributes;
    uint32_t ud_pad2;
};
static_assert(sizeof(utoppy_dirent) == 128);

inline constexpr auto UTOPPYIOTURBO = ioctl_in<int>('t', 1);
inline constexpr auto UTOPPYIOCANCEL = ioctl_void('t', 2);
inline constexpr auto UTOPPYIOREBOOT = ioctl_void('t', 3);
inline constexpr auto UTOPPYIOSTATS = ioctl_out<utoppy_stats>('t', 4);
inline constexpr auto UTOPPYIORENAME = ioctl_in<utoppy_rename>('t', 5);
inline constexpr auto UTOPPYIOMKDIR = ioctl_in<const char*>('t', 6);
inline constexpr auto UTOPPYIODELETE = ioctl_in<const char*>('t', 7);
inline constexpr auto UTOPPYIOREADDIR = ioctl_in<const char*>('t', 8);
inline constexpr auto UTOPPYIOREADFILE = ioctl_in<utoppy_readfile>('t', 9);
inline constexpr auto UTOPPYIOWRITEFILE = ioctl_in<utoppy_writefile>('t', 10);
