// Realtek RTL8152 (0bda:8152) and RTL8153 (0bda:8153) USB Ethernet adapters. One vendor request (5) reads
// words of a byte-addressed register space (index 0x0100 or 0x0000) or writes them with byte enables in the
// index's low byte; the PHY, a model-0 Realtek one, sits on an OCP bus seen through a paged window at
// 0xb000 of space 0x0100, and the chip shows its media status at 0xe908. Frames come behind a 24-byte
// descriptor with their CRC, padded to 8 bytes, and leave behind an 8-byte one.
//
// The log, beyond the common entries: "w SPACE:ADDRESS DATA ENABLES" for each write (the data as the
// request carries it, byte by byte), "tx LENGTH WORD0 WORD1".
// Profiles: plain; nomac, whose address registers read as zeros; gigabit-phy, an RTL8152 whose PHY offers
// 1000BASE-T as well; foreign.
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/net_model.h"
#include "usb/register_adapter.h"

#include <algorithm>
#include <map>
#include <vector>

namespace decsim {
namespace {

constexpr uint8_t register_request = 5;
constexpr uint16_t pla = 0x0100;
constexpr uint16_t idr = 0xc000, rcr = 0xc010, mar = 0xcd00, backup = 0xd000, boot_ctrl = 0xe004,
                   tcr0 = 0xe610, cr = 0xe813, oob_ctrl = 0xe84f, ocp_base = 0xe86c, phy_status = 0xe908;
constexpr uint16_t ocp_window = 0xb000, ocp_mii = 0xa400, ocp_phy_state = 0xa420;
constexpr uint8_t cr_reset = 0x10, cr_rx = 0x08, cr_tx = 0x04;
constexpr uint32_t rcr_all = 0x1, rcr_physical = 0x2, rcr_multicast = 0x4, rcr_broadcast = 0x8;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

class rtl8152 : public register_adapter {
public:
    rtl8152(timeline& time, identity id, bool rtl8153, bool gigabit, bool no_address,
            std::unique_ptr<wire> cable)
        : register_adapter(id, std::move(cable)),
          phy_(time, 0x001c, 0xc800, mii_phy_model::flavour::realtek_gige, gigabit),
          spaces_{std::vector<uint8_t>(65536), std::vector<uint8_t>(65536)}
    {
        std::vector<uint8_t>& p = space(pla);
        const uint16_t version = rtl8153 ? 0x5c20 : 0x4c10;
        p[tcr0 + 2] = uint8_t(version);
        p[tcr0 + 3] = uint8_t(version >> 8);
        p[boot_ctrl] = 0x02; // autoload done
        p[oob_ctrl] = 0x02;  // link list ready
        if (!no_address) {
            const mac_address& mac = this->cable().mac();
            std::copy(mac.begin(), mac.end(), p.begin() + idr);
            std::copy(mac.begin(), mac.end(), p.begin() + backup);
        }
    }

protected:
    usb_control_answer class_request(const usb_request& request, std::span<const uint8_t> data) override
    {
        if (request.request != register_request || (request.length != 4 && request.length != 8) ||
            request.value % 4 != 0)
            return {};
        const uint16_t which = request.index & 0xff00;
        if (which != pla && which != 0)
            return {};
        if (request.type == 0xc0) {
            std::vector<uint8_t> bytes;
            for (uint16_t i = 0; i < request.length; i++)
                bytes.push_back(read(which, uint16_t(request.value + i)));
            return usb_control_answer::with(bytes);
        }
        if (request.type != 0x40 || data.size() != request.length)
            return {};
        std::string entry = "w " + hex(which) + ":" + hex(request.value) + " ";
        for (uint8_t byte : data)
            entry += (byte < 16 ? "0" : "") + hex(byte).substr(2);
        note(entry + " " + hex(request.index & 0xff));
        for (uint16_t i = 0; i < data.size(); i++)
            if (request.index >> i & 1)
                write(which, uint16_t(request.value + i), data[i]);
        return {usb_control_answer::ack};
    }

    void arrived(const std::vector<uint8_t>& frame) override
    {
        if (!accepts(frame))
            return;
        const uint32_t length = uint32_t(frame.size() + 4);
        receive_described(24, length, frame, 8);
    }

    void transmitted(const std::vector<uint8_t>& transfer) override
    {
        const uint32_t word0 = transfer.size() >= 8 ? le32(transfer.data()) : 0;
        const uint32_t word1 = transfer.size() >= 8 ? le32(transfer.data() + 4) : 0;
        const size_t length = word0 & 0x7fff;
        const bool good = (word0 & 0xc0000000) == 0xc0000000 && length >= 14 && length + 8 == transfer.size();
        note("tx " + hex(unsigned(transfer.size())) + " " + hex(word0) + " " + hex(word1) +
             (good ? "" : " dropped"));
        if (good && (space(pla)[cr] & cr_tx) && link())
            send({transfer.begin() + 8, transfer.end()});
    }

