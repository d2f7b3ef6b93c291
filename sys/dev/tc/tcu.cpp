// The TC-USB adapter: an SL811HS host controller and a control block with eight switches and eight GPIO
// pins on one TURBOchannel card. The adapter resets the card, reports its switches, and attaches the host
// controller and a GPIO bus.
#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "dev/gpio/gpio.h"
#include "dev/tc/tc.h"
#include "dev/usb/sl811hsvar.h"
#include "kern/log/printf.h"
#include "lib/format.h"
#include "lib/string.h"

static constexpr bus_size_t TCU_CONTROL = 0x80; // the control block, from the slot's address
static constexpr bus_size_t TCU_CONTROL_SIZE = 16;
static constexpr bus_size_t TCU_CFG = 0x0;      // write: reset; read: the switches
static constexpr bus_size_t TCU_GPIO_DIR = 0x4; // bit n: pin n is an output
static constexpr bus_size_t TCU_GPIO_IN = 0x8;
static constexpr bus_size_t TCU_GPIO_OUT = 0xc;
static constexpr uint32_t TCU_CFG_RESET = 0x00; // holds the chip in reset
static constexpr uint32_t TCU_CFG_RUN = 0x80;
static constexpr uint32_t TCU_CFG_MASK = 0xff;
// Bit 3, the one that TCU_SWITCHES labels S1-1.
static constexpr uint32_t TCU_CFG_S1_1 = 0x08;
static constexpr int TCU_RESET_WAIT_US = 1000;
static constexpr int TCU_NPINS = 8;
static constexpr size_t TCU_CONFIG_TEXT = 30;
static constexpr char TCU_SWITCHES[] = "\177\020"
                                       "b\3S1-1\0"
                                       "b\2S1-2\0"
                                       "b\1S1-3\0"
                                       "b\0S1-4\0";

static constexpr bus_size_t SLHCI_TCU_SIZE = 8;
static constexpr int SLHCI_TCU_STRIDE = 4; // the data register, from the address register
static constexpr uint16_t SLHCI_TCU_MAX_CURRENT = 500;

// The controller and the pin table sit here and not on tcu_attach()'s stack, because the GPIO bus
// is given pointers to them.
struct tcu_softc {
    mutex sc_lock; // guards the control block
    bus_space_tag_t sc_bst;
    bus_space_handle_t sc_bsh;
    gpio_controller sc_gpio_gc;
    gpio_pin sc_gpio_pins[TCU_NPINS];
};

static int tcu_match(device*, cfdata*, void* aux)
{
    // The two trailing blanks are part of the name: the comparison covers all eight characters.
    return strncmp(static_cast<tc_child_args*>(aux)->name, "TC-USB  ", TC_ROM_LLEN) == 0;
}

