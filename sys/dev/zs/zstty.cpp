// A Z8530 channel as a terminal: attachment, opening, modes and modem control.
#include "dev/zs/zstty.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/tty/cons.h"
#include "lib/bits.h"

// Joins the terminal layer to a channel record. The first open enables the port, sets default
// modes and turns interrupts on; the last close undoes this in zs_shutdown(). Register settings
// are edited in the `pending` copies, and load_or_hold() then loads the chip or, while output is
// busy, leaves the load owed. zsstart() sends the first character of a run and leaves the rest to
// the transmit interrupt through `tx_next` and `tx_left`. Reasons for holding off input gather as
// bits in `rx_blocks`, and zs_hwiflow() is called after they change.
extern cfdriver zstty_cd;
extern const cdevsw zstty_cdevsw;

static zstty_record* record_of(dev_t dev)
{
    return device_lookup_private<zstty_record>(&zstty_cd, tty_unit(dev));
}
static zstty_record* record_of(const tty* tp) { return static_cast<zstty_record*>(tp->softc); }

static tty* zstty(dev_t dev)
{
    const zstty_record* zst = record_of(dev);
    return zst ? zst->tty : nullptr;
}

tty* zstty_get_tty_from_dev(device* dev) { return device_private<zstty_record>(dev)->tty; }

// The registers; all with the channel's lock

// Loading them would spoil a character on its way out, so the transmit interrupt may have to.
static void load_or_hold(zstty_record* zst)
{
    // A load is already owed and will pick up the newest `pending` values. Going on would be
    // wrong: with 40 characters left, the first call moves 40 to `tx_held`, and a second would
    // overwrite it with 0.
    if (zst->cs->change_held)
        return;
    if (zst->tx_busy) {
        // With nothing left to send, output pauses after the current character; `tx_held` keeps
        // the count for resuming.
        zst->tx_held = std::exchange(zst->tx_left, 0);
        zst->cs->change_held = true;
    } else {
        zs_loadchannelregs(zst->cs);
    }
}

// DTR and RTS may be wired to the other channel's register. The reference lets callers edit the
// copy, but the chip sees nothing until a load.
static uint8_t& modem_outputs(const zstty_record* zst)
{
    zs_channel_state* cs = zst->cs;
    return (cs->control_channel ? cs->control_channel : cs)->pending[ZS_WR_TRANSMITTER];
}

static void change_modem_outputs(zstty_record* zst, uint8_t clear, uint8_t set)
{
    // Clears before it sets, so a bit in both masks ends up on. Setting DTR alone over 0x6a clears
    // 0x82 to give 0x68, then yields 0xe8: RTS falls and DTR rises.
    modem_outputs(zst) = (modem_outputs(zst) & ~clear) | set;
    load_or_hold(zst);
}

static void zs_modem(zstty_record* zst, bool on)
{
    // Zero when the modes leave no output to follow the port's open state; then there is nothing
    // to change or load.
    if (const uint8_t dtr = zst->cs->wr5_dtr)
        change_modem_outputs(zst, dtr, on ? dtr : 0);
}

static void zs_maskintr(zstty_record* zst)
{
    constexpr uint8_t MODEM_INPUTS = ZSRR0_DCD | ZSRR0_CTS;
    zs_channel_state* cs = zst->cs;
    // The pulse input counts only while capture is switched on.
    cs->rr0_watched = cs->rr0_carrier | cs->rr0_output_go | (zst->pps_mask ? cs->rr0_pps : 0);
    uint8_t& enables = cs->pending[ZS_WR_STATUS_INTERRUPTS];
    // Replaces the DCD and CTS bits and keeps the others, such as break: 0x88 with 0x20 watched
    // becomes 0xa0. Callers must load the result.
    enables = (enables & ~MODEM_INPUTS) | (cs->rr0_watched & MODEM_INPUTS);
}

