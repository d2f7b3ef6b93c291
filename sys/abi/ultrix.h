// What Ultrix programs pass and expect where it differs from the earlier releases of this system.
#pragma once

#include "abi/ioctl.h"
#include "abi/statvfs.h"

// Flags of open(). The access mode, O_APPEND, O_ASYNC, O_CREAT, O_TRUNC, O_EXCL and O_NOCTTY are the native
// ones.
inline constexpr int ULTRIX_O_NDELAY = 0x0004;
inline constexpr int ULTRIX_O_SHLOCK = 0x0080;
inline constexpr int ULTRIX_O_EXLOCK = 0x0100;
inline constexpr int ULTRIX_O_BLKINUSE = 0x1000;
inline constexpr int ULTRIX_O_SYNC = 0x2000;
inline constexpr int ULTRIX_O_NONBLOCK = 0x4000;

inline constexpr uint32_t ULTRIX_MAP_NEW = 0x80000000; // must be given to mmap()
inline constexpr int ULTRIX_SV_OLDSIG = 0x1000;        // ignored
inline constexpr int ULTRIX_GSI_PROG_ENV = 1;

enum : int { ULTRIX_SHMAT, ULTRIX_SHMCTL, ULTRIX_SHMDT, ULTRIX_SHMGET };

enum ultrix_lock_type : uint16_t { ULTRIX_F_RDLCK = 1, ULTRIX_F_WRLCK, ULTRIX_F_UNLCK };

struct ultrix_flock {
    ultrix_lock_type l_type;
    int16_t l_whence;
    int32_t l_start, l_len;
    pid_t l_pid;
};
static_assert(sizeof(ultrix_flock) == 16);

struct ultrix_utsname {
    char sysname[32], nodename[32], release[32], version[32], machine[32];
};
static_assert(sizeof(ultrix_utsname) == 160);

// File systems

enum : int { ULTRIX_FS_UFS = 1, ULTRIX_FS_NFS = 5 };

// What an Ultrix program gives mount() for NFS: version 2 over UDP, with a handle of 32 bytes.
struct ultrix_nfs_args {
    const struct sockaddr_in* address;
    const uint8_t* file_handle;
    int32_t flags;
    int32_t write_size, read_size;
    int32_t timeout, retransmits;
    const char* host_name;
    int32_t reserved[3];
};
static_assert(sizeof(ultrix_nfs_args) == 44);

struct ultrix_statfs {
    int32_t f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    fsid_t f_fsid;
    int32_t f_spare[7];
};
static_assert(sizeof(ultrix_statfs) == 64);

struct ultrix_ustat {
    char unused[24];
};
static_assert(sizeof(ultrix_ustat) == 24);

// How getmnt() chooses mounts, and whether it asks them or takes what is cached.
enum : int { ULTRIX_STAT_MANY = 1, ULTRIX_NOSTAT_MANY, ULTRIX_NOSTAT_ONE, ULTRIX_STAT_ONE };

struct ultrix_mount_info {
    uint32_t flags;
    uint32_t max_transfer, best_transfer, block_size;
    uint32_t type;
    uint32_t files, free_files;
    uint32_t blocks, free_blocks, available_blocks;
    uint32_t paging_threshold, owner;
    uint16_t dev, export_root;
    char device_name[1028], mount_point[1028];
    char spare[452];
};
static_assert(sizeof(ultrix_mount_info) == 2560);

// Terminals. The flag bits and the control characters are described in compat/ultrix/ioctl.cpp.

struct ultrix_termios {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t cc[19];
    uint8_t line;
};

struct ultrix_termio {
    uint16_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[10];
    uint8_t pad;
};

inline constexpr unsigned ULTRIX_VMIN = 8, ULTRIX_VTIME = 9;
inline constexpr int ULTRIX_TERMIO_DISCIPLINE = 2;

struct ultrix_ttysize {
    int32_t rows, columns;
};

inline constexpr auto ULTRIX_TIOCGETD = ioctl_out<int>('t', 0);
inline constexpr auto ULTRIX_TIOCSETD = ioctl_in<int>('t', 1);
inline constexpr auto ULTRIX_TIOCUCNTL = ioctl_in<int>('t', 32);
inline constexpr auto ULTRIX_TIOCSIG = ioctl_in<int>('t', 33);
inline constexpr auto ULTRIX_TIOCCONS = ioctl_void('t', 36);
inline constexpr auto ULTRIX_TIOCSSIZE = ioctl_in<ultrix_ttysize>('t', 37);
inline constexpr auto ULTRIX_TIOCGSIZE = ioctl_in<ultrix_ttysize>('t', 38); // gives, whatever its word says
inline constexpr auto ULTRIX_TCSAFLUSH = ioctl_in<ultrix_termios>('t', 82);
inline constexpr auto ULTRIX_TCSADRAIN = ioctl_in<ultrix_termios>('t', 83);
inline constexpr auto ULTRIX_TCSANOW = ioctl_in<ultrix_termios>('t', 84);
inline constexpr auto ULTRIX_TCGETP = ioctl_out<ultrix_termios>('t', 85);
inline constexpr auto ULTRIX_TCSETAF = ioctl_in<ultrix_termio>('t', 88);
inline constexpr auto ULTRIX_TCSETAW = ioctl_in<ultrix_termio>('t', 89);
inline constexpr auto ULTRIX_TCSETA = ioctl_in<ultrix_termio>('t', 90);
inline constexpr auto ULTRIX_TCGETA = ioctl_out<ultrix_termio>('t', 91);
inline constexpr auto ULTRIX_TIOCGSOFTCAR = ioctl_out<int>('t', 100);
inline constexpr auto ULTRIX_TIOCSSOFTCAR = ioctl_in<int>('t', 101);
static_assert(ULTRIX_TCGETP == 0x40247455 && ULTRIX_TCSETAF == 0x80147458 && ULTRIX_TIOCGSIZE == 0x80087426);
