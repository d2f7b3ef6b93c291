// Davicom DM9601 USB 1.1 Ethernet: byte registers behind vendor requests, an internal PHY behind an
// indirect register window, a 64-bit multicast hash, a 3-byte header before every received frame and a
// 2-byte length before every frame sent. Some adapters have no PHY.
#include "abi/errno.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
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

// The multicast hash: the low six bits of the little-endian CRC, by byte (bits 5-3) and bit (bits 2-0).
constexpr uint32_t UDAV_HASH_MASK = 0x3f, UDAV_HASH_BIT_MASK = 7;
// Together with UDAV_HASH_BIT_MASK this splits a six-bit hash: 0x2b (43) gives byte 43 >> 3 = 5
// and bit 43 & 7 = 3, so hashes[5] gets 0x08.
constexpr int UDAV_HASH_BYTE_SHIFT = 3;
// Byte 7, bit 7 is hash index 7 * 8 + 7 = 63, the place of the broadcast address.
constexpr size_t UDAV_BROADCAST_HASH_BYTE = 7;
constexpr uint8_t UDAV_BROADCAST_HASH_BIT = 0x80;

// UDAV_REQ_REG_WRITE sends its bytes in a data stage; UDAV_REQ_REG_WRITE1 carries a single byte in
// wValue and has no data stage.
constexpr uint8_t UDAV_REQ_REG_READ = 0x00, UDAV_REQ_REG_WRITE = 0x01, UDAV_REQ_REG_WRITE1 = 0x03;

constexpr uint16_t UDAV_NCR = 0x00;
constexpr uint8_t UDAV_NCR_RST = 0x01, UDAV_NCR_LBK = 0x06, UDAV_NCR_EXT_PHY = 0x80;
constexpr uint16_t UDAV_RCR = 0x05;
constexpr uint8_t UDAV_RCR_RXEN = 0x01, UDAV_RCR_PRMSC = 0x02, UDAV_RCR_ALL = 0x08, UDAV_RCR_DIS_CRC = 0x10,
                  UDAV_RCR_DIS_LONG = 0x20;
constexpr uint16_t UDAV_EPCR = 0x0b;
// EPOS goes with either command bit: ERPRR starts a PHY register read, ERPRW a write. The driver
// sets the command bit and clears it again itself.
constexpr uint8_t UDAV_EPCR_EPOS = 0x08, UDAV_EPCR_ERPRR = 0x04, UDAV_EPCR_ERPRW = 0x02;
constexpr uint16_t UDAV_EPAR = 0x0c;
constexpr uint8_t UDAV_EPAR_PHY_INTERNAL = 0x40, UDAV_EPAR_REG = 0x1f;
constexpr uint16_t UDAV_EPDRL = 0x0d;
constexpr uint16_t UDAV_PAR = 0x10;
constexpr uint16_t UDAV_MAR = 0x16;
// Eight bytes hold the 64 hash bits. This is also the size of the stack copy in udav_csr_write, so
// it bounds what one block write may carry.
constexpr size_t UDAV_MAR_LEN = 8;
constexpr uint16_t UDAV_GPCR = 0x1e, UDAV_GPR = 0x1f;
constexpr uint8_t UDAV_GP_GEPIO0 = 0x01; // pin 0: an output; high powers the PHY down

constexpr uint32_t UDAV_FLAG_NO_PHY = 0x2;
constexpr uint32_t UDAV_BUFSZ = 1536;
// An Ethernet frame is at least 64 bytes with its check sequence; without those four bytes the
// driver must supply 60.
constexpr uint32_t UDAV_TX_HEADER = 2, UDAV_MIN_FRAME = 60;
// A status byte and a two-byte little-endian length. That length counts the four check-sequence
// bytes at the end of the frame.
constexpr uint32_t UDAV_RX_HEADER = 3, UDAV_RX_FCS = 4;
// UDAV_RSR_ERR is every status bit but 0x40, so it contains UDAV_RSR_LCS too; the receive path
// must test for the collision first.
constexpr uint8_t UDAV_RSR_LCS = 0x20, UDAV_RSR_ERR = 0xbf;
constexpr int UDAV_RESET_TRIES = 1000; // 10 us apart
constexpr uint8_t UDAV_IFACE_INDEX = 0;

struct udav_type {
    usb_devno devno;
    uint32_t flags;
};

