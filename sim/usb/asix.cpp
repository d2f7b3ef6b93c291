// ASIX AX88172, AX88178 and AX88772 family USB Ethernet adapters: vendor commands for the PHY, the EEPROM,
// the receive control word, the gaps, the station address, the multicast hash and the power-up registers.
// The 178 family frames every packet with its length and the length's complement, padded to an even
// length when received and followed by 00 00 ff ff when sent and a multiple of 64 bytes; the AX88172 sends
// and receives bare frames.
//
// The log, beyond the common entries: "c REQUEST VALUE INDEX" for each command that writes, and
// "hash B0,...,B7" in decimal for each multicast table, and "tx LENGTH FIELD [trailer]" ("tx LENGTH" on the
// AX88172).
// Profiles: 772 (0b95:7720, embedded PHY at 0x10), 772a (13b1:0018), 772b (0b95:772b), 772b-noeeprom (its
// EEPROM word 0x18 cannot be read), 178 (0b95:1780, gigabit PHY at 1), 172 (0b95:1720), foreign.
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/net_model.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <array>
#include <map>

namespace decsim {
namespace {

// Only ax88172 and ax88178 change the behaviour of the class below; the three 772 kinds act alike
// there and differ in the USB identity they are given.
enum class chip : uint8_t { ax88172, ax88178, ax88772, ax88772a, ax88772b };

constexpr uint8_t phy_read = 0x07, phy_write = 0x08, eeprom_read = 0x0b, rxctl_read = 0x0f,
                  rxctl_write = 0x10, gaps_read = 0x11, node_read_178 = 0x13, node_write_178 = 0x14,
                  hash_write = 0x16, node_read_172 = 0x17, node_write_172 = 0x18, phy_address_read = 0x19;
constexpr uint16_t rx_promiscuous = 0x01, rx_all_multicast = 0x02, rx_broadcast = 0x08, rx_multicast = 0x10,
                   rx_start = 0x80;

// Joins the USB side to the cable: class_request() keeps the registers that accepts() later
// consults for each arriving frame, and transmitted() unpacks what the host sends. Framing depends
// on the chip, so arrived() and transmitted() must agree with each other on which chips use a
// header.
class asix : public register_adapter {
public:
    asix(timeline& time, identity id, chip c, bool eeprom_fails, std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)), chip_(c), eeprom_fails_(eeprom_fails),
          phy_address_(c == chip::ax88178 || c == chip::ax88172 ? 1 : 0x10),
          phy_(time, c == chip::ax88178 ? 0x0141 : 0x003b, c == chip::ax88178 ? 0x0cc2 : 0x1881,
               mii_phy_model::flavour::plain, c == chip::ax88178)
    {
        // The this-> is needed: the parameter of the same name hides the method and has already
        // been moved into the base class.
        const mac_address& mac = this->cable().mac();
        std::copy(mac.begin(), mac.end(), station_.begin());
        // Words 4 to 6 hold the station address, low byte first: 02:11:22:33:44:55 is stored as
        // 0x1102, 0x3322, 0x5544.
        for (int i = 0; i < 3; i++)
            eeprom_[4 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
        eeprom_[0x17] = 0x0002; // the 178's GPIO mode 2
        eeprom_[0x18] = 0x0000;
    }

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        const bool reads = request.type == 0xc0;
        if (!reads && request.type != 0x40)
            return {};
        if (!reads) {
            // Logged before write() decides, so a refused command appears in the log too.
            note("c " + hex(request.request) + " " + hex(request.value) + " " + hex(request.index));
            return write(request, data) ? usb_control_answer{usb_control_answer::ack} : usb_control_answer{};
        }
        std::optional<std::vector<uint8_t>> answer = read(request);
        // The length asked for must match the register's exactly; asking for 2 of the 3 gap bytes
        // is refused, not cut short.
        if (!answer || answer->size() != request.length)
            return {};
        return usb_control_answer::with(*answer);
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        if (chip_ == chip::ax88172) {
            receive(frame);
            return;
        }
        // A 60-byte frame gets the header 3c 00 c3 ff and makes 64 bytes, with no padding. One of
        // 61 bytes makes 65 and is padded to 66, while the length field still says 61.
        const uint16_t length = uint16_t(frame.size());
        std::vector<uint8_t> transfer = {uint8_t(length), uint8_t(length >> 8), uint8_t(~length),
                                         uint8_t(~length >> 8)};
        transfer.insert(transfer.end(), frame.begin(), frame.end());
        if (transfer.size() % 2)
            transfer.push_back(0);
        receive(std::move(transfer));
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        if (chip_ == chip::ax88172) {
            note("tx " + hex(unsigned(transfer.size())));
            if (transfer.size() >= 14 && link())
                send(transfer);
            return;
        }
        // A transfer too short for a header leaves both values 0. Their exclusive or is then not
        // 0xffff, so it is logged as dropped and its bytes are never read as a header.
        const size_t field = transfer.size() >= 4 ? size_t(transfer[0] | transfer[1] << 8) : 0;
        const size_t complement = transfer.size() >= 4 ? size_t(transfer[2] | transfer[3] << 8) : 0;
        // The trailer is expected when header and frame fill whole 64-byte packets: a field of 60
        // gives 64 and so needs 68 bytes in all, a field of 61 needs 65.
        const bool trailer = (field + 4) % 64 == 0;
        const size_t expected = field + 4 + (trailer ? 4 : 0);
        bool good = field >= 14 && (field ^ complement) == 0xffff && transfer.size() == expected;
        // Reached only once the size has matched, so the last four bytes exist and lie beyond the
        // frame.
        if (good && trailer)
            good = std::equal(transfer.end() - 4, transfer.end(),
                              std::array<uint8_t, 4>{0, 0, 0xff, 0xff}.begin());
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(unsigned(field)) +
             (trailer ? " trailer" : "") + (good ? "" : " dropped"));
        if (good && link())
            send({transfer.begin() + 4, transfer.begin() + 4 + long(field)});
    }

