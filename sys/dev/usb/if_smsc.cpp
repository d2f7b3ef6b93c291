// SMSC LAN95xx USB 10/100 Ethernet. The chip's 32-bit registers are reached by two vendor requests, its
// internal PHY at MII address 1 through an address and data register pair. Every received frame comes
// behind a status word and two bytes of padding, with its check sequence; every frame sent goes behind two
// command words.
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/if_ether.h"
#include "abi/sockio.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "libprop/proplib.h"
#include "net/if.h"

namespace {

constexpr unsigned SMSC_POLL_DELAY = 5; // us between the reads of a register waited on
constexpr uint32_t SMSC_INTR_STATUS_ALL = 0xffffffff;
constexpr uint32_t SMSC_TX_CTRL_1 = 4; // the second command word
constexpr uint32_t SMSC_RX_STATUS = 4, SMSC_RX_ALIGN = 4;
constexpr size_t SMSC_ADDRH = 4; // the address's two bytes in MAC_ADDRH
constexpr uint8_t SMSC_NO_ADDRESS = 0xff;

// The multicast hash: the top bit of the big-endian CRC picks the word of the table, the next 5 the bit.
constexpr int SMSC_HASH_WORD_SHIFT = 31, SMSC_HASH_BIT_SHIFT = 26;
constexpr uint32_t SMSC_HASH_BIT_MASK = 31;

constexpr uint8_t SMSC_UR_WRITE_REG = 0xa0, SMSC_UR_READ_REG = 0xa1;

constexpr uint16_t SMSC_ID_REV = 0x000;
constexpr uint16_t SMSC_INTR_STATUS = 0x008;
constexpr uint16_t SMSC_TX_CFG = 0x010;
constexpr uint32_t SMSC_TX_CFG_ON = 0x00000004;
constexpr uint16_t SMSC_HW_CFG = 0x014;
constexpr uint32_t SMSC_HW_CFG_BIR = 0x1000;   // answer an empty bulk in with a zero-length packet
constexpr uint32_t SMSC_HW_CFG_RXDOFF = 0x400; // two bytes before each received frame
constexpr uint32_t SMSC_HW_CFG_MEF = 0x20;     // several frames in one transfer
constexpr uint32_t SMSC_HW_CFG_LRST = 0x8;     // soft reset
constexpr uint32_t SMSC_HW_CFG_BCE = 0x2;      // burst cap
constexpr uint16_t SMSC_PM_CTRL = 0x020;
constexpr uint32_t SMSC_PM_CTRL_PHY_RST = 0x10;
constexpr uint16_t SMSC_LED_GPIO_CFG = 0x024;
constexpr uint32_t SMSC_LED_GPIO_CFG_LEDS = 0x01110000; // speed, link and duplex
constexpr uint16_t SMSC_AFC_CFG = 0x02c;
constexpr uint32_t SMSC_AFC_CFG_DEFAULT = 0x00f830a1;
constexpr uint32_t SMSC_AFC_CFG_ENABLES = 0xf; // back-pressure and pause on the thresholds
constexpr uint16_t SMSC_BURST_CAP = 0x038;
constexpr uint16_t SMSC_BULK_IN_DLY = 0x06c;
constexpr uint32_t SMSC_BULK_IN_DLY_DEFAULT = 0x2000;
constexpr uint16_t SMSC_MAC_CSR = 0x100;
constexpr uint32_t SMSC_MAC_CSR_RXEN = 0x4, SMSC_MAC_CSR_TXEN = 0x8;
constexpr uint32_t SMSC_MAC_CSR_BIT8 = 0x100; // cleared at init
constexpr uint32_t SMSC_MAC_CSR_HPFILT = 0x2000, SMSC_MAC_CSR_PRMS = 0x40000, SMSC_MAC_CSR_MCPAS = 0x80000;
constexpr uint32_t SMSC_MAC_CSR_FDPX = 0x100000, SMSC_MAC_CSR_RCVOWN = 0x800000;
constexpr uint16_t SMSC_MAC_ADDRH = 0x104, SMSC_MAC_ADDRL = 0x108;
constexpr uint16_t SMSC_HASHH = 0x10c, SMSC_HASHL = 0x110;
constexpr uint16_t SMSC_MII_ADDR = 0x114;
constexpr uint32_t SMSC_MII_BUSY = 0x1, SMSC_MII_WRITE = 0x2;
constexpr int SMSC_MII_REG_SHIFT = 6, SMSC_MII_PHY_SHIFT = 11;
constexpr uint16_t SMSC_MII_DATA = 0x118;
constexpr uint16_t SMSC_FLOW = 0x11c;
constexpr uint32_t SMSC_FLOW_PAUSE = 0xffff0002; // pause time 0xffff, flow control on
constexpr uint16_t SMSC_VLAN1 = 0x120;
constexpr uint16_t SMSC_COE_CTRL = 0x130;
constexpr uint32_t SMSC_COE_CTRL_RX_EN = 0x1, SMSC_COE_CTRL_RX_MODE = 0x2, SMSC_COE_CTRL_TX_EN = 0x10000;

constexpr uint32_t SMSC_TX_CTRL_0_LAST_SEG = 0x1000, SMSC_TX_CTRL_0_FIRST_SEG = 0x2000;
constexpr uint32_t SMSC_TX_LENGTH_MASK = 0x7ff;
constexpr uint32_t SMSC_TX_HEADER = 8;

constexpr uint32_t SMSC_RX_STAT_ERROR = 0x8000, SMSC_RX_STAT_LENGTH_ERROR = 0x1000;
constexpr uint32_t SMSC_RX_STAT_COLLISION = 0x0040, SMSC_RX_STAT_CRC_ERROR = 0x0008;
constexpr uint32_t SMSC_RX_STAT_FAIL =
    SMSC_RX_STAT_ERROR | SMSC_RX_STAT_LENGTH_ERROR | SMSC_RX_STAT_CRC_ERROR;
constexpr int SMSC_RX_STAT_LENGTH_SHIFT = 16;
constexpr uint32_t SMSC_RX_STAT_LENGTH_MASK = 0x3fff;
constexpr uint32_t SMSC_RX_PAD = 2; // the receive data offset
constexpr uint32_t SMSC_RX_FRAME_MAX = 2048;
constexpr uint32_t SMSC_RX_CSUM = 2;      // the chip's checksum behind a frame, with receive offload
constexpr uint32_t SMSC_RX_CSUM_MIN = 65; // shorter frames carry no checksum worth taking

constexpr int SMSC_WAIT_TRIES = 100; // 5 us apart
constexpr int SMSC_PHY = 1;
constexpr uint32_t SMSC_BUFSZ_HIGH = 18944, SMSC_BUFSZ = 2048;
constexpr uint32_t SMSC_BURST_CAP_HIGH = 37, SMSC_BURST_CAP_FULL = 128;
constexpr unsigned SMSC_RESET_SETTLE_MS = 40;

constexpr uint8_t SMSC_IFACE_INDEX = 0;

struct smsc_softc {
    usbnet smsc_un;
    uint32_t sc_rev_id;
    uint32_t sc_mac_csr;
    uint32_t sc_coe_ctrl;
};

smsc_softc* smsc_of(usbnet* un) { return static_cast<smsc_softc*>(usbnet_softc(un)); }
smsc_softc* smsc_of(ifnet* ifp) { return smsc_of(static_cast<usbnet*>(ifp->if_softc)); }

constexpr usb_devno smsc_devs[] = {
    {0x0424, 0x9e08}, {0x0424, 0x9530}, {0x0424, 0x9730}, {0x0424, 0x9500}, {0x0424, 0x9e00},
    {0x0424, 0x9908}, {0x0424, 0x9905}, {0x0424, 0x9902}, {0x0424, 0x9907}, {0x0424, 0x9900},
    {0x0424, 0x9505}, {0x0424, 0x9e01}, {0x0424, 0x9906}, {0x0424, 0x9903}, {0x0424, 0x9901},
    {0x0424, 0xec00}, {0x0424, 0x9909}, {0x0424, 0x9904},
};

// One register's four bytes, either way.
int smsc_transfer(usbnet* un, uint8_t type, uint8_t request, uint16_t reg, uint8_t (&bytes)[4],
                  const char* failure)
{
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = 0, .wIndex = reg, .wLength = sizeof bytes};
    usbd_status err = usbd_do_request(un->udev, &setup, bytes);
    if (err != USBD_NORMAL_COMPLETION)
        printf(failure, device_xname(un->dev), unsigned(reg));
    return err;
}

