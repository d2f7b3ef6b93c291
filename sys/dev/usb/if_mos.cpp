// MosChip MCS7730, MCS7830 and MCS7832 USB 10/100 Ethernet: byte registers behind two vendor requests, an
// MII port to the PHY, a 64-bit multicast hash and one status byte after every received frame. Frames are
// sent bare.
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

// The multicast hash: the top 3 bits of the big-endian CRC pick the byte of the table, the next 3 the bit;
// the broadcast address's bit is always set.
constexpr int MOS_HASH_BYTE_SHIFT = 29, MOS_HASH_BIT_SHIFT = 26;
// A worked case: a CRC whose top six bits are 101 011 picks byte 5 and bit 3, so 0x08 is set in
// that byte.
constexpr uint32_t MOS_HASH_BIT_MASK = 7;
constexpr size_t MOS_BROADCAST_HASH_BYTE = 7;
constexpr uint8_t MOS_BROADCAST_HASH_BIT = 0x80;

constexpr uint8_t MOS_UR_READREG = 0x0e, MOS_UR_WRITEREG = 0x0d;

constexpr uint16_t MOS_MCAST_TABLE = 0x00;
constexpr size_t MOS_MCAST_LEN = 8;
constexpr uint16_t MOS_IPG0 = 0x08, MOS_IPG1 = 0x09;
constexpr uint16_t MOS_PHY_DATA = 0x0a;
constexpr uint16_t MOS_PHY_CTL = 0x0c;
constexpr uint8_t MOS_PHYCTL_PHYADDR = 0x1f, MOS_PHYCTL_WRITE = 0x20, MOS_PHYCTL_READ = 0x40;
constexpr uint16_t MOS_PHY_STS = 0x0d;
constexpr uint8_t MOS_PHYSTS_PHYREG = 0x1f, MOS_PHYSTS_READY = 0x40, MOS_PHYSTS_PENDING = 0x80;
constexpr uint16_t MOS_CTL = 0x0e;
constexpr uint8_t MOS_CTL_RX_PROMISC = 0x01, MOS_CTL_ALLMULTI = 0x02, MOS_CTL_SLEEP = 0x04,
                  MOS_CTL_TX_ENB = 0x08, MOS_CTL_RX_ENB = 0x10, MOS_CTL_FDX_ENB = 0x20,
                  MOS_CTL_SPEEDSEL = 0x40, MOS_CTL_BS_ENB = 0x80;
// 0xe4 is BS_ENB, SPEEDSEL, FDX_ENB and SLEEP together (0x80 + 0x40 + 0x20 + 0x04). Masking with
// it drops the promiscuous, all-multicast, transmit and receive bits and leaves speed and duplex
// as they were.
constexpr uint8_t MOS_CTL_RESET_KEEP = 0xe4;
constexpr uint16_t MOS_MAC = 0x0f;
constexpr uint16_t MOS_FRAME_DROP_CNT = 0x15;
constexpr uint16_t MOS_PAUSE_TRHD = 0x16;

constexpr uint32_t MCS7730 = 0x1, MCS7830 = 0x2, MCS7832 = 0x4;
constexpr uint32_t MOS_BUFSZ = 1519;
constexpr int MOS_TIMEOUT = 1000;
// A good frame has bit 0x20 set and bits 0x01, 0x04, 0x08 and 0x10 clear; the other bits are
// ignored. So 0x22 passes (0x22 & 0x3d is 0x20) and 0x21 does not.
constexpr uint8_t MOS_RXSTS_MASK = 0x3d, MOS_RXSTS_VALID = 0x20;
constexpr uint32_t MOS_RX_STATUS_LEN = 1, MOS_RX_MIN = 2; // the status byte ends each transfer
constexpr int MOS_PAUSE_CLEARS = 3;                       // the pause threshold is written 0 thrice
constexpr int IFM_GLOBAL_OPTIONS = 0x0ff00000;
constexpr uint8_t MOS_IFACE_INDEX = 0;

struct mos_type {
    usb_devno devno;
    uint32_t flags;
};

// mos_match and mos_attach search this same table, so a device added here is both claimed and
// given its flags.
constexpr mos_type mos_devs[] = {
    {{0x9710, 0x7730}, MCS7730},
    {{0x9710, 0x7830}, MCS7830},
    {{0x9710, 0x7832}, MCS7832},
    {{0x0df6, 0x0021}, MCS7830},
};

