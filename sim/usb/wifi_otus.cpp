// The AR9170 profile of the wireless adapter model. version= picks the EEPROM's bands and chains: dual (both
// bands, two chains: an AR9104 radio; the default), 2ghz-2t2r (AR9102) or 2ghz-1t1r (AR9101); with
// "+long-echo" behind it every echo reply is padded to 60 bytes.
//
// The firmware arrives by vendor request 0x30, wValue the device address >> 8 ("fw 0xVALUE LENGTH" each);
// a piece that does not continue the image before it starts a new one. Request 0x31 starts the firmware and
// logs "firmware LENGTH CRC32" per image. Commands come on interrupt OUT 0x04 and are answered inside the
// bulk-in stream, behind a PLCP field of twelve 0xff: echo, register reads (the EEPROM image at
// 0x1600-0x1f3f, else what was written), register writes (stored and logged in space "reg"), frequency
// commands ("freq CODE MHZ" and the record's eight words; the model tunes to the frequency that the
// synthesizer registers 0x1c58b0/0x1c58e8 give, on the band that 0x1c3658 names) and the prepare command.
// Controls, by "wifi-reg DEV SPACE 0 VALUE": status, the first word of the next frequency reply; echo, the
// length of each echo reply (60 pads it); hold N, the records of the bulk-in stream gather until there are
// N and a command's reply is among them, and then go in one transfer ("in N records F frames LENGTH");
// mute 1, commands are taken but never answered.
//
// Bulk OUT 0x01 carries an 8-byte header and a frame: the length field must be the frame's + 4 ("tx
// len=L mac=M phy=P rate=R", else "tx refused"). Frames that want an acknowledgement report the outcome as
// a transmit-completion event (code 0xc1, status 0 or 1 at payload offset 10). Frames heard on the tuned
// frequency, once reception is on (0x1c3d30 = 0x100), go up as records of PLCP, frame, FCS and a 24-byte
// tail (RSSI, error and status bytes). wifi-lie cut sends a body of 30 bytes, crc one marked with an FCS
// error, zero a record of length 0, long and huge a record longer than its transfer.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

namespace decsim {
namespace {

constexpr uint8_t download_request = 0x30, start_request = 0x31;
constexpr uint8_t cmd_rreg = 0x00, cmd_wreg = 0x01, cmd_freq = 0x30, cmd_rf_init = 0x31,
                  cmd_freq_strat = 0x33, cmd_echo = 0x80, event_tx_comp = 0xc1;
constexpr uint8_t intr_out = 0x04, intr_in = 0x83;
constexpr uint16_t rx_tag = 0x4e00;
constexpr size_t plcp_len = 12, tail_len = 24, tx_head = 8, cmd_head = 4, rx_limit = 8192;
constexpr uint32_t eeprom_base = 0x1600, eeprom_size = 2368;
constexpr uint32_t reg_synth_data = 0x1c58b0, reg_synth_ctl = 0x1c58e8, reg_band = 0x1c3658,
                   reg_dma = 0x1c3d30, reg_sniffer = 0x1c3674, reg_mac_l = 0x1c3610, reg_mac_h = 0x1c3614;
constexpr uint32_t dma_rx_on = 0x100, band_2ghz = 0x105;

unsigned default_unit;

uint32_t le32_at(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}
uint8_t reverse8(uint8_t v)
{
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; i++)
        r = uint8_t(r << 1 | ((v >> i) & 1));
    return r;
}

class otus_adapter : public usb_wifi {
public:
    otus_adapter(timeline& time, uint16_t vendor, uint16_t product, const std::string& version)
        : usb_wifi(time, vendor, product)
    {
        mac_ = {0x02, 0x91, 0x70, 0x00, 0x00, uint8_t(++default_unit)};
        in_endpoint_ = 0x82;
        out_endpoint_ = 0x01;
        fault_endpoint_ = 0x01;
        std::string bands = version;
        if (const size_t plus = version.find('+'); plus != std::string::npos) {
            bands = version.substr(0, plus);
            if (version.substr(plus + 1) != "long-echo")
                throw user_error("the otus profile knows +long-echo, not " + version.substr(plus));
            echo_len_ = 60;
        }
        if (bands.empty() || bands == "dual") {
            caps_ = 0x03;
            chains_ = 5;
        } else if (bands == "2ghz-2t2r") {
            caps_ = 0x02;
            chains_ = 5;
        } else if (bands == "2ghz-1t1r") {
            caps_ = 0x02;
            chains_ = 1;
        } else {
            throw user_error("the otus profile's versions are dual, 2ghz-2t2r and 2ghz-1t1r, not " + bands);
        }
    }

