// The SL811HS packet scheduler: breaks transfers into packets, keeps one slot loaded while the other is on
// the bus, fits each packet into what is left of the frame, retries, runs the control stages, and hands
// finished transfers to the core from a soft interrupt.
//
// Everything here runs with the interrupt lock held. A transfer's timeout covers the whole transfer: its
// pipe stays on the timeout list until the transfer finishes.
#include <limits>

#include "dev/usb/sl811hsvar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "lib/string.h"

// The value of pend while no packet is armed. Code that takes copying time off pend tests for it
// first, because a reduced value would no longer mean idle.
static constexpr int INFINITE = std::numeric_limits<int>::max();
// nerrs counts failures in a row and packet_done clears it. Failures 1 to 3 put the packet back
// for the next frame; the fourth ends the transfer.
static constexpr int SLHCI_MAX_RETRIES = 4;
static constexpr int SLHCI_FRAME_MARGIN = 128; // bit times a packet must leave before the next SOF
static constexpr int slhci_wait_time = 190;    // poll rather than wait for an interrupt below this
static constexpr int SLHCI_FRAME_BITS = 12000;
static constexpr int SLHCI_IER_CHECK = 100;
static constexpr uint8_t SETUP_LENGTH = sizeof(usb_device_request);

// Tells whether frame has come by the time now; the frame itself counts as reached. With frame 100
// it is false at 99 and true at 100 and 103. The argument order matters, as the two sorted lists
// below pass them in different ways.
static bool frame_reached(int frame, int now) { return int(now - frame) >= 0; }

// Takes the pipe off whichever queue it is on. A pipe on no queue has a null pointer and is left
// alone, so callers need not check first.
void slhci_queue_remove(slhci_pipe* spipe)
{
    if (spipe->queue) {
        spipe->queue->remove(spipe);
        spipe->queue = nullptr;
    }
}

// A pipe is on one queue at most, because it has a single set of links, so it leaves its old queue
// before it joins the new one.
static void enqueue(slhci_pipe_list& q, slhci_pipe* spipe)
{
    slhci_queue_remove(spipe);
    q.push_back(spipe);
    spipe->queue = &q;
}

// Sorted by the frame from which each may run.
static void enqueue_periodic(slhci_softc* sc, slhci_pipe* spipe)
{
    // Goes in after the last pipe whose frame is not later. Among frames 10, 12, 12 and 15, a new
    // 12 lands after the second 12, so pipes due in the same frame keep their turn.
    // slhci_dotransfer relies on the order and looks only at the head.
    slhci_queue_remove(spipe);
    slhci_pipe* after = nullptr;
    for (slhci_pipe* at : sc->q_periodic) {
        if (!frame_reached(at->frame, spipe->frame))
            break;
        after = at;
    }
    sc->q_periodic.insert_after(after, spipe);
    spipe->queue = &sc->q_periodic;
}

void slhci_timeout_remove(slhci_softc* sc, slhci_pipe* spipe)
{
    if (spipe->on_timeout_list) {
        sc->to_list.remove(spipe);
        spipe->on_timeout_list = false;
    }
}

// Keeps the list sorted by deadline, the earliest first, which lets handle_sof stop at the first
// one not yet reached. A pipe already on the list is moved, not added twice.
static void timeout_insert(slhci_softc* sc, slhci_pipe* spipe)
{
    slhci_timeout_remove(sc, spipe);
    slhci_pipe* before =
        sc->to_list.find([&](slhci_pipe* at) { return frame_reached(spipe->to_frame, at->to_frame); });
    sc->to_list.insert_before(before, spipe);
    spipe->on_timeout_list = true;
}

static bool any_armed(const slhci_softc* sc) { return sc->flags & (SLOT_A_BUSY | SLOT_B_BUSY); }

// True only for a packet that has been armed. One that is loaded but still READY can be taken
// back, while one on the bus has to be left to end.
bool slhci_on_the_bus(const slhci_softc* sc, const slhci_pipe* spipe)
{
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        if (sc->spipe[slot] == spipe && (sc->flags & SLOT_x_BUSY[slot]))
            return true;
    return false;
}

// The flag stays set until slhci_callback_entry has run out of work, so the soft interrupt is not
// scheduled twice and slhci_detach can tell that one is outstanding.
static void schedule_callbacks(slhci_softc* sc)
{
    if (!(sc->flags & CALLBACK_SCHEDULED)) {
        sc->flags |= CALLBACK_SCHEDULED;
        softint_schedule(sc->sc_cb_softintr);
    }
}

// Preparing a transfer

