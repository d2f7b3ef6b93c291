// An in-memory index for file systems with linear directories: where each name lies, and where there is room.
//
// The caller holds the directory locked, and brackets its use of the index with dirhash_get() and
// dirhash_put(). In between uses the entries may be purged to keep all indexes within a budget.
#pragma once

#include "abi/dirent.h"
#include "lib/list.h"

inline constexpr uint32_t DH_PURGED = 0x1;
inline constexpr uint32_t DH_COMPLETE = 0x2; // set by the caller once it has entered every name

struct dirhash_entry {
    uint32_t hash; // of the name; 0 for a free slot
    uint64_t offset;
    uint16_t name_length;
    uint32_t size;
    hlist_link<dirhash_entry> link;
};

using dirhash_chain = hlist<dirhash_entry, &dirhash_entry::link>;

struct dirhash {
    uint32_t flags;
    uint32_t size; // bytes charged to the budget
    uint32_t refcnt;
    uint32_t name_count;
    dirhash_chain names[32];
    dirhash_chain free_slots;
    list_link<dirhash> link;
};

void dirhash_get(dirhash** hashp); // makes the index on first use
void dirhash_put(dirhash* hash);
void dirhash_purge_entries(dirhash* hash);
void dirhash_purge(dirhash** hashp);

// A complete index takes only names that are new in the directory.
void dirhash_enter(dirhash* hash, const dirent* name, uint64_t offset, uint32_t size, bool is_new);
void dirhash_enter_freed(dirhash* hash, uint64_t offset, uint32_t size);
void dirhash_remove(dirhash* hash, const dirent* name, uint64_t offset, uint32_t size);

// These step *cursor, null at first, to the next candidate. The caller compares the name on the disk.
bool dirhash_lookup(dirhash* hash, const char* name, size_t length, dirhash_entry** cursor);
bool dirhash_lookup_freed(dirhash* hash, uint32_t min_size, dirhash_entry** cursor);

bool dirhash_dir_isempty(const dirhash* hash);