static void set_format(zs_channel_state* cs, uint32_t cflag)
{
    // The chip's codes for six and seven bits are swapped against the order of CSIZE. CS7 is index
    // 2, which gives code 1: 0x40 in the receiver register and 0x20 in the transmitter's.
    constexpr uint8_t size_codes[] = {0, 2, 1, 3}; // for five to eight bits
    const uint8_t size = size_codes[field_get(cflag, CSIZE)];
    uint8_t* const regs = cs->pending;
    regs[ZS_WR_RECEIVER] = (regs[ZS_WR_RECEIVER] & ~ZSWR3_SIZE) | field_put(size, ZSWR3_SIZE);
    regs[ZS_WR_TRANSMITTER] = (regs[ZS_WR_TRANSMITTER] & ~ZSWR5_SIZE) | field_put(size, ZSWR5_SIZE);
    // Only the clock bits survive. Even parity with one stop bit gives 0x40 | 0x04 | 0x02 | 0x01 =
    // 0x47. Without PARENB the even bit may remain set, as the chip then ignores it.
    regs[ZS_WR_FORMAT] = (regs[ZS_WR_FORMAT] & ZSWR4_CLOCK) |
                         (cflag & CSTOPB ? ZSWR4_TWO_STOP_BITS : ZSWR4_ONE_STOP_BIT) |
                         (cflag & PARODD ? 0 : ZSWR4_EVEN) | (cflag & PARENB ? ZSWR4_PARITY : 0);
}

static void lift_blocks(zstty_record* zst, uint8_t blocks)
{
    // The terminal had refused input that still waits in the ring. If the sender is silent, no
    // interrupt would come to retry it, so the soft interrupt is requested here.
    if (zst->rx_blocks & ZS_RX_TTY_FULL) {
        zst->rx_ready = zst->cs->soft_request = true;
        softint_schedule(device_private<zsc_controller>(device_parent(zst->dev))->softint);
    }
    zst->rx_blocks &= ~(blocks | ZS_RX_TTY_FULL);
    zs_hwiflow(zst);
}

// The terminal's callbacks

static void zsstart(tty* tp)
{
    zstty_record* zst = record_of(tp);
    // ttypull() is tested last, so the queue is consulted only when output may really go.
    if (tp->is(tty::BUSY | tty::TIMEOUT | tty::OUTPUT_STOPPED) || zst->tx_stopped || !ttypull(tp))
        return;
    spin_guard held(zst->cs->lock);
    if (zst->tx_busy || zst->tx_done) // with a character from before the last close
        return;
    tp->state |= tty::BUSY;
    zst->tx_busy = true;
    zst->tx_next = tp->outq.first;
    // ndqb() counts only the characters that lie in one piece, so `tx_next` can advance without
    // wrapping. Whatever lies beyond needs another start.
    zst->tx_left = ndqb(&tp->outq, 0);
    // The console's polled output may have left the chip busy; its interrupt will then start us.
    if (zs_read_csr(zst->cs) & ZSRR0_TX_READY) {
        zs_write_data(zst->cs, *zst->tx_next++);
        zst->tx_left--;
    }
}

static void zsstop(tty* tp, int)
{
    zstty_record* zst = record_of(tp);
    spin_guard held(zst->cs->lock);
    if (!tp->is(tty::BUSY))
        return;
    // Both counts go, because a held register change may have moved the remainder to `tx_held`. A
    // character already in the chip still goes out.
    zst->tx_left = zst->tx_held = 0;
    // Without OUTPUT_STOPPED this is a flush and not a pause, and the flag records the difference.
    if (!tp->is(tty::OUTPUT_STOPPED))
        tp->state |= tty::FLUSH;
}

static int zshwiflow(tty* tp, int block)
{
    zstty_record* zst = record_of(tp);
    // Zero tells the terminal layer that no line is available to hold the sender off.
    if (!zst->cs->wr5_rts)
        return 0;
    spin_guard held(zst->cs->lock);
    if (block) {
        zst->rx_blocks |= ZS_RX_TTY_BLOCKED;
        zs_hwiflow(zst);
    } else {
        lift_blocks(zst, ZS_RX_TTY_BLOCKED);
    }
    return 1;
}

