// The wireless adapter model against the drivers' id tables: every chip profile, in each of its versions,
// shows an id that its driver's tables list, and id= gives the one asked for. The model shares no code
// with the drivers, so this is where the two must agree.
#include "boards/machine.h"
#include "net/wire.h"
#include "usb/wifi.h"
#include "wifi_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace decsim {
namespace {

struct profile {
    const char* chip;
    std::vector<std::string> versions; // "" for the default
};

const profile profiles[] = {
    {"ural", {""}},
    {"rum", {""}},
    {"run", {"2860", "3070", "3071", "3572", "3593", "5390", "5392", "5592"}},
    {"urtw", {"8187", "8187d", "8187b-early", "8187b", "8187b-d", "8187b-e"}},
    {"urtwn", {"1t1r", "1t2r", "2t2r", "umc-a", "test", "board1", "board2", "88e", "92e"}},
    {"atu", {"", "dfu", "ext", "net"}},
    {"upgt", {"", "long-eeprom"}},
    {"zyd", {""}},
    {"otus", {"dual", "2ghz-2t2r", "2ghz-1t1r"}},
    {"athn", {"9271", "9280", "9287"}},
    {"bwfm", {"", "running"}},
};

std::pair<uint16_t, uint16_t> device_id(usb_device& device)
{
    const uint8_t get_device_descriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(device.setup(0, get_device_descriptor), usb_answer::ack);
    const usb_in_answer answer = device.in(0);
    if (answer.bytes.size() < 12) {
        ADD_FAILURE() << "a device descriptor of " << answer.bytes.size() << " bytes";
        return {};
    }
    const auto& b = answer.bytes;
    return {uint16_t(b[8] | b[9] << 8), uint16_t(b[10] | b[11] << 8)};
}

bool listed(const std::string& chip, std::pair<uint16_t, uint16_t> id)
{
    for (const wifi_ids::table& t : wifi_ids::tables)
        if (chip == t.chip)
            for (size_t n = 0; n < t.count; n++)
                if (t.ids[n].vendor == id.first && t.ids[n].product == id.second)
                    return true;
    return false;
}

// An adapter off the air, on a machine of its own.
struct adapter {
    explicit adapter(const std::string& options)
        : host(find_board("5000/200"), {}),
          device(usb_wifi::make(host.time, options, [this](const std::string& description, mac_address mac) {
              return std::make_unique<wire>(host, "usb1", description, mac);
          }))
    {}
    machine host;
    std::unique_ptr<usb_wifi> device;
};

TEST(WifiModelIds, EveryProfileShowsAnIdOfItsDriver)
{
    for (const profile& p : profiles) {
        for (const std::string& version : p.versions) {
            const std::string options =
                std::string("chip=") + p.chip + (version.empty() ? "" : ",version=" + version);
            adapter made(options);
            const auto id = device_id(*made.device);
            EXPECT_TRUE(listed(p.chip, id)) << options << std::hex << ": " << id.first << ":" << id.second;
        }
    }
}

TEST(WifiModelIds, AnIdGivenIsTheIdShown)
{
    for (const wifi_ids::table& t : wifi_ids::tables) {
        const wifi_ids::id last = t.ids[t.count - 1];
        char word[16];
        snprintf(word, sizeof word, "%04x:%04x", last.vendor, last.product);
        adapter made(std::string("chip=") + t.chip + ",id=" + word);
        EXPECT_EQ(device_id(*made.device), std::make_pair(last.vendor, last.product)) << t.name;
    }
}

} // namespace
} // namespace decsim
