// An ADMtek Pegasus II USB Ethernet adapter (07a6:8511): byte registers behind two vendor requests, its
// station address in an EEPROM, its PHY at MII address 1 behind an MII port, the FCS and a 4-byte status
// trailer after each received frame and a 2-byte length before each frame sent. Transmit errors are
// reported on the interrupt endpoint ("intr HEX").
//
// Profiles: plain; belkin (050d:0121), and belkin-class, the same identifiers on a device of class 2;
// foreign, identifiers the driver does not know. "stick 1" has the MII port never report done again.
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/net_model.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <array>

namespace decsim {
namespace {

constexpr uint8_t read_request = 0xf0, write_request = 0xf1;
// ee_data and phy_data are each the low half of a 16-bit pair, with the high half in the next
// register, 0x22 and 0x27.
constexpr uint8_t ctl0 = 0x00, ctl1 = 0x01, ctl2 = 0x02, hash = 0x08, station = 0x10, ee_reg = 0x20,
                  ee_data = 0x21, ee_ctl = 0x23, phy_addr = 0x25, phy_data = 0x26, phy_ctl = 0x28;
constexpr uint8_t ctl0_all_multicast = 0x02, ctl0_rx = 0x40, ctl0_tx = 0x80, ctl1_reset = 0x08,
                  ctl2_promiscuous = 0x04;
constexpr uint8_t ee_read = 0x02, ee_done = 0x04, phy_write = 0x20, phy_read = 0x40, phy_done = 0x80;
constexpr uint8_t phy_address = 1;

// Everything turns on registers_: class_request reads it directly and changes it through write,
// which also runs EEPROM and PHY accesses on the spot. arrived and transmitted consult it for the
// filter and the enable bits, and convert between bare frames and the chip's transfer formats.
class pegasus : public register_adapter {
public:
    pegasus(timeline& time, identity id, std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)),
          phy_(time, 0x0022, 0x5610, mii_phy_model::flavour::plain, false)
    {
        // The parameter cable hides the member function and has already been moved from, hence
        // this->cable().
        const mac_address& mac = this->cable().mac();
        // Each word holds two address bytes, the first in the low half: an address starting 00:11
        // gives 0x1100. The station registers are not filled here and stay zero until the host
        // writes them.
        for (int i = 0; i < 3; i++)
            eeprom_[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
    }

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        // Longer reads and writes get the same answer as an unknown request, so the six station
        // bytes take at least three requests.
        if (request.length > 2)
            return {};
        if (request.type == 0xc0 && request.request == read_request) {
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < request.length; i++)
                bytes.push_back(registers_[(request.index + i) & 0xff]);
            return usb_control_answer::with(bytes);
        }
        if (request.type == 0x40 && request.request == write_request) {
            // Ascending order matters where a register acts when written: the bytes before it in
            // the request are already in place.
            for (size_t i = 0; i < data.size(); i++)
                write(uint8_t(request.index + i), data[i]);
            return {usb_control_answer::ack};
        }
        return {};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        std::vector<uint8_t> transfer = frame;
        append_le32(transfer, ethernet_crc32(frame));
        // The length counts the FCS but not the trailer: a 60-byte frame gives 64, the trailer 40
        // 00 00 00 and a transfer of 68 bytes.
        const uint16_t length = uint16_t(frame.size() + 4);
        transfer.insert(transfer.end(), {uint8_t(length), uint8_t(length >> 8), 0, 0});
        receive(std::move(transfer));
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        const size_t field = transfer.size() >= 2 ? size_t(transfer[0] | transfer[1] << 8) : 0;
        // The length must match exactly: 3c 00 announces 60 bytes and needs a transfer of 62. A
        // transfer too short to hold the field counts as length 0 and fails here.
        const bool good = field >= 14 && field + 2 == transfer.size();
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(unsigned(field)) + (good ? "" : " dropped"));
        // The log's "dropped" speaks only of the length; a good frame is also left unsent, without
        // that word, when the transmitter is off or the link is down.
        if (good && (registers_[ctl0] & ctl0_tx) && link())
            send({transfer.begin() + 2, transfer.end()});
    }

    mii_phy_model* phy() override { return &phy_; }

    std::string command(const std::string& name, const std::string& rest) override
    {
        if (name != "stick")
            return register_adapter::command(name, rest);
        // A 1 anywhere in the argument turns this on, and anything without one turns it off.
        phy_stuck_ = rest.find('1') != std::string::npos;
        return "";
    }

