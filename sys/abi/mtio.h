// Requests to tape drives.
//
// A tape's minor number is unit * 16 + mode * 4 + what happens at close.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

enum tape_close_action : unsigned {
    TAPE_REWINDS,
    TAPE_STAYS,
    TAPE_EJECTS,
    TAPE_CONTROL, // opens without a tape; settings made here become the mode's own
};
inline constexpr unsigned TAPE_MODES = 4, TAPE_MINORS = 16;

enum tape_operation_code : int16_t {
    MT_WRITE_FILE_MARKS,
    MT_FORWARD_FILES,
    MT_BACKWARD_FILES,
    MT_FORWARD_BLOCKS,
    MT_BACKWARD_BLOCKS,
    MT_REWIND,
    MT_EJECT,
    MT_NOTHING,
    MT_RETENSION,
    MT_ERASE, // a count other than 0: the whole tape
    MT_END_OF_DATA,
    MT_BUFFERED = 12,
    MT_UNBUFFERED,
    MT_SET_BLOCK_SIZE, // 0: variable
    MT_SET_DENSITY,
    MT_SET_COMPRESSION,
    MT_SET_EARLY_WARNING, // the end of the tape gives a short transfer instead of an error
};

struct tape_operation {
    tape_operation_code operation;
    int32_t count;
};

inline constexpr int16_t TAPE_TYPE_SCSI = 7;
inline constexpr int16_t TAPE_MOUNTED = 0x03, TAPE_WRITE_PROTECTED = 0x10;

struct tape_status {
    int16_t type;
    int16_t drive_status;
    int16_t sense_key; // of the last failure, like the next
    int16_t residual;
    int32_t file, block; // -1: not known
    int32_t block_size, density;
    int32_t mode_block_size[TAPE_MODES], mode_density[TAPE_MODES];
};

inline constexpr auto MTIOC_OPERATION = ioctl_in<tape_operation>('m', 1);
inline constexpr auto MTIOC_STATUS = ioctl_out<tape_status>('m', 2);
inline constexpr auto MTIOC_IGNORE_END = ioctl_void('m', 3); // these two do nothing
inline constexpr auto MTIOC_HEED_END = ioctl_void('m', 4);
inline constexpr auto MTIOC_READ_LOGICAL = ioctl_out<uint32_t>('m', 5);
inline constexpr auto MTIOC_READ_HARDWARE = ioctl_out<uint32_t>('m', 6);
inline constexpr auto MTIOC_LOCATE_LOGICAL = ioctl_in<uint32_t>('m', 5);
inline constexpr auto MTIOC_LOCATE_HARDWARE = ioctl_in<uint32_t>('m', 6);
static_assert(MTIOC_OPERATION == 0x80086d01 && MTIOC_STATUS == 0x40386d02);
