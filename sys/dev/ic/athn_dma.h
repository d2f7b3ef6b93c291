// What the two families' DMA code shares: the transmit plan of a frame (its queue, rate series, protection
// and durations, which each family then writes into its own descriptor), receive buffers, the delivery of a
// received frame, transmit completions and the beacon sent at a beacon alert.
//
// Everything here runs at IPL_NET (the soft interrupt, or a caller that raised it).
#pragma once

#include "dev/ic/athnvar.h"

inline constexpr unsigned ATHN_SERIES = 4;
inline constexpr uint8_t ATHN_RIDX_CCK1 = 0, ATHN_RIDX_CCK2 = 1, ATHN_RIDX_OFDM6 = 4;
inline constexpr uint8_t ATHN_CCK_SHPRE = 0x04; // added to a CCK rate code sent with short preamble
inline constexpr uint32_t ATHN_FCS_LEN = 4;
inline constexpr unsigned ATHN_ACK_LEN = 14;

// Frame types of the descriptors.
inline constexpr uint32_t AR_FRAME_TYPE_NORMAL = 0, AR_FRAME_TYPE_ATIM = 1, AR_FRAME_TYPE_PSPOLL = 2,
                          AR_FRAME_TYPE_BEACON = 3, AR_FRAME_TYPE_PROBE_RESP = 4;

struct athn_tx_plan {
    int qid;
    uint32_t type;
    uint32_t totlen; // the frame with its FCS
    bool noack, rts, cts;
    uint8_t ridx[ATHN_SERIES];
    uint8_t hwrate[ATHN_SERIES];
    uint16_t dur[ATHN_SERIES]; // acknowledgement times, 0 without one
    uint8_t prot_hwrate;       // with RTS or CTS
    uint16_t burst;            // the protection burst's duration
};

// Encrypts the frame when it is protected, chooses its queue and rates, taps it and loads it into the
// buffer's map (copied into one buffer when it has too many segments). On failure the frame is freed and
// the node reference stays the caller's.
[[nodiscard]] int athn_tx_prepare(athn_softc* sc, mbuf** mp, ieee80211_node* ni, int txflags, athn_tx_buf* bf,
                                  athn_tx_plan* plan);
// Queues the loaded buffer behind the queue's others, leaving the free list.
void athn_tx_enqueue(athn_softc* sc, athn_tx_buf* bf, const athn_tx_plan* plan, mbuf* m, ieee80211_node* ni,
                     int txflags);

// A completed transmission: counts, feeds the rate control, frees the frame and the node reference and
// returns the buffer to the free list.
void athn_tx_complete(athn_softc* sc, athn_tx_buf* bf, bool failed, bool underrun, uint32_t retries);
// After completions: restarts output when buffers came free.
void athn_tx_restart(athn_softc* sc);

// A packet buffer with `len` bytes of storage from the general allocator, or null.
mbuf* athn_rx_mbuf(unsigned len);

// What a receive status says of a frame, for the radio tap and the stack.
struct athn_rx_info {
    uint32_t tstamp;
    uint8_t rate_code;
    bool long_gi; // for HT rates
    int8_t rssi;
    uint8_t antenna;
};
// Moves the header over the chip's pad, taps the frame, trims the FCS and hands it to the stack.
void athn_rx_deliver(athn_softc* sc, mbuf* m, const athn_rx_info& info);
// Reports a Michael MIC failure of the frame at `frame` (`len` bytes) to the stack.
void athn_rx_michael(athn_softc* sc, const uint8_t* frame, unsigned len);

// The beacon alert: counts the DTIM down and, when queue 7 is idle and the stack gives a beacon, loads it
// into the beacon buffer, lets `fill` write its descriptor, starts it, and sends what the BSS node holds for
// dozing stations after it.
void athn_beacon_alert(athn_softc* sc, void (*fill)(athn_softc*, athn_tx_buf*, mbuf*));

// A coherent DMA area of one segment: its mapping, its map and its segment, as the chip record keeps them.
struct athn_dma_area {
    void** kva;
    bus_dmamap** map;
    bus_dma_segment* seg;
};
inline constexpr bus_size_t ATHN_DESC_ALIGN = 4, ATHN_TX_MAP_SIZE = 4096;
[[nodiscard]] int athn_dma_area_alloc(athn_softc* sc, athn_dma_area area, bus_size_t size, int direction);
void athn_dma_area_free(athn_softc* sc, athn_dma_area area, bus_size_t size); // what exists of it

// The 64 transmit buffers on the free list, each with a map of `nsegs` segments and its slice of the
// descriptor area (`stride` bytes each).
[[nodiscard]] int athn_tx_bufs_alloc(athn_softc* sc, int nsegs, size_t stride);
void athn_tx_bufs_free(athn_softc* sc);

// A receive buffer: its map, loaded on a fresh 3872-byte buffer for the device to write.
[[nodiscard]] int athn_rx_buf_alloc(athn_softc* sc, athn_rx_buf* bf);
void athn_rx_buf_free(athn_softc* sc, athn_rx_buf* bf);
// A receive queue's buffers freed with their array, and the queue left empty; false when it had none.
bool athn_rxq_free(athn_softc* sc, athn_rxq* rxq);
// Gives the buffer a fresh mbuf and returns the received one (`len` bytes from `offset`), or null (counted)
// when no fresh one can be had: the old one then stays loaded.
mbuf* athn_rx_swap(athn_softc* sc, athn_rx_buf* bf, unsigned offset, unsigned len);

// A family's part in the DMA interrupt: the beacon's descriptor, the receive and transmit causes of the
// MAC's status, and whether a kill-switch cause is acknowledged (else it stays pending).
struct athn_intr_family {
    void (*fill_beacon)(athn_softc*, athn_tx_buf*, mbuf*);
    void (*serve)(athn_softc*, uint32_t intr);
    bool ack_kill;
};
// Whether the chip has an interrupt pending: the MAC's status while it is awake, or a synchronous cause
// under isync.
int athn_dma_intr_status(athn_softc* sc);
// The soft interrupt's work: the MAC's status read and cleared, a beacon alert answered, the rest handed to
// the family; then the synchronous causes (a host-interface timeout resets the host interface, the kill
// switch stops the radio). 1 when something was pending.
int athn_dma_intr(athn_softc* sc, const athn_intr_family& family);
