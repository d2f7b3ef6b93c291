// The DC7085's lines as terminals.
#include "abi/syslog.h"
#include "dev/dec/dc7085.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/tty/cons_magic.h"
#include "kern/tty/tty.h"
#include "lib/bits.h"

extern cfdriver dz_cd;
extern const cdevsw dz_cdevsw;

static constexpr int DZ_MODEM_BREAK = 0x8000; // beside the TIOCM_ bits
static constexpr int DZ_SETTLE_MICROSECONDS = 10000;

static constexpr speedtab dzspeedtab[] = {
    {0, 0},    {50, 0},   {75, 1},    {110, 2},   {134, 3},   {150, 4},   {300, 5},   {600, 6},    {1200, 7},
    {1800, 8}, {2000, 9}, {2400, 10}, {3600, 11}, {4800, 12}, {7200, 13}, {9600, 14}, {19200, 15}, {-1, -1},
};

static constexpr int DZ_SILO_POLLS_PER_SECOND = 64;

static cnm_state dz_cnm_state;
static callout dzscan_ch;
static bool dz_timer;
static callout dzsilo_ch; // runs while some unit's silo alarm is on
static bool dz_silo_polling;

dev_t dz_device(int unit, int line)
{
    return makedev(cdevsw_lookup_major(&dz_cdevsw), unit * DZ_MINORS_PER_UNIT + line);
}

static dz_line* line_of(dev_t dev)
{
    auto* sc = device_lookup_private<dz_state>(&dz_cd, minor(dev) / DZ_MINORS_PER_UNIT);
    const int number = minor(dev) % DZ_MINORS_PER_UNIT;
    return sc && number < DZ_LINES ? &sc->lines[number] : nullptr;
}

static dz_line* line_of(const tty* tp) { return static_cast<dz_line*>(tp->softc); }

static tty* dztty(dev_t dev)
{
    const dz_line* line = line_of(dev);
    return line ? line->tty : nullptr;
}

static uint8_t with_line(uint8_t lines, const dz_line* line, bool on)
{
    return on ? lines | bit(line->number) : lines & ~bit(line->number);
}

// The hardware

void dz_enable_transmitter(dz_line* line, bool on)
{
    volatile uint8_t& enabled = line->controller->regs->lines.transmitting;
    const uint8_t before = dz_read(enabled);
    if (const uint8_t after = with_line(before, line, on); after != before)
        dz_write(enabled, after);
}

void dz_set_format(dz_line* line, int speed, uint32_t cflag)
{
    dz_write(line->controller->regs->parameters,
             line->number | DZ_PARAM_RECEIVE | field_put(ttspeedtab(speed, dzspeedtab), DZ_PARAM_SPEED) |
                 field_put(field_get(cflag, CSIZE), DZ_PARAM_LENGTH) |
                 (cflag & CSTOPB ? DZ_PARAM_TWO_STOP_BITS : 0) | (cflag & PARENB ? DZ_PARAM_PARITY : 0) |
                 (cflag & PARODD ? DZ_PARAM_ODD : 0));
}

static int modem_bits(const dz_line* line)
{
    const dz_state* sc = line->controller;
    const auto if_set = [line](uint8_t lines, int result) { return lines & bit(line->number) ? result : 0; };
    spl_guard blocked(IPL_TTY);
    return if_set(dz_read(sc->regs->in.carrier) | sc->soft_carrier, TIOCM_CD) |
           if_set(dz_read(sc->regs->in.ring), TIOCM_RI) | if_set(dz_read(sc->regs->lines.dtr), TIOCM_DTR) |
           if_set(sc->breaks, DZ_MODEM_BREAK);
}

