// Registers of the Atheros 802.11n MAC/baseband chips of the AR5008 family and the core's view of the
// AR9003 family: addresses, fields and the values the chip code writes.
#pragma once

#include "lib/base.h"

// Host interface and power.
inline constexpr uint32_t AR_ISR = 0x0080, AR_IMR = 0x00a0, AR_IMR_S0 = 0x00a4, AR_IMR_S1 = 0x00a8,
                          AR_IMR_S2 = 0x00ac, AR_IMR_S5 = 0x00b8, AR_IER = 0x0024, AR_CR = 0x0008,
                          AR_RXFIFO_CFG = 0x002c, AR_TXCFG = 0x0030, AR_RXCFG = 0x0034, AR_MIRT = 0x0040,
                          AR_TIMT = 0x0044, AR_RIMT = 0x0048, AR_CFG = 0x0014, AR_GTT = 0x0064,
                          AR_GTTM = 0x006c, AR_RC = 0x4000, AR_WA = 0x4004, AR_PCIE_PM_CTRL = 0x4014,
                          AR_SREV = 0x4020, AR_AHB_MODE = 0x4024, AR_INTR_SYNC_CAUSE = 0x4028,
                          AR_INTR_SYNC_ENABLE = 0x402c, AR_INTR_ASYNC_MASK = 0x4030,
                          AR_INTR_SYNC_MASK = 0x4034, AR_INTR_ASYNC_ENABLE = 0x403c, AR_PCIE_SERDES = 0x4040,
                          AR_PCIE_SERDES2 = 0x4044, AR_GPIO_IN_OUT = 0x4048, AR_GPIO_OE_OUT = 0x404c,
                          AR_GPIO_INTR_POL = 0x4050, AR_GPIO_INPUT_EN_VAL = 0x4054,
                          AR_GPIO_INPUT_MUX2 = 0x405c, AR_GPIO_OUTPUT_MUX1 = 0x4060,
                          AR_EEPROM_STATUS_DATA = 0x407c, AR_OBS = 0x4080, AR_INTR_PRIO_ASYNC_ENABLE = 0x40d4,
                          AR_INTR_PRIO_ASYNC_MASK = 0x40c8, AR_INTR_PRIO_SYNC_ENABLE = 0x40c4,
                          AR_INTR_PRIO_SYNC_MASK = 0x40cc;
// The three _S registers sit 0x20 above the mask registers of the same number: AR_IMR_S0 at 0xa4
// pairs with AR_ISR_S0_S at 0xc4, S1 at 0xa8 with 0xc8, and S5 at 0xb8 with 0xd8.
inline constexpr uint32_t AR_RXDP = 0x000c, AR_ISR_S2 = 0x008c, AR_ISR_RAC = 0x00c0, AR_ISR_S0_S = 0x00c4,
                          AR_ISR_S1_S = 0x00c8, AR_ISR_S5_S = 0x00d8, AR_INTR_ASYNC_CAUSE = 0x4038;
// All ones is also what a PCI read returns when the device does not answer, so compare the whole
// word with this before testing single bits, since each bit test would succeed.
inline constexpr uint32_t AR_INTR_SPURIOUS = 0xffffffff;
inline constexpr uint32_t AR_ISR_BCNMISC = 0x00800000, AR_ISR_SWBA = 0x00010000, AR_ISR_RXMINTR = 0x01000000,
                          AR_ISR_RXINTM = 0x80000000, AR_ISR_RXOK = 0x00000001, AR_ISR_RXERR = 0x00000004,
                          AR_ISR_RXORN = 0x00000020, AR_ISR_TXOK = 0x00000040, AR_ISR_TXDESC = 0x00000080,
                          AR_ISR_TXERR = 0x00000100, AR_ISR_TXEOL = 0x00000400;
