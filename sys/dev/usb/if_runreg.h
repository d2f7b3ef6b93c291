// Ralink RT2700/RT2800/RT3000/RT5000 USB adapters: vendor requests, the 32-bit MAC registers, the
// baseband and radio windows, the ROM words and the descriptors around each frame. Everything is
// little-endian; descriptors lie in transfer buffers and are read and written through byte-array fields.
#pragma once

#include "lib/endian.h"

#include <cstdint>

// Vendor requests.
inline constexpr uint8_t RT2870_RESET = 1;        // value 1: reset the chip; value 8: start the microcode
inline constexpr uint8_t RT2870_WRITE_2 = 2;      // 16 bits in wValue
inline constexpr uint8_t RT2870_WRITE_REGION = 6; // a block of up to 64 bytes
inline constexpr uint8_t RT2870_READ_REGION = 7;  // 4 or 12 bytes
inline constexpr uint8_t RT2870_EEPROM_READ = 9;  // one word at a byte address
inline constexpr uint16_t RT2870_RESET_CHIP = 1, RT2870_START_MCU = 8;
inline constexpr unsigned RT2870_BLOCK_MAX = 64; // bytes per block write

// MAC registers.
inline constexpr uint16_t RT2860_WPDMA_GLO_CFG = 0x0208;
inline constexpr uint16_t RT2860_WMM_AIFSN_CFG = 0x0214;
inline constexpr uint16_t RT2860_WMM_CWMIN_CFG = 0x0218;
inline constexpr uint16_t RT2860_WMM_CWMAX_CFG = 0x021c;
inline constexpr uint16_t RT2860_WMM_TXOP0_CFG = 0x0220;
inline constexpr uint16_t RT2860_WMM_TXOP1_CFG = 0x0224;
inline constexpr uint16_t RT2860_GPIO_CTRL = 0x0228;
inline constexpr uint16_t RT2860_USB_DMA_CFG = 0x02a0;
inline constexpr uint16_t RT2860_US_CYC_CNT = 0x02a4;
inline constexpr uint16_t RT2860_SYS_CTRL = 0x0400;
inline constexpr uint16_t RT2860_HOST_CMD = 0x0404;
inline constexpr uint16_t RT2860_OPT_14 = 0x0114;
inline constexpr uint16_t RT2860_TXRXQ_PCNT = 0x0438;
inline constexpr uint16_t RT3070_RF_CSR_CFG = 0x0500;
inline constexpr uint16_t RT3070_EFUSE_CTRL = 0x0580;
inline constexpr uint16_t RT3070_EFUSE_DATA3 = 0x059c;
inline constexpr uint16_t RT3070_LDO_CFG0 = 0x05d4;
inline constexpr uint16_t RT3070_GPIO_SWITCH = 0x05dc;
inline constexpr uint16_t RT5592_DEBUG_INDEX = 0x05e8;
inline constexpr uint16_t RT2860_ASIC_VER_ID = 0x1000;
inline constexpr uint16_t RT2860_MAC_SYS_CTRL = 0x1004;
inline constexpr uint16_t RT2860_MAC_ADDR_DW0 = 0x1008;
inline constexpr uint16_t RT2860_MAC_ADDR_DW1 = 0x100c;
inline constexpr uint16_t RT2860_MAC_BSSID_DW0 = 0x1010;
inline constexpr uint16_t RT2860_MAC_BSSID_DW1 = 0x1014;
inline constexpr uint16_t RT2860_MAX_LEN_CFG = 0x1018;
inline constexpr uint16_t RT2860_BBP_CSR_CFG = 0x101c;
inline constexpr uint16_t RT2860_RF_CSR_CFG0 = 0x1020;
inline constexpr uint16_t RT2860_BKOFF_SLOT_CFG = 0x1104;
inline constexpr uint16_t RT2860_BCN_TIME_CFG = 0x1114;
inline constexpr uint16_t RT2860_MAC_STATUS_REG = 0x1200;
inline constexpr uint16_t RT2860_EDCA_AC0_CFG = 0x1300;
inline constexpr uint16_t RT2860_TX_PWR_CFG0 = 0x1314;
inline constexpr uint16_t RT2860_TX_PIN_CFG = 0x1328;
inline constexpr uint16_t RT2860_TX_BAND_CFG = 0x132c;
inline constexpr uint16_t RT2860_TX_SW_CFG0 = 0x1330;
inline constexpr uint16_t RT2860_TX_SW_CFG1 = 0x1334;
inline constexpr uint16_t RT2860_TX_SW_CFG2 = 0x1338;
inline constexpr uint16_t RT2860_TXOP_CTRL_CFG = 0x1340;
inline constexpr uint16_t RT2860_HT_FBK_CFG1 = 0x1358;
inline constexpr uint16_t RT2860_LG_FBK_CFG0 = 0x135c;
inline constexpr uint16_t RT2860_LG_FBK_CFG1 = 0x1360;
inline constexpr uint16_t RT2860_CCK_PROT_CFG = 0x1364;
inline constexpr uint16_t RT2860_OFDM_PROT_CFG = 0x1368;
inline constexpr uint16_t RT2860_RX_FILTR_CFG = 0x1400;
inline constexpr uint16_t RT2860_AUTO_RSP_CFG = 0x1404;
inline constexpr uint16_t RT2860_LEGACY_BASIC_RATE = 0x1408;
inline constexpr uint16_t RT5592_TX_SW_CFG3 = 0x1608;
inline constexpr uint16_t RT2860_TX_STA_CNT0 = 0x170c;
inline constexpr uint16_t RT2860_WCID_ENTRY_BASE = 0x1800;
inline constexpr uint16_t RT2870_FW_BASE = 0x3000;
inline constexpr uint16_t RT2860_PKEY_BASE = 0x4000;
inline constexpr uint16_t RT2860_IVEIV_BASE = 0x6000;
inline constexpr uint16_t RT2860_WCID_ATTR_BASE = 0x6800;
inline constexpr uint16_t RT2860_SKEY_BASE = 0x6c00;
inline constexpr uint16_t RT2860_SKEY_MODE_BASE = 0x7000;
inline constexpr uint16_t RT2860_H2M_MAILBOX = 0x7010;
inline constexpr uint16_t RT2860_H2M_MAILBOX_CID = 0x7014;
inline constexpr uint16_t RT2860_H2M_MAILBOX_STATUS = 0x701c;
inline constexpr uint16_t RT2860_H2M_INTSRC = 0x7024;
inline constexpr uint16_t RT2860_H2M_BBPAGENT = 0x7028;
inline constexpr uint16_t RT2860_BCN_BASE = 0x7800;

