// Registers and hardware records of the AR9003 family (AR9380, AR9485): the ROM store's block format, the
// GPIO and baseband registers the family routines touch, and the DMA descriptors and status records.
// Descriptors and status entries are arrays of little-endian words in DMA memory; the routines read and
// write them word by word.
#pragma once

#include "lib/base.h"

// ROM access: EEPROM words and one-time-programmable memory.
inline constexpr uint32_t AR9003_EEPROM_STATUS_DATA = 0x4084;
// The data field and the busy bits do not overlap, so one read of the status word gives both the
// state and the 16-bit value.
inline constexpr uint32_t AR9003_EEPROM_STATUS_BUSY = 0x00050000, AR9003_EEPROM_STATUS_VAL = 0x0000ffff;
inline constexpr uint32_t AR9003_OTP_MEM = 0x14000, AR9003_OTP_STATUS = 0x15f18,
                          AR9003_OTP_READ_DATA = 0x15f1c;
// VALID is a value of the three-bit TYPE field, not a flag. A test of bit 2 alone would also
// accept 5, 6 and 7, so mask first and then compare.
inline constexpr uint32_t AR9003_OTP_STATUS_TYPE = 0x7, AR9003_OTP_STATUS_VALID = 0x4;

// The compressed ROM store, read downwards from its base.
inline constexpr uint32_t AR9003_ROM_SIZE_LARGE = 1024, AR9003_ROM_SIZE_9485 = 4096,
                          AR9003_ROM_SIZE_SMALL = 512;
inline constexpr unsigned AR9003_ROM_MAX_BLOCKS = 100;
inline constexpr size_t AR9003_ROM_SCRATCH = 2048;
inline constexpr size_t AR9003_ROM_TEMPLATE_SIZE = 1088;
// Two header values end the store, all zeros and all ones; erased EEPROM cells read as ones.
inline constexpr uint32_t AR9003_ROM_HEADER_END0 = 0, AR9003_ROM_HEADER_END1 = 0xffffffff;
inline constexpr unsigned AR9003_COMP_NONE = 0, AR9003_COMP_BLOCK = 3;
constexpr unsigned ar9003_comp_code(uint32_t h) { return (h >> 5) & 7; }
// The six-bit reference is split: bits 4 to 0 stay in place and header bit 15 becomes bit 5. A
// header of 0x8003 gives 3 + 32 = 35.
constexpr uint8_t ar9003_comp_ref(uint32_t h) { return uint8_t((h & 0x1f) | ((h >> 15) & 1) << 5); }
// Header bits 14 to 8 are the upper seven bits of the length and bits 23 to 20 the lower four.
// 0x00501200 gives 0x12 << 4 | 5 = 0x125, or 293 bytes. The largest result is 2047, just under
// AR9003_ROM_SCRATCH.
constexpr uint32_t ar9003_comp_len(uint32_t h) { return ((h >> 8) & 0x7f) << 4 | ((h >> 20) & 0xf); }

// GPIO.
inline constexpr uint32_t AR9003_GPIO_OUT = 0x4048, AR9003_GPIO_IN = 0x404c, AR9003_GPIO_OE_OUT = 0x4050,
                          AR9003_GPIO_INPUT_EN_VAL = 0x405c, AR9003_GPIO_INPUT_MUX2 = 0x4064,
                          AR9003_GPIO_INTR_POL = 0x4058, AR9003_GPIO_OUTPUT_MUX1 = 0x4068,
                          AR9003_OBS = 0x4088;
inline constexpr uint32_t AR9003_GPIO_IN_VAL = 0x0001ffff;
// Both masks are unshifted and describe the field of one pin, so they have to be moved to that
// pin's position before use.
inline constexpr uint32_t AR9003_GPIO_OE_OUT_DRV = 0x3, AR9003_GPIO_OUTPUT_MUX_MASK = 0x1f;
// Six five-bit mux fields take 30 of a register's 32 bits, so no field straddles two registers.
// Counting from zero, pin 8 falls in the second register (8 / 6 = 1), third field (8 % 6 = 2), at
// shift 10.
inline constexpr int AR9003_GPIO_PINS_PER_MUX = 6;
inline constexpr uint8_t AR9003_GPIO_IN_SHIFT = 17;

