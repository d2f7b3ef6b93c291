/*
 * Runs transfers on an I2C bus whatever its controller offers. iic_exec hands a transfer to the
 * controller's exec hook if there is one, by way of exec_checked when an error code is wanted;
 * otherwise exec_bytewise builds it from start and byte hooks. The iic_smbus functions only choose
 * the operation and the buffers. iic_exec does not take the bus, so callers bracket it with
 * iic_acquire_bus and iic_release_bus.
 */
#include "dev/i2c/i2c.h"

#include <span>

#include "arch/mips/intr.h"
#include "kern/device/root.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/string.h"

MODULE_LIBRARY(MODULE_CLASS_MISC, i2cexec, nullptr);
MODULE_LIBRARY(MODULE_CLASS_EXEC, i2c_subr, nullptr);

static constexpr size_t SMBUS_BLOCK_MAX = 33; // with its count byte

void iic_tag_init(i2c_tag* tag)
{
    // Must come before mutex_init, which it would otherwise wipe out. The hooks are null
    // afterwards, so a controller sets them after this call.
    zero(*tag);
    mutex_init(&tag->bus_lock, MUTEX_DEFAULT, IPL_NONE);
}

void iic_tag_fini(i2c_tag* tag) { mutex_destroy(&tag->bus_lock); }

