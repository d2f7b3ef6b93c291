// A path-compressed binary tree over the bits of the keys. An entry sits at the node where its prefix ends; a
// branch sits where two subtrees part and always has both children, so there are fewer branches than
// entries and the entries' second nodes always suffice to hold them.
#include "net/radix.h"

// Kept beside the flags of radix.h in rn_flags. A node on the list has this flag alone, which is
// how rn_delete() tells a free second node from one in use as a branch.
static constexpr uint8_t RNF_SPARE = 0x4; // on the spare list

static uint8_t key_byte(const radix_node_head* head, const uint8_t* key, unsigned index)
{
    // Byte 0 of a key is its length. Bytes past that, or past the tree's key length, read as zero,
    // so keys cut short after their last nonzero byte compare as if padded.
    return index < key[0] && index < head->rnh_keylength ? key[index] : 0;
}

static unsigned key_bit(const radix_node_head* head, const uint8_t* key, unsigned bit)
{
    // Bits count from the top of each byte: bit 10 is in byte 1, shifted down by 5.
    return key_byte(head, key, bit / 8) >> (7 - bit % 8) & 1;
}

// The first bit in [from, to) where the keys differ, or `to`.
static unsigned first_difference(const radix_node_head* head, const uint8_t* a, const uint8_t* b,
                                 unsigned from, unsigned to)
{
    unsigned bit = from;
    while (bit < to) {
        // Whole equal bytes are skipped only where they lie entirely within the range; the ends go
        // bit by bit.
        if (bit % 8 == 0 && bit + 8 <= to && key_byte(head, a, bit / 8) == key_byte(head, b, bit / 8)) {
            bit += 8;
            continue;
        }
        if (key_bit(head, a, bit) != key_bit(head, b, bit))
            return bit;
        bit++;
    }
    return to;
}

static bool is_entry(const radix_node* node) { return node->rn_flags & RNF_ENTRY; }

static const uint8_t* node_key(const radix_node* node)
{
    // A branch has no key of its own, but all entries below it agree in its first rn_bits bits, so
    // any of them will do. It has both children, so the descent ends at an entry.
    while (!is_entry(node))
        node = node->rn_child[0];
    return node->rn_key;
}

static radix_node** link_to(radix_node_head* head, radix_node* node)
{
    radix_node* parent = node->rn_parent;
    if (!parent)
        return &head->rnh_root;
    return &parent->rn_child[parent->rn_child[0] == node ? 0 : 1];
}

// Puts `to` where `from` is, with its children.
static void take_place(radix_node_head* head, radix_node* from, radix_node* to)
{
    *link_to(head, from) = to;
    // Only links move: the caller sets the bits and flags of `to`, and disposes of `from`, whose
    // own pointers are left as they were.
    to->rn_parent = from->rn_parent;
    for (radix_node* child : from->rn_child)
        if (child)
            child->rn_parent = to;
    to->rn_child[0] = from->rn_child[0];
    to->rn_child[1] = from->rn_child[1];
}

static void spare_push(radix_node_head* head, radix_node* node)
{
    // While spare, a node uses rn_child[0] for the previous and rn_child[1] for the next on the
    // list, so that any node can be taken out without a search.
    node->rn_flags = RNF_SPARE;
    node->rn_key = node->rn_mask = nullptr;
    node->rn_parent = nullptr;
    node->rn_child[0] = nullptr;
    node->rn_child[1] = head->rnh_spares;
    if (head->rnh_spares)
        head->rnh_spares->rn_child[0] = node;
    head->rnh_spares = node;
}

static void spare_remove(radix_node_head* head, radix_node* node)
{
    KASSERT(node->rn_flags & RNF_SPARE);
    radix_node *prev = node->rn_child[0], *next = node->rn_child[1];
    (prev ? prev->rn_child[1] : head->rnh_spares) = next;
    if (next)
        next->rn_child[0] = prev;
    node->rn_flags = 0;
    node->rn_child[0] = node->rn_child[1] = nullptr;
}

static radix_node* spare_take(radix_node_head* head)
{
    radix_node* node = head->rnh_spares;
    KASSERT(node);
    spare_remove(head, node);
    return node;
}

static radix_node* new_branch(radix_node_head* head, unsigned bits)
{
    radix_node* branch = spare_take(head);
    // The caller still has to set the parent and both children.
    branch->rn_flags = RNF_ACTIVE;
    branch->rn_bits = bits;
    return branch;
}

