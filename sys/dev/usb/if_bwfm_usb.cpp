// bwfm_usb: FullMAC adapters on USB. The chip's boot ROM takes the firmware image over the bulk-out pipe
// with a few vendor requests; once the image runs, control messages go as class requests on the default
// pipe and Ethernet frames, each behind a 4-byte header, on the two bulk pipes. The core does the rest.
//
// The firmware is read once the root file system is mounted. Downloads and control messages sleep and
// run in thread context; the transmit lock guards the free list, and the receive lock is held while a
// frame is handed to the core, so frames and events enter it one at a time.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "dev/ic/bwfm.h"
#include "dev/ic/bwfm_reg.h"
#include "dev/usb/usbdi.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/if_ether.h"

namespace {

constexpr int BWFM_USB_CONFIG_NO = 1;
constexpr uint8_t BWFM_USB_IFACE_IDX = 0;
constexpr unsigned BWFM_RX_LIST_COUNT = 50, BWFM_TX_LIST_COUNT = 50;
constexpr uint32_t BWFM_RXBUFSZ = 1600, BWFM_TXBUFSZ = 1600;
constexpr size_t BWFM_RX_CLUSTER = 2048;
constexpr uint32_t BWFM_CTL_TIMEOUT = USBD_DEFAULT_TIMEOUT;

// The boot ROM's requests and states.
constexpr uint8_t DL_GETSTATE = 0, DL_GO = 2, DL_START = 3, DL_GETVER = 5, DL_RESETCFG = 8;
constexpr uint32_t DL_WAITING = 0, DL_BAD_HDR = 2, DL_BAD_CRC = 3, DL_RUNNABLE = 4;
constexpr uint32_t BRCMF_POSTBOOT_ID = 0xa123;
constexpr size_t TRX_RDL_CHUNK = 1500;
constexpr uint32_t TRX_MAGIC = 0x30524448; // "HDR0"
constexpr uint32_t TRX_UNCOMP_IMAGE = 0x20;
constexpr unsigned FW_START_POLLS = 10, FW_START_WAIT_MS = 100;

constexpr uint8_t UT_READ_VENDOR_INTERFACE = 0xc1, UT_WRITE_CLASS_INTERFACE = 0x21,
                  UT_READ_CLASS_INTERFACE = 0xa1;
constexpr uint8_t CDC_SEND_ENCAPSULATED_COMMAND = 0, CDC_GET_ENCAPSULATED_RESPONSE = 1;
constexpr uint16_t ETHERTYPE_EAPOL = 0x888e;

struct rdl_state {
    le32 state;
    le32 bytes;
};
static_assert(sizeof(rdl_state) == 8);
struct bootrom_id {
    le32 chip;
    le32 chiprev;
    le32 ramsize;
    le32 remapbase;
    le32 boardtype;
    le32 boardrev;
};
static_assert(sizeof(bootrom_id) == 24);

struct trx_header {
    le32 magic;
    le32 len;
    le32 crc32;
    le32 flag_version;
    le32 offsets[3];
};
static_assert(sizeof(trx_header) == 28);

struct bwfm_usb_softc;

struct bwfm_usb_rx_data {
    bwfm_usb_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
};

struct bwfm_usb_tx_data {
    bwfm_usb_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
    mbuf* m;
    list_link<bwfm_usb_tx_data> next;
};

struct bwfm_usb_softc {
    bwfm_softc sc_sc; // first: the core's record
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    uint8_t sc_ifaceno;
    uint16_t sc_vendor, sc_product;
    uint32_t sc_chip, sc_chiprev;
    int sc_rx_no, sc_tx_no;
    usbd_pipe* sc_rx_pipeh;
    usbd_pipe* sc_tx_pipeh;
    bwfm_usb_rx_data sc_rx_data[BWFM_RX_LIST_COUNT];
    bwfm_usb_tx_data sc_tx_data[BWFM_TX_LIST_COUNT];
    list<bwfm_usb_tx_data, &bwfm_usb_tx_data::next> sc_tx_free_list;
    mutex sc_rx_lock, sc_tx_lock;
};

struct bwfm_usb_devno {
    uint16_t vendor, product;
};
constexpr bwfm_usb_devno bwfm_usbdevs[] = {
    {0x0a5c, 0xbd1e}, {0x0a5c, 0xbd17}, {0x0a5c, 0xbd1f}, {0x0a5c, 0xbd27}, {0x0a5c, 0x0bdc},
};
static_assert(sizeof bwfm_usbdevs == 5 * 4);

constexpr uint32_t BWFM_REV_3 = 1u << 3;
constexpr bwfm_firmware_selector bwfm_usb_fwtab[] = {
    {43143, BWFM_FWSEL_ALLREVS, "brcmfmac43143"},
    {43235, BWFM_REV_3, "brcmfmac43236b"},
    {43236, BWFM_REV_3, "brcmfmac43236b"},
    {43238, BWFM_REV_3, "brcmfmac43236b"},
    {43242, BWFM_FWSEL_ALLREVS, "brcmfmac43242a"},
    {43566, BWFM_FWSEL_ALLREVS, "brcmfmac43569"},
    {43569, BWFM_FWSEL_ALLREVS, "brcmfmac43569"},
    {0x4373, BWFM_FWSEL_ALLREVS, "brcmfmac4373"},
    {0, 0, nullptr},
};

bwfm_usb_softc* usb_sc(bwfm_softc* bwfm) { return reinterpret_cast<bwfm_usb_softc*>(bwfm); }
const char* xname(bwfm_usb_softc* sc) { return device_xname(sc->sc_sc.sc_dev); }
ifnet* ifp_of(bwfm_usb_softc* sc) { return &sc->sc_sc.sc_ec.ec_if; }
bool started(usbd_status status) { return status == USBD_NORMAL_COMPLETION || status == USBD_IN_PROGRESS; }

usbd_status bwfm_usb_dl_cmd(bwfm_usb_softc* sc, uint8_t cmd, void* buf, uint16_t len)
{
    const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_INTERFACE,
                                    .bRequest = cmd,
                                    .wValue = 0,
                                    .wIndex = sc->sc_ifaceno,
                                    .wLength = len};
    return usbd_do_request(sc->sc_udev, &req, buf);
}