usbd_status slhci_start(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    slhci_pipe* spipe = slhci_pipe_of(pipe);
    slhci_softc* sc = slhci_bus2sc(pipe->up_dev->ud_bus);
    const usb_endpoint_descriptor* ed = pipe->up_endpoint->ue_edesc;
    const uint8_t endpoint = UE_GET_ADDR(ed->bEndpointAddress);
    const uint16_t max_packet = UGETW_SIZE(ed->wMaxPacketSize);
    const bool low_speed = spipe->pflags & PF_LS;

    xfer->ux_actlen = 0;
    xfer->ux_status = USBD_IN_PROGRESS;
    spipe->xfer = xfer;
    spipe->nerrs = 0;
    // Sets up the first packet and what the later ones need, then hands the pipe over. The return
    // value is USBD_IN_PROGRESS in every case; an error found here is put in ux_status, and
    // slhci_enter_xfer sends such a transfer straight to the callback queue.
    spipe->frame = sc->sc_frame;
    spipe->control = SL11_EPCTRL_ARM | SL11_EPCTRL_ENABLE;
    spipe->tregs[DEV] = pipe->up_dev->ud_addr;
    spipe->tregs[PID] =
        uint8_t((UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? SL11_PID_IN : SL11_PID_OUT) | endpoint);
    spipe->newpid = spipe->tregs[PID];

    // The two packet sizes a transfer can need. For 150 bytes and a packet size of 64, the full
    // one is 64 and the short one 150 % 64 = 22, so packet_done sends 64, 64 and 22. slhci_open
    // has refused a packet size of zero.
    spipe->alt_len[ALT_SHORT] = uint16_t(xfer->ux_length % max_packet);
    spipe->alt_len[ALT_FULL] = uint16_t(min<uint32_t>(xfer->ux_length, max_packet));

    // The previous transfer may have left the pipe in its status stage, so each control transfer
    // is set back to setup. The setup packet goes out as DATA0 because the toggle bit is left
    // clear in control.
    if (spipe->ptype == PT_CTRL_SETUP || spipe->ptype == PT_CTRL_DATA || spipe->ptype == PT_CTRL_STATUS) {
        spipe->ptype = PT_CTRL_SETUP;
        spipe->tregs[PID] = uint8_t(SL11_PID_SETUP | endpoint);
        spipe->tregs[LEN] = SETUP_LENGTH;
        spipe->buffer = reinterpret_cast<uint8_t*>(&xfer->ux_request);
        // newpid is the direction of the stage after setup. With no data that stage is the status
        // stage, which is then IN.
        const bool reads = xfer->ux_length == 0 || usb_request_reads(xfer->ux_request);
        spipe->newpid = uint8_t((reads ? SL11_PID_IN : SL11_PID_OUT) | endpoint);
    } else {
        if (spipe->pflags & PF_TOGGLE)
            spipe->control |= SL11_EPCTRL_DATATOGGLE;
        spipe->tregs[LEN] = uint8_t(spipe->alt_len[ALT_FULL]);
        spipe->buffer = xfer->ux_length ? static_cast<uint8_t*>(xfer->ux_buf) : nullptr;
        spipe->lastframe = sc->sc_frame;
        if (spipe->ptype == PT_INTR)
            spipe->frame = sc->sc_frame + pipe->up_interval;
    }
    // Asks for a closing zero-length packet when the data ends on a packet boundary. With 128
    // bytes and packets of 64, the short length is 128 % 64 = 0, so packet_done sends 64, 64 and
    // then an empty packet. With 150 bytes the 22-byte packet already ends the transfer and clears
    // the request.
    spipe->wantshort = (xfer->ux_flags & XFER_FORCE_SHORT) && spipe->alt_len[ALT_FULL] == max_packet &&
                       (spipe->newpid & SL11_PID_MASK) == SL11_PID_OUT;

    spipe->bustime = uint16_t(slhci_bustime(low_speed, spipe->tregs[LEN]));
    spipe->alt_bustime[ALT_SHORT] = uint16_t(slhci_bustime(low_speed, spipe->alt_len[ALT_SHORT]));
    spipe->alt_bustime[ALT_FULL] = uint16_t(slhci_bustime(low_speed, spipe->alt_len[ALT_FULL]));
    if (low_speed) {
        if (spipe->pflags & PF_PREAMBLE)
            spipe->control |= SL11_EPCTRL_PREAMBLE;
        if (max_packet > SL11_LOW_SPEED_MAX_PACKET)
            xfer->ux_status = USBD_INVAL;
    } else if (max_packet > SL11_MAX_PACKET) {
        xfer->ux_status = USBD_INVAL;
    }
    if ((spipe->tregs[PID] & SL11_PID_MASK) != SL11_PID_IN)
        spipe->control |= SL11_EPCTRL_DIRECTION;

    slhci_start_entry(sc, spipe);
    return USBD_IN_PROGRESS;
}

