// The FullMAC profile of the wireless adapter model. Until its firmware runs, the chip's boot ROM answers
// vendor requests 0 (state and byte count), 2 (start the image), 3 (begin a download), 5 (chip id and
// revision) and 8, and takes the image on bulk OUT; the image is complete when the count reaches the
// length of its "HDR0" header, and then starts 150 ms after request 2, reporting chip id 0xA123
// ("wifi-reg DEV boot 0 1" keeps it from starting). version=CHIP:REV names the boot ROM's chip (43143:2 by
// default); version=running starts with the firmware running.
//
// The firmware takes BCDC control messages as class request 0 and answers the last one on request 1 with
// exactly the length asked. It keeps every command and variable, answers the ones the host reads, scans
// the air when "escan" is set (a probe request and 20 ms on each of channels 1 to 13), joins by itself
// when "join" or command 26 names a network (open authentication, then association), records keys, and
// reports events 0, 7, 16 and 69 as the event mask allows, with BSS descriptions built from what it heard.
// Bulk data is an Ethernet frame behind a 4-byte header both ways.
//
// A network that announces an RSN element (or a WPA vendor element) is joined only when "wpa_auth" has its
// bit (0x80, or 4), "wsec" the bit of its group or first pairwise cipher and "wpaie" an element of the
// same kind, which goes into the association request; else the join ends with event 0 and a failure
// status.
//
// Test controls: "wifi-reg DEV bcdc 0 N" answers the next N responses with an older request id;
// "wifi-reg DEV bss 1 LEN", "bss 2 COUNT" and "bss 3 1" give the next scan's descriptions that SSID
// length, that number of rates, or a last element cut at the end of the area, and "bss 4 CHANNEL" names
// that channel in their DS parameters; "wifi-reg DEV bss 0 N"
// lists at most N descriptions (0: all); "wifi-reg DEV hold 0 1" refuses bulk OUT packets (NAK) until it
// is set back to 0. "wifi-reg DEV join 0 1" refuses every "join" request (status -23, unsupported), so
// that only command 26 joins; "join 1 S" makes the next association end with event 7 and status S, and
// "join 2 S" the next one with event 7 and success, then event 0 and status S (both then clear).
// "wifi-reg DEV sta 0 FLAGS" adds flags (0x2000 HT, 0x100000 VHT) to the access point's "sta_info".
// Log entries: "dl START|STATE|GO|ID|RESETCFG", "firmware BYTES
// CRC32", "cmd N set|get HEX", "var NAME set|get HEX", "var NAME refused", "key index=I len=L algo=A
// flags=F ea=MAC data=HEX", "join SSID BSSID", "join refused: WHY", "associated BSSID", "event CODE
// STATUS REASON", "tx prio=P len=L", "tx refused: WHY".
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

