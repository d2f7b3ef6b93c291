// Realtek RTL8152 (10/100) and RTL8153 (10/100/1000) USB Ethernet. Every chip register has a byte address
// in one of two spaces, reached by one vendor request that always moves whole 32-bit words with byte
// enables; the PHY sits on the chip's OCP bus behind a paged window. Frames go out behind an 8-byte
// descriptor and come in behind 24-byte ones, several to a transfer, each at an 8-byte aligned offset.
#include "abi/errno.h"
#include "abi/if.h"
#include "abi/random.h"
#include "abi/usb.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usbnet.h"
#include "kern/device/device.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

int uredebug = 0;

namespace {

constexpr uint8_t URE_UR_SET_ADDRESS = 5;
constexpr uint16_t URE_MCU_TYPE_PLA = 0x0100, URE_MCU_TYPE_USB = 0x0000;
constexpr uint16_t URE_BYTE_EN_DWORD = 0xff, URE_BYTE_EN_SIX_BYTES = 0x3f, URE_BYTE_EN_WORD = 0x33,
                   URE_BYTE_EN_BYTE = 0x11;

// PLA space.
constexpr uint16_t URE_PLA_IDR = 0xc000, URE_PLA_RCR = 0xc010, URE_PLA_RXFIFO_CTRL0 = 0xc0a0,
                   URE_PLA_RXFIFO_CTRL1 = 0xc0a4, URE_PLA_RXFIFO_CTRL2 = 0xc0a8, URE_PLA_DMY_REG0 = 0xc0b0,
                   URE_PLA_FMC = 0xc0b4, URE_PLA_TEREDO_CFG = 0xc0bc, URE_PLA_MAR0 = 0xcd00,
                   URE_PLA_MAR4 = 0xcd04, URE_PLA_BACKUP = 0xd000, URE_PLA_TEREDO_TIMER = 0xd2cc,
                   URE_PLA_REALWOW_TIMER = 0xd2e8, URE_PLA_LEDSEL = 0xdd92, URE_PLA_PHY_PWR = 0xe0c0,
                   URE_PLA_MISC_0 = 0xe0ca, URE_PLA_MISC_1 = 0xe0cc, URE_PLA_MISC_2 = 0xe0ce,
                   URE_PLA_LED_FEATURE = 0xe022, URE_PLA_OOB_CTRL = 0xe84f, URE_PLA_CR = 0xe813,
                   URE_PLA_CRWECR = 0xe81c, URE_PLA_PHY_PWR_CTRL = 0xe84c, URE_PLA_MISC_1_E854 = 0xe854,
                   URE_PLA_OOB_CTRL2 = 0xe85a, URE_PLA_OCP_GPHY_BASE = 0xe86c, URE_PLA_SFF_STS_7 = 0xe8de,
                   URE_PLA_PHYSTATUS = 0xe908, URE_PLA_TCR0 = 0xe610, URE_PLA_TXFIFO_CTRL = 0xe618,
                   URE_PLA_BOOT_CTRL = 0xe004, URE_PLA_MCU_SPDWN_EN = 0xe428;
// USB space.
constexpr uint16_t URE_USB_USB2PHY = 0xb41e, URE_USB_SSPHYLINK2 = 0xb428, URE_USB_U2P3_CTRL = 0xb460,
                   URE_USB_CSR_DUMMY1 = 0xb464, URE_USB_CSR_DUMMY2 = 0xb466, URE_USB_CONNECT_TIMER = 0xcbf8,
                   URE_USB_BURST_SIZE = 0xcfc0, URE_USB_USB_CTRL = 0xd406, URE_USB_TX_AGG = 0xd40a,
                   URE_USB_RX_BUF_TH = 0xd40c, URE_USB_PM_CTRL_STATUS = 0xd432, URE_USB_TX_DMA = 0xd434,
                   URE_USB_WDT11_CTRL = 0xe43c, URE_USB_LPM_CTRL = 0xd41a, URE_USB_POWER_CUT = 0xd80a,
                   URE_USB_MISC_0 = 0xd81a, URE_USB_AFE_CTRL2 = 0xd824, URE_USB_UPS_CTRL = 0xd800,
                   URE_USB_FW_FIX = 0xd490;
// OCP bus.
constexpr uint16_t URE_OCP_ALDPS_CONFIG = 0x2010, URE_OCP_POWER_CFG = 0xa430, URE_OCP_PHY_STATUS = 0xa420,
                   URE_OCP_EEE_CFG = 0xa432, URE_OCP_DOWN_SPEED = 0xa442, URE_OCP_SRAM_ADDR = 0xa436,
                   URE_OCP_SRAM_DATA = 0xa438, URE_OCP_BASE_MII = 0xa400, URE_OCP_PHY_BC06 = 0xbc06;
constexpr uint16_t URE_OCP_PAGE_MASK = 0xf000, URE_OCP_WINDOW = 0xb000, URE_OCP_OFFSET_MASK = 0x0fff;

constexpr uint32_t URE_CHIP_VER_4C00 = 0x01, URE_CHIP_VER_4C10 = 0x02, URE_CHIP_VER_5C00 = 0x04,
                   URE_CHIP_VER_5C10 = 0x08, URE_CHIP_VER_5C20 = 0x10, URE_CHIP_VER_5C30 = 0x20,
                   URE_FLAG_8152 = 0x1000;
constexpr uint16_t URE_VERSION_MASK = 0x7cf0;

constexpr uint32_t URE_RCR_AAP = 0x1, URE_RCR_AM = 0x4, URE_RCR_ACPT_ALL = 0xf;
constexpr uint32_t URE_RCR_INIT = 0xa; // physical match and broadcast
constexpr uint8_t URE_CR_RST = 0x10, URE_CR_RE = 0x08, URE_CR_TE = 0x04;
constexpr uint8_t URE_CRWECR_NORAML = 0x00, URE_CRWECR_CONFIG = 0xc0;
constexpr uint16_t URE_FMC_FCR_MCU_EN = 0x0001;
constexpr uint16_t URE_RXDY_GATED_EN = 0x0008;
constexpr uint8_t URE_LINK_LIST_READY = 0x02, URE_NOW_IS_OOB = 0x80;
constexpr uint16_t URE_MCU_BORW_EN = 0x4000, URE_RE_INIT_LL = 0x8000;
constexpr uint16_t URE_TCR0_AUTO_FIFO = 0x0080;

constexpr int URE_TIMEOUT = 1000; // polls, 10 ms apart
constexpr unsigned URE_POLL_MS = 10, URE_PHY_WAIT_MS = 20;

constexpr uint32_t URE_BUFSZ = 16384;
constexpr uint32_t URE_TX_DESC = 8, URE_RX_DESC = 24, URE_RX_ALIGN = 8, URE_CRC_LEN = 4;
// Values of the bring-up, each named by the register it goes to and what it does there.
constexpr uint32_t URE_TEREDO_CFG_OFFLOAD = 0x000080ff; // the Teredo offload's enable and events, cleared
constexpr uint16_t URE_MCU_SPDWN_INIT = 0x0010;
constexpr uint16_t URE_OCP_BC06_INIT = 0x01c0, URE_EEE_CFG_5C00_OFF = 0x0040;
constexpr uint16_t URE_POWER_CFG_8153_HIGH = 0x8000, URE_POWER_CFG_8153_LOW = 0x0001,
                   URE_POWER_CFG_PDOWN = 0x0004;
constexpr uint16_t URE_DOWN_SPEED_EN = 0x0080;
constexpr uint16_t URE_PHY_PWR_CTRL_8153 = 0x0040, URE_PHY_PWR_CTRL_8152 = 0x00c0;
constexpr uint16_t URE_MISC_1_E854_OFF = 0x0040;
constexpr uint32_t URE_RXFIFO_CTRL0_INIT = 0x00080002, URE_RXFIFO_CTRL1_FULL = 0x60,
                   URE_RXFIFO_CTRL1_HIGH = 0x38, URE_RXFIFO_CTRL2_FULL = 0x78, URE_RXFIFO_CTRL2_HIGH = 0x48,
                   URE_TXFIFO_CTRL_INIT = 0x00400008;
constexpr uint16_t URE_ALDPS_INIT = 0x0310;
constexpr uint16_t URE_LEDSEL_MASK = 0x0700;
constexpr uint16_t URE_UPS_CTRL_OFF = 0x0100, URE_PM_CTRL_STATUS_OFF = 0x0001;
constexpr uint32_t URE_PHY_PWR_8152_KEEP = 0xf0f0f0f0, URE_PHY_PWR_8152 = 0x07014f07;
constexpr uint16_t URE_LED_FEATURE_INIT = 0x000f;
constexpr uint16_t URE_USB_CTRL_OFF = 0x0010;
constexpr uint8_t URE_TX_AGG_INIT = 0x03;
constexpr uint32_t URE_RX_BUF_TH_INIT = 0x7a120180, URE_TX_DMA_INIT = 0x00000101;
constexpr uint16_t URE_U2P3_ENABLE = 0x0001;
constexpr uint8_t URE_FW_FIX_OFF = 0x00, URE_FW_FIX_ON = 0xff;
constexpr uint32_t URE_BOOT_AUTOLOAD_DONE = 0x02;
constexpr uint16_t URE_PHY_STAT_MASK = 0x7, URE_PHY_STAT_LAN_ON = 3, URE_PHY_STAT_PWRDN = 5;
constexpr uint16_t URE_SSPHYLINK2_KEEP = 0xc001, URE_SSPHYLINK2_5C10 = 0x00c0;
constexpr uint8_t URE_USB2PHY_5C10 = 0x03, URE_DMY_REG0_5C20_OFF = 0x02, URE_CSR_DUMMY_EN = 0x01;
constexpr uint16_t URE_WDT11_EN = 0x0001;
constexpr uint8_t URE_LPM_5C10_BELOW_SUPER = 0x36, URE_LPM_DEFAULT = 0x3e;
constexpr uint16_t URE_AFE_CTRL2_KEEP = 0x07ff, URE_AFE_CTRL2_INIT = 0xa100;
constexpr uint16_t URE_CONNECT_TIMER_INIT = 1;
constexpr uint16_t URE_POWER_CUT_OFF = 0x0009, URE_USB_MISC_0_OFF = 0x0001;
constexpr uint16_t URE_PLA_PHY_PWR_8153 = 0x0f87, URE_PLA_MISC_0_8153 = 0x8007, URE_PLA_MISC_1_8153 = 0x0107,
                   URE_PLA_MISC_2_8153 = 0x1939;
// The RTL8153 PHY's SRAM words that the bring-up sets, as (address, data): the first before the PHY's power
// control, the rest after it.
constexpr uint16_t URE_SRAM_FIRST[2] = {0x8084, 0x0b13};
constexpr uint16_t URE_SRAM_REST[][2] = {{0x8012, 0xf70f}, {0x8080, 0x00af}, {0x8082, 0x0208}};
// Registers are reached by 32-bit lanes: a byte's place in its lane, a word's, and the bits of a byte.
constexpr unsigned URE_BYTE_LANE = 3, URE_WORD_LANE = 2, URE_BITS_PER_BYTE = 8;
constexpr size_t URE_SIX_BYTES = 6;
constexpr unsigned URE_OCP_MII_STRIDE = 2; // the PHY's registers are 16-bit words in the OCP space
constexpr uint32_t URE_TX_DESC_CSUM = 4;   // the second word of the transmit descriptor
constexpr uint32_t URE_RX_DESC_CSUM0 = 4, URE_RX_DESC_CSUM1 = 8;
// The multicast hash: the top bit of the big-endian CRC picks the word of the table, the next 5 the bit.
constexpr int URE_HASH_WORD_SHIFT = 31, URE_HASH_BIT_SHIFT = 26;
constexpr uint32_t URE_HASH_BIT_MASK = 31, URE_HASH_ALL = 0xffffffff;
constexpr uint32_t URE_TXPKT_TX_FS = 0x40000000, URE_TXPKT_TX_LS = 0x80000000;
constexpr int URE_L4_OFFSET_SHIFT = 17;
constexpr uint32_t URE_L4_OFFSET_MAX = 2048;
constexpr uint32_t URE_TX_IPV6 = 0x10000000, URE_TX_IPV4_CS = 0x20000000, URE_TX_TCP_CS = 0x40000000,
                   URE_TX_UDP_CS = 0x80000000;
constexpr uint32_t URE_RXPKT_LEN_MASK = 0x7fff;
constexpr uint32_t URE_RDESC_STS_IPV4 = 1u << 19, URE_RDESC_STS_IPV6 = 1u << 20, URE_RDESC_STS_TCP = 1u << 22,
                   URE_RDESC_STS_UDP = 1u << 23;
constexpr uint32_t URE_RDESC_STS_TCPCSUM_BAD = 1u << 21, URE_RDESC_STS_UDPCSUM_BAD = 1u << 22,
                   URE_RDESC_STS_IPCSUM_BAD = 1u << 23;

constexpr int URE_PHY_MEDIASTAT_REG = 0x6c; // the Realtek PHY driver's media status, answered by the MAC
constexpr uint8_t URE_IFACE_INDEX = 0;
constexpr uint8_t URE_RANDOM_PREFIX[2] = {0xf2, 0x00};

constexpr uint64_t URE_TX_CAPS = IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_TCPv4_Tx | IFCAP_CSUM_UDPv4_Tx |
                                 IFCAP_CSUM_TCPv6_Tx | IFCAP_CSUM_UDPv6_Tx;
constexpr uint64_t URE_RX_CAPS = IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx |
                                 IFCAP_CSUM_TCPv6_Rx | IFCAP_CSUM_UDPv6_Rx;
static_assert(URE_TX_CAPS == 0x2aa00 && (URE_TX_CAPS | URE_RX_CAPS) == 0x3ff00);

constexpr usb_devno ure_devs[] = {
    {0x0bda, 0x8152},
    {0x0bda, 0x8153},
};
constexpr uint16_t URE_PRODUCT_8152 = 0x8152;

struct ure_version {
    uint16_t version;
    uint32_t flag;
};
constexpr ure_version ure_versions[] = {
    {0x4c00, URE_CHIP_VER_4C00}, {0x4c10, URE_CHIP_VER_4C10}, {0x5c00, URE_CHIP_VER_5C00},
    {0x5c10, URE_CHIP_VER_5C10}, {0x5c20, URE_CHIP_VER_5C20}, {0x5c30, URE_CHIP_VER_5C30},
};

bool is_8152(const usbnet* un) { return un->driver_flags & URE_FLAG_8152; }
bool version(const usbnet* un, uint32_t flags) { return un->driver_flags & flags; }

// One request; the buffer is zeroed when a read fails. Failures are otherwise left to the callers.
int ure_ctl(usbnet* un, bool write, uint16_t value, uint16_t index, void* buffer, uint16_t length)
{
    if (usbnet_isdying(un))
        return EIO;
    if (uredebug >= 5)
        printf("ure_ctl: rw %d, val %04hu, index %04hu, len %d\n", int(write), value, index, int(length));
    const usb_device_request setup = {
        .bmRequestType = write ? UT_WRITE_VENDOR_DEVICE : UT_READ_VENDOR_DEVICE,
        .bRequest = URE_UR_SET_ADDRESS,
        .wValue = value,
        .wIndex = index,
        .wLength = length,
    };
    if (usbd_status err = usbd_do_request(un->udev, &setup, buffer); err != USBD_NORMAL_COMPLETION) {
        if (uredebug >= 1)
            printf("ure_ctl: error %d\n", int(err));
        if (!write)
            memset(buffer, 0, length);
        return EIO;
    }
    return 0;
}

uint32_t ure_read_4(usbnet* un, uint16_t reg, uint16_t space)
{
    uint8_t data[4];
    (void)ure_ctl(un, false, uint16_t(reg & ~3u), space, data, sizeof data);
    return usbnet_le32(data);
}

uint8_t ure_read_1(usbnet* un, uint16_t reg, uint16_t space)
{
    return uint8_t(ure_read_4(un, reg, space) >> (URE_BITS_PER_BYTE * (reg & URE_BYTE_LANE)));
}

uint16_t ure_read_2(usbnet* un, uint16_t reg, uint16_t space)
{
    return uint16_t(ure_read_4(un, reg, space) >> (URE_BITS_PER_BYTE * (reg & URE_WORD_LANE)));
}

void ure_write(usbnet* un, uint16_t reg, uint16_t space, uint16_t enables, uint32_t value)
{
    uint8_t data[4];
    usbnet_put_le32(data, value);
    (void)ure_ctl(un, true, uint16_t(reg & ~3u), uint16_t(space | enables), data, sizeof data);
}

void ure_write_1(usbnet* un, uint16_t reg, uint16_t space, uint8_t value)
{
    const unsigned shift = reg & URE_BYTE_LANE;
    ure_write(un, reg, space, uint16_t(URE_BYTE_EN_BYTE << shift),
              uint32_t(value) << (URE_BITS_PER_BYTE * shift));
}

void ure_write_2(usbnet* un, uint16_t reg, uint16_t space, uint16_t value)
{
    const unsigned shift = reg & URE_WORD_LANE;
    ure_write(un, reg, space, uint16_t(URE_BYTE_EN_WORD << shift),
              uint32_t(value) << (URE_BITS_PER_BYTE * shift));
}

void ure_write_4(usbnet* un, uint16_t reg, uint16_t space, uint32_t value)
{
    ure_write(un, reg, space, URE_BYTE_EN_DWORD, value);
}

// Six bytes, as an 8-byte transfer.
void ure_write_6(usbnet* un, uint16_t reg, uint16_t space, const uint8_t* bytes)
{
    uint8_t data[8] = {};
    memcpy(data, bytes, URE_SIX_BYTES);
    (void)ure_ctl(un, true, reg, uint16_t(space | URE_BYTE_EN_SIX_BYTES), data, sizeof data);
}

void ure_fill_6(usbnet* un, uint16_t reg, uint16_t space, uint8_t byte)
{
    uint8_t six[6];
    memset(six, byte, sizeof six);
    ure_write_6(un, reg, space, six);
}

void ure_set_1(usbnet* un, uint16_t reg, uint16_t space, uint8_t bits)
{
    ure_write_1(un, reg, space, ure_read_1(un, reg, space) | bits);
}
void ure_clear_1(usbnet* un, uint16_t reg, uint16_t space, uint8_t bits)
{
    ure_write_1(un, reg, space, ure_read_1(un, reg, space) & uint8_t(~bits));
}
void ure_set_2(usbnet* un, uint16_t reg, uint16_t space, uint16_t bits)
{
    ure_write_2(un, reg, space, ure_read_2(un, reg, space) | bits);
}
void ure_clear_2(usbnet* un, uint16_t reg, uint16_t space, uint16_t bits)
{
    ure_write_2(un, reg, space, ure_read_2(un, reg, space) & uint16_t(~bits));
}

uint16_t ure_ocp_reg_read(usbnet* un, uint16_t address)
{
    ure_write_2(un, URE_PLA_OCP_GPHY_BASE, URE_MCU_TYPE_PLA, address & URE_OCP_PAGE_MASK);
    return ure_read_2(un, uint16_t(URE_OCP_WINDOW + (address & URE_OCP_OFFSET_MASK)), URE_MCU_TYPE_PLA);
}

void ure_ocp_reg_write(usbnet* un, uint16_t address, uint16_t value)
{
    ure_write_2(un, URE_PLA_OCP_GPHY_BASE, URE_MCU_TYPE_PLA, address & URE_OCP_PAGE_MASK);
    ure_write_2(un, uint16_t(URE_OCP_WINDOW + (address & URE_OCP_OFFSET_MASK)), URE_MCU_TYPE_PLA, value);
}

void ure_ocp_set(usbnet* un, uint16_t address, uint16_t bits)
{
    ure_ocp_reg_write(un, address, ure_ocp_reg_read(un, address) | bits);
}
void ure_ocp_clear(usbnet* un, uint16_t address, uint16_t bits)
{
    ure_ocp_reg_write(un, address, ure_ocp_reg_read(un, address) & uint16_t(~bits));
}

void ure_delay(usbnet* un, unsigned ms) { usbd_delay_ms(un->udev, ms); }

// Polls until `ready` says so, 10 ms apart: true when it did, false when the device went or time ran out
// (which prints `message` with `function`).
template <typename Ready>
bool ure_poll(usbnet* un, Ready ready, const char* message, const char* function)
{
    for (int i = 0; i < URE_TIMEOUT; i++) {
        if (usbnet_isdying(un))
            return false;
        if (ready())
            return true;
        ure_delay(un, URE_POLL_MS);
    }
    printf(message, function);
    return false;
}

void ure_reset(usbnet* un)
{
    ure_write_1(un, URE_PLA_CR, URE_MCU_TYPE_PLA, URE_CR_RST);
    (void)ure_poll(
        un, [un] { return !(ure_read_1(un, URE_PLA_CR, URE_MCU_TYPE_PLA) & URE_CR_RST); },
        "%s: reset never completed\n", "ure_reset");
}

bool ure_oob_ready(usbnet* un)
{
    return ure_read_1(un, URE_PLA_OOB_CTRL, URE_MCU_TYPE_PLA) & URE_LINK_LIST_READY;
}

void ure_init_fifo(usbnet* un)
{
    ure_set_2(un, URE_PLA_OOB_CTRL2, URE_MCU_TYPE_PLA, URE_RXDY_GATED_EN);
    ure_write_4(un, URE_PLA_TEREDO_CFG, URE_MCU_TYPE_PLA,
                ure_read_4(un, URE_PLA_TEREDO_CFG, URE_MCU_TYPE_PLA) & ~URE_TEREDO_CFG_OFFLOAD);
    ure_write_2(un, URE_PLA_MCU_SPDWN_EN, URE_MCU_TYPE_PLA, URE_MCU_SPDWN_INIT);
    ure_write_2(un, URE_PLA_REALWOW_TIMER, URE_MCU_TYPE_PLA, 0);
    ure_write_4(un, URE_PLA_TEREDO_TIMER, URE_MCU_TYPE_PLA, 0);
    ure_write_4(un, URE_PLA_RCR, URE_MCU_TYPE_PLA,
                (ure_read_4(un, URE_PLA_RCR, URE_MCU_TYPE_PLA) & ~URE_RCR_ACPT_ALL) | URE_RCR_INIT);

    if (!is_8152(un)) {
        if (version(un, URE_CHIP_VER_5C10 | URE_CHIP_VER_5C20 | URE_CHIP_VER_5C30))
            ure_ocp_reg_write(un, URE_OCP_PHY_BC06, URE_OCP_BC06_INIT);
        else if (version(un, URE_CHIP_VER_5C00))
            ure_ocp_clear(un, URE_OCP_EEE_CFG, URE_EEE_CFG_5C00_OFF);
        ure_ocp_set(un, URE_OCP_POWER_CFG, URE_POWER_CFG_8153_HIGH);
        ure_ocp_set(un, URE_OCP_DOWN_SPEED, URE_DOWN_SPEED_EN);
        ure_ocp_set(un, URE_OCP_POWER_CFG, URE_POWER_CFG_8153_LOW);
        ure_ocp_reg_write(un, URE_OCP_SRAM_ADDR, URE_SRAM_FIRST[0]);
        ure_ocp_reg_write(un, URE_OCP_SRAM_DATA, URE_SRAM_FIRST[1]);
        ure_set_2(un, URE_PLA_PHY_PWR_CTRL, URE_MCU_TYPE_PLA, URE_PHY_PWR_CTRL_8153);
        for (const auto& [address, data] : URE_SRAM_REST) {
            ure_ocp_reg_write(un, URE_OCP_SRAM_ADDR, address);
            ure_ocp_reg_write(un, URE_OCP_SRAM_DATA, data);
        }
    }

    ure_reset(un);
    ure_write_1(un, URE_PLA_CR, URE_MCU_TYPE_PLA, 0);
    ure_clear_1(un, URE_PLA_OOB_CTRL, URE_MCU_TYPE_PLA, URE_NOW_IS_OOB);
    ure_clear_2(un, URE_PLA_SFF_STS_7, URE_MCU_TYPE_PLA, URE_MCU_BORW_EN);
    const char* oob = "%s: timeout waiting for OOB control\n";
    (void)ure_poll(
        un, [un] { return ure_oob_ready(un); }, oob, "ure_init_fifo");
    if (usbnet_isdying(un))
        return;
    ure_set_2(un, URE_PLA_SFF_STS_7, URE_MCU_TYPE_PLA, URE_RE_INIT_LL);
    (void)ure_poll(
        un, [un] { return ure_oob_ready(un); }, oob, "ure_init_fifo");
    if (usbnet_isdying(un))
        return;

    ure_clear_2(un, URE_PLA_MISC_1_E854, URE_MCU_TYPE_PLA, URE_MISC_1_E854_OFF);
    ure_set_2(un, URE_PLA_TCR0, URE_MCU_TYPE_PLA, URE_TCR0_AUTO_FIFO);
    const bool full = un->udev->ud_speed == USB_SPEED_FULL;
    ure_write_4(un, URE_PLA_RXFIFO_CTRL0, URE_MCU_TYPE_PLA, URE_RXFIFO_CTRL0_INIT);
    ure_write_4(un, URE_PLA_RXFIFO_CTRL1, URE_MCU_TYPE_PLA,
                full ? URE_RXFIFO_CTRL1_FULL : URE_RXFIFO_CTRL1_HIGH);
    ure_write_4(un, URE_PLA_RXFIFO_CTRL2, URE_MCU_TYPE_PLA,
                full ? URE_RXFIFO_CTRL2_FULL : URE_RXFIFO_CTRL2_HIGH);
    ure_write_4(un, URE_PLA_TXFIFO_CTRL, URE_MCU_TYPE_PLA, URE_TXFIFO_CTRL_INIT);
}

void ure_rtl8152_init(usbnet* un)
{
    ure_ocp_reg_write(un, URE_OCP_ALDPS_CONFIG, URE_ALDPS_INIT);
    ure_delay(un, URE_PHY_WAIT_MS);
    if (version(un, URE_CHIP_VER_4C00))
        ure_clear_2(un, URE_PLA_LEDSEL, URE_MCU_TYPE_PLA, URE_LEDSEL_MASK);
    ure_clear_2(un, URE_USB_UPS_CTRL, URE_MCU_TYPE_USB, URE_UPS_CTRL_OFF);
    ure_clear_2(un, URE_USB_PM_CTRL_STATUS, URE_MCU_TYPE_USB, URE_PM_CTRL_STATUS_OFF);
    ure_set_2(un, URE_PLA_PHY_PWR_CTRL, URE_MCU_TYPE_PLA, URE_PHY_PWR_CTRL_8152);
    ure_write_4(un, URE_PLA_PHY_PWR, URE_MCU_TYPE_PLA,
                (ure_read_4(un, URE_PLA_PHY_PWR, URE_MCU_TYPE_PLA) & URE_PHY_PWR_8152_KEEP) |
                    URE_PHY_PWR_8152);
    ure_write_2(un, URE_PLA_LED_FEATURE, URE_MCU_TYPE_PLA, URE_LED_FEATURE_INIT);
    ure_clear_2(un, URE_USB_USB_CTRL, URE_MCU_TYPE_USB, URE_USB_CTRL_OFF);
    ure_ocp_reg_write(un, URE_OCP_ALDPS_CONFIG, URE_ALDPS_INIT);
    ure_delay(un, URE_PHY_WAIT_MS);
    ure_init_fifo(un);
    ure_write_1(un, URE_USB_TX_AGG, URE_MCU_TYPE_USB, URE_TX_AGG_INIT);
    ure_write_4(un, URE_USB_RX_BUF_TH, URE_MCU_TYPE_USB, URE_RX_BUF_TH_INIT);
    ure_write_4(un, URE_USB_TX_DMA, URE_MCU_TYPE_USB, URE_TX_DMA_INIT);
}

// U2P3 power saving stays off on the first RTL8153s.
void ure_rtl8153_u2p3(usbnet* un)
{
    if (version(un, URE_CHIP_VER_5C00 | URE_CHIP_VER_5C10))
        ure_clear_2(un, URE_USB_U2P3_CTRL, URE_MCU_TYPE_USB, URE_U2P3_ENABLE);
    else
        ure_set_2(un, URE_USB_U2P3_CTRL, URE_MCU_TYPE_USB, URE_U2P3_ENABLE);
}

void ure_rtl8153_init(usbnet* un)
{
    ure_ocp_clear(un, URE_OCP_POWER_CFG, URE_POWER_CFG_PDOWN);
    ure_delay(un, URE_PHY_WAIT_MS);
    ure_fill_6(un, URE_USB_FW_FIX, URE_MCU_TYPE_USB, URE_FW_FIX_OFF);

    (void)ure_poll(
        un, [un] { return ure_read_4(un, URE_PLA_BOOT_CTRL, URE_MCU_TYPE_PLA) & URE_BOOT_AUTOLOAD_DONE; },
        "%s: timeout waiting for chip autoload\n", "ure_rtl8153_init");
    if (usbnet_isdying(un))
        return;
    (void)ure_poll(
        un,
        [un] {
            const uint16_t state = ure_ocp_reg_read(un, URE_OCP_PHY_STATUS) & URE_PHY_STAT_MASK;
            return state == URE_PHY_STAT_LAN_ON || state == URE_PHY_STAT_PWRDN;
        },
        "%s: timeout waiting for phy to stabilize\n", "ure_rtl8153_init");
    if (usbnet_isdying(un))
        return;

    ure_clear_2(un, URE_USB_U2P3_CTRL, URE_MCU_TYPE_USB, URE_U2P3_ENABLE);
    if (version(un, URE_CHIP_VER_5C10)) {
        ure_write_2(un, URE_USB_SSPHYLINK2, URE_MCU_TYPE_USB,
                    uint16_t((ure_read_2(un, URE_USB_SSPHYLINK2, URE_MCU_TYPE_USB) & URE_SSPHYLINK2_KEEP) |
                             URE_SSPHYLINK2_5C10));
        ure_set_1(un, URE_USB_USB2PHY, URE_MCU_TYPE_USB, URE_USB2PHY_5C10);
    } else if (version(un, URE_CHIP_VER_5C20)) {
        ure_clear_1(un, URE_PLA_DMY_REG0, URE_MCU_TYPE_PLA, URE_DMY_REG0_5C20_OFF);
    }
    if (version(un, URE_CHIP_VER_5C20 | URE_CHIP_VER_5C30)) {
        if (ure_read_2(un, URE_USB_BURST_SIZE, URE_MCU_TYPE_USB) != 0)
            ure_set_1(un, URE_USB_CSR_DUMMY1, URE_MCU_TYPE_USB, URE_CSR_DUMMY_EN);
        else
            ure_clear_1(un, URE_USB_CSR_DUMMY1, URE_MCU_TYPE_USB, URE_CSR_DUMMY_EN);
    }
    ure_set_1(un, URE_USB_CSR_DUMMY2, URE_MCU_TYPE_USB, URE_CSR_DUMMY_EN);
    ure_clear_2(un, URE_USB_WDT11_CTRL, URE_MCU_TYPE_USB, URE_WDT11_EN);
    ure_clear_2(un, URE_PLA_LEDSEL, URE_MCU_TYPE_PLA, URE_LEDSEL_MASK);
    ure_write_1(un, URE_USB_LPM_CTRL, URE_MCU_TYPE_USB,
                version(un, URE_CHIP_VER_5C10) && un->udev->ud_speed != USB_SPEED_SUPER
                    ? URE_LPM_5C10_BELOW_SUPER
                    : URE_LPM_DEFAULT);
    ure_write_2(un, URE_USB_AFE_CTRL2, URE_MCU_TYPE_USB,
                uint16_t((ure_read_2(un, URE_USB_AFE_CTRL2, URE_MCU_TYPE_USB) & URE_AFE_CTRL2_KEEP) |
                         URE_AFE_CTRL2_INIT));
    ure_write_2(un, URE_USB_CONNECT_TIMER, URE_MCU_TYPE_USB, URE_CONNECT_TIMER_INIT);
    ure_clear_2(un, URE_USB_POWER_CUT, URE_MCU_TYPE_USB, URE_POWER_CUT_OFF);
    ure_clear_2(un, URE_USB_MISC_0, URE_MCU_TYPE_USB, URE_USB_MISC_0_OFF);

    ure_fill_6(un, URE_USB_FW_FIX, URE_MCU_TYPE_USB, URE_FW_FIX_ON);
    ure_write_2(un, URE_PLA_PHY_PWR, URE_MCU_TYPE_PLA, URE_PLA_PHY_PWR_8153);
    ure_write_2(un, URE_PLA_MISC_0, URE_MCU_TYPE_PLA, URE_PLA_MISC_0_8153);
    ure_write_2(un, URE_PLA_MISC_1, URE_MCU_TYPE_PLA, URE_PLA_MISC_1_8153);
    ure_write_2(un, URE_PLA_MISC_2, URE_MCU_TYPE_PLA, URE_PLA_MISC_2_8153);
    ure_rtl8153_u2p3(un);
    ure_fill_6(un, URE_USB_FW_FIX, URE_MCU_TYPE_USB, URE_FW_FIX_OFF);

    ure_ocp_clear(un, URE_OCP_POWER_CFG, URE_POWER_CFG_PDOWN);
    ure_delay(un, URE_PHY_WAIT_MS);
    ure_init_fifo(un);
    ure_clear_2(un, URE_USB_USB_CTRL, URE_MCU_TYPE_USB, URE_USB_CTRL_OFF);
    ure_rtl8153_u2p3(un);
    ure_fill_6(un, URE_USB_FW_FIX, URE_MCU_TYPE_USB, URE_FW_FIX_ON);
}

int ure_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    ure_write_1(un, URE_PLA_CRWECR, URE_MCU_TYPE_PLA, URE_CRWECR_CONFIG);
    ure_write_6(un, URE_PLA_IDR, URE_MCU_TYPE_PLA, CLLADDR(ifp->if_sadl));
    ure_write_1(un, URE_PLA_CRWECR, URE_MCU_TYPE_PLA, URE_CRWECR_NORAML);
    ure_clear_2(un, URE_PLA_FMC, URE_MCU_TYPE_PLA, URE_FMC_FCR_MCU_EN);
    ure_set_2(un, URE_PLA_FMC, URE_MCU_TYPE_PLA, URE_FMC_FCR_MCU_EN);
    ure_set_1(un, URE_PLA_CR, URE_MCU_TYPE_PLA, URE_CR_RE | URE_CR_TE);
    ure_clear_2(un, URE_PLA_OOB_CTRL2, URE_MCU_TYPE_PLA, URE_RXDY_GATED_EN);
    return 0;
}

