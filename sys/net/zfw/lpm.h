// Longest-prefix match over 4- and 16-byte keys: one hash map per prefix length and a bitmap of the
// lengths present, so that a lookup probes only those, longest first.
//
// Writers are serialised by the caller. Lookups may run beside a writer only where the caller's lock says
// so: the writer allocates everything first (lpm_prepare), and the calls that change the structure
// (lpm_insert_prepared, lpm_remove, lpm_clear) neither allocate nor sleep, so a spin lock can cover them.
// What they unlink is handed back in the preparation record and freed by lpm_finish, outside that lock.
#pragma once

#include "lib/base.h"

struct lpm;
struct lpm_ent;

using lpm_clear_fn = void (*)(void* arg, const void* key, size_t length, void* value);

struct lpm_prep {
    lpm_ent* entry;    // for the key, unless it was already there
    lpm_ent** buckets; // a larger array for the prefix length, when it needs one
    size_t count;
    lpm_ent** old_buckets; // what the insertion replaced
    size_t old_count;
};

lpm* lpm_create();
void lpm_destroy(lpm* lpm);

// May sleep. False when memory ran out.
bool lpm_prepare(lpm* lpm, size_t length, unsigned prefix, lpm_prep* prep);
void lpm_finish(lpm_prep* prep);

// Allocates, links and frees in one: for a caller that holds no spin lock. -1 when memory ran out.
[[nodiscard]] int lpm_insert(lpm* lpm, const void* key, size_t length, unsigned prefix, void* value);

// Prefix length 0 is the default for keys of that length.
void lpm_insert_prepared(lpm* lpm, const void* key, size_t length, unsigned prefix, void* value,
                         lpm_prep* prep);
// -1 when there is no such prefix. The entry goes to `*unlinked` for lpm_free_entry.
[[nodiscard]] int lpm_remove(lpm* lpm, const void* key, size_t length, unsigned prefix, lpm_ent** unlinked);
void lpm_free_entry(lpm_ent* entry);
void* lpm_lookup(lpm* lpm, const void* key, size_t length);
void* lpm_lookup_prefix(lpm* lpm, const void* key, size_t length, unsigned prefix);

// Frees every entry and bucket array (so not under a spin lock), calling the callback first for each.
void lpm_clear(lpm* lpm, lpm_clear_fn callback, void* arg);