// Both udav_match and udav_attach look adapters up here, so an entry is enough to add one. The
// flags decide whether an MII is attached and how receive filtering is done.
constexpr udav_type udav_devs[] = {
    {{0x07aa, 0x9601}, 0},
    {{0x0a46, 0x0268}, 0},
    {{0x0a46, 0x8515}, 0},
    {{0x0fe6, 0x8101}, 0},
    {{0x0fe6, 0x9700}, UDAV_FLAG_NO_PHY},
    {{0x01e1, 0x9601}, 0},
};

usbd_status udav_request(usbnet* un, uint8_t type, uint8_t request, uint16_t value, uint16_t reg,
                         void* buffer, uint16_t length)
{
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = reg, .wLength = length};
    return usbd_do_request(un->udev, &setup, buffer);
}

// `length` registers from `reg`; zeros when the request fails or the device is going.
int udav_csr_read(usbnet* un, uint16_t reg, void* buffer, uint16_t length)
{
    if (usbnet_isdying(un) ||
        udav_request(un, UT_READ_VENDOR_DEVICE, UDAV_REQ_REG_READ, 0, reg, buffer, length) != 0) {
        // Callers such as udav_csr_read1 drop the error, so the buffer must hold something
        // defined: they then see zeros instead of uninitialised stack bytes.
        memset(buffer, 0, length);
        return EIO;
    }
    return 0;
}

// The length must not exceed UDAV_MAR_LEN, the size of the copy below. Callers here pass 6
// (station address), 8 (hash table) and 2 (PHY data). The copy exists because udav_request takes a
// buffer that is not const.
int udav_csr_write(usbnet* un, uint16_t reg, const void* buffer, uint16_t length)
{
    if (usbnet_isdying(un))
        return EIO;
    uint8_t copy[UDAV_MAR_LEN];
    memcpy(copy, buffer, length);
    return udav_request(un, UT_WRITE_VENDOR_DEVICE, UDAV_REQ_REG_WRITE, 0, reg, copy, length) != 0 ? EIO : 0;
}

int udav_csr_write1(usbnet* un, uint16_t reg, uint8_t value)
{
    if (usbnet_isdying(un))
        return EIO;
    return udav_request(un, UT_WRITE_VENDOR_DEVICE, UDAV_REQ_REG_WRITE1, value, reg, nullptr, 0) != 0 ? EIO
                                                                                                      : 0;
}

uint8_t udav_csr_read1(usbnet* un, uint16_t reg)
{
    uint8_t value;
    (void)udav_csr_read(un, reg, &value, 1);
    return value;
}

// Reads the register, then writes it back in a second request. Bits in `clear` win over the same
// bits in `set`. With 0x31 in the register, set 0x0a and clear 0 write 0x3b.
void udav_update(usbnet* un, uint16_t reg, uint8_t set, uint8_t clear)
{
    (void)udav_csr_write1(un, reg, uint8_t((udav_csr_read1(un, reg) | set) & ~clear));
}

// Stops the chip by resetting it. The external PHY is deselected first, then the reset bit is set
// and polled until the chip clears it, a read fails, the device goes away or the 1000 tries are
// used up.
void udav_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    udav_update(un, UDAV_NCR, 0, UDAV_NCR_EXT_PHY);
    udav_update(un, UDAV_NCR, UDAV_NCR_RST, 0);
    for (int i = 0; i < UDAV_RESET_TRIES && !usbnet_isdying(un); i++) {
        uint8_t ncr;
        if (udav_csr_read(un, UDAV_NCR, &ncr, 1) != 0 || !(ncr & UDAV_NCR_RST))
            break;
        delay(10);
    }
    // This wait follows however the loop ended, including when the tries ran out.
    delay(10000);
}

