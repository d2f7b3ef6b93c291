// Media words: the type of network, its subtype, options and instance in one 32-bit word.
//
// bits 0-4 subtype (bits 13-15 extend it), 5-7 type, 8-15 type-specific options, 16-18 mode, 20-27 options
// for every type, 28-31 instance (the PHY). ifm_status says whether the link is known and up.
#pragma once

#include "abi/types.h"

inline constexpr int IFM_TMASK = 0x000000e0;
inline constexpr int IFM_NMASK = IFM_TMASK;
inline constexpr int IFM_TSHIFT = 5;
inline constexpr int IFM_SMASK = 0x0000001f;
inline constexpr int IFM_ETH_XSHIFT = 13 - 5;
inline constexpr int IFM_ETH_XSMASK = 0x0000e000;
inline constexpr int IFM_OMASK = 0x0000ff00;
inline constexpr int IFM_MMASK = 0x00070000;
inline constexpr int IFM_MSHIFT = 16;
inline constexpr int IFM_GMASK = 0x0ff00000;
inline constexpr int IFM_IMASK = static_cast<int>(0xf0000000);
inline constexpr int IFM_ISHIFT = 28;

inline constexpr int IFM_ETHER = 0x00000020;
inline constexpr int IFM_IEEE80211 = 0x00000080;

// Subtypes every type has.
inline constexpr int IFM_AUTO = 0;
inline constexpr int IFM_MANUAL = 1;
inline constexpr int IFM_NONE = 2;

// Ethernet subtypes and options.
inline constexpr int IFM_10_T = 3;
inline constexpr int IFM_10_2 = 4;
inline constexpr int IFM_10_5 = 5;
inline constexpr int IFM_100_TX = 6;
inline constexpr int IFM_100_FX = 7;
inline constexpr int IFM_100_T4 = 8;
inline constexpr int IFM_1000_SX = 11;
inline constexpr int IFM_1000_T = 16;
inline constexpr int IFM_HPNA_1 = 17;
inline constexpr int IFM_OTHER = 31;
inline constexpr int IFM_ETH_MASTER = 0x00000100; // the 1000BASE-T PHY is clock master
inline constexpr int IFM_ETH_RXPAUSE = 0x00000200;
inline constexpr int IFM_ETH_TXPAUSE = 0x00000400;

// Options of every type.
inline constexpr int IFM_FDX = 0x00100000;
inline constexpr int IFM_HDX = 0x00200000;
inline constexpr int IFM_FLOW = 0x00400000;
inline constexpr int IFM_FLAG0 = 0x01000000;
inline constexpr int IFM_LOOP = 0x08000000;

// ifm_status
inline constexpr int IFM_AVALID = 0x1; // the status is known
inline constexpr int IFM_ACTIVE = 0x2; // the link is up

constexpr int IFM_TYPE(int word) { return word & IFM_NMASK; }
constexpr int IFM_SUBTYPE(int word)
{
    return (word & IFM_SMASK) | ((word & IFM_ETH_XSMASK) >> IFM_ETH_XSHIFT);
}
constexpr int IFM_INST(int word) { return static_cast<unsigned>(word & IFM_IMASK) >> IFM_ISHIFT; }
constexpr int IFM_OPTIONS(int word) { return word & (IFM_OMASK | IFM_GMASK); }