// A dying device is not asked: a read leaves what the caller preset.
int smsc_readreg(usbnet* un, uint16_t reg, uint32_t* data)
{
    if (usbnet_isdying(un))
        return 0;
    uint8_t bytes[4];
    int err = smsc_transfer(un, UT_READ_VENDOR_DEVICE, SMSC_UR_READ_REG, reg, bytes,
                            "%s: warning: Failed to read register 0x%0x\n");
    if (err == 0)
        *data = usbnet_le32(bytes);
    return err;
}

int smsc_writereg(usbnet* un, uint16_t reg, uint32_t data)
{
    if (usbnet_isdying(un))
        return 0;
    uint8_t bytes[4];
    usbnet_put_le32(bytes, data);
    return smsc_transfer(un, UT_WRITE_VENDOR_DEVICE, SMSC_UR_WRITE_REG, reg, bytes,
                         "%s: warning: Failed to write register 0x%0x\n");
}

// 0 once none of the bits is set; 1 when they stay set; ENXIO for a device that is going.
int smsc_wait_for_bits(usbnet* un, uint16_t reg, uint32_t bits)
{
    for (int i = 0; i < SMSC_WAIT_TRIES; i++) {
        if (usbnet_isdying(un))
            return ENXIO;
        uint32_t value = 0;
        if (int err = smsc_readreg(un, reg, &value); err != 0)
            return err;
        if (!(value & bits))
            return 0;
        delay(SMSC_POLL_DELAY);
    }
    return 1;
}

