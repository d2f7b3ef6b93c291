// athn_usb's side of the firmware: the download and start, the HTC handshake that binds the services to
// endpoints, the WMI commands with their replies, the interrupt pipe that carries replies and events, and
// the register access the chip core is given.
//
// Every wait for the device is made in steps of a second, at most five of them: a device that stops
// answering costs the caller ETIMEDOUT, not its thread.
#include "abi/errno.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/if_athn_usbvar.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/string.h"

namespace {

constexpr const char* FIRMWARE_DIR = "if_athn";
constexpr uint8_t AR_FW_DOWNLOAD = 0x30, AR_FW_DOWNLOAD_COMP = 0x31;
// Load addresses are sent in units of 256 bytes, as the request's wValue has 16 bits: 0x501000
// goes out as 0x5010.
constexpr uint32_t AR_FW_ADDR = 0x501000;
constexpr uint16_t AR9271_FW_START = 0x9030, AR7010_FW_START = 0x9060;
constexpr uint16_t AR7010_11_RELEASE = 0x0202;
constexpr size_t FW_PIECE = 4096;
constexpr uint32_t CMD_TIMEOUT_MS = 1000;
constexpr int WAIT_STEPS = 5;
constexpr uint8_t CREDITS_AR7010 = 45, CREDITS_AR9271 = 33;
constexpr uint8_t PIPE_TX_DATA = 1;
constexpr uint8_t INTR_PREFIX[4] = {0x00, 0xc6, 0x00, 0x00};
constexpr uint32_t READ_FAILED = 0xdeadbeef;

const char* xname(athn_usb_softc* usc) { return device_xname(usc->sc_sc.sc_dev); }

int usb_error(usbd_status status)
{
    if (status == USBD_NORMAL_COMPLETION)
        return 0;
    return status == USBD_TIMEOUT ? ETIMEDOUT : EIO;
}

// Called with lock held, which cv_timedwait() lets go while asleep. A wake-up for some other
// reason uses up a step as well, so five seconds is the upper bound. The test after the loop
// catches an answer that came in during the last step.
int wait_flag(condvar* cv, mutex* lock, bool (*done)(athn_usb_softc*), athn_usb_softc* usc)
{
    for (int step = 0; step < WAIT_STEPS; step++) {
        if (done(usc))
            return 0;
        const int error = cv_timedwait(cv, lock, hz);
        if (error != 0 && error != EWOULDBLOCK)
            return error;
    }
    return done(usc) ? 0 : ETIMEDOUT;
}

// athn_usb_intr() reports an answer by clearing the pending field, so 0 stands for nothing awaited
// in both of these.
bool msg_arrived(athn_usb_softc* usc) { return usc->pending_msg == 0; }
bool cmd_answered(athn_usb_softc* usc) { return usc->pending_cmd == 0; }

// Builds the message in the one htc_buf: header, big-endian message number, body, with payload_len
// counting the number's two bytes. It sleeps in usbd_sync_transfer(), so it runs without htc_lock;
// htc_busy, claimed by athn_usb_htc_setup(), is what keeps the buffer to one user.
int athn_usb_htc_msg(athn_usb_softc* usc, uint16_t msg_id, const void* body, unsigned len)
{
    if (athn_usb_dying(usc))
        return ENXIO;
    uint8_t* p = usc->htc_buf;
    auto* htc = reinterpret_cast<ar_htc_frame_hdr*>(p);
    memset(htc, 0, sizeof *htc);
    htc->endpoint_id = 0;
    htc->payload_len = uint16_t(len + 2);
    store<be16>(p + sizeof *htc, msg_id);
    if (len)
        memcpy(p + sizeof *htc + 2, body, len);
    usbd_setup_xfer(usc->htc_xfer, usc, p, uint32_t(len + sizeof *htc + 2), XFER_SHORT_OK, CMD_TIMEOUT_MS,
                    nullptr);
    return usb_error(usbd_sync_transfer(usc->htc_xfer));
}

// Sends `msg_id` and waits for `reply`; htc_lock is held.
int htc_exchange(athn_usb_softc* usc, uint16_t msg_id, const void* body, unsigned len, uint16_t reply)
{
    // The reply can arrive on the interrupt pipe before the transfer call returns, so what is
    // awaited is set first. The lock is dropped for the sending because athn_usb_intr() takes it
    // to deliver the reply.
    usc->pending_msg = reply;
    mutex_exit(&usc->htc_lock);
    int error = athn_usb_htc_msg(usc, msg_id, body, len);
    mutex_enter(&usc->htc_lock);
    if (error == 0)
        error = wait_flag(&usc->htc_cv_msg, &usc->htc_lock, msg_arrived, usc);
    // Cleared under the lock on failure too: conn_rsp points into the stack frame of
    // athn_usb_htc_connect_svc(), and a late reply must find neither.
    usc->pending_msg = 0;
    usc->conn_rsp = nullptr;
    return error;
}

int athn_usb_htc_connect_svc(athn_usb_softc* usc, uint16_t svc_id, uint8_t ul_pipe, uint8_t dl_pipe,
                             uint8_t* endpoint)
{
    ar_htc_msg_conn_svc msg = {};
    msg.svc_id = svc_id;
    msg.dl_pipeid = dl_pipe & 0x0f;
    msg.ul_pipeid = ul_pipe & 0x0f;
    ar_htc_msg_conn_svc_rsp rsp = {};
    int error;
    {
        mutex_guard held(&usc->htc_lock);
        if (athn_usb_dying(usc))
            return ENXIO;
        usc->conn_rsp = &rsp;
        error = htc_exchange(usc, AR_HTC_MSG_CONN_SVC, &msg, sizeof msg, AR_HTC_MSG_CONN_SVC_RSP);
    }
    if (error) {
        printf("%s: error waiting for service %d connection\n", xname(usc), svc_id);
        return error;
    }
    if (rsp.status != 0) {
        printf("%s: service %d connection failed, error %d\n", xname(usc), svc_id, rsp.status);
        return EIO;
    }
    *endpoint = rsp.endpoint_id;
    return 0;
}

// The completion of a command's transfer: a stalled endpoint is cleared for the next one.
void athn_usb_wmieof(usbd_xfer*, void* priv, usbd_status status)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(priv);
    if (status == USBD_STALLED)
        usbd_clear_endpoint_stall_async(usc->tx_intr_pipe);
}

