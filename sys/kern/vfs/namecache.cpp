// Each directory keeps its entries in a tree, and each vnode a list of the entries that name it. Two global
// lists, active and inactive, approximate the order of use; a hit on an active entry touches neither.

#include "kern/vfs/namecache.h"

#include "abi/vfs_stats.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/vfs/debug.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache_linked.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "miscfs/genfs/genfs.h"

#include <array>
#include <bit>

// Remembers what the names in a directory lead to, including names known not to exist, and answers
// the reverse question of what a vnode is called. An entry is built before the tree is locked,
// then joins its directory's tree, an LRU list and, if it has a vnode, that vnode's list; removal
// undoes all of this. Nested locks go in the order tree lock, list lock, cache_lru_lock, and code
// coming the other way only tries for the tree lock. New entries start active, and beyond
// desiredvnodes entries the oldest inactive ones are reclaimed.
static constexpr size_t POOLED_ENTRY_SIZE = 96; // longer names go to the general allocator
static constexpr char cache_mp_name[] = "";     // leads from a covered directory to the root mounted on it

// Tunables.
size_t cache_maxlen = UINT16_MAX; // the longest name cached; 0 also turns reverse lookups off
// The first bounds how many entries one cache_deactivate() moves, the second how many tries one
// cache_reclaim() makes; both keep the time under cache_lru_lock short.
int cache_lru_maxdeact = 2;
unsigned cache_lru_maxscan = 64;
int cache_stat_interval = 300; // seconds

// The count goes with the list under cache_lru_lock, so that the two lists can be compared without
// walking them.
struct cache_lru_list {
    list<namecache_entry, &namecache_entry::lru_link> entries; // oldest first
    unsigned count = 0;
};

static pool_cache* namecache_pool;
static mutex cache_lru_lock;
static constinit cache_lru_list cache_lru[2]; // by namecache_entry::active
static constexpr cache_lru_list &inactive = cache_lru[false], &active = cache_lru[true];

// The processor counts in words, which are folded into the totals before they can wrap.
constinit namecache_counts<uint32_t> cache_cpu_counts;
static constexpr namecache_counts<uint32_t>& counts = cache_cpu_counts;
// The value of the counters at the last fold. Only the difference from it is added to nchstats,
// and cache_stat_lock guards both.
static namecache_counts<uint32_t> counts_folded;
static namecache_stats nchstats;
static mutex cache_stat_lock;
static callout cache_stat_callout;

void cache_cpu_init(cpu_info*) { counts_folded = counts; }
void namecache_count_pass2() { counts.nc_pass2++; }
void namecache_count_2passes() { counts.nc_2passes++; }

// VNOVAL marks the owner and mode as unknown until cache_enter_id() supplies them.
void cache_vnode_init(vnode* vp) { vp->names = {.mode = VNOVAL, .uid = VNOVAL, .gid = VNOVAL}; }

// A vnode must have been purged in both directions by now, as entries point to it without holding
// a reference.
void cache_vnode_fini(vnode* vp) { KASSERT(vp->names.children.empty() && vp->names.parents.empty()); }

// The flag and the list must agree, because lru_remove() finds the list through the flag. Callers
// hold cache_lru_lock.
static void lru_add(namecache_entry* entry, bool is_active)
{
    entry->active = is_active;
    cache_lru[is_active].entries.push_back(entry);
    cache_lru[is_active].count++;
}

static void lru_remove(namecache_entry* entry)
{
    cache_lru[entry->active].entries.remove(entry);
    cache_lru[entry->active].count--;
}

static void lru_requeue(namecache_entry* entry, bool is_active)
{
    lru_remove(entry);
    lru_add(entry, is_active);
}

void cache_reactivate(namecache_entry* entry)
{
    mutex_guard held(cache_lru_lock);
    lru_requeue(entry, true);
}

// The flag is looked at without the lock, so that the common hit on an active entry costs no
// locking. A stale answer only puts off a move or repeats it.
static void cache_activate(namecache_entry* entry)
{
    if (unlikely(!entry->active))
        cache_reactivate(entry);
}

