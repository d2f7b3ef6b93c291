// The modctl system call.
#pragma once

#include "abi/types.h"

inline constexpr unsigned MODULE_NAME_SIZE = 32;

enum module_class : int32_t {
    MODULE_CLASS_ANY, // only as a filter
    MODULE_CLASS_MISC,
    MODULE_CLASS_VFS,
    MODULE_CLASS_DRIVER,
    MODULE_CLASS_EXEC,
    MODULE_CLASS_SECMODEL,
    MODULE_CLASS_BUFQ,
};

enum module_origin : int32_t {
    MODULE_SOURCE_BUILTIN,
    MODULE_SOURCE_BOOT,
    MODULE_SOURCE_FILESYS,
};

inline constexpr uint32_t MODULE_F_MUST_FORCE = 0x1; // a built-in that only MODCTL_F_FORCE starts again
inline constexpr uint32_t MODULE_F_AUTOLOADED = 0x2;

enum modctl_command : int {
    MODCTL_LOAD,     // argument: a modctl_load
    MODCTL_UNLOAD,   // the name
    MODCTL_OLD_STAT, // the status format of an earlier release
    MODCTL_EXISTS,
    MODCTL_STAT, // a modctl_buffer
};

inline constexpr int MODCTL_F_FORCE = 0x1;
inline constexpr int MODCTL_F_NOPROP = 0x2;

struct modctl_load {
    const char* name;
    int32_t flags;
    const char* properties; // an XML dictionary, or null
    uint32_t properties_length;
};
static_assert(sizeof(modctl_load) == 16);

// Receives a 32-bit count, that many modstat records, and a string area. length comes back as the size
// needed.
struct modctl_buffer {
    void* address;
    uint32_t length;
};
static_assert(sizeof(modctl_buffer) == 8);

inline constexpr uint32_t MODSTAT_NOT_STARTED = 0xffffffff; // as the reference count of a built-in

struct modstat {
    char name[MODULE_NAME_SIZE];
    uint64_t address;
    module_origin source;
    module_class class_code;
    uint32_t size;
    uint32_t refcount;
    uint32_t flags;
    uint32_t required_offset; // into the string area; 0 if it requires nothing
};
static_assert(sizeof(modstat) == 64);