void write_pending(athn_usb_softc* usc, int* error)
{
    // The count is reset before sending, so a batch that fails is dropped and not tried again;
    // *error is the one trace of it.
    const unsigned n = usc->wcount;
    usc->wcount = 0;
    *error =
        athn_usb_wmi_xcmd(usc, AR_WMI_CMD_REG_WRITE, usc->wbuf, n * sizeof(ar_wmi_cmd_reg_write), nullptr, 0);
}

} // namespace

bool athn_usb_dying(const athn_usb_softc* usc) { return atomic_load_relaxed(&usc->gone) != 0; }

// Returns with the lock held either way. On 0 the caller has to set the flag before dropping the
// lock, or a second waiter could claim the same buffer. A flag still set after five steps gives
// EWOULDBLOCK, not the ETIMEDOUT of wait_flag().
int athn_usb_wait_clear(condvar* cv, mutex* lock, const bool* flag)
{
    for (int step = 0; step < WAIT_STEPS; step++) {
        if (!*flag)
            return 0;
        const int error = cv_timedwait(cv, lock, hz);
        if (error != 0 && error != EWOULDBLOCK)
            return error;
    }
    return *flag ? EWOULDBLOCK : 0;
}

int athn_usb_load_firmware(athn_usb_softc* usc)
{
    const char* name = (usc->row_flags & ATHN_USB_FLAG_AR7010)
                           ? (usc->release == AR7010_11_RELEASE ? "athn-ar7010-11" : "athn-ar7010")
                           : "athn-ar9271";
    firmware_handle* fwh;
    if (const int error = firmware_open(FIRMWARE_DIR, name, &fwh)) {
        printf("%s: failed to open firmware file %s (%d)\n", xname(usc), name, error);
        printf("%s: could not load firmware (%d)\n", xname(usc), error);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fwh));
    uint8_t* fw = size ? static_cast<uint8_t*>(firmware_malloc(size)) : nullptr;
    if (fw == nullptr) {
        printf("%s: failed to allocate firmware memory\n", xname(usc));
        (void)firmware_close(fwh);
        return ENOMEM;
    }
    int error = firmware_read(fwh, 0, fw, size);
    (void)firmware_close(fwh);
    if (error) {
        printf("%s: failed to read firmware (error %d)\n", xname(usc), error);
        firmware_free(fw, size);
        return error;
    }
    uint32_t addr = AR_FW_ADDR >> 8;
    // A 10000-byte image goes out as 4096, 4096 and 1808 bytes with wValue 0x5010, 0x5020 and
    // 0x5030. Pieces before the last are multiples of 256, so the shift by 8 loses nothing that a
    // later piece needs.
    for (size_t off = 0; off < size;) {
        const size_t mlen = min(size - off, FW_PIECE);
        const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                        .bRequest = AR_FW_DOWNLOAD,
                                        .wValue = uint16_t(addr),
                                        .wIndex = 0,
                                        .wLength = uint16_t(mlen)};
        error = usb_error(usbd_do_request(usc->sc_udev, &req, fw + off));
        if (error)
            break;
        off += mlen;
        addr += uint32_t(mlen >> 8);
    }
    firmware_free(fw, size);
    if (error) {
        printf("%s: could not load firmware (%d)\n", xname(usc), error);
        return error;
    }

    // Start it, and wait for its ready message.
    mutex_guard held(&usc->htc_lock);
    if ((error = athn_usb_wait_clear(&usc->htc_cv_busy, &usc->htc_lock, &usc->htc_busy)) == 0) {
        usc->htc_busy = true;
        // Set before the start request, since the firmware's ready message may be handled by
        // athn_usb_intr() while that request is still returning. The interrupt pipe therefore has
        // to be open by now.
        usc->pending_msg = AR_HTC_MSG_READY;
        const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                        .bRequest = AR_FW_DOWNLOAD_COMP,
                                        .wValue = (usc->row_flags & ATHN_USB_FLAG_AR7010) ? AR7010_FW_START
                                                                                          : AR9271_FW_START,
                                        .wIndex = 0,
                                        .wLength = 0};
        mutex_exit(&usc->htc_lock);
        error = usb_error(usbd_do_request(usc->sc_udev, &req, nullptr));
        mutex_enter(&usc->htc_lock);
        if (error == 0)
            error = wait_flag(&usc->htc_cv_msg, &usc->htc_lock, msg_arrived, usc);
        usc->pending_msg = 0;
        usc->htc_busy = false;
        cv_broadcast(&usc->htc_cv_busy);
    }
    if (error)
        printf("%s: could not load firmware (%d)\n", xname(usc), error);
    return error;
}

