// Blocks come in powers of two, each size with a list of freed ones. Large blocks are mappings of their own.
#include "abi/mman.h"
#include "lib/bits.h"
#include "lib/list.h"
#include "runtime.h"

namespace {

// Sits just before the memory handed out. `link` is used while the block is on a free list, `size`
// throughout.
struct alignas(8) block {
    size_t size; // with this header
    slist_link<block> link;
};

constexpr int CHUNK_SHIFT = 16;
constexpr size_t CHUNK_SIZE = 1 << CHUNK_SHIFT;

constinit slist<block, &block::link> free_blocks[CHUNK_SHIFT];
char* chunk;
size_t chunk_left;

void* map_memory(size_t size)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    return reinterpret_cast<intptr_t>(memory) == -1 ? nullptr : memory;
}

// Cuts from the top of the chunk downwards. When the rest is too small, a new chunk replaces it
// and that rest is not used again.
void* carve(size_t size)
{
    if (chunk_left < size) {
        chunk = static_cast<char*>(map_memory(CHUNK_SIZE));
        chunk_left = chunk ? CHUNK_SIZE : 0;
    }
    if (!chunk)
        return nullptr;
    chunk_left -= size;
    return chunk + chunk_left;
}

} // namespace

void* malloc(size_t size)
{
    if (__builtin_add_overflow(size, sizeof(block), &size)) {
        errno = ENOMEM;
        return nullptr;
    }

    void* memory;
    // Taking one off first keeps an exact power of two in its own class. A request for 100 bytes
    // plus the header gets shift 7, a block of 128.
    if (const int shift = fls(size - 1); shift < CHUNK_SHIFT) {
        size = bit(shift);
        memory = free_blocks[shift].empty() ? carve(size) : free_blocks[shift].pop_front();
    } else {
        memory = map_memory(size);
    }

    auto header = static_cast<block*>(memory);
    if (!header)
        return nullptr;
    header->size = size;
    return header + 1;
}

void free(void* memory)
{
    if (!memory)
        return;
    block* header = static_cast<block*>(memory) - 1;
    // The stored size is already rounded, so this finds the list that malloc takes from.
    if (const int shift = fls(header->size - 1); shift < CHUNK_SHIFT)
        free_blocks[shift].push_front(header);
    else
        munmap(header, header->size);
}

void* calloc(size_t count, size_t size)
{
    // An overflowing product becomes SIZE_MAX, which malloc refuses when it adds the header.
    // Otherwise `size` now holds the product, which memset needs.
    void* memory = malloc(__builtin_mul_overflow(count, size, &size) ? SIZE_MAX : size);
    return memory ? memset(memory, 0, size) : nullptr;
}

void* realloc(void* memory, size_t size)
{
    // The room is that of the rounded block, so small growth often stays in place.
    const size_t room = memory ? static_cast<block*>(memory)[-1].size - sizeof(block) : 0;
    if (memory && size <= room)
        return memory;

    // If this fails, the old block is untouched and still the caller's.
    void* grown = malloc(size);
    if (grown && memory) {
        memcpy(grown, memory, room);
        free(memory);
    }
    return grown;
}
