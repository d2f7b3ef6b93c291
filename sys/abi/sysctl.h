// The sysctl tree: node records, engine operations and the fixed node numbers.
#pragma once

#include "abi/types.h"

inline constexpr unsigned SYSCTL_MAX_DEPTH = 12;
inline constexpr unsigned SYSCTL_NAME_SIZE = 32;

// sysctl_flags holds the record version, the flags and the type.
inline constexpr uint32_t SYSCTL_VERSION_MASK = 0xff000000;
inline constexpr uint32_t SYSCTL_VERSION = 0x01000000;
inline constexpr uint32_t SYSCTL_FLAG_MASK = 0x00fffff0;
inline constexpr uint32_t SYSCTL_TYPE_MASK = 0x0000000f;

enum sysctl_type : uint32_t {
    SYSCTL_TYPE_NODE = 1,
    SYSCTL_TYPE_INT = 2,
    SYSCTL_TYPE_STRING = 3,
    SYSCTL_TYPE_QUAD = 4,
    SYSCTL_TYPE_STRUCT = 5,
    SYSCTL_TYPE_BOOL = 6,
};

inline constexpr uint32_t SYSCTL_F_READONLY = 0;
inline constexpr uint32_t SYSCTL_F_READWRITE = 0x70;
inline constexpr uint32_t SYSCTL_F_ANYWRITE = 0x80;   // writing needs no privilege
inline constexpr uint32_t SYSCTL_F_PRIVATE = 0x100;   // reading needs privilege
inline constexpr uint32_t SYSCTL_F_PERMANENT = 0x200; // can never be destroyed
inline constexpr uint32_t SYSCTL_F_OWNDATA = 0x400;   // the value's memory is freed with the node
inline constexpr uint32_t SYSCTL_F_IMMEDIATE = 0x800; // the value is in the record
inline constexpr uint32_t SYSCTL_F_HEX = 0x1000;      // hint: show in hexadecimal
inline constexpr uint32_t SYSCTL_F_ROOT = 0x2000;
inline constexpr uint32_t SYSCTL_F_ANYNUMBER = 0x4000; // an only child that answers to every number
inline constexpr uint32_t SYSCTL_F_HIDDEN = 0x8000;    // hint: leave out of listings
inline constexpr uint32_t SYSCTL_F_ALIAS = 0x10000;    // stands for the sibling sysctl_alias
inline constexpr uint32_t SYSCTL_F_MMAP = 0x20000;
inline constexpr uint32_t SYSCTL_F_OWNDESC = 0x40000;  // the description is freed with the node
inline constexpr uint32_t SYSCTL_F_UNSIGNED = 0x80000; // hint: the number is unsigned

// What a process may ask for when it creates a node.
inline constexpr uint32_t SYSCTL_USER_FLAGS = SYSCTL_F_READWRITE | SYSCTL_F_ANYWRITE | SYSCTL_F_PRIVATE |
                                              SYSCTL_F_OWNDATA | SYSCTL_F_IMMEDIATE | SYSCTL_F_HEX |
                                              SYSCTL_F_HIDDEN;
static_assert(SYSCTL_USER_FLAGS == 0x9df0);

// As the last element of a path, these ask for an operation on the node before them.
inline constexpr int SYSCTL_OP_EOL = -1;
inline constexpr int SYSCTL_OP_QUERY = -2;
inline constexpr int SYSCTL_OP_CREATE = -3; // as a new node's number: let the kernel choose
inline constexpr int SYSCTL_OP_CREATESYM = -4;
inline constexpr int SYSCTL_OP_DESTROY = -5;
inline constexpr int SYSCTL_OP_MMAP = -6;
inline constexpr int SYSCTL_OP_DESCRIBE = -7;

struct sysctl_request;
using sysctl_handler_fn = int(const sysctl_request& request);

