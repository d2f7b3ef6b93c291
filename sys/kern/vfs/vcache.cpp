// The vnode cache: at most one live vnode for each key of a mount.

#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/sched/sched.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache.h"
#include "miscfs/deadfs/deadfs.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

using vcache_chain = hlist<vnode, &vnode::hash_link>;

// Vnodes that were reclaimed or never became usable are moved here, so that they still have a
// mount until they are freed.
mount* dead_rootmount;
mutex vcache_lock; // guards the table and all keys

static constinit object_cache<vnode> vcache_pool{};
// One condition serves all loading vnodes, so a thread that wakes must look its key up again.
static condvar vcache_cv{}; // a vnode has left VS_LOADING
static vcache_chain* vcache_hashtab;
static uint32_t vcache_hashmask;
static unsigned vcache_hashsize; // the desiredvnodes that the table was made for

// The mount's address, not its contents, seeds the hash, so equal key bytes in two mounts usually
// land in different chains.
static uint32_t vcache_hash(const vcache_key& key)
{
    return vfs_hash_bytes(key.bytes, key.length, vfs_hash_bytes(&key.mount, sizeof(key.mount)));
}

static vcache_chain& chain_of(uint32_t hash) { return vcache_hashtab[hash & vcache_hashmask]; }

// Needs vcache_lock. The vnode comes back without a reference, so the pointer may be used only
// until the lock is dropped, unless the interlock is taken first.
static vnode* vcache_find(const vcache_key& key, uint32_t hash)
{
    return chain_of(hash).find([&](vnode* vp) {
        return vp->key.mount == key.mount && vp->key.length == key.length &&
               memcmp(vp->key.bytes, key.bytes, key.length) == 0;
    });
}

static vnode* vnode_record_create()
{
    vnode* vp = vcache_pool.create();
    vp->interlock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    vp->klist = &vp->own_klist;
    return vp;
}

static void vnode_record_destroy(vnode* vp)
{
    mutex_obj_free(vp->interlock);
    vcache_pool.put(vp);
}

// A marker is only a bare record: it has no initialized memory object, condition or name cache
// part, and is not counted in numvnodes. That is why it must go back through vnfree_marker() and
// not vcache_free().
vnode* vnalloc_marker(mount* mp)
{
    vnode* vp = vnode_record_create();
    vp->mount = mp;
    vp->type = VBAD;
    vp->state = VS_MARKER;
    return vp;
}

void vnfree_marker(vnode* vp) { vnode_record_destroy(vp); }

// The new vnode has one reference, the caller's, and no key, and belongs to no mount yet. Being in
// VS_LOADING, it is passed over by the drain thread although it is on the free list.
vnode* vcache_alloc()
{
    vnode* vp = vnode_record_create();
    uvm_obj_init(&vp->uobj, &uvm_vnodeops, true, 1);
    cv_init(&vp->cv, "vnode");
    cache_vnode_init(vp);
    vp->size = vp->writesize = VSIZENOTSET;
    vp->usecount = 1;
    vp->state = VS_LOADING;
    // Joining its first list is what counts the vnode in numvnodes, and may wake the drain thread.
    lru_requeue(vp, &lru_list[LRU_FREE]);
    return vp;
}

// Entered with the interlock held and no references or holds left; the vnode is gone on return.
void vcache_free(vnode* vp)
{
    // A null list takes the vnode off its list and out of numvnodes, so the drain thread can no
    // longer come upon it.
    lru_requeue(vp, nullptr);
    mutex_exit(vp->interlock);

    vfs_insmntque(vp, nullptr);
    if (vnode_is_special(vp))
        spec_node_destroy(vp);
    uvm_obj_destroy(&vp->uobj, true);
    klist_fini(&vp->own_klist.notes);
    cv_destroy(&vp->cv);
    cache_vnode_fini(vp);
    vnode_record_destroy(vp);
}

// Needs vcache_lock. A vnode may never have been hashed, as when newvnode fails or gives an empty
// key, hence the test.
void vcache_unhash(vnode* vp)
{
    if (vp->hash_link.linked())
        vcache_chain::remove(vp);
}

void vnode_move_to_dead_mount(vnode* vp)
{
    vfs_ref(dead_rootmount);
    vfs_insmntque(vp, dead_rootmount);
}

// Does away with a vnode that never became usable. Consumes vcache_lock.
static void vcache_dealloc(vnode* vp)
{
    vcache_unhash(vp);
    vnode_move_to_dead_mount(vp);

    // The state changes with vcache_lock still held. A waiter tests it under that lock, so it
    // cannot miss the broadcast.
    mutex_enter(vp->interlock);
    vp->op = dead_vnodeop_p;
    vnode_set_state(vp, VS_RECLAIMED);
    cv_broadcast(&vcache_cv);
    mutex_exit(&vcache_lock);
    // Gives back the reference from vcache_alloc(). As the state is VS_RECLAIMED, the file system
    // is not called, and the vnode is freed unless somebody still holds it.
    vrelel(vp, 0, VL_NONE);
}

