// Multi-port adapters with one, two or four 16550-compatible UARTs behind vendor register requests. Each
// UART has its own pair of bulk endpoints; one interrupt endpoint reports their interrupt identification
// bytes. Reading a UART's status needs synchronous requests, so changes are passed on from a task.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"

namespace {

// Runs the UARTs through vendor control requests and offers each one as a ucom port. Attach counts
// the ports, opens the interrupt pipe and attaches a ucom per port, with umcs7840_methods as the
// way back in. Opening a port sets its UART up from reset; later changes go through shadow copies
// of the line and modem control registers. umcs7840_intr() collects the ports with something to
// report in a mask, and umcs7840_change_task() passes them to ucom. Ports are numbered logically,
// while registers and interrupt bytes go by UART, so sc_port_phys translates between the two.
// sc_dying turns the callbacks away once attach has failed or detach has begun.
constexpr int UMCS7840_MAX_PORTS = 4;
constexpr unsigned UMCS7840_BUFSIZE = 256;
constexpr uint8_t UMCS7840_READ = 0x0d, UMCS7840_WRITE = 0x0e;
constexpr int UMCS7840_INTR_INTERVAL = 100; // ms

// Device registers.
constexpr uint16_t REG_CTRL1 = 0x01, REG_PORT_CONF = 0x07, REG_MODE = 0x2b;
constexpr uint8_t CTRL1_DRIVER_DONE = 0x08, PORT_CONF_4PORTS = 0x01;
constexpr uint8_t MODE_RESET_ACTIVE_LOW = 0x02, MODE_HW_RESET = 0x04, MODE_PLL_BYPASSED = 0x08,
                  MODE_POR_BYPASSED = 0x10, MODE_TWO_PORTS = 0x20, MODE_EEPROM_WRITE = 0x40, MODE_IRDA = 0x80;
// Indexed by UART and not by logical port. Each UART's control register is the next one up, so
// UART 0's is 0x01, the same register as REG_CTRL1; changes there must keep the other bits, which
// update_reg() does.
constexpr uint16_t special_registers[UMCS7840_MAX_PORTS] = {0x00, 0x08, 0x0a, 0x0c};
constexpr uint8_t SP_UART_RESET = 0x80, SP_FIFO_RESETS = 0x0c, SP_CLOCK_MASK = 0x70, SP_CLOCK_SHIFT = 4;
constexpr uint8_t CTRL_RX_DISABLE = 0x20;

// UART registers.
constexpr uint16_t UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4,
                   UART_LSR = 5, UART_MSR = 6, UART_SCRATCH = 7;
constexpr uint8_t LCR_STOPB = 0x04, LCR_PARENB = 0x08, LCR_EVEN = 0x10, LCR_BREAK = 0x40, LCR_DLAB = 0x80,
                  LCR_8N1 = 0x03, LCR_SIZE = 0x03;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_IE = 0x04, MCR_CTSRTS = 0x20, MCR_DTRDSR = 0x40;
constexpr uint8_t FCR_ON_FLUSHED_14 = 0xa7, IER_LINE_AND_MODEM = 0x0c, SCRATCH_RS232 = 0;

// Interrupt identification: bit 0 clear while an interrupt is pending; the cause in the low six bits.
constexpr uint8_t IIR_NO_PENDING = 0x01, IIR_CAUSE = 0x3f;
constexpr uint8_t IIR_MODEM = 0x00, IIR_RXRDY = 0x04, IIR_LINE = 0x06, IIR_TIMEOUT = 0x0c;

// Entry i + 1 is the base rate of clock i, and entry i is the speed that clock i must exceed. The
// leading 0 gives clock 0 its lower bound. The list must stay in ascending order, and its eight
// clocks fill the three bits of SP_CLOCK_MASK.
constexpr uint32_t umcs7840_baudrate_divisors[] = {0,      115200, 230400,  403200, 460800,
                                                   806400, 921600, 1572864, 3145728};

constexpr usb_devno umcs7840_devs[] = {
    {0x9710, 0x7703}, {0x9710, 0x7810}, {0x9710, 0x7820}, {0x9710, 0x7840}, {0x0557, 0x2011}};
constexpr uint16_t PRODUCT_MCS7810 = 0x7810;

} // namespace

