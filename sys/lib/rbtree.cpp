/*
 * Links nodes into red-black trees, cuts them out and rebalances, first for bare nodes and then,
 * through comparison callbacks, for whole objects. Insertion hangs a red leaf in an empty child
 * slot and repairs colours upwards; removal cuts out a node with at most one child and makes up
 * for a lost black node, also upwards. Both rely on a black root and on equally many black nodes
 * along every path down. Rotations keep the order of the nodes, so the cached outermost ones are
 * settled before balancing starts.
 */
#include "lib/rbtree.h"

static rb_direction opposite(rb_direction side) { return side == RB_LEFT ? RB_RIGHT : RB_LEFT; }

static rb_direction side_of(const rb_node* node)
{
    return node->parent_and_flags & rb_node::IS_RIGHT_CHILD ? RB_RIGHT : RB_LEFT;
}

// Null counts as black, so callers may ask about a missing child or the root's parent.
static bool is_red(const rb_node* node) { return node && (node->parent_and_flags & rb_node::RED); }

static void set_red(rb_node* node, bool red)
{
    node->parent_and_flags = (node->parent_and_flags & ~rb_node::RED) | (red ? rb_node::RED : 0);
}

// Lifts the child on `side` into the place of `node`. The two exchange colours.
static void rotate(rb_root* tree, rb_node* node, rb_direction side)
{
    rb_node* lifted = node->child[side];
    // Read now, because recolouring `lifted` below overwrites it.
    const bool lifted_was_red = is_red(lifted);

    // This needs the node's old parent and side, which the third attach overwrites. The second
    // must likewise fetch the inner child before the third replaces it.
    rb_attach(tree, node->parent(), side_of(node), lifted);
    rb_attach(tree, node, side, lifted->child[opposite(side)]);
    rb_attach(tree, lifted, opposite(side), node);
    set_red(lifted, is_red(node));
    set_red(node, lifted_was_red);
}

// The slot on `side` of `parent` must be empty. A red leaf leaves the black counts alone, so only
// a red parent needs repair. Inserting 1, 2, 3: 3 lands under the red 2 without an uncle, so 2 is
// lifted over 1, turns black and is returned, while 1 turns red.
rb_node* rb_link(rb_root* tree, rb_node* parent, rb_direction side, rb_node* node)
{
    *node = {.parent_and_flags = rb_node::RED};
    rb_attach(tree, parent, side, node);
    if (!parent)
        tree->outermost[RB_LEFT] = tree->outermost[RB_RIGHT] = node;
    else if (tree->outermost[side] == parent)
        tree->outermost[side] = node;

    // A red parent is not the root, so it has a parent of its own.
    while (is_red(parent = node->parent())) {
        rb_node* grandparent = parent->parent();
        const rb_direction parent_side = side_of(parent);
        rb_node* uncle = grandparent->child[opposite(parent_side)];
        if (!is_red(uncle)) {
            // An inner grandchild is first lifted over its parent, which makes it an outer pair
            // that the next rotation can resolve.
            if (side_of(node) != parent_side)
                rotate(tree, parent, side_of(node));
            rotate(tree, grandparent, parent_side);
            set_red(tree->root, false);
            return grandparent->parent(); // in the grandparent's place, above every node that moved
        }
        // The grandparent hands its black to both children, which keeps the counts. Being red now,
        // it may clash with its own parent, so the loop goes on from there.
        set_red(parent, false);
        set_red(uncle, false);
        set_red(grandparent, true);
        node = grandparent;
    }
    set_red(tree->root, false);
    return nullptr;
}

// The subtree on `side` of `parent` is one black node short. Returns the highest node that a rotation moved,
// or null. The rotations all happen below one place, the parent's where they begin.
static rb_node* restore_black_height(rb_root* tree, rb_node* parent, rb_direction side)
{
    // When the parents run out, every path is one black node shorter alike, which is balanced
    // again.
    for (; parent; side = side_of(parent), parent = parent->parent()) {
        // Noted before any rotation changes the parent's own link; in_place() later reads which
        // node stands there.
        rb_node* const above = parent->parent();
        const rb_direction place = side_of(parent);
        const auto in_place = [&] { return above ? above->child[place] : tree->root; };

        const rb_direction far = opposite(side);
        // Lifting a red sibling turns the parent red and gives it a black sibling, so this round
        // is then the last.
        bool rotated = is_red(parent->child[far]);
        if (rotated)
            rotate(tree, parent, far);

        // Not null: the far side holds at least one black node more than the short one.
        rb_node* sibling = parent->child[far];
        if (is_red(sibling->child[side]) || is_red(sibling->child[far])) {
            // With only the near nephew red, it is lifted over the sibling, so that a red node
            // lies on the far side for the final rotation.
            if (!is_red(sibling->child[far]))
                rotate(tree, sibling, side);
            set_red(parent->child[far]->child[far], false);
            rotate(tree, parent, far);
            return in_place();
        }
        // Now both sides are equally short. A red parent makes up for it by turning black; a black
        // one passes the shortage upwards.
        set_red(sibling, true);
        if (is_red(parent)) {
            set_red(parent, false);
            return rotated ? in_place() : nullptr;
        }
    }
    return nullptr;
}