// Holds htc_busy from start to end, so the exchanges below share htc_buf with nobody. Must be
// called without htc_lock, and before athn_usb_wmi_xcmd(), which addresses its commands to the
// ctrl_ep found here.
int athn_usb_htc_setup(athn_usb_softc* usc)
{
    {
        mutex_guard held(&usc->htc_lock);
        if (const int error = athn_usb_wait_clear(&usc->htc_cv_busy, &usc->htc_lock, &usc->htc_busy))
            return error;
        usc->htc_busy = true;
    }
    // Every way out after the claim passes through here; leaving without it would keep htc_busy
    // set and later callers would wait in vain.
    const auto done = [usc](int error) {
        mutex_guard held(&usc->htc_lock);
        usc->htc_busy = false;
        cv_broadcast(&usc->htc_cv_busy);
        return error;
    };
    // The service numbers of the data endpoints do not run in index order: athn_usb_tx() uses
    // data_ep[0], which is service 0x0107. The first failure ends the handshake, leaving the
    // endpoints already bound as they are.
    const struct {
        uint16_t svc;
        uint8_t ul, dl;
        uint8_t* endpoint;
    } services[] = {
        {0x0100, 0x04, 0x83, &usc->ctrl_ep},    {0x0101, 0x01, 0x82, &usc->beacon_ep},
        {0x0102, 0x01, 0x82, &usc->cab_ep},     {0x0103, 0x01, 0x82, &usc->uapsd_ep},
        {0x0104, 0x01, 0x82, &usc->mgmt_ep},    {0x0107, 0x01, 0x82, &usc->data_ep[0]},
        {0x0108, 0x01, 0x82, &usc->data_ep[1]}, {0x0106, 0x01, 0x82, &usc->data_ep[2]},
        {0x0105, 0x01, 0x82, &usc->data_ep[3]},
    };
    for (const auto& s : services)
        if (const int error = athn_usb_htc_connect_svc(usc, s.svc, s.ul, s.dl, s.endpoint))
            return done(error);

    ar_htc_msg_config_pipe cfg = {PIPE_TX_DATA,
                                  (usc->row_flags & ATHN_USB_FLAG_AR7010) ? CREDITS_AR7010 : CREDITS_AR9271};
    int error;
    {
        mutex_guard held(&usc->htc_lock);
        error = htc_exchange(usc, AR_HTC_MSG_CONF_PIPE, &cfg, sizeof cfg, AR_HTC_MSG_CONF_PIPE_RSP);
    }
    if (error) {
        printf("%s: could not request pipe configurations\n", xname(usc));
        return done(error);
    }
    if ((error = athn_usb_htc_msg(usc, AR_HTC_MSG_SETUP_COMPLETE, nullptr, 0)) != 0) {
        printf("%s: could not request complete setup\n", xname(usc));
        return done(error);
    }
    return done(0);
}

