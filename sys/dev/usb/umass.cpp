// USB mass storage: attach, detach and the two wire protocols.
//
// Each wire protocol is a state machine driven by the completions of transfers made at attach, so the
// command path allocates nothing. A command leaves the idle state in its transfer entry (or in a reset) and
// returns to it exactly once, just before its completion routine is called.
#include "dev/scsipi/scsipi.h"
#include "dev/usb/umassvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/string.h"

// Class requests.
static constexpr uint8_t UR_BBB_RESET = 0xff;
static constexpr uint8_t UR_BBB_GET_MAX_LUN = 0xfe;
static constexpr uint8_t UR_CBI_ADSC = 0x00;

// Interface subclasses and protocols of the mass-storage class.
static constexpr uint8_t UISUBCLASS_RBC = 1, UISUBCLASS_SFF8020I = 2, UISUBCLASS_QIC157 = 3,
                         UISUBCLASS_UFI = 4, UISUBCLASS_SFF8070I = 5, UISUBCLASS_SCSI = 6;
static constexpr uint8_t UIPROTO_MASS_CBI_I = 0, UIPROTO_MASS_CBI = 1, UIPROTO_MASS_BBB_OLD = 2,
                         UIPROTO_MASS_BBB = 0x50;

// Also the ceiling for a device's answer to Get Max Lun, so a reply of 20 is cut to 15.
static constexpr uint8_t UMASS_MAX_LUN = 15;      // a LUN is 4 bits wide in the command wrapper
// Added to each command's own timeout as well, in umass_record: a command given 10000 ms has its
// transfers set up with 15000 ms.
static constexpr unsigned UMASS_TIMEOUT = 5000;   // ms, for control requests
static constexpr int UMASS_CBI_RESET_LENGTH = 12; // of the command-block reset
static constexpr uint8_t CBI_RESET_OPCODE = 0x1d, CBI_RESET_SUBCODE = 0x04;
static constexpr int RBC_PADDED_LENGTH = 12;

// The state names the transfer now in flight, and the wire's state routine uses it to decide what
// a completion means. It therefore has to be set before the transfer is started. The three reset
// states of each wire must stay consecutive, because umass_reset_moved does arithmetic on them.
enum transfer_state : int {
    TSTATE_IDLE,
    // Bulk-Only
    TSTATE_BBB_COMMAND,
    TSTATE_BBB_DATA,
    TSTATE_BBB_DCLEAR,
    TSTATE_BBB_STATUS1,
    TSTATE_BBB_SCLEAR,
    TSTATE_BBB_STATUS2,
    TSTATE_BBB_RESET1,
    TSTATE_BBB_RESET2,
    TSTATE_BBB_RESET3,
    // CBI
    TSTATE_CBI_COMMAND,
    TSTATE_CBI_DATA,
    TSTATE_CBI_STATUS,
    TSTATE_CBI_DCLEAR,
    TSTATE_CBI_SCLEAR,
    TSTATE_CBI_RESET1,
    TSTATE_CBI_RESET2,
    TSTATE_CBI_RESET3,
};
static_assert(TSTATE_BBB_RESET3 == TSTATE_BBB_RESET1 + 2 && TSTATE_CBI_RESET3 == TSTATE_CBI_RESET1 + 2);

// One counter for all devices, so that a capture tells the commands apart.
static constinit uint32_t umass_next_tag = 42;

static void umass_bbb_transfer(umass_softc*, int, void*, int, void*, int, int, unsigned, int, umass_callback,
                               void*);
static void umass_bbb_reset(umass_softc* sc, int status);
static void umass_bbb_state(usbd_xfer* xfer, void* priv, usbd_status err);
static void umass_cbi_transfer(umass_softc*, int, void*, int, void*, int, int, unsigned, int, umass_callback,
                               void*);
static void umass_cbi_reset(umass_softc* sc, int status);
static void umass_cbi_state(usbd_xfer* xfer, void* priv, usbd_status err);

// Each wire supplies its transfer entry, its reset and the completion routine. The setup helpers
// take the completion routine from here, so sc_methods must be set before either helper is used;
// attach does that before it attaches the bus.
static constexpr umass_wire_methods umass_bbb_methods = {umass_bbb_transfer, umass_bbb_reset,
                                                         umass_bbb_state};
static constexpr umass_wire_methods umass_cbi_methods = {umass_cbi_transfer, umass_cbi_reset,
                                                         umass_cbi_state};

const char* umass_wire_name(int wire)
{
    switch (wire) {
    case UMASS_WPROTO_BBB:
        return "Bulk-Only";
    case UMASS_WPROTO_CBI:
        return "CBI";
    case UMASS_WPROTO_CBI_I:
        return "CBI with CCI";
    default:
        return "unknown";
    }
}

// ISD-ATA has a name here although attach goes on to refuse it. The default also covers a value
// that is still unspecified.
const char* umass_cmd_name(int cmd)
{
    switch (cmd) {
    case UMASS_CPROTO_SCSI:
        return "SCSI";
    case UMASS_CPROTO_ATAPI:
        return "ATAPI";
    case UMASS_CPROTO_UFI:
        return "UFI";
    case UMASS_CPROTO_RBC:
        return "RBC";
    case UMASS_CPROTO_ISD_ATA:
        return "ISD-ATA";
    default:
        return "unknown";
    }
}

static const char* direction_name(const umass_softc* sc) { return sc->transfer_dir == DIR_IN ? "in" : "out"; }

// Starting transfers

static usbd_status umass_setup_transfer(umass_softc* sc, void* buffer, int length, int flags, usbd_xfer* xfer)
{
    // Refusing here stops a running state machine from starting its next step once the unit is
    // going away. Callers see an ordinary failure to start and have to end the command themselves.
    if (sc->sc_dying)
        return USBD_IOERROR;
    usbd_setup_xfer(xfer, sc, buffer, length, flags, sc->timeout, sc->sc_methods->state);
    const usbd_status err = usbd_transfer(xfer);
    // USBD_IN_PROGRESS is the usual result of a transfer that has been queued, so it is folded
    // into success. Any other error tells the caller that no completion is to be waited for.
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
        return err;
    return USBD_NORMAL_COMPLETION;
}