// Control messages

int bwfm_usb_txctl(bwfm_softc* bwfm, char* buf, size_t len)
{
    bwfm_usb_softc* sc = usb_sc(bwfm);
    const usb_device_request req = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                    .bRequest = CDC_SEND_ENCAPSULATED_COMMAND,
                                    .wValue = 0,
                                    .wIndex = sc->sc_ifaceno,
                                    .wLength = uint16_t(len)};
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, buf);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not read ctl packet: %s\n", xname(sc), usbd_errstr(error));
        return 1;
    }
    return 0;
}

int bwfm_usb_rxctl(bwfm_softc* bwfm, char* buf, size_t* len)
{
    bwfm_usb_softc* sc = usb_sc(bwfm);
    const usb_device_request req = {.bmRequestType = UT_READ_CLASS_INTERFACE,
                                    .bRequest = CDC_GET_ENCAPSULATED_RESPONSE,
                                    .wValue = 0,
                                    .wIndex = sc->sc_ifaceno,
                                    .wLength = uint16_t(*len)};
    int actlen = 0;
    const usbd_status error = usbd_do_request_flags(sc->sc_udev, &req, buf, 0, &actlen, BWFM_CTL_TIMEOUT);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not read ctl packet: %s\n", xname(sc), usbd_errstr(error));
        return 1;
    }
    *len = size_t(actlen);
    return 0;
}

// Data frames

int bwfm_usb_txcheck(bwfm_softc* bwfm)
{
    bwfm_usb_softc* sc = usb_sc(bwfm);
    mutex_guard held(sc->sc_tx_lock);
    return sc->sc_tx_free_list.empty() ? ENOBUFS : 0;
}

void bwfm_usb_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    auto* data = static_cast<bwfm_usb_tx_data*>(priv);
    bwfm_usb_softc* sc = data->sc;
    if (data->m) {
        m_freem(data->m);
        data->m = nullptr;
    }
    {
        mutex_guard held(sc->sc_tx_lock);
        sc->sc_tx_free_list.push_back(data);
    }
    if (status == USBD_CANCELLED || status == USBD_NOT_STARTED || !sc->sc_sc.sc_attached)
        return; // the pipe or the interface is being torn down
    ifnet* ifp = ifp_of(sc);
    spl_guard vm(IPL_VM);
    if (status == USBD_NORMAL_COMPLETION) {
        if_statinc(ifp, if_opackets);
    } else {
        if_statinc(ifp, if_oerrors);
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sc->sc_tx_pipeh);
    }
    // Every completion frees a slot: output that waited for one goes on.
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    if_schedule_deferred_start(ifp);
}

