// Registers of the Realtek RTL8188C/RTL8192C, RTL8188E and RTL8192E USB wireless chips, reached by vendor
// request 5 with the byte address in wValue. Values are little-endian.
#pragma once

#include "lib/base.h"

inline constexpr uint8_t R92C_REQ_REGS = 5;

// System and power.
inline constexpr uint16_t R92C_SYS_ISO_CTRL = 0x0000, R92C_SYS_FUNC_EN = 0x0002, R92C_APS_FSMCO = 0x0004,
                          R92C_APS_FSMCO_1 = 0x0005, R92C_APS_FSMCO_2 = 0x0006, R92C_SYS_CLKR = 0x0008,
                          R92C_AFE_MISC = 0x0010, R92C_SPS0_CTRL_1 = 0x0011, R92C_SPS0_CTRL_2 = 0x0014,
                          R92C_RSV_CTRL = 0x001c, R92C_RF_CTRL = 0x001f, R92C_LDOA15_CTRL = 0x0020,
                          R92C_LDOV12D_CTRL = 0x0021, R92C_LPLDO_CTRL = 0x0023, R92C_AFE_XTAL_CTRL = 0x0024,
                          R92C_AFE_XTAL_CTRL_1 = 0x0026, R92C_AFE_PLL_CTRL = 0x0028,
                          R92E_AFE_XTAL_CTRL_EXT = 0x002c, R92C_EFUSE_CTRL = 0x0030,
                          R92C_GPIO_MUXCFG = 0x0040, R92C_GPIO_IO_SEL = 0x0042, R92C_GPIO_OUT = 0x0043,
                          R92C_GPIO_CTRL = 0x0044, R92C_GPIO_IN_BYTE = 0x0046, R92C_LEDCFG0 = 0x004c,
                          R92E_LEDCFG1 = 0x004d, R92E_LEDCFG2 = 0x004e, R92E_LDO_SWR_CTRL = 0x007c,
                          R92E_SYS_SWR_CTRL = 0x0078, R92C_MCUFWDL = 0x0080, R92C_MCUFWDL_1 = 0x0081,
                          R92C_MCUFWDL_2 = 0x0082, R92C_HMEBOX_EXT0 = 0x0088, R88E_HIMR = 0x00b0,
                          R88E_HISR = 0x00b4, R88E_HIMRE = 0x00b8, R92C_BONDING = 0x00ec,
                          R92C_SYS_CFG = 0x00f0;

// MAC.
inline constexpr uint16_t R92C_CR = 0x0100, R92C_PBP = 0x0104, R92C_TRXDMA_CTRL = 0x010c,
                          R92C_TRXFF_BNDY = 0x0114, R92C_TRXFF_BNDY_RX = 0x0116, R92C_HIMR = 0x0120,
                          R92C_HISR = 0x0124, R92C_HMETFR = 0x01cc, R92C_MCUTST_1 = 0x01cf,
                          R92C_HMEBOX0 = 0x01d0, R92C_LLT_INIT = 0x01e0, R92E_HMEBOX_EXT0 = 0x01f0,
                          R92C_RQPN = 0x0200, R92C_TDECTRL_1 = 0x0209, R92C_RQPN_NPQ = 0x0214,
                          R92E_AUTO_LLT = 0x0224, R92C_TXPKTBUF_BCNQ_BDNY = 0x0424,
                          R92C_TXPKTBUF_MGQ_BDNY = 0x0425, R92C_TXPKTBUF_WMAC_LBK_BF_HD = 0x045d,
                          R92C_APSD_CTRL = 0x0600, R92C_FWDL_WINDOW = 0x1000, R92C_USB_INFO = 0xfe10,
                          R92C_USB_EPNUM = 0xfe66;

// Bits.
inline constexpr uint16_t R92C_SYS_ISO_CTRL_EFUSE = 0x8000, R92C_SYS_ISO_CTRL_MD2PP = 0x0001,
                          R92C_SYS_ISO_CTRL_IP2MAC = 0x0200;
