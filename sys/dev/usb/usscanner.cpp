// Scanners that carry SCSI commands in their own USB framing: the command block on bulk-out, the data on
// bulk-in or bulk-out, and one status byte on the interrupt pipe. A one-target SCSI bus goes on top, for ss.
//
// One command is in flight (one opening). The request runs in the SCSI layer's thread, the phases in the USB
// completion context; every path ends with the status-byte read before the transfer is handed back.
#include "dev/scsipi/scsipi.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/physio.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

// Runs each SCSI command as a chain of USB transfers in which the completion callback of one phase
// starts the next. The request function sends the command block, usscanner_cmd_cb starts the data
// phase or skips it, and usscanner_done reads the status byte; a REQUEST SENSE built here can come
// between data and status. usscanner_finish then returns the command to the SCSI layer, through a
// task if an endpoint has stalled. The callbacks share sc_xs, the transfer buffers and sc_halted
// without a lock and rely on the single opening for it.
static constexpr uint16_t USB_VENDOR_HP = 0x03f0, USB_PRODUCT_HP_5300C = 0x0701;
static constexpr int USSCANNER_CONFIG_NO = 1;
static constexpr int USSCANNER_IFACE_IDX = 0;
// Both the limit on one command's data and the size of the data buffers, so the copies of the data
// phase fit. The minphys hook cuts requests down to it and the request function refuses what is
// still larger.
static constexpr uint32_t USSCANNER_MAX_TRANSFER_SIZE = 65536;
static constexpr uint32_t USSCANNER_TIMEOUT = 2000; // ms, for all but the data phase
// Target 0 is the adapter's own id, so a count of 2 leaves target 1 for the scanner.
static constexpr int USSCANNER_TARGETS = 2, USSCANNER_LUNS = 1;
// Used twice, in the sense command and as the length of the read that follows; the two have to
// agree.
static constexpr uint8_t SENSE_LENGTH = 32;
// Puts the LUN into the top three bits of command byte 1: LUN 1 would give 0x20.
static constexpr int SENSE_LUN_SHIFT = 5;
static constexpr int NO_ENDPOINT = -1;

enum usscanner_phase : uint8_t { UAS_IDLE, UAS_CMD, UAS_DATA, UAS_SENSECMD, UAS_SENSEDATA, UAS_STATUS };

// The pipes whose endpoints a stall has left halted.
enum : uint8_t { HALTED_IN = 0x1, HALTED_OUT = 0x2, HALTED_STATUS = 0x4 };

struct usscanner_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;

    int sc_in_addr;
    usbd_pipe* sc_in_pipe;
    int sc_intr_addr;
    usbd_pipe* sc_intr_pipe;
    usbd_xfer* sc_intr_xfer;
    // Lives here and not on a stack because the transfer fills it after usscanner_done has
    // returned.
    uint8_t sc_status;
    int sc_out_addr;
    usbd_pipe* sc_out_pipe;

    usbd_xfer* sc_cmd_xfer;
    // The three buffers belong to their transfers and go with them in usscanner_cleanup; they are
    // not freed on their own.
    void* sc_cmd_buffer;
    usbd_xfer* sc_datain_xfer;
    void* sc_datain_buffer;
    usbd_xfer* sc_dataout_xfer;
    void* sc_dataout_buffer;

    usscanner_phase sc_state;
    // The command in flight, borrowed from the SCSI layer: it must not be touched after
    // scsipi_done.
    scsipi_xfer* sc_xs;
    uint8_t sc_halted; // HALTED_*, cleared by sc_halt_task before the transfer is handed back
    // Clearing a halt waits for a control request to finish, which a completion callback cannot
    // do, so it is left to a task thread.
    usb_task sc_halt_task;

    device* sc_child;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;

    int sc_refcnt;
    // Never cleared once set. New requests are then refused, and stalled endpoints are no longer
    // cleared.
    volatile bool sc_dying;
};

