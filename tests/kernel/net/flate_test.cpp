// The deflate library on the machine's own processor: packets at every level decoded back, and the memory a
// stream takes from the kernel allocator.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/flate/flate.h"

namespace {

// A generated corpus is compressed packet by packet and each packet is decompressed at once and
// compared, at levels 0 to 9; a second test weighs one stream of each kind. A level's two streams
// live through the whole corpus, so packets must be decoded in the order they were made, each
// building on the history before it. The streams allocate through hooks that keep a byte balance
// in a held object, which must return to zero once they are ended.
constexpr size_t CORPUS = 24000, ROOM = 2048;

struct held {
    size_t bytes;
};

// kmem_free needs a block's size but the free hook receives only a pointer, so the total is stored
// in front of the memory handed out. A header of KMEM_ALIGN bytes keeps the returned pointer
// aligned. Two items of 100 bytes add 200 to the balance, the header uncounted.
void* counted_alloc(void* opaque, unsigned count, unsigned size)
{
    const size_t total = size_t(count) * size + KMEM_ALIGN;
    auto* block = static_cast<uint8_t*>(kmem_zalloc(total, KM_NOSLEEP));
    if (!block)
        return nullptr;
    memcpy(block, &total, sizeof total);
    static_cast<held*>(opaque)->bytes += total - KMEM_ALIGN;
    return block + KMEM_ALIGN;
}

void counted_free(void* opaque, void* memory)
{
    // Steps back over the header to the address the allocator gave out; this works only for
    // pointers from counted_alloc.
    uint8_t* block = static_cast<uint8_t*>(memory) - KMEM_ALIGN;
    size_t total;
    memcpy(&total, block, sizeof total);
    static_cast<held*>(opaque)->bytes -= total - KMEM_ALIGN;
    kmem_free(block, total);
}

// The hooks have to be in place before the init call, which already allocates, and the held object
// must outlive the stream.
flate_stream counted(held* memory)
{
    flate_stream z{};
    z.zalloc = counted_alloc;
    z.zfree = counted_free;
    z.opaque = memory;
    return z;
}

// Text with repeats near and far, and a stretch of noise.
void fill_corpus(uint8_t* data)
{
    static const char* const words[] = {"frame ", "window ", "history ", "of ", "the ", "link\n", "match "};
    // A fixed seed makes the same corpus on every run, so a failure can be repeated.
    uint32_t seed = 5;
    size_t at = 0;
    while (at < CORPUS) {
        seed = seed * 1103515245 + 12345;
        // Every third stretch of 4000 bytes is noise: offsets 8000 to 11999 and 20000 to 23999. A
        // word begun just before 8000 is finished first.
        const char* word = (at / 4000) % 3 == 2 ? nullptr : words[(seed >> 16) % 7];
        if (!word) {
            data[at++] = uint8_t(seed >> 16);
            continue;
        }
        for (; *word && at < CORPUS; word++)
            data[at++] = uint8_t(*word);
    }
}

} // namespace

KERNEL_TEST(flate_packets_at_every_level)
{
    auto* corpus = static_cast<uint8_t*>(kmem_alloc(CORPUS, KM_SLEEP));
    auto* packed = static_cast<uint8_t*>(kmem_alloc(2 * ROOM, KM_SLEEP));
    auto* unpacked = static_cast<uint8_t*>(kmem_alloc(ROOM, KM_SLEEP));
    fill_corpus(corpus);
    held memory = {};
    bool good = true;
    for (int level = 0; level <= 9 && good; level++) {
        flate_stream c = counted(&memory), d = counted(&memory);
        CHECK_EQ(deflateInit2_(&c, level, FLATE_DEFLATED, -15, 8, FLATE_DEFAULT_STRATEGY, FLATE_VERSION,
                               sizeof(flate_stream)),
                 FLATE_OK);
        CHECK_EQ(inflateInit2_(&d, -15, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
        size_t sent = 0, made = 0;
        for (size_t at = 0, n = 0; at < CORPUS; n++) {
            // Lengths climb by 97 and wrap: 100, 197, up to 1458 for n = 14, then 155. None
            // exceeds 1499, which fits ROOM, and the last is cut to what remains of the corpus.
            const size_t length = at + 100 + n * 97 % 1400 > CORPUS ? CORPUS - at : 100 + n * 97 % 1400;
            c.next_in = corpus + at;
            c.avail_in = uint32_t(length);
            // Twice ROOM, because noise and level 0 do not shrink and the output can be longer
            // than the packet.
            c.next_out = packed;
            c.avail_out = 2 * ROOM;
            good = deflate(&c, FLATE_PACKET_FLUSH) == FLATE_OK && c.avail_in == 0;
            d.next_in = packed;
            d.avail_in = 2 * ROOM - c.avail_out;
            made += d.avail_in;
            d.next_out = unpacked;
            d.avail_out = ROOM;
            // The decompressor runs only if the compressor took all its input, and it must give
            // back exactly this packet before the next is sent.
            good = good && inflate(&d, FLATE_PACKET_FLUSH) == FLATE_OK && ROOM - d.avail_out == length &&
                   memcmp(unpacked, corpus + at, length) == 0;
            if (!good) {
                printf("flate: level %d, packet %zu of %zu bytes: %s\n", level, n, length,
                       d.msg ? d.msg : "");
                // Leaves only the packet loop, so both streams are still ended and the balance
                // check below holds after a failure too.
                break;
            }
            at += length;
            sent += length;
        }
        printf("flate: level %d, %zu bytes in packets of %zu bytes\n", level, sent, made);
        // Printed before the streams are ended, while the balance still covers both.
        if (level == 6)
            printf("flate: a compressor and a decompressor hold %zu bytes\n", memory.bytes);
        deflateEnd(&c);
        inflateEnd(&d);
    }
    CHECK(good);
    CHECK_EQ(memory.bytes, 0);
    kmem_free(corpus, CORPUS);
    kmem_free(packed, 2 * ROOM);
    kmem_free(unpacked, ROOM);
}

KERNEL_TEST(flate_memory)
{
    held memory = {};
    flate_stream c = counted(&memory);
    CHECK_EQ(deflateInit2_(&c, FLATE_DEFAULT_LEVEL, FLATE_DEFLATED, -15, 8, FLATE_DEFAULT_STRATEGY,
                           FLATE_VERSION, sizeof(flate_stream)),
             FLATE_OK);
    const size_t compressor = memory.bytes;
    // Ending the compressor first brings the balance back to zero, so the next reading is the
    // decompressor's alone.
    deflateEnd(&c);
    flate_stream d = counted(&memory);
    CHECK_EQ(inflateInit2_(&d, -15, FLATE_VERSION, sizeof(flate_stream)), FLATE_OK);
    const size_t decompressor = memory.bytes;
    inflateEnd(&d);
    printf("flate: compressor %zu bytes, decompressor %zu bytes\n", compressor, decompressor);
    // The window twice, chains and heads, pending output and the block's symbols; the window and tables.
    CHECK(compressor > 4 * 65536 + 49152 && compressor < 4 * 65536 + 49152 + 16384);
    // The bounds are 44288 and 48384 bytes, which leaves less than 4096 for anything beyond the
    // window and tables.
    CHECK(decompressor > 32768 + 1440 * 8 && decompressor < 32768 + 1440 * 8 + 4096);
    CHECK_EQ(memory.bytes, 0);
}