static int apply_modes(zstty_record* zst, int speed, uint32_t cflag)
{
    zs_channel_state* cs = zst->cs;
    const bool flow_control = cflag & CHARDWAREFLOW;
    spin_guard held(cs->lock);
    // Comes first because it can fail, and an error then leaves before the modes and the
    // terminal's settings are changed.
    TRY(zs_set_speed(cs, speed));
    zs_set_modes(cs, cflag);
    zs_maskintr(zst);
    set_format(cs, cflag);
    load_or_hold(zst);
    zst->tty->termios.ispeed = 0;
    zst->tty->termios.ospeed = speed;
    zst->tty->termios.cflag = cflag;

    zst->hiwat = flow_control ? zstty_rbuf_hiwat : 0;
    zst->lowat = flow_control ? zstty_rbuf_lowat : 0;
    // With flow control gone, nothing would lift a block set under the old modes, and input would
    // stay held off.
    if (!flow_control)
        lift_blocks(zst, ZS_RX_TTY_BLOCKED | ZS_RX_RING_BLOCKED);
    // Called by hand, with the lock it expects: the new modes may give other lines a meaning
    // although no line has changed.
    zsops_tty.stint(cs, true);
    return 0;
}

static int zsparam(tty* tp, termios* modes)
{
    zstty_record* zst = record_of(tp);
    // The chip has one rate for both directions. An input speed of 0 means the same as output, so
    // 9600 with 0 passes and 9600 with 4800 fails.
    if (modes->ospeed < 0 || (modes->ispeed != 0 && modes->ispeed != modes->ospeed))
        return EINVAL;
    // The console, and a port with a soft carrier, stay active whatever the caller asks.
    if ((zst->swflags & TIOCFLAG_SOFTCAR) || (zst->hwflags & ZS_HWFLAG_CONSOLE))
        modes->cflag = (modes->cflag | CLOCAL) & ~HUPCL;
    if (modes->ospeed == tp->termios.ospeed && modes->cflag == tp->termios.cflag)
        return 0;

    TRY(apply_modes(zst, modes->ospeed, modes->cflag));
    // A stop left by the old flow control would make zsstart() refuse for good. It is cleared and
    // output restarted, after apply_modes() has released the channel's lock, which zsstart() takes
    // itself.
    if (!(modes->cflag & CHARDWAREFLOW) && std::exchange(zst->tx_stopped, false)) {
        spin_guard held(tty_lock);
        zsstart(tp);
    }
    // Deals at once with what the forced status check may have left for the soft interrupt.
    zsops_tty.softint(zst->cs);
    return 0;
}

// Turns the channel's interrupts on, and gives it its default speed with these control flags.
static void start_port(zstty_record* zst, uint32_t cflag)
{
    termios modes = {};
    modes.ospeed = zst->cs->default_speed;
    modes.cflag = cflag;
    spl_guard blocked(IPL_TTY);
    // Goes into the copy first, so that the load made through zsparam() carries it to the chip.
    zst->cs->pending[ZS_WR_INTERRUPTS] |= ZSWR1_ALL;
    // Makes the default speed look new. Otherwise zsparam() could find nothing changed and return
    // without loading the registers.
    zst->tty->termios.ospeed = 0;
    (void)zsparam(zst->tty, &modes);
    zs_modem(zst, true);
}

// Opening and closing

static bool is_unused(const tty* tp) { return !tp->is(tty::OPEN) && tp->wopen == 0; }