inline constexpr uint32_t AR_CR_RXE = 0x00000004, AR_CR_RXD = 0x00000020;
inline constexpr uint32_t AR_CFG_AP_ADHOC_INDICATION = 0x00000020;
inline constexpr uint32_t AR_RC_AHB = 0x00000001, AR_RC_HOSTIF = 0x00000100;
inline constexpr uint32_t AR_PCIE_PM_CTRL_ENA = 0x00080000;
inline constexpr uint32_t AR_AHB_PREFETCH_RD_EN = 0x00000004;
inline constexpr uint32_t AR_INTR_SYNC_LOCAL_TIMEOUT = 0x00001000, AR_INTR_SYNC_RADM_CPL_TIMEOUT = 0x00002000;
// The default covers both timeout bits above. Its highest set bit is 17, so it never collides with
// the GPIO bits, which start at 18.
inline constexpr uint32_t AR_INTR_SYNC_DEFAULT = 0x00023f60, AR_INTR_MAC_IRQ = 0x00000002;
// Pin n is bit 18 + n, so pin 0 gives 0x00040000 and pin 13 is the last that fits in the word.
inline constexpr unsigned AR_INTR_SYNC_GPIO_SHIFT = 18;
// By the bit positions of AR_ISR, the default takes in RXINTM, RXMINTR, BCNMISC, TXEOL, TXDESC,
// RXORN and RXERR. It leaves out RXOK, TXOK and TXERR. The beacon miss and SWBA bits are absent
// too, because they depend on the operating mode: athn_set_run_timers() returns the one needed and
// its caller enables it.
inline constexpr uint32_t AR_IMR_DEFAULT = 0x918004b4, AR_IMR_RXOK_HP = 0x00000001, AR_IMR_BMISS = 0x00040000,
                          AR_IMR_SWBA = 0x00010000;
// The KEEP values are AND masks for the old register word, the others are bits to set.
// AR_IMR_S2_KEEP drops bits 22 and 23, the two that make up AR_IMR_S2_ENABLE and include GTT,
// while AR_IMR_S2_ENABLE_KEEP preserves them: 0x883fffff | 0x00c00000 = 0x88ffffff.
inline constexpr uint32_t AR_IMR_S2_GTT = 0x00800000, AR_IMR_S2_KEEP = 0x883fffff,
                          AR_IMR_S2_ENABLE_KEEP = 0x88ffffff, AR_IMR_S2_ENABLE = 0x00c00000,
                          AR_IMR_S5_TIM_TIMER = 0x00000010;
inline constexpr uint32_t AR_IER_ENABLE = 1;
// A six-bit field, so levels run from 0 to 63. SM() cuts off what does not fit: SM(AR_TXCFG_FTRIG,
// 64) is 0, so a level raised past the top would drop to the lowest. Check the limit before
// adding.
inline constexpr uint32_t AR_TXCFG_FTRIG = 0x000003f0;
inline constexpr uint32_t AR_OBS_BUS_1 = 0x8118;

// Revision word.
inline constexpr uint32_t AR_SREV_ID = 0x000000ff, AR_SREV_VERSION = 0x000000f0,
                          AR_SREV_REVISION = 0x00000007, AR_SREV_VERSION2 = 0xfffc0000,
                          AR_SREV_REVISION2 = 0x00000f00, AR_SREV_TYPE2_HOST_MODE = 0x00002000;
// An ID byte of 0xff means that the version is in the VERSION2 and REVISION2 fields; otherwise it
// is in the byte itself. The AR_SREV_VERSION_ values from 9160 on are multiples of 0x40, which
// fits the masked word shifted right by 12, not by the mask's own 18: 0x00080000 >> 12 is 0x80,
// the 9280, whereas MS() would give 2.
inline constexpr uint32_t AR_SREV_ID_NEW_STYLE = 0xff;

// Radio names (AR5416 and AR9160).
inline constexpr uint8_t AR_RAD5133_SREV_MAJOR = 0xc0, AR_RAD2133_SREV_MAJOR = 0xd0,
                         AR_RAD5122_SREV_MAJOR = 0xe0, AR_RAD2122_SREV_MAJOR = 0xf0;

// The real-time clock block.
inline constexpr uint32_t AR_RTC_RC = 0x7000, AR_RTC_PLL_CONTROL = 0x7014, AR_RTC_PLL_CONTROL2 = 0x703c,
                          AR_RTC_RESET = 0x7040, AR_RTC_STATUS = 0x7044, AR_RTC_SLEEP_CLK = 0x7048,
                          AR_RTC_FORCE_WAKE = 0x704c;
