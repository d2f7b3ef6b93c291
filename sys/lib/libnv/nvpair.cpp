#include "lib/heap.h"
#include "lib/libnv/internal.h"
#include "lib/string.h"

void* nv_calloc(size_t count, size_t size)
{
    size_t total;
    return __builtin_mul_overflow(count, size, &total) ? nullptr : kern_malloc(total, M_ZERO);
}

char* nv_strdup(const char* text)
{
    auto copy = text ? static_cast<char*>(nv_calloc(1, strlen(text) + 1)) : nullptr;
    return copy ? strcpy(copy, text) : nullptr;
}

void nv_free(void* block)
{
    if (block)
        kern_free(block);
}

const char* nvpair_name(const nvpair* pair) { return pair->name; }
nv_type nvpair_type(const nvpair* pair) { return pair->type; }

const char* nvpair_type_string(int type)
{
    static constexpr const char* names[] = {
        "NULL",   "BOOL",       "NUMBER",       "STRING",       "NVLIST",       "DESCRIPTOR",
        "BINARY", "BOOL ARRAY", "NUMBER ARRAY", "STRING ARRAY", "NVLIST ARRAY", "DESCRIPTOR ARRAY",
    };
    return type >= NV_TYPE_NULL && type <= NV_TYPE_DESCRIPTOR_ARRAY ? names[type - NV_TYPE_NULL]
                                                                    : "<UNKNOWN>";
}

nvpair* nvpair_allocv(const char* name, nv_type type, size_t count)
{
    const size_t name_size = strlen(name) + 1;
    auto pair =
        name_size <= NV_NAME_MAX ? static_cast<nvpair*>(nv_calloc(1, sizeof(nvpair) + name_size)) : nullptr;
    if (!pair)
        return nullptr;

    strcpy(pair->name, name);
    pair->type = type;
    if (count != 0 && !(pair->block = nv_calloc(count, pair->item_size()))) {
        nv_free(pair);
        return nullptr;
    }
    pair->count = count;
    return pair;
}

template <typename Item>
static bool copy_each(std::span<Item*> copies, const void* items, Item* (*copy)(const Item*))
{
    auto original = static_cast<const Item* const*>(items);
    for (Item*& slot : copies) {
        if (!(slot = copy(*original++)))
            return false;
    }
    return true;
}

static bool copy_items(nvpair* pair, const void* items)
{
    if (pair->holds_strings())
        return copy_each(pair->items<char*>(), items, nv_strdup);
    if (pair->holds_lists()) {
        if (!copy_each(pair->items<nvlist*>(), items, nvlist_clone))
            return false;
        nvpair_adopt_lists(pair, 0);
    } else if (pair->count != 0) {
        memcpy(pair->block, items, pair->count * pair->item_size());
    }
    return true;
}

nvpair* nvpair_create(const char* name, nv_type type, const void* items, size_t count)
{
    if (type != NV_TYPE_NULL && (!items || count == 0))
        return nullptr;

    nvpair* pair = nvpair_allocv(name, type, count);
    if (pair && !copy_items(pair, items))
        nvpair_free(std::exchange(pair, nullptr));
    return pair;
}

nvpair* nvpair_clone(const nvpair* pair)
{
    return nvpair_create(pair->name, pair->type, pair->block, pair->count);
}

void nvpair_adopt_lists(nvpair* pair, size_t first)
{
    const auto lists = pair->items<nvlist*>();
    for (size_t i = first; i < lists.size(); ++i) {
        lists[i]->parent = pair;
        if (i != 0)
            lists[i - 1]->array_next = lists[i];
    }
}

void nvpair_free(nvpair* pair)
{
    if (pair->holds_strings()) {
        for (char* text : pair->items<char*>())
            nv_free(text);
    } else if (pair->holds_lists()) {
        for (nvlist* nested : pair->items<nvlist*>())
            nvlist_destroy(nested);
    }
    nv_free(pair->block);
    nv_free(pair);
}
