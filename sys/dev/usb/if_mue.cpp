// Microchip LAN7500/LAN7505 and LAN7800/LAN7801/LAN7850 USB gigabit Ethernet: 32-bit registers by vendor
// request, the station address in registers, EEPROM, one-time-programmable memory or a device property,
// a receive filter of 33 exact entries and a 512-bit hash in the chip's data-port memory, and command words
// before every frame each way.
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
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "libprop/proplib.h"
#include "net/if.h"

namespace {

// What the chip initialisation writes, by register.
constexpr uint32_t MUE_7800_BURST_CAP_HIGH = 0x18, MUE_7800_BURST_CAP_SUPER = 0x0c,
                   MUE_7800_BURST_CAP_FULL = 0xc0;
constexpr uint32_t MUE_7500_BURST_CAP_HIGH = 0x25, MUE_7500_BURST_CAP_FULL = 0x81;
constexpr uint32_t MUE_7800_BULKIN_DELAY_INIT = 0x800, MUE_7500_BULKIN_DELAY_INIT = 0x2000;
constexpr uint32_t MUE_7800_FCT_FIFO_END = 0x17, MUE_7500_FCT_RX_FIFO_END_INIT = 0x27,
                   MUE_7500_FCT_TX_FIFO_END_INIT = 0x17;
constexpr uint32_t MUE_INT_STATUS_ALL = 0xffffffff;
// The OTP's byte address: the high five bits in one register, the low eight in the other.
constexpr int MUE_OTP_ADDR1_SHIFT = 8;
constexpr uint32_t MUE_OTP_ADDR1_MASK = 0x1f, MUE_OTP_ADDR2_MASK = 0xff, MUE_OTP_READ = 1, MUE_OTP_GO = 1;
// Where the EEPROM or OTP keeps the latency-tolerance table: a word of its length and its place in words.
constexpr uint16_t MUE_LTM_POINTER = 0x3f, MUE_LTM_WORD = 2;
// Six registers of four bytes take the 24-byte table that mue_chip_init reads from the EEPROM or
// OTP.
constexpr uint16_t MUE_LTM_REGISTERS = 6, MUE_LTM_STRIDE = 4;
// The multicast hash: bits 31-23 of the big-endian CRC, by word (bits 8-5) and bit (bits 4-0).
constexpr int MUE_HASH_SHIFT = 23, MUE_HASH_WORD_SHIFT = 5;
// Nine bits of hash give 512 positions. Hash 0xa3 (163) falls in word 5 (163 >> 5), bit 3 (163 &
// 31).
constexpr uint32_t MUE_HASH_MASK = 0x1ff, MUE_HASH_BIT_MASK = 31;
// On a LAN78xx entry 1 has its high word at 0x408 and its low word at 0x40c.
constexpr uint16_t MUE_ADDR_FILTX_STRIDE = 8, MUE_ADDR_FILTX_LOW = 4; // each entry: high word, then low
constexpr uint32_t MUE_MII_FIELD_MASK = 0x1f;
// The IP header's field that the chip fills in each segment: the IPv4 total length, the IPv6 payload length.
constexpr uint32_t MUE_TSO_IPV4_LEN = 2, MUE_TSO_IPV6_LEN = 4, MUE_TSO_LEN_SIZE = 2;
constexpr uint32_t MUE_TX_WORD_B = 4, MUE_RX_ALIGN = 4;
constexpr int MUE_ID_SHIFT = 16;
constexpr uint32_t MUE_REV_MASK = 0xffff;

constexpr uint8_t MUE_UR_WRITEREG = 0xa0, MUE_UR_READREG = 0xa1;

constexpr uint32_t LAN7500 = 0x1, LAN7800 = 0x2, LAN7801 = 0x4, LAN7850 = 0x8;

// Registers common to both families.
constexpr uint16_t MUE_ID_REV = 0x000, MUE_INT_STATUS = 0x00c, MUE_HW_CFG = 0x010, MUE_PMT_CTL = 0x014,
                   MUE_7500_GPIO_CFG0 = 0x018, MUE_DP_SEL = 0x024, MUE_DP_CMD = 0x028, MUE_DP_ADDR = 0x02c,
                   MUE_DP_DATA = 0x030, MUE_E2P_CMD = 0x040, MUE_E2P_DATA = 0x044, MUE_MAC_CR = 0x100,
                   MUE_MAC_RX = 0x104, MUE_MAC_TX = 0x108, MUE_FLOW = 0x10c, MUE_RX_ADDRH = 0x118,
                   MUE_RX_ADDRL = 0x11c, MUE_MII_ACCESS = 0x120, MUE_MII_DATA = 0x124;
// LAN75xx only.
constexpr uint16_t MUE_7500_BURST_CAP = 0x034, MUE_7500_BULKIN_DELAY = 0x03c, MUE_7500_RFE_CTL = 0x060,
                   MUE_7500_FCT_RX_CTL = 0x090, MUE_7500_FCT_TX_CTL = 0x094, MUE_7500_FCT_RX_FIFO_END = 0x098,
                   MUE_7500_FCT_TX_FIFO_END = 0x09c, MUE_7500_FCT_FLOW = 0x0a0, MUE_7500_ADDR_FILTX = 0x300;
// LAN78xx only.
constexpr uint16_t MUE_7800_USB_CFG0 = 0x080, MUE_7800_USB_CFG1 = 0x084, MUE_7800_BURST_CAP = 0x090,
                   MUE_7800_BULKIN_DELAY = 0x094, MUE_7800_RFE_CTL = 0x0b0, MUE_7800_FCT_RX_CTL = 0x0c0,
                   MUE_7800_FCT_TX_CTL = 0x0c4, MUE_7800_FCT_RX_FIFO_END = 0x0c8,
                   MUE_7800_FCT_TX_FIFO_END = 0x0cc, MUE_7800_FCT_FLOW = 0x0d0, MUE_7800_LTM_INDEX0 = 0x0e0,
                   MUE_7800_ADDR_FILTX = 0x400, MUE_OTP_PWR_DN = 0x1000, MUE_OTP_ADDR1 = 0x1004,
                   MUE_OTP_ADDR2 = 0x1008, MUE_OTP_RD_DATA = 0x1018, MUE_OTP_FUNC_CMD = 0x1020,
                   MUE_OTP_CMD_GO = 0x1028;

constexpr uint32_t MUE_HW_CFG_LRST = 0x2, MUE_HW_CFG_BIR = 0x80, MUE_7500_HW_CFG_BCE_MEF = 0x14,
                   MUE_7800_HW_CFG_MEF = 0x10, MUE_7800_HW_CFG_LED = 0x300000;
constexpr uint32_t MUE_PMT_CTL_READY = 0x80, MUE_PMT_CTL_PHY_RST = 0x10;
constexpr uint32_t MUE_7800_USB_CFG0_BIR = 0x40, MUE_7800_USB_CFG0_BCE = 0x20;
constexpr uint32_t MUE_7800_USB_CFG1_LTM = 0x100, MUE_7800_USB_CFG1_DEV_U2 = 0x400,
                   MUE_7800_USB_CFG1_DEV_U1 = 0x1000;
constexpr uint32_t MUE_MAC_CR_AUTO = 0x1800, MUE_7801_MAC_CR_GMII = 0x80000;
constexpr uint32_t MUE_MAC_RX_RXEN = 0x1, MUE_MAC_TX_TXEN = 0x1, MUE_FCT_EN = 0x80000000;
constexpr uint32_t MUE_MAC_RX_MAX_SIZE_MASK = 0x3fff0000;
constexpr int MUE_MAC_RX_MAX_SIZE_SHIFT = 16;
constexpr uint32_t MUE_FRAME_OVERHEAD = 22; // header, VLAN tag and CRC beyond the MTU
constexpr uint32_t MUE_7500_GPIO_LED_CLEAR = 0x40000000, MUE_7500_GPIO_LED_SET = 0x8000f000;
constexpr uint32_t MUE_E2P_CMD_BUSY = 0x80000000, MUE_E2P_CMD_TIMEOUT = 0x400,
                   MUE_7500_E2P_CMD_LOADED = 0x200;
constexpr uint8_t MUE_EEPROM_INDICATOR = 0xa5;
constexpr uint8_t MUE_OTP_INDICATOR_1 = 0xf3, MUE_OTP_INDICATOR_2 = 0xf7;
constexpr uint16_t MUE_OTP_SECOND_IMAGE = 256;
constexpr uint32_t MUE_DP_SEL_RSEL_MASK = 0xf, MUE_DP_SEL_VHF = 1, MUE_DP_SEL_DPRDY = 0x80000000;
constexpr uint32_t MUE_DP_CMD_WRITE = 1, MUE_DP_HASH_BASE = 0x80;
constexpr uint32_t MUE_MII_ACCESS_BUSY = 0x1, MUE_MII_ACCESS_WRITE = 0x2;
constexpr int MUE_MII_REG_SHIFT = 6, MUE_MII_PHY_SHIFT = 11;

constexpr uint32_t MUE_RFE_CTL_PERFECT = 0x002, MUE_RFE_CTL_MULTICAST_HASH = 0x008,
                   MUE_RFE_CTL_UNICAST = 0x100, MUE_RFE_CTL_MULTICAST = 0x200, MUE_RFE_CTL_BROADCAST = 0x400,
                   MUE_RFE_CTL_IGMP_COE = 0x020, MUE_RFE_CTL_IP_COE = 0x800, MUE_RFE_CTL_TCPUDP_COE = 0x1000;
constexpr uint32_t MUE_ADDR_FILTX_VALID = 0x80000000;
// The station's own address takes one entry, which leaves 32 for multicast groups before
// mue_uno_mcast turns to the hash.
constexpr int MUE_NUM_ADDR_FILTX = 33;
constexpr int MUE_DP_HASH_WORDS = 16;

constexpr uint32_t MUE_FLOW_PAUSE = 0x4000ffff, MUE_FLOW_RX_PAUSE = 0x20000000;
constexpr uint32_t MUE_7500_FCT_FLOW_VALUE = 0x820, MUE_7800_FCT_FLOW_HIGH = 0x211,
                   MUE_7800_FCT_FLOW_SUPER = 0x817;

constexpr uint32_t MUE_TX_CMD_A_FCS = 0x00400000, MUE_TX_CMD_A_TCPUDP = 0x02000000,
                   MUE_TX_CMD_A_IPE = 0x04000000, MUE_TX_CMD_A_LSO = 0x08000000;
constexpr int MUE_TX_CMD_B_MSS_SHIFT = 16;
constexpr uint32_t MUE_TX_MSS_MIN = 8, MUE_TSO_FRAME_MAX = 65557;
// A sent frame is preceded by two 32-bit command words. A received one is preceded by ten bytes,
// of which mue_uno_rx_loop reads the first four.
constexpr uint32_t MUE_TX_HEADER = 8, MUE_RX_CMD = 10;
constexpr uint32_t MUE_RX_CMD_A_LEN_MASK = 0x3fff, MUE_RX_CMD_A_ERRORS = 0x3f0000, MUE_RX_CMD_A_ICE = 0x4000,
                   MUE_RX_CMD_A_IPV = 0x20000000, MUE_RX_CMD_A_TCE = 0x40000000,
                   MUE_RX_CMD_A_ICSM = 0x80000000;
constexpr int MUE_RX_CMD_A_PID_SHIFT = 27;
constexpr uint32_t MUE_RX_CMD_A_PID_MASK = 0x3, MUE_PID_TCP = 1, MUE_PID_UDP = 2, MUE_PID_IP = 3;
constexpr uint32_t MUE_7500_RX_EXTRA = 2;
// An Ethernet header of 14 bytes and a CRC of 4, since received frames still carry their CRC.
constexpr uint32_t MUE_RX_FRAME_MIN = 18;

constexpr int MUE_TIMEOUT = 1000;   // reads, 1 ms apart
constexpr int MUE_BUSY_WAIT = 1000; // us
constexpr int MUE_PHY_ID = 1;
// The transmit size is MUE_TSO_FRAME_MAX plus MUE_TX_HEADER (65557 + 8), so the largest frame to
// be segmented fits together with its command words.
constexpr uint32_t MUE_TX_BUFSZ = 65565, MUE_7800_RX_BUFSZ = 12288;
constexpr uint8_t MUE_IFACE_INDEX = 0;

constexpr uint64_t MUE_CAPS = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Rx |
                              IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_UDPv4_Tx |
                              IFCAP_CSUM_TCPv6_Rx | IFCAP_CSUM_TCPv6_Tx | IFCAP_CSUM_UDPv6_Rx |
                              IFCAP_CSUM_UDPv6_Tx | IFCAP_TSOv4 | IFCAP_TSOv6;
// The twelve capabilities fill bits 7 to 18 without a gap; the assertion catches a flag whose
// value has changed.
static_assert(MUE_CAPS == 0x7ff80);

struct mue_type {
    usb_devno devno;
    uint32_t flags;
};

// Both LAN75xx ids share one flag, while the LAN78xx parts have one each, because mue_chip_init
// and the EEPROM code treat them differently.
constexpr mue_type mue_devs[] = {
    {{0x0424, 0x7500}, LAN7500}, {{0x0424, 0x7505}, LAN7500}, {{0x0424, 0x7800}, LAN7800},
    {{0x0424, 0x7801}, LAN7801}, {{0x0424, 0x7850}, LAN7850},
};

// Anything that is not LAN7500 is handled as LAN78xx throughout, so a new family would need more
// than a row in the table.
bool lan75xx(const usbnet* un) { return un->driver_flags & LAN7500; }
uint16_t filter_control(const usbnet* un) { return lan75xx(un) ? MUE_7500_RFE_CTL : MUE_7800_RFE_CTL; }

usbd_status mue_request(usbnet* un, uint8_t type, uint8_t request, uint16_t reg, uint8_t* data)
{
    // Every register is four bytes long and its number goes in wIndex.
    const usb_device_request setup = {
        .bmRequestType = type, .bRequest = request, .wValue = 0, .wIndex = reg, .wLength = 4};
    return usbd_do_request(un->udev, &setup, data);
}

// Returns the register in host order. A dying device or a failed transfer gives 0, and only the
// failed transfer is logged.
uint32_t mue_csr_read(usbnet* un, uint16_t reg)
{
    if (usbnet_isdying(un))
        return 0;
    uint8_t data[4];
    if (usbd_status err = mue_request(un, UT_READ_VENDOR_DEVICE, MUE_UR_READREG, reg, data)) {
        printf("%s: reg = %#x: %s\n", "mue_csr_read", unsigned(reg), usbd_errstr(err));
        return 0;
    }
    return usbnet_le32(data);
}

void mue_csr_write(usbnet* un, uint16_t reg, uint32_t value)
{
    if (usbnet_isdying(un))
        return;
    uint8_t data[4];
    // Registers are little-endian on the wire, whatever the byte order of the host.
    usbnet_put_le32(data, value);
    if (usbd_status err = mue_request(un, UT_WRITE_VENDOR_DEVICE, MUE_UR_WRITEREG, reg, data))
        printf("%s: reg = %#x: %s\n", "mue_csr_write", unsigned(reg), usbd_errstr(err));
}

// Read, change and write back as two separate requests; bits outside the mask are written as they
// were read.
void mue_setbit(usbnet* un, uint16_t reg, uint32_t bits)
{
    mue_csr_write(un, reg, mue_csr_read(un, reg) | bits);
}
void mue_clrbit(usbnet* un, uint16_t reg, uint32_t bits)
{
    mue_csr_write(un, reg, mue_csr_read(un, reg) & ~bits);
}

// Reads `reg` 1 ms apart until a `set` bit is 1 or every `clear` bit is 0; fails at once on a `fail` bit.
bool mue_wait_for_bits(usbnet* un, uint16_t reg, uint32_t set, uint32_t clear, uint32_t fail)
{
    // With 1 ms between reads a full timeout lasts at least a second, so callers must be able to
    // sleep. A mask of 0 switches its condition off.
    for (int i = 0; i < MUE_TIMEOUT; i++) {
        if (usbnet_isdying(un))
            return false;
        const uint32_t value = mue_csr_read(un, reg);
        // Checked before success, so an EEPROM access that ends with both BUSY clear and TIMEOUT
        // set counts as failed.
        if (value & fail)
            return false;
        if ((set != 0 && (value & set)) || (clear != 0 && !(value & clear)))
            return true;
        usbd_delay_ms(un->udev, 1);
    }
    return false;
}

bool mue_eeprom_getbyte(usbnet* un, uint16_t offset, uint8_t* byte)
{
    // The controller takes one command at a time, so an earlier one has to finish before the next
    // is written.
    if (!mue_wait_for_bits(un, MUE_E2P_CMD, 0, MUE_E2P_CMD_BUSY, 0)) {
        printf("%s: not ready\n", "mue_eeprom_getbyte");
        return false;
    }
    // Writing BUSY together with the byte offset starts the read. The chip clears BUSY when the
    // data register is ready.
    mue_csr_write(un, MUE_E2P_CMD, offset | MUE_E2P_CMD_BUSY);
    if (!mue_wait_for_bits(un, MUE_E2P_CMD, 0, MUE_E2P_CMD_BUSY, MUE_E2P_CMD_TIMEOUT)) {
        printf("%s: timed out\n", "mue_eeprom_getbyte");
        return false;
    }
    *byte = uint8_t(mue_csr_read(un, MUE_E2P_DATA));
    return true;
}

// The LAN7800's LED pins share the EEPROM's: they are let go around every access.
template <typename Access>
bool mue_with_eeprom(usbnet* un, Access access)
{
    // Only the LAN7800 flag counts here; the LAN7801 and LAN7850 go straight to the access.
    const bool shared = un->driver_flags & LAN7800;
    uint32_t saved = 0;
    if (shared) {
        saved = mue_csr_read(un, MUE_HW_CFG);
        mue_csr_write(un, MUE_HW_CFG, saved & ~MUE_7800_HW_CFG_LED);
    }
    // The result is held back so that the LED bits are restored on failure as well as on success.
    const bool done = access();
    if (shared)
        mue_csr_write(un, MUE_HW_CFG, saved);
    return done;
}

bool mue_read_eeprom(usbnet* un, uint8_t* buffer, uint16_t offset, uint16_t count)
{
    // The pins are switched once around the whole run, not once per byte. On failure the bytes
    // read so far stay in the buffer, so callers must not use it without checking the result.
    return mue_with_eeprom(un, [&] {
        for (uint16_t i = 0; i < count; i++)
            if (!mue_eeprom_getbyte(un, uint16_t(offset + i), buffer + i))
                return false;
        return true;
    });
}

bool mue_eeprom_present(usbnet* un)
{
    // The LAN75xx reports by a status bit that its EEPROM was loaded. The others are recognised by
    // the marker in byte 0, so a read that fails counts as no EEPROM.
    if (lan75xx(un))
        return mue_csr_read(un, MUE_E2P_CMD) & MUE_7500_E2P_CMD_LOADED;
    uint8_t byte = 0;
    return mue_read_eeprom(un, &byte, 0, 1) && byte == MUE_EEPROM_INDICATOR;
}

bool mue_read_otp_raw(usbnet* un, uint8_t* buffer, uint16_t offset, uint16_t count)
{
    // Bit 0 set means the memory is powered down; it must read back as 0 before the first address
    // is given.
    if (mue_csr_read(un, MUE_OTP_PWR_DN) & 1) {
        mue_csr_write(un, MUE_OTP_PWR_DN, 0);
        if (!mue_wait_for_bits(un, MUE_OTP_PWR_DN, 0, 1, 0)) {
            printf("%s: not ready\n", "mue_read_otp_raw");
            return false;
        }
    }
    for (uint16_t i = 0; i < count; i++) {
        // Splits the offset over two registers: 257 (0x101) is written as 1 in the high part and 1
        // in the low part.
        const uint16_t at = uint16_t(offset + i);
        mue_csr_write(un, MUE_OTP_ADDR1, (at >> MUE_OTP_ADDR1_SHIFT) & MUE_OTP_ADDR1_MASK);
        mue_csr_write(un, MUE_OTP_ADDR2, at & MUE_OTP_ADDR2_MASK);
        mue_csr_write(un, MUE_OTP_FUNC_CMD, MUE_OTP_READ);
        mue_csr_write(un, MUE_OTP_CMD_GO, MUE_OTP_GO);
        // The GO bit stays set while the read runs, so the data register is read only once it has
        // cleared.
        if (!mue_wait_for_bits(un, MUE_OTP_CMD_GO, 0, 1, 0)) {
            printf("%s: timed out\n", "mue_read_otp_raw");
            return false;
        }
        buffer[i] = uint8_t(mue_csr_read(un, MUE_OTP_RD_DATA));
    }
    return true;
}

bool mue_read_otp(usbnet* un, uint8_t* buffer, uint16_t offset, uint16_t count)
{
    if (lan75xx(un))
        return false;
    uint8_t indicator;
    if (!mue_read_otp_raw(un, &indicator, 0, 1))
        return false;
    // The marker in byte 0 tells which image is current. With the second marker everything moves
    // up by 256, so the station address asked for at 1 is read from 257. Any other marker means
    // the memory is not programmed.
    if (indicator == MUE_OTP_INDICATOR_2)
        offset = uint16_t(offset + MUE_OTP_SECOND_IMAGE);
    else if (indicator != MUE_OTP_INDICATOR_1)
        return false;
    return mue_read_otp_raw(un, buffer, offset, count);
}

// Brings the chip from reset to a state where both FIFOs and the transmitter run. The MAC receiver
// is not enabled here; that is left to mue_setmtu_locked, called from mue_uno_init. Each failed
// wait ends the method at once, and mue_attach then gives up.
bool mue_chip_init(usbnet* un)
{
    const bool l75 = lan75xx(un);
    const bool high = un->udev->ud_speed == USB_SPEED_HIGH, super = un->udev->ud_speed == USB_SPEED_SUPER;
    auto failed = [](const char* message) {
        printf(message, "mue_chip_init");
        return false;
    };
    if (l75) {
        bool ready = false;
        for (int i = 0; i < MUE_TIMEOUT && !usbnet_isdying(un) && !ready; i++) {
            const uint32_t value = mue_csr_read(un, MUE_PMT_CTL);
            ready = value == 0 || (value & MUE_PMT_CTL_READY);
            if (!ready)
                usbd_delay_ms(un->udev, 1);
        }
        if (!ready)
            return failed("%s: not ready\n");
    }
    // The chip clears this bit itself when the reset is over. Everything below must come after it,
    // or the reset would undo the settings.
    mue_setbit(un, MUE_HW_CFG, MUE_HW_CFG_LRST);
    if (!mue_wait_for_bits(un, MUE_HW_CFG, 0, MUE_HW_CFG_LRST, 0))
        return failed("%s: timed out\n");
    if (l75)
        mue_setbit(un, MUE_HW_CFG, MUE_HW_CFG_BIR);
    else
        mue_setbit(un, MUE_7800_USB_CFG0, MUE_7800_USB_CFG0_BIR);

    if (!l75) {
        // Starts as zeros, and zeros are what the registers get when latency tolerance is off or
        // no valid table is found.
        uint8_t ltm[24] = {};
        if (mue_csr_read(un, MUE_7800_USB_CFG1) & MUE_7800_USB_CFG1_LTM) {
            const bool eeprom = mue_eeprom_present(un);
            // Reads from whichever memory holds the configuration, with the same offsets for both.
            auto read = [&](uint8_t* buffer, uint16_t offset, uint16_t count) {
                return eeprom ? mue_read_eeprom(un, buffer, offset, count)
                              : mue_read_otp(un, buffer, offset, count);
            };
            uint8_t where[2];
            // The first byte must give the table's length as 24 and the second gives its place in
            // words, so 0x20 there means byte offset 0x40. If the table read fails halfway, the
            // partial bytes are wiped rather than written to the chip.
            if (read(where, MUE_LTM_POINTER, sizeof where) && where[0] == sizeof ltm &&
                !read(ltm, uint16_t(MUE_LTM_WORD * where[1]), sizeof ltm))
                memset(ltm, 0, sizeof ltm);
        }
        for (uint16_t i = 0; i < MUE_LTM_REGISTERS; i++)
            mue_csr_write(un, uint16_t(MUE_7800_LTM_INDEX0 + MUE_LTM_STRIDE * i),
                          usbnet_le32(ltm + MUE_LTM_STRIDE * i));
        // The burst limit follows the USB speed; any speed that is neither high nor super gets the
        // full-speed value.
        mue_csr_write(un, MUE_7800_BURST_CAP,
                      high    ? MUE_7800_BURST_CAP_HIGH
                      : super ? MUE_7800_BURST_CAP_SUPER
                              : MUE_7800_BURST_CAP_FULL);
        mue_csr_write(un, MUE_7800_BULKIN_DELAY, MUE_7800_BULKIN_DELAY_INIT);
        mue_setbit(un, MUE_HW_CFG, MUE_7800_HW_CFG_MEF);
        mue_setbit(un, MUE_7800_USB_CFG0, MUE_7800_USB_CFG0_BCE);
        mue_csr_write(un, MUE_7800_FCT_RX_FIFO_END, MUE_7800_FCT_FIFO_END);
        mue_csr_write(un, MUE_7800_FCT_TX_FIFO_END, MUE_7800_FCT_FIFO_END);
    } else {
        mue_csr_write(un, MUE_7500_BURST_CAP, high ? MUE_7500_BURST_CAP_HIGH : MUE_7500_BURST_CAP_FULL);
        mue_csr_write(un, MUE_7500_BULKIN_DELAY, MUE_7500_BULKIN_DELAY_INIT);
        mue_setbit(un, MUE_HW_CFG, MUE_7500_HW_CFG_BCE_MEF);
        mue_csr_write(un, MUE_7500_FCT_RX_FIFO_END, MUE_7500_FCT_RX_FIFO_END_INIT);
        mue_csr_write(un, MUE_7500_FCT_TX_FIFO_END, MUE_7500_FCT_TX_FIFO_END_INIT);
    }
    mue_csr_write(un, MUE_INT_STATUS, MUE_INT_STATUS_ALL);
    // Flow control stays off until mue_uno_mii_statchg knows what the link partner agreed to.
    mue_csr_write(un, l75 ? MUE_7500_FCT_FLOW : MUE_7800_FCT_FLOW, 0);
    mue_csr_write(un, MUE_FLOW, 0);

    // Like the chip reset, this bit clears itself when the PHY is ready for MII access.
    mue_setbit(un, MUE_PMT_CTL, MUE_PMT_CTL_PHY_RST);
    if (!mue_wait_for_bits(un, MUE_PMT_CTL, 0, MUE_PMT_CTL_PHY_RST, 0))
        return failed("%s: PHY not ready\n");

    // Asked once after the resets and kept, since on a LAN78xx each answer costs a real EEPROM
    // read.
    const bool eeprom = mue_eeprom_present(un);
    if (un->driver_flags & LAN7801)
        mue_clrbit(un, MUE_MAC_CR, MUE_7801_MAC_CR_GMII);
    // The LAN7500 and LAN7800 always get automatic speed and duplex. The LAN7801 and LAN7850 get
    // it only without an EEPROM; with one, the bits stay as they are.
    if ((un->driver_flags & (LAN7500 | LAN7800)) || !eeprom)
        mue_setbit(un, MUE_MAC_CR, MUE_MAC_CR_AUTO);
    mue_setbit(un, MUE_MAC_TX, MUE_MAC_TX_TXEN);
    mue_setbit(un, l75 ? MUE_7500_FCT_TX_CTL : MUE_7800_FCT_TX_CTL, MUE_FCT_EN);
    mue_setbit(un, l75 ? MUE_7500_FCT_RX_CTL : MUE_7800_FCT_RX_CTL, MUE_FCT_EN);
    // LED pins are set up by hand only when there is no EEPROM.
    if (l75 && !eeprom) {
        mue_clrbit(un, MUE_7500_GPIO_CFG0, MUE_7500_GPIO_LED_CLEAR);
        mue_setbit(un, MUE_7500_GPIO_CFG0, MUE_7500_GPIO_LED_SET);
    } else if ((un->driver_flags & LAN7800) && !eeprom) {
        mue_setbit(un, MUE_HW_CFG, MUE_7800_HW_CFG_LED);
    }
    return true;
}

// Accepts a non-zero address whose group bit is clear: 02:00:00:00:00:01 passes, while
// 01:00:5e:00:00:01 is multicast and does not.
bool mue_address_valid(const uint8_t* address)
{
    static constexpr uint8_t zero[ETHER_ADDR_LEN] = {};
    return memcmp(address, zero, ETHER_ADDR_LEN) != 0 && !(address[0] & 1);
}

// Tries the sources in turn and stops at the first usable one: registers (LAN78xx), EEPROM, OTP
// (LAN78xx), then the device property. Each try writes straight into mac_address, so a rejected
// candidate is overwritten by the next or cleared at the end.
bool mue_find_address(usbnet* un)
{
    uint8_t* address = un->mac_address;
    if (!lan75xx(un)) {
        // The low register holds the first four bytes, lowest byte first: 0x33221100 and 0x5544
        // give 00:11:22:33:44:55. mue_uno_init writes them back in the same layout.
        usbnet_put_le32(address, mue_csr_read(un, MUE_RX_ADDRL));
        usbnet_put_le16(address + 4, uint16_t(mue_csr_read(un, MUE_RX_ADDRH)));
        if (mue_address_valid(address))
            return true;
    }
    // Byte 0 of the memory is the marker, so the address starts at 1; the OTP uses the same
    // layout.
    if (mue_eeprom_present(un) && mue_read_eeprom(un, address, 1, ETHER_ADDR_LEN) &&
        mue_address_valid(address))
        return true;
    if (!lan75xx(un) && mue_read_otp(un, address, 1, ETHER_ADDR_LEN) && mue_address_valid(address))
        return true;
    // A property of another size is not an address.
    if (prop_dictionary* props = device_properties(un->dev); props != nullptr) {
        auto* data = prop_cast<prop_data>(prop_dictionary_get(props, "mac-address"));
        if (data != nullptr && prop_data_size(data) == ETHER_ADDR_LEN) {
            memcpy(address, prop_data_value(data), ETHER_ADDR_LEN);
            return true;
        }
    }
    // Leaves no half-read or rejected address behind when every source has failed.
    memset(address, 0, ETHER_ADDR_LEN);
    return false;
}

// Sets receive checksumming from if_capenable, which must already hold the new capabilities when
// this is called.
void mue_sethwcsum_locked(usbnet* un)
{
    const uint64_t on = usbnet_ifp(un)->if_capenable;
    uint32_t control = mue_csr_read(un, filter_control(un)) & ~(MUE_RFE_CTL_IP_COE | MUE_RFE_CTL_TCPUDP_COE);
    if (on & IFCAP_CSUM_IPv4_Rx)
        control |= MUE_RFE_CTL_IP_COE;
    // One bit serves TCP and UDP over both IP versions, so any of the four turns it on. mue_rxcsum
    // later drops results for those that are not enabled.
    if (on & (IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx | IFCAP_CSUM_TCPv6_Rx | IFCAP_CSUM_UDPv6_Rx))
        control |= MUE_RFE_CTL_TCPUDP_COE;
    mue_csr_write(un, filter_control(un), control & ~MUE_RFE_CTL_IGMP_COE);
}

void mue_setmtu_locked(usbnet* un)
{
    // The receiver is stopped while its size limit changes and started again at the end. As
    // mue_uno_init comes through here, this is also what first enables reception.
    mue_clrbit(un, MUE_MAC_RX, MUE_MAC_RX_RXEN);
    // An MTU of 1500 gives 1522, or 0x5f2, which becomes 0x05f20000 in the register. The field is
    // 14 bits wide, and the mask below keeps a larger value from spilling into other bits.
    const uint32_t size = (usbnet_ifp(un)->if_mtu + MUE_FRAME_OVERHEAD) << MUE_MAC_RX_MAX_SIZE_SHIFT;
    mue_csr_write(un, MUE_MAC_RX,
                  (mue_csr_read(un, MUE_MAC_RX) & ~MUE_MAC_RX_MAX_SIZE_MASK) |
                      (size & MUE_MAC_RX_MAX_SIZE_MASK));
    mue_setbit(un, MUE_MAC_RX, MUE_MAC_RX_RXEN);
}

// Only capability and MTU changes need the chip. Both helpers read the interface's current fields,
// so those must be updated before this call; other commands succeed without doing anything.
int mue_uno_ioctl(ifnet* ifp, ioctl_word command, void*)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (command == SIOCSIFCAP)
        mue_sethwcsum_locked(un);
    else if (command == SIOCSIFMTU)
        mue_setmtu_locked(un);
    return 0;
}

