/*
 * Builds, searches, edits and reads name/value lists, whose pairs own their values. Adders copy a
 * value into a new pair and movers wrap the caller's; both hand the pair to nvlist_move_nvpair(),
 * which checks its name and links or frees it. A failure stays in the list's `error` and stops
 * later additions. Readers and takers find a pair by name and type through nvlist_require(), which
 * panics if there is none: readers return what the pair still owns, takers unlink it and give its
 * value away. The dnvlist forms ask nvlist_exists() first and return a fallback instead.
 */
#include "lib/heap.h"
#include "lib/libnv/internal.h"
#include "lib/string.h"
#include "lib/text_format.h"

nvlist* nvlist_create(int flags)
{
    // No constructor runs, so a zeroed nvlist must itself be a valid one: no error, no parent and
    // an empty row of pairs. Keep that true when adding a field.
    auto created = static_cast<nvlist*>(nv_calloc(1, sizeof(nvlist)));
    if (created)
        created->flags = flags;
    return created;
}

void nvlist_destroy(nvlist* list)
{
    if (!list)
        return;
    // Each pair is unlinked before it is freed, so the list never leads to a freed pair.
    while (nvpair* pair = list->pairs.pop_front())
        nvpair_free(pair);
    nv_free(list);
}

nvlist* nvlist_clone(const nvlist* list)
{
    if (nvlist_error(list))
        return nullptr;

    // If this returns null the loop still runs, but adding to a null list does nothing and
    // nvlist_error() then reports ENOMEM, so one test after the loop covers every failure. Only
    // the public flags reach the copy.
    nvlist* copy = nvlist_create(nvlist_flags(list));
    for (const nvpair* pair : list->pairs)
        nvlist_add_nvpair(copy, pair);
    // A partial copy is never returned: one pair that fails to copy discards the whole list.
    if (nvlist_error(copy))
        nvlist_destroy(std::exchange(copy, nullptr));
    return copy;
}

int nvlist_error(const nvlist* list) { return list ? list->error : ENOMEM; }

void nvlist_set_error(nvlist* list, int error)
{
    // Keeps the first error. A null list already counts as failed with ENOMEM, so it is never
    // written through.
    if (!nvlist_error(list))
        list->error = error;
}

bool nvlist_empty(const nvlist* list) { return list->pairs.empty(); }
int nvlist_flags(const nvlist* list) { return list->flags & NV_FLAG_PUBLIC; }
const nvlist* nvlist_get_array_next(const nvlist* list) { return list->array_next; }
bool nvlist_in_array(const nvlist* list) { return list->parent && list->parent->is_array(); }

const nvlist* nvlist_get_parent(const nvlist* list, void** cookie)
{
    // Written even at the top, where the cookie becomes null together with the result.
    if (cookie)
        *cookie = list->parent;
    return list->parent ? list->parent->owner : nullptr;
}

const nvpair* nvlist_get_nvpair_parent(const nvlist* list) { return list->parent; }
const nvpair* nvlist_get_array_next_nvpair(const nvlist* list)
{
    return list->array_next ? list->array_next->parent : nullptr;
}

const nvlist* nvlist_get_pararr(const nvlist* list, void** cookie)
{
    if (list->array_next) {
        // A null cookie tells the caller that this is a fresh list to walk from its first pair. On
        // the way up the cookie is the pair just finished, and nvlist_next() goes on from the one
        // after it.
        if (cookie)
            *cookie = nullptr;
        return list->array_next;
    }
    return nvlist_get_parent(list, cookie);
}

void nvlist_set_flags(nvlist* list, int flags) { list->flags = flags; }

nvpair* nvlist_first_nvpair(const nvlist* list) { return list->pairs.first(); }
nvpair* nvlist_next_nvpair(const nvlist* list, const nvpair* pair) { return list->pairs.next(pair); }
nvpair* nvlist_prev_nvpair(const nvlist* list, const nvpair* pair) { return list->pairs.prev(pair); }
nvpair* nvpair_next(const nvpair* pair)
{
    return pair->owner ? nvlist_next_nvpair(pair->owner, pair) : nullptr;
}
nvpair* nvpair_prev(const nvpair* pair)
{
    return pair->owner ? nvlist_prev_nvpair(pair->owner, pair) : nullptr;
}
const nvlist* nvpair_nvlist(const nvpair* pair) { return pair->owner; }

