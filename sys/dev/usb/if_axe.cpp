// ASIX AX88172 (USB 1.1, 10/100), AX88178 (gigabit, external PHY) and AX88772, AX88772A and AX88772B
// (10/100, embedded or external PHY) USB Ethernet. The chips take vendor commands; each family has its own
// power-up at attach, and the 178 family frames every packet with its length and the length's complement,
// in one of two receive framings.
//
// A command word holds the request in bits 0-7, a write marker in bits 8-11 and the data length in bits
// 12-15.
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usbnet.h"
#include "dev/usb/usbnet_speed.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

// The word tells axe_cmd the direction and size as well as the request. 0x2108 is a write of 2
// bytes with request 0x08; 0x6013 reads 6 bytes with request 0x13. A buffer passed along must be
// at least that long.
constexpr uint16_t AXE_CMD_MII_OPMODE_SW = 0x0106, AXE_CMD_MII_READ_REG = 0x2007,
                   AXE_CMD_MII_WRITE_REG = 0x2108, AXE_CMD_MII_OPMODE_HW = 0x010a, AXE_CMD_SROM_READ = 0x200b,
                   AXE_CMD_SROM_WR_ENABLE = 0x010d, AXE_CMD_SROM_WR_DISABLE = 0x010e,
                   AXE_CMD_RXCTL_READ = 0x200f, AXE_CMD_RXCTL_WRITE = 0x0110, AXE_CMD_READ_IPG012 = 0x3011,
                   AXE_CMD_WRITE_IPG0 = 0x0112, AXE_CMD_WRITE_IPG1 = 0x0113, AXE_CMD_WRITE_IPG2 = 0x0114,
                   AXE_178_CMD_READ_NODEID = 0x6013, AXE_178_CMD_WRITE_NODEID = 0x6114,
                   AXE_CMD_WRITE_MCAST = 0x8116, AXE_172_CMD_READ_NODEID = 0x6017,
                   AXE_172_CMD_WRITE_NODEID = 0x6118, AXE_CMD_READ_PHYID = 0x2019,
                   AXE_CMD_WRITE_MEDIA = 0x011b, AXE_CMD_WRITE_GPIO = 0x011f, AXE_CMD_SW_RESET_REG = 0x0120,
                   AXE_CMD_SW_PHY_SELECT = 0x0122, AXE_772B_CMD_RXCTL_WRITE_CFG = 0x012a,
                   AXE_772B_CMD_WRITE_RXCSUM = 0x012c, AXE_772B_CMD_WRITE_TXCSUM = 0x012e;
constexpr uint16_t AXE_CMD_IS_WRITE = 0x0f00;
constexpr int AXE_CMD_LEN_SHIFT = 12;

// The first four flags name the chip and come from the device table; a device with none of them
// takes the AX88172 paths.
constexpr uint32_t AX178 = 0x0001, AX772 = 0x0002, AX772A = 0x0004, AX772B = 0x0008;
constexpr uint32_t AXE_FAMILY_178 = AX178 | AX772 | AX772A | AX772B;
// Unlike the chip flags, these two are chosen at run time: axe_uno_init clears both and then sets
// one, and the receive loop reads it to pick the framing.
constexpr uint32_t AXSTD_FRAME = 0x1000, AXCSUM_FRAME = 0x2000;

constexpr uint16_t AXE_RXCMD_PROMISC = 0x0001, AXE_RXCMD_ALLMULTI = 0x0002, AXE_RXCMD_MULTICAST = 0x0010;
// Base receive-control values, chosen in axe_uno_init by chip and framing; axe_uno_mcast later
// changes just the promiscuous and multicast bits.
constexpr uint16_t AXE_172_RXCMD = 0x009c, AXE_772B_RXCMD_STD = 0x0198, AXE_178_RXCMD = 0x0398;

constexpr uint16_t AXE_MEDIA_FULL_DUPLEX = 0x0002, AXE_178_MEDIA_GMII = 0x0001, AXE_178_MEDIA_ENCK = 0x0008,
                   AXE_178_MEDIA_RXFLOW = 0x0010, AXE_178_MEDIA_TXFLOW = 0x0020, AXE_178_MEDIA_RX_EN = 0x0100,
                   AXE_178_MEDIA_MAGIC = 0x0004, AXE_178_MEDIA_100TX = 0x0200;

// The 178 family's power-up: values of the software reset and GPIO commands.
constexpr uint8_t AXE_SW_RESET_CLEAR = 0x00, AXE_SW_RESET_PRL = 0x08, AXE_SW_RESET_IPRL = 0x20,
                  AXE_SW_RESET_IPPD = 0x40, AXE_SW_RESET_BZ = 0x04, AXE_SW_RESET_PHY = 0x48;
constexpr uint8_t AXE_SW_PHY_SELECT_EMBEDDED = 0x01, AXE_SW_PHY_SELECT_SS_ENB = 0x14,
                  AXE_SW_PHY_SELECT_EXT = 0x00;
// In terms of the bits below, 0xb0 is the EEPROM reload with GPIO2 driven high, and 0x80 is the
// reload alone.
constexpr uint8_t AXE_772_GPIO = 0xb0, AXE_772A_GPIO = 0x80;
// The GPIO command's bits: each pin's output enable and level, and the reload of the serial EEPROM.
constexpr uint8_t AXE_GPIO0_EN = 0x01, AXE_GPIO0 = 0x02, AXE_GPIO1_EN = 0x04, AXE_GPIO1 = 0x08,
                  AXE_GPIO2_EN = 0x10, AXE_GPIO2 = 0x20, AXE_GPIO_RELOAD_EEPROM = 0x80;