static void first_open(zstty_record* zst, dev_t dev)
{
    tty* tp = zst->tty;
    const auto if_set = [zst](int flag, uint32_t cflag) { return zst->swflags & flag ? cflag : 0; };
    {
        spin_guard held(timecounter_lock);
        zst->pps_mask = 0;
        zst->pps = {};
        zst->pps.capabilities = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
        pps_init(&zst->pps);
    }
    tp->dev = dev;
    tty_default_modes(tp);
    // Raw mode must override the defaults just set, so it comes after them.
    if (zst->hwflags & ZS_HWFLAG_RAW)
        tp->termios.iflag = tp->termios.oflag = tp->termios.lflag = 0;
    start_port(zst, zst->cs->default_cflag | if_set(TIOCFLAG_CLOCAL, CLOCAL) |
                        if_set(TIOCFLAG_RTSCTS, CRTSCTSFLOW) | if_set(TIOCFLAG_DTRCTS, CDTRCTSFLOW) |
                        if_set(TIOCFLAG_CARRIERFLOW, CCARRIERFLOW));
    ttsetwater(tp);

    spin_guard held(zst->cs->lock);
    // Drops input from before the open: first what is in the ring, then what is in the chip.
    zst->ring_out = zst->ring_in;
    zs_iflush(zst->cs);
    zst->break_end = zstty_break_end::none;
    zst->rx_blocks = 0;
    zs_hwiflow(zst);
}

static void zs_shutdown(zstty_record* zst)
{
    zs_channel_state* cs = zst->cs;
    spin_guard held(cs->lock);
    zst->rx_blocks |= ZS_RX_RING_BLOCKED;
    zs_hwiflow(zst);
    zs_break(cs, false);
    if (zst->tty->termios.cflag & HUPCL) {
        // Long enough for a modem to notice, even if the port is wanted again at once.
        zs_modem(zst, false);
        // Sleeps for a second and gives up the channel's lock meanwhile, so the port may be opened
        // again. The test that follows leaves a port with a new user running.
        kpause("ttycls", false, hz, &cs->lock);
        if (!is_unused(zst->tty))
            return;
    }
    // The console keeps its interrupts and its power when nobody has it open.
    if (zst->hwflags & ZS_HWFLAG_CONSOLE)
        return;
    // From here the transmit interrupt cannot finish anything. A leftover `change_held` would make
    // load_or_hold() return early for ever, and a leftover `tx_busy` would block zsstart().
    zs_change_now(cs, ZS_WR_INTERRUPTS, ZSWR1_ALL, false);
    // No interrupt is going to say that the last character has gone.
    zst->tx_busy = cs->change_held = false;
    zst->tx_left = zst->tx_held = 0;
    if (cs->disable)
        cs->disable(cs);
}

