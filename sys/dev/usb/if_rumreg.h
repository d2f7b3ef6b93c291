// Ralink RT2573 USB adapters: vendor requests, the 32-bit MAC registers, the ROM layout and the
// descriptors before each frame. Everything is little-endian; descriptors lie in transfer buffers and are
// read and written through byte-array fields.
#pragma once

#include "lib/endian.h"

#include <cstdint>

// Vendor requests.
inline constexpr uint8_t RT2573_MCU_CNTL = 0x01; // microcode control
inline constexpr uint8_t RT2573_WRITE_MULTI_MAC = 0x06;
inline constexpr uint8_t RT2573_READ_MULTI_MAC = 0x07;
inline constexpr uint8_t RT2573_READ_EEPROM = 0x09;
inline constexpr uint16_t RT2573_MCU_RUN = 8;    // wValue of the control request: start the microcode
inline constexpr unsigned RT2573_MULTI_MAX = 64; // bytes per write request

// MAC registers.
inline constexpr uint16_t RT2573_MCU_CODE_BASE = 0x0800;
inline constexpr uint16_t RT2573_HW_BEACON_BASE0 = 0x2400;
inline constexpr uint16_t RT2573_MAC_CSR0 = 0x3000;  // revision; non-zero once settled
inline constexpr uint16_t RT2573_MAC_CSR1 = 0x3004;  // reset and host-ready
inline constexpr uint16_t RT2573_MAC_CSR2 = 0x3008;  // own address, bytes 0-3
inline constexpr uint16_t RT2573_MAC_CSR3 = 0x300c;  // own address, bytes 4-5
inline constexpr uint16_t RT2573_MAC_CSR4 = 0x3010;  // BSSID, bytes 0-3
inline constexpr uint16_t RT2573_MAC_CSR5 = 0x3014;  // BSSID, bytes 4-5
inline constexpr uint16_t RT2573_MAC_CSR9 = 0x3024;  // slot time
inline constexpr uint16_t RT2573_MAC_CSR12 = 0x3030; // power state
inline constexpr uint16_t RT2573_TXRX_CSR0 = 0x3040; // receive control
inline constexpr uint16_t RT2573_TXRX_CSR4 = 0x3050; // preamble, auto-responder
inline constexpr uint16_t RT2573_TXRX_CSR5 = 0x3054; // basic rate set
inline constexpr uint16_t RT2573_TXRX_CSR9 = 0x3064; // beacon timing
inline constexpr uint16_t RT2573_TXRX_CSR10 = 0x3068;
inline constexpr uint16_t RT2573_PHY_CSR0 = 0x3080; // band
inline constexpr uint16_t RT2573_PHY_CSR3 = 0x308c; // baseband window
inline constexpr uint16_t RT2573_PHY_CSR4 = 0x3090; // radio window
inline constexpr uint16_t RT2573_STA_CSR0 = 0x30c0; // statistics, cleared on read

inline constexpr uint32_t RT2573_RESET_ASIC = 1, RT2573_RESET_BBP = 2, RT2573_HOST_READY = 4;
inline constexpr uint32_t RT2573_MAC_ADDR_HIGH = 0xff0000; // with bytes 4-5 of the own address
inline constexpr uint32_t RT2573_BSSID_HIGH = 0x30000;     // with bytes 4-5 of the BSSID
inline constexpr uint32_t RT2573_SLOT_MASK = 0xff;
inline constexpr uint32_t RT2573_BBPRF_AWAKE = 1 << 3, RT2573_FORCE_WAKEUP = 4;