// Takes sc_intr_lock itself, so the caller must not hold it. With a packet on the bus the pipe is
// just parked on q_waiting, and the next main or callback pass picks it up.
void slhci_start_entry(slhci_softc* sc, slhci_pipe* spipe)
{
    spin_guard held(sc->sc_intr_lock);
    if (any_armed(sc)) {
        enqueue(sc->q_waiting, spipe);
        return;
    }
    slhci_enter_xfer(sc, spipe);
    slhci_dotransfer(sc);
    slhci_main(sc);
}

void slhci_enter_xfer(slhci_softc* sc, slhci_pipe* spipe)
{
    usbd_xfer* xfer = spipe->xfer;
    // The port may have gone away since the pipe was opened or the transfer parked. The transfer
    // then ends as cancelled through the callback queue, like one that ran.
    if ((sc->flags & (PORT_DISABLED | NO_DEVICE)) || (spipe->pflags & PF_GONE))
        xfer->ux_status = USBD_CANCELLED;
    if (xfer->ux_status != USBD_IN_PROGRESS) {
        enqueue(sc->q_cb, spipe);
        return;
    }
    if (xfer->ux_timeout) {
        spipe->to_frame = sc->sc_frame + int(xfer->ux_timeout); // a frame is a millisecond
        timeout_insert(sc, spipe);
    }
    if (spipe->pipe.up_interval != 0)
        enqueue_periodic(sc, spipe);
    else
        enqueue(sc->q_ready, spipe);
}

// Loading slots

static int loaded_length(const slhci_softc* sc, int slot) { return max(sc->len[slot], 0); }

// Fills free slots from the queues, a periodic pipe whose frame has come before the ready ones.
// Besides the tregs and the data bytes it sets the slot length, which reserves chip memory until
// handle_slot or an abort frees it.
void slhci_dotransfer(slhci_softc* sc)
{
    while (sc->len[SLOT_A] == SLOT_FREE || sc->len[SLOT_B] == SLOT_FREE) {
        slhci_pipe* spipe = nullptr;
        if (slhci_pipe* head = sc->q_periodic.first(); head && frame_reached(head->frame, sc->sc_frame))
            spipe = head;
        else
            spipe = sc->q_ready.first();
        if (!spipe)
            return;
        const int length = spipe->tregs[LEN];
        // Both slots share the chip's packet memory: slot A fills it from the bottom and slot B
        // ends at the top. Limiting the sum of the lengths keeps them apart. A packet that does
        // not fit waits, and no smaller one is taken past it.
        if (loaded_length(sc, SLOT_A) + loaded_length(sc, SLOT_B) + length > SL11_MAX_PACKET)
            return;
        slhci_queue_remove(spipe);
        const int slot = sc->len[SLOT_A] == SLOT_FREE ? SLOT_A : SLOT_B;
        spipe->tregs[ADR] = uint8_t(slot == SLOT_A ? SL11_BUFFER_START : SL11_BUFFER_TOP - length);
        sc->len[slot] = length;

        if (length > 0 && (spipe->tregs[PID] & SL11_PID_MASK) != SL11_PID_IN) {
            for (int i = 0; i < length; ++i)
                slhci_write(sc, uint8_t(spipe->tregs[ADR] + i), spipe->buffer[i]);
            // Copying the bytes takes time in which the armed packet moves on, so its estimated
            // rest is shortened. It may drop to where wait_for_bus prefers polling.
            if (sc->pend != INFINITE)
                sc->pend -= slhci_bustime(false, length);
        }
        for (int r = 0; r < TREG_COUNT; ++r) {
            // An empty packet has no data, so its buffer address does not matter and the write is
            // saved.
            if (r == ADR && length == 0)
                continue;
            if (sc->current_tregs[slot][r] != spipe->tregs[r]) {
                slhci_write(sc, slhci_tregs[slot][r], spipe->tregs[r]);
                sc->current_tregs[slot][r] = spipe->tregs[r];
            }
        }
        sc->spipe[slot] = spipe;
        sc->flags |= SLOT_x_READY[slot];
        if (!any_armed(sc) && !(sc->flags & PORT_DISABLED))
            slhci_tstart(sc);
    }
}