// Baseband.
inline constexpr uint32_t AR9003_PHY_TIMING3 = 0x9808, AR9003_PHY_SGI_DELTA = 0x9c14,
                          AR9003_PHY_MODE = 0xa208, AR9003_PHY_GEN_CTRL = 0xa204, AR9003_PHY_ACTIVE = 0xa20c,
                          AR9003_PHY_RFBUS_REQ = 0xa23c, AR9003_PHY_RFBUS_GRANT = 0xa240,
                          AR9003_PHY_RX_DELAY = 0xa254, AR9003_PHY_RX_CHAINMASK = 0xa2a0,
                          AR9003_PHY_CAL_CHAINMASK = 0xa2c0, AR9003_PHY_AGC_CONTROL = 0xa2c4,
                          AR9003_PHY_ANALOG_SWAP = 0xa34c, AR9003_PHY_TEST = 0xa360,
                          AR9003_PHY_CCK_DETECT = 0x9fc0, AR9003_PHY_SEL_EVM = 0x8318,
                          AR9003_SELFGEN_MASK = 0x832c, AR9003_GTT = 0x0064, AR9003_GTTM = 0x006c,
                          AR9003_DIAG_SW = 0x8048, AR9003_PCU_MISC_MODE2 = 0x8344;
// The fast 5 GHz value already contains the dynamic bit: 0x104 is 0x100 plus 0x4.
inline constexpr uint32_t AR9003_PHY_MODE_DYNAMIC = 0x4, AR9003_PHY_MODE_FAST_5G = 0x104;
// The bits to clear (10) and to set (9 to 6) are disjoint, so the order of the two steps does not
// change the final value.
inline constexpr uint32_t AR9003_PHY_GEN_CTRL_CLEAR = 0x400, AR9003_PHY_GEN_CTRL_SET = 0x3c0;
inline constexpr uint32_t AR9003_GTT_VALUE = 0x00190000, AR9003_GTTM_VALUE = 0x000f0000;
// Both registers take a 15-bit mantissa and a four-bit exponent with the exponent below, but at
// different positions: the exponent starts at bit 13 in one and at bit 0 in the other. A word
// packed for one register cannot be written to the other.
inline constexpr uint32_t AR9003_PHY_TIMING3_EXP = 0x0001e000, AR9003_PHY_TIMING3_MAN = 0xfffe0000,
                          AR9003_PHY_SGI_EXP = 0x0000000f, AR9003_PHY_SGI_MAN = 0x0007fff0;
inline constexpr uint32_t AR9003_PHY_RX_DELAY_DELAY = 0x00003fff;
inline constexpr uint32_t AR9003_PHY_ANALOG_SWAP_ALT_CHAIN = 0x40;
inline constexpr uint32_t AR9003_PHY_CCK_DETECT_ANT_FAST_DIV = 0x00002000;
inline constexpr uint32_t AR9003_PHY_AGC_CONTROL_CAL = 0x1, AR9003_PHY_AGC_CONTROL_NF = 0x2;
inline constexpr uint32_t AR9003_DIAG_SW_SET = 0x02000020, AR9003_PCU_MISC_MODE2_CLEAR = 0x40,
                          AR9003_PCU_MISC_MODE2_SET = 0x20008;
// END is the first address past the analog block, so the last word inside it is 0x16ffc.
inline constexpr uint32_t AR9003_ANALOG_FIRST = 0x16000, AR9003_ANALOG_END = 0x17000;
inline constexpr uint32_t AR9003_DELTA_SLOPE_COEFF = 0x64000000;