// The AX88178's EEPROM word of its PHY wiring: the mode in the low bits, a flag that moves the PHY's
// control to GPIO1, and in the high byte the PHY's kind.
constexpr uint16_t AXE_178_MODE_MASK = 0x7f, AXE_178_MODE_GPIO1 = 0x80, AXE_EEPROM_BLANK = 0xffff;
constexpr int AXE_178_MODE_PHY_SHIFT = 8;
constexpr unsigned AXE_178_PHY_KIND_1 = 1;
constexpr unsigned AXE_178_MODE_GPIO_0 = 0, AXE_178_MODE_GPIO_1 = 1, AXE_178_MODE_GPIO_5 = 5,
                   AXE_178_MODE_GPIO_9 = 9, AXE_178_MODE_GPIO_2 = 2, AXE_178_MODE_PAGED_FIRST = 0xc,
                   AXE_178_MODE_PAGED_LAST = 0xe, AXE_178_MODE_PAGED_POWER = 0xc;
// The PHY's vendor page that holds its power-saving control, reached through the page select register.
constexpr int AXE_PHY_PAGE_SELECT = 0x1f, AXE_PHY_PAGE_POWER = 5, AXE_PHY_PAGE_BASE = 0;
constexpr int AXE_PHY_POWER_SAVING = 0x0c, AXE_PHY_POWER_CONTROL = 0x01;
constexpr uint16_t AXE_PHY_POWER_SAVING_OFF = 0, AXE_PHY_POWER_CONTROL_ON = 0x0080;
constexpr int AXE_EMBEDDED_PHY = 0x10;
constexpr uint16_t AXE_EEPROM_178_MODE = 0x17, AXE_EEPROM_772B_PHY_PWRCFG = 0x18,
                   AXE_EEPROM_772B_NODE_ID = 0x04;
constexpr uint16_t AXE_772B_RXCTL_CFG_VALUE = 0x8400, AXE_772B_RXCTL_CFG_INDEX = 0x851e;
// Gap values for the AX88772A and AX88772B; the other chips have theirs read from the device at
// attach.
constexpr uint8_t AXE_772AB_IPG[3] = {0x15, 0x0c, 0x12};

constexpr uint8_t AXE_PHY_UNUSABLE = 0x40; // a PHY address byte at or above this names no PHY
// Keeps the five bits of an MII address, so a byte of 0x10 yields 16, the embedded PHY.
constexpr uint8_t AXE_PHY_ADDR_MASK = 0x1f;
constexpr int MII_BMSR_REG = 1;
constexpr uint16_t BMSR_EXTCAP_BIT = 0x0001;

// The receive headers.
constexpr uint32_t AXE_RX_HEADER = 4, AXE_CSUM_HEADER = 6;
constexpr uint32_t AXE_CSUM_ALIGN = 4;
constexpr uint16_t AXE_RH_COMPLEMENT_ALL = 0xffff; // the whole complement word is checked
// The multicast hash: the top 3 bits of the big-endian CRC pick the byte of the table, the next 3 the bit.
constexpr int AXE_HASH_BYTE_SHIFT = 29, AXE_HASH_BIT_SHIFT = 26;
constexpr uint32_t AXE_HASH_BIT_MASK = 7;
// Frame lengths take the low 11 bits, up to 2047; the upper bits of the word are ignored.
constexpr uint16_t AXE_RH_LEN_MASK = 0x07ff;
constexpr uint16_t AXE_CSUM_RXHDR_L4_CSUM_ERR = 0x0100, AXE_CSUM_RXHDR_L3_CSUM_ERR = 0x0200,
                   AXE_CSUM_RXHDR_L4_TYPE_MASK = 0x1c00, AXE_CSUM_RXHDR_L4_TYPE_UDP = 0x0400,
                   AXE_CSUM_RXHDR_L4_TYPE_TCP = 0x1000, AXE_CSUM_RXHDR_L3_TYPE_IPV4 = 0x2000;
constexpr uint32_t AXE_TX_HEADER = 4, AXE_TX_TRAILER = 4;
// Read as a header, these bytes are length 0 with its complement 0xffff: an empty frame.
constexpr uint8_t AXE_TX_TRAILER_BYTES[AXE_TX_TRAILER] = {0x00, 0x00, 0xff, 0xff};

constexpr uint16_t AXE_772B_TXCSUM_IP = 0x0001, AXE_772B_TXCSUM_TCP = 0x0002, AXE_772B_TXCSUM_UDP = 0x0004,
                   AXE_772B_TXCSUM_TCPV6 = 0x0100, AXE_772B_TXCSUM_UDPV6 = 0x0200;
constexpr uint16_t AXE_772B_RXCSUM_IP = 0x0001, AXE_772B_RXCSUM_TCP = 0x0008, AXE_772B_RXCSUM_UDP = 0x0010,
                   AXE_772B_RXCSUM_TCPV6 = 0x0100, AXE_772B_RXCSUM_UDPV6 = 0x0200;
constexpr uint64_t AXE_772B_RX_CAPS = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx |
                                      IFCAP_CSUM_TCPv6_Rx | IFCAP_CSUM_UDPv6_Rx;
// Pins the numeric value of the capability set, so a change to one of the flag definitions stops
// the build here.
static_assert(AXE_772B_RX_CAPS == 0x15500);

constexpr int AXE_BUSY_WAIT = 1000; // us
constexpr uint8_t AXE_IFACE_INDEX = 0;

struct axe_type {
    usb_devno devno;
    uint32_t flags;
};

