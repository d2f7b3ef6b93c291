// String lists: NUL-terminated strings laid end to end in one buffer; `size` counts their NULs.
#pragma once

#include "lib/base.h"

// The string at `*offset`, which is moved past it; null at the end.
const char* strlist_next(const char* list, size_t size, size_t* offset);

unsigned strlist_count(const char* list, size_t size);
const char* strlist_string(const char* list, size_t size, unsigned index);
int strlist_index(const char* list, size_t size, const char* text); // -1 if absent

// 0 for no match; otherwise the earlier the entry, the higher the score. In the second, entries are patterns.
int strlist_match(const char* list, size_t size, const char* text);
int strlist_pmatch(const char* list, size_t size, const char* text);

// The list is null or a kmem block of `*size` bytes, and is replaced.
bool strlist_append(char** list, size_t* size, const char* text);