struct umcs7840_port {
    // Null until the port is attached, which umcs7840_change_task() checks.
    device* sc_port_ucom;
    // The UART behind this port: 0 and 2 on a two-port device, otherwise the same as the port's
    // index.
    int sc_port_phys;
    uint8_t sc_port_lcr; // the UART's line control, as last written
    uint8_t sc_port_mcr; // and its modem control
};

struct umcs7840_softc {
    device* sc_dev;
    // Set once the change task is initialized and the attach event is sent, so that detach knows
    // whether it has them to undo.
    bool sc_init_done;
    usbd_interface* sc_iface;
    usbd_device* sc_udev;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    unsigned sc_intr_buflen;
    usb_task sc_change_task;
    // One bit per logical port, set by the interrupt callback and taken by the task. Both use
    // atomic operations, as they may run at the same time.
    volatile uint32_t sc_change_mask;
    umcs7840_port sc_ports[UMCS7840_MAX_PORTS];
    uint8_t sc_numports;
    // Says that CTRL1_DRIVER_DONE has been written, which happens once per device and not once per
    // port.
    bool sc_init_flag;
    bool sc_dying;
};

namespace {

// The value travels in the low byte of wValue, with no data stage. The high byte stays 0, which
// marks a register of the device and not of a UART.
usbd_status set_reg(umcs7840_softc* sc, uint16_t reg, uint8_t value)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UMCS7840_WRITE,
                                  .wValue = value,
                                  .wIndex = reg,
                                  .wLength = 0};
    usbd_status err = usbd_do_request(sc->sc_udev, &r, nullptr);
    if (err)
        aprint_error_dev(sc->sc_dev, "Writing register %d failed: %s\n", reg, usbd_errstr(err));
    return err;
}

// After an error *value may be unset, so callers either give up or put in a value of their own.
usbd_status get_reg(umcs7840_softc* sc, uint16_t reg, uint8_t* value)
{
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = UMCS7840_READ,
                                  .wValue = 0,
                                  .wIndex = reg,
                                  .wLength = 1};
    usbd_status err = usbd_do_request(sc->sc_udev, &r, value);
    if (err)
        aprint_error_dev(sc->sc_dev, "Reading register %d failed: %s\n", reg, usbd_errstr(err));
    return err;
}

// The high byte of wValue selects the UART, counted from 1 because 0 means the device's own
// registers. Writing 0x83 to UART 2 sends 0x0383.
usbd_status set_uart_reg(umcs7840_softc* sc, int uart, uint16_t reg, uint8_t value)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UMCS7840_WRITE,
                                  .wValue = uint16_t(value | (uart + 1) << 8),
                                  .wIndex = reg,
                                  .wLength = 0};
    usbd_status err = usbd_do_request(sc->sc_udev, &r, nullptr);
    if (err)
        aprint_error_dev(sc->sc_dev, "Writing UART %d register %d failed: %s\n", uart, reg, usbd_errstr(err));
    return err;
}

usbd_status get_uart_reg(umcs7840_softc* sc, int uart, uint16_t reg, uint8_t* value)
{
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = UMCS7840_READ,
                                  .wValue = uint16_t((uart + 1) << 8),
                                  .wIndex = reg,
                                  .wLength = 1};
    usbd_status err = usbd_do_request(sc->sc_udev, &r, value);
    if (err)
        aprint_error_dev(sc->sc_dev, "Reading UART %d register %d failed: %s\n", uart, reg, usbd_errstr(err));
    return err;
}

// Read-modify-write of a device register: the bits of `clear` off, then those of `set` on.
usbd_status update_reg(umcs7840_softc* sc, uint16_t reg, uint8_t clear, uint8_t set)
{
    // With 0x95 in the register, clearing 0x70 and setting 0x20 writes 0xa5. If the read fails
    // nothing is written, since the bits to keep are unknown.
    uint8_t value;
    if (usbd_status err = get_reg(sc, reg, &value))
        return err;
    return set_reg(sc, reg, uint8_t((value & ~clear) | set));
}

