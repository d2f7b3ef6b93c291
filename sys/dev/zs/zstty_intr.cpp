// The interrupt side of a Z8530 terminal.
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "dev/zs/zstty.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

// Carries received characters, status changes and transmit completions of a Z8530 channel from the
// hard interrupt to the terminal's line discipline. zstty_rxint, zstty_stint and zstty_txint leave
// their work in the zstty_record, raise one of its three flags and set cs->soft_request;
// zstty_softint then clears each flag and calls the matching half. The ring has one side that
// advances ring_in and another that advances ring_out. rx_blocks gathers the reasons for holding
// the peer off, and zs_hwiflow turns them into one output line.
cnm_state zstty_cnm_state;

static zstty_record* record_of(const zs_channel_state* cs) { return static_cast<zstty_record*>(cs->child); }

void zs_hwiflow(zstty_record* zst)
{
    zs_channel_state* cs = zst->cs;
    // A zero wr5_rts means that no output serves flow control. The output may sit in another
    // channel's register, which control_channel then names. It is on only while rx_blocks is zero,
    // so clearing one reason does not release the peer while another remains.
    if (cs->wr5_rts)
        zs_change_now(cs->control_channel ? cs->control_channel : cs, ZS_WR_TRANSMITTER, cs->wr5_rts,
                      !zst->rx_blocks);
}

// The hard interrupt

static void zstty_rxint(zs_channel_state* cs)
{
    zstty_record* zst = record_of(cs);
    while (zst->ring_free() > 0 && (zs_read_csr(cs) & ZSRR0_RX_READY)) {
        zstty_entry entry;
        entry.character = zs_receive(cs, &entry.errors);
        // The mark of a break lasts for one character, whatever that is: a NUL is dropped or
        // marked, anything else is treated as ordinary input.
        const zstty_break_end break_end = std::exchange(zst->break_end, zstty_break_end::none);
        if (break_end == zstty_break_end::drop && entry.character == 0)
            continue;
        if (break_end == zstty_break_end::mark && entry.character == 0)
            entry.errors |= ZSRR1_FRAMING_ERROR;
        else if (cn_check_magic(zst->tty->dev, entry.character, &zstty_cnm_state))
            continue;
        zst->ring[zst->ring_in++ % zstty_rbuf_size] = entry;
    }
    // While the line discipline refuses input, a soft interrupt would only offer it the same
    // character again, so new ones just collect in the ring.
    if (!(zst->rx_blocks & ZS_RX_TTY_FULL))
        zst->rx_ready = cs->soft_request = true;
    if (!(zst->rx_blocks & ZS_RX_RING_BLOCKED) && zst->ring_free() < zst->hiwat) {
        zst->rx_blocks |= ZS_RX_RING_BLOCKED;
        zs_hwiflow(zst);
    }
    if (zst->ring_free() == 0) {
        zst->rx_blocks |= ZS_RX_RING_FULL;
        zs_change_now(cs, ZS_WR_INTERRUPTS, ZSWR1_RX, false);
    }
}

static void zstty_txint(zs_channel_state* cs)
{
    zstty_record* zst = record_of(cs);
    zs_write_csr(cs, ZSWR0_RESET_TX);
    if (std::exchange(cs->change_held, false)) {
        zs_loadchannelregs(cs);
        zst->tx_left = std::exchange(zst->tx_held, 0);
    }
    // The interrupt after the last character finds nothing left and reports the run as done;
    // clearing tx_busy makes it report only once.
    if (zst->tx_left > 0) {
        zs_write_data(cs, *zst->tx_next++);
        zst->tx_left--;
    } else if (std::exchange(zst->tx_busy, false)) {
        zst->tx_done = cs->soft_request = true;
    }
}