int smsc_uno_miibus_readreg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    if (phy != un->phy_number)
        return EINVAL;
    if (smsc_wait_for_bits(un, SMSC_MII_ADDR, SMSC_MII_BUSY) != 0) {
        printf("%s: warning: MII is busy\n", device_xname(un->dev));
        return ETIMEDOUT;
    }
    (void)smsc_writereg(un, SMSC_MII_ADDR,
                        uint32_t(phy) << SMSC_MII_PHY_SHIFT | uint32_t(reg) << SMSC_MII_REG_SHIFT);
    if (smsc_wait_for_bits(un, SMSC_MII_ADDR, SMSC_MII_BUSY) != 0) {
        printf("%s: warning: MII read timeout\n", device_xname(un->dev));
        return ETIMEDOUT;
    }
    uint32_t data = 0;
    (void)smsc_readreg(un, SMSC_MII_DATA, &data);
    *value = uint16_t(data);
    return 0;
}

int smsc_uno_miibus_writereg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != un->phy_number)
        return EINVAL;
    if (smsc_wait_for_bits(un, SMSC_MII_ADDR, SMSC_MII_BUSY) != 0) {
        printf("%s: warning: MII is busy\n", device_xname(un->dev));
        return ETIMEDOUT;
    }
    (void)smsc_writereg(un, SMSC_MII_DATA, value);
    (void)smsc_writereg(un, SMSC_MII_ADDR,
                        uint32_t(phy) << SMSC_MII_PHY_SHIFT | uint32_t(reg) << SMSC_MII_REG_SHIFT |
                            SMSC_MII_WRITE);
    if (smsc_wait_for_bits(un, SMSC_MII_ADDR, SMSC_MII_BUSY) != 0) {
        printf("%s: warning: MII write timeout\n", device_xname(un->dev));
        return ETIMEDOUT;
    }
    return 0;
}

