// Strings and data. Immutable strings are interned.
#include "kern/log/printf.h"
#include "libprop/internal.h"

namespace {

// Decides two things: whether the bytes are freed with the object, and whether the object may
// change. For strings, the two immutable kinds are also interned and the mutable one is not.
enum class ownership : uint8_t { owned, borrowed, owned_mutable };

// What a prop_string really points to. `text` is not null and `size` is its strlen(), which an
// append has to keep true.
struct string_record : prop_string {
    const char* text;
    size_t size;
    // Links the record into _prop_string_tree. A mutable string never enters the tree.
    rb_node node;
    ownership storage;
};

// `bytes` is null exactly when `size` is 0, which data_create() sees to.
struct data_record : prop_data {
    const void* bytes; // null when empty
    size_t size;
    ownership storage;
};

// The order of the intern tree. It holds only because an interned text never changes, or a record
// would sit in the wrong place.
struct by_text {
    static const char* key(const string_record* string) { return string->text; }
    static int compare(const string_record* string, const char* text) { return strcmp(string->text, text); }
};

// An unchecked cast: the caller must know that the object is a string, and not null if it goes on
// to read it.
const string_record* string_of(const prop_object* object)
{
    return static_cast<const string_record*>(object);
}
const data_record* data_of(const prop_object* object) { return static_cast<const data_record*>(object); }

constinit prop_pool _prop_string_pool = {"propstng", sizeof(string_record)};
constinit prop_pool _prop_data_pool = {"propdata", sizeof(data_record)};
LINK_SET_ADD(prop_linkpools, _prop_string_pool);
LINK_SET_ADD(prop_linkpools, _prop_data_pool);

// Holds the immutable strings, owned and borrowed alike.
constinit prop_intern_table<string_record, by_text> _prop_string_tree;

void free_storage(const void* bytes, ownership storage)
{
    if (bytes && storage != ownership::borrowed)
        kern_free(const_cast<void*>(bytes));
}

// An interned string must leave the tree when its last reference goes, before
// prop_object_release() frees it, or a later lookup could find a dead record.
bool string_drop(prop_object* object)
{
    return string_of(object)->storage == ownership::owned_mutable ? prop_object_drop(object)
                                                                  : _prop_string_tree.drop(object);
}

void _prop_string_free(prop_object* object)
{
    free_storage(string_of(object)->text, string_of(object)->storage);
    pool_put(&_prop_string_pool.objects, object);
}

// Reached for two different objects, as prop_object_equals() settles identical ones itself. A
// mutable "a" and an interned "a" are equal, so the text has to be compared.
bool _prop_string_equals(const prop_object* a, const prop_object* b)
{
    return strcmp(string_of(a)->text, string_of(b)->text) == 0;
}

void _prop_data_free(prop_object* object)
{
    free_storage(data_of(object)->bytes, data_of(object)->storage);
    pool_put(&_prop_data_pool.objects, object);
}

bool _prop_data_equals(const prop_object* a, const prop_object* b)
{
    // Two empty objects need their own case, because prop_data_equals_data() answers false for
    // null bytes.
    return data_of(a)->size == data_of(b)->size &&
           (data_of(a)->size == 0 || prop_data_equals_data(data_of(a), data_of(b)->bytes, data_of(b)->size));
}

constexpr prop_object_type_ops _prop_object_type_string = {PROP_TYPE_STRING, string_drop, _prop_string_free,
                                                           _prop_string_equals};
constexpr prop_object_type_ops _prop_object_type_data = {PROP_TYPE_DATA, prop_object_drop, _prop_data_free,
                                                         _prop_data_equals};

} // namespace

// Null for no bytes.
static void* duplicate(const void* bytes, size_t size)
{
    void* copy = bytes && size != 0 ? kern_malloc(size, M_WAITOK) : nullptr;
    return copy ? memcpy(copy, bytes, size) : nullptr;
}

// The closing zero is counted in, so even "" copies one byte and does not come out as null.
static char* duplicate(const char* text)
{
    return text ? static_cast<char*>(duplicate(text, strlen(text) + 1)) : nullptr;
}

static char* format_text(const char* format, va_list arguments)
{
    va_list measured;
    // Measuring uses up a va_list, and the arguments are needed again for the real output, so the
    // first pass works on a copy.
    va_copy(measured, arguments);
    const int length = vsnprintf(nullptr, 0, format, measured);
    va_end(measured);

    // The length leaves out the closing zero: "%d" with 42 measures 2 and takes 3 bytes. A
    // negative length is a formatting error and gives null.
    auto text = length < 0 ? nullptr : static_cast<char*>(kern_malloc(length + 1, M_WAITOK));
    if (text)
        vsnprintf(text, length + 1, format, arguments);
    return text;
}

namespace {

// Takes over `text` unless it is borrowed. Use the returned pointer: interning may answer with an
// older string of the same text.
prop_string* _prop_string_instantiate(const char* text, ownership storage)
{
    // Also carries a failed duplicate() or format_text() through to the caller as null.
    if (!text)
        return nullptr;

    auto string = prop_object_create<string_record>(_prop_string_pool, _prop_object_type_string);
    string->text = text;
    string->size = strlen(text);
    string->storage = storage;
    return storage == ownership::owned_mutable ? string : _prop_string_tree.intern(string);
}

} // namespace