static int vcache_abandon(vnode* vp, int error)
{
    mutex_enter(&vcache_lock);
    vcache_dealloc(vp);
    return error;
}

// The file system has filled the vnode in; `key_bytes` is its own copy of the key.
static void vcache_publish(vnode* vp, mount* mp, const void* key_bytes)
{
    vfs_ref(mp);
    vfs_insmntque(vp, mp);
    if (mp->iflag & IMNT_MPSAFE)
        vp->vflag |= VF_MPSAFE;

    // Lookups compare the key's bytes under this lock. Until now they may have been the caller's
    // buffer, which need not outlast the call. The interlock is taken second, as elsewhere in this
    // file.
    mutex_guard table(vcache_lock);
    vp->key.bytes = key_bytes;
    mutex_guard held(vp->interlock);
    // Comes last, since from here on others can take references and use the mount, flags and
    // operations set before.
    vnode_set_state(vp, VS_LOADED);
    cv_broadcast(&vcache_cv);
}

// Waits for a vnode in the table to settle, and references it unless it went away. Consumes vcache_lock.
static bool vcache_await(vnode* vp)
{
    // The vnode may have been freed by the time the wait ends, so it is not looked at again; false
    // sends the caller back to the table.
    if (vp->state == VS_LOADING) {
        cv_wait(&vcache_cv, &vcache_lock);
        mutex_exit(&vcache_lock);
        return false;
    }
    // Taking the interlock before letting go of the table leaves no moment in which the vnode
    // could be freed. vcache_vget() then waits out a reclaim and releases the interlock.
    mutex_enter(vp->interlock);
    mutex_exit(&vcache_lock);
    return vcache_vget(vp) == 0;
}

// Leaves *vpp alone if another thread entered the key first.
static int vcache_load(const vcache_key& key, uint32_t hash, vnode** vpp)
{
    mount* mp = key.mount;
    TRY(vfs_busy(mp));
    scope_exit unbusy([=] { vfs_unbusy(mp); });

    vnode* vp = vcache_alloc();
    vp->key = key;
    mutex_enter(&vcache_lock);
    // The table was unlocked since the caller's lookup, so the key may have appeared. Returning 0
    // with *vpp still null makes vcache_get() look again and find the other vnode.
    if (vcache_find(key, hash)) {
        vcache_dealloc(vp);
        return 0;
    }
    // Entered before it is loaded, so that other threads asking for this key wait for it and do
    // not load a second vnode.
    chain_of(hash).push_front(vp);
    mutex_exit(&vcache_lock);

    const void* kept_key;
    // On failure the threads waiting for this vnode wake, no longer find the key, and try to load
    // it themselves.
    if (int error = mp->op->loadvnode(mp, vp, key.bytes, key.length, &kept_key))
        return vcache_abandon(vp, error);
    vcache_publish(vp, mp, kept_key);
    *vpp = vp;
    return 0;
}

int vcache_get(mount* mp, const void* key_bytes, size_t key_length, vnode** vpp)
{
    const vcache_key key = {mp, key_bytes, key_length};
    const uint32_t hash = vcache_hash(key);

    // Each turn starts from a fresh lookup, and only a referenced vnode or an error ends the loop.
    for (*vpp = nullptr; !*vpp;) {
        mutex_enter(&vcache_lock);
        if (vnode* vp = vcache_find(key, hash)) {
            if (vcache_await(vp))
                *vpp = vp;
        } else {
            mutex_exit(&vcache_lock);
            TRY(vcache_load(key, hash, vpp));
        }
    }
    return 0;
}

// The key of a new file may still belong to the vnode of a removed one, which is on its way out.
static void vcache_enter_new(vnode* vp)
{
    const uint32_t hash = vcache_hash(vp->key);
    mutex_guard held(vcache_lock);
    while (vnode* old = vcache_find(vp->key, hash)) {
        // vcache_await() has released the lock in either case, so it is taken again below for the
        // next lookup and for the guard's release.
        if (vcache_await(old)) {
            // Somebody got at the dying file by its number; it goes with their reference.
            vrele(old);
            // Sleeps for a tick, to let the other holders drop their references.
            kpause("vcache", false, 1, nullptr);
        }
        mutex_enter(&vcache_lock);
    }
    chain_of(hash).push_front(vp);
}