// Does nothing while the cache is less than half full or the active list is the shorter one. With
// desiredvnodes at 1000, nothing moves below 500 entries; at 300 active and 250 inactive, the two
// oldest active ones go to the young end of the inactive list. Called with cache_lru_lock held.
static void cache_deactivate()
{
    if (active.count + inactive.count < desiredvnodes / 2 || active.count < inactive.count)
        return;
    for (int i = 0; i < cache_lru_maxdeact && active.count > 0; i++)
        lru_requeue(active.entries.first(), false);
}

// The name lies directly behind the entry, without a terminating zero. Allocation and release both
// choose the allocator by this size, so an entry's length must not change during its life.
static size_t entry_size(size_t name_length) { return sizeof(namecache_entry) + name_length; }

// For an entry that is on no vnode's list. Its directory's tree is write-locked.
static void destroy_entry(namecache_entry* entry)
{
    entry->dvp->names.children.remove(entry);
    {
        // An entry leaves the LRU list before its memory goes, so whoever holds cache_lru_lock may
        // look into any entry found there.
        mutex_guard held(cache_lru_lock);
        lru_remove(entry);
    }
    if (const size_t size = entry_size(entry->length); size <= POOLED_ENTRY_SIZE)
        pool_cache_put(namecache_pool, entry);
    else
        kmem_free(entry, size);
}

// The directory's tree must be write-locked. An entry for a name that does not exist has no vnode,
// and so no list to leave.
static void cache_remove(namecache_entry* entry)
{
    if (vnode* vp = entry->vp) {
        rw_guard held(vp->names.list_lock, RW_WRITER);
        vp->names.parents.remove(entry);
    }
    destroy_entry(entry);
}

// A hold on a directory's tree for cache_lookup(), which file systems ask far more often to read than to
// change it: a read hold is taken in line.
class tree_hold : noncopyable {
public:
    tree_hold(rwlock& lock, rw_op op) : lock_(&lock), op_(op)
    {
        if (op == RW_READER)
            rw_enter_reader(lock_);
        else
            rw_enter(lock_, op);
    }

    ~tree_hold()
    {
        if (op_ == RW_READER)
            rw_exit_reader(lock_);
        else
            rw_exit(lock_);
    }

private:
    rwlock* const lock_;
    const rw_op op_;
};

// The hash in the component is used only if it was made for just this pointer and length;
// otherwise the key is built from the name itself.
static namecache_key key_of(const lookup_component* cnp)
{
    if (cnp->hashed_name == cnp->name && cnp->hashed_length == cnp->namelen)
        return {cnp->name, cnp->namelen, cnp->hash};
    return {cnp->name, cnp->namelen};
}

// True with a vnode is a hit, and the vnode comes referenced; true with null means that the name
// is known not to exist. False means that the file system has to look for itself.
[[gnu::always_inline]] static inline bool lookup_key(vnode* dvp, const namecache_key& key, uint32_t nameiop,
                                                     uint32_t flags, bool* is_whiteout, vnode** vpp,
                                                     namecache_miss* miss = nullptr)
{
    *vpp = nullptr;
    if (is_whiteout)
        *is_whiteout = false;
    if (cache_is_too_long(key.length))
        return false;

    const bool keep = flags & NF_CACHEIT;
    const bool creating = nameiop == NAMEI_CREATE && (flags & NF_LASTCOMP);
    // Without NF_CACHEIT a found entry is to be removed, and so is a negative one when its name is
    // about to be created. Either needs the write lock from the start, since the entry is removed
    // under the same hold that found it.
    tree_hold held(dvp->names.tree_lock, !keep || creating ? RW_WRITER : RW_READER);

    namecache_entry* entry = cache_find(dvp, key);
    if (!entry) {
        if (miss)
            *miss = {.dir = dvp, .name = key.name, .entered = dvp->names.entered};
        return false;
    }
    // Read before the entry may be freed just below, so that a create still learns of the
    // whiteout.
    if (keep && !entry->vp && is_whiteout)
        *is_whiteout = entry->whiteout;
    if (!keep || (creating && !entry->vp)) {
        cache_remove(entry);
        counts.nc_badhits++;
        return false;
    }
    // The vnode is on its way out and cannot be referenced. The entry is left for the purge of
    // that vnode to remove, and the caller goes on as if nothing had been cached.
    if (entry->vp && vcache_tryvget(entry->vp) != 0) {
        counts.nc_falsehits++;
        return false;
    }
    (entry->vp ? counts.nc_hits : counts.nc_neghits)++;
    *vpp = entry->vp;
    return true;
}