inline constexpr uint32_t AR_RTC_RC_MAC_WARM = 0x1, AR_RTC_RC_MAC_COLD = 0x2;
inline constexpr uint32_t AR_RTC_RESET_EN = 0x1;
// The state is a number in the low four bits, so mask with AR_RTC_STATUS_M and compare for
// equality rather than testing a bit.
inline constexpr uint32_t AR_RTC_STATUS_M = 0xf, AR_RTC_STATUS_SHUTDOWN = 1, AR_RTC_STATUS_ON = 2;
inline constexpr uint32_t AR_RTC_FORCE_DERIVED_CLK = 0x2;
inline constexpr uint32_t AR_RTC_FORCE_WAKE_EN = 0x1, AR_RTC_FORCE_WAKE_ON_INT = 0x2;
// These addresses need more than 16 bits, so they cannot appear in the register lists of athn_ini
// or athn_gain, whose entries are uint16_t.
inline constexpr uint32_t AR9271_CLOCK_CONTROL = 0x50050, AR9271_RESET_POWER_DOWN_CONTROL = 0x50044;
inline constexpr uint32_t AR9271_RADIO_RF_RST = 0x20, AR9271_GATE_MAC_CTL = 0x4000;

// Queues.
inline constexpr uint32_t AR_Q_TXE = 0x0840, AR_Q_TXD = 0x0880, AR_Q_CBRCFG_BEACON = 0x105c,
                          AR_Q_DESC_CRCCHK = 0x0a44;
// Per-queue registers are one 32-bit word apart, so the beacon queue, 7, has its pointer at
// 0x081c. None of these helpers checks its argument: q must be from 0 to ATHN_HW_QUEUES - 1, or
// the address falls on an unrelated register.
constexpr uint32_t AR_QTXDP(int q) { return 0x0800 + 4 * uint32_t(q); }
constexpr uint32_t AR_QSTS(int q) { return 0x0a00 + 4 * uint32_t(q); }
constexpr uint32_t AR_Q_MISC(int q) { return 0x09c0 + 4 * uint32_t(q); }
constexpr uint32_t AR_D_QCUMASK(int q) { return 0x1000 + 4 * uint32_t(q); }
// Ten queues end at 0x1064. An index of 12 would already hit AR_D_GBL_IFS_SLOT at 0x1070, a
// register that is not per queue.
constexpr uint32_t AR_D_LCL_IFS(int q) { return 0x1040 + 4 * uint32_t(q); }
constexpr uint32_t AR_D_RETRY_LIMIT(int q) { return 0x1080 + 4 * uint32_t(q); }
constexpr uint32_t AR_D_MISC(int q) { return 0x1100 + 4 * uint32_t(q); }
// A two-bit count, not a flag: frames are pending when the masked value is not zero.
inline constexpr uint32_t AR_Q_STS_PEND_FR_CNT = 0x00000003;
inline constexpr uint32_t AR_D_RETRY_LIMIT_DEFAULT = 0x0008200a, AR_Q_MISC_DEFAULT = 0x800,
                          AR_D_MISC_DEFAULT = 0x1102;
// These share no bits with AR_Q_MISC_DEFAULT and AR_D_MISC_DEFAULT, so they can be ORed over the
// defaults without disturbing them: 0x1102 | 0x40000 = 0x41102 for CAB. They do overlap one
// another, since the beacon's D_MISC value contains both the CAB and the UAPSD bit, so clearing
// one queue type's bits does not leave another's intact.
inline constexpr uint32_t AR_Q_MISC_BEACON = 0xa2, AR_D_MISC_BEACON = 0x250000,
                          AR_D_LCL_IFS_BEACON = 0x100000, AR_Q_MISC_CAB = 0x62, AR_D_MISC_CAB = 0x40000,
                          AR_Q_MISC_PSPOLL = 0x20, AR_D_MISC_UAPSD = 0x200000;
// Each number is both the hardware queue and the index into athn_softc::txq, so it must stay below
// ATHN_TXQ_COUNT, which is 8. The beacon queue takes the last slot.
inline constexpr int ATHN_QID_PSPOLL = 1, ATHN_QID_UAPSD = 5, ATHN_QID_CAB = 6, ATHN_QID_BEACON = 7;

