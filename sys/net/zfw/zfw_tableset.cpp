// Tables: named address sets that rule programs test and NAT draws from. Hash sets are read without a lock,
// prefix tables under a spin lock of their own (lookups run in read sections, where nothing may sleep),
// constant databases as they came from user space, and interface-address tables as arrays that only the
// kernel's interface glue fills before it publishes them. Writers hold the configuration lock and the
// table's lock; removed hash-set entries are freed only after the epoch has been synchronised.
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/sync/thmap.h"
#include "lib/atomic.h"
#include "lib/cdbr.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "net/zfw/lpm.h"
#include "net/zfw/zfw_impl.h"

// Keeps address tables in four storage forms and answers insertion, removal, lookup, listing and
// flushing through a switch on the table's type. A table set is an array indexed by table id,
// which counts a reference on each table inserted; a reload may share one table between two sets.
// Entries come from a pool and hang on the table's list, while storage holds the index that
// lookups use. storage2 has two meanings: the garbage list of a hash set, or the IPv6 array of an
// interface-address table. Entries removed or flushed from a hash set stay allocated until
// zfw_table_gc or zfw_table_destroy runs.
struct zfw_tblent {
    zfw_tblent* next; // on the table's list of entries, or its garbage list
    // Set for prefix tables alone; elsewhere it stays zero from entry_get, and a listing reports a
    // mask of zero.
    uint8_t prefix;
    uint16_t alen;
    uint8_t addr[ZFW_IP6_ALEN];
};

// One pool serves all tables, so it is set up before the first insertion and destroyed after the
// last entry has gone back.
static constinit pool tblent_pool{};

void zfw_tableset_sysinit()
{
    pool_init(&tblent_pool, sizeof(zfw_tblent), 0, 0, 0, "zfwtblpl", nullptr, IPL_NONE);
}

void zfw_tableset_sysfini() { pool_destroy(&tblent_pool); }

namespace {

zfw_tblent* entry_get(int flags)
{
    zfw_tblent* entry = pool_get<zfw_tblent>(&tblent_pool, flags);
    if (entry)
        *entry = {};
    return entry;
}

void entry_put(zfw_tblent* entry) { pool_put(&tblent_pool, entry); }

// Adds at the head, so a listing shows the newest entry first. The caller holds the table's lock,
// because list and count change together.
void link_entry(zfw_table* table, zfw_tblent* entry)
{
    entry->next = table->entries;
    table->entries = entry;
    table->nitems++;
}

// Walks the links rather than the entries, so the head needs no case of its own. The victim's next
// field is left alone, and the count drops only if the victim was found.
void unlink_entry(zfw_table* table, zfw_tblent* victim)
{
    for (zfw_tblent** link = &table->entries; *link; link = &(*link)->next)
        if (*link == victim) {
            *link = victim->next;
            table->nitems--;
            return;
        }
}

void free_entries(zfw_tblent* entry)
{
    while (entry) {
        // Read before the entry goes back to the pool, after which it may no longer be touched.
        zfw_tblent* next = entry->next;
        entry_put(entry);
        entry = next;
    }
}

// Yields the address of the array pointer, so that ifaddr_append can put a larger array in its
// place. Any length but the IPv4 one selects the IPv6 array, so alen has to be checked beforehand.
zfw_tblent*** ifaddr_array(zfw_table* table, unsigned alen)
{
    return reinterpret_cast<zfw_tblent***>(alen == ZFW_IP4_ALEN ? &table->storage : &table->storage2);
}

// kmem_free needs the size that was allocated, so creation and destruction both compute it here.
size_t tableset_size(size_t count) { return sizeof(zfw_tableset) + count * sizeof(zfw_table*); }

} // namespace

zfw_tableset* zfw_tableset_create(size_t count)
{
    zfw_tableset* set = static_cast<zfw_tableset*>(kmem_zalloc(tableset_size(count), KM_SLEEP));
    set->nitems = unsigned(count);
    return set;
}

// Drops one reference per filled slot and destroys a table with its last one. A table that
// zfw_tableset_reload carried over has two, so it outlives the old set.
void zfw_tableset_destroy(zfw_tableset* set)
{
    for (unsigned i = 0; i < set->nitems; i++)
        if (zfw_table* table = set->tables[i])
            if (--table->refcnt == 0)
                zfw_table_destroy(table);
    kmem_free(set, tableset_size(set->nitems));
}

// Ids index the array directly: one beyond the set is refused with EEXIST, just as a taken one is.
// After an error no reference is held and the table still belongs to the caller.
int zfw_tableset_insert(zfw_tableset* set, zfw_table* table)
{
    if (table->id >= set->nitems || set->tables[table->id])
        return EEXIST;
    set->tables[table->id] = table;
    table->refcnt++;
    return 0;
}

