// The ZD1211 and ZD1211B profile of the wireless adapter model: the chip is that of the id's row (the
// first, 6891:a727, is a ZD1211; id=083a:4505 gives a ZD1211B). version=HEX sets bcdDevice (0x4330 by
// default); radio=N the EEPROM's radio type (4, the AL2230, by default).
//
// The firmware arrives by vendor request 0x30 at word addresses from 0xee00 ("fw ADDRESS LENGTH" each) and
// request 0x31 answers its status, logging "firmware LENGTH CRC32". Commands come on interrupt OUT 0x04:
// register writes are stored and logged in space "reg"; reads are answered on interrupt IN 0x83 with
// 0x9001 and the pairs asked for, the EEPROM words 0xf819-0xf865 from the generated ROM (wifi-rom shows its
// words from 0xf800, little-endian); radio words are decoded from their bit-words and logged ("rf VALUE").
// With tables=DIR the radio's channel table tells the channel from the words sent, and the model tunes to
// it. "wifi-reg DEV intr 0 MODE" changes the replies: 1 none at all, 2 each read first answered with its
// registers reversed, 3 each reply behind a 2-byte reply and an 11-byte retry report, 4 no command taken
// (interrupt OUT 0x04 answers NAK, a busy chip's answer; "command CODE held" is logged for the first).
//
// Bulk OUT 0x01 carries an 11-byte descriptor and a frame, whose lengths and PLCP fields are checked and
// logged ("tx len=L plcp=P service=S rate=R"); acknowledgements missed are reported on interrupt IN as
// retry reports. Bulk IN 0x82 carries each frame heard as one unit: PLCP header, frame, check sequence and
// status. wifi-lie cut sends a unit of 29 bytes, crc one marked in error.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <fstream>
#include <iterator>