int mue_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (!usbnet_isdying(un))
        delay(MUE_BUSY_WAIT);
    // Taken from the interface and not from mac_address, so an address set by the administrator
    // reaches the chip at the next init.
    const uint8_t* address = CLLADDR(ifp->if_sadl);
    // The fourth byte is cast before its shift, because shifting a byte of 0x80 or more into bit
    // 31 of a signed int would overflow.
    mue_csr_write(un, MUE_RX_ADDRL,
                  uint32_t(address[0] | address[1] << 8 | address[2] << 16) | uint32_t(address[3]) << 24);
    mue_csr_write(un, MUE_RX_ADDRH, uint32_t(address[4] | address[5] << 8));
    mue_sethwcsum_locked(un);
    mue_setmtu_locked(un);
    return 0;
}

void mue_uno_stop(ifnet* ifp, int)
{
    if (!usbnet_isdying(static_cast<usbnet*>(ifp->if_softc)))
        delay(MUE_BUSY_WAIT);
}

// The exact table and the hash as the multicast walk fills them: entry 0 is the station's own address.
struct mue_filter {
    uint8_t exact[MUE_NUM_ADDR_FILTX][ETHER_ADDR_LEN];
    // Number of leading entries in use. Only these get the valid bit, and it is also the index
    // where the next address goes.
    int used;
    uint32_t hash[MUE_DP_HASH_WORDS];
    // Set once any address has gone to the hash, so that the hash filter is switched on only when
    // it has something in it.
    bool hashed;
};

