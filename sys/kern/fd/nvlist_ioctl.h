// Name/value lists carried by a request word: unpacked from the calling process's buffer, or packed into
// pages mapped into it. Thread context only: both may sleep and fault.
#pragma once

#include "lib/libnv/nv.h"

// A buffer of `limit` bytes or more is E2BIG, an empty one or one that does not unpack EINVAL.
[[nodiscard]] int nvlist_copyin(const nvlist_ioctl_ref* ref, nvlist** list, size_t limit);

// The packed list goes into fresh pages of the process; `ref` says where, how long, and with which flags.
[[nodiscard]] int nvlist_copyout(nvlist_ioctl_ref* ref, const nvlist* list);