bool cache_lookup(vnode* dvp, const char* name, size_t length, uint32_t nameiop, uint32_t flags,
                  bool* is_whiteout, vnode** vpp)
{
    return lookup_key(dvp, {name, length}, nameiop, flags, is_whiteout, vpp);
}

// Apart from cache_lookup_component(), so that the answer from a remembered miss needs no stack frame.
[[gnu::noinline]] static bool search_component(vnode* dvp, lookup_component* cnp, bool* is_whiteout,
                                               vnode** vpp)
{
    return lookup_key(dvp, key_of(cnp), cnp->nameiop, cnp->flags, is_whiteout, vpp, &cnp->cache_miss);
}

bool cache_lookup_component(vnode* dvp, lookup_component* cnp, bool* is_whiteout, vnode** vpp)
{
    // The count goes up with every entry, under the tree's write lock: while it is what the search in vain
    // saw, the same search would find nothing again.
    const namecache_miss& miss = cnp->cache_miss;
    // No lock is taken here. Any doubt, be it another directory, another name pointer or a changed
    // count, leads to the full search.
    if (miss.dir != dvp || miss.name != cnp->name || miss.entered != atomic_load_relaxed(&dvp->names.entered))
        return search_component(dvp, cnp, is_whiteout, vpp);
    *vpp = nullptr;
    if (is_whiteout)
        *is_whiteout = false;
    if (!cache_is_too_long(cnp->namelen))
        counts.nc_misses++;
    return false;
}

// With NAMEI_LOOKUP and NF_CACHEIT forced on, the search never removes an entry and needs only a
// read hold.
bool cache_lookup_raw(vnode* dvp, const char* name, size_t length, uint32_t flags, bool* is_whiteout,
                      vnode** vpp)
{
    return cache_lookup(dvp, name, length, NAMEI_LOOKUP, flags | NF_CACHEIT, is_whiteout, vpp);
}

// *vpp changes only on success; after a miss it still names the covered directory.
bool cache_cross_mount(vnode** vpp, rwlock** held)
{
    vnode* root;
    if (!cache_lookup_linked(*vpp, cache_mp_name, 0, vfs_hash_bytes(cache_mp_name, 0), &root, held, FSCRED))
        return false;
    *vpp = root;
    return true;
}

bool cache_lookup_mount(vnode* covered, vnode** root)
{
    return cache_lookup(covered, cache_mp_name, 0, NAMEI_LOOKUP, NF_CACHEIT, nullptr, root);
}

// Length 0 passes the limit in cache_enter() for any cache_maxlen, so mount crossings stay cached
// even when that is 0.
void cache_enter_mount(vnode* covered, vnode* root)
{
    if (root->type == VDIR)
        cache_enter(covered, root, cache_mp_name, 0, NF_CACHEIT);
}

// For length 1 both tests look at the same character. "." and ".." pass, ".a" fails on its second
// character, and length 0 is turned away before the name is read.
static bool is_dot_or_dotdot(const namecache_entry* entry)
{
    const char* name = entry->name();
    return (entry->length == 1 || entry->length == 2) && name[0] == '.' && name[entry->length - 1] == '.';
}

