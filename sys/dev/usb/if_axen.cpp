// ASIX AX88178A and AX88179 USB gigabit Ethernet. The chip's MAC registers, its PHY and its EEPROM are
// reached by three vendor requests; its bulk-in set-up depends on the bus it finds itself on. Frames go out
// behind an 8-byte header; many come in one transfer, followed by a table of their headers and, in the
// transfer's last four bytes, the count of frames and where that table starts.
//
// A command word holds the request in bits 0-7, a write marker in bits 8-11 and the data length in bits
// 12-15.
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/sockio.h"
#include "abi/usb.h"
#include "arch/mips/cpu.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usbnet.h"
#include "dev/usb/usbnet_speed.h"
#include "kern/device/device.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

constexpr uint8_t AXEN_CMD_MAC = 0x01, AXEN_CMD_PHY = 0x02, AXEN_CMD_EEPROM = 0x04;
constexpr uint16_t AXEN_CMD_IS_WRITE = 0x0100, AXEN_CMD_DIR_MASK = 0x0f00;
// Four bits are left for the length, so one request can carry at most 15 bytes of data; a larger
// length would lose its upper bits in the 16-bit word.
constexpr int AXEN_CMD_LEN_SHIFT = 12;

// Command words: the request, the write marker and the length.
constexpr uint16_t axen_command(uint8_t request, bool write, uint16_t length)
{
    // Writing eight bytes to a MAC register gives 0x01 | 0x0100 | 0x8000 = 0x8101, which axen_cmd
    // later splits into request 0x01, direction write and length 8.
    return uint16_t(request | (write ? AXEN_CMD_IS_WRITE : 0) | length << AXEN_CMD_LEN_SHIFT);
}

constexpr uint16_t AXEN_MAC_UPLINK = 0x02, AXEN_MAC_03 = 0x03, AXEN_MAC_05 = 0x05, AXEN_MAC_RXCTL = 0x0b,
                   AXEN_MAC_NODE_ID = 0x10, AXEN_MAC_MULTI_FILTER = 0x16, AXEN_MAC_MEDIUM = 0x22,
                   AXEN_MAC_MONITOR = 0x24, AXEN_MAC_PHYPWR = 0x26, AXEN_MAC_BULKIN_QCTRL = 0x2e,
                   AXEN_MAC_CLK_SELECT = 0x33, AXEN_MAC_RX_COE = 0x34, AXEN_MAC_TX_COE = 0x35,
                   AXEN_MAC_PAUSE_LOW = 0x54, AXEN_MAC_PAUSE_HIGH = 0x55, AXEN_MAC_CMD_28 = 0x28;
constexpr uint16_t AXEN_EEPROM_AUTO_DETACH = 0x43;
constexpr uint16_t AXEN_EEPROM_INDEX = 2;

// AXEN_RXCTL_INIT has neither the start bit nor a promiscuous or multicast bit set, so writing it
// leaves the receiver stopped until axen_uno_init adds AXEN_RXCTL_START.
constexpr uint16_t AXEN_RXCTL_PROMISC = 0x0001, AXEN_RXCTL_ACPT_ALL_MCAST = 0x0002,
                   AXEN_RXCTL_ACPT_MCAST = 0x0010, AXEN_RXCTL_START = 0x0080, AXEN_RXCTL_INIT = 0x0308;
// AXEN_MEDIUM_INIT equals the gigabit value with full duplex added: 0x0139 | 0x0002 = 0x013b. It
// holds until a link change writes the negotiated mode.
constexpr uint16_t AXEN_MEDIUM_1000 = 0x0139, AXEN_MEDIUM_100 = 0x0330, AXEN_MEDIUM_10 = 0x0130,
                   AXEN_MEDIUM_FDX = 0x0002, AXEN_MEDIUM_INIT = 0x013b;
constexpr uint16_t AXEN_PHYPWR_RESET = 0x0000, AXEN_PHYPWR_IPRL = 0x0020, AXEN_PHYPWR_AUTODETACH = 0x1000;
constexpr uint16_t AXEN_EEPROM_NO_DETACH = 0x0100;
constexpr uint8_t AXEN_CLK_BCS_ACS = 0x03, AXEN_CLK_OFF = 0x00, AXEN_CLK_ULR = 0x08;
constexpr uint8_t AXEN_MONITOR_NONE = 0x00, AXEN_MONITOR_RUN = 0x64;
constexpr uint8_t AXEN_PAUSE_HIGH_VALUE = 0x34, AXEN_PAUSE_LOW_VALUE = 0x52, AXEN_CMD_28_VALUE = 0x01;

