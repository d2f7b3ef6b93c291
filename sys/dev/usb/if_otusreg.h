// otus: the AR9170's USB interface, its firmware's command frames, the transmit header and the records of
// the bulk-in stream, with the MAC and PHY register addresses the driver writes through commands.
#pragma once

#include "lib/endian.h"

// Endpoints.
inline constexpr uint8_t AR_EPT_BULK_TX_NO = 0x01;
inline constexpr uint8_t AR_EPT_BULK_RX_NO = 0x82;
inline constexpr uint8_t AR_EPT_INTR_RX_NO = 0x83;
inline constexpr uint8_t AR_EPT_INTR_TX_NO = 0x04;

// Firmware upload and start, vendor requests to the device.
inline constexpr uint8_t AR_FW_DOWNLOAD = 0x30;
inline constexpr uint8_t AR_FW_DOWNLOAD_COMPLETE = 0x31;
inline constexpr uint32_t AR_FW_INIT_ADDR = 0x102800;
inline constexpr uint32_t AR_FW_MAIN_ADDR = 0x200000;
inline constexpr unsigned AR_FW_PIECE = 4096;

// Command codes.
inline constexpr uint8_t AR_CMD_RREG = 0x00;
inline constexpr uint8_t AR_CMD_WREG = 0x01;
inline constexpr uint8_t AR_CMD_FREQUENCY = 0x30;
inline constexpr uint8_t AR_CMD_RF_INIT = 0x31;
inline constexpr uint8_t AR_CMD_FREQ_STRAT = 0x33;
inline constexpr uint8_t AR_CMD_ECHO = 0x80;
inline constexpr uint8_t AR_RSP_EVENT = 0xc0; // both bits: an unsolicited event
inline constexpr uint8_t AR_EVT_TX_COMP = 0x01;
inline constexpr uint8_t AR_EVT_MASK = 0x3f;

inline constexpr unsigned AR_CMD_MAX = 64;        // the whole frame
inline constexpr unsigned AR_MAX_WRITE_PAIRS = 7; // per write command
inline constexpr unsigned AR_MAX_READ_REGS = 8;   // per read command
inline constexpr unsigned AR_REPLY_MAX = 60;      // a full reply's payload
inline constexpr unsigned AR_TX_COMP_STATUS = 10; // payload offset of the completion's 16-bit status

struct ar_cmd_hdr {
    uint8_t len;
    uint8_t code;
    le16 token;
};
static_assert(sizeof(ar_cmd_hdr) == 4);

// The frequency record of commands 0x30 and 0x31.
struct ar_cmd_frequency {
    le32 freq; // kHz
    le32 dynht2040;
    le32 htena;
    le32 dsc_exp;
    le32 dsc_man;
    le32 dsc_shgi_exp;
    le32 dsc_shgi_man;
    le32 check_loop_count;
};
static_assert(sizeof(ar_cmd_frequency) == 32);
inline constexpr uint32_t AR_CAL_ERR_AGC = 0x1, AR_CAL_ERR_NF = 0x4; // the reply's first word

// The header before each frame on bulk out.
struct ar_tx_head {
    le16 len;
    le16 macctl;
    le32 phyctl;
};
static_assert(sizeof(ar_tx_head) == 8);
inline constexpr uint16_t AR_TX_MAC_BACKOFF = 0x0008, AR_TX_MAC_HW_DURATION = 0x0200;
inline constexpr uint16_t AR_TX_MAC_RTS = 0x0001, AR_TX_MAC_CTS = 0x0002, AR_TX_MAC_NOACK = 0x0004;
inline constexpr uint32_t AR_TX_PHY_MT_CCK = 0, AR_TX_PHY_MT_OFDM = 1;
inline constexpr unsigned AR_TX_PHY_CHAIN_SHIFT = 15, AR_TX_PHY_RATE_SHIFT = 18;

// The bulk-in stream: records of a head and a body, each padded to 4 bytes.
struct ar_rx_head {
    le16 len;
    le16 tag;
};
static_assert(sizeof(ar_rx_head) == 4);
inline constexpr uint16_t AR_RX_HEAD_TAG = 0x4e00;
inline constexpr unsigned AR_PLCP_HDR_LEN = 12;
inline constexpr uint8_t AR_PLCP_HDR_INTR = 0xff; // twelve of them: a command reply or event

