// Intrusive red-black trees. Valid when zeroed; nothing allocates or recurses; the caller locks.
//
//     struct by_start {
//         static vaddr_t key(const region* r) { return r->start; }
//         static int compare(const region* r, vaddr_t start) { return three_way(r->start, start); }
//     };
//     rb_tree<region, &region::node, by_start> regions;
//
// compare() is negative when the object orders before the key, and may be overloaded for further kinds
// of key. key() yields what an inserted object is compared by: the object itself will do.
// Range-for yields T* in ascending order.
#pragma once

#include <limits>

#include "lib/list.h"

enum rb_direction : unsigned { RB_LEFT, RB_RIGHT };

struct rb_node {
    static constexpr uintptr_t RED = 0x1;
    static constexpr uintptr_t IS_RIGHT_CHILD = 0x2;

    rb_node* child[2] = {};
    uintptr_t parent_and_flags = 0;

    rb_node* parent() const { return reinterpret_cast<rb_node*>(parent_and_flags & ~(RED | IS_RIGHT_CHILD)); }
};

// The untyped half: linking and balancing.
struct rb_root {
    rb_node* root = nullptr;
    rb_node* outermost[2] = {}; // the smallest and the largest node
};

// Hangs `node` (which may be null) below `parent` (null for the root), keeping its colour.
inline void rb_attach(rb_root* tree, rb_node* parent, rb_direction side, rb_node* node)
{
    (parent ? parent->child[side] : tree->root) = node;
    if (node) {
        node->parent_and_flags = reinterpret_cast<uintptr_t>(parent) |
                                 (node->parent_and_flags & rb_node::RED) |
                                 (side == RB_RIGHT ? rb_node::IS_RIGHT_CHILD : 0);
    }
}

// Both return the highest node whose subtree holds other nodes than before, besides the one linked or cut out
// (one that balancing moved, or the neighbour that took the place of a node cut out), or null when there is
// none. A tree that keeps a summary of each subtree recomputes those below it beside the path, and above it
// only as long as a summary changes.
rb_node* rb_link(rb_root* tree, rb_node* parent, rb_direction side, rb_node* node);
rb_node* rb_unlink(rb_root* tree, rb_node* node);
rb_node* rb_neighbour(const rb_node* node, rb_direction direction);

template <typename T>
constexpr int three_way(T a, std::type_identity_t<T> b)
{
    return a < b ? -1 : b < a;
}

template <typename T, rb_node T::*Node, typename Order>
class rb_tree {
public:
    bool empty() const { return tree_.root == nullptr; }
    T* first() const { return object(tree_.outermost[RB_LEFT]); }
    T* last() const { return object(tree_.outermost[RB_RIGHT]); }
    static T* next(const T* item) { return object(rb_neighbour(&(item->*Node), RB_RIGHT)); }
    static T* prev(const T* item) { return object(rb_neighbour(&(item->*Node), RB_LEFT)); }

    auto begin() const { return link_walk<T, next>(first()); }
    std::nullptr_t end() const { return nullptr; }
    auto removable() const { return link_walk<T, next, true>(first()); }

    // The shape, for trees that keep a summary of each subtree. Null where there is none.
    T* root() const { return object(tree_.root); }
    static T* left(const T* item) { return object((item->*Node).child[RB_LEFT]); }
    static T* right(const T* item) { return object((item->*Node).child[RB_RIGHT]); }
    static T* parent(const T* item) { return object((item->*Node).parent()); }

    // Returns `item`, or the equal object that was there and stays. `reshaped` gets what rb_link() returns.
    T* insert(T* item, T** reshaped = nullptr)
    {
        rb_node* parent = nullptr;
        rb_direction side = RB_LEFT;
        for (rb_node* node = tree_.root; node; node = node->child[side]) {
            const int order = Order::compare(object(node), Order::key(item));
            if (order == 0)
                return object(node);
            parent = node;
            side = order < 0 ? RB_RIGHT : RB_LEFT;
        }
        rb_node* moved = rb_link(&tree_, parent, side, &(item->*Node));
        if (reshaped)
            *reshaped = object(moved);
        return item;
    }

    // Links `item` just after `prev` (first of all for null), where the caller knows it belongs: the place
    // follows from the shape alone, and is the one insert() would find by comparing keys.
    void insert_after(T* prev, T* item, T** reshaped = nullptr)
    {
        rb_node* parent = prev ? &(prev->*Node) : tree_.outermost[RB_LEFT];
        rb_direction side = RB_LEFT;
        if (prev && parent->child[RB_RIGHT]) {
            for (parent = parent->child[RB_RIGHT]; parent->child[RB_LEFT];)
                parent = parent->child[RB_LEFT];
        } else if (prev) {
            side = RB_RIGHT;
        }
        rb_node* moved = rb_link(&tree_, parent, side, &(item->*Node));
        if (reshaped)
            *reshaped = object(moved);
    }

