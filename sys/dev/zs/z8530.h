// The Z85C30 serial controller: its registers, and the channel record that its drivers share.
//
// A channel belongs to one child driver (terminal, keyboard or mouse), which receives its interrupts through
// a zsops vector. The chip's write registers cannot be read back, so a driver edits the `pending` copies and
// has them loaded. The channel's lock guards the record and the chip.
#pragma once

#include "kern/sync/mutex.h"

struct consdev;
struct device;
struct softint_handler;
struct zs_channel_state;

// Read registers.
enum : uint8_t { ZS_RR_STATUS, ZS_RR_ERRORS, ZS_RR_PENDING = 3 };

inline constexpr uint8_t ZSRR0_RX_READY = 0x01;
inline constexpr uint8_t ZSRR0_TX_READY = 0x04;
inline constexpr uint8_t ZSRR0_DCD = 0x08;
inline constexpr uint8_t ZSRR0_CTS = 0x20;
inline constexpr uint8_t ZSRR0_BREAK = 0x80;

inline constexpr uint8_t ZSRR1_PARITY_ERROR = 0x10;
inline constexpr uint8_t ZSRR1_OVERRUN = 0x20;
inline constexpr uint8_t ZSRR1_FRAMING_ERROR = 0x40;
inline constexpr uint8_t ZSRR1_ERRORS = ZSRR1_PARITY_ERROR | ZSRR1_OVERRUN | ZSRR1_FRAMING_ERROR;

// For channel B; channel A's are three bits higher. Only channel A has this register.
inline constexpr uint8_t ZSRR3_STATUS = 0x01;
inline constexpr uint8_t ZSRR3_TX = 0x02;
inline constexpr uint8_t ZSRR3_RX = 0x04;
inline constexpr uint8_t ZSRR3_CHANNEL = 0x07;
inline constexpr unsigned ZSRR3_CHANNEL_A_SHIFT = 3;

// Write registers.
enum : uint8_t {
    ZS_WR_INTERRUPTS = 1,
    ZS_WR_VECTOR = 2, // shared by the channels
    ZS_WR_RECEIVER = 3,
    ZS_WR_FORMAT = 4,
    ZS_WR_TRANSMITTER = 5,
    ZS_WR_SYNC1 = 6,
    ZS_WR_SYNC2 = 7,
    ZS_WR_MASTER = 9, // shared by the channels
    ZS_WR_ENCODING = 10,
    ZS_WR_CLOCKS = 11,
    ZS_WR_RATE_LOW = 12,
    ZS_WR_RATE_HIGH = 13,
    ZS_WR_RATE_CONTROL = 14,
    ZS_WR_STATUS_INTERRUPTS = 15, // takes the ZSRR0_ bits that are to interrupt when they change
    ZS_REGISTERS = 16,
};

inline constexpr uint8_t ZSWR0_RESET_STATUS = 0x10;
inline constexpr uint8_t ZSWR0_RESET_TX = 0x28;
inline constexpr uint8_t ZSWR0_RESET_ERRORS = 0x30;
inline constexpr uint8_t ZSWR0_END_SERVICE = 0x38;

inline constexpr uint8_t ZSWR1_STATUS = 0x01;
inline constexpr uint8_t ZSWR1_TX = 0x02;
inline constexpr uint8_t ZSWR1_RX = 0x10;
inline constexpr uint8_t ZSWR1_ALL = ZSWR1_STATUS | ZSWR1_TX | ZSWR1_RX;
inline constexpr uint8_t ZSWR1_INTERRUPT_BITS = 0x1f;

inline constexpr uint8_t ZSWR2_VECTOR = 0xf0;

inline constexpr uint8_t ZSWR3_ENABLE = 0x01;
inline constexpr uint8_t ZSWR3_SIZE = 0xc0; // all set for eight bits

inline constexpr uint8_t ZSWR4_PARITY = 0x01;
inline constexpr uint8_t ZSWR4_EVEN = 0x02;
inline constexpr uint8_t ZSWR4_ONE_STOP_BIT = 0x04;
inline constexpr uint8_t ZSWR4_TWO_STOP_BITS = 0x0c;
inline constexpr uint8_t ZSWR4_CLOCK_X16 = 0x40;
inline constexpr uint8_t ZSWR4_CLOCK = 0xc0;

inline constexpr uint8_t ZSWR5_RTS = 0x02;
inline constexpr uint8_t ZSWR5_ENABLE = 0x08;
inline constexpr uint8_t ZSWR5_BREAK = 0x10;
inline constexpr uint8_t ZSWR5_SIZE = 0x60;
inline constexpr uint8_t ZSWR5_DTR = 0x80;

inline constexpr uint8_t ZSWR9_VECTOR_STATUS = 0x01;
inline constexpr uint8_t ZSWR9_ENABLE = 0x08;
inline constexpr uint8_t ZSWR9_RESET_B = 0x40;
inline constexpr uint8_t ZSWR9_RESET_A = 0x80;

inline constexpr uint8_t ZSWR11_FROM_GENERATOR = 0x50;

