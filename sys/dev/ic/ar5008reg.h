// The AR5008 family's ROM layout (the base header every chip shares, and the AR5416 layout of the AR5416,
// AR9160 and AR9280) and the family's own register values. The image is kept as bytes in the chip record
// (little-endian once normalised at attach) and read bytewise: its fields are not aligned.
#pragma once

#include "lib/base.h"

struct athn_softc;

inline constexpr uint16_t AR_EEPROM_MAGIC = 0xa55a;
inline constexpr unsigned AR_EEP_VER = 14;
inline constexpr uint16_t AR_EEP_VER_MINOR_MASK = 0x0fff;

// Base header.
inline constexpr size_t AR_EEP_LENGTH = 0, AR_EEP_CHECKSUM = 2, AR_EEP_VERSION = 4, AR_EEP_OPCAPFLAGS = 6,
                        AR_EEP_REGDMN0 = 8, AR_EEP_REGDMN1 = 10, AR_EEP_MACADDR = 12, AR_EEP_RXMASK = 18,
                        AR_EEP_TXMASK = 19, AR_EEP_RFSILENT = 20, AR_EEP_BLUETOOTH = 22,
                        AR_EEP_DEVICECAP = 24, AR_EEP_BASE_OLPC = 36, AR_EEP_PWR_TABLE_OFFSET = 41;
inline constexpr uint8_t AR_OPFLAGS_11A = 0x01, AR_OPFLAGS_11G = 0x02;
inline constexpr uint16_t AR_EEP_RFSILENT_ENABLED = 0x0001, AR_EEP_RFSILENT_POLARITY = 0x0002,
                          AR_EEP_RFSILENT_GPIO_SEL = 0x001c, AR_EEP_DEVCAP_KC_ENTRIES = 0xf000;
inline constexpr uint32_t AR_KEYTABLE_SIZE = 128;

// AR5416 layout: two modal headers, the calibration piers and the target powers.
inline constexpr size_t AR5416_MODAL_5GHZ = 128, AR5416_MODAL_2GHZ = 232, AR5416_MODAL_SIZE = 104;
inline constexpr size_t AR5416_MODAL_ANT_CTRL_CHAIN = 0, AR5416_MODAL_ANT_CTRL_COMMON = 12,
                        AR5416_MODAL_SWITCH_SETTLING = 19, AR5416_MODAL_TX_RX_ATTEN = 20,
                        AR5416_MODAL_RX_TX_MARGIN = 23, AR5416_MODAL_ADC_DESIRED_SIZE = 26,
                        AR5416_MODAL_TX_END_TO_XLNA_ON = 31, AR5416_MODAL_TX_END_TO_XPA_OFF = 32,
                        AR5416_MODAL_TX_FRAME_TO_XPA_ON = 33, AR5416_MODAL_THRESH62 = 34,
                        AR5416_MODAL_XPD_GAIN = 38, AR5416_MODAL_IQ_CAL_I = 40, AR5416_MODAL_IQ_CAL_Q = 43,
                        AR5416_MODAL_PD_GAIN_OVERLAP = 46, AR5416_MODAL_OB = 47, AR5416_MODAL_DB = 48,
                        AR5416_MODAL_XPA_BIAS_LVL = 49, AR5416_MODAL_PWR_DEC_2CHAIN = 50,
                        AR5416_MODAL_PWR_DEC_3CHAIN = 51, AR5416_MODAL_TX_FRAME_TO_DATA_START = 52,
                        AR5416_MODAL_BSW_MARGIN = 55, AR5416_MODAL_BSW_ATTEN = 58,
                        AR5416_MODAL_XPA_BIAS_FREQ = 72, AR5416_MODAL_SPUR_CHANS = 84;
inline constexpr size_t AR5416_CAL_FREQ_5GHZ = 336, AR5416_CAL_FREQ_2GHZ = 344, AR5416_CAL_DATA_5GHZ = 348,
                        AR5416_CAL_DATA_2GHZ = 1308, AR5416_PIER_SIZE = 40, AR5416_CHAIN_5GHZ = 320,
                        AR5416_CHAIN_2GHZ = 160, AR5416_TPOW_5GHZ = 1788, AR5416_TPOW_CCK = 1972,
                        AR5416_TPOW_2GHZ = 1987, AR5416_TCOMP_REF = 1318;
inline constexpr int AR5416_PIERS_5GHZ = 8, AR5416_PIERS_2GHZ = 4, AR5416_TPOW_5GHZ_N = 8,
                     AR5416_TPOW_CCK_N = 3, AR5416_TPOW_2GHZ_N = 4, AR5416_MAX_CHAINS = 3;
inline constexpr size_t AR_TPOW_RECORD = 5, AR_SPUR_ENTRY = 4;

// Little-endian fields of the normalised image, and the swaps that normalise a byte-swapped one.
uint16_t ar5008_eep16(const athn_softc* sc, size_t offset);
uint32_t ar5008_eep32(const athn_softc* sc, size_t offset);
void ar5008_swap16_at(uint8_t* eep, size_t offset);
void ar5008_swap32_at(uint8_t* eep, size_t offset);

// Register values of the family.
inline constexpr uint32_t AR_PHY_TEST_VALUE = 7, AR_PHY_SEL_EXTERNAL_RADIO = 1, AR_PHY_SEL_INTERNAL_ADDAC = 0;
inline constexpr uint32_t AR_PHY_MODE_OFDM_CCK = 0x02, AR_PHY_MODE_DYNAMIC = 0x04,
                          AR_PHY_MODE_DYN_CCK_DISABLE = 0x100;
inline constexpr uint32_t AR_PHY_RX_DELAY_DELAY = 0x00003fff;
inline constexpr uint32_t AR_PHY_SWAP_ALT_CHAIN = 0x00000040;
inline constexpr uint32_t AR_PHY_SPUR_CTL = 0x99ec;
inline constexpr uint32_t AR9271_PHY_RX_FILTER = 0x9910;
inline constexpr uint32_t AR9280_AN_TOP2_XPABIAS_LVL_FIX = 0x00400000;