// Sets the bits, writes, clears them and writes again: a pulse on a reset line.
usbd_status pulse_reg(umcs7840_softc* sc, uint16_t reg, uint8_t bits)
{
    if (usbd_status err = update_reg(sc, reg, 0, bits))
        return err;
    return update_reg(sc, reg, bits, 0);
}

// Picks the slowest clock that reaches the speed and divides it down: 9600 uses clock 0 with
// divisor 12, and 230400 uses clock 1 with divisor 1. The division truncates, so the rate is exact
// only where the speed divides the clock's base rate.
usbd_status set_baudrate(umcs7840_softc* sc, umcs7840_port& port, uint32_t speed)
{
    int clock = -1;
    for (int i = 0; i + 1 < int(countof(umcs7840_baudrate_divisors)); i++)
        if (umcs7840_baudrate_divisors[i] < speed && speed <= umcs7840_baudrate_divisors[i + 1])
            clock = i;
    if (clock < 0)
        return USBD_INVAL; // 0, or beyond the fastest clock
    const uint32_t divisor = umcs7840_baudrate_divisors[clock + 1] / speed;
    if (!(divisor & 0xffff))
        return USBD_INVAL;
    const int uart = port.sc_port_phys;
    // The clock number goes in bits 4 to 6, so clock 2 is written as 0x20; the register's other
    // bits are kept.
    if (usbd_status err =
            update_reg(sc, special_registers[uart], SP_CLOCK_MASK, uint8_t(clock << SP_CLOCK_SHIFT)))
        return err;
    // While DLAB is set, UART registers 0 and 1 are the divisor latch and not the data and
    // interrupt enable registers.
    port.sc_port_lcr |= LCR_DLAB;
    if (usbd_status err = set_uart_reg(sc, uart, UART_LCR, port.sc_port_lcr))
        return err;
    if (usbd_status err = set_uart_reg(sc, uart, UART_DLL, uint8_t(divisor)))
        return err;
    if (usbd_status err = set_uart_reg(sc, uart, UART_DLM, uint8_t(divisor >> 8)))
        return err;
    // DLAB has to be off again before data moves or UART_IER is written. The shadow brings back
    // the framing and break bits in the same write.
    port.sc_port_lcr &= ~LCR_DLAB;
    return set_uart_reg(sc, uart, UART_LCR, port.sc_port_lcr);
}

// Once the device is dying the outputs are left unwritten, so a caller has to preset them.
void umcs7840_get_status(void* cookie, int portno, uint8_t* lsr, uint8_t* msr)
{
    auto* sc = static_cast<umcs7840_softc*>(cookie);
    if (sc->sc_dying)
        return;
    const int uart = sc->sc_ports[portno].sc_port_phys;
    uint8_t l = 0, m = 0;
    // A failed read counts as no bits set, so that leftover data is not taken for line errors or
    // modem signals.
    if (get_uart_reg(sc, uart, UART_LSR, &l))
        l = 0;
    if (get_uart_reg(sc, uart, UART_MSR, &m))
        m = 0;
    // Either pointer may be null, yet both registers are read regardless. On a 16550 those reads
    // also clear the line and modem status interrupts.
    if (lsr)
        *lsr = l;
    if (msr)
        *msr = m;
}

void umcs7840_set(void* cookie, int portno, int line, int on)
{
    auto* sc = static_cast<umcs7840_softc*>(cookie);
    if (sc->sc_dying)
        return;
    umcs7840_port& port = sc->sc_ports[portno];
    // Changes the shadow, so that the whole register can be written without first reading it from
    // the device. Bits set by other calls are thereby kept.
    auto flip = [on](uint8_t& shadow, uint8_t bit) { shadow = uint8_t(on ? shadow | bit : shadow & ~bit); };
    switch (line) {
    case UCOM_SET_DTR:
        flip(port.sc_port_mcr, MCR_DTR);
        (void)set_uart_reg(sc, port.sc_port_phys, UART_MCR, port.sc_port_mcr);
        break;
    case UCOM_SET_RTS:
        flip(port.sc_port_mcr, MCR_RTS);
        (void)set_uart_reg(sc, port.sc_port_phys, UART_MCR, port.sc_port_mcr);
        break;
    // Break is a bit of the line control register, unlike DTR and RTS, so it goes through the
    // other shadow.
    case UCOM_SET_BREAK:
        flip(port.sc_port_lcr, LCR_BREAK);
        (void)set_uart_reg(sc, port.sc_port_phys, UART_LCR, port.sc_port_lcr);
        break;
    default:
        break;
    }
}

