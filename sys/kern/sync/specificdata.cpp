/*
 * Keeps per-object values under keys that are handed out at run time. A domain owns the table of
 * destructors by key and a list of the blocks in use; each holder points to its own block, which
 * is made at the first set and replaced by a larger one when a newer key is set. Where both locks
 * are needed, the domain's is taken before the holder's.
 */
#include "kern/sync/specificdata.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "lib/list.h"
#include "lib/string.h"

// It has a slot for each key that existed when it was made.
struct specificdata_block {
    size_t slot_count;
    hlist_link<specificdata_block> link;
    void* slots[];
};

struct specificdata_domain {
    mutex lock;                                // guards all below
    kmem_array<specificdata_dtor> destructors; // by key; null for a free key
    hlist<specificdata_block, &specificdata_block::link> blocks;
};

static void specificdata_noop_dtor(void*) {}

static size_t block_size(size_t slots) { return sizeof(specificdata_block) + slots * sizeof(void*); }

// Null if there is none.
static void** slot_of(specificdata_block* block, specificdata_key key)
{
    return block && key < block->slot_count ? &block->slots[key] : nullptr;
}

// Runs with the domain's lock held, so a destructor must not create or delete keys in that domain.
// The slot is emptied before the destructor is entered.
static void destroy_value(specificdata_domain* domain, specificdata_block* block, specificdata_key key)
{
    void** slot = slot_of(block, key);
    if (slot && *slot && domain->destructors[key])
        domain->destructors[key](std::exchange(*slot, nullptr));
}

static void free_block(specificdata_domain* domain, specificdata_block* block)
{
    domain->blocks.remove(block);
    kmem_free(block, block_size(block->slot_count));
}

specificdata_domain* specificdata_domain_create()
{
    auto domain = kmem_new<specificdata_domain>();
    mutex_init(&domain->lock, MUTEX_DEFAULT, IPL_NONE);
    return domain;
}

int specificdata_key_create(specificdata_domain* domain, specificdata_key* key, specificdata_dtor destructor)
{
    mutex_guard held(domain->lock);
    auto& table = domain->destructors;

    // The lowest free key is reused: with 0 and 2 taken and 1 deleted, this stops at 1 and the
    // table keeps its size.
    for (*key = 0; *key < table.size() && table[*key];)
        ++*key;
    if (*key == table.size()) {
        kmem_array<specificdata_dtor> grown(table.size() + 1);
        memcpy(grown.data(), table.data(), table.size_bytes());
        table = std::move(grown);
    }
    table[*key] = destructor ? destructor : specificdata_noop_dtor;
    return 0;
}

void specificdata_key_delete(specificdata_domain* domain, specificdata_key key)
{
    mutex_guard held(domain->lock);
    if (key >= domain->destructors.size())
        return;
    // Must precede the clearing of the destructor, without which the values would be skipped and
    // show up under the key's next use.
    for (specificdata_block* block : domain->blocks)
        destroy_value(domain, block, key);
    domain->destructors[key] = nullptr;
}

int specificdata_init(specificdata_domain*, specificdata_holder* holder)
{
    holder->block = nullptr;
    mutex_init(&holder->lock, MUTEX_DEFAULT, IPL_NONE);
    return 0;
}

void specificdata_fini(specificdata_domain* domain, specificdata_holder* holder)
{
    mutex_destroy(&holder->lock);
    specificdata_block* block = std::exchange(holder->block, nullptr);
    if (!block)
        return;

    mutex_guard held(domain->lock);
    // The table of destructors never shrinks, so it covers each slot of even the oldest block.
    for (specificdata_key key = 0; key < block->slot_count; ++key)
        destroy_value(domain, block, key);
    free_block(domain, block);
}

void* specificdata_getspecific_unlocked(specificdata_domain*, specificdata_holder* holder,
                                        specificdata_key key)
{
    void** slot = slot_of(holder->block, key);
    return slot ? *slot : nullptr;
}

void* specificdata_getspecific(specificdata_domain* domain, specificdata_holder* holder, specificdata_key key)
{
    mutex_guard held(holder->lock);
    return specificdata_getspecific_unlocked(domain, holder, key);
}

// Blocks are replaced only under the domain's lock, so the old one cannot change hands meanwhile.
static void grow_block(specificdata_domain* domain, specificdata_holder* holder, specificdata_key key)
{
    mutex_guard held(domain->lock);
    const size_t keys = domain->destructors.size();
    if (key >= keys)
        panic("specificdata_setspecific");
    // Another thread may have grown the block while the holder's lock was released.
    if (slot_of(holder->block, key))
        return;

    // May sleep, so it comes before the holder's lock. Zeroed slots read as unset: growing from 3
    // slots to 5 copies three pointers and leaves keys 3 and 4 null.
    auto grown = static_cast<specificdata_block*>(kmem_zalloc(block_size(keys), KM_SLEEP));
    grown->slot_count = keys;
    domain->blocks.push_front(grown);

    mutex_guard holder_held(holder->lock);
    if (specificdata_block* old = holder->block) {
        memcpy(grown->slots, old->slots, old->slot_count * sizeof(void*));
        free_block(domain, old);
    }
    holder->block = grown;
}

void specificdata_setspecific(specificdata_domain* domain, specificdata_holder* holder, specificdata_key key,
                              void* value)
{
    mutex_guard held(holder->lock);
    if (!slot_of(holder->block, key)) {
        // Released to keep the lock order, and held again before the store below, which then finds
        // a slot.
        mutex_released unlocked(holder->lock);
        grow_block(domain, holder, key);
    }
    *slot_of(holder->block, key) = value;
}
