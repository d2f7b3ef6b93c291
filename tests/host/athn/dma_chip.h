// A chip with a DMA front end on the host: the scripted register file, the fake DMA tag and a BSS node,
// tuned to channel 1 in 11g mode.
#pragma once

#include "fake_stack.h"
#include "scripted_chip.h"

struct dma_chip : scripted_chip {
    fake_dma dma;
    athn_node bss{};
    ieee80211_channel chan{};

    explicit dma_chip(uint16_t mac_ver);
    ieee80211com* ic() { return &sc.sc_ic; }
    // Each descriptor word as the chip reads it.
    static uint32_t word(const void* desc, unsigned i)
    {
        return load<le32>(static_cast<const uint8_t*>(desc) + 4 * i);
    }
    static void set_word(void* desc, unsigned i, uint32_t v)
    {
        store<le32>(static_cast<uint8_t*>(desc) + 4 * i, v);
    }
};

// 802.11 frames: a unicast data frame to the BSS of `len` bytes, QoS when `qos` holds its QoS byte.
std::vector<uint8_t> data_frame(size_t len, int qos = -1, bool group = false);
