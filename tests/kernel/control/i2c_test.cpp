/*
 * Tests the SMBus helpers against two made-up buses: one that supplies the start, byte and stop
 * primitives and logs them as text, and one that takes whole operations through exec. The first
 * shows the order of bytes and conditions on the wire, the second how a packet error code is
 * appended and checked. The log is shared text that each comparison empties, so every transfer has
 * to be compared before the next one begins.
 */
#include "dev/i2c/i2c.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"

static constexpr i2c_addr DEVICE = 0x5a;

// What crossed the wire: <ww or <rr for a start and its direction, bytes written, r or R for one read with or
// without an acknowledgement, and > for a stop.
static char wire[64];

static int note(const char* format, int value, int flags)
{
    const size_t used = strlen(wire);
    // Appends at the current end of the text; output that does not fit is cut off, which then
    // shows as a mismatch.
    snprintf(wire + used, sizeof(wire) - used, format, value);
    strlcat(wire, flags & IIC_FLAG_STOP ? " > " : " ", sizeof(wire));
    return 0;
}

static bool wire_was(const char* expected)
{
    const bool same = strcmp(wire, expected) == 0;
    if (!same)
        printf("the wire had \"%s\"\n", wire);
    // Emptied on a mismatch too, so one failure does not spoil the next comparison.
    wire[0] = '\0';
    return same;
}

KERNEL_TEST(smbus_commands_become_bytes)
{
    i2c_tag tag;
    iic_tag_init(&tag);
    tag.send_stop = [](void*, int) { return note(">", 0, 0); };
    tag.initiate_transfer = [](void*, i2c_addr address, int flags) {
        return address == DEVICE ? note("<%c", flags & IIC_FLAG_READ ? 'r' : 'w', flags) : ENXIO;
    };
    tag.write_byte = [](void*, uint8_t byte, int flags) { return note("%02x", byte, flags); };
    tag.read_byte = [](void*, uint8_t* byte, int flags) {
        *byte = flags & IIC_FLAG_LAST ? 0x12 : 0x34;
        // The byte flagged as last is 0x12 and the one before it 0x34. With the low byte first on
        // the wire, the word read is 0x1234.
        return note("%c", flags & IIC_FLAG_LAST ? 'R' : 'r', flags);
    };

    uint16_t word;
    CHECK_EQ(iic_acquire_bus(&tag, 0), 0);
    CHECK_EQ(iic_smbus_write_word(&tag, DEVICE, 7, 0xbeef, 0), 0);
    CHECK(wire_was("<w 07 ef be > "));
    CHECK_EQ(iic_smbus_read_word(&tag, DEVICE, 8, &word, 0), 0);
    CHECK(wire_was("<w 08 <r r R > ") && word == 0x1234);
    CHECK_EQ(iic_smbus_quick_read(&tag, DEVICE, 0), 0);
    CHECK(wire_was("<r > "));
    // No device answers at the next address, so the start fails and logs nothing. The lone stop
    // comes from send_stop, which shows that the bus is released after the error.
    CHECK_EQ(iic_smbus_send_byte(&tag, DEVICE + 1, 1, 0), ENXIO);
    CHECK(wire_was("> "));
    iic_release_bus(&tag, 0);
    iic_tag_fini(&tag);
}

KERNEL_TEST(packet_error_codes_are_sent_and_checked)
{
    // CRC-8 of b4 06 ab cd, and of b4 06 b5 26 3a.
    static constexpr uint8_t WRITTEN[] = {0xab, 0xcd, 0x5f};
    // Static, so that the captureless lambda can reach it and the test can alter it between reads.
    static uint8_t answer[] = {0x26, 0x3a, 0x66};

    i2c_tag tag;
    iic_tag_init(&tag);
    tag.exec = [](void*, i2c_op op, i2c_addr, const void*, size_t, void* data, size_t size, int) {
        if (!iic_op_writes(op))
            memcpy(data, answer, sizeof(answer));
        // Both directions must carry three bytes: the word, low byte first, and its code. Only for
        // a write are the bytes themselves compared.
        return size == sizeof(WRITTEN) && (!iic_op_writes(op) || memcmp(data, WRITTEN, size) == 0) ? 0
                                                                                                   : EINVAL;
    };

    uint16_t word;
    CHECK_EQ(iic_smbus_write_word(&tag, DEVICE, 6, 0xcdab, IIC_FLAG_PEC), 0);
    CHECK_EQ(iic_smbus_read_word(&tag, DEVICE, 6, &word, IIC_FLAG_PEC), 0);
    CHECK_EQ(word, 0x3a26);
    // One data bit changes while the code 0x66 stays, so the read has to fail.
    answer[0] ^= 1;
    CHECK_EQ(iic_smbus_read_word(&tag, DEVICE, 6, &word, IIC_FLAG_PEC), EIO);
    iic_tag_fini(&tag);
}
