// ADMtek AN986 Pegasus and Pegasus II USB 10/100 Ethernet: byte registers behind vendor requests, the
// station address in an EEPROM, an MII port to an external PHY, a 64-bit multicast hash, a status trailer
// after every received frame, a 2-byte length before every frame sent, and transmit errors reported on the
// interrupt pipe.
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

// The multicast hash: the low six bits of the little-endian CRC, by byte (bits 5-3) and bit (bits 2-0).
constexpr uint32_t AUE_HASH_MASK = 0x3f, AUE_HASH_BIT_MASK = 7;
// The six-bit hash splits in two: shifting right by 3 gives a byte index of 0-7, and the low three
// bits give the bit within that byte.
constexpr int AUE_HASH_BYTE_SHIFT = 3;
constexpr uint8_t AUE_PII_SETUP = 2; // what the Pegasus II takes in registers 0x7b and 0x81

constexpr uint8_t AUE_UR_READREG = 0xf0, AUE_UR_WRITEREG = 0xf1;

constexpr uint16_t AUE_CTL0 = 0x00;
constexpr uint8_t AUE_CTL0_ALLMULTI = 0x02, AUE_CTL0_RXSTAT_APPEND = 0x08, AUE_CTL0_RX_ENB = 0x40,
                  AUE_CTL0_TX_ENB = 0x80;
// ANDing with this drops bits 6 and 7, the receive and transmit enables, and keeps the rest of the
// register: 0xc8 becomes 0x08.
constexpr uint8_t AUE_CTL0_KEEP_ON_STATCHG = 0x3f;
constexpr uint16_t AUE_CTL1 = 0x01;
constexpr uint8_t AUE_CTL1_RESETMAC = 0x08, AUE_CTL1_SPEEDSEL = 0x10, AUE_CTL1_DUPLEX = 0x20;
constexpr uint16_t AUE_CTL2 = 0x02;
constexpr uint8_t AUE_CTL2_EP3_CLR = 0x01, AUE_CTL2_RX_PROMISC = 0x04;
constexpr uint16_t AUE_MAR0 = 0x08;
// Eight bytes make 64 bits, one for each value the six-bit hash can take.
constexpr size_t AUE_MAR_LEN = 8;
constexpr uint16_t AUE_PAR0 = 0x10;
constexpr uint16_t AUE_REG_1D = 0x1d, AUE_REG_7B = 0x7b, AUE_REG_81 = 0x81; // Pegasus II set-up
constexpr uint16_t AUE_EE_REG = 0x20, AUE_EE_DATA = 0x21, AUE_EE_CTL = 0x23;
// Writing the read bit to the control register starts a fetch; the done bit is then polled in the
// same register.
constexpr uint8_t AUE_EECTL_READ = 0x02, AUE_EECTL_DONE = 0x04;
constexpr uint16_t AUE_PHY_ADDR = 0x25, AUE_PHY_DATA = 0x26, AUE_PHY_CTL = 0x28;
// A PHY register number (0-31) takes the low five bits of the control register, so these flags sit
// above it and can be ORed with it.
constexpr uint8_t AUE_PHYCTL_WRITE = 0x20, AUE_PHYCTL_READ = 0x40, AUE_PHYCTL_DONE = 0x80;
constexpr uint16_t AUE_GPIO0 = 0x7e;
constexpr uint8_t AUE_GPIO_LINKSYS = 0x24, AUE_GPIO_DEFAULT = 0x06, AUE_GPIO_RUN = 0x26;

// The LinkSys adapters' PHY register whose bit 0x0004 lights the link LED.
constexpr int AUE_LINKSYS_PHY = 0, AUE_LINKSYS_PHY_REG = 0x1b;
constexpr uint16_t AUE_LINKSYS_PHY_LED = 0x0004;

