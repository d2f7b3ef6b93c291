// The Atheros USB profiles of the wireless adapter model: an AR9271 (version=9271, the default) and the
// AR7010 bridge with an AR9280 (version=9280) or an AR9287 (version=9287, device release 0x0202). The
// firmware is uploaded with vendor request 0x30 at 0x501000 and started with request 0x31 (0x9030 on the
// AR9271, 0x9060 on the AR7010); the model then announces itself on the interrupt IN pipe 0x83 with the
// HTC ready message, answers the service connections and the pipe configuration, and carries WMI commands
// on the interrupt OUT pipe 0x04: register reads and writes reach the chip's register file, every other
// command is acknowledged. In access-point mode it raises the beacon alert (event 2) every beacon interval.
//
// The register file answers: 0x4020 the revision; 0x7044 2 (on) once 0x7040 was set; 0x7000 and 0x9860
// bit 0 clear themselves; 0x9c20 bit 0 reads set; a read of 0x2000 + 4a starts a ROM read of word a that
// 0x407c answers. The channel is told from 0x9874. eeprom=swapped stores every ROM word byte-swapped.
//
// Frames leave on bulk OUT 0x01 behind a stream header, an HTC header and the firmware's frame header, and
// come in on bulk IN 0x82 as stream records of an HTC header, the 40-byte receive status and the frame with
// its check sequence (two pad bytes behind a 26- or 30-byte header). Lies: long and zero give the status a
// wrong length, huge sends the record as 2049 bytes, cut puts a filler record before it so that it crosses
// the 8192-byte transfer, phy gives an unknown rate code, crc a bad check sequence.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <algorithm>

namespace decsim {
namespace {

// Plays the adapter's firmware and chip as the driver sees them from outside. Vendor requests in
// class_request() collect the firmware and start it, after which bulk_out() sorts interrupt OUT
// traffic into htc_message(), which hands out the endpoint ids, and wmi(), which reaches the
// registers through read() and write(). Both answer through reply(), whose queue endpoint_in()
// drains. Data transfers go record by record from bulk_out() to frame_out(), which needs the ids
// from the service connections to size the header and the node rates from wmi() to pick a rate. In
// the other direction heard() acknowledges and filters an air frame by the stored registers, and
// rx_record() wraps it for bulk IN.
constexpr uint8_t request_download = 0x30, request_start = 0x31;
constexpr uint32_t firmware_base = 0x501000;
constexpr uint8_t intr_in = 3, intr_out = 4, data_out = 1;
constexpr uint8_t packet = 64;
constexpr uint16_t htc_ready = 1, htc_connect = 2, htc_connect_reply = 3, htc_setup_done = 4,
                   htc_config_pipe = 5, htc_config_reply = 6;
constexpr uint16_t wmi_reg_read = 23, wmi_reg_write = 24, wmi_node_create = 18, wmi_rate_update = 26,
                   wmi_vap_create = 21, wmi_vap_remove = 20, wmi_start_recv = 13, wmi_stop_recv = 14,
                   wmi_event_swba = 0x1002;
constexpr uint16_t stream_out_tag = 0x697e, stream_in_tag = 0x4e00;
constexpr uint32_t reg_cr = 0x0008, reg_srev = 0x4020, reg_rtc_rc = 0x7000, reg_rtc_reset = 0x7040,
                   reg_rtc_status = 0x7044, reg_agc_control = 0x9860, reg_rfbus_grant = 0x9c20,
                   reg_radio = 0x9c00, reg_rom_data = 0x407c, reg_synth = 0x9874, reg_sta_id0 = 0x8000,
                   reg_sta_id1 = 0x8004, reg_bss_id0 = 0x8008, reg_bss_id1 = 0x800c, reg_rx_filter = 0x803c,
                   reg_beacon_period = 0x8220;
// The end is exclusive: the window spans 0x2000 to 0x3ffc, one address for each of 0x800 ROM
// words.
constexpr uint32_t rom_window = 0x2000, rom_window_end = 0x2000 + 4 * 0x800;
// Reception needs the first bit set and the second clear in the stored value; heard() checks both,
// besides the WMI start.
constexpr uint32_t cr_rx_enable = 0x4, cr_rx_disable = 0x20;
constexpr uint32_t filter_ucast = 0x01, filter_mcast = 0x02, filter_bcast = 0x04, filter_control = 0x08,
                   filter_beacon = 0x10, filter_promisc = 0x20, filter_my_beacon = 0x200;
constexpr uint32_t radio_word = 0x0b000000;
constexpr size_t rx_limit = 8192, rx_record_max = 2048;
constexpr uint8_t first_endpoint = 2; // the ids the model hands out to the services, in order
// Signal strength is reported relative to this floor, so a frame heard at -40 dBm is given as 55.
constexpr int noise_floor = -95;

// rom_base counts 16-bit words while rom_size counts bytes: the 9271 image starts at byte 128 and
// ends before byte 504. rom_base also selects the image layout in build_rom(), so a new base value
// falls into the AR5416 branch unless one is added there.
struct profile {
    const char* version;
    uint16_t product, release;
    uint32_t srev;
    unsigned rom_base, rom_size; // words, bytes
    uint8_t chains;
    bool ar7010;
};
constexpr profile profiles[] = {
    {"9271", 0x9271, 0x0108, 0x001401ff | 0x2000 | 0x100, 64, 376, 1, false},
    {"9280", 0x7010, 0x0106, 0x000801ff | 0x2000 | 0x200, 256, 3256, 2, true},
    {"9287", 0x7010, 0x0202, 0x001801ff | 0x2000 | 0x200, 128, 727, 2, true},
    {"unknown", 0x9271, 0x0108, 0x001001ff | 0x2000, 64, 376, 1, false}, // a MAC version no family has
};

// HTC and WMI fields are big-endian, unlike the stream header around a data record and the ROM
// words, which are little-endian.
void put16be(std::vector<uint8_t>& v, uint16_t w)
{
    v.push_back(uint8_t(w >> 8));
    v.push_back(uint8_t(w));
}
void put32be(std::vector<uint8_t>& v, uint32_t w)
{
    for (int k = 3; k >= 0; k--)
        v.push_back(uint8_t(w >> 8 * k));
}
// Neither this nor be32_at() checks bounds; callers test the size of the vector first.
uint16_t be16_at(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] << 8 | v[at + 1]); }
uint32_t be32_at(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3];
}