// Both the completion callbacks and the halt task end here, so the interrupt level scsipi_done
// runs at is raised here and not left to the caller. The state is reset first, because the next
// command may start once this one is handed back.
static void usscanner_hand_back(usscanner_softc* sc)
{
    sc->sc_state = UAS_IDLE;
    spl_guard held(IPL_VM);
    scsipi_done(sc->sc_xs);
}

// A halted endpoint refuses every packet until the host clears its halt: without that, no later command
// would get through. Nothing is on the pipes meanwhile, and the next command waits for the hand-back.
static void usscanner_clear_halts(void* arg)
{
    auto* sc = static_cast<usscanner_softc*>(arg);
    // Emptied before the hand-back, so that the next command starts with no stalls noted.
    const uint8_t halted = std::exchange(sc->sc_halted, 0);
    const struct {
        uint8_t bit;
        usbd_pipe* pipe;
    } pipes[] = {
        {HALTED_IN, sc->sc_in_pipe}, {HALTED_OUT, sc->sc_out_pipe}, {HALTED_STATUS, sc->sc_intr_pipe}};
    // The dying flag is tested for each pipe, as detach may begin between two of them. The
    // hand-back follows in any case, or the command would never end.
    for (const auto& [bit, pipe] : pipes)
        if ((halted & bit) && !sc->sc_dying)
            (void)usbd_clear_endpoint_stall(pipe);
    usscanner_hand_back(sc);
}

// Bits add up over the phases of a command: a stalled data-in followed by a stalled status read
// gives 0x1 | 0x4 = 0x5, and the task then clears both pipes.
static void note_stall(usscanner_softc* sc, usbd_status err, uint8_t pipe)
{
    if (err == USBD_STALLED)
        sc->sc_halted |= pipe;
}

// Exactly one of the two ways returns the command: the task when there is a halt to clear,
// otherwise the direct call. A dying device takes the direct one, since its halts no longer
// matter.
static void usscanner_finish(usscanner_softc* sc)
{
    if (sc->sc_halted && !sc->sc_dying)
        return usb_add_task(sc->sc_udev, &sc->sc_halt_task, USB_TASKQ_DRIVER);
    sc->sc_halted = 0;
    usscanner_hand_back(sc);
}

static void usscanner_intr_cb(usbd_xfer*, void* priv, usbd_status err)
{
    auto* sc = static_cast<usscanner_softc*>(priv);
    // The status byte says nothing the SCSI layer would use.
    note_stall(sc, err, HALTED_STATUS);
    usscanner_finish(sc);
}

// Phases that fail come here as well as those that succeed, with the result already in xs->error.
// The status read changes that result only if it cannot be started.
static void usscanner_done(usscanner_softc* sc)
{
    sc->sc_state = UAS_STATUS;
    usbd_setup_xfer(sc->sc_intr_xfer, sc, &sc->sc_status, sizeof(sc->sc_status), XFER_SHORT_OK,
                    USSCANNER_TIMEOUT, usscanner_intr_cb);
    if (usbd_transfer(sc->sc_intr_xfer) != USBD_IN_PROGRESS) {
        // Nothing would end the command otherwise.
        sc->sc_xs->error = XE_ADAPTER_FAILURE;
        usscanner_finish(sc);
    }
}

static xfer_error error_of(usbd_status err) { return err == USBD_TIMEOUT ? XE_TIMEOUT : XE_ADAPTER_FAILURE; }

// A step cancelled because the bridge is going did not do its part: the command must not end as a success.
// An error it already has stays.
static void note_cancelled(scsipi_xfer* xs)
{
    if (xs->error == XE_NOERROR)
        xs->error = XE_RESET;
}

