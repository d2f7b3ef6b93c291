/*
 * Attaches data of independent users to files, which are known by the handles their filesystems
 * compose and not by their vnodes. Each mount carries a hash table of files, made when the first
 * datum is added, and each file has a slot for every association. Registration comes first,
 * because it sets up the domain and keys on which the rest relies. Data go when they are cleared,
 * when their file is forgotten, or with the whole table. No lock here guards the tables, so
 * callers must keep calls on one mount from overlapping.
 */
#include "kern/security/fileassoc.h"

#include "kern/alloc/kmem.h"
#include "kern/sync/once.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

struct fileassoc {
    // Kept as a pointer, so the string must outlive the registration.
    const char* name;
    void (*cleanup)(void*);
    specificdata_key key;
    hlist_link<fileassoc> link;
};

namespace {

struct file_entry {
    fhandle* handle;
    specificdata_holder data; // one datum for each association
    hlist_link<file_entry> link;
};

using bucket = hlist<file_entry, &file_entry::link>;

// Must be a power of two, since bucket_of() masks with the size minus one; doubling keeps it so.
constexpr size_t FIRST_TABLE_SIZE = 128;

// The files of one mount.
struct file_table {
    kmem_array<bucket> buckets{FIRST_TABLE_SIZE};
    // Counts files, including those whose data have all been cleared.
    size_t used = 0;

    // Covers the same bytes that the lookup compares, so equal file ids share a bucket.
    bucket& bucket_of(const fhandle* handle) const
    {
        auto bytes = reinterpret_cast<const uint8_t*>(&handle->fh_fid);
        uint32_t hash = 5381;
        for (size_t i = 0; i < handle->fh_fid.fid_len; ++i)
            hash = hash * 257 + bytes[i];
        return buckets[hash * 257 & (buckets.size() - 1)];
    }

    // The visitor may free the entry.
    void for_each(auto visit) const
    {
        for (const bucket& chain : buckets) {
            for (file_entry* entry : chain.removable())
                visit(entry);
        }
    }
};

constinit hlist<fileassoc, &fileassoc::link> fileassoc_list;
constinit once fileassoc_once;
specificdata_domain* fileassoc_domain;
specificdata_key fileassoc_mountspecific_key;

} // namespace

static void* datum_of(file_entry* entry, const fileassoc* hook)
{
    return specificdata_getspecific(fileassoc_domain, &entry->data, hook->key);
}

// The slot is emptied before the cleanup runs, so that a dying datum cannot be found. An empty
// slot still leads to a call, so the cleanup must accept null.
static void clear_datum(file_entry* entry, const fileassoc* hook)
{
    void* datum = datum_of(entry, hook);
    if (datum)
        specificdata_setspecific(fileassoc_domain, &entry->data, hook->key, nullptr);
    if (hook->cleanup)
        hook->cleanup(datum);
}

// Leaves the table's count alone: forget_file() lowers it first, and table_dtor() discards the
// whole table.
static void file_free(file_entry* entry)
{
    bucket::remove(entry);
    for (const fileassoc* hook : fileassoc_list)
        clear_datum(entry, hook);
    vfs_composefh_free(entry->handle);
    specificdata_fini(fileassoc_domain, &entry->data);
    kmem_delete(entry);
}

static void table_dtor(void* datum)
{
    auto table = static_cast<file_table*>(datum);
    table->for_each(file_free);
    kmem_delete(table);
}

// Null also before the first registration, when the mount key does not exist yet.
static file_table* table_of(mount* mp)
{
    return fileassoc_domain ? static_cast<file_table*>(mount_getspecific(mp, fileassoc_mountspecific_key))
                            : nullptr;
}

// The index depends on the table's size, so every entry is placed anew: going from 128 to 256
// buckets, one from bucket 5 lands in 5 or 133.
static void table_grow(file_table* table)
{
    kmem_array<bucket> other(2 * table->buckets.size());
    std::swap(table->buckets, other);
    for (bucket& chain : other) {
        while (file_entry* entry = chain.pop_front())
            table->bucket_of(entry->handle).push_front(entry);
    }
}

static file_entry* fileassoc_file_lookup(vnode* vp)
{
    const file_table* table = table_of(vp->mount);
    fhandle* handle;
    if (!table || vfs_composefh_alloc(vp, &handle) != 0)
        return nullptr;
    scope_exit free_handle([&] { vfs_composefh_free(handle); });

    const fid& wanted = handle->fh_fid;
    return table->bucket_of(handle).find([&](const file_entry* entry) {
        const fid& own = entry->handle->fh_fid;
        // Comparing the lengths first keeps memcmp from judging ids of different sizes by a common
        // beginning.
        return own.fid_len == wanted.fid_len && memcmp(&own, &wanted, wanted.fid_len) == 0;
    });
}