// Finds a directory that holds `vp` and puts the name in front of *cursor, so that a path is built
// from its end. On 0, *dvpp is referenced; with a null buffer only the directory is returned.
int cache_revlookup(vnode* vp, vnode** dvpp, char** cursor, char* buffer, bool check_access,
                    accmode_t accmode)
{
    *dvpp = nullptr;
    if (cache_maxlen == 0)
        return CACHE_MISS;

    // An entry must be taken off this list under the write lock before it is freed, so the read
    // hold keeps it, and the name in it, in place until the copy is done.
    rw_guard held(vp->names.list_lock, RW_READER);
    if (check_access) {
        if (vp->names.mode == VNOVAL)
            return CACHE_MISS;
        if (!cache_may_access(vp, curlwp->cred, accmode, kauth_accmode_to_action(accmode)))
            return EACCES;
    }

    // The dot entries come last.
    namecache_entry* entry = vp->names.parents.find([](namecache_entry* e) { return e->length != 0; });
    // Real names are put at the front of the list, so meeting a dot entry first means that there
    // are none. Entries of length 0, which lead across mounts, have been skipped.
    if (!entry || is_dot_or_dotdot(entry)) {
        counts.nc_revmisses++;
        return CACHE_MISS;
    }
    cache_activate(entry);

    // At least one byte must stay free in front of the name. With 10 bytes left, a name of 9 fits
    // and ends up at buffer + 1, while one of 10 gives ERANGE.
    if (buffer && *cursor - buffer <= entry->length)
        return ERANGE;
    if (vcache_tryvget(entry->dvp) != 0)
        return CACHE_MISS;
    if (buffer)
        *cursor = static_cast<char*>(memcpy(*cursor - entry->length, entry->name(), entry->length));
    *dvpp = entry->dvp;
    counts.nc_revhits++;
    return 0;
}

// Frees a few of the oldest entries.
static void cache_reclaim()
{
    constexpr unsigned vnodes_per_try = 128;

    mutex_guard held(cache_lru_lock);
    // One try for every 128 vnodes wanted, within limits: 2560 gives 20, 100 gives 0 and is raised
    // to 1, and 16384 gives 128 and is cut to 64 by default.
    for (unsigned tries = clamp(desiredvnodes / vnodes_per_try, 1, cache_lru_maxscan); tries > 0; tries--) {
        cache_deactivate();
        namecache_entry* entry = inactive.entries.first();
        if (!entry)
            return;

        rwlock* tree_lock = &entry->dvp->names.tree_lock;
        // The tree lock comes before cache_lru_lock elsewhere, so it can only be tried for here.
        // Once it is held nobody else can remove the entry, and cache_lru_lock is let go because
        // cache_remove() takes it itself.
        if (rw_tryenter(tree_lock, RW_WRITER)) {
            mutex_released unlocked(cache_lru_lock);
            cache_remove(entry);
            rw_exit(tree_lock);
        } else {
            // A busy directory's entry goes to the young end, so that the next try meets a
            // different one, if there is another.
            lru_requeue(entry, false);
        }
    }
}

static namecache_entry* create_entry(vnode* dvp, vnode* vp, const namecache_key& key, bool whiteout)
{
    const size_t size = entry_size(key.length);
    void* block =
        size <= POOLED_ENTRY_SIZE ? pool_cache_get(namecache_pool, PR_WAITOK) : kmem_alloc(size, KM_SLEEP);
    // The length is stored in 16 bits, so cache_maxlen must not be raised above UINT16_MAX.
    auto* entry = new (block) namecache_entry{
        .hash = key.hash, .dvp = dvp, .vp = vp, .length = uint16_t(key.length), .whiteout = whiteout};
    memcpy(entry->name(), key.name, key.length);
    return entry;
}

static void enter_key(vnode* dvp, vnode* vp, const namecache_key& key, uint32_t flags)
{
    // Read without the lock: a sum slightly out of date only makes the reclaim come a little
    // sooner or later.
    if (active.count + inactive.count > desiredvnodes)
        cache_reclaim();

    // Allocation may sleep, so it is done before the tree is locked.
    namecache_entry* entry = create_entry(dvp, vp, key, flags & NF_WHITEOUTENTRY);

    rw_write_guard tree(dvp->names.tree_lock);
    // Makes every miss remembered for this directory invalid, so that the next
    // cache_lookup_component() searches again.
    dvp->names.entered++;
    // insert() returns the entry already there under the same name, if any. That one is removed
    // and the insertion repeated until the new entry itself comes back, so the latest answer
    // replaces the older one.
    for (namecache_entry* old; (old = dvp->names.children.insert(entry)) != entry;)
        cache_remove(old);
    {
        mutex_guard held(cache_lru_lock);
        lru_add(entry, true);
        cache_deactivate();
    }
    if (vp) {
        rw_guard held(vp->names.list_lock, RW_WRITER);
        if (is_dot_or_dotdot(entry))
            vp->names.parents.push_back(entry);
        else
            vp->names.parents.push_front(entry);
    }
}

