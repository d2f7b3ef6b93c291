// The constant-database writer: each key gets three slots of an index 1.24 times the number of keys from
// the vector hash, and slot values are chosen by peeling that 3-hypergraph so that the three slots of a key
// add up, modulo the number of keys, to the key's entry. A cycle means another seed.
#include "kern/alloc/kmem.h"
#include "lib/cdbr.h"
#include "lib/endian.h"
#include "lib/hash.h"
#include "lib/string.h"
#include "zfwctl.h"

namespace {

// Builds a constant-database image in memory: a header, the slot table, the offset table and the
// key bytes, in that order. zfwctl_cdb_write sizes the tables and calls assign with one seed after
// another until the slots can be solved, at most MAX_SEEDS times. Only then does it allocate the
// image and write the tables through put, in the narrowest widths that hold their values.
constexpr unsigned SLOTS = 3, MAX_SEEDS = 64;

// A largest value of 255 takes 1 byte, 256 takes 2 and 65536 takes 4.
uint8_t width_for(uint32_t largest) { return largest <= 0xff ? 1 : largest <= 0xffff ? 2 : 4; }

void put(uint8_t* at, uint8_t width, uint32_t value)
{
    // Lowest byte first, whatever the host's order: 0x1234 in width 2 is stored as 34 12.
    for (uint8_t i = 0; i < width; i++)
        at[i] = uint8_t(value >> (8 * i));
}

template <typename T>
T* zalloc(size_t count)
{
    return static_cast<T*>(kern_malloc(count ? count * sizeof(T) : 1, M_ZERO));
}

// Slot values for this seed, or false on a cycle.
bool assign(const uint8_t* const* values, const size_t* lengths, uint32_t n, uint32_t index_size,
            uint32_t seed, uint32_t* slots)
{
    uint32_t* vertices = zalloc<uint32_t>(size_t(n) * SLOTS);
    uint32_t* degree = zalloc<uint32_t>(index_size);
    uint32_t* edges_of = zalloc<uint32_t>(index_size); // xor of the edges at a vertex: the last one left
    uint32_t* order = zalloc<uint32_t>(n);
    uint32_t* free_vertex = zalloc<uint32_t>(n);
    bool* removed = zalloc<bool>(n);
    // The first scan queues a vertex at most once, and each peeled key adds at most SLOTS more, so
    // this room is enough.
    uint32_t* queue = zalloc<uint32_t>(size_t(n) * SLOTS + index_size);
    for (uint32_t e = 0; e < n; e++) {
        uint32_t hashes[SLOTS];
        mi_vector_hash(values[e], lengths[e], seed, hashes);
        for (unsigned s = 0; s < SLOTS; s++) {
            const uint32_t v = hashes[s] % index_size;
            vertices[e * SLOTS + s] = v;
            degree[v]++;
            edges_of[v] ^= e;
        }
    }
    size_t head = 0, tail = 0, peeled = 0;
    for (uint32_t v = 0; v < index_size; v++)
        if (degree[v] == 1)
            queue[tail++] = v;
    while (head < tail) {
        const uint32_t v = queue[head++];
        // The vertex may have lost its last edge since it was queued, when that edge was peeled
        // from another end.
        if (degree[v] != 1)
            continue;
        const uint32_t e = edges_of[v];
        if (removed[e])
            continue;
        removed[e] = true;
        order[peeled] = e;
        free_vertex[peeled++] = v;
        for (unsigned s = 0; s < SLOTS; s++) {
            const uint32_t w = vertices[e * SLOTS + s];
            degree[w]--;
            edges_of[w] ^= e;
            if (degree[w] == 1)
                queue[tail++] = w;
        }
    }
    const bool acyclic = peeled == n;
    if (acyclic) {
        for (uint32_t v = 0; v < index_size; v++)
            slots[v] = 0;
        // Backwards, because the free vertex of a key touches only keys peeled before it. Those
        // are solved later, so setting the slot disturbs no key that is already solved.
        for (size_t i = peeled; i-- > 0;) {
            const uint32_t e = order[i], f = free_vertex[i];
            uint64_t others = 0;
            bool skipped = false;
            for (unsigned s = 0; s < SLOTS; s++) {
                const uint32_t w = vertices[e * SLOTS + s];
                if (w == f && !skipped)
                    skipped = true;
                else
                    others += slots[w];
            }
            // Adding a multiple of n keeps the subtraction from going below zero. With n = 5, e =
            // 1 and others = 9 this gives (1 + 15 - 4) % 5 = 2, and 9 + 2 = 11 leaves 1 again.
            slots[f] = uint32_t((e + uint64_t(n) * SLOTS - others % n) % n);
        }
    }
    kern_free(vertices);
    kern_free(degree);
    kern_free(edges_of);
    kern_free(order);
    kern_free(free_vertex);
    kern_free(removed);
    kern_free(queue);
    return acyclic;
}

} // namespace

// Returns an image the caller frees with kern_free, or null. The values must differ: two equal
// ones share their three vertices under every seed, so neither can be peeled.
void* zfwctl_cdb_write(const uint8_t* const* values, const size_t* lengths, size_t count, size_t* size)
{
    const uint32_t n = uint32_t(count);
    // Rounded up: 10 keys get 13 slots.
    uint32_t index_size = uint32_t((uint64_t(n) * 124 + 99) / 100);
    if (index_size < 1)
        index_size = 1;
    uint32_t data_size = 0;
    for (size_t i = 0; i < count; i++)
        data_size += uint32_t(lengths[i]);

    uint32_t* slots = zalloc<uint32_t>(index_size);
    uint32_t seed = 0;
    bool found = n == 0;
    for (unsigned attempt = 0; !found && attempt < MAX_SEEDS; attempt++) {
        seed = 0x9e3779b9u * (attempt + 1);
        found = assign(values, lengths, n, index_size, seed, slots);
    }
    if (!found) {
        kern_free(slots);
        return nullptr;
    }

    // Slot values are below n, which never exceeds index_size, so this width holds them; the
    // largest offset is data_size itself.
    const uint8_t index_width = width_for(index_size), offset_width = width_for(data_size);
    const size_t offsets_at = roundup2(size_t(index_size) * index_width, size_t(offset_width));
    const size_t data_at = offsets_at + (size_t(n) + 1) * offset_width;
    *size = sizeof(cdb_header) + data_at + data_size;
    uint8_t* image = static_cast<uint8_t*>(kern_malloc(*size, M_ZERO));
    if (!image) {
        kern_free(slots);
        return nullptr;
    }
    cdb_header* header = reinterpret_cast<cdb_header*>(image);
    memcpy(header->magic, CDB_MAGIC, sizeof CDB_MAGIC);
    header->data_size = data_size;
    header->entries = n;
    header->index_size = index_size;
    header->seed = seed;
    uint8_t* tables = image + sizeof(cdb_header);
    for (uint32_t v = 0; v < index_size; v++)
        put(tables + size_t(v) * index_width, index_width, slots[v]);
    uint32_t offset = 0;
    // One offset more than there are keys, so the last key also has an end: lengths 4 and 16 give
    // 0, 4, 20.
    for (uint32_t i = 0; i <= n; i++) {
        put(tables + offsets_at + size_t(i) * offset_width, offset_width, offset);
        if (i < n) {
            memcpy(tables + data_at + offset, values[i], lengths[i]);
            offset += uint32_t(lengths[i]);
        }
    }
    kern_free(slots);
    return image;
}