inline constexpr uint32_t RT2573_DISABLE_RX = 1 << 16;
inline constexpr uint32_t RT2573_DROP_CRC_ERROR = 1 << 17;
inline constexpr uint32_t RT2573_DROP_PHY_ERROR = 1 << 18;
inline constexpr uint32_t RT2573_DROP_CTL = 1 << 19;
inline constexpr uint32_t RT2573_DROP_NOT_TO_ME = 1 << 20;
inline constexpr uint32_t RT2573_DROP_TODS = 1 << 21;
inline constexpr uint32_t RT2573_DROP_VER_ERROR = 1 << 22;
inline constexpr uint32_t RT2573_DROP_ACKCTS = 1 << 25;
inline constexpr uint32_t RT2573_RX_FILTER_KEEP = 0xffff;

inline constexpr uint32_t RT2573_SHORT_PREAMBLE = 1 << 18;
inline constexpr uint32_t RT2573_MRR_ENABLED = 1 << 19;
inline constexpr uint32_t RT2573_MRR_CCK_FALLBACK = 1 << 22;
inline constexpr uint32_t RT2573_BASIC_RATES_11B = 0x3, RT2573_BASIC_RATES_11A = 0x150,
                          RT2573_BASIC_RATES_11G = 0xf;
inline constexpr uint32_t RT2573_BEACON_TOP = 0xff000000; // kept on every write of the beacon timing
inline constexpr unsigned RT2573_BEACON_UNIT = 16;        // of the interval field, per TU
inline constexpr uint32_t RT2573_TSF_STA = 0x0b0000, RT2573_TSF_BEACONING = 0x1d0000;
inline constexpr uint32_t RT2573_TXRX_CSR10_BEACONING = 0x1008;
inline constexpr uint32_t RT2573_PA_PE_2GHZ = 1 << 16, RT2573_PA_PE_5GHZ = 1 << 17;

inline constexpr uint32_t RT2573_BBP_BUSY = 1 << 16, RT2573_BBP_READ = 1 << 15;
inline constexpr unsigned RT2573_BBP_REG_SHIFT = 8;
inline constexpr uint32_t RT2573_BBP_REG_MASK = 0x7f, RT2573_BBP_VALUE_MASK = 0xff;
inline constexpr uint32_t RT2573_RF_BUSY = 1u << 31, RT2573_RF_WORD = 0x94000000;
inline constexpr uint32_t RT2573_RF_VALUE_MASK = 0xfffff, RT2573_RF_REG_MASK = 3;
inline constexpr unsigned RT2573_RF_VALUE_SHIFT = 2;

// Baseband registers.
inline constexpr uint8_t RT2573_BBP_VERSION = 0, RT2573_BBP_R3 = 3, RT2573_BBP_R4 = 4, RT2573_BBP_R17 = 17,
                         RT2573_BBP_R35 = 35, RT2573_BBP_R75 = 75, RT2573_BBP_R77 = 77, RT2573_BBP_R86 = 86,
                         RT2573_BBP_R88 = 88, RT2573_BBP_R94 = 94, RT2573_BBP_R96 = 96, RT2573_BBP_R97 = 97,
                         RT2573_BBP_R98 = 98, RT2573_BBP_R104 = 104;
inline constexpr uint8_t RT2573_BBP_R3_SMART_MODE = 0x01;
inline constexpr uint8_t RT2573_BBP_R94_DEFAULT = 6;

// Radio registers, and the radios as the ROM numbers them.
inline constexpr uint8_t RT2573_RF1 = 0, RT2573_RF2 = 2, RT2573_RF3 = 1, RT2573_RF4 = 3;
inline constexpr uint8_t RT2573_RF_5226 = 1, RT2573_RF_2528 = 2, RT2573_RF_5225 = 3, RT2573_RF_2527 = 4;
inline constexpr unsigned RT2573_RF3_POWER_SHIFT = 7, RT2573_RF4_TRIM_SHIFT = 10;
inline constexpr uint32_t RT2573_RF3_MIDDLE_PASS = 1;

