// The cache of open-file records, for the descriptor layer, which takes a record on every open and gives it
// back on every last close. Private to sys/kern/fd.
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

[[gnu::always_inline]] inline void file_free_inline(file* fp)
{
    fp->type = DTYPE_NONE;
    fp->ops = nullptr;
    fp->data = nullptr;
    file_cache.put(fp);
}

// Gives back the whole-file lock that an open or flock() took through the file.
[[gnu::noinline]] void file_unlock_whole(file* fp);

// closef(), in line in the close of a descriptor.
[[gnu::always_inline]] inline int closef_inline(file* fp)
{
    {
        mutex_guard held(fp->lock);
        KASSERT(fp->count > 0);
        if (--fp->count > 0)
            return 0;
    }
    if ((fp->flags & FHASLOCK) && fp->type == DTYPE_VNODE)
        file_unlock_whole(fp);
    const int error = fp->ops ? fp->ops->close(fp) : 0;
    file_free_inline(fp);
    return error;
}
