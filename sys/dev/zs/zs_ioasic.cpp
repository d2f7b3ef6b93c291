// The Z8530s on the IOASIC, and the polled console on one of them.
//
// Channel B of each is a serial port. Channel A has the mouse on the first and the keyboard on the second,
// except on the Personal DECstation, which has one chip and a bus of its own for those.
#include "dev/zs/zs_ioasic.h"

#include "abi/termios.h"
#include "arch/pmax/platform.h"
#include "dev/tc/ioasic.h"
#include "dev/zs/z8530.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/tty/cons.h"
#include "lib/string.h"

// Brings the chips up in two stages. First a console routine fills the one static channel record,
// resets its chip and leaves it working by polling, noting the offset and channel it used. Later
// zs_ioasic_attach() sets up both channels of each chip, and attach_channel() takes over the
// static record where offset and channel agree and allocates one elsewhere. Interrupts are
// established and enabled after both children have had their turn. The hard interrupt then
// schedules one soft interrupt for the chip whenever either channel has set `soft_request`.
extern const cdevsw zstty_cdevsw;

// 460,800 Hz. The division by 16 goes with ZSWR4_CLOCK_X16, under which the chip uses sixteen
// clocks to a bit; the two must change together.
static constexpr int ZS_CLOCK = 7'372'800 / 16;
static constexpr int KEYBOARD_SPEED = 4800;
static constexpr uint32_t zs_def_cflag = CREAD | CS8 | HUPCL;
static constexpr uint8_t ZS_MASTER_CONTROL = ZSWR9_ENABLE | ZSWR9_VECTOR_STATUS;

static bool zs_ioasic_console;
static size_t zs_ioasic_console_offset;
static int zs_ioasic_console_channel;
// Stays in use after attachment, because the polled routines below hold its address for good.
static zs_channel_state zs_ioasic_conschanstate_store;

// Eight bits and no parity at 9600 bit/s, with interrupts off. The chip is not touched.
static void init_channel(zs_channel_state* cs, vaddr_t chip, size_t offset, int channel)
{
    // Each zs_ports takes eight bytes, as both ports are aligned to four. Channel B is therefore
    // at the chip's base and channel A at base + 8.
    cs->ports = reinterpret_cast<zs_ports*>(chip) + (channel == ZS_CHANNEL_A);
    cs->channel = channel;
    cs->ops = &zsops_null;
    zs_lock_init(cs);
    cs->clock = ZS_CLOCK;
    cs->default_speed = TTYDEF_SPEED;
    cs->default_cflag = zs_def_cflag;
    // Gives 0x3 on the first chip and 0x2 on the other. Channel A has no entry, as its lines do
    // not serve a port of its own.
    if (channel == ZS_CHANNEL_B)
        cs->modem_lines = ZS_HAS_OUTPUTS | (offset == IOASIC_SCC0 ? ZS_HAS_INPUTS : 0);

    uint8_t* const regs = cs->pending;
    regs[ZS_WR_VECTOR] = ZSWR2_VECTOR;
    regs[ZS_WR_RECEIVER] = ZSWR3_SIZE | ZSWR3_ENABLE;
    regs[ZS_WR_FORMAT] = ZSWR4_CLOCK_X16 | ZSWR4_ONE_STOP_BIT;
    regs[ZS_WR_TRANSMITTER] = ZSWR5_SIZE | ZSWR5_ENABLE;
    regs[ZS_WR_MASTER] = ZS_MASTER_CONTROL;
    regs[ZS_WR_CLOCKS] = ZSWR11_FROM_GENERATOR;
    regs[ZS_WR_RATE_CONTROL] = ZSWR14_FROM_CHIP_CLOCK | ZSWR14_GENERATOR_ON;
    // Break is always watched, but DCD only where the line reaches the connector; an unconnected
    // input has nothing to report.
    regs[ZS_WR_STATUS_INTERRUPTS] = ZSRR0_BREAK | (cs->modem_lines & ZS_HAS_INPUTS ? ZSRR0_DCD : 0);
    (void)zs_set_speed(cs, TTYDEF_SPEED);
    zs_set_modes(cs, zs_def_cflag);
}

