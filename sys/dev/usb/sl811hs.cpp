// The SL811HS host controller: chip access, attach, the emulated root-hub port, the bus and pipe methods,
// reset and halt. The packet scheduler is in sl811hs_sched.cpp.
#include <limits>

#include "arch/mips/cpu.h"
#include "dev/usb/sl811hsvar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"

// While this is 0, slhci_open refuses a low-speed device whose hub is not the root hub. Nonzero
// lets the pipe open with PF_PREAMBLE, which slhci_start turns into the preamble bit of the
// control byte.
constinit int slhci_try_lsvh = 0; // let low-speed devices behind a hub try the preamble

static constexpr int SLHCI_MAX_CURRENT_MA = 500;
static constexpr int SLHCI_RESERVED_BUSTIME = 5000; // bit times a frame, above which a warning is given
static constexpr int SLHCI_RESERVED_WARN_SECONDS = 60;
static constexpr int SLHCI_RESET_MS = 50;
static constexpr int SLHCI_RESET_MIN_TICKS = 2;
static constexpr int SLHCI_RESET_SETTLE_US = 3;
static constexpr int SLHCI_DETACH_POLL_SECONDS = 1;
static constexpr uint8_t SLHCI_ROOT_INTR_ENDPOINT = UE_DIR_IN | 1;
static constexpr uint8_t SLHCI_SLOT_B_IDLE_BASE = 0xf7;
static constexpr int FULL_SPEED_OVERHEAD = 114, LOW_SPEED_OVERHEAD = 804;
static constexpr uint16_t ROOT_PORT = 1;
static constexpr int CONFIG_MAX_POWER_OFFSET = 8;  // bMaxPower in a configuration descriptor
static constexpr int HUB_CONTR_CURRENT_OFFSET = 6; // bHubContrCurrent in a hub descriptor
static constexpr int ROOT_CONFIG_SIZE = 25, ROOT_HUB_DESC_SIZE = 40;
static constexpr char ROOT_HUB_PRODUCT[] = "SL811HS/T root hub";

// Chip access: the register number to the address register, then the byte through the data register.

uint8_t slhci_read(slhci_softc* sc, uint8_t reg)
{
    // The chip remembers the selected register between these two accesses, so no other register
    // access may come between them. Once the controller is in use, that means holding sc_intr_lock
    // around the pair.
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, 0, reg);
    return bus_space_read_1(sc->sc_iot, sc->sc_ioh, sc->sc_stride);
}

void slhci_write(slhci_softc* sc, uint8_t reg, uint8_t value)
{
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, 0, reg);
    bus_space_write_1(sc->sc_iot, sc->sc_ioh, sc->sc_stride, value);
}

// Estimates how many bit times a packet with n data bytes takes, its fixed overhead included. At
// full speed 8 bytes give 8 * 9 + 4 + 114 = 190 and 64 bytes give 722; at low speed 8 bytes give 8
// * 80 + 804 = 1444. The scheduler compares these figures with what is left of the frame and with
// its polling threshold.
int slhci_bustime(bool low_speed, int n)
{
    static constexpr int FULL_BITS_PER_BYTE = 9, LOW_BITS_PER_BYTE = 80;
    return low_speed ? n * LOW_BITS_PER_BYTE + LOW_SPEED_OVERHEAD
                     : n * FULL_BITS_PER_BYTE + n / 2 + FULL_SPEED_OVERHEAD;
}

bool slhci_supported_rev(uint8_t rev) { return rev == 1 || rev == 2; }

// Runs a step under the interrupt lock, followed by the main pass.
template <typename Step>
static auto slhci_lock_call(slhci_softc* sc, Step step)
{
    // The step runs with the spin lock held, so it must neither sleep nor call anything that takes
    // sc_intr_lock itself, such as slhci_start. While the bus is polled, the main pass may drop
    // the lock for a moment to complete transfers.
    spin_guard held(sc->sc_intr_lock);
    if constexpr (std::is_void_v<decltype(step())>) {
        step();
        slhci_main(sc);
    } else {
        // The result is taken before the main pass, so it describes the state the step left and
        // not what the pass changed afterwards.
        auto result = step();
        slhci_main(sc);
        return result;
    }
}

// Reset, halt and drain