const char* nvlist_next(const nvlist* list, nv_type* type, void** cookie)
{
    // The cookie is the last pair returned, so that pair must stay in the list until the next
    // call. At the end the cookie is left as it was, and calling again returns null again. Without
    // a cookie the result is the first pair.
    nvpair* pair = cookie && *cookie ? list->pairs.next(static_cast<nvpair*>(*cookie)) : list->pairs.first();
    if (!pair)
        return nullptr;
    if (type)
        *type = pair->type;
    if (cookie)
        *cookie = pair;
    return pair->name;
}

// Returns the first match in list order, which matters when NV_FLAG_NO_UNIQUE lets a name occur
// more than once. The list must not be null, as its flags are read at once.
static nvpair* nvlist_find(const nvlist* list, nv_type type, const char* name)
{
    const auto compare = list->flags & NV_FLAG_IGNORE_CASE ? strcasecmp : strcmp;
    return list->pairs.find([&](const nvpair* pair) {
        return (type == NV_TYPE_NONE || type == pair->type) && compare(pair->name, name) == 0;
    });
}

// The lookup for callers that cannot go on without the pair. A pair of the right name but another
// type counts as absent, so asking for a number where a string is stored panics too.
static nvpair* nvlist_require(const nvlist* list, nv_type type, const char* name)
{
    nvpair* pair = nvlist_find(list, type, name);
    if (!pair)
        panic("Element '%s' of type %s doesn't exist.", name, nvpair_type_string(type));
    return pair;
}

bool nvlist_exists(const nvlist* list, const char* name, nv_type type)
{
    return nvlist_find(list, type, name);
}
nvpair* nvlist_get_nvpair(const nvlist* list, const char* name)
{
    return nvlist_find(list, NV_TYPE_NONE, name);
}

// The step that puts a pair in a list. It takes ownership in every case: on failure the pair is
// freed, so the caller must not touch it after a false result. A null pair stands for a failed
// allocation, which lets callers pass on the result of a constructor untested.
bool nvlist_move_nvpair(nvlist* list, nvpair* pair)
{
    if (!pair) {
        nvlist_set_error(list, ENOMEM);
        return false;
    }
    // The error test comes first because it also keeps a null list from being read. The name is
    // looked up under any type: with a number "size" in the list, adding a string "size" gives
    // EEXIST, as does "SIZE" if the list ignores case.
    if (!nvlist_error(list) && !(list->flags & NV_FLAG_NO_UNIQUE) && nvlist_exists(list, pair->name))
        nvlist_set_error(list, EEXIST);
    if (nvlist_error(list)) {
        nvpair_free(pair);
        return false;
    }
    pair->owner = list;
    list->pairs.push_back(pair);
    return true;
}

// The pair stays allocated and now belongs to the caller. With no owner, nvpair_next() and
// nvpair_prev() return null for it.
void nvlist_remove_nvpair(nvlist* list, nvpair* pair)
{
    list->pairs.remove(pair);
    pair->owner = nullptr;
}

void nvlist_free_nvpair(nvlist* list, nvpair* pair)
{
    nvlist_remove_nvpair(list, pair);
    nvpair_free(pair);
}

// Frees only the first match, so a list with repeated names keeps the others.
void nvlist_free(nvlist* list, const char* name, nv_type type)
{
    nvlist_free_nvpair(list, nvlist_require(list, type, name));
}

// Adding.

static void add(nvlist* list, const char* name, nv_type type, const void* items, size_t count)
{
    // Tested before the copy is made, so a failed list costs no allocation. A null from
    // nvpair_create() becomes ENOMEM in nvlist_move_nvpair().
    if (!nvlist_error(list))
        nvlist_move_nvpair(list, nvpair_create(name, type, items, count));
}

void nvlist_add_nvpair(nvlist* list, const nvpair* pair)
{
    if (!nvlist_error(list))
        nvlist_move_nvpair(list, nvpair_clone(pair));
}

