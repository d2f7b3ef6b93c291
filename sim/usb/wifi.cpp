#include "usb/wifi.h"

#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "net/wire.h"
#include "usb/wifi_profiles.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace decsim {
namespace {

constexpr uint8_t packet = 64;
constexpr size_t held_units = 64;
constexpr unsigned retry_limit = 7, ack_wait_us = 300;

std::map<std::string, std::string> parse_options(const std::string& text)
{
    std::map<std::string, std::string> options;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            throw user_error("a wireless adapter takes key=value options, not " + item);
        options[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 1;
    }
    return options;
}

unsigned number_of(const std::map<std::string, std::string>& options, const std::string& key,
                   unsigned fallback, unsigned limit)
{
    if (!options.contains(key))
        return fallback;
    const uint64_t value = arguments(options.at(key)).number();
    if (value > limit)
        throw user_error(key + "= is at most " + std::to_string(limit));
    return unsigned(value);
}

} // namespace

namespace {

constexpr wifi_rate rates[] = {
    {2, 0x00, 10, false},   {4, 0x01, 20, false},   {11, 0x02, 55, false},  {22, 0x03, 110, false},
    {12, 0x0b, 0x0b, true}, {18, 0x0f, 0x0f, true}, {24, 0x0a, 0x0a, true}, {36, 0x0e, 0x0e, true},
    {48, 0x09, 0x09, true}, {72, 0x0d, 0x0d, true}, {96, 0x08, 0x08, true}, {108, 0x0c, 0x0c, true},
};

} // namespace

const wifi_rate* wifi_rate_by_rate(uint8_t rate)
{
    for (const wifi_rate& r : rates)
        if (r.rate == rate)
            return &r;
    return nullptr;
}

const wifi_rate* wifi_rate_by_signal(uint8_t signal, bool ofdm)
{
    for (const wifi_rate& r : rates)
        if (r.ofdm == ofdm && r.signal == (ofdm ? signal : uint8_t(signal & ~wifi_short_preamble)))
            return &r;
    return nullptr;
}

usb_wifi::usb_wifi(timeline& time, uint16_t vendor, uint16_t product)
    : standard_device(false), time_(time), vendor_(vendor), product_(product), in_(packet),
      ack_timer_(std::make_unique<timer>(time, [this] { ack_missed(); }))
{}

usb_wifi::~usb_wifi()
{
    if (wire_)
        wire_->on_receive = [](const ethernet_frame&) {};
}