// ROM (byte offsets).
inline constexpr uint16_t RT2573_EEPROM_MACBBP = 0x00;
inline constexpr uint16_t RT2573_EEPROM_ADDRESS = 0x04;
inline constexpr uint16_t RT2573_EEPROM_ANTENNA = 0x20;
inline constexpr uint16_t RT2573_EEPROM_CONFIG2 = 0x22;
inline constexpr uint16_t RT2573_EEPROM_BBP_BASE = 0x26;
inline constexpr uint16_t RT2573_EEPROM_TXPOWER = 0x46;
inline constexpr uint16_t RT2573_EEPROM_FREQ_OFFSET = 0x5e;
inline constexpr unsigned RT2573_EEPROM_RF_SHIFT = 11, RT2573_EEPROM_RF_MASK = 0x1f;
inline constexpr unsigned RT2573_EEPROM_RXANT_SHIFT = 4, RT2573_EEPROM_TXANT_SHIFT = 2,
                          RT2573_EEPROM_ANT_MASK = 0x3;
inline constexpr uint16_t RT2573_EEPROM_BAND_2GHZ = 1 << 4, RT2573_EEPROM_BAND_5GHZ = 1 << 6;
inline constexpr unsigned RT2573_BBP_OVERRIDES = 16;
inline constexpr unsigned RT2573_ROM_POWERS = 14;

// The statistics block: six words, each counting two things in its halves.
inline constexpr unsigned RT2573_STA_WORDS = 6;
inline constexpr unsigned RT2573_STA_TX_OK = 4;    // low: at once, high: after one retry
inline constexpr unsigned RT2573_STA_TX_RETRY = 5; // low: after several retries, high: failed

// Transmit descriptor flags.
inline constexpr uint32_t RT2573_TX_BURST = 1 << 0;
inline constexpr uint32_t RT2573_TX_VALID = 1 << 1;
inline constexpr uint32_t RT2573_TX_NEED_ACK = 1 << 3;
inline constexpr uint32_t RT2573_TX_TIMESTAMP = 1 << 4;
inline constexpr uint32_t RT2573_TX_OFDM = 1 << 5;
inline constexpr uint32_t RT2573_TX_IFS_SIFS = 1 << 6;
inline constexpr uint32_t RT2573_TX_RETRY_MODE = 1 << 7;
inline constexpr uint32_t RT2573_TX_PROTECTION = 1 << 2;
inline constexpr uint32_t RT2573_TX_AFTER_PROTECTION = RT2573_TX_IFS_SIFS | RT2573_TX_RETRY_MODE;
inline constexpr unsigned RT2573_TX_LENGTH_SHIFT = 16;
inline constexpr uint16_t RT2573_TX_WME = 0xa420; // AIFSN 2, log2 CWmin 4, log2 CWmax 10
inline constexpr uint16_t RT2573_TX_HWSEQ = 0x1000;
inline constexpr uint8_t RT2573_PLCP_SERVICE = 0x04, RT2573_PLCP_LENEXT = 0x80;
inline constexpr uint8_t RT2573_PLCP_SHORT_PREAMBLE = 0x08;
inline constexpr uint8_t RT2573_PLCP_OFDM_MASK = 0x3f;
inline constexpr unsigned RT2573_PLCP_OFDM_HIGH_SHIFT = 6;

struct rum_tx_desc {
    le32 flags;
    le16 wme;
    le16 xflags;
    uint8_t plcp_signal;
    uint8_t plcp_service;
    uint8_t plcp_length_lo;
    uint8_t plcp_length_hi;
    uint8_t reserved[12];
};
static_assert(sizeof(rum_tx_desc) == 24);

// Receive descriptor flags.
inline constexpr uint32_t RT2573_RX_CRC_ERROR = 1 << 6;
inline constexpr uint32_t RT2573_RX_OFDM = 1 << 7;
inline constexpr unsigned RT2573_RX_LENGTH_SHIFT = 16;
inline constexpr uint32_t RT2573_RX_LENGTH_MASK = 0xfff;

struct rum_rx_desc {
    le32 flags;
    uint8_t rate;
    uint8_t rssi;
    uint8_t reserved[18];
};
static_assert(sizeof(rum_rx_desc) == 24);
