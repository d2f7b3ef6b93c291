// Property lists: trees of reference-counted dictionaries, arrays, strings, numbers, data and booleans.
//
// An object is born with one reference, its creator's. A container holds a reference to each element;
// getting an element adds none. Every call may sleep, so all need thread context. A null dictionary,
// array or scalar is accepted and gives null, false or 0, so lookups can be chained:
//
//     prop_string_value(prop_cast<prop_string>(prop_dictionary_get(dict, "name")))
//
// Containers lock themselves. No operation recurses, so a tree from a program may be of any depth.
#pragma once

#include <limits>
#include <type_traits>

#include "abi/ioctl.h"
#include "abi/proplib.h"
#include "lib/base.h"

// Each tag holds its four letters as ASCII codes with the first in the highest byte, so "dict" is
// 0x64, 0x69, 0x63, 0x74. Zero is no kind's tag, which lets prop_object_type() use it for a null
// object.
enum prop_type : uint32_t {
    PROP_TYPE_UNKNOWN = 0,
    PROP_TYPE_ARRAY = 0x61726179,       // "aray"
    PROP_TYPE_BOOL = 0x626f6f6c,        // "bool"
    PROP_TYPE_DATA = 0x64617461,        // "data"
    PROP_TYPE_DICTIONARY = 0x64696374,  // "dict"
    PROP_TYPE_DICT_KEYSYM = 0x646b6579, // "dkey"
    PROP_TYPE_NUMBER = 0x6e6d6272,      // "nmbr"
    PROP_TYPE_STRING = 0x73746e67,      // "stng"
};

// The table behind each object, defined in the library's own header. prop_object_release() goes
// through its drop and free entries, prop_object_equals() through its equals entry.
struct prop_object_type_ops;

// The common head of each kind. There are no virtual functions: behaviour is reached through
// `ops`, and the library derives its own records from the kinds below and casts down to them, so
// an object must come from a create call and never be declared or copied by a caller.
struct prop_object {
    // Compared by address before any contents are looked at: two objects with different tables are
    // unequal, so objects of one kind must share one table.
    const prop_object_type_ops* ops;
    // Raised atomically by prop_object_retain(). Lowering it is left to the kind's drop entry,
    // since an interned object has more to do than count.
    unsigned references;
};

// The kinds, as callers see them. Their fields are the library's own.
struct prop_array : prop_object {
    // The tag that prop_cast() checks. It must match the tag in the kind's operations table, or a
    // cast to this kind would give null for a genuine object.
    static constexpr prop_type type = PROP_TYPE_ARRAY;
};
struct prop_bool : prop_object {
    static constexpr prop_type type = PROP_TYPE_BOOL;
};
struct prop_data : prop_object {
    static constexpr prop_type type = PROP_TYPE_DATA;
};
struct prop_dictionary : prop_object {
    static constexpr prop_type type = PROP_TYPE_DICTIONARY;
};
struct prop_dictionary_keysym : prop_object {
    static constexpr prop_type type = PROP_TYPE_DICT_KEYSYM;
};
struct prop_number : prop_object {
    static constexpr prop_type type = PROP_TYPE_NUMBER;
};
struct prop_string : prop_object {
    static constexpr prop_type type = PROP_TYPE_STRING;
};

// Must run once before the first object is made: it sets up the lock for interned objects and each
// memory pool that a kind has registered in the prop_linkpools link set.
void prop_kern_init();

// Objects of any kind.

void prop_object_retain(prop_object* object);
// The object must not be null, as its table is read at once. If this was the last reference to a
// container, its elements are released too, in a loop from the last slot to the first, and an
// element that others still hold survives.
void prop_object_release(prop_object* object);
// Accepts null and answers PROP_TYPE_UNKNOWN for it, which is what lets prop_cast() take the
// result of a failed lookup.
prop_type prop_object_type(const prop_object* object);
// Compares by value and all the way down. A null on either side gives false, even when both are
// null, while an object equals itself without a look inside. Two containers are locked as readers,
// the lower address first, and stay locked until their contents are settled, so the caller must
// not hold either lock as a writer.
bool prop_object_equals(prop_object* a, prop_object* b);
// `*gave_up`, when given, would tell a false that came from a shortage of memory; the walk waits for memory
// instead, so it is always set to false.
bool prop_object_equals_with_error(prop_object* a, prop_object* b, bool* gave_up);