void ure_uno_stop(ifnet* ifp, int) { ure_reset(static_cast<usbnet*>(ifp->if_softc)); }

struct ure_hash {
    uint32_t words[2];
    uint32_t last;
};

void ure_uno_mcast(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    uint32_t rxmode = ure_read_4(un, URE_PLA_RCR, URE_MCU_TYPE_PLA) & ~(URE_RCR_AAP | URE_RCR_AM);
    ure_hash hash = {};
    auto add = [](void* arg, const uint8_t* address) {
        auto* h = static_cast<ure_hash*>(arg);
        h->last = ether_crc32_be(address, ETHER_ADDR_LEN);
        h->words[h->last >> URE_HASH_WORD_SHIFT] |= 1u
                                                    << ((h->last >> URE_HASH_BIT_SHIFT) & URE_HASH_BIT_MASK);
    };
    if (usbnet_mcast_walk(un, add, &hash)) {
        rxmode |= usbnet_ispromisc(un) ? URE_RCR_AAP | URE_RCR_AM : URE_RCR_AM;
        hash.words[0] = hash.words[1] = URE_HASH_ALL;
    } else if (hash.last != 0) {
        rxmode |= URE_RCR_AM;
        const uint32_t first = hash.words[0];
        hash.words[0] = __builtin_bswap32(hash.words[1]);
        hash.words[1] = __builtin_bswap32(first);
    }
    ure_write_4(un, URE_PLA_MAR0, URE_MCU_TYPE_PLA, hash.words[0]);
    ure_write_4(un, URE_PLA_MAR4, URE_MCU_TYPE_PLA, hash.words[1]);
    ure_write_4(un, URE_PLA_RCR, URE_MCU_TYPE_PLA, rxmode);
}

