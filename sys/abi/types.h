// The scalar types that the kernel and user programs share.
#pragma once

#include <stddef.h>
#include <stdint.h>

using ssize_t = int;
using register_t = int32_t;

using pid_t = int32_t;
using lwpid_t = int32_t;
using uid_t = uint32_t;
using gid_t = uint32_t;
using id_t = uint32_t;
using key_t = int32_t;
using rlim_t = int64_t;

using dev_t = uint64_t;
using ino_t = uint64_t;
using off_t = int64_t;
using daddr_t = int64_t;
using blkcnt_t = int64_t;
using blksize_t = int32_t;
using fsblkcnt_t = uint64_t;
using fsfilcnt_t = uint64_t;
using mode_t = uint32_t;
using nlink_t = uint32_t;

using time_t = int64_t;
using suseconds_t = int32_t;
using clock_t = uint32_t;
using clockid_t = int32_t;
using timer_t = int32_t;

using psetid_t = int32_t;
using cpuid_t = uint32_t;
using mqd_t = int32_t;
using socklen_t = uint32_t;

using vaddr_t = uintptr_t;
using vsize_t = size_t;
using paddr_t = uint32_t;
using psize_t = uint32_t;