// Writes all 16 hash words through the chip's indirect memory port. The words must be complete,
// since bits from an earlier filter are replaced and not merged.
void mue_dataport_write(usbnet* un, const uint32_t* words)
{
    if (!mue_wait_for_bits(un, MUE_DP_SEL, MUE_DP_SEL_DPRDY, 0, 0)) {
        printf("%s: not ready\n", "mue_dataport_write");
        return;
    }
    // Points the port at the hash memory while keeping the register's other bits.
    mue_csr_write(un, MUE_DP_SEL, (mue_csr_read(un, MUE_DP_SEL) & ~MUE_DP_SEL_RSEL_MASK) | MUE_DP_SEL_VHF);
    for (int i = 0; i < MUE_DP_HASH_WORDS; i++) {
        // Address and data have to be set before the command that stores them. Words go to 0x80
        // through 0x8f, and each store must finish before the next address is written.
        mue_csr_write(un, MUE_DP_ADDR, MUE_DP_HASH_BASE + uint32_t(i));
        mue_csr_write(un, MUE_DP_DATA, words[i]);
        mue_csr_write(un, MUE_DP_CMD, MUE_DP_CMD_WRITE);
        if (!mue_wait_for_bits(un, MUE_DP_SEL, MUE_DP_SEL_DPRDY, 0, 0)) {
            printf("%s: timed out\n", "mue_dataport_write");
            return;
        }
    }
}