// Both axe_match and axe_attach search this table; the flag in a row decides which power-up,
// framing and media bits the adapter gets, and 0 means an AX88172.
constexpr axe_type axe_devs[] = {
    {{0x07b8, 0x420a}, 0},      {{0x1189, 0x0893}, 0},      {{0x05ac, 0x1402}, AX772},
    {{0x0b95, 0x1720}, 0},      {{0x0b95, 0x7720}, AX772},  {{0x0b95, 0x772a}, AX772},
    {{0x0b95, 0x772b}, AX772B}, {{0x0b95, 0x7e2b}, AX772B}, {{0x0b95, 0x1780}, AX178},
    {{0x0557, 0x2009}, 0},      {{0x050d, 0x5055}, AX178},  {{0x08dd, 0x90ff}, 0},
    {{0x13b1, 0x0018}, AX772A}, {{0x07aa, 0x0017}, 0},      {{0x2001, 0x1a00}, 0},
    {{0x2001, 0x3c05}, AX772},  {{0x07d1, 0x3c05}, AX772},  {{0x2001, 0x1a02}, AX772B},
    {{0x1631, 0x6200}, 0},      {{0x04bb, 0x0930}, AX178},  {{0x04f1, 0x3008}, 0},
    {{0x17ef, 0x7203}, AX772B}, {{0x066b, 0x20f9}, AX772B}, {{0x077b, 0x2226}, 0},
    {{0x1737, 0x0039}, AX178},  {{0x0789, 0x0102}, AX178},  {{0x0411, 0x006e}, AX178},
    {{0x0411, 0x003d}, 0},      {{0x0db0, 0xa877}, AX772},  {{0x0846, 0x1040}, 0},
    {{0x1557, 0x7720}, AX772},  {{0x14ea, 0xab11}, AX178},  {{0x6189, 0x182d}, 0},
    {{0x0df6, 0x061c}, AX178},  {{0x0df6, 0x0056}, AX178},  {{0x086e, 0x1920}, 0},
};
static_assert(sizeof axe_devs / sizeof axe_devs[0] == 36);

// The gaps are filled at attach and written to the chip at init; phy_bytes holds the two PHY
// address bytes as the chip reports them.
struct axe_softc {
    usbnet axe_un;
    uint8_t gaps[3];
    uint8_t phy_bytes[2];
    uint16_t rx_length_mask;
};

// Reaches the driver's own state from the usbnet pointer that the callbacks receive.
axe_softc* of_un(usbnet* un) { return static_cast<axe_softc*>(usbnet_softc(un)); }

bool family_178(const usbnet* un) { return (un->driver_flags & AXE_FAMILY_178) != 0; }

// -1 without a request when the device is going, else the USB status.
int axe_cmd(usbnet* un, uint16_t command, uint16_t index, uint16_t value, void* buffer)
{
    if (usbnet_isdying(un))
        return -1;
    // Direction, request and length are taken apart from the command word: for 0x8116 the write
    // bits are set, the request is 0x16 and the length is 8. A length of 0 means the buffer is not
    // used, so it may be null.
    const usb_device_request setup = {
        .bmRequestType = (command & AXE_CMD_IS_WRITE) ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE,
        .bRequest = uint8_t(command),
        .wValue = value,
        .wIndex = index,
        .wLength = uint16_t(command >> AXE_CMD_LEN_SHIFT),
    };
    return usbd_do_request(un->udev, &setup, buffer);
}

// For commands that carry their argument in the value field and have no data; the status is
// dropped, so a failure goes unreported.
void axe_cmd_value(usbnet* un, uint16_t command, uint16_t value)
{
    (void)axe_cmd(un, command, 0, value, nullptr);
}

// Waits given in clock ticks, as milliseconds.
unsigned ticks_ms(int ticks) { return unsigned(ticks * 1000 / hz); }

void axe_wait(usbnet* un, unsigned ms) { usbd_delay_ms(un->udev, ms); }

// One EEPROM word; nothing when the read fails.
bool axe_eeprom_word(usbnet* un, uint16_t address, uint16_t* word)
{
    uint8_t data[2];
    if (axe_cmd(un, AXE_CMD_SROM_READ, 0, address, data) != 0)
        return false;
    *word = usbnet_le16(data);
    return true;
}

int axe_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    // Just the one PHY chosen at attach is answered for; another address is refused before a
    // request is sent.
    if (phy != un->phy_number)
        return EINVAL;
    // The MII port is switched to software control for the access and handed back to the hardware
    // afterwards, even when the read failed, so the error is tested after the second switch.
    uint8_t data[2];
    (void)axe_cmd(un, AXE_CMD_MII_OPMODE_SW, 0, 0, nullptr);
    const int err = axe_cmd(un, AXE_CMD_MII_READ_REG, uint16_t(reg), uint16_t(phy), data);
    (void)axe_cmd(un, AXE_CMD_MII_OPMODE_HW, 0, 0, nullptr);
    if (err != 0) {
        aprint_error_dev(un->dev, "read PHY failed\n");
        return EIO;
    }
    *value = usbnet_le16(data);
    // On these chips the extended-capability bit is hidden from the MII layer, so it does not
    // expect extended registers in the PHY.
    if (reg == MII_BMSR_REG && (un->driver_flags & (AX772 | AX772A | AX772B)))
        *value &= uint16_t(~BMSR_EXTCAP_BIT);
    return 0;
}

int axe_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != un->phy_number)
        return EINVAL;
    uint8_t data[2];
    usbnet_put_le16(data, value);
    (void)axe_cmd(un, AXE_CMD_MII_OPMODE_SW, 0, 0, nullptr);
    // The register goes in the index and the PHY address in the value, as for a read; the result
    // is kept until the port is back under hardware control.
    const int err = axe_cmd(un, AXE_CMD_MII_WRITE_REG, uint16_t(reg), uint16_t(phy), data);
    (void)axe_cmd(un, AXE_CMD_MII_OPMODE_HW, 0, 0, nullptr);
    return err != 0 ? EIO : 0;
}

