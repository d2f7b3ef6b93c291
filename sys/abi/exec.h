// What a new program finds on its stack.
#pragma once

#include "abi/types.h"

inline constexpr size_t ARG_MAX = 262144; // bytes of argument and environment strings

// At the very top of the stack: where the two vectors are.
struct ps_strings {
    uintptr_t argv;
    int argc;
    uintptr_t envp;
    int envc;
};
static_assert(sizeof(ps_strings) == 16);

// The auxiliary vector follows the environment vector.
enum aux_type : uint32_t {
    AT_NULL = 0,
    AT_PHDR = 3,
    AT_PHENT = 4,
    AT_PHNUM = 5,
    AT_PAGESZ = 6,
    AT_BASE = 7, // of the interpreter
    AT_FLAGS = 8,
    AT_ENTRY = 9,
    AT_STACKBASE = 13,
    AT_EUID = 2000,
    AT_RUID = 2001,
    AT_EGID = 2002,
    AT_RGID = 2003,
    AT_EXECNAME = 2014,
};

struct aux_entry {
    aux_type type;
    uint32_t value;
};
static_assert(sizeof(aux_entry) == 8);
