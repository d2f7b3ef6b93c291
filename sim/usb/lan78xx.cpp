// Microchip LAN7800 (0424:7800) and LAN7500 (0424:7500) USB gigabit Ethernet adapters: 32-bit registers by
// two vendor requests; an EEPROM holding 0xa5 and the station address behind a command register; blank
// one-time-programmable memory; the PHY at MII address 1; a filter of 33 exact entries and a hash in the
// data-port memory. Frames come behind a 10-byte command with their CRC at 4-byte aligned offsets and
// leave behind an 8-byte one.
//
// The log, beyond the common entries: "w REGISTER VALUE" for each register write and "tx LENGTH A B".
// Profiles: 7800 (the default); 7500; foreign.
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

constexpr uint8_t write_request = 0xa0, read_request = 0xa1;
constexpr uint16_t id_rev = 0x000, hw_cfg = 0x010, pmt_ctl = 0x014, dp_sel = 0x024, dp_cmd = 0x028,
                   dp_addr = 0x02c, dp_data = 0x030, e2p_cmd = 0x040, e2p_data = 0x044, mac_rx = 0x104,
                   mii_access = 0x120, mii_data = 0x124, otp_go = 0x1028;
constexpr uint32_t lrst = 0x2, pmt_ready = 0x80, phy_reset = 0x10, e2p_busy = 0x80000000, e2p_loaded = 0x200,
                   dp_ready = 0x80000000, mii_busy = 0x1, mii_write = 0x2;
constexpr uint32_t rfe_perfect = 0x002, rfe_hash = 0x008, rfe_unicast = 0x100, rfe_multicast = 0x200,
                   rfe_broadcast = 0x400;
constexpr uint8_t phy_address = 1;

class lan78xx : public register_adapter {
public:
    lan78xx(timeline& time, identity id, bool lan7500, std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)), lan7500_(lan7500),
          phy_(time, 0x0007, 0xc131, mii_phy_model::flavour::plain, true)
    {
        // The 7500 starts with its ready and loaded bits set, while the 7800 leaves them at zero.
        // Registers not listed here read as zero, because the map creates them on first use.
        registers_[id_rev] = lan7500 ? 0x75000002 : 0x78000002;
        registers_[pmt_ctl] = lan7500 ? pmt_ready : 0;
        registers_[e2p_cmd] = lan7500 ? e2p_loaded : 0;
        registers_[dp_sel] = dp_ready;
        eeprom_[0] = 0xa5;
        // The parameter of the same name has already been moved from, so the address must come
        // from the base class's cable.
        const mac_address& mac = this->cable().mac();
        std::copy(mac.begin(), mac.end(), eeprom_.begin() + 1);
    }

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        // Both requests move exactly one 32-bit register, low byte first; any other length is
        // refused before a register is touched.
        if (request.length != 4)
            return {};
        if (request.type == 0xc0 && request.request == read_request) {
            const uint32_t value = registers_[request.index];
            return usb_control_answer::with(
                {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
        }
        if (request.type == 0x40 && request.request == write_request && data.size() == 4) {
            // The top byte is widened before its shift, so a value with bit 31 set does not pass
            // through a signed int.
            write(request.index, uint32_t(data[0] | data[1] << 8 | data[2] << 16) | uint32_t(data[3]) << 24);
            return {usb_control_answer::ack};
        }
        return {};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        // The length counts the 4 CRC bytes, and 2 more on the 7500: a 60-byte frame is announced
        // as 64 or 66.
        const uint32_t length = uint32_t(frame.size() + 4 + (lan7500_ ? 2 : 0));
        receive_described(10, length, frame, 4);
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        // A transfer too short for its command reads as two zero words, which fail the check
        // below, so it is logged and dropped.
        const uint32_t a = transfer.size() >= 8 ? le32(transfer.data()) : 0,
                       b = transfer.size() >= 8 ? le32(transfer.data() + 4) : 0;
        const size_t length = a & 0xfffff;
        // The length must account for the whole transfer, so a transfer carries exactly one frame.
        // A 60-byte frame comes as 68 bytes with a first word of 0x0040003c.
        const bool good = (a & 0x00400000) && length >= 14 && length + 8 == transfer.size();
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(a) + " " + hex(b) + (good ? "" : " dropped"));
        // The entry is logged before the link is looked at, so a well-formed frame that is not
        // sent for want of a link appears without "dropped".
        if (good && link())
            send({transfer.begin() + 8, transfer.end()});
    }

    mii_phy_model* phy() override { return &phy_; }