void mue_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    const uint16_t control_reg = filter_control(un);
    // All the accept bits set below are cleared first, so modes from an earlier call do not
    // linger. The checksum bits in the same register are kept.
    uint32_t rxfilt = mue_csr_read(un, control_reg) & ~(MUE_RFE_CTL_PERFECT | MUE_RFE_CTL_MULTICAST_HASH |
                                                        MUE_RFE_CTL_UNICAST | MUE_RFE_CTL_MULTICAST);
    rxfilt |= MUE_RFE_CTL_BROADCAST;

    // Zeroed at the start, so unused exact entries and hash words are written to the chip as 0 and
    // clear what was there before.
    mue_filter table = {};
    mue_filter* filter = &table;
    const bool promiscuous = (ifp->if_flags & IFF_PROMISC) != 0;
    if (!promiscuous) {
        memcpy(filter->exact[0], CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
        filter->used = 1;
    }
    // Captures nothing so that it can be passed as a plain function; the table comes in through
    // the argument. Exact entries are filled first, as they match one address only, and the rest
    // go to the hash, where addresses may share a bit.
    auto add = [](void* arg, const uint8_t* address) {
        auto* f = static_cast<mue_filter*>(arg);
        if (f->used < MUE_NUM_ADDR_FILTX) {
            memcpy(f->exact[f->used++], address, ETHER_ADDR_LEN);
            return;
        }
        const uint32_t h = (ether_crc32_be(address, ETHER_ADDR_LEN) >> MUE_HASH_SHIFT) & MUE_HASH_MASK;
        f->hash[h >> MUE_HASH_WORD_SHIFT] |= 1u << (h & MUE_HASH_BIT_MASK);
        f->hashed = true;
    };
    if (usbnet_mcast_walk(un, add, filter)) {
        if (promiscuous) {
            rxfilt |= MUE_RFE_CTL_UNICAST | MUE_RFE_CTL_MULTICAST;
        } else {
            memset(filter, 0, sizeof *filter);
            rxfilt |= MUE_RFE_CTL_MULTICAST;
        }
    } else {
        if (filter->hashed)
            rxfilt |= MUE_RFE_CTL_MULTICAST_HASH;
        rxfilt |= MUE_RFE_CTL_PERFECT;
    }

    const uint16_t base = lan75xx(un) ? MUE_7500_ADDR_FILTX : MUE_7800_ADDR_FILTX;
    for (int i = 0; i < MUE_NUM_ADDR_FILTX; i++) {
        const uint8_t* address = filter->exact[i];
        const uint16_t high = uint16_t(base + MUE_ADDR_FILTX_STRIDE * i),
                       low = uint16_t(high + MUE_ADDR_FILTX_LOW);
        // The valid bit is in the high word, so clearing that word first disables the entry while
        // its low half changes. Otherwise a mix of the old and new address could match for a
        // moment.
        mue_csr_write(un, high, 0);
        mue_csr_write(un, low, usbnet_le32(address));
        mue_csr_write(un, high, usbnet_le16(address + 4) | (i < filter->used ? MUE_ADDR_FILTX_VALID : 0));
    }
    mue_dataport_write(un, filter->hash);
    // Written last, so the modes chosen above take effect only after the tables they depend on
    // have been loaded.
    mue_csr_write(un, control_reg, rxfilt);
}