constexpr uint8_t AXEN_COE_IP = 0x01, AXEN_COE_TCP = 0x02, AXEN_COE_UDP = 0x04, AXEN_COE_TCPV6 = 0x20,
                  AXEN_COE_UDPV6 = 0x40;

constexpr uint32_t AXEN_TX_HEADER = 8;
// Ored into the second header word, beside the segment size, when header and frame together fill
// whole USB packets.
constexpr uint32_t AXEN_TX_PADDED = 0x80008000;
// Upper bound on the frame count in a transfer's last word; a transfer claiming more is ignored as
// a whole.
constexpr uint32_t AXEN_RX_FRAME_MAX = 200;
// Each received frame is stored as a two-byte prefix, the Ethernet frame and its CRC, and the next
// one begins at the following multiple of eight.
constexpr uint32_t AXEN_RX_ALIGN = 8, AXEN_RX_PREFIX = 2, AXEN_CRC_LEN = 4;
constexpr uint8_t AXEN_RX_MAGIC = 0xee;
constexpr uint32_t AXEN_RXHDR_CRC_ERR = 1u << 31, AXEN_RXHDR_DROP_ERR = 1u << 29;
constexpr int AXEN_RXHDR_LEN_SHIFT = 16;
// Thirteen bits, so a header can announce at most 8191 bytes, prefix and CRC included.
constexpr uint32_t AXEN_RXHDR_LEN_MASK = 0x1fff;
constexpr uint32_t AXEN_RXHDR_L4_CSUM_ERR = 0x01, AXEN_RXHDR_L3_CSUM_ERR = 0x02;
// Within a frame header the transport type sits in bits 2-4 and the network type in bits 5-6,
// above the two checksum error bits.
constexpr int AXEN_RXHDR_L4_SHIFT = 2, AXEN_RXHDR_L3_SHIFT = 5;
constexpr uint32_t AXEN_RXHDR_L4_MASK = 0x7, AXEN_RXHDR_L3_MASK = 0x3;
constexpr uint32_t AXEN_L4_UDP = 1, AXEN_L4_TCP = 4, AXEN_L3_IPV4 = 1;
// The last word of a receive transfer: the number of frames and where their header table begins.
constexpr uint32_t AXEN_RX_COUNT_MASK = 0xffff;
constexpr int AXEN_RX_TABLE_SHIFT = 16;
constexpr uint16_t AXEN_EEPROM_BLANK = 0xffff;
// The multicast hash: the top 3 bits of the big-endian CRC pick the byte of the table, the next 3 the bit.
constexpr int AXEN_HASH_BYTE_SHIFT = 29, AXEN_HASH_BIT_SHIFT = 26;
// Used for the bit number only; the byte number needs no mask, because a 32-bit value shifted
// right by 29 is already at most 7.
constexpr uint32_t AXEN_HASH_BIT_MASK = 7;

// The PHY's vendor page that holds its power-saving control, reached through the page select register.
constexpr int AXEN_PHY_PAGE_SELECT = 0x1f, AXEN_PHY_PAGE_POWER = 5, AXEN_PHY_PAGE_BASE = 0;
constexpr int AXEN_PHY_POWER_SAVING = 0x0c, AXEN_PHY_POWER_CONTROL = 0x01;
constexpr uint16_t AXEN_PHY_POWER_SAVING_OFF = 0, AXEN_PHY_POWER_CONTROL_ON = 0x0080;

constexpr int AXEN_PHY_ID = 3;
constexpr int MII_BMSR_REG = 1;
constexpr uint16_t BMSR_EXTCAP_BIT = 0x0001;

// Leaves 65557 bytes after the 8-byte header, enough for a segmentation-offload frame holding a
// 65535-byte IP packet behind a 14-byte Ethernet header.
constexpr uint32_t AXEN_TX_BUFSZ = 65565;
constexpr int AXEN_BUSY_WAIT = 1000; // us
constexpr uint8_t AXEN_IFACE_INDEX = 0;