inline constexpr unsigned RT2870_FW_SIZE = 4096;
inline constexpr unsigned RT2860_TX_PWR_GROUPS = 5;
inline constexpr unsigned RT2860_WCID_ENTRY_SIZE = 8;

// The words cleared at init: base register and number of 32-bit words, in order.
struct run_clear_range {
    uint16_t reg;
    uint16_t words;
};

// DMA and system bits.
inline constexpr uint32_t RT2860_TX_DMA_BUSY = 1 << 1, RT2860_RX_DMA_BUSY = 1 << 3;
inline constexpr uint32_t RT2860_TX_DMA_EN = 1 << 0, RT2860_RX_DMA_EN = 1 << 2, RT2860_TX_WB_DDONE = 1 << 6;
inline constexpr uint32_t RT2860_WPDMA_KEEP = 0x0ff0;
inline constexpr uint32_t RT2860_MCU_READY = 1 << 7, RT2860_PME_OEN = 1 << 13;
inline constexpr uint32_t RT2860_MAC_SRST = 1 << 0, RT2860_BBP_HRST = 1 << 1, RT2860_MAC_TX_EN = 1 << 2,
                          RT2860_MAC_RX_EN = 1 << 3;
inline constexpr uint32_t RT2860_MAC_ADDR_HIGH = 0x00ff0000;
inline constexpr uint32_t RT2860_TX_BUSY = 1 << 0, RT2860_RX_BUSY = 1 << 1;
inline constexpr uint32_t RT2860_TX_PENDING_SHIFT = 16, RT2860_TX_PENDING_MASK = 0xff;
inline constexpr uint32_t RT2860_US_CYC_MASK = 0xff, RT2860_US_CYC_VALUE = 0x1e;
inline constexpr uint32_t RT2860_RF_BLOCK_MASK = 0xff;
inline constexpr uint32_t RT2860_USB_DMA_ON = 0x00e00280; // both directions, receive aggregation, 0x80, 2
inline constexpr uint32_t RT3070_RF_DONE = 1;             // of 0x0114, once the radio is set up

// Beacon and TSF timing (0x1114).
inline constexpr uint32_t RT2860_BCN_OFF_MASK = 0xffe6ffff; // TSF timer, TBTT timer and beacons off
inline constexpr uint32_t RT2860_BCN_KEEP = 0xffe00000;
inline constexpr uint32_t RT2860_TSF_TIMER_EN = 1 << 16, RT2860_TSF_SYNC_STA = 1 << 17,
                          RT2860_TSF_SYNC_IBSS = 2 << 17, RT2860_TSF_SYNC_HOSTAP = 3 << 17,
                          RT2860_TBTT_TIMER_EN = 1 << 19, RT2860_BCN_TX_EN = 1 << 20;
inline constexpr unsigned RT2860_BCN_UNIT = 16; // of the interval field, per TU