int mue_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    // The chip answers for a single PHY, so a scan over other addresses fails at once without any
    // USB traffic.
    if (phy != un->phy_number)
        return EINVAL;
    if (!mue_wait_for_bits(un, MUE_MII_ACCESS, 0, MUE_MII_ACCESS_BUSY, 0)) {
        printf("%s: not ready\n", "mue_uno_mii_read_reg");
        return EBUSY;
    }
    // Register 4 of PHY 1 gives 4 << 6 | 1 << 11 | BUSY, or 0x901. BUSY starts the access, and the
    // data register is valid only when it has cleared.
    mue_csr_write(un, MUE_MII_ACCESS,
                  uint32_t((reg & MUE_MII_FIELD_MASK) << MUE_MII_REG_SHIFT | (phy & MUE_MII_FIELD_MASK)
                                                                                 << MUE_MII_PHY_SHIFT) |
                      MUE_MII_ACCESS_BUSY);
    if (!mue_wait_for_bits(un, MUE_MII_ACCESS, 0, MUE_MII_ACCESS_BUSY, 0)) {
        printf("%s: timed out\n", "mue_uno_mii_read_reg");
        return ETIMEDOUT;
    }
    *value = uint16_t(mue_csr_read(un, MUE_MII_DATA));
    return 0;
}