constexpr uint64_t AXEN_CAPS = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx |
                               IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_UDPv4_Tx |
                               IFCAP_CSUM_TCPv6_Rx | IFCAP_CSUM_TCPv6_Tx | IFCAP_CSUM_UDPv6_Rx |
                               IFCAP_CSUM_UDPv6_Tx | IFCAP_TSOv4;
// Pins the set to the eleven bits 7 to 17, so a changed or missing capability flag stops the
// build.
static_assert(AXEN_CAPS == 0x3ff80);

constexpr uint32_t AX178A = 0x1, AX179 = 0x2;

struct axen_type {
    usb_devno devno;
    uint32_t flags;
};

// Searched by both axen_match and axen_attach. The flags only choose the chip name printed at
// attach, so they do not alter how the device is driven.
constexpr axen_type axen_devs[] = {
    {{0x0b95, 0x1790}, AX179},
    {{0x2001, 0x4a00}, AX179},
};

// 0 also when the device is going and nothing was sent; -1 when the request failed.
int axen_cmd(usbnet* un, uint16_t command, uint16_t index, uint16_t value, void* buffer)
{
    // Callers that read must give their buffer a defined value beforehand or check usbnet_isdying
    // afterwards, since this success return leaves the buffer untouched.
    if (usbnet_isdying(un))
        return 0;
    // The narrowing cast to bRequest drops the write marker and the length, which have their own
    // fields here: the marker picks the transfer direction and the top four bits become wLength.
    const usb_device_request setup = {
        .bmRequestType = (command & AXEN_CMD_DIR_MASK) ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE,
        .bRequest = uint8_t(command),
        .wValue = value,
        .wIndex = index,
        .wLength = uint16_t(command >> AXEN_CMD_LEN_SHIFT),
    };
    return usbd_do_request(un->udev, &setup, buffer) == USBD_NORMAL_COMPLETION ? 0 : -1;
}

// MAC registers of one, two, five, six or eight bytes; the register's length is the request's index.
int axen_mac(usbnet* un, bool write, uint16_t reg, uint16_t length, void* buffer)
{
    // The register number travels as the request's value, while the length is sent twice: as the
    // index and, through the command word, as the data length.
    return axen_cmd(un, axen_command(AXEN_CMD_MAC, write, length), length, reg, buffer);
}

uint8_t axen_read_1(usbnet* un, uint16_t reg)
{
    // The zero start value is what the caller gets if the request fails or the device is going, so
    // a failed read can't be told from a register that holds 0.
    uint8_t value = 0;
    (void)axen_mac(un, false, reg, 1, &value);
    return value;
}

uint16_t axen_read_2(usbnet* un, uint16_t reg)
{
    // Cleared for the same reason as in axen_read_1. The register arrives low byte first and is
    // assembled by usbnet_le16, whatever the byte order of the host.
    uint8_t data[2] = {};
    (void)axen_mac(un, false, reg, 2, data);
    return usbnet_le16(data);
}

void axen_write_1(usbnet* un, uint16_t reg, uint8_t value) { (void)axen_mac(un, true, reg, 1, &value); }

int axen_write_2(usbnet* un, uint16_t reg, uint16_t value)
{
    uint8_t data[2];
    // The bytes are laid out low byte first by hand, so the register gets the same value from a
    // big-endian and a little-endian CPU.
    usbnet_put_le16(data, value);
    return axen_mac(un, true, reg, 2, data);
}

int axen_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    // The chip is used with a single PHY. Refusing other addresses keeps a probe of the MII bus
    // from finding the same PHY again under another number.
    if (phy != un->phy_number)
        return EINVAL;
    uint8_t data[2];
    if (axen_cmd(un, axen_command(AXEN_CMD_PHY, false, 2), uint16_t(reg), uint16_t(phy), data) != 0)
        return EIO;
    // axen_cmd also returns 0 when it sent nothing, and then data was never filled in. Leaving
    // here reports success with the value 0 set at the top instead of using uninitialised bytes.
    if (usbnet_isdying(un))
        return 0;
    *value = usbnet_le16(data);
    // Hides the extended capability bit from the MII layer, which would otherwise take the PHY to
    // offer the extended register set.
    if (reg == MII_BMSR_REG)
        *value &= uint16_t(~BMSR_EXTCAP_BIT);
    return 0;
}

