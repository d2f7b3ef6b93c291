// Longest-prefix match: a hash map of masked keys per prefix length, FNV-1a hashed, and a 128-bit map of
// the lengths in use. Keys are masked into aligned copies before they are hashed or compared.
#include "net/zfw/lpm.h"

#include "kern/alloc/kmem.h"
#include "lib/cstring.h"

namespace {

// Maps address prefixes to values. An insertion has three steps: lpm_prepare() allocates an entry
// and, if needed, a larger bucket array, lpm_insert_prepared() just relinks, and lpm_finish()
// frees what was left over or replaced; lpm_insert() runs them in that order. A lookup masks the
// key for the lengths marked in the bitmap, longest first, and falls back to the default for the
// key's size. Prefix length 0 has no map, as its values live in the two default slots.
constexpr unsigned MAX_PREFIX = 128, MAX_KEY = 16, MAP_GROWTH_SLACK = 8;
constexpr uint32_t FNV_OFFSET = 0x811c9dc5, FNV_PRIME = 16777619;

struct lpm_hmap {
    size_t buckets; // a power of two, 0 before first use
    size_t items;
    lpm_ent** bucket;
};

} // namespace

// length is the key's size in bytes, 4 or 16, not its prefix length, which follows from the map
// holding the entry. The key is stored masked.
struct lpm_ent {
    lpm_ent* next;
    void* value;
    size_t length;
    uint8_t key[MAX_KEY];
};

// maps[n - 1] serves prefix length n for both key sizes, so lengths 1 to 32 may mix 4- and 16-byte
// keys in one map.
struct lpm {
    uint32_t bitmask[MAX_PREFIX / 32];
    uint32_t flags;
    void* defaults[2]; // for 4- and 16-byte keys
    lpm_hmap maps[MAX_PREFIX];
};

namespace {

uint32_t fnv1a(const uint8_t* key, size_t length)
{
    uint32_t hash = FNV_OFFSET;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ key[i]) * FNV_PRIME;
    return hash;
}

void mask_key(const void* key, size_t length, unsigned prefix, uint8_t* out)
{
    const uint8_t* in = static_cast<const uint8_t*>(key);
    for (size_t i = 0; i < length; i++) {
        // For prefix 20, bytes 0 and 1 keep 8 bits, byte 2 keeps 20 - 16 = 4 and byte 3 none.
        // 0xff00 >> 4 is 0x0ff0, whose low byte 0xf0 is the mask; keeping 0 bits gives 0x00 and
        // keeping 8 gives 0xff.
        const unsigned kept = prefix > i * 8 ? (prefix - i * 8 < 8 ? prefix - i * 8 : 8) : 0;
        out[i] = in[i] & uint8_t(0xff00 >> kept);
    }
}

void** default_slot(lpm* lpm, size_t length) { return &lpm->defaults[length == MAX_KEY ? 1 : 0]; }

bool valid(size_t length, unsigned prefix)
{
    return (length == 4 || length == MAX_KEY) && prefix <= length * 8;
}

// Prefix 24 is word 0, bit 31 - 23 = 8; prefix 33 is word 1, bit 31. Prefix 0 must not get here,
// since prefix - 1 would wrap.
uint32_t& bitmap_word(lpm* lpm, unsigned prefix) { return lpm->bitmask[(prefix - 1) / 32]; }
uint32_t bitmap_bit(unsigned prefix) { return 1u << (31 - (prefix - 1) % 32); }

// Returns the link that points at the entry, not the entry, so that lpm_remove() can unlink it
// without walking the chain again. The key must already be masked.
lpm_ent** find(lpm_hmap& map, const uint8_t* key, size_t length)
{
    if (!map.buckets)
        return nullptr;
    // The mask picks a valid bucket because the bucket count is a power of two.
    lpm_ent** link = &map.bucket[fnv1a(key, length) & (map.buckets - 1)];
    for (; *link; link = &(*link)->next)
        if ((*link)->length == length && memcmp((*link)->key, key, length) == 0)
            return link;
    return nullptr;
}