// Arms at most one slot, and only if its packet ends before the next SOF. With 800 bit times left,
// 672 remain after the margin: a 64-byte full-speed packet of 722 has to wait, but an 8-byte one
// of 190 in the other slot can go.
void slhci_tstart(slhci_softc* sc)
{
    if (any_armed(sc) || (sc->flags & PORT_DISABLED))
        return;
    const int remaining = slhci_read(sc, SL811_CSOF) * SL811_CSOF_UNIT - SLHCI_FRAME_MARGIN;
    static constexpr uint8_t host_control[SLOT_COUNT] = {SL11_E0CTRL, SL11_E1CTRL};
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        if (!(sc->flags & SLOT_x_READY[slot]))
            continue;
        slhci_pipe* spipe = sc->spipe[slot];
        if (!spipe) {
            sc->len[slot] = SLOT_FREE;
            sc->flags &= ~SLOT_x_READY[slot];
            continue;
        }
        // The slot keeps its READY flag and its loaded data, and handle_sof tries it again when
        // the new frame begins.
        if (spipe->bustime > remaining)
            continue; // waits for the next frame
        // Clearing the SOF marks starts the count by which handle_sof notices a packet that does
        // not end.
        sc->flags &= ~(SLOT_x_READY[slot] | SOF_ONCE | SOF_TWICE);
        sc->flags |= SLOT_x_BUSY[slot];
        slhci_write(sc, host_control[slot], spipe->control);
        sc->pend = spipe->bustime;
        return;
    }
}

// Results

static void finish(slhci_softc* sc, slhci_pipe* spipe, usbd_status status)
{
    usbd_xfer* xfer = spipe->xfer;
    // A status that was set earlier, such as a cancellation, is kept. The transfer leaves the
    // timeout list here, so it cannot time out while it waits for its callback.
    if (xfer->ux_status == USBD_IN_PROGRESS)
        xfer->ux_status = status;
    slhci_timeout_remove(sc, spipe);
    enqueue(sc->q_cb, spipe);
}

static void to_status_stage(slhci_pipe* spipe, uint8_t pid)
{
    const bool low_speed = spipe->pflags & PF_LS;
    spipe->ptype = PT_CTRL_STATUS;
    spipe->tregs[PID] = pid;
    spipe->tregs[LEN] = 0;
    spipe->bustime = uint16_t(slhci_bustime(low_speed, 0));
    spipe->buffer = nullptr;
    // The status stage is sent as DATA1 whatever the toggle was after the data stage.
    spipe->control = uint8_t((spipe->control & ~(SL11_EPCTRL_DIRECTION | SL11_EPCTRL_DATATOGGLE)) |
                             SL11_EPCTRL_DATATOGGLE);
    if ((pid & SL11_PID_MASK) != SL11_PID_IN)
        spipe->control |= SL11_EPCTRL_DIRECTION;
}

static uint8_t opposite_pid(uint8_t pid)
{
    const uint8_t endpoint = pid & ~SL11_PID_MASK;
    return uint8_t(((pid & SL11_PID_MASK) == SL11_PID_IN ? SL11_PID_OUT : SL11_PID_IN) | endpoint);
}

// The pipe follows the device's toggle packet by packet, not only at the end of a transfer: a transfer that
// times out or is aborted after some of its packets leaves the next one where the device is. The endpoint
// keeps it too, so that a pipe opened on it later goes on from there.
static void keep_toggle(slhci_pipe* spipe)
{
    // Called after the toggle bit in control was flipped, so what is saved is the toggle of the
    // next packet.
    const bool data1 = spipe->control & SL11_EPCTRL_DATATOGGLE;
    spipe->pflags = uint8_t(data1 ? spipe->pflags | PF_TOGGLE : spipe->pflags & ~PF_TOGGLE);
    spipe->pipe.up_endpoint->ue_toggle = data1;
}