void slhci_drain(slhci_softc* sc)
{
    // Takes the work away from the chip and hands it to the callback queue as cancelled. The
    // caller holds sc_intr_lock. Setting pend to its maximum says that no packet is armed; a
    // smaller value left here would keep wait_for_bus polling for a packet that is gone. Pipes on
    // q_waiting stay there, and slhci_enter_xfer cancels them later because the port is disabled.
    sc->pend = std::numeric_limits<int>::max();
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        // A slot can be in use with no pipe, as after the dummy SOF packet or an abort, so the
        // length is freed whether or not a pipe was found.
        if (slhci_pipe* spipe = std::exchange(sc->spipe[slot], nullptr)) {
            slhci_queue_remove(spipe);
            sc->q_cb.push_back(spipe);
            spipe->queue = &sc->q_cb;
        }
        sc->len[slot] = SLOT_FREE;
    }
    for (slhci_pipe_list* q : {&sc->q_ready, &sc->q_next, &sc->q_periodic}) {
        // Each pipe records the list it is on, and slhci_queue_remove trusts that record. It has
        // to be changed along with the move, or a later removal would go to the wrong list.
        for (slhci_pipe* spipe : *q)
            spipe->queue = &sc->q_cb;
        sc->q_cb.append(*q);
    }
    // Open pipes without a transfer are marked as well, so one started later on such a pipe is
    // cancelled in slhci_enter_xfer until slhci_reset clears PF_GONE. Clearing up_repeat stops a
    // repeating pipe from queueing its next transfer.
    for (slhci_pipe* spipe : sc->ap_list) {
        spipe->pflags |= PF_GONE;
        spipe->pipe.up_repeat = 0;
        spipe->pipe.up_aborting = 1;
        if (spipe->xfer)
            spipe->xfer->ux_status = USBD_CANCELLED;
    }
    while (slhci_pipe* spipe = sc->to_list.pop_front())
        spipe->on_timeout_list = false;
    // With READY and BUSY gone, slhci_tstart finds nothing to arm, and PORT_DISABLED keeps it from
    // arming anything new until a port reset.
    sc->flags &= ~(SLOT_A_READY | SLOT_B_READY | SLOT_A_BUSY | SLOT_B_BUSY | PORT_LOW_SPEED);
    sc->flags |= PORT_DISABLED;
}

// Stops the controller after a fatal condition or on deactivation. The caller holds sc_intr_lock
// and may pass the pipe and transfer it was working on, or null for both. A second call finds
// ACTIVE clear and does no more than rescue that pipe.
void slhci_halt(slhci_softc* sc, slhci_pipe* spipe, usbd_xfer* xfer)
{
    // handle_slot takes a pipe out of its slot before it reads the status, so at that moment the
    // pipe is on no queue and in no slot. slhci_drain would not find it there, and its transfer
    // would never complete unless it is queued here.
    if (spipe && xfer && spipe->xfer == xfer && !spipe->queue && sc->spipe[SLOT_A] != spipe &&
        sc->spipe[SLOT_B] != spipe) {
        xfer->ux_status = USBD_CANCELLED;
        sc->q_cb.push_back(spipe);
        spipe->queue = &sc->q_cb;
    }
    if (!(sc->flags & ACTIVE))
        return;
    // The chip's interrupts go off before the drain, and sc_ier at 0 also ends the loops in
    // slhci_intr and slhci_abort.
    sc->sc_ier = 0;
    slhci_write(sc, SL11_IER, 0);
    sc->flags &= ~ACTIVE;
    sc->flags |= PORT_DISABLED;
    // The hub driver is told of a disconnect, but just once: if the device was already known to be
    // gone, no second change is raised.
    if (!(sc->flags & NO_DEVICE))
        sc->flags |= NO_DEVICE | CONNECT_CHANGE | ROOT_INTR;
    slhci_drain(sc);
    if (!(sc->flags & CALLBACK_SCHEDULED)) {
        sc->flags |= CALLBACK_SCHEDULED;
        softint_schedule(sc->sc_cb_softintr);
    }
}

// Writes the four transfer registers of a slot and records them in current_tregs. slhci_dotransfer
// skips a register whose recorded value already matches, so a write that bypassed this record
// could leave the chip with a stale value.
static void write_slot(slhci_softc* sc, int slot, uint8_t base, uint8_t len, uint8_t pid, uint8_t addr)
{
    const uint8_t values[TREG_COUNT] = {base, len, pid, addr};
    for (int r = 0; r < TREG_COUNT; ++r) {
        slhci_write(sc, slhci_tregs[slot][r], values[r]);
        sc->current_tregs[slot][r] = values[r];
    }
}

