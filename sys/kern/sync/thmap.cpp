/*
 * Maps byte strings to pointers with a hash trie: a root table leads to nodes of sixteen slots,
 * and a slot is empty, leads to a deeper node or leads to a leaf. Lookups walk the links without a
 * lock, so a writer completes a piece before it stores the link to it. Writers lock the node at
 * the end of the path, check it again and then change its slot; an insert pushes a colliding leaf
 * down, and a delete unlinks nodes that have become empty. Unlinked pieces are staged, for
 * thmap_gc() to free later.
 */
#include "kern/sync/thmap.h"

#include "crypto/blake2/blake2s.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/hash.h"
#include "lib/string.h"

namespace {

constexpr unsigned ROOT_BITS = 6, ROOT_SLOTS = 1 << ROOT_BITS;
constexpr unsigned LEVEL_BITS = 4, LEVEL_SLOTS = 1 << LEVEL_BITS;
constexpr unsigned HASH_BITS = 32;

// An offset from the base: 0 for none, and tagged if it leads to a leaf.
using link = uint32_t;
constexpr link LEAF_TAG = 0x1, TAG_MASK = 0x3;

constexpr bool is_node(link target) { return target != 0 && !(target & LEAF_TAG); }

// In front of every piece of a map's memory.
struct piece_header {
    size_t size;
    piece_header* next_staged;
};

constexpr uint32_t NODE_LOCKED = bit(31), NODE_DELETED = bit(30), NODE_COUNT = bits(29, 0);

struct node {
    volatile uint32_t state;
    link parent; // 0 below the root
    volatile link slots[LEVEL_SLOTS];

    void lock()
    {
        // The swap expects a value without NODE_LOCKED, so it fails while another writer holds the
        // node. It does succeed on a deleted node, which is why find_edge_node_locked() tests
        // NODE_DELETED afterwards.
        for (uint32_t seen = state & ~NODE_LOCKED; atomic_cas(&state, seen, seen | NODE_LOCKED) != seen;)
            seen = state & ~NODE_LOCKED;
    }

    void unlock() { atomic_store_release(&state, state & ~NODE_LOCKED); }
    bool empty() const { return (state & NODE_COUNT) == 0; }

    // Fills, replaces or clears a slot, once what it leads to is complete.
    void set(unsigned slot, link target)
    {
        // Needs the node's lock, since this update is not atomic. Filling an empty slot adds 1,
        // clearing a used one takes 1 away, and replacing a leaf by a node gives +1 - 1 = 0.
        state = state + (target != 0) - (slots[slot] != 0);
        atomic_store_release(&slots[slot], target);
    }
};

struct leaf {
    // An offset to the map's own copy or, with THMAP_NOCOPY, the caller's pointer, which at()
    // returns unchanged because the base is then 0.
    uintptr_t key;
    size_t size;
    void* value;
};

uintptr_t alloc_wrapper(size_t size)
{
    return reinterpret_cast<uintptr_t>(kmem_intr_alloc(size, KM_NOSLEEP));
}
void free_wrapper(uintptr_t offset, size_t size) { kmem_intr_free(reinterpret_cast<void*>(offset), size); }

constexpr thmap_ops thmap_default_ops = {
    .alloc = alloc_wrapper,
    .free = free_wrapper,
};

} // namespace

struct thmap {
    uintptr_t base;
    volatile link* root;
    unsigned flags;
    const thmap_ops* ops;
    piece_header* volatile staged;
    uint8_t seed[16];

    template <typename T>
    T* at(uintptr_t offset) const
    {
        return reinterpret_cast<T*>(base + offset);
    }

    leaf* leaf_at(link target) const { return at<leaf>(target & ~TAG_MASK); }
    link offset_of(const volatile void* piece) const { return reinterpret_cast<uintptr_t>(piece) - base; }
};

namespace {

// The slots that a key leads through. Past its first word the hash is keyed, so that nobody can choose keys
// that collide for ever.
class key_path {
public:
    key_path(const thmap* map, const void* key, size_t size)
        : map_(map), key_(key), size_(size), first_word_(murmurhash2(key, size, 0))
    {}

    volatile link& root_slot() const
    {
        return map_->root[(first_word_ >> (HASH_BITS - ROOT_BITS) ^ size_) % ROOT_SLOTS];
    }

    unsigned slot(unsigned level)
    {
        // A hash word serves eight levels, four bits at a time from the low end. Level 9 gives 9 *
        // 4 = 36: word 36 / 32 = 1, shifted right by 36 % 32 = 4, so bits 4 to 7 of the second
        // word.
        return word(level * LEVEL_BITS / HASH_BITS) >> level * LEVEL_BITS % HASH_BITS & (LEVEL_SLOTS - 1);
    }

