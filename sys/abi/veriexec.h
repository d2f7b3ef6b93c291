// The requests of /dev/veriexec, which carry property lists.
//
// A file is described by "file", "fp-type", "fp" and "entry-type". Loading also takes "keep-filename" and
// "eval-on-load"; an answer also has "status".
#pragma once

#include "abi/ioctl.h"
#include "abi/proplib.h"

// What a file may be used for.
inline constexpr int VERIEXEC_DIRECT = 0x01;    // run as a program
inline constexpr int VERIEXEC_INDIRECT = 0x02;  // an interpreter, or mapped
inline constexpr int VERIEXEC_FILE = 0x04;      // opened
inline constexpr int VERIEXEC_UNTRUSTED = 0x10; // its fingerprint is computed anew for every use

enum veriexec_status : uint8_t { FINGERPRINT_NOTEVAL, FINGERPRINT_VALID, FINGERPRINT_NOMATCH };

// Values of kern.veriexec.strict.
enum : int { VERIEXEC_LEARNING, VERIEXEC_IDS, VERIEXEC_IPS, VERIEXEC_LOCKDOWN };

inline constexpr auto VERIEXEC_LOAD = ioctl_in<prop_ioctl_ref>('X', 1);
inline constexpr auto VERIEXEC_TABLESIZE = ioctl_in<prop_ioctl_ref>('X', 2);
inline constexpr auto VERIEXEC_DELETE = ioctl_in<prop_ioctl_ref>('X', 3);
inline constexpr auto VERIEXEC_QUERY = ioctl_inout<prop_ioctl_ref>('X', 4);
inline constexpr auto VERIEXEC_DUMP = ioctl_out<prop_ioctl_ref>('X', 5);
inline constexpr auto VERIEXEC_FLUSH = ioctl_void('X', 6);
static_assert(VERIEXEC_QUERY == 0xc0085804);