void slhci_reset(slhci_softc* sc)
{
    // Ends a port reset: stops the reset signal, finds out whether a device is there and at which
    // speed, and restarts the frame machinery. The caller holds sc_intr_lock and has drained the
    // queues first, which matters because the frame counter goes back to 0 while queued pipes and
    // timeouts hold frame numbers.
    slhci_write(sc, SL11_CTRL, 0);
    delay(SLHCI_RESET_SETTLE_US);
    // Old events are cleared before the read, so that what is read next reflects the port after
    // the reset. An insert event that shows up again is cleared too, or it would look like a new
    // plug or unplug as soon as interrupts are enabled.
    slhci_write(sc, SL11_ISR, SL11_ISR_ALL_EVENTS);
    const uint8_t r = slhci_read(sc, SL11_ISR);
    if (r & SL11_ISR_INSERT)
        slhci_write(sc, SL11_ISR, SL11_ISR_INSERT);

    // With no device there are no frames to run, so the insert event alone is enabled.
    if (r & SL11_ISR_NODEV) {
        if (!(sc->flags & NO_DEVICE))
            sc->flags |= NO_DEVICE | CONNECT_CHANGE | ROOT_INTR;
        sc->sc_ier = SL11_ISR_INSERT;
        slhci_write(sc, SL11_IER, sc->sc_ier);
    } else {
        if (sc->flags & NO_DEVICE)
            sc->flags |= CONNECT_CHANGE;
        sc->flags &= ~(NO_DEVICE | PORT_LOW_SPEED);
        uint8_t ctrl, csof;
        // The level of the data line tells the speed: set means full speed, clear means low speed.
        // The control register and the frame counter setting must agree with it, and
        // PORT_LOW_SPEED reports it to the hub driver through port_status.
        if (r & SL11_ISR_DATA) {
            ctrl = SL11_CTRL_ENABLESOF;
            csof = SL811_CSOF_FULL;
        } else {
            sc->flags |= PORT_LOW_SPEED;
            ctrl = SL11_CTRL_ENABLESOF | SL11_CTRL_LOWSPEED;
            csof = SL811_CSOF_LOW;
        }
        sc->sc_frame = 0;
        slhci_write(sc, SL11_SOFLOW, SL11_SOFLOW_PERIOD);
        slhci_write(sc, SL811_CSOF, csof);
        slhci_write(sc, SL11_CTRL, ctrl);
        // A dummy SOF packet in slot A, whose completion starts the slot machinery.
        write_slot(sc, SLOT_A, SL11_BUFFER_START, 0, SL11_PID_SOF, 0);
        slhci_write(sc, SL11_E0CTRL, SL11_EPCTRL_ARM | SL11_EPCTRL_ENABLE);
        write_slot(sc, SLOT_B, SLHCI_SLOT_B_IDLE_BASE, 0, 0, 0);
        // Length 0 marks slot A as occupied, since SLOT_FREE is a different value. When the SOF
        // packet ends, handle_slot sees a busy slot without a pipe, frees it and loads the first
        // real packet.
        sc->len[SLOT_A] = 0;
        sc->flags |= SLOT_A_BUSY;
        sc->sc_ier = SL11_IER_ALL;
        slhci_write(sc, SL11_IER, sc->sc_ier);
    }
    // This runs with or without a device: the hub driver is waiting for the end of the reset and
    // learns from the connect status whether anything is there.
    sc->flags &= ~(PORT_RESETTING | PORT_DISABLED);
    sc->flags |= RESET_CHANGE | ROOT_INTR;
    // Undoes the marks slhci_drain left, so that pipes that stayed open can be used again.
    for (slhci_pipe* spipe : sc->ap_list) {
        spipe->pflags &= ~PF_GONE;
        spipe->pipe.up_aborting = 0;
    }
}

// The timer set by set_port_feature lands here once the reset signal has lasted long enough. It
// takes the interrupt lock itself, as slhci_reset expects it held.
static void slhci_reset_entry(void* arg)
{
    auto* sc = static_cast<slhci_softc*>(arg);
    spin_guard held(sc->sc_intr_lock);
    slhci_reset(sc);
    slhci_main(sc);
    if ((sc->flags & ACTIVE) && !(sc->flags & CALLBACK_SCHEDULED)) {
        sc->flags |= CALLBACK_SCHEDULED;
        softint_schedule(sc->sc_cb_softintr);
    }
}

// Attach and detach

void slhci_preinit(slhci_softc* sc, void (*power)(void*, int), bus_space_tag_t iot, bus_space_handle_t ioh,
                   uint16_t max_current, int stride)
{
    // Must run before slhci_attach, which uses the lock and the register handles set here. sc_lock
    // is the bus lock given to the core, and it may be held while sc_intr_lock is taken;
    // slhci_do_callback drops sc_intr_lock before it takes sc_lock, which keeps that order.
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTUSB);
    mutex_init(&sc->sc_intr_lock, MUTEX_DEFAULT, IPL_USB);
    cv_init(&sc->sc_cb_cv, "slhcicb");
    // Until a port reset clears these flags, slhci_open refuses pipes to real devices and
    // slhci_enter_xfer cancels transfers.
    sc->flags = PORT_DISABLED | NO_DEVICE;
    sc->pend = std::numeric_limits<int>::max();
    sc->len[SLOT_A] = sc->len[SLOT_B] = SLOT_FREE;
    // Kept in the units of bMaxPower, 2 mA each: 500 mA becomes 250. The cap also makes the value
    // fit a byte; 600 mA would otherwise give 300 and be cut to 44.
    sc->max_current = uint8_t(min<int>(max_current, SLHCI_MAX_CURRENT_MA) / UC_POWER_FACTOR);
    sc->sc_enable_power = power;
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_stride = stride;
}

// A const object at namespace scope has internal linkage unless it was declared extern first. This
// declaration also lets slhci_attach take the address before the table is defined at the end.
extern const usb_bus_methods slhci_bus_methods;

