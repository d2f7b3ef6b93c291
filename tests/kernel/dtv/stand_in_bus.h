// A stand-in I2C bus with one chip on it: each operation addressed to the chip goes to its write handler
// (the command bytes and whether a stop ends them) or its read handler; any other address is EIO.
#pragma once

#include "dev/i2c/i2c.h"

struct stand_in_chip {
    i2c_addr address;
    int (*write)(i2c_op op, const uint8_t* command, size_t size);
    int (*read)(uint8_t* data, size_t size);
    i2c_tag bus;
};

inline int stand_in_exec(void* cookie, i2c_op op, i2c_addr address, const void* command, size_t command_size,
                         void* data, size_t size, int)
{
    const auto* chip = static_cast<const stand_in_chip*>(cookie);
    if (address != chip->address)
        return EIO;
    if (iic_op_writes(op))
        return chip->write(op, static_cast<const uint8_t*>(command), command_size);
    return chip->read(static_cast<uint8_t*>(data), size);
}

// The chip's bus, made afresh.
inline i2c_tag* stand_in_bus(stand_in_chip& chip)
{
    iic_tag_init(&chip.bus);
    chip.bus.cookie = &chip;
    chip.bus.exec = stand_in_exec;
    return &chip.bus;
}