// Returns the bits as they are afterwards.
static int dzmctl(dz_line* line, int clear, int set)
{
    dz_state* sc = line->controller;
    spl_guard blocked(IPL_TTY);
    const int bits = (modem_bits(line) & ~clear) | set;
    dz_write(sc->regs->lines.dtr, with_line(dz_read(sc->regs->lines.dtr), line, bits & TIOCM_DTR));
    sc->breaks = with_line(sc->breaks, line, bits & DZ_MODEM_BREAK);
    dz_write(sc->regs->out.breaks, sc->breaks);
    return bits;
}

static void hang_up(dz_line* line) { dzmctl(line, ~0, 0); }

// Interrupts

// False if there is nobody to take the character.
static bool receive(dz_line* line, uint16_t received)
{
    tty* tp = line->tty;
    const int c = received & DZ_RX_CHARACTER;
    const bool framing_error = received & DZ_RX_FRAMING_ERROR;
    if (line->catcher && line->catcher(line->catcher_arg, c))
        return false;
    if (cn_check_magic(tp->dev, framing_error && c == 0 ? CNC_BREAK : c, &dz_cnm_state))
        return false;
    if (!tp->is(tty::OPEN)) {
        cv_broadcast(&tp->rawcv);
        return false;
    }
    tp->linesw->input(c | (framing_error ? TTY_FRAMING_ERROR : 0) |
                          (received & DZ_RX_PARITY_ERROR ? TTY_PARITY_ERROR : 0),
                      tp);
    return true;
}

// Empties the silo. Only interrupts count towards the load.
static void drain_silo(dz_state* sc)
{
    bool reported = false;
    for (uint16_t received; (received = dz_read(sc->regs->received)) & DZ_RX_VALID;) {
        dz_line* line = &sc->lines[dz_line_in(received)];
        if (receive(line, received) && (received & DZ_RX_OVERRUN) && !std::exchange(reported, true))
            log(LOG_WARNING, "%s: silo overflow, line %d\n", device_xname(sc->dev), line->number);
    }
}

void dzrint(dz_state* sc)
{
    sc->receive_calls++;
    drain_silo(sc);
}

// With tty_lock. Characters leave the queue one at a time, so a flush finds none in flight.
static void transmit(dz_state* sc)
{
    for (uint16_t csr; (csr = dz_read(sc->regs->csr)) & DZ_CSR_TX_READY;) {
        dz_line* line = &sc->lines[dz_line_in(csr)];
        tty* tp = line->tty;
        if (tp->outq.count > 0 && !tp->is(tty::OUTPUT_STOPPED)) {
            tp->state |= tty::BUSY;
            dz_write(sc->regs->out.data, getc(&tp->outq));
            continue;
        }
        tp->state &= ~(tty::BUSY | tty::FLUSH);
        dz_enable_transmitter(line, false);
        if (!line->catcher)
            tp->linesw->start(tp);
    }
}

void dzxint(dz_state* sc)
{
    spin_guard held(tty_lock);
    transmit(sc);
}

static void dzstart(tty* tp)
{
    if (tp->is(tty::BUSY | tty::OUTPUT_STOPPED | tty::TIMEOUT) || !ttypull(tp))
        return;
    tp->state |= tty::BUSY;
    dz_enable_transmitter(line_of(tp), true);
    transmit(line_of(tp)->controller);
}

static void dzstop(tty* tp, int)
{
    if (tp->is(tty::BUSY) && !tp->is(tty::OUTPUT_STOPPED))
        tp->state |= tty::FLUSH;
}

// The chip does not interrupt for a change of carrier.
static void scan_carrier(dz_line* line)
{
    tty* tp = line->tty;
    const bool carrier = modem_bits(line) & TIOCM_CD;
    if (carrier != tp->is(tty::CARRIER) && tp->linesw->modem(tp, carrier) == 0)
        dz_enable_transmitter(line, false);
}

static int silo_poll_ticks() { return hz > DZ_SILO_POLLS_PER_SECOND ? hz / DZ_SILO_POLLS_PER_SECOND : 1; }