int umcs7840_param(void* cookie, int portno, termios* t)
{
    auto* sc = static_cast<umcs7840_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    umcs7840_port& port = sc->sc_ports[portno];
    // CS5 to CS8 are 0 to 3 times CS6, so the quotient is the UART's word length code: CS8 gives
    // 3, for eight bits. Of the old shadow only a running break is kept.
    uint8_t lcr = uint8_t((port.sc_port_lcr & LCR_BREAK) | ((t->cflag & CSIZE) / CS6 & LCR_SIZE));
    if (t->cflag & CSTOPB)
        lcr |= LCR_STOPB;
    // LCR_PARENB alone means odd parity, and LCR_EVEN makes it even. PARODD without PARENB has no
    // effect.
    if (t->cflag & PARENB)
        lcr |= t->cflag & PARODD ? LCR_PARENB : LCR_PARENB | LCR_EVEN;
    uint8_t mcr = port.sc_port_mcr;
    mcr = uint8_t(t->cflag & CRTSCTSFLOW ? mcr | MCR_CTSRTS : mcr & ~MCR_CTSRTS);
    // CLOCAL asks for modem lines to be ignored, so DTR/DSR flow control is on only without it.
    mcr = uint8_t(t->cflag & CLOCAL ? mcr & ~MCR_DTRDSR : mcr | MCR_DTRDSR);
    // The shadows must be updated before set_baudrate(), which writes sc_port_lcr back to the UART
    // and would otherwise restore the old framing.
    port.sc_port_lcr = lcr;
    port.sc_port_mcr = mcr;
    (void)set_uart_reg(sc, port.sc_port_phys, UART_LCR, lcr);
    (void)set_uart_reg(sc, port.sc_port_phys, UART_MCR, mcr);
    // A negative speed is turned into 0, which set_baudrate() refuses, so the caller gets EIO. The
    // new framing and flow control have been sent by then.
    return set_baudrate(sc, port, uint32_t(t->ospeed < 0 ? 0 : t->ospeed)) ? EIO : 0;
}

int umcs7840_port_open(void* cookie, int portno)
{
    auto* sc = static_cast<umcs7840_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    umcs7840_port& port = sc->sc_ports[portno];
    const int uart = port.sc_port_phys;
    const uint16_t sp = special_registers[uart], ctrl = uint16_t(sp + 1);
    // Whichever port is opened first does this for the whole device. The flag is set only after
    // the write succeeds, so a failed open leaves it to the next one.
    if (!sc->sc_init_flag) {
        if (update_reg(sc, REG_CTRL1, 0, CTRL1_DRIVER_DONE))
            return EIO;
        sc->sc_init_flag = true;
    }
    // The steps run left to right and stop at the first error. The receiver and the UART's
    // interrupts are turned off before the FIFOs are set up, so that nothing arrives half
    // configured.
    if (pulse_reg(sc, sp, SP_UART_RESET) || set_uart_reg(sc, uart, UART_SCRATCH, SCRATCH_RS232) ||
        update_reg(sc, ctrl, 0, CTRL_RX_DISABLE) || set_uart_reg(sc, uart, UART_IER, 0) ||
        set_uart_reg(sc, uart, UART_FCR, 0) || set_uart_reg(sc, uart, UART_FCR, FCR_ON_FLUSHED_14))
        return EIO;
    port.sc_port_lcr = LCR_8N1;
    port.sc_port_mcr = MCR_DTR | MCR_RTS | MCR_IE;
    // UART_IER is written only after set_baudrate() has cleared DLAB, since the same register
    // number is the divisor's high byte until then. The receiver is enabled last, once framing,
    // speed and FIFOs are in place. The line control shadow is refreshed from the UART itself.
    if (set_uart_reg(sc, uart, UART_LCR, port.sc_port_lcr) ||
        set_uart_reg(sc, uart, UART_MCR, port.sc_port_mcr) || pulse_reg(sc, sp, SP_FIFO_RESETS) ||
        set_baudrate(sc, port, 9600) || get_uart_reg(sc, uart, UART_LCR, &port.sc_port_lcr) ||
        set_uart_reg(sc, uart, UART_IER, IER_LINE_AND_MODEM) || update_reg(sc, ctrl, CTRL_RX_DISABLE, 0))
        return EIO;
    return 0;
}

