// The keyboard and the mouse on the Z8530. The interrupt only fills a ring, which the soft interrupt decodes.
#include "abi/syslog.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/dec/lk201.h"
#include "dev/dec/vsxxx.h"
#include "dev/zs/z8530.h"
#include "dev/zs/zs_ioasic.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

// Both drivers hand their channel to take_channel(), which points it at a zs_input_line and a
// zsops vector and then loads the chip. From there the hard interrupt is the producer: it stores
// each byte with its error bits at `put`, adds to `notes` and sets `soft_request`. The soft
// interrupt is the consumer: it takes entries at `get` with interrupts blocked and feeds them to
// the LK201 or VSXXX decoder. A console keyboard has a second reader, zskbd_cngetc(), which
// empties the same ring before it polls the chip.
static constexpr int INPUT_SPEED = 4800;
static constexpr unsigned RING_SIZE = 256; // one entry always stays empty

// What the interrupt has met since the soft interrupt last ran.
enum : unsigned { NOTE_OVERRUN = 0x1, NOTE_TRANSMIT = 0x2, NOTE_STATUS = 0x4 };

namespace {

// The channel's `child` points here and not at the driver's record, so the shared handlers need
// not know which device they serve. The soft handlers find the record again through `dev`.
struct zs_input_line {
    struct entry {
        uint8_t errors, byte;
    };

    device* dev;
    // Set by the interrupt, and fetched and cleared in one step with interrupts blocked, so that
    // no note is lost in between.
    unsigned notes;
    // Only the interrupt moves `put` and only take() moves `get`. Both stay below RING_SIZE, and
    // equal values mean an empty ring.
    unsigned get, put;
    entry ring[RING_SIZE];

    // Leaves `next` alone when there is nothing to take. Callers must block the channel's
    // interrupt.
    bool take(entry* next)
    {
        if (get == put)
            return false;
        *next = ring[std::exchange(get, (get + 1) % RING_SIZE)];
        return true;
    }
};

struct zskbd_record : lk201_device {
    zs_input_line input;
};

struct zsms_record : vsxxx_mouse {
    zs_input_line input;
};

} // namespace

// The channel

static zs_input_line* line_of(zs_channel_state* cs) { return static_cast<zs_input_line*>(cs->child); }

static void note(zs_channel_state* cs, unsigned notes)
{
    // The soft interrupt is requested even when `notes` is 0, because a plain received byte needs
    // it too.
    line_of(cs)->notes |= notes;
    cs->soft_request = true;
}

static void zs_input_rxint(zs_channel_state* cs)
{
    zs_input_line* line = line_of(cs);
    // The entry at `put` is always free, so it can be filled before the test for room. Moving
    // `put` is what publishes it. With `put` at 255 and `get` at 0, `next` is 0, so the byte,
    // though read from the chip, stays unpublished and the following one overwrites it.
    zs_input_line::entry& entry = line->ring[line->put];
    entry.byte = zs_receive(cs, &entry.errors);
    const unsigned next = (line->put + 1) % RING_SIZE;
    if (next != line->get)
        line->put = next;
    note(cs, next == line->get ? unsigned{NOTE_OVERRUN} : 0);
}

static void zs_input_txint(zs_channel_state* cs)
{
    // take_channel() enables receive interrupts only, so this one is unexpected. The reset
    // withdraws the request, which would otherwise persist as no further byte is written here.
    zs_write_csr(cs, ZSWR0_RESET_TX);
    note(cs, NOTE_TRANSMIT);
}

static void zs_input_stint(zs_channel_state* cs, bool)
{
    // The chip latches the status bits until the reset, so they are read first. The exclusive or
    // leaves those that differ from the last reading: 0x08 then 0x28 adds 0x20.
    const uint8_t rr0 = zs_read_csr(cs);
    zs_write_csr(cs, ZSWR0_RESET_STATUS);
    cs->rr0_changed |= rr0 ^ std::exchange(cs->rr0, rr0);
    note(cs, NOTE_STATUS);
}

static void report_notes(zs_channel_state* cs, unsigned notes)
{
    const char* name = device_xname(line_of(cs)->dev);
    if (notes & NOTE_OVERRUN)
        log(LOG_ERR, "%s: input overrun\n", name);
    if (notes & NOTE_TRANSMIT)
        log(LOG_ERR, "%s: transmit interrupt?\n", name);
    if (notes & NOTE_STATUS) {
        log(LOG_ERR, "%s: status interrupt?\n", name);
        cs->rr0_changed = 0;
    }
}

static int zs_input_match(device_t, cfdata* entry, void* aux)
{
    const int wanted = entry->locators[0];
    // An entry naming this channel scores 2 and a wildcard 1, so the exact one is preferred;
    // another channel's entry scores 0.
    return wanted == static_cast<const zs_child_args*>(aux)->channel ? 2 : wanted == LOCATOR_ANY;
}

static zs_channel_state* take_channel(device_t self, const zs_child_args* args, zs_input_line* line,
                                      const zsops* ops, uint8_t parity)
{
    zs_channel_state* cs = device_private<zsc_controller>(device_parent(self))->channels[args->channel];
    line->dev = self;
    // Set before the registers are loaded, because the handlers follow `child` as soon as a byte
    // interrupts.
    cs->child = line;
    cs->ops = ops;
    aprint_normal("\n");

    spl_guard blocked(IPL_VM);
    zs_reset_channel(cs);
    // Assigned, not ORed: transmit and status interrupts stay off, since output is written
    // straight to the data port.
    cs->pending[ZS_WR_INTERRUPTS] = ZSWR1_RX;
    // ORed to keep the clock and stop bits. Parity without ZSWR4_EVEN is odd: init_channel()'s
    // 0x44 becomes 0x45 for the mouse.
    cs->pending[ZS_WR_FORMAT] |= parity;
    (void)zs_set_speed(cs, INPUT_SPEED);
    zs_loadchannelregs(cs);
    return cs;
}

