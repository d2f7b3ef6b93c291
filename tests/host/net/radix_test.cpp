// The radix tree against a plain list of prefixes searched from end to end.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "net/radix.h"

namespace {

constexpr unsigned OFFSET_BITS = 32; // after length, family and port
constexpr unsigned KEY_LENGTH = 16;

struct key16 {
    uint8_t bytes[KEY_LENGTH];
};

key16 make_key(uint32_t address)
{
    key16 key{};
    key.bytes[0] = KEY_LENGTH;
    key.bytes[1] = 2;
    // The most significant byte goes first, so the bits from OFFSET_BITS on read in prefix order:
    // 0x0a010203 fills bytes 4 to 7 with 0a 01 02 03.
    for (int i = 0; i < 4; i++)
        key.bytes[4 + i] = address >> (24 - 8 * i);
    return key;
}

// A mask as routes carry them: the length byte covers the last non-zero byte.
key16 make_mask(unsigned prefix)
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    key16 mask = make_key(prefix ? ~0u << (32 - prefix) : 0);
    // Prefix 9 gives ff 80 00 00 in bytes 4 to 7, so the last non-zero byte is number 5 and the
    // length 6. Prefix 0 finds none and keeps 4, a mask without address bytes.
    uint8_t length = 4;
    for (uint8_t i = 4; i < 8; i++)
        if (mask.bytes[i])
            length = i + 1;
    mask.bytes[0] = length;
    mask.bytes[1] = 0;
    return mask;
}

// The nodes must stay the first member: the deleting walk below casts a node pointer straight back
// to its entry.
struct entry {
    radix_node nodes[2];
    key16 key, mask;
    bool host;
    uint32_t address;
    unsigned prefix; // 33 for a host
};

// Both 32 and 33 give a full mask, so a host and a /32 of one address differ only in the prefix
// number. Prefix 0 again avoids a shift by 32.
uint32_t prefix_mask(unsigned prefix) { return prefix == 0 ? 0 : prefix >= 32 ? ~0u : ~0u << (32 - prefix); }

// Holds the tree and the model side by side. Each add and remove goes to both and compares the
// tree's answer with what the model says it should be.
struct table {
    radix_node_head head;
    // Keyed by masked network and prefix, so a second route to the same network finds its slot
    // taken. The entries are on the heap because the tree is given pointers into them, which must
    // not move when the map changes.
    std::map<std::pair<uint32_t, unsigned>, std::unique_ptr<entry>> model;

    table() { rn_inithead(&head, OFFSET_BITS, KEY_LENGTH); }

    // Returns the new entry, or null if its slot was already taken.
    entry* add(uint32_t address, unsigned prefix)
    {
        auto e = std::make_unique<entry>();
        e->host = prefix == 33;
        e->prefix = prefix;
        e->address = address; // unmasked on purpose: the tree must ignore the bits past the mask
        e->key = make_key(address);
        e->mask = make_mask(e->host ? 32 : prefix);
        radix_node* added = rn_addroute(&e->key, e->host ? nullptr : &e->mask, &head, e->nodes);
        auto slot = std::make_pair(address & prefix_mask(prefix), prefix);
        if (model.count(slot)) {
            EXPECT_EQ(added, nullptr) << "duplicate accepted";
            // The refused entry is freed on return, so the tree must not have linked its nodes.
            // make_unique zeroed their flags, and they must still be zero.
            EXPECT_EQ(e->nodes[0].rn_flags | e->nodes[1].rn_flags, 0) << "a refused entry's nodes are in use";
            return nullptr;
        }
        EXPECT_EQ(added, e->nodes);
        entry* raw = e.get();
        model[slot] = std::move(e);
        return raw;
    }

    // Builds a fresh key and mask from the arguments, so the tree has to find the route by value
    // and not by the pointers it was given in add.
    bool remove(uint32_t address, unsigned prefix)
    {
        key16 key = make_key(address), mask = make_mask(prefix == 33 ? 32 : prefix);
        radix_node* gone = rn_delete(&key, prefix == 33 ? nullptr : &mask, &head);
        auto found = model.find(std::make_pair(address & prefix_mask(prefix), prefix));
        if (found == model.end()) {
            EXPECT_EQ(gone, nullptr);
            return false;
        }
        EXPECT_EQ(gone, found->second->nodes);
        // This frees the entry and its nodes, so it has to come after rn_delete has unlinked them
        // and after the comparison above has read the entry.
        model.erase(found);
        return true;
    }

    const entry* expected_match(uint32_t address) const
    {
        const entry* best = nullptr;
        // Two different networks of equal length cannot both hold the address, so there are no
        // ties. A host counts as 33 and therefore beats a /32.
        for (auto& [slot, e] : model)
            if ((address & prefix_mask(slot.second)) == slot.first && (!best || slot.second > best->prefix))
                best = e.get();
        return best;
    }

    void check_match(uint32_t address)
    {
        key16 key = make_key(address);
        radix_node* found = rn_match(&key, &head);
        const entry* expected = expected_match(address);
        ASSERT_EQ(found, expected ? expected->nodes : nullptr) << std::hex << address;
    }

