// Reference-counted reader/writer locks as records, for callers that read a lock's count in line.
#pragma once

#include "kern/sync/lock_object.h"
#include "kern/sync/rwlock.h"

inline constexpr uint32_t RW_OBJECT_MAGIC = 0x85d3c85d;
using rw_object = lock_object<rwlock, RW_OBJECT_MAGIC>;

// rw_obj_refcnt() without the call.
inline unsigned rw_obj_refcnt_in_line(const rwlock* rw) { return rw_object::of(rw)->refcnt; }
