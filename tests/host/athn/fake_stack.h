// What the chip code's DMA paths call on the host: a bus-DMA tag over host memory, whose bus addresses the
// test turns back into bytes, and a record of what reached the network and 802.11 layers.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "dev/ic/athnvar.h"

struct fake_dma {
    bus_dma_tag tag{};
    struct region {
        uint8_t* host;
        uint32_t size;
    };
    std::map<bus_addr_t, region> regions;
    bus_addr_t next = 0x10000000;
    int maps = 0, memory = 0; // live maps and allocations

    fake_dma();
    bus_addr_t address_of(void* host, uint32_t size);
    uint8_t* host(bus_addr_t address); // null outside every region
    uint32_t word(bus_addr_t address) { return load<le32>(host(address)); }
};
fake_dma* current_dma();

// The network and 802.11 stack as the chip code sees them.
struct fake_stack {
    std::vector<std::vector<uint8_t>> input;  // frames handed to ieee80211_input, FCS trimmed
    std::vector<std::vector<uint8_t>> tapped; // frames seen by the radio tap
    unsigned michael = 0, radio_off = 0, starts = 0, encap_failures = 0;
    uint64_t counters[8] = {}; // by if_stat_t
    bool encap_fails = false;
};
fake_stack& stack();

// An mbuf chain of `pieces` mbufs holding `bytes`.
mbuf* make_chain(const std::vector<uint8_t>& bytes, unsigned pieces);
std::vector<uint8_t> bytes_of(const mbuf* m);
int live_mbufs();
