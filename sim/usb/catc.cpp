// A CATC Netmate USB Ethernet adapter (0423:000a): byte registers set by one vendor request and read in
// pairs by another, its station address by a third, a 64-byte multicast hash table written into its memory,
// and a 2-byte length before every frame each way. It has no PHY.
//
// Profiles: plain; foreign, identifiers the driver does not know.
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <array>

namespace decsim {
namespace {

constexpr uint8_t write_register = 0xfa, read_register = 0xfb, get_address = 0xf2, chip_reset = 0xf4,
                  write_memory = 0xfc;
constexpr uint16_t hash_table_address = 0xfa80;
constexpr uint8_t ethernet_control = 0x60, station_last = 0x62; // byte 5 of the address; byte 0 at 0x67
constexpr uint8_t control_rx = 0x01, control_multicast = 0x08, control_promiscuous = 0x10;

class catc : public register_adapter {
public:
    catc(identity id, std::unique_ptr<wire> cable) : register_adapter(id, std::move(cable)) {}

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        if (request.type == 0x40 && request.request == write_register && request.length == 0) {
            note("w " + hex(request.index) + " " + hex(request.value));
            registers_[request.index & 0xff] = uint8_t(request.value);
            return {usb_control_answer::ack};
        }
        if (request.type == 0xc0 && request.request == read_register && request.length == 2)
            return usb_control_answer::with(
                {registers_[request.index & 0xff], registers_[(request.index + 1) & 0xff]});
        if (request.type == 0xc0 && request.request == get_address && request.length == 6) {
            const mac_address& mac = cable().mac();
            return usb_control_answer::with({mac.begin(), mac.end()});
        }
        if (request.type == 0x40 && request.request == chip_reset) {
            note("reset");
            registers_[ethernet_control] = 0;
            return {usb_control_answer::ack};
        }
        if (request.type == 0x40 && request.request == write_memory && request.index == hash_table_address &&
            data.size() == table_.size()) {
            std::copy(data.begin(), data.end(), table_.begin());
            std::string entry = "table ";
            for (uint8_t byte : table_)
                entry += hex(byte).substr(2) + ",";
            note(entry);
            return {usb_control_answer::ack};
        }
        return {};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        receive_length_first(frame);
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        const size_t field = transfer.size() >= 2 ? size_t(transfer[0] | transfer[1] << 8) : 0;
        const bool good = field >= 14 && field + 2 == transfer.size();
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(unsigned(field)) + (good ? "" : " dropped"));
        if (good && (registers_[ethernet_control] & control_rx))
            send({transfer.begin() + 2, transfer.end()});
    }

private:
    // Bit h AND 7 of byte (h >> 3) AND 63 for h the little-endian CRC; the broadcast address by its own bit.
    bool accepts(const std::vector<uint8_t>& frame) const
    {
        const uint8_t control = registers_[ethernet_control];
        if (!(control & control_rx))
            return false;
        if (control & control_promiscuous)
            return true;
        if (frame[0] & 1) {
            if (!(control & control_multicast))
                return false;
            const uint32_t h = ~ethernet_crc32(std::span(frame).first(6));
            return table_[(h >> 3) & 63] >> (h & 7) & 1;
        }
        for (int i = 0; i < 6; i++)
            if (frame[i] != registers_[station_last + 5 - i])
                return false;
        return true;
    }

    std::array<uint8_t, 256> registers_ = {};
    std::array<uint8_t, 64> table_ = {};
};

} // namespace

std::unique_ptr<usb_device> make_catc(const std::string& profile, std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "plain" && profile != "foreign")
        throw user_error("a CATC adapter is plain or foreign, not " + profile);
    return std::make_unique<catc>(
        register_adapter::identity{.vendor = 0x0423,
                                   .product = uint16_t(profile == "foreign" ? 0x000b : 0x000a)},
        std::move(cable));
}

} // namespace decsim