int axen_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != un->phy_number)
        return EINVAL;
    uint8_t data[2];
    usbnet_put_le16(data, value);
    return axen_cmd(un, axen_command(AXEN_CMD_PHY, true, 2), uint16_t(reg), uint16_t(phy), data) != 0 ? EIO
                                                                                                      : 0;
}

void axen_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    const int subtype = IFM_SUBTYPE(mii->mii_media_active);
    // The link is marked up only when the media status is both valid and active and the speed is
    // one that the mode choice below can express.
    if ((mii->mii_media_status & (IFM_ACTIVE | IFM_AVALID)) == (IFM_ACTIVE | IFM_AVALID) &&
        (subtype == IFM_10_T || subtype == IFM_100_TX || subtype == IFM_1000_T))
        usbnet_set_link(un, true);
    // Without a link there is no negotiated speed to pass on, so the MAC's medium register keeps
    // its last value.
    if (!usbnet_havelink(un))
        return;
    // Tells the MAC the speed and duplex the PHY has settled on. For example, 100BASE-TX in full
    // duplex gives 0x0330 | 0x0002 = 0x0332. 10 Mbit/s is the fallback for a subtype other than
    // the two named.
    uint16_t mode = subtype == IFM_1000_T   ? AXEN_MEDIUM_1000
                    : subtype == IFM_100_TX ? AXEN_MEDIUM_100
                                            : AXEN_MEDIUM_10;
    if (mii->mii_media_active & IFM_FDX)
        mode |= AXEN_MEDIUM_FDX;
    if (axen_write_2(un, AXEN_MAC_MEDIUM, mode) != 0)
        aprint_error_dev(un->dev, "media change failed\n");
}

// The 64-bit multicast filter in the byte order the chip takes it. It is a struct so that the
// address callback can reach it through its one void pointer.
struct axen_hash {
    uint8_t table[8];
};

void axen_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    // Only the three filter bits are cleared; the others, the start bit among them, are written
    // back as read, so changing the filter does not stop a running receiver.
    uint16_t rxmode = axen_read_2(un, AXEN_MAC_RXCTL) &
                      uint16_t(~(AXEN_RXCTL_PROMISC | AXEN_RXCTL_ACPT_ALL_MCAST | AXEN_RXCTL_ACPT_MCAST));
    axen_hash hash = {};
    auto add = [](void* arg, const uint8_t* address) {
        // A CRC starting with 0xb4 (binary 101 101 00) selects byte 5 and bit 5, so table[5] gains
        // 0x20. Addresses that share their top six CRC bits share one filter bit, so the filter
        // can pass groups nobody joined.
        const uint32_t h = ether_crc32_be(address, ETHER_ADDR_LEN);
        static_cast<axen_hash*>(arg)->table[h >> AXEN_HASH_BYTE_SHIFT] |=
            uint8_t(1u << ((h >> AXEN_HASH_BIT_SHIFT) & AXEN_HASH_BIT_MASK));
    };
    // A true result selects accepting all multicast in place of the hash. The table is then
    // cleared, since addresses added before the walk ended are of no use. In both cases the table
    // is sent before the receive mode that relies on it.
    if (usbnet_mcast_walk(un, add, &hash)) {
        if (ifp->if_flags & IFF_PROMISC)
            rxmode |= AXEN_RXCTL_PROMISC;
        rxmode |= AXEN_RXCTL_ACPT_ALL_MCAST;
        memset(hash.table, 0, sizeof hash.table);
    } else {
        rxmode |= AXEN_RXCTL_ACPT_MCAST;
    }
    (void)axen_mac(un, true, AXEN_MAC_MULTI_FILTER, sizeof hash.table, hash.table);
    (void)axen_write_2(un, AXEN_MAC_RXCTL, rxmode);
}