    // Null unless the link leads to this key's leaf.
    leaf* own_leaf(link target) const
    {
        leaf* found = target & LEAF_TAG ? map_->leaf_at(target) : nullptr;
        return found && found->size == size_ && memcmp(map_->at<void>(found->key), key_, size_) == 0
                   ? found
                   : nullptr;
    }

private:
    uint32_t word(uint32_t index)
    {
        if (index == 0)
            return first_word_;
        // Index 0 has returned above, so a cached index of 0 means that no word is cached yet.
        if (std::exchange(cached_index_, index) != index) {
            blake2s_state hash;
            blake2s_init(&hash, sizeof(cached_word_), map_->seed, sizeof(map_->seed));
            blake2s_update(&hash, &index, sizeof(index));
            blake2s_update(&hash, key_, size_);
            blake2s_final(&hash, &cached_word_);
        }
        return cached_word_;
    }

    const thmap* map_;
    const void* key_;
    size_t size_;
    uint32_t first_word_;
    uint32_t cached_index_ = 0, cached_word_ = 0;
};

// The last node on a key's path.
struct edge {
    node* holder = nullptr;
    unsigned level = 0, slot = 0;

    link target() const { return atomic_load_consume(&holder->slots[slot]); }
};

} // namespace

// Zeroed, or null.
template <typename T>
static T* piece_alloc(thmap* map, size_t size = sizeof(T))
{
    const uintptr_t offset = map->ops->alloc(sizeof(piece_header) + size);
    if (offset == 0)
        return nullptr;
    auto header = map->at<piece_header>(offset);
    *header = {size, nullptr};
    return static_cast<T*>(memset(header + 1, 0, size));
}

static piece_header* header_of(const volatile void* piece)
{
    return static_cast<piece_header*>(const_cast<void*>(piece)) - 1;
}

static void piece_free(thmap* map, const volatile void* piece)
{
    map->ops->free(map->offset_of(header_of(piece)), sizeof(piece_header) + header_of(piece)->size);
}

// Writes only to the header, which lookups do not read, so a reader still inside the piece finds
// its content unchanged.
static void piece_stage(thmap* map, const volatile void* piece)
{
    atomic_update(&map->staged, [&](piece_header* first) {
        header_of(piece)->next_staged = first;
        return header_of(piece);
    });
}

// The key goes first, because its offset is read from the leaf. Callers pass piece_free for a leaf
// that was never linked and piece_stage for one that readers may still hold.
static void leaf_dispose(thmap* map, leaf* entry, void (*dispose)(thmap*, const volatile void*))
{
    if (!(map->flags & THMAP_NOCOPY))
        dispose(map, map->at<void>(entry->key));
    dispose(map, entry);
}

static leaf* leaf_create(thmap* map, const void* key, size_t size, void* value)
{
    auto entry = piece_alloc<leaf>(map);
    if (!entry)
        return nullptr;

    *entry = {reinterpret_cast<uintptr_t>(key), size, value};
    if (map->flags & THMAP_NOCOPY)
        return entry;

    if (auto copy = piece_alloc<char>(map, size)) {
        entry->key = map->offset_of(memcpy(copy, key, size));
        return entry;
    }
    piece_free(map, entry);
    return nullptr;
}

// No holder if the root slot is empty.
static edge find_edge_node(thmap* map, key_path& path)
{
    edge found;
    unsigned level = 0;
    for (link next = atomic_load_consume(&path.root_slot()); is_node(next); next = found.target(), ++level)
        found = {map->at<node>(next), level, path.slot(level)};
    return found;
}

static edge find_edge_node_locked(thmap* map, key_path& path)
{
    for (;;) {
        const edge found = find_edge_node(map, path);
        if (!found.holder)
            return found;
        found.holder->lock();
        // Between the walk and the lock another writer may have unlinked this node, or split the
        // edge so that the slot now leads deeper. Either way the walk starts again from the root.
        if (!(found.holder->state & NODE_DELETED) && !is_node(found.target()))
            return found;
        found.holder->unlock();
    }
}

void* thmap_get(thmap* map, const void* key, size_t size)
{
    key_path path(map, key, size);
    const edge found = find_edge_node(map, path);
    const leaf* entry =
        found.holder && !(found.holder->state & NODE_DELETED) ? path.own_leaf(found.target()) : nullptr;
    return entry ? entry->value : nullptr;
}

// Gives an empty root slot its node. Losing the race for it is as good as winning.
static bool populate_root_slot(thmap* map, key_path& path)
{
    auto first = piece_alloc<node>(map);
    // The loser's node was never visible, so it is freed at once rather than staged. The caller
    // walks the path again and finds the winner's.
    if (first && atomic_cas(&path.root_slot(), 0, map->offset_of(first)) != 0)
        piece_free(map, first);
    return first != nullptr;
}

