// A thermometer, eight pins, a lid and a battery. The outside world is debug.thermometer and
// debug.pin_levels.
#include <span>

#include "dev/firmware/firmware.h"
#include "dev/gpio/gpio.h"
#include "dev/sysmon/envsys.h"
#include "kern/sysctl/sysctl.h"
#include "kernel_test.h"
#include "lib/string.h"

// In microkelvin, so it starts at 300 K, about 27 degrees Celsius. Each refresh of the thermometer
// copies the current value, so a write through sysctl shows at the next refresh.
static int microkelvin = 300'000'000;
// One bit for each pin, bit 0 being pin 0.
static int pin_levels;

SYSCTL_SETUP(stand_in_sysctl_setup)
{
    const sysctl_dir debug(log, {CTL_DEBUG});
    debug.value("thermometer", nullptr, &microkelvin, {.flags = SYSCTL_F_READWRITE});
    debug.value("pin_levels", nullptr, &pin_levels);
}

// Invalid until the first refresh fills in a value. Static, because the device stays registered
// after the test that attaches it has returned.
static constinit envsys_sensor core_sensor = {
    .units = ENVSYS_STEMP, .state = ENVSYS_SINVALID, .description = "core"};
// Set by plug_in_thermometer and used by unplug_thermometer, which therefore has to run after it.
static sysmon_envsys* thermometer;

KERNEL_TEST(plug_in_thermometer)
{
    thermometer = sysmon_envsys_create();
    thermometer->name = "thermo0";
    thermometer->refresh = [](sysmon_envsys*, envsys_sensor* sensor) {
        sensor->value = microkelvin;
        sensor->state = ENVSYS_SVALID;
    };
    CHECK_EQ(sysmon_envsys_sensor_attach(thermometer, &core_sensor), 0);
    CHECK_EQ(sysmon_envsys_register(thermometer), 0);
}

KERNEL_TEST(unplug_thermometer) { sysmon_envsys_unregister(thermometer); }

KERNEL_TEST(close_lid)
{
    const sysmon_pswitch lid = {"lid0", PSWITCH_TYPE_LID};
    sysmon_pswitch_event(&lid, PSWITCH_EVENT_PRESSED);
}

static void plug_in_supply(const char* name, sme_class kind, std::span<envsys_sensor> sensors)
{
    sysmon_envsys* supply = sysmon_envsys_create();
    supply->name = name;
    supply->class_code = kind;
    // There is no refresh callback here: the values are fixed by the caller, and so the loop below
    // marks the sensors valid at once.
    supply->flags = SME_DISABLE_REFRESH;
    for (envsys_sensor& sensor : sensors) {
        sensor.state = ENVSYS_SVALID;
        CHECK_EQ(sysmon_envsys_sensor_attach(supply, &sensor), 0);
    }
    CHECK_EQ(sysmon_envsys_register(supply), 0);
}

KERNEL_TEST(plug_in_flat_battery)
{
    // The value is left out and so zero: the adapter is there but not connected. The battery is
    // likewise present but not charging, and its charge is critical.
    static constinit envsys_sensor adapter[] = {{.units = ENVSYS_INDICATOR, .description = "connected"}};
    static constinit envsys_sensor battery[] = {
        {.units = ENVSYS_INDICATOR, .description = "present", .value = true},
        {.units = ENVSYS_BATTERY_CHARGE, .description = "charging"},
        {.units = ENVSYS_BATTERY_CAPACITY,
         .flags = ENVSYS_FMONSTCHANGED,
         .description = "charge state",
         .value = ENVSYS_CAPACITY_CRITICAL},
    };
    plug_in_supply("adapter0", SME_CLASS_ACADAPTER, adapter);
    plug_in_supply("battery0", SME_CLASS_BATTERY, battery);
}

// The pins exist only as bits of pin_levels. A write clears the pin's bit and then puts the value
// in its place, so writing 1 to pin 7 sets 0x80 and leaves the others alone. The value is shifted
// as it is and has to be 0 or 1.
static constexpr gpio_controller pin_controller = {
    .pin_read = [](void*, int pin) { return pin_levels >> pin & 1; },
    .pin_write = [](void*, int pin, int value) { pin_levels = (pin_levels & ~(1 << pin)) | value << pin; },
    .pin_control = [](void*, int, int) {},
};

