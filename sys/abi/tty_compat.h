// The terminal requests of old releases: the 4.3 "sgtty" interface, and pseudo-terminals with short names.
#pragma once

#include "abi/ioctl.h"

struct sgtty_mode {
    // An int8_t ends at 127, so a rate such as 9600 can't be stored here directly and has to be
    // translated to and from a code.
    int8_t ispeed; // a speed code
    int8_t ospeed;
    uint8_t erase;
    uint8_t kill;
    uint16_t flags; // the low half of the SG_* word
};

// The members are matched by position only. All three sgtty records are six bytes long, so their
// length alone does not tell them apart; the request number does.
struct sgtty_chars {
    uint8_t interrupt, quit, start, stop, end_of_file, break_line;
};

struct sgtty_local_chars {
    uint8_t suspend, delayed_suspend, reprint, flush_output, word_erase, literal_next;
};

inline constexpr uint32_t SG_TANDEM = 0x1; // input flow control
inline constexpr uint32_t SG_CBREAK = 0x2; // a character at a time, with signals
inline constexpr uint32_t SG_ECHO = 0x8;
inline constexpr uint32_t SG_CRMOD = 0x10;
inline constexpr uint32_t SG_RAW = 0x20;
inline constexpr uint32_t SG_ODD_PARITY = 0x40;
inline constexpr uint32_t SG_EVEN_PARITY = 0x80;
inline constexpr uint32_t SG_ANY_PARITY = SG_ODD_PARITY | SG_EVEN_PARITY;
inline constexpr uint32_t SG_EXPAND_TABS = 0xc00;
// The high half is the local mode word.
inline constexpr unsigned SG_LOCAL_SHIFT = 16;
// From here on the flags do not fit in sgtty_mode::flags. The local mode word holds them shifted
// down by SG_LOCAL_SHIFT: SG_TOSTOP, 0x400000, is 0x40 there.
inline constexpr uint32_t SG_BACKSPACE_ERASE = 0x10000;
inline constexpr uint32_t SG_PRINT_ERASE = 0x20000;
inline constexpr uint32_t SG_SCREEN_ERASE = 0x40000;
inline constexpr uint32_t SG_CARRIER_FLOW = 0x100000;
inline constexpr uint32_t SG_LITERAL_OUTPUT = 0x200000;
// This flag, SG_FLUSHOUTPUT, SG_PENDINPUT and SG_NOFLSH have the same values as their counterparts
// among the local flags of termios. That is not so for the whole word: SG_ECHO_CONTROL is
// 0x10000000, but ECHOCONTROL is 0x40.
inline constexpr uint32_t SG_TOSTOP = 0x400000;
inline constexpr uint32_t SG_FLUSHOUTPUT = 0x800000;
inline constexpr uint32_t SG_NO_HANGUP = 0x1000000;
inline constexpr uint32_t SG_SCREEN_KILL = 0x4000000;
inline constexpr uint32_t SG_PASS8 = 0x8000000;
inline constexpr uint32_t SG_ECHO_CONTROL = 0x10000000;
inline constexpr uint32_t SG_PENDINPUT = 0x20000000;
inline constexpr uint32_t SG_ONLY_START = 0x40000000; // no other character restarts output
inline constexpr uint32_t SG_NOFLSH = 0x80000000;

inline constexpr auto TIOCGETD_43 = ioctl_out<int>('t', 0);
inline constexpr auto TIOCSETD_43 = ioctl_in<int>('t', 1);
inline constexpr auto TIOCGETP = ioctl_out<sgtty_mode>('t', 8);
inline constexpr auto TIOCSETP = ioctl_in<sgtty_mode>('t', 9); // discards input
// Takes the same record as TIOCSETP, but leaves queued input in place.
inline constexpr auto TIOCSETN = ioctl_in<sgtty_mode>('t', 10);
inline constexpr auto TIOCSETC = ioctl_in<sgtty_chars>('t', 17);
inline constexpr auto TIOCGETC = ioctl_out<sgtty_chars>('t', 18);
// Shares group and number with TIOCCONS, which takes an int. Only the direction and length bits
// separate the two, so a handler must compare the whole word.
inline constexpr auto TIOCCONS_43 = ioctl_void('t', 98);
inline constexpr auto TIOCGLTC = ioctl_out<sgtty_local_chars>('t', 116);
inline constexpr auto TIOCSLTC = ioctl_in<sgtty_local_chars>('t', 117);
inline constexpr auto TIOCLGET = ioctl_out<int>('t', 124);
inline constexpr auto TIOCLSET = ioctl_in<int>('t', 125);
// TIOCLBIC clears the given bits of the local mode word and TIOCLBIS sets them, while TIOCLSET
// replaces the word.
inline constexpr auto TIOCLBIC = ioctl_in<int>('t', 126);
inline constexpr auto TIOCLBIS = ioctl_in<int>('t', 127);
static_assert(TIOCSETP == 0x80067409 && TIOCSETC == 0x80067411 && TIOCSLTC == 0x80067475);

struct ptmget_60 {
    int master;
    int slave;
    // With its terminator a path has 15 characters at most: "/dev/pts/123456" just fits, and one
    // more digit would not.
    char master_path[16];
    char slave_path[16];
};

inline constexpr auto TIOCPTMGET_60 = ioctl_out<ptmget_60>('t', 70);
inline constexpr auto TIOCPTSNAME_60 = ioctl_out<ptmget_60>('t', 72);
// The numbers 70 and 72 also belong to the requests that use ptmget. The length keeps them apart:
// this record has 4 + 4 + 16 + 16 = 40 bytes (0x28), while ptmget has 2056 (0x808), which gives
// 0x48087446.
static_assert(TIOCPTMGET_60 == 0x40287446);