// These flags come from the device table and are copied to un->driver_flags at attach. LSYS picks
// the first GPIO value in aue_reset and enables the link LED write; PII adds three register writes
// to the reset.
constexpr uint32_t LSYS = 0x1, PNA = 0x2, PII = 0x4;
// One buffer holds a whole transfer: a 1514-byte Ethernet frame with its 8-byte trailer takes 1522
// bytes, and with the 2-byte transmit length 1516.
constexpr uint32_t AUE_BUFSZ = 1536;
constexpr uint32_t AUE_RX_TRAILER = 8;         // the FCS, then length, status byte and pad
constexpr uint32_t AUE_RX_STATUS_FROM_END = 2; // the status byte, before the pad
constexpr uint8_t AUE_RXSTAT_ERROR = 0x1e;
constexpr int AUE_TIMEOUT = 1000;       // register reads while polling
constexpr unsigned AUE_RESET_WAIT = 10; // ms
constexpr uint8_t AUE_TXSTAT0_LATECOLL = 0x20, AUE_TXSTAT0_EXCESSCOLL = 0x40;
constexpr uint32_t AUE_INTR_PKTLEN = 8, AUE_INTR_INTERVAL = 100; // ms
constexpr uint8_t AUE_IFACE_INDEX = 0;

// One Belkin product shares its identifiers with a device of another class.
constexpr uint16_t AUE_BELKIN_VENDOR = 0x050d, AUE_BELKIN_PRODUCT = 0x0121;

struct aue_type {
    usb_devno devno;
    uint32_t flags;
};

// aue_match searches this table by vendor and product, and aue_attach searches it again for the
// flags, so a new adapter needs just one row here with the right flags.
constexpr aue_type aue_devs[] = {
    {{0x0506, 0x4601}, PII},        {{0x07b8, 0x110c}, PNA | PII},  {{0x07b8, 0x200c}, PII},
    {{0x07b8, 0x4002}, LSYS},       {{0x07b8, 0x4004}, PNA},        {{0x07b8, 0x4007}, PNA},
    {{0x07b8, 0x400b}, PII},        {{0x07b8, 0x400c}, PII},        {{0x07b8, 0x4102}, PII},
    {{0x07b8, 0x4104}, PNA},        {{0x07b8, 0xabc1}, 0},          {{0x07b8, 0x4003}, 0},
    {{0x083a, 0x1046}, 0},          {{0x083a, 0x5046}, PII},        {{0x07a6, 0x0986}, PNA},
    {{0x07a6, 0x8511}, PII},        {{0x07a6, 0x8513}, PII},        {{0x07a6, 0x8515}, PII},
    {{0x3334, 0x1701}, PII},        {{0x050d, 0x0121}, PII},        {{0x08dd, 0x0986}, 0},
    {{0x08dd, 0x0987}, PNA},        {{0x08dd, 0x0988}, 0},          {{0x08dd, 0x8511}, PII},
    {{0x049f, 0x8511}, PII},        {{0x07aa, 0x0004}, 0},          {{0x07aa, 0x000d}, PII},
    {{0x2001, 0x200c}, LSYS | PII}, {{0x2001, 0x4001}, LSYS},       {{0x2001, 0x4002}, LSYS},
    {{0x2001, 0x4003}, PNA},        {{0x2001, 0x400b}, LSYS | PII}, {{0x2001, 0x4102}, LSYS | PII},
    {{0x2001, 0xabc1}, 0},          {{0x056e, 0x200c}, 0},          {{0x056e, 0x4002}, LSYS},
    {{0x056e, 0x400b}, 0},          {{0x056e, 0xabc1}, LSYS},       {{0x056e, 0x4005}, PII},
    {{0x05cc, 0x3000}, 0},          {{0x0e66, 0x400c}, PII},        {{0x03f0, 0x811c}, PII},
    {{0x04bb, 0x0904}, 0},          {{0x04bb, 0x0913}, PII},        {{0x04bb, 0x092a}, PII},
    {{0x0951, 0x000a}, 0},          {{0x066b, 0x200c}, LSYS | PII}, {{0x066b, 0x2202}, LSYS},
    {{0x066b, 0x2203}, LSYS},       {{0x066b, 0x2204}, PNA | LSYS}, {{0x066b, 0x2206}, LSYS},
    {{0x066b, 0x400b}, LSYS | PII}, {{0x0411, 0x0001}, 0},          {{0x0411, 0x0005}, 0},
    {{0x0411, 0x0009}, PII},        {{0x045e, 0x007a}, PII},        {{0x0846, 0x1020}, PII},
    {{0x067c, 0x1001}, PII},        {{0x08d1, 0x0003}, PII},        {{0x0707, 0x0200}, 0},
    {{0x0707, 0x0201}, PII},        {{0x15e8, 0x9100}, 0},
};
// Adding or dropping a row stops the build until this count is changed too.
static_assert(sizeof aue_devs / sizeof aue_devs[0] == 62);

