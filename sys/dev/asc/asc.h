// What the DECstations' three wirings of the NCR 53C9x have in common.
#pragma once

#include "arch/mips/bus.h"
#include "dev/ncr53c9x/ncr53c9x.h"

inline constexpr int ASC_DEFAULT_ID = 7;
inline constexpr int ASC_SYNC_CLOCKS = 5; // the fewest clocks per byte, without fast SCSI

// The start of each attachment's private record.
struct asc_controller : ncr53c9x_controller {
    bus_space_tag_t memt;
    bus_space_handle_t chip;

    // The transfer that was last set up.
    ncr_span* span;
    size_t size;
    bool to_memory;
    bool active;
};

// Fills in what is the same on every board, for a 53C94.
void asc_configure(asc_controller* sc, device_t self, const ncr53c9x_glue* glue, int own_id, int megahertz,
                   int sync_clocks);

uint8_t asc_read_reg(ncr53c9x_controller* sc, ncr_register reg);
void asc_write_reg(ncr53c9x_controller* sc, ncr_register reg, uint8_t value);
bool asc_dma_isintr(ncr53c9x_controller* sc);
bool asc_dma_isactive(ncr53c9x_controller* sc);

// Ends the transfer that is active and returns how many of its bytes have moved, which may be too many only
// if the chip is confused.
int asc_end_transfer(asc_controller* sc, const char* caller);

// For the boards whose DMA engine reaches main memory.
//
// The caches know nothing of DMA, so memory that shares a cache line with anything else cannot be read into
// directly; nor can these engines start at every address. Such transfers go through a page of their own.
struct asc_memory_controller : asc_controller {
    bus_dma_tag_t dmat;
    bus_dmamap* map;
    uint8_t* bounce;
    uint8_t* mapped; // the span's memory, the bounce page, or null

    // `pages` is how many the engine covers in one go.
    [[nodiscard]] int create_map(int pages);

    // Maps the start of the span for the engine, and sets `size`. `reachable`: the engine can start there.
    void map_span(ncr_span* wanted, bool incoming, size_t limit, bool reachable, const char* failure);

    // The engine holds back the last bytes of incoming data until it has a whole unit of them.
    struct held_bytes {
        uint32_t words[2];
        size_t offset, count;
    };
    void unmap_span(size_t moved, const held_bytes& tail = {});
    void abandon_transfer();
};
