// Tracing by records: the requests of ktrace and the format of a trace file, in which each record is a header
// and `len` bytes of payload.
#pragma once

#include "abi/proc.h"
#include "abi/signal.h"
#include "abi/types.h"

inline constexpr int TROP_SET = 0;
inline constexpr int TROP_CLEAR = 1;
inline constexpr int TROP_CLEARFILE = 2;
inline constexpr int TROP_MASK = 3;
inline constexpr int TROP_DESCEND = 4;

enum trace_type : uint16_t {
    TR_SYSCALL = 1,
    TR_SYSRET = 2,
    TR_NAMEI = 3, // the path
    TR_GENIO = 4,
    TR_PSIG = 5,
    TR_CSW = 6,
    TR_EMUL = 7, // the emulation's name
    TR_USER = 8,
    TR_EXEC_ARG = 10, // one string
    TR_EXEC_ENV = 11,
    TR_MIB = 14, // a sysctl name
    TR_EXEC_FD = 15,
};

// The bit that selects a type of record.
constexpr uint32_t trace_facility(trace_type type) { return 1u << type; }

inline constexpr uint32_t TRF_FACILITIES = 0x00ffffff;
inline constexpr uint32_t TRF_VERSION = 0x0f000000; // of the header
inline constexpr unsigned TRF_VERSION_SHIFT = 24;
inline constexpr uint32_t TRF_EMUL_PENDING = 0x10000000;
inline constexpr uint32_t TRF_INHERIT = 0x40000000;
inline constexpr uint32_t TRF_PERSISTENT = 0x80000000; // survives a set-id exec
inline constexpr unsigned TRACE_VERSION_LATEST = 2;

struct trace_header_start {
    int32_t len;
    trace_type type;
    uint16_t version;
    pid_t pid;
    char comm[MAXCOMLEN + 1];
    char pad[3];
};
static_assert(sizeof(trace_header_start) == 32);

// Version 2.
struct trace_header : trace_header_start {
    int64_t seconds;
    int32_t nanoseconds;
    int32_t pad2;
    lwpid_t lid;
    int32_t pad3;
};
static_assert(sizeof(trace_header) == 56);

// Versions 0 and 1.
struct trace_header_old : trace_header_start {
    int32_t seconds;
    int32_t fraction; // version 0: microseconds; version 1: nanoseconds
    lwpid_t lid;      // version 0: zero
};
static_assert(sizeof(trace_header_old) == 44);

struct trace_syscall {
    int code;
    int argument_bytes; // the argument words follow
};
static_assert(sizeof(trace_syscall) == 8);

struct trace_sysret {
    int16_t code;
    int16_t pad;
    int error;
    int results[2];
};
static_assert(sizeof(trace_sysret) == 16);

struct trace_genio {
    int fd;
    int direction; // 0 read, 1 write; the data follow
};
static_assert(sizeof(trace_genio) == 8);

struct trace_psig {
    int signo;
    uintptr_t handler;
    sigset_t mask;
    int code;
};
static_assert(sizeof(trace_psig) == 28);

struct trace_psig_info {
    trace_psig signal;
    int pad;
    siginfo_t info;
};
static_assert(sizeof(trace_psig_info) == 160);

struct trace_csw {
    int out;
    int user;
};
static_assert(sizeof(trace_csw) == 8);

inline constexpr size_t TRACE_USER_ID_SIZE = 20;
inline constexpr size_t TRACE_USER_MAX = 2048;

struct trace_user {
    char id[TRACE_USER_ID_SIZE]; // the data follow
};
static_assert(sizeof(trace_user) == 20);

struct trace_exec_fd {
    int fd;
    uint32_t file_type;
};
static_assert(sizeof(trace_exec_fd) == 8);