static usbd_status umass_setup_ctrl_transfer(umass_softc* sc, const usb_device_request& req, void* buffer,
                                             int length, int flags, usbd_xfer* xfer)
{
    if (sc->sc_dying)
        return USBD_IOERROR;
    // Control steps get the fixed limit rather than sc->timeout, so a long command timeout does
    // not stretch the recovery. The completion goes to the same state routine as that of the bulk
    // transfers.
    usbd_setup_default_xfer(xfer, sc->sc_udev, sc, UMASS_TIMEOUT, &req, buffer, length, flags,
                            sc->sc_methods->state);
    const usbd_status err = usbd_transfer(xfer);
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
        return err;
    return USBD_NORMAL_COMPLETION;
}

static void umass_finish(umass_softc* sc, int residue, int status)
{
    // The state goes idle before the callback runs and nothing touches the softc afterwards, so
    // the callback may itself start the next command. Callers must return straight after this
    // call, since the transfer fields may by then belong to another command.
    sc->transfer_state = TSTATE_IDLE;
    if (sc->transfer_cb)
        sc->transfer_cb(sc, sc->transfer_priv, residue, status);
}

// Starts the clearing of one endpoint's halt. The caller has already set the state that the
// completion is to be handled in, and chooses the transfer, which must be one made on the default
// pipe. `endpoint` is an index into sc_pipe and sc_epaddr, not a USB address.
static void umass_clear_endpoint_stall(umass_softc* sc, int endpoint, usbd_xfer* xfer)
{
    if (!sc->sc_dying) {
        // The device's toggle goes back to DATA0 with the halt; ours must follow.
        usbd_clear_endpoint_toggle(sc->sc_pipe[endpoint]);
        sc->sc_req = {.bmRequestType = UT_WRITE_ENDPOINT,
                      .bRequest = UR_CLEAR_FEATURE,
                      .wValue = UF_ENDPOINT_HALT,
                      .wIndex = sc->sc_epaddr[endpoint],
                      .wLength = 0};
        if (umass_setup_ctrl_transfer(sc, sc->sc_req, nullptr, 0, 0, xfer) == USBD_NORMAL_COMPLETION)
            return;
    }
    // The request could not be started, so no completion will carry the command on and it ends
    // here. If this happens during a reset, the status the reset was started for gives way to a
    // wire failure.
    umass_finish(sc, sc->transfer_datalen, STATUS_WIRE_FAILED);
}

// Moves the data phase's bytes; `data_done` runs when there is none.
static bool umass_start_data(umass_softc* sc)
{
    // Data is staged through buffers that belong to the transfers. Incoming bytes stay in
    // datain_buffer until umass_copy_in, while outgoing bytes are copied before the start. A
    // device may send less than was asked for, hence XFER_SHORT_OK on input only.
    if (sc->transfer_dir == DIR_IN)
        return umass_setup_transfer(sc, sc->datain_buffer, sc->transfer_datalen, XFER_SHORT_OK,
                                    sc->transfer_xfer[XFER_DATA_IN]) == USBD_NORMAL_COMPLETION;
    memcpy(sc->dataout_buffer, sc->transfer_data, sc->transfer_datalen);
    return umass_setup_transfer(sc, sc->dataout_buffer, sc->transfer_datalen, 0,
                                sc->transfer_xfer[XFER_DATA_OUT]) == USBD_NORMAL_COMPLETION;
}

static void umass_data_received(umass_softc* sc, usbd_xfer* xfer)
{
    // The count is taken whatever the completion status was, as a data phase that stalls may have
    // moved some bytes first. The residues are worked out from it later.
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    sc->transfer_actlen = int(count);
}

static void umass_copy_in(umass_softc* sc)
{
    // Copies just the bytes that arrived, so the rest of the caller's buffer keeps its contents.
    // umass_data_received must have set transfer_actlen first. With 512 bytes asked for and 100
    // received, 100 are copied.
    if (sc->transfer_dir == DIR_IN)
        memcpy(sc->transfer_data, sc->datain_buffer, sc->transfer_actlen);
}

// Run at the head of both state routines. False means that the command has already been finished
// and the caller must leave the softc alone.
static bool umass_common_checks(umass_softc* sc, usbd_status err)
{
    // Cancellation is tested before sc_dying, so a command aborted by detach, which sets sc_dying
    // first, is reported as timed out and not as a wire failure. No reset is tried for it.
    if (err == USBD_CANCELLED) {
        umass_finish(sc, 0, STATUS_TIMEOUT);
        return false;
    }
    if (sc->sc_dying) {
        umass_finish(sc, sc->transfer_datalen, STATUS_WIRE_FAILED);
        return false;
    }
    return true;
}

// Takes a command for either wire: false, with the caller told, when the unit is going away.
static bool umass_record(umass_softc* sc, int cmdlen, void* data, int datalen, int dir, unsigned timeout,
                         umass_callback cb, void* priv)
{
    // The callback is called directly with the caller's arguments because nothing has been stored
    // yet. The whole length is reported as residue, since no byte has moved.
    if (sc->sc_dying) {
        sc->transfer_state = TSTATE_IDLE;
        cb(sc, priv, datalen, STATUS_WIRE_FAILED);
        return false;
    }
    KASSERT(cmdlen <= UMASS_MAX_CMDLEN);
    sc->timeout = timeout + UMASS_TIMEOUT;
    // A command without data gets DIR_NONE whatever direction the caller passed, and
    // umass_command_sent goes by that to skip the data phase.
    sc->transfer_dir = datalen ? uint8_t(dir) : uint8_t(DIR_NONE);
    sc->transfer_data = data;
    sc->transfer_datalen = datalen;
    // Cleared for each command because a command without data never reaches umass_data_received.
    // Its residue would otherwise be worked out from the previous command's count.
    sc->transfer_actlen = 0;
    sc->transfer_cb = cb;
    sc->transfer_priv = priv;
    sc->transfer_status = STATUS_CMD_OK;
    return true;
}

// The command, data and reset phases, which both wires have: the states they pass through, how the wire
// starts over after a failure, and what follows the data.
struct umass_phases {
    // State for the data transfer, and state for clearing the halt of an endpoint that stalled
    // during it.
    int data, dclear;
    int reset1;                  // the first of the reset's three states, which follow one another
    const char* reset_failed[3]; // what each of them says when its step fails
    // Begins the wire's recovery, or finishes the command at once when recovery cannot be started.
    // Either way the caller has nothing more to do.
    void (*reset)(umass_softc* sc, int status);
    // Takes over once the data is in place, or directly after the command when there is no data.
    // It either starts the status read or finishes the command.
    void (*after_data)(umass_softc* sc);
};

