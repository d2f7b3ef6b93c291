// I2C transfers and SMBus commands, over whatever the controller can do.
//
// A device driver brackets each transaction with iic_acquire_bus() and iic_release_bus(). During
// autoconfiguration and shutdown everything is polled, and a held bus is EBUSY.
#pragma once

#include "kern/sync/mutex.h"

using i2c_addr = uint16_t;

enum i2c_op : unsigned {
    IIC_READ = 0,
    IIC_READ_STOP = 1,
    IIC_WRITE = 2,
    IIC_WRITE_STOP = 3,
    IIC_READ_BLOCK = 5,
    IIC_WRITE_BLOCK = 7,
};

constexpr bool iic_op_stops(i2c_op op) { return op & IIC_READ_STOP; }
constexpr bool iic_op_writes(i2c_op op) { return op & IIC_WRITE; }

inline constexpr int IIC_FLAG_READ = 0x01;
inline constexpr int IIC_FLAG_LAST = 0x02; // do not acknowledge this byte
inline constexpr int IIC_FLAG_STOP = 0x04; // a stop condition follows this byte or address
inline constexpr int IIC_FLAG_POLL = 0x08; // do not sleep
inline constexpr int IIC_FLAG_PEC = 0x10;  // a packet error code follows the data; EIO if a device's is wrong

// A controller provides exec, or else the four byte-level operations. Acquire and release are optional.
struct i2c_tag {
    void* cookie;
    mutex bus_lock;
    int (*acquire_bus)(void* cookie, int flags);
    void (*release_bus)(void* cookie, int flags);
    int (*exec)(void* cookie, i2c_op op, i2c_addr address, const void* command, size_t command_size,
                void* data, size_t size, int flags);
    int (*send_start)(void* cookie, int flags);
    int (*send_stop)(void* cookie, int flags);
    int (*initiate_transfer)(void* cookie, i2c_addr address, int flags);
    int (*read_byte)(void* cookie, uint8_t* byte, int flags);
    int (*write_byte)(void* cookie, uint8_t byte, int flags);
};

void iic_tag_init(i2c_tag* tag);
void iic_tag_fini(i2c_tag* tag);
int iicbus_print(void* aux, const char* parent_name);

[[nodiscard]] int iic_acquire_bus(i2c_tag* tag, int flags);
void iic_release_bus(i2c_tag* tag, int flags);

// Writes the command bytes, then writes or reads the data.
[[nodiscard]] int iic_exec(i2c_tag* tag, i2c_op op, i2c_addr address, const void* command,
                           size_t command_size, void* data, size_t size, int flags);

[[nodiscard]] int iic_smbus_quick_read(i2c_tag* tag, i2c_addr address, int flags);
[[nodiscard]] int iic_smbus_quick_write(i2c_tag* tag, i2c_addr address, int flags);
[[nodiscard]] int iic_smbus_receive_byte(i2c_tag* tag, i2c_addr address, uint8_t* value, int flags);
[[nodiscard]] int iic_smbus_send_byte(i2c_tag* tag, i2c_addr address, uint8_t value, int flags);
[[nodiscard]] int iic_smbus_read_byte(i2c_tag* tag, i2c_addr address, uint8_t command, uint8_t* value,
                                      int flags);
[[nodiscard]] int iic_smbus_write_byte(i2c_tag* tag, i2c_addr address, uint8_t command, uint8_t value,
                                       int flags);
[[nodiscard]] int iic_smbus_read_word(i2c_tag* tag, i2c_addr address, uint8_t command, uint16_t* value,
                                      int flags);
[[nodiscard]] int iic_smbus_write_word(i2c_tag* tag, i2c_addr address, uint8_t command, uint16_t value,
                                       int flags);
[[nodiscard]] int iic_smbus_block_read(i2c_tag* tag, i2c_addr address, uint8_t command, void* block,
                                       size_t size, int flags);
[[nodiscard]] int iic_smbus_block_write(i2c_tag* tag, i2c_addr address, uint8_t command, const void* block,
                                        size_t size, int flags);
