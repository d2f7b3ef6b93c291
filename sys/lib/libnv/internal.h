// The records behind name/value lists.
#pragma once

#include <span>

#include "lib/libnv/nv.h"
#include "lib/list.h"

// A value is a row of `count` items in a block that the pair owns: one item for the scalar types and
// bytes for binary ones. The items of strings and lists are pointers, to what the pair owns as well.
struct nvpair {
    list_link<nvpair> link;
    nvlist* owner;
    nv_type type;
    void* block;
    size_t count;
    char name[];

    template <typename Item>
    std::span<Item> items() const
    {
        return {static_cast<Item*>(block), count};
    }

    bool holds_strings() const { return type == NV_TYPE_STRING || type == NV_TYPE_STRING_ARRAY; }
    bool holds_numbers() const { return type == NV_TYPE_NUMBER || type == NV_TYPE_NUMBER_ARRAY; }
    bool holds_lists() const { return type == NV_TYPE_NVLIST || type == NV_TYPE_NVLIST_ARRAY; }
    bool is_array() const { return type >= NV_TYPE_BOOL_ARRAY; }

    size_t item_size() const
    {
        return holds_numbers() ? sizeof(uint64_t) : holds_strings() || holds_lists() ? sizeof(void*) : 1;
    }
};

struct nvlist {
    int error;
    int flags;
    nvpair* parent;     // the pair that this list is a value of
    nvlist* array_next; // the element after it in that pair
    list<nvpair, &nvpair::link> pairs;
};

// A pair of `count` zeroed items. Null if memory is short or the name too long.
nvpair* nvpair_allocv(const char* name, nv_type type, size_t count);

// A pair with copies of the items and of what they point to. Null also for an item that cannot be copied.
nvpair* nvpair_create(const char* name, nv_type type, const void* items, size_t count);

// Ties the pair's lists, from `first` on, to it and to the element before them.
void nvpair_adopt_lists(nvpair* pair, size_t first);

void* nv_calloc(size_t count, size_t size);
char* nv_strdup(const char* text);
void nv_free(void* block);