private:
    // The two chips keep the same filter bits and table layout at different addresses; these two
    // methods hide that from accepts().
    uint16_t filter_register() const { return lan7500_ ? 0x060 : 0x0b0; }
    uint16_t exact_base() const { return lan7500_ ? 0x300 : 0x400; }

    // Commands run to their end inside the write. Each branch does the work and then adjusts the
    // value that the last line stores, so a driver polling a busy or reset bit finds it clear on
    // its first read. The log gets the value as the host wrote it.
    void write(uint16_t reg, uint32_t value)
    {
        note("w " + hex(reg) + " " + hex(value));
        if (reg == hw_cfg)
            value &= ~lrst; // the reset completes at once
        if (reg == pmt_ctl)
            value = (value & ~phy_reset) | (lan7500_ ? pmt_ready : 0);
        if (reg == e2p_cmd) {
            // The low 9 bits are the address, which matches the 512 bytes of the EEPROM. Writing
            // 0x80000005 puts byte 5 into e2p_data and leaves 0x005 in the command register, or
            // 0x205 on the 7500.
            if (value & e2p_busy)
                registers_[e2p_data] = eeprom_[value & 0x1ff];
            value = (value & ~e2p_busy & 0x1ff) | (lan7500_ ? e2p_loaded : 0);
        }
        if (reg == dp_sel)
            value |= dp_ready;
        // The command takes whatever address and data the registers hold at this moment, so the
        // host has to write both of them first.
        if (reg == dp_cmd && (value & 1))
            hash_[registers_[dp_addr] & 0xff] = registers_[dp_data];
        if (reg == mii_access && (value & mii_busy)) {
            // The PHY address is in bits 11 to 15 and its register in bits 6 to 10: 0x0841 reads
            // register 1 of PHY 1. For a write the data register must be filled beforehand.
            const uint8_t phy = (value >> 11) & 0x1f, index = (value >> 6) & 0x1f;
            if (value & mii_write) {
                if (phy == phy_address)
                    phy_.write(index, uint16_t(registers_[mii_data]));
            } else {
                // An address with no PHY behind it reads as all ones, so a bus scan finds just the
                // one.
                registers_[mii_data] = phy == phy_address ? phy_.read(index) : 0xffff;
            }
            value &= ~mii_busy;
        }
        if (reg == otp_go)
            value = 0;
        registers_[reg] = value;
    }

    // It can't be const, since looking up a register never written adds it to the map. The frame
    // must hold at least its 6-byte destination.
    bool accepts(const std::vector<uint8_t>& frame)
    {
        const uint32_t filter = registers_[filter_register()];
        if (!(registers_[mac_rx] & 1) || !phy_.link_up())
            return false;
        const bool broadcast =
            std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
        // Broadcast is settled first, because its address also has the group bit set and would
        // otherwise pass as multicast.
        if (broadcast)
            return filter & rfe_broadcast;
        if ((frame[0] & 1) ? (filter & rfe_multicast) : (filter & rfe_unicast))
            return true;
        if (filter & rfe_perfect)
            for (uint16_t i = 0; i < 33; i++) {
                const uint32_t high = registers_[uint16_t(exact_base() + 8 * i)];
                const uint32_t low = registers_[uint16_t(exact_base() + 8 * i + 4)];
                // The address lies low byte first across the two words: 00:11:22:33:44:55 is low
                // 0x33221100 and high 0x80005544, where bit 31 marks the entry as in use. Unicast
                // and multicast addresses can both match here.
                const std::array<uint8_t, 6> entry = {uint8_t(low),       uint8_t(low >> 8),
                                                      uint8_t(low >> 16), uint8_t(low >> 24),
                                                      uint8_t(high),      uint8_t(high >> 8)};
                if ((high & 0x80000000) && std::equal(entry.begin(), entry.end(), frame.begin()))
                    return true;
            }
        if ((frame[0] & 1) && (filter & rfe_hash)) {
            // The top 9 bits of the CRC pick one of 512 bits, kept in 16 words from 0x80. A hash
            // of 0x123 is bit 3 of word 0x89. A word never written counts as zero and rejects the
            // frame.
            const uint32_t h = (crc32_be(std::span(frame).first(6)) >> 23) & 0x1ff;
            return hash_[0x80 + (h >> 5)] >> (h & 31) & 1;
        }
        return false;
    }

    const bool lan7500_;
    mii_phy_model phy_;
    std::map<uint16_t, uint32_t> registers_;
    std::map<uint32_t, uint32_t> hash_;
    std::array<uint8_t, 512> eeprom_ = {};
};

} // namespace

std::unique_ptr<usb_device> make_lan78xx(timeline& time, const std::string& profile,
                                         std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "7800" && profile != "7500" && profile != "foreign")
        throw user_error("a Microchip adapter is 7800, 7500 or foreign, not " + profile);
    // The foreign profile differs only in its product number and otherwise behaves as a 7800,
    // which is also what an empty profile gives.
    const bool lan7500 = profile == "7500";
    const uint16_t product = profile == "foreign" ? 0x7802 : lan7500 ? 0x7500 : 0x7800;
    return std::make_unique<lan78xx>(
        time, register_adapter::identity{.vendor = 0x0424, .product = product, .usb = 0x0200}, lan7500,
        std::move(cable));
}

} // namespace decsim