void nvlist_add_null(nvlist* list, const char* name) { add(list, name, NV_TYPE_NULL, nullptr, 0); }

void nvlist_add_bool(nvlist* list, const char* name, bool value) { add(list, name, NV_TYPE_BOOL, &value, 1); }

void nvlist_add_number(nvlist* list, const char* name, uint64_t value)
{
    add(list, name, NV_TYPE_NUMBER, &value, 1);
}

void nvlist_add_string(nvlist* list, const char* name, const char* value)
{
    // The item of a string pair is a pointer, so the row passed here is the parameter itself, one
    // pointer long. nvlist_add_nvlist() does the same.
    add(list, name, NV_TYPE_STRING, &value, 1);
}

void nvlist_add_nvlist(nvlist* list, const char* name, const nvlist* value)
{
    add(list, name, NV_TYPE_NVLIST, &value, 1);
}

void nvlist_add_binary(nvlist* list, const char* name, const void* value, size_t size)
{
    // Items of a binary value are bytes, so its size serves as the count.
    add(list, name, NV_TYPE_BINARY, value, size);
}

void nvlist_add_bool_array(nvlist* list, const char* name, const bool* values, size_t count)
{
    add(list, name, NV_TYPE_BOOL_ARRAY, values, count);
}

void nvlist_add_number_array(nvlist* list, const char* name, const uint64_t* values, size_t count)
{
    add(list, name, NV_TYPE_NUMBER_ARRAY, values, count);
}

void nvlist_add_string_array(nvlist* list, const char* name, const char* const* values, size_t count)
{
    add(list, name, NV_TYPE_STRING_ARRAY, values, count);
}

void nvlist_add_nvlist_array(nvlist* list, const char* name, const nvlist* const* values, size_t count)
{
    add(list, name, NV_TYPE_NVLIST_ARRAY, values, count);
}

void nvlist_add_stringv(nvlist* list, const char* name, const char* format, va_list arguments)
{
    va_list measuring;
    // Formatting uses up a va_list, and the text is formatted twice: once to measure it and once
    // to write it. The measuring pass therefore works on a copy.
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    // The length leaves out the NUL: "%d" with 42 measures 2 and needs 3 bytes. A format error
    // leaves `text` null, and adding a null string then records the failure in the list.
    char* text = length < 0 ? nullptr : static_cast<char*>(nv_calloc(1, size_t(length) + 1));
    if (text)
        vsnprintf(text, size_t(length) + 1, format, arguments);
    nvlist_add_string(list, name, text);
    nv_free(text);
}

void nvlist_add_stringf(nvlist* list, const char* name, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    nvlist_add_stringv(list, name, format, arguments);
    va_end(arguments);
}

// Moving.

// A pair around the caller's block. Null, with the block untouched, if none can be made.
static nvpair* pair_around(const char* name, nv_type type, void* block, size_t count)
{
    // Asks for no items, since the caller's block becomes the row.
    nvpair* pair = nvpair_allocv(name, type, 0);
    if (pair) {
        pair->block = block;
        pair->count = count;
    }
    return pair;
}

static void move_block(nvlist* list, const char* name, nv_type type, void* block, size_t count)
{
    if (!block || count == 0)
        return nvlist_set_error(list, ENOMEM);

    nvpair* pair = pair_around(name, type, block, count);
    // The caller has given the block up, so it is freed here when no pair exists to own it. Once
    // there is a pair, nvlist_move_nvpair() frees both together if the list refuses it.
    if (!pair)
        nv_free(block);
    nvlist_move_nvpair(list, pair);
}

void nvlist_move_binary(nvlist* list, const char* name, void* value, size_t size)
{
    move_block(list, name, NV_TYPE_BINARY, value, size);
}

void nvlist_move_bool_array(nvlist* list, const char* name, bool* values, size_t count)
{
    move_block(list, name, NV_TYPE_BOOL_ARRAY, values, count);
}

void nvlist_move_number_array(nvlist* list, const char* name, uint64_t* values, size_t count)
{
    move_block(list, name, NV_TYPE_NUMBER_ARRAY, values, count);
}

