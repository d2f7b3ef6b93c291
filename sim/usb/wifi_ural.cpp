// The RT2570 profile of the wireless adapter model: 16-bit MAC registers behind vendor requests 2, 3, 6 and
// 7, the ROM behind request 9, the baseband and the serial radio behind their windows, one frame per bulk
// transfer each way (a 20-byte descriptor before it going out, a 16-byte one after it coming in), and the
// statistics block that reading clears. A transfer whose descriptor asks for a new backoff is the beacon,
// which the chip keeps (after the lone zero byte that comes before it) and sends, with the time stamp of the
// moment, at the interval of 0x0464 (1/256 TU) while 0x0466 enables beacons.
//
// The receive control register drops, by bit: 0x01 everything, 0x02 frames with a bad check sequence,
// 0x08 control frames, 0x10 unicast frames for another station, 0x20 frames to the distribution system.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <array>

namespace decsim {
namespace {

// Requests 2 and 6 both end in write(), 3 and 7 both in read(), so a block transfer has the same
// side effects, word by word, as the single requests would have.
constexpr uint8_t request_test_mode = 1, request_write = 2, request_read = 3, request_write_multi = 6,
                  request_read_multi = 7, request_eeprom = 9;
constexpr uint16_t reg_revision = 0x0400, reg_own_address = 0x0404, reg_power_state = 0x0422,
                   reg_rx_control = 0x0444, reg_bbp = 0x04ce, reg_bbp_busy = 0x04d0, reg_rf_low = 0x04d2,
                   reg_rf_high = 0x04d4, reg_statistics = 0x04e0, reg_beacon_interval = 0x0464,
                   reg_tsf = 0x0466;
// The awake bits read as set and the two busy bits as clear, so a driver that polls them goes on
// at its first read. bbp_read is a bit of the value written to 0x04ce and turns that write into a
// read; rf_busy has the same value but belongs to 0x04d4.
constexpr uint16_t awake_bits = 0x01e0, bbp_busy = 0x0001, rf_busy = 0x8000, bbp_read = 0x8000;
constexpr unsigned statistics_count = 11;
// These index statistics_, whose counters lie two bytes apart in register space: counter 6 is read
// at 0x04e0 + 12 = 0x04ec.
constexpr unsigned counter_ok = 6, counter_retried_once = 7, counter_retried = 8, counter_failed = 9;
constexpr uint8_t revision = 0x04, bbp_version = 0x12;
constexpr size_t rom_size = 128, rom_mac = 0x04, rom_config = 0x16, rom_power = 0x3c, channels = 14;
constexpr size_t tx_descriptor = 20, rx_descriptor = 16;
// Flags in the first little-endian word of the descriptor, which also carries the frame length in
// bits 16-27.
constexpr uint32_t tx_ack = 0x0200, tx_timestamp = 0x0400, tx_ofdm = 0x0800, tx_new_backoff = 0x4000;
constexpr uint16_t tsf_beacons = 0x0010; // in 0x0466: the chip sends its beacon
constexpr unsigned beacon_unit = 256, tu_us = 1024;
constexpr size_t timestamp_at = 24; // in a beacon
constexpr uint32_t rx_crc_error = 0x20, rx_ofdm = 0x40, rx_phy_error = 0x80;
constexpr uint16_t drop_all = 0x01, drop_crc = 0x02, drop_control = 0x08, drop_not_to_me = 0x10,
                   drop_to_ds = 0x20;
constexpr int rssi_offset = 100; // the RSSI byte is the signal in dB above -100 dBm

// R2 of each radio by channel 1-14, from which the model tells the channel.
constexpr std::array<uint32_t, channels> rf2522 = {0x307f6, 0x307fb, 0x30800, 0x30805, 0x3080a,
                                                   0x3080f, 0x30814, 0x30819, 0x3081e, 0x30823,
                                                   0x30828, 0x3082d, 0x30832, 0x3083e};
constexpr std::array<uint32_t, channels> rf2523 = {0x00327, 0x00328, 0x00329, 0x0032a, 0x0032b,
                                                   0x0032c, 0x0032d, 0x0032e, 0x0032f, 0x00340,
                                                   0x00341, 0x00342, 0x00343, 0x00346};
constexpr std::array<uint32_t, channels> rf2525 = {0x20327, 0x20328, 0x20329, 0x2032a, 0x2032b,
                                                   0x2032c, 0x2032d, 0x2032e, 0x2032f, 0x20340,
                                                   0x20341, 0x20342, 0x20343, 0x20346};
constexpr std::array<uint32_t, channels> rf2525e = {0x2044d, 0x2044e, 0x2044f, 0x20460, 0x20461,
                                                    0x20462, 0x20463, 0x20464, 0x20465, 0x20466,
                                                    0x20467, 0x20468, 0x20469, 0x2046b};
// Neighbours share an R2 here (channels 2 and 3 both have 0x00227), so tune() needs R4 as well to
// tell them apart.
constexpr std::array<uint32_t, channels> rf2526 = {0x00226, 0x00227, 0x00227, 0x00228, 0x00228,
                                                   0x00229, 0x00229, 0x0022a, 0x0022a, 0x0022b,
                                                   0x0022b, 0x0022c, 0x0022c, 0x0022d};
constexpr uint32_t rf2526_odd = 0x00386;

// The top byte is widened to unsigned before the shift, since 0x80 << 24 would run into the sign
// bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

unsigned frequency_of(unsigned channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

unsigned default_unit;

// Register contents live in the banks "mac", "bbp" and "rf" of the base class; only the statistics
// and the beacon are kept here. The beacon timer depends on beacon_, 0x0464 and 0x0466 together,
// so code that changes one of them has to call time_beacons() afterwards.
class ural_adapter : public usb_wifi {
public:
    // The timer's callback holds this, so the adapter has to stay at one address for as long as
    // the timer can fire.
    ural_adapter(timeline& time, uint16_t vendor, uint16_t product)
        : usb_wifi(time, vendor, product), beacon_timer_(time, [this] { beacon(); })
    {
        // The last byte counts the adapters made, so the first gets 01 and two in one run differ;
        // it wraps after 256.
        mac_ = {0x02, 0x25, 0x70, 0x00, 0x00, uint8_t(++default_unit)};
    }

protected:
    void build_rom() override
    {
        rom_.assign(rom_size, 0);
        std::copy(mac_.begin(), mac_.end(), rom_.begin() + rom_mac);
        // The radio type sits in bits 11-13: type 5 gives 0x2800, stored low byte first as 00 28,
        // and radio() takes the 5 back out of the second byte.
        const uint16_t config = uint16_t(radio_ << 11);
        rom_[rom_config] = uint8_t(config);
        rom_[rom_config + 1] = uint8_t(config >> 8);
        for (size_t n = 0; n < channels; n++)
            rom_[rom_power + n] = uint8_t(power_);
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        switch (r.request) {
        case request_test_mode:
            log(format("%llu request %u 0x%04x 0x%04x", now_us(), r.request, r.value, r.index));
            return {usb_control_answer::ack};
        case request_write:
            write(r.index, r.value);
            return {usb_control_answer::ack};
        case request_read: {
            const uint16_t value = read(r.index);
            return usb_control_answer::with({uint8_t(value), uint8_t(value >> 8)});
        }
        case request_write_multi:
            // Words go in ascending order, so one block over 0x04d2 and 0x04d4 sets the low half
            // of a radio word before the high half sends it. An odd last byte is ignored.
            for (size_t n = 0; n + 1 < data.size(); n += 2)
                write(uint16_t(r.index + n), uint16_t(data[n] | data[n + 1] << 8));
            return {usb_control_answer::ack};
        case request_read_multi:
            return usb_control_answer::with(
                register_bytes(r.index, r.length, 2, [this](uint32_t reg) { return read(uint16_t(reg)); }));
        case request_eeprom:
            return usb_control_answer::with(rom_bytes(r.index, r.length));
        default:
            return {};
        }
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;

private:
    // What a read gives: what was written, but for the chip's own bits where no test froze them.
    uint16_t read(uint16_t reg)
    {
        // The counters are answered before the stored registers are looked at, so a value written
        // to this range never shows in a read. The exchange is what clears a counter, and a block
        // read clears each one it covers.
        if (reg >= reg_statistics && reg < reg_statistics + 2 * statistics_count) {
            const unsigned k = (reg - reg_statistics) / 2;
            return std::exchange(statistics_[k], 0);
        }
        const uint32_t value = stored("mac", reg);
        // A set bit in free is one the chip may decide; the others keep the stored value. With all
        // bits free the revision reads 0x0004, whatever was written there.
        const uint32_t free = free_bits("mac", reg);
        switch (reg) {
        case reg_revision:
            return uint16_t((value & ~free) | (revision & free));
        case reg_power_state:
            return uint16_t(value | (awake_bits & free));
        case reg_bbp_busy:
            return uint16_t(value & ~(bbp_busy & free));
        case reg_rf_high:
            return uint16_t(value & ~(rf_busy & free));
        default:
            return uint16_t(value);
        }
    }

    void write(uint16_t reg, uint16_t value)
    {
        // Returning early keeps the read command from being stored as a baseband write. If
        // register 3 holds 0x2a, writing 0x8300 leaves 0x832a in 0x04ce for the next read.
        if (reg == reg_bbp && (value & bbp_read)) {
            // A read of the baseband: the answer waits in the same register.
            const uint8_t bbp_reg = uint8_t((value >> 8) & 0x7f);
            uint32_t answer = stored("bbp", bbp_reg);
            // Register 0 answers with the version until something has put a value there, so a test
            // can set another one.
            if (bbp_reg == 0 && !registers("bbp").values.contains(0))
                answer = bbp_version;
            registers("mac").values[reg] = uint16_t((value & 0xff00) | (answer & 0xff));
            return;
        }
        store("mac", reg, value);
        // This comes after the store because time_beacons() reads both registers back. Each write
        // here starts a full new period.
        if (reg == reg_tsf || reg == reg_beacon_interval)
            time_beacons();
        // The register number is in the high byte and the value in the low one: 0x1142 puts 0x42
        // in register 17.
        if (reg == reg_bbp)
            store("bbp", (value >> 8) & 0x7f, value & 0xff);
        else if (reg == reg_rf_high) {
            // The high half triggers the transfer, so 0x04d2 must be written first. Its low two
            // bits name the radio register and the other 14 are the low end of a 20-bit word:
            // 0x1fda then 0x000c gives register 2 the value 0x7f6 | 0x30000 = 0x307f6, channel 1
            // of the first table.
            const uint32_t low = stored("mac", reg_rf_low);
            const uint32_t word = (low >> 2) | (uint32_t(value) & 0x3f) << 14;
            store("rf", low & 3, word);
            tune();
        }
    }

    // This is the address the driver wrote to 0x0404-0x0408, low byte first, not the one in the
    // ROM; filtering and acknowledging go by it.
    mac_address own_address()
    {
        mac_address a;
        for (unsigned k = 0; k < 3; k++) {
            const uint32_t word = stored("mac", reg_own_address + 2 * k);
            a[2 * k] = uint8_t(word);
            a[2 * k + 1] = uint8_t(word >> 8);
        }
        return a;
    }

    // The type is taken from the ROM image and not from radio_, so a changed ROM also changes the
    // table tune() uses. A ROM too short to hold it counts as type 0.
    unsigned radio() const { return rom_.size() > rom_config + 1 ? (rom_[rom_config + 1] >> 3) & 7 : 0; }

    // The channel is the one whose R2 the radio now holds.
    void tune()
    {
        // Index 2 is R2 and index 3 is R4, as the low two bits of the radio write number them.
        const uint32_t r2 = stored("rf", 2), r4 = stored("rf", 3);
        const std::array<uint32_t, channels>* table = nullptr;
        switch (radio()) {
        case 0:
            table = &rf2522;
            break;
        case 1:
        case 2:
            table = &rf2523;
            break;
        case 3:
            table = &rf2525;
            break;
        case 4:
            table = &rf2525e;
            break;
        case 5:
            table = &rf2526;
            break;
        default:
            return;
        }
        // When nothing matches, the old frequency stays, so a radio word that is no channel does
        // not move the receiver.
        for (unsigned c = 1; c <= channels; c++) {
            if ((*table)[c - 1] != r2)
                continue;
            // Odd channels need R4 at 0x00386 and even ones anything else: R2 0x00227 is channel 3
            // (2422 MHz) with that R4 and channel 2 (2417 MHz) without it.
            if (radio() == 5 && (c % 2 == 1) != (r4 == rf2526_odd))
                continue;
            frequency_ = uint16_t(frequency_of(c));
            return;
        }
    }

    // The beacon repeats from now while the chip has one and 0x0466 says so.
    void time_beacons()
    {
        if ((stored("mac", reg_tsf) & tsf_beacons) && !beacon_.empty())
            beacon_timer_.start_microseconds(beacon_period());
        else
            beacon_timer_.stop();
    }
    uint64_t beacon_period()
    {
        // 0x6400 is 25600 / 256 = 100 TU, or 102400 microseconds. The minimum of one TU keeps an
        // interval below 256, zero included, from giving a timer with no period.
        return std::max(1u, unsigned(stored("mac", reg_beacon_interval)) / beacon_unit) * tu_us;
    }
    void beacon()
    {
        // A tick that finds beacons switched off sends nothing and does not start the next one.
        if (!(stored("mac", reg_tsf) & tsf_beacons) || beacon_.empty())
            return;
        beacon_timer_.start_microseconds(beacon_period());
        // The copy leaves beacon_ without stamp and check sequence for the next round. The stamp
        // has to go in, low byte first, before the check sequence is computed over it; bulk_out()
        // has made sure that bytes 24-31 exist.
        std::vector<uint8_t> frame = beacon_;
        const uint64_t tsf = now_us();
        for (size_t k = 0; k < 8; k++)
            frame[timestamp_at + k] = uint8_t(tsf >> 8 * k);
        append_fcs(frame);
        transmit(beacon_rate_, std::move(frame));
    }

    void count(unsigned counter) { statistics_[counter]++; }
    // A retried frame is counted twice: after three retries both counter 6 and counter 8 go up.
    void acknowledged(unsigned retries) override
    {
        count(counter_ok);
        if (retries == 1)
            count(counter_retried_once);
        else if (retries > 1)
            count(counter_retried);
    }
    void unacknowledged() override { count(counter_failed); }

    std::array<uint16_t, statistics_count> statistics_ = {};
    timer beacon_timer_;
    std::vector<uint8_t> beacon_; // without its check sequence
    uint8_t beacon_rate_ = 2;
    bool beacon_next_ = false; // the zero byte that comes before a beacon was seen
};

// Checks the descriptor against the transfer and the frame, as the chip would before sending.
void ural_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    if (transfer.size() == 1 && transfer[0] == 0) {
        beacon_next_ = true;
        return;
    }
    if (transfer.size() < tx_descriptor) {
        refuse(format("a transfer of %zu bytes", transfer.size()));
        return;
    }
    const uint8_t* d = transfer.data();
    const uint32_t flags = le32(d);
    const size_t len = (flags >> 16) & 0xfff;
    const bool is_beacon = flags & tx_new_backoff;
    // The transfer is padded to an even length, so a 31-byte frame needs 20 + 31 + 1 = 52 bytes.
    size_t expected = (tx_descriptor + len + 1) & ~size_t(1);
    // A frame whose padded size is a multiple of 64 must carry two bytes more: 43 bytes make 64,
    // so 66 are expected. Beacons are exempt.
    if (expected % 64 == 0 && !is_beacon)
        expected += 2;
    // Ten bytes reach to the end of the first address; frame[2] to frame[4] are read below on the
    // strength of this.
    if (transfer.size() != expected || len < 10) {
        refuse(format("a transfer of %zu bytes for a frame of %zu", transfer.size(), len));
        return;
    }
    const uint8_t signal = d[8], service = d[9];
    std::string why;
    const auto [code, plcp] = check_ralink_plcp(d + 8, len, flags & tx_ofdm, 0xff, why);
    if (code == nullptr) {
        refuse(why);
        return;
    }
    std::vector<uint8_t> frame(transfer.begin() + tx_descriptor,
                               transfer.begin() + ptrdiff_t(tx_descriptor + len));
    if (is_beacon) {
        // The exchange comes first, so the zero byte is used up even when the beacon is then
        // refused, and the driver has to send it again. A refused beacon leaves the former one on
        // the air.
        if (!std::exchange(beacon_next_, false) || !(flags & tx_timestamp) || len < timestamp_at + 8) {
            refuse(format("a beacon of %zu bytes with flags 0x%08x", len, flags));
            return;
        }
        log(format("%llu beacon len=%zu rate=%u flags=0x%08x xfer=%zu", now_us(), len, code->rate, flags,
                   transfer.size()));
        beacon_ = std::move(frame);
        beacon_rate_ = code->rate;
        time_beacons();
        return;
    }
    // An ordinary frame between the zero byte and the beacon cancels the zero byte.
    beacon_next_ = false;
    log(format("%llu tx len=%zu rate=%u signal=0x%02x service=0x%02x plcp=%u flags=0x%08x xfer=%zu dur=%u",
               now_us(), len, code->rate, signal, service, plcp, flags, transfer.size(),
               unsigned(frame[2] | frame[3] << 8)));
    append_fcs(frame);
    // This is worked out before the frame is moved away. An acknowledgement is awaited only if the
    // descriptor asks for it and the group bit of the first address is clear.
    const bool unicast = !(frame[4] & 1);
    queue_out(std::move(frame), code->rate, unicast && (flags & tx_ack));
}

// A frame the filter drops is not acknowledged either, because both filter steps return before
// send_ack().
void ural_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    // Ten bytes of header and four of check sequence are the shortest frame, which is what an
    // acknowledgement has.
    if (b.size() < 14)
        return;
    const auto [good, type, to_me] = hear(b, own_address());
    const uint16_t filter = uint16_t(stored("mac", reg_rx_control));
    if ((filter & drop_all) || (!good && (filter & drop_crc)) || (type == 0x04 && (filter & drop_control)) ||
        ((filter & drop_to_ds) && (b[1] & 0x01)))
        return;
    if ((filter & drop_not_to_me) && !(b[4] & 1) && !to_me)
        return;
    // The chip acknowledges what it was sent.
    if (good && to_me && type != 0x04)
        send_ack(b, f.rate >= 12 && f.rate != 22 ? 12 : 2);

    const wifi_rate* code = wifi_rate_by_rate(f.rate);
    std::vector<uint8_t> unit = b;
    size_t length = b.size();
    uint32_t flags = good ? 0 : rx_crc_error;
    const lie told = take_lie();
    // Only the length told in the descriptor changes here; the bytes in unit stay as they were
    // heard.
    length = lied_length(told, length, 0xfff);
    switch (told) {
    case lie::crc:
        flags |= rx_crc_error;
        break;
    case lie::phy:
        flags |= rx_phy_error;
        break;
    case lie::cut:
        // A cut unit goes up without any descriptor.
        unit.resize(std::min<size_t>(unit.size(), 19));
        queue_in(unit);
        return;
    default:
        break;
    }
    if (code && code->ofdm)
        flags |= rx_ofdm;
    // A good OFDM frame of 100 bytes gives 0x00640040, and the descriptor starts with 40 00 64 00.
    flags |= uint32_t(length & 0xfff) << 16;
    // A signal of -60 dBm becomes 40; the clamp keeps the sum within the byte.
    const int rssi = std::clamp(int(f.signal) + rssi_offset, 0, 255);
    const uint8_t descriptor[rx_descriptor] = {uint8_t(flags),
                                               uint8_t(flags >> 8),
                                               uint8_t(flags >> 16),
                                               uint8_t(flags >> 24),
                                               code ? code->rx_code : uint8_t(0),
                                               uint8_t(rssi)};
    // The descriptor goes on after the filler step, so it is always the last 16 bytes of the
    // transfer.
    leave_filler(told, unit, unit.size());
    unit.insert(unit.end(), std::begin(descriptor), std::end(descriptor));
    queue_in(std::move(unit));
}

} // namespace

std::unique_ptr<usb_wifi> make_ural_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id)
{
    const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x0b05, 0x1707});
    return std::make_unique<ural_adapter>(time, vendor, product);
}

} // namespace decsim