// A packet that was acknowledged. Returns how many received bytes to copy out.
static int packet_done(slhci_softc* sc, slhci_pipe* spipe, int slot, uint8_t status)
{
    usbd_xfer* xfer = spipe->xfer;
    const int loaded = spipe->tregs[LEN];
    // After a transfer the register written as the device address reads back as the count of bytes
    // not transferred. With 64 loaded and 14 left over, 50 arrived, and as that is short of a full
    // packet the transfer ends.
    const int count = slhci_read(sc, slhci_tregs[slot][DEV]);
    int actual;
    if ((status & SL11_EPSTAT_OVERFLOW) || count > loaded) {
        printf("%s: overflow cont %d len %d xfer->ux_length %d xfer->ux_actlen %d\n",
               device_xname(sc->sc_dev), count, loaded, int(xfer->ux_length), int(xfer->ux_actlen));
        // The count cannot be used after an overflow, so the loaded length is taken, which also
        // keeps the copy within the transfer buffer.
        actual = loaded;
    } else {
        actual = loaded - count;
    }
    spipe->nerrs = 0;
    const bool is_in = (spipe->tregs[PID] & SL11_PID_MASK) == SL11_PID_IN;
    if (is_in) {
        // A device that missed our acknowledgement sends the same packet again with the old toggle: that
        // copy is dropped, and the packet asked for again.
        const bool want_data1 = spipe->control & SL11_EPCTRL_DATATOGGLE;
        const bool got_data1 = status & SL11_EPSTAT_SEQUENCE;
        if (want_data1 != got_data1) {
            enqueue(sc->q_ready, spipe);
            return 0;
        }
    }
    const int copy = is_in ? actual : 0;
    const bool low_speed = spipe->pflags & PF_LS;

    switch (spipe->ptype) {
    case PT_CTRL_SETUP:
        spipe->tregs[PID] = spipe->newpid;
        // The data stage starts with DATA1 and a full-size packet; without data the status stage
        // follows at once.
        if (xfer->ux_length > 0) {
            spipe->ptype = PT_CTRL_DATA;
            spipe->tregs[LEN] = uint8_t(spipe->alt_len[ALT_FULL]);
            spipe->bustime = spipe->alt_bustime[ALT_FULL];
            spipe->buffer = static_cast<uint8_t*>(xfer->ux_buf);
            spipe->control = uint8_t((spipe->control & ~SL11_EPCTRL_DIRECTION) | SL11_EPCTRL_DATATOGGLE);
            if ((spipe->newpid & SL11_PID_MASK) != SL11_PID_IN)
                spipe->control |= SL11_EPCTRL_DIRECTION;
        } else {
            to_status_stage(spipe, spipe->newpid);
        }
        enqueue(sc->q_ready, spipe);
        return 0;
    case PT_CTRL_STATUS:
        finish(sc, spipe, USBD_NORMAL_COMPLETION);
        return copy;
    default:
        break;
    }

    xfer->ux_actlen += actual;
    spipe->control ^= SL11_EPCTRL_DATATOGGLE;
    if (spipe->ptype != PT_CTRL_DATA)
        keep_toggle(spipe);
    const bool full = actual == loaded;
    if (full && (xfer->ux_actlen < xfer->ux_length || spipe->wantshort)) {
        uint8_t* at = spipe->buffer;
        spipe->buffer = at ? at + actual : at;
        const uint32_t left = xfer->ux_length - xfer->ux_actlen;
        // Switches to the short packet once less than a full one is left. After 128 of 150 bytes,
        // 22 remain, which is below 64. After 128 of 128, 0 remain and the empty packet goes out.
        if (left < uint32_t(actual) || actual == 0) {
            spipe->tregs[LEN] = uint8_t(spipe->alt_len[ALT_SHORT]);
            spipe->bustime = spipe->alt_bustime[ALT_SHORT];
            spipe->wantshort = false;
        }
        enqueue(sc->q_ready, spipe);
        return copy;
    }
    if (spipe->ptype == PT_CTRL_DATA) {
        // The status stage runs against the data: IN data is confirmed by an OUT packet, and the
        // other way round.
        to_status_stage(spipe, opposite_pid(spipe->tregs[PID]));
        enqueue(sc->q_ready, spipe);
        return copy;
    }
    if (spipe->ptype == PT_INTR)
        spipe->lastframe += spipe->pipe.up_interval;
    (void)low_speed;
    finish(sc, spipe, USBD_NORMAL_COMPLETION);
    return copy;
}

static void packet_failed(slhci_softc* sc, slhci_pipe* spipe, uint8_t status)
{
    const bool polling = usb_bus_polling(&sc->sc_bus);
    // A NAK means that the device has nothing to say yet, so it does not count as an error. The
    // pipe comes back after its interval, at frame 108 for an interval of 8 at frame 100; bulk and
    // control pipes, whose interval is 0, come back in the next frame.
    if (status & SL11_EPSTAT_NAK) {
        if (polling) {
            enqueue(sc->q_next, spipe);
        } else {
            spipe->frame = sc->sc_frame + max(spipe->pipe.up_interval, 1);
            enqueue_periodic(sc, spipe);
        }
        return;
    }
    if (polling) {
        finish(sc, spipe,
               status & SL11_EPSTAT_STALL     ? USBD_STALLED
               : status & SL11_EPSTAT_TIMEOUT ? USBD_TIMEOUT
                                              : USBD_IOERROR);
        return;
    }
    // The retry repeats the same packet, as buffer, length and toggle are untouched. A stall is
    // the device's answer and not a bad packet, so it ends the transfer at once.
    if (++spipe->nerrs < SLHCI_MAX_RETRIES) {
        if (status & SL11_EPSTAT_STALL)
            finish(sc, spipe, USBD_STALLED);
        else
            enqueue(sc->q_next, spipe);
        return;
    }
    finish(sc, spipe,
           status & SL11_EPSTAT_STALL     ? USBD_STALLED
           : status & SL11_EPSTAT_TIMEOUT ? USBD_TIMEOUT
                                          : USBD_IOERROR);
}