// Initial calibration.
inline constexpr uint32_t AR9003_EFUSE_CHAINS = 0x40d8, AR9003_EFUSE_CHAINS_TWO = 0x00020000;
inline constexpr uint32_t AR9003_PHY_TX_IQCAL_CONTROL_1 = 0xa648, AR9003_PHY_TX_IQCAL_START = 0xa640,
                          AR9003_PHY_TX_IQCAL_STATUS = 0xa68c, AR9003_PHY_CHAN_INFO_MEMORY = 0xa370,
                          AR9003_PHY_TX_IQCAL_CORR_COEFF = 0xa650, AR9003_PHY_RX_IQCAL_CORR = 0x98dc,
                          AR9003_PHY_TX_IQCAL_CONTROL_3 = 0x98b0, AR9003_PHY_IQ_RESULTS = 0x9b00;
// The register of a further chain is the base plus the chain number times this stride, so
// AR9003_PHY_IQ_RESULTS for chain 1 is at 0xab00.
inline constexpr uint32_t AR9003_CHAIN_STRIDE = 0x1000;
// DELPT_VALUE is unshifted. In the field at bits 24 to 18 it becomes 0x20 << 18 = 0x00800000.
inline constexpr uint32_t AR9003_TX_IQCAL_DELPT = 0x01fc0000, AR9003_TX_IQCAL_DELPT_VALUE = 0x20;
inline constexpr uint32_t AR9003_TX_IQCAL_DO_CAL = 0x1, AR9003_TX_IQCAL_FAILED = 0x1;
inline constexpr uint32_t AR9003_CHAN_INFO_TAB_S2_READ = 0x8;
// Transmit takes the 14-bit coefficient in one piece, while receive splits it into two seven-bit
// halves. The high half sits in the lower positions (21 to 15) and the low half above it (28 to
// 22), so shifting the whole coefficient into place would swap them.
inline constexpr uint32_t AR9003_TX_IQC_COEFF = 0x00003fff, AR9003_RX_IQC_COEFF_HI = 0x003f8000,
                          AR9003_RX_IQC_COEFF_LO = 0x1fc00000;
inline constexpr uint32_t AR9003_TX_IQCAL_ENABLE = 0x80000000, AR9003_RX_IQCAL_ENABLE = 0x20000000;

// Transmit power.
inline constexpr uint32_t AR9003_PHY_PWRTX_MAX = 0xa458, AR9003_PHY_POWER_TX_RATE0 = 0xa3c0;
inline constexpr unsigned AR9003_RATE_POWERS = 22;

// DMA: receive, the transmit status ring, the transmit descriptor push. The interrupt causes and status
// words are the core's (athnreg.h).
inline constexpr uint32_t AR9003_CR = 0x0008, AR9003_RXBP_THRESH = 0x0018, AR9003_DATABUF_SIZE = 0x0060,
                          AR9003_HP_RXDP = 0x0074, AR9003_LP_RXDP = 0x0078, AR9003_ISR_S5_S = 0x00dc,
                          AR9003_Q_STATUS_RING_START = 0x0830, AR9003_Q_STATUS_RING_END = 0x0834;
// One 32-bit register per queue; queue 3 is at 0x080c. The index must stay below 12, since 12
// would give 0x0830, which is AR9003_Q_STATUS_RING_START.
constexpr uint32_t AR9003_QTXDP(int q) { return 0x0800 + 4 * uint32_t(q); }
inline constexpr uint32_t AR9003_RXBP_THRESH_HP = 0x0000000f, AR9003_RXBP_THRESH_LP = 0x00003f00;
inline constexpr uint32_t AR9003_CR_RXE = 0;
inline constexpr uint32_t AR9003_ISR_RXLP = 0x81000000, AR9003_ISR_RXOK_LP = 0x00000006,
                          AR9003_ISR_RXOK_HP = 0x00000001, AR9003_ISR_TXQ = 0x40080000,
                          AR9003_ISR_TX = 0x00000540, AR9003_ISR_GENTMR = 0x10000000;

