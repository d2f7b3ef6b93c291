// The name cache's lookup without vnode locks, which the path walk runs for every name of a path and so
// takes inline. Private to the name cache and the walk; everybody else uses namecache.h.
//
// The counts are the processor's; bump them only where namecache.cpp would.
#pragma once

#include "abi/vfs_stats.h"
#include "kern/security/kauth.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "miscfs/genfs/genfs.h"

struct namecache_key {
    const char* name;
    size_t length;
    uint32_t hash;

    namecache_key(const char* name, size_t length, uint32_t hash) : name(name), length(length), hash(hash) {}
    namecache_key(const char* name, size_t length) : namecache_key(name, length, vfs_hash_bytes(name, length))
    {}
    explicit namecache_key(const namecache_entry* e) : name(e->name()), length(e->length), hash(e->hash) {}
};

struct namecache_order {
    static namecache_key key(const namecache_entry* entry) { return namecache_key(entry); }

    static int compare(const namecache_entry* entry, const namecache_key& key)
    {
        if (entry->hash != key.hash)
            return entry->hash < key.hash ? -1 : 1;
        if (entry->length != key.length)
            return entry->length < key.length ? -1 : 1;
        // As memcmp() orders them; names are short enough that a call would cost more than the bytes.
        const auto* ours = reinterpret_cast<const uint8_t*>(entry->name());
        const auto* theirs = reinterpret_cast<const uint8_t*>(key.name);
        for (size_t i = 0; i < key.length; i++)
            if (ours[i] != theirs[i])
                return ours[i] < theirs[i] ? -1 : 1;
        return 0;
    }
};

extern size_t cache_maxlen;
extern namecache_counts<uint32_t> cache_cpu_counts; // folded into the totals before they can wrap

// Moves an entry from the inactive list to the active one.
void cache_reactivate(namecache_entry* entry);

[[gnu::always_inline]] inline namecache_entry* cache_find(vnode* dvp, const namecache_key& key)
{
    namecache_entry* entry = dvp->names.children.find(key);
    if (entry) {
        if (unlikely(!entry->active))
            cache_reactivate(entry);
    } else {
        cache_cpu_counts.nc_misses++;
    }
    return entry;
}

[[gnu::always_inline]] inline bool cache_is_too_long(size_t length, size_t longest = cache_maxlen)
{
    if (likely(length <= longest))
        return false;
    cache_cpu_counts.nc_toolong++;
    return true;
}

[[gnu::cold, gnu::noinline]] inline void cache_note_miss(namecache_miss* miss, vnode* dvp, const char* name)
{
    *miss = {.dir = dvp, .name = name, .entered = dvp->names.entered};
}

// Judges by a directory's cached identity, which must be known.
[[gnu::always_inline]] inline bool cache_may_access(vnode* dvp, kauth_cred* cred, accmode_t accmode,
                                                    kauth_action action)
{
    const vnode_namecache& id = dvp->names;
    const int advice =
        genfs_everybody_may(id.mode, accmode)
            ? 0
            : genfs_can_access(dvp, cred, id.uid, id.gid, id.mode & ALLPERMS, nullptr, accmode);
    if (likely(kauth_authorize_vnode(cred, action | KAUTH_VNODE_FILE_IS_EXECUTABLE, dvp, nullptr, advice) ==
               0))
        return true;
    cache_cpu_counts.nc_denied++;
    return false;
}

// The walk without vnode locks. On success *held is dvp's tree lock, in place of the lock held before, and
// *vpp is not referenced: it stays valid only while that lock is held. `hash` is vfs_hash_bytes() of the
// name. When the cache has searched dvp's entries for the name in vain, *miss, if given, says so. A walk
// through many names may read cache_maxlen once and pass it as `longest`.
[[gnu::always_inline]] inline bool cache_lookup_linked(vnode* dvp, const char* name, size_t length,
                                                       uint32_t hash, vnode** vpp, rwlock** held,
                                                       kauth_cred* cred, namecache_miss* miss = nullptr,
                                                       size_t longest = cache_maxlen)
{
    *vpp = nullptr;
    if (!(dvp->mount->iflag & IMNT_NCLOOKUP) || cache_is_too_long(length, longest))
        return false;

    // The walk may go up as well as down, so the second lock can only be tried.
    rwlock* const lock = &dvp->names.tree_lock;
    const bool is_new_lock = *held != lock;
    if (is_new_lock && !rw_tryenter_reader(lock))
        return false;

    const bool may_search = cred == FSCRED || (dvp->names.mode != VNOVAL &&
                                               cache_may_access(dvp, cred, AM_EXEC, KAUTH_VNODE_EXECUTE));
    const namecache_entry* entry = may_search ? cache_find(dvp, {name, length, hash}) : nullptr;
    if (!entry) {
        if (miss && may_search)
            cache_note_miss(miss, dvp, name);
        if (is_new_lock)
            rw_exit_reader(lock);
        return false;
    }

    if (is_new_lock && *held)
        rw_exit_reader(*held);
    *held = lock;
    *vpp = entry->vp;
    (entry->vp ? cache_cpu_counts.nc_hits : cache_cpu_counts.nc_neghits)++;
    return true;
}