// The text must come from kern_malloc(), as it ends in kern_free().
prop_string* prop_string_adopt(char* text) { return _prop_string_instantiate(text, ownership::owned); }
prop_string* prop_string_create() { return prop_string_create_cstring(""); }
prop_string* prop_string_create_cstring(const char* text)
{
    return _prop_string_instantiate(duplicate(text), ownership::owned_mutable);
}
prop_string* prop_string_create_copy(const char* text) { return prop_string_adopt(duplicate(text)); }
prop_string* prop_string_create_nocopy(const char* text)
{
    return _prop_string_instantiate(text, ownership::borrowed);
}

prop_string* prop_string_create_format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = format_text(format, arguments);
    va_end(arguments);
    return prop_string_adopt(text);
}

prop_string* prop_string_copy(prop_string* string)
{
    return prop_string_mutable(string) ? prop_string_copy_mutable(string) : prop_retained(string);
}

prop_string* prop_string_copy_mutable(const prop_string* string)
{
    return prop_string_create_cstring(prop_string_value(string));
}

size_t prop_string_size(const prop_string* string) { return string ? string_of(string)->size : 0; }
const char* prop_string_value(const prop_string* string)
{
    return string ? string_of(string)->text : nullptr;
}
char* prop_string_cstring(const prop_string* string) { return duplicate(prop_string_value(string)); }

bool prop_string_mutable(const prop_string* string)
{
    return string && string_of(string)->storage == ownership::owned_mutable;
}

bool prop_string_copy_value(const prop_string* string, void* buffer, size_t size)
{
    // An equal size is refused too, as strcpy() below also writes the closing zero.
    if (!string || !buffer || size <= prop_string_size(string))
        return false;
    strcpy(static_cast<char*>(buffer), prop_string_value(string));
    return true;
}

bool prop_string_append(prop_string* string, const prop_string* tail)
{
    return prop_string_append_cstring(string, prop_string_value(tail));
}

bool prop_string_append_cstring(prop_string* string, const char* tail)
{
    // Interned strings may be shared and are sorted by their text, so only mutable ones can be
    // changed.
    if (!prop_string_mutable(string) || !tail)
        return false;

    // A new block, since the tail may be the string itself.
    auto record = static_cast<string_record*>(string);
    // Appending "ab" to itself gives 4, and a block of 5.
    const size_t size = record->size + strlen(tail);
    auto joined = static_cast<char*>(kern_malloc(size + 1, M_WAITOK));
    if (!joined)
        return false;
    strcat(strcpy(joined, record->text), tail);
    // The old text is freed only now, after the tail has been read from it.
    free_storage(std::exchange(record->text, joined), record->storage);
    record->size = size;
    return true;
}

bool prop_string_equals_string(const prop_string* string, const char* text)
{
    return prop_string_compare_string(string, text) == 0;
}

bool prop_string_equals(prop_string* a, prop_string* b) { return a && b && prop_object_equals(a, b); }

int prop_string_compare(const prop_string* a, const prop_string* b)
{
    return prop_string_compare_string(a, prop_string_value(b));
}

int prop_string_compare_string(const prop_string* string, const char* text)
{
    return string && text ? strcmp(prop_string_value(string), text) : PROP_STRING_INCOMPARABLE;
}

// Takes over `bytes` unless they are borrowed, even when the result is empty.
static prop_data* data_create(const void* bytes, size_t size, ownership storage)
{
    auto data = prop_object_create<data_record>(_prop_data_pool, _prop_object_type_data);
    data->storage = storage;
    if (bytes && size != 0) {
        data->bytes = bytes;
        data->size = size;
    } else {
        // A block with size 0 is not recorded in the object, so _prop_data_free() would never see
        // it. It has to be freed here.
        free_storage(bytes, storage);
    }
    return data;
}

static prop_data* data_create_copy(const void* bytes, size_t size, ownership storage)
{
    void* copy = duplicate(bytes, size);
    // A null copy means failure only if there was something to copy; otherwise it stands for empty
    // data.
    return copy || !bytes || size == 0 ? data_create(copy, size, storage) : nullptr;
}

prop_data* prop_data_adopt(void* bytes, size_t size) { return data_create(bytes, size, ownership::owned); }

prop_data* prop_data_create_data(const void* bytes, size_t size)
{
    return data_create_copy(bytes, size, ownership::owned_mutable);
}

prop_data* prop_data_create_copy(const void* bytes, size_t size)
{
    return data_create_copy(bytes, size, ownership::owned);
}

prop_data* prop_data_create_nocopy(const void* bytes, size_t size)
{
    return data_create(bytes, size, ownership::borrowed);
}

prop_data* prop_data_copy(prop_data* data)
{
    // Null skips this branch and goes to prop_retained(), like immutable data.
    if (data && data_of(data)->storage == ownership::owned_mutable)
        return prop_data_create_data(prop_data_value(data), prop_data_size(data));
    return prop_retained(data);
}

size_t prop_data_size(const prop_data* data) { return data ? data_of(data)->size : 0; }
const void* prop_data_value(const prop_data* data) { return data ? data_of(data)->bytes : nullptr; }
void* prop_data_data(const prop_data* data) { return duplicate(prop_data_value(data), prop_data_size(data)); }

bool prop_data_copy_value(const prop_data* data, void* buffer, size_t size)
{
    if (!buffer || !prop_data_value(data) || size < prop_data_size(data))
        return false;
    memcpy(buffer, prop_data_value(data), prop_data_size(data));
    return true;
}

bool prop_data_equals_data(const prop_data* data, const void* bytes, size_t size)
{
    return data && bytes && size == prop_data_size(data) &&
           (size == 0 || memcmp(prop_data_value(data), bytes, size) == 0);
}

bool prop_data_equals(prop_data* a, prop_data* b) { return a && b && prop_object_equals(a, b); }