    mii_phy_model* phy() override { return &phy_; }

private:
    bool is_172() const { return chip_ == chip::ax88172; }

    std::optional<std::vector<uint8_t>> read(const usb_request& request)
    {
        switch (request.request) {
        case phy_read: {
            // Any other PHY address reads as all ones, as if no PHY answered there.
            const uint16_t word = request.value == phy_address_ ? phy_.read(uint8_t(request.index)) : 0xffff;
            return std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8)};
        }
        case eeprom_read: {
            // The table has 64 words, so addresses from 64 up are refused, like word 0x18 when its
            // failure is asked for.
            if (request.value >= eeprom_.size() || (eeprom_fails_ && request.value == 0x18))
                return std::nullopt;
            const uint16_t word = eeprom_[request.value];
            return std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8)};
        }
        case rxctl_read:
            return std::vector<uint8_t>{uint8_t(rxctl_), uint8_t(rxctl_ >> 8)};
        case gaps_read:
            return std::vector<uint8_t>{0x15, 0x0c, 0x12};
        case node_read_178:
        case node_read_172:
            // The 172 has its own request number for the station address; each chip refuses the
            // other's number.
            if ((request.request == node_read_172) != is_172())
                return std::nullopt;
            return std::vector<uint8_t>(station_.begin(), station_.end());
        case phy_address_read:
            // The second byte is the address that phy_read and phy_write compare with the
            // request's value.
            return std::vector<uint8_t>{0xe0, phy_address_};
        }
        return std::nullopt;
    }

    bool write(const usb_request& request, std::span<const uint8_t> data)
    {
        switch (request.request) {
        case phy_write:
            if (data.size() != 2)
                return false;
            // A write to another PHY address is acknowledged but changes nothing.
            if (request.value == phy_address_)
                phy_.write(uint8_t(request.index), uint16_t(data[0] | data[1] << 8));
            return true;
        case rxctl_write:
            rxctl_ = request.value;
            return true;
        case node_write_178:
        case node_write_172:
            if (data.size() == 6 && (request.request == node_write_172) == is_172()) {
                std::copy(data.begin(), data.end(), station_.begin());
                return true;
            }
            return is_172() && request.request == node_write_178 && data.empty(); // the 172's gap 2
        case hash_write:
            if (data.size() != 8)
                return false;
            std::copy(data.begin(), data.end(), hash_.begin());
            note("hash " + std::to_string(hash_[0]) + "," + std::to_string(hash_[1]) + "," +
                 std::to_string(hash_[2]) + "," + std::to_string(hash_[3]) + "," + std::to_string(hash_[4]) +
                 "," + std::to_string(hash_[5]) + "," + std::to_string(hash_[6]) + "," +
                 std::to_string(hash_[7]));
            return true;
        }
        // Commands not modelled succeed if they carry no data, so power-up steps pass and show
        // only in the log. With data they are refused.
        return data.empty();
    }

    // Decides whether the receive filter lets a frame through; the frame must have at least 6
    // bytes. Nothing passes before rx_start is set or while the link is down. The broadcast test
    // has to come before the multicast one, because ff:ff:ff:ff:ff:ff has the group bit set as
    // well and would otherwise be judged by the multicast bits.
    bool accepts(const std::vector<uint8_t>& frame) const
    {
        if (!(rxctl_ & rx_start) || !phy_.link_up())
            return false;
        if (rxctl_ & rx_promiscuous)
            return true;
        if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
            return rxctl_ & rx_broadcast;
        if (frame[0] & 1) {
            if (rxctl_ & rx_all_multicast)
                return true;
            const uint32_t h = crc32_be(std::span(frame).first(6));
            // The top six bits of the CRC pick one of 64 hash bits, three for the byte and three
            // for the bit. With h = 0xb4000000 they are 101 101, so bit 5 of hash_[5] decides.
            return (rxctl_ & rx_multicast) && (hash_[h >> 29] >> ((h >> 26) & 7) & 1);
        }
        return std::equal(frame.begin(), frame.begin() + 6, station_.begin());
    }

    const chip chip_;
    const bool eeprom_fails_;
    const uint8_t phy_address_;
    mutable mii_phy_model phy_;
    uint16_t rxctl_ = 0;
    std::array<uint8_t, 6> station_ = {};
    std::array<uint8_t, 8> hash_ = {};
    std::array<uint16_t, 64> eeprom_ = {};
};

} // namespace