// The keyboard

static lk201_kbd_state zskbd_console_internal;

static void zskbd_sendchar(void* cs, uint8_t byte)
{
    constexpr int TWO_CHARACTERS = 4000; // in microseconds
    zs_write_data(static_cast<zs_channel_state*>(cs), byte);
    // Stands in for a transmit interrupt. Ten bits at 4800 bit/s take about 2083 microseconds, so
    // the next call finds room in the transmitter.
    delay(TWO_CHARACTERS);
}

static void zskbd_softint(zs_channel_state* cs)
{
    zs_input_line* line = line_of(cs);
    spl_guard blocked(IPL_VM);
    for (zs_input_line::entry entry; line->take(&entry);)
        lk201_input(device_private<zskbd_record>(line->dev), entry.byte);
    report_notes(cs, std::exchange(line->notes, 0) & NOTE_STATUS);
}

static constexpr zsops zsops_zskbd = {zs_input_rxint, zs_input_stint, zs_input_txint, zskbd_softint};

// Bytes that the interrupt took in but nobody decoded yet come before the chip's: the debugger is entered
// from the middle of the ring, and the releases of its chord wait there.
static int zskbd_next_byte(zs_channel_state* cs)
{
    // Null until the keyboard is attached; until then the chip is the only source.
    if (zs_input_line* line = line_of(cs)) {
        spl_guard blocked(IPL_VM);
        if (zs_input_line::entry entry; line->take(&entry))
            return entry.byte;
    }
    return zs_getc(cs);
}

static void zskbd_cngetc(void* cookie, wsevent_type* type, int* code)
{
    auto* state = static_cast<lk201_kbd_state*>(cookie);
    auto* cs = static_cast<zs_channel_state*>(state->line);
    // An event may need several bytes, so this returns only when the decoder has a whole one.
    while (lk201_decode(state, false, zskbd_next_byte(cs), type, code) == LK201_NO_EVENT)
        continue;
}

static constexpr wskbd_consops zskbd_consops = {.getc = zskbd_cngetc, .pollc = [](void*, int) {}};

static void start_keyboard(lk201_kbd_state* state, zs_channel_state* cs)
{
    // Both fields must be set before lk201_init(), so that whatever it sends has a channel to go
    // to.
    state->send = zskbd_sendchar;
    state->line = cs;
    lk201_init(state);
}

int zskbd_cnattach(zs_channel_state* cs)
{
    (void)zs_set_speed(cs, INPUT_SPEED);
    zs_loadchannelregs(cs);
    start_keyboard(&zskbd_console_internal, cs);
    wskbd_cnattach(&zskbd_consops, &zskbd_console_internal, &lkkbd_keymapdata);
    return 0;
}

static void zskbd_attach(device_t, device_t self, void* aux)
{
    const auto* args = static_cast<const zs_child_args*>(aux);
    auto* sc = device_private<zskbd_record>(self);
    const bool console = args->hwflags & ZS_HWFLAG_CONSOLE;
    // The console's decoder state is carried over, so polled and interrupt-driven input share one
    // view of the keyboard. It was initialized by zskbd_cnattach() and is not started again below.
    sc->state = console ? &zskbd_console_internal : kmem_new<lk201_kbd_state>();
    zs_channel_state* cs = take_channel(self, args, &sc->input, &zsops_zskbd, 0);
    if (!console)
        start_keyboard(sc->state, cs);
    lk201_attach_keyboard(self, console);
}

constinit cfattach zskbd_ca = {
    .name = "zskbd",
    .private_size = sizeof(zskbd_record),
    .match = zs_input_match,
    .attach = zskbd_attach,
    .child_detached = lk201_child_detached,
};

// The mouse

static void zsms_softint(zs_channel_state* cs)
{
    constexpr uint8_t DAMAGED = 0xff; // reads as the start of a report
    zs_input_line* line = line_of(cs);
    spl_guard blocked(IPL_VM);
    unsigned notes = std::exchange(line->notes, 0);
    for (zs_input_line::entry entry; line->take(&entry);) {
        // An overrun in the chip is reported with those of the ring, once after the loop, and the
        // byte is still passed on.
        if (entry.errors & ZSRR1_OVERRUN)
            notes |= NOTE_OVERRUN;
        if (entry.errors & (ZSRR1_FRAMING_ERROR | ZSRR1_PARITY_ERROR)) {
            // The byte goes in the high half: 0x12 with a parity error prints as 0x1210.
            log(LOG_ERR, "%s: input error (0x%x)\n", device_xname(line->dev), entry.byte << 8 | entry.errors);
            entry.byte = DAMAGED;
        }
        vsxxx_input(device_private<zsms_record>(line->dev), entry.byte);
    }
    report_notes(cs, notes);
}

static constexpr zsops zsops_zsms = {zs_input_rxint, zs_input_stint, zs_input_txint, zsms_softint};

static void zsms_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<zsms_record>(self);
    sc->send = [](void* cs, uint8_t byte) { zs_write_data(static_cast<zs_channel_state*>(cs), byte); };
    sc->line =
        take_channel(self, static_cast<const zs_child_args*>(aux), &sc->input, &zsops_zsms, ZSWR4_PARITY);
    sc->wait_message = "zsmsopen";
    vsxxx_attach_mouse(self);
}

constinit cfattach zsms_ca = {
    .name = "zsms",
    .private_size = sizeof(zsms_record),
    .match = zs_input_match,
    .attach = zsms_attach,
    .child_detached = vsxxx_child_detached,
};