namespace decsim {
namespace {

constexpr uint8_t dl_getstate = 0, dl_go = 2, dl_start = 3, dl_getver = 5, dl_resetcfg = 8;
constexpr uint32_t dl_waiting = 0, dl_bad_hdr = 2, dl_runnable = 4;
constexpr uint32_t postboot_id = 0xa123;
constexpr uint32_t trx_magic = 0x30524448;
constexpr unsigned start_delay_us = 150'000, dwell_us = 20'000, join_wait_us = 100'000;

constexpr uint32_t bcdc_error = 1, bcdc_set = 2;
constexpr uint32_t c_get_version = 1, c_set_ssid = 26, c_get_bandlist = 140, c_get_var = 262, c_set_var = 263;
constexpr uint32_t e_set_ssid = 0, e_assoc = 7, e_link = 16, e_escan_result = 69;
constexpr uint32_t e_status_success = 0, e_status_fail = 1, e_status_partial = 8;
constexpr uint32_t bcme_unsupported = uint32_t(-23);
constexpr uint32_t sta_associated = 0x4000; // a flag of "sta_info"
constexpr uint32_t wpa_auth_wpa_psk = 0x04, wpa_auth_wpa2_psk = 0x80;
constexpr uint8_t element_rsn = 48, element_vendor = 221;
constexpr uint8_t wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};
constexpr uint8_t rsn_oui[3] = {0x00, 0x0f, 0xac}, wpa_oui[3] = {0x00, 0x50, 0xf2};
// The "join" controls.
constexpr uint32_t join_refuse = 0, join_assoc_status = 1, join_ssid_status = 2;
constexpr size_t bcdc_header = 16, event_header = 72, bss_fixed = 128;
constexpr uint16_t ethertype_link_ctl = 0x886c;
constexpr uint8_t air_rate = 22; // 11 Mb/s

unsigned default_unit;

uint32_t le32_at(std::span<const uint8_t> b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24)
                              : 0;
}
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + size_t(k)] = uint8_t(v >> 8 * k);
}
void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}
std::string hex_of(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += format("%02x", b);
    return text;
}
std::string mac_text(const uint8_t* m)
{
    return format("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}
unsigned frequency_of(unsigned channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

struct bss_heard {
    mac_address bssid;
    uint16_t interval = 0, capinfo = 0;
    uint8_t channel = 0;
    int8_t signal = 0;
    std::vector<uint8_t> elements;
};

class bwfm_adapter : public usb_wifi {
public:
    bwfm_adapter(timeline& time, uint16_t vendor, uint16_t product, uint32_t chip, uint32_t rev, bool running)
        : usb_wifi(time, vendor, product), chip_(chip), rev_(rev), running_(running),
          start_timer_(time, [this] { started(); }), scan_timer_(time, [this] { scan_step(); }),
          join_timer_(time, [this] { join_failed(); })
    {
        mac_ = {0x02, 0x90, 0x4c, 0x00, 0x00, uint8_t(++default_unit)};
    }

protected:
    void build_rom() override {}
    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override;
    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes) override
    {
        if (running_ && stored("hold", 0))
            return usb_answer::nak; // the firmware takes no frames for now
        return usb_wifi::endpoint_out(endpoint, bytes);
    }

private:
    usb_control_answer boot_rom(const usb_request& r);
    void started();
    void control(std::span<const uint8_t> message);
    std::vector<uint8_t> variable_get(const std::string& name, std::span<const uint8_t> value, size_t len);
    uint32_t variable_set(const std::string& name, std::span<const uint8_t> value);
    void install_key(std::span<const uint8_t> key);
    void event(uint32_t code, uint32_t status, uint32_t reason, const std::vector<uint8_t>& data = {});
    void start_scan();
    void scan_step();
    void report_scan();
    std::vector<uint8_t> description(const bss_heard& b);
    void join(std::span<const uint8_t> ssid, const uint8_t* bssid);
    std::string security_refusal(const bss_heard& b);
    uint32_t take_join_control(uint32_t address);
    void join_failed();
    void leave();
    void management(uint8_t subtype, const mac_address& to, std::vector<uint8_t> body);
    void data_in(const std::vector<uint8_t>& frame);

    const uint32_t chip_, rev_;
    bool running_;
    std::vector<uint8_t> image_;
    uint32_t dl_state_ = dl_waiting;
    bool complete_ = false;

    std::vector<uint8_t> response_;
    std::map<uint32_t, std::vector<uint8_t>> commands_;
    std::map<std::string, std::vector<uint8_t>> variables_;

    bool scanning_ = false;
    unsigned scan_channel_ = 0;
    std::map<mac_address, bss_heard> found_;

    enum class link : uint8_t { none, authenticating, associating, associated } link_ = link::none;
    mac_address bssid_ = {};
    std::vector<uint8_t> join_ssid_;
    std::vector<uint8_t> join_ie_; // the WPA or RSN element of the association request
    uint8_t channel_ = 0;
    uint16_t sequence_ = 0;
    timer start_timer_, scan_timer_, join_timer_;
};

usb_control_answer bwfm_adapter::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.type == 0xc1)
        return boot_rom(r);
    if (!running_)
        return {};
    if (r.type == 0x21 && r.request == 0) {
        control(data);
        return {usb_control_answer::ack};
    }
    if (r.type == 0xa1 && r.request == 1) {
        if (response_.empty())
            return {};
        std::vector<uint8_t> answer = response_;
        if (uint32_t& stale = registers("bcdc").values[0]; stale > 0) {
            stale--;
            answer[10] ^= 0x80; // another request id
        } else {
            response_.clear();
        }
        answer.resize(r.length); // exactly the length asked
        return usb_control_answer::with(answer);
    }
    return {};
}

