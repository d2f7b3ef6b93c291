// Name/value lists: ordered lists of typed pairs, which nest.
//
// A list can be built without checking each step. Adding to a null or failed list does nothing, the first
// failure is kept, and nvlist_error() tells at the end. A list belongs to one thread at a time.
//
// "add" and "append" copy their value; "move" hands over a kern_malloc() block or a list, even when it
// fails. "get", "take" and "free" panic if there is no such pair: for a list that came from a program ask
// nvlist_exists() first, or use the dnvlist readers.
#pragma once

#include "abi/nvlist.h"
#include "lib/base.h"

enum nv_type : uint8_t {
    NV_TYPE_NONE, // in lookups: any type
    NV_TYPE_NULL,
    NV_TYPE_BOOL,
    NV_TYPE_NUMBER,
    NV_TYPE_STRING,
    NV_TYPE_NVLIST,
    NV_TYPE_DESCRIPTOR, // never carried by the kernel
    NV_TYPE_BINARY,
    NV_TYPE_BOOL_ARRAY,
    NV_TYPE_NUMBER_ARRAY,
    NV_TYPE_STRING_ARRAY,
    NV_TYPE_NVLIST_ARRAY,
    NV_TYPE_DESCRIPTOR_ARRAY,        // never carried by the kernel
    NV_TYPE_NVLIST_ARRAY_NEXT = 254, // packed form only: the end of an array element
    NV_TYPE_NVLIST_UP = 255,         // packed form only: the end of a nested list
};

// The flags a list keeps and packs; a program may give no others.
inline constexpr int NV_FLAG_PUBLIC = NV_FLAG_IGNORE_CASE | NV_FLAG_NO_UNIQUE;

inline constexpr size_t NV_NAME_MAX = 2048; // with the NUL

// Freeing, cloning and packing recurse, so a buffer that nests deeper is refused.
inline constexpr unsigned NVLIST_MAX_DEPTH = 16;

struct nvlist;
struct nvpair;

nvlist* nvlist_create(int flags);
nvlist* nvlist_clone(const nvlist* list); // null for a failed list
void nvlist_destroy(nvlist* list);
int nvlist_error(const nvlist* list); // ENOMEM for null
void nvlist_set_error(nvlist* list, int error);
bool nvlist_empty(const nvlist* list);
int nvlist_flags(const nvlist* list);

// The next pair's name, or null. `*cookie` starts as null.
const char* nvlist_next(const nvlist* list, nv_type* type, void** cookie);

// The list that holds this one and, in `*cookie`, the pair it is the value of.
const nvlist* nvlist_get_parent(const nvlist* list, void** cookie);
const nvlist* nvlist_get_array_next(const nvlist* list);
bool nvlist_in_array(const nvlist* list);
const nvpair* nvlist_get_nvpair_parent(const nvlist* list);
const nvpair* nvlist_get_array_next_nvpair(const nvlist* list); // the pair that the next element belongs to

// The walk of a whole tree without recursion: the next element of this list's array, else (with the pair in
// `*cookie`) the list that holds the pair that this list is a value of; null at the top.
const nvlist* nvlist_get_pararr(const nvlist* list, void** cookie);

// Replaces every flag, the private ones too: for a list that is being rebuilt.
void nvlist_set_flags(nvlist* list, int flags);

bool nvlist_exists(const nvlist* list, const char* name, nv_type type = NV_TYPE_NONE);
void nvlist_free(nvlist* list, const char* name, nv_type type = NV_TYPE_NONE);

// clang-format off
inline bool nvlist_exists_null(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_NULL); }
inline bool nvlist_exists_bool(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_BOOL); }
inline bool nvlist_exists_number(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_NUMBER); }
inline bool nvlist_exists_string(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_STRING); }
inline bool nvlist_exists_nvlist(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_NVLIST); }
inline bool nvlist_exists_binary(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_BINARY); }
inline bool nvlist_exists_bool_array(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_BOOL_ARRAY); }
inline bool nvlist_exists_number_array(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_NUMBER_ARRAY); }
inline bool nvlist_exists_string_array(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_STRING_ARRAY); }
inline bool nvlist_exists_nvlist_array(const nvlist* list, const char* name) { return nvlist_exists(list, name, NV_TYPE_NVLIST_ARRAY); }
inline void nvlist_free_null(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_NULL); }
inline void nvlist_free_bool(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_BOOL); }
inline void nvlist_free_number(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_NUMBER); }
inline void nvlist_free_string(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_STRING); }
inline void nvlist_free_nvlist(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_NVLIST); }
inline void nvlist_free_binary(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_BINARY); }
inline void nvlist_free_bool_array(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_BOOL_ARRAY); }
inline void nvlist_free_number_array(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_NUMBER_ARRAY); }
inline void nvlist_free_string_array(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_STRING_ARRAY); }
inline void nvlist_free_nvlist_array(nvlist* list, const char* name) { nvlist_free(list, name, NV_TYPE_NVLIST_ARRAY); }
// clang-format on