usbd_status mos_request(usbnet* un, uint8_t type, uint8_t request, uint16_t reg, void* buffer,
                        uint16_t length)
{
    // The register number travels in wIndex and wValue stays 0; the data stage carries the
    // register bytes.
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = 0, .wIndex = reg, .wLength = length};
    return usbd_do_request(un->udev, &setup, buffer);
}

// Reads and writes of `length` bytes; 0 or EIO. A dying device is not asked.
int mos_read(usbnet* un, uint16_t reg, void* buffer, uint16_t length)
{
    if (usbnet_isdying(un) ||
        mos_request(un, UT_READ_VENDOR_DEVICE, MOS_UR_READREG, reg, buffer, length) != 0) {
        // Zeroing on failure gives callers that go on regardless a defined value, which
        // mos_reg_read_1 relies on when it returns its byte.
        memset(buffer, 0, length);
        return EIO;
    }
    return 0;
}

int mos_write(usbnet* un, uint16_t reg, const void* data, uint16_t length)
{
    if (usbnet_isdying(un))
        return EIO;
    // The request takes a writable buffer while the caller's data is const, hence the copy. It
    // holds eight bytes, so length must not exceed MOS_MCAST_LEN; the callers pass 1, 2, 6 or 8.
    uint8_t copy[MOS_MCAST_LEN];
    memcpy(copy, data, length);
    return mos_request(un, UT_WRITE_VENDOR_DEVICE, MOS_UR_WRITEREG, reg, copy, length) != 0 ? EIO : 0;
}

uint8_t mos_reg_read_1(usbnet* un, uint16_t reg)
{
    uint8_t value;
    // The byte is set even when the read fails, because mos_read fills it with 0. The message is
    // left out for a dying device, where failure is expected.
    if (mos_read(un, reg, &value, 1) != 0 && !usbnet_isdying(un))
        aprint_error_dev(un->dev, "read reg %x\n", unsigned(reg));
    return value;
}

void mos_reg_write_1(usbnet* un, uint16_t reg, uint8_t value)
{
    if (mos_write(un, reg, &value, 1) != 0 && !usbnet_isdying(un))
        aprint_error_dev(un->dev, "write reg %x <- %x\n", unsigned(reg), unsigned(value));
}

void mos_reg_write_2(usbnet* un, uint16_t reg, uint16_t value)
{
    uint8_t bytes[2];
    // Two-byte registers are little-endian on the wire: 0x1234 goes out as 34 12.
    usbnet_put_le16(bytes, value);
    if (mos_write(un, reg, bytes, 2) != 0 && !usbnet_isdying(un))
        aprint_error_dev(un->dev, "write reg2 %x <- %x\n", unsigned(reg), unsigned(value));
}

void mos_reset(usbnet* un)
{
    // Stops both directions and the wide-open receive modes but keeps the negotiated speed and
    // duplex, then clears the drop counter and busy-waits 1 ms.
    mos_reg_write_1(un, MOS_CTL, mos_reg_read_1(un, MOS_CTL) & MOS_CTL_RESET_KEEP);
    mos_reg_write_1(un, MOS_FRAME_DROP_CNT, 0);
    delay(1000);
}

// Starts a PHY access and waits for the chip to say it is done.
int mos_phy_access(usbnet* un, int phy, int reg, uint8_t direction)
{
    // The PHY address and direction must be in place first, since the PENDING bit in the second
    // write is what starts the access. Reading register 4 of PHY 1 writes 0x41 here and then 0x84.
    mos_reg_write_1(un, MOS_PHY_CTL, uint8_t((phy & MOS_PHYCTL_PHYADDR) | direction));
    mos_reg_write_1(un, MOS_PHY_STS, uint8_t((reg & MOS_PHYSTS_PHYREG) | MOS_PHYSTS_PENDING));
    // No delay is needed between polls, as each one is a USB request of its own. A failed poll
    // reads as 0, counts as not ready and uses up one of the tries.
    for (int i = 0; i < MOS_TIMEOUT; i++) {
        if (usbnet_isdying(un))
            return ENXIO;
        if (mos_reg_read_1(un, MOS_PHY_STS) & MOS_PHYSTS_READY)
            return 0;
    }
    return EIO;
}

int mos_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    if (usbnet_isdying(un))
        return ENXIO;
    mos_reg_write_2(un, MOS_PHY_DATA, 0);
    if (int error = mos_phy_access(un, phy, reg, MOS_PHYCTL_READ); error != 0) {
        // ENXIO means the device is going away and is passed on quietly; only a real timeout is
        // reported.
        if (error == EIO)
            aprint_error_dev(un->dev, "read PHY failed\n");
        return error;
    }
    uint8_t bytes[2];
    if (mos_read(un, MOS_PHY_DATA, bytes, 2) != 0)
        aprint_error_dev(un->dev, "read reg2 %x\n", unsigned(MOS_PHY_DATA));
    *value = usbnet_le16(bytes);
    return 0;
}