// An empty profile means 772. The foreign profile is the same chip under product 0x7721, and
// 772b-noeeprom shares its row's values with 772b, so the flag passed below is all that sets it
// apart. An unknown name throws user_error.
std::unique_ptr<usb_device> make_asix(timeline& time, const std::string& profile, std::unique_ptr<wire> cable)
{
    struct kind {
        uint16_t vendor, product;
        chip c;
    };
    const std::map<std::string, kind> kinds = {
        {"", {0x0b95, 0x7720, chip::ax88772}},
        {"772", {0x0b95, 0x7720, chip::ax88772}},
        {"772a", {0x13b1, 0x0018, chip::ax88772a}},
        {"772b", {0x0b95, 0x772b, chip::ax88772b}},
        {"772b-noeeprom", {0x0b95, 0x772b, chip::ax88772b}},
        {"178", {0x0b95, 0x1780, chip::ax88178}},
        {"172", {0x0b95, 0x1720, chip::ax88172}},
        {"foreign", {0x0b95, 0x7721, chip::ax88772}},
    };
    const auto found = kinds.find(profile);
    if (found == kinds.end())
        throw user_error("an ASIX adapter is 772, 772a, 772b, 772b-noeeprom, 178, 172 or foreign, not " +
                         profile);
    const kind& k = found->second;
    return std::make_unique<asix>(
        time, register_adapter::identity{.vendor = k.vendor, .product = k.product, .usb = 0x0200}, k.c,
        profile == "772b-noeeprom", std::move(cable));
}

} // namespace decsim
