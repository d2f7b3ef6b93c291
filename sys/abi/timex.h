// The clock discipline (RFC 1589, in nanoseconds) and pulse-per-second capture (RFC 2783).
#pragma once

#include "abi/ioctl.h"
#include "abi/time.h"

// timex::modes
enum : uint32_t {
    // These bits say which members of timex a call changes; a member whose bit is clear is not
    // taken from the record.
    MOD_OFFSET = 0x1,
    MOD_FREQUENCY = 0x2,
    MOD_MAXERROR = 0x4,
    MOD_ESTERROR = 0x8,
    MOD_STATUS = 0x10,
    MOD_TIMECONST = 0x20,
    MOD_PPSMAX = 0x40,
    MOD_TAI = 0x80,
    MOD_MICRO = 0x1000,
    MOD_NANO = 0x2000,
    MOD_CLKB = 0x4000,
    MOD_CLKA = 0x8000,
};

// timex::status
enum : int32_t {
    STA_PLL = 0x1,
    STA_PPSFREQ = 0x2,
    STA_PPSTIME = 0x4,
    STA_FLL = 0x8,
    STA_INS = 0x10,
    STA_DEL = 0x20,
    STA_UNSYNC = 0x40,
    STA_FREQHOLD = 0x80,
    STA_PPSSIGNAL = 0x100,
    STA_PPSJITTER = 0x200,
    STA_PPSWANDER = 0x400,
    STA_PPSERROR = 0x800,
    STA_CLOCKERR = 0x1000,
    STA_NANO = 0x2000,
    STA_MODE = 0x4000,
    STA_CLK = 0x8000,
    // Covers the eight bits from STA_PPSSIGNAL (0x100) to STA_CLK (0x8000). The bits that a caller
    // may change, STA_PLL to STA_FREQHOLD, all lie in the low byte, so a new writable flag must
    // not be placed inside this mask.
    STA_READ_ONLY = 0xff00,
};

// Programs see these as plain numbers, 0 for TIME_OK to 5 for TIME_ERROR, so the order is part of
// the interface.
enum ntp_clock_state : int32_t { TIME_OK, TIME_INS, TIME_DEL, TIME_OOP, TIME_WAIT, TIME_ERROR };

struct timex {
    uint32_t modes;
    int32_t offset; // microseconds, or nanoseconds with STA_NANO
    // One part per million is 65536, so -32768 slows the clock by half a part per million.
    int32_t freq;   // parts per million, with 16 bits of fraction
    int32_t maxerror;
    int32_t esterror;
    int32_t status;
    int32_t constant;
    int32_t precision;
    int32_t tolerance;
    int32_t ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt; // left as they are
};
static_assert(sizeof(timex) == 68);

struct ntptimeval {
    timespec time;
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};
static_assert(sizeof(ntptimeval) == 32);

inline constexpr int32_t PPS_API_VERS_1 = 1;

enum : int32_t {
    PPS_CAPTUREASSERT = 0x1,
    PPS_CAPTURECLEAR = 0x2,
    PPS_CAPTUREBOTH = 0x3,
    PPS_OFFSETASSERT = 0x10,
    PPS_OFFSETCLEAR = 0x20,
    PPS_TSFMT_TSPEC = 0x1000,
};

// No assertion follows the type, but the one on PPS_IOC_SETPARAMS fixes its size: 4 + 4 + 2 × 16 =
// 40 bytes, 0x28 in the request word.
struct pps_params_t {
    int32_t api_version;
    int32_t mode;
    timespec assert_off_tu;
    timespec clear_off_tu;
};

struct pps_info_t {
    uint32_t assert_sequence;
    uint32_t clear_sequence;
    timespec assert_tu;
    timespec clear_tu;
    int32_t current_mode;
    int32_t padding;
};

inline constexpr auto PPS_IOC_CREATE = ioctl_void('1', 1);
inline constexpr auto PPS_IOC_DESTROY = ioctl_void('1', 2);
inline constexpr auto PPS_IOC_SETPARAMS = ioctl_in<pps_params_t>('1', 3);
inline constexpr auto PPS_IOC_GETPARAMS = ioctl_out<pps_params_t>('1', 4);
inline constexpr auto PPS_IOC_GETCAP = ioctl_out<int32_t>('1', 5);
inline constexpr auto PPS_IOC_FETCH = ioctl_inout<pps_info_t>('1', 6);
inline constexpr auto PPS_IOC_KCBIND = ioctl_in<int32_t>('1', 7);
// A request word holds the direction in its top bits, then the argument's length, the group and
// the number. In 0xc0303106 these are both ways, 0x30 for the 48 bytes of pps_info_t, 0x31 for
// '1', and 6.
static_assert(PPS_IOC_SETPARAMS == 0x80283103 && PPS_IOC_FETCH == 0xc0303106);