void nvlist_move_string(nvlist* list, const char* name, char* value)
{
    // Unlike the array movers, this one needs a row of its own, because the caller's block is the
    // text and the item is a pointer to it.
    nvpair* pair = value ? nvpair_allocv(name, NV_TYPE_STRING, 1) : nullptr;
    if (pair)
        pair->items<char*>()[0] = value;
    else
        nv_free(value);
    nvlist_move_nvpair(list, pair);
}

void nvlist_move_string_array(nvlist* list, const char* name, char** values, size_t count)
{
    bool whole = values && count != 0;
    // Every string is checked before a pair is made, so no pair holds a null item.
    for (size_t i = 0; whole && i < count; ++i)
        whole = values[i] != nullptr;
    if (!whole)
        return nvlist_set_error(list, ENOMEM);

    nvpair* pair = pair_around(name, NV_TYPE_STRING_ARRAY, values, count);
    if (!pair) {
        // Without a pair nothing else owns the strings, so they are freed one by one, and before
        // the row that points to them.
        for (char* text : std::span(values, count))
            nv_free(text);
        nv_free(values);
    }
    nvlist_move_nvpair(list, pair);
}

// Takes over lists as the value of one pair, all or none. The row of pointers is copied, so
// `values` itself remains the caller's to deal with.
static void move_lists(nvlist* list, const char* name, nv_type type, std::span<nvlist*> values)
{
    bool free_standing = true;
    // A null or failed list fails this test, and so does one with a parent, which would otherwise
    // end up with two owners. One bad element refuses the whole array.
    for (const nvlist* value : values)
        free_standing &= !nvlist_error(value) && !value->parent;

    nvpair* pair = free_standing ? nvpair_allocv(name, type, values.size()) : nullptr;
    if (pair) {
        memcpy(pair->block, values.data(), values.size_bytes());
        // Sets each list's parent, and its array_next within an array, so that the tree can be
        // walked upwards and sideways.
        nvpair_adopt_lists(pair, 0);
    } else {
        for (nvlist* value : values) {
            // Lists that were free-standing are destroyed because the caller gave them up. One
            // with a parent still belongs to another pair and is left there.
            if (value && !value->parent)
                nvlist_destroy(value);
        }
    }
    nvlist_move_nvpair(list, pair);
}

void nvlist_move_nvlist(nvlist* list, const char* name, nvlist* value)
{
    move_lists(list, name, NV_TYPE_NVLIST, {&value, 1});
}

void nvlist_move_nvlist_array(nvlist* list, const char* name, nvlist** values, size_t count)
{
    if (!values || count == 0)
        return nvlist_set_error(list, ENOMEM);
    move_lists(list, name, NV_TYPE_NVLIST_ARRAY, {values, count});
    // move_lists() has copied the pointers into the pair's own block, so the caller's row is no
    // longer needed.
    nv_free(values);
}

// Appending.

static void append(nvlist* list, const char* name, nv_type type, const void* item)
{
    if (nvlist_error(list))
        return;

    // The item is copied before the array is touched, so a failed copy leaves the array as it was.
    nvpair* single = nvpair_create(name, type, item, 1);
    nvpair* array = nvlist_find(list, type, name);
    // One path serves two cases. A null `single` is recorded as ENOMEM; otherwise it becomes the
    // new array, unless the name is in use under another type, which gives EEXIST in a list with
    // unique names.
    if (!single || !array) {
        nvlist_move_nvpair(list, single);
        return;
    }

    // For a number array of 3 items, used is 24: the block grows to 32 bytes, the new item goes in
    // at offset 24 and the count becomes 4. The block may move, so pointers got earlier from this
    // array must not be used afterwards.
    const size_t used = array->count * array->item_size();
    if (auto grown = static_cast<char*>(kern_realloc(array->block, used + array->item_size(), M_WAITOK))) {
        memcpy(grown + used, single->block, array->item_size());
        // The array now owns what the item points to. Emptying `single` keeps the string or list
        // from being freed with it below; if growing failed, the count is still 1 and the copy
        // goes too.
        single->count = 0;
        array->block = grown;
        ++array->count;
        if (array->holds_lists())
            nvpair_adopt_lists(array, array->count - 1);
    } else {
        nvlist_set_error(list, ENOMEM);
    }
    nvpair_free(single);
}