// The interrupt parameters and their buffer live here, not on the stack of aue_attach, because the
// interrupt pipe goes on using them after attach has returned.
struct aue_softc {
    usbnet aue_un;
    usbnet_intr_params aue_intr;
    uint8_t aue_intr_buf[AUE_INTR_PKTLEN];
};

// Builds the vendor request that the register reads and writes share: the register number goes in
// wIndex, and the result is the USB status, 0 for success.
usbd_status aue_request(usbnet* un, uint8_t type, uint8_t request, uint16_t value, uint16_t reg, void* data,
                        uint16_t length)
{
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = reg, .wLength = length};
    return usbd_do_request(un->udev, &setup, data);
}

// A register of `length` bytes, little-endian; 0 when the request fails or the device is going.
uint16_t aue_csr_read(usbnet* un, uint16_t reg, uint16_t length)
{
    // Starting from zero matters for one-byte reads: the second byte stays 0, so the little-endian
    // conversion yields just the register's value.
    uint8_t data[2] = {};
    if (usbnet_isdying(un) ||
        aue_request(un, UT_READ_VENDOR_DEVICE, AUE_UR_READREG, 0, reg, data, length) != 0)
        return 0;
    // A caller cannot tell a failed read from a register that holds 0, as both give 0.
    return usbnet_le16(data);
}

uint8_t aue_csr_read_1(usbnet* un, uint16_t reg) { return uint8_t(aue_csr_read(un, reg, 1)); }
uint16_t aue_csr_read_2(usbnet* un, uint16_t reg) { return aue_csr_read(un, reg, 2); }

// The value travels twice: in the request's value field and as its data.
void aue_csr_write(usbnet* un, uint16_t reg, uint16_t value, uint16_t length)
{
    if (usbnet_isdying(un))
        return;
    // Both bytes are filled, but `length` decides how many go out. A one-byte write of 0x26
    // prepares 0x26, 0x00 and sends the first.
    uint8_t data[2];
    usbnet_put_le16(data, value);
    (void)aue_request(un, UT_WRITE_VENDOR_DEVICE, AUE_UR_WRITEREG, value, reg, data, length);
}

void aue_csr_write_1(usbnet* un, uint16_t reg, uint8_t value) { aue_csr_write(un, reg, value, 1); }
void aue_csr_write_2(usbnet* un, uint16_t reg, uint16_t value) { aue_csr_write(un, reg, value, 2); }

// The read and the write are two separate USB requests, so a change made to the register between
// them would be overwritten.
void aue_setbit(usbnet* un, uint16_t reg, uint8_t bits)
{
    aue_csr_write_1(un, reg, aue_csr_read_1(un, reg) | bits);
}

void aue_clrbit(usbnet* un, uint16_t reg, uint8_t bits)
{
    // The cast brings the complement back to eight bits, since ~ works on a promoted int.
    aue_csr_write_1(un, reg, aue_csr_read_1(un, reg) & uint8_t(~bits));
}

// Polls `reg` until `bit` is set: 0, ENXIO when the device goes meanwhile, ETIMEDOUT when it never is.
int aue_wait(usbnet* un, uint16_t reg, uint8_t bit)
{
    // There is no delay between passes; the USB request in each one sets the pace, so the limit
    // counts reads and not time.
    for (int i = 0; i < AUE_TIMEOUT; i++) {
        if (usbnet_isdying(un))
            return ENXIO;
        if (aue_csr_read_1(un, reg) & bit)
            return 0;
    }
    return ETIMEDOUT;
}