void cache_enter(vnode* dvp, vnode* vp, const char* name, size_t length, uint32_t flags)
{
    if ((flags & NF_CACHEIT) && length <= cache_maxlen)
        enter_key(dvp, vp, {name, length}, flags);
}

void cache_enter_component(vnode* dvp, vnode* vp, const lookup_component* cnp)
{
    if ((cnp->flags & NF_CACHEIT) && cnp->namelen <= cache_maxlen)
        enter_key(dvp, vp, key_of(cnp), cnp->flags);
}

// Both locks are held as writer, so a reader with either of them sees mode, owner and group change
// together. With `valid` false all three go back to unknown.
void cache_enter_id(vnode* vp, mode_t mode, uid_t uid, gid_t gid, bool valid)
{
    if (vp->type != VDIR)
        return;
    rw_guard tree(vp->names.tree_lock, RW_WRITER);
    rw_guard list(vp->names.list_lock, RW_WRITER);
    vp->names.mode = valid ? mode : mode_t(VNOVAL);
    vp->names.uid = valid ? uid : uid_t(VNOVAL);
    vp->names.gid = valid ? gid : gid_t(VNOVAL);
}

// The mode alone tells whether the identity is known, as cache_enter_id() sets and clears the
// three together.
bool cache_have_id(vnode* vp)
{
    return vp->type == VDIR && (vp->mount->iflag & IMNT_NCLOOKUP) && vp->names.mode != VNOVAL;
}

// This comes at the locks in the wrong order, and so must be ready to back off.
static void cache_purge_parents(vnode* vp)
{
    const vnode* last_busy = nullptr;

    rw_guard held(vp->names.list_lock, RW_WRITER);
    while (namecache_entry* entry = vp->names.parents.first()) {
        vnode* dvp = entry->dvp;
        if (rw_tryenter(&dvp->names.tree_lock, RW_WRITER)) {
            vp->names.parents.remove(entry);
            destroy_entry(entry);
            rw_exit(&dvp->names.tree_lock);
            last_busy = nullptr;
            continue;
        }

        // The hold keeps the directory's memory in place while the list lock is dropped. Entering
        // and leaving its tree lock merely waits for the present holder; the list may have changed
        // by then, so the loop starts again from its first entry.
        vhold(dvp);
        rw_exit(&vp->names.list_lock);
        rw_enter(&dvp->names.tree_lock, RW_WRITER);
        rw_exit(&dvp->names.tree_lock);
        holdrele(dvp);
        // Losing to the same directory twice in a row brings a pause of one tick, so that the
        // holder can get on instead of the two threads chasing each other.
        if (std::exchange(last_busy, dvp) == dvp)
            kpause("ncpurge", false, 1, nullptr);
        rw_enter(&vp->names.list_lock, RW_WRITER);
    }
}

// The parents go first, while this vnode's tree lock is not held, since that step takes the tree
// locks of other directories. PURGE_CHILDREN outweighs `name`, which alone removes a single entry;
// with neither, the children are left as they are.
void cache_purge1(vnode* vp, const char* name, size_t length, int flags)
{
    if (flags & PURGE_PARENTS)
        cache_purge_parents(vp);
    if (!(flags & PURGE_CHILDREN) && !name)
        return;

    auto& children = vp->names.children;
    rw_guard held(vp->names.tree_lock, RW_WRITER);
    if (flags & PURGE_CHILDREN) {
        while (namecache_entry* entry = children.first())
            cache_remove(entry);
    } else if (namecache_entry* entry = children.find(namecache_key(name, length))) {
        cache_remove(entry);
    }
}

