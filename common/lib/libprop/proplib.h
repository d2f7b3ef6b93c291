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

#include "abi/ioctl.h"
#include "abi/proplib.h"
#include "lib/base.h"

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

struct prop_object_type_ops;

struct prop_object {
    const prop_object_type_ops* ops;
    unsigned references;
};

// The kinds, as callers see them. Their fields are the library's own.
struct prop_array : prop_object {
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

void prop_kern_init();

// Objects of any kind.

void prop_object_retain(prop_object* object);
void prop_object_release(prop_object* object);
prop_type prop_object_type(const prop_object* object);
bool prop_object_equals(prop_object* a, prop_object* b);

// Null unless the object is of that kind.
template <typename Kind>
Kind* prop_cast(prop_object* object)
{
    return prop_object_type(object) == Kind::type ? static_cast<Kind*>(object) : nullptr;
}

// Owns one reference until the end of the scope: `prop_ref reply(prop_dictionary_create());`
template <typename Kind>
class prop_ref : noncopyable {
public:
    explicit prop_ref(Kind* object = nullptr) : object_(object) {}
    ~prop_ref() { reset(); }

    operator Kind*() const { return object_; }
    Kind* get() const { return object_; }
    Kind* release() { return std::exchange(object_, nullptr); }

    void reset(Kind* object = nullptr)
    {
        if (Kind* old = std::exchange(object_, object))
            prop_object_release(old);
    }

