// zyd: the registers, commands and descriptors of the ZyDAS ZD1211 and ZD1211B USB MAC chips.
//
// The chip's registers are 16 bits wide and reached with commands on the interrupt OUT pipe, whose replies
// come back as notifications on interrupt IN. A 32-bit register is two halves: the high one at r + 2 in
// the PHY range 0x9000-0x9fff, at r + 1 elsewhere.
#pragma once

#include "lib/endian.h"

#include <cstdint>

// Endpoints.
inline constexpr uint8_t ZYD_EP_DATA_OUT = 0x01, ZYD_EP_DATA_IN = 0x82, ZYD_EP_INTR_IN = 0x83,
                         ZYD_EP_INTR_OUT = 0x04;

// Commands and notifications.
inline constexpr uint16_t ZYD_CMD_IOWR = 0x0021, ZYD_CMD_IORD = 0x0022, ZYD_CMD_RFCFG = 0x0023;
inline constexpr uint16_t ZYD_NOTIF_IORD = 0x9001, ZYD_NOTIF_RETRYSTATUS = 0xa001;
inline constexpr uint16_t ZYD_RF_CFG_VALUE = 2;
inline constexpr uint16_t ZYD_RETRY_FAILED = 1 << 8;

// Firmware requests and load address.
inline constexpr uint8_t ZYD_DOWNLOADREQ = 0x30, ZYD_DOWNLOADSTS = 0x31;
inline constexpr uint16_t ZYD_FIRMWARE_START_ADDR = 0xee00;
inline constexpr uint8_t ZYD_FW_FAILED = 0x80; // in the status byte
inline constexpr uint16_t ZYD_MIN_RELEASE = 0x4330;

// PHY registers.
constexpr uint16_t zyd_cr(unsigned n) { return uint16_t(0x9000 + 4 * n); }
inline constexpr uint16_t ZYD_CR18 = zyd_cr(18), ZYD_CR31 = zyd_cr(31), ZYD_CR65 = zyd_cr(65),
                          ZYD_CR66 = zyd_cr(66), ZYD_CR67 = zyd_cr(67), ZYD_CR68 = zyd_cr(68),
                          ZYD_CR69 = zyd_cr(69), ZYD_CR203 = zyd_cr(203);
inline constexpr unsigned ZYD_PHY_FIRST = 0x9000, ZYD_PHY_LAST = 0x9fff;

// MAC registers.
inline constexpr uint16_t ZYD_MAC_MACADRL = 0x9610, ZYD_MAC_MACADRH = 0x9614, ZYD_MAC_BSSADRL = 0x9618,
                          ZYD_MAC_BSSADRH = 0x961c, ZYD_MAC_BAS_RATE = 0x9630, ZYD_MAC_MAN_RATE = 0x9634,
                          ZYD_MAC_SNIFFER = 0x9674, ZYD_MAC_RXFILTER = 0x968c, ZYD_MAC_PHY_DELAY2 = 0x9678,
                          ZYD_MAC_CAM_MODE = 0x9644, ZYD_MAC_AFTER_PNP = 0x9648, ZYD_MAC_GHTBL = 0x9624,
                          ZYD_MAC_GHTBH = 0x9628, ZYD_MAC_MISC = 0x9680, ZYD_MAC_RETRY = 0x9620,
                          ZYD_MAC_ACK_EXT = 0x9690, ZYD_MAC_BCNCFG = 0x966c, ZYD_MAC_SIFS_ACK_TIME = 0x9698,
                          ZYD_MAC_DIFS_EIFS_SIFS = 0x9638, ZYD_MAC_BCNPLCP = 0x9640,
                          ZYD_MAC_RX_THRESHOLD = 0x963c, ZYD_MAC_TXRX_STATUS = 0x9658;