    std::string command(const std::string& name, const std::string& rest) override
    {
        arguments args(rest);
        if (name != "reg")
            return usb_wifi::command(name, rest);
        const std::string space = args.word();
        if (space != "status" && space != "echo" && space != "hold" && space != "mute")
            return usb_wifi::command(name, rest);
        (void)args.number();
        const unsigned value = unsigned(args.number());
        if (space == "status")
            status_ = value;
        else if (space == "echo")
            echo_len_ = value;
        else if (space == "mute")
            mute_ = value != 0;
        else
            hold_ = value;
        return "";
    }

protected:
    void build_rom() override
    {
        rom_.assign(eeprom_size, 0);
        rom_[6] = caps_;
        std::copy(mac_.begin(), mac_.end(), rom_.begin() + 12);
        rom_[18] = rom_[19] = chains_;
        rom_[30] = 0x80; // the board values are in the modal records
        uint32_t seed = 0x9170u * (mac_[5] + 1u);
        for (size_t at = 128; at < 128 + 2 * 91; at++) {
            seed = seed * 1103515245u + 12345u;
            rom_[at] = uint8_t(seed >> 16);
        }
    }

    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override
    {
        return bulk_and_interrupt_configuration(index, 250, 0);
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        if (r.type == 0x40 && r.request == download_request) {
            log(format("%llu fw 0x%04x %zu", now_us(), r.value, data.size()));
            if (images_.empty() || next_value_ != r.value)
                images_.emplace_back();
            images_.back().insert(images_.back().end(), data.begin(), data.end());
            next_value_ = uint16_t(r.value + data.size() / 256);
            return {usb_control_answer::ack};
        }
        if (r.type == 0x40 && r.request == start_request) {
            for (const auto& image : images_)
                log(format("%llu firmware %zu %08x", now_us(), image.size(), ethernet_crc32(image)));
            running_ = images_.size() == 2;
            return {usb_control_answer::ack};
        }
        return {};
    }