// Receive filter values.
inline constexpr uint32_t RT2860_RX_FILTER_MONITOR = 0x3;
inline constexpr uint32_t RT2860_RX_FILTER_STA = 0x17f97;
inline constexpr uint32_t RT2860_RX_FILTER_OTHER = 0x14f97;
inline constexpr uint32_t RT2860_CCK_SHORT_EN = 1 << 4; // of 0x1404
inline constexpr uint32_t RT2860_BASIC_11B = 0x003, RT2860_BASIC_11A = 0x150, RT2860_BASIC_11G = 0x15f;

// Protection (0x1364, 0x1368).
inline constexpr uint32_t RT2860_PROT_DEFAULT = 0x07f40003, RT2860_PROT_11A = 0x07f44000;
inline constexpr uint32_t RT2860_PROT_RTSCTS = 0x10000, RT2860_PROT_CTSONLY = 0x20000;

// The mailbox to the microcontroller.
inline constexpr uint32_t RT2860_H2M_BUSY = 1 << 24, RT2860_H2M_TOKEN_NO_INTR = 0x00ff0000;
inline constexpr uint8_t RT2860_MCU_CMD_LEDS = 0x50, RT2860_MCU_CMD_LED1 = 0x52, RT2860_MCU_CMD_LED2 = 0x53,
                         RT2860_MCU_CMD_LED3 = 0x54, RT2860_MCU_CMD_RFRESET = 0x72,
                         RT2860_MCU_CMD_ANTSEL = 0x73, RT2860_MCU_CMD_FREQ_OFFSET = 0x74;
inline constexpr uint16_t RT2860_LED_RADIO = 0x2000, RT2860_LED_LINK_2GHZ = 0x4000,
                          RT2860_LED_LINK_5GHZ = 0x8000;
inline constexpr uint16_t RT2860_LED_MODE_MASK = 0x7f;

// EFUSE control (0x0580).
inline constexpr uint32_t RT3070_SEL_EFUSE = 1u << 31, RT3070_EFSROM_KICK = 1 << 30;
inline constexpr uint32_t RT3070_EFSROM_MODE_MASK = 0xc0, RT3070_EFSROM_AIN_MASK = 0x03ff0000;
inline constexpr unsigned RT3070_EFSROM_AIN_SHIFT = 16;
inline constexpr uint32_t RT3070_EFUSE_AOUT_MASK = 0x3f;

// The baseband window (0x101c).
inline constexpr uint32_t RT2860_BBP_CSR_KICK = 1 << 17, RT2860_BBP_CSR_READ = 1 << 16;
inline constexpr unsigned RT2860_BBP_ADDR_SHIFT = 8;
// The RT3070-style radio window (0x0500).
inline constexpr uint32_t RT3070_RF_KICK = 1 << 17, RT3070_RF_WRITE = 1 << 16;
inline constexpr unsigned RT3070_RF_ADDR_SHIFT = 8;
// The RT2860-style serial radio word (0x1020).
inline constexpr uint32_t RT2860_RF_BUSY = 1u << 31, RT2860_RF_WORD = 0x98000000;
inline constexpr uint32_t RT2860_RF_VALUE_MASK = 0xfffffc;
inline constexpr unsigned RT2860_RF_VALUE_SHIFT = 2;
inline constexpr uint8_t RT2860_RF1 = 0, RT2860_RF2 = 2, RT2860_RF3 = 1, RT2860_RF4 = 3;