int bwfm_usb_txdata(bwfm_softc* bwfm, mbuf** mp)
{
    bwfm_usb_softc* sc = usb_sc(bwfm);
    mbuf* m = *mp;
    const size_t len = size_t(m->pkthdr.len);
    // A frame that does not fit the transfer buffer behind its header is refused: the core counts one
    // output error and frees it.
    if (len + sizeof(bwfm_proto_bcdc_hdr) > BWFM_TXBUFSZ)
        return EMSGSIZE;
    bwfm_usb_tx_data* data;
    {
        mutex_guard held(sc->sc_tx_lock);
        data = sc->sc_tx_free_list.pop_front();
        if (data == nullptr)
            return ENOBUFS;
    }
    uint8_t priority = uint8_t((m->flags & MF_AC_MASK) >> MF_AC_SHIFT);
    if (len >= 14) {
        uint8_t type[2];
        m_copydata(m, 12, 2, type);
        if (load<be16>(type) == ETHERTYPE_EAPOL)
            priority = 0;
    }
    auto* hdr = reinterpret_cast<bwfm_proto_bcdc_hdr*>(data->buf);
    *hdr = {.flags = BWFM_BCDC_FLAG_VER_2, .priority = priority, .flags2 = 0, .data_offset = 0};
    m_copydata(m, 0, int(len), data->buf + sizeof *hdr);
    data->m = m;
    usbd_setup_xfer(data->xfer, data, data->buf, uint32_t(len + sizeof *hdr), XFER_FORCE_SHORT,
                    USBD_NO_TIMEOUT, bwfm_usb_txeof);
    const usbd_status error = usbd_transfer(data->xfer);
    if (!started(error)) {
        // No completion will come for this slot: it goes back at once.
        printf("%s: could not set up new transfer: %s\n", xname(sc), usbd_errstr(error));
        m_freem(data->m);
        data->m = nullptr;
        *mp = nullptr;
        {
            mutex_guard held(sc->sc_tx_lock);
            sc->sc_tx_free_list.push_back(data);
        }
        if_statinc(ifp_of(sc), if_oerrors);
    }
    return 0;
}

mbuf* bwfm_usb_newbuf()
{
    mbuf* m = m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR);
    if (m)
        m->len = m->pkthdr.len = int(BWFM_RX_CLUSTER);
    return m;
}

void bwfm_usb_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

void bwfm_usb_rx_submit(bwfm_usb_rx_data* data)
{
    usbd_setup_xfer(data->xfer, data, data->buf, BWFM_RXBUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT,
                    bwfm_usb_rxeof);
    const usbd_status error = usbd_transfer(data->xfer);
    if (!started(error))
        printf("%s: could not set up new transfer: %s\n", xname(data->sc), usbd_errstr(error));
}

void bwfm_usb_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* data = static_cast<bwfm_usb_rx_data*>(priv);
    bwfm_usb_softc* sc = data->sc;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_CANCELLED || status == USBD_NOT_STARTED)
            return;
        usbd_clear_endpoint_stall_async(sc->sc_rx_pipeh);
        bwfm_usb_rx_submit(data);
        return;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    bool delivered = false;
    if (count >= sizeof(bwfm_proto_bcdc_hdr)) {
        const auto* hdr = reinterpret_cast<const bwfm_proto_bcdc_hdr*>(data->buf);
        const size_t remaining = count - sizeof *hdr, offset = size_t(hdr->data_offset) * 4;
        if (offset < remaining) {
            const size_t len = remaining - offset;
            if (mbuf* m = bwfm_usb_newbuf()) {
                memcpy(m->data, data->buf + sizeof *hdr + offset, len);
                m->len = m->pkthdr.len = int(len);
                mutex_guard held(sc->sc_rx_lock);
                bwfm_rx(&sc->sc_sc, m);
                delivered = true;
            }
        }
    }
    if (!delivered && sc->sc_sc.sc_attached)
        if_statinc(ifp_of(sc), if_ierrors);
    bwfm_usb_rx_submit(data);
}

