/*
 * Gives arrays their typed interface over the container code that dictionaries use too. Creating,
 * copying, counting and iterating pass straight through, while reading, storing and removing
 * elements work here on the collection under its lock, as reader or writer. Setting and adding
 * both end in store_element(), which replaces, appends or refuses. An array keeps one reference to
 * each element, and its elements stay packed from index 0.
 */
#include "libprop/internal.h"

prop_array* prop_array_create() { return prop_array_create_with_capacity(0); }

prop_array* prop_array_create_with_capacity(unsigned capacity)
{
    return static_cast<prop_array*>(prop_container_create(PROP_TYPE_ARRAY, capacity));
}

prop_array* prop_array_copy(prop_array* array)
{
    return static_cast<prop_array*>(prop_container_copy(array, true));
}

prop_array* prop_array_copy_mutable(prop_array* array)
{
    return static_cast<prop_array*>(prop_container_copy(array, false));
}

unsigned prop_array_capacity(prop_array* array) { return array ? prop_collection_of(array)->capacity : 0; }
unsigned prop_array_count(prop_array* array) { return prop_container_count(array); }
void prop_array_make_immutable(prop_array* array) { prop_container_make_immutable(array); }
bool prop_array_mutable(prop_array* array) { return array && !prop_collection_of(array)->immutable; }
prop_object_iterator* prop_array_iterator(prop_array* array) { return prop_container_iterator(array); }

bool prop_array_ensure_capacity(prop_array* array, unsigned capacity)
{
    return prop_container_ensure_capacity(array, capacity);
}

// The element comes back without a reference of its own, so it lasts only as long as the array or
// someone else holds it.
prop_object* prop_array_get(prop_array* array, unsigned index)
{
    prop_collection* items = prop_collection_of(array);
    if (!items)
        return nullptr;
    rw_guard held(items->lock, RW_READER);
    return index < items->count ? items->slots[index] : nullptr;
}

// The array is locked as writer.
static bool store_element(prop_collection* items, unsigned index, prop_object* object)
{
    // With 3 elements, index 3 appends and index 4 is refused, so there are never gaps.
    if (items->immutable || index > items->count)
        return false;

    if (index < items->count) {
        ++items->version;
        // The new reference is taken first, so storing an element over itself cannot free it.
        prop_object_release(std::exchange(items->slots[index], prop_retained(object)));
        return true;
    }
    prop_object** slot = items->open_entry(index);
    if (slot)
        *slot = prop_retained(object);
    return slot != nullptr;
}

bool prop_array_set(prop_array* array, unsigned index, prop_object* object)
{
    prop_collection* items = prop_collection_of(array);
    if (!items || !object)
        return false;
    rw_guard held(items->lock, RW_WRITER);
    return store_element(items, index, object);
}

bool prop_array_add(prop_array* array, prop_object* object)
{
    prop_collection* items = prop_collection_of(array);
    if (!items || !object)
        return false;
    rw_guard held(items->lock, RW_WRITER);
    return store_element(items, items->count, object);
}

// Takes over the caller's reference and drops it even when the add fails.
bool prop_array_add_and_rel(prop_array* array, prop_object* object)
{
    return prop_array_add(array, prop_ref(object));
}

void prop_array_remove(prop_array* array, unsigned index)
{
    prop_collection* items = prop_collection_of(array);
    if (!items)
        return;

    prop_ref<prop_object> removed; // released after the lock
    rw_guard held(items->lock, RW_WRITER);
    if (!items->immutable && index < items->count) {
        // The array's reference moves to removed, so close_entry() may overwrite the slot.
        removed.reset(items->slots[index]);
        items->close_entry(index);
    }
}

bool prop_array_equals(prop_array* a, prop_array* b) { return a && b && prop_object_equals(a, b); }