// Fetches one 16-bit word: the word address goes in first, then the read command, then the data
// register is read once the chip reports it is done.
uint16_t aue_eeprom_getword(usbnet* un, uint8_t address)
{
    aue_csr_write_1(un, AUE_EE_REG, address);
    aue_csr_write_1(un, AUE_EE_CTL, AUE_EECTL_READ);
    // A timeout is logged but does not stop the read below. When the device is going there is no
    // message, and the data read then returns 0.
    if (aue_wait(un, AUE_EE_CTL, AUE_EECTL_DONE) == ETIMEDOUT)
        printf("%s: EEPROM read timed out\n", device_xname(un->dev));
    return aue_csr_read_2(un, AUE_EE_DATA);
}

// Resets the MAC, then sets up the pins and, on a Pegasus II, three more registers. It reads
// un->driver_flags, so those must be set before the first call.
void aue_reset(usbnet* un)
{
    aue_setbit(un, AUE_CTL1, AUE_CTL1_RESETMAC);
    int i = 0;
    // The chip clears the reset bit itself when it has finished, so the loop waits for the bit to
    // read 0.
    for (; i < AUE_TIMEOUT && !usbnet_isdying(un); i++)
        if (!(aue_csr_read_1(un, AUE_CTL1) & AUE_CTL1_RESETMAC))
            break;
    // The counter reaches the limit when the bit stayed set throughout. Leaving early because the
    // device is going keeps it below the limit and prints nothing. The pin set-up follows in
    // either case.
    if (i == AUE_TIMEOUT)
        printf("%s: reset failed\n", device_xname(un->dev));
    // The pins take two writes in order: a first value that depends on the adapter's make, then
    // the running value shared by both kinds.
    aue_csr_write_1(un, AUE_GPIO0, (un->driver_flags & LSYS) ? AUE_GPIO_LINKSYS : AUE_GPIO_DEFAULT);
    aue_csr_write_1(un, AUE_GPIO0, AUE_GPIO_RUN);
    if (un->driver_flags & PII) {
        aue_csr_write_1(un, AUE_REG_1D, 0);
        aue_csr_write_1(un, AUE_REG_7B, AUE_PII_SETUP);
        aue_csr_write_1(un, AUE_REG_81, AUE_PII_SETUP);
    }
    usbd_delay_ms(un->udev, AUE_RESET_WAIT);
}

// The value is cleared before anything else, so a wait that fails leaves the caller with 0 as well
// as an error.
int aue_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    aue_csr_write_1(un, AUE_PHY_ADDR, uint8_t(phy));
    // This write starts the transfer, so the PHY address has to be in place first. Reading
    // register 1 writes 0x41: the read flag 0x40 with the register number.
    aue_csr_write_1(un, AUE_PHY_CTL, uint8_t(reg | AUE_PHYCTL_READ));
    TRY(aue_wait(un, AUE_PHY_CTL, AUE_PHYCTL_DONE));
    *value = aue_csr_read_2(un, AUE_PHY_DATA);
    return 0;
}

// Data and PHY address are loaded before the control write, because that write starts the
// transfer. For register 0x1b the control byte is 0x3b.
int aue_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    aue_csr_write_2(un, AUE_PHY_DATA, value);
    aue_csr_write_1(un, AUE_PHY_ADDR, uint8_t(phy));
    aue_csr_write_1(un, AUE_PHY_CTL, uint8_t(reg | AUE_PHYCTL_WRITE));
    return aue_wait(un, AUE_PHY_CTL, AUE_PHYCTL_DONE);
}