// Pushes the leaf that is in the way one level down; the locked edge moves with it.
static bool split_edge(thmap* map, key_path& path, edge& found)
{
    auto below = piece_alloc<node>(map);
    if (!below)
        return false;

    const leaf* other = map->leaf_at(found.target());
    // The new node is born locked, which keeps other writers out until the insert is done with it.
    // It receives the old leaf before it is linked, so a lookup reaches that leaf through the old
    // link or the new one.
    below->state = NODE_LOCKED;
    below->parent = map->offset_of(found.holder);
    below->set(key_path(map, map->at<void>(other->key), other->size).slot(found.level + 1), found.target());

    found.holder->set(found.slot, map->offset_of(below));
    found.holder->unlock();
    found = {below, found.level + 1, path.slot(found.level + 1)};
    return true;
}

// Returns the key's leaf, old or new; null when memory ran out.
static leaf* insert_leaf(thmap* map, key_path& path, leaf* entry)
{
    edge found;
    while (!(found = find_edge_node_locked(map, path)).holder) {
        if (!populate_root_slot(map, path))
            return nullptr;
    }
    // Captures the edge by reference, so the node unlocked is the one that the last split left,
    // not the first.
    scope_exit unlock([&] { found.holder->unlock(); });

    if (leaf* existing = path.own_leaf(found.target()))
        return existing;
    // Splits until the two keys part. If both have slot 5 at level 0 but slots 3 and 9 at level 1,
    // one split puts the old leaf in slot 3 and leaves slot 9 empty. When memory runs out midway,
    // the nodes added so far stay and still lead to the old leaf.
    while (found.target() != 0) {
        if (!split_edge(map, path, found))
            return nullptr;
    }
    found.holder->set(found.slot, map->offset_of(entry) | LEAF_TAG);
    return entry;
}

void* thmap_put(thmap* map, const void* key, size_t size, void* value)
{
    leaf* entry = leaf_create(map, key, size, value);
    if (!entry)
        return nullptr;

    key_path path(map, key, size);
    const leaf* stored = insert_leaf(map, path, entry);
    if (stored != entry)
        leaf_dispose(map, entry, piece_free);
    return stored ? stored->value : nullptr;
}

// Unlinks the nodes that have become empty, from the bottom up, and unlocks the edge.
static void collapse(thmap* map, key_path& path, edge found)
{
    // Locks are taken from child to parent, and a child stays locked until the link to it is
    // cleared. The parent cannot vanish meanwhile, since that link keeps its count above 0. The
    // deleted mark turns away writers already waiting for the node's lock. The climb ends at a
    // node that still has entries, or at the root slot.
    for (node* current = found.holder; current;) {
        node* parent = nullptr;
        if (current->empty()) {
            current->state = current->state | NODE_DELETED;
            if (found.level == 0) {
                path.root_slot() = 0;
            } else {
                parent = map->at<node>(current->parent);
                parent->lock();
                parent->set(path.slot(--found.level), 0);
            }
            piece_stage(map, current);
        }
        std::exchange(current, parent)->unlock();
    }
}

void* thmap_del(thmap* map, const void* key, size_t size)
{
    key_path path(map, key, size);
    const edge found = find_edge_node_locked(map, path);
    if (!found.holder)
        return nullptr;

    leaf* entry = path.own_leaf(found.target());
    if (!entry) {
        found.holder->unlock();
        return nullptr;
    }

    void* value = entry->value;
    found.holder->set(found.slot, 0);
    collapse(map, path, found);
    leaf_dispose(map, entry, piece_stage);
    return value;
}

// Takes the whole list at once. Pieces staged later start a new list and need a wait of their own.
void* thmap_stage_gc(thmap* map) { return atomic_swap(&map->staged, nullptr); }

void thmap_gc(thmap* map, void* staged)
{
    for (auto header = static_cast<piece_header*>(staged); header;)
        piece_free(map, std::exchange(header, header->next_staged) + 1);
}

thmap* thmap_create(uintptr_t base, const thmap_ops* ops, unsigned flags)
{
    // The two low bits of a link are kept for tags, so the base must be a multiple of 4.
    if (base & TAG_MASK)
        return nullptr;

    kmem_ptr<thmap> map;
    *map = {.base = base, .flags = flags, .ops = ops ? ops : &thmap_default_ops};
    cprng_strong(kern_cprng, map->seed, sizeof(map->seed), 0);
    // With THMAP_SETROOT the root stays null, so thmap_setroot() has to come before the first
    // lookup or change. A root takes 64 * 4 = 256 bytes.
    if (!(flags & THMAP_SETROOT) && !(map->root = piece_alloc<link>(map.get(), ROOT_SLOTS * sizeof(link))))
        return nullptr;
    return map.release();
}

void thmap_destroy(thmap* map)
{
    // Frees the staged pieces without any wait, so no reader may be left in the map by now.
    thmap_gc(map, thmap_stage_gc(map));
    if (!(map->flags & THMAP_SETROOT))
        piece_free(map, map->root);
    kmem_delete(map);
}

int thmap_setroot(thmap* map, uintptr_t offset)
{
    if (map->root)
        return -1;
    map->root = map->at<link>(offset);
    return 0;
}

uintptr_t thmap_getroot(const thmap* map) { return map->offset_of(map->root); }
