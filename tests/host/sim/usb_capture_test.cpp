// The checks on the wire, and the capture of it as an outside analyser reads it.
#include "usb_host.h"

#include "scsi/disk.h"
#include "usb/hid.h"
#include "usb/hub.h"
#include "usb/mass_storage.h"
#include "usb/script_device.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace decsim::testing {
namespace {

// The register left after the data and then its check have gone through the generator, which USB
// 2.0 gives: 01100 for CRC5 and 1000000000001101 for CRC16, here in the reflected form.
unsigned crc5_residual(uint16_t sixteen_bits)
{
    // The low 11 bits are the token's address and endpoint, the top 5 its check. They go through
    // lowest bit first, as on the wire, from a register of all ones. 0x14 is the polynomial 00101
    // with its bits reversed, which is why the good residual 01100 reads 00110 here.
    unsigned crc = 0x1f;
    for (unsigned bit = 0; bit < 16; bit++) {
        const bool feedback = (crc ^ (sixteen_bits >> bit)) & 1;
        crc = crc >> 1 ^ (feedback ? 0x14 : 0);
    }
    return crc;
}

// The data is taken by value because the check is appended to it, low byte first as it is sent.
// 0xa001 is the polynomial 0x8005 reflected, and the residual 1000000000001101 reflected is
// 0xb001.
unsigned crc16_residual(std::vector<uint8_t> bytes, uint16_t check)
{
    bytes.push_back(check & 0xff);
    bytes.push_back(check >> 8);
    unsigned crc = 0xffff;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (unsigned bit = 0; bit < 8; bit++)
            crc = crc & 1 ? crc >> 1 ^ 0xa001 : crc >> 1;
    }
    return crc;
}

