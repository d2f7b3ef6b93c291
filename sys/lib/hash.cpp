/*
 * Two non-cryptographic hashes of a byte range: one gives a single 32-bit value, the other three
 * at once. Both read little-endian words without needing alignment.
 */
#include "lib/hash.h"

#include "lib/endian.h"
#include "lib/string.h"

uint32_t murmurhash2(const void* key, size_t size, uint32_t seed)
{
    constexpr uint32_t MULTIPLIER = 0x5bd1e995;
    auto bytes = static_cast<const uint8_t*>(key);
    uint32_t hash = seed ^ size;

    for (; size >= sizeof(le32); size -= sizeof(le32), bytes += sizeof(le32)) {
        const uint32_t block = load<le32>(bytes) * MULTIPLIER;
        hash = hash * MULTIPLIER ^ (block ^ block >> 24) * MULTIPLIER;
    }
    if (size != 0) {
        // The one to three leftover bytes enter as a little-endian number, at shifts 0, 8 and 16.
        for (size_t i = 0; i < size; ++i)
            hash ^= bytes[i] << 8 * i;
        hash *= MULTIPLIER;
    }
    hash = (hash ^ hash >> 13) * MULTIPLIER;
    return hash ^ hash >> 15;
}

// Jenkins' 1996 mixing function.
static void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    static constexpr uint8_t shifts[3][3] = {{13, 8, 13}, {12, 16, 5}, {3, 10, 15}};

    // Each line uses the variable the line before has just changed, so their order is part of the
    // result.
    for (const auto& shift : shifts) {
        a = (a - b - c) ^ c >> shift[0];
        b = (b - c - a) ^ a << shift[1];
        c = (c - a - b) ^ b >> shift[2];
    }
}

void mi_vector_hash(const void* key, size_t size, uint32_t seed, uint32_t hashes[3])
{
    constexpr uint32_t GOLDEN_RATIO = 0x9e3779b9;
    struct block {
        le32 a, b, c;
    };
    uint32_t a = GOLDEN_RATIO, b = GOLDEN_RATIO, c = seed;

    auto next = static_cast<const block*>(key);
    for (const block* end = next + size / sizeof(block); next != end; ++next) {
        a += next->a;
        b += next->b;
        c += next->c;
        mix(a, b, c);
    }

    block tail{};
    // At most 11 bytes remain, so the top byte of `tail.c` stays zero and the shift by 8 below
    // loses nothing. A 30-byte key leaves 6: four in `a`, two in `b`.
    memcpy(&tail, next, size % sizeof(block));
    hashes[0] = a + tail.a;
    hashes[1] = b + tail.b;
    hashes[2] = c + size + (tail.c << 8); // the length takes the lowest byte
    // Runs even when no tail is left, so the length is mixed in for each key.
    mix(hashes[0], hashes[1], hashes[2]);
}