inline constexpr uint16_t R92C_SYS_FUNC_EN_CPUEN = 0x0400, R92C_SYS_FUNC_EN_ELDR = 0x1000;
inline constexpr uint16_t R92C_SYS_CLKR_ANA8M_LOADER = 0x0022;
inline constexpr uint16_t R92C_RSV_CTRL_WLOCK = 0x0100;
inline constexpr uint32_t R92C_EFUSE_CTRL_VALID = 0x80000000, R92C_EFUSE_CTRL_KEEP = 0x7ffc00ff;
inline constexpr uint8_t R92C_MCUFWDL_EN = 0x01, R92C_MCUFWDL_RDY = 0x02, R92C_MCUFWDL_CHKSUM_RPT = 0x04,
                         R92C_MCUFWDL_WINTINI_RDY = 0x40, R92C_MCUFWDL_RAM_DL_SEL = 0x80;
inline constexpr uint8_t R92C_MCUFWDL_2_ROM_DLEN = 0x08; // in the third byte, cleared for a RAM download
inline constexpr uint32_t R92C_MCUFWDL_PAGE_KEEP = 0xfff8ffff;
inline constexpr unsigned R92C_MCUFWDL_PAGE_SHIFT = 16;
inline constexpr uint32_t R92C_BONDING_MASK = 0x00c00000, R92C_BONDING_1T2R = 0x00400000;
inline constexpr uint32_t R92C_SYS_CFG_UMC = 0x00080000, R92C_SYS_CFG_VERSION = 0x0000f000,
                          R92C_SYS_CFG_TEST_CHIP = 0x00800000, R92C_SYS_CFG_TYPE_92C = 0x08000000,
                          R92E_SYS_CFG_SPS_SEL = 0x01000000;
inline constexpr uint8_t R92C_MCUTST_1_RESET = 0x20;
inline constexpr uint8_t R92C_APS_FSMCO_PFM_ALDN = 0x02; // the byte's autoload-done bit
inline constexpr uint16_t R92C_APS_FSMCO_APFM_ONMAC = 0x0100, R92C_APS_FSMCO_DEFAULT = 0x0812;
inline constexpr uint8_t R88E_APS_FSMCO_2_POWER_READY = 0x02, R88E_APS_FSMCO_1_ONMAC = 0x01;
inline constexpr uint16_t R92E_APS_FSMCO_CLEAR_15 = 0x7fff, R92E_APS_FSMCO_CLEAR_11_12 = 0xe7ff;
inline constexpr uint32_t R92E_APS_FSMCO_ENABLE_16 = 0x00010000;
inline constexpr uint8_t R92C_APSD_CTRL_OFF = 0x40, R92C_APSD_CTRL_OFF_STATUS = 0x80;
inline constexpr uint16_t R92C_CR_ENABLE_92C = 0x02ff, R88E_CR_ENABLE = 0x063f, R92E_CR_ENABLE = 0x023f;
inline constexpr uint8_t R92C_PBP_PAGES = 0x11;
inline constexpr uint16_t R92C_TRXDMA_CTRL_KEEP = 0x000f;
inline constexpr uint16_t R92C_QMAP_HQ = 0xfff0, R92C_QMAP_NQ = 0xaaa0, R92C_QMAP_LQ = 0x5550,
                          R92C_QMAP_HQ_NQ = 0xfaf0, R92C_QMAP_HQ_LQ = 0xf5f0, R92C_QMAP_3EP = 0xf5b0;
inline constexpr uint16_t R92C_RX_BOUNDARY_92C = 0x27ff, R88E_RX_BOUNDARY = 0x23ff;
inline constexpr uint32_t R92C_LLT_INIT_WRITE = 0x40000000, R92C_LLT_INIT_OP_MASK = 0xc0000000;
inline constexpr uint8_t R92C_LLT_END = 0xff;
inline constexpr uint32_t R92C_RQPN_LD = 0x80000000;
inline constexpr uint32_t R88E_RQPN_VALUE = 0x808e000d; // 13 pages each for N and H, 142 public
inline constexpr uint16_t R88E_RQPN_NPQ_VALUE = 0x000d;
inline constexpr uint32_t R92E_AUTO_LLT_START = 0x00010000;
inline constexpr uint16_t R92C_USB_EPNUM_HQ = 0x000f, R92C_USB_EPNUM_NQ = 0x00f0, R92C_USB_EPNUM_LQ = 0x0f00;
inline constexpr uint8_t R92C_USB_INFO_VALUE = 0x19, R92C_SPS0_VALUE = 0x2b;
inline constexpr uint8_t R92E_LDO_SWR_SPS = 0xc3, R92E_LDO_SWR_LDO = 0x83;
inline constexpr uint8_t R88E_AFE_XTAL_GATE = 0x80;