void nvlist_add_null(nvlist* list, const char* name);
void nvlist_add_bool(nvlist* list, const char* name, bool value);
void nvlist_add_number(nvlist* list, const char* name, uint64_t value);
void nvlist_add_string(nvlist* list, const char* name, const char* value);
void nvlist_add_stringf(nvlist* list, const char* name, const char* format, ...);
void nvlist_add_stringv(nvlist* list, const char* name, const char* format, va_list arguments);
void nvlist_add_nvlist(nvlist* list, const char* name, const nvlist* value);
void nvlist_add_binary(nvlist* list, const char* name, const void* value, size_t size);
void nvlist_add_bool_array(nvlist* list, const char* name, const bool* values, size_t count);
void nvlist_add_number_array(nvlist* list, const char* name, const uint64_t* values, size_t count);
void nvlist_add_string_array(nvlist* list, const char* name, const char* const* values, size_t count);
void nvlist_add_nvlist_array(nvlist* list, const char* name, const nvlist* const* values, size_t count);

// A list that already belongs to a pair is refused and left alone.
void nvlist_move_string(nvlist* list, const char* name, char* value);
void nvlist_move_nvlist(nvlist* list, const char* name, nvlist* value);
void nvlist_move_binary(nvlist* list, const char* name, void* value, size_t size);
void nvlist_move_bool_array(nvlist* list, const char* name, bool* values, size_t count);
void nvlist_move_number_array(nvlist* list, const char* name, uint64_t* values, size_t count);
void nvlist_move_string_array(nvlist* list, const char* name, char** values, size_t count);
void nvlist_move_nvlist_array(nvlist* list, const char* name, nvlist** values, size_t count);

void nvlist_append_bool_array(nvlist* list, const char* name, bool value);
void nvlist_append_number_array(nvlist* list, const char* name, uint64_t value);
void nvlist_append_string_array(nvlist* list, const char* name, const char* value);
void nvlist_append_nvlist_array(nvlist* list, const char* name, const nvlist* value);

// The size and count pointers may be null.
bool nvlist_get_bool(const nvlist* list, const char* name);
uint64_t nvlist_get_number(const nvlist* list, const char* name);
const char* nvlist_get_string(const nvlist* list, const char* name);
const nvlist* nvlist_get_nvlist(const nvlist* list, const char* name);
const void* nvlist_get_binary(const nvlist* list, const char* name, size_t* size);
const bool* nvlist_get_bool_array(const nvlist* list, const char* name, size_t* count);
const uint64_t* nvlist_get_number_array(const nvlist* list, const char* name, size_t* count);
const char* const* nvlist_get_string_array(const nvlist* list, const char* name, size_t* count);
const nvlist* const* nvlist_get_nvlist_array(const nvlist* list, const char* name, size_t* count);

bool nvlist_take_bool(nvlist* list, const char* name);
uint64_t nvlist_take_number(nvlist* list, const char* name);
char* nvlist_take_string(nvlist* list, const char* name);
nvlist* nvlist_take_nvlist(nvlist* list, const char* name);
void* nvlist_take_binary(nvlist* list, const char* name, size_t* size);
bool* nvlist_take_bool_array(nvlist* list, const char* name, size_t* count);
uint64_t* nvlist_take_number_array(nvlist* list, const char* name, size_t* count);
char** nvlist_take_string_array(nvlist* list, const char* name, size_t* count);
nvlist** nvlist_take_nvlist_array(nvlist* list, const char* name, size_t* count);

bool dnvlist_get_bool(const nvlist* list, const char* name, bool fallback);
uint64_t dnvlist_get_number(const nvlist* list, const char* name, uint64_t fallback);
const char* dnvlist_get_string(const nvlist* list, const char* name, const char* fallback);
const nvlist* dnvlist_get_nvlist(const nvlist* list, const char* name, const nvlist* fallback);
const void* dnvlist_get_binary(const nvlist* list, const char* name, size_t* size, const void* fallback,
                               size_t fallback_size);

bool dnvlist_take_bool(nvlist* list, const char* name, bool fallback);
uint64_t dnvlist_take_number(nvlist* list, const char* name, uint64_t fallback);
char* dnvlist_take_string(nvlist* list, const char* name, char* fallback);
nvlist* dnvlist_take_nvlist(nvlist* list, const char* name, nvlist* fallback);
void* dnvlist_take_binary(nvlist* list, const char* name, size_t* size, void* fallback, size_t fallback_size);

// Whole pairs.
nvpair* nvlist_get_nvpair(const nvlist* list, const char* name);
const char* nvpair_name(const nvpair* pair);
nv_type nvpair_type(const nvpair* pair);
const char* nvpair_type_string(int type);
void nvlist_add_nvpair(nvlist* list, const nvpair* pair);
bool nvlist_move_nvpair(nvlist* list, nvpair* pair); // a null pair is ENOMEM
void nvlist_remove_nvpair(nvlist* list, nvpair* pair);
void nvlist_free_nvpair(nvlist* list, nvpair* pair);
void nvpair_free(nvpair* pair);
nvpair* nvpair_clone(const nvpair* pair); // a deep copy that belongs to no list; null if memory is short

// The pairs of a list in order, and back. Null past either end.
nvpair* nvlist_first_nvpair(const nvlist* list);
nvpair* nvlist_next_nvpair(const nvlist* list, const nvpair* pair);
nvpair* nvlist_prev_nvpair(const nvlist* list, const nvpair* pair);
nvpair* nvpair_next(const nvpair* pair);
nvpair* nvpair_prev(const nvpair* pair);
const nvlist* nvpair_nvlist(const nvpair* pair); // the list that holds it, or null

// The packed form, in a kern_malloc() block. Unpacking trusts nothing, and the flags must be those packed.
size_t nvlist_size(const nvlist* list);
void* nvlist_pack(const nvlist* list, size_t* size);
nvlist* nvlist_unpack(const void* buffer, size_t size, int flags);
