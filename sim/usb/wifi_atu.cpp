// The AT76C50x profile of the wireless adapter model. The controller starts in one of three modes
// (version=dfu, the default, ext or net):
//
// - dfu: boot firmware without network code. The operating-mode request stalls; the DFU class requests
//   collect an image block by block (download, get status, get state) and the remap request makes the
//   device come back, once re-enumerated, running the network firmware.
// - ext: boot firmware without flash (mode 4). Vendor request 0x0e with value 0x0802 collects the external
//   image by block number; an empty block ends it and the device then runs the network firmware. Until
//   then the firmware-version MIB stalls.
// - net: the network firmware runs (mode 1).
//
// An image ends with a log entry "firmware dfu|ext BYTES CRC32". The network firmware takes commands as
// vendor request 0x0e (logged as "command CODE" and their bytes), reports their status on request 0x22 and
// answers the card configuration in both forms. A command's status reads 1 (done) once it ran; a scan is
// in progress for 100 ms, tuned to the channel it names, and a join tunes to its channel. "wifi-reg DEV
// status CODE VALUE" makes every status read of that command answer VALUE.
//
// Bulk OUT carries one frame behind an 8-byte header whose length and padding are checked against the
// transfer; bulk IN one received frame behind a 12-byte header whose length counts the check sequence.
// The header's rate field (the driver always sends 4, logged as "rate=4") names no rate: the firmware
// picks it, and sends every frame, ACKs too, at 1 Mb/s.
//
// The firmware does WEP as the start-up command's card configuration asks (privacy byte, encryption type
// 1 or 2 for keys of 5 or 13 bytes, the transmit key's index, four key slots): a frame the driver sends
// with the protected bit leaves with an IV of the firmware's behind its header and its body and ICV under
// RC4; a protected frame it hears is decrypted and goes up without IV and ICV, its protected bit still
// set. One that it cannot open (no privacy, a mismatching ICV) is dropped and logged as "rx
// undecryptable"; a protected frame sent without privacy configured is refused. While "wifi-reg DEV
// rxlog 0 1" holds, each frame handed to the driver is logged as "rx data|mgmt BYTES".
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <array>