// Returns the former occupant of the slot, or null if it was empty. The count passes to the
// newcomer and the old table is left at zero, so disposing of it falls to the caller. The id must
// already be in range; zfw_table_check tests that.
zfw_table* zfw_tableset_swap(zfw_tableset* set, zfw_table* table)
{
    zfw_table* old = set->tables[table->id];
    if (old) {
        table->refcnt = old->refcnt;
        old->refcnt = 0;
    }
    // The table's contents must be visible before its pointer is, since zfw_tableset_getbyid loads
    // the slot without a lock.
    membar_producer();
    return atomic_swap(&set->tables[table->id], table);
}

zfw_table* zfw_tableset_getbyname(zfw_tableset* set, const char* name)
{
    for (unsigned i = 0; i < set->nitems; i++)
        if (zfw_table* table = set->tables[i]; table && strcmp(table->name, name) == 0)
            return table;
    return nullptr;
}

zfw_table* zfw_tableset_getbyid(zfw_tableset* set, unsigned id)
{
    // Pairs with the barrier in zfw_tableset_swap: reads through this pointer see a fully built
    // table. An id out of range gives null, like an empty slot.
    return id < set->nitems ? atomic_load_consume(&set->tables[id]) : nullptr;
}

void zfw_tableset_reload(zfw_instance*, zfw_tableset* new_set, zfw_tableset* old_set)
{
    // A table declared without entries keeps the contents of the one of that name and type.
    for (unsigned i = 0; i < new_set->nitems; i++) {
        zfw_table* table = new_set->tables[i];
        // A nonzero count means that the new declaration brought contents of its own, which win
        // over the old ones.
        if (!table || table->nitems)
            continue;
        zfw_table* old = zfw_tableset_getbyname(old_set, table->name);
        if (!old || old->type != table->type)
            continue;
        // Both sets now point at the table, so it needs a second reference before the old set
        // goes. Its id follows the new set, where the same name may sit in another slot.
        old->refcnt++;
        old->id = i;
        new_set->tables[i] = old;
        // The empty table has just lost its slot, so it is destroyed directly and not through its
        // count.
        zfw_table_destroy(table);
    }
}

int zfw_tableset_export(const zfw_tableset* set, nvlist* reply)
{
    for (unsigned i = 0; i < set->nitems; i++) {
        const zfw_table* table = set->tables[i];
        if (!table)
            continue;
        nvlist* description = nvlist_create(0);
        nvlist_add_string(description, "name", table->name);
        nvlist_add_number(description, "type", uint64_t(table->type));
        nvlist_add_number(description, "id", i);
        nvlist_append_nvlist_array(reply, "tables", description);
        nvlist_destroy(description);
    }
    // libnv keeps a failure in the list itself, so one test at the end covers the additions made
    // to reply in the loop.
    return nvlist_error(reply);
}

// Null stands for an unknown type, a hash map that could not be made, or a constant database that
// is empty or does not open. The mutexes are set up last, so the error paths have none to destroy.
zfw_table* zfw_table_create(const char* name, unsigned id, int type, const void* data, size_t size)
{
    zfw_table* table = kmem_new<zfw_table>(KM_SLEEP);
    strlcpy(table->name, name, sizeof table->name);
    table->type = type;
    table->id = id;
    switch (type) {
    case ZFW_TABLE_IPSET:
        // With THMAP_NOCOPY the map refers to the caller's keys instead of copying them. The keys
        // are the addr arrays inside the entries, so an entry must stay allocated while the map or
        // a reader can reach it.
        table->storage = thmap_create(0, nullptr, THMAP_NOCOPY);
        if (!table->storage) {
            kmem_delete(table);
            return nullptr;
        }
        break;
    case ZFW_TABLE_LPM:
        table->storage = lpm_create();
        break;
    case ZFW_TABLE_CONST:
        if (!size) {
            kmem_delete(table);
            return nullptr;
        }
        // The reader works on this copy in place until the table is destroyed; image_length keeps
        // the size that kmem_free needs.
        table->storage = kmem_alloc(size, KM_SLEEP);
        memcpy(table->storage, data, size);
        table->image_length = size;
        table->reader = cdbr_open_mem(table->storage, size, 0, nullptr, nullptr);
        if (!table->reader) {
            kmem_free(table->storage, size);
            kmem_delete(table);
            return nullptr;
        }
        table->nitems = cdbr_entries(table->reader);
        break;
    case ZFW_TABLE_IFADDR:
        break;
    default:
        kmem_delete(table);
        return nullptr;
    }
    mutex_init(&table->lock, MUTEX_DEFAULT, IPL_NONE);
    // IPL_VM makes this a spin mutex, unlike the adaptive one above, so a lookup in a read section
    // can take it without sleeping.
    mutex_init(&table->lpm_lock, MUTEX_DEFAULT, IPL_VM);
    return table;
}