static void umass_command_sent(umass_softc* sc, usbd_status err, const umass_phases& wire)
{
    // Both wires come here when the command transfer completes, but CBI has by then dealt with a
    // stall itself. Any error left means the device may not have taken the command, so the wire is
    // started over.
    if (err != USBD_NORMAL_COMPLETION)
        return wire.reset(sc, STATUS_WIRE_FAILED);
    // Set before the transfer starts, as its completion is dispatched on this state. Without data,
    // after_data moves the state on or finishes the command at once.
    sc->transfer_state = wire.data;
    if (sc->transfer_dir == DIR_NONE)
        return wire.after_data(sc);
    if (!umass_start_data(sc))
        wire.reset(sc, STATUS_WIRE_FAILED);
}

// A stalled data phase has its endpoint's halt cleared first.
static void umass_data_moved(umass_softc* sc, usbd_xfer* xfer, usbd_status err, const umass_phases& wire)
{
    // Done before the error is looked at, so that the bytes moved ahead of a stall are counted
    // too.
    umass_data_received(sc, xfer);
    if (err == USBD_STALLED) {
        sc->transfer_state = wire.dclear;
        return umass_clear_endpoint_stall(sc, sc->transfer_dir == DIR_IN ? UMASS_BULKIN : UMASS_BULKOUT,
                                          sc->transfer_xfer[XFER_DCLEAR]);
    }
    // Errors other than a stall leave the two sides in doubt about where the data ended. Nothing
    // is copied to the caller, and the wire is reset.
    if (err != USBD_NORMAL_COMPLETION)
        return wire.reset(sc, STATUS_WIRE_FAILED);
    umass_copy_in(sc);
    wire.after_data(sc);
}

// After the reset's request the halts of bulk-in and then of bulk-out are cleared, each step taken whatever
// the one before gave; the transfer then ends with the status the reset was started for.
static void umass_reset_moved(umass_softc* sc, usbd_status err, const umass_phases& wire)
{
    // The distance from the first reset state gives the step that has just completed, and also the
    // index of its message. On completion in TSTATE_BBB_RESET2 the step is 1: a failure is logged
    // as the bulk-in clear, the state becomes TSTATE_BBB_RESET3 and the clearing of bulk-out
    // starts.
    const int step = sc->transfer_state - wire.reset1;
    // A failed step is logged and then passed over, because the remaining halts still need
    // clearing.
    if (err != USBD_NORMAL_COMPLETION)
        printf("%s: %s, %s\n", device_xname(sc->sc_dev), wire.reset_failed[step], usbd_errstr(err));
    switch (step) {
    case 0:
        sc->transfer_state = wire.reset1 + 1;
        return umass_clear_endpoint_stall(sc, UMASS_BULKIN, sc->transfer_xfer[XFER_RESET2]);
    case 1:
        sc->transfer_state = wire.reset1 + 2;
        return umass_clear_endpoint_stall(sc, UMASS_BULKOUT, sc->transfer_xfer[XFER_RESET3]);
    default:
        sc->transfer_state = TSTATE_IDLE;
        if (sc->transfer_priv)
            umass_finish(sc, sc->transfer_datalen, sc->transfer_status);
        return;
    }
}

// Bulk-Only

static void umass_bbb_transfer(umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen,
                               int dir, unsigned timeout, int flags, umass_callback cb, void* priv)
{
    if (!umass_record(sc, cmdlen, data, datalen, dir, timeout, cb, priv))
        return;
    // atomic_inc_32_nv returns the incremented value, so one is taken off to get the value before
    // it: the first command is tagged 42 and the next 43. Being atomic, it keeps two devices that
    // send at the same moment from using one tag. The tag stays in sc->cbw for checking the status
    // wrapper.
    sc->cbw = {.dCBWSignature = CBWSIGNATURE,
               .dCBWTag = atomic_inc_32_nv(&umass_next_tag) - 1,
               .dCBWDataTransferLength = uint32_t(datalen),
               .bCBWFlags = sc->transfer_dir == DIR_IN ? CBWFLAGS_IN : uint8_t(0),
               .bCBWLUN = uint8_t(lun),
               .bCDBLength = uint8_t(cmdlen),
               .CBWCDB = {}};
    // The command block was zeroed by the initializer above, so the bytes past cmdlen go out as
    // zeros. The wrapper is sent at its full size whatever the command's length.
    memcpy(sc->cbw.CBWCDB, cmd, cmdlen);
    sc->transfer_state = TSTATE_BBB_COMMAND;
    if (umass_setup_transfer(sc, &sc->cbw, sizeof(sc->cbw), flags, sc->transfer_xfer[XFER_CMD]) !=
        USBD_NORMAL_COMPLETION)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

// Starts the reset recovery of Bulk-Only and returns. The command is finished later, in
// umass_reset_moved, with the status given here. When the unit is dying or the request does not
// start, it is finished right away.
static void umass_bbb_reset(umass_softc* sc, int status)
{
    if (!sc->sc_dying) {
        sc->transfer_state = TSTATE_BBB_RESET1;
        // Kept in the softc because the reset spans three completions, and the last of them has to
        // report this status.
        sc->transfer_status = status;
        // The reset and then the two halts, whatever each step gives.
        sc->sc_req = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                      .bRequest = UR_BBB_RESET,
                      .wValue = 0,
                      .wIndex = sc->sc_ifaceno,
                      .wLength = 0};
        if (umass_setup_ctrl_transfer(sc, sc->sc_req, nullptr, 0, 0, sc->transfer_xfer[XFER_RESET1]) ==
            USBD_NORMAL_COMPLETION)
            return;
    }
    umass_finish(sc, sc->transfer_datalen, status);
}

static void umass_bbb_read_status(umass_softc* sc)
{
    usbd_xfer* xfer;
    // The current state tells which attempt this is. Coming from the clearing of the halt it is
    // the second and last one, and any other state means the first. Since a failure in
    // TSTATE_BBB_STATUS2 leads to a reset and not to another clear, a device that keeps stalling
    // cannot hold the command in a loop.
    if (sc->transfer_state == TSTATE_BBB_SCLEAR) {
        sc->transfer_state = TSTATE_BBB_STATUS2;
        xfer = sc->transfer_xfer[XFER_STATUS2];
    } else {
        sc->transfer_state = TSTATE_BBB_STATUS1;
        xfer = sc->transfer_xfer[XFER_STATUS];
    }
    // Emptied before each read, so that the previous command's wrapper cannot be taken for this
    // one's.
    sc->csw = {};
    if (umass_setup_transfer(sc, &sc->csw, sizeof(sc->csw), 0, xfer) != USBD_NORMAL_COMPLETION)
        umass_bbb_reset(sc, STATUS_WIRE_FAILED);
}

