/*
 * Opens a constant-database image in place and finds entries by number or key. cdbr_open_mem()
 * checks that header, tables and data fit the image, and keeps their positions in a heap record
 * that the other calls read. A key hashes to three index places, whose numbers add up to an entry
 * number; cdbr_get() turns that into a range of the data. Offsets are checked at each lookup, not
 * on opening.
 */
#include "lib/cdbr.h"

#include "lib/bits.h"
#include "lib/endian.h"
#include "lib/hash.h"
#include "lib/heap.h"
#include "lib/string.h"

namespace {

// A table of little-endian numbers, each just wide enough for `largest`.
struct packed_table {
    const uint8_t* base;
    uint8_t width;

    static uint8_t width_for(uint32_t largest)
    {
        return largest <= UINT8_MAX ? 1 : largest <= UINT16_MAX ? 2 : 4;
    }

    uint32_t operator[](uint32_t index) const
    {
        const uint8_t* item = base + size_t{index} * width;
        return width == 1 ? *item : width == 2 ? load<le16>(item) : load<le32>(item);
    }
};

// Remainders by a fixed divisor through one multiplication.
struct fast_divisor {
    uint32_t divisor;
    uint32_t multiplier = 1;
    uint8_t first_shift = 0, second_shift = 0;

    explicit fast_divisor(uint32_t value) : divisor(value)
    {
        // For divisor 0 or 1 the quotient comes out as the value itself, so the remainder is the
        // value for 0 and 0 for 1.
        if (divisor < 2)
            return;
        const int width = fls(divisor - 1);
        multiplier = (((uint64_t{1} << width) - divisor) << 32) / divisor + 1;
        first_shift = 1;
        second_shift = width - 1;
    }

    uint32_t remainder_of(uint32_t value) const
    {
        // Divisor 3 has multiplier 1431655766 and both shifts 1: for 10, `high` is 3, 3 + (7 >> 1)
        // is 6, 6 >> 1 is 3, and 10 - 9 leaves 1. Halving the difference before adding keeps the
        // sum within 32 bits.
        const uint32_t high = uint64_t{value} * multiplier >> 32;
        return value - divisor * ((high + ((value - high) >> first_shift)) >> second_shift);
    }
};

} // namespace

struct cdbr {
    cdbr_unmap unmap;
    void* cookie;
    void* image;
    size_t image_size;
    packed_table index, offsets;
    const uint8_t* data;
    uint32_t data_size;
    uint32_t seed;
    fast_divisor entries, index_size;
};

cdbr* cdbr_open_mem(void* image, size_t size, int, cdbr_unmap unmap, void* cookie)
{
    auto header = static_cast<const cdb_header*>(image);
    if (size < sizeof(*header) || memcmp(header->magic, CDB_MAGIC, sizeof(CDB_MAGIC)) != 0)
        return nullptr;

    // In 64 bits, where no header can make them wrap.
    const uint8_t index_width = packed_table::width_for(header->index_size);
    const uint8_t offset_width = packed_table::width_for(header->data_size);
    const uint64_t offsets_at = roundup2(uint64_t{header->index_size} * index_width, offset_width);
    // One offset more than there are entries, since each entry ends where the next begins. With
    // index size 3, 5 entries and 1000 data bytes, the offsets start at 4 and the data at 4 + 6 *
    // 2 = 16.
    const uint64_t data_at = offsets_at + (uint64_t{header->entries} + 1) * offset_width;
    if (data_at + header->data_size > size - sizeof(*header))
        return nullptr;

    auto tables = reinterpret_cast<const uint8_t*>(header + 1);
    auto reader = static_cast<cdbr*>(kmem_alloc(sizeof(cdbr), KM_SLEEP));
    *reader = {
        .unmap = unmap,
        .cookie = cookie,
        .image = image,
        .image_size = size,
        .index = {tables, index_width},
        .offsets = {tables + offsets_at, offset_width},
        .data = tables + data_at,
        .data_size = header->data_size,
        .seed = header->seed,
        .entries = fast_divisor(header->entries),
        .index_size = fast_divisor(header->index_size),
    };
    return reader;
}

void cdbr_close(cdbr* reader)
{
    // Before the record is freed, as the arguments come from it. Pointers that cdbr_get() gave out
    // lie in the image and last no longer than it does.
    if (reader->unmap)
        reader->unmap(reader->cookie, reader->image, reader->image_size);
    kmem_free(reader, sizeof(*reader));
}

uint32_t cdbr_entries(const cdbr* reader) { return reader->entries.divisor; }

int cdbr_get(const cdbr* reader, uint32_t index, const void** data, size_t* size)
{
    if (index >= cdbr_entries(reader))
        return -1;
    const uint32_t start = reader->offsets[index], end = reader->offsets[index + 1];
    // Together these also keep `start` within the data. Equal offsets make a valid, empty entry.
    if (end < start || end > reader->data_size)
        return -1;
    *data = reader->data + start;
    *size = end - start;
    return 0;
}

int cdbr_find(const cdbr* reader, const void* key, size_t key_size, const void** data, size_t* size)
{
    if (reader->index_size.divisor == 0)
        return -1;

    uint32_t hashes[3], sum = 0;
    mi_vector_hash(key, key_size, reader->seed, hashes);
    for (uint32_t hash : hashes)
        sum += reader->index[reader->index_size.remainder_of(hash)];
    // The sum may exceed the number of entries, hence the remainder. With no entries it stays as
    // it is, and cdbr_get() refuses it.
    return cdbr_get(reader, reader->entries.remainder_of(sum), data, size);
}