int slhci_attach(slhci_softc* sc)
{
    const char* name = device_xname(sc->sc_dev);
    // The revision sits in the upper bits of the register. Both failures return before the timer
    // and the soft interrupt are set up.
    const uint8_t rev = slhci_read(sc, SL11_REV) >> SL11_REV_SHIFT;
    if (rev == 0) {
        aprint_error("%s: SL11H unsupported or bus error!\n", name);
        return -1;
    }
    if (!slhci_supported_rev(rev)) {
        aprint_error("%s: Unknown chip revision!\n", name);
        return -1;
    }
    callout_init(&sc->sc_timer, CALLOUT_MPSAFE);
    callout_setfunc(&sc->sc_timer, slhci_reset_entry, sc);
    sc->sc_cb_softintr = softint_establish(SOFTINT_SERIAL | SOFTINT_MPSAFE, slhci_callback_entry, sc);

    aprint_normal("%s: ScanLogic SL811HS/T USB Host Controller %s\n", name,
                  rev == 1 ? "(rev 1.2)" : "(rev 1.4 or 1.5)");
    aprint_normal("%s: Max Current %u mA (value by code, not by probe)\n", name,
                  unsigned(sc->max_current) * UC_POWER_FACTOR);

    sc->sc_bus.ub_hcpriv = sc;
    sc->sc_bus.ub_revision = USBREV_1_1;
    sc->sc_bus.ub_methods = &slhci_bus_methods;
    // Pipes are created at this size, so the scheduler's own fields lie in the same block as the
    // core's usbd_pipe and slhci_pipe_of can get from one to the other.
    sc->sc_bus.ub_pipesize = sizeof(slhci_pipe);
    sc->sc_bus.ub_usedma = false;
    {
        spin_guard held(sc->sc_intr_lock);
        // Without a power function the port is taken to be powered from the start, and the power
        // requests then change only PORT_POWER. ACTIVE has to be set before the bus attaches,
        // because set_port_feature refuses to power or reset the port without it.
        if (!sc->sc_enable_power)
            sc->flags |= POWER_ON;
        sc->flags |= ACTIVE;
    }
    sc->sc_child = config_found(sc->sc_dev, &sc->sc_bus, usbctlprint, {.iattr = "usbus"});
    return sc->sc_child ? 0 : -1;
}

int slhci_detach(slhci_softc* sc, int flags)
{
    // The bus goes first, while the locks it uses still exist.
    if (sc->sc_child)
        TRY(config_detach(sc->sc_child, flags));
    // A scheduled soft interrupt or a running reset timer still uses the softc, so both flags must
    // be clear before anything is torn down. The guard sits in an inner block so that the spin
    // lock is released before kpause sleeps.
    for (;;) {
        {
            spin_guard held(sc->sc_intr_lock);
            if (!(sc->flags & (CALLBACK_SCHEDULED | PORT_RESETTING)))
                break;
        }
        (void)kpause("slhci_detach", false, SLHCI_DETACH_POLL_SECONDS * hz, nullptr);
    }
    callout_halt(&sc->sc_timer, nullptr);
    callout_destroy(&sc->sc_timer);
    if (sc->sc_cb_softintr)
        softint_disestablish(sc->sc_cb_softintr);
    mutex_destroy(&sc->sc_lock);
    mutex_destroy(&sc->sc_intr_lock);
    return 0;
}

int slhci_activate(device* self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    auto* sc = device_private<slhci_softc>(self);
    slhci_lock_call(sc, [&] { slhci_halt(sc, nullptr, nullptr); });
    return 0;
}

// Handles events until the chip reports none, so that a completion raised during the work is not
// left for another interrupt. Returns 1 if at least one event was found, and 0 otherwise, which
// tells a shared interrupt line that the interrupt came from elsewhere.
int slhci_intr(void* arg)
{
    auto* sc = static_cast<slhci_softc*>(arg);
    spin_guard held(sc->sc_intr_lock);
    int handled = 0;
    // With the chip's interrupts off the event cannot be from here, but the main pass still moves
    // on transfers that are waiting.
    if (!sc->sc_ier) {
        slhci_main(sc);
        return 0;
    }
    while (sc->sc_ier) {
        const int found = slhci_dointr(sc);
        slhci_main(sc);
        if (!found)
            break;
        handled = 1;
    }
    return handled;
}

// Bus methods

static usbd_xfer* slhci_allocx(usbd_bus*, unsigned)
{
    return static_cast<usbd_xfer*>(kmem_zalloc(sizeof(usbd_xfer), KM_SLEEP));
}

static void slhci_freex(usbd_bus*, usbd_xfer* xfer) { kmem_free(xfer, sizeof(usbd_xfer)); }

static void slhci_get_lock(usbd_bus* bus, mutex** lock) { *lock = &slhci_bus2sc(bus)->sc_lock; }

// The core's soft interrupt hook has nothing to do, because completions run from the driver's own
// soft interrupt, slhci_callback_entry.
static void slhci_void(void*) {}

// While the bus is polled, the main pass waits for armed packets and completes transfers directly,
// so repeated calls make progress without interrupts.
static void slhci_poll(usbd_bus* bus)
{
    slhci_softc* sc = slhci_bus2sc(bus);
    spin_guard held(sc->sc_intr_lock);
    slhci_main(sc);
}

// Pipe methods

static usbd_status slhci_transfer(usbd_xfer* xfer)
{
    return xfer->ux_pipe->up_methods->start(xfer->ux_pipe->up_queue_head);
}

