// What the files of the sysctl engine share. The caller holds the tree's lock, as writer for any change.
#pragma once

#include "kern/security/kauth_actions.h"
#include "kern/sysctl/sysctl.h"

extern struct rwlock sysctl_treelock;

inline uint32_t type_of(const sysctlnode* node) { return node->sysctl_flags & SYSCTL_TYPE_MASK; }
inline bool has_flag(const sysctlnode* node, uint32_t flags) { return node->sysctl_flags & flags; }

inline bool has_current_version(const sysctlnode* node)
{
    return (node->sysctl_flags & SYSCTL_VERSION_MASK) == SYSCTL_VERSION;
}

struct sysctl_children {
    sysctlnode* first;
    size_t count;

    sysctlnode* begin() const { return first; }
    sysctlnode* end() const { return first + count; }
};

// None for a leaf or an alias, which use those fields for other things.
inline sysctl_children children_of(const sysctlnode* node)
{
    if (type_of(node) != SYSCTL_TYPE_NODE || has_flag(node, SYSCTL_F_ALIAS))
        return {};
    return {node->sysctl_child, node->sysctl_child_count};
}

// Zeroes a record, padding included, in line a word at a time: a call of memset() took twice as long.
inline void clear_record(sysctlnode* node)
{
    static_assert(sizeof(sysctlnode) % sizeof(uint32_t) == 0);
    auto* const words = reinterpret_cast<uint32_t*>(node);
#pragma GCC unroll 24
    for (size_t i = 0; i < sizeof(sysctlnode) / sizeof(uint32_t); i++)
        words[i] = 0;
}

// Counts every move of a node's record and every removal of a node, which may leave a record where
// another is made later.
extern uint32_t sysctl_record_moves;

sysctlnode* sysctl_find_child(const sysctlnode* parent, int number);
sysctlnode* sysctl_root_of(const sysctlnode* node);

[[nodiscard]] int sysctl_check_version(const char* operation, const sysctlnode* node);

// The kernel itself, a null l, may do anything.
[[nodiscard]] int sysctl_authorize(lwp* l, kauth_system_request request, const sysctlnode* node);
[[nodiscard]] int sysctl_authorize_read(lwp* l, const sysctlnode* node);

// Adds a child as the record describes it. On EEXIST, too, *child is set: to the one in the way.
[[nodiscard]] int sysctl_add_child(lwp* l, sysctlnode* parent, sysctlnode* record, bool by_symbol,
                                   sysctlnode** child);

// An empty name and version 0 match any. *removed, if not null, receives the child's last state.
[[nodiscard]] int sysctl_remove_child(sysctlnode* parent, int number, const char* name, uint32_t version,
                                      sysctlnode* removed);

// With `owned`, the text is a kmem_strdup() copy that the node takes over.
void sysctl_set_description(sysctlnode* node, const char* text, bool owned);

// Frees a childless node with what it owns, no questions asked.
void sysctl_drop_child(sysctlnode* parent, sysctlnode* child);

// Once start-up is over, the tree changes only while its root is writable.
[[nodiscard]] int sysctl_check_changeable(const sysctlnode* node);

// Whether a caller's record names no version, or the present one of the parent or of the tree.
bool sysctl_version_is_current(const sysctlnode* record, const sysctlnode* parent);

void sysctl_basenode_init();

// Between the two, new children are not put in order among their siblings; the second orders the whole tree.
void sysctl_defer_order();
void sysctl_restore_order();