usb_control_answer bwfm_adapter::boot_rom(const usb_request& r)
{
    std::vector<uint8_t> answer(r.length, 0);
    switch (r.request) {
    case dl_getver:
        log(format("%llu dl ID", now_us()));
        if (answer.size() >= 8) {
            put_le32(answer, 0, running_ ? postboot_id : chip_);
            put_le32(answer, 4, rev_);
        }
        break;
    case dl_start:
        log(format("%llu dl START", now_us()));
        image_.clear();
        complete_ = false;
        dl_state_ = dl_waiting;
        [[fallthrough]];
    case dl_getstate:
        if (r.request == dl_getstate)
            log(format("%llu dl STATE %u %zu", now_us(), dl_state_, image_.size()));
        if (answer.size() >= 8) {
            put_le32(answer, 0, dl_state_);
            put_le32(answer, 4, uint32_t(image_.size()));
        }
        break;
    case dl_go:
        log(format("%llu dl GO", now_us()));
        if (dl_state_ == dl_runnable && !stored("boot", 0))
            start_timer_.start_microseconds(start_delay_us);
        break;
    case dl_resetcfg:
        log(format("%llu dl RESETCFG", now_us()));
        break;
    default:
        return {};
    }
    return usb_control_answer::with(answer);
}

void bwfm_adapter::started()
{
    running_ = true;
    log(format("%llu firmware running", now_us()));
}

void bwfm_adapter::control(std::span<const uint8_t> message)
{
    if (message.size() < bcdc_header) {
        log(format("%llu bcdc refused: %zu bytes", now_us(), message.size()));
        return;
    }
    const uint32_t cmd = le32_at(message, 0), len = le32_at(message, 4), flags = le32_at(message, 8);
    if (len + bcdc_header != message.size()) {
        log(format("%llu bcdc refused: length %u in %zu bytes", now_us(), len, message.size()));
        return;
    }
    const std::span<const uint8_t> payload = message.subspan(bcdc_header);
    std::vector<uint8_t> answer(payload.begin(), payload.end());
    uint32_t status = 0;
    const bool set = flags & bcdc_set;
    if (cmd == c_get_var || cmd == c_set_var) {
        const auto nul = std::find(payload.begin(), payload.end(), uint8_t(0));
        const std::string name(payload.begin(), nul);
        const std::span<const uint8_t> value = nul == payload.end()
                                                   ? std::span<const uint8_t>{}
                                                   : payload.subspan(size_t(nul - payload.begin()) + 1);
        log(format("%llu var %s %s %s", now_us(), name.c_str(), set ? "set" : "get", hex_of(value).c_str()));
        if (set)
            status = variable_set(name, value);
        else
            answer = variable_get(name, value, len);
    } else {
        log(format("%llu cmd %u %s %s", now_us(), cmd, set ? "set" : "get", hex_of(payload).c_str()));
        if (set) {
            commands_[cmd].assign(payload.begin(), payload.end());
            if (cmd == c_set_ssid && payload.size() >= 42) {
                const uint32_t ssid_len = std::min<uint32_t>(le32_at(payload, 0), 32);
                if (ssid_len == 0)
                    leave();
                else
                    join(payload.subspan(4, ssid_len), payload.data() + 36);
            }
        } else if (cmd == c_get_version) {
            answer.assign(len, 0);
            if (len >= 4)
                answer[0] = 1;
        } else if (cmd == c_get_bandlist) {
            answer.assign(len, 0);
            if (len >= 8) {
                put_le32(answer, 0, 1);
                put_le32(answer, 4, 2); // 2.4 GHz only
            }
        } else if (const auto it = commands_.find(cmd); it != commands_.end()) {
            answer = it->second;
            answer.resize(len);
        } else {
            answer.assign(len, 0);
        }
    }
    answer.resize(len);
    response_.assign(bcdc_header, 0);
    put_le32(response_, 0, cmd);
    put_le32(response_, 4, len);
    put_le32(response_, 8, (flags & ~bcdc_error) | (status ? bcdc_error : 0));
    put_le32(response_, 12, status);
    response_.insert(response_.end(), answer.begin(), answer.end());
}

