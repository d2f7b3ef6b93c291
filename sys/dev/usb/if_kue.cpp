// Kawasaki LSI KL5KUSB101B USB 10 Mb/s Ethernet. The chip runs firmware that is sent to it at attach unless
// it says it already runs; it then takes commands, describes itself (station address, multicast slots) in
// an Ethernet descriptor, filters multicast by an exact list, and frames each packet with a 2-byte length.
// There is no MII: the link is up once the interface is initialised.
//
// The firmware belongs to the chip's maker and comes from the firmware loader as three images under "kue":
// code, fixup and trigger, of fixed sizes. A cold adapter found at boot waits for the root file system.
#include "abi/errno.h"
#include "abi/usb.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

constexpr uint8_t KUE_CMD_GET_ETHER_DESCRIPTOR = 0x00, KUE_CMD_SET_MCAST_FILTERS = 0x01,
                  KUE_CMD_SET_PKT_FILTER = 0x02, KUE_CMD_SET_MAC = 0x06, KUE_CMD_SET_URB_SIZE = 0x08,
                  KUE_CMD_SEND_SCAN = 0xff;

constexpr uint16_t KUE_RXFILT_PROMISC = 0x01, KUE_RXFILT_ALLMULTI = 0x02, KUE_RXFILT_UNICAST = 0x04,
                   KUE_RXFILT_BROADCAST = 0x08, KUE_RXFILT_MULTICAST = 0x10;

// The Ethernet descriptor, little-endian, as the adapter gives it.
struct kue_ether_desc {
    uint8_t kue_len;
    uint8_t kue_rsvd0[2];
    uint8_t kue_macaddr[ETHER_ADDR_LEN];
    uint8_t kue_etherstats[4];
    uint8_t kue_maxseg[2];
    uint8_t kue_mcastfilt[2]; // bits 14..0: the number of slots
    uint8_t kue_rsvd1;
};
static_assert(sizeof(kue_ether_desc) == 18);
constexpr uint16_t KUE_MCFILTCNT_MASK = 0x7fff;
// The list goes in one request, whose length has 16 bits; groups beyond what it carries take all-multicast.
constexpr uint16_t KUE_MCFILT_MAX = UINT16_MAX / ETHER_ADDR_LEN;

constexpr uint32_t KUE_BUFSZ = 1536;
constexpr uint32_t KUE_HEADER = 2, KUE_BLOCK = 64;
constexpr uint32_t KUE_MIN_FRAME = 60;
constexpr uint16_t KUE_WARM_RELEASE = 0x0202; // the firmware runs
constexpr unsigned KUE_FIRMWARE_WAIT = 10;    // ms
constexpr uint8_t KUE_IFACE_INDEX = 0;

struct kue_segment {
    const char* image;
    size_t size;
    const char* failed; // takes the device's name and the USB status's
};

constexpr kue_segment kue_segments[] = {
    {"kue_code_seg", 3838, "%s: failed to load code segment: %s\n"},
    {"kue_fix_seg", 720, "%s: failed to load fixup segment: %s\n"},
    {"kue_trig_seg", 8, "%s: failed to load trigger segment: %s\n"},
};

constexpr usb_devno kue_devs[] = {
    {0x0506, 0x03e8}, {0x0506, 0x11f8}, {0x07b8, 0x4000}, {0x06e1, 0x0008}, {0x06e1, 0x0009},
    {0x1668, 0x1200}, {0x07c9, 0x07c9}, {0x03e8, 0x0008}, {0x10bd, 0x1427}, {0x0557, 0x2002},
    {0x0557, 0x4000}, {0x07aa, 0x0001}, {0x2001, 0x4000}, {0x1645, 0x0005}, {0x1645, 0x0008},
    {0x1645, 0x8005}, {0x04bb, 0x0901}, {0x087d, 0x5704}, {0x0951, 0x0008}, {0x05e9, 0x0008},
    {0x05e9, 0x0009}, {0x066b, 0x2202}, {0x1342, 0x0204}, {0x0846, 0x1001}, {0x0846, 0x1002},
    {0x0565, 0x0002}, {0x0565, 0x0005}, {0x0565, 0x0003}, {0x085a, 0x0008}, {0x085a, 0x0009},
    {0x095a, 0x3003}, {0x13d2, 0x0400}, {0x1485, 0x0001}, {0x1485, 0x0002}, {0x0707, 0x0100},
};
static_assert(sizeof kue_devs / sizeof kue_devs[0] == 35);

struct kue_softc {
    usbnet kue_un;
    kue_ether_desc kue_desc;
    uint16_t kue_rxfilt;
    uint8_t* kue_mcfilters; // 6 bytes a slot; null without slots
    uint16_t kue_mcfilter_slots;
};