void axe_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    const int active = mii->mii_media_active;
    // The media word is built afresh from the negotiated media, so a bit that is not set below is
    // cleared in the chip.
    uint16_t mode = 0;
    if (active & IFM_FDX)
        mode |= AXE_MEDIA_FULL_DUPLEX;
    if (family_178(un)) {
        // Pause frames exist on full-duplex links only, so flow control is looked at just in that
        // case.
        if (active & IFM_FDX) {
            if (active & IFM_ETH_TXPAUSE)
                mode |= AXE_178_MEDIA_TXFLOW;
            if (active & IFM_ETH_RXPAUSE)
                mode |= AXE_178_MEDIA_RXFLOW;
        }
        // These bits go into the word at every speed. A gigabit full-duplex link without pause on
        // an AX88178 ends up as 0x010f: 0x0002, 0x0100, 0x0004, 0x0008 and 0x0001.
        mode |= AXE_178_MEDIA_RX_EN | AXE_178_MEDIA_MAGIC;
        if (un->driver_flags & AX178)
            mode |= AXE_178_MEDIA_ENCK;
        if (IFM_SUBTYPE(active) == IFM_1000_T)
            mode |= AXE_178_MEDIA_GMII | AXE_178_MEDIA_ENCK;
        else if (IFM_SUBTYPE(active) == IFM_100_TX)
            mode |= AXE_178_MEDIA_100TX;
    }
    // Both bits are needed: valid says the status can be relied on, and active says there is a
    // link.
    if ((mii->mii_media_status & (IFM_ACTIVE | IFM_AVALID)) == (IFM_ACTIVE | IFM_AVALID)) {
        const int subtype = IFM_SUBTYPE(active);
        // Gigabit counts as a link just for the 178 family, as the AX88172 is a 10/100 chip.
        if (subtype == IFM_10_T || subtype == IFM_100_TX || (subtype == IFM_1000_T && family_178(un)))
            usbnet_set_link(un, true);
    }
    if (axe_cmd(un, AXE_CMD_WRITE_MEDIA, 0, mode, nullptr) != 0)
        aprint_error_dev(un->dev, "media change failed\n");
}

// The hash bit of an address: bit (h >> 26) AND 7 of byte h >> 29, for h its big-endian CRC.
struct axe_hash {
    uint8_t table[8];
    // Holds the CRC of the address added last, and stays 0 when the walk adds none.
    uint32_t last;
};

void axe_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    uint8_t data[2];
    // The current mode is read first because the command below writes the whole register, and the
    // bits set by axe_uno_init must survive.
    if (axe_cmd(un, AXE_CMD_RXCTL_READ, 0, 0, data) != 0) {
        aprint_error_dev(un->dev, "can't read rxmode");
        return;
    }
    // The three filter bits start out cleared and are put back according to the current address
    // list and flags.
    uint16_t rxmode =
        usbnet_le16(data) & uint16_t(~(AXE_RXCMD_PROMISC | AXE_RXCMD_ALLMULTI | AXE_RXCMD_MULTICAST));
    axe_hash hash = {};
    auto add = [](void* arg, const uint8_t* address) {
        auto* h = static_cast<axe_hash*>(arg);
        h->last = ether_crc32_be(address, ETHER_ADDR_LEN);
        // A CRC that starts with 0xb4 (binary 10110100) has 5 in its top three bits and 5 in the
        // next three, so 0x20 is ORed into byte 5.
        h->table[h->last >> AXE_HASH_BYTE_SHIFT] |=
            uint8_t(1u << ((h->last >> AXE_HASH_BIT_SHIFT) & AXE_HASH_BIT_MASK));
    };
    // When the walk returns true the table is not sent, and promiscuous mode is added on top if
    // the interface asks for it.
    if (usbnet_mcast_walk(un, add, &hash)) {
        rxmode |= AXE_RXCMD_ALLMULTI;
        if (ifp->if_flags & IFF_PROMISC)
            rxmode |= AXE_RXCMD_PROMISC;
        axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, rxmode);
        return;
    }
    // With no address added, the multicast bit stays off and an empty table is written.
    if (hash.last != 0)
        rxmode |= AXE_RXCMD_MULTICAST;
    (void)axe_cmd(un, AXE_CMD_WRITE_MCAST, 0, 0, hash.table);
    // The table goes out before the mode, so the filter is in place when the multicast bit turns
    // it on.
    axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, rxmode);
}

// One step of a power-up: a command with its value, then a wait.
struct axe_step {
    uint16_t command;
    uint8_t value;
    unsigned wait_ms;
};

// Sends the steps in array order. The array's size comes from its type, so a step can be added
// without a count to keep in step; a wait of 0 goes straight on to the next command.
template <size_t N>
void axe_run(usbnet* un, const axe_step (&steps)[N])
{
    for (const axe_step& step : steps) {
        axe_cmd_value(un, step.command, step.value);
        if (step.wait_ms != 0)
            axe_wait(un, step.wait_ms);
    }
}

// Sets the pins in a single write and holds them for the given ticks, so a run of calls forms a
// timed pulse on a pin.
void axe_gpio(usbnet* un, uint8_t value, int ticks)
{
    axe_cmd_value(un, AXE_CMD_WRITE_GPIO, value);
    axe_wait(un, ticks_ms(ticks));
}