    usb_in_answer endpoint_in(uint8_t endpoint) override
    {
        if (endpoint == (intr_in & 0xf))
            return configuration() ? usb_in_answer{usb_answer::nak} : usb_in_answer{usb_answer::stall};
        return usb_wifi::endpoint_in(endpoint);
    }

    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes) override
    {
        if (endpoint != intr_out)
            return usb_wifi::endpoint_out(endpoint, bytes);
        if (!configuration())
            return usb_answer::stall;
        command_bytes_.insert(command_bytes_.end(), bytes.begin(), bytes.end());
        if (bytes.size() == 64)
            return usb_answer::ack;
        command_in(std::exchange(command_bytes_, {}));
        return usb_answer::ack;
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override { tx_event(0); }
    void unacknowledged() override { tx_event(1); }

private:
    uint32_t read_register(uint32_t address)
    {
        if (address >= eeprom_base && address + 4 <= eeprom_base + eeprom_size)
            return le32_at(rom_, address - eeprom_base);
        return stored("reg", address);
    }

    // A record of the bulk-in stream: head, body, padding. While held, records gather until a command's
    // reply joins them. A `last` record ends its transfer.
    void record(const std::vector<uint8_t>& body, size_t declared, bool command_reply = false,
                bool last = false)
    {
        std::vector<uint8_t> r;
        put16(r, uint16_t(declared));
        put16(r, rx_tag);
        r.insert(r.end(), body.begin(), body.end());
        while (r.size() % 4)
            r.push_back(0);
        if (hold_ > 0) {
            held_.insert(held_.end(), r.begin(), r.end());
            held_records_++;
            held_frames_ += body.size() > plcp_len && body[0] != 0xff;
            if (command_reply && held_records_ >= hold_) {
                log(format("%llu in %u records %u frames %zu", now_us(), held_records_, held_frames_,
                           held_.size()));
                queue_in(std::exchange(held_, {}));
                hold_ = held_records_ = held_frames_ = 0;
            }
            return;
        }
        queue_in_aggregated(std::move(r), rx_limit, last);
    }

    void reply(uint8_t code, uint16_t token, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> body(plcp_len, 0xff);
        body.push_back(uint8_t(payload.size()));
        body.push_back(code);
        put16(body, token);
        body.insert(body.end(), payload.begin(), payload.end());
        record(body, body.size(), (code & 0xc0) != 0xc0);
    }

    void tx_event(uint16_t status)
    {
        std::vector<uint8_t> payload(12, 0);
        payload[10] = uint8_t(status);
        payload[11] = uint8_t(status >> 8);
        reply(event_tx_comp, 0, payload);
    }

    void command_in(std::span<const uint8_t> b)
    {
        if (b.size() < cmd_head || !running_ || mute_)
            return;
        const size_t len = b[0];
        const uint8_t code = b[1];
        const uint16_t token = uint16_t(b[2] | b[3] << 8);
        if (cmd_head + len > b.size()) {
            log(format("%llu command 0x%02x refused: %zu bytes in %zu", now_us(), code, len, b.size()));
            return;
        }
        std::span<const uint8_t> p = b.subspan(cmd_head, len);
        std::vector<uint8_t> answer;
        switch (code) {
        case cmd_echo:
            answer.assign(p.begin(), p.end());
            if (echo_len_ > answer.size())
                answer.resize(std::min<size_t>(echo_len_, 60), 0xaa);
            break;
        case cmd_rreg:
            for (size_t at = 0; at + 4 <= p.size(); at += 4)
                put32(answer, read_register(le32_at(p, at)));
            break;
        case cmd_wreg:
            for (size_t at = 0; at + 8 <= p.size(); at += 8)
                store("reg", le32_at(p, at), le32_at(p, at + 4));
            break;
        case cmd_freq:
        case cmd_rf_init:
            answer = frequency(code, p);
            break;
        case cmd_freq_strat:
            break;
        default:
            log(format("%llu command 0x%02x refused", now_us(), code));
            return;
        }
        reply(code, token, answer);
    }

    // The synthesizer's channel, on the band the MAC was told.
    unsigned synthesized_mhz()
    {
        const uint32_t data = stored("reg", reg_synth_data), ctl = stored("reg", reg_synth_ctl);
        const uint8_t d0 = uint8_t((data & 0x1f) | (ctl & 0x1f) << 5);
        const uint8_t d1 = uint8_t(((data >> 5) & 0x1f) | (ctl & 0xe0));
        const unsigned chansel = reverse8(d1);
        if (stored("reg", reg_band) != band_2ghz)
            return 4800 + 5 * chansel;
        if (d0 == 0x2b)
            return 2484;
        return 2272 + 5 * (chansel / 4 - 16);
    }

    std::vector<uint8_t> frequency(uint8_t code, std::span<const uint8_t> p)
    {
        std::string words;
        for (size_t at = 0; at + 4 <= p.size(); at += 4)
            words += format(" %u", le32_at(p, at));
        const unsigned mhz = synthesized_mhz();
        log(format("%llu freq 0x%02x %u%s", now_us(), code, mhz, words.c_str()));
        if (p.size() >= 4 && le32_at(p, 0) == mhz * 1000) {
            frequency_ = uint16_t(mhz);
            log(format("%llu tuned %u", now_us(), mhz));
        }
        std::vector<uint8_t> answer;
        put32(answer, std::exchange(status_, 0u));
        put32(answer, 0);
        return answer;
    }

    mac_address own_address()
    {
        const uint32_t low = stored("reg", reg_mac_l), high = stored("reg", reg_mac_h);
        return {uint8_t(low),       uint8_t(low >> 8), uint8_t(low >> 16),
                uint8_t(low >> 24), uint8_t(high),     uint8_t(high >> 8)};
    }

    uint8_t caps_ = 3, chains_ = 5;
    bool running_ = false, mute_ = false;
    std::vector<std::vector<uint8_t>> images_;
    uint16_t next_value_ = 0;
    std::vector<uint8_t> command_bytes_;
    unsigned status_ = 0, echo_len_ = 0, hold_ = 0, held_records_ = 0, held_frames_ = 0;
    std::vector<uint8_t> held_;
};

void otus_adapter::bulk_out(std::vector<uint8_t> t)
{
    if (t.size() < tx_head + 10) {
        log(format("%llu tx refused: a transfer of %zu bytes", now_us(), t.size()));
        return;
    }
    const size_t frame = t.size() - tx_head, len = size_t(t[0] | t[1] << 8);
    const uint16_t mac = uint16_t(t[2] | t[3] << 8);
    const uint32_t phy = le32_at(t, 4);
    const bool ofdm = (phy & 3) == 1;
    const wifi_rate* r = wifi_rate_by_signal(uint8_t(phy >> 18), ofdm);
    if (r == nullptr || len != frame + 4 || !(mac & 0x0200)) {
        log(format("%llu tx refused: len=%zu mac=0x%04x phy=0x%08x in %zu", now_us(), len, mac, phy,
                   t.size()));
        return;
    }
    log(format("%llu tx len=%zu mac=0x%04x phy=0x%08x rate=%u", now_us(), len, mac, phy, r->rate));
    std::vector<uint8_t> f(t.begin() + tx_head, t.end());
    append_fcs(f);
    const bool unicast = !(f[4] & 1);
    const bool control = (f[0] & 0x0c) == 0x04;
    queue_out(std::move(f), r->rate, unicast && !control && !(mac & 0x0004));
}

void otus_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !fcs_good(b) || !running_ || !(stored("reg", reg_dma) & dma_rx_on))
        return;
    const mac_address own = own_address();
    const bool to_me = std::equal(own.begin(), own.end(), b.begin() + 4);
    if (b[0] == 0xd4 && to_me) {
        ack_heard();
        return;
    }
    const bool monitor = stored("reg", reg_sniffer) & 1;
    if (!monitor && ((b[0] & 0x0c) == 0x04 || (!(b[4] & 1) && !to_me)))
        return;
    if (to_me)
        send_ack(b, f.rate <= 22 ? 2 : 12);
    const wifi_rate* r = wifi_rate_by_rate(f.rate);
    std::vector<uint8_t> body(plcp_len, 0);
    body[0] = r ? r->rx_code : 0x0a;
    body.insert(body.end(), b.begin(), b.end()); // the frame and its check sequence
    std::vector<uint8_t> tail(tail_len, 0);
    tail[6] = uint8_t(std::clamp(int(f.signal) + 100, 0, 255));
    tail[23] = r && r->ofdm ? 1 : 0;
    size_t declared = 0;
    const lie told = take_lie();
    switch (told) {
    case lie::cut:
        body.resize(30);
        tail.clear();
        break;
    case lie::crc:
        tail[22] = 0x08;
        break;
    case lie::zero:
        body.clear();
        tail.clear();
        break;
    case lie::long_length:
        declared = body.size() + tail.size() + 64;
        break;
    case lie::huge:
        declared = 0xffff;
        break;
    default:
        break;
    }
    body.insert(body.end(), tail.begin(), tail.end());
    // Behind the record, at the end of its transfer, so that the length claimed runs past the transfer.
    const bool lying = leave_filler(told, body, body.size());
    record(body, declared ? declared : body.size(), false, lying);
}

} // namespace

std::unique_ptr<usb_wifi> make_otus_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x083a, 0xf522});
    return std::make_unique<otus_adapter>(time, vendor, product, version);
}

} // namespace decsim
