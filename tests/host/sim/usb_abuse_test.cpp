// Every model survives a host that sends whatever it likes: random tokens, requests and data, with bus
// resets now and then. The sanitizers judge.
#include "usb_host.h"

#include "scsi/disk.h"
#include "scsi/scanner.h"
#include "usb/hid.h"
#include "usb/hub.h"
#include "usb/mass_storage.h"
#include "usb/scanner_bridge.h"
#include "usb/script_device.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace decsim::testing {
namespace {

// Runs each device model in turn at the host's root port through 10,000 steps of random bus
// traffic. This function builds the models, and the test then plugs one in, gives it address 1 and
// configuration 1, feeds it the traffic and unplugs it. The models share the host's timeline, and
// the storage models open the same disk image, so the image must exist before this is called.
std::vector<std::unique_ptr<usb_device>> every_model(timeline& time, const std::filesystem::path& image)
{
    const auto disk = [&] {
        std::vector<std::unique_ptr<scsi_unit>> units;
        units.push_back(std::make_unique<scsi_disk>(image.string(), mapped_file::private_copy));
        return units;
    };
    std::vector<std::unique_ptr<usb_device>> models;
    models.push_back(std::make_unique<usb_hub>(time, 3, true));
    models.push_back(std::make_unique<usb_storage>(time, usb_storage::identity{}, disk()));
    models.push_back(std::make_unique<usb_storage>(
        time, usb_storage::identity{usb_storage::transport::cbi_interrupt, 4}, disk()));
    models.push_back(
        std::make_unique<usb_storage>(time, usb_storage::identity{usb_storage::transport::cbi, 6}, disk()));
    models.push_back(std::make_unique<usb_keyboard>(false));
    models.push_back(std::make_unique<usb_mouse>(false));
    models.push_back(std::make_unique<usb_scanner_bridge>(time, std::make_unique<mustek_scanner>()));
    // A script that is odd on purpose: a packet size of 0, a configuration of four bytes whose
    // header claims nine, an empty string descriptor, and a queue entry, "zz", that is not hex.
    models.push_back(std::make_unique<script_device>(
        nlohmann::json{{"device", {{"packet_size", 0}}},
                       {"configurations", {"09 02 05 00"}},
                       {"strings", {{"1", {{"hex", ""}}}, {"2", {{"hex", "ff03"}}}}},
                       {"endpoints", {{"0x81", {{"queue", {"zz", "stall", "nak", ""}}, {"repeat", true}}}}},
                       {"loopback", true}}));
    return models;
}

TEST(usb_abuse, no_model_breaks_under_random_traffic)
{
    const std::filesystem::path image = scratch_path("usb-abuse", ".img");
    // resize_file needs a file that exists, so one byte is written first. The image then grows to
    // 64 KiB, which is 128 blocks of 512 bytes.
    std::ofstream(image).put(0);
    std::filesystem::resize_file(image, 64 * 1024);
    // The fixed seed makes a failure at step n repeat. How many numbers are drawn never depends on
    // a model's answers, so a model added at the end of the list leaves the traffic of the earlier
    // ones as it was.
    std::mt19937 random(2027);
    const auto byte = [&] { return uint8_t(random()); };
    usb_host host;
    for (auto& model : every_model(host.time, image)) {
        host.chip.root().plug(std::move(model));
        host.reset_bus();
        // Give it an address and a configuration, so that its endpoints come alive, then anything at all.
        host.control(0, {0x00, 5, 1, 0, 0}, {}, 8);
        host.control(1, {0x00, 9, 1, 0, 0}, {}, 8);
        for (unsigned n = 0; n < 10000; n++) {
            const uint8_t address = random() % 4 ? 1 : byte() & 0x7f, endpoint = random() % 4;
            // Two times in three 0 to 8 bytes, otherwise 0 to 69, so that some packets exceed 64
            // bytes.
            std::vector<uint8_t> bytes(random() % 3 ? random() % 9 : random() % 70);
            for (uint8_t& b : bytes)
                b = byte();
            switch (random() % 8) {
            case 0:
                // Setup packets shorter than 8 bytes go out as they are. Longer ones are cut to 8
                // and shaped, so that many get past the first checks on a request.
                if (bytes.size() >= 8) {
                    bytes.resize(8);
                    bytes[0] &= 0xe3; // mostly standard and class requests, to every recipient
                    bytes[1] %= 16;
                    bytes[4] %= 2; // interface or endpoint 0 or 1
                    bytes[5] = 0;
                    bytes[7] = random() % 4 ? 0 : bytes[7]; // mostly short data stages
                }
                host.packet(usb_pid::setup, address, 0, bytes, bytes.size(), false);
                break;
            case 1:
            case 2:
                host.packet(usb_pid::out, address, endpoint, bytes, bytes.size(), random() % 2);
                break;
            case 3:
                // About one step in 400. No new enumeration follows, so the traffic carries on
                // with whatever state the reset leaves.
                if (random() % 50 == 0)
                    host.reset_bus();
                break;
            default:
                host.packet(usb_pid::in, address, endpoint, {}, random() % 65, false);
                break;
            }
            const uint8_t status = host.peek(0x03);
            ASSERT_NE(status, 0) << n;
        }
        host.chip.root().unplug();
    }
    std::filesystem::remove(image);
}

} // namespace
} // namespace decsim::testing