bool vcache_is_live(mount* mp, const void* key_bytes, size_t key_length)
{
    const vcache_key key = {mp, key_bytes, key_length};
    mutex_guard held(vcache_lock);
    const vnode* vp = vcache_find(key, vcache_hash(key));
    // A blocked vnode counts, since it may yet return to VS_LOADED. No reference is taken, so the
    // answer can be out of date as soon as the lock is dropped.
    return vp && (vp->state == VS_LOADED || vp->state == VS_BLOCKED);
}

int vcache_new(mount* mp, vnode* dvp, vattr* vap, kauth_cred* cred, void* extra, vnode** vpp)
{
    *vpp = nullptr;
    TRY(vfs_busy(mp));
    scope_exit unbusy([=] { vfs_unbusy(mp); });

    vnode* vp = vcache_alloc();
    vp->key.mount = mp;
    if (int error = mp->op->newvnode(mp, dvp, vp, vap, cred, extra, &vp->key.length, &vp->key.bytes))
        return vcache_abandon(vp, error);

    // An empty key means that the vnode cannot be looked up; it is never put in the table.
    if (vp->key.length != 0)
        vcache_enter_new(vp);
    vcache_publish(vp, mp, vp->key.bytes);
    *vpp = vp;
    return 0;
}

// Until the change is over a placeholder keeps the new key, and the caller's copy stands in for the old.
int vcache_rekey_enter(mount* mp, vnode* vp, const void* old_key, size_t, const void* new_key,
                       size_t new_length)
{
    // The placeholder stays in VS_LOADING, so lookups of the new key sleep until
    // vcache_rekey_exit() discards it.
    vnode* placeholder = vcache_alloc();
    placeholder->key = {mp, new_key, new_length};
    const uint32_t hash = vcache_hash(placeholder->key);

    mutex_enter(&vcache_lock);
    if (vcache_find(placeholder->key, hash)) {
        vcache_dealloc(placeholder);
        return EEXIST;
    }
    chain_of(hash).push_front(placeholder);
    // The vnode remains in its old chain and must go on matching the old key, so the caller has to
    // keep this copy intact until vcache_rekey_exit().
    vp->key.bytes = old_key;
    mutex_exit(&vcache_lock);
    return 0;
}

void vcache_rekey_exit(mount* mp, vnode* vp, const void*, size_t, const void* new_key, size_t new_length)
{
    const vcache_key key = {mp, new_key, new_length};
    const uint32_t hash = vcache_hash(key);

    mutex_enter(&vcache_lock);
    vnode* placeholder = vcache_find(key, hash);
    KASSERT(placeholder && placeholder->state == VS_LOADING);
    vcache_unhash(vp);
    vp->key = key;
    // The vnode goes in before the placeholder comes out, under one hold of the lock, so no lookup
    // finds the new key missing. vcache_dealloc() then releases the lock.
    chain_of(hash).push_front(vp);
    vcache_dealloc(placeholder);
}

void vcache_resize()
{
    const unsigned size = desiredvnodes;
    if (size == vcache_hashsize)
        return;

    uint32_t mask;
    vcache_chain* table = hashinit<vcache_chain>(size, true, &mask);
    {
        mutex_guard held(vcache_lock);
        // After the swaps the local names mean the old table and its mask, which bound the loop,
        // while chain_of() already picks chains of the new one.
        std::swap(table, vcache_hashtab);
        std::swap(mask, vcache_hashmask);
        vcache_hashsize = size;
        for (uint32_t i = 0; i <= mask; i++)
            while (vnode* vp = table[i].pop_front())
                chain_of(vcache_hash(vp->key)).push_front(vp);
    }
    hashdone(table, mask);
}

static void vcache_stats(hashstat_record* record)
{
    for (uint32_t i = 0;; i++) {
        {
            mutex_guard held(vcache_lock);
            // The lock is dropped after each chain and the table may be replaced meanwhile, so the
            // mask is read anew each time.
            if (i > vcache_hashmask)
                return;
            hashstat_add_chain(record, vcache_hashtab[i].count());
        }
        preempt_point();
    }
}

void vfs_vnode_sysinit()
{
    dead_rootmount = vfs_mountalloc(&dead_vfsops, nullptr);
    dead_rootmount->iflag |= IMNT_MPSAFE;

    vcache_pool.init("vcachepl");
    cv_init(&vcache_cv, "vcache");
    vcache_hashtab = hashinit<vcache_chain>(desiredvnodes, true, &vcache_hashmask);
    vcache_hashsize = desiredvnodes;
    hashstat_register("vcache", "vnode cache hash", vcache_stats);
    // Must be last: the drain thread starts by taking a marker from the pool set up above.
    vdrain_init();
}