// Powers up the external PHY by driving the pins as the EEPROM says the board is wired, then
// resets it. un->phy_number must be set already, because one of the modes talks to the PHY.
void axe_ax88178_init(usbnet* un)
{
    uint16_t word;
    (void)axe_cmd(un, AXE_CMD_SROM_WR_ENABLE, 0, 0, nullptr);
    // A failed read is treated as a blank EEPROM, which selects the default wiring below. The
    // access is bracketed by the enable and disable commands in both cases.
    if (!axe_eeprom_word(un, AXE_EEPROM_178_MODE, &word))
        word = AXE_EEPROM_BLANK;
    (void)axe_cmd(un, AXE_CMD_SROM_WR_DISABLE, 0, 0, nullptr);
    // For example 0x0180 gives mode 0 with the GPIO1 flag set and PHY kind 1.
    const unsigned mode = word & AXE_178_MODE_MASK;
    const bool gpio1 = (word & AXE_178_MODE_GPIO1) != 0;
    const int h32 = hz / 32, h4 = hz / 4, h3 = hz / 3;
    // Enable and level together drive a pin high; the enable bit alone drives it low.
    constexpr uint8_t pin0 = AXE_GPIO0_EN | AXE_GPIO0, pin1 = AXE_GPIO1_EN | AXE_GPIO1;
    constexpr uint8_t pin2 = AXE_GPIO2_EN | AXE_GPIO2, rse = AXE_GPIO_RELOAD_EEPROM;
    if (word == AXE_EEPROM_BLANK || (mode == AXE_178_MODE_GPIO_0 && !gpio1)) {
        // Reloads the EEPROM, then sends GPIO2 high, low and high again while GPIO0 is held low.
        // The low phase is the long one, a quarter of a second.
        axe_gpio(un, rse | AXE_GPIO0_EN, h32);
        axe_gpio(un, pin2 | AXE_GPIO0_EN, h32);
        axe_gpio(un, AXE_GPIO2_EN | AXE_GPIO0_EN, h4);
        axe_gpio(un, pin2 | AXE_GPIO0_EN, h32);
    } else if (mode == AXE_178_MODE_GPIO_0) {
        axe_gpio(un, rse | pin1, h3);
        // The PHY's kind decides which pin is pulsed: GPIO2 with GPIO1 kept high, or, for kind 1,
        // GPIO1 itself.
        if ((word >> AXE_178_MODE_PHY_SHIFT) != AXE_178_PHY_KIND_1) {
            axe_gpio(un, pin2 | pin1, h32);
            axe_gpio(un, AXE_GPIO2_EN | pin1, h4);
            axe_gpio(un, pin2 | pin1, h32);
        } else {
            axe_gpio(un, AXE_GPIO1_EN, h3);
            axe_gpio(un, pin1, h3);
        }
    } else if (mode == AXE_178_MODE_GPIO_1 || mode == AXE_178_MODE_GPIO_5 || mode == AXE_178_MODE_GPIO_9) {
        // No pulse in these modes: the controlling pin is driven high along with the EEPROM
        // reload, and the flag says whether it is GPIO1 or GPIO0.
        axe_gpio(un, gpio1 ? rse | pin1 : rse | pin0, h32);
    } else if (mode == AXE_178_MODE_GPIO_2) {
        axe_gpio(un, rse | pin1, h32);
        axe_gpio(un, pin2 | pin1, h32);
        axe_gpio(un, AXE_GPIO2_EN | pin1, h4);
        axe_gpio(un, pin2 | pin1, h32);
    } else if (mode >= AXE_178_MODE_PAGED_FIRST && mode <= AXE_178_MODE_PAGED_LAST) {
        // The flag picks the pin that stays high while GPIO2 is pulsed, and here the EEPROM is not
        // reloaded.
        const uint8_t v = gpio1 ? pin1 : pin0;
        axe_gpio(un, v, h32);
        axe_gpio(un, v | pin2, h32);
        axe_gpio(un, v | AXE_GPIO2_EN, h4);
        axe_gpio(un, v | pin2, h32);
        if (mode == AXE_178_MODE_PAGED_POWER) {
            // The power registers are on another page of the PHY, so the page is selected first
            // and the base page restored at the end; otherwise later MII accesses would reach the
            // wrong registers. The control register is read so that its other bits are kept.
            const int phy = un->phy_number;
            uint16_t status = 0;
            (void)axe_uno_mii_write_reg(un, phy, AXE_PHY_PAGE_SELECT, AXE_PHY_PAGE_POWER);
            (void)axe_uno_mii_write_reg(un, phy, AXE_PHY_POWER_SAVING, AXE_PHY_POWER_SAVING_OFF);
            (void)axe_uno_mii_read_reg(un, phy, AXE_PHY_POWER_CONTROL, &status);
            (void)axe_uno_mii_write_reg(un, phy, AXE_PHY_POWER_CONTROL, status | AXE_PHY_POWER_CONTROL_ON);
            (void)axe_uno_mii_write_reg(un, phy, AXE_PHY_PAGE_SELECT, AXE_PHY_PAGE_BASE);
        }
    }
    // Common to all wirings, including modes that drove no pin above: clear the reset register,
    // reset the PHY, select the external one, and leave the receiver off until axe_uno_init sets
    // its mode.
    constexpr axe_step reset[] = {
        {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_CLEAR, 150},
        {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_PHY, 150},
        {AXE_CMD_SW_PHY_SELECT, AXE_SW_PHY_SELECT_EXT, 10},
        {AXE_CMD_RXCTL_WRITE, 0, 0},
    };
    axe_run(un, reset);
}

// Loads the GPIO value, then resets either the embedded or the external PHY. The choice rests on
// un->phy_number, so attach has to work that out first.
void axe_ax88772_init(usbnet* un)
{
    axe_cmd_value(un, AXE_CMD_WRITE_GPIO, AXE_772_GPIO);
    axe_wait(un, 40);
    if (un->phy_number == AXE_EMBEDDED_PHY) {
        // The PHY is selected before it is reset. The last two steps release the reset in stages,
        // first 0x08 and then 0x28, and the long wait comes after the second.
        constexpr axe_step embedded[] = {
            {AXE_CMD_SW_PHY_SELECT, AXE_SW_PHY_SELECT_EMBEDDED, 10},
            {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_CLEAR, 60},
            {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_PHY, 150},
            {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_PRL, 0},
            {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_PRL | AXE_SW_RESET_IPRL, 150},
        };
        axe_run(un, embedded);
    } else {
        constexpr axe_step external[] = {
            {AXE_CMD_SW_PHY_SELECT, AXE_SW_PHY_SELECT_EXT, 10},
            {AXE_CMD_SW_RESET_REG, AXE_SW_RESET_PHY, 150},
        };
        axe_run(un, external);
    }
    axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, 0);
}