// A synchronous transfer without a callback whose caller holds the bus lock is often done before the start
// returns: its packets are short enough to be polled. The caller then completes it here, without a soft
// interrupt, a sleep and a wake-up; one still under way completes from the soft interrupt as usual.
static usbd_status slhci_pipe_transfer(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    slhci_softc* sc = slhci_bus2sc(pipe->up_dev->ud_bus);
    usbd_xfer* head = pipe->up_queue_head;
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    // The caller may complete the transfer only if it holds the bus lock, which
    // usb_transfer_complete needs, and only if this transfer is the one the pipe is about to run.
    const bool caller_completes = head == xfer && (xfer->ux_flags & XFER_SYNCHRONOUS) && !xfer->ux_callback &&
                                  !usb_bus_polling(&sc->sc_bus) && mutex_owned(&sc->sc_lock);
    if (!caller_completes)
        return slhci_start(head);
    {
        spin_guard held(sc->sc_intr_lock);
        // While this is set, slhci_callbacks_due ignores the pipe if it is alone on the callback
        // queue, so no soft interrupt is scheduled for it.
        sc->sc_caller_completes = spipe;
    }
    const usbd_status err = slhci_start(xfer);
    bool done;
    {
        spin_guard held(sc->sc_intr_lock);
        sc->sc_caller_completes = nullptr;
        // Both tests are needed: the soft interrupt may already have taken the transfer off the
        // pipe, and then it must not be completed here too. Removing the pipe from the queue and
        // clearing xfer under the same lock keeps the soft interrupt from taking it afterwards.
        done = spipe->queue == &sc->q_cb && spipe->xfer == xfer;
        if (done) {
            slhci_queue_remove(spipe);
            spipe->xfer = nullptr;
        }
        // Whatever else finished meanwhile goes the usual way.
        slhci_main(sc);
    }
    // Completion comes after the spin lock is released, since the core may start the next
    // transfer, which takes that lock again. The outcome is in ux_status; err is just the
    // USBD_IN_PROGRESS from slhci_start.
    if (done)
        usb_transfer_complete(xfer);
    return err;
}

static void slhci_clear_toggle(usbd_pipe* pipe)
{
    slhci_softc* sc = slhci_bus2sc(pipe->up_dev->ud_bus);
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    spin_guard held(sc->sc_intr_lock);
    // The toggle is kept twice: slhci_start reads it from the pipe, and slhci_open takes it from
    // the endpoint when a pipe is opened again. Clearing one alone would bring the old toggle
    // back.
    spipe->pflags &= ~PF_TOGGLE;
    pipe->up_endpoint->ue_toggle = 0;
    // A transfer started before the clear (a repeating pipe's next one, queued by the completion that
    // reported the stall) was loaded with the old toggle: its first packet is DATA0 as well. One on the bus
    // now meets the halt and starts again from the pipe's toggle.
    const bool data_stage = spipe->ptype == PT_INTR || spipe->ptype == PT_BULK;
    if (spipe->xfer && data_stage && !slhci_on_the_bus(sc, spipe))
        spipe->control &= ~SL11_EPCTRL_DATATOGGLE;
}

static void slhci_done(usbd_xfer*) {}

// Called with the bus lock held, which cv_wait below requires. Either the callback pass already
// has the transfer, or it is taken away from the scheduler here and completed as cancelled.
static void slhci_abort(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    if (!pipe)
        return;
    slhci_softc* sc = slhci_bus2sc(pipe->up_dev->ud_bus);
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    bool handed_over;
    {
        spin_guard held(sc->sc_intr_lock);
        handed_over = sc->sc_cb_xfer == xfer;
        if (!handed_over) {
            // A packet on the bus cannot be called back: the device may still take or send it, and then
            // moves on its data toggle. Let it end, so that the pipe's toggle goes on where the device is.
            while (sc->sc_ier && slhci_on_the_bus(sc, spipe))
                (void)slhci_dointr(sc);
            // The packet just waited for may have finished the transfer and put its pipe on the
            // callback queue. slhci_do_abort takes it off there as well, so the transfer is still
            // completed once.
            slhci_do_abort(sc, spipe, xfer);
        }
        slhci_main(sc);
    }
    if (handed_over) {
        // The callback pass is completing it right now: let it finish rather than complete it twice.
        if (!usb_bus_polling(&sc->sc_bus))
            while (sc->sc_cb_xfer == xfer)
                cv_wait(&sc->sc_cb_cv, &sc->sc_lock);
        return;
    }
    xfer->ux_status = USBD_CANCELLED;
    usb_transfer_complete(xfer);
}

static void slhci_close(usbd_pipe* pipe)
{
    slhci_softc* sc = slhci_bus2sc(pipe->up_dev->ud_bus);
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    slhci_lock_call(sc, [&] {
        if (spipe->ptype == PT_ROOT_CTRL || spipe->ptype == PT_ROOT_INTR)
            return;
        if (pipe->up_interval != 0)
            sc->reserved_bustime -= spipe->alt_bustime[ALT_FULL];
        // slhci_drain and slhci_reset walk this list, so a pipe must leave it before its memory
        // goes away.
        sc->ap_list.remove(spipe);
    });
}

