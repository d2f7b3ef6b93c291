// The DC7085 on the internal bus: attachment, the polled console, and the keyboard's and mouse's lines.
#include "abi/device.h"
#include "arch/pmax/ibus.h"
#include "arch/pmax/platform.h"
#include "dev/dec/dc7085.h"
#include "kern/log/printf.h"
#include "kern/tty/cons.h"
#include "kern/tty/tty.h"
#include "lib/bits.h"
#include "lib/string.h"

static constexpr int MILLISECOND = 1000;
static constexpr int INPUT_DEVICE_SPEED = 4800;

static volatile dz_registers* dzcn; // the console's controller
static bool dz_ibus_iscn;           // and the console is a serial one

// Polled transfers

static void wait_received(volatile dz_registers* regs)
{
    constexpr int POLL_INTERVAL = 10; // microseconds
    while (!(dz_read(regs->csr) & DZ_CSR_RX_DONE))
        delay(POLL_INTERVAL);
}

static uint16_t poll_received(volatile dz_registers* regs)
{
    wait_received(regs);
    return dz_read(regs->received);
}

// Each step of a polled character is flushed and left to settle before the next, as a write is.
static void settle()
{
    wbflush();
    delay(DZ_WRITE_RECOVERY);
}

// For a moment the scanner may still rest on a line that has just been disabled. Gives up in the end: a
// message to a dead line must not hang the system.
static void wait_for_transmitter(int line)
{
    // For the first 16 polls only the wanted line will do; after that any ready line ends the
    // wait.
    constexpr int SCANNER_POLLS = 16, MOST_POLLS = 32769;
    for (int polls = 0; polls < MOST_POLLS; polls++)
        if (const uint16_t csr = dz_read(dzcn->csr);
            (csr & DZ_CSR_TX_READY) && (dz_line_in(csr) == line || polls >= SCANNER_POLLS))
            break;
    settle();
}

static void poll_transmit(int line, int c)
{
    spl_guard blocked(IPL_TTY);
    const uint8_t enabled = dz_read(dzcn->lines.transmitting);
    settle();
    // With the other lines off, the scanner should come to rest on this one, so that the byte
    // written below goes out on it. The guard keeps dz_ibus_intr() away while the mask is changed.
    dz_write(dzcn->lines.transmitting, bit(line));
    wait_for_transmitter(line);
    dz_write(dzcn->out.data, c);
    // The old mask goes back only once the transmitter is ready again, or the wait gives up.
    // Otherwise a line absent from that mask could be switched off with its character still
    // pending.
    wait_for_transmitter(line);
    dz_write(dzcn->lines.transmitting, enabled);
}

// A character from another line, the mouse's perhaps, is no key.
static int dz_ibus_cngetc(dev_t dev)
{
    constexpr int SEVEN_BITS = 0x7f;
    spl_guard blocked(IPL_TTY);
    for (;;) {
        wait_received(dzcn);
        settle();
        const uint16_t received = dz_read(dzcn->received);
        // The eighth bit is dropped, so 0x8d counts as 0x0d, a carriage return, and is returned as
        // a newline.
        const int c = received & SEVEN_BITS;
        // The read above has already used the character up, so it is lost to its own line. The
        // caller gets -1 at once, whereas a control-Q or control-S on the right line makes the
        // loop wait for another.
        if (dz_line_in(received) != int(minor(dev)))
            return -1;
        if (c != control_key('Q') && c != control_key('S'))
            return c == '\r' ? '\n' : c;
    }
}

static void dz_ibus_cnputc(dev_t dev, int c) { poll_transmit(minor(dev), c); }

static constinit consdev dz_ibus_consdev = {
    .getc = dz_ibus_cngetc,
    .putc = dz_ibus_cnputc,
    .pollc = nullcnpollc,
    .dev = DEV_NONE,
    .priority = CN_NORMAL,
};

// Kseg1 is unmapped and uncached, so the registers can be reached before virtual memory is set up,
// and each access goes to the chip.
void dz_ibus_cnsetup(paddr_t address) { dzcn = reinterpret_cast<dz_registers*>(mips_phys_to_kseg1(address)); }

// The line keeps the speed and format that the firmware gave it.
void dz_ibus_cnattach(int firmware_line)
{
    constexpr int FIRMWARE_MODEM_PORT = 4, MODEM_LINE = 2, PRINTER_LINE = 3;
    const int line = firmware_line == 0                     ? 0
                     : firmware_line == FIRMWARE_MODEM_PORT ? MODEM_LINE
                                                            : PRINTER_LINE;
    dz_ibus_iscn = true;
    // The scanner is stopped while the line mask changes, then started with just the console's
    // line enabled. Neither write to the status register sets the transmit interrupt bit, as
    // output is polled.
    dz_write(dzcn->csr, 0, MILLISECOND);
    dz_write(dzcn->transmit_control, bit(line), MILLISECOND);
    dz_write(dzcn->csr, DZ_CSR_SCAN, MILLISECOND);
    dz_ibus_consdev.priority = CN_REMOTE;
    // The minor number comes back to dz_ibus_cngetc() and dz_ibus_cnputc(), which use it as the
    // line.
    dz_ibus_consdev.dev = dz_device(0, line);
    cn_set_tab(&dz_ibus_consdev);
}