// The chip's rate codes by rate in 500 kb/s.
uint8_t rate_code(uint8_t rate)
{
    constexpr std::pair<uint8_t, uint8_t> codes[] = {{2, 0x1b},  {4, 0x1a},  {11, 0x19}, {22, 0x18},
                                                     {12, 0x0b}, {18, 0x0f}, {24, 0x0a}, {36, 0x0e},
                                                     {48, 0x09}, {72, 0x0d}, {96, 0x08}, {108, 0x0c}};
    for (auto [r, c] : codes)
        if (r == rate)
            return c;
    // A rate outside the table is reported with the code of 1 Mb/s.
    return 0x1b;
}

// Holds what the firmware would remember between messages: the ids given to services, the rate of
// each node, and whether reception and access-point mode are on. The register values themselves
// live in the base class's "mac" space, so that a test's wifi-reg and wifi-stick act on what
// read() and heard() see.
class athn_adapter : public usb_wifi {
public:
    athn_adapter(timeline& time, uint16_t vendor, uint16_t product, const profile& p, bool swapped)
        : usb_wifi(time, vendor, product), p_(p), swapped_(swapped),
          beacon_timer_(time, [this] { beacon_alert(); })
    {
        // Counts adapters across the process, so that several on one air get different addresses.
        // Only the low byte is used, so the addresses repeat after 256 adapters.
        static unsigned unit;
        mac_ = {0x02, 0x03, 0x7f, 0x00, 0x00, uint8_t(++unit)};
        in_endpoint_ = 0x82;
        out_endpoint_ = 0x01;
        // Endpoints 1 to 4 are all declared as bulk OUT to the base class, which brings interrupt
        // OUT 0x04 to bulk_out() as well; last_out_endpoint_ tells them apart there.
        out_endpoints_ = 4;
        fault_endpoint_ = 0x01;
        release_ = p_.release;
    }

protected:
    void build_rom() override;
    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override;
    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}

    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override
    {
        return bulk_and_interrupt_configuration(index, 250, 0);
    }

    // Serves the interrupt pipe from interrupts_, one whole message per packet, and leaves the
    // other endpoints to the base class. reply() keeps messages within one packet, so nothing
    // needs splitting here.
    usb_in_answer endpoint_in(uint8_t endpoint) override
    {
        if (endpoint != intr_in)
            return usb_wifi::endpoint_in(endpoint);
        if (!configuration())
            return {usb_answer::stall};
        // While silenced, messages stay queued and are delivered after the fault is cleared; they
        // are not lost.
        if (silent_ || interrupts_.empty())
            return {usb_answer::nak};
        std::vector<uint8_t> m = std::move(interrupts_.front());
        interrupts_.pop_front();
        return {usb_answer::ack, false, m};
    }

    std::string command(const std::string& name, const std::string& rest) override
    {
        // A silent OUT pipe must also silence the interrupt IN pipe, which the base class does not
        // serve. The command still goes on to the base class, which handles the bulk pipes and the
        // answer.
        if (name == "fault") {
            arguments args(rest);
            const std::string pipe = args.word(), what = args.word();
            if (pipe == "out" && (what == "silent" || what == "clear"))
                silent_ = what == "silent";
        }
        return usb_wifi::command(name, rest);
    }

private:
    uint32_t read(uint32_t reg);
    void write(uint32_t reg, uint32_t value);
    void htc_message(const std::vector<uint8_t>& payload);
    void wmi(uint16_t cmd, uint16_t seq, const std::vector<uint8_t>& payload);
    void reply(uint8_t endpoint, const std::vector<uint8_t>& payload, bool prefix = false);
    void frame_out(const std::vector<uint8_t>& record);
    void tune(uint32_t synth);
    void beacon_alert();
    // Hides the base class's function of the same name, to put the simulated time before the
    // reason.
    void refuse(const std::string& why) { log(format("%llu tx refused: %s", now_us(), why.c_str())); }
    // The registers hold the address with its first octet in the lowest byte: 02:03:7f:00:00:01 is
    // 0x007f0302 in the low register and 0x0100 in the high one. The upper half of the high
    // register is ignored, so other bits may be kept there.
    mac_address address_at(uint32_t low, uint32_t high)
    {
        const uint32_t lo = stored("mac", low), hi = stored("mac", high);
        return {uint8_t(lo),       uint8_t(lo >> 8), uint8_t(lo >> 16),
                uint8_t(lo >> 24), uint8_t(hi),      uint8_t(hi >> 8)};
    }
    std::vector<uint8_t> rx_record(std::vector<uint8_t> frame, const air_frame& f, lie told);

    const profile p_;
    const bool swapped_;
    timer beacon_timer_;
    std::vector<uint8_t> firmware_;
    std::deque<std::vector<uint8_t>> interrupts_;
    bool started_ = false, powered_ = false, receiving_ = false, silent_ = false, hostap_ = false;
    // Zero in the last three means that the service is not connected yet. Handing out ids from 2
    // keeps them clear of 0, the HTC control endpoint.
    uint8_t next_endpoint_ = first_endpoint, ctrl_ep_ = 0, beacon_ep_ = 0, mgmt_ep_ = 0;
    std::set<uint8_t> data_eps_;
    // The word chosen by the last read in the ROM window, kept until 0x407c is read.
    uint32_t rom_address_ = 0;
    // In units of 500 kb/s, keyed by the node index that also appears in the header of a data
    // frame. frame_out() uses 1 Mb/s for a node without an entry.
    std::map<uint8_t, uint8_t> node_rate_; // the fastest rate of each firmware node
};