void axen_setoe_locked(usbnet* un)
{
    // Both registers are rebuilt in full from the enabled capabilities, so calling this again
    // after any change is enough and no earlier state has to be known.
    const uint64_t on = usbnet_ifp(un)->if_capenable;
    // The receive and transmit registers share one bit layout, so one helper serves both and only
    // the capability flags passed in differ.
    auto bits = [on](uint64_t ip, uint64_t tcp, uint64_t udp, uint64_t tcp6, uint64_t udp6) {
        return uint8_t(((on & ip) ? AXEN_COE_IP : 0) | ((on & tcp) ? AXEN_COE_TCP : 0) |
                       ((on & udp) ? AXEN_COE_UDP : 0) | ((on & tcp6) ? AXEN_COE_TCPV6 : 0) |
                       ((on & udp6) ? AXEN_COE_UDPV6 : 0));
    };
    axen_write_1(un, AXEN_MAC_RX_COE,
                 bits(IFCAP_CSUM_IPv4_Rx, IFCAP_CSUM_TCPv4_Rx, IFCAP_CSUM_UDPv4_Rx, IFCAP_CSUM_TCPv6_Rx,
                      IFCAP_CSUM_UDPv6_Rx));
    axen_write_1(un, AXEN_MAC_TX_COE,
                 bits(IFCAP_CSUM_IPv4_Tx, IFCAP_CSUM_TCPv4_Tx, IFCAP_CSUM_UDPv4_Tx, IFCAP_CSUM_TCPv6_Tx,
                      IFCAP_CSUM_UDPv6_Tx));
}

int axen_uno_ioctl(ifnet* ifp, ioctl_word command, void*)
{
    // By this point the new capability set is expected in if_capenable, from which the checksum
    // registers are rewritten. Other commands need nothing from the chip and succeed.
    if (command == SIOCSIFCAP)
        axen_setoe_locked(static_cast<usbnet*>(ifp->if_softc));
    return 0;
}

void axen_uno_stop(ifnet* ifp, int)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    // The pause is skipped for a device that is going, because the register accesses that follow
    // send nothing in that case.
    if (!usbnet_isdying(un))
        delay(AXEN_BUSY_WAIT);
    (void)axen_write_2(un, AXEN_MAC_RXCTL, axen_read_2(un, AXEN_MAC_RXCTL) & uint16_t(~AXEN_RXCTL_START));
}

int axen_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    // Stopping first means the checksum settings are changed while the receiver is off. The start
    // bit is set as the last step, once everything else is in place.
    axen_uno_stop(ifp, 0);
    if (!usbnet_isdying(un))
        delay(AXEN_BUSY_WAIT);
    axen_write_1(un, AXEN_MAC_CMD_28, AXEN_CMD_28_VALUE);
    // Capabilities enabled while the interface was down take effect here, and the registers are
    // brought back in line with if_capenable on each start.
    axen_setoe_locked(un);
    (void)axen_write_2(un, AXEN_MAC_RXCTL, axen_read_2(un, AXEN_MAC_RXCTL) | AXEN_RXCTL_START);
    return 0;
}

unsigned axen_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    // Returning 0 tells the caller that nothing was prepared. The test leaves room for the header,
    // so the copy below can't run past the transfer buffer.
    if (length > un->tx_buffer_size - AXEN_TX_HEADER)
        return 0;
    // The second header word carries the segment size when the chip is to split the frame, and is
    // 0 for a frame sent as it is.
    uint32_t second = (m->pkthdr.csum_flags & CSUMF_TSOv4) ? m->pkthdr.segsz : 0;
    // A bulk transfer that is an exact multiple of the packet size has no short packet to mark its
    // end, so the header flags this case. With 512-byte packets, a 504-byte frame plus 8 bytes of
    // header makes exactly 512 and sets the flag.
    if ((length + AXEN_TX_HEADER) % axen_packet_size(un->udev->ud_speed) == 0)
        second |= AXEN_TX_PADDED;
    usbnet_put_le32(slot->xfer_buffer, length);
    usbnet_put_le32(slot->xfer_buffer + 4, second);
    m_copydata(m, 0, int(length), slot->xfer_buffer + AXEN_TX_HEADER);
    return length + AXEN_TX_HEADER;
}