kue_softc* of_un(usbnet* un) { return static_cast<kue_softc*>(usbnet_softc(un)); }

usbd_status kue_ctl(usbnet* un, uint8_t type, uint8_t command, uint16_t value, void* data, uint16_t length)
{
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = command, .wValue = value, .wIndex = 0, .wLength = length};
    return usbd_do_request(un->udev, &setup, data);
}

void kue_setword(usbnet* un, uint8_t command, uint16_t value)
{
    if (!usbnet_isdying(un))
        (void)kue_ctl(un, UT_WRITE_VENDOR_DEVICE, command, value, nullptr, 0);
}

// One firmware image, whole and of its set size, sent in one request.
int kue_send_segment(usbnet* un, const kue_segment& segment)
{
    firmware_handle* fw;
    if (firmware_open("kue", segment.image, &fw) != 0) {
        printf("kue: firmware %s not found\n", segment.image);
        return ENOENT;
    }
    if (size_t(firmware_get_size(fw)) != segment.size) {
        (void)firmware_close(fw);
        printf("kue: firmware %s not found\n", segment.image);
        return ENOENT;
    }
    auto* image = static_cast<uint8_t*>(firmware_malloc(segment.size));
    int error = firmware_read(fw, 0, image, segment.size);
    (void)firmware_close(fw);
    if (error != 0)
        printf("kue: firmware %s not found\n", segment.image);
    else if (usbd_status err =
                 kue_ctl(un, UT_WRITE_VENDOR_DEVICE, KUE_CMD_SEND_SCAN, 0, image, uint16_t(segment.size));
             err != USBD_NORMAL_COMPLETION) {
        printf(segment.failed, device_xname(un->dev), usbd_errstr(err));
        error = EIO;
    }
    firmware_free(image, segment.size);
    return error;
}

int kue_load_fw(usbnet* un)
{
    const usb_device_descriptor* dd = usbd_get_device_descriptor(un->udev);
    if (dd == nullptr)
        return EIO;
    if (uint16_t(dd->bcdDevice) == KUE_WARM_RELEASE) {
        printf("%s: warm boot, no firmware download\n", device_xname(un->dev));
        return 0;
    }
    printf("%s: cold boot, downloading firmware\n", device_xname(un->dev));
    for (const kue_segment& segment : kue_segments)
        TRY(kue_send_segment(un, segment));
    usbd_delay_ms(un->udev, KUE_FIRMWARE_WAIT);
    (void)usbd_reload_device_desc(un->udev);
    if (usbd_set_config_no(un->udev, 1, true) != USBD_NORMAL_COMPLETION ||
        usbd_device2interface_handle(un->udev, KUE_IFACE_INDEX, &un->iface) != USBD_NORMAL_COMPLETION)
        printf("%s: reset failed\n", device_xname(un->dev));
    usbd_delay_ms(un->udev, KUE_FIRMWARE_WAIT);
    return 0;
}

void kue_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    kue_softc* sc = of_un(un);
    ether_common* ec = usbnet_ec(un);

    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    if (all)
        sc->kue_rxfilt |= KUE_RXFILT_PROMISC;
    else
        sc->kue_rxfilt &= uint16_t(~(KUE_RXFILT_PROMISC | KUE_RXFILT_ALLMULTI));
    uint16_t count = 0;
    {
        mutex_guard held(ec->ec_lock);
        // Without slots there is no list to send: the adapter hears every group.
        all = all || sc->kue_mcfilters == nullptr;
        for (ether_multi* enm : ec->ec_multiaddrs) {
            if (all)
                break;
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0 ||
                count == sc->kue_mcfilter_slots) {
                all = true;
                break;
            }
            memcpy(sc->kue_mcfilters + ETHER_ADDR_LEN * count, enm->enm_addrlo, ETHER_ADDR_LEN);
            count++;
        }
        if (all)
            ec->ec_flags |= ETHER_F_ALLMULTI;
        else
            ec->ec_flags &= ~ETHER_F_ALLMULTI;
    }
    if (all) {
        sc->kue_rxfilt |= KUE_RXFILT_PROMISC | KUE_RXFILT_ALLMULTI;
        sc->kue_rxfilt &= uint16_t(~KUE_RXFILT_MULTICAST);
    } else {
        sc->kue_rxfilt |= KUE_RXFILT_MULTICAST;
        (void)kue_ctl(un, UT_WRITE_VENDOR_DEVICE, KUE_CMD_SET_MCAST_FILTERS, count, sc->kue_mcfilters,
                      uint16_t(count * ETHER_ADDR_LEN));
    }
    kue_setword(un, KUE_CMD_SET_PKT_FILTER, sc->kue_rxfilt);
}

