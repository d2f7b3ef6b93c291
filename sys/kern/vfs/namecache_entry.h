// The name cache's records, which every vnode embeds. Private to namecache.cpp; the interface is namecache.h.
#pragma once

#include "kern/sync/rwlock.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/rbtree.h"

struct vnode;

struct namecache_entry {
    rb_node node; // in the directory's tree
    uint32_t hash;
    list_link<namecache_entry> vnode_link; // on the named vnode's list
    list_link<namecache_entry> lru_link;
    vnode* dvp;
    vnode* vp; // null: the name does not exist
    uint16_t length;
    bool active; // which LRU list it is on
    bool whiteout;

    char* name() { return reinterpret_cast<char*>(this + 1); } // not terminated
    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

struct vnode_namecache {
    rwlock tree_lock;
    rb_tree<namecache_entry, &namecache_entry::node, struct namecache_order>
        children; // the entries whose directory this is
    // Counts the entries put into children, under tree_lock: while it stays the same, a search that found
    // nothing would find nothing again.
    uint32_t entered;
    rwlock list_lock;
    list<namecache_entry, &namecache_entry::vnode_link> parents; // the entries that name this vnode

    // Who may search this directory; VNOVAL when unknown. Changes with both locks held.
    mode_t mode;
    uid_t uid;
    gid_t gid;
};