// Builds the image apart in `e`, with offsets counted from its own start, and copies it into the
// ROM at the end. The order matters: fields first, then the field reversal of a swapped image,
// then the checksum over the result, and last the byte swap of the whole ROM.
void athn_adapter::build_rom()
{
    // The image lies from word p_.rom_base on, in the layout of the chip; word 0 is the magic.
    const size_t base = 2 * size_t(p_.rom_base);
    // An odd size is rounded up so that the image fills whole words: 727 bytes take 728, and with
    // the base of 256 bytes the ROM has 984.
    rom_.assign(base + p_.rom_size + (p_.rom_size & 1), 0);
    std::vector<uint8_t> e(p_.rom_size + (p_.rom_size & 1), 0);
    const auto put16 = [&e](size_t at, uint16_t v) {
        e[at] = uint8_t(v);
        e[at + 1] = uint8_t(v >> 8);
    };
    put16(0, uint16_t(p_.rom_size));
    put16(4, uint16_t(14 << 12 | 22));                      // version 14.22
    // The conversion to std::string makes this a comparison of text; two plain character pointers
    // would be compared by address.
    e[6] = p_.version == std::string("9280") ? 0x03 : 0x02; // bands: 2 GHz, and 5 GHz on the AR9280
    std::copy(mac_.begin(), mac_.end(), e.begin() + 12);
    // A mask with one bit per chain, the same for both directions: two chains give 3, one gives 1.
    e[18] = e[19] = p_.chains == 2 ? 0x03 : 0x01;
    // Capped at 127, so that the byte stays positive if it is read as signed.
    const uint8_t pw = uint8_t(std::min(power_, 127u));
    if (p_.rom_base == 64) { // AR9285 layout
        e[72] = 0x06;        // gains 2 and 1
        e[76] = 6;           // overlap
        e[89] = 3;           // modal version
        put16(100, 0x8000);  // no spur
        // The same three values head the calibration blocks and the power rows below, so both
        // tables cover the same channels.
        const uint8_t piers[3] = {112, 137, 162};
        for (int p = 0; p < 3; p++) {
            e[120 + size_t(p)] = piers[p];
            for (int g = 0; g < 2; g++)
                for (int k = 0; k < 5; k++) {
                    // Each channel takes 20 bytes: two rows of five values, then two more rows of
                    // five that go with them. The values rise along a row (10, 20, 30, 40, 50 for
                    // the first), and the three blocks fill bytes 123 to 182, right up to the
                    // power table at 183.
                    e[123 + 20 * size_t(p) + 5 * size_t(g) + size_t(k)] = uint8_t(10 * (k + 1) + 4 * g);
                    e[123 + 20 * size_t(p) + 10 + 5 * size_t(g) + size_t(k)] = uint8_t(20 + 40 * k + 8 * g);
                }
        }
        for (size_t t : {size_t(183), size_t(198)})
            for (int r = 0; r < 3; r++) {
                e[t + 5 * size_t(r)] = piers[r];
                for (int k = 0; k < 4; k++)
                    e[t + 5 * size_t(r) + 1 + size_t(k)] = pw;
            }
    } else if (p_.rom_base == 128) { // AR9287 layout
        e[122] = 0x06;
        e[128] = 6;
        put16(175, 0x8000);
        const uint8_t piers[3] = {112, 137, 162};
        for (int p = 0; p < 3; p++) {
            e[195 + size_t(p)] = piers[p];
            for (int c = 0; c < 2; c++)
                for (int k = 0; k < 4; k++) {
                    // Each chain has a block of 120 bytes, of which three channels of 8 bytes are
                    // filled: 198 to 221 for the first chain and 318 to 341 for the second. Two
                    // blocks end at 438, where the power rows begin.
                    e[198 + 120 * size_t(c) + 8 * size_t(p) + size_t(k)] = uint8_t(20 + 4 * k);
                    e[198 + 120 * size_t(c) + 8 * size_t(p) + 4 + size_t(k)] = uint8_t(40 + 20 * k);
                }
        }
        for (size_t t : {size_t(438), size_t(453)})
            for (int r = 0; r < 3; r++) {
                e[t + 5 * size_t(r)] = piers[r];
                for (int k = 0; k < 4; k++)
                    e[t + 5 * size_t(r) + 1 + size_t(k)] = pw;
            }
    } else { // AR5416 layout
        for (size_t modal : {size_t(128), size_t(232)}) {
            e[modal + 38] = 0x06;
            e[modal + 46] = 6;
            put16(modal + 84, 0x8000);
        }
        // 0xff pads the lists to their fixed lengths. The lists sit back to back at 336 and 344
        // and end at 348, where the calibration data starts.
        const uint8_t bins2[4] = {112, 137, 162, 0xff};
        const uint8_t bins5[8] = {76, 100, 140, 0xff, 0xff, 0xff, 0xff, 0xff};
        std::copy(bins5, bins5 + 8, e.begin() + 336);
        std::copy(bins2, bins2 + 4, e.begin() + 344);
        for (int c = 0; c < 3; c++) {
            for (int p = 0; p < 8; p++)
                for (int k = 0; k < 20; k++) {
                    // The 20 bytes are four groups of five, because k % 5 starts the rising values
                    // again: 10, 20, 30, 40, 50. Three chain blocks of 320 bytes lead from 348 to
                    // 1308, the start of the 2 GHz data.
                    e[348 + 320 * size_t(c) + 40 * size_t(p) + size_t(k)] = uint8_t(10 + 2 * (k % 5) * 5);
                    e[348 + 320 * size_t(c) + 40 * size_t(p) + 20 + size_t(k)] = uint8_t(20 + 40 * (k % 5));
                }
            for (int p = 0; p < 4; p++)
                for (int k = 0; k < 20; k++) {
                    e[1308 + 160 * size_t(c) + 40 * size_t(p) + size_t(k)] = uint8_t(10 + 2 * (k % 5) * 5);
                    e[1308 + 160 * size_t(c) + 40 * size_t(p) + 20 + size_t(k)] = uint8_t(20 + 40 * (k % 5));
                }
        }
        // Each entry is the offset of a power table, its number of rows and the channels that head
        // them. A row is five bytes, a channel and four powers, so the three rows at 1972 end
        // where the table at 1987 begins.
        for (auto [at, n, bins] :
             {std::tuple<size_t, int, const uint8_t*>{1788, 8, bins5}, {1972, 3, bins2}, {1987, 4, bins2}})
            for (int r = 0; r < n; r++) {
                e[at + 5 * size_t(r)] = bins[r];
                for (int k = 0; k < 4; k++)
                    e[at + 5 * size_t(r) + 1 + size_t(k)] = pw;
            }
    }
    // A 16-bit field at an even offset is reversed here and again by the final word swap, so it
    // reads as its plain value. Single bytes are swapped only once: the address octets 02 03 come
    // out as 03 02 until the driver undoes the word swap.
    if (swapped_) {
        // Laid out by a big-endian host: the multi-byte fields are reversed, and every word reads swapped.
        const auto swap = [&e](size_t at, size_t n) {
            std::reverse(e.begin() + ptrdiff_t(at), e.begin() + ptrdiff_t(at + n));
        };
        for (size_t at : {0, 4, 8, 10, 20, 22, 24})
            swap(at, 2);
        if (p_.rom_base == 64) {
            swap(52, 4);
            swap(56, 4);
            for (size_t i = 0; i < 5; i++)
                swap(100 + 4 * i, 2);
        } else if (p_.rom_base == 128) {
            for (size_t at : {96, 100, 104})
                swap(at, 4);
            for (size_t i = 0; i < 5; i++)
                swap(175 + 4 * i, 2);
        } else {
            for (size_t modal : {size_t(128), size_t(232)}) {
                for (size_t w : {0, 4, 8, 12})
                    swap(modal + w, 4);
                for (size_t i = 0; i < 5; i++)
                    swap(modal + 84 + 4 * i, 2);
            }
        }
    }
    // The checksum word makes the XOR of all words read 0xffff.
    const size_t words = p_.rom_size / 2;
    // The checksum word at offset 2 is still zero here and so adds nothing to the sum. Fields
    // changed after this loop would make the checksum wrong.
    uint16_t sum = 0;
    for (size_t w = 0; w < words; w++)
        sum ^= uint16_t(e[2 * w] | e[2 * w + 1] << 8);
    // The final byte swap does not disturb the result: swapping the bytes of every word swaps
    // those of the XOR too, and 0xffff stays 0xffff.
    put16(2, uint16_t(sum ^ 0xffff));
    rom_[0] = 0x5a;
    rom_[1] = 0xa5;
    std::copy(e.begin(), e.end(), rom_.begin() + ptrdiff_t(base));
    if (swapped_)
        for (size_t at = 0; at + 1 < rom_.size(); at += 2)
            std::swap(rom_[at], rom_[at + 1]);
}

