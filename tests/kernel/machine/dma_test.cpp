// How DMA maps cut what is loaded into segments.
#include "arch/mips/bus.h"
#include "arch/mips/param.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"

// Loads one flat kernel buffer and one mbuf chain into maps made with differing limits, then
// compares the error, the segment count and the segments' addresses or lengths. Each map is
// destroyed on leaving its scope.
static constexpr bus_dma_tag_t tag = &pmax_default_bus_dma_tag;
// The alignment fixes where a two-page boundary falls, so the expected segment counts hold
// wherever the buffer is linked.
alignas(2 * PAGE_SIZE) static char buffer[4 * PAGE_SIZE];

KERNEL_TEST(segments_keep_to_the_limits_of_the_map)
{
    constexpr size_t START = 100, LENGTH = 3 * PAGE_SIZE;
    // Starting 100 bytes in, the two-page boundary gives 2 * PAGE_SIZE - 100 and PAGE_SIZE + 100.
    static constexpr struct {
        size_t size, longest, boundary;
        int most, error, segments;
    } maps[] = {
        {LENGTH, LENGTH, 0, 1, 0, 1},          {LENGTH, LENGTH, 2 * PAGE_SIZE, 4, 0, 2},
        {LENGTH, PAGE_SIZE, 0, 4, 0, 4},       {LENGTH, LENGTH, 1024, 12, EFBIG, 0},
        {LENGTH - 1, LENGTH, 0, 1, EINVAL, 0},
    };
    for (const auto& limits : maps) {
        bus_dmamap* map;
        CHECK_EQ(bus_dmamap_create(tag, limits.size, limits.most, limits.longest, limits.boundary, 0, &map),
                 0);
        scope_exit destroy([=] { bus_dmamap_destroy(tag, map); });
        CHECK_EQ(bus_dmamap_load(tag, map, buffer + START, LENGTH, nullptr, 0), limits.error);
        CHECK_EQ(map->nsegs, limits.segments);

        const paddr_t start = mips_kseg_to_phys(reinterpret_cast<vaddr_t>(buffer + START));
        size_t covered = 0;
        for (int i = 0; i < map->nsegs; covered += map->segs[i++].length)
            CHECK_EQ(map->segs[i].address, start + covered);
        // After a refused load there are no segments, so this also requires the map's size to be
        // zero.
        CHECK_EQ(covered, map->size);
    }
}

KERNEL_TEST(a_packet_is_loaded_without_its_empty_buffers)
{
    mbuf* packet = m_gethdr(MB_WAIT, MBT_DATA);
    packet->next = m_get(MB_WAIT, MBT_DATA);
    packet->next->next = m_get(MB_WAIT, MBT_DATA);
    packet->len = 10;
    packet->next->len = 0;
    packet->next->next->len = 20;
    packet->pkthdr.len = 30;
    scope_exit free([=] { m_freem(packet); });

    bus_dmamap* map;
    // Room for just two segments: one spent on the empty mbuf would leave none for the last 20
    // bytes.
    CHECK_EQ(bus_dmamap_create(tag, 30, 2, 30, 0, 0, &map), 0);
    scope_exit destroy([=] { bus_dmamap_destroy(tag, map); });
    CHECK_EQ(bus_dmamap_load_mbuf(tag, map, packet, 0), 0);
    CHECK_EQ(map->nsegs, 2);
    CHECK_EQ(map->segs[1].length, 20);
}