// Drops DTR and RTS, masks the UART's interrupts and stops its receiver. Errors are ignored, as
// the caller gets no result; the next open sets all of this again.
void umcs7840_port_close(void* cookie, int portno)
{
    auto* sc = static_cast<umcs7840_softc*>(cookie);
    if (sc->sc_dying)
        return;
    umcs7840_port& port = sc->sc_ports[portno];
    port.sc_port_mcr = 0;
    (void)set_uart_reg(sc, port.sc_port_phys, UART_MCR, 0);
    (void)set_uart_reg(sc, port.sc_port_phys, UART_IER, 0);
    (void)update_reg(sc, uint16_t(special_registers[port.sc_port_phys] + 1), 0, CTRL_RX_DISABLE);
}

constexpr ucom_methods umcs7840_methods = {.get_status = umcs7840_get_status,
                                           .set = umcs7840_set,
                                           .param = umcs7840_param,
                                           .ioctl = nullptr,
                                           .open = umcs7840_port_open,
                                           .close = umcs7840_port_close,
                                           .read = nullptr,
                                           .write = nullptr};

// Runs on completion of an interrupt transfer, where waiting for a register request is not
// possible, so it only notes the ports and leaves the rest to the task.
void umcs7840_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<umcs7840_softc*>(priv);
    if (sc->sc_dying)
        return;
    // These come with a pipe being shut down or a device that is gone, so there is nothing to
    // report and no stall to clear.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED || status == USBD_IOERROR)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "umcs7840_intr: abnormal status: %s\n", usbd_errstr(status));
        // The asynchronous form is needed because this callback cannot wait.
        usbd_clear_endpoint_stall_async(sc->sc_intr_pipe);
        return;
    }
    uint32_t length;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &length, nullptr);
    // Both accepted lengths cover the identification bytes read below, whose index is at most 3.
    if (length != 5 && length != 13) {
        aprint_error_dev(sc->sc_dev, "Invalid interrupt data length %d", int(length));
        return;
    }
    uint32_t mask = 0;
    for (int i = 0; i < sc->sc_numports; i++) {
        // The byte is found by UART while the mask bit is the logical port: on a two-port device,
        // port 1 reads byte 2 and sets bit 1.
        const uint8_t iir = sc->sc_intr_buf[sc->sc_ports[i].sc_port_phys];
        if (iir & IIR_NO_PENDING)
            continue;
        // A 16550 reports enabled FIFOs in the top two bits, so received data may show as 0xc4;
        // the mask reduces that to 0x04, IIR_RXRDY.
        switch (iir & IIR_CAUSE) {
        case IIR_MODEM:
        case IIR_RXRDY:
        case IIR_LINE:
        case IIR_TIMEOUT:
            mask |= 1u << i;
            break;
        // Other causes, such as an empty transmitter, say nothing about line or modem status.
        default:
            break;
        }
    }
    if (mask) {
        // The bits are added before the task is queued, so the run it causes will find them. ORing
        // keeps those of earlier interrupts that the task has not yet taken.
        atomic_or_32(&sc->sc_change_mask, mask);
        usb_add_task(sc->sc_udev, &sc->sc_change_task, USB_TASKQ_DRIVER);
    }
}