// Takes no lock and waits for no epoch, so by now no reader or writer may be able to reach the
// table.
void zfw_table_destroy(zfw_table* table)
{
    switch (table->type) {
    case ZFW_TABLE_IPSET:
        for (zfw_tblent* entry = table->entries; entry; entry = entry->next)
            thmap_del(static_cast<thmap*>(table->storage), entry->addr, entry->alen);
        free_entries(std::exchange(table->entries, nullptr));
        thmap_gc(static_cast<thmap*>(table->storage), thmap_stage_gc(static_cast<thmap*>(table->storage)));
        // Entries that were removed earlier but not yet collected go here.
        free_entries(static_cast<zfw_tblent*>(std::exchange(table->storage2, nullptr)));
        thmap_destroy(static_cast<thmap*>(table->storage));
        break;
    case ZFW_TABLE_LPM:
        lpm_destroy(static_cast<lpm*>(table->storage));
        free_entries(std::exchange(table->entries, nullptr));
        break;
    case ZFW_TABLE_CONST:
        cdbr_close(table->reader);
        kmem_free(table->storage, table->image_length);
        break;
    case ZFW_TABLE_IFADDR:
        free_entries(std::exchange(table->entries, nullptr));
        // An array exists only once an address of its family was added, and its size follows from
        // the capacity, not the count.
        if (table->storage)
            kmem_free(table->storage, table->cap4 * sizeof(zfw_tblent*));
        if (table->storage2)
            kmem_free(table->storage2, table->cap6 * sizeof(zfw_tblent*));
        break;
    }
    mutex_destroy(&table->lpm_lock);
    mutex_destroy(&table->lock);
    kmem_delete(table);
}

int zfw_table_check(zfw_tableset* set, const char* name, uint64_t id, uint64_t type, bool replacing)
{
    // Both numbers are compared at their full 64 bits, before anything narrows them to the table's
    // smaller fields.
    if (id >= set->nitems || type < ZFW_TABLE_IPSET || type > ZFW_TABLE_IFADDR)
        return EINVAL;
    if (!replacing && set->tables[id])
        return EEXIST;
    // strlcpy in zfw_table_create would cut a longer name, which might then equal another table's.
    if (strlen(name) >= ZFW_TABLE_NAME_MAX)
        return ENAMETOOLONG;
    // Names are unique within a set. A replacement may keep the name of its own slot, but not take
    // that of another.
    for (unsigned i = 0; i < set->nitems; i++)
        if (zfw_table* table = set->tables[i]; table && strcmp(table->name, name) == 0)
            if (!replacing || i != id)
                return EEXIST;
    return 0;
}

static int ifaddr_append(zfw_table* table, zfw_tblent* entry)
{
    zfw_tblent*** array = ifaddr_array(table, entry->alen);
    unsigned& capacity = entry->alen == ZFW_IP4_ALEN ? table->cap4 : table->cap6;
    unsigned& count = entry->alen == ZFW_IP4_ALEN ? table->count4 : table->count6;
    if (count == capacity) {
        // Rounds up to the next multiple of four, so a full array always grows: 0 gives 4, 4 gives
        // 8, 8 gives 12.
        const unsigned grown = (capacity | 3) + 1;
        zfw_tblent** larger =
            static_cast<zfw_tblent**>(kmem_intr_zalloc(grown * sizeof(zfw_tblent*), KM_NOSLEEP));
        // The old array and count are still intact here, and zfw_table_insert puts the entry back.
        if (!larger)
            return ENOMEM;
        if (*array) {
            memcpy(larger, *array, capacity * sizeof(zfw_tblent*));
            kmem_free(*array, capacity * sizeof(zfw_tblent*));
        }
        *array = larger;
        capacity = grown;
    }
    (*array)[count++] = entry;
    return 0;
}