static void slhci_root_close(usbd_pipe*) {}

// The root hub's interrupt transfer does not go on the bus. It is parked in sc_intr_xfer until
// ROOT_INTR is set; if a change is already pending, the main pass has it completed straight away.
static usbd_status slhci_root_start(usbd_xfer* xfer)
{
    slhci_softc* sc = slhci_bus2sc(xfer->ux_pipe->up_dev->ud_bus);
    slhci_lock_call(sc, [&] {
        sc->sc_intr_xfer = xfer;
        xfer->ux_status = USBD_IN_PROGRESS;
    });
    return USBD_IN_PROGRESS;
}

static const usb_pipe_methods slhci_pipe_methods = {
    .init = nullptr,
    .fini = nullptr,
    .transfer = slhci_pipe_transfer,
    .start = slhci_start,
    .abort = slhci_abort,
    .close = slhci_close,
    .cleartoggle = slhci_clear_toggle,
    .done = slhci_done,
};

static const usb_pipe_methods slhci_root_methods = {
    .init = nullptr,
    .fini = nullptr,
    .transfer = slhci_transfer,
    .start = slhci_root_start,
    .abort = slhci_abort,
    .close = slhci_root_close,
    .cleartoggle = slhci_clear_toggle,
    .done = slhci_done,
};

static usbd_status slhci_open(usbd_pipe* pipe)
{
    usbd_device* dev = pipe->up_dev;
    usbd_bus* bus = dev->ud_bus;
    slhci_softc* sc = slhci_bus2sc(bus);
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    const usb_endpoint_descriptor* ed = pipe->up_endpoint->ue_edesc;
    const char* name = device_xname(sc->sc_dev);

    spipe->xfer = nullptr;
    spipe->buffer = nullptr;
    spipe->ap = spipe->to = spipe->xq = {};
    spipe->queue = nullptr;
    spipe->on_timeout_list = false;
    // A pipe opened on an endpoint that was used before goes on with the toggle the device
    // expects, which keep_toggle saved there.
    spipe->pflags = pipe->up_endpoint->ue_toggle ? PF_TOGGLE : 0;
    spipe->frame = spipe->lastframe = 0;

    const uint16_t max_packet = UGETW_SIZE(ed->wMaxPacketSize);
    if (dev->ud_speed == USB_SPEED_LOW) {
        spipe->pflags |= PF_LS;
        if (dev->ud_myhub && dev->ud_myhub != bus->ub_roothub) {
            spipe->pflags |= PF_PREAMBLE;
            if (!slhci_try_lsvh) {
                spin_guard held(sc->sc_intr_lock);
                if (!(sc->flags & LSVH_WARNED)) {
                    printf("%s: Low speed device via hub disabled, see slhci(4)\n", name);
                    sc->flags |= LSVH_WARNED;
                }
                return USBD_INVAL;
            }
        }
        if (max_packet > SL11_LOW_SPEED_MAX_PACKET)
            return USBD_INVAL;
    } else if (max_packet > SL11_MAX_PACKET) {
        return USBD_INVAL;
    }
    // The scheduler splits transfers by the packet size: zero would divide by zero.
    if (max_packet == 0)
        return USBD_INVAL;

    // Root hub pipes are answered by software. They return before the bus time is reserved and
    // before they join ap_list, so draining the bus leaves them usable and the hub driver can
    // still ask about the port.
    if (dev->ud_addr == bus->ub_rhaddr) {
        if (ed->bEndpointAddress == 0) {
            spipe->ptype = PT_ROOT_CTRL;
            pipe->up_interval = 0;
            pipe->up_methods = &roothub_ctrl_methods;
        } else if (ed->bEndpointAddress == SLHCI_ROOT_INTR_ENDPOINT) {
            spipe->ptype = PT_ROOT_INTR;
            pipe->up_interval = 1;
            pipe->up_methods = &slhci_root_methods;
        } else {
            printf("%s: Invalid root endpoint!\n", name);
            return USBD_INVAL;
        }
        return USBD_NORMAL_COMPLETION;
    }

    switch (UE_GET_XFERTYPE(ed->bmAttributes)) {
    case UE_BULK:
        spipe->ptype = PT_BULK;
        pipe->up_interval = 0;
        break;
    case UE_INTERRUPT:
        spipe->ptype = PT_INTR;
        // The interval decides the queue in slhci_enter_xfer: zero goes to q_ready, anything else
        // to the periodic queue. An explicit interval from the caller wins over the descriptor's.
        if (pipe->up_interval == USBD_DEFAULT_INTERVAL)
            pipe->up_interval = ed->bInterval;
        break;
    case UE_ISOCHRONOUS: {
        spin_guard held(sc->sc_intr_lock);
        if (!(sc->flags & ISOC_WARNED)) {
            printf("%s: ISOC transfer not supported (see slhci(4))\n", name);
            sc->flags |= ISOC_WARNED;
        }
        return USBD_INVAL;
    }
    default:
        spipe->ptype = PT_CTRL_SETUP;
        pipe->up_interval = 0;
        break;
    }
    pipe->up_methods = &slhci_pipe_methods;
    spipe->alt_bustime[ALT_FULL] = uint16_t(slhci_bustime(spipe->pflags & PF_LS, max_packet));

    return slhci_lock_call(sc, [&]() -> usbd_status {
        // A pipe refused here has not been added to ap_list or to the reserved time, so there is
        // nothing to undo.
        if (sc->flags & (PORT_DISABLED | NO_DEVICE))
            return USBD_CANCELLED;
        if (pipe->up_interval != 0) {
            // One largest packet is counted for each periodic pipe, whatever its interval. Seven
            // pipes of 64 bytes at full speed, opened from a total of zero, reach 7 * 722 = 5054
            // and give the warning, at most once a minute; the open still succeeds.
            sc->reserved_bustime += spipe->alt_bustime[ALT_FULL];
            static constexpr timeval warn_interval = {SLHCI_RESERVED_WARN_SECONDS, 0};
            if (sc->reserved_bustime > SLHCI_RESERVED_BUSTIME &&
                ratecheck(&sc->sc_reserved_warn_rate, &warn_interval))
                printf("%s: Reserved bus time exceeds %d!\n", name, SLHCI_RESERVED_BUSTIME);
        }
        sc->ap_list.push_back(spipe);
        return USBD_NORMAL_COMPLETION;
    });
}