// Translates the chip's verdict for one frame into mbuf checksum flags. A flag without its BAD
// partner tells the stack that the sum was checked and found good, so a flag is set only for a
// protocol the chip recognised and whose capability is enabled.
int axen_csum_flags(ifnet* ifp, uint32_t header)
{
    const uint64_t on = ifp->if_capenable;
    if (!(on & (IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_TCPv6_Rx |
                IFCAP_CSUM_UDPv6_Rx)))
        return 0;
    // Any network type other than IPv4 is treated as IPv6 below, but this matters only if the
    // transport type is also TCP or UDP.
    const bool ipv4 = ((header >> AXEN_RXHDR_L3_SHIFT) & AXEN_RXHDR_L3_MASK) == AXEN_L3_IPV4;
    const uint32_t transport = (header >> AXEN_RXHDR_L4_SHIFT) & AXEN_RXHDR_L4_MASK;
    uint32_t flags = 0;
    if (ipv4 && (on & IFCAP_CSUM_IPv4_Rx))
        flags |= CSUMF_IPv4;
    if (transport == AXEN_L4_TCP && (on & (ipv4 ? IFCAP_CSUM_TCPv4_Rx : IFCAP_CSUM_TCPv6_Rx)))
        flags |= ipv4 ? CSUMF_TCPv4 : CSUMF_TCPv6;
    else if (transport == AXEN_L4_UDP && (on & (ipv4 ? IFCAP_CSUM_UDPv4_Rx : IFCAP_CSUM_UDPv6_Rx)))
        flags |= ipv4 ? CSUMF_UDPv4 : CSUMF_UDPv6;
    // The error bits count only for a check that was reported above. With all receive capabilities
    // on, header bits 0x31 mean IPv4 (1 << 5), TCP (4 << 2) and a transport error, giving
    // CSUMF_IPv4, CSUMF_TCPv4 and CSUMF_TCP_UDP_BAD.
    if ((flags & CSUMF_IPv4) && (header & AXEN_RXHDR_L3_CSUM_ERR))
        flags |= CSUMF_IPv4_BAD;
    if ((flags & ~CSUMF_IPv4 & ~CSUMF_IPv4_BAD) && (header & AXEN_RXHDR_L4_CSUM_ERR))
        flags |= CSUMF_TCP_UDP_BAD;
    return int(flags);
}

// No byte outside the received length is read: a header table or a frame that would pass it ends the
// transfer with one input error. A transfer with a bad table offset is dropped at once; waiting here would
// hold up every transfer of the bus.
void axen_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* buffer = slot->xfer_buffer;
    // The transfer must at least hold its last word; with fewer than four bytes, total - 4 would
    // wrap around.
    if (total < 4) {
        aprint_error_dev(un->dev, "rxeof: too short transfer\n");
        if_statinc(ifp, if_ierrors);
        return;
    }
    const uint32_t header = usbnet_le32(buffer + total - 4);
    // A last word of 0x00500002 means two frames, with their headers starting at byte 80.
    const uint32_t count = header & AXEN_RX_COUNT_MASK, offset = header >> AXEN_RX_TABLE_SHIFT;
    if (offset > total) {
        aprint_error_dev(un->dev, "rxeof: invalid hdr offset (%u > %u)\n", unsigned(offset), unsigned(total));
        if_statinc(ifp, if_ierrors);
        return;
    }
    // An empty transfer or an implausible count is dropped without being counted as an input
    // error.
    if (count > AXEN_RX_FRAME_MAX || count == 0)
        return;
    rnd_add_uint32(usbnet_rndsrc(un), count);
    // Checked once for the whole table, so each header read in the loop lies within the transfer.
    if (uint64_t(offset) + uint64_t(count) * 4 > total) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t frame_header = usbnet_le32(buffer + offset + 4 * i);
        const uint32_t length = (frame_header >> AXEN_RXHDR_LEN_SHIFT) & AXEN_RXHDR_LEN_MASK;
        // The lower bound keeps the subtraction of prefix and CRC from wrapping below zero. The
        // upper bound is the start of the table, not the end of the transfer, so header words are
        // never handed up as frame data.
        if (length < AXEN_RX_PREFIX + AXEN_CRC_LEN || uint64_t(at) + length > offset) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        const uint8_t* frame = buffer + at;
        // A wrong prefix means the position no longer matches a frame start, and later positions
        // depend on this one. This frame and the rest are counted as errors: at i = 2 of 5 frames,
        // three are added.
        if (frame[0] != AXEN_RX_MAGIC || frame[1] != AXEN_RX_MAGIC) {
            aprint_error_dev(un->dev, "invalid buffer(pkt#%d), continue\n", int(count - i));
            if_statadd(ifp, if_ierrors, count - i);
            return;
        }
        // A frame the chip marked as damaged costs only itself: its length is still used to step
        // on, so the frames behind it are delivered.
        if (frame_header & (AXEN_RXHDR_CRC_ERR | AXEN_RXHDR_DROP_ERR))
            if_statinc(ifp, if_ierrors);
        else
            usbnet_enqueue(un, frame + AXEN_RX_PREFIX, length - AXEN_RX_PREFIX - AXEN_CRC_LEN,
                           axen_csum_flags(ifp, frame_header), 0, 0);
        // The step covers the whole stored length, rounded up. A stored length of 70 hands up 64
        // bytes and moves on by 72.
        at += (length + AXEN_RX_ALIGN - 1) & ~(AXEN_RX_ALIGN - 1);
    }
}