// What came in is counted here. What went out may have been accepted on the wire and still not taken: only
// the device's count of what it did not process tells, and it can only add to ours.
static int umass_bbb_residue(const umass_softc* sc)
{
    const int residue = sc->transfer_datalen - sc->transfer_actlen;
    if (sc->transfer_dir != DIR_OUT)
        return residue;
    // Suppose 4096 bytes were sent in full and the device says it left 512 unprocessed: our count
    // gives 0, the device's 512, and the result is 512. The device's figure is capped at the
    // transfer length first, so an absurd one such as 0xffffffff gives 4096 and not a negative
    // int.
    return max<int>(residue, min<uint32_t>(sc->csw.dCSWDataResidue, sc->transfer_datalen));
}

static void umass_bbb_check_csw(umass_softc* sc)
{
    umass_bbb_csw& csw = sc->csw;
    const char* name = device_xname(sc->sc_dev);
    // The quirks rewrite the received wrapper in place, so that the ordinary checks below serve
    // devices with known deviations as well. The signature is replaced only when it is the one
    // particular wrong value; the tag is replaced whatever it was.
    if ((sc->sc_quirks & UMASS_QUIRK_WRONG_CSWSIG) && csw.dCSWSignature == CSWSIGNATURE_OLYMPUS_C1)
        csw.dCSWSignature = CSWSIGNATURE;
    if (sc->sc_quirks & UMASS_QUIRK_WRONG_CSWTAG)
        csw.dCSWTag = sc->cbw.dCBWTag;

    // Signature, tag and status range are checked before the status is believed. The tag ties the
    // wrapper to the command just sent, so a late answer to an earlier command is rejected. Each
    // failure ends in a reset, as host and device no longer agree on where they are.
    if (csw.dCSWSignature != CSWSIGNATURE) {
        printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", name, uint32_t(csw.dCSWSignature),
               CSWSIGNATURE);
        return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
    }
    if (csw.dCSWTag != sc->cbw.dCBWTag) {
        printf("%s: Invalid CSW: tag %d should be %d\n", name, int(csw.dCSWTag), int(sc->cbw.dCBWTag));
        return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
    }
    if (csw.bCSWStatus > CSWSTATUS_PHASE) {
        printf("%s: Invalid CSW: status %d > %d\n", name, csw.bCSWStatus, CSWSTATUS_PHASE);
        return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
    }
    // The wrapper is valid, but the device says that the two sides disagreed about the data phase.
    // The standard calls for a reset recovery here, so this is a wire failure and not a failed
    // command.
    if (csw.bCSWStatus == CSWSTATUS_PHASE) {
        printf("%s: Phase Error, residue = %d\n", name, sc->transfer_datalen - sc->transfer_actlen);
        return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
    }
    if (sc->transfer_actlen > sc->transfer_datalen)
        panic("%s: transferred %s %d bytes instead of %d bytes", name,
              sc->transfer_dir == DIR_IN ? "IN" : "OUT", sc->transfer_actlen, sc->transfer_datalen);
    // A failed command still reports its true residue, since the wire worked and the data that
    // moved is valid. No reset is needed.
    umass_finish(sc, umass_bbb_residue(sc),
                 csw.bCSWStatus == CSWSTATUS_FAILED ? STATUS_CMD_FAILED : STATUS_CMD_OK);
}

// Some bytes, but fewer than a wrapper holds, make no status at all: the standard asks for a reset recovery,
// not another try at the status. (A packet of none may be a device's stray end of its data, which the second
// try is for.)
static bool umass_bbb_csw_cut_short(umass_softc* sc, usbd_xfer* xfer, usbd_status err)
{
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    // If 8 bytes arrive, the function returns true and the command goes to reset. If none arrive,
    // it returns false and the caller sees the short-transfer error, which in the first attempt
    // leads to the clearing of bulk-in and a second read.
    if (err != USBD_SHORT_XFER || count == 0)
        return false;
    printf("%s: Invalid CSW: size %u should be %zu\n", device_xname(sc->sc_dev), unsigned(count),
           sizeof(umass_bbb_csw));
    return true;
}

static constexpr umass_phases bbb_phases = {
    .data = TSTATE_BBB_DATA,
    .dclear = TSTATE_BBB_DCLEAR,
    .reset1 = TSTATE_BBB_RESET1,
    .reset_failed = {"BBB reset failed", "BBB bulk-in clear stall failed", "BBB bulk-out clear stall failed"},
    .reset = umass_bbb_reset,
    .after_data = umass_bbb_read_status};

static void umass_bbb_state(usbd_xfer* xfer, void* priv, usbd_status err)
{
    // priv is the softc that the setup helpers handed over with the transfer. The routine acts on
    // transfer_state and not on which transfer completed, which works because a command has one
    // transfer in flight at a time.
    auto* sc = static_cast<umass_softc*>(priv);
    if (!umass_common_checks(sc, err))
        return;
    const char* name = device_xname(sc->sc_dev);
    switch (sc->transfer_state) {
    case TSTATE_BBB_COMMAND:
        return umass_command_sent(sc, err, bbb_phases);

    case TSTATE_BBB_DATA:
        return umass_data_moved(sc, xfer, err, bbb_phases);

    case TSTATE_BBB_DCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: BBB bulk-%s stall clear failed, %s\n", name, direction_name(sc), usbd_errstr(err));
            return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        }
        // The stall may have followed some valid data, so the bytes counted before it are handed
        // over now that the halt is gone. Bulk-Only still sends a status wrapper after a stalled
        // data phase, and that decides the result.
        umass_copy_in(sc);
        return umass_bbb_read_status(sc);

    case TSTATE_BBB_STATUS1:
        if (umass_bbb_csw_cut_short(sc, xfer, err))
            return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        if (err != USBD_NORMAL_COMPLETION) {
            // Any other error on the first read, a stall above all, gets one more chance:
            // bulk-in's halt is cleared and the wrapper is read again.
            sc->transfer_state = TSTATE_BBB_SCLEAR;
            return umass_clear_endpoint_stall(sc, UMASS_BULKIN, sc->transfer_xfer[XFER_SCLEAR]);
        }
        return umass_bbb_check_csw(sc);

    case TSTATE_BBB_SCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: BBB bulk-%s stall clear failed, %s\n", name, direction_name(sc), usbd_errstr(err));
            return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        }
        return umass_bbb_read_status(sc);

    case TSTATE_BBB_STATUS2:
        // The second read has no further fallback. The short-wrapper test comes first so that its
        // message is printed; an empty packet passes it and is caught by the error test.
        if (umass_bbb_csw_cut_short(sc, xfer, err) || err != USBD_NORMAL_COMPLETION)
            return umass_bbb_reset(sc, STATUS_WIRE_FAILED);
        return umass_bbb_check_csw(sc);

    case TSTATE_BBB_RESET1:
    case TSTATE_BBB_RESET2:
    case TSTATE_BBB_RESET3:
        return umass_reset_moved(sc, err, bbb_phases);

    default:
        // Reached when a completion arrives in a state that waits for none, idle included.
        panic("%s: Unknown state %d", name, sc->transfer_state);
    }
}