// The alarm interrupts only once the silo holds 16 characters, so the last few of a burst (the end of a
// frame, a line's last keys) would wait for the next scan, a second away. While any unit's alarm is on its
// silo is emptied every few milliseconds instead.
static void dzsilo(void*)
{
    spl_guard blocked(IPL_TTY);
    bool alarmed = false;
    for (int unit = 0; unit < dz_cd.slot_count; unit++) {
        auto* sc = device_lookup_private<dz_state>(&dz_cd, unit);
        if (sc && (dz_read(sc->regs->csr) & DZ_CSR_SILO_ALARM)) {
            alarmed = true;
            drain_silo(sc);
        }
    }
    dz_silo_polling = alarmed;
    if (alarmed)
        callout_schedule(&dzsilo_ch, silo_poll_ticks());
}

// Under a heavy load, let the silo fill before it interrupts.
static void adapt_to_load(dz_state* sc)
{
    constexpr int HEAVY = 160, LIGHT = 9;
    const uint16_t csr = dz_read(sc->regs->csr);
    const int calls = std::exchange(sc->receive_calls, 0);
    if (calls > HEAVY && !(csr & DZ_CSR_SILO_ALARM)) {
        dz_write(sc->regs->csr, csr | DZ_CSR_SILO_ALARM);
        if (!std::exchange(dz_silo_polling, true))
            callout_reset(&dzsilo_ch, silo_poll_ticks(), dzsilo, nullptr);
    } else if (calls <= LIGHT && (csr & DZ_CSR_SILO_ALARM)) {
        dz_write(sc->regs->csr, csr & ~DZ_CSR_SILO_ALARM);
    }
}

static void dzscan(void*)
{
    spl_guard blocked(IPL_TTY);
    for (int unit = 0; unit < dz_cd.slot_count; unit++) {
        auto* sc = device_lookup_private<dz_state>(&dz_cd, unit);
        if (!sc)
            continue;
        for (dz_line& line : sc->lines)
            scan_carrier(&line);
        adapt_to_load(sc);
        dzxint(sc);
        dzrint(sc);
    }
    callout_schedule(&dzscan_ch, hz);
}

// The terminal

static int dzparam(tty* tp, termios* modes)
{
    // An input speed of 0 is the output speed: the line has one speed for both.
    if (modes->ispeed == 0)
        modes->ispeed = modes->ospeed;
    const int code = ttspeedtab(modes->ospeed, dzspeedtab);
    if (code < 0 || ttspeedtab(modes->ispeed, dzspeedtab) != code)
        return EINVAL;
    if (modes->ospeed != 0)
        TRY(ttywait(tp)); // what is queued goes out in the old format

    spl_guard blocked(IPL_TTY);
    tp->termios.ispeed = modes->ispeed;
    tp->termios.ospeed = modes->ospeed;
    tp->termios.cflag = modes->cflag;
    if (modes->ospeed == 0) {
        hang_up(line_of(tp));
    } else {
        dz_set_format(line_of(tp), modes->ospeed, modes->cflag);
        delay(DZ_SETTLE_MICROSECONDS);
    }
    return 0;
}

