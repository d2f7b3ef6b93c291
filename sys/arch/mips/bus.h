// How drivers reach their devices: registers through a bus-space handle, memory through DMA maps.
//
// Every bus of these machines lies in the physical address space, so a handle is a kernel address and a bus
// address is a physical one. The caches know nothing of DMA: bracket each transfer with bus_dmamap_sync().
// A map belongs to its driver, which serialises the calls on it.
#pragma once

#include "arch/mips/param.h"

struct mbuf;
struct proc;
struct uio;
struct vmspace;

using bus_addr_t = uint32_t;
using bus_size_t = uint32_t;
using bus_space_handle_t = vaddr_t;

inline constexpr int BUS_SPACE_MAP_CACHEABLE = 0x1;
inline constexpr int BUS_SPACE_MAP_LINEAR = 0x2;
inline constexpr int BUS_SPACE_BARRIER_READ = 0x1;
inline constexpr int BUS_SPACE_BARRIER_WRITE = 0x2;

struct bus_space_translation {
    bus_addr_t bus_start, bus_end;
    paddr_t system_start, system_end;
    int flags;
};

struct bus_space_tag;
using bus_space_tag_t = const bus_space_tag*;

struct bus_space_tag {
    int (*map)(bus_space_tag_t, bus_addr_t address, bus_size_t size, int flags, bus_space_handle_t* handle);
    void (*unmap)(bus_space_tag_t, bus_space_handle_t handle, bus_size_t size);
    int (*subregion)(bus_space_tag_t, bus_space_handle_t handle, bus_size_t offset, bus_size_t size,
                     bus_space_handle_t* part);
    int (*translate)(bus_space_tag_t, bus_addr_t address, bus_size_t size, int flags, bus_space_translation*);
    int (*get_window)(bus_space_tag_t, int window, bus_space_translation*);
    int (*alloc)(bus_space_tag_t, bus_addr_t start, bus_addr_t end, bus_size_t size, bus_size_t alignment,
                 bus_size_t boundary, int flags, bus_addr_t* address, bus_space_handle_t* handle);
    void (*free)(bus_space_tag_t, bus_space_handle_t handle, bus_size_t size);
    void* (*vaddr)(bus_space_tag_t, bus_space_handle_t handle);
    paddr_t (*mmap)(bus_space_tag_t, bus_addr_t address, off_t offset, int prot, int flags);
    void (*barrier)(bus_space_tag_t, bus_space_handle_t handle, bus_size_t offset, bus_size_t length,
                    int flags);
};

extern const bus_space_tag normal_mbst;
inline constexpr bus_space_tag_t normal_memt = &normal_mbst;

extern "C" {
void wbflush();
// Doubleword accesses, for MIPS III only.
uint64_t mips3_ld(const volatile uint64_t* address);
void mips3_sd(volatile uint64_t* address, uint64_t value);
}

// Whether a load of 1, 2 or 4 bytes faults: -1 if so, else 0.
extern "C" int badaddr(const volatile void* address, size_t size);
inline int badaddr(vaddr_t address, size_t size) { return badaddr(reinterpret_cast<void*>(address), size); }

[[nodiscard]] inline int bus_space_map(bus_space_tag_t tag, bus_addr_t address, bus_size_t size, int flags,
                                       bus_space_handle_t* handle)
{
    return tag->map(tag, address, size, flags, handle);
}
inline void bus_space_unmap(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t size)
{
    tag->unmap(tag, handle, size);
}
inline int bus_space_subregion(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset,
                               bus_size_t size, bus_space_handle_t* part)
{
    return tag->subregion(tag, handle, offset, size, part);
}
inline void* bus_space_vaddr(bus_space_tag_t tag, bus_space_handle_t handle)
{
    return tag->vaddr(tag, handle);
}
// The page frame number, for a driver's mmap entry.
inline paddr_t bus_space_mmap(bus_space_tag_t tag, bus_addr_t address, off_t offset, int prot, int flags)
{
    return tag->mmap(tag, address, offset, prot, flags);
}
inline void bus_space_barrier(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset,
                              bus_size_t length, int flags)
{
    tag->barrier(tag, handle, offset, length, flags);
}