// Null unless the object is of that kind.
template <typename Kind>
Kind* prop_cast(prop_object* object)
{
    // The tag is checked before the cast, because static_cast itself checks nothing. No reference
    // is added, so the result lives only as long as the object passed in.
    return prop_object_type(object) == Kind::type ? static_cast<Kind*>(object) : nullptr;
}

// Owns one reference until the end of the scope: `prop_ref reply(prop_dictionary_create());`
template <typename Kind>
class prop_ref : noncopyable {
public:
    // Takes over a reference the caller already owns and does not retain. A new object can be
    // passed straight in, but one that was only looked up in a container has to be retained first,
    // or the container's reference would be released at the end of the scope.
    explicit prop_ref(Kind* object = nullptr) : object_(object) {}
    ~prop_ref() { reset(); }

    // Lends the pointer, so a prop_ref can be passed to any call that takes the plain kind. For a
    // call that consumes a reference, such as prop_array_add_and_rel(), pass release() instead, or
    // the same reference is given up twice.
    operator Kind*() const { return object_; }
    Kind* get() const { return object_; }
    // Leaves null behind, so the destructor has nothing to release and the reference is now the
    // caller's to give up.
    Kind* release() { return std::exchange(object_, nullptr); }

    // The new pointer is in place before the old object is released. The new object must bring a
    // reference of its own, even if it is the one already held, because the old reference is
    // always given up.
    void reset(Kind* object = nullptr)
    {
        // prop_object_release() does not take null, hence the test for an empty holder.
        if (Kind* old = std::exchange(object_, object))
            prop_object_release(old);
    }

    // For an out-parameter.
    Kind** out()
    {
        // Whatever is held must go first: the callee writes straight through the returned address,
        // and an object still stored there would be overwritten without being released.
        reset();
        return &object_;
    }

private:
    // Either null or a pointer that stands for exactly one owned reference. Copying is disabled by
    // the base class, as two holders would release that one reference twice.
    Kind* object_;
};

// An iterator yields an array's elements or a dictionary's keysyms, and null at the end or once an
// element has been added or removed.
struct prop_object_iterator;
// Null has two meanings here, the end and a change to the container, so a loop that adds or
// removes elements as it goes may stop early. Gather the changes first and make them after the
// loop.
prop_object* prop_object_iterator_next(prop_object_iterator* iterator);
void prop_object_iterator_reset(prop_object_iterator* iterator);
// An iterator is not declared as a prop_object, so it ends here and not in prop_object_release()
// or a prop_ref.
void prop_object_iterator_release(prop_object_iterator* iterator);

// Booleans.

prop_bool* prop_bool_create(bool value);
// Like the other copy calls, this gives the caller a reference of its own to release, whether or
// not a new object was made.
prop_bool* prop_bool_copy(prop_bool* boolean);
// Null gives false too. A caller that must tell a missing boolean from a false one needs
// prop_dictionary_get_bool() or a null check.
bool prop_bool_true(const prop_bool* boolean);
inline bool prop_bool_value(const prop_bool* boolean) { return prop_bool_true(boolean); }
bool prop_bool_equals(prop_bool* a, prop_bool* b); // there are only two

// Numbers: 64 bits, signed or unsigned. The "integer" names are older spellings of the same calls.

prop_number* prop_number_create_signed(int64_t value);
// The signedness is part of the number: 2^63 and above can only be made here, and negative values
// only by the signed call.
prop_number* prop_number_create_unsigned(uint64_t value);
inline prop_number* prop_number_create_integer(int64_t value) { return prop_number_create_signed(value); }
inline prop_number* prop_number_create_unsigned_integer(uint64_t value)
{
    return prop_number_create_unsigned(value);
}
prop_number* prop_number_copy(prop_number* number);
bool prop_number_unsigned(const prop_number* number);
// For instance, -129 is just outside 8 bits and gives 16, and 70000 gives 32. Null gives 0, which
// is no valid size.
int prop_number_size(const prop_number* number); // the least of 8, 16, 32 and 64 bits that holds it
bool prop_number_equals(prop_number* a, prop_number* b);

