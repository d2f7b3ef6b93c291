// The AMD Am7990 LANCE Ethernet controller: its chip core (am7990.cpp) and the interface layer that joins
// it to the network stack (lance.cpp). An attachment fills in a lance_state and calls am7990_config().
//
// The chip keeps its init block, its descriptor rings and every packet buffer in a buffer memory that it
// reaches by DMA. The processor reaches that memory only through the attachment's copy hooks, which take
// offsets into the chip's view of it: each board lays it out differently, and some leave gaps.
//
// Concurrency: the chip's interrupt runs at IPL_VM, and every other entry raises to splvm first, so the
// ring indexes and the carrier flag need no lock. The send queue's lock is taken around each dequeue and
// the multicast list's lock while the filter is built.
#pragma once

#include "kern/entropy/entropy.h"
#include "kern/time/time.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct device;
struct mbuf;
using device_t = device*;

// CSR0, the status and control register.
inline constexpr uint16_t LE_C0_ERR = 0x8000;
inline constexpr uint16_t LE_C0_BABL = 0x4000;
inline constexpr uint16_t LE_C0_CERR = 0x2000;
inline constexpr uint16_t LE_C0_MISS = 0x1000;
inline constexpr uint16_t LE_C0_MERR = 0x0800;
inline constexpr uint16_t LE_C0_RINT = 0x0400;
inline constexpr uint16_t LE_C0_TINT = 0x0200;
inline constexpr uint16_t LE_C0_IDON = 0x0100;
inline constexpr uint16_t LE_C0_INTR = 0x0080;
inline constexpr uint16_t LE_C0_INEA = 0x0040;
inline constexpr uint16_t LE_C0_RXON = 0x0020;
inline constexpr uint16_t LE_C0_TXON = 0x0010;
inline constexpr uint16_t LE_C0_TDMD = 0x0008;
inline constexpr uint16_t LE_C0_STOP = 0x0004;
inline constexpr uint16_t LE_C0_STRT = 0x0002;
inline constexpr uint16_t LE_C0_INIT = 0x0001;

// The registers, by number.
inline constexpr uint16_t LE_CSR0 = 0, LE_CSR1 = 1, LE_CSR2 = 2, LE_CSR3 = 3;

// The init block's mode word.
inline constexpr uint16_t LE_MODE_PROM = 0x8000;

// Descriptor flags, in the high byte of the second word.
inline constexpr uint8_t LE_R1_OWN = 0x80, LE_R1_ERR = 0x40, LE_R1_FRAM = 0x20, LE_R1_OFLO = 0x10,
                         LE_R1_CRC = 0x08, LE_R1_BUFF = 0x04, LE_R1_STP = 0x02, LE_R1_ENP = 0x01;
inline constexpr uint8_t LE_T1_OWN = 0x80, LE_T1_ERR = 0x40, LE_T1_MORE = 0x10, LE_T1_ONE = 0x08,
                         LE_T1_DEF = 0x04, LE_T1_STP = 0x02, LE_T1_ENP = 0x01;
// The transmit descriptor's error word.
inline constexpr uint16_t LE_T3_BUFF = 0x8000, LE_T3_UFLO = 0x4000, LE_T3_LCOL = 0x1000, LE_T3_LCAR = 0x0800,
                          LE_T3_RTRY = 0x0400;

// The 32-byte init block, in 16-bit words of the host's order, as the copy hooks store them.
struct lance_init_block {
    uint16_t mode;
    uint16_t padr[3];  // station address bytes 2k (low) and 2k+1 (high)
    uint16_t ladrf[4]; // the logical address filter
    uint16_t rdra;     // receive ring, address bits 15-0
    uint16_t rlen;     // log2 of its size in bits 15-13, address bits 23-16 in bits 7-0
    uint16_t tdra;
    uint16_t tlen;
    uint16_t pad[4]; // not read by the chip
};
static_assert(sizeof(lance_init_block) == 32);

// A descriptor of either ring.
struct lance_descriptor {
    uint16_t address_low;
    uint8_t address_high;
    uint8_t flags;
    uint16_t bcnt; // the buffer's length, negated, with bits 15-12 set
    uint16_t last; // received: the message length with the CRC; sent: the error bits
};
static_assert(sizeof(lance_descriptor) == 8);

inline constexpr int LE_BUFFER_SIZE = 1536; // each buffer holds a whole frame with its CRC
inline constexpr int LE_MIN_FRAME = 60;     // sent, without the CRC that the chip appends