// Whether two tags, or two handles of one tag, name the same thing.
bool bus_space_is_equal(bus_space_tag_t a, bus_space_tag_t b);
bool bus_space_handle_is_equal(bus_space_tag_t tag, bus_space_handle_t a, bus_space_handle_t b);
bool default_bus_space_is_equal(bus_space_tag_t a, bus_space_tag_t b);
bool default_bus_space_handle_is_equal(bus_space_tag_t tag, bus_space_handle_t a, bus_space_handle_t b);

// Claims on a range of bus addresses, and derived tags. A platform that has them provides these; here
// there is one bus space, so every request is refused and every release does nothing.
struct bus_space_reservation {
    bus_addr_t address;
    bus_size_t size;
};
[[nodiscard]] int bus_space_tag_create(bus_space_tag_t parent, uint64_t present, uint64_t extpresent,
                                       const bus_space_tag* overrides, void* context, bus_space_tag_t* tag);
void bus_space_tag_destroy(bus_space_tag_t tag);
[[nodiscard]] int bus_space_reserve(bus_space_tag_t tag, bus_addr_t address, bus_size_t size, int flags,
                                    bus_space_reservation* claim);
[[nodiscard]] int bus_space_reserve_subregion(bus_space_tag_t tag, bus_addr_t start, bus_addr_t end,
                                              bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                                              int flags, bus_space_reservation* claim);
void bus_space_release(bus_space_tag_t tag, bus_space_reservation* claim);
[[nodiscard]] int bus_space_reservation_map(bus_space_tag_t tag, bus_space_reservation* claim, int flags,
                                            bus_space_handle_t* handle);
void bus_space_reservation_unmap(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t size);

// Accesses of the width of T. They are the same on every bus, so they do not go through the tag.
template <typename T>
struct normal_bus_mem {
    static T read(bus_space_tag_t, bus_space_handle_t handle, bus_size_t offset)
    {
        auto* cell = reinterpret_cast<volatile T*>(handle + offset);
        if constexpr (sizeof(T) == sizeof(uint64_t))
            return mips3_ld(cell);
        else
            return *cell;
    }
    static void write(bus_space_tag_t, bus_space_handle_t handle, bus_size_t offset, T value)
    {
        auto* cell = reinterpret_cast<volatile T*>(handle + offset);
        if constexpr (sizeof(T) == sizeof(uint64_t))
            mips3_sd(cell, value);
        else
            *cell = value;
    }

    // The "multi" forms stay at one register; the "region" forms advance.
    static void read_multi(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, T* to, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            to[i] = read(tag, handle, offset);
    }
    static void read_region(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, T* to,
                            size_t n)
    {
        for (size_t i = 0; i < n; i++)
            to[i] = read(tag, handle, offset + i * sizeof(T));
    }
    static void write_multi(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, const T* from,
                            size_t n)
    {
        for (size_t i = 0; i < n; i++)
            set_multi(tag, handle, offset, from[i], 1);
    }
    static void write_region(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, const T* from,
                             size_t n)
    {
        for (size_t i = 0; i < n; i++)
            write(tag, handle, offset + i * sizeof(T), from[i]);
    }
    static void set_multi(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, T value,
                          size_t n)
    {
        while (n--) {
            write(tag, handle, offset, value);
            wbflush(); // the write buffer would merge stores to one address
        }
    }
    static void set_region(bus_space_tag_t tag, bus_space_handle_t handle, bus_size_t offset, T value,
                           size_t n)
    {
        for (size_t i = 0; i < n; i++)
            write(tag, handle, offset + i * sizeof(T), value);
    }
    static void copy_region(bus_space_tag_t tag, bus_space_handle_t from, bus_size_t from_offset,
                            bus_space_handle_t to, bus_size_t to_offset, size_t n)
    {
        bool backwards = from + from_offset < to + to_offset;
        for (size_t i = 0; i < n; i++) {
            bus_size_t at = (backwards ? n - 1 - i : i) * sizeof(T);
            write(tag, to, to_offset + at, read(tag, from, from_offset + at));
        }
    }
};

