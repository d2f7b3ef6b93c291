// Process accounting: the record that is appended to the accounting file for each process that exits.
#pragma once

#include "abi/types.h"

// A count of 64ths of a second: a 13-bit mantissa, and above it an exponent of 8.
using comp_t = uint16_t;

inline constexpr unsigned ACCT_HZ = 64;
inline constexpr unsigned COMP_MANTISSA_BITS = 13;

struct acct_record {
    char acct_comm[16]; // not terminated when full
    comp_t acct_utime;
    comp_t acct_stime;
    comp_t acct_etime; // since the process started
    time_t acct_btime; // when that was
    uid_t acct_uid;
    gid_t acct_gid;
    uint16_t acct_mem; // average use, in kilobytes
    comp_t acct_io;    // blocks, counted like seconds
    dev_t acct_tty;    // all ones for none
    uint8_t acct_flag;
};
static_assert(sizeof(acct_record) == 64);