// Protocol control unit.
inline constexpr uint32_t AR_STA_ID0 = 0x8000, AR_STA_ID1 = 0x8004, AR_BSS_ID0 = 0x8008, AR_BSS_ID1 = 0x800c,
                          AR_RSSI_THR = 0x8018, AR_RX_FILTER = 0x803c, AR_MCAST_FIL0 = 0x8040,
                          AR_MCAST_FIL1 = 0x8044, AR_DIAG_SW = 0x8048, AR_TSF_L32 = 0x804c,
                          AR_TSF_U32 = 0x8050, AR_DEF_ANTENNA = 0x8058, AR_GTXTO = 0x8060, AR_SLEEP1 = 0x80d4,
                          AR_SLEEP2 = 0x80d8, AR_BSSMSKL = 0x80e0, AR_BSSMSKU = 0x80e4, AR_QUIET2 = 0x8100,
                          AR_BT_COEX_MODE_ALT = 0x811c, AR_MIC_QOS_CONTROL_ALT = 0x8108, AR_PHY_ERR = 0x810c,
                          AR_MIRT_ALT = 0x8114, AR_PCU_MISC = 0x8120, AR_FILT_OFDM = 0x8124,
                          AR_FILT_CCK = 0x8128, AR_PHY_ERR_1 = 0x812c, AR_PHY_ERR_MASK_1 = 0x8130,
                          AR_PHY_ERR_2 = 0x8134, AR_PHY_ERR_MASK_2 = 0x8138, AR_TSFOOR_THRESHOLD = 0x813c,
                          AR_MIC_QOS_SELECT_ALT = 0x81ec, AR_MCAST_FIL0_ALT = 0x81f0,
                          AR_MCAST_FIL3_ALT = 0x81fc, AR_NEXT_TBTT_TIMER = 0x8200,
                          AR_NEXT_DMA_BEACON_ALERT = 0x8204, AR_NEXT_SWBA = 0x8208, AR_NEXT_TIM = 0x8210,
                          AR_NEXT_DTIM = 0x8214, AR_NEXT_QUIET_TIMER = 0x8218, AR_BEACON_PERIOD = 0x8220,
                          AR_DMA_BEACON_PERIOD = 0x8224, AR_SWBA_PERIOD = 0x8228, AR_TIM_PERIOD = 0x8230,
                          AR_DTIM_PERIOD = 0x8234, AR_QUIET_PERIOD = 0x8238, AR_HCF_PERIOD = 0x823c,
                          AR_TIMER_MODE = 0x8240, AR_PCU_MISC_MODE2 = 0x8344, AR_PCU_TXBUF_CTRL = 0x8340,
                          AR_2040_MODE = 0x8318, AR_SELFGEN_MASK = 0x832c, AR_D_GBL_IFS_SLOT = 0x1070,
                          AR_CFG_LED = 0x1f04;
inline constexpr uint32_t AR_PCU_MISC_TBTT_PROTECT = 0x00000004;
inline constexpr uint32_t AR_MIRT_VALUE = 0x200;
// The flags start at bit 16 because the low half of AR_STA_ID1 holds the last two bytes of the
// station address, after the four in AR_STA_ID0. Changing the address or a flag must therefore
// preserve the other part of the word.
inline constexpr uint32_t AR_STA_ID1_STA_AP = 0x00010000, AR_STA_ID1_ADHOC = 0x00020000,
                          AR_STA_ID1_PWR_SAV = 0x00040000, AR_STA_ID1_KSRCHDIS = 0x10000000,
                          AR_STA_ID1_RTS_USE_DEF = 0x00800000, AR_STA_ID1_CRPT_MIC_ENABLE = 0x08000000,
                          AR_STA_ID1_BASE_RATE_11B = 0x02000000, AR_STA_ID1_PRESERVE_SEQNUM = 0x20000000;
inline constexpr uint32_t AR_RSSI_THR_BM_THR = 0x0000ff00;
// AR_DIAG_FORCE_RX_CLEAR spans two bits; set and clear it as one mask.
inline constexpr uint32_t AR_DIAG_RX_DIS = 0x00000020, AR_DIAG_RX_ABORT = 0x02000000,
                          AR_DIAG_FORCE_RX_CLEAR = 0x00000018, AR_DIAG_FORCE_CH_IDLE_HIGH = 0x00400000;
// The duration fills the upper half of the word, so 10 is written as 0x000a0000 and values above
// 65535 lose their high bits.
inline constexpr uint32_t AR_QUIET2_QUIET_DUR = 0xffff0000;
// Bit n enables the timer whose next-event register is at 0x8200 + 4n and whose period is 0x20
// further on. For example, AR_TIMER_MODE_TIM is bit 4, giving AR_NEXT_TIM at 0x8210 and
// AR_TIM_PERIOD at 0x8230.
inline constexpr uint32_t AR_TIMER_MODE_TBTT = 0x01, AR_TIMER_MODE_DBA = 0x02, AR_TIMER_MODE_SWBA = 0x04,
                          AR_TIMER_MODE_TIM = 0x10, AR_TIMER_MODE_DTIM = 0x20, AR_QUIET_TIMER_EN = 0x40;
