// The RT2573 profile of the wireless adapter model: 32-bit MAC registers behind vendor requests 6 and 7,
// the microcode control request 1, the ROM behind request 9, the baseband and the radio behind their
// windows, and one frame per bulk transfer each way with a 24-byte descriptor before it.
//
// The microcode lands at 0x0800 word by word; only once it runs does the chip wake (0x3030 bit 3 after a
// write of 4). The channel is the row of the radio's table whose R1 and R2 the radio last received: the
// rows the chip's documentation gives, and with tables=DIR those of rum_rf5225.tbl and rum_rf5226.tbl.
// The chip repeats the beacon at 0x2400 while the beacon timing at 0x3064 says so.
//
// The receive control register drops, by bit: 16 everything, 17 frames with a bad check sequence, 19
// control frames, 20 unicast frames for another station, 21 frames to the distribution system, 25
// acknowledgements and CTS. A protection frame is sent without waiting for its answer.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <array>
#include <fstream>
#include <iterator>

namespace decsim {
namespace {

// Vendor requests and bulk transfers meet in one register store. class_request() cuts writes into
// 32-bit words for write(), which stores each and acts on the few that have effects; read() lays
// counters, revision and the awake bit over stored values. bulk_out() and beacon() both pass
// check_descriptor(), so host frames and beacons held in registers obey the same descriptor rules.
// heard() runs the other way: filter, acknowledge, then queue descriptor and frame for the host.
// Order matters twice: the microcode must run before a wake request counts, and radio registers 0
// and 2 must be set before register 3 is written.
constexpr uint8_t request_mcu = 1, request_write_multi = 6, request_read_multi = 7, request_eeprom = 9;
constexpr uint16_t mcu_run = 8;
constexpr uint32_t reg_code = 0x0800, reg_code_end = 0x1000, reg_beacon = 0x2400, reg_revision = 0x3000,
                   reg_own_address = 0x3008, reg_power = 0x3030, reg_rx_control = 0x3040,
                   reg_beacon_timing = 0x3064, reg_bbp = 0x308c, reg_rf = 0x3090, reg_statistics = 0x30c0;
constexpr uint32_t awake = 1 << 3, wake_request = 4;
constexpr uint32_t bbp_busy = 1 << 16, bbp_read = 1 << 15, rf_busy = 1u << 31;
constexpr uint32_t drop_all = 1 << 16, drop_crc = 1 << 17, drop_control = 1 << 19, drop_not_to_me = 1 << 20,
                   drop_to_ds = 1 << 21, drop_ack = 1 << 25;
// beacon_mode masks the bits compared with beaconing, and the low 16 bits hold the interval:
// 0x1d0640 beacons every 0x640 / 16 = 100 time units.
constexpr uint32_t beaconing = 0x1d0000, beacon_mode = 0x1f0000;
// Each statistics word holds two 16-bit counters. Words 4 and 5 are the registers 0x30d0 and
// 0x30d4.
constexpr unsigned statistics_words = 6, word_ok = 4, word_retry = 5;
constexpr uint32_t revision = 0x2573a;
constexpr uint8_t bbp_version = 0x12;
constexpr size_t rom_size = 256, rom_revision = 0x00, rom_mac = 0x04, rom_antenna = 0x20, rom_bbp = 0x26,
                 rom_power = 0x46, rom_trim = 0x5e, powers = 14;
constexpr size_t desc_size = 24; // the descriptor before every frame, each way
constexpr uint32_t tx_protection = 1 << 2, tx_ack = 1 << 3, tx_ofdm = 1 << 5;
constexpr uint32_t rx_error = 1 << 6, rx_ofdm = 1 << 7;
constexpr unsigned tu_us = 1024;
constexpr int rssi_offset = 100; // the RSSI byte is the signal in dB above -100 dBm
// A cut unit keeps the 24-byte descriptor and 6 bytes of the frame.
constexpr size_t cut_unit = 30;

constexpr uint8_t channels[42] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
                                  34,  38,  42,  46,  36,  40,  44,  48,  52,  56,  60,  64,  100, 104,
                                  108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

// r1 and r2 are 20-bit radio values without the register number that shares their word on the bus,
// because tune() compares them with values write() has already shifted down.
struct rf_row {
    uint32_t chan, r1, r2;
};

// The cast matters for a top byte of 0x80 or more, which would not fit a signed int once shifted
// by 24.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Centre frequency in MHz: channel 6 gives 2437 and channel 36 gives 5180. Channel 14 lies off the
// 5 MHz grid and needs its own case.
unsigned frequency_of(unsigned channel)
{
    if (channel == 14)
        return 2484;
    return channel < 14 ? 2407 + 5 * channel : 5000 + 5 * channel;
}

// The rows of channel, R1 and R2 of a table file; throws user_error when it does not read as one.
std::vector<rf_row> read_table(const std::string& path)
{
    const wifi_table file = read_wifi_table(path);
    std::vector<rf_row> table;
    for (const std::vector<uint32_t>& row : file.rows) {
        // The width is checked per row, so a file without rows gives an empty table instead of an
        // error, and the constructor then keeps its built-in rows. Columns after the third are
        // ignored.
        if (file.width != 4 || row.size() < 3)
            throw user_error(path + ": not rows of 32-bit words");
        table.push_back({row[0], row[1], row[2]});
    }
    return table;
}

// Counts the adapters made, so that each gets its own last address byte, starting at 1.
unsigned default_unit;

class rum_adapter : public usb_wifi {
public:
    rum_adapter(timeline& time, uint16_t vendor, uint16_t product, const std::string& tables)
        : usb_wifi(time, vendor, product), beacon_timer_(time, [this] { beacon(); })
    {
        mac_ = {0x02, 0x25, 0x73, 0x00, 0x00, uint8_t(++default_unit)};
        radio_ = 2;
        // Without table files just these rows can tune: channels 1 and 165 on one radio, channel 1
        // on the other. A file with rows replaces its list whole and is not merged with it.
        rf5225_ = {{1, 0x00b33, 0x011e1}, {165, 0x00b33, 0x012ad}};
        rf5226_ = {{1, 0x00b03, 0x001e1}};
        if (!tables.empty()) {
            if (auto rows = read_table(tables + "/rum_rf5225.tbl"); !rows.empty())
                rf5225_ = rows;
            if (auto rows = read_table(tables + "/rum_rf5226.tbl"); !rows.empty())
                rf5226_ = rows;
        }
    }

protected:
    void build_rom() override
    {
        rom_.assign(rom_size, 0xff);
        const uint16_t chip = 0x2573;
        rom_[rom_revision] = uint8_t(chip);
        rom_[rom_revision + 1] = uint8_t(chip >> 8);
        std::copy(mac_.begin(), mac_.end(), rom_.begin() + rom_mac);
        // The radio number sits in the top five bits, where radio() finds it again: radio 2 gives
        // 0x1024, whose high byte 0x10 shifted right by 3 is 2.
        const uint16_t antenna = uint16_t(radio_ << 11 | 2 << 4 | 1 << 2);
        rom_[rom_antenna] = uint8_t(antenna);
        rom_[rom_antenna + 1] = uint8_t(antenna >> 8);
        rom_[rom_antenna + 2] = rom_[rom_antenna + 3] = 0; // no band flags
        // Baseband overrides: one to apply, two that name no register.
        const uint8_t overrides[] = {0x40, 0x5f, 0x12, 0xff, 0x12, 0x00};
        std::copy(std::begin(overrides), std::end(overrides), rom_.begin() + rom_bbp);
        for (size_t n = 0; n < powers; n++)
            rom_[rom_power + n] = uint8_t(power_);
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        switch (r.request) {
        case request_mcu:
            log(format("%llu request %u 0x%04x 0x%04x", now_us(), r.request, r.value, r.index));
            // Other values are logged and acknowledged without effect. Running depends on this
            // request alone, not on how much code has arrived; the log tells the size.
            if (r.value == mcu_run) {
                running_ = true;
                log(format("%llu microcode %zu bytes", now_us(), code_.size()));
            }
            return {usb_control_answer::ack};
        case request_write_multi:
            for (size_t n = 0; n < data.size(); n += 4) {
                // Starting from the stored word lets a length that is no multiple of 4 change only
                // the bytes it carries: 6 bytes replace one word and the low half of the next.
                // stored() is used rather than read(), which would clear a statistics counter.
                uint32_t value = stored("mac", r.index + uint32_t(n));
                for (size_t k = 0; k < 4 && n + k < data.size(); k++)
                    value = (value & ~(0xffu << 8 * k)) | uint32_t(data[n + k]) << 8 * k;
                write(r.index + uint32_t(n), value);
            }
            return {usb_control_answer::ack};
        case request_read_multi:
            return usb_control_answer::with(
                register_bytes(r.index, r.length, 4, [this](uint32_t reg) { return read(reg); }));
        case request_eeprom:
            return usb_control_answer::with(rom_bytes(r.index, r.length));
        default:
            return {};
        }
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;

private:
    uint32_t read(uint32_t reg)
    {
        if (reg >= reg_statistics && reg < reg_statistics + 4 * statistics_words) {
            const unsigned k = (reg - reg_statistics) / 4;
            // Reading a counter word clears both of its halves, so the host has to add up what it
            // reads.
            return std::exchange(statistics_[k], 0);
        }
        const uint32_t value = stored("mac", reg);
        // Only free bits may take a value made up by the model; the others keep what is stored, so
        // a test can hold a bit still.
        const uint32_t free = free_bits("mac", reg);
        if (reg == reg_revision && !registers("mac").values.contains(reg))
            return (value & ~free) | (revision & free);
        // The awake bit is added on reading and never stored by this class, so a later write to
        // the register does not put the chip back to sleep.
        if (reg == reg_power)
            return value | (woken_ ? awake & free : 0);
        return value;
    }

    void write(uint32_t reg, uint32_t value)
    {
        const uint32_t free = free_bits("mac", reg);
        // The word carries data in bits 0 to 7, the register number in 8 to 14, the read flag in
        // 15 and busy in 16. A read leaves its answer in the data bits for the host to fetch: with
        // all bits free, writing 0x18000 reads register 0 and leaves 0x8012, as long as nothing
        // was stored there.
        if (reg == reg_bbp) {
            store("mac", reg, value);
            const uint8_t bbp_reg = uint8_t((value >> 8) & 0x7f);
            uint32_t answer = value & 0xff;
            if (value & bbp_read) {
                answer = stored("bbp", bbp_reg);
                if (bbp_reg == 0 && !registers("bbp").values.contains(0))
                    answer = bbp_version;
            } else {
                store("bbp", bbp_reg, answer);
            }
            // Done at once: the busy bit clears unless a test froze it.
            auto& v = registers("mac").values[reg];
            v = (v & ~free) | (((value & 0xff00) | answer) & free);
            return;
        }
        if (reg == reg_rf) {
            store("mac", reg, value);
            // The low two bits choose the radio register and the next 20 are its value: 0x786 puts
            // 0x1e1 in register 2.
            const unsigned rf_reg = value & 3;
            store("rf", rf_reg, (value >> 2) & 0xfffff);
            auto& v = registers("mac").values[reg];
            v &= ~(rf_busy & free);
            // Register 3 completes a channel change. Tuning on an earlier write could pair the new
            // R1 with the old R2.
            if (rf_reg == 3)
                tune();
            return;
        }
        store("mac", reg, value);
        if (reg >= reg_code && reg < reg_code_end) {
            const size_t at = reg - reg_code;
            // Words may arrive in any order, as the buffer grows to the highest one written and
            // gaps stay zero. A word at 0x0ffc makes it 2048 bytes long.
            if (code_.size() < at + 4)
                code_.resize(at + 4);
            for (int k = 0; k < 4; k++)
                code_[at + size_t(k)] = uint8_t(value >> 8 * k);
        } else if (reg == reg_power && value == wake_request && running_) {
            woken_ = true;
        } else if (reg == reg_beacon_timing) {
            // The interval is in sixteenths of a time unit of 1024 microseconds: 1600 gives 102400
            // microseconds. The minimum of one unit keeps a zero interval from firing without
            // pause. Each write restarts the period.
            if ((value & beacon_mode) == beaconing)
                beacon_timer_.start_microseconds(std::max(1u, (value & 0xffff) / 16) * tu_us);
            else
                beacon_timer_.stop();
        }
    }

    // The address the host programmed, not the one in the ROM, lowest byte first: 0x00732502 and
    // 0x0100 read as 02:25:73:00:00:01.
    mac_address own_address()
    {
        const uint32_t low = stored("mac", reg_own_address), high = stored("mac", reg_own_address + 4);
        return {uint8_t(low),       uint8_t(low >> 8), uint8_t(low >> 16),
                uint8_t(low >> 24), uint8_t(high),     uint8_t(high >> 8)};
    }

    unsigned radio() const
    {
        // Taken from the ROM image rather than radio_, so changed ROM contents also change the
        // table in use. An image too short for the field counts as radio 0.
        return rom_.size() > rom_antenna + 1 ? unsigned(rom_[rom_antenna + 1] >> 3) & 0x1f : 0;
    }

    void tune()
    {
        // Radios 3 and 4 use the first table and every other number the second. When no row
        // matches, the frequency stays as it was; when several match, the first one wins.
        const auto& table = radio() == 3 || radio() == 4 ? rf5225_ : rf5226_;
        const uint32_t r1 = stored("rf", 0), r2 = stored("rf", 2);
        for (const rf_row& row : table)
            if (row.r1 == r1 && row.r2 == r2) {
                frequency_ = uint16_t(frequency_of(row.chan));
                return;
            }
    }

    void beacon();
    // The high half of a word counts in steps of 0x10000.
    void count(unsigned word, bool high) { statistics_[word] += high ? 0x10000 : 1; }
    // Word 4 counts frames answered at the first try in its low half and after one retry in its
    // high half. Word 5 counts those that took more retries in its low half and those never
    // answered in its high half.
    void acknowledged(unsigned retries) override
    {
        if (retries == 0)
            count(word_ok, false);
        else if (retries == 1)
            count(word_ok, true);
        else
            count(word_retry, false);
    }
    void unacknowledged() override { count(word_retry, true); }

    timer beacon_timer_;
    std::array<uint32_t, statistics_words> statistics_ = {};
    std::vector<uint8_t> code_;
    bool running_ = false, woken_ = false;
    std::vector<rf_row> rf5225_, rf5226_;
};

// Checks a descriptor against its frame and the transfer, as the chip would before sending. Returns the
// frame, or nothing after logging the refusal.
struct checked {
    std::vector<uint8_t> frame;
    const wifi_rate* code;
    uint32_t flags;
};

// d must hold at least the 24 descriptor bytes, and available counts only the bytes after them.
// Callers rely on the 10-byte minimum when they read the frame's first header fields without a
// further check. The frame is copied, so the caller may change it and keep the transfer.
std::optional<checked> check_descriptor(const uint8_t* d, size_t available, std::string& why)
{
    const uint32_t flags = le32(d);
    const size_t len = (flags >> 16) & 0xfff;
    if (len < 10 || len > available) {
        why = format("a frame of %zu bytes in %zu", len, available);
        return std::nullopt;
    }
    const wifi_rate* code = check_ralink_plcp(d + 8, len, flags & tx_ofdm, 0x3f, why).code;
    if (code == nullptr)
        return std::nullopt;
    if (const unsigned word = d[4] | d[5] << 8; word != 0xa420) {
        why = format("contention word 0x%04x", word);
        return std::nullopt;
    }
    return checked{std::vector<uint8_t>(d + desc_size, d + desc_size + len), code, flags};
}

void rum_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    if (transfer.size() < desc_size) {
        refuse(format("a transfer of %zu bytes", transfer.size()));
        return;
    }
    std::string why;
    auto c = check_descriptor(transfer.data(), transfer.size() - desc_size, why);
    if (!c) {
        refuse(why);
        return;
    }
    const size_t len = c->frame.size();
    // The transfer is padded to whole words, and one more word is added when that would end on a
    // full 64-byte packet: a frame of 40 bytes makes 64, so 68 is expected, while one of 100 makes
    // 124. Protection frames may also come without padding.
    size_t expected = (desc_size + len + 3) & ~size_t(3);
    if (expected % 64 == 0)
        expected += 4;
    const bool protection = c->flags & tx_protection;
    if (transfer.size() != expected && !(protection && transfer.size() == desc_size + len)) {
        refuse(format("a transfer of %zu bytes for a frame of %zu", transfer.size(), len));
        return;
    }
    std::vector<uint8_t>& frame = c->frame;
    // Logged before the check sequence is added and the frame moved away. The OFDM length is
    // split, six bits in byte 10 and the rest in byte 11: 0x24 and 0x01 give 36 + 64 = 100.
    log(format("%llu tx len=%zu rate=%u signal=0x%02x service=0x%02x plcp=%u flags=0x%08x xfer=%zu dur=%u",
               now_us(), len, c->code->rate, transfer[8], transfer[9],
               c->code->ofdm ? unsigned(transfer[10] & 0x3f) | unsigned(transfer[11]) << 6
                             : unsigned(transfer[10] | transfer[11] << 8),
               c->flags, transfer.size(), unsigned(frame[2] | frame[3] << 8)));
    append_fcs(frame);
    // An answer is expected only when the descriptor asks for one and the frame is neither for a
    // group address nor a control frame.
    const bool unicast = !(frame[4] & 1);
    const bool control = (frame[0] & 0x0c) == 0x04;
    queue_out(std::move(frame), c->code->rate, unicast && !control && (c->flags & tx_ack));
}

// The beacon the driver left at 0x2400, with the time stamp of now.
void rum_adapter::beacon()
{
    const uint32_t timing = stored("mac", reg_beacon_timing);
    if ((timing & beacon_mode) != beaconing)
        return;
    // The next beacon is armed before this one is checked, so a beacon that is refused now does
    // not end the series; the host may still put a good one in its place.
    beacon_timer_.start_microseconds(std::max(1u, (timing & 0xffff) / 16) * tu_us);
    std::vector<uint8_t> d;
    const uint32_t first = stored("mac", reg_beacon);
    const size_t len = (first >> 16) & 0xfff;
    // The length comes from the first descriptor word, and the extra 3 rounds up so that a frame
    // ending inside a word is read to its end.
    for (uint32_t at = reg_beacon; at < reg_beacon + desc_size + len + 3; at += 4) {
        const uint32_t word = stored("mac", at);
        for (int k = 0; k < 4; k++)
            d.push_back(uint8_t(word >> 8 * k));
    }
    std::string why;
    auto c = check_descriptor(d.data(), d.size() - desc_size, why);
    if (!c || c->frame.size() < 32) {
        refuse("beacon: " + (c ? std::string("too short") : why));
        return;
    }
    // The time stamp follows the 24-byte management header, in bytes 24 to 31, hence the 32-byte
    // minimum. It must be written before the check sequence, which covers it.
    const uint64_t tsf = now_us();
    for (int k = 0; k < 8; k++)
        c->frame[24 + size_t(k)] = uint8_t(tsf >> 8 * k);
    append_fcs(c->frame);
    transmit(c->code->rate, c->frame);
}

void rum_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    // The shortest frames, ACK and CTS, have 10 bytes and a 4-byte check sequence.
    if (b.size() < 14)
        return;
    const auto [good, type, to_me] = hear(b, own_address());
    const uint32_t filter = stored("mac", reg_rx_control);
    // Filtering comes before the acknowledgement, so a frame the host has chosen to drop is not
    // answered either.
    if ((filter & drop_all) || (!good && (filter & drop_crc)) || (type == 0x04 && (filter & drop_control)) ||
        ((filter & drop_to_ds) && (b[1] & 0x01)) || ((filter & drop_ack) && (b[0] == 0xd4 || b[0] == 0xc4)))
        return;
    if ((filter & drop_not_to_me) && !(b[4] & 1) && !to_me)
        return;
    // The answer goes out at 6 Mb/s to OFDM frames and at 1 Mb/s to the others. Rate 22 is 11
    // Mb/s, which is CCK although it is above 12.
    if (good && to_me && type != 0x04)
        send_ack(b, f.rate >= 12 && f.rate != 22 ? 12 : 2);