// Ends the packet in a slot. The other slot, if loaded, is armed before the result is looked at,
// so that the bus works on while the processor deals with this one.
static void handle_slot(slhci_softc* sc, int slot)
{
    sc->pend = INFINITE;
    sc->flags &= ~SLOT_x_BUSY[slot];
    if (sc->flags & SLOT_x_READY[1 - slot])
        slhci_tstart(sc);
    slhci_pipe* spipe = sc->spipe[slot];
    // No pipe means the dummy SOF packet from slhci_reset or a transfer aborted while its packet
    // was out. The slot is simply free again.
    if (!spipe) {
        sc->len[slot] = SLOT_FREE;
        slhci_dotransfer(sc);
        return;
    }
    sc->spipe[slot] = nullptr;
    // The register written as PID and endpoint reads back as the status of the finished packet.
    const uint8_t status = slhci_read(sc, slhci_tregs[slot][PID]);
    if (status == 0) {
        printf("%s: no status! halted\n", device_xname(sc->sc_dev));
        sc->len[slot] = SLOT_FREE;
        slhci_halt(sc, spipe, spipe->xfer);
        slhci_dotransfer(sc);
        return;
    }
    // packet_done moves spipe->buffer on or clears it, so the place for the received bytes is
    // noted first.
    uint8_t* copy_to = spipe->buffer;
    int copy = 0;
    if (!spipe->xfer) {
        // Aborted while its packet was on the bus.
    } else if (!(status & SL11_EPSTAT_ERRBITS)) {
        copy = packet_done(sc, spipe, slot, status);
    } else {
        packet_failed(sc, spipe, status);
    }
    if (copy > 0 && copy_to) {
        // The other slot may be refilled before the slow copy. This slot's length is still set, so
        // its part of the chip memory and its recorded base address stay as they were until the
        // bytes are out.
        slhci_dotransfer(sc);
        const uint8_t base = sc->current_tregs[slot][ADR];
        for (int i = 0; i < copy; ++i)
            copy_to[i] = slhci_read(sc, uint8_t(base + i));
        if (sc->pend != INFINITE)
            sc->pend -= slhci_bustime(false, copy);
    }
    sc->len[slot] = SLOT_FREE;
    slhci_dotransfer(sc);
}

static void handle_sof(slhci_softc* sc)
{
    ++sc->sc_frame;
    // These pipes were put off to the next frame, which has now begun. Their queue pointers change
    // along with the list, as slhci_queue_remove depends on them.
    for (slhci_pipe* spipe : sc->q_next)
        spipe->queue = &sc->q_ready;
    sc->q_ready.append(sc->q_next);
    // slhci_tstart clears both marks when it arms a packet. The first SOF after that sets
    // SOF_ONCE, the second SOF_TWICE, and if the packet is still armed at the third, its
    // completion is taken as lost and the controller halts.
    if ((sc->flags & SOF_TWICE) && any_armed(sc)) {
        printf("%s: Missed transfer completion. halted\n", device_xname(sc->sc_dev));
        slhci_halt(sc, nullptr, nullptr);
        return;
    }
    sc->flags |= (sc->flags & SOF_ONCE) ? SOF_TWICE : SOF_ONCE;
    if (sc->flags & (RESET_CHANGE | CONNECT_CHANGE))
        sc->flags |= ROOT_INTR;
    slhci_pipe* next = nullptr;
    for (slhci_pipe* spipe = sc->to_list.first(); spipe && frame_reached(spipe->to_frame, sc->sc_frame);
         spipe = next) {
        // The successor is fetched first, because the pipe is taken off the list inside the loop.
        next = decltype(sc->to_list)::next(spipe);
        // A packet still in its slot when the frame ended has been on the bus: the device may have taken or
        // sent it and moved on its toggle. It is taken first; the timeout waits for the next frame.
        if (slhci_on_the_bus(sc, spipe))
            continue;
        usbd_xfer* xfer = spipe->xfer;
        slhci_timeout_remove(sc, spipe);
        if (!xfer)
            continue;
        // The status is set before slhci_do_abort, which then leaves the transfer in the pipe. The
        // callback pass needs it there to complete it.
        xfer->ux_status = USBD_TIMEOUT;
        slhci_do_abort(sc, spipe, xfer);
        enqueue(sc->q_cb, spipe);
    }
    if ((sc->flags & (SLOT_A_READY | SLOT_B_READY)) && !any_armed(sc))
        slhci_tstart(sc);
}

