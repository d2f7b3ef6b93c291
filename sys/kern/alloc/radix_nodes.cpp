// The radix trees' nodes: a cache whose blocks are zeroed once, when they are made, since a tree hands back
// only the nodes it has emptied.
#include "kern/alloc/pool.h"
#include "lib/radix_tree.h"
#include "lib/string.h"

namespace {

struct alignas(RADIX_TREE_NODE_SIZE) node_block {
    uint8_t bytes[RADIX_TREE_NODE_SIZE];
};

} // namespace

static object_cache<node_block> node_cache{};

static int zero_node(void*, void* node, int)
{
    memset(node, 0, sizeof(node_block));
    return 0;
}

static void* get_node(bool may_sleep) { return node_cache.get(may_sleep ? PR_WAITOK : PR_NOWAIT); }
static void put_node(void* node) { node_cache.put(static_cast<node_block*>(node)); }

static constexpr radix_tree_node_source node_source = {.get = get_node, .put = put_node};

void radix_tree_nodes_init()
{
    node_cache.init("radixnode", IPL_NONE, PR_LARGECACHE, zero_node);
    radix_tree_init(&node_source);
}
