// Ralink RT2500USB (RT2570 MAC/baseband): its vendor requests, registers, ROM layout and the descriptors that
// travel with each frame. All of it is little-endian; descriptors are read and written through byte-array
// fields, since they lie unaligned behind or before the frame.
#pragma once

#include "lib/endian.h"

#include <cstdint>

// Vendor requests.
inline constexpr uint8_t RAL_VENDOR_REQUEST = 0x01; // the test-mode request
inline constexpr uint8_t RAL_WRITE_MAC = 0x02;
inline constexpr uint8_t RAL_READ_MAC = 0x03;
inline constexpr uint8_t RAL_WRITE_MULTI_MAC = 0x06;
inline constexpr uint8_t RAL_READ_MULTI_MAC = 0x07;
inline constexpr uint8_t RAL_READ_EEPROM = 0x09;
inline constexpr uint16_t RAL_TEST_MODE_VALUE = 4, RAL_TEST_MODE_INDEX = 1;

// MAC registers, 16 bits wide.
inline constexpr uint16_t RAL_TXRX_CSR0 = 0x0308;  // written first at init
inline constexpr uint16_t RAL_MAC_CSR0 = 0x0400;   // chip revision
inline constexpr uint16_t RAL_MAC_CSR1 = 0x0402;   // chip control
inline constexpr uint16_t RAL_MAC_CSR2 = 0x0404;   // own address, three words
inline constexpr uint16_t RAL_MAC_CSR5 = 0x040a;   // BSSID, three words
inline constexpr uint16_t RAL_MAC_CSR10 = 0x0414;  // slot time
inline constexpr uint16_t RAL_MAC_CSR11 = 0x0416;  // SIFS
inline constexpr uint16_t RAL_MAC_CSR12 = 0x0418;  // EIFS
inline constexpr uint16_t RAL_MAC_CSR17 = 0x0422;  // power state
inline constexpr uint16_t RAL_MAC_CSR20 = 0x0428;  // LED
inline constexpr uint16_t RAL_TXRX_CSR2 = 0x0444;  // receive control
inline constexpr uint16_t RAL_TXRX_CSR10 = 0x0454; // transmit control
inline constexpr uint16_t RAL_TXRX_CSR11 = 0x0456; // basic rate set
inline constexpr uint16_t RAL_TXRX_CSR18 = 0x0464; // beacon interval
inline constexpr uint16_t RAL_TXRX_CSR19 = 0x0466; // TSF enable
inline constexpr uint16_t RAL_TXRX_CSR20 = 0x0468; // TSF parameters
inline constexpr uint16_t RAL_SEC_CSR0 = 0x0480;   // key k at + 16k
inline constexpr uint16_t RAL_PHY_CSR5 = 0x04ca;   // antenna selection
inline constexpr uint16_t RAL_PHY_CSR6 = 0x04cc;
inline constexpr uint16_t RAL_PHY_CSR7 = 0x04ce;  // BBP access
inline constexpr uint16_t RAL_PHY_CSR8 = 0x04d0;  // BBP busy
inline constexpr uint16_t RAL_PHY_CSR9 = 0x04d2;  // radio word, low half
inline constexpr uint16_t RAL_PHY_CSR10 = 0x04d4; // radio word, high half
inline constexpr uint16_t RAL_STA_CSR0 = 0x04e0;  // statistics, cleared on read

inline constexpr uint16_t RAL_RESET_ASIC = 0x0001, RAL_RESET_BBP = 0x0002, RAL_HOST_READY = 0x0004;
inline constexpr uint16_t RAL_BBP_AWAKE = 0x0020, RAL_RF_AWAKE = 0x0040, RAL_AWAKE_BITS = 0x01e0;
inline constexpr uint16_t RAL_LED_OFF = 0, RAL_LED_BLINK = 1;
inline constexpr uint16_t RAL_DISABLE_RX = 0x0001;
inline constexpr uint16_t RAL_DROP_NOT_TO_ME = 0x0010;
inline constexpr uint16_t RAL_RX_FILTER_MONITOR = 0x0006, RAL_RX_FILTER_HOSTAP = 0x004e,
                          RAL_RX_FILTER_DEFAULT = 0x006e;
inline constexpr uint16_t RAL_SHORT_PREAMBLE = 0x0004;
inline constexpr uint16_t RAL_BASIC_RATES_11B = 0x0003, RAL_BASIC_RATES_11A = 0x0150,
                          RAL_BASIC_RATES_11G = 0x015f;
inline constexpr uint16_t RAL_TSF_OFF = 0, RAL_TSF_STA = 0x000b, RAL_TSF_BEACONING = 0x001d;
inline constexpr uint16_t RAL_TSF_PARAMS_IBSS = 0x2140, RAL_TSF_PARAMS_OTHER = 6;
inline constexpr uint16_t RAL_BEACON_INTERVAL_UNIT = 256;
inline constexpr uint16_t RAL_SLOT_SHORT = 9, RAL_SLOT_LONG = 20;
inline constexpr uint16_t RAL_SIFS_11B = 11, RAL_SIFS_OTHER = 5;
inline constexpr uint16_t RAL_EIFS_11B = 364, RAL_EIFS_OTHER = 64;
inline constexpr uint16_t RAL_CSR0_INIT = 0x00f0;
inline constexpr uint16_t RAL_ANTENNA_BITS = 0x0007;