// Compare the mathematical values: -1 is never 2^64 - 1.
bool prop_number_equals_signed(const prop_number* number, int64_t value);
// A plain comparison of stored bits would not do: a signed -1 has all 64 bits set, just like the
// unsigned 2^64 - 1.
bool prop_number_equals_unsigned(const prop_number* number, uint64_t value);
inline bool prop_number_equals_integer(const prop_number* number, int64_t value)
{
    return prop_number_equals_signed(number, value);
}
inline bool prop_number_equals_unsigned_integer(const prop_number* number, uint64_t value)
{
    return prop_number_equals_unsigned(number, value);
}

// The stored bits, whatever the signedness.
uint64_t prop_number_unsigned_value(const prop_number* number);
// The same 64 bits read as signed, with no range check: an unsigned 2^64 - 1 comes back as -1. Use
// prop_number_value() where that matters.
inline int64_t prop_number_signed_value(const prop_number* number)
{
    return prop_number_unsigned_value(number);
}
inline int64_t prop_number_integer_value(const prop_number* number)
{
    return prop_number_signed_value(number);
}
inline uint64_t prop_number_unsigned_integer_value(const prop_number* number)
{
    return prop_number_unsigned_value(number);
}

// The lower bound is signed and the upper unsigned so that one call can describe the range of any
// integer type, from -2^63 for int64_t up to 2^64 - 1 for uint64_t.
bool prop_number_within(const prop_number* number, int64_t low, uint64_t high);

