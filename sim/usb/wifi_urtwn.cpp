// The RTL8188C/RTL8192C, RTL8188E and RTL8192E profiles of the wireless adapter model. Every register is
// a byte of one 64 KiB space reached by vendor request 5 (wValue the address, wLength 1 to 196); writes are
// logged a request at a time ("mac" with the request's value), and those into the firmware window as
// "fw PAGE OFFSET HEX". The EFUSE (the model's ROM) is read a byte at a time through 0x0030.
//
// What the driver waits for: the autoload and power-ready bits read set, the power-on request bit and the
// page-chain and automatic-chain operation bits clear themselves, the download control at 0x0080 reports
// its checksum once the download is disabled after pages were written and readiness (with code in RAM)
// after the ready write. Radio writes through 0x0840 + 4c land in "rf" (chain << 8 | register), and read
// back through 0x0824 + 8c; the channel is radio register 0x18 of chain 0. The temperature sensor reads
// "temp" 0, which wifi-reg sets.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <algorithm>
#include <array>

namespace decsim {
namespace {

constexpr uint8_t request_register = 5;
constexpr uint16_t reg_fsmco = 0x0004, reg_fsmco_1 = 0x0005, reg_fsmco_2 = 0x0006, reg_efuse = 0x0030,
                   reg_fwdl = 0x0080, reg_bonding = 0x00ec, reg_sys_cfg = 0x00f0, reg_llt = 0x01e0,
                   reg_auto_llt = 0x0224, reg_lssi = 0x0840, reg_epnum = 0xfe66;
constexpr uint16_t reg_hssi_param2 = 0x0824, reg_lssi_readback = 0x08a0, reg_hspi_readback = 0x08b8;
constexpr uint8_t rf_chnlbw = 0x18, rf_thermal_88e = 0x24, rf_thermal_92e = 0x42;
constexpr uint16_t window = 0x1000, window_size = 0x1000;
constexpr uint8_t fwdl_enable = 0x01, fwdl_ready = 0x02, fwdl_checksum = 0x04, fwdl_initialised = 0x40,
                  fwdl_in_ram = 0x80;
constexpr size_t largest_request = 196;

enum class generation : uint8_t { g92c, g88e, g92e };

struct profile {
    const char* name;
    generation gen;
    uint32_t sys_cfg, bonding;
    uint8_t board; // the 92C generation's board type
    std::pair<uint16_t, uint16_t> id;
};

const profile profiles[] = {
    {"1t1r", generation::g92c, 0x00001000, 0, 0, {0x07b8, 0x8188}},
    {"1t2r", generation::g92c, 0x08001000, 0x00400000, 0, {0x07b8, 0x8188}},
    {"2t2r", generation::g92c, 0x08001000, 0, 0, {0x07b8, 0x8188}},
    {"umc-a", generation::g92c, 0x00080000, 0, 0, {0x07b8, 0x8188}},
    {"test", generation::g92c, 0x00800000, 0, 0, {0x07b8, 0x8188}},
    {"board1", generation::g92c, 0x00001000, 0, 1, {0x07b8, 0x8188}},
    {"board2", generation::g92c, 0x00001000, 0, 2, {0x07b8, 0x8188}},
    {"88e", generation::g88e, 0, 0, 0, {0x2001, 0x330f}},
    {"92e", generation::g92e, 0, 0, 0, {0x2001, 0x3319}},
};

unsigned default_unit;

// A logical ROM image into EFUSE blocks: 8 bytes a block, words that are all ones left out. Blocks past 15
// take the two-byte header of the 88E and 92E generations.
std::vector<uint8_t> efuse_of(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> out;
    for (size_t block = 0; block * 8 < image.size(); block++) {
        uint8_t absent = 0;
        std::vector<uint8_t> data;
        for (unsigned w = 0; w < 4; w++) {
            const uint8_t lo = image[block * 8 + 2 * w], hi = image[block * 8 + 2 * w + 1];
            if (lo == 0xff && hi == 0xff) {
                absent |= uint8_t(1u << w);
                continue;
            }
            data.push_back(lo);
            data.push_back(hi);
        }
        if (absent == 0x0f)
            continue;
        if (block < 16) {
            out.push_back(uint8_t(block << 4 | absent));
        } else {
            out.push_back(uint8_t((block & 7) << 5 | 0x0f));
            out.push_back(uint8_t((block >> 3) << 4 | absent));
        }
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

class urtwn_adapter : public usb_wifi {
public:
    urtwn_adapter(timeline& time, uint16_t vendor, uint16_t product, const profile& p)
        : usb_wifi(time, vendor, product), profile_(p)
    {
        mac_ = {0x02, 0x81, 0x92, 0x00, 0x00, uint8_t(++default_unit)};
        out_endpoints_ = 2;
        out_endpoint_ = 0x02;
        fault_endpoint_ = 0x02;
        in_endpoint_ = 0x81;
        put(reg_sys_cfg, p.sys_cfg, 4);
        put(reg_bonding, p.bonding, 4);
        bytes_[reg_fsmco] = 0x02;   // autoload done
        bytes_[reg_fsmco_2] = 0x02; // power ready
        registers("temp").values[0] = 12;
    }

protected:
    void build_rom() override
    {
        std::vector<uint8_t> image;
        if (profile_.gen == generation::g92c) {
            image.assign(128, 0xff);
            std::copy(mac_.begin(), mac_.end(), image.begin() + 0x16);
            for (unsigned k = 0; k < 6; k++) {
                image[0x5a + k] = uint8_t(power_ + k % 3);     // CCK, per chain and group
                image[0x60 + k] = uint8_t(power_ + 2 + k % 3); // HT40 one stream
            }
            for (unsigned k = 0; k < 3; k++) {
                image[0x66 + k] = 0x21; // HT40 two-stream difference
                image[0x69 + k] = 0x12; // HT20 difference
                image[0x6c + k] = 0x33; // OFDM difference
                image[0x72 + k] = 0x00; // HT20 maximum
            }
            image[0x79] = uint8_t(profile_.board << 5 | 1);
        } else {
            image.assign(0x100, 0xff);
            for (unsigned k = 0; k < 6; k++)
                image[0x10 + k] = uint8_t(power_ + k);
            for (unsigned k = 0; k < 5; k++)
                image[0x16 + k] = uint8_t(power_ + 1 + k);
            image[0x1b] = 0xf2; // BW20 difference -1, OFDM difference 2
            image[0xb9] = 0x20;
            image[0xc1] = 0x01;
            std::copy(mac_.begin(), mac_.end(), image.begin() + 0xd7);
        }
        rom_ = efuse_of(image);
        // Which transmit queues have an endpoint: H, then L, then N.
        static constexpr uint16_t queues[] = {0x0000, 0x0001, 0x0101, 0x0111};
        put(reg_epnum, queues[std::min(out_endpoints_, 3u)], 2);
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        if (r.request != request_register || r.index != 0 || r.length == 0 || r.length > largest_request)
            return {};
        absorb_settings();
        if (r.type & 0x80) {
            if (r.length > 4)
                return {};
            std::vector<uint8_t> bytes;
            for (unsigned n = 0; n < r.length; n++)
                bytes.push_back(bytes_[uint16_t(r.value + n)]);
            return usb_control_answer::with(bytes);
        }
        if (data.size() != r.length)
            return {};
        write(r.value, data);
        return {usb_control_answer::ack};
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}

private:
    uint32_t get(uint16_t reg, unsigned width) const
    {
        uint32_t v = 0;
        for (unsigned n = 0; n < width; n++)
            v |= uint32_t(bytes_[uint16_t(reg + n)]) << (8 * n);
        return v;
    }
    void put(uint16_t reg, uint32_t value, unsigned width)
    {
        for (unsigned n = 0; n < width; n++)
            bytes_[uint16_t(reg + n)] = uint8_t(value >> (8 * n));
    }
    uint8_t frozen_mask(uint16_t at)
    {
        // A mask frozen at an address covers the bytes above it too, as wide as the mask.
        for (const auto& [address, mask] : registers("mac").stuck)
            if (at >= address && at < address + 4)
                if (const uint8_t m = uint8_t(mask >> (8 * (at - address))))
                    return m;
        return 0;
    }
    // Keeps `bits` of byte `at` as the chip sets them, but for frozen bits.
    void chip_sets(uint16_t at, uint8_t value)
    {
        const uint8_t m = frozen_mask(at);
        bytes_[at] = uint8_t((value & ~m) | (bytes_[at] & m));
    }

    // A test's wifi-reg takes the place of the register's bytes, as wide as its value.
    void absorb_settings()
    {
        auto& set = registers("mac").values;
        for (const auto& [address, value] : set) {
            const unsigned width = value > 0xffff ? 4 : value > 0xff ? 2 : 1;
            put(uint16_t(address), value, width);
        }
        set.clear();
    }

    void write(uint16_t reg, std::span<const uint8_t> data)
    {
        if (reg >= window && reg + data.size() <= window + window_size) {
            download(uint16_t(reg - window), data);
            return;
        }
        uint32_t value = 0;
        for (size_t n = 0; n < data.size() && n < 4; n++)
            value |= uint32_t(data[n]) << (8 * n);
        if (data.size() <= 4)
            log(format("%llu mac 0x%04x 0x%05x", now_us(), reg, value));
        else
            for (size_t n = 0; n < data.size(); n++)
                log(format("%llu mac 0x%04x 0x%05x", now_us(), unsigned(reg + n), data[n]));
        const uint8_t before_fwdl = bytes_[reg_fwdl];
        for (size_t n = 0; n < data.size(); n++)
            chip_sets(uint16_t(reg + n), data[n]);
        const auto touches = [&](uint16_t at) { return at >= reg && at < reg + data.size(); };
        if (touches(reg_efuse + 3) && !(bytes_[reg_efuse + 3] & 0x80)) {
            const unsigned address = get(reg_efuse, 4) >> 8 & 0x3ff;
            chip_sets(reg_efuse, rom_bytes(address, 1)[0]);
            chip_sets(reg_efuse + 3, uint8_t(bytes_[reg_efuse + 3] | 0x80));
        }
        if (touches(reg_fsmco_1))
            chip_sets(reg_fsmco_1, bytes_[reg_fsmco_1] & 0xfe); // the power-on request is done at once
        if (touches(reg_llt + 3))
            chip_sets(reg_llt + 3, bytes_[reg_llt + 3] & 0x3f);
        if (touches(reg_auto_llt + 2))
            chip_sets(reg_auto_llt + 2, bytes_[reg_auto_llt + 2] & 0xfe);
        if (touches(reg_fwdl))
            download_control(before_fwdl, data[reg_fwdl - reg]);
        for (unsigned chain = 0; chain < 2; chain++) {
            if (touches(uint16_t(reg_lssi + 4 * chain + 3))) {
                const uint32_t word = get(uint16_t(reg_lssi + 4 * chain), 4);
                rf_written(chain, uint8_t(word >> 20), word & 0xfffff);
            }
            if (touches(uint16_t(reg_hssi_param2 + 8 * chain + 3)))
                rf_read_back(chain);
        }
    }

    void rf_written(unsigned chain, uint8_t addr, uint32_t value)
    {
        store("rf", chain << 8 | addr, value);
        if (chain != 0 || addr != rf_chnlbw)
            return;
        const unsigned c = value & 0xff;
        if (c >= 1 && c <= 14) {
            frequency_ = uint16_t(c == 14 ? 2484 : 2407 + 5 * c);
            log(format("%llu tuned %u", now_us(), c));
        }
    }

    // The address in bits 23-30 of the chain's parameter register is read into both read-back registers.
    // The temperature registers answer with the sensor's reading in bits 0-4.
    void rf_read_back(unsigned chain)
    {
        const uint8_t addr = uint8_t(get(uint16_t(reg_hssi_param2 + 8 * chain), 4) >> 23);
        uint32_t value = stored("rf", chain << 8 | addr) & 0xfffff;
        if (addr == rf_thermal_88e || addr == rf_thermal_92e)
            value = (value & ~0x1fu) | (stored("temp", 0) & 0x1f);
        put(uint16_t(reg_lssi_readback + 4 * chain), value, 4);
        put(uint16_t(reg_hspi_readback + 4 * chain), value, 4);
    }

    void download(uint16_t offset, std::span<const uint8_t> data)
    {
        const unsigned page = bytes_[reg_fwdl + 2] & 7;
        std::string hex;
        for (uint8_t b : data)
            hex += format("%02x", b);
        log(format("%llu fw %u 0x%03x %s", now_us(), page, offset, hex.c_str()));
        if (!(bytes_[reg_fwdl] & fwdl_enable))
            return;
        const size_t at = page * window_size + offset;
        if (memory_.size() < at + data.size())
            memory_.resize(at + data.size());
        std::copy(data.begin(), data.end(), memory_.begin() + ptrdiff_t(at));
        downloaded_ = true;
    }

    // The checksum report follows the end of a download with pages in it, and writing it clears it;
    // readiness, with the code in RAM, follows the ready write.
    void download_control(uint8_t before, uint8_t written)
    {
        if (written & fwdl_checksum)
            chip_sets(reg_fwdl, uint8_t(bytes_[reg_fwdl] & ~fwdl_checksum));
        const uint8_t now = bytes_[reg_fwdl];
        if ((before & fwdl_enable) && !(now & fwdl_enable) && downloaded_) {
            chip_sets(reg_fwdl, uint8_t(bytes_[reg_fwdl] | fwdl_checksum));
            log(format("%llu firmware %zu bytes", now_us(), memory_.size()));
            downloaded_ = false;
        }
        if ((now & fwdl_ready) && !(before & fwdl_ready))
            chip_sets(reg_fwdl, uint8_t(bytes_[reg_fwdl] | fwdl_initialised | fwdl_in_ram));
        if (now & fwdl_enable && !(before & fwdl_enable))
            memory_.clear();
    }

    const profile& profile_;
    std::array<uint8_t, 0x10000> bytes_ = {};
    std::vector<uint8_t> memory_; // the 8051's code as downloaded
    bool downloaded_ = false;
};

// The rate index of the descriptors, by rate in 500 kb/s.
constexpr std::array<uint8_t, 12> rate_of_index = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
constexpr uint8_t mcs_first = 12;
constexpr size_t rx_desc = 24, rx_step = 128, rx_limit = 16384;
constexpr uint16_t reg_rcr = 0x0608, reg_phy_size = 0x060f, reg_rxfltmap0 = 0x06a0, reg_macid = 0x0610,
                   reg_bssid = 0x0618;
constexpr uint16_t reg_cr = 0x0100;
constexpr uint8_t cr_mac_rx = 0x80;
constexpr uint32_t rcr_aap = 0x01, rcr_apm = 0x02, rcr_am = 0x04, rcr_ab = 0x08, rcr_cbssid = 0x40;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A transfer is a 32-byte descriptor (40 on the 92E), an 8-byte pad on the others when the word says so,
// and the frame. The checksum makes the descriptor's sixteen first words XOR to zero.
void urtwn_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    const bool e92 = profile_.gen == generation::g92e;
    const size_t d = e92 ? 40 : 32;
    const auto refuse = [&](const std::string& why) {
        log(format("%llu tx refused: %s (a transfer of %zu bytes)", now_us(), why.c_str(), transfer.size()));
    };
    if (transfer.size() < d)
        return refuse("no descriptor");
    const uint8_t* t = transfer.data();
    uint16_t sum = 0;
    for (size_t k = 0; k < 16; k++)
        sum ^= uint16_t(t[2 * k] | t[2 * k + 1] << 8);
    const uint32_t w0 = le32(t), w1 = le32(t + 4), w5 = le32(t + 20);
    const size_t len = w0 & 0xffff, offset = (w0 >> 16) & 0xff;
    const size_t pad = (w1 & 0x04000000) ? 8 : 0;
    const bool own = (w0 & 0x8c000000) == 0x8c000000;
    if (sum != 0)
        return refuse("a bad checksum");
    if (offset != d || own == e92 || (e92 && pad) || transfer.size() != d + pad + len || len < 10)
        return refuse(format("descriptor 0x%08x 0x%08x for %zu bytes", w0, w1, len));
    const unsigned index = w5 & 0x3f;
    const uint8_t rate = index < rate_of_index.size() ? rate_of_index[index] : 108; // MCS 7 goes at 54
    log(format("%llu tx len=%zu xfer=%zu pad=%zu rate=%u qsel=0x%02x macid=%u raid=%u seq=0x%04x", now_us(),
               len, transfer.size(), pad, rate, (w1 >> 8) & 0x1f, w1 & 0x1f, (w1 >> 16) & 0xf,
               e92 ? le32(t + 36) & 0xffff : le32(t + 12) >> 16));
    std::vector<uint8_t> frame(transfer.begin() + ptrdiff_t(d + pad), transfer.end());
    const bool wants_ack = !(frame[4] & 1) && (frame[0] & 0x0c) != 0x04;
    append_fcs(frame);
    queue_out(std::move(frame), rate, wants_ack);
}

void urtwn_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !(bytes_[reg_cr] & cr_mac_rx)) // the MAC's receiver is on
        return;
    const bool good = fcs_good(b);
    const uint8_t type = b[0] & 0x0c, subtype = b[0] >> 4;
    const uint8_t* me = &bytes_[reg_macid];
    const bool to_me = std::equal(me, me + 6, b.begin() + 4);
    if (good && type == 0x04 && subtype == 0xd && to_me)
        ack_heard();
    const uint32_t rcr = get(reg_rcr, 4);
    const bool group = b[4] & 1;
    const bool broadcast = std::all_of(b.begin() + 4, b.begin() + 10, [](uint8_t x) { return x == 0xff; });
    if (!(rcr & rcr_aap) && !(to_me && (rcr & rcr_apm)) && !(group && !broadcast && (rcr & rcr_am)) &&
        !(broadcast && (rcr & rcr_ab)))
        return;
    // The filter maps: a bit per subtype of management, control and data frames.
    const unsigned map = type == 0x00 ? 0 : type == 0x04 ? 1 : 2;
    if (!(get(uint16_t(reg_rxfltmap0 + 2 * map), 2) & (1u << subtype)))
        return;
    if ((rcr & rcr_cbssid) && type == 0x08 && b.size() >= 24) {
        const uint8_t ds = b[1] & 3;
        const size_t at = ds == 1 ? 4 : ds == 2 ? 10 : 16;
        if (!std::equal(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + 6), &bytes_[reg_bssid]))
            return;
    }
    if (good && to_me && type != 0x04)
        send_ack(b, f.rate >= 12 && f.rate != 22 ? 12 : 2);
    unsigned index = 0;
    for (unsigned k = 0; k < rate_of_index.size(); k++)
        if (rate_of_index[k] == f.rate)
            index = k;
    size_t length = b.size() - 4; // the frame goes up without its check sequence
    bool crc = !good;
    const lie told = take_lie();
    length = lied_length(told, length, 0x3fff);
    switch (told) {
    case lie::crc:
        crc = true;
        break;
    case lie::phy:
        index = 0x3f;
        break;
    case lie::cut: {
        std::vector<uint8_t> unit(rx_desc, 0);
        unit[0] = uint8_t(b.size());
        unit[10] = 1;
        queue_in(std::move(unit));
        return;
    }
    default:
        break;
    }
    const size_t phy = size_t(bytes_[reg_phy_size]) * 8;
    std::vector<uint8_t> unit(rx_desc + phy, 0);
    const uint32_t w0 = uint32_t(length & 0x3fff) | (crc ? 0x4000 : 0) | uint32_t(phy / 8 & 0xf) << 16 |
                        (phy ? 0x04000000 : 0);
    for (unsigned n = 0; n < 4; n++)
        unit[n] = uint8_t(w0 >> (8 * n));
    unit[12] = uint8_t(index);
    const int signal = f.signal;
    if (phy >= 8) {
        if (index >= 4) {
            unit[rx_desc + 4] = uint8_t(std::clamp(signal + 110, 0, 127) << 1);
        } else if ((get(reg_sys_cfg, 4) & 0x08000000) && profile_.gen == generation::g92c) {
            // The two-chain chip's CCK report: an offset by range and a gain.
            static constexpr int offsets[4] = {16, -12, -26, -46};
            unsigned idx = 3;
            for (unsigned k = 0; k < 4; k++)
                if (offsets[k] - signal >= 0 && offsets[k] - signal <= 62) {
                    idx = k;
                    break;
                }
            unit[rx_desc + 5] = uint8_t(idx << 6 | (std::clamp(offsets[idx] - signal, 0, 62) & 0x3e));
        } else if (signal >= -42) {
            unit[rx_desc + 3] = uint8_t(std::clamp((20 - signal) / 2, 0, 31)); // range 0
        } else {
            unit[rx_desc + 3] = uint8_t(7 << 5 | std::clamp(27 - (signal + 94) / 2, 0, 27));
        }
    }
    unit.insert(unit.end(), b.begin(), b.end() - 4);
    // A unit whose length lies ends its transfer unpadded, so that the length claimed runs past it.
    const bool lying = leave_filler(told, unit, unit.size());
    if (!lying)
        unit.resize((unit.size() + rx_step - 1) / rx_step * rx_step, 0);
    // The first unit of a transfer counts the units in it.
    const unsigned count_shift = profile_.gen == generation::g92e ? 22 : 16;
    const auto set_count = [count_shift](std::vector<uint8_t>& first, uint32_t count) {
        const uint32_t w2 = (le32(first.data() + 8) & ~(0xffu << count_shift)) | count << count_shift;
        for (unsigned n = 0; n < 4; n++)
            first[8 + n] = uint8_t(w2 >> (8 * n));
    };
    set_count(unit, 1);
    if (std::vector<uint8_t>* joined = queue_in_joined(std::move(unit), rx_limit, lying)) {
        const uint32_t count = ((le32(joined->data() + 8) >> count_shift) & 0xff) + 1;
        set_count(*joined, count);
        log(format("%llu rx aggregate %u", now_us(), count));
    }
}

} // namespace

std::unique_ptr<usb_wifi> make_urtwn_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                             const std::string& version)
{
    for (const profile& p : profiles)
        if (version == p.name) {
            const auto [vendor, product] = id.value_or(p.id);
            auto made = std::make_unique<urtwn_adapter>(time, vendor, product, p);
            return made;
        }
    throw user_error("no urtwn profile is called " + version);
}

} // namespace decsim