int ure_uno_mii_read_reg(usbnet* un, int phy, int reg, uint16_t* value)
{
    *value = 0;
    if (phy != un->phy_number)
        return EINVAL;
    if (reg == URE_PHY_MEDIASTAT_REG)
        *value = ure_read_1(un, URE_PLA_PHYSTATUS, URE_MCU_TYPE_PLA);
    else
        *value = ure_ocp_reg_read(un, uint16_t(URE_OCP_BASE_MII + URE_OCP_MII_STRIDE * reg));
    return 0;
}

int ure_uno_mii_write_reg(usbnet* un, int phy, int reg, uint16_t value)
{
    if (phy != un->phy_number)
        return EINVAL;
    ure_ocp_reg_write(un, uint16_t(URE_OCP_BASE_MII + URE_OCP_MII_STRIDE * reg), value);
    return 0;
}

void ure_uno_miibus_statchg(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    if (usbnet_isdying(un))
        return;
    mii_data* mii = usbnet_mii(un);
    if ((mii->mii_media_status & (IFM_ACTIVE | IFM_AVALID)) != (IFM_ACTIVE | IFM_AVALID))
        return;
    const int subtype = IFM_SUBTYPE(mii->mii_media_active);
    if (subtype == IFM_10_T || subtype == IFM_100_TX || (subtype == IFM_1000_T && !is_8152(un)))
        usbnet_set_link(un, true);
}