int slhci_dointr(slhci_softc* sc)
{
    if (!sc->sc_ier)
        return 0;
    const uint8_t r = slhci_read(sc, SL11_ISR);
    // Every 101st call reads the enable register back. A value other than the one written means
    // the chip has lost its state, so the controller is halted.
    if (++sc->sc_ier_check > SLHCI_IER_CHECK) {
        sc->sc_ier_check = 0;
        if (slhci_read(sc, SL11_IER) != sc->sc_ier) {
            printf("%s: IER value corrupted! halted\n", device_xname(sc->sc_dev));
            slhci_halt(sc, nullptr, nullptr);
            return 1;
        }
    }
    // Events that are not enabled are ignored. The others are acknowledged before they are
    // handled, so that one raised during the handling stays pending.
    const uint8_t bits = r & sc->sc_ier;
    if (!bits)
        return 0;
    slhci_write(sc, SL11_ISR, bits);

    if (bits & SL11_ISR_INSERT) {
        // If a device was known, this is taken as its removal: the work is cancelled and the next
        // insert event awaited. If none was, a new device has come, and interrupts stay off until
        // slhci_reset sets them up.
        if (!(sc->flags & NO_DEVICE)) {
            slhci_drain(sc);
            sc->sc_ier = SL11_ISR_INSERT;
        } else {
            sc->sc_ier = 0; // the hub driver resets the port
        }
        slhci_write(sc, SL11_IER, sc->sc_ier);
        // The level, not a toggle: an unplug and a plug may arrive as one event.
        if (r & SL11_ISR_NODEV)
            sc->flags |= NO_DEVICE;
        else
            sc->flags &= ~NO_DEVICE;
        sc->flags |= CONNECT_CHANGE | ROOT_INTR;
        return 1;
    }
    if (bits & SL11_ISR_SOF) {
        handle_sof(sc);
        // handle_sof may have halted the controller, and then the completion bits read before no
        // longer belong to anything.
        if (!(sc->flags & ACTIVE))
            return 1;
    }
    const uint8_t done = bits & (SL11_ISR_USBA | SL11_ISR_USBB);
    if (!done) {
        // A new frame can make a periodic pipe due or move put-off pipes to q_ready, so the slots
        // are filled again.
        slhci_dotransfer(sc);
        return 1;
    }
    int slot;
    // slhci_tstart arms one slot at a time, so two completions at once cannot both be expected.
    // The armed slot is the one handled.
    if (done == (SL11_ISR_USBA | SL11_ISR_USBB)) {
        if (!any_armed(sc))
            return 1;
        printf("%s: Transfer reported done but not started! Verify data integrity if not detaching.  flags "
               "%#x r "
               "%x\n",
               device_xname(sc->sc_dev), unsigned(sc->flags), unsigned(bits));
        slot = (sc->flags & SLOT_A_BUSY) ? SLOT_A : SLOT_B;
    } else {
        slot = (done & SL11_ISR_USBA) ? SLOT_A : SLOT_B;
        if (!(sc->flags & SLOT_x_BUSY[slot])) {
            printf("%s: %s done but not in progress! halted\n", device_xname(sc->sc_dev),
                   slot == SLOT_A ? "A" : "B");
            slhci_halt(sc, nullptr, nullptr);
            return 1;
        }
    }
    handle_slot(sc, slot);
    return 1;
}

// Waits on the armed packet by polling the chip while it will end soon.
static void wait_for_bus(slhci_softc* sc, int threshold)
{
    if (usb_bus_polling(&sc->sc_bus))
        threshold = SLHCI_FRAME_BITS;
    // With nothing armed pend is INFINITE and the loop is not entered. At the usual threshold of
    // 190 an 8-byte full-speed packet is polled and a 9-byte one, at 199, is left to the
    // interrupt. Code that clears sc_ier while a packet is armed must reset pend too, as
    // slhci_drain does, or slhci_dointr would return at once and this would not end.
    while (sc->pend <= threshold)
        (void)slhci_dointr(sc);
}

static void enter_waiting(slhci_softc* sc)
{
    while (slhci_pipe* spipe = sc->q_waiting.pop_front()) {
        spipe->queue = nullptr;
        slhci_enter_xfer(sc, spipe);
    }
}

bool slhci_callbacks_due(const slhci_softc* sc)
{
    const slhci_pipe* first = sc->q_cb.first();
    // A pipe whose starter will complete it does not count while it is alone on the queue. If
    // another pipe is first or follows it, the soft interrupt is needed anyway.
    return first && (first != sc->sc_caller_completes || slhci_pipe_list::next(first));
}

// The pass that follows each change of state: polls a nearly finished packet, passes on
// completions and starts parked transfers. It repeats after starting some, as their first packets
// may be short enough to poll too. The caller holds sc_intr_lock.
void slhci_main(slhci_softc* sc)
{
    for (;;) {
        wait_for_bus(sc, slhci_wait_time);
        if (((sc->flags & ROOT_INTR) && sc->sc_intr_xfer) || slhci_callbacks_due(sc)) {
            // Completions need the bus lock, which may be held by whoever called here, and which an
            // interrupt handler cannot take: they run from the soft interrupt, except while polling.
            if (usb_bus_polling(&sc->sc_bus))
                slhci_callback(sc);
            else
                schedule_callbacks(sc);
        }
        if (sc->q_waiting.empty())
            return;
        enter_waiting(sc);
        slhci_dotransfer(sc);
    }
}