TEST(usb_crc, checks_leave_the_residuals_of_usb_2_0)
{
    // 11-bit values, both extremes among them. 0x715, for example, is address 0x15 in the low
    // seven bits and endpoint 14 in the upper four.
    for (const uint16_t bits : {0x000, 0x001, 0x0715, 0x53a, 0x7ff, 0x2a5}) {
        const uint16_t sent = bits | usb_crc5(bits) << 11;
        EXPECT_EQ(crc5_residual(sent), 0b00110u) << bits;
    }
    // The empty packet counts too: it still carries a check, so only the two check bytes run
    // through the register.
    for (const std::vector<uint8_t>& data :
         {std::vector<uint8_t>{}, {0x00}, {0x00, 0x01, 0x02, 0x03}, {0x23, 0x45, 0x67, 0x89}, {0xff, 0xff}})
        EXPECT_EQ(crc16_residual(data, usb_crc16(data)), 0xb001u);

    // The catalogued check value of this CRC over "123456789".
    const std::string digits = "123456789";
    EXPECT_EQ(usb_crc16({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0xb4c8);
    // A wrong bit gives another residual.
    EXPECT_NE(crc5_residual(0x715 | (usb_crc5(0x715) ^ 1) << 11), 0b00110u);
}

// Returns what the command writes to its standard output. The string goes through a shell, so
// callers may use pipes and quotes. The result is empty both when the pipe can't be opened and
// when the command prints nothing, and the exit status is not passed on.
std::string shell(const std::string& command)
{
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Totals over one capture. A packet counts as a token if tshark shows a CRC5 status for it and as
// data if it shows a CRC16 status, so a capture is good when the good counts equal those totals.
struct analysis {
    unsigned packets = 0, tokens = 0, data = 0, good_crc5 = 0, good_crc16 = 0, bad_crc16 = 0;
    unsigned flagged = 0; // bad PID sequences and malformed packets
    std::string requests; // the bRequest of each reassembled control transfer
};

analysis analyse(const std::filesystem::path& file)
{
    // -n turns off name lookups. The preference tells tshark to dissect packets of unknown speed
    // as full speed.
    const std::string tshark =
        "tshark -n -o usbll.global_pref_dissect_unknown_speed_as:Full-Speed -r " + file.string();
    analysis a;
    // One line per packet with three fields. A handshake has neither check and gives its PID and
    // two empty fields, so it adds to packets alone.
    std::istringstream lines(
        shell(tshark + " -T fields -E separator=, -e usbll.pid -e usbll.crc5.status -e usbll.crc16.status"));
    for (std::string line; std::getline(lines, line);) {
        a.packets++;
        std::string pid, crc5, crc16;
        std::istringstream fields(line);
        std::getline(fields, pid, ',');
        std::getline(fields, crc5, ',');
        std::getline(fields, crc16, ',');
        // Each comparison adds 0 or 1. A status of "1" is a good check and "0" a bad one.
        a.tokens += !crc5.empty();
        a.good_crc5 += crc5 == "1";
        a.data += !crc16.empty();
        a.good_crc16 += crc16 == "1";
        a.bad_crc16 += crc16 == "0";
    }
    std::istringstream flagged(
        shell(tshark +
              " -Y 'usbll.invalid_pid_sequence || usbll.invalid_pid || usbll.undecoded || _ws.malformed'"));
    for (std::string line; std::getline(flagged, line);)
        a.flagged++;
    // tr turns each line end into a space, so the list ends in a space too, as in "6 5 6 ".
    a.requests = shell(tshark + " -Y usb.setup.bRequest -T fields -e usb.setup.bRequest | tr '\\n' ' '");
    return a;
}

// Total length 0x20 = 32: 9 bytes of configuration, 9 of interface and two endpoints of 7. The
// endpoints are bulk, IN 1 and OUT 2, with 64-byte packets. Keep the total in step when a
// descriptor is added.
const std::string loopback_configuration = "09 02 20 00 01 01 00 80 32"
                                           "09 04 00 00 02 ff 00 00 00"
                                           "07 05 81 02 40 00 00"
                                           "07 05 02 02 40 00 00";

// A hub at the root port with a loopback device on its port 1, and every packet captured. The
// capture is declared after the host because it uses the host's timeline, and so it is destroyed
// first.
struct capture_fixture : ::testing::Test {
    std::filesystem::path file = scratch_path("usb-capture", ".pcap");
    usb_host host;
    usb_hub* hub = nullptr;
    std::unique_ptr<usb_capture> capture;

    void SetUp() override
    {
        // The capture is attached before anything is plugged in, so that the file starts with the
        // first packet.
        capture = std::make_unique<usb_capture>(file.string(), host.time);
        host.chip.capture = capture.get();
        auto made = std::make_unique<usb_hub>(host.time, 2, true);
        // The root port owns the hub after the move. This pointer stays good for as long as the
        // hub is plugged in.
        hub = made.get();
        host.chip.root().plug(std::move(made));
        hub->port(1)->plug(
            std::make_unique<script_device>(nlohmann::json{{"device", {{"packet_size", 8}}},
                                                           {"configurations", {loopback_configuration}},
                                                           {"loopback", true}}));
        host.reset_bus();
    }
    void TearDown() override { std::filesystem::remove(file); }

    // Call it once, after the last packet. The chip must drop its pointer before the capture is
    // destroyed, and the capture must be gone before tshark reads the file it was writing.
    analysis finish()
    {
        host.chip.capture = nullptr;
        capture.reset();
        return analyse(file);
    }
    void enumerate_both()
    {
        // The hub's endpoint 0 takes 64 bytes a packet, the device's 8.
        ASSERT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8}, {}, 64));
        // The hub has to leave address 0 before the device behind it is reset, since the device
        // will answer there as well.
        ASSERT_TRUE(host.control(0, {0x00, 5, 1, 0, 0}, {}, 64));
        ASSERT_TRUE(host.control(1, {0x80, 6, 0x0100, 0, 18}, {}, 64));
        ASSERT_TRUE(host.control(1, {0x00, 9, 1, 0, 0}, {}, 64));
        // Class requests to the hub for its port 1: SET_FEATURE with PORT_POWER (8), then with
        // PORT_RESET (4).
        ASSERT_TRUE(host.control(1, {0x23, 3, 8, 1, 0}, {}, 64));
        ASSERT_TRUE(host.control(1, {0x23, 3, 4, 1, 0}, {}, 64));
        // The port reset takes simulated time. After these 11 ms the device is expected to answer
        // at address 0.
        host.run_for(host.time.from_microseconds(11'000));
        ASSERT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8}));
        ASSERT_TRUE(host.control(0, {0x00, 5, 2, 0, 0}));
        ASSERT_TRUE(host.control(2, {0x80, 6, 0x0100, 0, 18}));
        // First the 9-byte header alone, then all 32 bytes that its total length gives, as a real
        // host does.
        ASSERT_TRUE(host.control(2, {0x80, 6, 0x0200, 0, 9}));
        ASSERT_TRUE(host.control(2, {0x80, 6, 0x0200, 0, 32}));
        ASSERT_TRUE(host.control(2, {0x00, 9, 1, 0, 0}));
    }
};