inline constexpr uint16_t RAL_BBP_WRITE_READ = 0x8000; // in RAL_PHY_CSR7: a read
inline constexpr unsigned RAL_BBP_REG_SHIFT = 8;
inline constexpr uint16_t RAL_BBP_VALUE_MASK = 0x00ff;
inline constexpr uint16_t RAL_BBP_BUSY = 0x0001;
inline constexpr uint16_t RAL_RF_LOBUSY = 0x8000; // in RAL_PHY_CSR10
inline constexpr uint16_t RAL_RF_WORD_HIGH = 0x9400;
inline constexpr unsigned RAL_RF_VALUE_SHIFT = 2, RAL_RF_HIGH_SHIFT = 14;
inline constexpr uint32_t RAL_RF_HIGH_MASK = 0x3f;

// Baseband registers.
inline constexpr uint8_t RAL_BBP_VERSION = 0;
inline constexpr uint8_t RAL_BBP_TX = 2;
inline constexpr uint8_t RAL_BBP_RX = 14;
inline constexpr uint8_t RAL_BBP_CH14 = 70;
inline constexpr uint8_t RAL_BBP_ANTMASK = 0x03, RAL_BBP_ANTA = 0x00, RAL_BBP_DIVERSITY = 0x01,
                         RAL_BBP_ANTB = 0x02, RAL_BBP_FLIPIQ = 0x04, RAL_BBP_CH14_BIT = 0x08;

// Radio registers as the chip numbers them.
inline constexpr uint8_t RAL_RF1 = 0, RAL_RF2 = 2, RAL_RF3 = 1, RAL_RF4 = 3;
inline constexpr uint32_t RAL_RF1_AUTOTUNE = 0x08000, RAL_RF3_AUTOTUNE = 0x00040;

// Radio types (ROM word 0x16, bits 11-13).
inline constexpr uint8_t RAL_RF_2522 = 0x00, RAL_RF_2523 = 0x01, RAL_RF_2524 = 0x02, RAL_RF_2525 = 0x03,
                         RAL_RF_2525E = 0x04, RAL_RF_2526 = 0x05, RAL_RF_5222 = 0x10;

// ROM (byte addresses).
inline constexpr uint16_t RAL_EEPROM_ADDRESS = 0x0004;
inline constexpr uint16_t RAL_EEPROM_CONFIG0 = 0x0016;
inline constexpr uint16_t RAL_EEPROM_TXPOWER = 0x003c;
inline constexpr unsigned RAL_EEPROM_RF_SHIFT = 11, RAL_EEPROM_RF_MASK = 0x7;
inline constexpr unsigned RAL_EEPROM_RXANT_SHIFT = 4, RAL_EEPROM_TXANT_SHIFT = 2, RAL_EEPROM_ANT_MASK = 0x3;

// The statistics block: 11 counters; these are what rate control reads.
inline constexpr unsigned RAL_STA_COUNT = 11;
inline constexpr unsigned RAL_STA_TX_OK = 6, RAL_STA_TX_RETRY_ONCE = 7, RAL_STA_TX_RETRY_MULTI = 8,
                          RAL_STA_TX_RETRY_FAIL = 9;

inline constexpr unsigned RAL_KEY_COUNT = 4, RAL_KEY_SIZE = 16;

// Transmit descriptor flags.
inline constexpr uint32_t RAL_TX_RETRY_LIMIT = 0x00000070; // 7 retries
inline constexpr uint32_t RAL_TX_ACK = 0x00000200;
inline constexpr uint32_t RAL_TX_TIMESTAMP = 0x00000400;
inline constexpr uint32_t RAL_TX_OFDM = 0x00000800;
inline constexpr uint32_t RAL_TX_NEWSEQ = 0x00001000;
inline constexpr uint32_t RAL_TX_IFS_NEWBACKOFF = 0x00004000;
inline constexpr unsigned RAL_TX_LENGTH_SHIFT = 16;
inline constexpr uint16_t RAL_TX_WME = 0x5398; // IV offset 24, AIFSN 2, log2 CWmin 3, log2 CWmax 5
inline constexpr uint8_t RAL_PLCP_SERVICE = 0x04, RAL_PLCP_LENEXT = 0x80;
inline constexpr uint8_t RAL_PLCP_SHORT_PREAMBLE = 0x08;
inline constexpr uint8_t RAL_PLCP_OFDM_LOW_MASK = 0x3f;
inline constexpr unsigned RAL_PLCP_OFDM_HIGH_SHIFT = 6;

struct ural_tx_desc {
    le32 flags;
    le16 wme;
    le16 xflags; // not used here: written 0
    uint8_t plcp_signal;
    uint8_t plcp_service;
    uint8_t plcp_length_lo;
    uint8_t plcp_length_hi;
    le32 iv;
    le32 eiv;
};
static_assert(sizeof(ural_tx_desc) == 20);

// Receive descriptor flags.
inline constexpr uint32_t RAL_RX_CRC_ERROR = 0x00000020;
inline constexpr uint32_t RAL_RX_OFDM = 0x00000040;
inline constexpr uint32_t RAL_RX_PHY_ERROR = 0x00000080;
inline constexpr unsigned RAL_RX_LENGTH_SHIFT = 16;
inline constexpr uint32_t RAL_RX_LENGTH_MASK = 0xfff;

struct ural_rx_desc {
    le32 flags;
    uint8_t rate;
    uint8_t rssi;
    uint8_t reserved[10];
};
static_assert(sizeof(ural_rx_desc) == 16);