// On entry xs->error is still XE_SENSE, and a full reply of 32 bytes leaves it so, which tells the
// SCSI layer that the sense data is valid. Other outcomes replace it.
static void usscanner_sensedata_cb(usbd_xfer* xfer, void* priv, usbd_status err)
{
    auto* sc = static_cast<usscanner_softc*>(priv);
    scsipi_xfer* xs = sc->sc_xs;
    note_stall(sc, err, HALTED_IN);
    if (err == USBD_CANCELLED)
        xs->error = XE_RESET;
    else if (err != USBD_NORMAL_COMPLETION)
        xs->error = error_of(err);
    else {
        uint32_t count = 0;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
        // Bounded by the bytes that arrived as well as by the destination, so a short reply brings
        // no leftovers from an earlier read.
        memcpy(&xs->sense, sc->sc_datain_buffer, min<uint32_t>(count, sizeof(xs->sense)));
        if (count < SENSE_LENGTH)
            xs->error = XE_SHORTSENSE;
    }
    usscanner_done(sc);
}

static void usscanner_sensecmd_cb(usbd_xfer*, void* priv, usbd_status err)
{
    auto* sc = static_cast<usscanner_softc*>(priv);
    note_stall(sc, err, HALTED_OUT);
    if (err != USBD_NORMAL_COMPLETION) {
        sc->sc_xs->error = error_of(err);
        return usscanner_done(sc);
    }
    sc->sc_state = UAS_SENSEDATA;
    // The data phase is over, so its data-in transfer and buffer can serve again for the sense
    // bytes.
    usbd_setup_xfer(sc->sc_datain_xfer, sc, sc->sc_datain_buffer, SENSE_LENGTH, XFER_SHORT_OK,
                    USSCANNER_TIMEOUT, usscanner_sensedata_cb);
    if (usbd_transfer(sc->sc_datain_xfer) != USBD_IN_PROGRESS) {
        sc->sc_xs->error = XE_ADAPTER_FAILURE;
        usscanner_done(sc);
    }
}

static void usscanner_data_cb(usbd_xfer* xfer, void* priv, usbd_status err)
{
    auto* sc = static_cast<usscanner_softc*>(priv);
    scsipi_xfer* xs = sc->sc_xs;
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    note_stall(sc, err, xs->control & XF_DATA_IN ? HALTED_IN : HALTED_OUT);
    // What was not moved: 65536 bytes asked for and 40000 transferred leave 25536. It is set for
    // failed transfers too.
    xs->resid = xs->data_length - int(count);
    // Incoming data reaches the caller's buffer only after a normal completion; outgoing data was
    // copied before the transfer started.
    if ((xs->control & XF_DATA_IN) && err == USBD_NORMAL_COMPLETION)
        memcpy(xs->data, sc->sc_datain_buffer, count);

    if (err == USBD_CANCELLED && xs->error == XE_SENSE) {
        auto* cmd = static_cast<uint8_t*>(sc->sc_cmd_buffer);
        const uint8_t sense[6] = {
            SCSI_REQUEST_SENSE, uint8_t(xs->periph->lun << SENSE_LUN_SHIFT), 0, 0, SENSE_LENGTH, 0};
        // The command block went out before the data phase began, so its buffer and transfer are
        // free for this second command.
        memcpy(cmd, sense, sizeof(sense));
        sc->sc_state = UAS_SENSECMD;
        usbd_setup_xfer(sc->sc_cmd_xfer, sc, cmd, sizeof(sense), 0, USSCANNER_TIMEOUT, usscanner_sensecmd_cb);
        if (usbd_transfer(sc->sc_cmd_xfer) == USBD_IN_PROGRESS)
            return;
        xs->error = XE_ADAPTER_FAILURE;
    } else if (err == USBD_CANCELLED) {
        note_cancelled(xs);
    } else if (err != USBD_NORMAL_COMPLETION) {
        xs->error = error_of(err);
    } else {
        xs->error = XE_NOERROR;
    }
    usscanner_done(sc);
}

