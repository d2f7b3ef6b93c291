/*
 * Walks, counts, searches and extends packed string lists. strlist_next() is the one function that
 * steps through a list; the others loop around it and keep no state but a byte offset. Both kinds
 * of match run through score() and differ only in the comparison handed to it. Appending builds a
 * new block and frees the old one, so pointers taken from the list earlier are stale afterwards.
 */
#include "lib/strlist.h"

#include "lib/heap.h"
#include "lib/string.h"

const char* strlist_next(const char* list, size_t size, size_t* offset)
{
    if (!list || !offset || *offset >= size)
        return nullptr;
    // Two NULs in a row make an empty string, which counts as an entry.
    const char* entry = list + *offset;
    *offset += strlen(entry) + 1;
    return entry;
}

unsigned strlist_count(const char* list, size_t size)
{
    unsigned count = 0;
    for (size_t offset = 0; strlist_next(list, size, &offset);)
        ++count;
    return count;
}

const char* strlist_string(const char* list, size_t size, unsigned index)
{
    size_t offset = 0;
    const char* entry = strlist_next(list, size, &offset);
    for (; entry && index != 0; --index)
        entry = strlist_next(list, size, &offset);
    return entry;
}

static bool equals(const char* text, const char* entry) { return strcmp(text, entry) == 0; }
static bool fits(const char* text, const char* entry) { return pmatch(text, entry, nullptr) == PMATCH_WHOLE; }

// The number of entries from the first match to the end.
static int score(const char* list, size_t size, const char* text, bool (*matches)(const char*, const char*))
{
    size_t offset = 0;
    while (const char* entry = strlist_next(list, size, &offset)) {
        if (matches(text, entry))
            return 1 + strlist_count(list + offset, size - offset);
    }
    return 0;
}

int strlist_match(const char* list, size_t size, const char* text) { return score(list, size, text, equals); }
int strlist_pmatch(const char* list, size_t size, const char* text) { return score(list, size, text, fits); }

int strlist_index(const char* list, size_t size, const char* text)
{
    const int from_end = strlist_match(list, size, text);
    // Turns the score back into a position: the second of three entries scores 2, and 3 - 2 = 1.
    return from_end != 0 ? static_cast<int>(strlist_count(list, size)) - from_end : -1;
}

bool strlist_append(char** list, size_t* size, const char* text)
{
    const size_t grown_size = *size + strlen(text) + 1;
    auto grown = static_cast<char*>(kmem_zalloc(grown_size, KM_SLEEP));

    // The text is copied before the old block is freed, so it may itself be an entry of this list.
    strcpy(grown + *size, text);
    if (*list) {
        memcpy(grown, *list, *size);
        kmem_free(*list, *size);
    }
    *list = grown;
    *size = grown_size;
    return true;
}