// The same in the tree and on the wire. Every pointer has a slot of eight bytes.
struct sysctlnode {
    uint32_t sysctl_flags;
    int32_t sysctl_number;
    char sysctl_name[SYSCTL_NAME_SIZE];
    uint32_t sysctl_version; // of the tree at the last change here or below
    uint32_t reserved;
    union {
        struct {
            uint32_t sysctl_child_slots;
            uint32_t sysctl_child_count;
            sysctlnode* sysctl_child; // sorted by number
            uint32_t child_padding;
        };
        int32_t sysctl_alias;
        int32_t sysctl_int;
        uint64_t sysctl_quad;
        uint8_t sysctl_bool;
        void* sysctl_data;
    };
    uint32_t sysctl_size;
    uint32_t size_padding;
    sysctl_handler_fn* sysctl_handler;
    uint32_t handler_padding;
    sysctlnode* sysctl_parent;
    uint32_t parent_padding;
    const char* sysctl_description;
    uint32_t description_padding;
};
static_assert(sizeof(sysctlnode) == 96);

// The answer to SYSCTL_OP_DESCRIBE is a run of these, each followed by its text, padded to four bytes.
struct sysctldesc {
    int32_t desc_number;
    uint32_t desc_version;
    uint32_t desc_length; // with the NUL
};
static_assert(sizeof(sysctldesc) == 12);

constexpr uint32_t sysctldesc_size(uint32_t desc_length)
{
    return sizeof(sysctldesc) + (desc_length + 3) / 4 * 4;
}

// The top level.
enum : int {
    CTL_KERN = 1,
    CTL_VM = 2,
    CTL_VFS = 3,
    CTL_NET = 4,
    CTL_DEBUG = 5,
    CTL_HW = 6,
    CTL_MACHDEP = 7,
    CTL_USER = 8,
    CTL_DDB = 9,
    CTL_PROC = 10,
    CTL_VENDOR = 11,
    CTL_EMUL = 12,
    CTL_SECURITY = 13,
};

// Below CTL_KERN.
enum : int {
    KERN_OSTYPE = 1,
    KERN_OSRELEASE = 2,
    KERN_OSREVISION = 3,
    KERN_VERSION = 4,
    KERN_MAXVNODES = 5,
    KERN_MAXPROC = 6,
    KERN_MAXFILES = 7,
    KERN_ARGMAX = 8,
    KERN_SECURELEVEL = 9,
    KERN_HOSTNAME = 10,
    KERN_HOSTID = 11,
    KERN_CLOCKRATE = 12,
    KERN_VNODE = 13,
    KERN_PROC = 14,
    KERN_FILE = 15,
    KERN_PROFILING = 16,
    KERN_POSIX1VERSION = 17,
    KERN_NGROUPS = 18,
    KERN_JOB_CONTROL = 19,
    KERN_SAVED_IDS = 20,
    KERN_DOMAINNAME = 22,
    KERN_MAXPARTITIONS = 23,
    KERN_RAWPARTITION = 24,
    KERN_NTPTIME = 25,
    KERN_TIMEX = 26,
    KERN_RTC_OFFSET = 29,
    KERN_ROOT_DEVICE = 30,
    KERN_MSGBUFSIZE = 31,
    KERN_FSYNC = 32,
    KERN_SYNCHRONIZED_IO = 37,
    KERN_IOV_MAX = 38,
    KERN_MAPPED_FILES = 40,
    KERN_MEMLOCK = 41,
    KERN_MEMLOCK_RANGE = 42,
    KERN_MEMORY_PROTECTION = 43,
    KERN_LOGIN_NAME_MAX = 44,
    KERN_DEFCORENAME = 45,
    KERN_LOGSIGEXIT = 46,
    KERN_PROC2 = 47,
    KERN_PROC_ARGS = 48,
    KERN_FSCALE = 49,
    KERN_CCPU = 50,
    KERN_CP_TIME = 51,
    KERN_MSGBUF = 53,
    KERN_CONSDEV = 54,
    KERN_MAXPTYS = 55,
    KERN_PIPE = 56,
    KERN_MAXPHYS = 57,
    KERN_TKSTAT = 59,
    KERN_MONOTONIC_CLOCK = 60,
    KERN_URND = 61,
    KERN_LABELSECTOR = 62,
    KERN_LABELOFFSET = 63,
    KERN_LWP = 64,
    KERN_FORKFSLEEP = 65,
    KERN_POSIX_THREADS = 66,
    KERN_POSIX_SEMAPHORES = 67,
    KERN_POSIX_BARRIERS = 68,
    KERN_POSIX_TIMERS = 69,
    KERN_POSIX_SPIN_LOCKS = 70,
    KERN_POSIX_READER_WRITER_LOCKS = 71,
    KERN_DUMP_ON_PANIC = 72,
    KERN_ROOT_PARTITION = 74,
    KERN_DRIVERS = 75,
    KERN_FILE2 = 77,
    KERN_CP_ID = 79,
    KERN_HARDCLOCK_TICKS = 80,
    KERN_ARND = 81,
    KERN_IPC = 82,
    KERN_BOOTTIME = 83,
    KERN_EVCNT = 84,
};