// The checksum request of the second descriptor word, or 0 when the chip cannot make it and the checksums
// are made here instead.
uint32_t ure_txcsum(mbuf* m)
{
    const uint32_t flags = m->pkthdr.csum_flags;
    if (!(flags & (CSUMF_IPv4 | CSUMF_TCPv4 | CSUMF_UDPv4 | CSUMF_TCPv6 | CSUMF_UDPv6)))
        return 0;
    const uint32_t header = usbnet_offload_header(m);
    if (header == 0)
        return 0;
    const uint32_t offset = header + (m->pkthdr.csum_data >> 16);
    if (offset >= URE_L4_OFFSET_MAX) {
        if_csum_undefer(flags & (CSUMF_IPv4 | CSUMF_TCPv4 | CSUMF_UDPv4) ? AF_INET : AF_INET6, m, header,
                        flags);
        return 0;
    }
    uint32_t word = offset << URE_L4_OFFSET_SHIFT;
    if (flags & CSUMF_TCPv4)
        word |= URE_TX_IPV4_CS | URE_TX_TCP_CS;
    else if (flags & CSUMF_UDPv4)
        word |= URE_TX_IPV4_CS | URE_TX_UDP_CS;
    else if (flags & CSUMF_IPv4)
        word |= URE_TX_IPV4_CS;
    else if (flags & CSUMF_TCPv6)
        word |= URE_TX_IPV6 | URE_TX_TCP_CS;
    else if (flags & CSUMF_UDPv6)
        word |= URE_TX_IPV6 | URE_TX_UDP_CS;
    return word;
}