// False unless the value fits T.
template <typename T>
bool prop_number_value(const prop_number* number, T* value)
{
    // The limits of T become the range: for int8_t that is -128 to 127, so 200 is refused and
    // *value is left as it was. Past this test the narrowing cast loses nothing: -5 is stored as
    // 2^64 - 5, whose low byte 0xfb is -5 again. A null number fails here as well.
    if (!prop_number_within(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
        return false;
    *value = static_cast<T>(prop_number_unsigned_value(number));
    return true;
}

// clang-format off
inline bool prop_number_schar_value(const prop_number* number, signed char* value) { return prop_number_value(number, value); }
inline bool prop_number_uchar_value(const prop_number* number, unsigned char* value) { return prop_number_value(number, value); }
inline bool prop_number_short_value(const prop_number* number, short* value) { return prop_number_value(number, value); }
inline bool prop_number_ushort_value(const prop_number* number, unsigned short* value) { return prop_number_value(number, value); }
inline bool prop_number_int_value(const prop_number* number, int* value) { return prop_number_value(number, value); }
// The type of the pointer alone picks the range. With 32-bit integers, 3000000000 is refused by
// the int form above and accepted here, while -1 goes the other way.
inline bool prop_number_uint_value(const prop_number* number, unsigned* value) { return prop_number_value(number, value); }
inline bool prop_number_long_value(const prop_number* number, long* value) { return prop_number_value(number, value); }
inline bool prop_number_ulong_value(const prop_number* number, unsigned long* value) { return prop_number_value(number, value); }
inline bool prop_number_longlong_value(const prop_number* number, long long* value) { return prop_number_value(number, value); }
inline bool prop_number_ulonglong_value(const prop_number* number, unsigned long long* value) { return prop_number_value(number, value); }
inline bool prop_number_intptr_value(const prop_number* number, intptr_t* value) { return prop_number_value(number, value); }
inline bool prop_number_uintptr_value(const prop_number* number, uintptr_t* value) { return prop_number_value(number, value); }
inline bool prop_number_int8_value(const prop_number* number, int8_t* value) { return prop_number_value(number, value); }
inline bool prop_number_uint8_value(const prop_number* number, uint8_t* value) { return prop_number_value(number, value); }
inline bool prop_number_int16_value(const prop_number* number, int16_t* value) { return prop_number_value(number, value); }
inline bool prop_number_uint16_value(const prop_number* number, uint16_t* value) { return prop_number_value(number, value); }
inline bool prop_number_int32_value(const prop_number* number, int32_t* value) { return prop_number_value(number, value); }
inline bool prop_number_uint32_value(const prop_number* number, uint32_t* value) { return prop_number_value(number, value); }
inline bool prop_number_int64_value(const prop_number* number, int64_t* value) { return prop_number_value(number, value); }
// Even the 64-bit forms can fail: this one refuses any negative number, and the int64_t form
// refuses 2^63 and above.
inline bool prop_number_uint64_value(const prop_number* number, uint64_t* value) { return prop_number_value(number, value); }
// clang-format on

// Strings. The first two make mutable ones; "nocopy" keeps pointing at the caller's characters.

prop_string* prop_string_create();
// The text is copied, and the object is private to the caller: two calls with the same text give
// two objects. Null text gives null.
prop_string* prop_string_create_cstring(const char* text);
// Gives an immutable string, which is shared: equal texts can yield the same object, so compare by
// value and expect no fresh object.
prop_string* prop_string_create_copy(const char* text);
// The characters must outlive the object, and not just this caller's use of it: immutable strings
// are interned, so someone else asking for the same text may be given this very object. A string
// literal fits well.
prop_string* prop_string_create_nocopy(const char* text);
inline prop_string* prop_string_create_cstring_nocopy(const char* text)
{
    return prop_string_create_nocopy(text);
}
// The result is immutable although its text is new, so prop_string_append() refuses it. Take
// prop_string_copy_mutable() of it to go on building.
prop_string* prop_string_create_format(const char* format, ...);
// An immutable string only gains a reference, as it can never change. A mutable one is duplicated,
// so later appends to the original do not show in the copy.
prop_string* prop_string_copy(prop_string* string);
prop_string* prop_string_copy_mutable(const prop_string* string);
// Counts the characters without the closing zero byte, so a buffer for the text needs one more.
size_t prop_string_size(const prop_string* string);
// The pointer belongs to the string. It ends with the object, and for a mutable string also with
// the next append, which moves the text to a new block.
const char* prop_string_value(const prop_string* string);
inline const char* prop_string_cstring_nocopy(const prop_string* string) { return prop_string_value(string); }
// `size` is that of the buffer and must leave room for the closing zero: "abc" needs at least 4.
// When it is too small, nothing is written.
bool prop_string_copy_value(const prop_string* string, void* buffer, size_t size);
char* prop_string_cstring(const prop_string* string); // a copy, for kern_free()
bool prop_string_mutable(const prop_string* string);
// False for an immutable string, a null tail or a shortage of memory, and the string is then
// unchanged. A string may be appended to itself.
bool prop_string_append(prop_string* string, const prop_string* tail);
bool prop_string_append_cstring(prop_string* string, const char* tail);
bool prop_string_equals(prop_string* a, prop_string* b);
bool prop_string_equals_string(const prop_string* string, const char* text);
inline bool prop_string_equals_cstring(const prop_string* string, const char* text)
{
    return prop_string_equals_string(string, text);
}

// Returned when either side is null. It is negative, so code that looks only at the sign would
// sort a null before everything: test for this value first. As it is not 0, the equality calls
// answer false for null.
inline constexpr int PROP_STRING_INCOMPARABLE = -666;
int prop_string_compare(const prop_string* a, const prop_string* b);
int prop_string_compare_string(const prop_string* string, const char* text);

// Data. The first makes a mutable object. An empty one has a null pointer.

prop_data* prop_data_create_data(const void* bytes, size_t size);
// No bytes, whether by a null pointer or a zero size, still gives an object, an empty one. Null is
// left for a failed copy.
prop_data* prop_data_create_copy(const void* bytes, size_t size);
// The bytes must stay in place until the object is freed. Data is not interned, so unlike a
// borrowed string this object reaches only those it is handed to.
prop_data* prop_data_create_nocopy(const void* bytes, size_t size);
inline prop_data* prop_data_create_data_nocopy(const void* bytes, size_t size)
{
    return prop_data_create_nocopy(bytes, size);
}
// Only mutable data is duplicated. Any other gains a reference and is returned as it is.
prop_data* prop_data_copy(prop_data* data);
size_t prop_data_size(const prop_data* data);
// Null both for a null object and for an empty one, and prop_data_size() is 0 for both, so neither
// call tells the two apart.
const void* prop_data_value(const prop_data* data);
inline const void* prop_data_data_nocopy(const prop_data* data) { return prop_data_value(data); }
// There is no closing zero, so a buffer of exactly the data's size is enough. Empty data gives
// false, having nothing to copy.
bool prop_data_copy_value(const prop_data* data, void* buffer, size_t size);
void* prop_data_data(const prop_data* data); // a copy, for kern_free()
bool prop_data_equals(prop_data* a, prop_data* b);
// Null `bytes` never match, not even empty data, whereas prop_data_equals() finds two empty
// objects equal.
bool prop_data_equals_data(const prop_data* data, const void* bytes, size_t size);

// Arrays. Copies share their elements.

prop_array* prop_array_create();
prop_array* prop_array_create_with_capacity(unsigned capacity);
prop_array* prop_array_copy(prop_array* array);
prop_array* prop_array_copy_mutable(prop_array* array);
unsigned prop_array_capacity(prop_array* array);
unsigned prop_array_count(prop_array* array);
bool prop_array_ensure_capacity(prop_array* array, unsigned capacity);
void prop_array_make_immutable(prop_array* array);
bool prop_array_mutable(prop_array* array);
// The element is borrowed from the array. Retain it before anything that might remove it, or
// release the array, while it is still in use.
prop_object* prop_array_get(prop_array* array, unsigned index);
// The array takes a reference of its own, so the caller still has to release the one it holds. For
// an object made just for the array, use the next call.
bool prop_array_add(prop_array* array, prop_object* object);
bool prop_array_add_and_rel(prop_array* array, prop_object* object); // consumes the caller's reference
bool prop_array_set(prop_array* array, unsigned index, prop_object* object);
void prop_array_remove(prop_array* array, unsigned index);
prop_object_iterator* prop_array_iterator(prop_array* array);
bool prop_array_equals(prop_array* a, prop_array* b);

// Dictionaries, kept in key order. Copies share their objects.

inline constexpr size_t PROP_KEY_MAX = 128;

prop_dictionary* prop_dictionary_create();
prop_dictionary* prop_dictionary_create_with_capacity(unsigned capacity);
prop_dictionary* prop_dictionary_copy(prop_dictionary* dict);
prop_dictionary* prop_dictionary_copy_mutable(prop_dictionary* dict);
void prop_dictionary_make_immutable(prop_dictionary* dict);
unsigned prop_dictionary_count(prop_dictionary* dict);
bool prop_dictionary_ensure_capacity(prop_dictionary* dict, unsigned capacity);
// Borrowed in the same way as an array's element: it may go away once the key is removed or set to
// something else.
prop_object* prop_dictionary_get(prop_dictionary* dict, const char* key);
bool prop_dictionary_set(prop_dictionary* dict, const char* key, prop_object* object);
bool prop_dictionary_set_and_rel(prop_dictionary* dict, const char* key, prop_object* object);
void prop_dictionary_remove(prop_dictionary* dict, const char* key);
prop_array* prop_dictionary_all_keys(prop_dictionary* dict);
prop_object_iterator* prop_dictionary_iterator(prop_dictionary* dict);
bool prop_dictionary_equals(prop_dictionary* a, prop_dictionary* b);

const char* prop_dictionary_keysym_value(const prop_dictionary_keysym* keysym);
inline const char* prop_dictionary_keysym_cstring_nocopy(const prop_dictionary_keysym* keysym)
{
    return prop_dictionary_keysym_value(keysym);
}
bool prop_dictionary_keysym_equals(prop_dictionary_keysym* a,
                                   prop_dictionary_keysym* b); // keysyms are interned
// The step from key to object in a loop, since a dictionary's iterator yields keysyms and not the
// objects under them.
prop_object* prop_dictionary_get_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym);
bool prop_dictionary_set_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym,
                                prop_object* object);