    // For an out-parameter.
    Kind** out()
    {
        reset();
        return &object_;
    }

private:
    Kind* object_;
};

// An iterator yields an array's elements or a dictionary's keysyms, and null at the end or once an
// element has been added or removed.
struct prop_object_iterator;
prop_object* prop_object_iterator_next(prop_object_iterator* iterator);
void prop_object_iterator_reset(prop_object_iterator* iterator);
void prop_object_iterator_release(prop_object_iterator* iterator);

// Booleans.

prop_bool* prop_bool_create(bool value);
prop_bool* prop_bool_copy(prop_bool* boolean);
bool prop_bool_true(const prop_bool* boolean);

// Numbers: 64 bits, signed or unsigned.

prop_number* prop_number_create_signed(int64_t value);
prop_number* prop_number_create_unsigned(uint64_t value);
prop_number* prop_number_copy(prop_number* number);
bool prop_number_unsigned(const prop_number* number);
int prop_number_size(const prop_number* number); // the least of 8, 16, 32 and 64 bits that holds it
bool prop_number_equals_signed(const prop_number* number, int64_t value);
bool prop_number_equals_unsigned(const prop_number* number, uint64_t value);

// The stored bits, whatever the signedness.
uint64_t prop_number_unsigned_value(const prop_number* number);
inline int64_t prop_number_signed_value(const prop_number* number)
{
    return prop_number_unsigned_value(number);
}

bool prop_number_within(const prop_number* number, int64_t low, uint64_t high);

// False unless the value fits T.
template <typename T>
bool prop_number_value(const prop_number* number, T* value)
{
    if (!prop_number_within(number, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
        return false;
    *value = static_cast<T>(prop_number_unsigned_value(number));
    return true;
}

// Strings. The first two make mutable ones; "nocopy" keeps pointing at the caller's characters.

prop_string* prop_string_create();
prop_string* prop_string_create_cstring(const char* text);
prop_string* prop_string_create_copy(const char* text);
prop_string* prop_string_create_nocopy(const char* text);
prop_string* prop_string_create_format(const char* format, ...);
prop_string* prop_string_copy(prop_string* string);
prop_string* prop_string_copy_mutable(const prop_string* string);
size_t prop_string_size(const prop_string* string);
const char* prop_string_value(const prop_string* string);
bool prop_string_copy_value(const prop_string* string, void* buffer, size_t size);
char* prop_string_cstring(const prop_string* string); // a copy, for kern_free()
bool prop_string_mutable(const prop_string* string);
bool prop_string_append(prop_string* string, const prop_string* tail);
bool prop_string_append_cstring(prop_string* string, const char* tail);
bool prop_string_equals_string(const prop_string* string, const char* text);

inline constexpr int PROP_STRING_INCOMPARABLE = -666;
int prop_string_compare(const prop_string* a, const prop_string* b);
int prop_string_compare_string(const prop_string* string, const char* text);

// Data. The first makes a mutable object. An empty one has a null pointer.

prop_data* prop_data_create_data(const void* bytes, size_t size);
prop_data* prop_data_create_copy(const void* bytes, size_t size);
prop_data* prop_data_create_nocopy(const void* bytes, size_t size);
prop_data* prop_data_copy(prop_data* data);
size_t prop_data_size(const prop_data* data);
const void* prop_data_value(const prop_data* data);
bool prop_data_copy_value(const prop_data* data, void* buffer, size_t size);
void* prop_data_data(const prop_data* data); // a copy, for kern_free()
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
prop_object* prop_array_get(prop_array* array, unsigned index);
bool prop_array_add(prop_array* array, prop_object* object);
bool prop_array_add_and_rel(prop_array* array, prop_object* object); // consumes the caller's reference
bool prop_array_set(prop_array* array, unsigned index, prop_object* object);
void prop_array_remove(prop_array* array, unsigned index);
prop_object_iterator* prop_array_iterator(prop_array* array);

// Dictionaries, kept in key order. Copies share their objects.

inline constexpr size_t PROP_KEY_MAX = 128;

prop_dictionary* prop_dictionary_create();
prop_dictionary* prop_dictionary_create_with_capacity(unsigned capacity);
prop_dictionary* prop_dictionary_copy(prop_dictionary* dict);
prop_dictionary* prop_dictionary_copy_mutable(prop_dictionary* dict);
void prop_dictionary_make_immutable(prop_dictionary* dict);
unsigned prop_dictionary_count(prop_dictionary* dict);
bool prop_dictionary_ensure_capacity(prop_dictionary* dict, unsigned capacity);
prop_object* prop_dictionary_get(prop_dictionary* dict, const char* key);
bool prop_dictionary_set(prop_dictionary* dict, const char* key, prop_object* object);
bool prop_dictionary_set_and_rel(prop_dictionary* dict, const char* key, prop_object* object);
void prop_dictionary_remove(prop_dictionary* dict, const char* key);
prop_array* prop_dictionary_all_keys(prop_dictionary* dict);
prop_object_iterator* prop_dictionary_iterator(prop_dictionary* dict);

const char* prop_dictionary_keysym_value(const prop_dictionary_keysym* keysym);
prop_object* prop_dictionary_get_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym);
bool prop_dictionary_set_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym,
                                prop_object* object);
void prop_dictionary_remove_keysym(prop_dictionary* dict, const prop_dictionary_keysym* keysym);

// Plain values under a key. A getter answers false for a missing key, another kind or a value out of range.

bool prop_dictionary_get_dict(prop_dictionary* dict, const char* key, prop_dictionary** value);
bool prop_dictionary_get_bool(prop_dictionary* dict, const char* key, bool* value);
bool prop_dictionary_set_bool(prop_dictionary* dict, const char* key, bool value);
bool prop_dictionary_get_string(prop_dictionary* dict, const char* key, const char** value);
bool prop_dictionary_get_cstring(prop_dictionary* dict, const char* key, char** copy); // for kern_free()
bool prop_dictionary_set_string(prop_dictionary* dict, const char* key, const char* value);
bool prop_dictionary_set_string_nocopy(prop_dictionary* dict, const char* key, const char* value);
bool prop_dictionary_get_data(prop_dictionary* dict, const char* key, const void** bytes, size_t* size);
bool prop_dictionary_set_data(prop_dictionary* dict, const char* key, const void* bytes, size_t size);
bool prop_dictionary_set_data_nocopy(prop_dictionary* dict, const char* key, const void* bytes, size_t size);

// prop_dictionary_get_uint32(dict, key, &value), prop_dictionary_set_uint32(dict, key, value), and so on.
#define PROP_NUMBER_ACCESSORS(suffix, T, create)                                                             \
    inline bool prop_dictionary_get_##suffix(prop_dictionary* dict, const char* key, T* value)               \
    {                                                                                                        \
        return prop_number_value(prop_cast<prop_number>(prop_dictionary_get(dict, key)), value);             \
    }                                                                                                        \
    inline bool prop_dictionary_set_##suffix(prop_dictionary* dict, const char* key, T value)                \
    {                                                                                                        \
        return prop_dictionary_set_and_rel(dict, key, create(value));                                        \
    }

PROP_NUMBER_ACCESSORS(int, int, prop_number_create_signed)
PROP_NUMBER_ACCESSORS(int8, int8_t, prop_number_create_signed)
PROP_NUMBER_ACCESSORS(int16, int16_t, prop_number_create_signed)
PROP_NUMBER_ACCESSORS(int32, int32_t, prop_number_create_signed)
PROP_NUMBER_ACCESSORS(int64, int64_t, prop_number_create_signed)
PROP_NUMBER_ACCESSORS(uint, unsigned, prop_number_create_unsigned)
PROP_NUMBER_ACCESSORS(uint8, uint8_t, prop_number_create_unsigned)
PROP_NUMBER_ACCESSORS(uint16, uint16_t, prop_number_create_unsigned)
PROP_NUMBER_ACCESSORS(uint32, uint32_t, prop_number_create_unsigned)
PROP_NUMBER_ACCESSORS(uint64, uint64_t, prop_number_create_unsigned)
#undef PROP_NUMBER_ACCESSORS

// The XML form. The text is for kern_free(); null stands for any failure.

char* prop_array_externalize(prop_array* array);
char* prop_dictionary_externalize(prop_dictionary* dict);
prop_array* prop_array_internalize(const char* text);
prop_dictionary* prop_dictionary_internalize(const char* text);

// To and from the calling process. A text of `limit` bytes or more is E2BIG, a malformed one EIO.

inline constexpr size_t prop_object_copyin_limit = 128 * 1024;

[[nodiscard]] int prop_array_copyin(const prop_ioctl_ref* ref, prop_array** array,
                                    size_t limit = prop_object_copyin_limit);
[[nodiscard]] int prop_array_copyin_ioctl(const prop_ioctl_ref* ref, ioctl_word command, prop_array** array,
                                          size_t limit = prop_object_copyin_limit);
[[nodiscard]] int prop_array_copyout(prop_ioctl_ref* ref, prop_array* array);
[[nodiscard]] int prop_array_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command, prop_array* array);

[[nodiscard]] int prop_dictionary_copyin(const prop_ioctl_ref* ref, prop_dictionary** dict,
                                         size_t limit = prop_object_copyin_limit);
[[nodiscard]] int prop_dictionary_copyin_ioctl(const prop_ioctl_ref* ref, ioctl_word command,
                                               prop_dictionary** dict,
                                               size_t limit = prop_object_copyin_limit);
[[nodiscard]] int prop_dictionary_copyout(prop_ioctl_ref* ref, prop_dictionary* dict);
[[nodiscard]] int prop_dictionary_copyout_ioctl(prop_ioctl_ref* ref, ioctl_word command,
                                                prop_dictionary* dict);
