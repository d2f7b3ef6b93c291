#include "libprop/internal.h"

constinit mutex prop_intern_lock{};

void prop_kern_init()
{
    mutex_init(&prop_intern_lock, MUTEX_DEFAULT, IPL_NONE);
    for (prop_pool* kind : link_set_prop_linkpools())
        pool_init(&kind->objects, kind->size, 0, 0, {}, kind->name, &pool_allocator_nointr, IPL_NONE);
}

prop_type prop_object_type(const prop_object* object)
{
    return object ? object->ops->type : PROP_TYPE_UNKNOWN;
}

void prop_object_retain(prop_object* object) { atomic_inc_uint(&object->references); }

// A dying container is emptied from its end. The slot just vacated remembers the container above, so
// taking a tree apart needs no memory, however deep it is.
void prop_object_release(prop_object* object)
{
    prop_object* emptying = nullptr;

    for (;;) {
        prop_object* above = emptying;
        if (object->ops->drop(object)) {
            if (prop_collection* items = prop_collection_of(object)) {
                items->count = items->used_slots();
                emptying = object;
            } else {
                object->ops->free(object);
            }
        }
        if (!emptying)
            return;

        prop_collection* items = prop_collection_of(emptying);
        if (emptying == above)
            above = items->slots[items->count];
        while (items->count == 0) {
            emptying->ops->free(emptying);
            if (!(emptying = above))
                return;
            items = prop_collection_of(emptying);
            above = items->slots[items->count];
        }
        object = std::exchange(items->slots[--items->count], above);
    }
}

namespace {

// Two containers under comparison, both locked as readers.
struct comparison {
    prop_collection *a, *b;
    unsigned next_slot;
};

} // namespace

// False if the two are known to differ. Containers are left on the stack, for their contents to decide.
static bool start_comparing(prop_stack<comparison>& pending, prop_object* a, prop_object* b)
{
    if (a == b)
        return true;
    if (a->ops != b->ops)
        return false;

    prop_collection *left = prop_collection_of(a), *right = prop_collection_of(b);
    if (!left)
        return a->ops->equals && a->ops->equals(a, b);

    rw_enter(&min(left, right)->lock, RW_READER);
    rw_enter(&max(left, right)->lock, RW_READER);
    pending.push({left, right, 0});
    return left->count == right->count;
}

bool prop_object_equals(prop_object* a, prop_object* b)
{
    if (!a || !b)
        return false;

    prop_stack<comparison> pending;
    bool equal = start_comparing(pending, a, b);
    while (!pending.empty()) {
        comparison& pair = pending.top();
        if (equal && pair.next_slot < pair.a->used_slots()) {
            const unsigned slot = pair.next_slot++;
            equal = start_comparing(pending, pair.a->slots[slot], pair.b->slots[slot]);
        } else {
            rw_exit(&pair.a->lock);
            rw_exit(&pair.b->lock);
            pending.pop();
        }
    }
    return equal;
}

// The walk's stack grows by sleeping allocations, which do not fail: a false is always a difference.
bool prop_object_equals_with_error(prop_object* a, prop_object* b, bool* gave_up)
{
    if (gave_up)
        *gave_up = false;
    return prop_object_equals(a, b);
}