// A failed command block skips the data phase and goes straight to the status read. A stall counts
// against the bulk-out pipe, which commands share with outgoing data.
static void usscanner_cmd_cb(usbd_xfer*, void* priv, usbd_status err)
{
    auto* sc = static_cast<usscanner_softc*>(priv);
    scsipi_xfer* xs = sc->sc_xs;
    note_stall(sc, err, HALTED_OUT);
    if (err == USBD_CANCELLED) {
        note_cancelled(xs);
        return usscanner_done(sc);
    }
    if (err != USBD_NORMAL_COMPLETION) {
        xs->error = error_of(err);
        return usscanner_done(sc);
    }
    // Commands without data are complete once the block has been accepted; only the status byte is
    // left.
    if (xs->data_length == 0) {
        xs->error = XE_NOERROR;
        return usscanner_done(sc);
    }
    sc->sc_state = UAS_DATA;
    const bool in = xs->control & XF_DATA_IN;
    usbd_xfer* xfer = in ? sc->sc_datain_xfer : sc->sc_dataout_xfer;
    void* buffer = in ? sc->sc_datain_buffer : sc->sc_dataout_buffer;
    // Fits, because the request function has already refused lengths above the buffer size.
    if (!in)
        memcpy(buffer, xs->data, xs->data_length);
    // A short transfer counts as a normal completion and shows up in xs->resid. The time limit is
    // the one the SCSI layer gave this command, not the driver's fixed 2000 ms.
    usbd_setup_xfer(xfer, sc, buffer, xs->data_length, XFER_SHORT_OK, xs->timeout, usscanner_data_cb);
    if (usbd_transfer(xfer) != USBD_IN_PROGRESS) {
        xs->error = XE_ADAPTER_FAILURE;
        usscanner_done(sc);
    }
}

// Only ADAPTER_RUN_XFER is acted on. A command refused here, or one whose first transfer cannot be
// started, is handed back at once without a status read, as nothing has gone out to the scanner.
static void usscanner_scsipi_request(scsipi_channel* channel, adapter_request request, void* argument)
{
    if (request != ADAPTER_RUN_XFER)
        return;
    auto* xs = static_cast<scsipi_xfer*>(argument);
    auto* sc = device_private<usscanner_softc>(channel->adapter->dev);
    if (sc->sc_dying) {
        xs->error = XE_ADAPTER_FAILURE;
        return scsipi_done(xs);
    }
    // The cast also turns a negative length into a huge one, so it is refused with the rest.
    if (uint32_t(xs->data_length) > USSCANNER_MAX_TRANSFER_SIZE) {
        aprint_normal_dev(sc->sc_dev, "usscanner_scsipi_request: large datalen, %d\n", xs->data_length);
        xs->error = XE_ADAPTER_FAILURE;
        return scsipi_done(xs);
    }
    sc->sc_state = UAS_CMD;
    // Has to be in place before the transfer starts, since the callback finds the command through
    // it.
    sc->sc_xs = xs;
    memcpy(sc->sc_cmd_buffer, xs->command, xs->command_length);
    usbd_setup_xfer(sc->sc_cmd_xfer, sc, sc->sc_cmd_buffer, xs->command_length, 0, USSCANNER_TIMEOUT,
                    usscanner_cmd_cb);
    if (usbd_transfer(sc->sc_cmd_xfer) != USBD_IN_PROGRESS) {
        xs->error = XE_ADAPTER_FAILURE;
        sc->sc_state = UAS_IDLE;
        scsipi_done(xs);
    }
}

// Applies this driver's limit first and the system's own after it: a request of 100000 bytes is
// cut to 65536 here, and minphys may cut it further.
static void usscanner_scsipi_minphys(buf* bp)
{
    if (uint32_t(bp->b_bcount) > USSCANNER_MAX_TRANSFER_SIZE)
        bp->b_bcount = USSCANNER_MAX_TRANSFER_SIZE;
    minphys(bp);
}

