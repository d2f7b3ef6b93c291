// Terminals.
//
// A driver makes a `tty` with tty_alloc(), fills in `dev` and its callbacks, lists it with tty_attach(), and
// then passes every open, close, read, write, received character and change of carrier to the line
// discipline. An ioctl goes to the discipline, then to ttioctl(), and is the driver's if both say EPASSON.
//
// One spin lock, tty_lock, guards every terminal; it comes after proc_lock. The driver's `oproc`, `hwiflow`
// and stop operation are called with it held, `param` without it but at IPL_TTY.
#pragma once

#include "abi/signal.h"
#include "abi/tty.h"
#include "kern/fd/select.h"
#include "kern/sync/condvar.h"
#include "kern/time/callout.h"
#include "kern/tty/clist.h"
#include "lib/list.h"

struct knote;
struct lwp;
struct pgrp;
struct session;
struct tty;
struct uio;

// Added by a driver to a received character. A break is a framing error on a zero byte.
inline constexpr int TTY_FRAMING_ERROR = 0x01000000;
inline constexpr int TTY_PARITY_ERROR = 0x02000000;
inline constexpr int TTY_ERRORMASK = int(0xff000000);

// The bits of a minor number above the unit.
inline constexpr unsigned TTY_UNIT_MASK = 0x3ffff;
inline constexpr unsigned TTY_DIALOUT_MINOR = 0x80000;

// A line discipline. Its operations are called without tty_lock, except `start`.
struct ttyldisc {
    const char* name;
    list_link<ttyldisc> link = {};
    int refcount = 0;
    int number = 0;
    int (*open)(dev_t dev, tty* tp);
    int (*close)(tty* tp, int flags);
    int (*read)(tty* tp, uio* io, int ioflags);
    int (*write)(tty* tp, uio* io, int ioflags);
    int (*ioctl)(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
    int (*input)(int c, tty* tp);
    int (*start)(tty* tp);
    int (*modem)(tty* tp, int on); // 0 tells the driver to drop the line
    int (*poll)(tty* tp, int events, lwp* l);
};

// Whom a signal from the terminal is for.
enum tty_signal_target {
    TTYSIG_CONTROLLED, // members of the foreground group that have a controlling terminal
    TTYSIG_GROUP,      // the same, or the whole group if the terminal has no session
    TTYSIG_LEADER,     // the session leader
    TTYSIG_TARGETS,
};

struct tty {
    enum : uint32_t {
        STATUS_REQUEST = 0x1, // deliver the next status signal even without ISIG
        ASYNC = 0x2,
        BUSY = 0x4, // the driver is transmitting
        CARRIER = 0x8,
        DIALOUT = 0x10,
        FLUSH = 0x20, // the output in flight has been flushed from the queue
        OPEN = 0x40,
        INPUT_BLOCKED = 0x80, // the peer has been asked to stop
        TIMEOUT = 0x100,      // output is held until restart_callout fires
        OUTPUT_STOPPED = 0x200,
        EXCLUSIVE = 0x400,
        BACKSLASH = 0x800,
        COUNT_TAB = 0x1000, // echo is running only to count columns
        ERASING = 0x2000,   // inside a printed \.../
        LITERAL_NEXT = 0x4000,
        RETYPING = 0x8000,
        KERNEL_ONLY = 0x10000, // no program may open it
        CANCELLED = 0x20000,   // every sleep fails
        EDITING_STATE = BACKSLASH | COUNT_TAB | ERASING | LITERAL_NEXT | RETYPING,
    };

    // Whether any of these state bits is set.
    bool is(uint32_t bits) const { return state & bits; }
    bool connected() const { return is(CARRIER) || (termios.cflag & (CLOCAL | CCARRIERFLOW)); }

    list_link<tty> link; // on ttylist

    clist rawq; // input that is not a complete line yet, or all input in non-canonical mode
    int rawcc;
    condvar rawcv;  // readers, and those who wait for carrier
    condvar rawcvf; // a pseudo-terminal's master, writing
    clist canq;     // complete lines
    int cancc;
    condvar cancv;
    condvar cancvf;
    clist outq;
    int outcc;
    condvar outcv;  // writers, and those who wait for output to drain
    condvar outcvf; // a pseudo-terminal's master, reading

    callout restart_callout;
    ttyldisc* linesw;
    dev_t dev;
    uint32_t state;
    int wopen;      // how many sleep in open
    uint32_t flags; // the last mode word given through the 4.3 interface
    int qsize;
    struct pgrp* pgrp; // in the foreground
    struct session* session;
    selinfo rsel, wsel;
    struct termios termios;
    struct winsize winsize;

    void (*oproc)(tty* tp); // start output
    int (*param)(tty* tp, struct termios* modes);
    int (*hwiflow)(tty* tp, int block); // nonzero if it did
    void* sc;                           // the discipline's

    unsigned column; // of output
    int rocount;     // characters echoed since output last disturbed the line
    unsigned rocol;  // where the echo of this line began
    int hiwat, lowat;
    uint16_t gen; // changes at every close, and whenever the callers asleep are to start again

