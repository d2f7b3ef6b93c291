// Dictionaries. Their keys are interned, so that two dictionaries compare keys by address.
#include <initializer_list>

#include "libprop/internal.h"

namespace {

enum entry_slot { KEY, VALUE };

// Holds one key, with its text behind the record in the same pool item. Equal keys share one
// record, and each entry that uses it holds a reference.
struct keysym_record : prop_dictionary_keysym {
    // The record may come from any of three pools, and free has to return it to the right one.
    prop_pool* source;
    rb_node node;
    char key[];
};

// Orders records by strcmp(). The tree and the binary search in a dictionary both use this order,
// so a change here affects both.
struct by_key {
    static const char* key(const keysym_record* keysym) { return keysym->key; }
    static int compare(const keysym_record* keysym, const char* key) { return strcmp(keysym->key, key); }
};

constexpr size_t keysym_size(size_t key_length) { return sizeof(keysym_record) + key_length + 1; }

constinit prop_pool _prop_dictionary_keysym16_pool = {"pdict16", keysym_size(16)};
constinit prop_pool _prop_dictionary_keysym32_pool = {"pdict32", keysym_size(32)};
constinit prop_pool _prop_dictionary_keysym128_pool = {"pdict128", keysym_size(PROP_KEY_MAX)};
LINK_SET_ADD(prop_linkpools, _prop_dictionary_keysym16_pool);
LINK_SET_ADD(prop_linkpools, _prop_dictionary_keysym32_pool);
LINK_SET_ADD(prop_linkpools, _prop_dictionary_keysym128_pool);

constinit prop_intern_table<keysym_record, by_key> _prop_dict_keysym_tree;

// Without an equals function only the same object counts as equal, which is enough because the
// tree holds each key once.
constexpr prop_object_type_ops _prop_object_type_dict_keysym = {
    .type = PROP_TYPE_DICT_KEYSYM,
    .drop = [](prop_object* object) { return _prop_dict_keysym_tree.drop(object); },
    .free =
        [](prop_object* object) { pool_put(&static_cast<keysym_record*>(object)->source->objects, object); },
};

} // namespace

// Null for a key that is too long.
static prop_dictionary_keysym* keysym_create(const char* key)
{
    const size_t size = keysym_size(strlen(key));
    // Tries the smallest pool first: a key of 16 characters fits the first, one of 17 goes to the
    // second. One longer than PROP_KEY_MAX fits none.
    for (prop_pool* source : {&_prop_dictionary_keysym16_pool, &_prop_dictionary_keysym32_pool,
                              &_prop_dictionary_keysym128_pool}) {
        if (size <= source->size) {
            auto keysym = prop_object_create<keysym_record>(*source, _prop_object_type_dict_keysym);
            keysym->source = source;
            strcpy(keysym->key, key);
            // If the key is known already, intern() frees this record and returns a new reference
            // to the old one.
            return _prop_dict_keysym_tree.intern(keysym);
        }
    }
    return nullptr;
}

const char* prop_dictionary_keysym_value(const prop_dictionary_keysym* keysym)
{
    return keysym ? static_cast<const keysym_record*>(keysym)->key : nullptr;
}

// `*index` receives the key's place, whether it is there or not. The dictionary is locked.
namespace {

// A binary search over entries sorted by key. If the key is missing, the index is where it has to
// go to keep the order: among a, c and e, a search for d looks at c, then e, and ends at 2. An
// empty dictionary gives 0.
bool _prop_dict_lookup(const prop_collection* items, const char* key, unsigned* index)
{
    unsigned low = 0;
    for (unsigned high = items->count; low < high;) {
        *index = low + (high - low) / 2;
        // Compares text, not addresses, as the caller has a plain string; a lookup thus neither
        // creates a keysym nor takes the intern lock.
        const int order = by_key::compare(static_cast<keysym_record*>(items->entry(*index)[KEY]), key);
        if (order == 0)
            return true;
        if (order < 0)
            low = *index + 1;
        else
            high = *index;
    }
    *index = low;
    return false;
}

} // namespace