namespace decsim {
namespace {

constexpr uint8_t dfu_download = 1, dfu_get_status = 3, dfu_get_state = 5, dfu_remap = 0x0a;
constexpr uint8_t request_get = 0x33, request_status = 0x22, request_command = 0x0e;
constexpr uint16_t external_block = 0x0802, config_intersil = 0x0902, config_rfmd = 0x0a02, op_mode = 0x0001;
constexpr uint8_t state_idle = 2, state_sync = 3, state_download_idle = 5, state_manifest = 7;
constexpr uint8_t cmd_set_mib = 1, cmd_scan = 3, cmd_join = 4, cmd_startup = 11;
constexpr uint8_t status_done = 1, status_in_progress = 8;
constexpr unsigned scan_us = 100'000;
constexpr size_t tx_header = 8, rx_header = 12;

unsigned default_unit;

// The start-up block's card configuration, as offsets in the whole command.
constexpr size_t startup_length = 108, startup_encryption = 7, startup_privacy = 18, startup_tx_key = 19,
                 startup_keys = 52;
constexpr size_t wep_slot = 13, wep_slots = 4, wep_iv = 4, wep_icv = 4;
constexpr uint8_t fc1_protected = 0x40;

// RC4 (the stream cipher of WEP, IEEE 802.11 clause 11.2) over `data` in place.
void rc4(std::span<const uint8_t> key, std::span<uint8_t> data)
{
    std::array<uint8_t, 256> state;
    for (size_t n = 0; n < state.size(); n++)
        state[n] = uint8_t(n);
    for (size_t n = 0, j = 0; n < state.size(); n++) {
        j = (j + state[n] + key[n % key.size()]) & 0xff;
        std::swap(state[n], state[j]);
    }
    size_t i = 0, j = 0;
    for (uint8_t& byte : data) {
        i = (i + 1) & 0xff;
        j = (j + state[i]) & 0xff;
        std::swap(state[i], state[j]);
        byte ^= state[(state[i] + state[j]) & 0xff];
    }
}

// The length of an 802.11 header: three addresses, a fourth between access points, a QoS word.
size_t header_length(std::span<const uint8_t> frame)
{
    constexpr uint8_t type_data = 0x08, subtype_qos = 0x80, ds_both = 0x03;
    size_t length = 24;
    if ((frame[1] & ds_both) == ds_both)
        length += 6;
    if ((frame[0] & 0x0c) == type_data && (frame[0] & subtype_qos))
        length += 2;
    return length;
}

unsigned frequency_of(unsigned channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

std::string crc_of(const std::vector<uint8_t>& bytes) { return format("%08x", ethernet_crc32(bytes)); }

class atu_adapter : public usb_wifi {
public:
    enum class mode : uint8_t { dfu, external, net };

    atu_adapter(timeline& time, uint16_t vendor, uint16_t product, mode m)
        : usb_wifi(time, vendor, product), mode_(m), scan_timer_(time, [this] { scanning_ = false; })
    {
        mac_ = {0x02, 0x76, 0xc5, 0x00, 0x00, uint8_t(++default_unit)};
    }

protected:
    void build_rom() override {}

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        if (r.type == 0x21 || r.type == 0xa1)
            return dfu(r, data);
        if (r.type == 0x41 && r.request == dfu_remap) {
            log(format("%llu remap", now_us()));
            if (mode_ == mode::dfu && dfu_done_)
                mode_ = mode::net; // what the next enumeration finds
            return {usb_control_answer::ack};
        }
        if (r.type == 0xc1 && r.request == request_get)
            return get(r);
        if (r.type == 0xc1 && r.request == request_status && mode_ == mode::net) {
            std::vector<uint8_t> status(6, 0);
            const auto& forced = registers("status").values;
            if (const auto it = forced.find(r.value); it != forced.end())
                status[5] = uint8_t(it->second);
            else if (r.value == cmd_scan && scanning_)
                status[5] = status_in_progress;
            else
                status[5] = done_.contains(uint8_t(r.value)) ? status_done : 0;
            status.resize(r.length);
            return usb_control_answer::with(status);
        }
        if (r.type == 0x40 && r.request == request_command) {
            if (r.value == external_block)
                return external(r, data);
            if (mode_ == mode::net && r.value == 0)
                return command(data);
        }
        return {};
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}

private:
    usb_control_answer dfu(const usb_request& r, std::span<const uint8_t> data)
    {
        if (mode_ != mode::dfu)
            return {};
        switch (r.request) {
        case dfu_get_state:
            return usb_control_answer::with({state_});
        case dfu_get_status: {
            if (state_ == state_sync)
                state_ = state_download_idle;
            std::vector<uint8_t> status = {0, 0, 0, 0, state_, 0};
            status.resize(r.length);
            return usb_control_answer::with(status);
        }
        case dfu_download:
            if (r.value != blocks_) {
                log(format("%llu dfu block %u out of order", now_us(), r.value));
                return {};
            }
            blocks_++;
            if (data.empty()) {
                log(format("%llu firmware dfu %zu %s", now_us(), image_.size(), crc_of(image_).c_str()));
                dfu_done_ = true;
                state_ = state_manifest;
            } else {
                image_.insert(image_.end(), data.begin(), data.end());
                state_ = state_sync;
            }
            return {usb_control_answer::ack};
        default:
            return {};
        }
    }

    usb_control_answer external(const usb_request& r, std::span<const uint8_t> data)
    {
        if (mode_ != mode::external || r.index != blocks_)
            return {};
        blocks_++;
        log(format("%llu ext block %u %zu", now_us(), r.index, data.size()));
        if (data.empty()) {
            log(format("%llu firmware ext %zu %s", now_us(), image_.size(), crc_of(image_).c_str()));
            mode_ = mode::net;
        } else {
            image_.insert(image_.end(), data.begin(), data.end());
        }
        return {usb_control_answer::ack};
    }

    usb_control_answer get(const usb_request& r)
    {
        if (r.value == op_mode) {
            if (mode_ == mode::dfu)
                return {};
            return usb_control_answer::with({uint8_t(mode_ == mode::net ? 1 : 4)});
        }
        if (mode_ != mode::net)
            return {};
        std::vector<uint8_t> answer(r.length, 0);
        if (r.value == config_intersil && r.length >= 6)
            std::copy(mac_.begin(), mac_.end(), answer.begin());
        else if (r.value == config_rfmd && r.length >= 52)
            std::copy(mac_.begin(), mac_.end(), answer.begin() + 46);
        else if (r.value >> 8 != 7 || r.index != 20)
            for (size_t n = 0; n < answer.size(); n++)
                answer[n] = uint8_t(stored("mib", uint32_t((r.value & 0xff00) | (r.index + n))));
        else
            answer[0] = 1; // the firmware's version
        return usb_control_answer::with(answer);
    }

    usb_control_answer command(std::span<const uint8_t> data)
    {
        if (data.size() < 4 || size_t(data[2] | data[3] << 8) + 4 != data.size()) {
            log(format("%llu command refused: %zu bytes", now_us(), data.size()));
            return {};
        }
        const uint8_t code = data[0];
        std::string bytes;
        for (uint8_t b : data.subspan(4))
            bytes += format("%02x", b);
        log(format("%llu command %u %s", now_us(), code, bytes.c_str()));
        done_.insert(code);
        if (code == cmd_set_mib && data.size() >= 8) {
            const uint8_t type = data[4], size = data[5], index = data[6];
            for (size_t n = 0; n < size && 8 + n < data.size(); n++)
                registers("mib").values[uint32_t(type << 8 | (index + n))] = data[8 + n];
            if (type == 2 && size == 6 && data.size() >= 14)
                std::copy(data.begin() + 8, data.begin() + 14, own_.begin());
        } else if (code == cmd_scan && data.size() >= 52) {
            frequency_ = uint16_t(frequency_of(data[43]));
            scanning_ = true;
            scan_timer_.start_microseconds(scan_us);
        } else if (code == cmd_join && data.size() >= 48) {
            frequency_ = uint16_t(frequency_of(data[43]));
        } else if (code == cmd_startup && data.size() == startup_length) {
            privacy_ = data[startup_privacy] != 0;
            tx_key_ = data[startup_tx_key] & 3;
            const uint8_t type = data[startup_encryption];
            key_length_ = type == 1 ? 5 : type == 2 ? wep_slot : 0;
            std::copy(data.begin() + startup_keys, data.begin() + long(startup_keys + wep_slot * wep_slots),
                      keys_.begin());
        }
        return {usb_control_answer::ack};
    }

    // The key a WEP frame's IV names, or none when the configuration gives no privacy or key length.
    std::optional<std::vector<uint8_t>> wep_key(std::span<const uint8_t> iv) const
    {
        if (!privacy_ || key_length_ == 0)
            return std::nullopt;
        std::vector<uint8_t> key(iv.begin(), iv.begin() + 3);
        const size_t slot = iv[3] >> 6;
        key.insert(key.end(), keys_.begin() + long(slot * wep_slot),
                   keys_.begin() + long(slot * wep_slot + key_length_));
        return key;
    }

    bool encrypt(std::vector<uint8_t>& frame);
    bool decrypt(std::vector<uint8_t>& frame) const;

    mode mode_;
    bool privacy_ = false;
    size_t key_length_ = 0;
    uint8_t tx_key_ = 0;
    uint32_t next_iv_ = 1;
    std::array<uint8_t, wep_slot* wep_slots> keys_ = {};
    uint8_t state_ = state_idle;
    bool dfu_done_ = false, scanning_ = false;
    uint16_t blocks_ = 0;
    std::vector<uint8_t> image_;
    std::set<uint8_t> done_;
    mac_address own_ = {};
    timer scan_timer_;
};

// The firmware's IV, with the configuration's transmit key, goes behind the header; the body and its
// CRC-32 ICV go under RC4. False when no key is configured.
bool atu_adapter::encrypt(std::vector<uint8_t>& frame)
{
    const size_t header = header_length(frame);
    if (frame.size() < header)
        return false;
    const uint32_t iv = next_iv_++ & 0xffffff;
    const std::array<uint8_t, wep_iv> field = {uint8_t(iv >> 16), uint8_t(iv >> 8), uint8_t(iv),
                                               uint8_t(tx_key_ << 6)};
    const auto key = wep_key(field);
    if (!key)
        return false;
    frame.insert(frame.begin() + long(header), field.begin(), field.end());
    const size_t body = header + wep_iv;
    const uint32_t icv = ethernet_crc32(std::span(frame).subspan(body));
    for (int k = 0; k < 4; k++)
        frame.push_back(uint8_t(icv >> 8 * k));
    rc4(*key, std::span(frame).subspan(body));
    return true;
}

// A received frame without its check sequence: the body decrypted, IV and ICV taken out; false when it
// cannot be opened.
bool atu_adapter::decrypt(std::vector<uint8_t>& frame) const
{
    const size_t header = header_length(frame);
    if (frame.size() < header + wep_iv + wep_icv)
        return false;
    const auto key = wep_key(std::span(frame).subspan(header, wep_iv));
    if (!key)
        return false;
    std::span<uint8_t> sealed = std::span(frame).subspan(header + wep_iv);
    rc4(*key, sealed);
    const size_t plain = sealed.size() - wep_icv;
    uint32_t icv = 0;
    for (size_t k = 0; k < 4; k++)
        icv |= uint32_t(sealed[plain + k]) << 8 * k;
    if (icv != ethernet_crc32(sealed.first(plain)))
        return false;
    frame.erase(frame.end() - long(wep_icv), frame.end());
    frame.erase(frame.begin() + long(header), frame.begin() + long(header + wep_iv));
    return true;
}

void atu_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    if (transfer.size() < tx_header) {
        log(format("%llu tx refused: a transfer of %zu bytes", now_us(), transfer.size()));
        return;
    }
    const size_t len = size_t(transfer[0] | transfer[1] << 8), pad = transfer[3];
    const size_t last = transfer.size() % 64;
    if (tx_header + len + pad != transfer.size() || last < 50 || last > 60 || len < 10) {
        log(format("%llu tx refused: frame %zu pad %zu in %zu", now_us(), len, pad, transfer.size()));
        return;
    }
    log(format("%llu tx len=%zu pad=%zu xfer=%zu rate=%u", now_us(), len, pad, transfer.size(), transfer[2]));
    std::vector<uint8_t> frame(transfer.begin() + tx_header, transfer.begin() + long(tx_header + len));
    if ((frame[1] & fc1_protected) && !encrypt(frame)) {
        log(format("%llu tx refused: a protected frame without a key", now_us()));
        return;
    }
    append_fcs(frame);
    const bool unicast = !(frame[4] & 1);
    const bool control = (frame[0] & 0x0c) == 0x04;
    queue_out(std::move(frame), 2, unicast && !control);
}

void atu_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !fcs_good(b))
        return;
    const bool to_me = std::equal(own_.begin(), own_.end(), b.begin() + 4);
    const uint8_t type = b[0] & 0x0c;
    if (b[0] == 0xd4 && to_me) {
        ack_heard();
        return;
    }
    if (type == 0x04 || (!(b[4] & 1) && !to_me))
        return;
    if (to_me)
        send_ack(b, 2);
    std::vector<uint8_t> frame(b.begin(), b.end() - 4);
    if ((frame[1] & fc1_protected) && !decrypt(frame)) {
        log(format("%llu rx undecryptable: %zu bytes", now_us(), b.size()));
        return;
    }
    const size_t length = frame.size() + 4; // the frame with its check sequence
    std::vector<uint8_t> unit(rx_header, 0);
    unit[0] = uint8_t(length);
    unit[1] = uint8_t(length >> 8);
    unit[2] = f.rate;
    unit[5] = uint8_t(std::clamp(int(f.signal) + 100, 0, 255));
    const uint32_t stamp = uint32_t(now_us());
    for (int k = 0; k < 4; k++)
        unit[8 + size_t(k)] = uint8_t(stamp >> 8 * k);
    const lie told = take_lie();
    switch (told) {
    case lie::long_length:
        unit[0] = uint8_t(length + 100);
        unit[1] = uint8_t((length + 100) >> 8);
        break;
    case lie::huge:
        unit[0] = unit[1] = 0xff;
        break;
    case lie::zero:
        unit[0] = unit[1] = 0;
        break;
    case lie::cut:
        unit.insert(unit.end(), frame.begin(), frame.begin() + 10);
        queue_in(std::move(unit));
        return;
    default:
        break;
    }
    unit.insert(unit.end(), frame.begin(), frame.end());
    leave_filler(told, unit, unit.size());
    const auto& rxlog = registers("rxlog").values;
    if (const auto on = rxlog.find(0); on != rxlog.end() && on->second)
        log(format("%llu rx %s %zu", now_us(), type == 0x08 ? "data" : "mgmt", frame.size()));
    queue_in(std::move(unit));
}

} // namespace

std::unique_ptr<usb_wifi> make_atu_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x0506, 0x0a01});
    atu_adapter::mode m = atu_adapter::mode::dfu;
    if (version == "ext")
        m = atu_adapter::mode::external;
    else if (version == "net")
        m = atu_adapter::mode::net;
    else if (!version.empty() && version != "dfu")
        throw user_error("an atu adapter starts in version=dfu, ext or net, not " + version);
    return std::make_unique<atu_adapter>(time, vendor, product, m);
}

} // namespace decsim