// Transmit descriptor: 32 words, 23 used.
inline constexpr unsigned AR9003_TXD_WORDS = 32, AR9003_TXD_SIZE = 128;
inline constexpr uint32_t AR9003_TXD_DESC_ID = 0x168cc017, AR9003_TXD_QCU_SHIFT = 8;
// This is AR9003_TXD_DESC_ID with 7 already placed at AR9003_TXD_QCU_SHIFT, so no queue number may
// be ORed in on top.
inline constexpr uint32_t AR9003_TXD_BEACON_ID = 0x168cc717;
// These are complete alternatives for word 11, not flags to combine. Against the plain value, RTS
// adds 0x00400000, CTS adds 0x80000000 and the beacon form lacks 0x01000000.
inline constexpr uint32_t AR9003_TXD_CTL11 = 0x013f0000, AR9003_TXD_CTL11_RTS = 0x017f0000,
                          AR9003_TXD_CTL11_CTS = 0x813f0000, AR9003_TXD_CTL11_BEACON = 0x003f0000;
inline constexpr uint32_t AR9003_TXD_FRAME_TYPE_SHIFT = 20, AR9003_TXD_NO_ACK = 0x01000000,
                          AR9003_TXD_BEACON_CTL12 = 0x01300000;
inline constexpr uint32_t AR9003_TXD_TRIES = 0x42228000, AR9003_TXD_TRIES_PSPOLL = 0x42220000,
                          AR9003_TXD_BEACON_TRIES = 0x00010000;
// A duration has 15 bits, which leaves bit 15 of its half word for the qualifier. QUAL1 is the
// same flag for the upper half.
inline constexpr uint32_t AR9003_TXD_DUR_MASK = 0x7fff, AR9003_TXD_RTSCTS_QUAL0 = 0x00008000,
                          AR9003_TXD_RTSCTS_QUAL1 = 0x80000000;
inline constexpr uint32_t AR9003_TXD_CTL19 = 0x20000000;
inline constexpr uint32_t AR9003_TXD_LEN_MASK = 0xfff, AR9003_TXD_SEG_SHIFT = 16;
inline constexpr unsigned AR9003_TXD_CHECKSUM = 10, AR9003_TXD_CTL_FIRST = 11;

// Transmit status entry: 9 words.
inline constexpr unsigned AR9003_TXS_WORDS = 9, AR9003_TXS_SIZE = 36, AR9003_TXS_COUNT = 64;
inline constexpr uint32_t AR9003_TXS_ID_MASK = 0xffff8000, AR9003_TXS_ID = 0x168c8000;
// QCU and LONG_RETRIES are the same mask applied to different words of the entry, so the word
// index matters as much as the mask. UNDERRUN covers three separate bits.
inline constexpr uint32_t AR9003_TXS_QCU = 0x00000f00, AR9003_TXS_EXCESSIVE_RETRIES = 0x2,
                          AR9003_TXS_UNDERRUN = 0x00030004, AR9003_TXS_LONG_RETRIES = 0x00000f00,
                          AR9003_TXS_DONE = 0x1, AR9003_TXS_FINAL_IDX = 0x00600000;

// Receive status: the first 48 bytes of each receive buffer.
inline constexpr unsigned AR9003_RXS_SIZE = 48;
// This mask keeps bit 15, which is set in AR9003_TXS_ID, so a transmit status entry does not pass
// as a receive status. A zeroed word fails the comparison too.
inline constexpr uint32_t AR9003_RXS_ID_MASK = 0xffffc000, AR9003_RXS_ID = 0x168c0000;
// DONE and GI are both bit 0, but of different status words. ERRORS covers bits 4 to 2 and leaves
// out MICHAEL at bit 5, which needs its own test.
inline constexpr uint32_t AR9003_RXS_DONE = 0x1, AR9003_RXS_RATE = 0x000003fc, AR9003_RXS_LEN = 0x00000fff,
                          AR9003_RXS_GI = 0x1, AR9003_RXS_ANTENNA = 0x0000ff00, AR9003_RXS_RSSI = 0xff000000,
                          AR9003_RXS_FRAME_OK = 0x2, AR9003_RXS_ERRORS = 0x1c, AR9003_RXS_MICHAEL = 0x20;