int mue_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != un->phy_number)
        return EINVAL;
    if (!mue_wait_for_bits(un, MUE_MII_ACCESS, 0, MUE_MII_ACCESS_BUSY, 0)) {
        printf("%s: not ready\n", "mue_uno_mii_write_reg");
        return EBUSY;
    }
    // The data goes in before the command, which sends it. The same address as in a read, with the
    // write bit added, gives 0x903 for register 4 of PHY 1.
    mue_csr_write(un, MUE_MII_DATA, value);
    mue_csr_write(un, MUE_MII_ACCESS,
                  uint32_t((reg & MUE_MII_FIELD_MASK) << MUE_MII_REG_SHIFT | (phy & MUE_MII_FIELD_MASK)
                                                                                 << MUE_MII_PHY_SHIFT) |
                      MUE_MII_ACCESS_WRITE | MUE_MII_ACCESS_BUSY);
    if (!mue_wait_for_bits(un, MUE_MII_ACCESS, 0, MUE_MII_ACCESS_BUSY, 0)) {
        printf("%s: timed out\n", "mue_uno_mii_write_reg");
        return ETIMEDOUT;
    }
    return 0;
}

void mue_uno_mii_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    const int active = mii->mii_media_active, subtype = IFM_SUBTYPE(active);
    if ((mii->mii_media_status & (IFM_ACTIVE | IFM_AVALID)) == (IFM_ACTIVE | IFM_AVALID) &&
        (subtype == IFM_10_T || subtype == IFM_100_TX || subtype == IFM_1000_T))
        usbnet_set_link(un, true);
    // Without a link, the USB power and flow settings stay as they are.
    if (!usbnet_havelink(un))
        return;
    const uint8_t speed = un->udev->ud_speed;
    // Only a LAN78xx at SuperSpeed has these link power states to set: a gigabit link keeps U1 off
    // and allows U2, while slower links allow both.
    if (!lan75xx(un) && speed == USB_SPEED_SUPER) {
        if (subtype == IFM_1000_T) {
            mue_clrbit(un, MUE_7800_USB_CFG1, MUE_7800_USB_CFG1_DEV_U1);
            mue_setbit(un, MUE_7800_USB_CFG1, MUE_7800_USB_CFG1_DEV_U2);
        } else {
            mue_setbit(un, MUE_7800_USB_CFG1, MUE_7800_USB_CFG1_DEV_U1 | MUE_7800_USB_CFG1_DEV_U2);
        }
    }
    // Pause frames exist only in full duplex, so at half duplex this stays 0 and the last write
    // switches pause off.
    uint32_t pause = 0;
    if (active & IFM_FDX) {
        if (active & IFM_ETH_TXPAUSE)
            pause |= MUE_FLOW_PAUSE;
        if (active & IFM_ETH_RXPAUSE)
            pause |= MUE_FLOW_RX_PAUSE;
    }
    // The FIFO's flow value is written before the MAC's pause bits, so that pause does not start
    // with the 0 left by mue_chip_init.
    if (lan75xx(un))
        mue_csr_write(un, MUE_7500_FCT_FLOW, MUE_7500_FCT_FLOW_VALUE);
    else
        mue_csr_write(un, MUE_7800_FCT_FLOW,
                      speed == USB_SPEED_HIGH    ? MUE_7800_FCT_FLOW_HIGH
                      : speed == USB_SPEED_SUPER ? MUE_7800_FCT_FLOW_SUPER
                                                 : 0);
    mue_csr_write(un, MUE_FLOW, pause);
}

