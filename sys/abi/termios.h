// The modes of a terminal.
#pragma once

#include "abi/types.h"

// Indices of the control characters.
inline constexpr unsigned VEOF = 0;
inline constexpr unsigned VEOL = 1;
inline constexpr unsigned VEOLALT = 2;
inline constexpr unsigned VERASE = 3;
inline constexpr unsigned VWORDERASE = 4;
inline constexpr unsigned VKILL = 5;
inline constexpr unsigned VRETYPE = 6;
inline constexpr unsigned VINTR = 8;
inline constexpr unsigned VQUIT = 9;
inline constexpr unsigned VSUSP = 10;
inline constexpr unsigned VDELAYSUSP = 11; // suspends when it is read
inline constexpr unsigned VSTART = 12;
inline constexpr unsigned VSTOP = 13;
inline constexpr unsigned VLITERAL = 14;
inline constexpr unsigned VDISCARDOUT = 15;
inline constexpr unsigned VMIN = 16;
inline constexpr unsigned VTIME = 17; // in tenths of a second
inline constexpr unsigned VSTATUSREQ = 18;
inline constexpr unsigned NCCS = 20;

inline constexpr uint8_t VDISABLE = 0xff; // a control character that matches nothing

constexpr uint8_t control_key(char letter) { return letter ^ 0x40; }

// Input flags.
inline constexpr uint32_t IGNBRK = 0x1;
inline constexpr uint32_t BRKINT = 0x2;
inline constexpr uint32_t IGNPAR = 0x4;
inline constexpr uint32_t PARMRK = 0x8;
inline constexpr uint32_t INPCK = 0x10;
inline constexpr uint32_t ISTRIP = 0x20;
inline constexpr uint32_t INLCR = 0x40;
inline constexpr uint32_t IGNCR = 0x80;
inline constexpr uint32_t ICRNL = 0x100;
inline constexpr uint32_t IXON = 0x200;
inline constexpr uint32_t IXOFF = 0x400;
inline constexpr uint32_t IXANY = 0x800;
inline constexpr uint32_t IBELLFULL = 0x2000; // ring the bell, instead of flushing, when the queue is full

// Output flags.
inline constexpr uint32_t OPOST = 0x1;
inline constexpr uint32_t ONLCR = 0x2;
inline constexpr uint32_t OEXPANDTABS = 0x4;
inline constexpr uint32_t ODROPEOT = 0x8;
inline constexpr uint32_t OCRNL = 0x10;
inline constexpr uint32_t ONOCR = 0x20;
inline constexpr uint32_t ONLRET = 0x40;

// Control flags.
inline constexpr uint32_t CIGNOREMODES = 0x1; // in a change of modes: keep the control flags and speeds
inline constexpr uint32_t CSIZE = 0x300;
inline constexpr uint32_t CS5 = 0x000;
inline constexpr uint32_t CS6 = 0x100;
inline constexpr uint32_t CS7 = 0x200;
inline constexpr uint32_t CS8 = 0x300;
inline constexpr uint32_t CSTOPB = 0x400;
inline constexpr uint32_t CREAD = 0x800;
inline constexpr uint32_t PARENB = 0x1000;
inline constexpr uint32_t PARODD = 0x2000;
inline constexpr uint32_t HUPCL = 0x4000;
inline constexpr uint32_t CLOCAL = 0x8000;
inline constexpr uint32_t CRTSCTSFLOW = 0x10000;
inline constexpr uint32_t CDTRCTSFLOW = 0x20000;
inline constexpr uint32_t CCARRIERFLOW = 0x100000;
inline constexpr uint32_t CHARDWAREFLOW = CRTSCTSFLOW | CDTRCTSFLOW | CCARRIERFLOW;

// Local flags.
inline constexpr uint32_t ECHOVKILL = 0x1; // kill rubs the line out
inline constexpr uint32_t ECHOE = 0x2;
inline constexpr uint32_t ECHOK = 0x4;
inline constexpr uint32_t ECHO = 0x8;
inline constexpr uint32_t ECHONL = 0x10;
inline constexpr uint32_t ECHOPRINT = 0x20;   // erased characters are shown between \ and /
inline constexpr uint32_t ECHOCONTROL = 0x40; // as ^X
inline constexpr uint32_t ISIG = 0x80;
inline constexpr uint32_t ICANON = 0x100;
inline constexpr uint32_t ALTWORDERASE = 0x200; // a word ends between letters and other characters
inline constexpr uint32_t IEXTEN = 0x400;
inline constexpr uint32_t EXTPROC = 0x800; // editing is done outside the kernel
inline constexpr uint32_t TOSTOP = 0x400000;
inline constexpr uint32_t FLUSHOUTPUT = 0x800000; // output is being discarded
inline constexpr uint32_t NOSTATUS = 0x2000000;
inline constexpr uint32_t PENDINPUT = 0x20000000; // queued input has yet to be edited
inline constexpr uint32_t NOFLSH = 0x80000000;

struct termios {
    uint32_t iflag;
    uint32_t oflag;
    uint32_t cflag;
    uint32_t lflag;
    uint8_t cc[NCCS];
    int32_t ispeed; // bits per second
    int32_t ospeed;
};
static_assert(sizeof(termios) == 44);

// What a terminal starts with.
inline constexpr uint32_t TTYDEF_IFLAG = BRKINT | ICRNL | IXON | IXANY | IBELLFULL;
inline constexpr uint32_t TTYDEF_OFLAG = OPOST | ONLCR;
inline constexpr uint32_t TTYDEF_CFLAG = CREAD | CS8 | HUPCL;
inline constexpr uint32_t TTYDEF_LFLAG = ECHOVKILL | ECHOE | ECHO | ECHOCONTROL | ISIG | ICANON | IEXTEN;
inline constexpr int32_t TTYDEF_SPEED = 9600;