prop_dictionary* prop_dictionary_create() { return prop_dictionary_create_with_capacity(0); }

prop_dictionary* prop_dictionary_create_with_capacity(unsigned capacity)
{
    return static_cast<prop_dictionary*>(prop_container_create(PROP_TYPE_DICTIONARY, capacity));
}

prop_dictionary* prop_dictionary_copy(prop_dictionary* dict)
{
    return static_cast<prop_dictionary*>(prop_container_copy(dict, true));
}

prop_dictionary* prop_dictionary_copy_mutable(prop_dictionary* dict)
{
    return static_cast<prop_dictionary*>(prop_container_copy(dict, false));
}

void prop_dictionary_make_immutable(prop_dictionary* dict) { prop_container_make_immutable(dict); }
unsigned prop_dictionary_count(prop_dictionary* dict) { return prop_container_count(dict); }
prop_object_iterator* prop_dictionary_iterator(prop_dictionary* dict)
{
    return prop_container_iterator(dict);
}

bool prop_dictionary_ensure_capacity(prop_dictionary* dict, unsigned capacity)
{
    return prop_container_ensure_capacity(dict, capacity);
}

// No reference is added to the returned object, so it stays valid only while the dictionary or
// another holder keeps it.
prop_object* prop_dictionary_get(prop_dictionary* dict, const char* key)
{
    prop_collection* items = prop_collection_of(dict);
    if (!items || !key)
        return nullptr;

    rw_guard held(items->lock, RW_READER);
    unsigned index;
    return _prop_dict_lookup(items, key, &index) ? items->entry(index)[VALUE] : nullptr;
}

bool prop_dictionary_set(prop_dictionary* dict, const char* key, prop_object* object)
{
    prop_collection* items = prop_collection_of(dict);
    if (!items || !key || !object)
        return false;

    rw_guard held(items->lock, RW_WRITER);
    if (items->immutable)
        return false;

    unsigned index;
    if (_prop_dict_lookup(items, key, &index)) {
        // Retaining comes before releasing, so setting the same object again cannot free it. The
        // version stays, since the keysyms that an iterator returns do not move.
        prop_object_release(std::exchange(items->entry(index)[VALUE], prop_retained(object)));
        return true;
    }

    // The writer lock is still held, so index remains right. The keysym comes before the entry is
    // opened: a key that is too long then leaves no unfilled entry behind. If the row cannot grow,
    // prop_ref drops the unused keysym.
    prop_ref keysym(keysym_create(key));
    prop_object** entry = keysym ? items->open_entry(index) : nullptr;
    if (!entry)
        return false;
    entry[KEY] = keysym.release();
    entry[VALUE] = prop_retained(object);
    return true;
}

void prop_dictionary_remove(prop_dictionary* dict, const char* key)
{
    prop_collection* items = prop_collection_of(dict);
    if (!items || !key)
        return;

    rw_guard held(items->lock, RW_WRITER);
    unsigned index;
    if (!items->immutable && _prop_dict_lookup(items, key, &index)) {
        // These take the entry's two references before close_entry() overwrites it, and drop them
        // at the end of the block, with the dictionary still locked.
        prop_ref keysym(items->entry(index)[KEY]), object(items->entry(index)[VALUE]);
        items->close_entry(index);
    }
}

prop_array* prop_dictionary_all_keys(prop_dictionary* dict)
{
    prop_collection* items = prop_collection_of(dict);
    if (!items)
        return nullptr;

    rw_guard held(items->lock, RW_READER);
    // With room for every key from the start, the adds need not grow the array. If it cannot be
    // created, they do nothing and the result is null. The keysyms come out in strcmp() order.
    prop_array* keys = prop_array_create_with_capacity(items->count);
    for (unsigned index = 0; index < items->count; ++index)
        prop_array_add(keys, items->entry(index)[KEY]);
    return keys;
}

