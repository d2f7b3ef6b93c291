// The general allocator: a pool cache for each size class up to a page, and whole pages above that.
#include "kern/alloc/kmem.h"

#include "kern/alloc/debug_fill.h"
#include "kern/alloc/pool.h"
#include "uvm/km.h"

namespace {

// Turns a size into a source of memory, and finds that source again from the same size when the
// block is freed. kmem_init() fills two lookup tables from the lists of candidate sizes;
// cache_for() then picks a pool cache, or returns null to send the request to whole pages of
// kmem_va_arena. kmem_free() repeats that choice, so its caller must pass the size it asked for.
// kern_malloc() sits on top and stores the size in a header, for callers that free by pointer
// alone.
struct size_class {
    size_t size;
    const char* name;
};

// In front of a block from kern_malloc().
struct alignas(KMEM_ALIGN) malloc_header {
    size_t size; // as requested, plus this header
};

} // namespace

// The candidate size classes. Only those that divide a cache line or are made of whole ones get a cache, so
// that no block straddles more lines than it must; a size without one is served by the next that has.
constexpr size_class kmem_cache_sizes[] = {
    {8, "kmem-00008"},   {16, "kmem-00016"},   {24, "kmem-00024"},  {32, "kmem-00032"},  {40, "kmem-00040"},
    {48, "kmem-00048"},  {56, "kmem-00056"},   {64, "kmem-00064"},  {80, "kmem-00080"},  {96, "kmem-00096"},
    {112, "kmem-00112"}, {128, "kmem-00128"},  {160, "kmem-00160"}, {192, "kmem-00192"}, {224, "kmem-00224"},
    {256, "kmem-00256"}, {320, "kmem-00320"},  {384, "kmem-00384"}, {448, "kmem-00448"}, {512, "kmem-00512"},
    {768, "kmem-00768"}, {1024, "kmem-01024"}, {0, nullptr},
};
constexpr size_class kmem_cache_big_sizes[] = {
    {2048, "kmem-02048"}, {4096, "kmem-04096"}, {8192, "kmem-08192"}, {16384, "kmem-16384"}, {0, nullptr},
};

// Small sizes are looked up in steps of 8 bytes, big ones in steps of 2 KiB; above a page come pages.
constexpr size_t KMEM_SMALL_LIMIT = 1024, KMEM_BIG_LIMIT = PAGE_SIZE;
constexpr unsigned KMEM_SMALL_SHIFT = 3, KMEM_BIG_SHIFT = 11;
static_assert(KMEM_ALIGN == size_t{1} << KMEM_SMALL_SHIFT);

static pool_cache* kmem_cache[KMEM_SMALL_LIMIT >> KMEM_SMALL_SHIFT];
static pool_cache* kmem_cache_big[KMEM_BIG_LIMIT >> KMEM_BIG_SHIFT];
static size_t kmem_cache_maxidx, kmem_cache_big_maxidx;

// Walks the ascending table and points every slot up to each accepted size at that size's cache.
// If COHERENCY_UNIT is 64 and the shift is 3, size 16 fills slot 1, 24 is skipped and 32 fills
// slots 2 and 3, so a request for 20 bytes gets a 32-byte block.
template <size_t Slots>
static void kmem_create_caches(const size_class* table, pool_cache* (&lookup)[Slots], size_t limit,
                               unsigned shift, size_t* maxidx)
{
    size_t filled = 0;
    for (const size_class* entry = table; entry->size != 0 && entry->size <= limit; ++entry) {
        const size_t size = entry->size;
        unsigned align = COHERENCY_UNIT;
        int flags = 0;
        if (size < COHERENCY_UNIT) {
            if (COHERENCY_UNIT % size != 0)
                continue;
            align = KMEM_ALIGN;
            // Keeps the pool from threading its free list through items this small; it tracks them
            // in a bitmap apart from them.
            flags = PR_OPAQUEITEMS;
        } else if (size % PAGE_SIZE == 0) {
            align = PAGE_SIZE;
        } else if (size % COHERENCY_UNIT != 0) {
            continue;
        }
        pool_cache* cache = pool_cache_init(size, align, 0, flags, entry->name, &pool_allocator_kmem, IPL_VM,
                                            nullptr, nullptr, nullptr);
        *maxidx = size >> shift;
        KASSERT(*maxidx <= Slots);
        while (filled < *maxidx)
            lookup[filled++] = cache;
    }
}

// Until this has run both maxidx are zero and cache_for() returns null. A block must not be taken
// before it and freed after, because its size could then lead to a cache that never held it.
void kmem_init()
{
    kmem_create_caches(kmem_cache_sizes, kmem_cache, KMEM_SMALL_LIMIT, KMEM_SMALL_SHIFT, &kmem_cache_maxidx);
    kmem_create_caches(kmem_cache_big_sizes, kmem_cache_big, KMEM_BIG_LIMIT, KMEM_BIG_SHIFT,
                       &kmem_cache_big_maxidx);
}

// The cache that serves a size, or null for one that takes whole pages.
static pool_cache* cache_for(size_t size)
{
    // Taking 1 off first puts 8 bytes in slot 0 and 9 bytes in slot 1. A size of 0 wraps to a huge
    // slot, fails both tests and comes out as null.
    if (const size_t slot = (size - 1) >> KMEM_SMALL_SHIFT; likely(slot < kmem_cache_maxidx))
        return kmem_cache[slot];
    if (const size_t slot = (size - 1) >> KMEM_BIG_SHIFT; slot < kmem_cache_big_maxidx)
        return kmem_cache_big[slot];
    return nullptr;
}

pool_cache* kmem_cache_of(size_t size) { return cache_for(size); }

