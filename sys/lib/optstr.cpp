#include "lib/optstr.h"

#include "lib/string.h"

bool optstr_get(const char* options, const char* key, char* value, size_t size)
{
    const size_t key_length = strlen(key);

    for (const char* word = options; *word;) {
        const char* end = word;
        while (*end && *end != ' ')
            ++end;
        if (word + key_length < end && strncmp(word, key, key_length) == 0 && word[key_length] == '=') {
            const char* found = word + key_length + 1;
            strlcpy(value, found, min<size_t>(size, end - found + 1));
            return true;
        }
        word = *end ? end + 1 : end;
    }
    return false;
}
