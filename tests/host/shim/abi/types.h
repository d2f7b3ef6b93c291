// Kernel sources built for the host see the headers of this folder in place of those that clash with the
// host's C library or need the machine.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

using vaddr_t = uintptr_t;
using vsize_t = size_t;
using paddr_t = uint32_t;
using lwpid_t = int32_t;
