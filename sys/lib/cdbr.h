// Reader of constant databases: images, built in user space, that map keys to byte strings through a
// minimal perfect hash. The image is not trusted and not copied; it stays the caller's.
#pragma once

#include "lib/base.h"
#include "lib/endian.h"

// The image: this header, the hash index, padding, the offset table and the data. The index and offsets are
// little-endian numbers each just wide enough for the largest value of its table.
inline constexpr char CDB_MAGIC[8] = {'Z', 'V', 'C', 'D', 'B', '\n', 0, 1};

struct cdb_header {
    char magic[8];
    char description[16];
    le32 data_size;
    le32 entries;
    le32 index_size;
    le32 seed;
};
static_assert(sizeof(cdb_header) == 40);

struct cdbr;

using cdbr_unmap = void (*)(void* cookie, void* image, size_t size);

// Null for a malformed image. `unmap`, if given, is called by cdbr_close().
cdbr* cdbr_open_mem(void* image, size_t size, int flags, cdbr_unmap unmap, void* cookie);
void cdbr_close(cdbr* reader);
uint32_t cdbr_entries(const cdbr* reader);

// 0, or -1 when there is no such entry or its offsets are inconsistent.
int cdbr_get(const cdbr* reader, uint32_t index, const void** data, size_t* size);

// Finds a candidate: an absent key also leads to some entry, so the caller compares.
int cdbr_find(const cdbr* reader, const void* key, size_t key_size, const void** data, size_t* size);
