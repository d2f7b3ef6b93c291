#include "kern/vfs/dirhash.h"

#include "kern/alloc/pool.h"
#include "kern/vfs/internal.h"

static constexpr uint32_t ENTRY_SIZE = sizeof(dirhash_entry);
static_assert(ENTRY_SIZE == 32);

static uint32_t dirhashsize;
static uint32_t maxdirhashsize = 1024 * 1024;

static constinit object_cache<dirhash> dirhash_pool{};
static constinit object_cache<dirhash_entry> dirhash_entry_pool{};
static mutex dirhashmutex;                                    // guards the queue and the reference counts
static constinit list<dirhash, &dirhash::link> dirhash_queue; // most recently used first

void dirhash_init()
{
    dirhash_pool.init("dirhpl");
    dirhash_entry_pool.init("dirhepl");
    pool_cache_sethiwat(&dirhash_entry_pool, maxdirhashsize / ENTRY_SIZE);
}

SYSCTL_SETUP(sysctl_vfs_dirhash_setup)
{
    const auto node = sysctl_dir(log, {CTL_VFS}).node("dirhash", nullptr);
    node.value("memused", "current dirhash memory usage", &dirhashsize);
    node.value("maxmem", "maximum dirhash memory usage", &maxdirhashsize, {.flags = SYSCTL_F_READWRITE});
}

static uint32_t hash_of(const char* name, size_t length)
{
    return vfs_hash_name(name, strnlen(name, length));
}

static dirhash_chain& chain_of(dirhash* hash, uint32_t name_hash)
{
    return hash->names[name_hash % countof(hash->names)];
}

static void add_entry(dirhash* hash, dirhash_chain& chain, const dirhash_entry& contents)
{
    chain.push_front(new (dirhash_entry_pool.get()) dirhash_entry(contents));
    hash->size += ENTRY_SIZE;
    dirhashsize += ENTRY_SIZE;
}

static void free_entry(dirhash* hash, dirhash_entry* entry)
{
    dirhash_chain::remove(entry);
    dirhash_entry_pool.put(entry);
    hash->size -= ENTRY_SIZE;
    dirhashsize -= ENTRY_SIZE;
}

static void free_chain(dirhash* hash, dirhash_chain& chain)
{
    for (dirhash_entry* entry : chain.removable())
        free_entry(hash, entry);
}

void dirhash_purge_entries(dirhash* hash)
{
    if (!hash || hash->size == 0)
        return;
    for (dirhash_chain& chain : hash->names)
        free_chain(hash, chain);
    free_chain(hash, hash->free_slots);
    hash->flags = (hash->flags | DH_PURGED) & ~DH_COMPLETE;
    hash->name_count = 0;
}

void dirhash_purge(dirhash** hashp)
{
    dirhash* hash = std::exchange(*hashp, nullptr);
    if (!hash)
        return;
    {
        mutex_guard held(dirhashmutex);
        dirhash_queue.remove(hash);
    }
    dirhash_purge_entries(hash);
    dirhash_pool.put(hash);
}

void dirhash_get(dirhash** hashp)
{
    const bool is_new = !*hashp;
    if (is_new)
        *hashp = dirhash_pool.create();

    mutex_guard held(dirhashmutex);
    if (!is_new)
        dirhash_queue.remove(*hashp);
    dirhash_queue.push_front(*hashp);
    (*hashp)->refcnt++;
}

void dirhash_put(dirhash* hash)
{
    mutex_guard held(dirhashmutex);
    hash->refcnt--;
}

static void make_room(const dirhash* keep)
{
    mutex_guard held(dirhashmutex);
    for (dirhash* hash : dirhash_queue.reversed()) {
        if (dirhashsize + ENTRY_SIZE <= maxdirhashsize)
            return;
        if (hash != keep && hash->refcnt == 0)
            dirhash_purge_entries(hash);
    }
}

static dirhash_entry* find_entry(dirhash_chain& chain, uint32_t name_hash, uint64_t offset)
{
    return chain.find(
        [=](dirhash_entry* entry) { return entry->hash == name_hash && entry->offset == offset; });
}

void dirhash_enter(dirhash* hash, const dirent* name, uint64_t offset, uint32_t size, bool is_new)
{
    const uint32_t name_hash = hash_of(name->d_name, name->d_namlen);
    dirhash_chain& chain = chain_of(hash, name_hash);
    if (((hash->flags & DH_COMPLETE) && !is_new) || find_entry(chain, name_hash, offset))
        return;

    if (dirhash_entry* slot = find_entry(hash->free_slots, 0, offset))
        free_entry(hash, slot);
    make_room(hash);
    add_entry(hash, chain,
              {.hash = name_hash, .offset = offset, .name_length = name->d_namlen, .size = size});
    hash->name_count++;
}

void dirhash_enter_freed(dirhash* hash, uint64_t offset, uint32_t size)
{
    add_entry(hash, hash->free_slots, {.offset = offset, .size = size});
}

void dirhash_remove(dirhash* hash, const dirent* name, uint64_t offset, uint32_t size)
{
    const uint32_t name_hash = hash_of(name->d_name, name->d_namlen);
    dirhash_entry* entry = find_entry(chain_of(hash, name_hash), name_hash, offset);
    if (!entry)
        panic("dirhash_remove couldn't find entry in hash table\n");
    free_entry(hash, entry);
    hash->name_count--;
    dirhash_enter_freed(hash, offset, size);
}

template <typename Predicate>
static bool advance(dirhash_entry** cursor, const dirhash_chain& chain, Predicate wanted)
{
    *cursor = *cursor ? chain.next(*cursor) : chain.first();
    while (*cursor && !wanted(*cursor))
        *cursor = chain.next(*cursor);
    return *cursor;
}

bool dirhash_lookup(dirhash* hash, const char* name, size_t length, dirhash_entry** cursor)
{
    const uint32_t name_hash = *cursor ? (*cursor)->hash : hash_of(name, length);
    return advance(cursor, chain_of(hash, name_hash), [=](dirhash_entry* entry) {
        return entry->hash == name_hash && entry->name_length == length;
    });
}

bool dirhash_lookup_freed(dirhash* hash, uint32_t min_size, dirhash_entry** cursor)
{
    return advance(cursor, hash->free_slots, [=](dirhash_entry* entry) { return entry->size >= min_size; });
}

bool dirhash_dir_isempty(const dirhash* hash) { return hash->name_count < 2; }