std::vector<uint8_t> bwfm_adapter::variable_get(const std::string& name, std::span<const uint8_t> value,
                                                size_t len)
{
    std::vector<uint8_t> answer(len, 0);
    auto put = [&](std::span<const uint8_t> bytes) {
        std::copy_n(bytes.begin(), std::min(bytes.size(), answer.size()), answer.begin());
    };
    if (name == "cur_etheraddr") {
        put(mac_);
    } else if (name == "ver") {
        const std::string text = "wl0: decsim FullMAC firmware 1.0\n";
        put(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } else if (name == "sta_info") {
        std::vector<uint8_t> info(296, 0);
        put_le16(info, 0, 4);
        put_le16(info, 2, 296);
        if (link_ == link::associated && value.size() >= 6 &&
            std::equal(bssid_.begin(), bssid_.end(), value.begin())) {
            put_le32(info, 8, sta_associated | stored("sta", 0));
            std::copy(bssid_.begin(), bssid_.end(), info.begin() + 16);
            put_le32(info, 68, 11000);
        }
        put(info);
    } else if (const auto it = variables_.find(name); it != variables_.end()) {
        put(it->second);
    }
    return answer;
}

uint32_t bwfm_adapter::variable_set(const std::string& name, std::span<const uint8_t> value)
{
    if (name == "join" && stored("join", join_refuse)) {
        log(format("%llu var join refused", now_us()));
        return bcme_unsupported;
    }
    variables_[name].assign(value.begin(), value.end());
    if (name == "escan" && value.size() >= 72)
        start_scan();
    else if (name == "join" && value.size() >= 68)
        join(value.subspan(4, std::min<uint32_t>(le32_at(value, 0), 32)), value.data() + 56);
    else if (name == "wsec_key" && value.size() >= 164)
        install_key(value);
    return 0;
}

void bwfm_adapter::install_key(std::span<const uint8_t> key)
{
    const uint32_t index = le32_at(key, 0), len = le32_at(key, 4), algo = le32_at(key, 112),
                   flags = le32_at(key, 116);
    log(format("%llu key index=%u len=%u algo=%u flags=%u ea=%s data=%s", now_us(), index, len, algo, flags,
               mac_text(key.data() + 156).c_str(),
               hex_of(key.subspan(8, std::min<uint32_t>(len, 32))).c_str()));
}

void bwfm_adapter::event(uint32_t code, uint32_t status, uint32_t reason, const std::vector<uint8_t>& data)
{
    const auto& mask = variables_["event_msgs"];
    if (code / 8 >= mask.size() || !(mask[code / 8] & (1 << code % 8)))
        return;
    log(format("%llu event %u %u %u", now_us(), code, status, reason));
    std::vector<uint8_t> unit = {0x20, 0, 0, 0};
    std::vector<uint8_t> e(event_header, 0);
    std::copy(mac_.begin(), mac_.end(), e.begin());
    std::copy(mac_.begin(), mac_.end(), e.begin() + 6);
    e[12] = uint8_t(ethertype_link_ctl >> 8);
    e[13] = uint8_t(ethertype_link_ctl);
    e[14] = 0x80;
    e[15] = 0x01;
    const size_t length = event_header - 14 + data.size();
    e[16] = uint8_t(length >> 8);
    e[17] = uint8_t(length);
    e[19] = 0x00;
    e[20] = 0x10;
    e[21] = 0x18;
    e[23] = 1; // an event
    e[25] = 2;
    put_be32(e, 28, code);
    put_be32(e, 32, status);
    put_be32(e, 36, reason);
    put_be32(e, 44, uint32_t(data.size()));
    std::copy(bssid_.begin(), bssid_.end(), e.begin() + 48);
    unit.insert(unit.end(), e.begin(), e.end());
    unit.insert(unit.end(), data.begin(), data.end());
    queue_in(std::move(unit));
}

// Scanning

void bwfm_adapter::start_scan()
{
    found_.clear();
    scanning_ = true;
    scan_channel_ = 0;
    scan_step();
}

void bwfm_adapter::scan_step()
{
    if (!scanning_)
        return;
    if (++scan_channel_ > 13) {
        scanning_ = false;
        frequency_ = uint16_t(channel_ ? frequency_of(channel_) : 0);
        report_scan();
        return;
    }
    frequency_ = uint16_t(frequency_of(scan_channel_));
    std::vector<uint8_t> body = {0, 0, 1, 4, 0x82, 0x84, 0x8b, 0x96};
    management(0x40, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, body);
    scan_timer_.start_microseconds(dwell_us);
}

std::vector<uint8_t> bwfm_adapter::description(const bss_heard& b)
{
    std::vector<uint8_t> ssid, rates, elements = b.elements;
    for (size_t at = 0; at + 2 <= elements.size() && at + 2 + elements[at + 1] <= elements.size();
         at += 2 + elements[at + 1]) {
        const auto body = std::span(elements).subspan(at + 2, elements[at + 1]);
        if (elements[at] == 0)
            ssid.assign(body.begin(), body.end());
        else if (elements[at] == 1 || elements[at] == 50)
            rates.insert(rates.end(), body.begin(), body.end());
    }
    if (stored("bss", 4))
        for (size_t at = 0; at + 2 < elements.size(); at += 2 + elements[at + 1])
            if (elements[at] == 3 && elements[at + 1] >= 1)
                elements[at + 2] = uint8_t(stored("bss", 4));
    if (stored("bss", 3))
        elements.insert(elements.end(), {48, 20, 1, 0}); // an element that runs past the area
    std::vector<uint8_t> d(bss_fixed, 0);
    put_le32(d, 0, 109);
    put_le32(d, 4, uint32_t(bss_fixed + elements.size()));
    std::copy(b.bssid.begin(), b.bssid.end(), d.begin() + 8);
    put_le16(d, 14, b.interval);
    put_le16(d, 16, b.capinfo);
    d[18] = uint8_t(stored("bss", 1) ? stored("bss", 1) : ssid.size());
    std::copy_n(ssid.begin(), std::min<size_t>(ssid.size(), 32), d.begin() + 19);
    put_le32(d, 52, uint32_t(stored("bss", 2) ? stored("bss", 2) : std::min<size_t>(rates.size(), 16)));
    std::copy_n(rates.begin(), std::min<size_t>(rates.size(), 16), d.begin() + 56);
    put_le16(d, 72, b.channel);
    put_le16(d, 78, uint16_t(int16_t(b.signal)));
    d[88] = b.channel;
    put_le16(d, 116, uint16_t(bss_fixed));
    put_le32(d, 120, uint32_t(elements.size()));
    d.insert(d.end(), elements.begin(), elements.end());
    return d;
}

void bwfm_adapter::report_scan()
{
    size_t listed = 0;
    for (const auto& [bssid, b] : found_) {
        if (stored("bss", 0) && listed == stored("bss", 0))
            break;
        listed++;
        std::vector<uint8_t> d = description(b);
        std::vector<uint8_t> result(12, 0);
        put_le32(result, 0, uint32_t(12 + d.size()));
        put_le32(result, 4, 109);
        put_le16(result, 8, 0x1234);
        put_le16(result, 10, 1);
        result.insert(result.end(), d.begin(), d.end());
        event(e_escan_result, e_status_partial, 0, result);
    }
    event(e_escan_result, e_status_success, 0);
}

// Joining

void bwfm_adapter::management(uint8_t subtype, const mac_address& to, std::vector<uint8_t> body)
{
    std::vector<uint8_t> frame = {subtype, 0, 0, 0};
    frame.insert(frame.end(), to.begin(), to.end());
    frame.insert(frame.end(), mac_.begin(), mac_.end());
    const mac_address& bssid = subtype == 0x40 ? to : bssid_;
    frame.insert(frame.end(), bssid.begin(), bssid.end());
    frame.push_back(uint8_t(sequence_ << 4));
    frame.push_back(uint8_t(sequence_ >> 4));
    sequence_ = uint16_t((sequence_ + 1) & 0xfff);
    frame.insert(frame.end(), body.begin(), body.end());
    append_fcs(frame);
    queue_out(std::move(frame), 2, !(to[0] & 1));
}

void bwfm_adapter::join(std::span<const uint8_t> ssid, const uint8_t* bssid)
{
    mac_address wanted;
    std::copy_n(bssid, 6, wanted.begin());
    log(format("%llu join %s %s", now_us(), std::string(ssid.begin(), ssid.end()).c_str(),
               mac_text(bssid).c_str()));
    const auto it = found_.find(wanted);
    if (it == found_.end()) {
        event(e_set_ssid, e_status_fail, 0);
        return;
    }
    if (const std::string why = security_refusal(it->second); !why.empty()) {
        log(format("%llu join refused: %s", now_us(), why.c_str()));
        event(e_set_ssid, e_status_fail, 0);
        return;
    }
    bssid_ = wanted;
    join_ssid_.assign(ssid.begin(), ssid.end());
    channel_ = it->second.channel;
    frequency_ = uint16_t(frequency_of(channel_));
    link_ = link::authenticating;
    management(0xb0, bssid_, {0, 0, 1, 0, 0, 0});
    join_timer_.start_microseconds(join_wait_us);
}

// Why the host's security settings do not fit the network, or nothing. The firmware sends "wpaie" as the
// element of its association request.
std::string bwfm_adapter::security_refusal(const bss_heard& b)
{
    join_ie_.clear();
    const std::vector<uint8_t>& e = b.elements;
    size_t found = e.size();
    for (size_t at = 0; at + 2 <= e.size() && at + 2 + e[at + 1] <= e.size(); at += 2 + e[at + 1]) {
        if (e[at] == element_rsn || (e[at] == element_vendor && e[at + 1] >= 4 &&
                                     std::equal(wpa_oui_type, wpa_oui_type + 4, &e[at + 2]))) {
            found = at;
            break;
        }
    }
    if (found == e.size())
        return {};
    const bool rsn = e[found] == element_rsn;
    const auto body = std::span(e).subspan(found + 2, e[found + 1]);
    // RSN: version, group suite, count, first pairwise suite; WPA: OUI and type, then the same.
    const size_t group = rsn ? 2 : 6, pairwise = group + 6;
    if (body.size() < pairwise + 4)
        return "the network's element has no pairwise cipher";
    const uint8_t* oui = rsn ? rsn_oui : wpa_oui;
    auto cipher_bit = [&](size_t at) -> uint32_t {
        if (!std::equal(oui, oui + 3, &body[at]))
            return 0;
        return body[at + 3] == 2 ? 2 : body[at + 3] == 4 ? 4 : 0;
    };
    const uint32_t cipher = cipher_bit(group) | cipher_bit(pairwise);
    const uint32_t auth = le32_at(variables_["wpa_auth"], 0), wsec = le32_at(variables_["wsec"], 0);
    const std::vector<uint8_t>& ie = variables_["wpaie"];
    const uint32_t needed = rsn ? wpa_auth_wpa2_psk : wpa_auth_wpa_psk;
    if (!(auth & needed))
        return format("wpa_auth 0x%x without 0x%x", auth, needed);
    if (cipher == 0 || !(wsec & cipher))
        return format("wsec 0x%x without a cipher of 0x%x", wsec, cipher);
    if (ie.size() < 2 || ie[0] != e[found] || size_t(ie[1]) + 2 != ie.size())
        return "wpaie is not an element of the network's kind";
    join_ie_ = ie;
    return {};
}

// The value of a "join" control, which then clears.
uint32_t bwfm_adapter::take_join_control(uint32_t address)
{
    return std::exchange(registers("join").values[address], 0);
}

void bwfm_adapter::join_failed()
{
    if (link_ == link::associated || link_ == link::none)
        return;
    link_ = link::none;
    event(e_set_ssid, e_status_fail, 0);
}

void bwfm_adapter::leave()
{
    if (link_ == link::none)
        return;
    link_ = link::none;
    join_timer_.stop();
    log(format("%llu left %s", now_us(), mac_text(bssid_.data()).c_str()));
}

void bwfm_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14 || !fcs_good(b))
        return;
    const bool to_me = std::equal(mac_.begin(), mac_.end(), b.begin() + 4);
    if (b[0] == 0xd4) {
        if (to_me)
            ack_heard();
        return;
    }
    if (b.size() < 28 || (b[0] & 0x0c) == 0x04)
        return;
    if (to_me)
        send_ack(b, 2);
    std::vector<uint8_t> frame(b.begin(), b.end() - 4);
    const std::span<const uint8_t> body = std::span(frame).subspan(24);
    mac_address from;
    std::copy_n(frame.begin() + 10, 6, from.begin());
    if ((frame[0] == 0x80 || frame[0] == 0x50) && scanning_ && body.size() >= 12) {
        bss_heard& heard = found_[from];
        std::copy_n(frame.begin() + 16, 6, heard.bssid.begin());
        heard.interval = uint16_t(body[8] | body[9] << 8);
        heard.capinfo = uint16_t(body[10] | body[11] << 8);
        heard.channel = uint8_t(scan_channel_);
        heard.signal = f.signal;
        heard.elements.assign(body.begin() + 12, body.end());
        for (size_t at = 0; at + 2 < heard.elements.size(); at += 2 + heard.elements[at + 1])
            if (heard.elements[at] == 3 && heard.elements[at + 1] >= 1)
                heard.channel = heard.elements[at + 2];
        return;
    }
    if (!to_me || from != bssid_)
        return;
    if (frame[0] == 0xb0 && link_ == link::authenticating && body.size() >= 6) {
        if (body[4] | body[5] << 8) {
            join_failed();
            return;
        }
        link_ = link::associating;
        std::vector<uint8_t> assoc = {0x21, 0x04, 10, 0, 0, uint8_t(join_ssid_.size())};
        assoc.insert(assoc.end(), join_ssid_.begin(), join_ssid_.end());
        assoc.insert(assoc.end(), {1, 4, 0x82, 0x84, 0x8b, 0x96});
        assoc.insert(assoc.end(), join_ie_.begin(), join_ie_.end());
        management(0x00, bssid_, assoc);
    } else if ((frame[0] == 0x10 || frame[0] == 0x30) && link_ == link::associating && body.size() >= 6) {
        join_timer_.stop();
        if (body[2] | body[3] << 8) {
            join_failed();
            return;
        }
        if (const uint32_t status = take_join_control(join_assoc_status)) {
            link_ = link::none;
            event(e_assoc, status, 0);
            return;
        }
        event(e_assoc, e_status_success, 0);
        if (const uint32_t status = take_join_control(join_ssid_status)) {
            link_ = link::none;
            event(e_set_ssid, status, 0);
            return;
        }
        link_ = link::associated;
        log(format("%llu associated %s", now_us(), mac_text(bssid_.data()).c_str()));
        event(e_set_ssid, e_status_success, 0);
        event(e_link, e_status_success, 0);
    } else if ((frame[0] == 0xc0 || frame[0] == 0xa0) && link_ == link::associated) {
        link_ = link::none;
        event(e_link, e_status_success, body.size() >= 2 ? uint32_t(body[0] | body[1] << 8) : 1);
    } else if ((frame[0] & 0x0c) == 0x08 && link_ == link::associated && (frame[1] & 0x03) == 0x02) {
        data_in(frame);
    }
}