// The link is marked up here and never down: the framework clears it on a media change.
void smsc_uno_miibus_statchg(ifnet* ifp)
{
    smsc_softc* sc = smsc_of(ifp);
    usbnet* un = &sc->smsc_un;
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    if ((mii->mii_media_status & (IFM_AVALID | IFM_ACTIVE)) == (IFM_AVALID | IFM_ACTIVE)) {
        int subtype = IFM_SUBTYPE(mii->mii_media_active);
        if (subtype == IFM_10_T || subtype == IFM_100_TX)
            usbnet_set_link(un, true);
    }
    if (!usbnet_havelink(un))
        return;

    uint32_t afc = 0;
    if (int err = smsc_readreg(un, SMSC_AFC_CFG, &afc); err != 0) {
        printf("%s: warning: failed to read initial AFC_CFG, error %d\n", device_xname(un->dev), err);
        return;
    }
    uint32_t flow;
    if (mii->mii_media_active & IFM_FDX) {
        sc->sc_mac_csr = (sc->sc_mac_csr & ~SMSC_MAC_CSR_RCVOWN) | SMSC_MAC_CSR_FDPX;
        flow = (mii->mii_media_active & IFM_ETH_RXPAUSE) ? SMSC_FLOW_PAUSE : 0;
        if (mii->mii_media_active & IFM_ETH_TXPAUSE)
            afc |= SMSC_AFC_CFG_ENABLES;
        else
            afc &= ~SMSC_AFC_CFG_ENABLES;
    } else {
        sc->sc_mac_csr = (sc->sc_mac_csr & ~SMSC_MAC_CSR_FDPX) | SMSC_MAC_CSR_RCVOWN;
        flow = 0;
        afc |= SMSC_AFC_CFG_ENABLES;
    }
    int err = smsc_writereg(un, SMSC_MAC_CSR, sc->sc_mac_csr);
    err += smsc_writereg(un, SMSC_FLOW, flow);
    err += smsc_writereg(un, SMSC_AFC_CFG, afc);
    if (err != 0)
        printf("%s: warning: media change failed, error %d\n", device_xname(un->dev), err);
}

// The hash filter: bit (h >> 26) & 31 of word h >> 31, h the big-endian CRC of the address. Promiscuous
// mode takes the all-multicast path: the chip is never asked for foreign unicast frames.
void smsc_uno_mcast(ifnet* ifp)
{
    smsc_softc* sc = smsc_of(ifp);
    usbnet* un = &sc->smsc_un;
    if (usbnet_isdying(un))
        return;
    ether_common* ec = usbnet_ec(un);
    uint32_t hashes[2] = {0, 0};
    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    if (!all) {
        sc->sc_mac_csr = (sc->sc_mac_csr & ~(SMSC_MAC_CSR_PRMS | SMSC_MAC_CSR_MCPAS)) | SMSC_MAC_CSR_HPFILT;
        mutex_guard held(ec->ec_lock);
        for (ether_multi* enm : ec->ec_multiaddrs) {
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                all = true;
                break;
            }
            uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
            hashes[h >> SMSC_HASH_WORD_SHIFT] |= 1u << ((h >> SMSC_HASH_BIT_SHIFT) & SMSC_HASH_BIT_MASK);
        }
        if (all)
            ec->ec_flags |= ETHER_F_ALLMULTI;
        else
            ec->ec_flags &= ~ETHER_F_ALLMULTI;
    } else {
        mutex_guard held(ec->ec_lock);
        ec->ec_flags |= ETHER_F_ALLMULTI;
    }
    if (all) {
        sc->sc_mac_csr = (sc->sc_mac_csr & ~SMSC_MAC_CSR_HPFILT) | SMSC_MAC_CSR_MCPAS;
        (void)smsc_writereg(un, SMSC_MAC_CSR, sc->sc_mac_csr);
        return;
    }
    (void)smsc_writereg(un, SMSC_HASHH, hashes[1]);
    (void)smsc_writereg(un, SMSC_HASHL, hashes[0]);
    (void)smsc_writereg(un, SMSC_MAC_CSR, sc->sc_mac_csr);
}

