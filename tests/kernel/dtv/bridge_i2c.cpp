// The receivers' I2C masters, as a driver that gives a command byte and data bytes apart sees them. The
// system tests boot each bridge's model and read the writes back from it.
#include "dev/i2c/i2c.h"
#include "dev/usb/auvitekvar.h"
#include "dev/usb/emdtvvar.h"
#include "kern/device/device.h"
#include "kernel_test.h"

namespace {

// A register write (command 0x20, data 0x5a), a word write (command 0x21, data 0x34 0x12) and a byte sent
// with no command (0x77), to the chip at `address`.
void write_apart(const char* bridge, i2c_tag* (*tag_of)(device*), i2c_addr address)
{
    device* dev = device_find_by_xname(bridge);
    CHECK(dev != nullptr);
    if (!dev)
        return;
    i2c_tag* tag = tag_of(dev);
    CHECK_EQ(iic_acquire_bus(tag, 0), 0);
    CHECK_EQ(iic_smbus_write_byte(tag, address, 0x20, 0x5a, 0), 0);
    CHECK_EQ(iic_smbus_write_word(tag, address, 0x21, 0x1234, 0), 0);
    CHECK_EQ(iic_smbus_send_byte(tag, address, 0x77, 0), 0);
    iic_release_bus(tag, 0);
}

} // namespace

KERNEL_TEST(emdtv_writes_the_data_after_the_command)
{
    write_apart(
        "emdtv0", [](device* dev) { return &device_private<emdtv_softc>(dev)->sc_i2c; }, 0x1c);
}

KERNEL_TEST(auvitek_writes_the_data_after_the_command)
{
    write_apart(
        "auvitek0", [](device* dev) { return &device_private<auvitek_softc>(dev)->sc_i2c; }, 0x47);
}