inline constexpr uint32_t AR_PCU_MISC_MODE2_ADHOC_MCAST_KEYID_ENABLE = 0x00000002,
                          AR_PCU_MISC_MODE2_HWWAR1 = 0x00000004;
// The four mode filters share the bits of 0x0017. For RUN, clear first and then set, because bit
// 0x200 is in both masks and the reverse order would lose it. Starting from the station filter:
// 0x0017 & ~0x210 = 0x0007, then | 0x200 = 0x0207, so the net effect is that bit 0x10 goes off and
// bit 0x200 comes on.
inline constexpr uint32_t AR_RX_FILTER_STA = 0x0017, AR_RX_FILTER_MONITOR = 0x00b7,
                          AR_RX_FILTER_HOSTAP_9280 = 0x4097, AR_RX_FILTER_OTHER = 0x0097,
                          AR_RX_FILTER_RUN_CLEAR = 0x210, AR_RX_FILTER_RUN_SET = 0x200;
// An entry takes 32 bytes, so entry 1 starts at 0x8820. Entry 128 would land on 0x9800, the first
// baseband register, so the index must stay below the size of the chip's key cache.
constexpr uint32_t AR_KEYTABLE(int entry) { return 0x8800 + 32 * uint32_t(entry); }
// A cleared entry carries type 7, so writing zeros throughout does not mark an entry as empty.
inline constexpr uint32_t AR_KEYTABLE_TYPE_CLR = 7;

// GPIO.
inline constexpr uint32_t AR_GPIO_JTAG_DISABLE = 0x00020000, AR_GPIO_INPUT_EN_VAL_RFSILENT_BB = 0x00008000,
                          AR_GPIO_INPUT_MUX2_RFSILENT = 0x000000f0;
inline constexpr int AR_GPIO_OUTPUT_MUX_AS_OUTPUT = 0;
// This chip has separate enable, input and output words at addresses of its own, so the AR_GPIO_
// registers and their fields do not apply to it.
inline constexpr uint32_t AR7010_GPIO_OE = 0x52000, AR7010_GPIO_IN = 0x52004, AR7010_GPIO_OUT = 0x52008;

// ROM access.
inline constexpr uint32_t AR_EEPROM_OFFSET(uint32_t word) { return 0x2000 + 4 * word; }
// A read at AR_EEPROM_OFFSET(word) starts the access. The 16-bit value in the low half counts once
// both BUSY and PROT_ACCESS have gone off, so poll for the two together.
inline constexpr uint32_t AR_EEPROM_STATUS_DATA_BUSY = 0x00010000,
                          AR_EEPROM_STATUS_DATA_PROT_ACCESS = 0x00040000,
                          AR_EEPROM_STATUS_DATA_VAL = 0x0000ffff;
// Marks an unfilled slot in a ROM list of frequency bins. It must end the search for piers and not
// be taken as a frequency.
inline constexpr uint8_t AR_BCHAN_UNUSED = 0xff;

