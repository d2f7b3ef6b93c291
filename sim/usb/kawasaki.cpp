// A Kawasaki LSI KL5KUSB101B USB Ethernet adapter (0557:2002). Cold, it answers only the firmware download
// (request 0xff), which must bring the code, fixup and trigger segments whole and in that order; it then
// reports release 0x0202 and takes its commands: the Ethernet descriptor with the station address and the
// number of multicast slots, the filter word, the multicast list, the station address and the block size.
// Frames carry a 2-byte length each way; transmit transfers are whole 64-byte blocks, ended by their length
// and not by a short packet.
//
// The log, beyond the common entries: "fw LENGTH" for each segment, "filter WORD", "list COUNT ADDRESSES",
// "mac ADDRESS", "block SIZE", "tx LENGTH FIELD".
// Profiles: plain (cold); warm; noslots, warm with no multicast slots; wide, warm with the most slots the
// descriptor can claim (32,767); foreign.
#include "core/error.h"
#include "net/wire.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <array>

namespace decsim {
namespace {

constexpr uint8_t get_descriptor = 0x00, set_multicast = 0x01, set_filter = 0x02, set_mac = 0x06,
                  set_block = 0x08, download = 0xff;
constexpr uint16_t warm_release = 0x0202, cold_release = 0x0001;
constexpr std::array<size_t, 3> segments = {3838, 720, 8};
constexpr uint16_t filter_promiscuous = 0x01, filter_all_multicast = 0x02, filter_unicast = 0x04,
                   filter_broadcast = 0x08, filter_list = 0x10;
constexpr size_t block = 64;

class kawasaki : public register_adapter {
public:
    kawasaki(identity id, uint16_t slots, std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)), slots_(slots)
    {}

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        if (request.type == 0x40 && request.request == download)
            return firmware(data);
        if (id_.release != warm_release)
            return {};
        if (request.type == 0xc0 && request.request == get_descriptor && request.length == 18) {
            std::vector<uint8_t> d = {18, 0, 0};
            const mac_address& mac = cable().mac();
            d.insert(d.end(), mac.begin(), mac.end());
            d.insert(d.end(), {0, 0, 0, 0, 0xea, 0x05, uint8_t(slots_), uint8_t(slots_ >> 8), 0});
            return usb_control_answer::with(d);
        }
        if (request.type != 0x40)
            return {};
        switch (request.request) {
        case set_filter:
            filter_ = request.value;
            note("filter " + hex(filter_));
            return {usb_control_answer::ack};
        case set_block:
            note("block " + hex(request.value));
            return {usb_control_answer::ack};
        case set_mac:
            if (data.size() != 6)
                return {};
            std::copy(data.begin(), data.end(), station_.begin());
            note("mac " + bytes_of(data));
            return {usb_control_answer::ack};
        case set_multicast:
            if (request.value > slots_ || data.size() != size_t(request.value) * 6)
                return {};
            list_.assign(data.begin(), data.end());
            note("list " + hex(request.value) + " " + bytes_of(data));
            return {usb_control_answer::ack};
        }
        return {};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        // What the wire carries is at least 60 bytes long; a peer's short frames are padded on the way.
        std::vector<uint8_t> padded = frame;
        padded.resize(std::max<size_t>(padded.size(), 60));
        receive_length_first(padded);
    }

    // A transfer is over once the blocks that its length field needs have come.
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes) override
    {
        if (!configuration() || endpoint != 2)
            return usb_answer::stall;
        collected_.insert(collected_.end(), bytes.begin(), bytes.end());
        const size_t field = collected_.size() >= 2 ? size_t(collected_[0] | collected_[1] << 8) : 0;
        if (bytes.size() == block && collected_.size() < (field + 2 + block - 1) / block * block)
            return usb_answer::ack;
        transmitted(std::exchange(collected_, {}));
        return usb_answer::ack;
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        const size_t field = transfer.size() >= 2 ? size_t(transfer[0] | transfer[1] << 8) : 0;
        const bool good = field >= 14 && transfer.size() % block == 0 && field + 2 <= transfer.size() &&
                          transfer.size() - (field + 2) < block;
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(unsigned(field)) + (good ? "" : " dropped"));
        if (good)
            send({transfer.begin() + 2, transfer.begin() + 2 + long(field)});
    }

private:
    usb_control_answer firmware(std::span<const uint8_t> data)
    {
        note("fw " + hex(unsigned(data.size())));
        if (id_.release == warm_release || data.size() != segments[loaded_]) {
            loaded_ = 0;
            return {};
        }
        if (++loaded_ == segments.size())
            id_.release = warm_release;
        return {usb_control_answer::ack};
    }

    bool accepts(const std::vector<uint8_t>& frame) const
    {
        if (filter_ & filter_promiscuous)
            return true;
        if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
            return filter_ & filter_broadcast;
        if (frame[0] & 1) {
            if (filter_ & filter_all_multicast)
                return true;
            if (!(filter_ & filter_list))
                return false;
            for (size_t i = 0; i + 6 <= list_.size(); i += 6)
                if (std::equal(frame.begin(), frame.begin() + 6, list_.begin() + long(i)))
                    return true;
            return false;
        }
        return (filter_ & filter_unicast) && std::equal(frame.begin(), frame.begin() + 6, station_.begin());
    }

    static std::string bytes_of(std::span<const uint8_t> data)
    {
        std::string text;
        for (uint8_t byte : data) {
            const std::string two = hex(byte).substr(2);
            text += (two.size() == 1 ? "0" : "") + two;
        }
        return text;
    }

    const uint16_t slots_;
    size_t loaded_ = 0;
    uint16_t filter_ = 0;
    std::array<uint8_t, 6> station_ = {};
    std::vector<uint8_t> list_, collected_;
};

} // namespace

std::unique_ptr<usb_device> make_kawasaki(const std::string& profile, std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "plain" && profile != "warm" && profile != "noslots" &&
        profile != "wide" && profile != "foreign")
        throw user_error("a KL5KUSB101 adapter is plain, warm, noslots, wide or foreign, not " + profile);
    const bool warm = profile == "warm" || profile == "noslots" || profile == "wide";
    constexpr uint16_t most_slots = 0x7fff;
    return std::make_unique<kawasaki>(
        register_adapter::identity{.vendor = 0x0557,
                                   .product = uint16_t(profile == "foreign" ? 0x2003 : 0x2002),
                                   .release = warm ? warm_release : cold_release},
        uint16_t(profile == "noslots" ? 0
                 : profile == "wide"  ? most_slots
                                      : 4),
        std::move(cable));
}

} // namespace decsim