// Returns 0 when the array is large enough. An empty map wants 0 + 8 and gets 8 buckets; with one
// item the target is 9, so the next insertion moves to 16. Buckets thus outnumber items.
size_t needed_buckets(const lpm_hmap& map)
{
    const size_t target = map.items + MAP_GROWTH_SLACK;
    if (map.buckets >= target)
        return 0;
    size_t count = 1;
    while (count < target)
        count <<= 1;
    return count;
}

} // namespace

lpm* lpm_create() { return kmem_new<struct lpm>(KM_SLEEP); }

void lpm_destroy(lpm* lpm)
{
    lpm_clear(lpm, nullptr, nullptr);
    kmem_delete(lpm);
}

bool lpm_prepare(lpm* lpm, size_t length, unsigned prefix, lpm_prep* prep)
{
    *prep = {};
    if (!valid(length, prefix) || prefix == 0)
        return true;
    // Allocated before it is known whether the key exists; an entry that turns out not to be
    // needed is freed by lpm_finish().
    prep->entry = kmem_new<lpm_ent>(KM_SLEEP);
    if (const size_t count = needed_buckets(lpm->maps[prefix - 1])) {
        prep->buckets = static_cast<lpm_ent**>(kmem_zalloc(count * sizeof(lpm_ent*), KM_SLEEP));
        prep->count = count;
    }
    return true;
}

void lpm_finish(lpm_prep* prep)
{
    if (prep->entry)
        kmem_delete(prep->entry);
    if (prep->buckets)
        kmem_free(prep->buckets, prep->count * sizeof(lpm_ent*));
    if (prep->old_buckets)
        kmem_free(prep->old_buckets, prep->old_count * sizeof(lpm_ent*));
    *prep = {};
}

// The record must come from lpm_prepare() for the same key length and prefix, with no other
// insertion in between: the code below relies on its entry, and on its buckets when the map has
// none.
void lpm_insert_prepared(lpm* lpm, const void* key, size_t length, unsigned prefix, void* value,
                         lpm_prep* prep)
{
    if (!valid(length, prefix))
        return;
    if (prefix == 0) {
        *default_slot(lpm, length) = value;
        return;
    }
    lpm_hmap& map = lpm->maps[prefix - 1];
    if (prep->buckets) {
        // Rehash into the larger array; the old one is freed by lpm_finish.
        for (size_t i = 0; i < map.buckets; i++)
            while (lpm_ent* entry = map.bucket[i]) {
                // The old chain is advanced before entry->next is overwritten, or the rest of the
                // chain would be lost.
                map.bucket[i] = entry->next;
                lpm_ent** head = &prep->buckets[fnv1a(entry->key, entry->length) & (prep->count - 1)];
                entry->next = *head;
                *head = entry;
            }
        prep->old_buckets = std::exchange(map.bucket, prep->buckets);
        prep->old_count = std::exchange(map.buckets, prep->count);
        prep->buckets = nullptr;
        prep->count = 0;
    }
    uint8_t masked[MAX_KEY];
    mask_key(key, length, prefix, masked);
    // An existing key just gets the new value, and the prepared entry stays in the record.
    if (lpm_ent** link = find(map, masked, length)) {
        (*link)->value = value;
        return;
    }
    // Taking the entry out of the record passes it to the map, so lpm_finish() will not free it.
    lpm_ent* entry = std::exchange(prep->entry, nullptr);
    memcpy(entry->key, masked, length);
    entry->length = length;
    entry->value = value;
    lpm_ent** head = &map.bucket[fnv1a(masked, length) & (map.buckets - 1)];
    entry->next = *head;
    *head = entry;
    map.items++;
    bitmap_word(lpm, prefix) |= bitmap_bit(prefix);
}