// Baseband.
inline constexpr uint32_t AR_PHY_TEST = 0x9800, AR_PHY_TURBO = 0x9804, AR_PHY_TIMING3 = 0x9814,
                          AR_PHY_ACTIVE = 0x981c, AR_PHY_RF_CTL2 = 0x9824, AR_PHY_RF_CTL3 = 0x9828,
                          AR_PHY_ADC_CTL = 0x982c, AR_PHY_ADC_SERIAL_CTL = 0x9830, AR_PHY_RF_CTL4 = 0x9834,
                          AR_PHY_SETTLING = 0x9844, AR_PHY_RXGAIN = 0x9848, AR_PHY_DESIRED_SZ = 0x9850,
                          AR_PHY_FIND_SIG = 0x9858, AR_PHY_AGC_CTL1 = 0x985c, AR_PHY_AGC_CONTROL = 0x9860,
                          AR_PHY_CCA = 0x9864, AR_PHY_SFCORR = 0x9868, AR_PHY_SFCORR_LOW = 0x986c,
                          AR_PHY_SYNTH_CONTROL = 0x9874, AR_PHY_BASE_RF = 0x9880,
                          AR_PHY_TIMING_CTRL4 = 0x9920, AR_PHY_SPUR_REG = 0x994c,
                          AR_PHY_POWER_TX_RATE1 = 0x9934, AR_PHY_POWER_TX_RATE2 = 0x9938,
                          AR_PHY_RFBUS_REQ = 0x997c, AR_PHY_TIMING11 = 0x99a0, AR_PHY_RX_CHAINMASK = 0x99a4,
                          AR_PHY_HALFGI = 0x99d0, AR_PHY_CCK_DETECT = 0x9944, AR_PHY_RX_DELAY = 0x9914,
                          AR_PHY_SFCORR_EXT = 0x99c0, AR_PHY_CL_CAL_CTL = 0xa358, AR_PHY_RFBUS_GRANT = 0x9c20,
                          AR_PHY_RADIO_BASE = 0x9c00, AR_PHY_MODE = 0xa200, AR_PHY_CCK_TX_CTRL = 0xa204,
                          AR_PHY_CCK_DETECT_ALT = 0xa208, AR_PHY_GAIN_2GHZ = 0xa20c,
                          AR_PHY_SIGMA_DELTA = 0xa22c, AR_PHY_POWER_TX_RATE3 = 0xa234,
                          AR_PHY_POWER_TX_RATE4 = 0xa238, AR_PHY_TPCRG1 = 0xa258,
                          AR_PHY_TX_PWRCTRL6_0 = 0xa270, AR_PHY_TX_PWRCTRL6_1 = 0xb270,
                          AR_PHY_TX_PWRCTRL7 = 0xa274, AR_PHY_TPCRG5 = 0xa26c, AR_PHY_ANALOG_SWAP = 0xa268,
                          AR_PHY_PDADC_TBL_BASE = 0xa280, AR_PHY_TX_GAIN_TBL_BASE = 0xa300,
                          AR_PHY_CAL_MEAS_BASE = 0xa35c, AR_PHY_CAL_CHAINMASK = 0xa39c,
                          AR_PHY_CH0_TX_PWRCTRL11 = 0xa398, AR_PHY_TX_PWRCTRL9 = 0xa27c,
                          AR_PHY_TX_PWRCTRL_TEMP = 0xa264, AR_PHY_FORCE_CLKEN_CCK = 0xa22c,
                          AR_PHY_TXPWRADJ = 0xa3c8, AR_PHY_CCA_CTRL_0 = 0xa3d8,
                          AR_PHY_TX_GAIN_TBL_COUNT_9285 = 0xa274, AR9285_AN_RF2G1 = 0x7820,
                          AR9285_AN_RF2G2 = 0x7824, AR9285_AN_RF2G3 = 0x7828, AR9285_AN_RF2G4 = 0x782c,
                          AR9285_AN_RF2G6 = 0x7834, AR9285_AN_RF2G7 = 0x7838, AR9285_AN_RF2G8 = 0x783c,
                          AR9285_AN_RF2G9 = 0x7840, AR9285_AN_RXTXBB1 = 0x7854, AR9285_AN_TOP2 = 0x7868,
                          AR9285_AN_TOP3 = 0x786c, AR9285_AN_TOP4 = 0x7830, AR9280_AN_RF2G1_CH0 = 0x7810,
                          AR9280_AN_RF5G1_CH0 = 0x7818, AR9280_AN_RF2G1_CH1 = 0x7834,
                          AR9280_AN_RF5G1_CH1 = 0x783c, AR9280_AN_TOP1 = 0x7890, AR9280_AN_TOP2 = 0x7894,
                          AR9280_PHY_SYNTH_FRAC = 0x7868, AR9287_AN_TOP2_FILTER0 = 0xa1f4,
                          AR9287_AN_TOP2_FILTER1 = 0xa1f8, AR9287_AN_TOP2_FILTER2 = 0xa1fc;
// Bounds of the analog registers, whose writes need a barrier and a settling time. The AR9280_AN_
// and AR9285_AN_ addresses, 0x7810 to 0x7894, lie inside. The same address can mean different
// things on different chips: 0x7834 is AR9280_AN_RF2G1_CH1 but also AR9285_AN_RF2G6, so pick the
// name by the chip's MAC version.
inline constexpr uint32_t AR_ANALOG_FIRST = 0x7800, AR_ANALOG_LAST = 0x78b4;
inline constexpr uint32_t AR_PHY_ACTIVE_EN = 1, AR_PHY_ACTIVE_DIS = 0;
// Setting CAL or NF starts the calibration, and the chip clears the bit when it is done.
// Completion is thus a poll for zero, which must be bounded.
inline constexpr uint32_t AR_PHY_AGC_CONTROL_CAL = 0x00000001, AR_PHY_AGC_CONTROL_NF = 0x00000002,
                          AR_PHY_AGC_CONTROL_FLTR_CAL = 0x00010000;