// CBI

static usbd_status umass_cbi_adsc(umass_softc* sc, void* buffer, int length, int flags, usbd_xfer* xfer)
{
    if (sc->sc_dying)
        return USBD_IOERROR;
    // CBI sends its command block as the data stage of a class request on the default pipe, so
    // wLength carries the block's length. Commands and the reset both go through here.
    sc->sc_req = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                  .bRequest = UR_CBI_ADSC,
                  .wValue = 0,
                  .wIndex = sc->sc_ifaceno,
                  .wLength = uint16_t(length)};
    return umass_setup_ctrl_transfer(sc, sc->sc_req, buffer, length, flags, xfer);
}

// The unnamed argument is the LUN: the CBI request has no field for it, so it is not used.
static void umass_cbi_transfer(umass_softc* sc, int, void* cmd, int cmdlen, void* data, int datalen, int dir,
                               unsigned timeout, int flags, umass_callback cb, void* priv)
{
    if (!umass_record(sc, cmdlen, data, datalen, dir, timeout, cb, priv))
        return;
    // Zeroed before the copy because padding lengthens only the count. A 6-byte RBC command on a
    // device with the quirk is sent as its 6 bytes followed by 6 zeros.
    memset(sc->cbl, 0, sizeof(sc->cbl));
    memcpy(sc->cbl, cmd, cmdlen);
    if (sc->sc_cmd == UMASS_CPROTO_RBC && (sc->sc_quirks & UMASS_QUIRK_RBC_PAD_TO_12) &&
        cmdlen < RBC_PADDED_LENGTH)
        cmdlen = RBC_PADDED_LENGTH;
    sc->transfer_state = TSTATE_CBI_COMMAND;
    if (umass_cbi_adsc(sc, sc->cbl, cmdlen, flags, sc->transfer_xfer[XFER_CMD]) != USBD_NORMAL_COMPLETION)
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_cbi_reset(umass_softc* sc, int status)
{
    if (!sc->sc_dying) {
        sc->transfer_state = TSTATE_CBI_RESET1;
        sc->transfer_status = status;
        // The reset is itself a command block: 0x1d, 0x04 and then ten bytes of 0xff, twelve in
        // all. It overwrites the failed command in sc->cbl, which is not needed any more.
        memset(sc->cbl, 0xff, sizeof(sc->cbl));
        sc->cbl[0] = CBI_RESET_OPCODE;
        sc->cbl[1] = CBI_RESET_SUBCODE;
        if (umass_cbi_adsc(sc, sc->cbl, UMASS_CBI_RESET_LENGTH, 0, sc->transfer_xfer[XFER_RESET1]) ==
            USBD_NORMAL_COMPLETION)
            return;
    }
    umass_finish(sc, sc->transfer_datalen, status);
}

static void umass_cbi_after_data(umass_softc* sc)
{
    // Plain CBI has no interrupt endpoint to bring a status. The data has moved, but whether the
    // command succeeded is not known, and the callback is told just that along with the residue.
    if (sc->sc_wire != UMASS_WPROTO_CBI_I)
        return umass_finish(sc, sc->transfer_datalen - sc->transfer_actlen, STATUS_CMD_UNKNOWN);
    sc->transfer_state = TSTATE_CBI_STATUS;
    sc->sbl = {};
    if (umass_setup_transfer(sc, &sc->sbl, sizeof(sc->sbl), 0, sc->transfer_xfer[XFER_STATUS]) !=
        USBD_NORMAL_COMPLETION)
        umass_cbi_reset(sc, STATUS_WIRE_FAILED);
}

static void umass_cbi_interpret(umass_softc* sc, usbd_xfer* xfer)
{
    // The count is checked although the transfer completed without error, since the block is
    // interpreted byte by byte below.
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    // A block of another size says nothing we can trust; start over.
    if (count != sizeof(sc->sbl))
        return umass_cbi_reset(sc, STATUS_WIRE_FAILED);
    const int residue = sc->transfer_datalen - sc->transfer_actlen;
    // UFI puts sense codes in the block, while the other command sets use a type byte and a status
    // value. The command protocol therefore has to be known before the bytes mean anything.
    if (sc->sc_cmd == UMASS_CPROTO_UFI) {
        // The two bytes are the ASC and ASCQ; while sense is being fetched they describe the earlier command.
        const bool clean = sc->sbl.type == 0 && sc->sbl.value == 0;
        // Both bytes zero means success. Any other pair fails the command, except while sc_sense
        // is set: failing the sense request for codes that belong to the command before it would
        // lose the very data being fetched.
        return umass_finish(sc, residue, clean || sc->sc_sense ? STATUS_CMD_OK : STATUS_CMD_FAILED);
    }
    if (sc->sbl.type != IDB_TYPE_CCI)
        return umass_finish(sc, sc->transfer_datalen, STATUS_WIRE_FAILED);
    // Only the masked bits decide, so anything the device puts in the others is ignored.
    switch (sc->sbl.value & IDB_VALUE_STATUS_MASK) {
    case IDB_VALUE_PASS:
        return umass_finish(sc, residue, STATUS_CMD_OK);
    case IDB_VALUE_FAIL:
    case IDB_VALUE_PERSISTENT:
        return umass_finish(sc, residue, STATUS_CMD_FAILED);
    default: // a phase error
        return umass_finish(sc, residue, STATUS_WIRE_FAILED);
    }
}

static constexpr umass_phases cbi_phases = {
    .data = TSTATE_CBI_DATA,
    .dclear = TSTATE_CBI_DCLEAR,
    .reset1 = TSTATE_CBI_RESET1,
    .reset_failed = {"CBI reset failed", "CBI bulk-in stall clear failed", "CBI bulk-out stall clear failed"},
    .reset = umass_cbi_reset,
    .after_data = umass_cbi_after_data};

static void umass_cbi_state(usbd_xfer* xfer, void* priv, usbd_status err)
{
    auto* sc = static_cast<umass_softc*>(priv);
    if (!umass_common_checks(sc, err))
        return;
    const char* name = device_xname(sc->sc_dev);
    switch (sc->transfer_state) {
    case TSTATE_CBI_COMMAND:
        // On the control pipe a stall is how a CBI device rejects a command. That is a failed
        // command and not a broken wire, so no reset is made. The default pipe needs no halt
        // cleared, as the next setup packet ends the condition.
        if (err == USBD_STALLED)
            return umass_finish(sc, sc->transfer_datalen, STATUS_CMD_FAILED);
        return umass_command_sent(sc, err, cbi_phases);

    case TSTATE_CBI_DATA:
        return umass_data_moved(sc, xfer, err, cbi_phases);

    case TSTATE_CBI_STATUS:
        // Unlike Bulk-Only, the status is not read a second time: once the interrupt endpoint's
        // halt is cleared, the command is reported as failed.
        if (err == USBD_STALLED) {
            sc->transfer_state = TSTATE_CBI_SCLEAR;
            return umass_clear_endpoint_stall(sc, UMASS_INTRIN, sc->transfer_xfer[XFER_SCLEAR]);
        }
        if (err != USBD_NORMAL_COMPLETION)
            return umass_cbi_reset(sc, STATUS_WIRE_FAILED);
        return umass_cbi_interpret(sc, xfer);

    case TSTATE_CBI_DCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: CBI bulk-%s stall clear failed, %s\n", name, direction_name(sc), usbd_errstr(err));
            return umass_cbi_reset(sc, STATUS_WIRE_FAILED);
        }
        // A stall in the data phase means failure on this wire and no status is read after it,
        // even with CCI. What arrived before the stall is not copied to the caller, so the whole
        // length counts as residue.
        return umass_finish(sc, sc->transfer_datalen, STATUS_CMD_FAILED);

    case TSTATE_CBI_SCLEAR:
        if (err != USBD_NORMAL_COMPLETION) {
            printf("%s: CBI intr-in stall clear failed, %s\n", name, usbd_errstr(err));
            return umass_cbi_reset(sc, STATUS_WIRE_FAILED);
        }
        return umass_finish(sc, sc->transfer_datalen, STATUS_CMD_FAILED);

    case TSTATE_CBI_RESET1:
    case TSTATE_CBI_RESET2:
    case TSTATE_CBI_RESET3:
        return umass_reset_moved(sc, err, cbi_phases);

    default:
        panic("%s: Unknown state %d", name, sc->transfer_state);
    }
}