unsigned ure_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    const uint32_t length = uint32_t(m->pkthdr.len);
    if (length > un->tx_buffer_size - URE_TX_DESC)
        return 0;
    usbnet_put_le32(slot->xfer_buffer, length | URE_TXPKT_TX_FS | URE_TXPKT_TX_LS);
    usbnet_put_le32(slot->xfer_buffer + URE_TX_DESC_CSUM, ure_txcsum(m));
    m_copydata(m, 0, int(length), slot->xfer_buffer + URE_TX_DESC);
    if (uredebug >= 2)
        printf("tx %d bytes\n", int(length));
    return length + URE_TX_DESC;
}

int ure_rxcsum(ifnet* ifp, uint32_t opts2, uint32_t opts3)
{
    const uint64_t on = ifp->if_capenable;
    uint32_t flags = 0;
    if (opts2 & URE_RDESC_STS_IPV4) {
        if (on & IFCAP_CSUM_IPv4_Rx)
            flags |= CSUMF_IPv4;
        if ((opts2 & URE_RDESC_STS_TCP) && (on & IFCAP_CSUM_TCPv4_Rx))
            flags |= CSUMF_TCPv4;
        if ((opts2 & URE_RDESC_STS_UDP) && (on & IFCAP_CSUM_UDPv4_Rx))
            flags |= CSUMF_UDPv4;
        if ((flags & CSUMF_IPv4) && (opts3 & URE_RDESC_STS_IPCSUM_BAD))
            flags |= CSUMF_IPv4_BAD;
    } else if (opts2 & URE_RDESC_STS_IPV6) {
        if ((opts2 & URE_RDESC_STS_TCP) && (on & IFCAP_CSUM_TCPv6_Rx))
            flags |= CSUMF_TCPv6;
        if ((opts2 & URE_RDESC_STS_UDP) && (on & IFCAP_CSUM_UDPv6_Rx))
            flags |= CSUMF_UDPv6;
    }
    if (((flags & (CSUMF_TCPv4 | CSUMF_TCPv6)) && (opts3 & URE_RDESC_STS_TCPCSUM_BAD)) ||
        ((flags & (CSUMF_UDPv4 | CSUMF_UDPv6)) && (opts3 & URE_RDESC_STS_UDPCSUM_BAD)))
        flags |= CSUMF_TCP_UDP_BAD;
    return int(flags);
}