struct ar_rx_tail {
    uint8_t rssi_ant[6];
    uint8_t rssi;
    uint8_t evm[15];
    uint8_t error;
    uint8_t status;
};
static_assert(sizeof(ar_rx_tail) == 24);
inline constexpr uint8_t AR_RX_ERROR_FCS = 0x08, AR_RX_ERROR_MMIC = 0x40;
inline constexpr uint8_t AR_RX_STATUS_MT_MASK = 0x03, AR_RX_STATUS_MT_OFDM = 0x01;
inline constexpr uint8_t AR_RX_STATUS_SHPREAMBLE = 0x08;

// The EEPROM image: 74 reads of 8 words from 0x1600.
inline constexpr uint32_t AR_EEPROM_OFFSET = 0x1600;
inline constexpr unsigned AR_EEPROM_SIZE = 2368;
inline constexpr unsigned AR_EEP_BAND_CAPS = 6, AR_EEP_MAC = 12, AR_EEP_RX_MASK = 18, AR_EEP_TX_MASK = 19,
                          AR_EEP_BOARD_TYPE = 30, AR_EEP_MODAL_5GHZ = 128, AR_EEP_MODAL_2GHZ = 219;
inline constexpr unsigned AR_EEP_MODAL_SIZE = 91;
inline constexpr uint8_t AR_EEP_CAP_5GHZ = 0x01, AR_EEP_CAP_2GHZ = 0x02;
inline constexpr uint8_t AR_EEP_TWO_CHAINS = 5;
inline constexpr uint8_t AR_EEP_BOARD_SPECIFIC = 0x80;

// The modal record's fields.
inline constexpr unsigned AR_MODAL_ANT_CTL0 = 0, AR_MODAL_ANT_CTL2 = 4, AR_MODAL_ANT_COMMON = 8,
                          AR_MODAL_SWSETTLE = 14, AR_MODAL_LNA0 = 15, AR_MODAL_LNA2 = 16, AR_MODAL_NF0 = 17,
                          AR_MODAL_NF2 = 18, AR_MODAL_ADC_SIZE = 19, AR_MODAL_PGA_SIZE = 20,
                          AR_MODAL_TX_END_PA_OFF = 23, AR_MODAL_TX_END_RX_ON = 24,
                          AR_MODAL_TX_FRAME_PA_ON = 25, AR_MODAL_THRESH62 = 26, AR_MODAL_XPD_GAIN = 30,
                          AR_MODAL_IQ_I0 = 31, AR_MODAL_IQ_I2 = 32, AR_MODAL_IQ_Q0 = 33, AR_MODAL_IQ_Q2 = 34,
                          AR_MODAL_SWMARGIN = 46;

// MAC registers.
inline constexpr uint32_t AR_MAC_REG_BASE = 0x1c3000;
inline constexpr uint32_t AR_MAC_REG_MAC_ADDR_L = 0x1c3610, AR_MAC_REG_MAC_ADDR_H = 0x1c3614,
                          AR_MAC_REG_BSSID_L = 0x1c3618, AR_MAC_REG_BSSID_H = 0x1c361c,
                          AR_MAC_REG_GROUP_HASH_TBL_L = 0x1c3624, AR_MAC_REG_GROUP_HASH_TBL_H = 0x1c3628,
                          AR_MAC_REG_DYNAMIC_SIFS_ACK = 0x1c3658, AR_MAC_REG_SNIFFER = 0x1c3674,
                          AR_MAC_REG_FRAMETYPE_FILTER = 0x1c368c, AR_MAC_REG_SLOT_TIME = 0x1c36f0,
                          AR_MAC_REG_POWERMANAGEMENT = 0x1c3700, AR_MAC_REG_DMA_TRIGGER = 0x1c3d30;
inline constexpr uint32_t AR_MAC_REG_AC0_CW = 0x1c3b00, AR_MAC_REG_AC1_CW = 0x1c3b04,
                          AR_MAC_REG_AC2_CW = 0x1c3b08, AR_MAC_REG_AC3_CW = 0x1c3b0c,
                          AR_MAC_REG_AC4_CW = 0x1c3b10, AR_MAC_REG_AC1_AC0_AIFS = 0x1c3b14,
                          AR_MAC_REG_AC3_AC2_AIFS = 0x1c3b18, AR_MAC_REG_AC1_AC0_TXOP = 0x1c3b44,
                          AR_MAC_REG_AC3_AC2_TXOP = 0x1c3b48;