// Answers a register read from the stored value, with the changes the hardware would make on its
// own. Bits frozen by a test take precedence over these, so that a driver's polling loop can be
// made to time out. Reading may have a side effect: an address in the ROM window selects a word.
uint32_t athn_adapter::read(uint32_t reg)
{
    const auto& stuck = registers("mac").stuck;
    const auto found = stuck.find(reg);
    const uint32_t frozen = found == stuck.end() ? 0 : found->second;
    // Clears `bits` except the frozen ones. With 3 stored and bit 0 frozen at 1, the register
    // reads 1; without the freeze it reads 0.
    const auto selfclear = [&](uint32_t bits) { return stored("mac", reg) & ~(bits & ~frozen); };
    if (reg >= rom_window && reg < rom_window_end) {
        // A read of 0x2100 selects word 0x100 / 4 = 64. On the 9271 profile the next read of
        // 0x407c then gives bytes 128 and 129, the first word of the image, which holds its size,
        // 376.
        rom_address_ = (reg - rom_window) / 4;
        return 0;
    }
    switch (reg) {
    case reg_srev: // the profile's, unless a test set another
        return registers("mac").values.contains(reg) ? stored("mac", reg) : p_.srev;
    case reg_rtc_status:
        // Freezing any bit of this register hands the whole value over to the test, whatever
        // powered_ says.
        if (found != stuck.end())
            return stored("mac", reg);
        return powered_ ? 2 : 1;
    case reg_rtc_rc:
        return selfclear(3);
    case reg_agc_control:
        return selfclear(3);
    case reg_rfbus_grant:
        return found != stuck.end() ? stored("mac", reg) : stored("mac", reg) | 1;
    case reg_radio:
        return radio_word;
    case reg_rom_data: {
        // Past the end of the ROM, rom_bytes() gives 0xff, so the word reads 0xffff.
        const auto b = rom_bytes(2 * size_t(rom_address_), 2);
        const uint16_t w = uint16_t(b[0] | b[1] << 8);
        return (stored("mac", reg) & frozen) | w;
    }
    default:
        return stored("mac", reg);
    }
}

