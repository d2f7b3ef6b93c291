// A Prolific PL2301 USB host-to-host cable (067b:0000): bulk IN and OUT only, each transfer one bare IPv4
// packet. Its far host is the test: "inject HEX" hands the guest a packet, and the log records what the
// guest sent, "tx LENGTH HEX". It has no wire.
//
// Profiles: plain; foreign, identifiers the driver does not know.
#include "core/command.h"
#include "core/error.h"
#include "net/wire.h"
#include "usb/register_adapter.h"

namespace decsim {
namespace {

class prolific : public register_adapter {
public:
    prolific(identity id, std::unique_ptr<wire> cable) : register_adapter(id, std::move(cable)) {}

protected:
    void arrived(const std::vector<uint8_t>&) override {}

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        note("tx " + hex(unsigned(transfer.size())) + " " +
             to_hex(std::string_view(reinterpret_cast<const char*>(transfer.data()), transfer.size())));
    }
};

} // namespace

std::unique_ptr<usb_device> make_prolific(const std::string& profile, std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "plain" && profile != "foreign")
        throw user_error("a host-to-host cable is plain or foreign, not " + profile);
    return std::make_unique<prolific>(
        register_adapter::identity{
            .vendor = 0x067b, .product = uint16_t(profile == "foreign" ? 0x0002 : 0), .interrupt = false},
        std::move(cable));
}

} // namespace decsim