constexpr usbnet_ops axen_ops = {
    .uno_stop = axen_uno_stop,
    .uno_ioctl = axen_uno_ioctl,
    .uno_mcast = axen_uno_mcast,
    .uno_init = axen_uno_init,
    .uno_mii_read_reg = axen_uno_mii_read_reg,
    .uno_mii_write_reg = axen_uno_mii_write_reg,
    .uno_mii_statchg = axen_uno_mii_statchg,
    .uno_tx_prepare = axen_uno_tx_prepare,
    .uno_rx_loop = axen_uno_rx_loop,
};

void axen_wait(usbnet* un, unsigned ms) { usbd_delay_ms(un->udev, ms); }

// Brings the chip from reset to a configured state with its receiver still stopped. It uses
// un->phy_number for the PHY accesses at the end, so that must be set before the call.
void axen_chip_setup(usbnet* un)
{
    (void)axen_read_1(un, AXEN_MAC_05);
    (void)axen_read_1(un, AXEN_MAC_03);
    (void)axen_write_2(un, AXEN_MAC_PHYPWR, AXEN_PHYPWR_RESET);
    (void)axen_write_2(un, AXEN_MAC_PHYPWR, AXEN_PHYPWR_IPRL);
    // The PHY's power register has just been written twice, first with the reset value; the pause
    // gives the chip time before its clocks are selected.
    axen_wait(un, 200);
    axen_write_1(un, AXEN_MAC_CLK_SELECT, AXEN_CLK_BCS_ACS);
    axen_wait(un, 100);
    axen_write_1(un, AXEN_MAC_MONITOR, AXEN_MONITOR_NONE);

    // A device that is going sends nothing back, and the word reads as a blank one.
    uint8_t word[2];
    usbnet_put_le16(word, AXEN_EEPROM_BLANK);
    // Auto detach is turned on only if the EEPROM word was read, is not blank and has the
    // no-detach bit clear.
    if (axen_cmd(un, axen_command(AXEN_CMD_EEPROM, false, 2), AXEN_EEPROM_INDEX, AXEN_EEPROM_AUTO_DETACH,
                 word) == 0 &&
        usbnet_le16(word) != AXEN_EEPROM_BLANK && !(usbnet_le16(word) & AXEN_EEPROM_NO_DETACH)) {
        axen_write_1(un, AXEN_MAC_CLK_SELECT, AXEN_CLK_OFF);
        axen_write_1(un, AXEN_MAC_CLK_SELECT, AXEN_CLK_ULR);
        axen_wait(un, 100);
        // Read and written back with one bit added, so that the power bit set during the reset
        // above is kept.
        const uint16_t power = axen_read_2(un, AXEN_MAC_PHYPWR) | AXEN_PHYPWR_AUTODETACH;
        (void)axen_write_2(un, AXEN_MAC_PHYPWR, power);
        axen_wait(un, 200);
        aprint_error_dev(un->dev, "enable auto detach (0x%04x)\n", unsigned(power));
    }

    const uint8_t uplink = axen_read_1(un, AXEN_MAC_UPLINK);
    const axen_bulk_setup* bulk = axen_bulk_setup_for(uplink);
    // With no bulk-in settings for this bus the rest of the set-up is skipped. The function
    // returns nothing, so axen_attach goes on to attach the interface all the same.
    if (bulk == nullptr) {
        aprint_error_dev(un->dev, "unknown uplink bus:0x%02x\n", unsigned(uplink));
        return;
    }
    // The request takes a writable buffer, while the chosen settings are constant, so they are
    // sent from a local copy.
    uint8_t setup[sizeof(axen_bulk_setup)];
    memcpy(setup, bulk->data(), sizeof setup);
    (void)axen_mac(un, true, AXEN_MAC_BULKIN_QCTRL, sizeof setup, setup);
    axen_write_1(un, AXEN_MAC_PAUSE_HIGH, AXEN_PAUSE_HIGH_VALUE);
    axen_write_1(un, AXEN_MAC_PAUSE_LOW, AXEN_PAUSE_LOW_VALUE);
    (void)axen_write_2(un, AXEN_MAC_RXCTL, AXEN_RXCTL_INIT);
    axen_write_1(un, AXEN_MAC_MONITOR, AXEN_MONITOR_RUN);
    (void)axen_read_1(un, AXEN_MAC_MONITOR);
    (void)axen_write_2(un, AXEN_MAC_MEDIUM, AXEN_MEDIUM_INIT);
    axen_wait(un, 100);
    (void)axen_read_2(un, AXEN_MAC_MEDIUM);

    // The PHY's power registers sit on a separate page. The base page has to be selected again at
    // the end, or later MII accesses would reach the wrong registers.
    const int phy = un->phy_number;
    uint16_t status = 0;
    (void)axen_uno_mii_write_reg(un, phy, AXEN_PHY_PAGE_SELECT, AXEN_PHY_PAGE_POWER);
    (void)axen_uno_mii_write_reg(un, phy, AXEN_PHY_POWER_SAVING, AXEN_PHY_POWER_SAVING_OFF);
    (void)axen_uno_mii_read_reg(un, phy, AXEN_PHY_POWER_CONTROL, &status);
    (void)axen_uno_mii_write_reg(un, phy, AXEN_PHY_POWER_CONTROL, status | AXEN_PHY_POWER_CONTROL_ON);
    (void)axen_uno_mii_write_reg(un, phy, AXEN_PHY_PAGE_SELECT, AXEN_PHY_PAGE_BASE);
}