// The search goes by the keysym's text, and a null keysym ends as a null key, which finds nothing.
prop_object* prop_dictionary_get_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym)
{
    return prop_dictionary_get(dict, prop_dictionary_keysym_value(keysym));
}

bool prop_dictionary_set_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym,
                                prop_object* object)
{
    return prop_dictionary_set(dict, prop_dictionary_keysym_value(keysym), object);
}

void prop_dictionary_remove_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym)
{
    prop_dictionary_remove(dict, prop_dictionary_keysym_value(keysym));
}

// The temporary takes over the caller's reference and drops it after the set, whether that worked
// or not. On success the dictionary has its own.
bool prop_dictionary_set_and_rel(prop_dictionary* dict, const char* key, prop_object* object)
{
    return prop_dictionary_set(dict, key, prop_ref(object));
}

// Stores `read(object)` if the key holds that kind of object.
template <typename Kind, typename Value, typename Reader>
static bool get_plain(prop_dictionary* dict, const char* key, Value* value, Reader read)
{
    Kind* object = prop_cast<Kind>(prop_dictionary_get(dict, key));
    // Another kind, or no object, leaves *value untouched, so a caller can put a default there
    // first.
    if (object)
        *value = read(object);
    return object != nullptr;
}

bool prop_dictionary_get_dict(prop_dictionary* dict, const char* key, prop_dictionary** value)
{
    return get_plain<prop_dictionary>(dict, key, value, [](prop_dictionary* inner) { return inner; });
}

// The result says whether the key holds a boolean, and *value which one: a stored false returns
// true.
bool prop_dictionary_get_bool(prop_dictionary* dict, const char* key, bool* value)
{
    return get_plain<prop_bool>(dict, key, value, prop_bool_true);
}

bool prop_dictionary_get_string(prop_dictionary* dict, const char* key, const char** value)
{
    return get_plain<prop_string>(dict, key, value, prop_string_value);
}

bool prop_dictionary_get_cstring(prop_dictionary* dict, const char* key, char** copy)
{
    return get_plain<prop_string>(dict, key, copy, prop_string_cstring) && *copy;
}

bool prop_dictionary_get_data(prop_dictionary* dict, const char* key, const void** bytes, size_t* size)
{
    const prop_data* data = prop_cast<prop_data>(prop_dictionary_get(dict, key));
    // Empty data is treated like a missing key, with nothing written.
    if (prop_data_size(data) == 0)
        return false;
    *bytes = prop_data_value(data);
    if (size)
        *size = prop_data_size(data);
    return true;
}

bool prop_dictionary_set_bool(prop_dictionary* dict, const char* key, bool value)
{
    return prop_dictionary_set_and_rel(dict, key, prop_bool_create(value));
}

bool prop_dictionary_set_string(prop_dictionary* dict, const char* key, const char* value)
{
    return prop_dictionary_set_and_rel(dict, key, prop_string_create_copy(value));
}

bool prop_dictionary_set_string_nocopy(prop_dictionary* dict, const char* key, const char* value)
{
    return prop_dictionary_set_and_rel(dict, key, prop_string_create_nocopy(value));
}

bool prop_dictionary_set_data(prop_dictionary* dict, const char* key, const void* bytes, size_t size)
{
    return prop_dictionary_set_and_rel(dict, key, prop_data_create_copy(bytes, size));
}

bool prop_dictionary_set_data_nocopy(prop_dictionary* dict, const char* key, const void* bytes, size_t size)
{
    return prop_dictionary_set_and_rel(dict, key, prop_data_create_nocopy(bytes, size));
}

bool prop_dictionary_equals(prop_dictionary* a, prop_dictionary* b)
{
    return a && b && prop_object_equals(a, b);
}
bool prop_dictionary_keysym_equals(prop_dictionary_keysym* a, prop_dictionary_keysym* b)
{
    // Interning makes the address enough. Two nulls are not equal.
    return a && b && a == b;
}
