/*
 * Drives the two channels of a Z8530 serial chip: register access, line settings, polled console
 * input and output, and interrupt dispatch. Settings are first collected in a channel's `pending`
 * registers; zs_loadchannelregs() then moves them to `current`, the record of what the chip holds,
 * and writes them out in the order the chip needs. The hard interrupt handler calls a channel's
 * operations under its lock, and the soft handler runs the work they requested through
 * `soft_request`. A channel without a driver can use the null operations at the end, which silence
 * it.
 */
#include "dev/zs/z8530.h"

#include <initializer_list>

#include "abi/termios.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/debugger/ddb.h"
#include "lib/string.h"

// The chip's byte sits in bits 8 to 15 of a port, so 0x44 is written as 0x4400.
static constexpr unsigned PORT_SHIFT = 8;

void zs_lock_init(zs_channel_state* cs) { mutex_init(&cs->lock, MUTEX_DEFAULT, IPL_TTY); }

uint8_t zs_read_csr(zs_channel_state* cs) { return cs->ports->control >> PORT_SHIFT; }

uint8_t zs_read_data(zs_channel_state* cs) { return cs->ports->data >> PORT_SHIFT; }

void zs_write_csr(zs_channel_state* cs, uint8_t value)
{
    cs->ports->control = value << PORT_SHIFT;
    // Pushes the write out of the CPU's write buffer, so that the chip sees accesses one by one
    // and in order.
    wbflush();
}

void zs_write_data(zs_channel_state* cs, uint8_t value)
{
    cs->ports->data = value << PORT_SHIFT;
    wbflush();
}

// A message printed from a clock interrupt would use the control port between the two accesses.
uint8_t zs_read_reg(zs_channel_state* cs, uint8_t number)
{
    spl_guard blocked(IPL_HIGH);
    // The first write selects the register for the next control access alone; after that the port
    // is back at register 0. Numbers from 8 up work unchanged, since bit 3 of the selecting byte
    // is the chip's command for the upper registers.
    zs_write_csr(cs, number);
    return zs_read_csr(cs);
}

void zs_write_reg(zs_channel_state* cs, uint8_t number, uint8_t value)
{
    spl_guard blocked(IPL_HIGH);
    zs_write_csr(cs, number);
    zs_write_csr(cs, value);
}

// The errors first: reading the character moves them on to the next.
uint8_t zs_receive(zs_channel_state* cs, uint8_t* errors)
{
    *errors = zs_read_reg(cs, ZS_RR_ERRORS) & ZSRR1_ERRORS;
    const uint8_t c = zs_read_data(cs);
    // The chip latches errors, so without the reset they would be reported again with later
    // characters.
    if (*errors)
        zs_write_csr(cs, ZSWR0_RESET_ERRORS);
    return c;
}

// Bounded, so that a line which keeps delivering characters cannot hold the caller here.
void zs_iflush(zs_channel_state* cs)
{
    constexpr int MOST = 32;
    uint8_t errors;
    for (int n = 0; n < MOST && (zs_read_csr(cs) & ZSRR0_RX_READY); n++)
        zs_receive(cs, &errors);
}

// Changes the bits in both register sets but writes `current`, so other changes still waiting in
// `pending` are not let through early. With current 0x68 and pending 0xea, setting 0x10 writes
// 0x78 and leaves 0xfa pending.
void zs_change_now(zs_channel_state* cs, uint8_t number, uint8_t bits, bool on)
{
    for (uint8_t* copy : {cs->pending, cs->current})
        copy[number] = on ? copy[number] | bits : copy[number] & ~bits;
    zs_write_reg(cs, number, cs->current[number]);
}

void zs_break(zs_channel_state* cs, bool on) { zs_change_now(cs, ZS_WR_TRANSMITTER, ZSWR5_BREAK, on); }

void zs_reset_channel(zs_channel_state* cs)
{
    zs_write_reg(cs, ZS_WR_MASTER, cs->channel == ZS_CHANNEL_A ? ZSWR9_RESET_A : ZSWR9_RESET_B);
    zero(cs->current); // so that the next load is not skipped
}

// The modem outputs may belong to another channel, the control channel, so a difference in its DTR
// or RTS counts as well. It is null when there is none.
static bool has_pending_change(const zs_channel_state* cs)
{
    const zs_channel_state* control = cs->control_channel;
    return memcmp(cs->current, cs->pending, ZS_REGISTERS) != 0 ||
           (control && ((control->current[ZS_WR_TRANSMITTER] ^ control->pending[ZS_WR_TRANSMITTER]) &
                        (ZSWR5_DTR | ZSWR5_RTS)));
}

// Whether no more than the modem outputs change: the chip takes those at any time, without a pause in
// what it receives.
static bool only_modem_outputs_change(const zs_channel_state* cs)
{
    constexpr uint8_t MODEM_OUTPUTS = ZSWR5_DTR | ZSWR5_RTS;
    for (uint8_t number = 0; number < ZS_REGISTERS; number++) {
        // The exclusive or leaves the bits that differ: 0x68 against 0xea gives 0x82, which is DTR
        // and RTS, so the quick path is still open.
        const uint8_t changed = cs->current[number] ^ cs->pending[number];
        if (changed & ~(number == ZS_WR_TRANSMITTER ? MODEM_OUTPUTS : 0))
            return false;
    }
    return true;
}