    const wifi_rate* code = wifi_rate_by_rate(f.rate);
    size_t length = b.size();
    uint32_t flags = good ? 0 : rx_error;
    const lie told = take_lie();
    // Only the length told in the descriptor changes here; the frame bytes added below are still
    // all of b.
    length = lied_length(told, length, 0xfff);
    switch (told) {
    case lie::crc:
    case lie::phy:
        flags |= rx_error;
        break;
    default:
        break;
    }
    if (code && code->ofdm)
        flags |= rx_ofdm;
    flags |= uint32_t(length & 0xfff) << 16;
    // A signal of -40 dBm becomes 60, and anything below -100 dBm becomes 0 instead of wrapping
    // round.
    const int rssi = std::clamp(int(f.signal) + rssi_offset, 0, 255);
    std::vector<uint8_t> unit = {uint8_t(flags),
                                 uint8_t(flags >> 8),
                                 uint8_t(flags >> 16),
                                 uint8_t(flags >> 24),
                                 code ? code->rx_code : uint8_t(0),
                                 uint8_t(rssi)};
    // The descriptor bytes after the RSSI stay zero.
    unit.resize(desc_size);
    unit.insert(unit.end(), b.begin(), b.end());
    leave_filler(told, unit, unit.size());
    // The cut comes last, so the descriptor still tells the full length while the unit ends after
    // 30 bytes.
    if (told == lie::cut)
        unit.resize(cut_unit);
    queue_in(std::move(unit));
}

} // namespace

// A given id replaces vendor and product together. A table file with badly formed rows makes the
// constructor throw user_error, so no adapter is returned.
std::unique_ptr<usb_wifi> make_rum_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& tables)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x07b8, 0xb21b});
    return std::make_unique<rum_adapter>(time, vendor, product, tables);
}

} // namespace decsim
