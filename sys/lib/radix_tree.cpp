// Radix trees. A slot holds a node or, at the lowest level, an entry; in its low bits it holds the union of
// the tags below it. The root is a slot like any other.
#include "lib/radix_tree.h"

constexpr unsigned DIGIT_BITS = 4;
constexpr unsigned NODE_SLOTS = 1 << DIGIT_BITS;
constexpr unsigned MAX_HEIGHT = 64 / DIGIT_BITS;

namespace {

using slot_t = uintptr_t;

// All zero while it is with its source.
struct alignas(NODE_SLOTS * sizeof(slot_t)) radix_node {
    slot_t slots[NODE_SLOTS];
};
static_assert(sizeof(radix_node) == RADIX_TREE_NODE_SIZE);

// The slots on the way to an index: [0] is the entry's, [height] the root.
using radix_path = slot_t * [MAX_HEIGHT + 1];

struct gang {
    void** results;
    unsigned max;
    bool dense, reverse;
    unsigned tags;
    unsigned found = 0;
};

} // namespace

static const radix_tree_node_source* node_source;

void radix_tree_init(const radix_tree_node_source* source) { node_source = source; }

void radix_tree_await_memory()
{
    void* nodes[MAX_HEIGHT];
    for (void*& node : nodes)
        node = node_source->get(true);
    for (void* node : nodes)
        node_source->put(node);
}

static void* entry_of(slot_t slot) { return reinterpret_cast<void*>(slot & ~RADIX_TREE_TAG_MASK); }
static radix_node* node_of(slot_t slot) { return static_cast<radix_node*>(entry_of(slot)); }
static slot_t new_node() { return reinterpret_cast<slot_t>(node_source->get(false)); }

// These two work on the halves of the index: a shift of 64 bits is dear here.
static unsigned digit(uint64_t index, unsigned level)
{
    const uint32_t half = level < MAX_HEIGHT / 2 ? index : index >> 32;
    return half >> (level * DIGIT_BITS % 32) & (NODE_SLOTS - 1);
}

static bool covers(unsigned height, uint64_t index)
{
    if (height < MAX_HEIGHT / 2)
        return index >> 32 == 0 && uint32_t(index) >> height * DIGIT_BITS == 0;
    return height == MAX_HEIGHT || uint32_t(index >> 32) >> (height * DIGIT_BITS % 32) == 0;
}

static slot_t lookup_slot(const radix_tree* tree, uint64_t index)
{
    slot_t slot = covers(tree->height, index) ? tree->root : 0;
    for (unsigned level = tree->height; slot != 0 && level-- > 0;)
        slot = node_of(slot)->slots[digit(index, level)];
    return slot;
}

static void find_path(radix_tree* tree, uint64_t index, radix_path path)
{
    path[tree->height] = &tree->root;
    for (unsigned level = tree->height; level-- > 0;)
        path[level] = &node_of(*path[level + 1])->slots[digit(index, level)];
}

// After the slot at `level` has changed: frees the nodes above it that are now empty, and corrects the tags.
static void repair(radix_tree* tree, radix_path path, unsigned level)
{
    while (++level <= tree->height) {
        slot_t& slot = *path[level];
        radix_node* node = node_of(slot);
        slot_t all = 0;
        for (slot_t child : node->slots)
            all |= child;

        if (all == 0) {
            node_source->put(node);
            slot = 0;
        } else if (const slot_t changed = (slot ^ all) & RADIX_TREE_TAG_MASK) {
            slot ^= changed;
        } else {
            return;
        }
    }
    if (tree->root == 0)
        tree->height = 0;
}

static int radix_tree_grow(radix_tree* tree, uint64_t index)
{
    for (; !covers(tree->height, index); tree->height++) {
        if (tree->root == 0)
            continue;
        const slot_t top = new_node();
        if (top == 0)
            return ENOMEM;
        node_of(top)->slots[0] = tree->root;
        tree->root = top | (tree->root & RADIX_TREE_TAG_MASK);
    }
    return 0;
}