// Attach and detach

static int umass_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // The quirk table is asked before the interface class, so an entry can claim a device that
    // does not call itself mass storage. An entry with UMASS_QUIRK_USE_DEFAULTMATCH leaves the
    // decision to the descriptors.
    const umass_quirk* quirk = umass_lookup(uiaa->uiaa_vendor, uiaa->uiaa_product);
    if (quirk && quirk->uq_match != UMASS_QUIRK_USE_DEFAULTMATCH)
        return quirk->uq_match;
    if (uiaa->uiaa_class != UICLASS_MASS)
        return UMATCH_NONE;
    // The more of the descriptor is recognized, the stronger the match returned. Subclass 6 with
    // protocol 0x50 gives the full match, subclass 6 with an unknown protocol a weaker one, and
    // subclass 9 matches on the class alone. A weak match is no promise: attach gives up on values
    // it cannot translate unless a quirk supplies them.
    if (uiaa->uiaa_subclass < UISUBCLASS_RBC || uiaa->uiaa_subclass > UISUBCLASS_SCSI)
        return UMATCH_IFACECLASS;
    switch (uiaa->uiaa_proto) {
    case UIPROTO_MASS_CBI_I:
    case UIPROTO_MASS_CBI:
    case UIPROTO_MASS_BBB_OLD:
    case UIPROTO_MASS_BBB:
        return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
    default:
        return UMATCH_IFACECLASS_IFACESUBCLASS;
    }
}

// Aborts the pipes, then destroys the transfers and closes the pipes.
static void umass_disco(umass_softc* sc)
{
    // Aborting comes first, so that no transfer is still running when it is destroyed, and a pipe
    // is closed only after the transfers made on it are gone. The default pipe is aborted but not
    // closed, as it belongs to the device.
    for (usbd_pipe* pipe : sc->sc_pipe)
        if (pipe)
            usbd_abort_pipe(pipe);
    usbd_abort_default_pipe(sc->sc_udev);
    for (usbd_xfer*& xfer : sc->transfer_xfer)
        if (xfer)
            usbd_destroy_xfer(std::exchange(xfer, nullptr));
    for (usbd_pipe*& pipe : sc->sc_pipe)
        if (pipe)
            usbd_close_pipe(std::exchange(pipe, nullptr));
}

static bool umass_find_endpoints(umass_softc* sc, const usb_interface_descriptor* id)
{
    // Sorts the endpoints by direction and type. If the interface has several of one kind, the
    // last one listed is used. The interrupt endpoint is looked for only with CBI_I, so sc_wire
    // must be settled before this runs.
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor\n");
            return false;
        }
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        if (in && type == UE_BULK)
            sc->sc_epaddr[UMASS_BULKIN] = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->sc_epaddr[UMASS_BULKOUT] = ed->bEndpointAddress;
        else if (sc->sc_wire == UMASS_WPROTO_CBI_I && in && type == UE_INTERRUPT)
            sc->sc_epaddr[UMASS_INTRIN] = ed->bEndpointAddress;
    }
    // Zero stands for not found. It cannot be mistaken for a real bulk or interrupt endpoint,
    // since address 0 is the default control endpoint.
    if (!sc->sc_epaddr[UMASS_BULKIN] || !sc->sc_epaddr[UMASS_BULKOUT] ||
        (sc->sc_wire == UMASS_WPROTO_CBI_I && !sc->sc_epaddr[UMASS_INTRIN])) {
        aprint_error_dev(sc->sc_dev, "endpoint not found %u/%u/%u\n", sc->sc_epaddr[UMASS_BULKIN],
                         sc->sc_epaddr[UMASS_BULKOUT], sc->sc_epaddr[UMASS_INTRIN]);
        return false;
    }
    return true;
}