void smsc_setoe_locked(usbnet* un)
{
    smsc_softc* sc = smsc_of(un);
    ifnet* ifp = usbnet_ifp(un);
    uint32_t value = 0;
    if (int err = smsc_readreg(un, SMSC_COE_CTRL, &value); err != 0) {
        printf("%s: warning: failed to read SMSC_COE_CTRL (err=%d)\n", device_xname(un->dev), err);
        return;
    }
    if (ifp->if_capenable & (IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx))
        value |= SMSC_COE_CTRL_RX_EN | SMSC_COE_CTRL_RX_MODE;
    else
        value &= ~(SMSC_COE_CTRL_RX_EN | SMSC_COE_CTRL_RX_MODE);
    if (ifp->if_capenable & (IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Tx))
        value |= SMSC_COE_CTRL_TX_EN;
    else
        value &= ~SMSC_COE_CTRL_TX_EN;
    sc->sc_coe_ctrl = value;
    if (int err = smsc_writereg(un, SMSC_COE_CTRL, value); err != 0)
        printf("%s: warning: failed to write SMSC_COE_CTRL (err=%d)\n", device_xname(un->dev), err);
}

int smsc_uno_ioctl(ifnet* ifp, ioctl_word command, void*)
{
    if (command == SIOCSIFCAP)
        smsc_setoe_locked(&smsc_of(ifp)->smsc_un);
    return 0;
}

// Resets the chip and sets it up; the error of the first step that failed.
int smsc_chip_init(usbnet* un)
{
    smsc_softc* sc = smsc_of(un);
    const char* name = device_xname(un->dev);
    ifnet* ifp = usbnet_ifp(un);
    auto fail = [&](int err) {
        printf("%s: error: smsc_chip_init failed (err=%d)\n", name, err);
        return err;
    };

    (void)smsc_writereg(un, SMSC_HW_CFG, SMSC_HW_CFG_LRST);
    if (int err = smsc_wait_for_bits(un, SMSC_HW_CFG, SMSC_HW_CFG_LRST); err != 0) {
        printf("%s: warning: timed-out waiting for reset to complete\n", name);
        return fail(err);
    }
    (void)smsc_writereg(un, SMSC_PM_CTRL, SMSC_PM_CTRL_PHY_RST);
    if (int err = smsc_wait_for_bits(un, SMSC_PM_CTRL, SMSC_PM_CTRL_PHY_RST); err != 0) {
        printf("%s: warning: timed-out waiting for phy reset to complete\n", name);
        return fail(err);
    }
    usbd_delay_ms(un->udev, SMSC_RESET_SETTLE_MS);

    const uint8_t* address = CLLADDR(ifp->if_sadl);
    int err = smsc_writereg(un, SMSC_MAC_ADDRL, usbnet_le32(address));
    if (err == 0)
        err = smsc_writereg(un, SMSC_MAC_ADDRH, usbnet_le16(address + SMSC_ADDRH));
    if (err != 0) {
        printf("%s: warning: failed to set the MAC address\n", name);
        return fail(err);
    }

    bool high = un->udev->ud_speed == USB_SPEED_HIGH;
    uint32_t hw_cfg = 0;
    if ((err = smsc_readreg(un, SMSC_HW_CFG, &hw_cfg)) != 0) {
        printf("%s: warning: failed to read HW_CFG: %d\n", name, err);
        return fail(err);
    }
    (void)smsc_writereg(un, SMSC_HW_CFG, hw_cfg | SMSC_HW_CFG_BIR);
    (void)smsc_writereg(un, SMSC_BURST_CAP, high ? SMSC_BURST_CAP_HIGH : SMSC_BURST_CAP_FULL);
    (void)smsc_writereg(un, SMSC_BULK_IN_DLY, SMSC_BULK_IN_DLY_DEFAULT);
    if ((err = smsc_readreg(un, SMSC_HW_CFG, &hw_cfg)) != 0) {
        printf("%s: warning: failed to read HW_CFG: (err = %d)\n", name, err);
        return fail(err);
    }
    (void)smsc_writereg(un, SMSC_HW_CFG, hw_cfg | SMSC_HW_CFG_RXDOFF | SMSC_HW_CFG_MEF | SMSC_HW_CFG_BCE);

    (void)smsc_writereg(un, SMSC_INTR_STATUS, SMSC_INTR_STATUS_ALL);
    if ((err = smsc_readreg(un, SMSC_ID_REV, &sc->sc_rev_id)) != 0) {
        printf("%s: warning: failed to read ID_REV (err = %d)\n", name, err);
        return fail(err);
    }
    (void)smsc_writereg(un, SMSC_LED_GPIO_CFG, SMSC_LED_GPIO_CFG_LEDS);
    (void)smsc_writereg(un, SMSC_FLOW, 0);
    (void)smsc_writereg(un, SMSC_AFC_CFG, SMSC_AFC_CFG_DEFAULT);

    if ((err = smsc_readreg(un, SMSC_MAC_CSR, &sc->sc_mac_csr)) != 0) {
        printf("%s: warning: failed to read MAC_CSR (err=%d)\n", name, err);
        return fail(err);
    }
    sc->sc_mac_csr &= ~SMSC_MAC_CSR_BIT8;
    (void)smsc_writereg(un, SMSC_VLAN1, ETHERTYPE_VLAN);
    sc->sc_mac_csr |= SMSC_MAC_CSR_TXEN;
    (void)smsc_writereg(un, SMSC_MAC_CSR, sc->sc_mac_csr);
    (void)smsc_writereg(un, SMSC_TX_CFG, SMSC_TX_CFG_ON);
    sc->sc_mac_csr |= SMSC_MAC_CSR_RXEN;
    (void)smsc_writereg(un, SMSC_MAC_CSR, sc->sc_mac_csr);
    return 0;
}