// Null for a file that has no handle.
static file_entry* file_create(vnode* vp)
{
    kmem_ptr<file_entry> entry;
    if (vfs_composefh_alloc(vp, &entry->handle) != 0)
        return nullptr;
    specificdata_init(fileassoc_domain, &entry->data);

    file_table* table = table_of(vp->mount);
    if (!table) {
        table = kmem_new<file_table>();
        mount_setspecific(vp->mount, fileassoc_mountspecific_key, table);
    }
    table->bucket_of(entry->handle).push_front(entry.get());
    // Grows at one file per bucket: the 128th doubles the first table to 256.
    if (++table->used == table->buckets.size())
        table_grow(table);
    return entry.release();
}

static int forget_file(vnode* vp)
{
    file_entry* entry = fileassoc_file_lookup(vp);
    if (!entry)
        return ENOENT;
    --table_of(vp->mount)->used;
    file_free(entry);
    return 0;
}

static int fileassoc_init()
{
    // table_of() takes a domain as proof that the mount key exists, so the key must be created
    // first.
    TRY(mount_specific_key_create(&fileassoc_mountspecific_key, table_dtor));
    fileassoc_domain = specificdata_domain_create();
    fileassoc_file_delete_hook = forget_file;
    return 0;
}

int fileassoc_register(const char* name, void (*cleanup)(void*), fileassoc** hook)
{
    TRY(run_once(&fileassoc_once, fileassoc_init));

    specificdata_key key;
    TRY(specificdata_key_create(fileassoc_domain, &key, nullptr));
    *hook = kmem_new<fileassoc>();
    **hook = {name, cleanup, key};
    fileassoc_list.push_front(*hook);
    return 0;
}

// Runs no cleanup. Data that need it must be cleared beforehand, while the association is still
// registered.
void fileassoc_deregister(fileassoc* hook)
{
    fileassoc_list.remove(hook);
    specificdata_key_delete(fileassoc_domain, hook->key);
    kmem_delete(hook);
}

void* fileassoc_lookup(vnode* vp, const fileassoc* hook)
{
    file_entry* entry = fileassoc_file_lookup(vp);
    return entry ? datum_of(entry, hook) : nullptr;
}

// Does not replace a datum: on EEXIST the old one stays and the new one remains the caller's.
// ENOTDIR means that the file has no handle.
int fileassoc_add(vnode* vp, const fileassoc* hook, void* datum)
{
    file_entry* entry = fileassoc_file_lookup(vp) ?: file_create(vp);
    if (!entry)
        return ENOTDIR;
    if (datum_of(entry, hook))
        return EEXIST;
    specificdata_setspecific(fileassoc_domain, &entry->data, hook->key, datum);
    return 0;
}

int fileassoc_clear(vnode* vp, const fileassoc* hook)
{
    file_entry* entry = fileassoc_file_lookup(vp);
    if (!entry || !datum_of(entry, hook))
        return ENOENT;
    clear_datum(entry, hook);
    return 0;
}

// Skips files without a datum for this association. A mount without a table gives EEXIST.
int fileassoc_table_run(mount* mp, const fileassoc* hook, void (*visit)(void*, void*), void* cookie)
{
    const file_table* table = table_of(mp);
    if (!table)
        return EEXIST;
    table->for_each([&](file_entry* entry) {
        if (void* datum = datum_of(entry, hook))
            visit(datum, cookie);
    });
    return 0;
}

// The entries stay in the table for later use. Unlike fileassoc_clear(), this also calls the
// cleanup, with null, for files that have no datum.
int fileassoc_table_clear(mount* mp, const fileassoc* hook)
{
    const file_table* table = table_of(mp);
    if (!table)
        return EEXIST;
    table->for_each([&](file_entry* entry) { clear_datum(entry, hook); });
    return 0;
}

int fileassoc_table_delete(mount* mp)
{
    file_table* table = table_of(mp);
    if (!table)
        return EEXIST;
    // Detached first, so that a cleanup looking up a file on this mount finds no table instead of
    // one being torn down.
    mount_setspecific(mp, fileassoc_mountspecific_key, nullptr);
    table_dtor(table);
    return 0;
}
