// The cache of open-file records, for the descriptor layer, which takes a record on every open. Private to
// sys/kern/fd.
//
// A cached record stays counted and listed, and keeps its credential for the next open by the same user.
#pragma once

#include "kern/alloc/pool.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"

extern object_cache<file> file_cache;

// file_alloc(), in line in the allocation of a descriptor and its file.
[[gnu::always_inline]] inline file* file_alloc_inline()
{
    file* fp = file_cache.get();
    if (unlikely(!fp))
        return nullptr;
    if (kauth_cred* cred = curlwp->cred; unlikely(fp->cred != cred)) {
        kauth_cred_hold(cred);
        kauth_cred_free(std::exchange(fp->cred, cred));
    }
    fp->offset = 0;
    fp->flags = 0;
    fp->advice = POSIX_FADV_NORMAL;
    return fp;
}