// Stores the value before acting on it. The effects below go by the value the driver sent, so they
// happen even where frozen bits keep it out of the register.
void athn_adapter::write(uint32_t reg, uint32_t value)
{
    store("mac", reg, value);
    if (reg == reg_rtc_reset && (value & 1))
        powered_ = true;
    if (reg == reg_synth)
        tune(value);
    // The period starts the timer only in access-point mode, so the interface has to be created
    // before this register is written. The value is in microseconds; the minimum of 1024 keeps a
    // zero period from raising alerts without pause.
    if (reg == reg_beacon_period && hostap_)
        beacon_timer_.start_microseconds(std::max<uint32_t>(value, 1024));
}

// Turns the synthesizer word back into MHz. The top bits choose between a fractional 2.4 GHz form,
// a fractional 5 GHz form and an integer form; a word that fits none gives 0, which leaves the
// adapter untuned.
void athn_adapter::tune(uint32_t v)
{
    unsigned f = 0;
    if ((v & 0x30000000) == 0x30000000) {
        const uint32_t x = v & 0x0fffffff;
        // The driver's division drops a fraction, so multiplying back would miss: 2412 * 65536 /
        // 15 is 10538188, and 10538188 * 15 / 65536 gives 2411. Trying each frequency in the
        // forward direction finds the exact one: 0x30a0cccc is 2412.
        for (unsigned c = 2400; c < 2500 && f == 0; c++)
            if (c * 65536 / 15 == x)
                f = c;
    } else if ((v & 0x10000000) != 0) {
        const uint32_t x = v & 0x0fffffff;
        for (unsigned c = 4900; c < 6000 && f == 0; c++)
            if (c * 32768 / 15 == x)
                f = c;
    } else if ((v & 0x0c000000) != 0) {
        // The divider's low nine bits come from bits 17 to 25 and its higher bits from bit 10
        // upwards. With both mode bits set a step is 20 MHz, otherwise 10: 0x0e060000 gives 259,
        // hence 5180 MHz.
        const uint32_t d = ((v >> 17) & 0x1ff) | ((v >> 1) & ~0x1ffu & 0xffff);
        f = (v & 0x0c000000) == 0x0c000000 ? d * 60 / 3 : d * 60 / 6;
    }
    log(format("%llu tuned %u", now_us(), f));
    frequency_ = uint16_t(f);
}

usb_control_answer athn_adapter::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.type != 0x40)
        return {};
    if (r.request == request_download) {
        // The request carries the address divided by 256: 0x5010 is offset 0 and 0x5020 offset
        // 4096. The subtraction wraps for an address below the base, which the first half of the
        // next test rejects.
        const size_t at = size_t(r.value) * 256 - firmware_base;
        if (size_t(r.value) * 256 < firmware_base || at > (1 << 20))
            return {};
        if (at == 0)
            log(format("%llu firmware upload begins", now_us()));
        // The buffer grows to the end of the furthest chunk, so chunks may come in any order; a
        // gap reads as zeros.
        if (firmware_.size() < at + data.size())
            firmware_.resize(at + data.size());
        std::copy(data.begin(), data.end(), firmware_.begin() + ptrdiff_t(at));
        return {usb_control_answer::ack};
    }
    if (r.request == request_start) {
        const uint16_t wanted = p_.ar7010 ? 0x9060 : 0x9030;
        // A rolling sum modulo 2^32, not a real CRC. It only serves the log, where a test can
        // compare two uploads.
        uint32_t crc = 0;
        for (uint8_t b : firmware_)
            crc = crc * 31 + b;
        log(format("%llu firmware %zu bytes, start 0x%04x, sum %08x", now_us(), firmware_.size(), r.value,
                   crc));
        // Tested after the log line, so that a wrong start address still shows up in the log.
        if (r.value != wanted)
            return {};
        started_ = true;
        std::vector<uint8_t> ready;
        put16be(ready, htc_ready);
        ready.insert(ready.end(), {0, 0, 0, 0});
        // The only message sent with the four-byte prefix; it goes out on endpoint 0, since no
        // service is connected yet.
        reply(0, ready, true);
        return {usb_control_answer::ack};
    }
    return {};
}