// Shared by the AX88772A and AX88772B: selects the PHY, then takes it through a series of reset
// values with a wait after each. The order and the waits belong together, the longest being 600
// ms.
void axe_ax88772_phywake(usbnet* un)
{
    const bool embedded = un->phy_number == AXE_EMBEDDED_PHY;
    axe_cmd_value(un, AXE_CMD_SW_PHY_SELECT,
                  embedded ? AXE_SW_PHY_SELECT_EMBEDDED : AXE_SW_PHY_SELECT_SS_ENB);
    axe_wait(un, ticks_ms(hz / 32));
    axe_cmd_value(un, AXE_CMD_SW_RESET_REG, AXE_SW_RESET_IPPD | AXE_SW_RESET_IPRL);
    axe_wait(un, 150);
    // The two kinds of PHY differ here and in the selection above; the remaining steps are the
    // same for both.
    axe_cmd_value(un, AXE_CMD_SW_RESET_REG, embedded ? AXE_SW_RESET_IPRL : AXE_SW_RESET_BZ);
    axe_wait(un, 600);
    axe_cmd_value(un, AXE_CMD_SW_RESET_REG, AXE_SW_RESET_CLEAR);
    axe_wait(un, ticks_ms(hz / 32));
    axe_cmd_value(un, AXE_CMD_SW_RESET_REG, AXE_SW_RESET_IPRL);
    axe_wait(un, ticks_ms(hz / 32));
}

// The pins come first, then the PHY wake, and the receiver is left off until init.
void axe_ax88772a_init(usbnet* un)
{
    axe_gpio(un, AXE_772A_GPIO, hz / 32);
    axe_ax88772_phywake(un);
    axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, 0);
}

// The station address lives in the EEPROM; without the PHY's power word nothing more is read.
void axe_ax88772b_init(usbnet* un)
{
    axe_gpio(un, AXE_772A_GPIO, hz / 32);
    uint16_t word;
    // A failure here returns before the PHY is woken and leaves the station address unset. The
    // word's value is not used; the read tells whether the EEPROM answers.
    if (!axe_eeprom_word(un, AXE_EEPROM_772B_PHY_PWRCFG, &word)) {
        aprint_error_dev(un->dev, "failed to read eeprom\n");
        return;
    }
    // Three words, low byte first. One that cannot be read counts as 0, and the loop goes on with
    // the next.
    for (uint16_t i = 0; i < ETHER_ADDR_LEN / 2; i++) {
        if (!axe_eeprom_word(un, uint16_t(AXE_EEPROM_772B_NODE_ID + i), &word)) {
            aprint_error_dev(un->dev, "failed to read eeprom\n");
            word = 0;
        }
        un->mac_address[2 * i] = uint8_t(word);
        un->mac_address[2 * i + 1] = uint8_t(word >> 8);
    }
    axe_ax88772_phywake(un);
    axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, 0);
}

// Turns the enabled interface capabilities into the chip's transmit and receive checksum masks.
// Both are rebuilt from zero, so a capability that was switched off is also turned off in the
// chip.
void axe_csum_setup(usbnet* un, ifnet* ifp)
{
    const uint64_t on = ifp->if_capenable;
    uint16_t tx = 0, rx = 0;
    tx |= (on & IFCAP_CSUM_IPv4_Tx) ? AXE_772B_TXCSUM_IP : 0;
    tx |= (on & IFCAP_CSUM_TCPv4_Tx) ? AXE_772B_TXCSUM_TCP : 0;
    tx |= (on & IFCAP_CSUM_UDPv4_Tx) ? AXE_772B_TXCSUM_UDP : 0;
    tx |= (on & IFCAP_CSUM_TCPv6_Tx) ? AXE_772B_TXCSUM_TCPV6 : 0;
    tx |= (on & IFCAP_CSUM_UDPv6_Tx) ? AXE_772B_TXCSUM_UDPV6 : 0;
    rx |= (on & IFCAP_CSUM_IPv4_Rx) ? AXE_772B_RXCSUM_IP : 0;
    rx |= (on & IFCAP_CSUM_TCPv4_Rx) ? AXE_772B_RXCSUM_TCP : 0;
    rx |= (on & IFCAP_CSUM_UDPv4_Rx) ? AXE_772B_RXCSUM_UDP : 0;
    rx |= (on & IFCAP_CSUM_TCPv6_Rx) ? AXE_772B_RXCSUM_TCPV6 : 0;
    rx |= (on & IFCAP_CSUM_UDPv6_Rx) ? AXE_772B_RXCSUM_UDPV6 : 0;
    axe_cmd_value(un, AXE_772B_CMD_WRITE_TXCSUM, tx);
    axe_cmd_value(un, AXE_772B_CMD_WRITE_RXCSUM, rx);
    (void)axe_cmd(un, AXE_772B_CMD_RXCTL_WRITE_CFG, AXE_772B_RXCTL_CFG_INDEX, AXE_772B_RXCTL_CFG_VALUE,
                  nullptr);
}