[[gnu::noinline]] static void* alloc_pages(size_t size, int flags)
{
    KASSERT(size != 0);
    // Has to come before round_page(), which would wrap SIZE_MAX to 0. kern_malloc() and
    // kmem_new_array() ask for SIZE_MAX when their own sums overflow, and so end here.
    if (size > kmemsize) {
        if (flags & KM_SLEEP)
            panic("kmem_alloc: %zu bytes can never be had", size);
        return nullptr;
    }
    const int arena_flags = (flags & KM_SLEEP ? VM_SLEEP : VM_NOSLEEP) | VM_INSTANTFIT;
    vmem_addr_t addr;
    if (uvm_km_kmem_alloc(kmem_va_arena, round_page(size), arena_flags, &addr) != 0)
        return nullptr;
    return reinterpret_cast<void*>(addr);
}

void* kmem_alloc(size_t size, int flags)
{
    // The flags go to pool_cache_get() untranslated, which is right only while the two sets agree.
    static_assert(KM_SLEEP == PR_WAITOK && KM_NOSLEEP == PR_NOWAIT);
    if (pool_cache* cache = cache_for(size))
        return pool_cache_get(cache, flags);
    return alloc_pages(size, flags);
}

void* kmem_zalloc(size_t size, int flags)
{
    void* block = kmem_alloc(size, flags);
    return block ? memset(block, 0, size) : nullptr;
}

void kmem_free(void* block, size_t size)
{
    KASSERT(block != nullptr && size != 0);
    // Done while the block is still ours: once it is put back, another caller may be using it.
    debug_fill_freed(block, size);
    if (pool_cache* cache = cache_for(size))
        pool_cache_put(cache, block);
    else
        uvm_km_kmem_free(kmem_va_arena, reinterpret_cast<vmem_addr_t>(block), round_page(size));
}

char* kmem_asprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text;
    vasprintf(&text, format, args);
    va_end(args);
    return text;
}

// `string` needs no terminator within max_length bytes. For "abcdef" and 3 this allocates 4 bytes
// and stores "abc" with its terminator.
char* kmem_strndup(const char* string, size_t max_length, int flags)
{
    const size_t length = strnlen(string, max_length);
    auto* copy = static_cast<char*>(kmem_alloc(length + 1, flags));
    if (copy) {
        memcpy(copy, string, length);
        copy[length] = '\0';
    }
    return copy;
}

// `*size` counts the terminator, so it is the size kmem_free() wants; it is left untouched when
// the allocation fails.
char* kmem_strdupsize(const char* string, size_t* size, int flags)
{
    const size_t length = strlen(string);
    char* copy = kmem_strndup(string, length, flags);
    if (copy && size)
        *size = length + 1;
    return copy;
}

// The size is measured again here, so a string with a zero written into its middle would be freed
// as a smaller block than was allocated.
void kmem_strfree(const char* string)
{
    if (string)
        kmem_free(const_cast<char*>(string), strlen(string) + 1);
}

// `flags` matter only when the request outgrows the stack buffer.
void* kmem_tmpbuf_alloc(size_t size, void* stack_buffer, size_t stack_size, int flags)
{
    return size <= stack_size ? stack_buffer : kmem_alloc(size, flags);
}

// Tells the two cases apart by address, so stack_buffer must be the pointer given to
// kmem_tmpbuf_alloc(), and size the same size.
void kmem_tmpbuf_free(void* buffer, size_t size, void* stack_buffer)
{
    if (buffer != stack_buffer)
        kmem_free(buffer, size);
}

// What precedes the caller's part of a block.
static size_t malloc_prefix(size_t size) { return size < PAGE_SIZE ? sizeof(malloc_header) : PAGE_SIZE; }

// The header ends where the caller's part begins, whichever prefix was used, so it can be read
// before the prefix is known.
static size_t malloc_size(void* block)
{
    return static_cast<malloc_header*>(block)[-1].size - sizeof(malloc_header);
}

// For 100 bytes the prefix is 8, the block 108 and the stored size 108. From a page upwards the
// prefix is a whole page, which keeps the caller's part page-aligned, and the header takes that
// page's last bytes.
void* kern_malloc(size_t size, int flags)
{
    const size_t prefix = malloc_prefix(size);
    const size_t total = size > SIZE_MAX - prefix ? SIZE_MAX : prefix + size;
    auto* start = static_cast<char*>(kmem_alloc(total, flags & M_NOWAIT ? KM_NOSLEEP : KM_SLEEP));
    if (!start)
        return nullptr;
    // Clears the prefix as well, so the header must be written afterwards.
    if (flags & M_ZERO)
        memset(start, 0, total);
    reinterpret_cast<malloc_header*>(start + prefix)[-1].size = size + sizeof(malloc_header);
    return start + prefix;
}

// malloc_prefix() depends on the size alone, so the stored size leads back to both the start and
// the full length of the block.
void kern_free(void* block)
{
    const size_t size = malloc_size(block), prefix = malloc_prefix(size);
    kmem_free(static_cast<char*>(block) - prefix, prefix + size);
}

// If no larger block can be had, the result is null and the old block stays valid and still
// belongs to the caller.
void* kern_realloc(void* block, size_t size, int flags)
{
    if (!block)
        return kern_malloc(size, flags);
    if (size == 0) {
        kern_free(block);
        return nullptr;
    }
    const size_t old_size = malloc_size(block);
    // The header keeps the old size, so a block cut from 100 to 40 bytes can later grow back to
    // 100 in place.
    if (old_size >= size)
        return block;
    void* larger = kern_malloc(size, flags);
    if (larger) {
        memcpy(larger, block, old_size);
        kern_free(block);
    }
    return larger;
}