static void load_modem_outputs(zs_channel_state* cs)
{
    for (zs_channel_state* channel : {cs, cs->control_channel}) {
        if (!channel || channel->current[ZS_WR_TRANSMITTER] == channel->pending[ZS_WR_TRANSMITTER])
            continue;
        channel->current[ZS_WR_TRANSMITTER] = channel->pending[ZS_WR_TRANSMITTER];
        zs_write_reg(channel, ZS_WR_TRANSMITTER, channel->current[ZS_WR_TRANSMITTER]);
    }
}

// The chip wants its modes and clocks set while interrupts, receiver, transmitter and generator are off, and
// what it had received in the old modes is dropped. A change of the modem outputs alone keeps both going.
void zs_loadchannelregs(zs_channel_state* cs)
{
    if (!has_pending_change(cs))
        return;
    if (only_modem_outputs_change(cs)) {
        load_modem_outputs(cs);
        return;
    }
    // Errors and old characters go first, while the old modes still apply.
    zs_write_csr(cs, ZSWR0_RESET_ERRORS);
    zs_iflush(cs);
    memcpy(cs->current, cs->pending, ZS_REGISTERS);

    // `without` masks bits in the write alone. `current` keeps the full value, so a later plain
    // load of the same register switches them on.
    const auto load = [cs](uint8_t number, uint8_t without = 0) {
        zs_write_reg(cs, number, cs->current[number] & ~without);
    };
    load(ZS_WR_INTERRUPTS, ZSWR1_INTERRUPT_BITS);
    load(ZS_WR_FORMAT);
    load(ZS_WR_ENCODING);
    load(ZS_WR_RECEIVER, ZSWR3_ENABLE);
    load(ZS_WR_TRANSMITTER, ZSWR5_ENABLE);
    load(ZS_WR_SYNC1);
    load(ZS_WR_SYNC2);
    load(ZS_WR_RATE_CONTROL, ZSWR14_GENERATOR_ON);
    // This writes the rate control register a second time, now with the generator bit, after the
    // time constant has been loaded.
    for (uint8_t number = ZS_WR_CLOCKS; number <= ZS_WR_STATUS_INTERRUPTS; number++)
        load(number);
    zs_write_csr(cs, ZSWR0_RESET_STATUS); // twice, since a second change may be latched behind the first
    zs_write_csr(cs, ZSWR0_RESET_STATUS);
    // Receiver and transmitter are enabled once all modes and clocks stand, and interrupts last of
    // all.
    load(ZS_WR_RECEIVER);
    load(ZS_WR_TRANSMITTER);
    if (zs_channel_state* control = cs->control_channel) {
        control->current[ZS_WR_TRANSMITTER] = control->pending[ZS_WR_TRANSMITTER];
        zs_write_reg(control, ZS_WR_TRANSMITTER, control->current[ZS_WR_TRANSMITTER]);
    }
    load(ZS_WR_INTERRUPTS);
}

// Only `pending` changes; the speed takes effect at the next zs_loadchannelregs(). Speed 0 leaves
// the generator setting as it is.
int zs_set_speed(zs_channel_state* cs, int speed)
{
    constexpr int OFFSET = 2; // the generator divides by twice (time constant + 2)
    if (speed == 0)
        return 0;
    if (speed < 0 || speed > cs->clock)
        return EINVAL;
    // Adding the speed rounds to the nearest divisor. With a clock of 307200, speed 9600 gives 16
    // - 2 = 14.
    const int constant = (cs->clock + speed) / (2 * speed) - OFFSET;
    // The speed must come out exactly. At the same clock 57600 gives constant 1, which really
    // yields 51200, so it is refused.
    if (constant < 0 || constant > UINT16_MAX || cs->clock / 2 / (constant + OFFSET) != speed)
        return EINVAL;
    cs->pending[ZS_WR_RATE_LOW] = constant;
    cs->pending[ZS_WR_RATE_HIGH] = constant >> 8;
    return 0;
}