// Destroys the transfers and closes the pipes that exist.
static void usscanner_cleanup(usscanner_softc* sc)
{
    // Transfers go before pipes because each was created on one. Null members are skipped and
    // destroyed ones reset to null, so this works after an open that stopped halfway and does no
    // harm when repeated.
    for (usbd_xfer** xfer : {&sc->sc_cmd_xfer, &sc->sc_intr_xfer, &sc->sc_datain_xfer, &sc->sc_dataout_xfer})
        if (*xfer)
            usbd_destroy_xfer(std::exchange(*xfer, nullptr));
    for (usbd_pipe** pipe : {&sc->sc_in_pipe, &sc->sc_intr_pipe, &sc->sc_out_pipe})
        if (*pipe)
            usbd_close_pipe(std::exchange(*pipe, nullptr));
}

static int usscanner_match(device*, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (uaa->uaa_vendor == USB_VENDOR_HP && uaa->uaa_product == USB_PRODUCT_HP_5300C)
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// All three endpoints are required, as each command uses bulk-out and the interrupt pipe, and
// reads or sense data need bulk-in. If one kind appears twice, the later one is used.
static bool usscanner_find_endpoints(usscanner_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_in_addr = sc->sc_intr_addr = sc->sc_out_addr = NO_ENDPOINT;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "couldn't get ep %d\n", i);
            return false;
        }
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        if (in && type == UE_BULK)
            sc->sc_in_addr = ed->bEndpointAddress;
        else if (in && type == UE_INTERRUPT)
            sc->sc_intr_addr = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->sc_out_addr = ed->bEndpointAddress;
    }
    if (sc->sc_in_addr == NO_ENDPOINT || sc->sc_intr_addr == NO_ENDPOINT || sc->sc_out_addr == NO_ENDPOINT) {
        aprint_error_dev(sc->sc_dev, "missing endpoint\n");
        return false;
    }
    return true;
}

// Leaves whatever it managed to open in the softc when it fails; the caller must then run
// usscanner_cleanup. The pipes come first because the transfers are created on them.
static bool usscanner_open(usscanner_softc* sc)
{
    if (usbd_status err = usbd_open_pipe(sc->sc_iface, sc->sc_in_addr, PIPE_EXCLUSIVE, &sc->sc_in_pipe)) {
        aprint_error_dev(sc->sc_dev, "open in pipe failed, err=%d\n", err);
        return false;
    }
    if (usbd_status err = usbd_open_pipe(sc->sc_iface, sc->sc_intr_addr, PIPE_EXCLUSIVE, &sc->sc_intr_pipe)) {
        aprint_error_dev(sc->sc_dev, "open intr pipe failed, err=%d\n", err);
        return false;
    }
    if (usbd_status err = usbd_open_pipe(sc->sc_iface, sc->sc_out_addr, PIPE_EXCLUSIVE, &sc->sc_out_pipe)) {
        aprint_error_dev(sc->sc_dev, "open out pipe failed, err=%d\n", err);
        return false;
    }
    // Shares the bulk-out pipe with the data-out transfer; the two are never under way together,
    // since data starts only after the command has completed.
    if (int error = usbd_create_xfer(sc->sc_out_pipe, USSCANNER_MAX_TRANSFER_SIZE, 0, 0, &sc->sc_cmd_xfer)) {
        aprint_error_dev(sc->sc_dev, "alloc cmd xfer failed, error=%d\n", error);
        return false;
    }
    if (int error = usbd_create_xfer(sc->sc_intr_pipe, sizeof(sc->sc_status), 0, 0, &sc->sc_intr_xfer)) {
        aprint_error_dev(sc->sc_dev, "alloc intr xfer failed, error=%d\n", error);
        return false;
    }
    if (int error =
            usbd_create_xfer(sc->sc_in_pipe, USSCANNER_MAX_TRANSFER_SIZE, 0, 0, &sc->sc_datain_xfer)) {
        aprint_error_dev(sc->sc_dev, "alloc data xfer failed, error=%d\n", error);
        return false;
    }
    if (int error =
            usbd_create_xfer(sc->sc_out_pipe, USSCANNER_MAX_TRANSFER_SIZE, 0, 0, &sc->sc_dataout_xfer)) {
        aprint_error_dev(sc->sc_dev, "alloc data xfer failed, err=%d\n", error);
        return false;
    }
    sc->sc_cmd_buffer = usbd_get_buffer(sc->sc_cmd_xfer);
    sc->sc_datain_buffer = usbd_get_buffer(sc->sc_datain_xfer);
    sc->sc_dataout_buffer = usbd_get_buffer(sc->sc_dataout_xfer);
    return true;
}