// The console

static int zs_ioasic_cngetc(dev_t) { return zs_getc(&zs_ioasic_conschanstate_store); }
static void zs_ioasic_cnputc(dev_t, int c) { zs_putc(&zs_ioasic_conschanstate_store, c); }
static void zs_ioasic_cnpollc(dev_t, int) {} // the console is polled whenever it is read

static constinit consdev zs_ioasic_cons = {
    .getc = zs_ioasic_cngetc,
    .putc = zs_ioasic_cnputc,
    .pollc = zs_ioasic_cnpollc,
    .dev = DEV_NONE,
    .priority = CN_NORMAL,
};

static zs_channel_state* zs_ioasic_cninit(vaddr_t ioasic_address, size_t offset, int channel, int speed)
{
    zs_channel_state* cs = &zs_ioasic_conschanstate_store;
    zs_ioasic_console = true;
    zs_ioasic_console_offset = offset;
    zs_ioasic_console_channel = channel;
    // The mask strips whatever segment the address came with. KSEG1 is unmapped and uncached, so
    // accesses reach the chip itself and need no page tables.
    init_channel(cs, mips_phys_to_kseg1((ioasic_address & MIPS_PHYS_MASK) + offset), offset, channel);
    // Replaces the speed from init_channel(). The terminal driver starts its port from
    // `default_speed`, so the console keeps this speed when it is attached.
    cs->default_speed = speed;
    (void)zs_set_speed(cs, speed);
    // Interrupts go off before the reset. The reset hits both channels and clears their registers,
    // so the load has to come after it.
    zs_write_reg(cs, ZS_WR_MASTER, 0);
    zs_write_reg(cs, ZS_WR_MASTER, ZSWR9_RESET_A | ZSWR9_RESET_B);
    zs_loadchannelregs(cs);
    return cs;
}

int zs_ioasic_cnattach(vaddr_t ioasic_address, size_t offset, int channel)
{
    zs_ioasic_cninit(ioasic_address, offset, channel, TTYDEF_SPEED);
    zs_ioasic_cons.priority = CN_REMOTE;
    // A forecast of the terminal's unit: 0 on the first chip, 1 on the other. When the terminal
    // attaches as console, it puts its real device number in the console table.
    zs_ioasic_cons.dev = makedev(cdevsw_lookup_major(&zstty_cdevsw), offset == IOASIC_SCC0 ? 0 : 1);
    cn_set_tab(&zs_ioasic_cons);
    return 0;
}

int zs_ioasic_lk201_cnattach(vaddr_t ioasic_address, size_t offset, int channel)
{
    return zskbd_cnattach(zs_ioasic_cninit(ioasic_address, offset, channel, KEYBOARD_SPEED));
}

// Attachment

static int zs_ioasic_hardintr(void* arg)
{
    auto* zsc = static_cast<zsc_controller*>(arg);
    zsc_intr_hard(zsc);
    // The channels share one soft interrupt, so a single request serves both.
    if (zsc->channels[ZS_CHANNEL_A]->soft_request || zsc->channels[ZS_CHANNEL_B]->soft_request)
        softint_schedule(zsc->softint);
    return 1;
}

static void zs_ioasic_softintr(void* arg)
{
    // The hard interrupt is established at this same level, so it cannot cut in on the soft pass.
    spl_guard blocked(IPL_TTY);
    zsc_intr_soft(static_cast<zsc_controller*>(arg));
}

static int zs_ioasic_match(device_t, cfdata*, void* aux)
{
    const auto* args = static_cast<const ioasic_child_args*>(aux);
    // The first name is padded with blanks to eight characters and must match exactly. The address
    // is probed last, and only for a device whose name fits.
    return (strcmp(args->name, "z8530   ") == 0 || strcmp(args->name, "scc") == 0) &&
           !badaddr(args->address, sizeof(uint32_t));
}

