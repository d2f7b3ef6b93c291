// Block lists: a tree of bitmaps, 16 children to a node, stored in pre-order in one array.
//
// A node that is wholly free or wholly allocated speaks for its subtree; its children are brought up to date
// only when that changes.
#include "kern/alloc/blist.h"

#include "kern/alloc/kmem.h"
#include "lib/bits.h"

constexpr uint32_t LEAF_BLOCKS = BLIST_MAX_ALLOC;
constexpr uint32_t FANOUT = 16;
constexpr uint32_t TERMINATOR = ~uint32_t{0}; // as a hint: this child and those after it do not exist

struct blist_node {
    union {
        uint32_t bitmap;    // of a leaf: set for a free block
        uint32_t available; // of any other node
    };
    // An upper bound that may be too high: a failed search lowers it, a free raises it, a
    // successful allocation leaves it alone. Too low would hide free blocks.
    uint32_t hint; // no longer run is free below
};

namespace {

struct subtree {
    blist_node* node;
    uint32_t base;  // its first block
    uint32_t radix; // the blocks it spans
    uint32_t skip;  // the nodes below it, were it complete

    bool is_leaf() const { return radix == LEAF_BLOCKS; }
    bool exists() const { return node->hint != TERMINATOR; }
    uint32_t index_of(uint32_t block) const { return (block - base) / (radix / FANOUT); }

    // In pre-order each child is followed by all its descendants, so children lie skip / FANOUT
    // nodes apart: with radix 8192 and skip 272, child 2 is at node + 1 + 2 * 17, starts at base +
    // 1024 and has 16 nodes below it.
    subtree child(uint32_t i) const
    {
        return {node + 1 + i * (skip / FANOUT), base + i * (radix / FANOUT), radix / FANOUT,
                skip / FANOUT - 1};
    }

    void set_all(bool free) const
    {
        // A leaf's bitmap shares storage with available, so this one store serves both.
        node->available = !free ? 0 : is_leaf() ? ~uint32_t{0} : radix;
        node->hint = free ? radix : 0;
    }

    // Lets the children know what the node has been saying on their behalf.
    void refresh_children() const
    {
        // Any other count means the children are current. A node cut short by the end of the range
        // never reaches radix, so absent blocks are never marked free.
        if (node->available == 0 || node->available == radix)
            for (uint32_t i = 0; i < FANOUT && child(i).exists(); i++)
                child(i).set_all(node->available != 0);
    }
};

} // namespace

struct blist {
    uint32_t blocks;
    uint32_t free;
    uint32_t node_count;
    subtree root;
};

// Returns the end of the nodes that `count` blocks need, and marks the missing children if `mark` is set.
static blist_node* blst_radix_init(subtree tree, uint32_t count, bool mark)
{
    blist_node* end = tree.node + 1;
    for (uint32_t i = 0; !tree.is_leaf() && i < FANOUT; i++) {
        const subtree child = tree.child(i);
        // The first child past the range still gets a node, for the terminator. For 40 blocks the
        // root spans 512, children start at 0 and 32, the one at 64 is the terminator, and 4 nodes
        // are needed.
        if (child.base >= count) {
            if (mark)
                child.node->hint = TERMINATOR;
            return child.node + 1;
        }
        end = blst_radix_init(child, count, mark);
    }
    return end;
}

blist* blist_create(uint32_t blocks)
{
    KASSERT(blocks <= BLIST_MAX_BLOCKS);
    subtree root = {nullptr, 0, LEAF_BLOCKS, 0};
    while (root.radix < blocks) {
        root.radix *= FANOUT;
        root.skip = (root.skip + 1) * FANOUT;
    }

    auto* bl = kmem_new<blist>();
    bl->blocks = blocks;
    // This pass only works out addresses, to size the array; the second marks the terminators.
    // Nothing here sets the counts, so a new list being wholly allocated depends on zeroed memory.
    bl->node_count = blst_radix_init(root, blocks, false) - root.node;
    root.node = kmem_new_array<blist_node>(bl->node_count);
    blst_radix_init(root, blocks, true);
    bl->root = root;
    return bl;
}

void blist_destroy(blist* bl)
{
    kmem_delete_array(bl->root.node, bl->node_count);
    kmem_delete(bl);
}

static uint32_t run_mask(uint32_t first, uint32_t count) { return bits(first + count - 1, first); }

static uint32_t blst_leaf_alloc(subtree leaf, uint32_t count)
{
    // Takes the lowest run that fits. For bitmap 0b11101 and a count of 2, masks 0b11 and 0b110
    // fail, 0b1100 matches at 2, and 0b10001 is left.
    for (uint32_t first = 0; leaf.node->bitmap != 0 && first + count <= LEAF_BLOCKS; first++) {
        if (const uint32_t mask = run_mask(first, count); (leaf.node->bitmap & mask) == mask) {
            leaf.node->bitmap &= ~mask;
            return leaf.base + first;
        }
    }
    return BLIST_NONE;
}

static uint32_t allocate(subtree tree, uint32_t count);

static uint32_t blst_meta_alloc(subtree tree, uint32_t count)
{
    if (tree.node->available < count)
        return BLIST_NONE;
    // Must come before available changes: after that the node no longer vouches for its children,
    // and stale ones would be believed.
    tree.refresh_children();
    for (uint32_t i = 0; i < FANOUT && tree.child(i).exists(); i++) {
        if (tree.child(i).node->hint < count)
            continue;
        if (const uint32_t block = allocate(tree.child(i), count); block != BLIST_NONE) {
            tree.node->available -= count;
            return block;
        }
    }
    return BLIST_NONE;
}

