// Concurrent trie hash maps, from byte strings to pointers.
//
// Lookups take no lock and write nothing. Writers spin on the nodes they change, so one writer must never
// interrupt another. What a delete unlinks is only staged: the owner takes it with thmap_stage_gc(), waits
// until no reader can still be there, and frees it with thmap_gc().
//
// Links are offsets from a base address, so a map may lie in memory that is mapped in several places.
#pragma once

#include "lib/base.h"

struct thmap;

struct thmap_ops {
    uintptr_t (*alloc)(size_t size); // an offset, or 0
    void (*free)(uintptr_t offset, size_t size);
};

inline constexpr unsigned THMAP_NOCOPY = 0x1;  // the caller keeps the keys alive; needs base 0
inline constexpr unsigned THMAP_SETROOT = 0x2; // the caller supplies the root

// Null for a misaligned base. With null operations memory comes from kmem, without sleeping.
thmap* thmap_create(uintptr_t base, const thmap_ops* ops, unsigned flags);

// The owner has deleted the entries.
void thmap_destroy(thmap* map);

void* thmap_get(thmap* map, const void* key, size_t size);
void* thmap_del(thmap* map, const void* key, size_t size);

// Returns what the key now stands for: `value`, or the one it had. Null when memory ran out.
void* thmap_put(thmap* map, const void* key, size_t size, void* value);

void* thmap_stage_gc(thmap* map);
void thmap_gc(thmap* map, void* staged);

int thmap_setroot(thmap* map, uintptr_t offset); // -1 if there is one already
uintptr_t thmap_getroot(const thmap* map);