// ROM words (word addresses).
inline constexpr uint16_t RT2860_EEPROM_MAC01 = 0x02;
inline constexpr uint16_t RT2860_EEPROM_ANTENNA = 0x1a;
inline constexpr uint16_t RT2860_EEPROM_CONFIG = 0x1b;
inline constexpr uint16_t RT2860_EEPROM_FREQ_LEDS = 0x1d;
inline constexpr uint16_t RT2860_EEPROM_LED1 = 0x1e;
inline constexpr uint16_t RT2860_EEPROM_LNA = 0x22;
inline constexpr uint16_t RT2860_EEPROM_RSSI1_2GHZ = 0x23;
inline constexpr uint16_t RT2860_EEPROM_RSSI2_2GHZ = 0x24;
inline constexpr uint16_t RT2860_EEPROM_RSSI1_5GHZ = 0x25;
inline constexpr uint16_t RT2860_EEPROM_RSSI2_5GHZ = 0x26;
inline constexpr uint16_t RT2860_EEPROM_PWR2GHZ_BASE1 = 0x29;
inline constexpr uint16_t RT2860_EEPROM_PWR2GHZ_BASE2 = 0x30;
inline constexpr uint16_t RT2860_EEPROM_PWR5GHZ_BASE1 = 0x3c;
inline constexpr uint16_t RT2860_EEPROM_PWR5GHZ_BASE2 = 0x53;
inline constexpr uint16_t RT2860_EEPROM_RPWR = 0x6f;
inline constexpr uint16_t RT2860_EEPROM_BBP_BASE = 0x78;
inline constexpr uint16_t RT3071_EEPROM_RF_BASE = 0x82;
inline constexpr uint16_t RT5390_EEPROM_RF_REVISION = 0x00;
// Where the RT3593 keeps them instead.
inline constexpr uint16_t RT3593_EEPROM_FREQ_LEDS = 0x22;
inline constexpr uint16_t RT3593_EEPROM_LED1 = 0x22;
inline constexpr uint16_t RT3593_EEPROM_LNA = 0x26;
inline constexpr uint16_t RT3593_EEPROM_LNA_5GHZ = 0x27;
inline constexpr uint16_t RT3593_EEPROM_RSSI1_2GHZ = 0x28;
inline constexpr uint16_t RT3593_EEPROM_RSSI2_2GHZ = 0x29;
inline constexpr uint16_t RT3593_EEPROM_RSSI1_5GHZ = 0x2a;
inline constexpr uint16_t RT3593_EEPROM_RSSI2_5GHZ = 0x2b;
inline constexpr uint16_t RT3593_EEPROM_PWR2GHZ_BASE1 = 0x30;
inline constexpr uint16_t RT3593_EEPROM_PWR2GHZ_BASE2 = 0x37;
inline constexpr uint16_t RT3593_EEPROM_PWR2GHZ_BASE3 = 0x3e;
inline constexpr uint16_t RT3593_EEPROM_PWR5GHZ_BASE1 = 0x4b;
inline constexpr uint16_t RT3593_EEPROM_PWR5GHZ_BASE2 = 0x65;
inline constexpr uint16_t RT3593_EEPROM_PWR5GHZ_BASE3 = 0x7f;

inline constexpr unsigned RT2860_VENDOR_BBP = 10, RT3071_VENDOR_RF = 8, RT2860_VENDOR_PAIRS = 10;

// Transmit descriptors: the TXD before the TXWI, then the frame.
inline constexpr uint8_t RT2860_TX_QSEL_EDCA = 0x04;
struct rt2870_txd {
    le16 len;
    uint8_t pad;
    uint8_t flags;
};
static_assert(sizeof(rt2870_txd) == 4);

inline constexpr uint8_t RT2860_TX_TS = 0x08;                         // flags: insert the time stamp
inline constexpr uint8_t RT2860_TX_TXOP_BACKOFF = 3;                  // txop
inline constexpr uint8_t RT2860_TX_ACK = 0x01, RT2860_TX_NSEQ = 0x02; // xflags
inline constexpr uint16_t RT2860_PHY_SHPRE = 1 << 3, RT2860_PHY_MCS_MASK = 0x7f, RT2860_PHY_CCK = 0,
                          RT2860_PHY_OFDM = 0x4000, RT2860_PHY_MODE_MASK = 0xc000;
inline constexpr uint8_t RT2860_WCID_NONE = 0xff;

struct rt2860_txwi {
    uint8_t flags;
    uint8_t txop;
    le16 phy;
    uint8_t xflags;
    uint8_t wcid;
    le16 len;
    le32 iv;
    le32 eiv;
};
static_assert(sizeof(rt2860_txwi) == 16);
inline constexpr unsigned RT5592_TXWI_SIZE = 20;

// Receive descriptors: a DMA length word, the RXWI, the frame, the RXD flags.
struct rt2870_rxd_head {
    le32 dmalen; // bits 0-15
};
static_assert(sizeof(rt2870_rxd_head) == 4);
inline constexpr uint32_t RT2860_RX_DMALEN_MASK = 0xffff;

struct rt2860_rxwi {
    uint8_t wcid;
    uint8_t keyidx;
    le16 len; // bits 0-11
    uint8_t seq[2];
    le16 phy;
    uint8_t rssi[3];
    uint8_t reserved1;
    uint8_t snr[2];
    uint8_t reserved2[2];
};
static_assert(sizeof(rt2860_rxwi) == 16);
inline constexpr unsigned RT3593_RXWI_SIZE = 20, RT5592_RXWI_SIZE = 24;
inline constexpr uint16_t RT2860_RXWI_LEN_MASK = 0xfff;

struct rt2870_rxd {
    le32 flags;
};
static_assert(sizeof(rt2870_rxd) == 4);
inline constexpr uint32_t RT2860_RX_CRCERR = 1 << 8, RT2860_RX_ICVERR = 1 << 9, RT2860_RX_MICERR = 1 << 10,
                          RT2860_RX_L2PAD = 1 << 14;
