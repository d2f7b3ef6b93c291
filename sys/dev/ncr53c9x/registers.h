// The registers and commands of the NCR 53C90 family of SCSI controllers.
#pragma once

#include "lib/base.h"

// Most numbers name one register for reading and another for writing.
enum ncr_register : int {
    NCR_COUNT_LOW = 0,
    NCR_COUNT_MIDDLE = 1,
    NCR_FIFO = 2,
    NCR_COMMAND = 3,
    NCR_STATUS = 4,
    NCR_SELECT_ID = 4,
    NCR_INTERRUPT = 5,
    NCR_SELECT_TIMEOUT = 5,
    NCR_STEP = 6,
    NCR_SYNC_PERIOD = 6,
    NCR_FIFO_FLAGS = 7,
    NCR_SYNC_OFFSET = 7,
    NCR_CONFIG1 = 8,
    NCR_STATUS2 = 9, // FAS366
    NCR_CLOCK_FACTOR = 9,
    NCR_CONFIG2 = 11,
    NCR_CONFIG3 = 12,
    NCR_VARIANT_CONFIG = 13,
    NCR_COUNT_HIGH = 14,
    NCR_COUNT_EXTRA = 15, // FAS366
};

// NCR_STATUS, above the bus phase
inline constexpr uint8_t NCR_STATUS_TERMINAL_COUNT = 0x10;
inline constexpr uint8_t NCR_STATUS_PARITY_ERROR = 0x20;
inline constexpr uint8_t NCR_STATUS_GROSS_ERROR = 0x40;
inline constexpr uint8_t NCR_STATUS_INTERRUPT = 0x80;

inline constexpr uint8_t NCR_STATUS2_ODD_BYTE = 0x20;
inline constexpr uint8_t NCR_STATUS2_FIFO_EMPTY = 0x80;

inline constexpr uint8_t NCR_INTR_RESELECTED = 0x04;
inline constexpr uint8_t NCR_INTR_FUNCTION_COMPLETE = 0x08;
inline constexpr uint8_t NCR_INTR_BUS_SERVICE = 0x10;
inline constexpr uint8_t NCR_INTR_DISCONNECT = 0x20;
inline constexpr uint8_t NCR_INTR_ILLEGAL_COMMAND = 0x40;
inline constexpr uint8_t NCR_INTR_BUS_RESET = 0x80;

// How far a selection got.
enum : uint8_t {
    NCR_STEP_NO_MESSAGE_TAKEN,
    NCR_STEP_STOPPED_AFTER_IDENTIFY,
    NCR_STEP_NO_COMMAND_TAKEN,
    NCR_STEP_COMMAND_CUT_SHORT,
    NCR_STEP_COMPLETE,
    NCR_STEP_MASK = 7,
};

inline constexpr uint8_t NCR_FIFO_COUNT_MASK = 0x1f;
inline constexpr uint8_t NCR_SELECT_ID_WIDE = 0x10; // FAS366
inline constexpr uint8_t NCR_MAX_SYNC_OFFSET = 15;

enum ncr_command_code : uint8_t {
    NCR_CMD_NOP = 0x00,
    NCR_CMD_FLUSH_FIFO = 0x01,
    NCR_CMD_RESET_CHIP = 0x02,
    NCR_CMD_RESET_BUS = 0x03,
    NCR_CMD_TRANSFER = 0x10,
    NCR_CMD_COMPLETE_SEQUENCE = 0x11, // takes the status and the message after it
    NCR_CMD_MESSAGE_ACCEPTED = 0x12,
    NCR_CMD_TRANSFER_PAD = 0x18,
    NCR_CMD_SET_ATN = 0x1a,
    NCR_CMD_RESET_ATN = 0x1b,
    NCR_CMD_SELECT = 0x41,
    NCR_CMD_SELECT_ATN = 0x42,
    NCR_CMD_SELECT_ATN_STOP = 0x43,
    NCR_CMD_ENABLE_RESELECTION = 0x44,
    NCR_CMD_SELECT_ATN3 = 0x46,
    NCR_CMD_DMA = 0x80,
};

inline constexpr uint8_t NCR_CONFIG1_PARITY = 0x10; // above the chip's own ID
inline constexpr uint8_t NCR_CONFIG2_SCSI2 = 0x08;
inline constexpr uint8_t NCR_CONFIG2_LONG_COUNT = 0x40;
inline constexpr uint8_t NCR_CONFIG3_GROUP2_COMMANDS = 0x04;
inline constexpr uint8_t NCR_CONFIG3_FAST_CLOCK = 0x08; // above 25 MHz
inline constexpr uint8_t NCR_CONFIG3_FAST_SCSI = 0x10;
inline constexpr uint8_t NCR_CONFIG5_INTERRUPTS = 0x04; // ESP406 and FAS408

inline constexpr uint8_t FAS366_CONFIG3 = 0x81;
inline constexpr uint8_t FAS366_CONFIG3_FAST_SCSI = 0x02;
inline constexpr uint8_t FAS366_CONFIG3_WIDE = 0x40;