static bool umass_get_max_lun(umass_softc* sc)
{
    sc->maxlun = 0;
    // Only Bulk-Only has this request. The other wires, and devices whose quirk says not to ask,
    // are left with LUN 0 alone.
    if (sc->sc_wire != UMASS_WPROTO_BBB || (sc->sc_quirks & UMASS_QUIRK_NOGETMAXLUN))
        return true;
    const usb_device_request req = {.bmRequestType = UT_READ_CLASS_INTERFACE,
                                    .bRequest = UR_BBB_GET_MAX_LUN,
                                    .wValue = 0,
                                    .wIndex = sc->sc_ifaceno,
                                    .wLength = 1};
    uint8_t maxlun = 0;
    int actlen = 0;
    const usbd_status err =
        usbd_do_request_flags(sc->sc_udev, &req, &maxlun, XFER_SHORT_OK, &actlen, UMASS_TIMEOUT);
    // A stall is an accepted way for a single-LUN device to answer, and a short reply shows in
    // actlen. Other errors make attach stop.
    if (err != USBD_NORMAL_COMPLETION && err != USBD_SHORT_XFER && err != USBD_STALLED) {
        printf("%s: Get Max Lun failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
        aprint_error_dev(sc->sc_dev, "unable to get Max Lun: %s\n", usbd_errstr(err));
        return false;
    }
    // A device that stalls, or answers nothing, has one LUN. The wrapper's field holds no more than 15.
    sc->maxlun = actlen > 0 ? min(maxlun, UMASS_MAX_LUN) : 0;
    if (sc->maxlun > 0)
        sc->sc_busquirks |= QUIRK_ALL_LUNS;
    return true;
}

// Returns at the first pipe that fails and leaves those already opened in sc_pipe; attach then
// calls umass_disco to close them.
static bool umass_open_pipes(umass_softc* sc)
{
    constexpr uint8_t flags = PIPE_EXCLUSIVE | PIPE_MPSAFE;
    if (usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKOUT], flags, &sc->sc_pipe[UMASS_BULKOUT])) {
        aprint_error_dev(sc->sc_dev, "cannot open %u-out pipe (bulk)\n", sc->sc_epaddr[UMASS_BULKOUT]);
        return false;
    }
    if (usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_BULKIN], flags, &sc->sc_pipe[UMASS_BULKIN])) {
        aprint_error_dev(sc->sc_dev, "could not open %u-in pipe (bulk)\n", sc->sc_epaddr[UMASS_BULKIN]);
        return false;
    }
    if (sc->sc_wire == UMASS_WPROTO_CBI_I &&
        usbd_open_pipe(sc->sc_iface, sc->sc_epaddr[UMASS_INTRIN], flags, &sc->sc_pipe[UMASS_INTRIN])) {
        aprint_error_dev(sc->sc_dev, "couldn't open %u-in (intr)\n", sc->sc_epaddr[UMASS_INTRIN]);
        return false;
    }
    return true;
}

// Makes every transfer a command may need, error recovery included, so that none has to be
// allocated while a command is failing. The pipes must be open already, because each transfer is
// tied to its pipe.
static bool umass_create_xfers(umass_softc* sc)
{
    usbd_pipe* pipe0 = usbd_get_pipe0(sc->sc_udev);
    const bool bbb = sc->sc_wire == UMASS_WPROTO_BBB;
    struct plan {
        usbd_pipe* pipe;
        size_t length;
    };
    // Control transfers that carry a command block need room for the longest one. On CBI this
    // includes the first reset step, whose request holds a 12-byte block; the Bulk-Only reset
    // sends no data and gets length 0.
    const int cbi_ctrl = UMASS_MAX_CMDLEN;
    const plan plans[XFER_NR] = {
        [XFER_CMD] = {bbb ? sc->sc_pipe[UMASS_BULKOUT] : pipe0, bbb ? sizeof(umass_bbb_cbw) : cbi_ctrl},
        [XFER_DATA_IN] = {sc->sc_pipe[UMASS_BULKIN], UMASS_MAX_TRANSFER_SIZE},
        [XFER_DATA_OUT] = {sc->sc_pipe[UMASS_BULKOUT], UMASS_MAX_TRANSFER_SIZE},
        [XFER_DCLEAR] = {pipe0, 0},
        [XFER_STATUS] = {bbb ? sc->sc_pipe[UMASS_BULKIN] : sc->sc_pipe[UMASS_INTRIN],
                         bbb ? sizeof(umass_bbb_csw) : sizeof(umass_cbi_sbl)},
        [XFER_STATUS2] = {bbb ? sc->sc_pipe[UMASS_BULKIN] : nullptr, sizeof(umass_bbb_csw)},
        [XFER_SCLEAR] = {pipe0, 0},
        [XFER_RESET1] = {pipe0, bbb ? 0 : size_t(cbi_ctrl)},
        [XFER_RESET2] = {pipe0, bbb ? 0 : size_t(cbi_ctrl)},
        [XFER_RESET3] = {pipe0, bbb ? 0 : size_t(cbi_ctrl)},
    };
    for (int i = 0; i < XFER_NR; i++) {
        // With plain CBI the status entry takes a null interrupt pipe, and neither CBI wire uses
        // the second status read. Those slots stay null, which is why the status buffers below are
        // tested before they are fetched.
        if (!plans[i].pipe)
            continue; // no interrupt pipe, or no second status read
        if (usbd_create_xfer(plans[i].pipe, plans[i].length, 0, 0, &sc->transfer_xfer[i])) {
            aprint_error_dev(sc->sc_dev, "failed to create xfers\n");
            return false;
        }
    }
    sc->cmd_buffer = usbd_get_buffer(sc->transfer_xfer[XFER_CMD]);
    sc->datain_buffer = usbd_get_buffer(sc->transfer_xfer[XFER_DATA_IN]);
    sc->dataout_buffer = usbd_get_buffer(sc->transfer_xfer[XFER_DATA_OUT]);
    sc->s1_buffer =
        sc->transfer_xfer[XFER_STATUS] ? usbd_get_buffer(sc->transfer_xfer[XFER_STATUS]) : nullptr;
    sc->s2_buffer =
        sc->transfer_xfer[XFER_STATUS2] ? usbd_get_buffer(sc->transfer_xfer[XFER_STATUS2]) : nullptr;
    return true;
}