void bwfm_adapter::data_in(const std::vector<uint8_t>& frame)
{
    const size_t header = (frame[0] & 0x80) ? 26 : 24;
    static constexpr uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0, 0, 0};
    if (frame.size() < header + 8 || !std::equal(snap, snap + 6, frame.begin() + long(header)))
        return;
    std::vector<uint8_t> unit = {0x20, 0, 0, 0};
    unit.insert(unit.end(), frame.begin() + 4, frame.begin() + 10);  // destination
    unit.insert(unit.end(), frame.begin() + 16, frame.begin() + 22); // source
    unit.insert(unit.end(), frame.begin() + long(header) + 6, frame.end());
    const lie told = take_lie();
    // Behind the frame, where a data offset that lies still runs past the transfer's end.
    leave_filler(told, unit, unit.size());
    switch (told) {
    case lie::long_length: // a data offset (in words) 100 bytes past the transfer
        unit[3] = uint8_t(std::min<size_t>((unit.size() - 4 + 100) / 4, 0xff));
        break;
    case lie::huge:
        unit[3] = 0xff;
        break;
    case lie::zero:
        unit.resize(2);
        break;
    case lie::cut:
        unit.resize(3);
        break;
    default:
        break;
    }
    queue_in(std::move(unit));
}

void bwfm_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    if (!running_) {
        if (complete_) {
            log(format("%llu dl refused: %zu bytes past the image", now_us(), transfer.size()));
            return;
        }
        image_.insert(image_.end(), transfer.begin(), transfer.end());
        const uint32_t magic = le32_at(image_, 0), length = le32_at(image_, 4);
        if (image_.size() >= 28 && magic != trx_magic) {
            dl_state_ = dl_bad_hdr;
        } else if (image_.size() >= 28 && image_.size() >= length) {
            complete_ = true;
            dl_state_ = dl_runnable;
            log(format("%llu firmware %zu %08x", now_us(), image_.size(), ethernet_crc32(image_)));
        }
        return;
    }
    if (transfer.size() < 4 + 14 || transfer[0] != 0x20 || transfer[3] != 0) {
        log(format("%llu tx refused: a transfer of %zu bytes", now_us(), transfer.size()));
        return;
    }
    log(format("%llu tx prio=%u len=%zu", now_us(), transfer[1], transfer.size() - 4));
    if (link_ != link::associated) {
        log(format("%llu tx refused: not associated", now_us()));
        return;
    }
    const auto ether = std::span(transfer).subspan(4);
    std::vector<uint8_t> frame = {0x08, 0x01, 0, 0};
    frame.insert(frame.end(), bssid_.begin(), bssid_.end());
    frame.insert(frame.end(), ether.begin() + 6, ether.begin() + 12); // source
    frame.insert(frame.end(), ether.begin(), ether.begin() + 6);      // destination
    frame.push_back(uint8_t(sequence_ << 4));
    frame.push_back(uint8_t(sequence_ >> 4));
    sequence_ = uint16_t((sequence_ + 1) & 0xfff);
    frame.insert(frame.end(), {0xaa, 0xaa, 0x03, 0, 0, 0});
    frame.insert(frame.end(), ether.begin() + 12, ether.end());
    append_fcs(frame);
    queue_out(std::move(frame), air_rate, true);
}

} // namespace

std::unique_ptr<usb_wifi> make_bwfm_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x0a5c, 0xbd1e});
    uint32_t chip = 43143, rev = 2;
    bool running = false;
    if (version == "running") {
        running = true;
    } else if (!version.empty()) {
        const size_t colon = version.find(':');
        if (colon == std::string::npos)
            throw user_error("a bwfm adapter takes version=CHIP:REV or running, not " + version);
        chip = uint32_t(arguments(version.substr(0, colon)).number());
        rev = uint32_t(arguments(version.substr(colon + 1)).number());
    }
    return std::make_unique<bwfm_adapter>(time, vendor, product, chip, rev, running);
}

} // namespace decsim