// Programs the receive filter in one of three ways: accept everything, accept all multicast, or
// filter by hash. ec_lock covers the address list and ec_flags; the register requests go out after
// it is released.
void udav_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    ether_common* ec = usbnet_ec(un);
    if (un->driver_flags & UDAV_FLAG_NO_PHY) {
        // Adapters without a PHY get no hash filter: they are set to take everything, and choosing
        // is left to the layers above.
        udav_update(un, UDAV_RCR, UDAV_RCR_ALL, 0);
        udav_update(un, UDAV_RCR, UDAV_RCR_PRMSC, 0);
        return;
    }
    if (ifp->if_flags & IFF_PROMISC) {
        {
            mutex_guard held(ec->ec_lock);
            ec->ec_flags |= ETHER_F_ALLMULTI;
        }
        udav_update(un, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC, 0);
        return;
    }
    uint8_t hashes[UDAV_MAR_LEN] = {};
    // The table written below replaces all eight bytes, so the broadcast bit is put in first,
    // whatever the multicast list holds.
    hashes[UDAV_BROADCAST_HASH_BYTE] = UDAV_BROADCAST_HASH_BIT;
    bool all = false;
    {
        mutex_guard held(ec->ec_lock);
        for (ether_multi* enm : ec->ec_multiaddrs) {
            // Differing low and high addresses mean a range, which cannot be expressed as one hash
            // bit. A single range makes the hash table useless, so the walk ends and all multicast
            // is accepted.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                all = true;
                break;
            }
            uint32_t h = ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN) & UDAV_HASH_MASK;
            hashes[h >> UDAV_HASH_BYTE_SHIFT] |= uint8_t(1u << (h & UDAV_HASH_BIT_MASK));
        }
        if (all)
            ec->ec_flags |= ETHER_F_ALLMULTI;
        else
            ec->ec_flags &= ~ETHER_F_ALLMULTI;
    }
    if (all) {
        udav_update(un, UDAV_RCR, UDAV_RCR_ALL, UDAV_RCR_PRMSC);
        return;
    }
    udav_update(un, UDAV_RCR, 0, UDAV_RCR_ALL);
    (void)udav_csr_write(un, UDAV_MAR, hashes, UDAV_MAR_LEN);
}

// Sets the station address and receive mode, enables the receiver, then powers the PHY up and
// selects its media. Errors of the single register requests are dropped; a device that went away
// meanwhile is reported at the end.
int udav_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    (void)udav_csr_write(un, UDAV_PAR, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    udav_update(un, UDAV_NCR, 0, UDAV_NCR_LBK);
    udav_update(un, UDAV_RCR, UDAV_RCR_DIS_LONG | UDAV_RCR_DIS_CRC, 0);
    if (ifp->if_flags & IFF_PROMISC)
        udav_update(un, UDAV_RCR, UDAV_RCR_ALL | UDAV_RCR_PRMSC, 0);
    else
        udav_update(un, UDAV_RCR, 0, UDAV_RCR_ALL | UDAV_RCR_PRMSC);
    // The receiver is enabled after the filter bits are settled, so that no frame comes in under
    // the old mode.
    udav_update(un, UDAV_RCR, UDAV_RCR_RXEN, 0);
    // The pin is first made an output, then driven low to power the PHY up. This has to precede
    // the media change below, which talks to the PHY.
    udav_update(un, UDAV_GPCR, UDAV_GP_GEPIO0, 0);
    udav_update(un, UDAV_GPR, 0, UDAV_GP_GEPIO0);
    if (mii_data* mii = usbnet_mii(un); mii != nullptr) {
        mutex_guard held(mii->mii_media.ifm_lock);
        // ENXIO from the media change does not fail the init; other errors do.
        if (int error = mii_mediachg(mii); error != 0 && error != ENXIO)
            return error;
    }
    return usbnet_isdying(un) ? EIO : 0;
}

// Reads a PHY register through the window: select it, issue the read, clear the command bit, fetch
// two data bytes. For register 1, EPAR gets 0x41 and EPCR 0x0c. PHY addresses other than 0 give
// EINVAL and a value of 0; a failed data read also yields 0, with success returned.
int udav_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    if (usbnet_isdying(un) || phy != 0)
        return EINVAL;
    (void)udav_csr_write1(un, UDAV_EPAR, uint8_t(UDAV_EPAR_PHY_INTERNAL | (reg & UDAV_EPAR_REG)));
    (void)udav_csr_write1(un, UDAV_EPCR, UDAV_EPCR_EPOS | UDAV_EPCR_ERPRR);
    udav_update(un, UDAV_EPCR, 0, UDAV_EPCR_ERPRR);
    uint8_t data[2];
    (void)udav_csr_read(un, UDAV_EPDRL, data, sizeof data);
    *value = usbnet_le16(data);
    return 0;
}

// The mirror of the read: here the data registers must be filled before the command is issued,
// since the command is what moves them to the PHY. EPCR gets 0x0a, then ERPRW is cleared.
int udav_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (usbnet_isdying(un) || phy != 0)
        return EIO;
    (void)udav_csr_write1(un, UDAV_EPAR, uint8_t(UDAV_EPAR_PHY_INTERNAL | (reg & UDAV_EPAR_REG)));
    uint8_t data[2];
    usbnet_put_le16(data, value);
    (void)udav_csr_write(un, UDAV_EPDRL, data, sizeof data);
    (void)udav_csr_write1(un, UDAV_EPCR, UDAV_EPCR_EPOS | UDAV_EPCR_ERPRW);
    udav_update(un, UDAV_EPCR, 0, UDAV_EPCR_ERPRW);
    return 0;
}

