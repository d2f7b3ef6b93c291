// The management registers of an IEEE 802.3 clause 22 PHY, and the bits of them that the drivers use.
#pragma once

#include "lib/base.h"

inline constexpr int MII_BMCR = 0; // control
inline constexpr int MII_BMSR = 1; // status
inline constexpr int MII_PHYIDR1 = 2;
inline constexpr int MII_PHYIDR2 = 3;
inline constexpr int MII_ANAR = 4;   // autonegotiation advertisement
inline constexpr int MII_ANLPAR = 5; // link partner ability
inline constexpr int MII_ANER = 6;
inline constexpr int MII_100T2CR = 9;  // 1000BASE-T control
inline constexpr int MII_100T2SR = 10; // 1000BASE-T status
inline constexpr int MII_EXTSR = 15;

inline constexpr uint16_t BMCR_RESET = 0x8000;
inline constexpr uint16_t BMCR_LOOP = 0x4000;
inline constexpr uint16_t BMCR_SPEED0 = 0x2000; // with SPEED1 clear: 100 Mb/s
inline constexpr uint16_t BMCR_AUTOEN = 0x1000;
inline constexpr uint16_t BMCR_PDOWN = 0x0800;
inline constexpr uint16_t BMCR_ISO = 0x0400;
inline constexpr uint16_t BMCR_STARTNEG = 0x0200;
inline constexpr uint16_t BMCR_FDX = 0x0100;
inline constexpr uint16_t BMCR_SPEED1 = 0x0040; // with SPEED0 clear: 1000 Mb/s
inline constexpr uint16_t BMCR_S10 = 0;
inline constexpr uint16_t BMCR_S100 = BMCR_SPEED0;
inline constexpr uint16_t BMCR_S1000 = BMCR_SPEED1;

inline constexpr uint16_t BMSR_100T4 = 0x8000;
inline constexpr uint16_t BMSR_100TXFDX = 0x4000;
inline constexpr uint16_t BMSR_100TXHDX = 0x2000;
inline constexpr uint16_t BMSR_10TFDX = 0x1000;
inline constexpr uint16_t BMSR_10THDX = 0x0800;
inline constexpr uint16_t BMSR_EXTSTAT = 0x0100;
inline constexpr uint16_t BMSR_ACOMP = 0x0020;
inline constexpr uint16_t BMSR_ANEG = 0x0008;
inline constexpr uint16_t BMSR_LINK = 0x0004;
inline constexpr uint16_t BMSR_MEDIAMASK = 0xff00; // abilities: a PHY shows at least one
inline constexpr uint16_t BMSR_MEDIA = 0xfe00;     // the 10/100 abilities, and extended status
// The 10/100 abilities of BMSR sit 6 bits above the same abilities in ANAR.
inline constexpr int BMSR_MEDIA_TO_ANAR_SHIFT = 6;
inline constexpr uint16_t ANAR_MEDIA_FROM_BMSR = 0x03f8;

inline constexpr uint16_t ANAR_NP = 0x8000;
inline constexpr uint16_t ANAR_ASYM_PAUSE = 0x0800;
inline constexpr uint16_t ANAR_PAUSE = 0x0400;
inline constexpr uint16_t ANAR_T4 = 0x0200;
inline constexpr uint16_t ANAR_TX_FD = 0x0100;
inline constexpr uint16_t ANAR_TX = 0x0080;
inline constexpr uint16_t ANAR_10_FD = 0x0040;
inline constexpr uint16_t ANAR_10 = 0x0020;
inline constexpr uint16_t ANAR_CSMA = 0x0001; // the selector of IEEE 802.3
inline constexpr uint16_t ANAR_PAUSE_BOTH = ANAR_PAUSE | ANAR_ASYM_PAUSE;
inline constexpr uint16_t ANAR_10_100 = ANAR_T4 | ANAR_TX_FD | ANAR_TX | ANAR_10_FD | ANAR_10;

// The advertisement of a 1000BASE-X PHY.
inline constexpr uint16_t ANAR_X_FD = 0x0020;
inline constexpr uint16_t ANAR_X_HD = 0x0040;
inline constexpr uint16_t ANAR_X_PAUSE_BOTH = 0x0180;
inline constexpr int ANAR_X_TO_PAUSE_SHIFT = 3; // moves its pause bits to where a copper PHY has them

inline constexpr uint16_t GTCR_MAN_MS = 0x1000;
inline constexpr uint16_t GTCR_ADV_MS = 0x0800;
inline constexpr uint16_t GTCR_ADV_1000TFDX = 0x0200;
inline constexpr uint16_t GTCR_ADV_1000THDX = 0x0100;

inline constexpr uint16_t GTSR_MS_RES = 0x4000;
inline constexpr uint16_t GTSR_LP_1000TFDX = 0x0800;
inline constexpr uint16_t GTSR_LP_1000THDX = 0x0400;

inline constexpr uint16_t EXTSR_1000XFDX = 0x8000;
inline constexpr uint16_t EXTSR_1000XHDX = 0x4000;
inline constexpr uint16_t EXTSR_1000TFDX = 0x2000;
inline constexpr uint16_t EXTSR_1000THDX = 0x1000;
inline constexpr uint16_t EXTSR_MEDIAMASK = 0xf000;
inline constexpr uint16_t EXTSR_1000X = EXTSR_1000XFDX | EXTSR_1000XHDX;
inline constexpr uint16_t EXTSR_1000T = EXTSR_1000TFDX | EXTSR_1000THDX;

// The identifier registers: the OUI's bits 3 to 24, then a 6-bit model and a 4-bit revision.
inline constexpr uint32_t MII_MODEL(uint16_t id2) { return (id2 >> 4) & 0x3f; }
inline constexpr uint32_t MII_REV(uint16_t id2) { return id2 & 0xf; }