static uint32_t allocate(subtree tree, uint32_t count)
{
    const uint32_t block = tree.is_leaf() ? blst_leaf_alloc(tree, count) : blst_meta_alloc(tree, count);
    // The failure proves that no run of count is free here, so requests as long skip this subtree
    // until a free raises the hint.
    if (block == BLIST_NONE)
        tree.node->hint = min(tree.node->hint, count - 1);
    return block;
}

uint32_t blist_alloc(blist* bl, uint32_t count)
{
    if (!bl || count == 0)
        return BLIST_NONE;
    if (count > BLIST_MAX_ALLOC)
        panic("blist_meta_alloc: allocation too large");
    const uint32_t block = allocate(bl->root, count);
    if (block != BLIST_NONE)
        bl->free -= count;
    return block;
}

// Calls visit(child, block, count) for each child's share of a run.
template <typename Visit>
static void for_each_share(subtree tree, uint32_t block, uint32_t count, Visit visit)
{
    // Callers change available only afterwards, as the refresh reads it. At radix 512 and base 0,
    // block 30 with count 10 splits into (30, 2) and (32, 8).
    tree.refresh_children();
    while (count != 0) {
        const subtree child = tree.child(tree.index_of(block));
        const uint32_t share = min(count, child.base + child.radix - block);
        visit(child, block, share);
        block += share;
        count -= share;
    }
}

static void blst_meta_free(subtree tree, uint32_t block, uint32_t count)
{
    blist_node* node = tree.node;
    if (tree.is_leaf()) {
        const uint32_t mask = run_mask(block - tree.base, count);
        if (node->bitmap & mask)
            panic("blst_radix_free: freeing free block");
        node->bitmap |= mask;
    } else {
        if (node->available + count > tree.radix)
            panic("blst_meta_free: freeing already free blocks (%llu) %llu/%llu", uint64_t{count},
                  uint64_t{node->available} + count, uint64_t{tree.radix});
        // Freeing the whole span leaves the children stale, which is allowed because available
        // becomes radix and speaks for them.
        if (count != tree.radix)
            for_each_share(tree, block, count, blst_meta_free);
        node->available += count;
    }
    // No run is longer than a leaf, so this admits every request without finding the true longest
    // run.
    node->hint = max(node->hint, LEAF_BLOCKS);
}

static bool in_range(const blist* bl, uint32_t block, uint32_t count)
{
    // Testing block first keeps the subtraction from wrapping.
    return block <= bl->blocks && count <= bl->blocks - block;
}

void blist_free(blist* bl, uint32_t block, uint32_t count)
{
    if (!bl || count == 0)
        return;
    if (!in_range(bl, block, count))
        panic("blst_meta_free: freeing unexpected range");
    blst_meta_free(bl->root, block, count);
    bl->free += count;
}

static uint32_t blst_meta_fill(subtree tree, uint32_t block, uint32_t count)
{
    blist_node* node = tree.node;
    if (tree.is_leaf()) {
        const uint32_t taken = node->bitmap & run_mask(block - tree.base, count);
        node->bitmap &= ~taken;
        return popcount32(taken);
    }
    uint32_t taken = 0;
    // Either way the node ends at 0 and speaks for its children, so they need no visit.
    if (count == tree.radix || node->available == 0)
        taken = node->available;
    else
        for_each_share(tree, block, count, [&](auto... share) { taken += blst_meta_fill(share...); });
    node->available -= taken;
    return taken;
}

uint32_t blist_fill(blist* bl, uint32_t block, uint32_t count)
{
    if (!bl || count == 0)
        return 0;
    if (count > bl->root.radix)
        panic("blist_meta_fill: allocation too large");
    if (!in_range(bl, block, count))
        panic("blst_meta_fill: filling unexpected range");
    const uint32_t taken = blst_meta_fill(bl->root, block, count);
    bl->free -= taken;
    return taken;
}

// Frees in `to` those of the blocks below `limit` that are free in the subtree.
static void blst_copy(subtree from, blist* to, uint32_t limit)
{
    if (from.is_leaf()) {
        for (uint32_t i = 0; i < LEAF_BLOCKS && from.base + i < limit; i++)
            if (from.node->bitmap & bit(i))
                blist_free(to, from.base + i, 1);
    } else if (from.node->available == from.radix) {
        // The children may be stale here, so only the node is read.
        blist_free(to, from.base, min(from.radix, limit - from.base));
    } else if (from.node->available != 0) {
        // limit is at most the old size, so this ends before any terminator.
        for (uint32_t i = 0; i < FANOUT && from.child(i).base < limit; i++)
            blst_copy(from.child(i), to, limit);
    }
}

void blist_resize(blist** bl, uint32_t blocks, bool free_added)
{
    // The new list starts wholly allocated and receives only free blocks, so allocated ones stay
    // allocated and those past a smaller end drop out.
    blist* old = std::exchange(*bl, blist_create(blocks));
    blst_copy(old->root, *bl, min(old->blocks, blocks));
    if (free_added && blocks > old->blocks)
        blist_free(*bl, old->blocks, blocks - old->blocks);
    blist_destroy(old);
}