void prop_dictionary_remove_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym);

// Plain values under a key. A getter answers false for a missing key, another kind or a value out of range.

bool prop_dictionary_get_dict(prop_dictionary* dict, const char* key, prop_dictionary** value);
// The answer says whether a boolean was found, and *value what it was: a stored false gives true
// here, with *value set to false.
bool prop_dictionary_get_bool(prop_dictionary* dict, const char* key, bool* value);
bool prop_dictionary_set_bool(prop_dictionary* dict, const char* key, bool value);
// The characters still belong to the string in the dictionary, so use them before that string can
// be replaced or removed, or take a copy with prop_dictionary_get_cstring().
bool prop_dictionary_get_string(prop_dictionary* dict, const char* key, const char** value);
inline bool prop_dictionary_get_cstring_nocopy(prop_dictionary* dict, const char* key, const char** value)
{
    return prop_dictionary_get_string(dict, key, value);
}
bool prop_dictionary_get_cstring(prop_dictionary* dict, const char* key, char** copy); // for kern_free()
bool prop_dictionary_set_string(prop_dictionary* dict, const char* key, const char* value);
// The rule of prop_string_create_nocopy() holds here too: the characters must stay in place for as
// long as anyone holds the string, which can be longer than the dictionary lives.
bool prop_dictionary_set_string_nocopy(prop_dictionary* dict, const char* key, const char* value);
inline bool prop_dictionary_set_cstring(prop_dictionary* dict, const char* key, const char* value)
{
    return prop_dictionary_set_string(dict, key, value);
}
inline bool prop_dictionary_set_cstring_nocopy(prop_dictionary* dict, const char* key, const char* value)
{
    return prop_dictionary_set_string_nocopy(dict, key, value);
}
// The bytes are lent by the data object and must not be freed. prop_data_copy_value() is the way
// to keep them beyond its life.
bool prop_dictionary_get_data(prop_dictionary* dict, const char* key, const void** bytes, size_t* size);
bool prop_dictionary_set_data(prop_dictionary* dict, const char* key, const void* bytes, size_t size);
bool prop_dictionary_set_data_nocopy(prop_dictionary* dict, const char* key, const void* bytes, size_t size);