std::unique_ptr<usb_wifi> usb_wifi::make(timeline& time, const std::string& text, const wire_maker& cable)
{
    const auto options = parse_options(text);
    static const std::set<std::string> known = {"chip",   "id",      "rom",       "air",
                                                "mac",    "radio",   "power",     "signal",
                                                "tables", "version", "endpoints", "eeprom"};
    for (const auto& [key, value] : options)
        if (!known.contains(key))
            throw user_error("a wireless adapter has no option " + key);
    const std::string chip = options.contains("chip") ? options.at("chip") : "";
    std::optional<std::pair<uint16_t, uint16_t>> id;
    if (options.contains("id")) {
        const std::string& word = options.at("id");
        if (word.size() != 9 || word[4] != ':')
            throw user_error("id= takes VVVV:PPPP, not " + word);
        id = {uint16_t(std::stoul(word.substr(0, 4), nullptr, 16)),
              uint16_t(std::stoul(word.substr(5), nullptr, 16))};
    }
    std::unique_ptr<usb_wifi> made;
    if (chip == "ural")
        made = make_ural_adapter(time, id);
    else if (chip == "rum")
        made = make_rum_adapter(time, id, options.contains("tables") ? options.at("tables") : "");
    else if (chip == "run")
        made = make_run_adapter(time, id, options.contains("version") ? options.at("version") : "3070",
                                options.contains("tables") ? options.at("tables") : "");
    else if (chip == "urtw")
        made = make_urtw_adapter(time, id, options.contains("version") ? options.at("version") : "8187",
                                 options.contains("eeprom") ? options.at("eeprom") : "93c56");
    else if (chip == "urtwn")
        made = make_urtwn_adapter(time, id, options.contains("version") ? options.at("version") : "1t1r");
    else if (chip == "atu")
        made = make_atu_adapter(time, id, options.contains("version") ? options.at("version") : "");
    else if (chip == "bwfm")
        made = make_bwfm_adapter(time, id, options.contains("version") ? options.at("version") : "");
    else if (chip == "athn")
        made = make_athn_adapter(time, id, options.contains("version") ? options.at("version") : "9271",
                                 options.contains("eeprom") ? options.at("eeprom") : "");
    else if (chip == "upgt")
        made = make_upgt_adapter(time, id, options.contains("version") ? options.at("version") : "");
    else if (chip == "zyd")
        made = make_zyd_adapter(time, id, options.contains("version") ? options.at("version") : "",
                                options.contains("tables") ? options.at("tables") : "");
    else if (chip == "otus")
        made = make_otus_adapter(time, id, options.contains("version") ? options.at("version") : "");
    else
        throw user_error("no profile of a wireless chip is called " + chip +
                         " (ural, rum, run, urtw, urtwn, atu, bwfm, athn, upgt, zyd, otus)");
    made->out_endpoints_ = number_of(options, "endpoints", made->out_endpoints_, 8);

    made->radio_ = number_of(options, "radio", made->radio_, 31);
    made->power_ = number_of(options, "power", made->power_, 255);
    if (options.contains("signal"))
        made->signal_ = int8_t(std::stoi(options.at("signal")));
    if (options.contains("mac"))
        made->mac_ = parse_mac(options.at("mac"));
    made->build_rom();
    if (options.contains("rom")) {
        std::ifstream in(options.at("rom"), std::ios::binary);
        if (!in)
            throw user_error(options.at("rom") + ": cannot be read");
        made->rom_.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string air = options.contains("air") ? options.at("air") : "";
    const size_t hash = air.find('#');
    if (!air.empty() && (hash == std::string::npos || hash == 0))
        throw user_error("air= takes HUB#AIR, not " + air);
    made->wire_ =
        cable(air.empty() ? "none" : "hub:" + air.substr(0, hash) + "#" + air_prefix + air.substr(hash + 1),
              made->mac_);
    made->wire_->on_receive = [raw = made.get()](const ethernet_frame& f) { raw->receive(f); };
    return made;
}

uint32_t usb_wifi::stored(const std::string& name, uint32_t address)
{
    const auto& values = spaces_[name].values;
    const auto found = values.find(address);
    return found == values.end() ? 0 : found->second;
}

uint32_t usb_wifi::free_bits(const std::string& name, uint32_t address)
{
    const auto& stuck = spaces_[name].stuck;
    const auto found = stuck.find(address);
    return found == stuck.end() ? ~0u : ~found->second;
}

void usb_wifi::store(const std::string& name, uint32_t address, uint32_t value)
{
    log(format("%llu %s 0x%04x 0x%05x", static_cast<unsigned long long>(time_.now * 1'000'000 / time_.hz),
               name.c_str(), address, value));
    space& s = spaces_[name];
    const auto stuck = s.stuck.find(address);
    const uint32_t frozen = stuck == s.stuck.end() ? 0 : stuck->second;
    s.values[address] = (value & ~frozen) | (stored(name, address) & frozen);
}

// The control channel answers in one line: entries are separated by "; ".
void usb_wifi::log(const std::string& line) { log_ += (log_.empty() ? "" : "; ") + line; }

void usb_wifi::refuse(const std::string& why) { log(format("%llu tx refused: %s", now_us(), why.c_str())); }

usb_wifi::hearing usb_wifi::hear(const std::vector<uint8_t>& frame, const mac_address& own)
{
    constexpr size_t receiver = 4;
    constexpr uint8_t ack = 0xd4;
    const hearing h = {.good = fcs_good(frame),
                       .type = uint8_t(frame[0] & 0x0c),
                       .to_me = std::equal(own.begin(), own.end(), frame.begin() + receiver)};
    if (h.good && frame[0] == ack && h.to_me)
        ack_heard();
    return h;
}

plcp_check check_ralink_plcp(const uint8_t* plcp, size_t len, bool ofdm, uint8_t ofdm_high_mask,
                             std::string& why)
{
    constexpr uint8_t service_locked = 0x04, service_length_extension = 0x80;
    const uint8_t signal = plcp[0], service = plcp[1];
    const unsigned length = ofdm ? unsigned(plcp[2] & 0x3f) | unsigned(plcp[3] & ofdm_high_mask) << 6
                                 : unsigned(plcp[2] | plcp[3] << 8);
    const wifi_rate* code = wifi_rate_by_signal(signal, ofdm);
    if (code == nullptr) {
        why = format("PLCP signal 0x%02x", signal);
        return {nullptr, length};
    }
    const unsigned n = unsigned(len) + 4;
    unsigned want_length = n;
    uint8_t want_service = service_locked;
    if (!ofdm) {
        want_length = (16 * n + code->rate - 1) / code->rate;
        const unsigned remainder = (16 * n) % 22;
        if (code->rate == 22 && remainder != 0 && remainder < 7)
            want_service |= service_length_extension;
    }
    if (length != want_length || service != want_service) {
        why = format("PLCP length %u and service 0x%02x for %zu bytes at rate %u", length, service, len,
                     code->rate);
        return {nullptr, length};
    }
    return {code, length};
}

void usb_wifi::transmit(uint8_t rate, std::vector<uint8_t> frame_with_fcs)
{
    if (frequency_ == 0 || !wire_)
        return;
    air_frame f;
    f.frequency = frequency_;
    f.rate = rate;
    f.signal = signal_;
    f.bytes = std::move(frame_with_fcs);
    wire_->send({encode_air(f)});
}

void usb_wifi::send_ack(const std::vector<uint8_t>& frame, uint8_t rate)
{
    constexpr size_t transmitter = 10;
    if (frame.size() < transmitter + 6)
        return;
    std::vector<uint8_t> ack = {0xd4, 0x00, 0x00, 0x00};
    ack.insert(ack.end(), frame.begin() + transmitter, frame.begin() + transmitter + 6);
    append_fcs(ack);
    transmit(rate, ack);
}

std::vector<uint8_t>* usb_wifi::queue_in_joined(std::vector<uint8_t> unit, size_t limit, bool last)
{
    const bool open = !in_.empty() && !in_closed_ && !in_.sending_back();
    if (open && in_.back().size() + unit.size() <= limit) {
        in_.back().insert(in_.back().end(), unit.begin(), unit.end());
        in_closed_ = last;
        return &in_.back();
    }
    const size_t queued = in_.size();
    queue_in(std::move(unit));
    if (in_.size() > queued)
        in_closed_ = last;
    return nullptr;
}

bool usb_wifi::queue_in_aggregated(std::vector<uint8_t> unit, size_t limit, bool last)
{
    return queue_in_joined(std::move(unit), limit, last) != nullptr;
}

std::vector<uint8_t> usb_wifi::rom_bytes(size_t index, size_t length) const
{
    std::vector<uint8_t> bytes(length, 0xff);
    for (size_t n = 0; n < length; n++)
        if (index + n < rom_.size())
            bytes[n] = rom_[index + n];
    return bytes;
}

unsigned long long usb_wifi::now_us() const { return time_.now * 1'000'000 / time_.hz; }

void usb_wifi::queue_out(std::vector<uint8_t> frame_with_fcs, uint8_t rate, bool wants_ack)
{
    outgoing_.push_back({std::move(frame_with_fcs), rate, wants_ack});
    if (outgoing_.size() == 1)
        send(false);
}

void usb_wifi::send(bool retry)
{
    pending& p = outgoing_.front();
    if (retry) {
        p.frame.resize(p.frame.size() - 4);
        p.frame[1] |= 0x08; // the retry bit
        append_fcs(p.frame);
    }
    transmit(p.rate, p.frame);
    if (p.wants_ack) {
        ack_timer_->start_microseconds(ack_wait_us);
        return;
    }
    outgoing_.pop_front();
    if (!outgoing_.empty())
        send(false);
}

void usb_wifi::ack_missed()
{
    if (outgoing_.empty())
        return;
    pending& p = outgoing_.front();
    if (p.retries < retry_limit) {
        p.retries++;
        send(true);
        return;
    }
    unacknowledged();
    outgoing_.pop_front();
    if (!outgoing_.empty())
        send(false);
}

void usb_wifi::ack_heard()
{
    if (outgoing_.empty() || !outgoing_.front().wants_ack)
        return;
    acknowledged(outgoing_.front().retries);
    ack_timer_->stop();
    outgoing_.pop_front();
    if (!outgoing_.empty())
        send(false);
}

void usb_wifi::receive(const ethernet_frame& frame)
{
    std::optional<air_frame> f = decode_air(frame.bytes);
    if (!f || f->frequency != frequency_ || frequency_ == 0 || !configuration())
        return;
    if (frame.damaged && fcs_good(f->bytes))
        f->bytes.back() ^= 1; // damage on the way shows in the check sequence
    heard(*f);
}

void usb_wifi::queue_in(std::vector<uint8_t> transfer)
{
    if (in_.size() < held_units) {
        in_.push(std::move(transfer));
        in_closed_ = false;
    }
}

usb_wifi::lie usb_wifi::take_lie()
{
    if (lies_ == 0)
        return lie::none;
    lies_--;
    return lie_;
}

size_t usb_wifi::lied_length(lie told, size_t length, size_t huge)
{
    switch (told) {
    case lie::long_length:
        return length + 100;
    case lie::huge:
        return huge;
    case lie::zero:
        return 0;
    default:
        return length;
    }
}

bool usb_wifi::leave_filler(lie told, std::vector<uint8_t>& unit, size_t at)
{
    if (told != lie::long_length && told != lie::huge)
        return false;
    put_filler(unit, at);
    return true;
}

void usb_wifi::put_filler(std::vector<uint8_t>& unit, size_t at)
{
    std::vector<uint8_t> filler(filler_length);
    for (size_t n = 0; n < filler_length; n++)
        filler[n] = uint8_t(filler_pattern[n % (sizeof filler_pattern - 1)]);
    unit.insert(unit.begin() + long(std::min(at, unit.size())), filler.begin(), filler.end());
}

std::vector<uint8_t> usb_wifi::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x10, 0x01, 0, 0, 0, 64};
    put_word(d, vendor_);
    put_word(d, product_);
    put_word(d, release_);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_wifi::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, 150};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, uint8_t(1 + out_endpoints_), 0xff, 0xff, 0xff, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, in_endpoint_, 0x02, packet, 0, 0});
    for (unsigned n = 0; n < out_endpoints_; n++)
        c.insert(c.end(), {7, usb_descriptor::endpoint, uint8_t(out_endpoint_ + n), 0x02, packet, 0, 0});
    c[2] = uint8_t(c.size());
    return c;
}