    sigset_t sigs[TTYSIG_TARGETS]; // waiting for the soft interrupt
    int sigcount;
    list_link<tty> sigqueue;

    void* softc;     // the driver's
    unsigned refcnt; // atomic
};

extern mutex tty_lock;
extern uint64_t tk_nin, tk_nout, tk_rawcc, tk_cancc; // characters that have passed through any terminal
extern list<tty, &tty::link> ttylist;
extern int tty_count;

struct pserialize;
extern mutex constty_lock;
extern pserialize* constty_psz;

inline void ttylock() { mutex_spin_enter(&tty_lock); }
inline void ttyunlock() { mutex_spin_exit(&tty_lock); }
inline bool ttylocked() { return mutex_owned(&tty_lock); }

// Life cycle.
void tty_init();
tty* tty_alloc();
void tty_free(tty* tp);
void tty_attach(tty* tp);
void tty_detach(tty* tp);
void tty_acquire(tty* tp); // holds off ttyclose()
void tty_release(tty* tp);
int tty_unit(dev_t dev);
void ttychars(tty* tp);          // the default control characters
void tty_default_modes(tty* tp); // those, with the default flags and speed
[[nodiscard]] int ttyopen(tty* tp, bool dialout, bool nonblock);
int ttyclose(tty* tp);
void ttycancel(tty* tp);
[[nodiscard]] int tty_get_qsize(int* size, int wanted);
[[nodiscard]] int tty_set_qsize(tty* tp, int size);

// For drivers' entry points. The first three pass the call to the discipline of the device's terminal.
[[nodiscard]] int tty_device_read(dev_t dev, uio* io, int ioflags);
[[nodiscard]] int tty_device_write(dev_t dev, uio* io, int ioflags);
int tty_device_poll(dev_t dev, int events, lwp* l);
[[nodiscard]] int ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
// The discipline, then ttioctl().
[[nodiscard]] int tty_common_ioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
[[nodiscard]] int ttykqfilter(dev_t dev, struct knote* kn);
[[nodiscard]] int ttywait(tty* tp); // for output to drain
int ttywflush(tty* tp);             // the same for a limited time; then input is discarded
void ttrstrt(void* tp);
[[nodiscard]] int tty_try_xonxoff(tty* tp, uint8_t c);
uint8_t tty_getctrlchar(const tty* tp, unsigned index);
void tty_setctrlchar(tty* tp, unsigned index, uint8_t value);

// A table ends with a speed of -1, and -1 is returned for a speed that it lacks.
struct speedtab {
    int speed;
    int code;
};
int ttspeedtab(int speed, const speedtab* table);

// With tty_lock held. The sleeps give ERESTART if the terminal is closed or cancelled meanwhile.
[[nodiscard]] int ttysleep(tty* tp, condvar* cv, bool catch_signals, int ticks);
[[nodiscard]] int ttypause(tty* tp, int ticks);
[[nodiscard]] int tty_wait_in_open(tty* tp); // one sleep, for carrier or for the line to be free
int ttyinput_wlock(int c, tty* tp);
int ttyoutput(int c, tty* tp); // -1 if it was taken, else the character
void ttyflush(tty* tp, int which);
void ttwakeup(tty* tp);
bool ttypull(tty* tp); // wakes writers if there is room; true if output remains
void ttsetwater(tty* tp);
void ttysig(tty* tp, tty_signal_target target, int signo);

// For kernel messages.
int tputchar(int c, int flags, tty* tp); // takes tty_lock unless `flags` has NOLOCK
bool ttycheckoutq(tty* tp, bool wait);   // whether there is room for one
bool ttycheckoutq_wlock(tty* tp, bool wait);
[[gnu::format(printf, 2, 3)]] void ttyprintf_nolock(tty* tp, const char* format, ...);

// The default discipline's operations, and stand-ins for others.
int ttylopen(dev_t dev, tty* tp);
int ttylclose(tty* tp, int flags);
[[nodiscard]] int ttread(tty* tp, uio* io, int ioflags);
[[nodiscard]] int ttwrite(tty* tp, uio* io, int ioflags);
int ttynullioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
int ttyinput(int c, tty* tp);
int ttstart(tty* tp);
int ttymodem(tty* tp, int on);
int ttpoll(tty* tp, int events, lwp* l);
int nullmodem(tty* tp, int on);
int ttyerrpoll(tty* tp, int events, lwp* l);

// The registry of disciplines. A lookup takes a reference.
int ttyldisc_init();
[[nodiscard]] int ttyldisc_attach(ttyldisc* disc);
[[nodiscard]] int ttyldisc_detach(ttyldisc* disc);
ttyldisc* ttyldisc_lookup(const char* name);
ttyldisc* ttyldisc_lookup_bynum(int number);
ttyldisc* ttyldisc_default();
void ttyldisc_release(ttyldisc* disc);

// The limit on pseudo-terminals. Returns it, or 0 if asked to set it below the number in existence.
int pty_maxptys(int value, bool set);