int lpm_insert(lpm* lpm, const void* key, size_t length, unsigned prefix, void* value)
{
    lpm_prep prep;
    if (!lpm_prepare(lpm, length, prefix, &prep))
        return -1;
    lpm_insert_prepared(lpm, key, length, prefix, value, &prep);
    lpm_finish(&prep);
    return 0;
}

int lpm_remove(lpm* lpm, const void* key, size_t length, unsigned prefix, lpm_ent** unlinked)
{
    *unlinked = nullptr;
    if (!valid(length, prefix))
        return -1;
    if (prefix == 0) {
        *default_slot(lpm, length) = nullptr;
        return 0;
    }
    lpm_hmap& map = lpm->maps[prefix - 1];
    uint8_t masked[MAX_KEY];
    mask_key(key, length, prefix, masked);
    lpm_ent** link = find(map, masked, length);
    if (!link)
        return -1;
    *unlinked = *link;
    *link = (*link)->next;
    // The bitmap bit stays set even when the map becomes empty; a lookup then probes that length,
    // finds nothing and goes on to shorter ones.
    map.items--;
    return 0;
}

void lpm_free_entry(lpm_ent* entry)
{
    if (entry)
        kmem_delete(entry);
}

void* lpm_lookup_prefix(lpm* lpm, const void* key, size_t length, unsigned prefix)
{
    if (!valid(length, prefix))
        return nullptr;
    if (prefix == 0)
        return *default_slot(lpm, length);
    uint8_t masked[MAX_KEY];
    mask_key(key, length, prefix, masked);
    lpm_ent** link = find(lpm->maps[prefix - 1], masked, length);
    return link ? (*link)->value : nullptr;
}

void* lpm_lookup(lpm* lpm, const void* key, size_t length)
{
    if (length != 4 && length != MAX_KEY)
        return nullptr;
    // A 4-byte key uses word 0 alone, lengths 1 to 32; a 16-byte key starts at word 3, lengths 97
    // to 128.
    for (int word = int(length / 4) - 1; word >= 0; word--) {
        uint32_t bits = lpm->bitmask[word];
        // The lowest bit of a word is its longest prefix length.
        while (bits) {
            const unsigned bit = unsigned(__builtin_ctz(bits));
            bits &= bits - 1;
            // Reverses bitmap_bit(): bit 8 of word 0 gives 32 - 8 = 24.
            const unsigned prefix = unsigned(word) * 32 + (32 - bit);
            uint8_t masked[MAX_KEY];
            mask_key(key, length, prefix, masked);
            // The first hit is the longest match and ends the search, even if its value is null.
            if (lpm_ent** link = find(lpm->maps[prefix - 1], masked, length))
                return (*link)->value;
        }
    }
    return *default_slot(lpm, length);
}

// The callback gets the masked key without its prefix length, and an entry's key is valid only
// during the call.
void lpm_clear(lpm* lpm, lpm_clear_fn callback, void* arg)
{
    for (lpm_hmap& map : lpm->maps) {
        for (size_t i = 0; i < map.buckets; i++)
            while (lpm_ent* entry = map.bucket[i]) {
                map.bucket[i] = entry->next;
                if (callback)
                    callback(arg, entry->key, entry->length, entry->value);
                kmem_delete(entry);
            }
        if (map.bucket)
            kmem_free(map.bucket, map.buckets * sizeof(lpm_ent*));
        // With buckets back at 0, find() treats the map as empty and the next lpm_prepare()
        // allocates an array again.
        map = {};
    }
    static constexpr uint8_t zeros[MAX_KEY] = {};
    if (callback) {
        // Both defaults are reported whether or not they were set, so the callback must accept a
        // null value.
        callback(arg, zeros, 4, lpm->defaults[0]);
        callback(arg, zeros, MAX_KEY, lpm->defaults[1]);
    }
    lpm->defaults[0] = lpm->defaults[1] = nullptr;
    for (uint32_t& word : lpm->bitmask)
        word = 0;
}