// Lists

void bwfm_usb_free_rx_list(bwfm_usb_softc* sc)
{
    for (bwfm_usb_rx_data& data : sc->sc_rx_data) {
        if (data.xfer)
            usbd_destroy_xfer(data.xfer);
        data = {};
    }
}

void bwfm_usb_free_tx_list(bwfm_usb_softc* sc)
{
    mutex_guard held(sc->sc_tx_lock);
    while (sc->sc_tx_free_list.pop_front() != nullptr) {
    }
    for (bwfm_usb_tx_data& data : sc->sc_tx_data) {
        if (data.m)
            m_freem(data.m);
        data.m = nullptr;
        if (data.xfer)
            usbd_destroy_xfer(data.xfer);
        data.xfer = nullptr;
        data.buf = nullptr;
    }
}

int bwfm_usb_alloc_rx_list(bwfm_usb_softc* sc)
{
    for (bwfm_usb_rx_data& data : sc->sc_rx_data) {
        data.sc = sc;
        if (usbd_create_xfer(sc->sc_rx_pipeh, BWFM_RXBUFSZ, 0, 0, &data.xfer) != 0) {
            printf("%s: could not create xfer\n", xname(sc));
            data.xfer = nullptr;
            bwfm_usb_free_rx_list(sc);
            return ENOMEM;
        }
        data.buf = static_cast<uint8_t*>(usbd_get_buffer(data.xfer));
    }
    return 0;
}

int bwfm_usb_alloc_tx_list(bwfm_usb_softc* sc)
{
    for (bwfm_usb_tx_data& data : sc->sc_tx_data) {
        data.sc = sc;
        data.m = nullptr;
        if (usbd_create_xfer(sc->sc_tx_pipeh, BWFM_TXBUFSZ, XFER_FORCE_SHORT, 0, &data.xfer) != 0) {
            printf("%s: could not create xfer\n", xname(sc));
            data.xfer = nullptr;
            bwfm_usb_free_tx_list(sc);
            return ENOMEM;
        }
        data.buf = static_cast<uint8_t*>(usbd_get_buffer(data.xfer));
        mutex_guard held(sc->sc_tx_lock);
        sc->sc_tx_free_list.push_back(&data);
    }
    return 0;
}

// Firmware

void close_tx_pipe(bwfm_usb_softc* sc)
{
    if (sc->sc_tx_pipeh) {
        usbd_abort_pipe(sc->sc_tx_pipeh);
        usbd_close_pipe(sc->sc_tx_pipeh);
        sc->sc_tx_pipeh = nullptr;
    }
}

bool bwfm_usb_send_image(bwfm_usb_softc* sc, usbd_xfer* xfer, const uint8_t* image, size_t size,
                         uint32_t bytes)
{
    uint8_t* buf = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    size_t sent = 0;
    while (bytes != size) {
        const size_t block = min(size - sent, TRX_RDL_CHUNK);
        if (block == 0) {
            printf("%s: device reported different size\n", xname(sc));
            return false;
        }
        memcpy(buf, image + sent, block);
        usbd_setup_xfer(xfer, sc, buf, uint32_t(block), XFER_SYNCHRONOUS, USBD_NO_TIMEOUT, nullptr);
        const usbd_status error = usbd_sync_transfer(xfer);
        if (!started(error)) {
            printf("%s: transfer error\n", xname(sc));
            return false;
        }
        sent += block;
        rdl_state state = {};
        if (bwfm_usb_dl_cmd(sc, DL_GETSTATE, &state, sizeof state) != USBD_NORMAL_COMPLETION) {
            printf("%s: transfer error\n", xname(sc));
            return false;
        }
        bytes = state.bytes;
        if (bytes != sent) {
            printf("%s: device reported different size\n", xname(sc));
            return false;
        }
        if (state.state == DL_BAD_HDR || state.state == DL_BAD_CRC) {
            printf("%s: device reported bad hdr/crc\n", xname(sc));
            return false;
        }
    }
    rdl_state state = {};
    if (bwfm_usb_dl_cmd(sc, DL_GETSTATE, &state, sizeof state) != USBD_NORMAL_COMPLETION ||
        state.state != DL_RUNNABLE) {
        printf("%s: dongle not runnable\n", xname(sc));
        return false;
    }
    if (bwfm_usb_dl_cmd(sc, DL_GO, &state, sizeof state) != USBD_NORMAL_COMPLETION) {
        printf("%s: dongle not runnable\n", xname(sc));
        return false;
    }
    return true;
}