static void capture_pulse(zstty_record* zst, bool asserted)
{
    spin_guard held(timecounter_lock);
    pps_capture(&zst->pps);
    pps_event(&zst->pps, asserted ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
}

static void zstty_stint(zs_channel_state* cs, bool force)
{
    zstty_record* zst = record_of(cs);
    const uint8_t rr0 = zs_read_csr(cs);
    zs_write_csr(cs, ZSWR0_RESET_STATUS);
    const uint8_t differences = std::exchange(cs->rr0, rr0) ^ rr0;
    if (rr0 & differences & ZSRR0_BREAK)
        zst->break_end = cn_check_magic(zst->tty->dev, CNC_BREAK, &zstty_cnm_state) ? zstty_break_end::drop
                                                                                    : zstty_break_end::mark;

    // With force every watched bit counts as changed, so the soft half looks at them all again.
    // The pulse below still needs a real difference.
    const uint8_t changed = cs->rr0_watched & (force ? cs->rr0_watched : differences);
    if (!changed)
        return;
    cs->rr0_changed |= changed;
    if (changed & differences & zst->pps_mask)
        capture_pulse(zst, rr0 & zst->pps_mask);
    // The peer has gone or cannot take more: stop now, not at the end of the run.
    if (~rr0 & cs->rr0_watched)
        zst->tx_left = zst->tx_held = 0;
    zst->status_changed = cs->soft_request = true;
}

// The soft interrupt

void zstty_diag(void* record)
{
    auto* zst = static_cast<zstty_record*>(record);
    int overflows, floods;
    {
        spin_guard held(zst->cs->lock);
        overflows = std::exchange(zst->overflows, 0);
        floods = std::exchange(zst->floods, 0);
        zst->errors = 0;
    }
    log(LOG_WARNING, "%s: %d silo overflow%s, %d ibuf flood%s\n", device_xname(zst->dev), overflows,
        overflows == 1 ? "" : "s", floods, floods == 1 ? "" : "s");
}

static void count_error(zstty_record* zst, int* counter)
{
    constexpr int REPORT_SECONDS = 60;
    ++*counter;
    // Only the first error since the last report starts the timer, so 200 errors within the minute
    // give one log line. zstty_diag zeroes the count, and the next error starts it anew.
    if (zst->errors++ == 0)
        callout_schedule(&zst->report, REPORT_SECONDS * hz);
}

// False if the line discipline refuses it.
static bool pass_on(zstty_record* zst, zstty_entry entry)
{
    if (entry.errors & ZSRR1_OVERRUN)
        count_error(zst, &zst->overflows);
    const int c = entry.character | (entry.errors & ZSRR1_FRAMING_ERROR ? TTY_FRAMING_ERROR : 0) |
                  (entry.errors & ZSRR1_PARITY_ERROR ? TTY_PARITY_ERROR : 0);
    return zst->tty->linesw->input(c, zst->tty) != -1;
}

static void zstty_rxsoft(zstty_record* zst)
{
    if (zst->ring_free() == 0)
        count_error(zst, &zst->floods);
    const unsigned end = zst->ring_in;
    unsigned out = zst->tty->is(tty::OPEN) ? zst->ring_out : end;
    while (out != end && pass_on(zst, zst->ring[out % zstty_rbuf_size]))
        out++;

    spin_guard held(zst->cs->lock);
    // What was refused is kept only if the discipline is going to ask for it.
    if (out != end && (zst->rx_blocks & ZS_RX_TTY_BLOCKED))
        zst->rx_blocks |= ZS_RX_TTY_FULL;
    else
        out = end;
    zst->ring_out = out;
    // With a lowat of 0 a full ring would pass this test, so at least one entry must be free
    // before receive interrupts come back on.
    if (zst->ring_free() < max(zst->lowat, 1u) || !(zst->rx_blocks & (ZS_RX_RING_FULL | ZS_RX_RING_BLOCKED)))
        return;
    if (zst->rx_blocks & ZS_RX_RING_FULL)
        zs_change_now(zst->cs, ZS_WR_INTERRUPTS, ZSWR1_RX, true);
    zst->rx_blocks &= ~(ZS_RX_RING_FULL | ZS_RX_RING_BLOCKED);
    zs_hwiflow(zst);
}

static void zstty_stsoft(zstty_record* zst)
{
    zs_channel_state* cs = zst->cs;
    tty* tp = zst->tty;
    zs_lock_chan(cs);
    const uint8_t rr0 = cs->rr0, changed = std::exchange(cs->rr0_changed, 0);
    zs_unlock_chan(cs);

    if (changed & cs->rr0_carrier)
        tp->linesw->modem(tp, (rr0 & ZSRR0_DCD) != 0);
    if (changed & cs->rr0_output_go) {
        zst->tx_stopped = !(rr0 & cs->rr0_output_go);
        spin_guard held(tty_lock);
        if (!zst->tx_stopped)
            tp->linesw->start(tp);
    }
}

// What has been sent leaves the queue now, unless a flush or a close has removed it already.
static void zstty_txsoft(zstty_record* zst)
{
    tty* tp = zst->tty;
    spin_guard held(tty_lock);
    // tx_next shows how far the run got, so one that zstty_stint cut short removes only the
    // characters written to the chip.
    if (tp->is(tty::BUSY) && !tp->is(tty::FLUSH))
        ndflush(&tp->outq, zst->tx_next - tp->outq.first);
    tp->state &= ~(tty::BUSY | tty::FLUSH);
    tp->linesw->start(tp);
}

static void zstty_softint(zs_channel_state* cs)
{
    zstty_record* zst = record_of(cs);
    spl_guard blocked(IPL_TTY);
    // Each flag is cleared before its handler runs: work that arrives meanwhile sets it again and
    // is not lost.
    if (std::exchange(zst->rx_ready, false))
        zstty_rxsoft(zst);
    if (std::exchange(zst->status_changed, false))
        zstty_stsoft(zst);
    if (std::exchange(zst->tx_done, false))
        zstty_txsoft(zst);
}

const zsops zsops_tty = {
    .rxint = zstty_rxint,
    .stint = zstty_stint,
    .txint = zstty_txint,
    .softint = zstty_softint,
};