unsigned mue_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    // Room for the two command words is taken off first, so the frame and its header together fit
    // the buffer. As in the other refusals below, 0 means nothing was prepared.
    if (length > un->tx_buffer_size - MUE_TX_HEADER)
        return 0;
    const uint32_t flags = m->pkthdr.csum_flags;
    uint32_t word_a, word_b = 0;
    if (flags & (CSUMF_TSOv4 | CSUMF_TSOv6)) {
        if (length > MUE_TSO_FRAME_MAX) {
            printf("%s: packet length %d\n too long", "mue_uno_tx_prepare", int(length));
            return 0;
        }
        // Offset of the IP header, usually 14 behind a plain Ethernet header. A 0 means the
        // headers could not be used, and the frame is refused.
        const uint32_t header = usbnet_offload_header(m);
        if (header == 0)
            return 0;
        word_a = length | MUE_TX_CMD_A_LSO | MUE_TX_CMD_A_FCS;
        // Segment sizes below 8 are raised to 8. A size of 1460 (0x5b4) gives a second word of
        // 0x05b40000.
        const uint32_t mss = m->pkthdr.segsz > MUE_TX_MSS_MIN ? m->pkthdr.segsz : MUE_TX_MSS_MIN;
        word_b = mss << MUE_TX_CMD_B_MSS_SHIFT;
        // The chip fills each segment's length in itself.
        static constexpr uint8_t zero[2] = {};
        // Clears the length field, at offset 16 for IPv4 or 18 for IPv6 behind a 14-byte header.
        // This has to happen in the mbuf before m_copydata below takes the frame into the transfer
        // buffer.
        m_copyback(m, int(header + ((flags & CSUMF_TSOv4) ? MUE_TSO_IPV4_LEN : MUE_TSO_IPV6_LEN)),
                   MUE_TSO_LEN_SIZE, zero);
    } else {
        // Without segmentation the chip sends the frame as it is, so it must fit the MTU plus link
        // overhead: 1522 bytes at an MTU of 1500.
        if (length > usbnet_ifp(un)->if_mtu + MUE_FRAME_OVERHEAD) {
            printf("%s: packet length %d\n too long", "mue_uno_tx_prepare", int(length));
            return 0;
        }
        word_a = length | MUE_TX_CMD_A_FCS;
        // The chip computes only the checksums asked for; one bit covers TCP and UDP over both IP
        // versions.
        if (flags & CSUMF_IPv4)
            word_a |= MUE_TX_CMD_A_IPE;
        if (flags & (CSUMF_TCPv4 | CSUMF_UDPv4 | CSUMF_TCPv6 | CSUMF_UDPv6))
            word_a |= MUE_TX_CMD_A_TCPUDP;
    }
    usbnet_put_le32(slot->xfer_buffer, word_a);
    usbnet_put_le32(slot->xfer_buffer + MUE_TX_WORD_B, word_b);
    m_copydata(m, 0, int(length), slot->xfer_buffer + MUE_TX_HEADER);
    return length + MUE_TX_HEADER;
}