void rn_inithead(radix_node_head* head, unsigned offset_bits, unsigned key_length)
{
    *head = {.rnh_root = nullptr,
             .rnh_spares = nullptr,
             .rnh_offset = uint16_t(offset_bits),
             .rnh_keylength = uint16_t(key_length),
             .rnh_count = 0};
}

int rn_prefix_bits(const radix_node_head* head, const uint8_t* key, const uint8_t* mask)
{
    // Without a mask the whole key counts, as for a host.
    if (!mask)
        return min<unsigned>(key[0], head->rnh_keylength) * 8;
    const unsigned end = min<unsigned>(mask[0], head->rnh_keylength) * 8;
    // Bits before the offset are not looked at. With an offset of 32 and a mask of length 7 whose
    // bytes 4 to 6 are 0xff, the result is 56.
    unsigned bits = head->rnh_offset;
    while (bits < end && key_bit(head, mask, bits))
        bits++;
    // A one after the first zero means the mask is no prefix, which this tree cannot hold.
    for (unsigned rest = bits; rest < end; rest++)
        if (key_bit(head, mask, rest))
            return -1;
    return bits;
}

radix_node* rn_addroute(const void* key_bytes, const void* mask_bytes, radix_node_head* head,
                        radix_node nodes[2])
{
    auto key = static_cast<const uint8_t*>(key_bytes);
    auto mask = static_cast<const uint8_t*>(mask_bytes);
    const int prefix = rn_prefix_bits(head, key, mask);
    if (prefix < 0)
        return nullptr;
    const unsigned bits = prefix;

    // The key and mask are kept by pointer, so they must outlive the entry's stay in the tree, as
    // must both nodes.
    radix_node* entry = &nodes[0];
    *entry = {.rn_parent = nullptr,
              .rn_child = {nullptr, nullptr},
              .rn_key = key,
              .rn_mask = mask,
              .rn_bits = uint16_t(bits),
              .rn_flags = RNF_ENTRY | RNF_ACTIVE};
    // Given to the list before the search, so that a branch is to be had even for the first split.
    spare_push(head, &nodes[1]);

    radix_node** link = &head->rnh_root;
    radix_node* parent = nullptr;
    unsigned from = head->rnh_offset;
    while (radix_node* node = *link) {
        const uint8_t* other = node_key(node);
        // Only bits that both prefixes have can part them; those before `from` were compared
        // higher up.
        const unsigned common = min(bits, unsigned(node->rn_bits));
        const unsigned differs = first_difference(head, key, other, from, common);
        if (differs < common) {
            radix_node* branch = new_branch(head, differs);
            const unsigned side = key_bit(head, key, differs);
            *link = branch;
            branch->rn_parent = parent;
            branch->rn_child[side] = entry;
            branch->rn_child[!side] = node;
            entry->rn_parent = node->rn_parent = branch;
            head->rnh_count++;
            return entry;
        }
        if (bits == node->rn_bits) {
            if (is_entry(node)) {
                // No branch was taken on the way here, so the second node is still on the list.
                spare_remove(head, &nodes[1]);
                entry->rn_flags = 0; // the caller may free what it brought
                return nullptr;
            }
            take_place(head, node, entry); // the branch was where this prefix ends
            spare_push(head, node);
            head->rnh_count++;
            return entry;
        }
        // The new prefix is shorter and agrees so far, so it goes above the node and has it as its
        // one child, on the side given by the first bit after the prefix.
        if (bits < node->rn_bits) {
            *link = entry;
            entry->rn_parent = parent;
            entry->rn_child[key_bit(head, other, bits)] = node;
            node->rn_parent = entry;
            head->rnh_count++;
            return entry;
        }
        from = node->rn_bits;
        parent = node;
        link = &node->rn_child[key_bit(head, key, node->rn_bits)];
    }
    *link = entry;
    entry->rn_parent = parent;
    head->rnh_count++;
    return entry;
}

radix_node* rn_lookup(const void* key_bytes, const void* mask_bytes, const radix_node_head* head)
{
    auto key = static_cast<const uint8_t*>(key_bytes);
    const int prefix = rn_prefix_bits(head, key, static_cast<const uint8_t*>(mask_bytes));
    if (prefix < 0)
        return nullptr;
    const unsigned bits = prefix;
    unsigned from = head->rnh_offset;
    for (radix_node* node = head->rnh_root; node && node->rn_bits <= bits;) {
        // Path compression skips bits, so those between the last node and this one must be
        // compared here.
        if (first_difference(head, key, node_key(node), from, node->rn_bits) < node->rn_bits)
            return nullptr;
        // A branch at this depth only marks where longer prefixes part; the prefix itself was not
        // entered.
        if (node->rn_bits == bits)
            return is_entry(node) ? node : nullptr;
        from = node->rn_bits;
        node = node->rn_child[key_bit(head, key, node->rn_bits)];
    }
    return nullptr;
}

