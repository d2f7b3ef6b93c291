// Names from a shared pool of words.
#include "dev/verbose/dev_verbose.h"

#include "kern/log/printf.h"
#include "lib/string.h"

// Joins the words of the record that starts at `offsets` into the buffer; the buffer if anything was added.
static const char* join_words(char* buffer, size_t size, const char* words, size_t word_count,
                              const uint32_t* offsets, const uint32_t* end)
{
    if (size < 3) { // no room for a character, its blank and the NUL
        if (size > 0)
            buffer[0] = '\0';
        return nullptr;
    }
    buffer[0] = '\0';
    const size_t bound = size - 2;
    bool any = false;
    for (const uint32_t* offset = offsets; offset < end && *offset != 0; ++offset) {
        if (*offset >= word_count)
            break;
        strlcat(buffer, words + *offset, bound);
        const size_t length = strlen(buffer);
        buffer[length] = ' ';
        buffer[length + 1] = '\0';
        any = true;
    }
    if (!any)
        return nullptr;
    const size_t length = strlen(buffer);
    if (length > 0 && buffer[length - 1] == ' ')
        buffer[length - 1] = '\0';
    return buffer;
}

// Finds the record whose `keys` leading integers equal `wanted`; its first word offset, or null.
static const uint32_t* find_record(const uint32_t* table, size_t count, const uint32_t* wanted, size_t keys)
{
    size_t at = 0;
    while (at + keys <= count) {
        bool match = true;
        for (size_t k = 0; k < keys; ++k)
            match = match && table[at + k] == wanted[k];
        if (match)
            return table + at + keys;
        at += keys;
        while (at < count && table[at] != 0)
            ++at;
        ++at; // past the record's 0
    }
    return nullptr;
}

const char* dev_findvendor(char* buffer, size_t size, const char* words, size_t word_count,
                           const uint32_t* vendors, size_t vendor_count, uint32_t vendor, const char* format)
{
    const uint32_t key[] = {vendor};
    const uint32_t* record = find_record(vendors, vendor_count, key, countof(key));
    if (!record) {
        snprintf(buffer, size, format, vendor);
        return nullptr;
    }
    return join_words(buffer, size, words, word_count, record, vendors + vendor_count);
}

const char* dev_findproduct(char* buffer, size_t size, const char* words, size_t word_count,
                            const uint32_t* products, size_t product_count, uint32_t vendor, uint32_t product,
                            const char* format)
{
    const uint32_t key[] = {vendor, product};
    const uint32_t* record = find_record(products, product_count, key, countof(key));
    if (!record) {
        snprintf(buffer, size, format, product);
        return nullptr;
    }
    return join_words(buffer, size, words, word_count, record, products + product_count);
}