inline constexpr uint32_t AR_PHY_ADC_CTL_OFF_PWDADC = 0x00008000;
inline constexpr uint32_t AR_PHY_CL_CAL_ENABLE = 0x00000002;
inline constexpr uint32_t AR_PHY_TPCRG1_PD_CAL_ENABLE = 0x00400000;
inline constexpr uint32_t AR_PHY_RFBUS_GRANT_EN = 1;
inline constexpr uint32_t AR_PHY_CCK_DETECT_BB_ENABLE_ANT_FAST_DIV = 0x00002000;
inline constexpr uint32_t AR_PHY_TEST_RFSILENT_BB = 0x00002000;
// Not part of AR_PHY_TURBO_BASE, so a 40 MHz channel has to add it: 0x3c0 | 0x4 = 0x3c4.
inline constexpr uint32_t AR_PHY_FC_DYN2040_EN = 0x00000004;
inline constexpr uint32_t AR_PHY_TURBO_BASE = 0x3c0, AR_PHY_TURBO_KEEP_9285 = 0x00000800;
inline constexpr uint32_t AR_PHY_GTT_VALUE = 0x00190000, AR_PHY_GTTM_VALUE = 0x000f0000;
// The TIMING11 fields do not overlap: phase in bits 0-19, frequency in 20-29, the enable in bit
// 30. They can be built into one word with SM(), which also trims a negative value to its field: a
// phase of -1 becomes 0xfffff.
inline constexpr uint32_t AR_PHY_SPUR_REG_VALUE = 0x03ffff28, AR_PHY_TIMING_CTRL4_SPUR = 0xf0000000,
                          AR_PHY_TIMING11_USE_SPUR = 0x40000000,
                          AR_PHY_TIMING11_SPUR_DELTA_PHASE = 0x000fffff,
                          AR_PHY_TIMING11_SPUR_FREQ_SD = 0x3ff00000;
inline constexpr uint32_t AR_PHY_SFCORR_EXT_SPUR = 0;
// The corrections are signed and stored in two's complement, five bits for Q_Q and six for Q_I, so
// their ranges are -16 to 15 and -32 to 31. SM() packs -3 into Q_Q as 0x1d, but 16 would read back
// as -16, so limit the value before packing it.
inline constexpr uint32_t AR_PHY_TIMING_CTRL4_IQCORR_Q_Q = 0x0000001f,
                          AR_PHY_TIMING_CTRL4_IQCORR_Q_I = 0x000007e0;
// The count field has two bits while ATHN_PD_GAINS is 4, so it holds the count less one: SM() of 3
// gives 0xc000, but SM() of 4 gives 0. There are fields for three gains only.
inline constexpr uint32_t AR_PHY_TPCRG1_NUM_PD_GAIN = 0x0000c000, AR_PHY_TPCRG1_PD_GAIN_1 = 0x00030000,
                          AR_PHY_TPCRG1_PD_GAIN_2 = 0x000c0000, AR_PHY_TPCRG1_PD_GAIN_3 = 0x00300000;
// Shares its register with the gain boundaries, so rewriting those must carry the overlap along.
inline constexpr uint32_t AR_PHY_TPCRG5_PD_GAIN_OVERLAP = 0x0000000f;
// Per-chain baseband registers repeat 0x1000 apart, as AR_PHY_TX_PWRCTRL6_0 at 0xa270 and
// AR_PHY_TX_PWRCTRL6_1 at 0xb270 show. Chain 1's switch register is therefore at 0xa960.
inline constexpr uint32_t AR_PHY_SWITCH_CHAIN_0 = 0x9960, AR_PHY_SWITCH_COM = 0x9964,
                          AR_PHY_EXT_CCA0 = 0x99bc, AR_PHY_CCA_9285 = 0x99b8;
// Needed for channel 14 (2484 MHz) and to be cleared again on other channels, as the bit otherwise
// outlives the channel change.
inline constexpr uint32_t AR_PHY_CCK_TX_CTRL_JAPAN = 0x00000010;