int mos_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (usbnet_isdying(un))
        return ENXIO;
    // The value has to be in the data register before mos_phy_access starts the write, which sends
    // whatever is there.
    mos_reg_write_2(un, MOS_PHY_DATA, value);
    int error = mos_phy_access(un, phy, reg, MOS_PHYCTL_WRITE);
    if (error == EIO)
        aprint_error_dev(un->dev, "write PHY failed\n");
    return error;
}

// The link is marked up here and never down.
void mos_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    uint8_t control = mos_reg_read_1(un, MOS_CTL);
    // Both directions are stopped while duplex and speed change; the last write of this method
    // starts them again.
    mos_reg_write_1(un, MOS_CTL, control & uint8_t(~(MOS_CTL_TX_ENB | MOS_CTL_RX_ENB)));
    mos_reg_write_1(un, MOS_FRAME_DROP_CNT, 0);
    // The new value is built from the one read above, so bits that have nothing to do with the
    // media survive. SPEEDSEL also keeps its old setting unless the media is valid, active and one
    // of the two types below.
    control &= uint8_t(~(MOS_CTL_FDX_ENB | MOS_CTL_TX_ENB | MOS_CTL_RX_ENB));
    if ((mii->mii_media_active & IFM_GLOBAL_OPTIONS) == IFM_FDX)
        control |= MOS_CTL_FDX_ENB;
    if ((mii->mii_media_status & (IFM_AVALID | IFM_ACTIVE)) == (IFM_AVALID | IFM_ACTIVE)) {
        switch (IFM_SUBTYPE(mii->mii_media_active)) {
        case IFM_10_T:
            control &= uint8_t(~MOS_CTL_SPEEDSEL);
            usbnet_set_link(un, true);
            break;
        case IFM_100_TX:
            control |= MOS_CTL_SPEEDSEL;
            usbnet_set_link(un, true);
            break;
        }
    }
    // Transmit and receive come back on whatever the media state, so they do not depend on the
    // link being up.
    mos_reg_write_1(un, MOS_CTL, control | MOS_CTL_TX_ENB | MOS_CTL_RX_ENB);
}

// The hash: bit (h >> 26) & 7 of byte h >> 29, h the big-endian CRC; byte 7's top bit is the broadcast
// address's, in every table.
void mos_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    ether_common* ec = usbnet_ec(un);
    // Both wide-open modes start cleared and are set again below only if still wanted. The
    // transmit and receive enables stay as read, so changing the filter does not start or stop
    // traffic.
    uint8_t control = mos_reg_read_1(un, MOS_CTL) & uint8_t(~(MOS_CTL_RX_PROMISC | MOS_CTL_ALLMULTI));
    uint8_t hashes[MOS_MCAST_LEN] = {};
    {
        // The lock covers the address list and ec_flags. It is released before the hash and
        // control writes, which are USB requests that wait on the device.
        mutex_guard held(ec->ec_lock);
        if (ifp->if_flags & IFF_PROMISC) {
            ec->ec_flags |= ETHER_F_ALLMULTI;
            control |= MOS_CTL_RX_PROMISC | MOS_CTL_ALLMULTI;
        } else {
            ec->ec_flags &= ~ETHER_F_ALLMULTI;
            for (ether_multi* enm : ec->ec_multiaddrs) {
                // An entry whose two ends differ is a range of addresses, which the hash cannot
                // express. All multicast is accepted instead, the bits gathered so far are dropped
                // and the walk ends.
                if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                    ec->ec_flags |= ETHER_F_ALLMULTI;
                    memset(hashes, 0, sizeof hashes);
                    control |= MOS_CTL_ALLMULTI;
                    break;
                }
                // Different addresses may share a bit, so the hash can let through groups nobody
                // joined but does not miss one that was.
                uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
                hashes[h >> MOS_HASH_BYTE_SHIFT] |=
                    uint8_t(1u << ((h >> MOS_HASH_BIT_SHIFT) & MOS_HASH_BIT_MASK));
            }
        }
    }
    hashes[MOS_BROADCAST_HASH_BYTE] |= MOS_BROADCAST_HASH_BIT;
    if (mos_write(un, MOS_MCAST_TABLE, hashes, MOS_MCAST_LEN) != 0)
        printf("%s: failed\n", "mos_write_mcast");
    // The table is written before the control byte, so leaving all-multicast mode does not expose
    // the old hash.
    mos_reg_write_1(un, MOS_CTL, control);
}

