// The GW3887 (PrismGT) profile of the wireless adapter model. Everything travels on the bulk pipes.
//
// Until its firmware runs, the controller's boot code takes the init string (0x7e × 4), the start command
// (0x3c 0x0d), the X2 header (whose CRC-32 over address and length it checks), the image in escaped blocks
// (0x7d 0x5e for 0x7e, 0x7d 0x5d for 0x7d; each block is undone by itself, and one that ends inside an
// escape pair is refused) and the load command (the image's CRC-32, 'g', '\r'), then answers "OK" on bulk
// IN. Log entries: "init", "start", "x2 LENGTH", "block N BYTES" (bytes received), "firmware LENGTH CRC32",
// and what was refused.
//
// The firmware checks every message's checksum and answers EEPROM requests from the generated option
// image (wifi-rom shows it): MAC address, receive set-up, and calibration elements for channels 1-14. A
// channel command tunes to the frequency at its bytes 44-45 and is logged with its bytes from 44 on
// ("channel FREQ HEX"); MAC-filter, LED and statistics commands are logged. A frame to send goes on the
// air and is reported done by its page address, unless "wifi-reg DEV reports 0 1" keeps the reports (see
// command()). Frames heard are queued behind the 4 + 20-byte header the driver reads.
//
// version=long-eeprom makes every EEPROM answer claim 100 bytes more than it carries.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <array>