    mii_phy_model* phy() override { return &phy_; }

private:
    std::vector<uint8_t>& space(uint16_t which) { return spaces_[which == pla ? 0 : 1]; }

    uint16_t ocp_address(uint16_t address) { return uint16_t(page_ | (address & 0x0fff)); }

    uint8_t read(uint16_t which, uint16_t address)
    {
        if (which == pla && address >= ocp_window && address < ocp_window + 0x1000) {
            const uint16_t ocp = ocp_address(uint16_t(address & ~1u));
            return uint8_t(ocp_read(ocp) >> (8 * (address & 1)));
        }
        if (which == pla && address == phy_status)
            return media_status();
        return space(which)[address];
    }

    void write(uint16_t which, uint16_t address, uint8_t value)
    {
        std::vector<uint8_t>& s = space(which);
        if (which == pla && address >= ocp_window && address < ocp_window + 0x1000) {
            // The word goes to the bus once its high byte has come.
            s[address] = value;
            if (address & 1) {
                const uint16_t low = uint16_t(address & ~1u);
                ocp_write(ocp_address(low), uint16_t(s[low] | value << 8));
            }
            return;
        }
        if (which == pla && address == cr)
            value &= uint8_t(~cr_reset); // the reset completes at once
        s[address] = value;
        if (which == pla && (address == ocp_base || address == ocp_base + 1))
            page_ = uint16_t((s[ocp_base] | s[ocp_base + 1] << 8) & 0xf000);
    }

    uint16_t ocp_read(uint16_t ocp)
    {
        if (ocp == ocp_phy_state)
            return 3; // stable
        if (ocp >= ocp_mii && ocp < ocp_mii + 64)
            return phy_.read(uint8_t((ocp - ocp_mii) / 2));
        const auto found = ocp_.find(ocp);
        return found == ocp_.end() ? 0 : found->second;
    }

    void ocp_write(uint16_t ocp, uint16_t value)
    {
        if (ocp >= ocp_mii && ocp < ocp_mii + 64 && ocp != ocp_phy_state)
            phy_.write(uint8_t((ocp - ocp_mii) / 2), value);
        else
            ocp_[ocp] = value;
    }

    // The Realtek PHY's specific status, as the chip shows it.
    uint8_t media_status()
    {
        const uint16_t ssr = phy_.read(17);
        if (!(ssr & 0x0400))
            return 0;
        const unsigned speed = ssr >> 14;
        return uint8_t(0x02 | ((ssr & 0x2000) ? 0x01 : 0) | (speed == 2 ? 0x10 : speed == 1 ? 0x08 : 0x04));
    }

    bool accepts(const std::vector<uint8_t>& frame)
    {
        std::vector<uint8_t>& p = space(pla);
        const uint32_t mode = le32(&p[rcr]);
        if (!(p[cr] & cr_rx) || !phy_.link_up())
            return false;
        if (mode & rcr_all)
            return true;
        if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
            return mode & rcr_broadcast;
        if (frame[0] & 1) {
            if (!(mode & rcr_multicast))
                return false;
            // The driver swaps the two words and reverses each one's bytes.
            const uint32_t words[2] = {bswap(le32(&p[mar + 4])), bswap(le32(&p[mar]))};
            const uint32_t h = crc32_be(std::span(frame).first(6));
            return words[h >> 31] >> ((h >> 26) & 31) & 1;
        }
        return (mode & rcr_physical) && std::equal(frame.begin(), frame.begin() + 6, p.begin() + idr);
    }

    mii_phy_model phy_;
    std::vector<uint8_t> spaces_[2];
    uint16_t page_ = 0;
    std::map<uint16_t, uint16_t> ocp_;
};

} // namespace

std::unique_ptr<usb_device> make_rtl8152(timeline& time, bool rtl8153, const std::string& profile,
                                         std::unique_ptr<wire> cable)
{
    if (!profile.empty() && profile != "plain" && profile != "nomac" && profile != "foreign" &&
        profile != "gigabit-phy")
        throw user_error(
            "a Realtek RTL8152 or RTL8153 adapter is plain, nomac, gigabit-phy or foreign, not " + profile);
    const uint16_t product = profile == "foreign" ? 0x8154 : rtl8153 ? 0x8153 : 0x8152;
    return std::make_unique<rtl8152>(
        time, register_adapter::identity{.vendor = 0x0bda, .product = product, .usb = 0x0200}, rtl8153,
        rtl8153 || profile == "gigabit-phy", profile == "nomac", std::move(cable));
}

} // namespace decsim