// The link is marked up here and never down.
void udav_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    if ((mii->mii_media_status & IFM_ACTIVE) && IFM_SUBTYPE(mii->mii_media_active) != IFM_NONE)
        usbnet_set_link(un, true);
}

// Lays out one frame behind its length field and returns the transfer size, or 0 when the frame
// does not fit. A 42-byte frame gets 18 zero bytes, a length field of 60 and a transfer of 62
// bytes.
unsigned udav_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    uint32_t length = uint32_t(m->pkthdr.len);
    if (length > un->tx_buffer_size - UDAV_TX_HEADER)
        return 0;
    m_copydata(m, 0, int(length), slot->xfer_buffer + UDAV_TX_HEADER);
    if (length < UDAV_MIN_FRAME) {
        // The padding is written explicitly because the slot's buffer may still hold bytes of an
        // earlier frame, which would otherwise go out on the wire.
        memset(slot->xfer_buffer + UDAV_TX_HEADER + length, 0, UDAV_MIN_FRAME - length);
        length = UDAV_MIN_FRAME;
    }
    // Written after padding, because the field must give the padded length. It does not count its
    // own two bytes.
    usbnet_put_le16(slot->xfer_buffer, uint16_t(length));
    return length + UDAV_TX_HEADER;
}

// A transfer too short for a header and an Ethernet header is an error: its length field would be stale.
void udav_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* p = slot->xfer_buffer;
    if (total < UDAV_RX_HEADER + ETHER_HDR_LEN) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    uint8_t status = p[0];
    uint32_t length = usbnet_le16(p + 1);
    // A late collision is counted as a collision and not as an input error, so it is tested before
    // UDAV_RSR_ERR, which includes this bit.
    if (status & UDAV_RSR_LCS) {
        if_statinc(ifp, if_collisions);
        return;
    }
    // The check above makes total at least 17, so total - 3 cannot wrap, and a length of at least
    // 14 keeps the subtraction of the check sequence from wrapping. A 67-byte transfer may claim
    // up to 64 bytes, of which 60 are passed up.
    if (length < ETHER_HDR_LEN || length > total - UDAV_RX_HEADER || (status & UDAV_RSR_ERR)) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    usbnet_enqueue(un, p + UDAV_RX_HEADER, length - UDAV_RX_FCS, 0, 0, 0);
}

constexpr usbnet_ops udav_ops = {
    .uno_stop = udav_uno_stop,
    .uno_mcast = udav_uno_mcast,
    .uno_init = udav_uno_init,
    .uno_mii_read_reg = udav_uno_mii_read_reg,
    .uno_mii_write_reg = udav_uno_mii_write_reg,
    .uno_mii_statchg = udav_uno_mii_statchg,
    .uno_tx_prepare = udav_uno_tx_prepare,
    .uno_rx_loop = udav_uno_rx_loop,
};

int udav_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(udav_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void udav_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &udav_ops, UDAV_BUFSZ);
    if (!usbnet_attach_device(un, UDAV_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "failed to get interface, err=%s\n"))
        return;
    // The lookup cannot come back null: udav_match accepted the adapter from the same table. The
    // flags must be in place before the interface is attached below, where they decide on the MII.
    un->driver_flags = usb_lookup(udav_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    if (!usbnet_find_endpoints(un, "couldn't get endpoint %d\n"))
        return;
    // The interrupt endpoint is demanded too, although it is cleared just below.
    if (un->endpoints[USBNET_ENDPT_RX] == 0 || un->endpoints[USBNET_ENDPT_TX] == 0 ||
        un->endpoints[USBNET_ENDPT_INTR] == 0) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }
    un->endpoints[USBNET_ENDPT_INTR] = 0; // there, but not used

    usbnet_attach(un);
    // The chip's address registers supply the station address, which must be in un->mac_address
    // before the interface is attached. Without it the attach ends with no interface.
    if (udav_csr_read(un, UDAV_PAR, un->mac_address, ETHER_ADDR_LEN) != 0) {
        aprint_error_dev(self, "read MAC address failed\n");
        return;
    }
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0,
                      (un->driver_flags & UDAV_FLAG_NO_PHY) ? nullptr : &usbnet_mii_any);
}

} // namespace

// The private area is the usbnet structure itself; the driver keeps no state beyond it.
constinit cfattach udav_ca = {
    .name = "udav",
    .private_size = sizeof(usbnet),
    .match = udav_match,
    .attach = udav_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_udav, "usbnet");

// Loading and unloading need no work of their own; other commands are refused with ENOTTY.
static int if_udav_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
