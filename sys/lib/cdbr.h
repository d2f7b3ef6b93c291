// Reader of constant databases: images, built in user space, that map keys to byte strings through a
// minimal perfect hash. The image is not trusted and not copied; it stays the caller's.
#pragma once

#include "lib/base.h"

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