// One command runs at a time, since wmi_buf, the transfer and the reply fields exist once;
// wmi_busy holds them while wmi_lock is dropped for the transfer. obuf must stay valid until the
// return and may be null when no reply data is wanted. It sleeps, so it is not for completion
// context.
int athn_usb_wmi_xcmd(athn_usb_softc* usc, uint16_t cmd_id, const void* ibuf, unsigned ilen, void* obuf,
                      size_t olen)
{
    if (athn_usb_dying(usc))
        return ENXIO;
    if (ilen + sizeof(ar_htc_frame_hdr) + sizeof(ar_wmi_cmd_hdr) > ATHN_USB_CMDBUFSZ)
        return EINVAL;
    mutex_guard held(&usc->wmi_lock);
    if (const int error = athn_usb_wait_clear(&usc->wmi_cv_tx, &usc->wmi_lock, &usc->wmi_busy))
        return error;
    uint8_t* p = usc->wmi_buf;
    auto* htc = reinterpret_cast<ar_htc_frame_hdr*>(p);
    memset(htc, 0, sizeof *htc);
    htc->endpoint_id = usc->ctrl_ep;
    htc->payload_len = uint16_t(sizeof(ar_wmi_cmd_hdr) + ilen);
    auto* wmi = reinterpret_cast<ar_wmi_cmd_hdr*>(p + sizeof *htc);
    wmi->cmd_id = cmd_id;
    wmi->seq_no = ++usc->wmi_seq;
    if (ilen)
        memcpy(p + sizeof *htc + sizeof *wmi, ibuf, ilen);
    usbd_setup_xfer(usc->wmi_xfer, usc, p, uint32_t(sizeof *htc + sizeof *wmi + ilen), XFER_SHORT_OK,
                    CMD_TIMEOUT_MS, athn_usb_wmieof);
    usc->wmi_busy = true;
    usc->reply_buf = static_cast<uint8_t*>(obuf);
    usc->reply_len = olen;
    // Must be in place before the transfer starts, as the reply may overtake its completion.
    // Replies are matched by command number; seq_no is sent but not compared.
    usc->pending_cmd = cmd_id;
    mutex_exit(&usc->wmi_lock);
    const usbd_status status = usbd_sync_transfer(usc->wmi_xfer);
    mutex_enter(&usc->wmi_lock);
    int error = usb_error(status);
    if (error == 0)
        error = wait_flag(&usc->wmi_cv_cmd, &usc->wmi_lock, cmd_answered, usc);
    // A reply that comes later finds no buffer to fill.
    usc->pending_cmd = 0;
    usc->reply_buf = nullptr;
    usc->reply_len = 0;
    usc->wmi_busy = false;
    cv_broadcast(&usc->wmi_cv_tx);
    return error;
}

// Register access for the chip core.

uint32_t athn_usb_read(athn_softc* sc, uint32_t addr)
{
    athn_usb_softc* usc = athn_usb_of(sc);
    if (athn_usb_dying(usc))
        return 0;
    // Buffered writes are sent first, so that a read sees the effect of the writes made before it.
    // A failed flush does not stop the read unless the device has gone.
    if (usc->wcount > 0) {
        int error;
        write_pending(usc, &error);
        if (athn_usb_dying(usc))
            return READ_FAILED;
    }
    be32 address;
    address = addr;
    be32 value;
    if (athn_usb_wmi_xcmd(usc, AR_WMI_CMD_REG_READ, &address, sizeof address, &value, sizeof value) != 0)
        return READ_FAILED;
    return value;
}