int axen_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(axen_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void axen_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    // Hands over the operations table first, since the framework calls below work on this
    // structure. From here, an early return leaves the network interface unattached.
    usbnet_single_slot_setup(un, self, uaa->uaa_device, &axen_ops, 0);
    un->rx_slot_count = un->tx_slot_count = 4;
    if (!usbnet_attach_device(un, AXEN_IFACE_INDEX, "failed to set configuration, err=%s\n",
                              "getting interface handle failed\n"))
        return;
    // The result is used without a null check because the device was matched against this same
    // table before attach is called.
    const uint32_t chip = usb_lookup(axen_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    // The receive size depends on the bus speed, while the transmit size is fixed. Both are set
    // before the interface is attached.
    un->rx_buffer_size = axen_rx_buffer_size(un->udev->ud_speed);
    un->tx_buffer_size = AXEN_TX_BUFSZ;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    // No interrupt endpoint is used; link changes are handled through the MII layer.
    un->endpoints[USBNET_ENDPT_INTR] = 0;

    usbnet_attach(un);
    un->phy_number = AXEN_PHY_ID;
    // The station address is read straight into the usbnet structure and has to be there before
    // usbnet_attach_ifp. If the read fails, attach stops here.
    if (axen_mac(un, false, AXEN_MAC_NODE_ID, ETHER_ADDR_LEN, un->mac_address) != 0) {
        printf("EEPROM checksum error\n");
        return;
    }
    axen_chip_setup(un);
    aprint_normal_dev(self, "%s\n", (chip & AX178A) ? "AX88178a" : (chip & AX179) ? "AX88179" : "(unknown)");
    usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    // Only announces what the hardware can do. What is really used follows if_capenable, which
    // axen_setoe_locked and axen_csum_flags consult.
    usbnet_ifp(un)->if_capabilities |= AXEN_CAPS;
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

// The driver keeps no state of its own: the private data is the plain usbnet structure, which is
// why detach and activate can be the framework's own functions.
constinit cfattach axen_ca = {
    .name = "axen",
    .private_size = sizeof(usbnet),
    .match = axen_match,
    .attach = axen_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_axen, "usbnet");

static int if_axen_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no work here, so both just succeed; other module commands are
    // refused.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
