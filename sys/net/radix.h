// Radix trees of socket-address prefixes, for longest-prefix lookups.
//
// A key is a socket address: its first byte is its length, and bytes past it count as zero. A mask is one
// too, and its one bits must be contiguous from the tree's offset (the bits before the offset, the length and
// family, are never compared). Without a mask, an entry covers its whole key: a host.
//
// Each entry brings two nodes, which the caller owns and keeps, with the key and mask they point at, until
// the entry is deleted: the first stands for the entry, the second may be lent to the tree as a branch, and
// deleting an entry moves any branch it lent onto the spare node of another. So the tree allocates nothing.
//
// The tree takes no locks; its owner serialises every call.
#pragma once

#include "lib/base.h"

inline constexpr uint8_t RNF_ENTRY = 0x1;  // stands for an entry, not a branch
inline constexpr uint8_t RNF_ACTIVE = 0x2; // in the tree, as an entry or a branch

struct radix_node {
    radix_node* rn_parent;
    radix_node* rn_child[2]; // the subtrees whose next bit is 0 and 1
    const uint8_t* rn_key;   // null for a branch, whose key is that of any entry below it
    const uint8_t* rn_mask;  // null for a host
    uint16_t rn_bits;        // the bits of the key that count, from the start of the key
    uint8_t rn_flags;
};

struct radix_node_head {
    radix_node* rnh_root;
    radix_node* rnh_spares; // second nodes that are not lent, linked through rn_child[1]
    uint16_t rnh_offset;    // in bits: where keys begin to count
    uint16_t rnh_keylength; // in bytes: no key counts beyond this
    unsigned rnh_count;     // entries
};

void rn_inithead(radix_node_head* head, unsigned offset_bits, unsigned key_length);

// The bits that an entry with this key and mask covers: without a mask all of the key, or -1 for a mask that
// is not contiguous.
int rn_prefix_bits(const radix_node_head* head, const uint8_t* key, const uint8_t* mask);

// Null if the tree already has an entry with this key and mask, or the mask is not contiguous.
[[nodiscard]] radix_node* rn_addroute(const void* key, const void* mask, radix_node_head* head,
                                      radix_node nodes[2]);

// Unlinks the entry with exactly this key and mask, and returns its nodes; null if there is none.
radix_node* rn_delete(const void* key, const void* mask, radix_node_head* head);

// The most specific entry that covers the key, or null.
radix_node* rn_match(const void* key, const radix_node_head* head);

// The entry with exactly this key and mask, or null.
radix_node* rn_lookup(const void* key, const void* mask, const radix_node_head* head);

// Calls `visit` on every entry in the order of their keys, a shorter prefix before the longer ones under it,
// until it returns non-zero, which is returned. `visit` may delete the entry it is given and no other.
int rn_walktree(radix_node_head* head, int (*visit)(radix_node* entry, void* argument), void* argument);