namespace decsim {
namespace {

constexpr uint8_t download_request = 0x30, status_request = 0x31;
constexpr uint16_t load_address = 0xee00, eeprom_base = 0xf800, eeprom_words = 0x70, fw_vars = 0xee1d,
                   vars_base = 0xf400, fw_version = 0x4330;
constexpr uint16_t cmd_write = 0x21, cmd_read = 0x22, cmd_rf = 0x23, notif_read = 0x9001,
                   notif_retry = 0xa001;
constexpr uint16_t cr203 = 0x9000 + 4 * 203;
constexpr uint8_t intr_in = 0x83, intr_out = 0x04;
constexpr size_t tx_desc = 11;
// The tag that ends the descriptor of the units a transfer carries together.
constexpr uint16_t rx_tag = 0x697e;

// The ZD1211B rows of the driver's table; the rest are ZD1211s.
const std::set<std::pair<uint16_t, uint16_t>> zd1211b_ids = {
    {0x083a, 0x4505}, {0x083a, 0xe503}, {0x083a, 0xe506}, {0x083a, 0xe501}, {0x0b05, 0x171b},
    {0x050d, 0x705c}, {0x050d, 0x4050}, {0x07fa, 0x1196}, {0x13b1, 0x0024}, {0x129b, 0x1667},
    {0x1582, 0x6003}, {0x0411, 0x00da}, {0x0471, 0x1236}, {0x0471, 0x1237}, {0x2019, 0x5303},
    {0x079b, 0x0062}, {0x0df6, 0x0036}, {0x0df6, 0x9075}, {0x054c, 0x0257}, {0x157e, 0x300d},
    {0x0053, 0x5301}, {0x0105, 0x0105}, {0x1233, 0x1233}, {0x0baf, 0x0121}, {0x0f88, 0x3014},
    {0x0cde, 0x001a}, {0x0ace, 0x1215}, {0x0ace, 0xb215}, {0x0586, 0x340a}, {0x0586, 0x340f}};

unsigned default_unit;

uint16_t le16_at(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

const char* rfprog_of(unsigned radio)
{
    switch (radio) {
    case 4:
    case 10:
        return "zyd_al2230_rfprog";
    case 5:
        return "zyd_al7230b_rfprog";
    case 7:
        return "zyd_al2210_rfprog";
    case 8:
        return "zyd_maxim_rfprog";
    case 9:
        return "zyd_gct_rfprog";
    case 13:
        return "zyd_rfmd_rfprog";
    case 14:
        return "zyd_maxim2_rfprog";
    default:
        return nullptr;
    }
}

class zyd_adapter : public usb_wifi {
public:
    zyd_adapter(timeline& time, uint16_t vendor, uint16_t product, uint16_t release,
                const std::string& tables)
        : usb_wifi(time, vendor, product), tables_(tables), zd1211b_(zd1211b_ids.contains({vendor, product}))
    {
        mac_ = {0x02, 0x12, 0x11, 0x00, 0x00, uint8_t(++default_unit)};
        radio_ = 4;
        in_endpoint_ = 0x82;
        out_endpoint_ = 0x01;
        fault_endpoint_ = 0x01;
        release_ = release;
    }

    std::string command(const std::string& name, const std::string& rest) override
    {
        arguments args(rest);
        if (name != "reg" || args.word() != "intr")
            return usb_wifi::command(name, rest);
        (void)args.number();
        intr_mode_ = unsigned(args.number());
        held_ = false;
        return "";
    }

protected:
    void build_rom() override
    {
        rom_.assign(2 * eeprom_words, 0);
        const auto word = [this](uint16_t address, uint16_t value) {
            rom_[2 * (address - eeprom_base)] = uint8_t(value);
            rom_[2 * (address - eeprom_base) + 1] = uint8_t(value >> 8);
        };
        word(0xf819, uint16_t(radio_ & 0x0f));
        word(0xf81a, 0x0001); // the power amplifier type
        word(0xf81b, uint16_t(mac_[0] | mac_[1] << 8));
        word(0xf81c, uint16_t(mac_[2] | mac_[3] << 8));
        word(0xf81d, uint16_t(mac_[4] | mac_[5] << 8));
        uint32_t seed = 0x1211u * (mac_[5] + 1u);
        for (uint16_t base : {0xf81f, 0xf827, 0xf83f, 0xf84f, 0xf85f})
            for (uint16_t i = 0; i < 7; i++) {
                seed = seed * 1103515245u + 12345u;
                word(uint16_t(base + i), uint16_t(seed >> 12));
            }
    }

    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override
    {
        return bulk_and_interrupt_configuration(index, 150, 0xff);
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        if (r.type == 0x40 && r.request == download_request) {
            log(format("%llu fw 0x%04x %zu", now_us(), r.value, data.size()));
            const size_t at = size_t(r.value - load_address) * 2;
            if (r.value < load_address || at > 0x20000)
                return {};
            if (image_.size() < at + data.size())
                image_.resize(at + data.size());
            std::copy(data.begin(), data.end(), image_.begin() + long(at));
            return {usb_control_answer::ack};
        }
        if (r.type == 0xc0 && r.request == status_request) {
            log(format("%llu firmware %zu %08x", now_us(), image_.size(), ethernet_crc32(image_)));
            running_ = !image_.empty();
            return usb_control_answer::with({uint8_t(running_ ? 0 : 0x80)});
        }
        return {};
    }

    usb_in_answer endpoint_in(uint8_t endpoint) override
    {
        if (endpoint != (intr_in & 0xf))
            return usb_wifi::endpoint_in(endpoint);
        if (!configuration())
            return {usb_answer::stall};
        if (notes_.empty())
            return {usb_answer::nak};
        std::vector<uint8_t> note = std::move(notes_.front());
        notes_.pop_front();
        return {usb_answer::ack, false, note};
    }

    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes) override
    {
        if (endpoint != intr_out)
            return usb_wifi::endpoint_out(endpoint, bytes);
        if (!configuration())
            return usb_answer::stall;
        if (intr_mode_ == 4) {
            if (!held_ && bytes.size() >= 2)
                log(format("%llu command 0x%04x held", now_us(), le16_at(bytes, 0)));
            held_ = true;
            return usb_answer::nak;
        }
        command_in(bytes);
        return usb_answer::ack;
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned retries) override
    {
        if (retries)
            retry_report(uint16_t(retries));
    }
    void unacknowledged() override { retry_report(0x100 | 7); }

private:
    uint16_t read_register(uint16_t address)
    {
        if (address >= eeprom_base && address < eeprom_base + eeprom_words)
            return le16_at(rom_, size_t(2 * (address - eeprom_base)));
        if (address == fw_vars)
            return vars_base;
        if (address == vars_base)
            return fw_version;
        return uint16_t(stored("reg", address));
    }

    void command_in(std::span<const uint8_t> b)
    {
        if (b.size() < 2 || !running_)
            return;
        const uint16_t code = le16_at(b, 0);
        if (code == cmd_write) {
            for (size_t at = 2; at + 4 <= b.size(); at += 4)
                store("reg", le16_at(b, at), le16_at(b, at + 2));
        } else if (code == cmd_read) {
            std::vector<uint16_t> addresses;
            for (size_t at = 2; at + 2 <= b.size(); at += 2)
                addresses.push_back(le16_at(b, at));
            answer(addresses);
        } else if (code == cmd_rf) {
            radio_word(b);
        } else {
            log(format("%llu command 0x%04x refused", now_us(), code));
        }
    }

    void answer(const std::vector<uint16_t>& addresses)
    {
        if (intr_mode_ == 1)
            return;
        const auto reply = [this](const std::vector<uint16_t>& list) {
            std::vector<uint8_t> note;
            put16(note, notif_read);
            for (uint16_t a : list) {
                put16(note, a);
                put16(note, read_register(a));
            }
            put16(note, 0);
            notes_.push_back(std::move(note));
        };
        if (intr_mode_ == 2 && addresses.size() > 1)
            reply(std::vector<uint16_t>(addresses.rbegin(), addresses.rend()));
        if (intr_mode_ == 3) {
            notes_.push_back({0x01, 0x90});
            notes_.push_back({0x01, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        }
        reply(addresses);
    }

    void radio_word(std::span<const uint8_t> b)
    {
        if (b.size() < 6 || le16_at(b, 2) != 2) {
            log(format("%llu rf refused", now_us()));
            return;
        }
        const unsigned n = le16_at(b, 4);
        if (b.size() != 6 + 2 * n || n == 0 || n > 24) {
            log(format("%llu rf refused: %u bits in %zu bytes", now_us(), n, b.size()));
            return;
        }
        uint32_t value = 0;
        for (unsigned i = 0; i < n; i++)
            value = value << 1 | ((le16_at(b, 6 + 2 * i) >> 3) & 1);
        log(format("%llu rf 0x%06x %u", now_us(), value, n));
        words_.push_back(value);
        if (words_.size() > 8)
            words_.erase(words_.begin());
        tune();
    }

    // The channel whose row the last words sent end with.
    void tune()
    {
        const char* name = rfprog_of(radio_);
        if (tables_.empty() || name == nullptr)
            return;
        if (rfprog_.empty())
            rfprog_ = read_wifi_table(tables_ + "/" + name + ".tbl").rows;
        for (size_t c = 0; c < rfprog_.size(); c++) {
            const auto& row = rfprog_[c];
            if (row.empty() || row.size() > words_.size())
                continue;
            if (std::equal(row.begin(), row.end(), words_.end() - long(row.size()))) {
                frequency_ = uint16_t(c == 13 ? 2484 : 2412 + 5 * c);
                log(format("%llu tuned %u", now_us(), frequency_));
                words_.clear();
                return;
            }
        }
    }

    void retry_report(uint16_t count)
    {
        std::vector<uint8_t> note;
        put16(note, notif_retry);
        put16(note, 0);
        note.insert(note.end(), peer_.begin(), peer_.end());
        put16(note, count);
        notes_.push_back(std::move(note));
    }

    const std::string tables_;
    const bool zd1211b_;
    bool running_ = false;
    unsigned intr_mode_ = 0;
    bool held_ = false; // a command was refused in mode 4
    std::vector<uint8_t> image_;
    std::deque<std::vector<uint8_t>> notes_;
    std::vector<uint32_t> words_;
    std::vector<std::vector<uint32_t>> rfprog_;
    mac_address peer_ = {};
};

void zyd_adapter::bulk_out(std::vector<uint8_t> t)
{
    if (t.size() < tx_desc + 10) {
        log(format("%llu tx refused: a transfer of %zu bytes", now_us(), t.size()));
        return;
    }
    const size_t frame = t.size() - tx_desc, len = le16_at(t, 1), plcp = le16_at(t, 6);
    const bool ofdm = t[0] & 0x10;
    const wifi_rate* r = wifi_rate_by_signal(t[0] & 0x0f, ofdm);
    const unsigned rate = r ? r->rate : 0;
    const size_t pktlen = le16_at(t, 4), expected_pkt = zd1211b_ ? 21 : 21 + frame + 4;
    if (r == nullptr || len != frame + 4 || pktlen != expected_pkt || plcp != (16 * len + rate - 1) / rate) {
        log(format("%llu tx refused: len=%zu plcp=%zu pktlen=%zu in %zu", now_us(), len, plcp, pktlen,
                   t.size()));
        return;
    }
    log(format("%llu tx len=%zu plcp=%zu service=0x%02x rate=%u", now_us(), len, plcp, t[8], rate));
    std::vector<uint8_t> f(t.begin() + tx_desc, t.end());
    append_fcs(f);
    std::copy(f.begin() + 4, f.begin() + 10, peer_.begin());
    const bool unicast = !(f[4] & 1);
    const bool control = (f[0] & 0x0c) == 0x04;
    queue_out(std::move(f), uint8_t(rate), unicast && !control);
}

void zyd_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !fcs_good(b) || !running_)
        return;
    const uint16_t low = uint16_t(stored("reg", 0x9610)), high = uint16_t(stored("reg", 0x9614));
    const mac_address own = {
        uint8_t(low),  uint8_t(low >> 8), uint8_t(stored("reg", 0x9612)), uint8_t(stored("reg", 0x9612) >> 8),
        uint8_t(high), uint8_t(high >> 8)};
    const bool to_me = std::equal(own.begin(), own.end(), b.begin() + 4);
    if (b[0] == 0xd4 && to_me) {
        ack_heard();
        return;
    }
    if (stored("reg", 0x968c) == 0 || (b[0] & 0x0c) == 0x04 || (!(b[4] & 1) && !to_me))
        return;
    if (to_me)
        send_ack(b, f.rate <= 22 ? 2 : 12);
    const wifi_rate* r = wifi_rate_by_rate(f.rate);
    std::vector<uint8_t> unit = {uint8_t(r ? r->signal & 0x0f : 0), 0, 0, 0, 0};
    unit.reserve(unit.size() + b.size() + 64);   // the status, and a filler and descriptor behind a lie
    unit.insert(unit.end(), b.begin(), b.end()); // the frame and its check sequence
    const uint8_t rssi = uint8_t(std::clamp(int(f.signal) + 100, 0, 255));
    unit.insert(unit.end(), {rssi, 0, 0, 0, 0});
    const lie told = take_lie();
    switch (told) {
    case lie::cut:
        unit.resize(29);
        break;
    case lie::crc:
        unit.back() = 0x80;
        break;
    case lie::long_length:
    case lie::huge:
    case lie::zero: {
        // A length is told only by the descriptor behind units sent together: this one goes so, claiming
        // a length past the filler behind it.
        std::vector<uint8_t> descriptor;
        put16(descriptor, uint16_t(lied_length(told, unit.size(), 0xffff)));
        put16(descriptor, 0);
        put16(descriptor, 0);
        put16(descriptor, rx_tag);
        leave_filler(told, unit, unit.size());
        unit.resize((unit.size() + 3) & ~size_t(3), 0);
        unit.insert(unit.end(), descriptor.begin(), descriptor.end());
        break;
    }
    default:
        break;
    }
    queue_in(std::move(unit));
}

} // namespace

std::unique_ptr<usb_wifi> make_zyd_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version, const std::string& tables)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x6891, 0xa727});
    const uint16_t release = version.empty() ? 0x4330 : uint16_t(std::stoul(version, nullptr, 16));
    return std::make_unique<zyd_adapter>(time, vendor, product, release, tables);
}

} // namespace decsim
