// Control requests of terminals, serial lines and pseudo-terminals.
#pragma once

#include "abi/ioctl.h"
#include "abi/termios.h"
#include "abi/time.h"

struct winsize {
    uint16_t rows;
    uint16_t columns;
    uint16_t x_pixels;
    uint16_t y_pixels;

    bool operator==(const winsize&) const = default;
};

inline constexpr size_t TTY_LDISC_NAME_SIZE = 32;
struct ttyldisc_name {
    char text[TTY_LDISC_NAME_SIZE];
};

// The two sides of a pseudo-terminal.
inline constexpr size_t PTMGET_PATH_SIZE = 1024;
struct ptmget {
    int master;
    int slave;
    char master_path[PTMGET_PATH_SIZE];
    char slave_path[PTMGET_PATH_SIZE];
};

// Any terminal.
inline constexpr auto TIOCHPCL = ioctl_void('t', 2); // hang up on the last close
inline constexpr auto TIOCEXCL = ioctl_void('t', 13);
inline constexpr auto TIOCNXCL = ioctl_void('t', 14);
inline constexpr auto TIOCFLUSH = ioctl_in<int>('t', 16); // TTY_FLUSH_*; 0 for both
inline constexpr auto TIOCGETA = ioctl_out<termios>('t', 19);
inline constexpr auto TIOCSETA = ioctl_in<termios>('t', 20);
inline constexpr auto TIOCSETAW = ioctl_in<termios>('t', 21); // after output has drained
inline constexpr auto TIOCSETAF = ioctl_in<termios>('t', 22); // and with input discarded
inline constexpr auto TIOCGETD = ioctl_out<int>('t', 26);     // the line discipline, by number
inline constexpr auto TIOCSETD = ioctl_in<int>('t', 27);
inline constexpr auto TIOCGLINED = ioctl_out<ttyldisc_name>('t', 66);
inline constexpr auto TIOCSLINED = ioctl_in<ttyldisc_name>('t', 67);
inline constexpr auto TIOCDRAIN = ioctl_void('t', 94);
inline constexpr auto TIOCSCTTY = ioctl_void('t', 97);
inline constexpr auto TIOCCONS = ioctl_in<int>('t', 98); // take the console's output
inline constexpr auto TIOCGSID = ioctl_out<int>('t', 99);
inline constexpr auto TIOCSTAT = ioctl_in<int>('t', 101); // print the status line
inline constexpr auto TIOCSWINSZ = ioctl_in<winsize>('t', 103);
inline constexpr auto TIOCGWINSZ = ioctl_out<winsize>('t', 104);
inline constexpr auto TIOCSTART = ioctl_void('t', 110);
inline constexpr auto TIOCSTOP = ioctl_void('t', 111);
inline constexpr auto TIOCNOTTY = ioctl_void('t', 113);   // on /dev/tty only
inline constexpr auto TIOCSTI = ioctl_in<char>('t', 114); // as if typed
inline constexpr auto TIOCOUTQ = ioctl_out<int>('t', 115);
inline constexpr auto TIOCSPGRP = ioctl_in<int>('t', 118);
inline constexpr auto TIOCGPGRP = ioctl_out<int>('t', 119);
inline constexpr auto TIOCSQSIZE = ioctl_in<int>('t', 128);
inline constexpr auto TIOCGQSIZE = ioctl_out<int>('t', 129);
static_assert(TIOCGETA == 0x402c7413 && TIOCSLINED == 0x80207443 && TIOCSWINSZ == 0x80087467);

inline constexpr int TTY_FLUSH_INPUT = 0x1;
inline constexpr int TTY_FLUSH_OUTPUT = 0x2;
inline constexpr int TTY_FLUSH_BOTH = TTY_FLUSH_INPUT | TTY_FLUSH_OUTPUT;

// The traditional numbers of line disciplines.
enum : int {
    TTYDISC = 0,
    NTTYDISC = 2,
    TABLDISC = 3,
    SLIPDISC = 4,
    PPPDISC = 5,
    STRIPDISC = 6,
    HDLCDISC = 9,
};

// Serial lines.
inline constexpr auto TIOCDCDTIMESTAMP = ioctl_out<timeval>('t', 88); // when the carrier last came
inline constexpr auto TIOCSFLAGS = ioctl_in<int>('t', 92);            // TIOCFLAG_*
inline constexpr auto TIOCGFLAGS = ioctl_out<int>('t', 93);
inline constexpr auto TIOCMGET = ioctl_out<int>('t', 106); // TIOCM_*
inline constexpr auto TIOCMBIC = ioctl_in<int>('t', 107);
inline constexpr auto TIOCMBIS = ioctl_in<int>('t', 108);
inline constexpr auto TIOCMSET = ioctl_in<int>('t', 109);
inline constexpr auto TIOCCDTR = ioctl_void('t', 120);
inline constexpr auto TIOCSDTR = ioctl_void('t', 121);
inline constexpr auto TIOCCBRK = ioctl_void('t', 122);
inline constexpr auto TIOCSBRK = ioctl_void('t', 123);

// Modes that outlast a close.
inline constexpr int TIOCFLAG_SOFTCAR = 0x01; // ignore the carrier
inline constexpr int TIOCFLAG_CLOCAL = 0x02;
inline constexpr int TIOCFLAG_RTSCTS = 0x04;
inline constexpr int TIOCFLAG_CARRIERFLOW = 0x08;
inline constexpr int TIOCFLAG_DTRCTS = 0x10;

inline constexpr int TIOCM_DTR = 0x002;
inline constexpr int TIOCM_RTS = 0x004;
inline constexpr int TIOCM_CTS = 0x020;
inline constexpr int TIOCM_CD = 0x040;
inline constexpr int TIOCM_RI = 0x080;
inline constexpr int TIOCM_DSR = 0x100;

// Pseudo-terminals.
inline constexpr auto TIOCPTMGET = ioctl_out<ptmget>('t', 70); // on /dev/ptm: open a free pair
inline constexpr auto TIOCGRANTPT = ioctl_void('t', 71);
inline constexpr auto TIOCPTSNAME = ioctl_out<ptmget>('t', 72);
inline constexpr auto TIOCSIG = ioctl_void('t', 95); // takes the signal by value
inline constexpr auto TIOCEXT = ioctl_in<int>('t', 96);
inline constexpr auto TIOCUCNTL = ioctl_in<int>('t', 102);
inline constexpr auto TIOCREMOTE = ioctl_in<int>('t', 105);
inline constexpr auto TIOCPKT = ioctl_in<int>('t', 112);
static_assert(TIOCPTMGET == 0x48087446);

// In user-control mode, passes a number from 1 to 255 to the master.
constexpr ioctl_word pty_user_command(uint8_t number) { return ioctl_void('u', number); }

// The first byte of a master's read in packet mode.
inline constexpr uint8_t PKT_DATA = 0x00;
inline constexpr uint8_t PKT_FLUSHREAD = 0x01;
inline constexpr uint8_t PKT_FLUSHWRITE = 0x02;
inline constexpr uint8_t PKT_STOP = 0x04;
inline constexpr uint8_t PKT_START = 0x08;
inline constexpr uint8_t PKT_NOSTOP = 0x10; // the slave does not use ^S and ^Q
inline constexpr uint8_t PKT_DOSTOP = 0x20;
inline constexpr uint8_t PKT_IOCTL = 0x40; // the new modes follow

// kern.tkstat
enum : int { KERN_TKSTAT_NIN = 1, KERN_TKSTAT_NOUT, KERN_TKSTAT_CANCC, KERN_TKSTAT_RAWCC };