// Puts the eight-byte HTC header before `payload` and queues the message for endpoint_in(). The
// length field counts the payload alone, neither the header nor the prefix.
void athn_adapter::reply(uint8_t endpoint, const std::vector<uint8_t>& payload, bool prefix)
{
    std::vector<uint8_t> m;
    if (prefix)
        m.insert(m.end(), {0x00, 0xc6, 0x00, 0x00});
    m.insert(m.end(), {endpoint, 0});
    put16be(m, uint16_t(payload.size()));
    m.insert(m.end(), {0, 0, 0, 0});
    m.insert(m.end(), payload.begin(), payload.end());
    // A message has to fit one interrupt packet. A register read answers with 8 + 4 + 4n bytes, so
    // 13 registers fill the 64 exactly, and the answer to 14 is dropped and logged.
    if (m.size() > packet) {
        log(format("%llu interrupt message of %zu bytes dropped", now_us(), m.size()));
        return;
    }
    interrupts_.push_back(std::move(m));
}

void athn_adapter::htc_message(const std::vector<uint8_t>& p)
{
    if (p.size() < 2)
        return;
    const uint16_t id = be16_at(p, 0);
    std::vector<uint8_t> answer;
    if (id == htc_connect && p.size() >= 10) {
        const uint16_t svc = be16_at(p, 2);
        // An id is used up by every connection, known service or not, so the ids depend on the
        // order in which the driver connects. Both bulk directions later rely on what is
        // remembered here.
        const uint8_t ep = next_endpoint_++;
        if (svc == 0x0100)
            ctrl_ep_ = ep;
        else if (svc == 0x0101)
            beacon_ep_ = ep;
        else if (svc == 0x0104)
            mgmt_ep_ = ep;
        else if (svc >= 0x0105 && svc <= 0x0108)
            data_eps_.insert(ep);
        log(format("%llu htc connect 0x%04x dl %u ul %u -> %u", now_us(), svc, p[6], p[7], ep));
        put16be(answer, htc_connect_reply);
        put16be(answer, svc);
        answer.insert(answer.end(), {0, ep, 0, 0, 0, 0});
        reply(0, answer);
    } else if (id == htc_config_pipe && p.size() >= 4) {
        log(format("%llu htc pipe %u credits %u", now_us(), p[2], p[3]));
        put16be(answer, htc_config_reply);
        answer.insert(answer.end(), {p[2], 0});
        reply(0, answer);
    } else if (id == htc_setup_done) {
        log(format("%llu htc setup complete", now_us()));
    }
}

// Runs one command and queues its answer, which repeats the command and sequence number so that
// the driver can match it. `p` still begins with those two fields: it must hold at least four
// bytes, and arguments are counted from offset 4.
void athn_adapter::wmi(uint16_t cmd, uint16_t seq, const std::vector<uint8_t>& p)
{
    std::string hex;
    for (size_t i = 4; i < p.size(); i++)
        hex += format("%02x", p[i]);
    log(format("%llu wmi %u %zu %s", now_us(), cmd, p.size() - 4, hex.c_str()));
    std::vector<uint8_t> answer;
    put16be(answer, cmd);
    put16be(answer, seq);
    switch (cmd) {
    case wmi_reg_read:
        // The registers are read in the order asked, so a single command can select a ROM word and
        // fetch it with the next address.
        for (size_t at = 4; at + 4 <= p.size(); at += 4)
            put32be(answer, read(be32_at(p, at)));
        break;
    case wmi_reg_write:
        // Takes address and value pairs in order; a remainder shorter than a pair is ignored.
        for (size_t at = 4; at + 8 <= p.size(); at += 8)
            write(be32_at(p, at), be32_at(p, at + 4));
        break;
    case wmi_vap_create:
        // The mode is a 32-bit value at byte 7 of the arguments, not aligned. A command too short
        // to hold it counts as not being an access point.
        hostap_ = p.size() >= 4 + 11 && be32_at(p, 4 + 7) == 6;
        break;
    case wmi_vap_remove:
        hostap_ = false;
        beacon_timer_.stop();
        break;
    case wmi_start_recv:
        receiving_ = true;
        break;
    case wmi_stop_recv:
        receiving_ = false;
        break;
    case wmi_rate_update:
        if (p.size() >= 4 + 68) {
            uint8_t best = 2;
            // Byte 6 of the arguments is the number of rates that follow, used up to 15. The top
            // bit marks a basic rate and is masked off: 0x82, 0x84, 0x8b, 0x96 become 2, 4, 11,
            // 22, and the node gets 22, or 11 Mb/s.
            for (unsigned k = 0; k < p[4 + 6] && k < 15; k++)
                best = std::max<uint8_t>(best, p[4 + 7 + k] & 0x7f);
            node_rate_[p[4]] = best;
        }
        break;
    case wmi_node_create:
    default:
        break;
    }
    // Commands the model does nothing for are answered as well, since a driver waits for each
    // reply.
    reply(ctrl_ep_, answer);
}

