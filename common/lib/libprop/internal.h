// What the kinds of property object share.
#pragma once

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "lib/atomic.h"
#include "lib/link_set.h"
#include "lib/rbtree.h"
#include "lib/string.h"
#include "libprop/proplib.h"

struct prop_object_type_ops {
    prop_type type;
    bool (*drop)(prop_object*);                             // drops a reference; true if it was the last
    void (*free)(prop_object*);                             // a container is empty by then
    bool (*equals)(const prop_object*, const prop_object*); // null where only an object itself will do
};

struct prop_pool {
    const char* name;
    size_t size;
    struct pool objects = {};
};
LINK_SET_DECLARE(prop_linkpools, prop_pool);

// A zeroed object with one reference.
template <typename Record>
Record* prop_object_create(prop_pool& source, const prop_object_type_ops& ops)
{
    auto object = static_cast<Record*>(memset(pool_get(&source.objects, PR_WAITOK), 0, source.size));
    object->ops = &ops;
    object->references = 1;
    return object;
}

inline bool prop_object_drop(prop_object* object) { return atomic_dec_uint_nv(&object->references) == 0; }

template <typename Kind>
Kind* prop_retained(Kind* object)
{
    if (object)
        prop_object_retain(object);
    return object;
}

// Guards the trees of interned objects. A last reference is dropped under it, so a lookup never finds a
// dying object. It comes after the containers' locks.
extern mutex prop_intern_lock;

// The one object of each value.
template <typename Record, typename Order>
class prop_intern_table {
public:
    // Returns `fresh`, or frees it and returns a reference to its equal.
    Record* intern(Record* fresh)
    {
        Record* found;
        {
            mutex_guard held(prop_intern_lock);
            found = tree_.insert(fresh);
            if (found == fresh)
                return fresh;
            prop_object_retain(found);
        }
        fresh->ops->free(fresh);
        return found;
    }

    bool drop(prop_object* object)
    {
        mutex_guard held(prop_intern_lock);
        if (!prop_object_drop(object))
            return false;
        tree_.remove(static_cast<Record*>(object));
        return true;
    }

private:
    rb_tree<Record, &Record::node, Order> tree_;
};

// The contents of an array or a dictionary: a row of references, one to an entry in an array and two (the
// keysym, then the object) in a dictionary.
struct prop_collection {
    rwlock lock; // guards all below
    prop_object** slots;
    unsigned capacity, count; // in entries
    unsigned version;         // tells iterators of a change
    uint8_t width;            // slots to an entry
    bool immutable;

    prop_object** entry(unsigned index) const { return slots + index * width; }
    unsigned used_slots() const { return count * width; }

    // These need the lock as writer. The entry that they open or close holds no references.
    bool reserve(unsigned entries);
    prop_object** open_entry(unsigned index); // null when there is no room
    void close_entry(unsigned index);
};

// Null for null and for scalars.
prop_collection* prop_collection_of(prop_object* object);

// The operations that arrays and dictionaries share. They accept null.
prop_object* prop_container_create(prop_type type, unsigned capacity);
prop_object* prop_container_copy(prop_object* container, bool keep_immutable);
unsigned prop_container_count(prop_object* container);
bool prop_container_ensure_capacity(prop_object* container, unsigned capacity);
void prop_container_make_immutable(prop_object* container);
prop_object_iterator* prop_container_iterator(prop_object* container);

// These take over a kern_malloc() block.
prop_string* prop_string_adopt(char* text);
prop_data* prop_data_adopt(void* bytes, size_t size);

// What a walk of a tree keeps in place of recursing. The first levels need no allocation.
template <typename Frame>
class prop_stack : noncopyable {
public:
    ~prop_stack() { free_frames(); }

    bool empty() const { return depth_ == 0; }
    unsigned depth() const { return depth_; }
    Frame& top() { return frames_[depth_ - 1]; }
    Frame pop() { return frames_[--depth_]; }

    void push(const Frame& frame)
    {
        if (depth_ == capacity_) {
            auto grown = static_cast<Frame*>(kmem_alloc(2 * capacity_ * sizeof(Frame), KM_SLEEP));
            memcpy(grown, frames_, depth_ * sizeof(Frame));
            free_frames();
            frames_ = grown;
            capacity_ *= 2;
        }
        frames_[depth_++] = frame;
    }

private:
    static constexpr unsigned INLINE_FRAMES = 16;

    void free_frames()
    {
        if (frames_ != inline_frames_)
            kmem_free(frames_, capacity_ * sizeof(Frame));
    }

    Frame inline_frames_[INLINE_FRAMES];
    Frame* frames_ = inline_frames_;
    unsigned depth_ = 0, capacity_ = INLINE_FRAMES;
};