static void slhci_do_callback(slhci_softc* sc, usbd_xfer* xfer)
{
    const bool polling = usb_bus_polling(&sc->sc_bus);
    // The transfer is announced before the lock is dropped, so that slhci_abort sees it is being
    // completed and waits on sc_cb_cv instead of completing it again.
    sc->sc_cb_xfer = xfer;
    // The spin lock has to be released: sc_lock may sleep, and the completion may start a new
    // transfer, which takes sc_intr_lock. The queues can change meanwhile, so callers must look at
    // them afresh afterwards.
    mutex_spin_exit(&sc->sc_intr_lock);
    if (!polling)
        mutex_enter(&sc->sc_lock);
    usb_transfer_complete(xfer);
    sc->sc_cb_xfer = nullptr;
    if (!polling) {
        cv_broadcast(&sc->sc_cb_cv);
        mutex_exit(&sc->sc_lock);
    }
    mutex_spin_enter(&sc->sc_intr_lock);
}

void slhci_callback(slhci_softc* sc)
{
    static constexpr uint8_t ROOT_PORT_CHANGED = 0x02; // bit 1: port 1
    for (;;) {
        if ((sc->flags & ROOT_INTR) && sc->sc_intr_xfer) {
            // The flag is cleared before the callback, so that a port change that comes during it
            // sets the flag again and is reported with the next transfer.
            sc->flags &= ~ROOT_INTR;
            usbd_xfer* xfer = std::exchange(sc->sc_intr_xfer, nullptr);
            if (xfer->ux_length > 0)
                static_cast<uint8_t*>(xfer->ux_buf)[0] = ROOT_PORT_CHANGED;
            xfer->ux_actlen = min<uint32_t>(1, xfer->ux_length);
            xfer->ux_status = USBD_NORMAL_COMPLETION;
            slhci_do_callback(sc, xfer);
            continue;
        }
        // Pipes are taken one by one from the front, since the lock is dropped during each
        // callback. The transfer is detached from the pipe first, leaving the pipe free for the
        // next one that the completion may start.
        slhci_pipe* spipe = sc->q_cb.pop_front();
        if (!spipe)
            return;
        spipe->queue = nullptr;
        if (usbd_xfer* xfer = std::exchange(spipe->xfer, nullptr))
            slhci_do_callback(sc, xfer);
    }
}

void slhci_callback_entry(void* arg)
{
    auto* sc = static_cast<slhci_softc*>(arg);
    spin_guard held(sc->sc_intr_lock);
    for (;;) {
        slhci_callback(sc);
        // The lock has been held since the callback queue was found empty, so work queued later
        // finds the flag clear and schedules a new soft interrupt.
        if (sc->q_waiting.empty()) {
            sc->flags &= ~CALLBACK_SCHEDULED;
            return;
        }
        enter_waiting(sc);
        slhci_dotransfer(sc);
        wait_for_bus(sc, 0);
    }
}

// Takes a transfer away from the scheduler without completing it; that is left to the caller. If
// the pipe no longer holds this transfer, nothing is changed.
void slhci_do_abort(slhci_softc* sc, slhci_pipe* spipe, usbd_xfer* xfer)
{
    if (spipe->xfer != xfer && !(spipe->ptype == PT_ROOT_INTR && sc->sc_intr_xfer == xfer))
        return;
    if (spipe->ptype == PT_ROOT_INTR) {
        if (sc->sc_intr_xfer == xfer)
            sc->sc_intr_xfer = nullptr;
        return;
    }
    slhci_timeout_remove(sc, spipe);
    slhci_queue_remove(spipe);
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        if (sc->spipe[slot] == spipe) {
            sc->spipe[slot] = nullptr;
            // A packet that is loaded but not armed frees its slot here. One on the bus still uses
            // its chip memory, so the slot stays occupied, and handle_slot frees it when the
            // packet ends and no pipe is found.
            if (!(sc->flags & SLOT_x_BUSY[slot])) {
                sc->len[slot] = SLOT_FREE;
                sc->flags &= ~SLOT_x_READY[slot];
            }
        }
    }
    // After a timeout handle_sof queues the pipe for its callback, which needs the transfer still
    // in place. Otherwise the caller completes it, so the pipe lets go of it and stops repeating.
    if (xfer->ux_status != USBD_TIMEOUT) {
        spipe->xfer = nullptr;
        spipe->pipe.up_repeat = 0;
    }
}
