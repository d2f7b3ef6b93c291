// A radix tree from 64-bit indexes to word-aligned pointers, with two tag bits for each entry.
//
// Tags are summed up towards the root, so tagged entries are found without visiting the others. The tree
// takes no lock and never sleeps; a zeroed tree is empty. Replacing, removing and tagging need an entry that
// exists.
#pragma once

#include "lib/base.h"

inline constexpr unsigned RADIX_TREE_TAG_MASK = 0x3;

struct radix_tree {
    uintptr_t root;  // a pointer, with the union of all tags in its low bits
    unsigned height; // the tree covers the indexes below 16^height
};

// Where the nodes come from: blocks of RADIX_TREE_NODE_SIZE bytes, aligned to their size and zeroed, which
// the trees hand back zeroed. The kernel's allocator gives its cache of them to radix_tree_init().
inline constexpr size_t RADIX_TREE_NODE_SIZE = 16 * sizeof(uintptr_t);

struct radix_tree_node_source {
    void* (*get)(bool may_sleep); // null only when it may not sleep
    void (*put)(void* node);
};

void radix_tree_init(const radix_tree_node_source* source);

// Waits until an insertion that failed is likely to succeed.
void radix_tree_await_memory();

inline void radix_tree_init_tree(radix_tree* tree) { *tree = {}; }

inline bool radix_tree_empty_tree_p(const radix_tree* tree) { return tree->root == 0; }

inline bool radix_tree_empty_tagged_tree_p(const radix_tree* tree, unsigned tags)
{
    return (tree->root & tags) == 0;
}

inline void radix_tree_fini_tree([[maybe_unused]] radix_tree* tree)
{
    KASSERT(radix_tree_empty_tree_p(tree));
}

[[nodiscard]] int radix_tree_insert_node(radix_tree* tree, uint64_t index, void* entry);
void* radix_tree_replace_node(radix_tree* tree, uint64_t index, void* entry);
void* radix_tree_remove_node(radix_tree* tree, uint64_t index);
void* radix_tree_lookup_node(const radix_tree* tree, uint64_t index);

// These collect up to `max` entries from `index` on. A dense lookup ends at the first index without one.
unsigned radix_tree_gang_lookup_node(const radix_tree* tree, uint64_t index, void** results, unsigned max,
                                     bool dense);
unsigned radix_tree_gang_lookup_node_reverse(const radix_tree* tree, uint64_t index, void** results,
                                             unsigned max, bool dense);
unsigned radix_tree_gang_lookup_tagged_node(const radix_tree* tree, uint64_t index, void** results,
                                            unsigned max, bool dense, unsigned tags);
unsigned radix_tree_gang_lookup_tagged_node_reverse(const radix_tree* tree, uint64_t index, void** results,
                                                    unsigned max, bool dense, unsigned tags);

unsigned radix_tree_get_tag(const radix_tree* tree, uint64_t index, unsigned tags);
void radix_tree_set_tag(radix_tree* tree, uint64_t index, unsigned tags);
void radix_tree_clear_tag(radix_tree* tree, uint64_t index, unsigned tags);