std::vector<uint8_t> usb_wifi::bulk_and_interrupt_configuration(uint8_t index, uint8_t power, uint8_t code)
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, power};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 4, 0xff, code, code, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x01, 0x02, packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x82, 0x02, packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x83, 0x03, packet, 0, 1});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x04, 0x03, packet, 0, 1});
    c[2] = uint8_t(c.size());
    return c;
}

// A unit goes in packets of 64 bytes; one that fills its last packet ends with an empty one.
usb_in_answer usb_wifi::endpoint_in(uint8_t endpoint)
{
    if (!configuration() || endpoint != (in_endpoint_ & 0xf))
        return {usb_answer::stall};
    if (silent_in_)
        return {usb_answer::none};
    if (busy_in_)
        return {usb_answer::nak};
    return in_.answer();
}

usb_answer usb_wifi::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint < out_endpoint_ || endpoint >= out_endpoint_ + out_endpoints_)
        return usb_answer::stall;
    if (silent_out_)
        return usb_answer::none;
    if (busy_out_)
        return usb_answer::nak;
    std::vector<uint8_t>& pending = out_[endpoint];
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (bytes.size() == packet)
        return usb_answer::ack;
    last_out_endpoint_ = endpoint;
    bulk_out(std::exchange(pending, {}));
    return usb_answer::ack;
}