// A last frame may end the transfer without its padding: the walk stops once the advance reaches what
// remains. A length too short for an Ethernet header and the CRC is an error.
void ure_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    ifnet* ifp = usbnet_ifp(un);
    const uint8_t* p = slot->xfer_buffer;
    uint32_t remaining = total, frames = 0;
    while (remaining != 0) {
        if (remaining < URE_RX_DESC) {
            if (uredebug >= 1)
                printf("%s: too few bytes left for a packet header\n", device_xname(un->dev));
            if_statinc(ifp, if_ierrors);
            break;
        }
        const uint32_t length = usbnet_le32(p) & URE_RXPKT_LEN_MASK;
        remaining -= URE_RX_DESC;
        if (length > remaining || length < ETHER_HDR_LEN + URE_CRC_LEN) {
            if (uredebug >= 1)
                printf("%s: not enough bytes left for next packet\n", device_xname(un->dev));
            if_statinc(ifp, if_ierrors);
            break;
        }
        if (uredebug >= 4)
            printf("next packet is %d bytes\n", int(length));
        const int flags =
            ure_rxcsum(ifp, usbnet_le32(p + URE_RX_DESC_CSUM0), usbnet_le32(p + URE_RX_DESC_CSUM1));
        usbnet_enqueue(un, p + URE_RX_DESC, length - URE_CRC_LEN, flags, 0, 0);
        frames++;
        const uint32_t advance = (length + URE_RX_ALIGN - 1) & ~(URE_RX_ALIGN - 1);
        if (advance >= remaining)
            break;
        remaining -= advance;
        p += URE_RX_DESC + advance;
    }
    if (frames != 0)
        rnd_add_data(usbnet_rndsrc(un), &frames, sizeof frames, 0);
}