static bool lies_below(const rb_node* node, const rb_node* ancestor)
{
    for (; node; node = node->parent())
        if (node == ancestor)
            return true;
    return false;
}

// The node must be in this tree. Its own links are left stale, so neighbours are looked up before
// the cut.
rb_node* rb_unlink(rb_root* tree, rb_node* node)
{
    if (tree->outermost[RB_LEFT] == node)
        tree->outermost[RB_LEFT] = rb_neighbour(node, RB_RIGHT);
    if (tree->outermost[RB_RIGHT] == node)
        tree->outermost[RB_RIGHT] = rb_neighbour(node, RB_LEFT);

    // A node with two children cannot be cut out: its neighbour is, and then takes the node's place.
    const bool inner = node->child[RB_LEFT] && node->child[RB_RIGHT];
    // With two children, the neighbour on either side lies below the node and lacks the child
    // facing it, so it has at most one.
    rb_node* cut = inner ? rb_neighbour(node, opposite(side_of(node))) : node;
    rb_node* orphan = cut->child[cut->child[RB_LEFT] ? RB_LEFT : RB_RIGHT];
    rb_node* parent = cut->parent();
    const rb_direction side = side_of(cut);
    const bool lost_black = !is_red(cut);

    // Done before the node's children are handed over: if `cut` is one of them, that slot now
    // holds the orphan, and `cut` does not become its own child.
    rb_attach(tree, parent, side, orphan);
    if (inner) {
        rb_attach(tree, node->parent(), side_of(node), cut);
        rb_attach(tree, cut, RB_LEFT, node->child[RB_LEFT]);
        rb_attach(tree, cut, RB_RIGHT, node->child[RB_RIGHT]);
        set_red(cut, is_red(node));
        if (parent == node)
            parent = cut;
    }

    rb_node* moved = nullptr;
    // An only child is a red leaf under a black node, so blackening it restores the count.
    if (orphan)
        set_red(orphan, false);
    else if (lost_black)
        moved = restore_black_height(tree, parent, side);
    // The neighbour that took the node's place has new children as well.
    return inner && !(moved && lies_below(cut, moved)) ? cut : moved;
}

rb_node* rb_neighbour(const rb_node* node, rb_direction direction)
{
    if (rb_node* below = node->child[direction]) {
        while (below->child[opposite(direction)])
            below = below->child[opposite(direction)];
        return below;
    }
    // Climbs while coming from the `direction` side; the first ancestor reached from its other
    // side is the neighbour, and null means the end.
    while (node->parent() && side_of(node) == direction)
        node = node->parent();
    return node->parent();
}

// The untyped interface.

static void* object_of(const rb_tree_t* tree, rb_node* node)
{
    return node ? reinterpret_cast<char*>(node) - tree->ops->node_offset : nullptr;
}

static rb_node* node_of(const rb_tree_t* tree, void* object)
{
    return reinterpret_cast<rb_node*>(static_cast<char*>(object) + tree->ops->node_offset);
}

void rb_tree_init(rb_tree_t* tree, const rb_tree_ops_t* ops) { *tree = {.tree = {}, .ops = ops}; }

// An equal object stops the descent with nothing linked, so callers must compare the result with
// what they passed.
void* rb_tree_insert_node(rb_tree_t* tree, void* object)
{
    rb_node* parent = nullptr;
    rb_direction side = RB_LEFT;
    for (rb_node* node = tree->tree.root; node; node = node->child[side]) {
        const int order = tree->ops->compare_nodes(tree->ops->context, object_of(tree, node), object);
        if (order == 0)
            return object_of(tree, node);
        parent = node;
        side = order < 0 ? RB_RIGHT : RB_LEFT;
    }
    rb_link(&tree->tree, parent, side, node_of(tree, object));
    return object;
}

void rb_tree_remove_node(rb_tree_t* tree, void* object) { rb_unlink(&tree->tree, node_of(tree, object)); }

// `fallback` chooses what a missing key gives: nothing (0), the nearest above (+1) or below (-1).
static void* search(rb_tree_t* tree, const void* key, int fallback)
{
    rb_node* nearest = nullptr;
    for (rb_node* node = tree->tree.root; node;) {
        const int order = tree->ops->compare_key(tree->ops->context, object_of(tree, node), key);
        if (order == 0)
            return object_of(tree, node);
        // Later candidates lie closer to the key. With 20 above 10 and 30, key 25 and +1, 20 is
        // passed over and 30 kept; with -1, 20 is kept.
        if (fallback != 0 && (order > 0) == (fallback > 0))
            nearest = node;
        node = node->child[order < 0 ? RB_RIGHT : RB_LEFT];
    }
    return object_of(tree, nearest);
}

void* rb_tree_find_node(rb_tree_t* tree, const void* key) { return search(tree, key, 0); }
void* rb_tree_find_node_geq(rb_tree_t* tree, const void* key) { return search(tree, key, +1); }
void* rb_tree_find_node_leq(rb_tree_t* tree, const void* key) { return search(tree, key, -1); }

void* rb_tree_iterate(rb_tree_t* tree, void* object, rb_direction direction)
{
    if (!object)
        return object_of(tree, tree->tree.outermost[opposite(direction)]);
    return object_of(tree, rb_neighbour(node_of(tree, object), direction));
}
