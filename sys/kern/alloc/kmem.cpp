// The general allocator: a pool cache for each size class up to a page, and whole pages above that.
#include "kern/alloc/kmem.h"

#include "kern/alloc/pool.h"
#include "uvm/km.h"

namespace {

struct size_class {
    size_t size;
    const char* name;
};

// In front of a block from kern_malloc().
struct alignas(KMEM_ALIGN) malloc_header {
    size_t size; // as requested, plus this header
};

} // namespace

// Each divides a cache line or is made of whole ones, so no block straddles more lines than it must.
constexpr size_class kmem_cache_sizes[] = {
    {8, "kmem-00008"},   {16, "kmem-00016"},   {32, "kmem-00032"},   {64, "kmem-00064"},
    {128, "kmem-00128"}, {256, "kmem-00256"},  {384, "kmem-00384"},  {512, "kmem-00512"},
    {768, "kmem-00768"}, {1024, "kmem-01024"}, {2048, "kmem-02048"}, {4096, "kmem-04096"},
};

static pool_cache* kmem_cache[PAGE_SIZE / KMEM_ALIGN]; // by size, in steps of KMEM_ALIGN

void kmem_init()
{
    size_t slot = 0;
    for (const auto [size, name] : kmem_cache_sizes) {
        const bool small = size < COHERENCY_UNIT;
        const unsigned align = small ? KMEM_ALIGN : size == PAGE_SIZE ? PAGE_SIZE : COHERENCY_UNIT;
        pool_cache* cache = pool_cache_init(size, align, 0, small ? PR_OPAQUEITEMS : 0, name,
                                            &pool_allocator_kmem, IPL_VM, nullptr, nullptr, nullptr);
        while (slot < size / KMEM_ALIGN)
            kmem_cache[slot++] = cache;
    }
}

[[gnu::noinline]] static void* alloc_pages(size_t size, int flags)
{
    KASSERT(size != 0);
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
    static_assert(KM_SLEEP == PR_WAITOK && KM_NOSLEEP == PR_NOWAIT);
    if (const size_t slot = (size - 1) / KMEM_ALIGN; likely(slot < countof(kmem_cache)))
        return pool_cache_get(kmem_cache[slot], flags);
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
    if (const size_t slot = (size - 1) / KMEM_ALIGN; likely(slot < countof(kmem_cache)))
        pool_cache_put(kmem_cache[slot], block);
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

char* kmem_strdupsize(const char* string, size_t* size, int flags)
{
    const size_t length = strlen(string);
    char* copy = kmem_strndup(string, length, flags);
    if (copy && size)
        *size = length + 1;
    return copy;
}

void kmem_strfree(const char* string)
{
    if (string)
        kmem_free(const_cast<char*>(string), strlen(string) + 1);
}

void* kmem_tmpbuf_alloc(size_t size, void* stack_buffer, size_t stack_size, int flags)
{
    return size <= stack_size ? stack_buffer : kmem_alloc(size, flags);
}

void kmem_tmpbuf_free(void* buffer, size_t size, void* stack_buffer)
{
    if (buffer != stack_buffer)
        kmem_free(buffer, size);
}

// What precedes the caller's part of a block.
static size_t malloc_prefix(size_t size) { return size < PAGE_SIZE ? sizeof(malloc_header) : PAGE_SIZE; }

static size_t malloc_size(void* block)
{
    return static_cast<malloc_header*>(block)[-1].size - sizeof(malloc_header);
}

void* kern_malloc(size_t size, int flags)
{
    const size_t prefix = malloc_prefix(size);
    const size_t total = size > SIZE_MAX - prefix ? SIZE_MAX : prefix + size;
    auto* start = static_cast<char*>(kmem_alloc(total, flags & M_NOWAIT ? KM_NOSLEEP : KM_SLEEP));
    if (!start)
        return nullptr;
    if (flags & M_ZERO)
        memset(start, 0, total);
    reinterpret_cast<malloc_header*>(start + prefix)[-1].size = size + sizeof(malloc_header);
    return start + prefix;
}

void kern_free(void* block)
{
    const size_t size = malloc_size(block), prefix = malloc_prefix(size);
    kmem_free(static_cast<char*>(block) - prefix, prefix + size);
}

void* kern_realloc(void* block, size_t size, int flags)
{
    if (!block)
        return kern_malloc(size, flags);
    if (size == 0) {
        kern_free(block);
        return nullptr;
    }
    const size_t old_size = malloc_size(block);
    if (old_size >= size)
        return block;
    void* larger = kern_malloc(size, flags);
    if (larger) {
        memcpy(larger, block, old_size);
        kern_free(block);
    }
    return larger;
}