// Sets the masks that say which status bits mean carrier and permission to send, and which outputs
// serve flow control or plain readiness. No chip register is touched here.
void zs_set_modes(zs_channel_state* cs, uint32_t cflag)
{
    spl_guard blocked(IPL_TTY);
    cs->rr0_carrier = cflag & (CLOCAL | CCARRIERFLOW) ? 0 : ZSRR0_DCD;
    cs->rr0_output_go = cflag & (CRTSCTSFLOW | CDTRCTSFLOW) ? ZSRR0_CTS
                        : cflag & CCARRIERFLOW              ? ZSRR0_DCD
                                                            : 0;
    cs->wr5_rts = cflag & CRTSCTSFLOW ? ZSWR5_RTS : cflag & CHARDWAREFLOW ? ZSWR5_DTR : 0;
    // The flow control line is kept out of this mask: with RTS flow control only DTR remains, with
    // the other hardware modes nothing, and without any both lines go together.
    cs->wr5_dtr = cflag & CRTSCTSFLOW ? ZSWR5_DTR : cflag & CHARDWAREFLOW ? 0 : ZSWR5_DTR | ZSWR5_RTS;
    // Must follow the choices above: lines that are not wired are dropped from the masks, so
    // nobody waits for an input that cannot change.
    if (!(cs->modem_lines & ZS_HAS_INPUTS))
        cs->rr0_carrier = cs->rr0_output_go = 0;
    if (!(cs->modem_lines & ZS_HAS_OUTPUTS))
        cs->wr5_dtr = cs->wr5_rts = 0;
}

// Spins with no time limit until one of the status bits is set.
static void wait_for(zs_channel_state* cs, uint8_t status)
{
    while (!(zs_read_csr(cs) & status))
        continue;
}

int zs_getc(zs_channel_state* cs)
{
    // Keeps interrupt handlers on this CPU from taking the character first.
    spl_guard blocked(IPL_HIGH);
    wait_for(cs, ZSRR0_RX_READY);
    return zs_read_data(cs);
}

void zs_putc(zs_channel_state* cs, int c)
{
    spl_guard blocked(IPL_HIGH);
    wait_for(cs, ZSRR0_TX_READY);
    zs_write_data(cs, c);
    // Waits again, so that the transmit buffer is free for whoever writes next.
    wait_for(cs, ZSRR0_TX_READY);
}

void zs_abort(zs_channel_state* cs)
{
    // Waits for the break to end before entering the debugger.
    while (zs_read_csr(cs) & ZSRR0_BREAK)
        zs_write_csr(cs, ZSWR0_RESET_STATUS); // the bit stays latched otherwise
    cpu_Debugger();
}

// Interrupts

static void serve_channel(zs_channel_state* cs, uint8_t pending)
{
    // Returns before taking the lock if the interrupt was for the other channel alone.
    if (!(pending & ZSRR3_CHANNEL))
        return;
    spin_guard held(cs->lock);
    zs_write_csr(cs, ZSWR0_END_SERVICE);
    if (pending & ZSRR3_RX)
        cs->ops->rxint(cs);
    if (pending & ZSRR3_STATUS)
        cs->ops->stint(cs, false);
    if (pending & ZSRR3_TX)
        cs->ops->txint(cs);
}

bool zsc_intr_hard(zsc_controller* zsc)
{
    constexpr uint8_t BOTH_CHANNELS = ZSRR3_CHANNEL << ZSRR3_CHANNEL_A_SHIFT | ZSRR3_CHANNEL;
    bool handled = false;
    // The pending bits of both channels are read through channel A, whose own are three places
    // higher: 0x28 shifted down is 0x05, receive and status. The register is read again after each
    // round, so an operation must clear its cause or the loop does not end.
    while (const uint8_t pending = zs_read_reg(zsc->channels[ZS_CHANNEL_A], ZS_RR_PENDING) & BOTH_CHANNELS) {
        serve_channel(zsc->channels[ZS_CHANNEL_A], pending >> ZSRR3_CHANNEL_A_SHIFT);
        serve_channel(zsc->channels[ZS_CHANNEL_B], pending);
        handled = true;
    }
    return handled;
}

int zsc_intr_soft(zsc_controller* zsc)
{
    int served = 0;
    for (zs_channel_state* cs : zsc->channels) {
        // The request is cleared before the call, so one raised while softint runs is kept for the
        // next pass.
        if (std::exchange(cs->soft_request, false)) {
            cs->ops->softint(cs);
            served++;
        }
    }
    return served;
}

// A channel without a driver is silenced at its first interrupt: the handler loops while any is pending.
static void zsnull_silence(zs_channel_state* cs)
{
    // The sources are disabled before the latched status, transmit and receive conditions are
    // cleared, so that they cannot raise an interrupt again.
    zs_write_reg(cs, ZS_WR_INTERRUPTS, 0);
    zs_write_reg(cs, ZS_WR_STATUS_INTERRUPTS, 0);
    zs_write_csr(cs, ZSWR0_RESET_STATUS);
    zs_write_csr(cs, ZSWR0_RESET_TX);
    zs_iflush(cs);
}

static void zsnull_rxint(zs_channel_state* cs) { zsnull_silence(cs); }
static void zsnull_stint(zs_channel_state* cs, bool) { zsnull_silence(cs); }
static void zsnull_txint(zs_channel_state* cs) { zsnull_silence(cs); }
static void zsnull_softint(zs_channel_state* cs) { zsnull_silence(cs); }

const zsops zsops_null = {
    .rxint = zsnull_rxint,
    .stint = zsnull_stint,
    .txint = zsnull_txint,
    .softint = zsnull_softint,
};