struct lance_state;

// How the chip core and the interface layer reach the chip and its buffer memory.
struct lance_hooks {
    void (*copytodesc)(lance_state* sc, const void* from, int offset, int length);
    void (*copyfromdesc)(lance_state* sc, void* to, int offset, int length);
    void (*copytobuf)(lance_state* sc, const void* from, int offset, int length);
    void (*copyfrombuf)(lance_state* sc, void* to, int offset, int length);
    void (*zerobuf)(lance_state* sc, int offset, int length);
    uint16_t (*rdcsr)(lance_state* sc, uint16_t reg);
    void (*wrcsr)(lance_state* sc, uint16_t reg, uint16_t value);

    // Any of these may be null.
    void (*hwreset)(lance_state* sc);
    void (*hwinit)(lance_state* sc);
    void (*nocarrier)(lance_state* sc);
    int (*mediachange)(lance_state* sc);
    void (*mediastatus)(lance_state* sc, ifmediareq* request);
};

// The messages of the interrupt path, each shown at most once a second; what they report is counted always.
enum lance_message : unsigned {
    LE_MSG_MEMORY,
    LE_MSG_RECEIVER,
    LE_MSG_TRANSMITTER,
    LE_MSG_OVERFLOW,
    LE_MSG_RXBUFF,
    LE_MSG_CHAINED,
    LE_MSG_TXBUFF,
    LE_MSG_UNDERFLOW,
    LE_MSG_CARRIER,
    LE_MSG_MISSING,
    LE_MSG_COUNT
};

struct lance_state {
    device_t sc_dev;
    ether_common sc_ethercom;
    ifmedia sc_media;
    lance_hooks sc_hooks;

    const int* sc_supmedia; // null, or the media words the attachment offers
    int sc_nsupmedia;
    int sc_defaultmedia;

    int sc_havecarrier; // 1 while carrier is believed present
    uint16_t sc_conf3;  // CSR3
    void* sc_mem;       // the host's address of the buffer memory
    uint32_t sc_addr;   // the chip's address of its start
    int sc_memsize;
    int sc_nrbuf, sc_ntbuf;

    int sc_last_rd;              // the next receive descriptor to look at
    int sc_first_td, sc_last_td; // the first not yet reclaimed, the next to fill
    int sc_no_td;                // handed to the chip
    int sc_initaddr, sc_rmdaddr, sc_tmdaddr;
    int* sc_rbufaddr;
    int* sc_tbufaddr;
    uint8_t sc_enaddr[ETHER_ADDR_LEN];
    rndsource rnd_source;

    void (*sc_meminit)(lance_state* sc);
    void (*sc_start)(ifnet* ifp);
    // Waits until the chip has sent, or given up on, every frame handed to it, and reclaims them.
    void (*sc_drain)(lance_state* sc);

    timeval sc_said[LE_MSG_COUNT]; // when each message was last shown
};

inline ifnet* lance_ifnet(lance_state* sc) { return &sc->sc_ethercom.ec_if; }

// The chip core.
void am7990_config(lance_state* sc);
int am7990_intr(void* arg);

// The interface layer.
void lance_config(lance_state* sc);
[[nodiscard]] int lance_init(ifnet* ifp);
void lance_reset(lance_state* sc);
void lance_stop(ifnet* ifp, int disable);
bool lance_shutdown(device_t self, int howto);
void lance_watchdog(ifnet* ifp);
[[nodiscard]] int lance_ioctl(ifnet* ifp, ioctl_word command, void* data);
int lance_mediachange(ifnet* ifp);
void lance_mediastatus(ifnet* ifp, ifmediareq* request);
int lance_put(lance_state* sc, int offset, mbuf* m);
mbuf* lance_get(lance_state* sc, int offset, int length);
void lance_read(lance_state* sc, int offset, int length);
void lance_setladrf(ether_common* ec, uint16_t filter[4]);

// Prints a message of the interrupt path, unless the same one was shown less than a second ago.
[[gnu::format(printf, 3, 4)]] void lance_complain(lance_state* sc, lance_message which, const char* format,
                                                  ...);

// The copy hooks of a contiguous buffer memory.
void lance_copytobuf_contig(lance_state* sc, const void* from, int offset, int length);
void lance_copyfrombuf_contig(lance_state* sc, void* to, int offset, int length);
void lance_zerobuf_contig(lance_state* sc, int offset, int length);