private:
    void write(uint8_t address, uint8_t value)
    {
        // The value is logged as the host sent it, before the reset bit is removed.
        note("w " + hex(address) + " " + hex(value));
        if (address == ctl1)
            value &= uint8_t(~ctl1_reset); // the reset completes at once
        // Storing the value first also clears an old done bit if the host left it out; the
        // accesses below then set it again.
        registers_[address] = value;
        if (address == ee_ctl && (value & ee_read)) {
            // ee_reg counts words, not bytes: 1 fetches the third and fourth address bytes. Words
            // past the 64 held read as 0xffff.
            const uint16_t word = registers_[ee_reg] < eeprom_.size() ? eeprom_[registers_[ee_reg]] : 0xffff;
            registers_[ee_data] = uint8_t(word);
            registers_[ee_data + 1] = uint8_t(word >> 8);
            registers_[ee_ctl] |= ee_done;
        }
        // With phy_addr at 1, writing 0x42 reads PHY register 2: 0x0022 arrives as 0x22, 0x00 in
        // phy_data, and phy_ctl becomes 0xc2. If both command bits are set, the read wins.
        if (address == phy_ctl && (value & (phy_read | phy_write))) {
            const uint8_t reg = value & 0x1f;
            const bool here = (registers_[phy_addr] & 0x1f) == phy_address;
            if (value & phy_read) {
                // At any other address a read gives all ones and a write is lost, yet done is
                // still reported.
                const uint16_t word = here ? phy_.read(reg) : 0xffff;
                registers_[phy_data] = uint8_t(word);
                registers_[phy_data + 1] = uint8_t(word >> 8);
            } else if (here) {
                // The host must fill both data registers before it writes phy_ctl, because they
                // are used at this moment.
                phy_.write(reg, uint16_t(registers_[phy_data] | registers_[phy_data + 1] << 8));
            }
            // A stuck port still performs the access and only withholds the done bit.
            if (!phy_stuck_)
                registers_[phy_ctl] |= phy_done;
        }
    }

    // The little-endian CRC's low six bits pick the hash bit.
    bool accepts(const std::vector<uint8_t>& frame)
    {
        // The receive enable and the link come before every other rule, promiscuous mode included.
        if (!(registers_[ctl0] & ctl0_rx) || !link())
            return false;
        if (registers_[ctl2] & ctl2_promiscuous)
            return true;
        // Broadcast needs no hash bit, so it is let through before the group test below, which it
        // would also meet.
        if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
            return true;
        if (frame[0] & 1) {
            if (registers_[ctl0] & ctl0_all_multicast)
                return true;
            // The ~ takes back the CRC's final inversion. Low bits of 0x2b then pick byte 5, bit
            // 3, which is bit 3 of register 0x0d.
            const uint32_t h = ~ethernet_crc32(std::span(frame).first(6)) & 0x3f;
            return registers_[hash + (h >> 3)] >> (h & 7) & 1;
        }
        return std::equal(frame.begin(), frame.begin() + 6, registers_.begin() + station);
    }

    bool phy_stuck_ = false;
    mii_phy_model phy_;
    std::array<uint8_t, 256> registers_ = {};
    // Only the first three words are filled, with the station address; the rest read as zero.
    std::array<uint16_t, 64> eeprom_ = {};
};

} // namespace

std::unique_ptr<usb_device> make_pegasus(timeline& time, const std::string& profile,
                                         std::unique_ptr<wire> cable)
{
    register_adapter::identity id = {.vendor = 0x07a6, .product = 0x8511};
    if (profile == "belkin" || profile == "belkin-class") {
        id.vendor = 0x050d;
        id.product = 0x0121;
        // The two belkin profiles differ only in this class.
        id.device_class = profile == "belkin-class" ? 2 : 0;
    } else if (profile == "foreign") {
        id.product = 0x8512;
    } else if (!profile.empty() && profile != "plain") {
        // An unknown profile is refused before any adapter is built; an empty one means plain.
        throw user_error("a Pegasus adapter is plain, belkin, belkin-class or foreign, not " + profile);
    }
    return std::make_unique<pegasus>(time, id, std::move(cable));
}

} // namespace decsim
