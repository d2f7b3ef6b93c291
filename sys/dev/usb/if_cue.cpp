// CATC USB-EL1201A (Netmate) USB 10 Mb/s Ethernet: byte registers behind vendor requests, the chip's own
// error counters, a 512-bit multicast hash written into its memory, and a 2-byte length before every frame
// each way. There is no MII: the link is up once the interface is initialised.
#include "abi/errno.h"
#include "abi/usb.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

constexpr uint8_t CUE_HASH_ALL = 0xff; // every bit of the table: all multicast

constexpr uint8_t CUE_CMD_WRITEREG = 0xfa, CUE_CMD_READREG = 0xfb, CUE_CMD_GET_MACADDR = 0xf2,
                  CUE_CMD_RESET = 0xf4, CUE_CMD_WRITESRAM = 0xfc;

constexpr uint16_t CUE_ADVANCED_OPMODES = 0x22;
constexpr uint8_t CUE_AOP_SETUP = 0x0b, CUE_AOP_RUNNING = 0x09; // 0x08: the length before each frame
constexpr uint16_t CUE_TX_BUFCNT = 0x23, CUE_RX_BUFCNT = 0x24;
constexpr uint16_t CUE_ETHCTL = 0x60;
constexpr uint8_t CUE_ETHCTL_RX_ON = 0x01, CUE_ETHCTL_MCAST_ON = 0x08, CUE_ETHCTL_PROMISC = 0x10;
constexpr uint16_t CUE_PAR0 = 0x67; // byte 0 of the address; byte 5 at 0x62
constexpr uint16_t CUE_TX_SINGLECOLL = 0x69, CUE_TX_MULTICOLL = 0x6b, CUE_TX_EXCESSCOLL = 0x6d,
                   CUE_RX_FRAMEERR = 0x6f;
constexpr uint16_t CUE_LEDCTL = 0x81;
constexpr uint8_t CUE_LEDCTL_FOLLOW_LINK = 0x08;
constexpr uint16_t CUE_MCAST_TABLE_ADDR = 0xfa80;
// 64 bytes are the 512 bits of the table. The length must stay a power of two, since cue_hash uses
// it less one as a mask.
constexpr size_t CUE_MCAST_TABLE_LEN = 64;

constexpr uint32_t CUE_BUFSZ = 1536;
constexpr uint32_t CUE_HEADER = 2;
constexpr unsigned CUE_RESET_WAIT = 1; // ms
constexpr uint8_t CUE_IFACE_INDEX = 0;

constexpr usb_devno cue_devs[] = {
    {0x0423, 0x000a},
    {0x0423, 0x000c},
    {0x08d1, 0x0001},
};

// Per-device state: the common usbnet part and the host's copy of the multicast table, which
// cue_uno_mcast rebuilds and sends whole.
struct cue_softc {
    usbnet cue_un;
    uint8_t cue_mctab[CUE_MCAST_TABLE_LEN];
};

// Common path of the vendor requests in this driver. For register access, index carries the
// register number and value the byte to write.
usbd_status cue_request(usbnet* un, uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                        uint16_t length)
{
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    return usbd_do_request(un->udev, &setup, data);
}

// Returns 0 both for a zero register and for a failed read or a dying device, so cue_uno_tick adds
// nothing to its statistics in those cases.
uint16_t cue_csr_read_2(usbnet* un, uint16_t reg)
{
    uint8_t data[2];
    if (usbnet_isdying(un) || cue_request(un, UT_READ_VENDOR_DEVICE, CUE_CMD_READREG, 0, reg, data, 2) != 0)
        return 0;
    return usbnet_le16(data);
}

// The byte travels in the setup packet itself, so there is no data stage. A failed write is
// dropped and the caller does not learn of it.
void cue_csr_write_1(usbnet* un, uint16_t reg, uint8_t value)
{
    if (!usbnet_isdying(un))
        (void)cue_request(un, UT_WRITE_VENDOR_DEVICE, CUE_CMD_WRITEREG, value, reg, nullptr, 0);
}

void cue_reset(usbnet* un)
{
    if (usbnet_isdying(un))
        return;
    if (cue_request(un, UT_WRITE_VENDOR_DEVICE, CUE_CMD_RESET, 0, 0, nullptr, 0) != 0)
        printf("%s: reset failed\n", device_xname(un->dev));
    // The wait follows a failed request too, so callers can go on to write registers without a
    // delay of their own.
    usbd_delay_ms(un->udev, CUE_RESET_WAIT);
}

// Bit h AND 7 of byte (h >> 3) AND 63, for h the little-endian CRC of each address; the broadcast address
// always has its bit.
void cue_hash(void* table, const uint8_t* address)
{
    // Nine bits of the CRC choose one of 512 table bits. For low bits 0x1ab, 0x1ab >> 3 is 53 and
    // 0x1ab & 7 is 3, so bit 3 (0x08) of byte 53 is set.
    uint32_t h = ether_crc32_le(address, ETHER_ADDR_LEN);
    static_cast<uint8_t*>(table)[(h >> 3) & (CUE_MCAST_TABLE_LEN - 1)] |= uint8_t(1u << (h & 7));
}

void cue_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    uint8_t* table = static_cast<cue_softc*>(usbnet_softc(un))->cue_mctab;
    // cue_hash only sets bits, so without clearing first the groups that have been left would stay
    // in the filter.
    memset(table, 0, CUE_MCAST_TABLE_LEN);
    // A true result selects all multicast. The table of ones covers broadcast as well, which is
    // why that address is hashed only in the other branch.
    if (usbnet_mcast_walk(un, cue_hash, table)) {
        memset(table, CUE_HASH_ALL, CUE_MCAST_TABLE_LEN);
    } else {
        static constexpr uint8_t broadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        cue_hash(table, broadcast);
    }
    if (!usbnet_isdying(un))
        (void)cue_request(un, UT_WRITE_VENDOR_DEVICE, CUE_CMD_WRITESRAM, 0, CUE_MCAST_TABLE_ADDR, table,
                          CUE_MCAST_TABLE_LEN);
}