// Writes collect in wbuf and are sent when it is full, at the next read, or at
// athn_usb_write_barrier(), so code that needs one to have taken effect, before a delay for
// instance, must call the barrier. The error of a flush made here is not reported.
void athn_usb_write(athn_softc* sc, uint32_t addr, uint32_t val)
{
    athn_usb_softc* usc = athn_usb_of(sc);
    if (athn_usb_dying(usc))
        return;
    usc->wbuf[usc->wcount].addr = addr;
    usc->wbuf[usc->wcount].val = val;
    if (++usc->wcount == ATHN_USB_WBUF) {
        int error;
        write_pending(usc, &error);
    }
}

int athn_usb_write_barrier(athn_softc* sc)
{
    athn_usb_softc* usc = athn_usb_of(sc);
    if (athn_usb_dying(usc)) {
        usc->wcount = 0;
        return 0;
    }
    if (usc->wcount == 0)
        return 0;
    int error;
    write_pending(usc, &error);
    return error;
}

// The receive-interrupt pipe: HTC control messages, WMI replies and events.
void athn_usb_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(priv);
    if (athn_usb_dying(usc))
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(usc->rx_intr_pipe);
        return;
    }
    uint32_t len = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &len, nullptr);
    const uint8_t* buf = usc->ibuf;
    if (len > usc->ibuflen || len < 4)
        return;
    // A message may come with or without this four-byte prefix; the length is checked again after
    // it has been taken off.
    if (memcmp(buf, INTR_PREFIX, sizeof INTR_PREFIX) == 0) {
        buf += 4;
        len -= 4;
    }
    if (len < sizeof(ar_htc_frame_hdr))
        return;
    const auto* htc = reinterpret_cast<const ar_htc_frame_hdr*>(buf);
    buf += sizeof *htc;
    len -= uint32_t(sizeof *htc);
    uint32_t plen = min<uint32_t>(htc->payload_len, len);

    if (htc->endpoint_id == 0) {
        if (plen < 2)
            return;
        const uint16_t msg = load<be16>(buf);
        mutex_guard held(&usc->htc_lock);
        // A message nobody is waiting for, such as one arriving after its waiter timed out, is
        // dropped here.
        if (msg != usc->pending_msg)
            return;
        if (msg == AR_HTC_MSG_CONN_SVC_RSP) {
            // A response without the whole record is not taken.
            if (plen < 2 + sizeof(ar_htc_msg_conn_svc_rsp))
                return;
            // The copy comes before pending_msg is cleared, both under htc_lock, so a woken waiter
            // finds the record complete.
            if (usc->conn_rsp)
                memcpy(usc->conn_rsp, buf + 2, sizeof *usc->conn_rsp);
        } else if (msg != AR_HTC_MSG_READY && msg != AR_HTC_MSG_CONF_PIPE_RSP) {
            return;
        }
        usc->pending_msg = 0;
        cv_broadcast(&usc->htc_cv_msg);
        return;
    }
    if (htc->endpoint_id != usc->ctrl_ep)
        return;
    if (htc->flags & AR_HTC_FLAG_TRAILER) {
        // The trailer lies at the end of the payload: 20 bytes with a trailer of 8 leave 12 for
        // the WMI header and reply.
        if (htc->control[0] > plen)
            return;
        plen -= htc->control[0];
    }
    if (plen < sizeof(ar_wmi_cmd_hdr))
        return;
    const uint16_t cmd = load<be16>(buf);
    // Events are handled before wmi_lock is taken, and no command waits for them; the beacon alert
    // does its work right here in the completion.
    if (cmd & AR_WMI_EVT_FLAG) {
        switch (cmd & ~AR_WMI_EVT_FLAG) {
        case AR_WMI_EVT_SWBA:
            athn_usb_swba(usc);
            break;
        case AR_WMI_EVT_FATAL:
            printf("%s: fatal firmware error\n", xname(usc));
            break;
        default:
            break;
        }
        return;
    }
    mutex_guard held(&usc->wmi_lock);
    if (cmd != usc->pending_cmd)
        return;
    // The copy is bounded by both the bytes received and the caller's buffer; the subtraction
    // cannot wrap because plen was checked above. A null buffer still completes the command, as
    // register writes need.
    if (usc->reply_buf != nullptr)
        memcpy(usc->reply_buf, buf + sizeof(ar_wmi_cmd_hdr),
               min<size_t>(plen - sizeof(ar_wmi_cmd_hdr), usc->reply_len));
    usc->pending_cmd = 0;
    cv_broadcast(&usc->wmi_cv_cmd);
}
