// Scoring of a device's compatibility strings against a driver's table, for match routines.
//
// A device lists its strings from the most to the least specific, so an earlier string scores higher. The
// first table entry that scores at all decides. The "p" variants take the table's strings as patterns; the
// "strlist" variants take the device's strings as one buffer of NUL-terminated strings.
#pragma once

#include "lib/base.h"

struct device_compatible_entry {
    union {
        const char* compat; // null ends a table of strings
        uintptr_t id;
    };
    union {
        const void* data;
        uintptr_t value;
    };
};

int strarray_match(const char* const* array, size_t count, const char* string);
int strarray_pmatch(const char* const* array, size_t count, const char* pattern);

using compatible_table = const device_compatible_entry*;

int device_compatible_match(const char* const* strings, size_t count, compatible_table table);
int device_compatible_pmatch(const char* const* strings, size_t count, compatible_table table);
int device_compatible_match_strlist(const char* list, size_t size, compatible_table table);
int device_compatible_pmatch_strlist(const char* list, size_t size, compatible_table table);
int device_compatible_match_id(uintptr_t id, uintptr_t sentinel, compatible_table table);

compatible_table device_compatible_lookup(const char* const* strings, size_t count, compatible_table table);
compatible_table device_compatible_plookup(const char* const* strings, size_t count, compatible_table table);
compatible_table device_compatible_lookup_strlist(const char* list, size_t size, compatible_table table);
compatible_table device_compatible_plookup_strlist(const char* list, size_t size, compatible_table table);
compatible_table device_compatible_lookup_id(uintptr_t id, uintptr_t sentinel, compatible_table table);