void nvlist_append_bool_array(nvlist* list, const char* name, bool value)
{
    append(list, name, NV_TYPE_BOOL_ARRAY, &value);
}

void nvlist_append_number_array(nvlist* list, const char* name, uint64_t value)
{
    append(list, name, NV_TYPE_NUMBER_ARRAY, &value);
}

void nvlist_append_string_array(nvlist* list, const char* name, const char* value)
{
    append(list, name, NV_TYPE_STRING_ARRAY, &value);
}

void nvlist_append_nvlist_array(nvlist* list, const char* name, const nvlist* value)
{
    append(list, name, NV_TYPE_NVLIST_ARRAY, &value);
}

// Reading.

template <typename Item>
static Item* get(const nvlist* list, const char* name, nv_type type, size_t* count)
{
    const nvpair* pair = nvlist_require(list, type, name);
    if (count)
        *count = pair->count;
    return static_cast<Item*>(pair->block);
}

bool nvlist_get_bool(const nvlist* list, const char* name)
{
    return *get<bool>(list, name, NV_TYPE_BOOL, nullptr);
}

uint64_t nvlist_get_number(const nvlist* list, const char* name)
{
    return *get<uint64_t>(list, name, NV_TYPE_NUMBER, nullptr);
}

const char* nvlist_get_string(const nvlist* list, const char* name)
{
    // The row holds one pointer, so one dereference gives the text, which the list still owns.
    return *get<char*>(list, name, NV_TYPE_STRING, nullptr);
}

const nvlist* nvlist_get_nvlist(const nvlist* list, const char* name)
{
    return *get<nvlist*>(list, name, NV_TYPE_NVLIST, nullptr);
}

const void* nvlist_get_binary(const nvlist* list, const char* name, size_t* size)
{
    return get<void>(list, name, NV_TYPE_BINARY, size);
}

const bool* nvlist_get_bool_array(const nvlist* list, const char* name, size_t* count)
{
    return get<bool>(list, name, NV_TYPE_BOOL_ARRAY, count);
}

const uint64_t* nvlist_get_number_array(const nvlist* list, const char* name, size_t* count)
{
    return get<uint64_t>(list, name, NV_TYPE_NUMBER_ARRAY, count);
}

const char* const* nvlist_get_string_array(const nvlist* list, const char* name, size_t* count)
{
    return get<char*>(list, name, NV_TYPE_STRING_ARRAY, count);
}

const nvlist* const* nvlist_get_nvlist_array(const nvlist* list, const char* name, size_t* count)
{
    return get<nvlist*>(list, name, NV_TYPE_NVLIST_ARRAY, count);
}

// Taking.

template <typename Item>
static Item* take(nvlist* list, const char* name, nv_type type, size_t* count)
{
    nvpair* pair = nvlist_require(list, type, name);
    if (pair->holds_lists()) {
        for (nvlist* nested : pair->items<nvlist*>()) {
            // The pair is about to be freed, so the lists must not point to it. Without a parent
            // they also pass the test in move_lists() and can be moved into another list.
            nested->parent = nullptr;
            nested->array_next = nullptr;
        }
    }
    if (count)
        *count = pair->count;

    // The block and count are cleared before the pair is freed, so freeing it releases neither the
    // row nor what the items point to.
    void* block = std::exchange(pair->block, nullptr);
    pair->count = 0;
    nvlist_free_nvpair(list, pair);
    return static_cast<Item*>(block);
}

// For types with a single item: reads the item out and frees the row that held it. For a string or
// list the value is a pointer, and what it points to now belongs to the caller.
template <typename Item>
static Item take_one(nvlist* list, const char* name, nv_type type)
{
    Item* block = take<Item>(list, name, type, nullptr);
    const Item value = *block;
    nv_free(block);
    return value;
}

bool nvlist_take_bool(nvlist* list, const char* name) { return take_one<bool>(list, name, NV_TYPE_BOOL); }

uint64_t nvlist_take_number(nvlist* list, const char* name)
{
    return take_one<uint64_t>(list, name, NV_TYPE_NUMBER);
}