static void umass_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<umass_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);

    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTSERIAL);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_ifaceno = id->bInterfaceNumber;

    // The quirk entry is applied first and the descriptors fill in only what it left unspecified,
    // so an entry can override what the device claims. The fixup runs after the table values are
    // stored and can still change them.
    if (const umass_quirk* quirk = umass_lookup(uiaa->uiaa_vendor, uiaa->uiaa_product)) {
        sc->sc_wire = quirk->uq_wire;
        sc->sc_cmd = quirk->uq_cmd;
        sc->sc_quirks = quirk->uq_flags;
        sc->sc_busquirks = quirk->uq_busquirks;
        if (quirk->uq_fixup)
            quirk->uq_fixup(sc);
    }

    if (sc->sc_wire == UMASS_WPROTO_UNSPEC) {
        switch (id->bInterfaceProtocol) {
        case UIPROTO_MASS_CBI_I:
            sc->sc_wire = UMASS_WPROTO_CBI_I;
            break;
        case UIPROTO_MASS_CBI:
            sc->sc_wire = UMASS_WPROTO_CBI;
            break;
        case UIPROTO_MASS_BBB_OLD:
        case UIPROTO_MASS_BBB:
            sc->sc_wire = UMASS_WPROTO_BBB;
            break;
        default:
            // Returning here leaves the unit attached without pipes, transfers or bus. Detach
            // copes with that, as it tests for each of them.
            return;
        }
    }
    if (sc->sc_cmd == UMASS_CPROTO_UNSPEC) {
        switch (id->bInterfaceSubClass) {
        case UISUBCLASS_RBC:
            sc->sc_cmd = UMASS_CPROTO_RBC;
            break;
        case UISUBCLASS_SFF8020I:
        case UISUBCLASS_QIC157:
        case UISUBCLASS_SFF8070I:
            sc->sc_cmd = UMASS_CPROTO_ATAPI;
            break;
        case UISUBCLASS_UFI:
            sc->sc_cmd = UMASS_CPROTO_UFI;
            break;
        case UISUBCLASS_SCSI:
            sc->sc_cmd = UMASS_CPROTO_SCSI;
            break;
        default:
            return;
        }
    }
    aprint_verbose_dev(self, "using %s over %s\n", umass_cmd_name(sc->sc_cmd), umass_wire_name(sc->sc_wire));

    // The init hook runs once both protocols are settled but before any pipe is open, so it cannot
    // count on the bulk pipes.
    if (const umass_quirk* quirk = umass_lookup(uiaa->uiaa_vendor, uiaa->uiaa_product);
        quirk && quirk->uq_init && quirk->uq_init(sc) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "quirk init failed\n");
        return umass_disco(sc);
    }
    // Nothing has been opened at this point, so a plain return is enough; the later failures go
    // through umass_disco. Get Max Lun needs only the default pipe.
    if (!umass_find_endpoints(sc, id) || !umass_get_max_lun(sc))
        return;
    if (!umass_open_pipes(sc))
        return umass_disco(sc);
    sc->transfer_state = TSTATE_IDLE;
    if (!umass_create_xfers(sc))
        return umass_disco(sc);
    // Has to be in place before the bus attach below, as the first command takes both its entry
    // point and its completion routine from here.
    sc->sc_methods = sc->sc_wire == UMASS_WPROTO_BBB ? &umass_bbb_methods : &umass_cbi_methods;

    int error;
    // SCSI and RBC share one kind of bus, ATAPI and UFI the other. Detach repeats this choice, so
    // a protocol added here must be added there too.
    switch (sc->sc_cmd) {
    case UMASS_CPROTO_SCSI:
    case UMASS_CPROTO_RBC:
        error = umass_scsi_attach(sc);
        break;
    case UMASS_CPROTO_ATAPI:
    case UMASS_CPROTO_UFI:
        error = umass_atapi_attach(sc);
        break;
    default:
        aprint_error_dev(self, "command protocol=%#x not supported\n", sc->sc_cmd);
        return umass_disco(sc);
    }
    if (error) {
        aprint_error_dev(self, "bus attach failed\n");
        return umass_disco(sc);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int umass_detach(device_t self, int flags)
{
    auto* sc = device_private<umass_softc>(self);
    {
        // Set before anything is aborted: a completion that the abort causes, or one already on
        // its way, then finds sc_dying and starts no further transfer.
        mutex_guard held(sc->sc_lock);
        sc->sc_dying = true;
    }
    pmf_device_deregister(self);
    // Outstanding commands are ended before the child is detached, so that it does not have to
    // wait for their timeouts. The transfers and pipes themselves stay until umass_disco, as the
    // child's detach may still issue a command, which will be refused.
    for (usbd_pipe* pipe : sc->sc_pipe)
        if (pipe)
            usbd_abort_pipe(pipe);
    usbd_abort_default_pipe(sc->sc_udev);

    // Null when attach stopped before the bus was made; there is then no child or bus record to
    // remove.
    if (sc->bus) {
        // The bus record stays while its child is still attached: the child's detach may yet use it.
        if (device_t child = umass_bus_child(sc))
            if (int error = config_detach(child, flags))
                return error;
        if (sc->sc_cmd == UMASS_CPROTO_SCSI || sc->sc_cmd == UMASS_CPROTO_RBC)
            umass_scsi_detach(sc);
        else
            umass_atapi_detach(sc);
    }
    // Comes after the child and bus are gone, so that nobody is left who could use the transfers.
    // The lock is destroyed last.
    umass_disco(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

static int umass_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // Deactivation only marks the unit: new commands fail at once and running ones stop at their
    // next step. Releasing things is left to detach.
    device_private<umass_softc>(self)->sc_dying = true;
    return 0;
}

static void umass_childdet(device_t self, device_t)
{
    umass_bus_child_detached(device_private<umass_softc>(self));
}

cfattach umass_ca = {
    .name = "umass",
    .private_size = sizeof(umass_softc),
    .match = umass_match,
    .attach = umass_attach,
    .detach = umass_detach,
    .activate = umass_activate,
    .child_detached = umass_childdet,
};