void athn_adapter::bulk_out(std::vector<uint8_t> t)
{
    if (last_out_endpoint_ == intr_out) {
        // Messages are ignored until the firmware was started, as nothing would be running to read
        // them.
        if (!started_ || t.size() < 8)
            return;
        const uint16_t plen = be16_at(t, 2);
        std::vector<uint8_t> payload(t.begin() + 8, t.end());
        if (payload.size() != plen) {
            log(format("%llu htc frame of %zu bytes says %u", now_us(), payload.size(), plen));
            return;
        }
        // Endpoint 0 is tested first because ctrl_ep_ is also 0 until its service is connected;
        // handshake messages must not be taken for commands.
        if (t[0] == 0)
            htc_message(payload);
        else if (t[0] == ctrl_ep_ && payload.size() >= 4)
            wmi(be16_at(payload, 0), be16_at(payload, 2), payload);
        return;
    }
    if (last_out_endpoint_ != data_out)
        return;
    size_t at = 0;
    // A transfer may hold several records, each behind a little-endian length and tag. A bad
    // header ends the walk, since the next record cannot be found without it, but records before
    // it have already been sent.
    while (at + 4 <= t.size()) {
        const uint16_t len = uint16_t(t[at] | t[at + 1] << 8), tag = uint16_t(t[at + 2] | t[at + 3] << 8);
        if (tag != stream_out_tag || at + 4 + len > t.size()) {
            refuse(format("stream header len %u tag 0x%04x in %zu bytes", len, tag, t.size()));
            return;
        }
        frame_out(std::vector<uint8_t>(t.begin() + ptrdiff_t(at + 4), t.begin() + ptrdiff_t(at + 4 + len)));
        at += 4 + len;
        // Records start at multiples of four, and the length leaves out the padding: a 61-byte
        // record at 0 ends at 65, and the next begins at 68.
        at = (at + 3) & ~size_t(3);
    }
}

// Takes one record without its stream header, strips the HTC header and the firmware's frame
// header, and queues the frame. The size of the latter depends on the service behind the endpoint,
// so ids from htc_message() are needed to find where the frame starts.
void athn_adapter::frame_out(const std::vector<uint8_t>& r)
{
    if (r.size() < 8 || be16_at(r, 2) != r.size() - 8) {
        refuse(format("htc length in a record of %zu bytes", r.size()));
        return;
    }
    const uint8_t ep = r[0];
    size_t header;
    uint8_t rate = 2;
    if (ep == beacon_ep_)
        header = 4;
    else if (ep == mgmt_ep_)
        header = 8;
    else if (data_eps_.contains(ep)) {
        header = 36;
        if (r.size() >= 8 + 36) {
            // The second byte of the data header is the node index. Management frames and beacons
            // have no such lookup and go at 1 Mb/s.
            const auto found = node_rate_.find(r[8 + 1]);
            rate = found == node_rate_.end() ? 2 : found->second;
        }
    } else {
        refuse(format("endpoint %u", ep));
        return;
    }
    // Ten bytes reach to the end of the receiver address, which the acknowledgement test below
    // looks into.
    if (r.size() < 8 + header + 10) {
        refuse(format("frame of %zu bytes", r.size()));
        return;
    }
    std::vector<uint8_t> frame(r.begin() + ptrdiff_t(8 + header), r.end());
    if (ep == beacon_ep_) {
        const uint64_t tsf = now_us();
        // Fills in the beacon's timestamp, eight little-endian bytes behind the 24-byte header. It
        // has to happen before append_fcs(), or the check sequence would not match.
        for (int k = 0; k < 8 && frame.size() >= 32; k++)
            frame[24 + size_t(k)] = uint8_t(tsf >> 8 * k);
    }
    log(format("%llu tx ep=%u len=%zu rate=%u", now_us(), ep, frame.size(), rate));
    append_fcs(frame);
    // Group-addressed and control frames get no acknowledgement, so waiting for one would only
    // cause resends.
    const bool unicast = !(frame[4] & 1) && (frame[0] & 0x0c) != 0x04;
    queue_out(std::move(frame), rate, unicast);
}

void athn_adapter::beacon_alert()
{
    if (!hostap_)
        return;
    std::vector<uint8_t> event;
    put16be(event, wmi_event_swba);
    put16be(event, 0);
    reply(ctrl_ep_, event);
    // The timer is started anew for each alert, with the period read from the register again, so a
    // changed period takes effect at the next beacon.
    beacon_timer_.start_microseconds(std::max<uint32_t>(stored("mac", reg_beacon_period), 1024));
}

// Builds the HTC header, receive status and frame for one heard frame, bent as `told` asks. The
// length in the HTC header counts the bytes really behind it, including any filler, so a long or
// zero lie shows in the status alone.
std::vector<uint8_t> athn_adapter::rx_record(std::vector<uint8_t> frame, const air_frame& f, lie told)
{
    // Two pad bytes behind a QoS three-address or a four-address header.
    const uint8_t type = frame[0] & 0x0c;
    // Padding brings the body to a multiple of four: a 26-byte header becomes 28 and a 30-byte one
    // 32, while 24 and 32 need none. The type is tested along with bit 0x80 because management
    // frames such as beacons also set that bit.
    if ((type == 0x08 || type == 0x00) && frame.size() >= 32) {
        const bool qos = type == 0x08 && (frame[0] & 0x80);
        const bool four = (frame[1] & 3) == 3;
        const size_t header = (four ? 30 : 24) + (qos ? 2 : 0);
        if (header == 26 || (header == 30 && !qos))
            frame.insert(frame.begin() + ptrdiff_t(header), {0, 0});
    }
    // Spoiled only now, as heard() drops frames whose check sequence is bad on the air.
    if (told == lie::crc)
        frame.back() ^= 0xff;
    std::vector<uint8_t> status(40, 0);
    const uint64_t tsf = now_us();
    // Big-endian here, whereas the timestamp put into a beacon is little-endian.
    for (int k = 0; k < 8; k++)
        status[size_t(k)] = uint8_t(tsf >> (56 - 8 * k));
    unsigned datalen = unsigned(frame.size());
    if (told == lie::long_length)
        datalen += 100;
    if (told == lie::zero)
        datalen = 0;
    status[8] = uint8_t(datalen >> 8);
    status[9] = uint8_t(datalen);
    status[12] = uint8_t(int(f.signal) - noise_floor);
    status[20] = told == lie::phy ? 0x7f : rate_code(f.rate);
    // Inside the record, behind the frame: only the status's length shows the lie.
    leave_filler(told, frame, frame.size());
    std::vector<uint8_t> body = {mgmt_ep_ ? mgmt_ep_ : uint8_t(1), 0, 0, 0, 0, 0, 0, 0};
    const size_t plen = status.size() + frame.size();
    body[2] = uint8_t(plen >> 8);
    body[3] = uint8_t(plen);
    body.insert(body.end(), status.begin(), status.end());
    body.insert(body.end(), frame.begin(), frame.end());
    // One byte over the maximum. The HTC length was written before, so it does not count this
    // padding.
    if (told == lie::huge)
        body.resize(rx_record_max + 1, 0xee);
    return body;
}