static int dzopen(dev_t dev, int flags, int, lwp* l)
{
    dz_line* line = line_of(dev);
    if (!line)
        return ENXIO;
    tty* tp = line->tty;
    if (line->catcher || kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    if (!tp->is(tty::OPEN)) {
        if (tp->termios.ispeed == 0)
            tty_default_modes(tp);
        ttychars(tp);
        TRY(dzparam(tp, &tp->termios));
        ttsetwater(tp);
    }

    const bool carrier = dzmctl(line, 0, TIOCM_DTR) & TIOCM_CD;
    {
        spin_guard held(tty_lock);
        if (carrier)
            tp->state |= tty::CARRIER;
        while (!(flags & FNONBLOCK) && !(tp->termios.cflag & CLOCAL) && !tp->is(tty::CARRIER))
            TRY(tty_wait_in_open(tp));
    }
    return tp->linesw->open(dev, tp);
}

static int dzclose(dev_t dev, int flags, int, lwp*)
{
    dz_line* line = line_of(dev);
    tty* tp = line->tty;
    tp->linesw->close(tp, flags);
    dzmctl(line, DZ_MODEM_BREAK, 0);
    if ((tp->termios.cflag & HUPCL) || tp->wopen != 0 || !tp->is(tty::OPEN))
        hang_up(line);
    return ttyclose(tp);
}

static int dzioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    dz_line* line = line_of(dev);
    if (const int error = tty_common_ioctl(line->tty, cmd, data, flags, l); error != EPASSON)
        return error;

    int* const bits = static_cast<int*>(data);
    switch (cmd) {
    case TIOCSBRK:
        dzmctl(line, 0, DZ_MODEM_BREAK);
        break;
    case TIOCCBRK:
        dzmctl(line, DZ_MODEM_BREAK, 0);
        break;
    case TIOCSDTR:
        dzmctl(line, 0, TIOCM_DTR);
        break;
    case TIOCCDTR:
        dzmctl(line, TIOCM_DTR, 0);
        break;
    case TIOCMSET:
        dzmctl(line, ~0, *bits);
        break;
    case TIOCMBIS:
        dzmctl(line, 0, *bits);
        break;
    case TIOCMBIC:
        dzmctl(line, *bits, 0);
        break;
    case TIOCMGET:
        *bits = modem_bits(line) & ~DZ_MODEM_BREAK;
        break;
    default:
        return EPASSON;
    }
    return 0;
}

const cdevsw dz_cdevsw = {
    .open = dzopen,
    .close = dzclose,
    .read = tty_device_read,
    .write = tty_device_write,
    .ioctl = dzioctl,
    .stop = dzstop,
    .tty = dztty,
    .poll = tty_device_poll,
    .kqfilter = ttykqfilter,
    .flags = DEVSW_TYPE_TTY,
};

// After a reset of the chip.
void dzreset(device_t dev)
{
    for (dz_line& line : device_private<dz_state>(dev)->lines) {
        tty* tp = line.tty;
        if (!tp->is(tty::OPEN) || tp->wopen == 0)
            continue;
        dz_set_format(&line, tp->termios.ospeed, tp->termios.cflag);
        dzmctl(&line, ~0, TIOCM_DTR);
        spin_guard held(tty_lock);
        tp->state &= ~tty::BUSY;
        dzstart(tp);
    }
}

void dzattach(dz_state* sc, const evcnt* parent_counter)
{
    for (int number = 0; number < DZ_LINES; number++) {
        tty* tp = tty_alloc();
        sc->lines[number] = {.controller = sc, .number = number, .catcher_arg = {}, .catcher = {}, .tty = tp};
        tp->softc = &sc->lines[number];
        tp->dev = dz_device(device_unit(sc->dev), number);
        tp->oproc = dzstart;
        tp->param = dzparam;
        tty_attach(tp);
    }
    const char* name = device_xname(sc->dev);
    evcnt_attach_dynamic(&sc->receive_interrupts, EVCNT_TYPE_INTR, parent_counter, name, "rintr");
    evcnt_attach_dynamic(&sc->transmit_interrupts, EVCNT_TYPE_INTR, parent_counter, name, "tintr");
    cn_init_magic(&dz_cnm_state);
    cn_set_magic(CN_MAGIC_BREAK);

    dz_write(sc->regs->csr, DZ_CSR_SCAN | DZ_CSR_RX_INTERRUPT | DZ_CSR_TX_INTERRUPT);
    dz_write(sc->regs->lines.dtr, 0);
    dz_write(sc->regs->out.breaks, 0, DZ_SETTLE_MICROSECONDS);
    if (!std::exchange(dz_timer, true)) {
        callout_init(&dzscan_ch, 0);
        callout_init(&dzsilo_ch, 0);
        callout_reset(&dzscan_ch, hz, dzscan, nullptr);
    }
    aprint_normal("\n");
}