int zfw_table_insert(zfw_table* table, unsigned alen, const void* addr, unsigned mask)
{
    // Comes first because alen sizes the copy into the entry's fixed array, with no further test
    // here.
    TRY(zfw_netmask_check(alen, mask));
    if (table->type == ZFW_TABLE_CONST)
        return EINVAL;
    // This may sleep, so it is done before the lock is taken.
    zfw_tblent* entry = entry_get(PR_WAITOK);
    memcpy(entry->addr, addr, alen);
    entry->alen = uint16_t(alen);

    int error = 0;
    mutex_guard held(table->lock);
    switch (table->type) {
    case ZFW_TABLE_IPSET:
        // Hash sets match whole addresses, so any netmask is refused, even one of full length.
        if (mask != ZFW_NO_NETMASK) {
            error = EINVAL;
            break;
        }
        // thmap_put returns the new entry on success, the stored one for a duplicate key, or null
        // without memory. Readers can find the entry from here on, so its address is filled in
        // beforehand.
        if (void* in = thmap_put(static_cast<thmap*>(table->storage), entry->addr, alen, entry); in != entry)
            error = in ? EEXIST : ENOMEM;
        break;
    case ZFW_TABLE_LPM: {
        // Without a mask the prefix covers the whole address: 4 bytes give 32, 16 bytes give 128.
        const unsigned prefix = mask == ZFW_NO_NETMASK ? alen * 8 : mask;
        entry->prefix = uint8_t(prefix);
        lpm* structure = static_cast<lpm*>(table->storage);
        lpm_prep prep;
        // Preparation stays ahead of the spin lock, under which nothing may sleep, and lpm_finish
        // follows it on success and on EEXIST alike.
        lpm_prepare(structure, alen, prefix, &prep);
        {
            mutex_guard quiet(table->lpm_lock);
            if (lpm_lookup(structure, addr, alen))
                error = EEXIST; // a prefix already covers the address
            else
                lpm_insert_prepared(structure, addr, alen, prefix, entry, &prep);
        }
        lpm_finish(&prep);
        break;
    }
    case ZFW_TABLE_IFADDR:
        error = ifaddr_append(table, entry);
        break;
    }
    // An entry joins the list only after the index has accepted it, so both hold the same entries.
    if (error)
        entry_put(entry);
    else
        link_entry(table, entry);
    return error;
}

int zfw_table_remove(zfw_table* table, unsigned alen, const void* addr, unsigned mask)
{
    TRY(zfw_netmask_check(alen, mask));
    mutex_guard held(table->lock);
    switch (table->type) {
    case ZFW_TABLE_IPSET: {
        zfw_tblent* entry =
            static_cast<zfw_tblent*>(thmap_del(static_cast<thmap*>(table->storage), addr, alen));
        if (!entry)
            return ENOENT;
        unlink_entry(table, entry);
        // The garbage list reuses next, so the entry must have left the table's list first.
        entry->next = static_cast<zfw_tblent*>(table->storage2);
        table->storage2 = entry; // freed by zfw_table_gc, once no reader can see it
        return 0;
    }
    case ZFW_TABLE_LPM: {
        lpm* structure = static_cast<lpm*>(table->storage);
        lpm_ent* unlinked = nullptr;
        zfw_tblent* entry;
        {
            mutex_guard quiet(table->lpm_lock);
            entry = static_cast<zfw_tblent*>(lpm_lookup(structure, addr, alen));
            if (entry && lpm_remove(structure, entry->addr, entry->alen, entry->prefix, &unlinked))
                entry = nullptr;
        }
        if (!entry)
            return ENOENT;
        // Done after the spin lock is released, so lookups wait for the unlinking alone.
        lpm_free_entry(unlinked);
        unlink_entry(table, entry);
        entry_put(entry); // lookups hand out no entry beyond the spin lock
        return 0;
    }
    default:
        return EINVAL;
    }
}

int zfw_table_lookup(zfw_table* table, unsigned alen, const void* addr)
{
    if (alen != ZFW_IP4_ALEN && alen != ZFW_IP6_ALEN)
        return EINVAL;
    switch (table->type) {
    case ZFW_TABLE_IPSET:
        return thmap_get(static_cast<thmap*>(table->storage), addr, alen) ? 0 : ENOENT;
    case ZFW_TABLE_LPM: {
        mutex_guard quiet(table->lpm_lock);
        return lpm_lookup(static_cast<lpm*>(table->storage), addr, alen) ? 0 : ENOENT;
    }
    case ZFW_TABLE_CONST: {
        const void* data;
        size_t size;
        // A perfect hash can lead an absent key to some other record, so the record counts only if
        // it equals the address in length and bytes.
        if (cdbr_find(table->reader, addr, alen, &data, &size) == 0 && size == alen &&
            memcmp(data, addr, alen) == 0)
            return 0;
        return ENOENT;
    }
    case ZFW_TABLE_IFADDR: {
        zfw_tblent** array = *ifaddr_array(table, alen);
        const unsigned count = alen == ZFW_IP4_ALEN ? table->count4 : table->count6;
        for (unsigned i = 0; i < count; i++)
            if (memcmp(array[i]->addr, addr, alen) == 0)
                return 0;
        return ENOENT;
    }
    }
    return ENOENT;
}