inline constexpr uint32_t AR_MAC_DMA_RX_ON = 0x100;
inline constexpr uint32_t AR_MAC_SLOT_SHIFT = 10, AR_SLOT_SHORT = 9, AR_SLOT_LONG = 20;
inline constexpr uint32_t AR_POWERMGT_STA = 0x0f000002, AR_POWERMGT_MONITOR = 0x0f000000;
inline constexpr uint32_t AR_FILTER_STA = 0x0700ffff, AR_FILTER_MONITOR = 0xfd00ffff;
inline constexpr uint32_t AR_SNIFFER_STA = 0x02000000, AR_SNIFFER_MONITOR = 0x02000001;

// GPIO (the LEDs) and the power block.
inline constexpr uint32_t AR_GPIO_REG_PORT_DATA = 0x1d0104;
inline constexpr uint32_t AR_PWR_REG_RESET = 0x1d4004, AR_PWR_REG_PLL_ADDAC = 0x1d4014;
inline constexpr uint32_t AR_PWR_COLD_RESET = 0x800, AR_PWR_WARM_RESET = 0x400;
inline constexpr uint32_t AR_PLL_2GHZ = 0x5163, AR_PLL_5GHZ = 0x5143;
inline constexpr uint8_t AR_LED0_ON = 0x1, AR_LED1_ON = 0x2;

// PHY registers: number n at 0x1c5800 + 4n.
inline constexpr uint32_t AR_PHY_BASE = 0x1c5800;
inline constexpr uint32_t AR_PHY(uint32_t n) { return AR_PHY_BASE + 4 * n; }
inline constexpr uint32_t AR_PHY_TURBO = AR_PHY(0x001), AR_PHY_SETTLING = AR_PHY(0x011),
                          AR_PHY_RXGAIN = AR_PHY(0x012), AR_PHY_DESIRED_SZ = AR_PHY(0x014),
                          AR_PHY_RF_CTL2 = AR_PHY(0x00d), AR_PHY_RF_CTL3 = AR_PHY(0x00a),
                          AR_PHY_SYNTH_DATA = AR_PHY(0x02c), AR_PHY_SYNTH_CTL = AR_PHY(0x03a),
                          AR_PHY_POWER_TX_RATE1 = AR_PHY(0x04d), AR_PHY_POWER_TX_RATE2 = AR_PHY(0x04e),
                          AR_PHY_POWER_TX_RATE_MAX = AR_PHY(0x04f), AR_PHY_TIMING_CTRL4 = AR_PHY(0x048),
                          AR_PHY_SWITCH_CHAIN_0 = AR_PHY(0x058), AR_PHY_SWITCH_COM = AR_PHY(0x059),
                          AR_PHY_CCA = AR_PHY(0x283), AR_PHY_GAIN_2GHZ = AR_PHY(0x296),
                          AR_PHY_POWER_TX_RATE3 = AR_PHY(0x28d), AR_PHY_POWER_TX_RATE4 = AR_PHY(0x28e),
                          AR_PHY_POWER_TX_RATE5 = AR_PHY(0x2e3), AR_PHY_POWER_TX_RATE6 = AR_PHY(0x2e4),
                          AR_PHY_POWER_TX_RATE7 = AR_PHY(0x2f3), AR_PHY_POWER_TX_RATE8 = AR_PHY(0x2f4),
                          AR_PHY_POWER_TX_RATE9 = AR_PHY(0x2f5), AR_PHY_CH2_OFFSET = 0x2000,
                          AR_PHY_EXT_CCA0 = AR_PHY(0xc19);
static_assert(AR_PHY_SYNTH_DATA == 0x1c58b0 && AR_PHY_SYNTH_CTL == 0x1c58e8);
static_assert(AR_PHY_CCA == 0x1c620c && AR_PHY_GAIN_2GHZ == 0x1c6258 && AR_PHY_EXT_CCA0 == 0x1c8864);
inline constexpr uint32_t AR_PHY_TURBO_2CHAINS = 0x340, AR_PHY_TURBO_1CHAIN = 0x240;
inline constexpr uint32_t AR_PHY_FREQ_PREPARE = 0x1c59e0, AR_PHY_FREQ_PREPARE_VALUE = 0x200;
inline constexpr uint32_t AR_PHY_ACTIVE_2GHZ = 0x105, AR_PHY_ACTIVE_5GHZ = 0x104;
inline constexpr uint32_t AR_TXPOWER_LIMIT_MAX = 0x7f, AR_TXPOWER_LIMIT_ALL = 0x3f3f3f3f;