namespace decsim {
namespace {

constexpr size_t eeprom_size = 8192;
constexpr size_t lmac_header = 20, tx_header = 66, rx_header = 24;
constexpr uint8_t h1_ctrl = 0x80, h1_tx_data = 0x40, h1_rx_data = 0x00, h1_rx_mgmt = 0x04;
constexpr uint16_t h2_macfilter = 0x0000, h2_channel = 0x0001, h2_tx_done = 0x0008, h2_stats = 0x000a,
                   h2_eeprom = 0x000c, h2_led = 0x000d;
constexpr uint8_t flag_byte = 0x7e, escape_byte = 0x7d, flip = 0x20;
constexpr uint32_t cmd_offset = 0x70;
constexpr unsigned channels = 14;
constexpr uint8_t rx_setup_byte = 0x88 + 0x12;
// No MAC filter was sent yet (as in monitor mode): everything heard is passed on. A reset filter passes
// nothing.
constexpr uint16_t filter_unset = 0xffff, filter_reset = 0x20;

// Device rate codes and the 802.11 rate each stands for, in the receive index order of 11g.
constexpr std::array<std::pair<uint8_t, uint8_t>, 12> rate_codes = {{{0x10, 2},
                                                                     {0x11, 4},
                                                                     {0x12, 11},
                                                                     {0x13, 22},
                                                                     {0x01, 12},
                                                                     {0x04, 18},
                                                                     {0x06, 24},
                                                                     {0x07, 36},
                                                                     {0x08, 48},
                                                                     {0x09, 72},
                                                                     {0x0a, 96},
                                                                     {0x0b, 108}}};

unsigned default_unit;

uint16_t le16_at(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32_at(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}
void put_le16(std::vector<uint8_t>& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (size_t k = 0; k < 4; k++)
        b[at + k] = uint8_t(v >> 8 * k);
}

uint32_t checksum(const std::vector<uint8_t>& b, size_t from)
{
    uint32_t c = 0;
    for (size_t i = from; i + 4 <= b.size(); i += 4) {
        c ^= le32_at(b, i);
        c = (c >> 5) ^ (c << 3);
    }
    return c;
}

uint32_t crc32_of(std::span<const uint8_t> bytes) { return ethernet_crc32(bytes); }

std::string hex(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += format("%02x", b);
    return text;
}

class upgt_adapter : public usb_wifi {
public:
    upgt_adapter(timeline& time, uint16_t vendor, uint16_t product, bool long_eeprom)
        : usb_wifi(time, vendor, product), long_eeprom_(long_eeprom)
    {
        mac_ = {0x02, 0x38, 0x87, 0x00, 0x00, uint8_t(++default_unit)};
    }

    // "wifi-reg DEV reports 0 1" holds the transmit-done reports; 0 sends those held and stops holding, 2
    // sends those held and holds the next.
    std::string command(const std::string& name, const std::string& rest) override
    {
        arguments args(rest);
        if (name != "reg" || args.word() != "reports")
            return usb_wifi::command(name, rest);
        (void)args.number();
        const uint64_t how = args.number();
        holding_ = how != 0;
        if (how != 1)
            for (uint32_t page : std::exchange(held_, {}))
                report_done(page);
        return "";
    }

protected:
    void build_rom() override;
    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}

private:
    void boot(std::vector<uint8_t>& t);
    void message(const std::vector<uint8_t>& t);
    void eeprom(const std::vector<uint8_t>& t);
    void send_frame(const std::vector<uint8_t>& t);
    void report_done(uint32_t page);

    enum class phase : uint8_t { boot, header, blocks, load, running } phase_ = phase::boot;
    const bool long_eeprom_;
    uint32_t image_length_ = 0;
    unsigned blocks_ = 0;
    std::vector<uint8_t> image_;
    mac_address own_ = {};
    uint16_t filter_ = filter_unset;
    bool holding_ = false;
    std::vector<uint32_t> held_;
};

// The option image: preamble length 4, then the MAC, the receive set-up, the three calibration options
// (seeded bytes behind each element's frequency) and the end option.
void upgt_adapter::build_rom()
{
    rom_.assign(eeprom_size, 0);
    put_le16(rom_, 6, 4);
    size_t at = 16;
    uint32_t seed = 0x3887u * (mac_[5] + 1u);
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    const auto option = [&](uint16_t type, const std::vector<uint8_t>& data) {
        put_le16(rom_, at, unsigned(data.size() / 2 + 1));
        put_le16(rom_, at + 2, type);
        std::copy(data.begin(), data.end(), rom_.begin() + long(at + 4));
        at += 4 + data.size();
    };
    option(0x0101, std::vector<uint8_t>(mac_.begin(), mac_.end()));
    option(0x1001, {0, 0, 0, 0, rx_setup_byte, 0, 0, 0});
    std::vector<uint8_t> cal3 = {0, uint8_t(channels)};
    std::vector<uint8_t> cal4 = {0, uint8_t(channels), 3, 0};
    std::vector<uint8_t> cal6;
    for (unsigned c = 1; c <= channels; c++) {
        const unsigned freq = c == 14 ? 2484 : 2407 + 5 * c;
        for (std::vector<uint8_t>* v : {&cal3, &cal4, &cal6}) {
            v->push_back(uint8_t(freq));
            v->push_back(uint8_t(freq >> 8));
        }
        for (int k = 0; k < 6; k++)
            cal3.push_back(next());
        for (int k = 0; k < 50; k++)
            cal4.push_back(next());
        for (int k = 0; k < 8; k++)
            cal6.push_back(next());
    }
    option(0x1903, cal3);
    option(0x1904, cal4);
    option(0x1906, cal6);
    option(0x0000, {});
}

void upgt_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    if (phase_ == phase::running)
        message(transfer);
    else
        boot(transfer);
}

void upgt_adapter::boot(std::vector<uint8_t>& t)
{
    static const std::vector<uint8_t> init = {0x7e, 0x7e, 0x7e, 0x7e}, start = {0x3c, 0x0d};
    if (t == init) {
        log(format("%llu init", now_us()));
        phase_ = phase::boot;
        return;
    }
    if (t == start) {
        log(format("%llu start", now_us()));
        phase_ = phase::header;
        image_.clear();
        blocks_ = 0;
        return;
    }
    switch (phase_) {
    case phase::header: {
        if (t.size() != 16 || t[0] != 'x' || t[1] != '2' ||
            crc32_of(std::span(t).subspan(4, 8)) != le32_at(t, 12)) {
            log(format("%llu x2 refused: %s", now_us(), hex(t).c_str()));
            phase_ = phase::boot;
            return;
        }
        image_length_ = le32_at(t, 8);
        log(format("%llu x2 %u", now_us(), image_length_));
        phase_ = phase::blocks;
        return;
    }
    case phase::blocks: {
        std::vector<uint8_t> block;
        for (size_t i = 0; i < t.size(); i++) {
            if (t[i] != escape_byte) {
                block.push_back(t[i]);
                continue;
            }
            if (i + 1 == t.size()) {
                log(format("%llu block %u refused: it ends inside an escape pair", now_us(), blocks_));
                phase_ = phase::boot;
                return;
            }
            block.push_back(t[++i] ^ flip);
        }
        log(format("%llu block %u %zu", now_us(), blocks_++, t.size()));
        image_.insert(image_.end(), block.begin(), block.end());
        if (image_.size() >= image_length_) {
            if (image_.size() > image_length_)
                log(format("%llu image overruns: %zu bytes", now_us(), image_.size()));
            phase_ = phase::load;
        }
        return;
    }
    case phase::load: {
        const uint32_t crc = crc32_of(image_);
        if (t.size() != 6 || t[4] != 'g' || t[5] != '\r' || le32_at(t, 0) != crc) {
            log(format("%llu load refused: %s", now_us(), hex(t).c_str()));
            phase_ = phase::boot;
            return;
        }
        log(format("%llu firmware %zu %08x", now_us(), image_.size(), crc));
        phase_ = phase::running;
        queue_in({'O', 'K'});
        return;
    }
    default:
        log(format("%llu boot refused %zu bytes", now_us(), t.size()));
        return;
    }
}

void upgt_adapter::message(const std::vector<uint8_t>& t)
{
    if (t.size() < lmac_header || t.size() % 4 != 0 || checksum(t, 8) != le32_at(t, 4)) {
        log(format("%llu message refused: %zu bytes, checksum", now_us(), t.size()));
        return;
    }
    const uint8_t type = t[9];
    const size_t length = le16_at(t, 10);
    if (lmac_header + length > t.size()) {
        log(format("%llu message refused: length %zu in %zu", now_us(), length, t.size()));
        return;
    }
    if (type == h1_tx_data) {
        send_frame(t);
        return;
    }
    if (type != h1_ctrl) {
        log(format("%llu message refused: type 0x%02x", now_us(), type));
        return;
    }
    switch (le16_at(t, 16)) {
    case h2_eeprom:
        eeprom(t);
        break;
    case h2_channel:
        if (t.size() >= 132) {
            frequency_ = le16_at(t, 44);
            log(format("%llu channel %u %s", now_us(), frequency_, hex(std::span(t).subspan(44)).c_str()));
        }
        break;
    case h2_macfilter:
        if (t.size() >= 52) {
            filter_ = le16_at(t, 20);
            std::copy(t.begin() + 22, t.begin() + 28, own_.begin());
            log(format("%llu filter 0x%02x %s", now_us(), filter_, hex(std::span(t).subspan(20)).c_str()));
        }
        break;
    case h2_led:
        log(format("%llu led %s", now_us(), hex(std::span(t).subspan(20)).c_str()));
        break;
    case h2_stats:
        log(format("%llu stats %zu", now_us(), t.size()));
        break;
    default:
        log(format("%llu control 0x%04x refused", now_us(), le16_at(t, 16)));
        break;
    }
}

void upgt_adapter::eeprom(const std::vector<uint8_t>& t)
{
    if (t.size() < 24)
        return;
    const unsigned offset = le16_at(t, 20), length = le16_at(t, 22);
    log(format("%llu eeprom %u %u", now_us(), offset, length));
    std::vector<uint8_t> answer(20, 0);
    answer[5] = h1_ctrl;
    put_le16(answer, 6, 12 + length);
    std::copy(t.begin() + 12, t.begin() + 16, answer.begin() + 8);
    put_le16(answer, 12, h2_eeprom);
    put_le16(answer, 16, offset);
    put_le16(answer, 18, long_eeprom_ ? length + 100 : length);
    const std::vector<uint8_t> bytes = rom_bytes(offset, length);
    answer.insert(answer.end(), bytes.begin(), bytes.end());
    queue_in(std::move(answer));
}

void upgt_adapter::send_frame(const std::vector<uint8_t>& t)
{
    const size_t length = le16_at(t, 10);
    const uint32_t page = le32_at(t, 12);
    const size_t expected = (tx_header + length + 3) & ~size_t(3);
    if (t.size() < tx_header || t.size() != expected || le32_at(t, 0) != page + cmd_offset || length < 10) {
        log(format("%llu tx refused: frame %zu in %zu", now_us(), length, t.size()));
        return;
    }
    uint8_t rate = 2;
    for (const auto& [code, r] : rate_codes)
        if (code == t[20])
            rate = r;
    log(format("%llu tx len=%zu xfer=%zu page=0x%08x rate=%u", now_us(), length, t.size(), page, rate));
    std::vector<uint8_t> frame(t.begin() + tx_header, t.begin() + long(tx_header + length));
    append_fcs(frame);
    const bool unicast = !(frame[4] & 1);
    const bool control = (frame[0] & 0x0c) == 0x04;
    queue_out(std::move(frame), rate, unicast && !control);
    if (holding_)
        held_.push_back(page);
    else
        report_done(page);
}

void upgt_adapter::report_done(uint32_t page)
{
    std::vector<uint8_t> report(24, 0);
    report[5] = h1_ctrl;
    put_le16(report, 6, 8);
    put_le32(report, 8, page);
    put_le16(report, 12, h2_tx_done);
    queue_in(std::move(report));
}

void upgt_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !fcs_good(b) || phase_ != phase::running)
        return;
    const bool to_me = std::equal(own_.begin(), own_.end(), b.begin() + 4);
    const uint8_t type = b[0] & 0x0c;
    if (b[0] == 0xd4 && to_me) {
        ack_heard();
        return;
    }
    if (filter_ == filter_reset || (filter_ != filter_unset && (type == 0x04 || (!(b[4] & 1) && !to_me))))
        return;
    if (to_me)
        send_ack(b, f.rate <= 22 ? 2 : 12);
    size_t length = b.size(); // with its check sequence
    std::vector<uint8_t> unit(rx_header, 0);
    unit[5] = type == 0x00 ? h1_rx_mgmt : h1_rx_data;
    uint8_t index = 0;
    for (size_t k = 0; k < rate_codes.size(); k++)
        if (rate_codes[k].second == f.rate)
            index = uint8_t(k);
    unit[11] = index;
    unit[12] = uint8_t(std::clamp(int(f.signal) + 100, 0, 255));
    size_t carried = length;
    const lie told = take_lie();
    length = lied_length(told, length, 0xffff);
    switch (told) {
    case lie::cut:
        carried = 10;
        break;
    default:
        break;
    }
    put_le16(unit, 6, unsigned(length));
    unit.insert(unit.end(), b.begin(), b.begin() + long(carried));
    leave_filler(told, unit, unit.size());
    queue_in(std::move(unit));
}

} // namespace

std::unique_ptr<usb_wifi> make_upgt_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x083a, 0x4521});
    if (!version.empty() && version != "long-eeprom")
        throw user_error("an upgt adapter's version is long-eeprom or nothing, not " + version);
    return std::make_unique<upgt_adapter>(time, vendor, product, version == "long-eeprom");
}

} // namespace decsim
