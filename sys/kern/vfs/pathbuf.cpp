// Buffers for path names.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namei.h"

// Path strings sit in MAXPATHLEN buffers, pooled or the caller's, under a record that says whether
// the buffer is its own. While copy_uses is nonzero, a second buffer can keep the text from before
// a rewrite. Those uses must end before the record is destroyed.
pool_cache* pnbuf_cache;

void pnbuf_init()
{
    pnbuf_cache =
        pool_cache_init(MAXPATHLEN, 0, 0, 0, "pnbufpl", nullptr, IPL_NONE, nullptr, nullptr, nullptr);
}

pathbuf* pathbuf_assimilate(char* buffer)
{
    // Fields not named here start as zero, so owns_path is false and destruction leaves the buffer
    // alone.
    return new (kmem_alloc(sizeof(pathbuf), KM_SLEEP)) pathbuf{.path = buffer};
}

static pathbuf* pathbuf_create_raw()
{
    pathbuf* pb = pathbuf_assimilate(pnbuf_get());
    pb->owns_path = true;
    return pb;
}

pathbuf* pathbuf_create(const char* path)
{
    pathbuf* pb = pathbuf_create_raw();
    strlcpy(pb->path, path, MAXPATHLEN);
    return pb;
}

int pathbuf_maybe_copyin(either_string path, pathbuf** pbp)
{
    *pbp = pathbuf_create_raw();
    // A failed copy gives back both buffer and record, and leaves *pbp null.
    const int error = path.copy_to((*pbp)->path, MAXPATHLEN, &(*pbp)->length);
    if (error)
        pathbuf_destroy(std::exchange(*pbp, nullptr));
    return error;
}

int pathbuf_copyin(user_ptr<const char> path, pathbuf** pbp) { return pathbuf_maybe_copyin(path, pbp); }

void pathbuf_release_path(pathbuf* pb)
{
    KASSERT(pb->copy_uses == 0);
    if (pb->owns_path)
        pnbuf_put(pb->path);
}

void pathbuf_destroy(pathbuf* pb)
{
    pathbuf_release_path(pb);
    kmem_delete(pb);
}

void pathbuf_copystring(const pathbuf* pb, char* buffer, size_t size) { strlcpy(buffer, pb->path, size); }

const char* pathbuf_stringcopy_get(pathbuf* pb)
{
    pathbuf_keep_original(pb);
    // Forces the copy now, so the returned string survives a later rewrite of the path.
    pathbuf_before_rewrite(pb);
    return pb->copy;
}

void pathbuf_stringcopy_put(pathbuf* pb, const char* copy)
{
    KASSERT(copy == pb->copy);
    pathbuf_forget_original(pb);
}

void pathbuf_before_rewrite(pathbuf* pb)
{
    // With several rewrites only the first copies, so the earliest text is kept.
    if (pb->copy_uses != 0 && !pb->copy)
        pb->copy = strcpy(pnbuf_get(), pb->path);
}

// The last use of the original is over.
void pathbuf_release_copy(pathbuf* pb) { pnbuf_put(std::exchange(pb->copy, nullptr)); }