char* nvlist_take_string(nvlist* list, const char* name)
{
    return take_one<char*>(list, name, NV_TYPE_STRING);
}

nvlist* nvlist_take_nvlist(nvlist* list, const char* name)
{
    return take_one<nvlist*>(list, name, NV_TYPE_NVLIST);
}

void* nvlist_take_binary(nvlist* list, const char* name, size_t* size)
{
    return take<void>(list, name, NV_TYPE_BINARY, size);
}

bool* nvlist_take_bool_array(nvlist* list, const char* name, size_t* count)
{
    return take<bool>(list, name, NV_TYPE_BOOL_ARRAY, count);
}

uint64_t* nvlist_take_number_array(nvlist* list, const char* name, size_t* count)
{
    return take<uint64_t>(list, name, NV_TYPE_NUMBER_ARRAY, count);
}

char** nvlist_take_string_array(nvlist* list, const char* name, size_t* count)
{
    return take<char*>(list, name, NV_TYPE_STRING_ARRAY, count);
}

nvlist** nvlist_take_nvlist_array(nvlist* list, const char* name, size_t* count)
{
    return take<nvlist*>(list, name, NV_TYPE_NVLIST_ARRAY, count);
}

// Reading and taking with a fallback.

bool dnvlist_get_bool(const nvlist* list, const char* name, bool fallback)
{
    // Both calls ask for the same type, so the read cannot panic once the first has succeeded. A
    // pair of this name with another type gives the fallback.
    return nvlist_exists(list, name, NV_TYPE_BOOL) ? nvlist_get_bool(list, name) : fallback;
}

uint64_t dnvlist_get_number(const nvlist* list, const char* name, uint64_t fallback)
{
    return nvlist_exists(list, name, NV_TYPE_NUMBER) ? nvlist_get_number(list, name) : fallback;
}

const char* dnvlist_get_string(const nvlist* list, const char* name, const char* fallback)
{
    return nvlist_exists(list, name, NV_TYPE_STRING) ? nvlist_get_string(list, name) : fallback;
}

const nvlist* dnvlist_get_nvlist(const nvlist* list, const char* name, const nvlist* fallback)
{
    return nvlist_exists(list, name, NV_TYPE_NVLIST) ? nvlist_get_nvlist(list, name) : fallback;
}

const void* dnvlist_get_binary(const nvlist* list, const char* name, size_t* size, const void* fallback,
                               size_t fallback_size)
{
    // Set first, as the fallback's size; nvlist_get_binary() overwrites it when the pair exists,
    // so the size always matches the pointer returned.
    if (size)
        *size = fallback_size;
    return nvlist_exists(list, name, NV_TYPE_BINARY) ? nvlist_get_binary(list, name, size) : fallback;
}

bool dnvlist_take_bool(nvlist* list, const char* name, bool fallback)
{
    return nvlist_exists(list, name, NV_TYPE_BOOL) ? nvlist_take_bool(list, name) : fallback;
}

uint64_t dnvlist_take_number(nvlist* list, const char* name, uint64_t fallback)
{
    return nvlist_exists(list, name, NV_TYPE_NUMBER) ? nvlist_take_number(list, name) : fallback;
}

char* dnvlist_take_string(nvlist* list, const char* name, char* fallback)
{
    // When the pair exists the fallback is neither returned nor freed, so a caller that allocated
    // it still has to free it. The same holds for the list and binary forms below.
    return nvlist_exists(list, name, NV_TYPE_STRING) ? nvlist_take_string(list, name) : fallback;
}

nvlist* dnvlist_take_nvlist(nvlist* list, const char* name, nvlist* fallback)
{
    return nvlist_exists(list, name, NV_TYPE_NVLIST) ? nvlist_take_nvlist(list, name) : fallback;
}

void* dnvlist_take_binary(nvlist* list, const char* name, size_t* size, void* fallback, size_t fallback_size)
{
    if (size)
        *size = fallback_size;
    return nvlist_exists(list, name, NV_TYPE_BINARY) ? nvlist_take_binary(list, name, size) : fallback;
}
