#include "kern/device/compatible.h"

#include "lib/string.h"
#include "lib/strlist.h"

template <typename Matches>
static int score_array(const char* const* array, size_t count, Matches matches)
{
    for (size_t i = 0; array && i < count; i++)
        if (matches(array[i]))
            return count - i;
    return 0;
}

int strarray_match(const char* const* array, size_t count, const char* string)
{
    return score_array(array, count, [&](const char* text) { return strcmp(text, string) == 0; });
}

int strarray_pmatch(const char* const* array, size_t count, const char* pattern)
{
    return score_array(array, count,
                       [&](const char* text) { return pmatch(text, pattern, nullptr) == PMATCH_WHOLE; });
}

namespace {

struct table_hit {
    compatible_table entry = nullptr;
    int score = 0;
};

} // namespace

template <typename Strings, typename Scorer>
static table_hit search(Strings strings, size_t size, compatible_table table, Scorer scorer)
{
    if (!strings || !size || !table)
        return {};
    for (; table->compat; table++)
        if (const int score = scorer(strings, size, table->compat))
            return {table, score};
    return {};
}

int device_compatible_match(const char* const* strings, size_t count, compatible_table table)
{
    return search(strings, count, table, strarray_match).score;
}

int device_compatible_pmatch(const char* const* strings, size_t count, compatible_table table)
{
    return search(strings, count, table, strarray_pmatch).score;
}

int device_compatible_match_strlist(const char* list, size_t size, compatible_table table)
{
    return search(list, size, table, strlist_match).score;
}

int device_compatible_pmatch_strlist(const char* list, size_t size, compatible_table table)
{
    return search(list, size, table, strlist_pmatch).score;
}

compatible_table device_compatible_lookup(const char* const* strings, size_t count, compatible_table table)
{
    return search(strings, count, table, strarray_match).entry;
}

compatible_table device_compatible_plookup(const char* const* strings, size_t count, compatible_table table)
{
    return search(strings, count, table, strarray_pmatch).entry;
}

compatible_table device_compatible_lookup_strlist(const char* list, size_t size, compatible_table table)
{
    return search(list, size, table, strlist_match).entry;
}

compatible_table device_compatible_plookup_strlist(const char* list, size_t size, compatible_table table)
{
    return search(list, size, table, strlist_pmatch).entry;
}

compatible_table device_compatible_lookup_id(uintptr_t id, uintptr_t sentinel, compatible_table table)
{
    for (; table->id != sentinel; table++)
        if (table->id == id)
            return table;
    return nullptr;
}

int device_compatible_match_id(uintptr_t id, uintptr_t sentinel, compatible_table table)
{
    return device_compatible_lookup_id(id, sentinel, table) != nullptr;
}