// The index is taken modulo the count, so any value will do: with 3 addresses, 7 picks the second.
// The result points into the entry and is valid only as long as the entry is.
const void* zfw_table_getsome(zfw_table* table, unsigned alen, unsigned index)
{
    if (table->type != ZFW_TABLE_IFADDR || (alen != ZFW_IP4_ALEN && alen != ZFW_IP6_ALEN))
        return nullptr;
    const unsigned count = alen == ZFW_IP4_ALEN ? table->count4 : table->count6;
    return count ? (*ifaddr_array(table, alen))[index % count]->addr : nullptr;
}

static int copy_record(const void* addr, size_t alen, unsigned prefix, void* buffer, size_t length,
                       size_t* used)
{
    // Cleared because the whole record goes to user space, including the bytes that a short
    // address leaves unused.
    zfw_table_entry record = {};
    // A record is copied whole or not at all. On ENOMEM the earlier ones remain in the user's
    // buffer.
    if (*used + sizeof record > length)
        return ENOMEM;
    record.alen = int32_t(alen);
    memcpy(record.addr, addr, min(alen, sizeof record.addr));
    record.mask = uint8_t(prefix);
    TRY(copyout(&record, user_ptr<void>(static_cast<char*>(buffer) + *used), sizeof record));
    *used += sizeof record;
    return 0;
}

int zfw_table_list(zfw_table* table, void* user_buffer, size_t length)
{
    size_t used = 0;
    if (table->type == ZFW_TABLE_CONST) {
        for (uint32_t i = 0; i < cdbr_entries(table->reader); i++) {
            const void* data;
            size_t size;
            if (cdbr_get(table->reader, i, &data, &size))
                return EINVAL;
            TRY(copy_record(data, size, 0, user_buffer, length, &used));
        }
        return 0;
    }
    // The configuration lock keeps the entries alive while the table lock is dropped to copy.
    mutex_enter(&table->lock);
    for (zfw_tblent* entry = table->entries; entry; entry = entry->next) {
        // Copied by value because copyout can fault and sleep, which must not happen with the
        // table lock held.
        const zfw_tblent copy = *entry;
        mutex_exit(&table->lock);
        const int error = copy_record(copy.addr, copy.alen, copy.prefix, user_buffer, length, &used);
        mutex_enter(&table->lock);
        if (error) {
            mutex_exit(&table->lock);
            return error;
        }
    }
    mutex_exit(&table->lock);
    return 0;
}

int zfw_table_flush(zfw_table* table)
{
    mutex_guard held(table->lock);
    switch (table->type) {
    case ZFW_TABLE_IPSET:
        for (zfw_tblent* entry = table->entries; entry; entry = entry->next)
            thmap_del(static_cast<thmap*>(table->storage), entry->addr, entry->alen);
        // Readers may still hold these: they wait with the removed ones for the epoch.
        while (zfw_tblent* entry = table->entries) {
            table->entries = entry->next;
            entry->next = static_cast<zfw_tblent*>(table->storage2);
            table->storage2 = entry;
        }
        break;
    case ZFW_TABLE_LPM: {
        // Built ahead of the spin lock and swapped in as one pointer: a lookup sees the full
        // structure or the empty one, and the old one is unreachable once the lock is released.
        lpm* fresh = lpm_create();
        lpm* old;
        {
            mutex_guard quiet(table->lpm_lock);
            old = static_cast<lpm*>(std::exchange(table->storage, fresh));
        }
        lpm_destroy(old);
        free_entries(std::exchange(table->entries, nullptr));
        break;
    }
    default:
        return EINVAL;
    }
    table->nitems = 0;
    return 0;
}

void zfw_table_gc(zfw_instance* zfw, zfw_table* table)
{
    if (table->type != ZFW_TABLE_IPSET || !table->storage2)
        return;
    thmap* map = static_cast<thmap*>(table->storage);
    // The order matters: stage what the map has detached, wait until no reader can still see it,
    // then free it together with the entries. With a null zfw there is no wait, so the caller must
    // know that no reader is left.
    void* staged = thmap_stage_gc(map);
    if (zfw)
        zfw_config_sync(zfw);
    thmap_gc(map, staged);
    free_entries(static_cast<zfw_tblent*>(std::exchange(table->storage2, nullptr)));
}

unsigned zfw_table_getid(const zfw_table* table) { return table->id; }