inline constexpr uint16_t ZYD_CR_GPI_EN = 0x9418, ZYD_CR_RADIO_PD = 0x942c, ZYD_CR_RF2948_PD = 0x9464,
                          ZYD_CR_ENABLE_PS_MANUAL_AGC = 0x947c, ZYD_CR_INTERRUPT = 0x9510,
                          ZYD_CR_PS_CTRL = 0x9500, ZYD_CR_ADDA_PWR_DWN = 0x9504,
                          ZYD_CR_ADDA_MBIAS_WT = 0x9508, ZYD_CR_ATIM_WND_PERIOD = 0x951c,
                          ZYD_CR_BCN_INTERVAL = 0x9520, ZYD_CR_PRE_TBTT = 0x9524, ZYD_CR_REG1 = 0x9694,
                          ZYD_MAC_CONT_WIN_LIMIT = 0x96f0, ZYD_MACB_TXPWR_CTL4 = 0x9b0c,
                          ZYD_MACB_TXPWR_CTL3 = 0x9b08, ZYD_MACB_TXPWR_CTL2 = 0x9b04,
                          ZYD_MACB_TXPWR_CTL1 = 0x9b00, ZYD_MACB_AIFS_CTL1 = 0x9b10,
                          ZYD_MACB_AIFS_CTL2 = 0x9b14, ZYD_MACB_TXOP = 0x9b20, ZYD_MAC_RETRY_LIMIT = 0x967c;
inline constexpr uint16_t ZYD_FW_FIRMWARE_VARS = 0xee1d; // holds the variables' base
inline constexpr uint16_t ZYD_UNLOCK_PHY_REGS = 0x80;    // bit 7 of ZYD_MAC_MISC
inline constexpr uint16_t ZYD_CAM_ACTIVE = 1 << 8;
inline constexpr uint32_t ZYD_HWINT_ENABLED = 0x004f0000;

// EEPROM words.
inline constexpr uint16_t ZYD_EEPROM_POD = 0xf819, ZYD_EEPROM_MAC_ADDR_P1 = 0xf81b,
                          ZYD_EEPROM_MAC_ADDR_P2 = 0xf81d, ZYD_EEPROM_PWR_CAL = 0xf81f,
                          ZYD_EEPROM_PWR_INT = 0xf827, ZYD_EEPROM_36M_CAL = 0xf83f,
                          ZYD_EEPROM_48M_CAL = 0xf84f, ZYD_EEPROM_54M_CAL = 0xf85f;

// Receive filters.
inline constexpr uint32_t ZYD_FILTER_HOSTAP = 0x04001c15, ZYD_FILTER_BSS = 0x00001d2a,
                          ZYD_FILTER_MONITOR = 0xffffffff;

// Radios.
enum : uint8_t {
    ZYD_RF_AL2230 = 4,
    ZYD_RF_AL7230B = 5,
    ZYD_RF_THETA = 6,
    ZYD_RF_AL2210 = 7,
    ZYD_RF_MAXIM_NEW = 8,
    ZYD_RF_GCT = 9,
    ZYD_RF_AL2230S = 10,
    ZYD_RF_RFMD = 13,
    ZYD_RF_MAXIM_NEW2 = 14,
};

struct zyd_pair {
    le16 reg;
    le16 val;
};
static_assert(sizeof(zyd_pair) == 4);

// The descriptor in front of each frame sent.
struct zyd_tx_desc {
    uint8_t phy;
    le16 len;
    uint8_t flags;
    le16 pktlen;
    le16 plcp_length;
    uint8_t plcp_service;
    le16 nextlen;
};
static_assert(sizeof(zyd_tx_desc) == 11);

inline constexpr uint8_t ZYD_TX_PHY_OFDM = 1 << 4, ZYD_TX_PHY_SHPREAMBLE = 1 << 5, ZYD_TX_PHY_5GHZ = 1 << 5;
inline constexpr uint8_t ZYD_TX_FLAG_BACKOFF = 1 << 0, ZYD_TX_FLAG_MULTICAST = 1 << 1,
                         ZYD_TX_FLAG_TYPE_PS_POLL = 1 << 2, ZYD_TX_FLAG_RTS = 1 << 5,
                         ZYD_TX_FLAG_CTS_TO_SELF = 1 << 7;
inline constexpr uint8_t ZYD_PLCP_LENGEXT = 0x80;

// What a received unit carries around its frame.
inline constexpr unsigned ZYD_PLCP_HDR = 5, ZYD_RX_STAT = 5, ZYD_RX_CRC = 4;
inline constexpr uint8_t ZYD_RX_ERROR = 0x80;
inline constexpr uint16_t ZYD_RX_TAG = 0x697e;
inline constexpr unsigned ZYD_RX_UNITS = 3, ZYD_RX_DESC = 8;
inline constexpr unsigned ZYD_MIN_FRAGSZ = 30, ZYD_MIN_RXBUFSZ = 30;