// Numbers under a key: a getter takes only a value that fits, a setter keeps the signedness of its type.
template <typename T>
bool prop_dictionary_get_number(prop_dictionary* dict, const char* key, T* value)
{
    // Each step passes a failure on as null: a missing key, then an object of another kind, and
    // then the range check answers false. So 70000 under the key, read into a uint16_t, gives
    // false and leaves *value alone.
    return prop_number_value(prop_cast<prop_number>(prop_dictionary_get(dict, key)), value);
}

// The new number is handed over with its only reference and nothing here releases it, so
// prop_dictionary_set_and_rel() has to consume it whatever it answers.
template <typename T>
bool prop_dictionary_set_number(prop_dictionary* dict, const char* key, T value)
{
    // T decides how the value is widened to 64 bits: an int of -1 is stored as -1, but an unsigned
    // 0xffffffff as 4294967295, which the int getter then refuses.
    if constexpr (std::is_signed_v<T>)
        return prop_dictionary_set_and_rel(dict, key, prop_number_create_signed(value));
    else
        return prop_dictionary_set_and_rel(dict, key, prop_number_create_unsigned(value));
}

// clang-format off
inline bool prop_dictionary_get_schar(prop_dictionary* dict, const char* key, signed char* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uchar(prop_dictionary* dict, const char* key, unsigned char* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_short(prop_dictionary* dict, const char* key, short* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_ushort(prop_dictionary* dict, const char* key, unsigned short* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_int(prop_dictionary* dict, const char* key, int* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uint(prop_dictionary* dict, const char* key, unsigned* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_long(prop_dictionary* dict, const char* key, long* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_ulong(prop_dictionary* dict, const char* key, unsigned long* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_longlong(prop_dictionary* dict, const char* key, long long* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_ulonglong(prop_dictionary* dict, const char* key, unsigned long long* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_intptr(prop_dictionary* dict, const char* key, intptr_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uintptr(prop_dictionary* dict, const char* key, uintptr_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_int8(prop_dictionary* dict, const char* key, int8_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uint8(prop_dictionary* dict, const char* key, uint8_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_int16(prop_dictionary* dict, const char* key, int16_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uint16(prop_dictionary* dict, const char* key, uint16_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_int32(prop_dictionary* dict, const char* key, int32_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uint32(prop_dictionary* dict, const char* key, uint32_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_int64(prop_dictionary* dict, const char* key, int64_t* value) { return prop_dictionary_get_number(dict, key, value); }
inline bool prop_dictionary_get_uint64(prop_dictionary* dict, const char* key, uint64_t* value) { return prop_dictionary_get_number(dict, key, value); }
// The width of the setter is not stored, only the value and its signedness. A 100 set here can be
// read back by the uint64 getter, while a -1 cannot.
inline bool prop_dictionary_set_schar(prop_dictionary* dict, const char* key, signed char value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uchar(prop_dictionary* dict, const char* key, unsigned char value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_short(prop_dictionary* dict, const char* key, short value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_ushort(prop_dictionary* dict, const char* key, unsigned short value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_int(prop_dictionary* dict, const char* key, int value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uint(prop_dictionary* dict, const char* key, unsigned value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_long(prop_dictionary* dict, const char* key, long value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_ulong(prop_dictionary* dict, const char* key, unsigned long value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_longlong(prop_dictionary* dict, const char* key, long long value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_ulonglong(prop_dictionary* dict, const char* key, unsigned long long value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_intptr(prop_dictionary* dict, const char* key, intptr_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uintptr(prop_dictionary* dict, const char* key, uintptr_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_int8(prop_dictionary* dict, const char* key, int8_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uint8(prop_dictionary* dict, const char* key, uint8_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_int16(prop_dictionary* dict, const char* key, int16_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uint16(prop_dictionary* dict, const char* key, uint16_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_int32(prop_dictionary* dict, const char* key, int32_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uint32(prop_dictionary* dict, const char* key, uint32_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_int64(prop_dictionary* dict, const char* key, int64_t value) { return prop_dictionary_set_number(dict, key, value); }
inline bool prop_dictionary_set_uint64(prop_dictionary* dict, const char* key, uint64_t value) { return prop_dictionary_set_number(dict, key, value); }
// clang-format on

// The XML form. The text is for kern_free(); null stands for any failure.

char* prop_array_externalize(prop_array* array);
char* prop_dictionary_externalize(prop_dictionary* dict);
prop_array* prop_array_internalize(const char* text);
prop_dictionary* prop_dictionary_internalize(const char* text);

// To and from the calling process. A text of `limit` bytes or more is E2BIG, a malformed one EIO. The
// "ioctl" forms are EFAULT for a request that does not carry data that way.

inline constexpr size_t prop_object_copyin_limit = 128 * 1024;

// Answers with an error number, so unlike the boolean calls above, non-zero is the failure. On
// success the caller owns the new array, which suits prop_ref::out().
[[nodiscard]] int prop_array_copyin_size(const prop_ioctl_ref* ref, prop_array** array, size_t limit);
// `command` is the ioctl request being served; it must be one that carries data from the process
// into the kernel.
[[nodiscard]] int prop_array_copyin_ioctl_size(const prop_ioctl_ref* ref, ioctl_word command,
                                               prop_array** array, size_t limit);
// The limit itself is already too much: of the default 131072 bytes, a text may have at most
// 131071.
[[nodiscard]] inline int prop_array_copyin(const prop_ioctl_ref* ref, prop_array** array)
{
    return prop_array_copyin_size(ref, array, prop_object_copyin_limit);
}
[[nodiscard]] inline int prop_array_copyin_ioctl(const prop_ioctl_ref* ref, ioctl_word command,
                                                 prop_array** array)
{
    return prop_array_copyin_ioctl_size(ref, command, array, prop_object_copyin_limit);
}
[[nodiscard]] int prop_array_copyout(prop_ioctl_ref* ref, prop_array* array);
// Here the request must carry data the other way, from the kernel to the process.
[[nodiscard]] int prop_array_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command, prop_array* array);

[[nodiscard]] int prop_dictionary_copyin_size(const prop_ioctl_ref* ref, prop_dictionary** dict,
                                              size_t limit);
[[nodiscard]] int prop_dictionary_copyin_ioctl_size(const prop_ioctl_ref* ref, ioctl_word command,
                                                    prop_dictionary** dict, size_t limit);
// Where larger dictionaries are expected, call the "size" form with a limit of your own; the limit
// bounds how much text one request can make the kernel take in.
[[nodiscard]] inline int prop_dictionary_copyin(const prop_ioctl_ref* ref, prop_dictionary** dict)
{
    return prop_dictionary_copyin_size(ref, dict, prop_object_copyin_limit);
}
[[nodiscard]] inline int prop_dictionary_copyin_ioctl(const prop_ioctl_ref* ref, ioctl_word command,
                                                      prop_dictionary** dict)
{
    return prop_dictionary_copyin_ioctl_size(ref, command, dict, prop_object_copyin_limit);
}
[[nodiscard]] int prop_dictionary_copyout(prop_ioctl_ref* ref, prop_dictionary* dict);
[[nodiscard]] int prop_dictionary_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command,
                                                prop_dictionary* dict);