// The root hub's port

static int port_status(slhci_softc* sc, void* buf)
{
    // Builds the status from the flags. The change bits stay set until the hub driver clears them
    // by clear_port_feature, so reading the status does not lose an event. The caller has checked
    // that the buffer length is that of usb_port_status.
    uint16_t status = 0, change = 0;
    const uint32_t f = sc->flags;
    if (!(f & NO_DEVICE))
        status |= UPS_CURRENT_CONNECT_STATUS;
    if (!(f & PORT_DISABLED))
        status |= UPS_PORT_ENABLED;
    if (f & PORT_RESETTING)
        status |= UPS_RESET;
    if (f & PORT_POWER)
        status |= UPS_PORT_POWER;
    if (f & PORT_LOW_SPEED)
        status |= UPS_LOW_SPEED;
    if (f & CONNECT_CHANGE)
        change |= UPS_C_CONNECT_STATUS;
    if (f & RESET_CHANGE)
        change |= UPS_C_PORT_RESET;
    auto* ps = static_cast<usb_port_status*>(buf);
    ps->wPortStatus = status;
    ps->wPortChange = change;
    return sizeof *ps;
}

static int clear_port_feature(slhci_softc* sc, uint16_t selector)
{
    switch (selector) {
    case UHF_PORT_POWER:
        sc->flags &= ~PORT_POWER;
        // Cutting the power looks like an unplug to the hub driver, so a connect change is raised
        // if a device was there.
        if (!(sc->flags & NO_DEVICE))
            sc->flags |= NO_DEVICE | CONNECT_CHANGE | ROOT_INTR;
        if (sc->sc_enable_power && (sc->flags & POWER_ON)) {
            sc->sc_enable_power(sc, 0);
            sc->flags &= ~POWER_ON;
        }
        // Interrupts go off before the drain, so that the chip raises nothing more for packets
        // whose pipes are being taken away.
        sc->sc_ier = 0;
        slhci_write(sc, SL11_IER, 0);
        slhci_drain(sc);
        return 0;
    case UHF_C_PORT_CONNECTION:
        sc->flags &= ~CONNECT_CHANGE;
        return 0;
    case UHF_C_PORT_RESET:
        sc->flags &= ~RESET_CHANGE;
        return 0;
    case UHF_PORT_ENABLE:
        // Disabling the port is the drain itself, which sets PORT_DISABLED and cancels what was
        // queued.
        slhci_drain(sc);
        return 0;
    case UHF_PORT_SUSPEND:
        return 0;
    default:
        return -1;
    }
}