// Turns the first command word into mbuf checksum flags. A 0 makes no claim about the frame and
// leaves any checking to the stack.
int mue_rxcsum(ifnet* ifp, uint32_t word_a)
{
    if (word_a & MUE_RX_CMD_A_ICE)
        return 0;
    const bool ipv6 = word_a & MUE_RX_CMD_A_IPV;
    // For 0x48000000 this gives 1 (TCP), with the IPv6 bit clear and the TCP/UDP error bit set.
    // With all receive checksums enabled, the result is CSUMF_TCPv4, CSUMF_IPv4 and
    // CSUMF_TCP_UDP_BAD.
    const uint32_t protocol = (word_a >> MUE_RX_CMD_A_PID_SHIFT) & MUE_RX_CMD_A_PID_MASK;
    uint32_t flags = 0;
    if (protocol == MUE_PID_TCP)
        flags = ipv6 ? CSUMF_TCPv6 : CSUMF_TCPv4 | CSUMF_IPv4;
    else if (protocol == MUE_PID_UDP)
        flags = ipv6 ? CSUMF_UDPv6 : CSUMF_UDPv4 | CSUMF_IPv4;
    else if (protocol == MUE_PID_IP && !ipv6)
        flags = CSUMF_IPv4;
    const uint64_t on = ifp->if_capenable;
    uint32_t enabled = 0;
    enabled |= (on & IFCAP_CSUM_IPv4_Rx) ? CSUMF_IPv4 : 0;
    enabled |= (on & IFCAP_CSUM_TCPv4_Rx) ? CSUMF_TCPv4 : 0;
    enabled |= (on & IFCAP_CSUM_UDPv4_Rx) ? CSUMF_UDPv4 : 0;
    enabled |= (on & IFCAP_CSUM_TCPv6_Rx) ? CSUMF_TCPv6 : 0;
    enabled |= (on & IFCAP_CSUM_UDPv6_Rx) ? CSUMF_UDPv6 : 0;
    // Applied before the error bits are looked at, so a bad checksum is not reported for a
    // protocol whose offload is off.
    flags &= enabled;
    if ((flags & CSUMF_IPv4) && (word_a & MUE_RX_CMD_A_ICSM))
        flags |= CSUMF_IPv4_BAD;
    // Needs a TCP or UDP flag to have survived; with only the IPv4 flags left, the error bit has
    // nothing to apply to.
    if ((flags & ~(CSUMF_IPv4 | CSUMF_IPv4_BAD)) && (word_a & MUE_RX_CMD_A_TCE))
        flags |= CSUMF_TCP_UDP_BAD;
    return int(flags);
}

// Frames keep their CRC, which the Ethernet input takes off.
void mue_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* p = slot->xfer_buffer;
    uint32_t remaining = total;
    // One transfer can hold several frames, each behind its own command words. Any malformed
    // header ends the loop, because the start of the next frame is found from this one's length;
    // frames already queued stay queued.
    while (remaining != 0) {
        if (remaining < MUE_RX_CMD) {
            printf("%s: packet length %u too short\n", "mue_uno_rx_loop", unsigned(remaining));
            if_statinc(ifp, if_ierrors);
            return;
        }
        const uint32_t word_a = usbnet_le32(p);
        if (word_a & MUE_RX_CMD_A_ERRORS) {
            printf("%s: rx_cmd_a: %#x\n", "mue_uno_rx_loop", unsigned(word_a));
            if_statinc(ifp, if_ierrors);
            return;
        }
        // Kept signed so that taking off the LAN75xx's two extra bytes from a tiny length gives a
        // negative number, which the minimum test below rejects.
        int32_t length = int32_t(word_a & MUE_RX_CMD_A_LEN_MASK);
        if (lan75xx(un))
            length -= int32_t(MUE_7500_RX_EXTRA);
        // The frame must lie wholly inside what is left of the transfer. The subtraction cannot
        // wrap, as at least MUE_RX_CMD bytes were found above.
        if (length < int32_t(MUE_RX_FRAME_MIN) || length > int32_t(USBNET_MAX_RX_FRAME) ||
            uint32_t(length) > remaining - MUE_RX_CMD) {
            printf("%s: invalid packet length %d\n", "mue_uno_rx_loop", int(length));
            if_statinc(ifp, if_ierrors);
            return;
        }
        // MF_HASFCS tells the input path that the last four bytes are the CRC and not data.
        usbnet_enqueue(un, p + MUE_RX_CMD, uint32_t(length), mue_rxcsum(ifp, word_a), 0, int(MF_HASFCS));
        // The next command words start on a four-byte boundary: a 60-byte frame takes 70 bytes
        // with its command words, so the step is 72.
        uint32_t advance = (uint32_t(length) + MUE_RX_CMD + MUE_RX_ALIGN - 1) & ~(MUE_RX_ALIGN - 1);
        // The last frame may come without its padding, as when 70 bytes remain and the step is 72.
        // Clamping brings remaining to exactly 0 instead of letting it wrap.
        if (advance > remaining)
            advance = remaining;
        remaining -= advance;
        p += advance;
    }
}

constexpr usbnet_ops mue_ops = {
    .uno_stop = mue_uno_stop,
    .uno_ioctl = mue_uno_ioctl,
    .uno_mcast = mue_uno_mcast,
    .uno_init = mue_uno_init,
    .uno_mii_read_reg = mue_uno_mii_read_reg,
    .uno_mii_write_reg = mue_uno_mii_write_reg,
    .uno_mii_statchg = mue_uno_mii_statchg,
    .uno_tx_prepare = mue_uno_tx_prepare,
    .uno_rx_loop = mue_uno_rx_loop,
};

int mue_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(mue_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void mue_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    // The buffer size is given as 0 because it depends on the family, which is known only after
    // the lookup below.
    usbnet_single_slot_setup(un, self, uaa->uaa_device, &mue_ops, 0);
    if (!usbnet_attach_device(un, MUE_IFACE_INDEX, "failed to set configuration: %s\n",
                              "failed to get interface handle: %s\n"))
        return;
    // mue_match has already found these ids in the same table, so the entry exists. lan75xx
    // depends on this flag, so it must be set before any family test.
    un->driver_flags = usb_lookup(mue_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product))->flags;
    if (lan75xx(un)) {
        un->rx_buffer_size = mue_7500_rx_buffer_size(un->udev->ud_speed);
    } else {
        un->rx_slot_count = un->tx_slot_count = 4;
        un->rx_buffer_size = MUE_7800_RX_BUFSZ;
    }
    un->tx_buffer_size = MUE_TX_BUFSZ;
    if (!usbnet_find_endpoints(un, "failed to get ep %hhd\n"))
        return;
    if (!usbnet_have_endpoints(un, true, "failed to find endpoints\n"))
        return;

    usbnet_attach(un);
    // mue_uno_mii_read_reg and mue_uno_mii_write_reg refuse every other PHY, so this must be set
    // before the interface is attached and MII access begins.
    un->phy_number = MUE_PHY_ID;
    if (!mue_chip_init(un)) {
        aprint_error_dev(self, "failed to initialize chip\n");
        return;
    }
    const uint32_t id = mue_csr_read(un, MUE_ID_REV);
    // The name gives only the family, so a LAN7801 or LAN7850 also prints LAN7800. The id is the
    // register's upper half and the revision its lower half: 0x78500002 prints id 0x7850 rev 0x2.
    aprint_normal_dev(self, "%s id %#x rev %#x\n", lan75xx(un) ? "LAN7500" : "LAN7800",
                      unsigned(id >> MUE_ID_SHIFT), unsigned(id & MUE_REV_MASK));
    if (!mue_find_address(un)) {
        aprint_error_dev(self, "failed to read MAC address\n");
        return;
    }
    // Capabilities are added before usbnet_attach_ifp, so the interface has them from the moment
    // it is attached.
    usbnet_ifp(un)->if_capabilities |= MUE_CAPS;
    usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &usbnet_mii_any);
}

} // namespace

constinit cfattach mue_ca = {
    .name = "mue",
    .private_size = sizeof(usbnet),
    .match = mue_match,
    .attach = mue_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_mue, "usbnet");

// The module keeps no state of its own, so loading and unloading need no work here.
static int if_mue_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