radix_node* rn_match(const void* key_bytes, const radix_node_head* head)
{
    auto key = static_cast<const uint8_t*>(key_bytes);
    const unsigned end = min<unsigned>(key[0], head->rnh_keylength) * 8;
    radix_node* best = nullptr;
    unsigned from = head->rnh_offset;
    for (radix_node* node = head->rnh_root; node;) {
        if (first_difference(head, key, node_key(node), from, node->rn_bits) < node->rn_bits)
            break;
        // Each entry passed is a prefix of the key, and the later ones are longer. With entries of
        // 8 and 24 bits and a key that leaves the second at bit 20, the first remains the answer.
        if (is_entry(node))
            best = node;
        if (node->rn_bits >= end)
            break;
        from = node->rn_bits;
        node = node->rn_child[key_bit(head, key, node->rn_bits)];
    }
    return best;
}

radix_node* rn_delete(const void* key, const void* mask, radix_node_head* head)
{
    radix_node* entry = rn_lookup(key, mask, head);
    if (!entry)
        return nullptr;
    radix_node* own_spare = entry + 1;
    // Taken off the list first, so that a branch needed below does not come from the node being
    // given back.
    if (own_spare->rn_flags & RNF_SPARE)
        spare_remove(head, own_spare);

    radix_node* const* children = entry->rn_child;
    if (children[0] && children[1]) {
        // The entry's node stays as a branch, borrowed from another entry.
        radix_node* branch = new_branch(head, entry->rn_bits);
        take_place(head, entry, branch);
    } else if (radix_node* child = children[0] ? children[0] : children[1]) {
        *link_to(head, entry) = child;
        // The child needs no change of its own: its bits already go beyond those of the removed
        // entry.
        child->rn_parent = entry->rn_parent;
    } else {
        radix_node* parent = entry->rn_parent;
        *link_to(head, entry) = nullptr;
        // An entry as parent may have one child or none, and so stays as it is.
        if (parent && !is_entry(parent)) {
            // A branch with one child is no branch: its other child takes its place.
            radix_node* other = parent->rn_child[0] ? parent->rn_child[0] : parent->rn_child[1];
            *link_to(head, parent) = other;
            other->rn_parent = parent->rn_parent;
            spare_push(head, parent);
        }
    }
    head->rnh_count--;

    // Tested again, because the parent just removed may have been this very node, now back on the
    // list.
    if (own_spare->rn_flags & RNF_SPARE) {
        spare_remove(head, own_spare);
    } else if (own_spare->rn_flags & RNF_ACTIVE) {
        // The entry lent its second node as a branch: move the branch onto another spare.
        radix_node* moved = spare_take(head);
        // The node is off the list, so spare_take() yields another entry's. Afterwards nothing in
        // the tree points into the pair, and the caller may free it.
        moved->rn_flags = own_spare->rn_flags;
        moved->rn_bits = own_spare->rn_bits;
        take_place(head, own_spare, moved);
    }
    entry->rn_flags = own_spare->rn_flags = 0;
    entry->rn_parent = entry->rn_child[0] = entry->rn_child[1] = nullptr;
    own_spare->rn_parent = own_spare->rn_child[0] = own_spare->rn_child[1] = nullptr;
    return entry;
}

static radix_node* preorder_next(radix_node* node)
{
    if (node->rn_child[0])
        return node->rn_child[0];
    if (node->rn_child[1])
        return node->rn_child[1];
    // Climbs until it comes up from a left child whose parent also has a right one; from the root
    // there is nothing left.
    for (radix_node* parent = node->rn_parent; parent; node = parent, parent = parent->rn_parent)
        if (parent->rn_child[0] == node && parent->rn_child[1])
            return parent->rn_child[1];
    return nullptr;
}

static radix_node* next_entry(radix_node* node)
{
    while (node && !is_entry(node))
        node = preorder_next(node);
    return node;
}

int rn_walktree(radix_node_head* head, int (*visit)(radix_node* entry, void* argument), void* argument)
{
    for (radix_node* entry = next_entry(head->rnh_root); entry;) {
        // Found before the visit, so visit() may delete the entry it is given: rn_delete() moves
        // branches but no other entry. The entry after it must stay. Shorter prefixes come before
        // the longer ones below them.
        radix_node* next = next_entry(preorder_next(entry));
        TRY(visit(entry, argument));
        entry = next;
    }
    return 0;
}
