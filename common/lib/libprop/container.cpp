// What arrays and dictionaries have in common.
#include "libprop/internal.h"

static constexpr unsigned GROWTH_STEP = 16;

// The collection sits behind the object's own part, so its address differs from the object's;
// prop_collection_of() makes the cast that adjusts it.
template <typename Kind>
struct container : Kind, prop_collection {};

namespace {

constinit prop_pool _prop_dictionary_pool = {"propdict", sizeof(container<prop_dictionary>)};
constinit prop_pool _prop_array_pool = {"proparay", sizeof(container<prop_array>)};
LINK_SET_ADD(prop_linkpools, _prop_dictionary_pool);
LINK_SET_ADD(prop_linkpools, _prop_array_pool);

// The elements are gone by then: a release empties a container from its end before it frees it.
template <prop_pool& Pool>
void container_free(prop_object* object)
{
    prop_collection* items = prop_collection_of(object);
    // Null if the container never had any capacity.
    if (items->slots)
        kern_free(items->slots);
    rw_destroy(&items->lock);
    pool_put(&Pool.objects, object);
}

constexpr auto _prop_array_free = container_free<_prop_array_pool>;
constexpr auto _prop_dictionary_free = container_free<_prop_dictionary_pool>;

constexpr prop_object_type_ops _prop_object_type_array = {
    .type = PROP_TYPE_ARRAY, .drop = prop_object_drop, .free = _prop_array_free};
constexpr prop_object_type_ops _prop_object_type_dictionary = {
    .type = PROP_TYPE_DICTIONARY, .drop = prop_object_drop, .free = _prop_dictionary_free};

template <typename Kind>
prop_object* container_create(prop_pool& source, const prop_object_type_ops& ops, uint8_t width)
{
    // The memory is zeroed, so the container starts mutable and empty, with no slots.
    auto created = prop_object_create<container<Kind>>(source, ops);
    rw_init(&created->lock);
    created->width = width;
    return created;
}

} // namespace

prop_collection* prop_collection_of(prop_object* object)
{
    switch (prop_object_type(object)) {
    case PROP_TYPE_ARRAY:
        return static_cast<container<prop_array>*>(object);
    case PROP_TYPE_DICTIONARY:
        return static_cast<container<prop_dictionary>*>(object);
    default:
        return nullptr;
    }
}

bool prop_collection::reserve(unsigned entries)
{
    if (entries <= capacity)
        return true;

    size_t size;
    // The size counts slots, not entries: 16 dictionary entries need 32 pointers. A product that
    // does not fit in size_t is refused.
    if (__builtin_mul_overflow(entries, width * sizeof(*slots), &size))
        return false;
    auto grown = static_cast<prop_object**>(kern_realloc(slots, size, M_WAITOK));
    // Slots and capacity change only on success, as a pair.
    if (!grown)
        return false;
    slots = grown;
    capacity = entries;
    return true;
}

prop_object** prop_collection::open_entry(unsigned index)
{
    // A full row grows by 16 entries at once, so a run of additions does not reallocate each time.
    if (count == capacity && !reserve(capacity + GROWTH_STEP))
        return nullptr;
    // Moves the entries from index on up by one: with 5 entries and index 2, entries 2 to 4 go to
    // 3 to 5. The old pointers still lie in the opened entry, so the caller must overwrite it
    // before unlocking and must not release them.
    memmove(entry(index + 1), entry(index), (count - index) * width * sizeof(*slots));
    ++count;
    ++version;
    return entry(index);
}

// The caller takes the entry's references out first, since the move overwrites them. Count drops
// beforehand, so that count - index is the number of entries behind: closing 2 of 5 moves 4 - 2 =
// 2.
void prop_collection::close_entry(unsigned index)
{
    --count;
    ++version;
    memmove(entry(index), entry(index + 1), (count - index) * width * sizeof(*slots));
}

prop_object* prop_container_create(prop_type type, unsigned capacity)
{
    prop_ref created(
        type == PROP_TYPE_ARRAY
            ? container_create<prop_array>(_prop_array_pool, _prop_object_type_array, 1)
            : container_create<prop_dictionary>(_prop_dictionary_pool, _prop_object_type_dictionary, 2));
    // On failure the reference in created is dropped, which frees the new container.
    return prop_collection_of(created)->reserve(capacity) ? created.release() : nullptr;
}

prop_object* prop_container_copy(prop_object* container, bool keep_immutable)
{
    prop_collection* from = prop_collection_of(container);
    if (!from)
        return nullptr;

    // Held until the copy is filled, so that its size and contents match.
    rw_guard held(from->lock, RW_READER);
    prop_object* copy = prop_container_create(container->ops->type, from->count);
    if (prop_collection* to = prop_collection_of(copy)) {
        // The copy is shallow: it shares the elements and takes a reference to each. Copying the
        // slots in order keeps a dictionary sorted.
        for (unsigned slot = 0; slot < from->used_slots(); ++slot)
            to->slots[slot] = prop_retained(from->slots[slot]);
        to->count = from->count;
        to->immutable = keep_immutable && from->immutable;
    }
    return copy;
}

unsigned prop_container_count(prop_object* container)
{
    return container ? prop_collection_of(container)->count : 0;
}

bool prop_container_ensure_capacity(prop_object* container, unsigned capacity)
{
    prop_collection* items = prop_collection_of(container);
    if (!items)
        return false;
    rw_guard held(items->lock, RW_WRITER);
    return items->reserve(capacity);
}

void prop_container_make_immutable(prop_object* container)
{
    if (prop_collection* items = prop_collection_of(container)) {
        rw_guard held(items->lock, RW_WRITER);
        items->immutable = true;
    }
}

struct prop_object_iterator {
    prop_object* container; // retained
    unsigned version;
    unsigned index;
};

prop_object_iterator* prop_container_iterator(prop_object* container)
{
    if (!container)
        return nullptr;
    auto iterator = kmem_new<prop_object_iterator>();
    iterator->container = prop_retained(container);
    prop_object_iterator_reset(iterator);
    return iterator;
}

prop_object* prop_object_iterator_next(prop_object_iterator* iterator)
{
    prop_collection* items = prop_collection_of(iterator->container);
    rw_guard held(items->lock, RW_READER);
    // A change since the last reset ends the walk just as the last entry does, so the caller sees
    // null in both cases.
    if (iterator->version != items->version || iterator->index == items->count)
        return nullptr;
    // In a dictionary this is the keysym, as it comes first in an entry. No reference is added.
    return *items->entry(iterator->index++);
}

void prop_object_iterator_reset(prop_object_iterator* iterator)
{
    iterator->version = prop_collection_of(iterator->container)->version;
    iterator->index = 0;
}

void prop_object_iterator_release(prop_object_iterator* iterator)
{
    prop_object_release(iterator->container);
    kmem_delete(iterator);
}