static int tcu_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("slhci at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static uint32_t control_read(tcu_softc* sc, bus_size_t reg)
{
    return bus_space_read_4(sc->sc_bst, sc->sc_bsh, reg);
}

static void control_write(tcu_softc* sc, bus_size_t reg, uint32_t value)
{
    bus_space_write_4(sc->sc_bst, sc->sc_bsh, reg, value);
}

static int tcu_gpio_read(void* cookie, int pin)
{
    auto* sc = static_cast<tcu_softc*>(cookie);
    mutex_guard held(sc->sc_lock);
    // The shift binds tighter than the mask: with 0x20 in the register, pin 5 reads 1 and pin 4
    // reads 0.
    return control_read(sc, TCU_GPIO_IN) >> pin & 1;
}

// Changes one pin by reading the output register, altering its bit and writing the whole back. The
// lock spans both accesses; without it, two callers on different pins could each write back the
// other's old level. With 0x05 in the register, setting pin 1 writes 0x07.
static void tcu_gpio_write(void* cookie, int pin, int value)
{
    auto* sc = static_cast<tcu_softc*>(cookie);
    mutex_guard held(sc->sc_lock);
    uint32_t out = control_read(sc, TCU_GPIO_OUT);
    if (value == 0)
        out &= ~(1u << pin);
    else if (value == 1)
        out |= 1u << pin;
    else
        return; // neither level: the pin stays as it is
    control_write(sc, TCU_GPIO_OUT, out);
}

// Sets a pin's direction by the same locked read and write-back. Output is tested last, so it wins
// if both flags are given; with neither, the register is written back unchanged.
static void tcu_gpio_ctl(void* cookie, int pin, int flags)
{
    auto* sc = static_cast<tcu_softc*>(cookie);
    mutex_guard held(sc->sc_lock);
    uint32_t dir = control_read(sc, TCU_GPIO_DIR);
    if (flags & GPIO_PIN_INPUT)
        dir &= ~(1u << pin);
    if (flags & GPIO_PIN_OUTPUT)
        dir |= 1u << pin;
    control_write(sc, TCU_GPIO_DIR, dir);
}

static void tcu_attach(device*, device* self, void* aux)
{
    auto* sc = device_private<tcu_softc>(self);
    auto* args = static_cast<tc_child_args*>(aux);
    aprint_normal(": TC-USB\n");

    // The child arguments carry a kernel virtual address, while bus_space_map() is given a
    // physical one.
    const bus_addr_t control = mips_kseg_to_phys(args->address) + TCU_CONTROL;
    sc->sc_bst = args->memt;
    if (const int error = bus_space_map(sc->sc_bst, control, TCU_CONTROL_SIZE, 0, &sc->sc_bsh)) {
        aprint_error_dev(self, "bus_space_map() failed (%d)\n", error);
        return;
    }
    // Pulses the chip's reset, with a wait of 1000 µs after each edge. This has to come before the
    // host controller attaches below, since its driver expects a running chip. Reading the same
    // register gives the switches, not the value written.
    control_write(sc, TCU_CFG, TCU_CFG_RESET);
    delay(TCU_RESET_WAIT_US);
    control_write(sc, TCU_CFG, TCU_CFG_RUN);
    delay(TCU_RESET_WAIT_US);
    const uint32_t switches = control_read(sc, TCU_CFG) & TCU_CFG_MASK;
    // The control block is mapped only for the reset here and again for GPIO below. Between the
    // two, sc_bsh is no longer valid, so nothing may call control_read() or control_write().
    bus_space_unmap(sc->sc_bst, sc->sc_bsh, TCU_CONTROL_SIZE);

    char text[TCU_CONFIG_TEXT];
    snprintb(text, sizeof text, TCU_SWITCHES, switches);
    aprint_normal_dev(self, "config %s\n", text);
    // Only a warning: the card is attached whatever the switch says.
    if ((switches & TCU_CFG_S1_1) && args->speed == TC_SPEED_25_MHZ)
        aprint_error_dev(self, "warning: switch S1-1 asserted with clock != 12.5 MHz\n");

    // Hands on the card's own tc_child_args, so the host controller's driver gets the slot's
    // address, bus tag and interrupt cookie from it.
    config_found(self, aux, tcu_print, {.iattr = "tcu"});

    // If this second mapping fails, the host controller stays attached and the card merely has no
    // GPIO bus.
    if (const int error = bus_space_map(sc->sc_bst, control, TCU_CONTROL_SIZE, 0, &sc->sc_bsh)) {
        aprint_error_dev(self, "bus_space_map() failed (%d)\n", error);
        return;
    }
    // Must precede the loop, where tcu_gpio_read() takes the lock.
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_NONE);
    const uint32_t dir = control_read(sc, TCU_GPIO_DIR);
    for (int pin = 0; pin < TCU_NPINS; ++pin) {
        gpio_pin& p = sc->sc_gpio_pins[pin];
        p.number = pin;
        p.capabilities = GPIO_PIN_INPUT | GPIO_PIN_OUTPUT;
        // The pins start with the direction that the hardware reports: a register of 0x03 makes
        // pins 0 and 1 outputs and pins 2 to 7 inputs.
        p.flags = (dir >> pin & 1) ? GPIO_PIN_OUTPUT : GPIO_PIN_INPUT;
        p.value = tcu_gpio_read(sc, pin);
    }
    // Filled in before the GPIO bus attaches, which may call these functions from then on. The
    // cookie is what they cast back to the softc.
    sc->sc_gpio_gc = {
        .cookie = sc, .pin_read = tcu_gpio_read, .pin_write = tcu_gpio_write, .pin_control = tcu_gpio_ctl};
    gpio_bus_attach_args gba = {
        .controller = &sc->sc_gpio_gc, .pins = sc->sc_gpio_pins, .pin_count = TCU_NPINS};
    config_found(self, &gba, gpiobus_print, {.iattr = "gpiobus"});
}

cfattach tcu_ca = {
    .name = "tcu",
    .private_size = sizeof(tcu_softc),
    .match = tcu_match,
    .attach = tcu_attach,
};

// The host controller on the card.

static int slhci_tcu_match(device*, cfdata*, void*) { return 1; }

// Attaches the controller from the arguments that tcu_attach() passed through. The eight bytes
// mapped hold the address register at 0 and the data register at 4, and end well below the control
// block at 0x80.
static void slhci_tcu_attach(device* parent, device* self, void* aux)
{
    auto* sc = device_private<slhci_softc>(self);
    auto* args = static_cast<tc_child_args*>(aux);
    aprint_normal("\n");
    sc->sc_dev = self;
    bus_space_handle_t ioh;
    if (const int error =
            bus_space_map(args->memt, mips_kseg_to_phys(args->address), SLHCI_TCU_SIZE, 0, &ioh)) {
        aprint_error_dev(self, "bus_space_map() failed (%d)\n", error);
        return;
    }
    // Comes before the interrupt is established, because the handler is given this softc and may
    // run as soon as it is hooked up.
    slhci_preinit(sc, nullptr, args->memt, ioh, SLHCI_TCU_MAX_CURRENT, SLHCI_TCU_STRIDE);
    // The parent is the tcu device, so its own parent is the TURBOchannel bus, on which the cookie
    // has its meaning.
    tc_intr_establish(device_parent(parent), args->cookie, IPL_USB, slhci_intr, sc);
    if (slhci_attach(sc) != 0)
        aprint_error_dev(self, "slhci_attach() failed\n");
}

cfattach slhci_tcu_ca = {
    .name = "slhci_tcu",
    .private_size = sizeof(slhci_softc),
    .match = slhci_tcu_match,
    .attach = slhci_tcu_attach,
    .activate = slhci_activate,
};