    void check_walk()
    {
        std::vector<radix_node*> seen;
        rn_walktree(
            &head,
            [](radix_node* node, void* argument) {
                static_cast<std::vector<radix_node*>*>(argument)->push_back(node);
                return 0;
            },
            &seen);
        // Sizes are compared first: a failed ASSERT returns here, so the loop below cannot index
        // past the end of seen.
        ASSERT_EQ(seen.size(), model.size());
        ASSERT_EQ(head.rnh_count, model.size());
        // The model's order is (network, prefix length): the walk's, with hosts last as the longest.
        size_t i = 0;
        for (auto& [slot, e] : model)
            ASSERT_EQ(seen[i++], e->nodes);
    }
};

TEST(radix, most_specific_of_nested_routes)
{
    table t;
    t.add(0, 0);
    t.add(0x0a000000, 8);
    t.add(0x0a010000, 16);
    t.add(0x0a010200, 24);
    t.add(0x0a010203, 33);
    // The probes fall through the nesting one level at a time: 0x0a010204 belongs to the /24,
    // 0x0a010300 to the /16, 0x0a020000 to the /8 and 0x0b000000 to the default route.
    for (uint32_t address : {0x0a010203u, 0x0a010204u, 0x0a0102ffu, 0x0a010300u, 0x0a020000u, 0x0b000000u, 0u,
                             0xffffffffu, 0x0a000000u})
        t.check_match(address);
    EXPECT_EQ(t.add(0x0a010200, 24), nullptr);
    EXPECT_EQ(t.add(0x0a0102ff, 24), nullptr) << "the bits past the mask are not part of the key";
    t.check_walk();
    // Without the /16, 0x0a01ff00 must fall back to the /8; without the default route, 0x0b000000
    // must match nothing.
    for (auto [address, prefix] : {std::pair{0x0a010000u, 16u}, {0u, 0u}, {0x0a010203u, 33u}}) {
        ASSERT_TRUE(t.remove(address, prefix));
        for (uint32_t probe : {0x0a010203u, 0x0a01ff00u, 0x0b000000u})
            t.check_match(probe);
    }
    EXPECT_FALSE(t.remove(0x0a010000, 16));
}

TEST(radix, refuses_masks_with_holes)
{
    table t;
    entry e{};
    e.key = make_key(0x0a000000);
    // make_key serves here because make_mask can build only contiguous masks. The refusal must
    // leave neither a root nor a spare node behind.
    e.mask = make_key(0xff00ff00);
    EXPECT_EQ(rn_addroute(&e.key, &e.mask, &t.head, e.nodes), nullptr);
    EXPECT_EQ(t.head.rnh_spares, nullptr);
    EXPECT_EQ(t.head.rnh_root, nullptr);
}

// Keys from a few clustered networks, so that adds collide and prefixes nest.
uint32_t random_address(std::mt19937& random)
{
    static const uint32_t bases[] = {0x0a000000, 0x0a010000, 0x0a010200, 0xc0a80000, 0x7f000000};
    uint32_t base = bases[random() % std::size(bases)];
    return base | (random() & (random() % 2 ? 0xff : 0xffff));
}

unsigned random_prefix(std::mt19937& random)
{
    // Lengths on both sides of each byte boundary, with hosts listed twice to make them twice as
    // likely as any other length.
    static const unsigned prefixes[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 30, 31, 32, 33, 33};
    return prefixes[random() % std::size(prefixes)];
}

TEST(radix, random_operations_agree_with_a_list)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        table t;
        for (int step = 0; step < 20000; step++) {
            switch (random() % 8) {
            case 0:
            case 1:
            case 2:
                t.add(random_address(random), random_prefix(random));
                break;
            case 3:
            case 4:
                // Three removals in four pick an entry that exists, since random arguments would
                // often miss.
                if (!t.model.empty() && random() % 4) {
                    auto it = t.model.begin();
                    std::advance(it, random() % t.model.size());
                    ASSERT_TRUE(t.remove(it->second->address, it->second->prefix));
                } else {
                    t.remove(random_address(random), random_prefix(random));
                }
                break;
            default:
                t.check_match(random_address(random));
                break;
            }
            if (step % 1000 == 0)
                t.check_walk();
        }
        t.check_walk();
        // Address and prefix are passed by value, so remove may free the entry they were read
        // from.
        while (!t.model.empty())
            ASSERT_TRUE(t.remove(t.model.begin()->second->address, t.model.begin()->second->prefix));
        EXPECT_EQ(t.head.rnh_root, nullptr);
        EXPECT_EQ(t.head.rnh_spares, nullptr) << "a deleted entry's node is still on the spare list";
    }
}

TEST(radix, walk_may_delete_what_it_visits)
{
    table t;
    std::mt19937 random(7);
    for (int i = 0; i < 500; i++)
        t.add(random_address(random), random_prefix(random));
    // The callback is a plain function pointer and cannot capture, so its state travels through
    // the argument.
    struct context {
        table* t;
        size_t visited;
    } c{&t, 0};
    rn_walktree(
        &t.head,
        [](radix_node* node, void* argument) {
            auto* c = static_cast<context*>(argument);
            entry* e = reinterpret_cast<entry*>(node);
            c->visited++;
            // The entry holding this node is freed here, so the walk must not read the node once
            // the callback returns.
            EXPECT_TRUE(c->t->remove(e->address, e->prefix));
            return 0;
        },
        &c);
    // Duplicates among the 500 adds are refused, so the exact number is not fixed; the bound only
    // shows that the walk had real work.
    EXPECT_GT(c.visited, 100u);
    EXPECT_TRUE(t.model.empty());
    EXPECT_EQ(t.head.rnh_root, nullptr);
}

} // namespace