int bwfm_usb_load_microcode(bwfm_usb_softc* sc, const uint8_t* image, size_t size)
{
    const auto* trx = reinterpret_cast<const trx_header*>(image);
    if (size < sizeof *trx || trx->magic != TRX_MAGIC || !(uint32_t(trx->flag_version) & TRX_UNCOMP_IMAGE)) {
        printf("%s: invalid firmware\n", xname(sc));
        return 1;
    }
    rdl_state state = {};
    if (bwfm_usb_dl_cmd(sc, DL_START, &state, sizeof state) != USBD_NORMAL_COMPLETION ||
        state.state != DL_WAITING) {
        printf("%s: cannot start fw download\n", xname(sc));
        return 1;
    }
    usbd_xfer* xfer;
    if (usbd_create_xfer(sc->sc_tx_pipeh, TRX_RDL_CHUNK, 0, 0, &xfer) != 0) {
        printf("%s: cannot create xfer\n", xname(sc));
        close_tx_pipe(sc);
        return 1;
    }
    const bool ok = bwfm_usb_send_image(sc, xfer, image, size, state.bytes);
    usbd_destroy_xfer(xfer);
    if (!ok) {
        close_tx_pipe(sc);
        return 1;
    }
    return 0;
}

constexpr bwfm_bus_ops bwfm_usb_bus_ops = {
    .bs_init = nullptr,
    .bs_stop = nullptr, // the bus keeps its transfers running while the interface is down
    .bs_txcheck = bwfm_usb_txcheck,
    .bs_txdata = bwfm_usb_txdata,
    .bs_txctl = bwfm_usb_txctl,
    .bs_rxctl = bwfm_usb_rxctl,
};

usbd_status bwfm_usb_identify(bwfm_usb_softc* sc, uint32_t* chip, uint32_t* chiprev)
{
    bootrom_id id = {};
    const usbd_status error = bwfm_usb_dl_cmd(sc, DL_GETVER, &id, sizeof id);
    *chip = id.chip;
    *chiprev = id.chiprev;
    return error;
}

bool bwfm_usb_download(bwfm_usb_softc* sc)
{
    bwfm_firmware_context ctx;
    bwfm_firmware_context_init(&ctx, sc->sc_chip, sc->sc_chiprev, nullptr, BWFM_FWREQ(BWFM_FILETYPE_UCODE));
    if (!bwfm_firmware_open(&sc->sc_sc, bwfm_usb_fwtab, &ctx))
        return false;
    size_t size;
    const uint8_t* image = bwfm_firmware_data(&ctx, BWFM_FILETYPE_UCODE, &size);
    const int error = bwfm_usb_load_microcode(sc, image, size);
    bwfm_firmware_close(&ctx);
    if (error) {
        aprint_error_dev(sc->sc_sc.sc_dev, "could not load microcode\n");
        return false;
    }
    for (unsigned poll = 0; poll < FW_START_POLLS; poll++) {
        usbd_delay_ms(sc->sc_udev, FW_START_WAIT_MS);
        uint32_t chip, chiprev;
        (void)bwfm_usb_identify(sc, &chip, &chiprev);
        if (chip == BRCMF_POSTBOOT_ID) {
            sc->sc_chip = chip;
            sc->sc_chiprev = chiprev;
            return true;
        }
    }
    aprint_error_dev(sc->sc_sc.sc_dev, "firmware did not start up\n");
    return false;
}

