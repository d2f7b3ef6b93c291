/*
 * Checks the kernel's basic containers and helpers by running them beside a simpler model and
 * comparing the two after each step or result. Trees are held against a std::set, lists against
 * the same lists built by single pushes or pops, and sorting against the standard sort. The random
 * tests use fixed seeds, so a failing round comes back on the next run. The tree tests share a few
 * helpers that check the red-black rules and turn nodes into keys, which lets results be compared
 * across separate trees. The constant database is tested on images put together by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "lib/cdbr.h"
#include "lib/counter.h"
#include "lib/endian.h"
#include "lib/hash.h"
#include "lib/heapsort.h"
#include "lib/list.h"
#include "lib/rbtree.h"
#include "lib/string.h"

namespace {

// The tree links objects through the node inside them, so an item has to stay at its address while
// it is in a tree and can be in only one tree through this node.
struct item {
    int key;
    rb_node node;
};

struct by_key {
    static int key(const item* i) { return i->key; }
    static int compare(const item* i, int key) { return three_way(i->key, key); }
};

using tree = rb_tree<item, &item::node, by_key>;

// The colour shares a word with the parent pointer, hence the mask. A null child counts as black.
bool is_red(const item* i) { return i && (i->node.parent_and_flags & rb_node::RED); }

// Checks the two rules that bound a red-black tree's height: no red node has a red child, and both
// sides of each node hold equally many black nodes on the way down. It returns that number, with 0
// for an empty subtree, so a black node with two red leaves gives 1. A broken rule is recorded and
// the walk goes on.
int checked_black_height(const item* top)
{
    if (!top)
        return 0;
    EXPECT_FALSE(is_red(top) && (is_red(tree::left(top)) || is_red(tree::right(top))));
    const int height = checked_black_height(tree::left(top));
    EXPECT_EQ(height, checked_black_height(tree::right(top)));
    return height + !is_red(top);
}

// Gives -1 for no object, which cannot be mistaken for a key because the tests use none below 0.
int key_or_none(const item* i) { return i ? i->key : -1; }

TEST(RedBlackTree, StaysBalancedAndAgreesWithASet)
{
    item items[200];
    tree keys;
    std::set<int> model;
    std::mt19937 random(1);

    // Stops at the first failure, since later rounds on a broken tree would only repeat it.
    for (int round = 0; round < 5000 && !HasFailure(); ++round) {
        const int key = random() % countof(items);
        // The model decides what the round does: a new key is inserted, one already present is
        // removed. The tree thus keeps both growing and shrinking.
        if (model.insert(key).second) {
            items[key].key = key;
            EXPECT_EQ(keys.insert(&items[key]), &items[key]);
        } else {
            // Inserting a second object with an existing key must return the one already there and
            // leave the new one unlinked. The twin lives only in this block, so a link to it would
            // soon point at dead stack memory.
            item twin{key};
            EXPECT_EQ(keys.insert(&twin), &items[key]);
            keys.remove(&items[key]);
            model.erase(key);
        }
        checked_black_height(keys.root());

        std::vector<int> walked;
        for (const item* i : keys)
            walked.push_back(i->key);
        EXPECT_TRUE(std::ranges::equal(walked, model));
        EXPECT_EQ(key_or_none(keys.last()), model.empty() ? -1 : *model.rbegin());

        // The nearest key at or above is the lower bound, and the nearest at or below is the one
        // before the upper bound. With 3 and 7 in the set and key 5, both bounds are 7, so the
        // answers are 7 and 3.
        const auto above = model.lower_bound(key), past = model.upper_bound(key);
        EXPECT_EQ(key_or_none(keys.find_geq(key)), above == model.end() ? -1 : *above);
        EXPECT_EQ(key_or_none(keys.find_leq(key)), past == model.begin() ? -1 : *std::prev(past));
    }
}

// What linking and cutting out report lets a tree keep a summary of each subtree: every node whose subtree
// holds other nodes than before, besides the one linked or cut out, lies at or below the node reported.
TEST(RedBlackTree, ReportsTheHighestNodeThatBalancingMoved)
{
    item items[300];
    tree keys;
    std::set<int> model;
    std::mt19937 random(2);
    // Maps each node to the set of keys below and including it. The key being linked or cut out is
    // left out, because it alone would change the set of each of its ancestors and hide what
    // balancing did.
    const auto subtrees = [&](int leaving_out) {
        std::map<const item*, std::set<int>> below;
        const auto collect = [&](const auto& self, const item* top) -> std::set<int> {
            if (!top)
                return {};
            std::set<int> keys = self(self, tree::left(top)), right = self(self, tree::right(top));
            keys.insert(right.begin(), right.end());
            if (top->key != leaving_out)
                keys.insert(top->key);
            return below[top] = keys;
        };
        collect(collect, keys.root());
        return below;
    };
    // Climbs the parent links from the node; a node counts as lying below itself.
    const auto lies_below = [](const item* i, const item* top) {
        for (; i; i = tree::parent(i))
            if (i == top)
                return true;
        return false;
    };

    int reports = 0;
    for (int round = 0; round < 2000 && !HasFailure(); ++round) {
        const int key = random() % countof(items);
        // Must be taken before the tree changes, as the comparison is between the subtrees on
        // either side of one operation.
        const auto before = subtrees(key);
        // Insertion reports through its second argument and removal through its return value. Null
        // says that no other node's subtree changed, so any difference found below is then a
        // failure.
        item* reshaped;
        if (model.insert(key).second) {
            items[key].key = key;
            keys.insert(&items[key], &reshaped);
        } else {
            reshaped = keys.remove(&items[key]);
            model.erase(key);
        }
        reports += reshaped != nullptr;
        for (const auto& [i, holds] : subtrees(key)) {
            if (i->key != key && before.at(i) != holds) {
                EXPECT_TRUE(reshaped && lies_below(i, reshaped)) << "round " << round << ", key " << i->key;
            }
        }
    }
    // Keeps the test from passing without testing much: more than 400 of the 2000 rounds have to
    // report a node.
    EXPECT_GT(reports, 400);
}

// A caller that knows an object's neighbour links it without comparing keys: the place, the balancing and
// what is reported must be those of a search by key, whether the neighbour has a right subtree or not.
TEST(RedBlackTree, LinksAfterANeighbourWhereASearchWould)
{
    // Two arrays, since one node cannot be linked into two trees. Places are therefore compared by
    // key and not by pointer.
    item searched[300], placed[300];
    tree by_search, by_neighbour;
    std::set<int> model;
    std::mt19937 random(3);
    const auto same_place = [&](int key) {
        const item *a = &searched[key], *b = &placed[key];
        return key_or_none(tree::parent(a)) == key_or_none(tree::parent(b)) &&
               key_or_none(tree::left(a)) == key_or_none(tree::left(b)) &&
               key_or_none(tree::right(a)) == key_or_none(tree::right(b)) && is_red(a) == is_red(b);
    };

    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        const int key = random() % countof(searched);
        if (model.insert(key).second) {
            const auto at = model.find(key);
            // The neighbour is the object just before the new key in order, taken from the second
            // tree's own array. Null stands for a new smallest key.
            item* prev = at == model.begin() ? nullptr : &placed[*std::prev(at)];
            searched[key].key = placed[key].key = key;
            item *reshaped_by_search, *reshaped_by_neighbour;
            by_search.insert(&searched[key], &reshaped_by_search);
            by_neighbour.insert_after(prev, &placed[key], &reshaped_by_neighbour);
            EXPECT_EQ(key_or_none(reshaped_by_search), key_or_none(reshaped_by_neighbour))
                << "round " << round;
        } else {
            by_search.remove(&searched[key]);
            by_neighbour.remove(&placed[key]);
            model.erase(key);
        }
        EXPECT_EQ(key_or_none(by_neighbour.first()), model.empty() ? -1 : *model.begin());
        EXPECT_EQ(key_or_none(by_neighbour.last()), model.empty() ? -1 : *model.rbegin());
        // Compares parent, children and colour of every key, so the two trees must have the same
        // shape and not only the same order.
        for (const int k : model)
            EXPECT_TRUE(same_place(k)) << "round " << round << ", key " << k;
    }
}

// A tree filled in one pass from objects in order must be a valid red-black tree that insertions and
// removals can go on from, and must show each subtree to the summary after both of its children.
TEST(RedBlackTree, BuildsABalancedTreeInOnePass)
{
    std::vector<item> items(600);
    std::mt19937 random(4);
    // Many counts sit on or beside a power of two, where the bottom level of a balanced tree is
    // full, nearly full or just begun.
    for (size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 300}) {
        // Resets all items, which also clears nodes still linked from the previous count. Keys are
        // even, so odd ones are never found, and the items past count are free to be inserted
        // later.
        for (size_t i = 0; i < items.size(); ++i)
            items[i] = {int(i) * 2};
        tree keys;
        std::set<const item*> summarised;
        keys.build(
            count ? &items[0] : nullptr, count, [](item* i) { return i + 1; },
            [&](const item* i) {
                // A summary of a node is made from those of its children, so both must have been
                // shown before it, and with their parent links already set.
                for (const item* child : {tree::left(i), tree::right(i)}) {
                    EXPECT_TRUE(!child || summarised.contains(child));
                    EXPECT_TRUE(!child || tree::parent(child) == i);
                }
                EXPECT_TRUE(summarised.insert(i).second);
            });
        EXPECT_EQ(summarised.size(), count);
        EXPECT_FALSE(is_red(keys.root()));
        EXPECT_TRUE(!count || !tree::parent(keys.root()));
        checked_black_height(keys.root());

        std::set<int> model;
        for (size_t i = 0; i < count; ++i)
            model.insert(items[i].key);
        for (int round = 0; round < 400 && !HasFailure(); ++round) {
            std::vector<int> walked;
            for (const item* i : keys) {
                const item* parent = tree::parent(i);
                // The side on which a node hangs is also kept as a bit beside its parent pointer,
                // and it must agree with the child pointer that really leads to the node.
                const bool right = i->node.parent_and_flags & rb_node::IS_RIGHT_CHILD;
                EXPECT_TRUE(!parent || (right ? tree::right(parent) : tree::left(parent)) == i);
                walked.push_back(i->key);
            }
            EXPECT_TRUE(std::ranges::equal(walked, model)) << count << " objects, round " << round;
            EXPECT_EQ(key_or_none(keys.first()), model.empty() ? -1 : *model.begin());
            EXPECT_EQ(key_or_none(keys.last()), model.empty() ? -1 : *model.rbegin());
            // Covers odd keys too, which must be missed. Key 5, for example, finds nothing, and
            // then 5 / 2 picks item 2 with key 4, which is removed if present and inserted if not.
            const int key = random() % (2 * items.size());
            EXPECT_EQ(key_or_none(keys.find(key)), model.contains(key) ? key : -1);

            item& chosen = items[key / 2];
            if (model.erase(chosen.key)) {
                keys.remove(&chosen);
            } else {
                model.insert(chosen.key);
                keys.insert(&chosen);
            }
            checked_black_height(keys.root());
        }
    }
}

// The interface ordered by functions: the same tree, reached through a node offset.
TEST(RedBlackTree, UntypedInterfaceFindsNeighboursAndEmptiesCleanly)
{
    // The callbacks get the objects themselves, not their nodes; node_offset is what leads from
    // one to the other.
    static constexpr rb_tree_ops_t ops = {
        .compare_nodes =
            [](void*, const void* a, const void* b) {
                return three_way(static_cast<const item*>(a)->key, static_cast<const item*>(b)->key);
            },
        .compare_key =
            [](void*, const void* object, const void* key) {
                return three_way(static_cast<const item*>(object)->key, *static_cast<const int*>(key));
            },
        .node_offset = offsetof(item, node),
        .context = nullptr,
    };
    rb_tree_t tree;
    rb_tree_init(&tree, &ops);
    EXPECT_EQ(rb_tree_iterate(&tree, nullptr, RB_LEFT), nullptr);

    item items[8];
    for (int key : {1, 2, 3, 5, 6, 7}) {
        items[key].key = key;
        EXPECT_EQ(rb_tree_insert_node(&tree, &items[key]), &items[key]);
    }
    item twin{3};
    EXPECT_EQ(rb_tree_insert_node(&tree, &twin), &items[3]);

    // Starting from null gives the outermost object, and each further call the next one inwards.
    // RB_LEFT begins at the largest key and goes down, RB_RIGHT begins at the smallest and goes
    // up.
    auto walk = [&](rb_direction direction) {
        std::vector<int> keys;
        for (void* at = rb_tree_iterate(&tree, nullptr, direction); at;
             at = rb_tree_iterate(&tree, at, direction))
            keys.push_back(static_cast<item*>(at)->key);
        return keys;
    };
    EXPECT_EQ(walk(RB_LEFT), (std::vector<int>{7, 6, 5, 3, 2, 1}));
    EXPECT_EQ(walk(RB_RIGHT), (std::vector<int>{1, 2, 3, 5, 6, 7}));

    const int four = 4, eight = 8, zero = 0;
    EXPECT_EQ(rb_tree_find_node(&tree, &four), nullptr);
    EXPECT_EQ(rb_tree_find_node_geq(&tree, &four), &items[5]);
    EXPECT_EQ(rb_tree_find_node_leq(&tree, &four), &items[3]);
    EXPECT_EQ(rb_tree_find_node_geq(&tree, &eight), nullptr);
    EXPECT_EQ(rb_tree_find_node_leq(&tree, &zero), nullptr);

    // The order removes nodes from both sides until only 5 is left, and the last removal must
    // leave a tree that again behaves as empty.
    for (int key : {2, 6, 1, 7, 3})
        rb_tree_remove_node(&tree, &items[key]);
    EXPECT_EQ(walk(RB_RIGHT), std::vector<int>{5});
    rb_tree_remove_node(&tree, &items[5]);
    EXPECT_EQ(rb_tree_iterate(&tree, nullptr, RB_RIGHT), nullptr);
    EXPECT_EQ(rb_tree_find_node_leq(&tree, &eight), nullptr);
}

struct linked {
    int key;
    list_link<linked> link;
};
using linked_list = list<linked, &linked::link>;

// Walks the list by its forward and by its backward links and expects the same order. A wrong
// backward link or last pointer thus fails even where the forward walk looks right.
std::vector<int> keys_both_ways(const linked_list& items)
{
    std::vector<int> forward, backward;
    for (linked* item : items)
        forward.push_back(item->key);
    for (linked* item = items.last(); item; item = linked_list::prev(item))
        backward.insert(backward.begin(), item->key);
    EXPECT_EQ(forward, backward);
    return forward;
}

// Every `stride`th item linked by hand, as the boot's free pages are, and put in front as one chain, gives
// what pushing them on the front one by one gives, with or without items on the list already.
TEST(List, ChainInFrontEqualsPushesInFront)
{
    // Covers lists with nothing, one or two items on them already, and chains from a single item
    // up to nine. Only the first list gets the earlier items, which are the ones from index count
    // on.
    for (size_t already = 0; already <= 2; already++) {
        for (size_t count = 1; count <= 9; count++) {
            for (size_t stride = 1; stride <= 4; stride++) {
                std::vector<linked> pushed(count + already), chained(count + already);
                linked_list one_by_one, as_chains[4], by_push[4];
                for (size_t i = 0; i < pushed.size(); i++)
                    pushed[i].key = chained[i].key = int(i);
                for (size_t i = 0; i < already; i++) { // on the first list only
                    by_push[0].push_back(&pushed[count + i]);
                    as_chains[0].push_back(&chained[count + i]);
                }
                for (size_t i = 0; i < count; i++)
                    by_push[i % stride].push_front(&pushed[i]);
                // Pushing on the front turns the order round, so the chain runs from the highest
                // index down in steps of stride, with null at both ends.
                for (size_t i = 0; i < count; i++)
                    chained[i].link = {i >= stride ? &chained[i - stride] : nullptr,
                                       i + stride < count ? &chained[i + stride] : nullptr};
                // With fewer items than the stride some lists get nothing, and they must be
                // skipped because a chain has at least one item. The last index is the highest one
                // in the same step: count 9, stride 4 and first 1 give 1 + 7 / 4 * 4 = 5.
                for (size_t first = 0; first < std::min(stride, count); first++) {
                    const size_t last = first + (count - 1 - first) / stride * stride;
                    as_chains[first].push_front_chain(&chained[last], &chained[first]);
                }
                for (size_t c = 0; c < stride; c++)
                    EXPECT_EQ(keys_both_ways(as_chains[c]), keys_both_ways(by_push[c]))
                        << "count " << count << " stride " << stride << " already " << already;
            }
        }
    }
}

// Taking the first item off a list that has one leaves what pop_front() leaves, its far end too.
TEST(List, TakeFirstLeavesWhatPopFrontLeaves)
{
    for (size_t count = 1; count <= 4; count++) {
        std::vector<linked> taken(count), popped(count);
        linked_list by_take, by_pop;
        for (size_t i = 0; i < count; i++) {
            taken[i].key = popped[i].key = int(i);
            by_take.push_back(&taken[i]);
            by_pop.push_back(&popped[i]);
        }
        // Compares after each removal, so the step from one item to none is checked for every
        // length.
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(by_take.take_first()->key, by_pop.pop_front()->key);
            EXPECT_EQ(keys_both_ways(by_take), keys_both_ways(by_pop)) << "count " << count << " taken " << i;
        }
        EXPECT_TRUE(by_take.empty());
        EXPECT_EQ(by_take.last(), nullptr);
    }
}

TEST(Heapsort, SortsEveryLength)
{
    std::mt19937 random(2);
    for (size_t count = 0; count < 70; ++count) {
        std::vector<int> values(count);
        // Only 50 different values, so longer arrays contain equal elements. The small range also
        // keeps the subtraction in the comparison below from overflowing.
        std::ranges::generate(values, [&] { return random() % 50; });
        auto expected = values;
        std::ranges::sort(expected);

        auto typed = values;
        heapsort(std::span(typed), [](int a, int b) { return a < b; });
        ASSERT_EQ(typed, expected);

        // Room for one element, which the untyped sort needs because it knows only the element
        // size.
        int scratch;
        auto compare = [](const void* a, const void* b) {
            return *static_cast<const int*>(a) - *static_cast<const int*>(b);
        };
        ASSERT_EQ(kheapsort(values.data(), count, sizeof(int), compare, &scratch), 0);
        ASSERT_EQ(values, expected);
    }
}

// Builds the 40-byte header and puts the tables after it. The length 8 is given because the magic
// contains a zero byte that would end a C string. The final count, 7, is the seed the lookup test
// hashes with. The sizes are not compared with the tables, which lets a test claim false ones.
std::string cdb_image(uint32_t data_size, uint32_t entries, uint32_t index_size, const std::string& tables)
{
    const le32 counts[] = {data_size, entries, index_size, 7};
    return std::string("ZVCDB\n\0\1", 8) + std::string(16, ' ') +
           std::string(reinterpret_cast<const char*>(counts), sizeof(counts)) + tables;
}

TEST(ConstantDatabase, LooksUpByTheSumOfThreeSlots)
{
    // Entry e is the data between offsets e and e + 1, so entry 1 covers bytes 1 to 3 of "abbccc",
    // which is "bb".
    const std::string index{2, 0, 1, 1, 2, 0, 1}, offsets{0, 1, 3, 6};
    std::string image = cdb_image(6, 3, index.size(), index + offsets + "abbccc");
    cdbr* reader = cdbr_open_mem(image.data(), image.size(), 0, nullptr, nullptr);
    ASSERT_TRUE(reader);

    for (uint32_t key = 0; key < 100; ++key) {
        uint32_t hashes[3];
        mi_vector_hash(&key, sizeof(key), 7, hashes);
        // The three hashes each pick one of seven slots, and the sum modulo the number of entries
        // is the entry. Slots 0, 1 and 3 hold 2, 0 and 1, which gives 3 % 3 = 0 and the data "a".
        // Each key leads to some entry, since the image stores no keys to compare with.
        const size_t entry = (index[hashes[0] % 7] + index[hashes[1] % 7] + index[hashes[2] % 7]) % 3;

        const void* data;
        size_t size;
        ASSERT_EQ(cdbr_find(reader, &key, sizeof(key), &data, &size), 0);
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), std::string(entry + 1, 'a' + entry));
    }
    cdbr_close(reader);
}

TEST(ConstantDatabase, RefusesSizesThatWrap)
{
    // In 32 bits, 0x40000000 * 4 and 0xffffffff + 1 both come to 0, so a size check done in that
    // width could find these 64 bytes enough. The last image has zero sizes and no tables at all,
    // and must be refused too.
    const std::string room(64, '\0');
    for (std::string image : {cdb_image(0, 0, 0x40000000, room), cdb_image(0, 0xffffffff, 0, room),
                              cdb_image(0xfffffffc, 0, 0, room), cdb_image(0, 0, 0, "")})
        EXPECT_FALSE(cdbr_open_mem(image.data(), image.size(), 0, nullptr, nullptr));
}

TEST(CountEvent, CarriesIntoTheHighWord)
{
    // The starts put the carry in neither, the second or the first of the two counts. The last one
    // carries into a high word that is already 1, giving 0x200000000 and then 0x200000001.
    for (const uint64_t start :
         {uint64_t{0}, uint64_t{0xfffffffe}, uint64_t{0xffffffff}, uint64_t{0x1ffffffff}}) {
        uint64_t counter = start;
        count_event(counter);
        count_event(counter);
        EXPECT_EQ(counter, start + 2);
    }
}

} // namespace