// bus_space_read_4(), bus_space_write_multi_stream_2() and so on. Bus and processor agree on the byte order.
#define BUS_SPACE_GROUP(name, group)                                                                         \
    inline constexpr auto& bus_space_##name##_1 = normal_bus_mem<uint8_t>::group;                            \
    inline constexpr auto& bus_space_##name##_2 = normal_bus_mem<uint16_t>::group;                           \
    inline constexpr auto& bus_space_##name##_4 = normal_bus_mem<uint32_t>::group;                           \
    inline constexpr auto& bus_space_##name##_8 = normal_bus_mem<uint64_t>::group
#define BUS_SPACE_STREAM_GROUP(group)                                                                        \
    BUS_SPACE_GROUP(group, group);                                                                           \
    BUS_SPACE_GROUP(group##_stream, group)

BUS_SPACE_STREAM_GROUP(read);
BUS_SPACE_STREAM_GROUP(read_multi);
BUS_SPACE_STREAM_GROUP(read_region);
BUS_SPACE_STREAM_GROUP(write);
BUS_SPACE_STREAM_GROUP(write_multi);
BUS_SPACE_STREAM_GROUP(write_region);
BUS_SPACE_GROUP(set_multi, set_multi);
BUS_SPACE_GROUP(set_region, set_region);
BUS_SPACE_GROUP(copy_region, copy_region);

#undef BUS_SPACE_STREAM_GROUP
#undef BUS_SPACE_GROUP

// DMA.

inline constexpr int BUS_DMA_WAITOK = 0x0;
inline constexpr int BUS_DMA_NOWAIT = 0x1;
inline constexpr int BUS_DMA_ALLOCNOW = 0x2;
inline constexpr int BUS_DMA_COHERENT = 0x4; // map the memory uncached
inline constexpr int BUS_DMA_STREAMING = 0x8;
inline constexpr int BUS_DMA_READ = 0x100;
inline constexpr int BUS_DMA_WRITE = 0x200;

// "Read" and "write" are the driver's view: a read moves data from the device to memory.
inline constexpr int BUS_DMASYNC_PREREAD = 0x1;
inline constexpr int BUS_DMASYNC_POSTREAD = 0x2;
inline constexpr int BUS_DMASYNC_PREWRITE = 0x4;
inline constexpr int BUS_DMASYNC_POSTWRITE = 0x8;

struct bus_dma_segment {
    bus_addr_t address;
    bus_size_t length;
    vaddr_t va; // where the processor sees it
};

struct bus_dmamap {
    bus_size_t max_size;
    int max_segments;
    bus_size_t max_segment_size;
    bus_size_t boundary; // no segment crosses a multiple of it; 0 for none
    int tag_flags;
    int flags;
    vmspace* vm;
    bus_size_t segment_size_limit; // a driver may lower it until the next unload

    // What is loaded.
    bus_size_t size;
    int nsegs;
    bus_dma_segment segs[];
};

struct bus_dma_tag;
using bus_dma_tag_t = const bus_dma_tag*;
using bus_dmamap_t = bus_dmamap*;

struct bus_dmamap_ops {
    int (*create)(bus_dma_tag_t, bus_size_t size, int nsegs, bus_size_t max_segment_size, bus_size_t boundary,
                  int flags, bus_dmamap** map);
    void (*destroy)(bus_dma_tag_t, bus_dmamap*);
    int (*load)(bus_dma_tag_t, bus_dmamap*, void* buffer, bus_size_t length, proc* p, int flags);
    int (*load_mbuf)(bus_dma_tag_t, bus_dmamap*, mbuf* chain, int flags);
    int (*load_uio)(bus_dma_tag_t, bus_dmamap*, uio* io, int flags);
    int (*load_raw)(bus_dma_tag_t, bus_dmamap*, bus_dma_segment* segs, int nsegs, bus_size_t size, int flags);
    void (*unload)(bus_dma_tag_t, bus_dmamap*);
    void (*sync)(bus_dma_tag_t, bus_dmamap*, bus_addr_t offset, bus_size_t length, int ops);
};

struct bus_dmamem_ops {
    int (*alloc)(bus_dma_tag_t, bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                 bus_dma_segment* segs, int nsegs, int* used, int flags);
    void (*free)(bus_dma_tag_t, bus_dma_segment* segs, int nsegs);
    int (*map)(bus_dma_tag_t, bus_dma_segment* segs, int nsegs, size_t size, void** kva, int flags);
    void (*unmap)(bus_dma_tag_t, void* kva, size_t size);
    paddr_t (*mmap)(bus_dma_tag_t, bus_dma_segment* segs, int nsegs, off_t offset, int prot, int flags);
};

struct bus_dmatag_ops {
    int (*subregion)(bus_dma_tag_t, bus_addr_t low, bus_addr_t high, bus_dma_tag_t* part, int flags);
    void (*destroy)(bus_dma_tag_t);
};

struct bus_dma_tag {
    // The physical memory that devices can reach (an end of 0: all of it), and where they see it.
    bus_addr_t window_base;
    paddr_t window_start, window_end;
    int flags;

    bus_dmamap_ops map_ops;
    bus_dmamem_ops mem_ops;
    bus_dmatag_ops tag_ops;
};

extern bus_dma_tag pmax_default_bus_dma_tag;
void pmax_bus_dma_init();

// A tag of its own for a bus with narrower reach. A platform that has such buses provides these; every
// device here reaches all of memory through the platform's tag.
[[nodiscard]] int bus_dma_tag_create(bus_dma_tag_t parent, bus_addr_t low, bus_addr_t high, int flags,
                                     bus_dma_tag_t* tag);
void bus_dma_tag_destroy(bus_dma_tag_t tag);

#define BUS_DMA_CALL(name, slot)                                                                             \
    template <typename... Args>                                                                              \
    inline auto name(bus_dma_tag_t tag, Args... args)                                                        \
    {                                                                                                        \
        return tag->slot(tag, args...);                                                                      \
    }

BUS_DMA_CALL(bus_dmamap_create, map_ops.create)
BUS_DMA_CALL(bus_dmamap_destroy, map_ops.destroy)
BUS_DMA_CALL(bus_dmamap_load, map_ops.load)
BUS_DMA_CALL(bus_dmamap_load_mbuf, map_ops.load_mbuf)
BUS_DMA_CALL(bus_dmamap_load_uio, map_ops.load_uio)
BUS_DMA_CALL(bus_dmamap_load_raw, map_ops.load_raw)
BUS_DMA_CALL(bus_dmamap_unload, map_ops.unload)
BUS_DMA_CALL(bus_dmamap_sync, map_ops.sync)
BUS_DMA_CALL(bus_dmamem_alloc, mem_ops.alloc)
BUS_DMA_CALL(bus_dmamem_free, mem_ops.free)
BUS_DMA_CALL(bus_dmamem_map, mem_ops.map)
BUS_DMA_CALL(bus_dmamem_unmap, mem_ops.unmap)
BUS_DMA_CALL(bus_dmamem_mmap, mem_ops.mmap)
BUS_DMA_CALL(bus_dmatag_subregion, tag_ops.subregion)
BUS_DMA_CALL(bus_dmatag_destroy, tag_ops.destroy)

#undef BUS_DMA_CALL