// Below KERN_PIPE.
enum : int {
    KERN_PIPE_MAXBIGPIPES = 3,
    KERN_PIPE_NBIGPIPES = 4,
    KERN_PIPE_KVASIZE = 5,
};

// Below KERN_IPC.
enum : int {
    KERN_IPC_SYSVMSG = 2,
    KERN_IPC_SYSVSEM = 3,
    KERN_IPC_SYSVSHM = 4,
};

// Below CTL_HW.
enum : int {
    HW_MACHINE = 1,
    HW_MODEL = 2,
    HW_NCPU = 3,
    HW_BYTEORDER = 4,
    HW_PHYSMEM = 5,
    HW_USERMEM = 6,
    HW_PAGESIZE = 7,
    HW_DISKNAMES = 8,
    HW_IOSTATS = 9,
    HW_MACHINE_ARCH = 10,
    HW_ALIGNBYTES = 11,
    HW_CNMAGIC = 12,
    HW_PHYSMEM64 = 13,
    HW_USERMEM64 = 14,
    HW_IOSTATNAMES = 15,
    HW_NCPUONLINE = 16,
};

// Below CTL_VFS, and below that.
inline constexpr int VFS_GENERIC = 0;
inline constexpr int VFS_USERMOUNT = 3;

// kern.lwp, followed by a process id (-1 for all), a record size and a count. Kernel addresses are replaced
// by keyed hashes unless the caller may see them.
struct lwp_info_record {
    uint64_t unused[2];
    uint64_t address;
    uint64_t uarea;
    int32_t lid;
    uint32_t flags; // LWP_INFO_*
    uint32_t swap_time;
    uint32_t sleep_time;
    uint32_t cpu_sched_flags;
    uint32_t unused_word;
    uint8_t effective_priority;
    uint8_t priority;
    int8_t state;
    uint8_t padding[5];
    char wmesg[8]; // not terminated when full
    uint64_t wchan;
    uint64_t cpu;
    uint32_t run_seconds;
    uint32_t run_microseconds;
    uint32_t cpu_ticks;
    uint32_t cpu_share;
    int32_t pid;
    char name[20];
};
static_assert(sizeof(lwp_info_record) == 128);

inline constexpr uint32_t LWP_INFO_IN_MEMORY = 0x4;
inline constexpr uint32_t LWP_INFO_SLEEP_INTR = 0x80;
inline constexpr uint32_t LWP_INFO_SYSTEM = 0x200;
inline constexpr uint32_t LWP_INFO_DETACHED = 0x800000;

// kern.drivers
struct driver_info_record {
    int32_t char_major;
    int32_t block_major;
    char name[24];
};
static_assert(sizeof(driver_info_record) == 32);