// A chip whose initialisation failed is not brought up.
int smsc_uno_init(ifnet* ifp)
{
    usbnet* un = &smsc_of(ifp)->smsc_un;
    if (usbnet_isdying(un))
        return EIO;
    usbd_delay_ms(un->udev, 1);
    if (smsc_chip_init(un) != 0)
        return EIO;
    smsc_setoe_locked(un);
    return 0;
}

void smsc_uno_stop(ifnet* ifp, int)
{
    usbnet* un = &smsc_of(ifp)->smsc_un;
    if (usbnet_isdying(un))
        return;
    usbd_delay_ms(un->udev, 1);
    (void)smsc_chip_init(un);
}

unsigned smsc_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    uint32_t length = uint32_t(m->pkthdr.len);
    if (length > un->tx_buffer_size - SMSC_TX_HEADER)
        return 0;
    uint32_t frame = length & SMSC_TX_LENGTH_MASK;
    usbnet_put_le32(slot->xfer_buffer, frame | SMSC_TX_CTRL_0_FIRST_SEG | SMSC_TX_CTRL_0_LAST_SEG);
    usbnet_put_le32(slot->xfer_buffer + SMSC_TX_CTRL_1, frame);
    m_copydata(m, 0, int(length), slot->xfer_buffer + SMSC_TX_HEADER);
    return length + SMSC_TX_HEADER;
}