static void usscanner_attach(device*, device* self, void* aux)
{
    auto* sc = device_private<usscanner_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    // Done before the first early return, because detach passes the task to usb_rem_task_wait even
    // after an attach that failed.
    usb_init_task(&sc->sc_halt_task, usscanner_clear_halts, sc, USB_TASKQ_MPSAFE);

    if (usbd_status err = usbd_set_config_no(sc->sc_udev, USSCANNER_CONFIG_NO, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, USSCANNER_IFACE_IDX, &sc->sc_iface)) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!usscanner_find_endpoints(sc))
        return;
    if (!usscanner_open(sc))
        return usscanner_cleanup(sc);

    // One opening is a requirement here, not a tuning value: there is one sc_xs, one command
    // buffer and one set of transfers.
    sc->sc_adapter = {.dev = self,
                      .channel_count = 1,
                      .openings = 1,
                      .max_periph_openings = 1,
                      .request = usscanner_scsipi_request,
                      .minphys = usscanner_scsipi_minphys};
    sc->sc_channel.bustype = &scsi_bustype;
    sc->sc_channel.adapter = &sc->sc_adapter;
    sc->sc_channel.number = 0;
    sc->sc_channel.target_count = USSCANNER_TARGETS;
    sc->sc_channel.lun_count = USSCANNER_LUNS;
    sc->sc_channel.own_id = 0;

    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // Comes last, since probing the bus sends commands and needs the pipes, buffers and channel
    // ready.
    sc->sc_child = config_found(self, &sc->sc_channel, scsiprint, {.iattr = "scsi"});
}

// The order matters: the flag stops new work, aborting the pipes makes pending transfers complete
// as cancelled, and removing the task settles a command that was waiting for it. Only then is the
// child detached, and the pipes go after it.
static int usscanner_detach(device* self, int flags)
{
    auto* sc = device_private<usscanner_softc>(self);
    sc->sc_dying = true;
    for (usbd_pipe* pipe : {sc->sc_in_pipe, sc->sc_intr_pipe, sc->sc_out_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    // A transfer waiting for its halts to be cleared is handed back at once.
    if (usb_rem_task_wait(sc->sc_udev, &sc->sc_halt_task, USB_TASKQ_DRIVER, nullptr))
        usscanner_clear_halts(sc);
    usb_detach_drain(self, &sc->sc_refcnt);
    int error = 0;
    // Null when the attach failed early or the child has already gone. If the child refuses to go,
    // the transfers and pipes are kept.
    if (sc->sc_child)
        error = config_detach(sc->sc_child, flags);
    if (error)
        return error;
    // Nothing runs on the pipes any more.
    usscanner_cleanup(sc);
    if (sc->sc_udev)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

static int usscanner_activate(device* self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // Only marks the device; aborting transfers and freeing resources is left to detach.
    device_private<usscanner_softc>(self)->sc_dying = true;
    return 0;
}

static void usscanner_childdet(device* self, device* child)
{
    auto* sc = device_private<usscanner_softc>(self);
    // Forgetting the child keeps usscanner_detach from detaching it a second time.
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}

cfattach usscanner_ca = {
    .name = "usscanner",
    .private_size = sizeof(usscanner_softc),
    .match = usscanner_match,
    .attach = usscanner_attach,
    .detach = usscanner_detach,
    .activate = usscanner_activate,
    .child_detached = usscanner_childdet,
};