static void pins_attach(device_t, device_t self, void*)
{
    // Static, since the bus attached below goes on using the pins after this function returns.
    static gpio_pin pins[8];
    for (int i = 0; gpio_pin & pin : pins)
        pin = {.number = i++, .capabilities = GPIO_PIN_INPUT | GPIO_PIN_OUTPUT};
    gpio_bus_attach_args args = {&pin_controller, pins, countof(pins)};
    config_found(self, &args, gpiobus_print);
}

KERNEL_TEST(plug_in_pins)
{
    // The second null ends the list; the first is replaced by the bus attribute before the driver
    // is attached.
    static const cfiattrdata* offered[] = {nullptr, nullptr};
    static constinit cfdriver driver = {.name = "pins", .iattrs = offered};
    static constinit cfattach attachment = {.name = "pins", .attach = pins_attach};
    static constinit cfdata entry = {.name = "pins", .attachment = "pins", .state = CFSTATE_STAR};
    static constexpr cfiattrdata bus = {"gpiobus"};

    offered[0] = &bus;
    // The driver, its attachment and the entry are tied together by the name "pins". The first two
    // have to be known before the pseudo-device is attached, which runs pins_attach and so brings
    // up gpio0.
    CHECK_EQ(config_cfdriver_attach(&driver), 0);
    CHECK_EQ(config_cfattach_attach(driver.name, &attachment), 0);
    CHECK(config_attach_pseudo(&entry));
    CHECK(gpio_find_device("gpio0"));
}

KERNEL_TEST(drivers_claim_pins)
{
    gpio_unit* gpio = gpio_find_device("gpio0");
    gpio_pin_mapping first, second;
    // Mask bits 0 and 2 counted from pin 5 claim pins 5 and 7.
    CHECK_EQ(gpio_pin_map(gpio, 5, 0b101, &first), 0);
    // Pins 6 and 7 are refused because 7 is taken, and the refusal must not leave 6 claimed. Pin 8
    // is past the last of the eight.
    CHECK(gpio_pin_map(gpio, 6, 0b11, &second) != 0 && gpio_pin_can_map(gpio, 6, 0b1) &&
          !gpio_pin_can_map(gpio, 8, 0b1));
    // Index 1 is the second pin of the mapping, pin 7, not pin 1 of the controller.
    CHECK(gpio_pin_set_conf(gpio, &first, 1, GPIO_PIN_OUTPUT));
    gpio_pin_write(gpio, &first, 1, 1);
    // Compares all the levels, so it also needs the other pins to be low beforehand.
    CHECK(pin_levels == 1 << 7 && gpio_pin_read(gpio, &first, 1) == 1);
    gpio_pin_unmap(gpio, &first);
    CHECK(gpio_pin_can_map(gpio, 6, 0b11));
}

// Needs demo/image, holding "firmware", somewhere on the path.
KERNEL_TEST(load_firmware)
{
    firmware_handle* handle;
    char bytes[4];
    CHECK_EQ(firmware_open("demo", "absent", &handle), ENOENT);
    CHECK_EQ(firmware_open("demo", "image", &handle), 0);
    CHECK_EQ(firmware_get_size(handle), strlen("firmware"));
    // The image has 8 bytes and this read would end at 9. It fails as a whole instead of returning
    // the three bytes that are left.
    CHECK_EQ(firmware_read(handle, 5, bytes, sizeof(bytes)), EIO);
    CHECK_EQ(firmware_read(handle, 4, bytes, sizeof(bytes)), 0);
    CHECK_EQ(memcmp(bytes, "ware", sizeof(bytes)), 0);
    CHECK_EQ(firmware_close(handle), 0);
}

// Run with the sensor service stopped.
KERNEL_TEST(a_sensor_device_is_refused)
{
    static constinit envsys_sensor lone = {
        .units = ENVSYS_STEMP, .state = ENVSYS_SINVALID, .description = "lone"};
    sysmon_envsys* device = sysmon_envsys_create();
    device->name = "lone0";
    device->refresh = [](sysmon_envsys*, envsys_sensor*) {};
    CHECK_EQ(sysmon_envsys_sensor_attach(device, &lone), 0);
    CHECK_EQ(sysmon_envsys_register(device), ENODEV);
    // Registration failed, so the device still belongs to the test and is destroyed, not
    // unregistered.
    sysmon_envsys_destroy(device);
}