static int set_port_feature(slhci_softc* sc, uint16_t selector)
{
    switch (selector) {
    case UHF_PORT_RESET:
        // Both flags must be set: a halted controller or an unpowered port cannot be reset. A
        // second request during a reset succeeds without restarting the timer.
        if ((sc->flags & (ACTIVE | PORT_POWER)) != (ACTIVE | PORT_POWER))
            return -1;
        if (sc->flags & PORT_RESETTING)
            return 0;
        sc->sc_ier = 0;
        slhci_write(sc, SL11_IER, 0);
        slhci_drain(sc);
        slhci_write(sc, SL11_CTRL, SL11_CTRL_RESETENGINE);
        // While polling, the timer cannot be counted on, so the wait is done in place and the
        // reset is complete on return. Otherwise PORT_RESETTING stays set until slhci_reset clears
        // it from the timer.
        if (usb_bus_polling(&sc->sc_bus)) {
            delay(SLHCI_RESET_MS * 1000);
            slhci_reset(sc);
        } else {
            sc->flags |= PORT_RESETTING;
            // One tick may pass almost at once, which would cut the reset short, hence the minimum
            // of two. With hz at 100 the 50 ms come to 5 ticks; with hz at 20 they would be 1,
            // raised to 2.
            callout_schedule(&sc->sc_timer, max(SLHCI_RESET_MIN_TICKS, int(mstohz(SLHCI_RESET_MS))));
        }
        return 0;
    case UHF_PORT_SUSPEND:
        printf("%s: port suspend is not supported\n", device_xname(sc->sc_dev));
        return 0;
    case UHF_PORT_POWER: {
        if (!(sc->flags & ACTIVE))
            return -1;
        if (sc->flags & PORT_POWER)
            return 0;
        if (sc->sc_enable_power && !(sc->flags & POWER_ON)) {
            sc->sc_enable_power(sc, 1);
            sc->flags |= POWER_ON;
        }
        sc->flags |= PORT_POWER;
        const uint8_t r = slhci_read(sc, SL11_ISR);
        if (r & SL11_ISR_INSERT)
            slhci_write(sc, SL11_ISR, SL11_ISR_INSERT);
        // If the port is empty, the chip is told to report an insertion. If a device was plugged
        // in before the power came on there is no such event to wait for, so the change is raised
        // by hand and the hub driver goes on to reset the port.
        if (r & SL11_ISR_NODEV) {
            sc->sc_ier = SL11_ISR_INSERT;
            slhci_write(sc, SL11_IER, sc->sc_ier);
            sc->flags |= NO_DEVICE;
        } else {
            sc->flags &= ~NO_DEVICE;
            sc->flags |= CONNECT_CHANGE | ROOT_INTR;
        }
        return 0;
    }
    default:
        return -1;
    }
}

// Answers root hub control requests. The result is the length of the reply in buf, or -1 to refuse
// the request; returning length unchanged passes on what the core had prepared. Port requests go
// through slhci_lock_call, since they change flags and registers shared with the interrupt
// handler.
static int slhci_roothub_ctrl(usbd_bus* bus, const usb_device_request* req, void* buf, int length)
{
    slhci_softc* sc = slhci_bus2sc(bus);
    const uint8_t type = req->bmRequestType;
    const uint16_t value = req->wValue, index = req->wIndex, wlength = req->wLength;
    switch (req->bRequest) {
    case UR_GET_STATUS:
        if (type == UT_READ_CLASS_OTHER && index == ROOT_PORT && wlength == sizeof(usb_port_status))
            return slhci_lock_call(sc, [&] { return port_status(sc, buf); });
        if (type == UT_READ_CLASS_DEVICE && wlength == sizeof(usb_hub_status)) {
            memset(buf, 0, sizeof(usb_hub_status));
            return sizeof(usb_hub_status);
        }
        return -1;
    case UR_CLEAR_FEATURE:
        if (type == UT_WRITE_CLASS_OTHER && index == ROOT_PORT)
            return slhci_lock_call(sc, [&] { return clear_port_feature(sc, value); });
        return length;
    case UR_SET_FEATURE:
        if (type == UT_WRITE_CLASS_OTHER && index == ROOT_PORT)
            return slhci_lock_call(sc, [&] { return set_port_feature(sc, value); });
        return length;
    case UR_GET_DESCRIPTOR:
        if (type == UT_READ_DEVICE) {
            switch (value) {
            case usb_descriptor_value(UDESC_DEVICE, 0):
            case usb_descriptor_value(UDESC_STRING, 1):
                return length;
            case usb_descriptor_value(UDESC_CONFIG, 0):
                // Only a byte that was prepared is replaced: a short request has room for fewer.
                if (length > CONFIG_MAX_POWER_OFFSET)
                    static_cast<uint8_t*>(buf)[CONFIG_MAX_POWER_OFFSET] = sc->max_current;
                return min(length, ROOT_CONFIG_SIZE);
            case usb_descriptor_value(UDESC_STRING, 2):
                return wlength ? usb_makestrdesc(static_cast<usb_string_descriptor*>(buf), wlength,
                                                 ROOT_HUB_PRODUCT)
                               : 0;
            default:
                return -1;
            }
        }
        if (type == UT_READ_CLASS_DEVICE && value == usb_descriptor_value(UDESC_HUB, 0)) {
            if (length > HUB_CONTR_CURRENT_OFFSET)
                static_cast<uint8_t*>(buf)[HUB_CONTR_CURRENT_OFFSET] =
                    uint8_t(USB_MAX_POWER - sc->max_current);
            return min(length, ROOT_HUB_DESC_SIZE);
        }
        return length;
    default:
        return length;
    }
}

constinit const usb_bus_methods slhci_bus_methods = {
    .open = slhci_open,
    .softint = slhci_void,
    .dopoll = slhci_poll,
    .allocx = slhci_allocx,
    .freex = slhci_freex,
    .abortx = nullptr,
    .dying = nullptr,
    .getlock = slhci_get_lock,
    .newdev = nullptr,
    .rhctrl = slhci_roothub_ctrl,
};