int kue_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    kue_softc* sc = of_un(un);
    uint8_t address[ETHER_ADDR_LEN];
    memcpy(address, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    if (!usbnet_isdying(un))
        (void)kue_ctl(un, UT_WRITE_VENDOR_DEVICE, KUE_CMD_SET_MAC, 0, address, ETHER_ADDR_LEN);
    sc->kue_rxfilt = KUE_RXFILT_UNICAST | KUE_RXFILT_BROADCAST;
    kue_setword(un, KUE_CMD_SET_URB_SIZE, KUE_BLOCK);
    return 0;
}

// Sent in whole blocks, the last padded with zeros.
unsigned kue_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    const uint32_t total = (length + KUE_HEADER + KUE_BLOCK - 1) / KUE_BLOCK * KUE_BLOCK;
    if (total > un->tx_buffer_size)
        return 0;
    usbnet_put_le16(slot->xfer_buffer, uint16_t(length));
    m_copydata(m, 0, int(length), slot->xfer_buffer + KUE_HEADER);
    memset(slot->xfer_buffer + KUE_HEADER + length, 0, total - KUE_HEADER - length);
    return total;
}

// A length beyond the data is cut to it.
void kue_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    if (total < KUE_HEADER)
        return;
    const uint8_t* p = slot->xfer_buffer;
    uint32_t length = usbnet_le16(p);
    if (length > total - KUE_HEADER)
        length = total - KUE_HEADER;
    if (length < KUE_MIN_FRAME || length > USBNET_MAX_RX_FRAME) {
        if_statinc(usbnet_ifp(un), if_ierrors);
        return;
    }
    usbnet_enqueue(un, p + KUE_HEADER, length, 0, 0, 0);
}

constexpr usbnet_ops kue_ops = {
    .uno_mcast = kue_uno_mcast,
    .uno_init = kue_uno_init,
    .uno_tx_prepare = kue_uno_tx_prepare,
    .uno_rx_loop = kue_uno_rx_loop,
};

int kue_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(kue_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// The rest of the attach, once the firmware can be read.
void kue_attach_hook(device_t self)
{
    auto* sc = device_private<kue_softc>(self);
    usbnet* un = &sc->kue_un;

    if (kue_load_fw(un) != 0) {
        aprint_error_dev(self, "loading firmware failed\n");
        return;
    }
    if (usbd_device2interface_handle(un->udev, KUE_IFACE_INDEX, &un->iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    if (!usbnet_have_endpoints(un, false, "missing endpoint\n"))
        return;

    usbnet_attach(un);
    if (kue_ctl(un, UT_READ_VENDOR_DEVICE, KUE_CMD_GET_ETHER_DESCRIPTOR, 0, &sc->kue_desc,
                sizeof sc->kue_desc) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not read Ethernet descriptor\n");
        return;
    }
    memcpy(un->mac_address, sc->kue_desc.kue_macaddr, ETHER_ADDR_LEN);
    sc->kue_mcfilter_slots =
        min(uint16_t(usbnet_le16(sc->kue_desc.kue_mcastfilt) & KUE_MCFILTCNT_MASK), KUE_MCFILT_MAX);
    if (sc->kue_mcfilter_slots != 0)
        sc->kue_mcfilters =
            static_cast<uint8_t*>(kmem_alloc(size_t(sc->kue_mcfilter_slots) * ETHER_ADDR_LEN, KM_SLEEP));
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, nullptr);
}

void kue_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<kue_softc>(self);
    usbnet* un = &sc->kue_un;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &kue_ops, KUE_BUFSZ);
    un->tx_xfer_flags = 0; // transfers are whole blocks
    char* info = usbd_devinfo_alloc(un->udev, false);
    aprint_normal_dev(self, "%s\n", info);
    usbd_devinfo_free(info);
    if (usbd_status err = usbd_set_config_no(un->udev, 1, true); err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    config_mountroot(self, kue_attach_hook);
}

// The interface is stopped before the filter array goes, so that no multicast change can still reach it.
int kue_detach(device_t self, int flags)
{
    auto* sc = device_private<kue_softc>(self);
    const int error = usbnet_detach(self, flags);
    if (sc->kue_mcfilters != nullptr) {
        kmem_free(sc->kue_mcfilters, size_t(sc->kue_mcfilter_slots) * ETHER_ADDR_LEN);
        sc->kue_mcfilters = nullptr;
    }
    return error;
}

} // namespace

constinit cfattach kue_ca = {
    .name = "kue",
    .private_size = sizeof(kue_softc),
    .match = kue_match,
    .attach = kue_attach,
    .detach = kue_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_kue, "usbnet");

static int if_kue_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