std::string usb_wifi::command(const std::string& name, const std::string& rest)
{
    arguments args(rest);
    if (name == "log")
        return std::exchange(log_, {});
    if (name == "reg" || name == "stick") {
        const std::string space_name = args.word();
        const uint32_t address = uint32_t(args.number()), value = uint32_t(args.number());
        if (name == "reg")
            spaces_[space_name].values[address] = value;
        else
            spaces_[space_name].stuck[address] = value;
        return "";
    }
    if (name == "rom") {
        std::string text;
        for (uint8_t byte : rom_)
            text += format("%02x", byte);
        return text;
    }
    if (name == "lie") {
        static const std::map<std::string, lie> kinds = {
            {"long", lie::long_length}, {"huge", lie::huge}, {"zero", lie::zero}, {"cut", lie::cut},
            {"crc", lie::crc},          {"phy", lie::phy},   {"odd", lie::odd},   {"mic", lie::mic}};
        const auto found = kinds.find(args.word());
        if (found == kinds.end())
            throw user_error("a lie is long, huge, zero, cut, crc, phy, odd or mic");
        lie_ = found->second;
        lies_ = args.empty() ? 1 : unsigned(args.number());
        return "";
    }
    if (name == "fault") {
        const std::string pipe = args.word(), what = args.word();
        if (pipe != "in" && pipe != "out")
            throw user_error("a fault is on the in or the out pipe");
        const bool in = pipe == "in";
        const uint8_t endpoint = (in ? in_endpoint_ : fault_endpoint_) & 0xf;
        if (what == "stall")
            halt(endpoint, in);
        else if (what == "silent" || what == "busy" || what == "clear") {
            (in ? silent_in_ : silent_out_) = what == "silent";
            (in ? busy_in_ : busy_out_) = what == "busy";
        } else
            throw user_error("a pipe fault is stall, silent, busy or clear");
        return "";
    }
    return standard_device::command(name, rest);
}

wifi_table read_wifi_table(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    if (b.size() < 16 || std::string(b.begin(), b.begin() + 4) != "ZTB1")
        throw user_error(path + ": not a table file");
    const uint32_t rows = b[8] | b[9] << 8 | b[10] << 16 | uint32_t(b[11]) << 24;
    const unsigned columns = b[12] | b[13] << 8, width = b[14] | b[15] << 8;
    if ((width != 1 && width != 2 && width != 4) || 16 + size_t(rows) * columns * width > b.size())
        throw user_error(path + ": rows past the end");
    wifi_table out;
    out.width = width;
    size_t at = 16;
    for (uint32_t r = 0; r < rows; r++) {
        std::vector<uint32_t> row;
        for (unsigned c = 0; c < columns; c++, at += width) {
            uint32_t v = 0;
            for (unsigned k = 0; k < width; k++)
                v |= uint32_t(b[at + k]) << 8 * k;
            row.push_back(v);
        }
        out.rows.push_back(row);
    }
    return out;
}

} // namespace decsim