    // Fills an empty tree in one pass with `count` objects that come in ascending order: `first`, and then
    // what `next` yields for the one before. Each subtree is split in halves, so only the lowest level can be
    // incomplete: its nodes are red, and all others black. `finished` sees each object once its subtree is
    // complete, children before parents, so that a tree keeping a summary of each subtree computes it here.
    template <typename Next, typename Finished>
    void build(T* first, size_t count, Next next, Finished finished)
    {
        struct pending {
            rb_node* node; // null until its left subtree is complete
            size_t right;  // the number of objects its right subtree will hold
        };
        pending path[std::numeric_limits<size_t>::digits];
        unsigned depth = 0;
        const auto descend = [&](size_t size) {
            for (; size != 0; size = (size - 1) / 2)
                path[depth++] = {nullptr, size - 1 - (size - 1) / 2};
        };
        // The smaller half goes left, so the leftmost path is the shortest: it ends where the lowest level,
        // the one that may be incomplete, begins.
        descend(count);
        const unsigned red_depth = depth;
        T* taken = nullptr;
        rb_node* done; // the subtree completed last
        tree_ = {};
        for (;;) {
            done = nullptr;
            while (depth != 0 && path[depth - 1].node) {
                rb_node* node = path[--depth].node;
                rb_attach(&tree_, node, RB_RIGHT, done);
                finished(object(node));
                done = node;
            }
            if (depth == 0)
                break;
            taken = taken ? next(taken) : first;
            rb_node* node = path[depth - 1].node = &(taken->*Node);
            node->parent_and_flags = depth - 1 == red_depth ? rb_node::RED : 0;
            rb_attach(&tree_, node, RB_LEFT, done);
            descend(path[depth - 1].right);
        }
        tree_.root = done;
        tree_.outermost[RB_LEFT] = count ? &(first->*Node) : nullptr;
        tree_.outermost[RB_RIGHT] = taken ? &(taken->*Node) : nullptr;
    }

    // Returns what rb_unlink() does.
    T* remove(T* item) { return object(rb_unlink(&tree_, &(item->*Node))); }

    // Lets go of every object at once, for an owner that disposes of them by other means.
    void forget_all() { tree_ = {}; }

    template <typename Key>
    T* find(const Key& key) const
    {
        return search<0>(key);
    }

    // The equal object, else the nearest above.
    template <typename Key>
    T* find_geq(const Key& key) const
    {
        return search<+1>(key);
    }

    // The equal object, else the nearest below.
    template <typename Key>
    T* find_leq(const Key& key) const
    {
        return search<-1>(key);
    }

private:
    static T* object(rb_node* node)
    {
        const auto offset = reinterpret_cast<uintptr_t>(&(static_cast<T*>(nullptr)->*Node));
        return node ? reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(node) - offset) : nullptr;
    }

    template <int Fallback, typename Key>
    T* search(const Key& key) const
    {
        rb_node* nearest = nullptr;
        for (rb_node* node = tree_.root; node;) {
            const int order = Order::compare(object(node), key);
            if (order == 0)
                return object(node);
            if (Fallback != 0 && (order > 0) == (Fallback > 0))
                nearest = node;
            // Two loads, not an indexed one: on a machine without conditional moves this is the shorter.
            node = order < 0 ? node->child[RB_RIGHT] : node->child[RB_LEFT];
        }
        return object(nearest);
    }

    rb_root tree_;
};

// The same trees ordered by functions chosen at run time, for callers that keep objects of several layouts
// or that are written against the untyped interface. Objects go in and come out; `node_offset` finds the
// node in them.
struct rb_tree_ops_t {
    int (*compare_nodes)(void* context, const void* a, const void* b);
    int (*compare_key)(void* context, const void* object, const void* key);
    size_t node_offset;
    void* context;
};

struct rb_tree_t {
    rb_root tree;
    const rb_tree_ops_t* ops;
};

void rb_tree_init(rb_tree_t* tree, const rb_tree_ops_t* ops);
void* rb_tree_insert_node(rb_tree_t* tree, void* object); // the object, or the equal one already there
void rb_tree_remove_node(rb_tree_t* tree, void* object);
void* rb_tree_find_node(rb_tree_t* tree, const void* key);
void* rb_tree_find_node_geq(rb_tree_t* tree, const void* key); // the equal object, else the nearest above
void* rb_tree_find_node_leq(rb_tree_t* tree, const void* key); // the equal object, else the nearest below

// The neighbour that way. From null, the end that a walk that way starts from: the smallest object for
// RB_RIGHT, the largest for RB_LEFT.
void* rb_tree_iterate(rb_tree_t* tree, void* object, rb_direction direction);
