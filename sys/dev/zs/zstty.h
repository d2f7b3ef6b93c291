// A Z8530 channel as a terminal: what zstty.cpp and zstty_intr.cpp share.
//
// The hard interrupt only moves characters between the chip and a ring, or out of the terminal's output
// queue; the line discipline is called from the soft interrupt. The channel's lock guards the record.
#pragma once

#include "dev/zs/z8530.h"
#include "kern/time/pps.h"
#include "kern/tty/cons_magic.h"
#include "kern/tty/tty.h"

inline constexpr unsigned zstty_rbuf_size = 2048;
// With hardware flow control, input is blocked below this many free entries and let go at that many.
inline constexpr unsigned zstty_rbuf_hiwat = zstty_rbuf_size / 4;
inline constexpr unsigned zstty_rbuf_lowat = 3 * zstty_rbuf_size / 4;

// Why input is being held back.
inline constexpr uint8_t ZS_RX_TTY_BLOCKED = 0x1; // the line discipline has asked
inline constexpr uint8_t ZS_RX_TTY_FULL = 0x2;    // and has refused a character, which waits in the ring
inline constexpr uint8_t ZS_RX_RING_BLOCKED = 0x4;
inline constexpr uint8_t ZS_RX_RING_FULL = 0x8; // receive interrupts are off

// The chip ends a break by leaving one NUL, without a framing error, in its receive queue.
enum class zstty_break_end : uint8_t {
    none,
    mark, // the NUL is the break: it goes on marked with a framing error
    drop, // the break has entered the debugger, and its NUL goes no further
};

struct zstty_entry {
    uint8_t character;
    uint8_t errors; // ZSRR1_
};

struct zstty_record {
    device* dev;
    struct tty* tty;
    zs_channel_state* cs;
    int hwflags; // ZS_HWFLAG_
    int swflags; // TIOCFLAG_

    callout report;
    int overflows, floods, errors; // since the last report

    zstty_entry* ring;
    unsigned ring_in, ring_out; // these only grow; an index is taken modulo the size
    unsigned hiwat, lowat;
    uint8_t rx_blocks;
    zstty_break_end break_end; // what becomes of the next character received

    const uint8_t* tx_next; // in the output queue
    unsigned tx_left;
    unsigned tx_held; // put aside while a change of registers waits
    bool tx_busy, tx_stopped;

    // Work for the soft interrupt.
    bool rx_ready, status_changed, tx_done;

    uint8_t pps_mask; // the status bit whose changes are time-stamped
    pps_state pps;

    unsigned ring_free() const { return zstty_rbuf_size - (ring_in - ring_out); }
};

extern const zsops zsops_tty;
extern cnm_state zstty_cnm_state;

tty* zstty_get_tty_from_dev(device* dev);
void zstty_diag(void* record);

// With the channel's lock.
void zs_hwiflow(zstty_record* zst); // makes the flow-control output follow rx_blocks
