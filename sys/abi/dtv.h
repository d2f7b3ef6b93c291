// Digital television: the records of the frontend and demultiplexer files, in the layouts of the published
// version-3 records of that interface, with the system's own request numbers (group 'D').
#pragma once

#include "abi/ioctl.h"

// Describes a tuner and selects which part of its stream a program receives. A frontend file
// reports its abilities in dtv_frontend_info, takes a frequency and a modulation in
// dtv_frontend_params, and reports reception as DTV_FE_HAS_ bits. A demultiplexer file takes a
// section filter or a PES filter, both keyed by packet identifier. The record sizes are asserted
// because they are part of the request numbers.
enum dtv_frontend_type : int32_t { DTV_FE_QPSK = 0, DTV_FE_QAM = 1, DTV_FE_OFDM = 2, DTV_FE_ATSC = 3 };

inline constexpr uint32_t DTV_FE_CAN_QAM_64 = 0x2000, DTV_FE_CAN_QAM_256 = 0x8000, DTV_FE_CAN_8VSB = 0x200000;
inline constexpr uint32_t DTV_FE_HAS_SIGNAL = 0x01, DTV_FE_HAS_CARRIER = 0x02, DTV_FE_HAS_VITERBI = 0x04,
                          DTV_FE_HAS_SYNC = 0x08, DTV_FE_HAS_LOCK = 0x10;
// Values for the modulation field, one at a time; unlike the flags above, they are not bits to
// combine.
inline constexpr uint32_t DTV_QAM_64 = 3, DTV_QAM_256 = 5, DTV_VSB_8 = 7;

struct dtv_frontend_info {
    char name[128];
    int32_t type;
    uint32_t frequency_min, frequency_max, frequency_stepsize, frequency_tolerance;
    uint32_t symbol_rate_min, symbol_rate_max, symbol_rate_tolerance;
    uint32_t notifier_delay;
    uint32_t caps;
};
static_assert(sizeof(dtv_frontend_info) == 168);

struct dtv_frontend_params {
    uint32_t frequency; // Hz
    uint32_t inversion;
    union {
        uint32_t modulation; // for ATSC
        // Fixes the union at 28 bytes, which makes the record 4 + 4 + 28 = 36 bytes, although ATSC
        // uses only the first 4 of the union.
        uint8_t raw[28];
    } u;
};
static_assert(sizeof(dtv_frontend_params) == 36);

inline constexpr unsigned DTV_FILTER_SIZE = 16;
inline constexpr uint32_t DTV_CHECK_CRC = 0x1, DTV_ONESHOT = 0x2, DTV_IMMEDIATE_START = 0x4;
// A packet identifier has 13 bits, 0 to 8191, so 8192 cannot be a real one.
inline constexpr uint16_t DTV_PID_ALL = 8192;
inline constexpr uint32_t DTV_INPUT_FRONTEND = 0, DTV_OUTPUT_TSDEMUX_TAP = 2;

struct dtv_sct_filter_params {
    uint16_t pid;
    uint8_t filter[DTV_FILTER_SIZE];
    uint8_t mask[DTV_FILTER_SIZE];
    uint8_t mode[DTV_FILTER_SIZE];
    // Two bytes of padding come first: 2 + 3 * 16 = 50 is rounded up to 52, and the record ends at
    // 60.
    uint32_t timeout;
    uint32_t flags;
};
static_assert(sizeof(dtv_sct_filter_params) == 60);

struct dtv_pes_filter_params {
    uint16_t pid;
    uint32_t input;
    uint32_t output;
    uint32_t pes_type;
    uint32_t flags;
};
static_assert(sizeof(dtv_pes_filter_params) == 20);

inline constexpr auto DTV_FE_READ_STATUS = ioctl_out<uint32_t>('D', 0);
inline constexpr auto DTV_FE_READ_BER = ioctl_out<uint32_t>('D', 1);
inline constexpr auto DTV_FE_READ_SNR = ioctl_out<uint16_t>('D', 2);
inline constexpr auto DTV_FE_READ_SIGNAL_STRENGTH = ioctl_out<uint16_t>('D', 3);
inline constexpr auto DTV_FE_SET_FRONTEND = ioctl_inout<dtv_frontend_params>('D', 5);
inline constexpr auto DTV_FE_GET_INFO = ioctl_out<dtv_frontend_info>('D', 8);
inline constexpr auto DTV_DMX_START = ioctl_void('D', 100);
inline constexpr auto DTV_DMX_STOP = ioctl_void('D', 101);
inline constexpr auto DTV_DMX_SET_FILTER = ioctl_in<dtv_sct_filter_params>('D', 102);
inline constexpr auto DTV_DMX_SET_PES_FILTER = ioctl_in<dtv_pes_filter_params>('D', 103);
// Encodes no direction or size, so the number alone does not tell generic code of anything to
// copy.
inline constexpr auto DTV_DMX_SET_BUFFER_SIZE = ioctl_void('D', 104);
inline constexpr auto DTV_DMX_ADD_PID = ioctl_in<uint16_t>('D', 106);
inline constexpr auto DTV_DMX_REMOVE_PID = ioctl_in<uint16_t>('D', 107);
static_assert(DTV_FE_READ_STATUS == 0x40044400 && DTV_FE_READ_SNR == 0x40024402 &&
              DTV_FE_GET_INFO == 0x40a84408);
static_assert(DTV_FE_SET_FRONTEND == 0xc0244405 && DTV_DMX_START == 0x20004464 &&
              DTV_DMX_SET_FILTER == 0x803c4466);
static_assert(DTV_DMX_SET_PES_FILTER == 0x80144467 && DTV_DMX_ADD_PID == 0x8002446a &&
              DTV_DMX_REMOVE_PID == 0x8002446b);

// Minor numbers: unit in the low four bits, the kind of file above them.
inline constexpr unsigned DTV_UNIT_MASK = 0x0f, DTV_KIND_SHIFT = 4;
// Unit 3 of the demultiplexer has minor number (1 << 4) | 3 = 19; four bits leave room for units 0
// to 15.
inline constexpr unsigned DTV_KIND_FRONTEND = 0, DTV_KIND_DEMUX = 1, DTV_KIND_DVR = 2;