int mos_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (!usbnet_isdying(un))
        mos_reset(un);
    // mos_reset above left transmit and receive off, so the station address is set before any
    // frame can arrive under it.
    if (mos_write(un, MOS_MAC, un->mac_address, ETHER_ADDR_LEN) != 0)
        printf("%s: failed\n", "mos_writemac");
    mos_reg_write_1(un, MOS_IPG0, mos_reg_read_1(un, MOS_IPG0));
    mos_reg_write_1(un, MOS_IPG1, mos_reg_read_1(un, MOS_IPG1));
    uint8_t control = mos_reg_read_1(un, MOS_CTL);
    // Wakes the chip and enables both directions, undoing what mos_reset cleared. Speed and duplex
    // are left to mos_uno_mii_statchg.
    control = uint8_t((control & ~MOS_CTL_SLEEP) | MOS_CTL_TX_ENB | MOS_CTL_RX_ENB | MOS_CTL_BS_ENB);
    mos_reg_write_1(un, MOS_CTL, control);
    return 0;
}

void mos_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (!usbnet_isdying(un))
        mos_reset(un);
}

unsigned mos_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    uint32_t length = uint32_t(m->pkthdr.len);
    // A return of 0 means nothing was prepared. Otherwise the result is the transfer length, here
    // just the frame length, as no header is added.
    if (length > un->tx_buffer_size)
        return 0;
    m_copydata(m, 0, int(length), slot->xfer_buffer);
    return length;
}

void mos_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    if (total < MOS_RX_MIN)
        return;
    ifnet* ifp = usbnet_ifp(un);
    // With total 65 the frame is bytes 0 to 64 less the last: length is 64 and the status byte is
    // at offset 64.
    uint32_t length = total - MOS_RX_STATUS_LEN;
    uint8_t status = slot->xfer_buffer[length];
    if (length > un->rx_buffer_size || (status & MOS_RXSTS_MASK) != MOS_RXSTS_VALID ||
        length < ETHER_HDR_LEN) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    // The checksum argument is 0 because this chip reports no checksum results, and no CRC flag is
    // passed with the frame.
    usbnet_enqueue(un, slot->xfer_buffer, length, 0, 0, 0);
}

constexpr usbnet_ops mos_ops = {
    .uno_stop = mos_uno_stop,
    .uno_mcast = mos_uno_mcast,
    .uno_init = mos_uno_init,
    .uno_mii_read_reg = mos_uno_mii_read_reg,
    .uno_mii_write_reg = mos_uno_mii_write_reg,
    .uno_mii_statchg = mos_uno_mii_statchg,
    .uno_tx_prepare = mos_uno_tx_prepare,
    .uno_rx_loop = mos_uno_rx_loop,
};

int mos_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(mos_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void mos_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    // The last argument is the buffer size, which mos_uno_tx_prepare and mos_uno_rx_loop later use
    // as their limits.
    usbnet_single_slot_setup(un, self, uaa->uaa_device, &mos_ops, MOS_BUFSZ);
    if (!usbnet_attach_device(un, MOS_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "failed getting interface handle, err=%s\n"))
        return;
    // The lookup result is used directly because mos_match has already found these ids in the same
    // table.
    un->driver_flags = usb_lookup(mos_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    aprint_normal_dev(self, "%s\n",
                      (un->driver_flags & MCS7730)   ? "MCS7730"
                      : (un->driver_flags & MCS7830) ? "MCS7830"
                                                     : "MCS7832");

    usbnet_attach(un);
    (void)mos_reg_read_1(un, MOS_PAUSE_TRHD);
    for (int i = 0; i < MOS_PAUSE_CLEARS; i++)
        mos_reg_write_1(un, MOS_PAUSE_TRHD, 0);
    // The address must be known before the interface is attached. If it cannot be read, attach
    // ends here and usbnet_attach_ifp is not called.
    if (mos_read(un, MOS_MAC, un->mac_address, ETHER_ADDR_LEN) != 0) {
        printf("%s: failed\n", "mos_readmac");
        aprint_error_dev(self, "couldn't read MAC address\n");
        return;
    }
    usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

constinit cfattach mos_ca = {
    .name = "mos",
    .private_size = sizeof(usbnet),
    .match = mos_match,
    .attach = mos_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_mos, "usbnet");

// There is nothing to set up or tear down per module, so INIT and FINI succeed at once and any
// other command gets ENOTTY.
static int if_mos_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