// The link is marked up here and never down.
void aue_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    mii_data* mii = usbnet_mii(un);
    // Receiver and transmitter are switched off while speed and duplex change, and are switched on
    // again below once both are set.
    aue_csr_write_1(un, AUE_CTL0, aue_csr_read_1(un, AUE_CTL0) & AUE_CTL0_KEEP_ON_STATCHG);
    if (IFM_SUBTYPE(mii->mii_media_active) == IFM_100_TX)
        aue_setbit(un, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    else
        aue_clrbit(un, AUE_CTL1, AUE_CTL1_SPEEDSEL);
    if (mii->mii_media_active & IFM_FDX)
        aue_setbit(un, AUE_CTL1, AUE_CTL1_DUPLEX);
    else
        aue_clrbit(un, AUE_CTL1, AUE_CTL1_DUPLEX);
    aue_setbit(un, AUE_CTL0, AUE_CTL0_RX_ENB | AUE_CTL0_TX_ENB);
    // An active status alone is not enough: the negotiated medium must also be something other
    // than none.
    if ((mii->mii_media_status & IFM_ACTIVE) && IFM_SUBTYPE(mii->mii_media_active) != IFM_NONE)
        usbnet_set_link(un, true);
    if ((un->driver_flags & LSYS) && !usbnet_isdying(un)) {
        // The LED register is read first and written back with one bit added, so its other bits
        // survive; if the read fails, nothing is written.
        uint16_t led;
        if (aue_uno_mii_read_reg(un, AUE_LINKSYS_PHY, AUE_LINKSYS_PHY_REG, &led) == 0)
            (void)aue_uno_mii_write_reg(un, AUE_LINKSYS_PHY, AUE_LINKSYS_PHY_REG, led | AUE_LINKSYS_PHY_LED);
    }
}

// The low six bits of each address's little-endian CRC pick its bit of the table.
void aue_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    uint8_t hashes[AUE_MAR_LEN] = {};
    auto add = [](void* table, const uint8_t* address) {
        // A CRC ending in 0x2b (binary 101011) gives byte 5 and bit 3, so 0x08 is ORed into the
        // sixth byte of the table.
        uint32_t h = ether_crc32_le(address, ETHER_ADDR_LEN) & AUE_HASH_MASK;
        static_cast<uint8_t*>(table)[h >> AUE_HASH_BYTE_SHIFT] |= uint8_t(1u << (h & AUE_HASH_BIT_MASK));
    };
    // When the walk returns true the hash table is not used: the chip is told to accept all
    // multicast frames, and the table registers keep their old contents.
    if (usbnet_mcast_walk(un, add, hashes)) {
        aue_setbit(un, AUE_CTL0, AUE_CTL0_ALLMULTI);
        return;
    }
    // The all-multicast bit may be left from an earlier call, so it is cleared before the new
    // table is written, one register per byte.
    aue_clrbit(un, AUE_CTL0, AUE_CTL0_ALLMULTI);
    for (size_t i = 0; i < AUE_MAR_LEN; i++)
        aue_csr_write_1(un, uint16_t(AUE_MAR0 + i), hashes[i]);
}

// Brings the chip from reset to running. The reset comes first so that the address, filter and
// enable settings are written to a freshly reset MAC.
int aue_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    aue_reset(un);
    const uint8_t* address = CLLADDR(ifp->if_sadl);
    for (size_t i = 0; i < ETHER_ADDR_LEN; i++)
        aue_csr_write_1(un, uint16_t(AUE_PAR0 + i), address[i]);
    if (ifp->if_flags & IFF_PROMISC)
        aue_setbit(un, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    else
        aue_clrbit(un, AUE_CTL2, AUE_CTL2_RX_PROMISC);
    // A plain write, not a bit set: it replaces the whole register, which also clears the
    // all-multicast bit. Appending the status is required, since aue_uno_rx_loop expects the
    // trailer at the end of each transfer.
    aue_csr_write_1(un, AUE_CTL0, AUE_CTL0_RXSTAT_APPEND | AUE_CTL0_RX_ENB);
    aue_setbit(un, AUE_CTL0, AUE_CTL0_TX_ENB);
    aue_setbit(un, AUE_CTL2, AUE_CTL2_EP3_CLR);
    return 0;
}

void aue_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    // Zeroing this register turns off receive and transmit before the speed and duplex bits are
    // cleared and the MAC is reset.
    aue_csr_write_1(un, AUE_CTL0, 0);
    aue_csr_write_1(un, AUE_CTL1, 0);
    aue_reset(un);
}

unsigned aue_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    return usbnet_tx_length_first(un, m, slot);
}