void umcs7840_change_task(void* arg)
{
    auto* sc = static_cast<umcs7840_softc*>(arg);
    // Takes and clears the mask in one step, so a bit set after this stays for the next run and is
    // not lost.
    const uint32_t mask = atomic_swap_32(&sc->sc_change_mask, 0u);
    // The interrupt pipe opens before the ports attach, so a bit can belong to a port with no ucom
    // yet; it is dropped.
    for (int i = 0; i < sc->sc_numports; i++)
        if (mask & (1u << i) && sc->sc_ports[i].sc_port_ucom)
            ucom_status_change(sc->sc_ports[i].sc_port_ucom);
}

int umcs7840_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(umcs7840_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// For information only: the port count comes from REG_PORT_CONF and not from this register, and a
// failed read merely leaves the message out.
void print_mode(umcs7840_softc* sc)
{
    uint8_t mode;
    if (get_reg(sc, REG_MODE, &mode))
        return;
    aprint_verbose_dev(
        sc->sc_dev,
        "On-die confguration: RST: active %s, HRD: %s, PLL: %s, POR: %s, Ports: %s, EEPROM write "
        "%s, IrDA is %savailable\n",
        mode & MODE_RESET_ACTIVE_LOW ? "low" : "high", mode & MODE_HW_RESET ? "yes" : "no",
        mode & MODE_PLL_BYPASSED ? "bypassed" : "avail", mode & MODE_POR_BYPASSED ? "bypassed" : "avail",
        mode & MODE_TWO_PORTS ? "2" : "4", mode & MODE_EEPROM_WRITE ? "enabled" : "disabled",
        mode & MODE_IRDA ? "" : "not ");
}

// Opens the first interrupt-in endpoint; false, with the message, when there is none to open.
bool open_intr(umcs7840_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed || UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN ||
            UE_GET_XFERTYPE(ed->bmAttributes) != UE_INTERRUPT)
            continue;
        const int addr = ed->bEndpointAddress;
        // One full packet, so that the buffer holds whatever the endpoint sends in a single
        // report.
        sc->sc_intr_buflen = uint16_t(ed->wMaxPacketSize);
        if (!sc->sc_intr_buflen) {
            aprint_error_dev(sc->sc_dev, "invalid interrupt endpoint (addr %d)\n", addr);
            return false;
        }
        // The pipe writes into this buffer for as long as it is open. If opening fails, the buffer
        // stays in the softc for detach to free.
        sc->sc_intr_buf = static_cast<uint8_t*>(kmem_zalloc(sc->sc_intr_buflen, KM_SLEEP));
        if (usbd_status err = usbd_open_pipe_intr(sc->sc_iface, uint8_t(addr), USBD_SHORT_XFER_OK,
                                                  &sc->sc_intr_pipe, sc, sc->sc_intr_buf, sc->sc_intr_buflen,
                                                  umcs7840_intr, UMCS7840_INTR_INTERVAL)) {
            aprint_error_dev(sc->sc_dev, "cannot open interrupt pipe (addr %d): error %d\n", addr, int(err));
            // Keeps detach from closing a pipe that never opened.
            sc->sc_intr_pipe = nullptr;
            return false;
        }
        return true;
    }
    aprint_error_dev(sc->sc_dev, "interrupt pipe not found\n");
    return false;
}