int iicbus_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("iic at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

// Early in boot and during shutdown a thread cannot count on sleeping and being woken, so polling
// is forced.
static int with_forced_polling(int flags) { return cold || shutting_down ? flags | IIC_FLAG_POLL : flags; }

int iic_acquire_bus(i2c_tag* tag, int flags)
{
    flags = with_forced_polling(flags);
    // A polling caller must not sleep on the lock, so it tries once and gets EBUSY if the bus is
    // taken.
    if (!(flags & IIC_FLAG_POLL))
        mutex_enter(&tag->bus_lock);
    else if (!mutex_tryenter(&tag->bus_lock))
        return EBUSY;

    const int error = tag->acquire_bus ? tag->acquire_bus(tag->cookie, flags) : 0;
    // A refusal by the controller drops the lock again; after an error the caller must not call
    // iic_release_bus.
    if (error)
        mutex_exit(&tag->bus_lock);
    return error;
}

void iic_release_bus(i2c_tag* tag, int flags)
{
    // The controller lets go while the lock is still held, so the next holder cannot reach it too
    // early.
    if (tag->release_bus)
        tag->release_bus(tag->cookie, with_forced_polling(flags));
    mutex_exit(&tag->bus_lock);
}

// CRC-8 over all that crosses the wire: a read addresses the device a second time after the command.
static uint8_t packet_error_code(i2c_op op, i2c_addr address, uint8_t command, std::span<const uint8_t> data)
{
    constexpr uint8_t POLYNOMIAL = 0x07, ADDRESS_READ = 0x01;
    uint8_t code = 0;
    auto add = [&](uint8_t byte) {
        code ^= byte;
        // The test uses the bit about to be shifted out: 0x80 becomes 0x07, while 0x01 becomes
        // 0x02.
        for (int i = 0; i < 8; ++i)
            code = code << 1 ^ (code >> 7 ? POLYNOMIAL : 0);
    };

    // The seven address bits sit above the direction bit: 0x50 is added as 0xa0, and for a read as
    // 0xa1 later.
    add(address << 1);
    add(command);
    if (!iic_op_writes(op))
        add(address << 1 | ADDRESS_READ);
    for (uint8_t byte : data)
        add(byte);
    return code;
}

static int exec_checked(i2c_tag* tag, i2c_op op, i2c_addr address, std::span<const uint8_t> command,
                        std::span<uint8_t> data, int flags)
{
    // A write longer than a word must be a block whose first byte counts the rest: 5 bytes need a
    // first byte of 4.
    const bool miscounted_block =
        iic_op_writes(op) && data.size() > sizeof(uint16_t) && data[0] != data.size() - 1;
    if (data.size() > SMBUS_BLOCK_MAX || miscounted_block)
        return EINVAL;

    // One byte longer than the largest block, to hold the error code.
    uint8_t packet[SMBUS_BLOCK_MAX + 1] = {};
    // Computed when called: before sending for a write, after `packet` is filled for a read. It
    // uses command[0], so the command must not be empty.
    auto code = [&] { return packet_error_code(op, address, command[0], {packet, data.size()}); };
    if (iic_op_writes(op)) {
        memcpy(packet, data.data(), data.size());
        packet[data.size()] = code();
    }
    TRY(tag->exec(tag->cookie, op, address, command.data(), command.size(), packet, data.size() + 1, flags));
    if (iic_op_writes(op))
        return 0;
    // The data is handed over even when the code does not match, so callers must heed EIO.
    memcpy(data.data(), packet, data.size());
    return packet[data.size()] == code() ? 0 : EIO;
}

// Flags that are added stay, for the caller's stop after a failure too.
static int exec_bytewise(i2c_tag* tag, i2c_op op, i2c_addr address, std::span<const uint8_t> command,
                         std::span<uint8_t> data, int& flags)
{
    const int stop = iic_op_stops(op) ? IIC_FLAG_STOP : 0;
    const bool reads = !iic_op_writes(op);

    if (!command.empty())
        TRY(tag->initiate_transfer(tag->cookie, address, flags));
    for (uint8_t byte : command)
        TRY(tag->write_byte(tag->cookie, byte, flags));

    // Set only after the command has been written, so the next start turns the bus round for
    // reading.
    flags |= reads ? IIC_FLAG_READ : 0;
    // With no bytes at all, the address and its direction bit are the whole message.
    if (command.empty() && data.empty())
        return tag->initiate_transfer(tag->cookie, address, flags |= stop);

    for (uint8_t& byte : data) {
        const bool last = &byte == &data.back();
        flags |= last ? stop : 0;
        // A write's data follows its command without a new start. A one-byte IIC_READ_STOP with a
        // command starts for writing, sends the command, starts again with READ and STOP, then
        // reads with LAST added.
        if (&byte == &data.front() && (reads || command.empty()))
            TRY(tag->initiate_transfer(tag->cookie, address, flags));
        flags |= last && reads ? IIC_FLAG_LAST : 0;
        TRY(reads ? tag->read_byte(tag->cookie, &byte, flags) : tag->write_byte(tag->cookie, byte, flags));
    }
    return 0;
}

int iic_exec(i2c_tag* tag, i2c_op op, i2c_addr address, const void* command, size_t command_size, void* data,
             size_t size, int flags)
{
    const std::span command_bytes(static_cast<const uint8_t*>(command), command_size);
    const std::span data_bytes(static_cast<uint8_t*>(data), size);

    flags = with_forced_polling(flags);
    if (tag->exec && (flags & IIC_FLAG_PEC) && command_size != 0)
        return exec_checked(tag, op, address, command_bytes, data_bytes, flags);
    if (tag->exec)
        return tag->exec(tag->cookie, op, address, command, command_size, data, size, flags);

    const int error = exec_bytewise(tag, op, address, command_bytes, data_bytes, flags);
    // Ends the half-finished transfer, so the bus is not left occupied.
    if (error)
        tag->send_stop(tag->cookie, flags);
    return error;
}

int iic_smbus_quick_read(i2c_tag* tag, i2c_addr address, int flags)
{
    return iic_exec(tag, IIC_READ_STOP, address, nullptr, 0, nullptr, 0, flags);
}

int iic_smbus_quick_write(i2c_tag* tag, i2c_addr address, int flags)
{
    return iic_exec(tag, IIC_WRITE_STOP, address, nullptr, 0, nullptr, 0, flags);
}

int iic_smbus_receive_byte(i2c_tag* tag, i2c_addr address, uint8_t* value, int flags)
{
    return iic_exec(tag, IIC_READ_STOP, address, nullptr, 0, value, sizeof(*value), flags);
}

int iic_smbus_send_byte(i2c_tag* tag, i2c_addr address, uint8_t value, int flags)
{
    return iic_exec(tag, IIC_WRITE_STOP, address, nullptr, 0, &value, sizeof(value), flags);
}

int iic_smbus_read_byte(i2c_tag* tag, i2c_addr address, uint8_t command, uint8_t* value, int flags)
{
    return iic_exec(tag, IIC_READ_STOP, address, &command, sizeof(command), value, sizeof(*value), flags);
}

int iic_smbus_write_byte(i2c_tag* tag, i2c_addr address, uint8_t command, uint8_t value, int flags)
{
    return iic_exec(tag, IIC_WRITE_STOP, address, &command, sizeof(command), &value, sizeof(value), flags);
}

// Words travel low byte first, as they lie in memory.
int iic_smbus_read_word(i2c_tag* tag, i2c_addr address, uint8_t command, uint16_t* value, int flags)
{
    return iic_exec(tag, IIC_READ_STOP, address, &command, sizeof(command), value, sizeof(*value), flags);
}

int iic_smbus_write_word(i2c_tag* tag, i2c_addr address, uint8_t command, uint16_t value, int flags)
{
    return iic_exec(tag, IIC_WRITE_STOP, address, &command, sizeof(command), &value, sizeof(value), flags);
}

int iic_smbus_block_read(i2c_tag* tag, i2c_addr address, uint8_t command, void* block, size_t size, int flags)
{
    return iic_exec(tag, IIC_READ_BLOCK, address, &command, sizeof(command), block, size, flags);
}

int iic_smbus_block_write(i2c_tag* tag, i2c_addr address, uint8_t command, const void* block, size_t size,
                          int flags)
{
    // iic_exec has one data pointer for both directions, hence the cast; exec_checked and
    // exec_bytewise only read the buffer on a write. With an error code requested, the block must
    // start with its count byte.
    return iic_exec(tag, IIC_WRITE_BLOCK, address, &command, sizeof(command), const_cast<void*>(block), size,
                    flags);
}