void smsc_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    smsc_softc* sc = smsc_of(un);
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* p = slot->xfer_buffer;
    uint32_t remaining = total;
    if (remaining == 0)
        return;
    uint32_t frames = 0;
    while (remaining >= SMSC_RX_STATUS) {
        uint32_t status = usbnet_le32(p);
        p += SMSC_RX_STATUS;
        remaining -= SMSC_RX_STATUS;
        if (status & SMSC_RX_STAT_COLLISION)
            if_statinc(ifp, if_collisions);
        if (status & SMSC_RX_STAT_FAIL) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        uint32_t length = (status >> SMSC_RX_STAT_LENGTH_SHIFT) & SMSC_RX_STAT_LENGTH_MASK;
        if (length < ETHER_HDR_LEN || length + SMSC_RX_PAD > SMSC_RX_FRAME_MAX ||
            length + SMSC_RX_PAD > remaining) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        const uint8_t* frame = p + SMSC_RX_PAD;
        uint32_t frame_length = length;
        int csum_flags = 0;
        uint32_t csum_data = 0;
        if (sc->sc_coe_ctrl & SMSC_COE_CTRL_RX_EN) {
            frame_length = length - SMSC_RX_CSUM;
            uint16_t type = uint16_t(frame[ETHER_ADDR_LEN * 2] << 8 | frame[ETHER_ADDR_LEN * 2 + 1]);
            if (type == ETHERTYPE_IP && length + SMSC_RX_PAD >= SMSC_RX_CSUM_MIN) {
                csum_flags = int(CSUMF_TCPv4 | CSUMF_UDPv4 | CSUMF_DATA);
                csum_data = uint32_t(frame[frame_length] << 8 | frame[frame_length + 1]);
            }
        }
        usbnet_enqueue(un, frame, frame_length, csum_flags, csum_data, int(MF_HASFCS));
        uint32_t advance = (length + SMSC_RX_PAD + SMSC_RX_ALIGN - 1) & ~(SMSC_RX_ALIGN - 1);
        if (advance > remaining)
            advance = remaining;
        p += advance;
        remaining -= advance;
        frames++;
    }
    if (remaining == 0)
        rnd_add_uint32(usbnet_rndsrc(un), frames);
    else
        if_statinc(ifp, if_ierrors);
}

constexpr usbnet_ops smsc_ops = {
    .uno_stop = smsc_uno_stop,
    .uno_ioctl = smsc_uno_ioctl,
    .uno_mcast = smsc_uno_mcast,
    .uno_init = smsc_uno_init,
    .uno_mii_read_reg = smsc_uno_miibus_readreg,
    .uno_mii_write_reg = smsc_uno_miibus_writereg,
    .uno_mii_statchg = smsc_uno_miibus_statchg,
    .uno_tx_prepare = smsc_uno_tx_prepare,
    .uno_rx_loop = smsc_uno_rx_loop,
};

int smsc_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(smsc_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// The address from the "mac-address" property, or else from the chip; all ones when neither gives one.
void smsc_read_address(usbnet* un)
{
    memset(un->mac_address, SMSC_NO_ADDRESS, ETHER_ADDR_LEN);
    if (prop_dictionary* props = device_properties(un->dev); props != nullptr) {
        auto* data = prop_cast<prop_data>(prop_dictionary_get(props, "mac-address"));
        if (data != nullptr && prop_data_size(data) == ETHER_ADDR_LEN) {
            memcpy(un->mac_address, prop_data_value(data), ETHER_ADDR_LEN);
            return;
        }
    }
    uint32_t low = 0, high = 0;
    if (smsc_readreg(un, SMSC_MAC_ADDRL, &low) == 0 && smsc_readreg(un, SMSC_MAC_ADDRH, &high) == 0) {
        usbnet_put_le32(un->mac_address, low);
        usbnet_put_le16(un->mac_address + SMSC_ADDRH, uint16_t(high));
    }
}

void smsc_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<smsc_softc>(self);
    usbnet* un = &sc->smsc_un;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    aprint_naive("\n");
    aprint_normal("\n");
    un->softc = sc;
    un->dev = self;
    un->udev = uaa->uaa_device;
    un->ops = &smsc_ops;
    un->rx_slot_count = un->tx_slot_count = 1;
    un->rx_xfer_flags = XFER_SHORT_OK;
    un->tx_xfer_flags = XFER_FORCE_SHORT;
    if (!usbnet_attach_device(un, SMSC_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    un->rx_buffer_size = un->tx_buffer_size =
        un->udev->ud_speed == USB_SPEED_HIGH ? SMSC_BUFSZ_HIGH : SMSC_BUFSZ;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    un->endpoints[USBNET_ENDPT_INTR] = 0; // not used

    usbnet_attach(un);
    usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    un->phy_number = SMSC_PHY;
    smsc_read_address(un);

    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

constinit cfattach usmsc_ca = {
    .name = "usmsc",
    .private_size = sizeof(smsc_softc),
    .match = smsc_match,
    .attach = smsc_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_smsc, "usbnet");

static int if_smsc_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
