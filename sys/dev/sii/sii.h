// The DC7061 "SII", the SCSI controller of the DECstation 3100 and the DECsystem 5100.
//
// The chip reaches only a buffer memory of its own. Each target has two halves there, so that the processor
// can copy one while the chip moves the other. The driver runs at IPL_BIO and takes no lock; it waits for the
// chip only where an answer is a matter of microseconds, and for selection.
#pragma once

#include "dev/scsipi/scsipi.h"

// Each register is the lower half of a word.
struct alignas(4) sii_register {
    volatile uint16_t value;
};

struct sii_registers {
    sii_register unused1[3];
    sii_register control;
    sii_register own_id;
    sii_register select_id;
    sii_register reselect_id;
    sii_register unused2;
    sii_register data;
    sii_register sync_offset;
    sii_register dma_count;
    sii_register dma_address_low, dma_address_high;
    sii_register dma_odd_byte;
    sii_register unused3[4];
    sii_register connection; // a bit of this and the next is cleared by writing 1 to it
    sii_register transfer;
    sii_register command;
    sii_register diagnostic;
};
static_assert(offsetof(sii_registers, connection) == 0x48 && sizeof(sii_registers) == 0x58);

inline constexpr uint16_t SII_CONTROL_RESETTING = 0x10, SII_CONTROL_RUNNING = 0x1b;
inline constexpr uint16_t SII_ID_MASK = 0x7, SII_ID_FROM_REGISTER = 0x8000;
inline constexpr uint16_t SII_DIAGNOSTIC_PORT_ENABLE = 0x4;

// In both status registers.
inline constexpr uint16_t SII_CONNECTION_INTERRUPT = 0x8000, SII_TRANSFER_INTERRUPT = 0x4000;
inline constexpr uint16_t SII_INTERRUPTS = SII_CONNECTION_INTERRUPT | SII_TRANSFER_INTERRUPT;

// Connection status. A command repeats the state that it expects.
inline constexpr uint16_t SII_BUS_RESET = 0x2000, SII_STATE_CHANGED = 0x0080, SII_SELECTING = 0x0004;
inline constexpr uint16_t SII_CONNECTED = 0x0040, SII_RESELECTED = 0x0020, SII_STATE_MASK = 0x0070;

// Transfer status, above the bus phase.
inline constexpr uint16_t SII_DONE = 0x2000, SII_WANTS_BYTE = 0x0800, SII_HAS_BYTE = 0x0400;
inline constexpr uint16_t SII_PARITY_ERROR = 0x0200, SII_HOLDS_ODD_BYTE = 0x0100, SII_PHASE_MISMATCH = 0x0010;

// Commands, above the state and the phase.
inline constexpr uint16_t SII_CMD_DMA = 0x8000, SII_CMD_RESET_BUS = 0x4000, SII_CMD_TRANSFER = 0x0800;
inline constexpr uint16_t SII_CMD_SELECT = 0x0400, SII_CMD_DISCONNECT = 0x0100, SII_CMD_RESET_CHIP = 0x0080;
inline constexpr uint16_t SII_CMD_ATTENTION = 0x0008;

inline constexpr int SII_TARGETS = 8;
inline constexpr int SII_HALF_SIZE = 8192;

// A target's command.
struct sii_target {
    enum stage { IDLE, WAITING, CONNECTED, DISCONNECTED };

    stage state;
    scsipi_xfer* xs;
    uint8_t status;
    uint8_t sync_offset;
    bool parity_error;
    int command_left;
    int position, saved_position; // in the data

    // The DMA under way.
    int dma_length; // 0: none
    scsi_phase dma_phase;
    int half;
    bool next_is_staged; // the other half holds the outgoing data that follows
};

struct sii_controller {
    // Filled by the attachment. The data in the buffer takes up only half of its addresses.
    device_t dev;
    sii_registers* regs;
    volatile char* buffer;
    void (*copy_to_buffer)(const uint8_t* from, volatile void* buffer, size_t count);
    void (*copy_from_buffer)(const volatile void* buffer, uint8_t* to, size_t count);

    scsipi_adapter adapter;
    scsipi_channel channel;
    sii_target targets[SII_TARGETS];
    sii_target* current; // the one that has the bus, or is being selected
    bool serving;        // a command that arrives now only has to join the others
    bool unsteady;       // a status register would not hold still; the chip is to be reset

    const char* name() const { return device_xname(dev); }
    int id_of(const sii_target* target) const { return target - targets; }
};

void siiattach(sii_controller* sc, int own_id);
int siiintr(void* controller);

// For the driver's own source files.

// A status register, once two reads agree; if they never do, the controller is marked unsteady and the last
// value read is returned.
uint16_t sii_read_stable(sii_controller* sc, const sii_register& reg);
void sii_write(sii_register& reg, uint16_t value);

// Polls until a bit of `wanted` is set, or for about a second; returns what it read last.
uint16_t sii_await(sii_controller* sc, const sii_register& reg, uint16_t wanted, int polls = 10000);

// Issues a command for the present connection.
void sii_issue(sii_controller* sc, uint16_t command);
bool sii_send_byte(sii_controller* sc, uint8_t message, bool more_follow);

void sii_CmdDone(sii_controller* sc, sii_target* target, xfer_error error);
void sii_abort(sii_controller* sc, xfer_error error = XE_ADAPTER_FAILURE);
void sii_dma_done(sii_controller* sc, uint16_t status);
void sii_next_phase(sii_controller* sc, uint16_t status);