void umcs7840_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<umcs7840_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    // Each early failure in attach sets sc_dying and leaves sc_init_done false, so a later detach
    // releases only what exists.
    if (usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error(": could not set configuration no\n");
        sc->sc_dying = true;
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error(": could not get interface handle\n");
        sc->sc_dying = true;
        return;
    }
    uint8_t conf = 0;
    if (get_reg(sc, REG_PORT_CONF, &conf))
        conf = 0;
    // If the register could not be read, conf is 0 and the product decides: one port for 0x7810
    // and two for the rest.
    sc->sc_numports = conf & PORT_CONF_4PORTS ? 4 : uaa->uaa_product == PRODUCT_MCS7810 ? 1 : 2;
    char* info = usbd_devinfo_alloc(sc->sc_udev, false);
    aprint_normal(": %s\n", info);
    usbd_devinfo_free(info);
    aprint_verbose_dev(self, "found %d active ports\n", sc->sc_numports);
    print_mode(sc);
    if (!open_intr(sc)) {
        sc->sc_dying = true;
        return;
    }
    usb_init_task(&sc->sc_change_task, umcs7840_change_task, sc, USB_TASKQ_MPSAFE);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_init_done = true;

    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int n = 0; n < sc->sc_numports; n++) {
        umcs7840_port& port = sc->sc_ports[n];
        // Two-port devices use UARTs 0 and 2, so port 1 maps to UART 2.
        port.sc_port_phys = sc->sc_numports == 2 ? 2 * n : n;
        ucom_attach_args ucaa = {};
        ucaa.bulkin = ucaa.bulkout = -1;
        // Bulk endpoints are taken by position in the interface, in pairs: UART 2 has index 4 for
        // input and 5 for output. Direction and type are checked below before either is used.
        const int in = 2 * port.sc_port_phys, out = in + 1;
        const usb_endpoint_descriptor* ed =
            in < id->bNumEndpoints ? usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(in)) : nullptr;
        // A missing endpoint ends the loop, but the ports already attached stay in use, as
        // sc_dying is not set.
        if (!ed || UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN ||
            UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
            aprint_error_dev(self, "no bulk in endpoint found for %d\n", n);
            return;
        }
        ucaa.bulkin = ed->bEndpointAddress;
        ed = out < id->bNumEndpoints ? usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(out))
                                     : nullptr;
        if (!ed || UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_OUT ||
            UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
            aprint_error_dev(self, "no bulk out endpoint found for %d\n", n);
            return;
        }
        ucaa.bulkout = ed->bEndpointAddress;
        // ucom hands this number back to the methods as portno, so it has to be the logical index
        // into sc_ports.
        ucaa.portno = n;
        ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = UMCS7840_BUFSIZE;
        ucaa.udev = sc->sc_udev;
        ucaa.iface = sc->sc_iface;
        ucaa.methods = &umcs7840_methods;
        ucaa.arg = sc;
        port.sc_port_ucom = ucom_attach_port(self, &ucaa);
    }
}

int umcs7840_detach(device_t self, int flags)
{
    auto* sc = device_private<umcs7840_softc>(self);
    // Set first, so that the port methods and the interrupt callback turn back while the rest is
    // taken down.
    sc->sc_dying = true;
    // Taking the pointer out of the softc means a second detach will not close the pipe again.
    if (usbd_pipe* pipe = std::exchange(sc->sc_intr_pipe, nullptr)) {
        usbd_abort_pipe(pipe);
        usbd_close_pipe(pipe);
    }
    // Freed only after the pipe is closed, since a running transfer could still write into it.
    if (uint8_t* buf = std::exchange(sc->sc_intr_buf, nullptr))
        kmem_free(buf, sc->sc_intr_buflen);
    int error = 0;
    if (sc->sc_init_done) {
        // The interrupt callback queues this task, so the pipe has to be gone first; otherwise it
        // could be queued again after the wait. The task uses the ucom children, so it must be
        // finished before they are detached.
        usb_rem_task_wait(sc->sc_udev, &sc->sc_change_task, USB_TASKQ_DRIVER, nullptr);
        // Goes through every slot, even past an error, and returns nonzero if any port reported
        // one.
        for (umcs7840_port& port : sc->sc_ports)
            error |= ucom_detach_port(&port.sc_port_ucom, flags);
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    }
    return error;
}

// The child alone does not say which port it was, so each slot is passed to ucom_forget_port()
// together with it.
void umcs7840_childdet(device_t self, device_t child)
{
    for (umcs7840_port& port : device_private<umcs7840_softc>(self)->sc_ports)
        ucom_forget_port(&port.sc_port_ucom, child);
}

} // namespace

cfattach umcs_ca = {
    .name = "umcs",
    .private_size = sizeof(umcs7840_softc),
    .match = umcs7840_match,
    .attach = umcs7840_attach,
    .detach = umcs7840_detach,
    .child_detached = umcs7840_childdet,
};