static int zsopen(dev_t dev, int flags, int, lwp* l)
{
    zstty_record* zst = record_of(dev);
    if (!zst)
        return ENXIO;
    tty* tp = zst->tty;
    if (tp->is(tty::KERNEL_ONLY) || kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    // Only the first user powers and initializes the port. Power comes first, because first_open()
    // already touches the chip.
    if (is_unused(tp)) {
        if (zst->cs->enable && zst->cs->enable(zst->cs) != 0) {
            printf("%s: device enable failed\n", device_xname(zst->dev));
            return EIO;
        }
        first_open(zst, dev);
    }

    int error = ttyopen(tp, minor(dev) & TTY_DIALOUT_MINOR, flags & FNONBLOCK);
    if (error == 0)
        error = tp->linesw->open(dev, tp);
    // A failed open undoes the setup only if nobody else has the port open or is waiting for it.
    if (error != 0 && is_unused(tp))
        zs_shutdown(zst);
    return error;
}

static int zsclose(dev_t dev, int flags, int, lwp*)
{
    zstty_record* zst = record_of(dev);
    tty* tp = zst->tty;
    if (!tp->is(tty::OPEN))
        return 0;
    // The line discipline closes while the port still runs, so pending output can drain.
    // ttyclose() then clears the open state that is_unused() tests.
    tp->linesw->close(tp, flags);
    ttyclose(tp);
    if (is_unused(tp))
        zs_shutdown(zst);
    return 0;
}

// Control requests

static uint8_t to_outputs(int bits)
{
    return (bits & TIOCM_DTR ? ZSWR5_DTR : 0) | (bits & TIOCM_RTS ? ZSWR5_RTS : 0);
}

static int modem_bits(const zstty_record* zst)
{
    // Outputs come from the copy, inputs from the chip as they are now.
    const uint8_t outputs = modem_outputs(zst), inputs = zs_read_csr(zst->cs);
    return (outputs & ZSWR5_DTR ? TIOCM_DTR : 0) | (outputs & ZSWR5_RTS ? TIOCM_RTS : 0) |
           (inputs & ZSRR0_CTS ? TIOCM_CTS : 0) | (inputs & ZSRR0_DCD ? TIOCM_CD : 0);
}

static int pulse_request(zstty_record* zst, ioctl_word cmd, void* data)
{
    spin_guard held(timecounter_lock);
    const int error = pps_ioctl(cmd, data, &zst->pps);
    // Worked out again after each request, even a failed one, so the mask agrees with the current
    // parameters. Capture of either edge is enough to select DCD.
    zst->pps_mask = zst->pps.params.mode & (PPS_CAPTUREASSERT | PPS_CAPTURECLEAR) ? ZSRR0_DCD : 0;
    return error;
}

static int carrier_time_stamp(zstty_record* zst, timeval* result)
{
    if (!zst->cs->rr0_pps)
        return EINVAL;
    {
        spin_guard held(timecounter_lock);
        result->tv_sec = zst->pps.info.assert_tu.tv_sec;
        // Rounds down: 123,456,789 ns becomes 123,456 microseconds.
        result->tv_usec = zst->pps.info.assert_tu.tv_nsec / NSEC_PER_USEC;
    }
    zs_maskintr(zst);
    load_or_hold(zst);
    return 0;
}

static int zsioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    zstty_record* zst = record_of(dev);
    // The terminal layer has first refusal; only EPASSON, meaning not its request, goes on to the
    // cases below.
    if (const int error = tty_common_ioctl(zst->tty, cmd, data, flags, l); error != EPASSON)
        return error;
    // Permission is asked before the spin lock is taken.
    if (cmd == TIOCSFLAGS)
        TRY(kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_PRIVATE_SET, zst->tty));

    int* const value = static_cast<int*>(data);
    spin_guard held(zst->cs->lock);
    switch (cmd) {
    case TIOCSBRK:
    case TIOCCBRK:
        zs_break(zst->cs, cmd == TIOCSBRK);
        return 0;
    case TIOCSDTR:
    case TIOCCDTR:
        zs_modem(zst, cmd == TIOCSDTR);
        return 0;
    case TIOCSFLAGS:
        zst->swflags = *value;
        return 0;
    case TIOCGFLAGS:
        *value = zst->swflags;
        return 0;
    case TIOCMSET:
        // Clears both outputs first, so one missing from the request falls; the next two requests
        // touch only the lines they name.
        change_modem_outputs(zst, ZSWR5_DTR | ZSWR5_RTS, to_outputs(*value));
        return 0;
    case TIOCMBIS:
        change_modem_outputs(zst, 0, to_outputs(*value));
        return 0;
    case TIOCMBIC:
        change_modem_outputs(zst, to_outputs(*value), 0);
        return 0;
    case TIOCMGET:
        *value = modem_bits(zst);
        return 0;
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
    case PPS_IOC_GETPARAMS:
    case PPS_IOC_SETPARAMS:
    case PPS_IOC_GETCAP:
    case PPS_IOC_FETCH:
        return pulse_request(zst, cmd, data);
    case TIOCDCDTIMESTAMP:
        return carrier_time_stamp(zst, static_cast<timeval*>(data));
    default:
        return EPASSON;
    }
}