int cue_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    // The receiver is turned off first and turned on again only after the resets and once the
    // station address is written.
    cue_csr_write_1(un, CUE_ETHCTL, 0);
    cue_reset(un);
    cue_reset(un);
    cue_csr_write_1(un, CUE_ADVANCED_OPMODES, CUE_AOP_SETUP);
    const uint8_t* address = CLLADDR(ifp->if_sadl);
    // The address registers run downwards: address[0] goes to 0x67, address[1] to 0x66 and
    // address[5] to 0x62.
    for (size_t i = 0; i < ETHER_ADDR_LEN; i++)
        cue_csr_write_1(un, uint16_t(CUE_PAR0 - i), address[i]);
    // The value is 0x09 normally and 0x19 in promiscuous mode.
    uint8_t control = CUE_ETHCTL_RX_ON | CUE_ETHCTL_MCAST_ON;
    if (ifp->if_flags & IFF_PROMISC)
        control |= CUE_ETHCTL_PROMISC;
    cue_csr_write_1(un, CUE_ETHCTL, control);
    cue_csr_write_1(un, CUE_RX_BUFCNT, 1);
    cue_csr_write_1(un, CUE_TX_BUFCNT, 1);
    // The chip leaves setup mode only now, with address, filter mode and buffer counts written.
    // Both mode values include 0x08, so the length prefix stays on throughout.
    cue_csr_write_1(un, CUE_ADVANCED_OPMODES, CUE_AOP_RUNNING);
    cue_csr_write_1(un, CUE_LEDCTL, CUE_LEDCTL_FOLLOW_LINK);
    return 0;
}

void cue_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    // Reception is disabled before the reset, in the same order as at the start of cue_uno_init.
    cue_csr_write_1(un, CUE_ETHCTL, 0);
    cue_reset(un);
}

unsigned cue_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    // The helper writes the 2-byte length ahead of the frame, the counterpart of the header that
    // cue_uno_rx_loop takes off.
    return usbnet_tx_length_first(un, m, slot);
}

void cue_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    const uint8_t* p = slot->xfer_buffer;
    // The header is read only if both of its bytes arrived; a shorter transfer counts as length 0
    // and is rejected below.
    const uint32_t length = total < CUE_HEADER ? 0 : usbnet_le16(p);
    // The first test guards the subtraction, which would wrap for a total below 2. With a total of
    // 66, a length of 60 passes and the 4 bytes after it are ignored, while 65 exceeds the 64
    // available and counts as an error.
    if (total < CUE_HEADER || length > total - CUE_HEADER || length < ETHER_HDR_LEN) {
        if_statinc(usbnet_ifp(un), if_ierrors);
        return;
    }
    usbnet_enqueue(un, p + CUE_HEADER, length, 0, 0, 0);
}

void cue_uno_tick(usbnet* un)
{
    ifnet* ifp = usbnet_ifp(un);
    // A nonzero counter adds a single input error per tick, whatever its value.
    if (cue_csr_read_2(un, CUE_RX_FRAMEERR) != 0)
        if_statinc(ifp, if_ierrors);
    // Summed in 32 bits, as three 16-bit counters can reach 196605.
    const uint32_t collisions = uint32_t(cue_csr_read_2(un, CUE_TX_SINGLECOLL)) +
                                cue_csr_read_2(un, CUE_TX_MULTICOLL) + cue_csr_read_2(un, CUE_TX_EXCESSCOLL);
    if_statadd(ifp, if_collisions, collisions);
}

constexpr usbnet_ops cue_ops = {
    .uno_stop = cue_uno_stop,
    .uno_mcast = cue_uno_mcast,
    .uno_init = cue_uno_init,
    .uno_tx_prepare = cue_uno_tx_prepare,
    .uno_rx_loop = cue_uno_rx_loop,
    .uno_tick = cue_uno_tick,
};

int cue_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(cue_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void cue_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<cue_softc>(self);
    usbnet* un = &sc->cue_un;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    // This comes first because the calls below work on the usbnet fields it prepares, and
    // cue_request needs un->udev.
    usbnet_single_slot_setup(un, self, uaa->uaa_device, &cue_ops, CUE_BUFSZ);
    if (!usbnet_attach_device(un, CUE_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;

    usbnet_attach(un);
    // The address is read straight into un->mac_address, and this has to happen before
    // usbnet_attach_ifp brings in the network interface that uses it.
    if (usbnet_isdying(un) || cue_request(un, UT_READ_VENDOR_DEVICE, CUE_CMD_GET_MACADDR, 0, 0,
                                          un->mac_address, ETHER_ADDR_LEN) != 0)
        printf("%s: read MAC address failed\n", device_xname(self));
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, nullptr);
}

} // namespace

// private_size covers the whole cue_softc, multicast table included. The table is part of that
// structure, so the common usbnet_detach is enough and nothing needs freeing separately.
constinit cfattach cue_ca = {
    .name = "cue",
    .private_size = sizeof(cue_softc),
    .match = cue_match,
    .attach = cue_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_cue, "usbnet");

static int if_cue_modcmd(module_cmd command, void*)
{
    // Neither loading nor unloading has work to do here; other commands get ENOTTY.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