inline constexpr uint8_t ZSWR14_GENERATOR_ON = 0x01;
inline constexpr uint8_t ZSWR14_FROM_CHIP_CLOCK = 0x02;

inline constexpr int ZS_CHANNEL_A = 0, ZS_CHANNEL_B = 1, ZS_CHANNELS = 2;

// A channel's two ports. The byte travels in bits 8-15.
struct zs_ports {
    alignas(4) uint16_t control;
    alignas(4) uint16_t data;
};

// The first three run in the interrupt with the channel locked, and may set `soft_request` to have the last
// run later, unlocked.
struct zsops {
    void (*rxint)(zs_channel_state* cs);
    void (*stint)(zs_channel_state* cs, bool force);
    void (*txint)(zs_channel_state* cs);
    void (*softint)(zs_channel_state* cs);
};
extern const zsops zsops_null;

// Which modem lines reach the connector.
inline constexpr uint8_t ZS_HAS_INPUTS = 0x1;  // DCD and CTS
inline constexpr uint8_t ZS_HAS_OUTPUTS = 0x2; // DTR and RTS

struct zs_channel_state {
    volatile zs_ports* ports;
    int channel;
    void* child;
    const zsops* ops;
    mutex lock; // spin

    int clock; // of the baud-rate generator, in Hz
    int default_speed;
    uint32_t default_cflag;

    uint8_t current[ZS_REGISTERS];
    uint8_t pending[ZS_REGISTERS];
    bool change_held; // until the transmitter is idle

    uint8_t rr0;         // as last read
    uint8_t rr0_changed; // since the soft interrupt looked
    uint8_t rr0_watched;
    uint8_t rr0_carrier;   // which bit, if any, is the carrier,
    uint8_t rr0_output_go; // lets output go,
    uint8_t rr0_pps;       // or is a pulse-per-second input
    uint8_t wr5_dtr;       // which are asserted while the port is open
    uint8_t wr5_rts;       // and which lets input come

    bool soft_request;
    zs_channel_state* control_channel; // whose WR5 drives this channel's DTR and RTS, if another's
    uint8_t modem_lines;

    // For a port that is powered only while it is open; null otherwise.
    int (*enable)(zs_channel_state* cs);
    void (*disable)(zs_channel_state* cs);
};

struct zsc_controller {
    device* dev;
    zs_channel_state* channels[ZS_CHANNELS];
    size_t offset; // in the IOASIC
    softint_handler* softint;
};

inline constexpr int ZS_HWFLAG_CONSOLE_INPUT = 0x01;
inline constexpr int ZS_HWFLAG_CONSOLE_OUTPUT = 0x02;
inline constexpr int ZS_HWFLAG_CONSOLE = ZS_HWFLAG_CONSOLE_INPUT | ZS_HWFLAG_CONSOLE_OUTPUT;
inline constexpr int ZS_HWFLAG_RAW = 0x10;         // the terminal starts in raw mode
inline constexpr int ZS_HWFLAG_USE_CONSDEV = 0x20; // the console takes its routines from `console`
inline constexpr int ZS_HWFLAG_NO_RESET = 0x40;

// What a channel's driver is matched and attached with. Its parent's private record is the zsc_controller.
struct zs_child_args {
    int channel;
    int hwflags;
    consdev* console;
};

void zs_lock_init(zs_channel_state* cs);
inline void zs_lock_chan(zs_channel_state* cs) { mutex_spin_enter(&cs->lock); }
inline void zs_unlock_chan(zs_channel_state* cs) { mutex_spin_exit(&cs->lock); }

// With the channel locked, or its interrupts blocked.
uint8_t zs_read_reg(zs_channel_state* cs, uint8_t number);
void zs_write_reg(zs_channel_state* cs, uint8_t number, uint8_t value);
uint8_t zs_read_csr(zs_channel_state* cs);
void zs_write_csr(zs_channel_state* cs, uint8_t value);
uint8_t zs_read_data(zs_channel_state* cs);
void zs_write_data(zs_channel_state* cs, uint8_t value);
uint8_t zs_receive(zs_channel_state* cs, uint8_t* errors); // the next character and its ZSRR1_ bits
void zs_change_now(zs_channel_state* cs, uint8_t number, uint8_t bits,
                   bool on); // in both copies and the chip
void zs_loadchannelregs(zs_channel_state* cs);
void zs_reset_channel(zs_channel_state* cs);
void zs_iflush(zs_channel_state* cs);
void zs_break(zs_channel_state* cs, bool on);

// These two change the record only.
[[nodiscard]] int zs_set_speed(zs_channel_state* cs, int speed);
void zs_set_modes(zs_channel_state* cs, uint32_t cflag);

// Polled, at any level.
int zs_getc(zs_channel_state* cs);
void zs_putc(zs_channel_state* cs, int c);

// Waits for the end of a break, and enters the debugger.
void zs_abort(zs_channel_state* cs);

bool zsc_intr_hard(zsc_controller* zsc);
int zsc_intr_soft(zsc_controller* zsc);
