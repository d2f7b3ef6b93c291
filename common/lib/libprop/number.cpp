// Numbers and booleans. There is one object for each value and signedness.
#include "libprop/internal.h"

namespace {

struct number_record : prop_number {
    rb_node node;
    bool is_unsigned;
    // A signed value is kept as its two's complement, so -1 has all 64 bits set.
    uint64_t bits;

    bool negative() const { return !is_unsigned && static_cast<int64_t>(bits) < 0; }
};

struct by_value {
    static const number_record* key(const number_record* number) { return number; }

    static int compare(const number_record* a, const number_record* b)
    {
        // Signed and unsigned 5 differ here and stay two objects, so each keeps its signedness.
        // The bits are compared as unsigned, which puts signed -1 after 1; the tree only needs a
        // consistent order.
        return a->is_unsigned != b->is_unsigned ? three_way(a->is_unsigned, b->is_unsigned)
                                                : three_way(a->bits, b->bits);
    }
};

const number_record* record_of(const prop_object* number)
{
    return static_cast<const number_record*>(number);
}

constinit prop_pool _prop_number_pool = {"propnmbr", sizeof(number_record)};
LINK_SET_ADD(prop_linkpools, _prop_number_pool);

constinit prop_intern_table<number_record, by_value> _prop_number_tree;

bool _prop_number_equals(const prop_object* a, const prop_object* b)
{
    // Looser than the tree's order: signed and unsigned 5 are equal. Signed -1 has the bits of the
    // largest unsigned value, and only the sign test tells them apart.
    return record_of(a)->bits == record_of(b)->bits && record_of(a)->negative() == record_of(b)->negative();
}

constexpr prop_object_type_ops _prop_object_type_number = {
    .type = PROP_TYPE_NUMBER,
    .drop = [](prop_object* object) { return _prop_number_tree.drop(object); },
    .free = [](prop_object* object) { pool_put(&_prop_number_pool.objects, object); },
    .equals = _prop_number_equals,
};

// The two booleans keep a reference of their own, so they are never freed.
constexpr prop_object_type_ops _prop_object_type_bool = {.type = PROP_TYPE_BOOL, .drop = prop_object_drop};
constinit prop_bool _prop_bool_false = {{&_prop_object_type_bool, 1}},
                    _prop_bool_true = {{&_prop_object_type_bool, 1}};

} // namespace

namespace {

prop_number* _prop_number_alloc(uint64_t bits, bool is_unsigned)
{
    auto number = prop_object_create<number_record>(_prop_number_pool, _prop_object_type_number);
    number->bits = bits;
    number->is_unsigned = is_unsigned;
    return _prop_number_tree.intern(number);
}

} // namespace

prop_number* prop_number_create_signed(int64_t value) { return _prop_number_alloc(value, false); }
prop_number* prop_number_create_unsigned(uint64_t value) { return _prop_number_alloc(value, true); }
prop_number* prop_number_copy(prop_number* number) { return prop_retained(number); }
bool prop_number_unsigned(const prop_number* number) { return number && record_of(number)->is_unsigned; }
// Returns the raw bits: signed -1 gives 2^64 - 1, and null gives 0 just as a real zero does.
uint64_t prop_number_unsigned_value(const prop_number* number)
{
    return number ? record_of(number)->bits : 0;
}

bool prop_number_within(const prop_number* number, int64_t low, uint64_t high)
{
    if (!number)
        return false;
    // Only a negative number is held against low and only the others against high, so low has to
    // be zero or less. High is unsigned to reach the largest unsigned values.
    return record_of(number)->negative() ? prop_number_signed_value(number) >= low
                                         : record_of(number)->bits <= high;
}

int prop_number_size(const prop_number* number)
{
    if (!number)
        return 0;

    // Finds the narrowest of 8, 16, 32 and 64 bits. Signed 200 exceeds 127 and takes 16, unsigned
    // 200 fits 255 and takes 8, and signed -128 still fits 8. For 64 nothing is tested, so the
    // shift never exceeds 32.
    int width = 8;
    for (; width < 64; width *= 2) {
        const int64_t limit = int64_t{1} << (prop_number_unsigned(number) ? width : width - 1);
        if (prop_number_within(number, -limit, limit - 1))
            break;
    }
    return width;
}

bool prop_number_equals_signed(const prop_number* number, int64_t value)
{
    int64_t own;
    return prop_number_value(number, &own) && own == value;
}

bool prop_number_equals_unsigned(const prop_number* number, uint64_t value)
{
    uint64_t own;
    return prop_number_value(number, &own) && own == value;
}

prop_bool* prop_bool_create(bool value)
{
    // Each caller gets a reference to release, as with a newly made object, though the boolean is
    // shared.
    return prop_retained(value ? &_prop_bool_true : &_prop_bool_false);
}
prop_bool* prop_bool_copy(prop_bool* boolean) { return prop_retained(boolean); }
// There is one object for each value, so the address decides; null is not true.
bool prop_bool_true(const prop_bool* boolean) { return boolean == &_prop_bool_true; }
bool prop_bool_equals(prop_bool* a, prop_bool* b) { return a && b && a == b; }
bool prop_number_equals(prop_number* a, prop_number* b) { return a && b && prop_object_equals(a, b); }
