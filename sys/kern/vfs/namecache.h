// The name cache: what looking a name up in a directory gave, be it a vnode or nothing.
//
// File systems ask cache_lookup() before they scan a directory, tell cache_enter() afterwards, and purge
// whatever a change makes stale. Lock order: a directory's tree lock, a vnode's list lock, cache_lru_lock.
#pragma once

#include "kern/vfs/vnode.h"

struct cpu_info;
struct lookup_component;

void nchinit();
void cache_cpu_init(cpu_info* ci);
void cache_vnode_init(vnode* vp);
void cache_vnode_fini(vnode* vp);

// True when the cache knows: *vpp is then the referenced vnode, or null for a name that does not exist.
bool cache_lookup(vnode* dvp, const char* name, size_t length, uint32_t nameiop, uint32_t flags,
                  bool* is_whiteout, vnode** vpp);
bool cache_lookup_raw(vnode* dvp, const char* name, size_t length, uint32_t flags, bool* is_whiteout,
                      vnode** vpp);
// cache_lookup() and cache_enter() of a component's name, with the hash that the path walk made of it. When
// the cache's last search for the component was in dvp, in vain, and no entry has gone into dvp since, the
// lookup counts a miss without searching again.
bool cache_lookup_component(vnode* dvp, lookup_component* cnp, bool* is_whiteout, vnode** vpp);
void cache_enter_component(vnode* dvp, vnode* vp, const lookup_component* cnp);

// The walk without vnode locks, cache_lookup_linked(), is inline in namecache_linked.h.
bool cache_cross_mount(vnode** vpp, rwlock** held);
bool cache_lookup_mount(vnode* covered, vnode** root);
void cache_enter_mount(vnode* covered, vnode* root);

// Finds a vnode's directory and puts its name in front of *cursor. Returns 0, an error or CACHE_MISS.
inline constexpr int CACHE_MISS = -1;
[[nodiscard]] int cache_revlookup(vnode* vp, vnode** dvpp, char** cursor, char* buffer, bool check_access,
                                  accmode_t accmode);

void cache_enter(vnode* dvp, vnode* vp, const char* name, size_t length, uint32_t flags);
void cache_enter_id(vnode* vp, mode_t mode, uid_t uid, gid_t gid, bool valid);
bool cache_have_id(vnode* vp);

inline constexpr int PURGE_PARENTS = 0x1;  // the entries that name the vnode
inline constexpr int PURGE_CHILDREN = 0x2; // the entries in it
void cache_purge1(vnode* vp, const char* name, size_t length, int flags);
inline void cache_purge(vnode* vp) { cache_purge1(vp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN); }
void cache_purgevfs(struct mount* mp);

void namecache_count_pass2();
void namecache_count_2passes();
