// The TC-USB card in a machine's slot, and the tree of devices that the usb-* commands change.
#include "usb_host.h"

#include "boards/cards.h"
#include "core/error.h"
#include "usb/bus.h"

#include <filesystem>
#include <fstream>

namespace decsim::testing {
namespace {

// Puts a TC-USB card into slot 1 of a 5000/200 and tests it from two sides: through words at the
// card's base, as software sees it, and through the usb-* commands. SetUp() stores the base that
// word() and put() add to their offsets, so the card has to be added before either is used. The
// last test does without the machine and drives a usb_bus on a bare usb_host, because it has to
// run simulated time and whole control transfers.
struct card_fixture : ::testing::Test {
    machine m{find_board("5000/200"), {}};
    uint32_t base = 0;

    void SetUp() override
    {
        add_card(m, 1, "TC-USB:switches=9,revision=1");
        base = m.slots[1].base;
    }
    uint32_t word(uint32_t offset) { return uint32_t(*m.bus.read(base + offset, 4)); }
    void put(uint32_t offset, uint32_t value) { m.bus.write(base + offset, 4, value); }
    // Offset 0 takes the register number and offset 4 carries the data. The return type keeps the
    // low byte alone, so a check of the upper byte lanes has to use word(4).
    uint8_t chip_register(uint8_t number)
    {
        put(0, number);
        return word(4);
    }
    std::string command(const std::string& name, const std::string& words)
    {
        arguments args(words);
        return m.commands.at(name)(args);
    }
};

TEST_F(card_fixture, rom_switches_and_chip)
{
    std::string name;
    // Each word holds one character in its low byte; the first is at 0x3c03e0 + 24 * 4 = 0x3c0440.
    for (unsigned n = 0; n < 8; n++)
        name += char(word(0x3c03e0 + (24 + n) * 4));
    EXPECT_EQ(name, "TC-USB  ");
    EXPECT_EQ(word(0x80), 9u);
    EXPECT_EQ(chip_register(0x0e), 0x10u); // revision 1, in the byte lane of the word
    put(0, 0x10);
    put(4, 0x1234'56a5);
    // The data write moved the chip on to the next register, so the number is set again before
    // reading back.
    put(0, 0x10);
    EXPECT_EQ(word(4), 0xa5u);

    // Held in reset, the chip forgets everything; released, it answers again.
    put(0x80, 0x00);
    EXPECT_EQ(chip_register(0x0e), 0u);
    put(0x80, 0x80);
    EXPECT_EQ(chip_register(0x0e), 0x10u);
    // This register held 0xa5 before the reset, so 0 shows that the contents were cleared.
    EXPECT_EQ(chip_register(0x10), 0u);

    for (const char* bad : {"TC-USB:switches=16", "TC-USB:speed=2", "TC-USB:revision=x"})
        EXPECT_THROW(add_card(m, 2, bad), user_error) << bad;
}

TEST_F(card_fixture, output_pins_read_back_and_input_pins_follow_the_command)
{
    put(0x84, 0x0f); // pins 0-3 drive
    put(0x8c, 0x35);
    command("usb-gpio", "1 0xf0");
    // Pins 0-3 read back the output, 0x35 & 0x0f = 0x05, and pins 4-7 take 0xf0 from the command:
    // together 0xf5.
    EXPECT_EQ(word(0x88), 0xf5u);
    EXPECT_EQ(command("usb-gpio", "1"), "direction=0x0f output=0x35 input=0xf5");
    EXPECT_THROW(command("usb-gpio", "2 1"), user_error);
}

TEST_F(card_fixture, ports_are_named_through_the_hubs)
{
    usb_bus& bus = *m.usb;
    bus.plug("r:hub:ports=2");
    // Each number in a path is a port of the hub before it, so r.2.3 is port 3 of this second hub.
    bus.plug("r.2", "hub", "ports=3,power=bus");
    const std::filesystem::path image = scratch_path("usb-card-test", ".img");
    std::ofstream(image).put(0);
    std::filesystem::resize_file(image, 64 * 1024);
    command("usb-plug", "r.2.3 bbb " + image.string());
    EXPECT_NE(bus.storage_target(0), nullptr);
    EXPECT_NE(bus.storage_disk(0), nullptr);
    command("usb-plug", "r.1 keyboard low");
    command("usb-keys", "r.1 down a");
    EXPECT_THROW(command("usb-mouse", "r.1 1 1 0 0"), user_error);

    // r.3 and r.2.4 lie past hubs of 2 and 3 ports, r.1.1 looks for a port below a keyboard, and
    // the rest are malformed.
    for (const char* bad : {"x", "r.3", "r.2.4", "r.1.1", "r2", "r..1"})
        EXPECT_THROW(bus.port(bad), user_error) << bad;
    EXPECT_THROW(bus.plug("r.1", "hub", ""), user_error); // taken
    EXPECT_THROW(bus.plug("r.2.1", "printer", ""), user_error);
    EXPECT_THROW(bus.plug("r.2.1", "hub", "ports=0"), user_error);
    EXPECT_THROW(bus.plug("r.2.1", "bbb", image.string() + ",luns=17"), user_error);
    EXPECT_THROW(command("usb-fault", "r.2 1 in sideways 1"), user_error);

    // The disk goes with the hub above it. The port is then empty, so unplugging it again is an
    // error.
    command("usb-unplug", "r.2");
    EXPECT_EQ(bus.storage_target(0), nullptr);
    EXPECT_THROW(command("usb-unplug", "r.2"), user_error);
    std::filesystem::remove(image);
}

TEST(usb_bus, a_script_that_disconnects_comes_back_as_its_successor)
{
    const std::filesystem::path folder = scratch_path("usb-scripts");
    std::filesystem::create_directory(folder);
    const std::string configuration = R"("configurations": ["09021200010100803209040000000000000000"])";
    std::ofstream(folder / "usb-first.json")
        << R"({"device": {"packet_size": 8, "product": 1}, )" << configuration
        << R"(, "rules": [{"bmRequestType": 0, "bRequest": 9, "wValue": "*", "reply": "disconnect",
                          "then": "usb-second.json"}]})";
    std::ofstream(folder / "usb-second.json")
        << R"({"device": {"packet_size": 8, "product": 2}, )" << configuration << "}";
    usb_host host;
    usb_bus bus(host.time, host.chip);
    bus.plug("r", "script", (folder / "usb-first.json").string());
    host.reset_bus();
    // Byte 10 is the low byte of the product number, which tells the two scripts apart.
    EXPECT_EQ((*host.control(0, {0x80, 6, 0x0100, 0, 18}))[10], 1);
    host.poke(0x0d, 0xff);
    host.control(0, {0x00, 9, 1, 0, 0});
    host.run_for(host.time.from_microseconds(1000));
    EXPECT_EQ(host.peek(0x0d) & 0x60, 0x60); // gone
    host.run_for(host.time.from_microseconds(200'000));
    EXPECT_EQ(host.peek(0x0d) & 0xc0, 0x80); // back
    host.reset_bus();
    EXPECT_EQ((*host.control(0, {0x80, 6, 0x0100, 0, 18}))[10], 2);

    // Behind a hub that goes before the successor can come, nothing is plugged in, and nothing breaks.
    bus.unplug("r");
    bus.plug("r:hub:ports=1");
    bus.plug("r.1", "script", (folder / "usb-first.json").string());
    host.reset_bus();
    // The packet size is given as 64 because no device descriptor has been read here, and the host
    // would otherwise assume 8.
    ASSERT_TRUE(host.control(0, {0x00, 5, 1, 0, 0}, {}, 64));
    ASSERT_TRUE(host.control(1, {0x00, 9, 1, 0, 0}, {}, 64));
    ASSERT_TRUE(host.control(1, {0x23, 3, 8, 1, 0}, {}, 64));
    ASSERT_TRUE(host.control(1, {0x23, 3, 4, 1, 0}, {}, 64));
    host.run_for(host.time.from_microseconds(11'000));
    host.control(0, {0x00, 9, 1, 0, 0});
    host.run_for(host.time.from_microseconds(1000));
    EXPECT_EQ(bus.port("r.1").device(), nullptr);
    bus.unplug("r");
    host.run_for(host.time.from_microseconds(300'000));
    EXPECT_EQ(host.chip.root().device(), nullptr);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace decsim::testing
