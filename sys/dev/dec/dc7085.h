// The DC7085's registers, and what the files of its driver share.
#pragma once

#include "arch/mips/cpu.h"
#include "dev/dec/dz.h"
#include "kern/device/device.h"
#include "kern/log/evcnt.h"

inline constexpr int DZ_LINES = 4;
inline constexpr unsigned DZ_MINORS_PER_UNIT = 8;

// Most registers are one thing to read and another to write.
struct dz_registers {
    alignas(8) uint16_t csr;
    union alignas(8) {
        uint16_t received;
        uint16_t parameters;
    };
    union alignas(8) {
        uint16_t transmit_control; // both of these:
        struct {
            uint8_t transmitting; // here and below, a bit for each line
            uint8_t dtr;
        } lines;
    };
    union alignas(8) {
        struct {
            uint8_t ring;
            uint8_t carrier;
        } in;
        struct {
            uint8_t data;
            uint8_t breaks;
        } out;
    };
};
static_assert(sizeof(dz_registers) == 32 && offsetof(dz_registers, out.breaks) == 25);

inline constexpr uint16_t DZ_CSR_SCAN = 0x0020;
inline constexpr uint16_t DZ_CSR_RX_INTERRUPT = 0x0040;
inline constexpr uint16_t DZ_CSR_RX_DONE = 0x0080;
inline constexpr uint16_t DZ_CSR_SILO_ALARM = 0x1000; // interrupt only when the silo fills
inline constexpr uint16_t DZ_CSR_TX_INTERRUPT = 0x4000;
inline constexpr uint16_t DZ_CSR_TX_READY = 0x8000;

inline constexpr uint16_t DZ_RX_CHARACTER = 0x00ff;
inline constexpr uint16_t DZ_RX_PARITY_ERROR = 0x1000;
inline constexpr uint16_t DZ_RX_FRAMING_ERROR = 0x2000;
inline constexpr uint16_t DZ_RX_OVERRUN = 0x4000;
inline constexpr uint16_t DZ_RX_VALID = 0x8000;

// The line that a received character came from, or that is ready to transmit.
constexpr int dz_line_in(uint16_t value) { return value >> 8 & (DZ_LINES - 1); }

inline constexpr uint16_t DZ_PARAM_LENGTH = 0x0018; // five to eight bits
inline constexpr uint16_t DZ_PARAM_TWO_STOP_BITS = 0x0020;
inline constexpr uint16_t DZ_PARAM_PARITY = 0x0040;
inline constexpr uint16_t DZ_PARAM_ODD = 0x0080;
inline constexpr uint16_t DZ_PARAM_SPEED = 0x0f00;
inline constexpr uint16_t DZ_PARAM_RECEIVE = 0x1000;

// The chip is slow to recover from an access: a microsecond after a read, ten after a write.
inline constexpr int DZ_READ_RECOVERY = 1, DZ_WRITE_RECOVERY = 10;

template <typename T>
T dz_read(const volatile T& reg)
{
    const T value = reg;
    delay(DZ_READ_RECOVERY);
    return value;
}

template <typename T>
void dz_write(volatile T& reg, std::type_identity_t<T> value, int microseconds = DZ_WRITE_RECOVERY)
{
    reg = value;
    wbflush();
    delay(microseconds);
}

// All of it is guarded by IPL_TTY.
struct dz_state {
    device_t dev;
    evcnt receive_interrupts, transmit_interrupts;
    volatile dz_registers* regs;
    int receive_calls; // since the last scan
    uint8_t breaks;
    uint8_t soft_carrier; // lines that count as having a carrier
    dz_line lines[DZ_LINES];
};

void dzattach(dz_state* sc, const evcnt* parent_counter);
void dzrint(dz_state* sc);
void dzxint(dz_state* sc);
void dzreset(device_t dev);
void dz_enable_transmitter(dz_line* line, bool on);
void dz_set_format(dz_line* line, int speed, uint32_t cflag);
dev_t dz_device(int unit, int line);