const cdevsw zstty_cdevsw = {
    .open = zsopen,
    .close = zsclose,
    .read = tty_device_read,
    .write = tty_device_write,
    .ioctl = zsioctl,
    .stop = zsstop,
    .tty = zstty,
    .poll = tty_device_poll,
    .kqfilter = ttykqfilter,
    .flags = DEVSW_TYPE_TTY,
};

// Attachment

static int zstty_match(device_t, cfdata* entry, void* aux)
{
    const int wanted = entry->locators[0];
    return wanted == static_cast<const zs_child_args*>(aux)->channel ? 2 : wanted == LOCATOR_ANY;
}

static void become_console(dev_t dev, const zs_child_args* args)
{
    const bool input = args->hwflags & ZS_HWFLAG_CONSOLE_INPUT,
               output = args->hwflags & ZS_HWFLAG_CONSOLE_OUTPUT;
    // Null unless the flag is set, and then the table keeps the polled routines it already has.
    if (consdev* given = args->hwflags & ZS_HWFLAG_USE_CONSDEV ? args->console : nullptr) {
        if (input) {
            given->dev = dev;
            cn_tab->pollc = given->pollc;
            cn_tab->getc = given->getc;
        } else {
            cn_tab->putc = given->putc;
        }
    }
    // Replaces the number guessed when the console was started early.
    cn_tab->dev = dev;
    if (input) {
        // Lets a break on the console's input serve as the sequence that enters the debugger.
        cn_init_magic(&zstty_cnm_state);
        cn_set_magic(CN_MAGIC_BREAK);
    }
    aprint_normal(" (console %s)", !input ? "output" : output ? "i/o" : "input");
}

static void zstty_attach(device_t parent, device_t self, void* aux)
{
    constexpr int DRAIN_MICROSECONDS = 10000;
    const auto* args = static_cast<const zs_child_args*>(aux);
    auto* zst = device_private<zstty_record>(self);
    zs_channel_state* cs = device_private<zsc_controller>(parent)->channels[args->channel];
    const dev_t dev = makedev(cdevsw_lookup_major(&zstty_cdevsw), device_unit(self));

    zst->dev = self;
    zst->cs = cs;
    zst->hwflags = args->hwflags;
    zst->swflags = device_cfdata(self)->flags;
    zst->ring = kmem_new_array<zstty_entry>(zstty_rbuf_size);
    callout_init(&zst->report, 0);
    callout_setfunc(&zst->report, zstty_diag, zst);
    // Set before the vector, because its handlers reach the record through `child`.
    cs->child = zst;
    cs->ops = &zsops_tty;

    tty* tp = zst->tty = tty_alloc();
    tp->softc = zst;
    tp->dev = dev;
    tp->oproc = zsstart;
    tp->param = zsparam;
    tp->hwiflow = zshwiflow;
    tty_attach(tp);

    if (zst->swflags != 0)
        aprint_normal(" flags 0x%x", zst->swflags);
    if (zst->hwflags & ZS_HWFLAG_CONSOLE)
        become_console(dev, args);
    aprint_normal("\n");

    if (zst->hwflags & ZS_HWFLAG_CONSOLE) {
        // Lets polled output leave the chip before its registers are loaded again. At 9600 bit/s a
        // character of ten bits takes about 1.04 ms, so this covers some nine of them.
        delay(DRAIN_MICROSECONDS);
        // The console gets its interrupts now, without waiting for an open, and skips the reset
        // and the dropping of DTR below.
        return start_port(zst, cs->default_cflag);
    }
    spin_guard held(cs->lock);
    if (!(zst->hwflags & ZS_HWFLAG_NO_RESET))
        zs_reset_channel(cs);
    // Keeps the modem outputs down until somebody opens the port.
    zs_modem(zst, false);
}

constinit cfattach zstty_ca = {
    .name = "zstty",
    .private_size = sizeof(zstty_record),
    .match = zstty_match,
    .attach = zstty_attach,
};