int dzgetc(dz_line* line)
{
    // Blocks the receive interrupt, which could otherwise take the character first. Characters of
    // other lines are read and dropped until one for this line comes.
    spl_guard blocked(IPL_TTY);
    for (;;) {
        const uint16_t received = poll_received(line ? line->controller->regs : dzcn);
        if (dz_line_in(received) == (line ? line->number : DZ_KEYBOARD_LINE))
            return received & DZ_RX_CHARACTER;
    }
}

void dzputc(dz_line* line, int c)
{
    if (!line)
        return poll_transmit(DZ_KEYBOARD_LINE, c);
    spl_guard blocked(IPL_TTY);
    putc(c, &line->tty->outq);
    // The character queues behind any output already there, and dzxint() is called directly rather
    // than left to the next interrupt. The guard keeps dz_ibus_intr() out of the queue meanwhile.
    dz_enable_transmitter(line, true);
    dzxint(line->controller);
}

// Attachment

static int dz_ibus_intr(void* arg)
{
    auto* sc = static_cast<dz_state*>(arg);
    // The status is read afresh each time round, so work that arrives during a handler is done in
    // the same interrupt. The loop ends only when both bits are clear.
    for (uint16_t csr; (csr = dz_read(sc->regs->csr)) & (DZ_CSR_RX_DONE | DZ_CSR_TX_READY);) {
        if (csr & DZ_CSR_RX_DONE) {
            sc->receive_interrupts.count++;
            dzrint(sc);
        }
        if (csr & DZ_CSR_TX_READY) {
            sc->transmit_interrupts.count++;
            dzxint(sc);
        }
    }
    return 0;
}

static int dz_ibus_match(device_t, cfdata*, void* aux)
{
    const auto* args = static_cast<const ibus_child_args*>(aux);
    const auto named = [args](const char* name) { return strcmp(args->name, name) == 0; };
    return (named("dc") || named("mdc") || named("dc7085")) && !badaddr(args->address, sizeof(uint16_t));
}

static int dz_ibus_print(void* aux, const char* parent_name)
{
    if (parent_name)
        aprint_normal("lkkbd/vsms at %s", parent_name);
    aprint_normal(" line %d", static_cast<const dz_child_args*>(aux)->line->number);
    return PRINT_UNCONFIGURED;
}

static void attach_input_device(dz_line* line, bool is_console)
{
    // This record lives on the stack, so a child may keep the line pointer but not the record
    // itself.
    dz_child_args args = {line, is_console};
    config_found(line->controller->dev, &args, dz_ibus_print, {.locators = &line->number});
}

static void dz_ibus_attach(device_t, device_t self, void* aux)
{
    const auto* args = static_cast<const ibus_child_args*>(aux);
    auto* sc = device_private<dz_state>(self);
    sc->dev = self;
    sc->regs = reinterpret_cast<dz_registers*>(args->address);
    sc->soft_carrier = bit(DZ_LINES) - 1;

    // Let the console's output drain, then run the transmit scanner once.
    delay(100 * MILLISECOND);
    // Saved because the writes below replace the line mask; putting it back keeps a serial
    // console's line enabled.
    const uint16_t transmit_control = dz_read(sc->regs->transmit_control);
    dz_write(sc->regs->csr, DZ_CSR_SCAN | DZ_CSR_TX_INTERRUPT);
    dz_write(sc->regs->transmit_control, 0, MILLISECOND);
    dz_write(sc->regs->transmit_control, bit(0), 100 * MILLISECOND);
    dz_write(sc->regs->transmit_control, transmit_control);

    aprint_normal(": DC-7085, 4 lines");
    // The handler has to be in place before the children attach, since lk201_init() hears the
    // keyboard's answer through it.
    ibus_intr_establish(self, args->cookie, IPL_TTY, dz_ibus_intr, sc);
    dzattach(sc, nullptr);
    delay(10 * MILLISECOND);

    if (systype != DS_PMAX && systype != DS_3MAX)
        return;
    if (!dz_ibus_iscn)
        dz_set_format(&sc->lines[DZ_KEYBOARD_LINE], INPUT_DEVICE_SPEED, CS8);
    attach_input_device(&sc->lines[DZ_KEYBOARD_LINE], !dz_ibus_iscn);
    dz_set_format(&sc->lines[DZ_MOUSE_LINE], INPUT_DEVICE_SPEED, CS8 | PARENB | PARODD);
    attach_input_device(&sc->lines[DZ_MOUSE_LINE], false);
}

constinit cfattach dz_ibus_ca = {
    .name = "dz_ibus",
    .private_size = sizeof(dz_state),
    .match = dz_ibus_match,
    .attach = dz_ibus_attach,
};
