// Core files: the notes of an ELF core, and the older format that ECOFF programs leave.
#pragma once

#include "abi/proc.h"
#include "abi/signal.h"
#include "abi/types.h"

// An LWP's notes have this name followed by "@" and its id, and as type the ptrace request that reads the
// same.
inline constexpr char CORE_NOTE_NAME[] = "Zorvik-CORE";
inline constexpr uint32_t CORE_NOTE_PROCINFO = 1;
inline constexpr uint32_t CORE_NOTE_AUXV = 2;

struct core_procinfo {
    static constexpr uint32_t current_version = 1;

    uint32_t version;
    uint32_t size;
    uint32_t signo;
    uint32_t sigcode;
    sigset_t pending;
    sigset_t masked; // zero: each LWP has its own
    sigset_t ignored;
    sigset_t caught;
    pid_t pid, ppid, pgid, sid;
    uid_t ruid, euid, svuid;
    gid_t rgid, egid, svgid;
    uint32_t lwp_count;
    char name[32];
    lwpid_t signalled_lwp;
};
static_assert(sizeof(core_procinfo) == 160);

// The older format: a header, then segments, each with a header of its own; the registers come first.
inline constexpr uint32_t CORE_MAGIC = 0507;
inline constexpr uint32_t CORE_SEGMENT_MAGIC = 0510;
enum : uint32_t { CORE_CPU = 1, CORE_DATA = 2, CORE_STACK = 4 };

// A magic word is big-endian, and also holds the machine's number and the kind of segment.
constexpr uint32_t core_magic_word(uint32_t kind, uint32_t machine, uint32_t magic)
{
    return __builtin_bswap32(kind << 26 | machine << 16 | magic);
}
constexpr uint32_t core_machine_of(uint32_t word) { return __builtin_bswap32(word) >> 16 & 0x3ff; }

struct core_header {
    uint32_t magic;
    uint16_t header_size;
    uint16_t segment_header_size;
    uint32_t segment_count;
    char name[MAXCOMLEN + 4];
    uint32_t signo;
    uint32_t sigcode;
    uint32_t cpu_size;
    uint32_t text_size;
    uint32_t data_size;
    uint32_t stack_size;
};
static_assert(sizeof(core_header) == 56);

struct core_segment {
    uint32_t magic;
    uint32_t address;
    uint32_t size;
    uint32_t pad;
};
static_assert(sizeof(core_segment) == 16);