// The trailer's status byte follows its 16-bit length.
void aue_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    const uint8_t* p = slot->xfer_buffer;
    // The length test must come first: it guarantees that the status byte lies inside the buffer
    // and that at least one byte is left once the trailer is removed.
    if (total <= AUE_RX_TRAILER || (p[total - AUE_RX_STATUS_FROM_END] & AUE_RXSTAT_ERROR)) {
        if_statinc(usbnet_ifp(un), if_ierrors);
        return;
    }
    // The transfer carries one frame, and its length comes from the transfer size, not from the
    // trailer's own length field. A 68-byte transfer passes up 60 bytes.
    usbnet_enqueue(un, p, total - AUE_RX_TRAILER, 0, 0, 0);
}

void aue_uno_intr(usbnet* un, usbd_status)
{
    // The first byte of the interrupt report holds the transmit error bits; zero means there is
    // nothing to count.
    const uint8_t status = static_cast<aue_softc*>(usbnet_softc(un))->aue_intr_buf[0];
    if (status == 0)
        return;
    ifnet* ifp = usbnet_ifp(un);
    if_statinc(ifp, if_oerrors);
    // Late and excessive collisions count as collisions on top of the output error already counted
    // above.
    if (status & (AUE_TXSTAT0_LATECOLL | AUE_TXSTAT0_EXCESSCOLL))
        if_statinc(ifp, if_collisions);
}

constexpr usbnet_ops aue_ops = {
    .uno_stop = aue_uno_stop,
    .uno_mcast = aue_uno_mcast,
    .uno_init = aue_uno_init,
    .uno_mii_read_reg = aue_uno_mii_read_reg,
    .uno_mii_write_reg = aue_uno_mii_write_reg,
    .uno_mii_statchg = aue_uno_mii_statchg,
    .uno_tx_prepare = aue_uno_tx_prepare,
    .uno_rx_loop = aue_uno_rx_loop,
    .uno_intr = aue_uno_intr,
};

int aue_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    // The shared product is claimed when its device class is 0; with another class it is left for
    // a different driver, although its identifiers are in the table.
    if (uaa->uaa_vendor == AUE_BELKIN_VENDOR && uaa->uaa_product == AUE_BELKIN_PRODUCT && uaa->uaa_class != 0)
        return UMATCH_NONE;
    return usb_lookup_match(aue_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void aue_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<aue_softc>(self);
    usbnet* un = &sc->aue_un;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &aue_ops, AUE_BUFSZ);
    sc->aue_intr = {
        .buffer = sc->aue_intr_buf, .buffer_size = AUE_INTR_PKTLEN, .interval = AUE_INTR_INTERVAL};
    // The interrupt parameters are hooked up before usbnet attaches, with the buffer that
    // aue_uno_intr reads.
    un->intr = &sc->aue_intr;
    if (!usbnet_attach_device(un, AUE_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    // The lookup result is used without a null check because aue_match has already found this
    // vendor and product in the same table. The flags must be set before aue_reset below.
    un->driver_flags = usb_lookup(aue_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    if (!usbnet_find_endpoints(un, "couldn't get endpoint descriptor %d\n"))
        return;
    if (!usbnet_have_endpoints(un, true, "missing endpoint\n"))
        return;

    usbnet_attach(un);
    aue_reset(un);
    // Three EEPROM words make the six-byte address, low byte first: a word of 0x2211 gives the
    // bytes 0x11, 0x22.
    for (uint8_t word = 0; word < ETHER_ADDR_LEN / 2; word++) {
        const uint16_t value = aue_eeprom_getword(un, word);
        un->mac_address[2 * word] = uint8_t(value);
        un->mac_address[2 * word + 1] = uint8_t(value >> 8);
    }
    // The interface is attached last, when the station address has been filled in.
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

constinit cfattach aue_ca = {
    .name = "aue",
    .private_size = sizeof(aue_softc),
    .match = aue_match,
    .attach = aue_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_aue, "usbnet");

static int if_aue_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no work of their own here, so both succeed; other commands get
    // ENOTTY.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