int axe_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    axe_softc* sc = of_un(un);
    // Gives the chip a moment before it is programmed; the wait is skipped when the device is
    // going, as no command would be sent.
    if (!usbnet_isdying(un))
        delay(AXE_BUSY_WAIT);
    if (!family_178(un)) {
        (void)axe_cmd(un, AXE_172_CMD_WRITE_NODEID, 0, 0, un->mac_address);
        // The AX88172 takes its three gaps in three commands, while the family below packs them
        // into one. This path then sets its own receive mode and returns, since the framing choice
        // does not apply to it.
        axe_cmd_value(un, AXE_CMD_WRITE_IPG0, sc->gaps[0]);
        axe_cmd_value(un, AXE_CMD_WRITE_IPG1, sc->gaps[1]);
        axe_cmd_value(un, AXE_CMD_WRITE_IPG2, sc->gaps[2]);
        axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, AXE_172_RXCMD);
        return 0;
    }
    (void)axe_cmd(un, AXE_178_CMD_WRITE_NODEID, 0, 0, un->mac_address);
    (void)axe_cmd(un, AXE_CMD_WRITE_IPG0, sc->gaps[2], uint16_t(sc->gaps[0] | sc->gaps[1] << 8), nullptr);
    // The interface may be brought up again with other capabilities, so the framing from last time
    // is cleared before one is chosen.
    un->driver_flags &= ~(AXSTD_FRAME | AXCSUM_FRAME);
    // Checksum framing needs both an AX88772B and at least one receive checksum enabled; otherwise
    // frames carry the shorter header.
    if ((un->driver_flags & AX772B) && (ifp->if_capenable & AXE_772B_RX_CAPS)) {
        un->driver_flags |= AXCSUM_FRAME;
        sc->rx_length_mask = AXE_RH_LEN_MASK;
    } else {
        un->driver_flags |= AXSTD_FRAME;
        sc->rx_length_mask = AXE_RH_COMPLEMENT_ALL;
    }
    if (un->driver_flags & AX772B)
        axe_csum_setup(un, ifp);
    uint16_t rxmode = AXE_178_RXCMD;
    // This must come after the framing choice, since the receive mode has to match the header that
    // axe_uno_rx_loop will parse.
    if ((un->driver_flags & AX772B) && (un->driver_flags & AXSTD_FRAME))
        rxmode = AXE_772B_RXCMD_STD;
    axe_cmd_value(un, AXE_CMD_RXCTL_WRITE, rxmode);
    return 0;
}

void axe_uno_stop(ifnet* ifp, int)
{
    // The chip needs a moment between a stop and what follows it.
    if (!usbnet_isdying(static_cast<usbnet*>(ifp->if_softc)))
        delay(AXE_BUSY_WAIT);
}

// Lays out one frame in the slot's buffer and returns the number of bytes to send, or 0 when it
// does not fit.
unsigned axe_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    // The AX88172 sends the bare frame, without header or trailer.
    if (!family_178(un)) {
        if (length > un->tx_buffer_size)
            return 0;
        m_copydata(m, 0, int(length), slot->xfer_buffer);
        return length;
    }
    // A transfer that is an exact multiple of the packet size has no short packet to mark its end,
    // so an empty header is added. With 512-byte packets, a 508-byte frame plus its header makes
    // 512, and the trailer takes it to 516.
    const bool trailer = (length + AXE_TX_HEADER) % axe_packet_size(un->udev->ud_speed) == 0;
    const uint32_t total = length + AXE_TX_HEADER + (trailer ? AXE_TX_TRAILER : 0);
    // The check covers header and trailer as well, and is made before the buffer is touched.
    if (total > un->tx_buffer_size)
        return 0;
    // For a 60-byte frame the header is 0x003c followed by 0xffc3, both little-endian.
    usbnet_put_le16(slot->xfer_buffer, uint16_t(length));
    usbnet_put_le16(slot->xfer_buffer + 2, uint16_t(~length));
    m_copydata(m, 0, int(length), slot->xfer_buffer + AXE_TX_HEADER);
    if (trailer)
        memcpy(slot->xfer_buffer + AXE_TX_HEADER + length, AXE_TX_TRAILER_BYTES, AXE_TX_TRAILER);
    return total;
}

int axe_csum_flags(uint16_t status)
{
    // Without the IPv4 mark no flags are reported, and checking is left to the network stack.
    if (!(status & AXE_CSUM_RXHDR_L3_TYPE_IPV4))
        return 0;
    uint32_t flags = 0;
    if (status & AXE_CSUM_RXHDR_L4_CSUM_ERR)
        flags |= CSUMF_TCP_UDP_BAD;
    if (status & AXE_CSUM_RXHDR_L3_CSUM_ERR)
        flags |= CSUMF_IPv4_BAD;
    // A status of 0x2500 reads as IPv4, UDP and a transport checksum error, so the result combines
    // the UDP flag with the bad-checksum flag.
    const uint16_t transport = status & AXE_CSUM_RXHDR_L4_TYPE_MASK;
    if (transport == AXE_CSUM_RXHDR_L4_TYPE_TCP)
        flags |= CSUMF_TCPv4;
    else if (transport == AXE_CSUM_RXHDR_L4_TYPE_UDP)
        flags |= CSUMF_UDPv4;
    return int(flags);
}

