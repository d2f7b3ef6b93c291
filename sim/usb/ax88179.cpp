// An ASIX AX88179 USB gigabit Ethernet adapter (0b95:1790): MAC registers by one vendor request (value the
// register, index its length), its PHY at address 3 by another, its EEPROM by a third; it reports a full
// speed uplink. Each received frame travels behind 0xee 0xee with its CRC, at 8-byte aligned offsets, and
// the transfer ends with the frames' header table and the count and table offset; frames are sent behind
// an 8-byte header.
//
// The log, beyond the common entries: "w REGISTER BYTES" for each MAC register write, the bytes in
// hexadecimal, and "tx LENGTH FIELD WORD1".
// Profiles: plain; foreign.
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/net_model.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <array>

namespace decsim {
namespace {

constexpr uint8_t mac_request = 0x01, phy_request = 0x02, eeprom_request = 0x04;
constexpr uint8_t uplink = 0x02, rxctl = 0x0b, node_id = 0x10, hash = 0x16;
constexpr uint16_t rx_promiscuous = 0x0001, rx_all_multicast = 0x0002, rx_broadcast = 0x0008,
                   rx_multicast = 0x0010, rx_start = 0x0080;
constexpr uint8_t phy_address = 3;

class ax88179 : public register_adapter {
public:
    ax88179(timeline& time, identity id, std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)),
          phy_(time, 0x0141, 0x0cc2, mii_phy_model::flavour::plain, true)
    {
        const mac_address& mac = this->cable().mac();
        std::copy(mac.begin(), mac.end(), registers_.begin() + node_id);
        registers_[uplink] = 0x01;
    }

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        const bool reads = request.type == 0xc0;
        if (request.request == mac_request) {
            if (request.index != request.length || request.value + request.length > registers_.size())
                return {};
            if (reads)
                return usb_control_answer::with(std::vector<uint8_t>(
                    registers_.begin() + request.value, registers_.begin() + request.value + request.length));
            std::string entry = "w " + hex(request.value) + " ";
            for (uint8_t byte : data)
                entry += (byte < 16 ? "0" : "") + hex(byte).substr(2);
            note(entry);
            std::copy(data.begin(), data.end(), registers_.begin() + request.value);
            return {usb_control_answer::ack};
        }
        if (request.request == phy_request && request.length == 2) {
            if (reads) {
                const uint16_t word =
                    request.value == phy_address ? phy_.read(uint8_t(request.index)) : 0xffff;
                return usb_control_answer::with({uint8_t(word), uint8_t(word >> 8)});
            }
            if (request.value == phy_address && data.size() == 2)
                phy_.write(uint8_t(request.index), uint16_t(data[0] | data[1] << 8));
            return {usb_control_answer::ack};
        }
        if (request.request == eeprom_request && reads && request.length == 2)
            return usb_control_answer::with({0x00, 0x00});
        return {};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        std::vector<uint8_t> transfer(frame.size() + 2, 0xee);
        std::copy(frame.begin(), frame.end(), transfer.begin() + 2);
        append_le32(transfer, ethernet_crc32(frame));
        const uint32_t length = uint32_t(transfer.size());
        transfer.resize((transfer.size() + 7) / 8 * 8);
        const uint32_t table = uint32_t(transfer.size());
        const uint32_t header = length << 16 | 1 << 5; // IPv4, as the chip would say; unchecked here
        append_le32(transfer, header);
        append_le32(transfer, table << 16 | 1u);
        receive(std::move(transfer));
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        const uint32_t field = transfer.size() >= 8 ? le32(transfer.data()) : 0,
                       word1 = transfer.size() >= 8 ? le32(transfer.data() + 4) : 0;
        const bool padded = (field + 8) % 64 == 0;
        const bool good = field >= 14 && field + 8 == transfer.size() && bool(word1 & 0x80008000) == padded;
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(field) + " " + hex(word1) +
             (good ? "" : " dropped"));
        if (good && link())
            send({transfer.begin() + 8, transfer.end()});
    }

    mii_phy_model* phy() override { return &phy_; }

private:
    uint16_t control() const { return uint16_t(registers_[rxctl] | registers_[rxctl + 1] << 8); }

    bool accepts(const std::vector<uint8_t>& frame)
    {
        const uint16_t mode = control();
        if (!(mode & rx_start) || !phy_.link_up())
            return false;
        if (mode & rx_promiscuous)
            return true;
        if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
            return mode & rx_broadcast;
        if (frame[0] & 1) {
            if (mode & rx_all_multicast)
                return true;
            const uint32_t h = crc32_be(std::span(frame).first(6));
            return (mode & rx_multicast) && (registers_[hash + (h >> 29)] >> ((h >> 26) & 7) & 1);
        }
        return std::equal(frame.begin(), frame.begin() + 6, registers_.begin() + node_id);
    }

    mii_phy_model phy_;
    std::array<uint8_t, 256> registers_ = {};
};

} // namespace

std::unique_ptr<usb_device> make_ax88179(timeline& time, const std::string& profile,
                                         std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "plain" && profile != "foreign")
        throw user_error("an AX88179 adapter is plain or foreign, not " + profile);
    return std::make_unique<ax88179>(
        time,
        register_adapter::identity{.vendor = 0x0b95,
                                   .product = uint16_t(profile == "foreign" ? 0x1791 : 0x1790),
                                   .interrupt = false,
                                   .usb = 0x0200},
        std::move(cable));
}

} // namespace decsim
