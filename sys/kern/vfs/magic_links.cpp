// Magic symbolic links: "@keyword" and "@{keyword}" in a link's text stand for facts about the system.

#include "kern/device/configuration.h"
#include "kern/exec/emul.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/identity.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"

using id_text = char[sizeof("4294967295")];

// Null for a word that is no keyword. An id is written into `scratch`.
static const char* keyword_value(const char* word, size_t length, id_text& scratch)
{
    // The word is not null-terminated, so its length is compared first; that also keeps "machine"
    // from matching the start of "machine_arch".
    const auto is = [=](const char* keyword) {
        return strlen(keyword) == length && memcmp(keyword, word, length) == 0;
    };
    const kauth_cred* cred = curlwp->cred;

    const std::pair<const char*, const char*> texts[] = {
        {"machine_arch", MACHINE_ARCH},  {"machine", MACHINE},
        {"hostname", hostname},          {"osrelease", osrelease},
        {"emul", curproc()->emul->name}, {"kernel_ident", kernel_ident},
        {"domainname", domainname},      {"ostype", ostype},
    };
    for (auto [keyword, text] : texts)
        if (is(keyword))
            return text;

    // These come from the calling thread's credentials, so one link can lead different users to
    // different places. "uid" and "gid" are the effective ids, the other two the real ones.
    const std::pair<const char*, uint32_t> ids[] = {
        {"uid", kauth_cred_geteuid(cred)},
        {"ruid", kauth_cred_getuid(cred)},
        {"gid", kauth_cred_getegid(cred)},
        {"rgid", kauth_cred_getgid(cred)},
    };
    for (auto [keyword, id] : ids) {
        if (is(keyword)) {
            snprintf(scratch, sizeof(scratch), "%u", id);
            return scratch;
        }
    }
    return nullptr;
}

// If a keyword starts at *cursor, steps over it and returns its value.
static const char* take_keyword(const char** cursor, const char* end, id_text& scratch)
{
    if (**cursor != '@')
        return nullptr;

    const char* word = *cursor + 1;
    const bool braced = word < end && *word == '{';
    word += braced;
    const char* word_end = word;
    // Without braces the word runs to the next slash or the end, so "@machine-x" names no keyword,
    // while "@{machine}-x" does.
    while (word_end < end && *word_end != (braced ? '}' : '/'))
        word_end++;
    if (braced && word_end == end)
        return nullptr;

    const char* value = keyword_value(word, word_end - word, scratch);
    if (value)
        *cursor = word_end + braced;
    return value;
}

// Expands the text in place, so the buffer must have room for MAXPATHLEN - 1 bytes however short
// the link is. With a real user id of 1000, "/tmp/@ruid" (10 bytes) becomes "/tmp/1000" (9). On
// ENAMETOOLONG neither the text nor *length has changed.
int symlink_magic(char* text, size_t* length)
{
    path_buffer expansion;
    size_t used = 0;

    for (const char *cursor = text, *end = text + *length; cursor < end;) {
        id_text scratch;
        const char* value = take_keyword(&cursor, end, scratch);
        // An '@' that starts no keyword is copied like any other byte. Inserted values are not
        // scanned again, so an '@' in the host name stays.
        const size_t size = value ? strlen(value) : 1;
        if (used + size >= MAXPATHLEN)
            return ENAMETOOLONG;
        memcpy(expansion + used, value ? value : cursor++, size);
        used += size;
    }
    memcpy(text, expansion, used);
    *length = used;
    return 0;
}