// Each frame's header holds its length and the length's complement. A frame that ends the transfer
// unpadded ends the loop; one announced longer than what remains is passed up as what remains.
void axe_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* p = slot->xfer_buffer;
    // The AX88172 adds no header, so the whole transfer is one frame.
    if (!family_178(un)) {
        usbnet_enqueue(un, p, total, 0, 0, 0);
        return;
    }
    const bool csum = (un->driver_flags & AXCSUM_FRAME) != 0;
    const uint32_t header = csum ? AXE_CSUM_HEADER : AXE_RX_HEADER;
    const uint16_t mask = csum ? of_un(un)->rx_length_mask : AXE_RH_LEN_MASK;
    uint32_t remaining = total;
    while (remaining != 0) {
        // Leftover bytes too few for a header mean the transfer is damaged; it is counted as one
        // error and the rest dropped.
        if (remaining < header) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        const uint16_t word = usbnet_le16(p), complement = usbnet_le16(p + 2);
        // A length and its complement differ in every bit, so the XOR must fill the mask: 0x003c
        // and 0xffc3 give 0xffff, which masks to 0x07ff. On a mismatch the next header cannot be
        // located, so the loop gives up on the transfer.
        if (((word ^ complement) & AXE_RH_LEN_MASK) != mask) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        const uint32_t length = word & AXE_RH_LEN_MASK;
        // From here `p` and `remaining` refer to the frame's data; the header is known to fit from
        // the check above.
        remaining -= header;
        p += header;
        if (csum) {
            // Header and frame together are padded to a multiple of 4, and the header is taken off
            // again because it has been skipped already. For 60 bytes, 66 rounds up to 68, so the
            // step is 62.
            const uint32_t advance =
                (header + length + AXE_CSUM_ALIGN - 1) / AXE_CSUM_ALIGN * AXE_CSUM_ALIGN - header;
            // In this framing the padding must be present too, so a frame whose padded size runs
            // past the end is an error, not a short frame.
            if (advance > remaining) {
                if_statinc(ifp, if_ierrors);
                return;
            }
            // The third header word, with the checksum status, lies just before the data, hence `p
            // - 2`.
            usbnet_enqueue(un, p, length, axe_csum_flags(usbnet_le16(p - 2)), 0, 0);
            remaining -= advance;
            p += advance;
            continue;
        }
        if (length > remaining) {
            usbnet_enqueue(un, p, remaining, 0, 0, 0);
            return;
        }
        usbnet_enqueue(un, p, length, 0, 0, 0);
        // Standard framing pads to an even length, so a 61-byte frame moves on by 62.
        const uint32_t advance = (length + 1) & ~1u;
        if (advance >= remaining)
            return;
        remaining -= advance;
        p += advance;
    }
}

constexpr usbnet_ops axe_ops = {
    .uno_stop = axe_uno_stop,
    .uno_mcast = axe_uno_mcast,
    .uno_init = axe_uno_init,
    .uno_mii_read_reg = axe_uno_mii_read_reg,
    .uno_mii_write_reg = axe_uno_mii_write_reg,
    .uno_mii_statchg = axe_uno_mii_statchg,
    .uno_tx_prepare = axe_uno_tx_prepare,
    .uno_rx_loop = axe_uno_rx_loop,
};

int axe_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(axe_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// Finds the chip and its PHY, runs the power-up for that chip, collects the station address and
// gaps, and attaches the interface last. The early returns leave the device without a network
// interface.
void axe_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<axe_softc>(self);
    usbnet* un = &sc->axe_un;
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    // The buffer size is passed as 0 because it depends on the chip, which is not known until the
    // flags are looked up below.
    usbnet_single_slot_setup(un, self, uaa->uaa_device, &axe_ops, 0);
    if (!usbnet_attach_device(un, AXE_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    // axe_match has already found this pair in the same table, so the lookup succeeds. The flags
    // must be in place before the first family_178 test, on the next line.
    un->driver_flags = usb_lookup(axe_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    un->rx_buffer_size = un->tx_buffer_size = axe_buffer_size(!family_178(un), un->udev->ud_speed);
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;

    usbnet_attach(un);
    if (axe_cmd(un, AXE_CMD_READ_PHYID, 0, 0, sc->phy_bytes) != 0) {
        aprint_error_dev(self, "failed to read phyaddrs\n");
        return;
    }
    un->phy_number = 0;
    // The second byte is preferred and the first is the fallback; if neither names a PHY, address
    // 0 stays. Bytes of 0xe0 and 0x10 in that order give 16, the embedded PHY.
    if (sc->phy_bytes[1] < AXE_PHY_UNUSABLE)
        un->phy_number = sc->phy_bytes[1] & AXE_PHY_ADDR_MASK;
    else if (sc->phy_bytes[0] < AXE_PHY_UNUSABLE)
        un->phy_number = sc->phy_bytes[0] & AXE_PHY_ADDR_MASK;

    // Runs after the PHY address is settled, because the power-ups choose their sequence or
    // address the PHY by it. An AX88172 matches none of these and needs no step here.
    if (un->driver_flags & AX178)
        axe_ax88178_init(un);
    else if (un->driver_flags & AX772)
        axe_ax88772_init(un);
    else if (un->driver_flags & AX772A)
        axe_ax88772a_init(un);
    else if (un->driver_flags & AX772B)
        axe_ax88772b_init(un);

    // The AX88772B is left out because its power-up has taken the address from the EEPROM. A
    // failed read here is logged and attach goes on.
    if (!(un->driver_flags & AX772B) &&
        axe_cmd(un, family_178(un) ? AXE_178_CMD_READ_NODEID : AXE_172_CMD_READ_NODEID, 0, 0,
                un->mac_address) != 0)
        aprint_error_dev(self, "failed to read ethernet address\n");

    if (un->driver_flags & (AX772A | AX772B)) {
        // These two chips use fixed gaps; for the rest, a failed read ends the attach, since init
        // would have no values to write.
        memcpy(sc->gaps, AXE_772AB_IPG, sizeof sc->gaps);
    } else if (axe_cmd(un, AXE_CMD_READ_IPG012, 0, 0, sc->gaps) != 0) {
        aprint_error_dev(self, "failed to read ipg\n");
        return;
    }

    if (family_178(un))
        usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    // Offering the receive checksums here is what lets them be enabled later, and axe_uno_init
    // then switches to the checksum framing.
    if (un->driver_flags & AX772B)
        usbnet_ifp(un)->if_capabilities |= AXE_772B_RX_CAPS;
    usbnet_mii_params mii = usbnet_mii_any;
    // Pause negotiation is requested for these three chips; its outcome reaches the flow-control
    // bits in axe_uno_mii_statchg.
    if (un->driver_flags & (AX178 | AX772A | AX772B))
        mii.flags = MIIF_DOPAUSE;
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &mii);
}

} // namespace

constinit cfattach axe_ca = {
    .name = "axe",
    .private_size = sizeof(axe_softc),
    .match = axe_match,
    .attach = axe_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_axe, "usbnet");

static int if_axe_modcmd(module_cmd command, void*)
{
    // Nothing has to be set up or torn down at module load and unload, so both report success and
    // other commands are refused.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