TEST_F(capture_fixture, the_analyser_finds_every_check_good_and_every_sequence_valid)
{
    enumerate_both();
    // Bulk traffic, a NAKed IN among it, and a write of 18 bytes at packet size 8.
    EXPECT_EQ(host.packet(usb_pid::in, 2, 1, {}, 64, false).status, usb_host::status_nak);
    std::vector<uint8_t> block(64);
    for (size_t n = 0; n < block.size(); n++)
        block[n] = n;
    // What is written to OUT endpoint 2 comes back on IN endpoint 1. The bytes count from 0 to 63,
    // so a lost or swapped byte would show.
    EXPECT_EQ(host.out(2, 2, block).status, usb_host::status_ack);
    EXPECT_EQ(host.in(2, 1, 64).bytes, block);
    // SET_DESCRIPTOR, whose data goes as 8, 8 and 2 bytes. The device is expected to refuse it,
    // yet the analyser still lists the request as the final 7.
    ASSERT_TRUE(host.control(2, {0x00, 7, 0, 0, 18}, std::vector<uint8_t>(18, 0x5a)) == std::nullopt);

    const analysis a = finish();
    // The lower bounds give the equalities below their meaning: with no output from tshark all the
    // counts would be 0 and would agree.
    EXPECT_GT(a.packets, 100u);
    EXPECT_GT(a.tokens, 50u);
    EXPECT_EQ(a.good_crc5, a.tokens);
    EXPECT_GT(a.data, 20u);
    EXPECT_EQ(a.good_crc16, a.data);
    EXPECT_EQ(a.flagged, 0u);
    // Each control transfer as the analyser reassembled it: GET_DESCRIPTOR, SET_ADDRESS, ...
    // Each control transfer that the analyser reassembled, by its standard request: GET_DESCRIPTOR,
    // SET_ADDRESS, and so on. The hub's own requests are not among them.
    EXPECT_EQ(a.requests, "6 5 6 9 6 5 6 6 6 9 7 ");
}

TEST_F(capture_fixture, an_injected_crc_error_is_seen_as_one)
{
    enumerate_both();
    usb_device* device = hub->port(1)->device();
    // Added only after enumeration, so that the bulk packet below is the one it meets.
    device->add_fault({2, false, usb_fault_kind::crc, 1});
    host.out(2, 2, {1, 2, 3});
    const analysis a = finish();
    EXPECT_EQ(a.bad_crc16, 1u);
    // The damage is to the data packet's check alone. The tokens must still all be good.
    EXPECT_EQ(a.good_crc5, a.tokens);
}

} // namespace
} // namespace decsim::testing

namespace decsim::testing {
namespace {

// Fields of the report descriptor that the analyser decoded from a capture, comma-separated.
std::string decoded(const std::filesystem::path& file, const std::string& field)
{
    // occurrence=a prints every occurrence of the field in a packet, joined by commas. The filter
    // keeps only packets that hold report descriptor items.
    const std::string out =
        shell("tshark -n -o usbll.global_pref_dissect_unknown_speed_as:Full-Speed -r " + file.string() +
              " -Y usbhid.item.bTag -T fields -E occurrence=a -e " + field);
    // The first matching packet only. Without a line end, find gives npos and substr returns the
    // whole string.
    return out.substr(0, out.find('\n'));
}

TEST(usb_capture, the_analyser_decodes_the_report_descriptors)
{
    struct model {
        std::unique_ptr<usb_device> device;
        const char *sizes, *counts;
    };
    // Sizes in bits and counts pair up by position. The keyboard has 8 fields of 1 bit, 1 of 8, 5
    // of 1, 1 of 3 and 6 of 8. The mouse has 3 of 1, 1 of 5 and 3 of 8, which makes 32 bits or 4
    // bytes.
    model models[] = {{std::make_unique<usb_keyboard>(false), "1,8,1,3,8", "8,1,5,1,6"},
                      {std::make_unique<usb_mouse>(true), "1,5,8", "3,1,3"}};
    for (model& m : models) {
        const std::filesystem::path file = scratch_path("usb-hid-capture", ".pcap");
        // Asked before the device is moved into the port, because m.device is null afterwards. The
        // bus reset has to use the device's speed.
        const bool low = m.device->low_speed();
        {
            // The inner scope ends the capture before tshark opens the file. The capture, declared
            // last, goes before the host whose timeline it uses.
            usb_host host;
            usb_capture capture(file.string(), host.time);
            host.chip.capture = &capture;
            host.chip.root().plug(std::move(m.device));
            host.reset_bus(low);
            ASSERT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8}));
            ASSERT_TRUE(host.control(0, {0x00, 5, 2, 0, 0}));
            ASSERT_TRUE(host.control(2, {0x80, 6, 0x0100, 0, 18}));
            const auto c = host.control(2, {0x80, 6, 0x0200, 0, 255});
            ASSERT_TRUE(c && c->size() > 27);
            ASSERT_TRUE(host.control(2, {0x00, 9, 1, 0, 0}));
            // The HID descriptor starts at offset 18, after 9 bytes of configuration and 9 of
            // interface. Its bytes 7 and 8 hold the report descriptor's length, low byte first, so
            // the highest index read is 26.
            const uint16_t length = (*c)[18 + 7] | (*c)[18 + 8] << 8;
            // A standard request to interface 0 for descriptor type 0x22, the report descriptor.
            ASSERT_TRUE(host.control(2, {0x81, 6, 0x2200, 0, length}));
            host.chip.capture = nullptr;
        }
        EXPECT_EQ(decoded(file, "usbhid.item.global.report_size"), m.sizes);
        EXPECT_EQ(decoded(file, "usbhid.item.global.report_count"), m.counts);
        std::filesystem::remove(file);
    }
}

} // namespace
} // namespace decsim::testing