static bool cache_vdir_filter(void*, vnode* vp) { return vp->type == VDIR; }

// Each entry belongs to the tree of a directory, so emptying the directories of this mount removes
// all names cached in it, negative ones included.
void cache_purgevfs(mount* mp)
{
    for (vnode_iterator vnodes(mp); vnode* dvp = vnodes.next(cache_vdir_filter); vrele(dvp))
        cache_purge1(dvp, nullptr, 0, PURGE_CHILDREN);
}

static namecache_stats fold_counts()
{
    // The bit casts demand equal sizes, so the 32-bit counters and the 64-bit totals must have the
    // same fields in the same order. A field added to just one of them does not compile.
    constexpr size_t counters = sizeof(namecache_stats) / sizeof(uint64_t);
    using words = std::array<uint32_t, counters>;

    // The callout and the sysctl may both fold. Without the lock, one difference could be added
    // twice.
    mutex_guard held(cache_stat_lock);
    const auto now = counts;
    const auto latest = std::bit_cast<words>(now);
    const auto before = std::bit_cast<words>(std::exchange(counts_folded, now));
    auto totals = std::bit_cast<std::array<uint64_t, counters>>(nchstats);
    // The subtraction is done in 32 bits, which makes a wrap harmless: from 0xfffffff0 to 0x10
    // gives 0x20. It holds as long as no counter advances by 2^32 between two folds.
    for (size_t i = 0; i < counters; i++)
        totals[i] += latest[i] - before[i];
    return nchstats = std::bit_cast<namecache_stats>(totals);
}

static void cache_update_stats(void*)
{
    fold_counts();
    // The interval is read anew each time, so a changed value takes effect from the next run on.
    callout_schedule(&cache_stat_callout, cache_stat_interval * hz);
}

// Without a buffer only the size is reported. A buffer that is too short gets the leading part of
// the statistics, and the length says how much was copied.
static int cache_stat_sysctl(const sysctl_request& rq)
{
    if (!rq.oldp) {
        *rq.oldlenp = sizeof(namecache_stats);
        return 0;
    }
    sysctl_unlocked unlocked;
    const namecache_stats totals = fold_counts();
    *rq.oldlenp = min(*rq.oldlenp, sizeof(totals));
    return sysctl_copyout(rq.l, &totals, rq.oldp, *rq.oldlenp);
}

SYSCTL_SETUP(sysctl_vfs_namecache_setup)
{
    sysctl_dir(log, {CTL_VFS})
        .computed<namecache_stats>("namecache_stats", "namecache statistics", cache_stat_sysctl);
}

void nchinit()
{
    namecache_pool = pool_cache_init(POOLED_ENTRY_SIZE, 0, 0, PR_BULKFILL, "namecache", nullptr, IPL_NONE,
                                     nullptr, nullptr, nullptr);
    callout_init(&cache_stat_callout, CALLOUT_MPSAFE);
    callout_reset(&cache_stat_callout, cache_stat_interval * hz, cache_update_stats, nullptr);
}

// Returns the directory of the last entry printed.
static vnode* print_names(const vnode* vp, const char* format, print_function print)
{
    vnode* dvp = nullptr;
    // Goes through every cached entry instead of the vnode's own list, and takes no locks. The
    // inactive list comes first, so if both lists have names for the vnode, the directory returned
    // is from an active one.
    for (const cache_lru_list& lru : cache_lru) {
        for (namecache_entry* entry : lru.entries) {
            if (entry->vp == vp) {
                print(format, entry->length, entry->name());
                dvp = entry->dvp;
            }
        }
    }
    return dvp;
}

void namecache_print(vnode* vp, print_function print)
{
    // The second call prints the names of the directory found by the first. If that directory has
    // none cached, nothing more is printed: the message below is about the vnode asked for.
    if (vnode* dvp = print_names(vp, "name %.*s\n", print))
        print_names(dvp, "parent %.*s\n", print);
    else
        print("name not found\n");
}