int radix_tree_insert_node(radix_tree* tree, uint64_t index, void* entry)
{
    TRY(radix_tree_grow(tree, index));
    radix_path path;
    path[tree->height] = &tree->root;
    for (unsigned level = tree->height; level > 0; level--) {
        slot_t& slot = *path[level];
        if (slot == 0 && (slot = new_node()) == 0) {
            repair(tree, path, level);
            return ENOMEM;
        }
        path[level - 1] = &node_of(slot)->slots[digit(index, level - 1)];
    }
    KASSERT(*path[0] == 0);
    *path[0] = reinterpret_cast<slot_t>(entry);
    return 0;
}

void* radix_tree_replace_node(radix_tree* tree, uint64_t index, void* entry)
{
    radix_path path;
    find_path(tree, index, path);
    return entry_of(
        std::exchange(*path[0], reinterpret_cast<slot_t>(entry) | (*path[0] & RADIX_TREE_TAG_MASK)));
}

void* radix_tree_remove_node(radix_tree* tree, uint64_t index)
{
    radix_path path;
    find_path(tree, index, path);
    void* entry = entry_of(std::exchange(*path[0], 0));
    repair(tree, path, 0);
    return entry;
}

void* radix_tree_lookup_node(const radix_tree* tree, uint64_t index)
{
    return entry_of(lookup_slot(tree, index));
}

unsigned radix_tree_get_tag(const radix_tree* tree, uint64_t index, unsigned tags)
{
    return lookup_slot(tree, index) & tags;
}

void radix_tree_set_tag(radix_tree* tree, uint64_t index, unsigned tags)
{
    slot_t* slot = &tree->root;
    for (unsigned level = tree->height; level-- > 0; slot = &node_of(*slot)->slots[digit(index, level)])
        *slot |= tags;
    *slot |= tags;
}

void radix_tree_clear_tag(radix_tree* tree, uint64_t index, unsigned tags)
{
    radix_path path;
    find_path(tree, index, path);
    if (*path[0] & tags) {
        *path[0] &= ~tags;
        repair(tree, path, 0);
    }
}

// Collects from the subtree in `slot`: from *start on or, given null, all of it. False when the scan is over.
static bool collect(gang& scan, slot_t slot, unsigned height, const uint64_t* start)
{
    if (slot == 0 || (scan.tags != 0 && !(slot & scan.tags)))
        return !scan.dense;
    if (height == 0) {
        scan.results[scan.found++] = entry_of(slot);
        return scan.found < scan.max;
    }

    unsigned i = start ? digit(*start, height - 1) : scan.reverse ? NODE_SLOTS - 1 : 0;
    for (; i < NODE_SLOTS; i += scan.reverse ? -1 : 1, start = nullptr) {
        const slot_t child = node_of(slot)->slots[i];
        if ((child != 0 || scan.dense) && !collect(scan, child, height - 1, start))
            return false;
    }
    return true;
}

static unsigned gang_lookup(const radix_tree* tree, uint64_t index, gang scan)
{
    const bool inside = covers(tree->height, index);
    if (scan.max != 0 && (inside || (scan.reverse && !scan.dense)))
        collect(scan, tree->root, tree->height, inside ? &index : nullptr);
    return scan.found;
}

unsigned radix_tree_gang_lookup_node(const radix_tree* tree, uint64_t index, void** results, unsigned max,
                                     bool dense)
{
    return radix_tree_gang_lookup_tagged_node(tree, index, results, max, dense, 0);
}

unsigned radix_tree_gang_lookup_node_reverse(const radix_tree* tree, uint64_t index, void** results,
                                             unsigned max, bool dense)
{
    return radix_tree_gang_lookup_tagged_node_reverse(tree, index, results, max, dense, 0);
}

unsigned radix_tree_gang_lookup_tagged_node(const radix_tree* tree, uint64_t index, void** results,
                                            unsigned max, bool dense, unsigned tags)
{
    return gang_lookup(tree, index, {results, max, dense, false, tags});
}

unsigned radix_tree_gang_lookup_tagged_node_reverse(const radix_tree* tree, uint64_t index, void** results,
                                                    unsigned max, bool dense, unsigned tags)
{
    return gang_lookup(tree, index, {results, max, dense, true, tags});
}