namespace decsim::testing {
namespace {

TEST(usb_capture, the_analyser_decodes_bulk_only_commands)
{
    const std::filesystem::path file = scratch_path("usb-bbb-capture", ".pcap");
    const std::filesystem::path image = scratch_path("usb-bbb-capture", ".img");
    std::ofstream(image).put(0);
    std::filesystem::resize_file(image, 64 * 1024);
    {
        usb_host host;
        usb_capture capture(file.string(), host.time);
        host.chip.capture = &capture;
        std::vector<std::unique_ptr<scsi_unit>> units;
        units.push_back(std::make_unique<scsi_disk>(image.string(), mapped_file::private_copy));
        host.chip.root().plug(
            std::make_unique<usb_storage>(host.time, usb_storage::identity{}, std::move(units)));
        host.reset_bus();
        ASSERT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8}, {}, 64));
        ASSERT_TRUE(host.control(0, {0x00, 5, 2, 0, 0}, {}, 64));
        ASSERT_TRUE(host.control(2, {0x80, 6, 0x0100, 0, 18}, {}, 64));
        // The descriptors have to be in the capture: from the interface class in them tshark knows
        // to decode the bulk data as mass storage.
        ASSERT_TRUE(host.control(2, {0x80, 6, 0x0200, 0, 255}, {}, 64));
        ASSERT_TRUE(host.control(2, {0x00, 9, 1, 0, 0}, {}, 64));
        for (const uint32_t tag : {42u, 43u}) {
            // A command wrapper: signature, tag, 36 bytes expected, 0x80 for data in, unit 0 and a
            // 6-byte command, INQUIRY (0x12) for 36 bytes. The 20 bytes listed stop one short of
            // the command's end, and the resize to 31 fills in that byte and the padding with
            // zeros.
            std::vector<uint8_t> cbw = {0x55, 0x53, 0x42, 0x43, uint8_t(tag), 0, 0, 0, 36, 0, 0,
                                        0,    0x80, 0,    6,    0x12,         0, 0, 0, 36};
            cbw.resize(31);
            ASSERT_EQ(host.out(2, 2, cbw).status, usb_host::status_ack);
            // The order is fixed: command, data, then the 13-byte status wrapper, which must be
            // read before the next command goes out.
            EXPECT_EQ(host.in(2, 1, 64).bytes.size(), 36u);
            EXPECT_EQ(host.in(2, 1, 64).bytes.size(), 13u);
        }
        host.chip.capture = nullptr;
    }
    const std::string tshark = "tshark -n -o usbll.global_pref_dissect_unknown_speed_as:Full-Speed -r " +
                               file.string() + " -T fields";
    // The command wrappers with their tags and commands, then the status wrappers with tag, status and
    // residue.
    EXPECT_EQ(
        shell(tshark + " -Y usbms.dCBWSignature -e usbms.dCBWTag -e scsi_sbc.opcode | tr '\\t\\n' '  '"),
        "0x0000002a 0x12 0x0000002b 0x12 ");
    // Tags 42 and 43 come back as 0x2a and 0x2b. The residue is 0 because all 36 bytes asked for
    // were sent.
    EXPECT_EQ(shell(tshark + " -Y usbms.dCSWSignature -e usbms.dCBWTag -e usbms.dCSWStatus -e "
                             "usbms.dCSWDataResidue | tr '\\t\\n' '  '"),
              "0x0000002a 0x00 0 0x0000002b 0x00 0 ");
    std::filesystem::remove(file);
    std::filesystem::remove(image);
}

} // namespace
} // namespace decsim::testing