// Handles an acknowledgement first, then answers the frame, and only then filters it. An ACK
// therefore ends a wait even with the receiver off, and a frame for this adapter is acknowledged
// even if the filter keeps it from the driver.
void athn_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    // The length of an ACK with its check sequence, the shortest frame looked at; the address
    // comparisons below rely on it.
    if (b.size() < 14)
        return;
    const bool good = fcs_good(b);
    const mac_address me = address_at(reg_sta_id0, reg_sta_id1);
    const bool to_me = std::equal(me.begin(), me.end(), b.begin() + 4);
    const uint8_t type = b[0] & 0x0c;
    if (good && b[0] == 0xd4 && to_me)
        ack_heard();
    if (!receiving_ || !(stored("mac", reg_cr) & cr_rx_enable) || (stored("mac", reg_cr) & cr_rx_disable))
        return;
    if (good && to_me && type != 0x04 && b.size() >= 16) {
        std::vector<uint8_t> ack = {0xd4, 0x00, 0x00, 0x00};
        ack.insert(ack.end(), b.begin() + 10, b.begin() + 16);
        append_fcs(ack);
        // Rates from 6 Mb/s up are OFDM, except 22, which is CCK at 11 Mb/s. The ACK goes at 6
        // Mb/s for an OFDM frame and at 1 Mb/s otherwise: 108 gives 12, 22 gives 2.
        transmit(f.rate >= 12 && f.rate != 22 ? 12 : 2, ack);
    }
    if (!good)
        return;
    const uint32_t filter = stored("mac", reg_rx_filter);
    bool pass = filter & filter_promisc;
    const bool group = b[4] & 1,
               broadcast = std::all_of(b.begin() + 4, b.begin() + 10, [](uint8_t x) { return x == 0xff; });
    if (type == 0x04)
        pass |= (filter & filter_control) != 0;
    else if (type == 0x00 && (b[0] & 0xf0) == 0x80 && b.size() >= 22) {
        // The station's own beacons are told by the BSSID at bytes 16 to 21, hence the size test.
        // Beacons are judged here and not as broadcasts, so the broadcast filter alone does not
        // let them in.
        const mac_address bss = address_at(reg_bss_id0, reg_bss_id1);
        pass |= (filter & filter_beacon) ||
                ((filter & filter_my_beacon) && std::equal(bss.begin(), bss.end(), b.begin() + 16));
    } else if (broadcast)
        pass |= (filter & filter_bcast) != 0;
    else if (group)
        pass |= (filter & filter_mcast) != 0;
    else
        pass |= to_me && (filter & filter_ucast);
    if (!pass)
        return;
    // Taken after the filter, so that frames the driver never gets do not use up the lies a test
    // asked for.
    const lie told = take_lie();
    std::vector<uint8_t> body = rx_record(b, f, told);
    std::vector<uint8_t> unit;
    // Adds a record behind its stream header and pads to a multiple of four. The length excludes
    // the padding.
    const auto record = [&unit](const std::vector<uint8_t>& r) {
        unit.push_back(uint8_t(r.size()));
        unit.push_back(uint8_t(r.size() >> 8));
        unit.push_back(uint8_t(stream_in_tag));
        unit.push_back(uint8_t(stream_in_tag >> 8));
        unit.insert(unit.end(), r.begin(), r.end());
        while (unit.size() % 4)
            unit.push_back(0xee);
    };
    if (told == lie::cut || told == lie::huge) {
        // A filler record on the HTC control endpoint puts this one across the end of the first transfer.
        const size_t filler = rx_limit - 4 - 4 - std::min<size_t>(body.size() / 2, 1024);
        std::vector<uint8_t> r(filler & ~size_t(3), 0xee);
        r[0] = 0;
        r[2] = uint8_t((r.size() - 8) >> 8);
        r[3] = uint8_t(r.size() - 8);
        record(r);
        log(format("%llu rx record of %zu bytes across transfers", now_us(), body.size()));
    }
    record(body);
    queue_in(std::move(unit));
}

} // namespace

// The version alone picks the profile. An explicit id changes only the vendor and product numbers
// the device shows, so the chip's behaviour stays that of the profile.
std::unique_ptr<usb_wifi> make_athn_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version, const std::string& eeprom)
{
    for (const profile& p : profiles)
        if (version == p.version) {
            const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x0cf3, p.product});
            return std::make_unique<athn_adapter>(time, vendor, product, p, eeprom == "swapped");
        }
    throw user_error("no athn profile has version " + version + " (9271, 9280, 9287, unknown)");
}

} // namespace decsim