constexpr usbnet_ops ure_ops = {
    .uno_stop = ure_uno_stop,
    .uno_mcast = ure_uno_mcast,
    .uno_init = ure_uno_init,
    .uno_mii_read_reg = ure_uno_mii_read_reg,
    .uno_mii_write_reg = ure_uno_mii_write_reg,
    .uno_mii_statchg = ure_uno_miibus_statchg,
    .uno_tx_prepare = ure_uno_tx_prepare,
    .uno_rx_loop = ure_uno_rx_loop,
};

int ure_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(ure_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void ure_attach(device_t, device_t self, void* aux)
{
    auto* un = device_private<usbnet>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);

    usbnet_single_slot_setup(un, self, uaa->uaa_device, &ure_ops, URE_BUFSZ);
    un->rx_slot_count = un->tx_slot_count = 4;
    if (!usbnet_attach_device(un, URE_IFACE_INDEX, "failed to set configuration: %s\n",
                              "failed to get interface handle: %s\n"))
        return;
    if (uaa->uaa_product == URE_PRODUCT_8152)
        un->driver_flags |= URE_FLAG_8152;
    if (!usbnet_find_endpoints(un, "couldn't get ep %d\n"))
        return;
    un->endpoints[USBNET_ENDPT_INTR] = 0;

    usbnet_attach(un);
    un->phy_number = 0;
    const uint16_t ver = uint16_t(ure_read_4(un, URE_PLA_TCR0, URE_MCU_TYPE_PLA) >> 16) & URE_VERSION_MASK;
    for (const ure_version& known : ure_versions)
        if (known.version == ver)
            un->driver_flags |= known.flag;
    const bool unknown = !is_8152(un) && !(un->driver_flags & ~URE_FLAG_8152);
    aprint_normal_dev(self, "RTL%d %sver %04x\n", is_8152(un) ? 8152 : 8153, unknown ? "unknown " : "",
                      unsigned(ver));

    if (is_8152(un))
        ure_rtl8152_init(un);
    else
        ure_rtl8153_init(un);

    uint8_t address[8];
    const uint16_t where = version(un, URE_CHIP_VER_4C00 | URE_CHIP_VER_4C10) ? URE_PLA_IDR : URE_PLA_BACKUP;
    (void)ure_ctl(un, false, where, URE_MCU_TYPE_PLA, address, sizeof address);
    static constexpr uint8_t zero[ETHER_ADDR_LEN] = {};
    if (memcmp(address, zero, ETHER_ADDR_LEN) == 0) {
        memcpy(address, URE_RANDOM_PREFIX, sizeof URE_RANDOM_PREFIX);
        const uint32_t random = cprng_strong32();
        memcpy(address + 2, &random, sizeof random);
    }
    memcpy(un->mac_address, address, ETHER_ADDR_LEN);

    ifnet* ifp = usbnet_ifp(un);
    ifp->if_capabilities |= URE_TX_CAPS;
    if (un->driver_flags & ~URE_CHIP_VER_4C00)
        ifp->if_capabilities |= URE_RX_CAPS;
    usbnet_ec(un)->ec_capabilities |= ETHERCAP_VLAN_MTU;
    const usbnet_mii_params mii = {.flags = 0, .capmask = -1, .phyloc = un->phy_number, .offloc = -1};
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, &mii);
}

} // namespace

constinit cfattach ure_ca = {
    .name = "ure",
    .private_size = sizeof(usbnet),
    .match = ure_match,
    .attach = ure_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_ure, "usbnet");

static int if_ure_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