void bwfm_usb_attachhook(device_t self)
{
    auto* sc = device_private<bwfm_usb_softc>(self);
    (void)bwfm_usb_identify(sc, &sc->sc_chip, &sc->sc_chiprev);
    usbd_status error = usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_rx_no), PIPE_EXCLUSIVE, &sc->sc_rx_pipeh);
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open rx pipe: %s\n", usbd_errstr(error));
        sc->sc_rx_pipeh = nullptr;
        return;
    }
    error = usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_tx_no), PIPE_EXCLUSIVE, &sc->sc_tx_pipeh);
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open tx pipe: %s\n", usbd_errstr(error));
        sc->sc_tx_pipeh = nullptr;
        return;
    }
    if (sc->sc_chip != BRCMF_POSTBOOT_ID && !bwfm_usb_download(sc))
        return;
    bootrom_id id = {};
    (void)bwfm_usb_dl_cmd(sc, DL_RESETCFG, &id, sizeof id);
    if (bwfm_usb_alloc_rx_list(sc) != 0 || bwfm_usb_alloc_tx_list(sc) != 0) {
        printf("%s: cannot allocate rx/tx lists\n", xname(sc));
        bwfm_usb_free_rx_list(sc);
        return;
    }
    bwfm_attach(&sc->sc_sc);
    // Without an interface there is nothing to hand frames to.
    if (!sc->sc_sc.sc_attached)
        return;
    for (bwfm_usb_rx_data& data : sc->sc_rx_data)
        bwfm_usb_rx_submit(&data);
}

int bwfm_usb_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(bwfm_usbdevs, uaa->uaa_vendor, uaa->uaa_product,
                            UMATCH_VENDOR_PRODUCT_CONF_IFACE);
}

void bwfm_usb_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<bwfm_usb_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_sc.sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_rx_no = sc->sc_tx_no = -1;
    mutex_init(&sc->sc_rx_lock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&sc->sc_tx_lock, MUTEX_DEFAULT, IPL_VM);
    usbd_attach_banner(self, sc->sc_udev);

    if (usbd_set_config_no(sc->sc_udev, BWFM_USB_CONFIG_NO, true) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration\n");
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, BWFM_USB_IFACE_IDX, &sc->sc_iface) !=
        USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to get interface handle\n");
        return;
    }
    sc->sc_ifaceno = BWFM_USB_IFACE_IDX;
    sc->sc_vendor = uaa->uaa_vendor;
    sc->sc_product = uaa->uaa_product;
    sc->sc_sc.sc_bus_ops = &bwfm_usb_bus_ops;
    sc->sc_sc.sc_proto_ops = &bwfm_proto_bcdc_ops;

    if (usbd_get_device_descriptor(sc->sc_udev)->bNumConfigurations != 1) {
        printf("%s: number of configurations not supported\n", xname(sc));
        return;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (ed == nullptr) {
            printf("%s: no endpoint descriptor for iface %d\n", xname(sc), i);
            return;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        int& slot = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? sc->sc_rx_no : sc->sc_tx_no;
        if (slot == -1)
            slot = ed->bEndpointAddress;
    }
    if (sc->sc_rx_no == -1 || sc->sc_tx_no == -1) {
        printf("%s: missing endpoint\n", xname(sc));
        return;
    }
    config_mountroot(self, bwfm_usb_attachhook);
}

int bwfm_usb_detach(device_t self, int flags)
{
    auto* sc = device_private<bwfm_usb_softc>(self);
    (void)bwfm_detach(&sc->sc_sc, flags);
    if (sc->sc_rx_pipeh) {
        usbd_abort_pipe(sc->sc_rx_pipeh);
        usbd_close_pipe(sc->sc_rx_pipeh);
        sc->sc_rx_pipeh = nullptr;
    }
    close_tx_pipe(sc);
    bwfm_usb_free_rx_list(sc);
    bwfm_usb_free_tx_list(sc);
    mutex_destroy(&sc->sc_rx_lock);
    mutex_destroy(&sc->sc_tx_lock);
    return 0;
}

} // namespace

cfattach bwfm_usb_ca = {
    .name = "bwfm_usb",
    .private_size = sizeof(bwfm_usb_softc),
    .match = bwfm_usb_match,
    .attach = bwfm_usb_attach,
    .detach = bwfm_usb_detach,
    .activate = nullptr,
};

MODULE(MODULE_CLASS_DRIVER, if_bwfm_usb, "wlan");

static int if_bwfm_usb_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