static const char* usual_driver(const zsc_controller* zsc, int channel)
{
    const bool first_chip = zsc->offset == IOASIC_SCC0;
    // The empty name equals no entry's, so wildcard entries leave these channels alone.
    if (systype == DS_MAXINE && (channel == ZS_CHANNEL_A || !first_chip))
        return "";
    return channel == ZS_CHANNEL_B ? "zstty" : first_chip ? "vsms" : "lkkbd";
}

static int zs_ioasic_submatch(device_t parent, cfdata* entry, const int* locators, void* aux)
{
    const int channel = locators[0], wanted = entry->locators[0];
    // A wildcard entry fits only the channel's usual driver; otherwise a terminal entry without a
    // channel could claim the mouse's. An entry that names its channel skips that test, whatever
    // its driver.
    const bool fits =
        wanted == LOCATOR_ANY
            ? strcmp(entry->name, usual_driver(device_private<zsc_controller>(parent), channel)) == 0
            : wanted == channel;
    return fits ? config_match(parent, entry, aux) : 0;
}

static int zs_ioasic_print(void* aux, const char* parent_name)
{
    // Autoconfiguration passes the parent's name only when no driver was found, so the line then
    // needs its own prefix.
    if (parent_name)
        aprint_normal("%s:", parent_name);
    aprint_normal(" channel %d", static_cast<const zs_child_args*>(aux)->channel);
    return PRINT_UNCONFIGURED;
}

static void attach_channel(zsc_controller* zsc, vaddr_t chip, int channel)
{
    zs_channel_state* cs = &zs_ioasic_conschanstate_store;
    const bool is_console =
        zs_ioasic_console && zs_ioasic_console_offset == zsc->offset && zs_ioasic_console_channel == channel;
    if (!is_console) {
        cs = kmem_new<zs_channel_state>();
        init_channel(cs, chip, zsc->offset, channel);
    }
    // Stored before config_found(), because the children look their channel up here.
    zsc->channels[channel] = cs;
    // Channel A is 0 and so comes first. One write to the shared register silences both channels
    // before any child attaches, and channel B can then rely on A's record being there.
    if (channel == ZS_CHANNEL_A)
        zs_write_reg(cs, ZS_WR_MASTER, 0);
    else
        cs->control_channel = zsc->channels[ZS_CHANNEL_A];

    zs_child_args args = {
        .channel = channel, .hwflags = is_console ? ZS_HWFLAG_CONSOLE : 0, .console = nullptr};
    // A channel that nobody claimed is reset, unless it is the console, which must go on working
    // by polling.
    if (!config_found(zsc->dev, &args, zs_ioasic_print,
                      {.submatch = zs_ioasic_submatch, .locators = &channel}) &&
        !is_console)
        zs_reset_channel(cs);
}

static void zs_ioasic_attach(device_t parent, device_t self, void* aux)
{
    const auto* args = static_cast<const ioasic_child_args*>(aux);
    auto* zsc = device_private<zsc_controller>(self);
    zsc->dev = self;
    zsc->offset = args->offset;
    aprint_normal("\n");
    for (int channel = 0; channel < ZS_CHANNELS; channel++)
        attach_channel(zsc, args->address, channel);

    // Needed before the hard handler is established, since that handler schedules it.
    zsc->softint = softint_establish(SOFTINT_SERIAL, zs_ioasic_softintr, zsc);
    if (!zsc->softint)
        panic("%s: unable to register softintr", __func__);
    ioasic_intr_establish(parent, args->cookie, IPL_TTY, zs_ioasic_hardintr, zsc);
    for (zs_channel_state* cs : zsc->channels)
        zs_write_reg(cs, ZS_WR_VECTOR, ZSWR2_VECTOR);
    // The master enable comes last, when the handlers and vector are in place. Both channels write
    // the same value to the shared register.
    for (zs_channel_state* cs : zsc->channels)
        zs_write_reg(cs, ZS_WR_MASTER, ZS_MASTER_CONTROL);
}

constinit cfattach zsc_ioasic_ca = {
    .name = "zsc_ioasic",
    .private_size = sizeof(zsc_controller),
    .match = zs_ioasic_match,
    .attach = zs_ioasic_attach,
};
