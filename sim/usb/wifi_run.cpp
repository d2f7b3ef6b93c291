// The RT2860/RT3070/RT5390 family profile of the wireless adapter model, one profile per MAC version
// (version=2860, 3070, 3071, 3572, 3593, 5390, 5392, 5592). The 32-bit MAC registers lie behind vendor
// requests 2 (16 bits), 6 (blocks) and 7 (reads of 4 or 12 bytes); request 1 resets the chip (value 1) or
// starts the microcode written at 0x3000 (value 8); request 9 reads the EEPROM. Versions from 0x3071 keep
// their ROM in an EFUSE instead, read through 0x0580 in blocks of 16 bytes, a block all of 0xff being
// unprogrammed: its read leaves stale words in the data registers.
//
// What the chip answers: the identity at 0x1000; the DMA (0x0208) and MAC (0x1200) busy bits and the
// mailbox's busy bit (0x7010, once a command is written to 0x0404) read clear; 0x0400 bit 7 sets once the
// microcode runs and command 0x72 came. The baseband lies behind 0x101c, the radio behind 0x0500 (byte
// registers) or 0x1020 (the RT2860's serial words). The transmit statistics at 0x170c-0x1714 clear on read.
// Baseband register 55 gives the receive filter's power: the passband tone (BBP 24 = 0) reads 0x60, the
// stopband tone 0x60 less four times RF 24's low six bits.
//
// The channel is told from the radio programming through the frequency tables: the rows the chip's
// documentation gives, and with tables=DIR those of rt3070_freqs.tbl, rt2860_rf2850.tbl and
// rt5592_freqs_20mhz.tbl. Frames go out on four bulk OUT endpoints, each behind a TXD and a TXWI, and come in
// as units of a DMA length, an RXWI, the frame without its check sequence, padding and the RXD flags; a
// transmitted frame whose header is not a whole number of words is two bytes longer than its MPDU length;
// while 0x02a0 allows it, units share transfers of up to 4096 bytes (a lying odd unit goes in a transfer of
// its own). The chip repeats the beacon at 0x7800 while 0x1114 says so. The receive filter 0x1400 drops, by
// bit: 0 bad check sequences, 2 unicast frames for another station, 10 ACKs, 11 CTS, 12 RTS, 13 PS-Polls.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace decsim {
namespace {

constexpr uint8_t request_reset = 1, request_write_2 = 2, request_write_block = 6, request_read = 7,
                  request_eeprom = 9;
constexpr uint16_t reset_chip = 1, start_mcu = 8;
constexpr uint32_t reg_dma = 0x0208, reg_usb_dma = 0x02a0, reg_sys_ctrl = 0x0400, reg_host_cmd = 0x0404,
                   reg_rf_window = 0x0500, reg_efuse = 0x0580, reg_efuse_data = 0x0590, reg_debug = 0x05e8,
                   reg_version = 0x1000, reg_mac_ctrl = 0x1004, reg_own_address = 0x1008, reg_bbp = 0x101c,
                   reg_rf_serial = 0x1020, reg_beacon_time = 0x1114, reg_mac_status = 0x1200,
                   reg_rx_filter = 0x1400, reg_statistics = 0x170c, reg_mailbox = 0x7010, reg_beacon = 0x7800;
constexpr uint32_t dma_busy = 0x0a, mac_busy = 0x03, mcu_ready = 1 << 7, mailbox_busy = 1 << 24;
constexpr uint32_t efuse_selected = 1u << 31, efuse_kick = 1 << 30, efuse_unprogrammed = 0x3f;
constexpr uint32_t bbp_kick = 1 << 17, bbp_read = 1 << 16, rf_kick = 1 << 17, rf_write = 1 << 16,
                   rf_serial_busy = 1u << 31;
constexpr uint32_t mac_rx_enable = 1 << 3, usb_rx_enable = 1 << 22, usb_rx_aggregate = 1 << 21;
constexpr uint32_t beacon_enable = 1 << 20;
constexpr uint32_t drop_crc = 1 << 0, drop_not_to_me = 1 << 2, drop_ack = 1 << 10, drop_cts = 1 << 11,
                   drop_rts = 1 << 12, drop_pspoll = 1 << 13;
constexpr uint8_t cmd_rf_reset = 0x72;
constexpr uint8_t bbp_version = 0x11;
constexpr uint8_t passband_power = 0x60;
constexpr uint32_t stale_word = 0x5a5a5a5a;
constexpr size_t rom_words = 0x100, slots = 53;
constexpr size_t aggregate_limit = 4096;
constexpr uint32_t odd_length = 6; // a unit's DMA length that is not whole words
constexpr uint32_t rx_crc_error = 1 << 8, rx_mic_error = 1 << 10, rx_pad = 1 << 14;
constexpr unsigned tu_us = 1024;
constexpr uint8_t lna_gain = 0x10; // of every channel group in the generated ROM

struct profile {
    uint16_t version, revision, rf;
    uint8_t tx_chains, rx_chains;
    bool efuse;
};
constexpr profile profiles[] = {
    {0x2860, 0x0102, 2, 1, 2, false},     {0x3070, 0x0201, 5, 1, 1, false},
    {0x3071, 0x0214, 5, 1, 1, true},      {0x3572, 0x0221, 9, 2, 2, true},
    {0x3593, 0x0211, 13, 3, 3, true},     {0x5390, 0x0502, 0x5370, 1, 1, true},
    {0x5392, 0x0223, 0x5372, 2, 2, true}, {0x5592, 0x0222, 15, 2, 2, true},
};

constexpr uint8_t slot_channels[slots] = {
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  36,  38,  40,  44,
    46,  48,  52,  54,  56,  60,  62,  64,  100, 102, 104, 108, 110, 112, 116, 118, 120, 124,
    126, 128, 132, 134, 136, 140, 149, 151, 153, 157, 159, 161, 165, 167, 169, 171, 173,
};

unsigned frequency_of(unsigned channel)
{
    if (channel == 14)
        return 2484;
    return channel < 14 ? 2407 + 5 * channel : 5000 + 5 * channel;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(std::vector<uint8_t>& v, uint32_t w)
{
    for (int k = 0; k < 4; k++)
        v.push_back(uint8_t(w >> 8 * k));
}

// The rates by the TXWI's PHY word: mode 0 CCK with MCS 0-3, mode 1 OFDM with MCS 0-7.
constexpr uint8_t cck_rates[4] = {2, 4, 11, 22};
constexpr uint8_t ofdm_rates[8] = {12, 18, 24, 36, 48, 72, 96, 108};

unsigned default_unit;

class run_adapter : public usb_wifi {
public:
    run_adapter(timeline& time, uint16_t vendor, uint16_t product, const profile& p,
                const std::string& tables)
        : usb_wifi(time, vendor, product), p_(p), beacon_timer_(time, [this] { beacon(); })
    {
        mac_ = {0x02, 0x28, 0x70, 0x00, 0x00, uint8_t(++default_unit)};
        out_endpoints_ = 4;
        power_ = 5;
        // The rows the documentation gives; a maker's file gives them all.
        freqs_ = {{0, {0xf1, 2, 2}}, {1, {0xf1, 2, 7}}, {13, {0xf8, 2, 4}}, {14, {0x56, 0, 4}}};
        rf2850_ = {{0, {1, 0x100bb3, 0x1301e1, 0x05a014, 0x1402}},
                   {1, {2, 0x100bb3, 0x1301e1, 0x05a014, 0x1407}},
                   {14, {36, 0x100bb3, 0x130266, 0x056014, 0x1408}}};
        freqs_5592_ = {{0, {0x1e2, 4, 0x0a, 3}}};
        if (!tables.empty()) {
            load(tables + "/rt3070_freqs.tbl", freqs_);
            load(tables + "/rt2860_rf2850.tbl", rf2850_);
            load(tables + "/rt5592_freqs_20mhz.tbl", freqs_5592_);
        }
    }

protected:
    void build_rom() override;
    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override;
    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;

private:
    static void load(const std::string& path, std::map<unsigned, std::vector<uint32_t>>& table)
    {
        const auto rows = read_wifi_table(path).rows;
        for (size_t i = 0; i < rows.size(); i++)
            table[unsigned(i)] = rows[i];
    }

    unsigned txwi_size() const { return p_.version == 0x5592 ? 20 : 16; }
    unsigned rxwi_size() const { return p_.version == 0x5592 ? 24 : p_.version == 0x3593 ? 20 : 16; }

    uint16_t rom_word(size_t word) const
    {
        const auto b = rom_bytes(2 * word, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    void set_word(size_t word, uint16_t value)
    {
        rom_[2 * word] = uint8_t(value);
        rom_[2 * word + 1] = uint8_t(value >> 8);
    }

    uint32_t read(uint32_t reg);
    void write(uint32_t reg, uint32_t value);
    void write_half(uint32_t address, uint16_t value);
    void flush_half();
    void bbp_access(uint32_t value);
    void rf_access(uint32_t value);
    void rf_serial(uint32_t value);
    void efuse_read(uint32_t value);
    void host_command(uint32_t cmd);
    void tune(unsigned slot);
    void try_tune();
    uint8_t rf(uint8_t reg) { return uint8_t(stored("rf", reg)); }
    mac_address own_address();
    void beacon();
    // A receive unit: DMA length, RXWI (frame length `length`), the frame padded to whole words, RXD flags.
    std::vector<uint8_t> rx_unit(const std::vector<uint8_t>& frame, unsigned length, uint16_t phy,
                                 uint8_t rssi, uint32_t flags);
    void acknowledged(unsigned retries) override { statistics_[1] += 1 + (uint32_t(retries) << 16); }
    void unacknowledged() override { statistics_[0] += 1; }

    const profile p_;
    timer beacon_timer_;
    std::array<uint32_t, 3> statistics_ = {};
    bool running_ = false, ready_ = false;
    std::optional<std::pair<uint32_t, uint16_t>> half_; // a low half waiting for its high one
    std::map<unsigned, std::vector<uint32_t>> freqs_, rf2850_, freqs_5592_;
};

void run_adapter::build_rom()
{
    rom_.assign(2 * rom_words, 0xff);
    for (size_t i = 0; i < 3; i++)
        set_word(1 + i + 1, uint16_t(mac_[2 * i] | mac_[2 * i + 1] << 8));
    const uint16_t chains = uint16_t(p_.tx_chains << 4 | p_.rx_chains);
    if (p_.version == 0x5390 || p_.version == 0x5392) {
        set_word(0x00, p_.rf);
        set_word(0x1a, chains);
    } else {
        set_word(0x1a, uint16_t((p_.rf & 0xf) << 8 | chains));
    }
    set_word(0x1b, 0x0000); // no external LNA, no DAC patch
    set_word(0x1d, 0x02ff); // no frequency offset, LED mode 2
    set_word(0x1e, 0x1111);
    set_word(0x1f, 0x2222);
    set_word(0x20, 0x3333);
    const bool rt3593 = p_.version == 0x3593;
    set_word(rt3593 ? 0x26 : 0x22, uint16_t(lna_gain << 8 | lna_gain));
    set_word(rt3593 ? 0x28 : 0x23, 0x0000); // RSSI offsets 0
    set_word(rt3593 ? 0x29 : 0x24, uint16_t(lna_gain << 8 | 0x00));
    set_word(rt3593 ? 0x2a : 0x25, 0x0000);
    set_word(rt3593 ? 0x2b : 0x26, uint16_t(lna_gain << 8 | 0x00));
    if (rt3593)
        set_word(0x27, uint16_t(lna_gain << 8 | lna_gain));
    const uint16_t pair = uint16_t(power_ << 8 | power_);
    const size_t two[] = {0x29, 0x30, 0x3e}, five[] = {0x3c, 0x53, 0x7f};
    for (size_t chain = 0; chain < 2; chain++) {
        for (size_t w = 0; w < 7; w++)
            set_word(two[chain] + w, pair);
        for (size_t w = 0; w < 20; w++)
            set_word(five[chain] + w, pair);
    }
    // Vendor baseband pairs: one to apply, one naming no register.
    if (p_.version < 0x3593) {
        set_word(0x78, 0x0142);
        set_word(0x79, 0xff00);
    }
}

uint32_t run_adapter::read(uint32_t reg)
{
    if (reg >= reg_statistics && reg < reg_statistics + 12)
        return std::exchange(statistics_[(reg - reg_statistics) / 4], 0);
    const uint32_t value = stored("mac", reg);
    const uint32_t free = free_bits("mac", reg);
    switch (reg) {
    case reg_version:
        if (!registers("mac").values.contains(reg))
            return (value & ~free) | ((uint32_t(p_.version) << 16 | p_.revision) & free);
        return value;
    case reg_dma:
        return value & ~(dma_busy & free);
    case reg_mac_status:
        return value & ~(mac_busy & free);
    case reg_sys_ctrl:
        return ready_ ? value | (mcu_ready & free) : value;
    case reg_efuse:
        return p_.efuse ? value | (efuse_selected & free) : value & ~efuse_selected;
    default:
        return value;
    }
}

void run_adapter::write(uint32_t reg, uint32_t value)
{
    const uint32_t free = free_bits("mac", reg);
    store("mac", reg, value);
    auto& v = registers("mac").values[reg];
    switch (reg) {
    case reg_bbp:
        if (value & bbp_kick)
            bbp_access(value);
        return;
    case reg_rf_window:
        if (value & rf_kick)
            rf_access(value);
        return;
    case reg_rf_serial:
        v &= ~(rf_serial_busy & free);
        rf_serial(value);
        return;
    case reg_efuse:
        if (value & efuse_kick)
            efuse_read(value);
        return;
    case reg_host_cmd:
        host_command(value);
        return;
    case reg_beacon_time:
        if ((value & beacon_enable) && (value & 0xffff))
            beacon_timer_.start_microseconds(std::max(1u, (value & 0xffff) / 16) * tu_us);
        else
            beacon_timer_.stop();
        return;
    default:
        return;
    }
}

// A 32-bit register written as two halves is logged once, whole.
void run_adapter::write_half(uint32_t address, uint16_t value)
{
    const uint32_t reg = address & ~3u;
    if ((address & 3) == 0) {
        flush_half();
        half_ = {{reg, value}};
        return;
    }
    uint32_t low = stored("mac", reg) & 0xffff;
    if (half_ && half_->first == reg)
        low = half_->second;
    half_.reset();
    write(reg, uint32_t(value) << 16 | low);
}

void run_adapter::flush_half()
{
    if (!half_)
        return;
    const auto [reg, low] = *half_;
    half_.reset();
    write(reg, (stored("mac", reg) & 0xffff0000) | low);
}

void run_adapter::bbp_access(uint32_t value)
{
    auto& v = registers("mac").values[reg_bbp];
    const uint32_t free = free_bits("mac", reg_bbp);
    const uint8_t reg = uint8_t(value >> 8);
    uint8_t answer = uint8_t(value);
    if (value & bbp_read) {
        answer = uint8_t(stored("bbp", reg));
        if (reg == 0 && !registers("bbp").values.contains(0))
            answer = bbp_version;
        if (reg == 55 && !registers("bbp").stuck.contains(55)) {
            const int stop = passband_power - 4 * int(rf(24) & 0x3f);
            answer = stored("bbp", 24) == 0 ? passband_power : uint8_t(std::max(stop, 0));
        }
    } else {
        store("bbp", reg, answer);
    }
    v = (v & ~free) | (((value & 0xff00) | answer) & free);
}

void run_adapter::rf_access(uint32_t value)
{
    auto& v = registers("mac").values[reg_rf_window];
    const uint32_t free = free_bits("mac", reg_rf_window);
    const uint8_t reg = uint8_t(value >> 8);
    uint8_t answer = uint8_t(value);
    if (value & rf_write) {
        store("rf", reg, answer);
        if ((reg == 7 && (answer & 1)) || (reg == 3 && (answer & 0x80)))
            try_tune();
    } else {
        answer = rf(reg);
    }
    v = (v & ~free) | (((value & 0xff00) | answer) & free);
}

// The RT2860's radio: four serial words, the channel told by R1 and R2 without the chain bits.
void run_adapter::rf_serial(uint32_t value)
{
    const unsigned reg = value & 3;
    const uint32_t word = (value >> 2) & 0x3fffff;
    store("rf", 0x100 + reg, word);
    if (reg != 3)
        return;
    const uint32_t r1 = stored("rf", 0x100), r2 = stored("rf", 0x102) & ~0x9010u;
    for (const auto& [slot, row] : rf2850_)
        if (row.size() >= 5 && row[1] == r1 && (row[2] & ~0x9010u) == r2) {
            tune(slot);
            return;
        }
}

void run_adapter::try_tune()
{
    if (p_.version < 0x3070)
        return;
    unsigned n, k, r;
    if (p_.version == 0x5592) {
        n = rf(8) | (rf(9) & 0x10) << 4;
        k = rf(9) & 0x0f;
        const unsigned m = ((rf(11) >> 2) & 3) | ((rf(9) >> 7) << 2 | 8);
        r = (rf(11) & 3) + 1;
        for (const auto& [slot, row] : freqs_5592_)
            if (row.size() >= 4 && row[0] == n && row[1] == k && (row[2] & 0x0f) == (m & 0x0f) &&
                row[3] == r) {
                tune(slot);
                return;
            }
        return;
    }
    if (p_.version == 0x3593 || p_.version == 0x5390 || p_.version == 0x5392) {
        n = rf(8);
        k = rf(9) & 0x0f;
        r = rf(11) & 3;
    } else {
        n = rf(2);
        k = rf(3);
        r = rf(6) & 3;
    }
    for (const auto& [slot, row] : freqs_)
        if (row.size() >= 3 && row[0] == n && row[1] == r && (row[2] & 0x0f) == (k & 0x0f)) {
            tune(slot);
            return;
        }
}

void run_adapter::tune(unsigned slot)
{
    if (slot >= slots)
        return;
    frequency_ = uint16_t(frequency_of(slot_channels[slot]));
    log(format("%llu tuned %u", now_us(), unsigned(frequency_)));
}

void run_adapter::efuse_read(uint32_t value)
{
    const size_t block = (value >> 16) & 0x3f0;
    auto bytes = rom_bytes(block, 16);
    const bool blank = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xff; });
    auto& v = registers("mac").values[reg_efuse];
    const uint32_t free = free_bits("mac", reg_efuse);
    const uint32_t done = (value & ~(efuse_kick | efuse_unprogrammed)) |
                          (blank ? efuse_unprogrammed : uint32_t(block >> 4) & efuse_unprogrammed & 0x1e);
    v = (v & ~free) | (done & free);
    // An unprogrammed block leaves the data registers as they were: stale words, never its 0xff bytes.
    for (unsigned j = 0; j < 4; j++)
        registers("mac").values[reg_efuse_data + 4 * (3 - j)] = blank ? stale_word : le32(&bytes[4 * j]);
}

void run_adapter::host_command(uint32_t cmd)
{
    const uint32_t mailbox = stored("mac", reg_mailbox);
    log(format("%llu mcu 0x%02x 0x%04x", now_us(), cmd & 0xff, mailbox & 0xffff));
    if ((cmd & 0xff) == cmd_rf_reset && running_)
        ready_ = true;
    auto& v = registers("mac").values[reg_mailbox];
    v &= ~(mailbox_busy & free_bits("mac", reg_mailbox));
}

mac_address run_adapter::own_address()
{
    const uint32_t low = stored("mac", reg_own_address), high = stored("mac", reg_own_address + 4);
    return {uint8_t(low),       uint8_t(low >> 8), uint8_t(low >> 16),
            uint8_t(low >> 24), uint8_t(high),     uint8_t(high >> 8)};
}

usb_control_answer run_adapter::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.request != request_write_2)
        flush_half();
    switch (r.request) {
    case request_reset:
        log(format("%llu request 1 0x%04x", now_us(), r.value));
        if (r.value == start_mcu) {
            running_ = true;
            log(format("%llu microcode started", now_us()));
        } else if (r.value != reset_chip) {
            return {};
        }
        return {usb_control_answer::ack};
    case request_write_2:
        if (r.index & 1)
            return {};
        write_half(r.index, r.value);
        return {usb_control_answer::ack};
    case request_write_block:
        if (r.index & 3)
            return {};
        log(format("%llu block 0x%04x %zu", now_us(), unsigned(r.index), data.size()));
        for (size_t n = 0; n + 4 <= data.size(); n += 4)
            write(r.index + uint32_t(n), le32(&data[n]));
        return {usb_control_answer::ack};
    case request_read: {
        if (r.length != 4 && r.length != 12)
            return {};
        std::vector<uint8_t> bytes;
        for (size_t n = 0; n < r.length; n += 4)
            put32(bytes, read(r.index + uint32_t(n)));
        return usb_control_answer::with(bytes);
    }
    case request_eeprom:
        if (p_.efuse)
            return {};
        return usb_control_answer::with(rom_bytes(r.index, r.length));
    default:
        return {};
    }
}

void run_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    const unsigned ep = last_out_endpoint_;
    const size_t wi = txwi_size();
    if (transfer.size() < 4 + wi + 4) {
        refuse(format("a transfer of %zu bytes", transfer.size()));
        return;
    }
    const unsigned txd_len = transfer[0] | transfer[1] << 8;
    const uint16_t phy = uint16_t(transfer[4 + 2] | transfer[4 + 3] << 8);
    const uint8_t xflags = transfer[4 + 4], wcid = transfer[4 + 5];
    unsigned mpdu = (transfer[4 + 6] | transfer[4 + 7] << 8) & 0xfff;
    // A frame whose 802.11 header is not a whole number of words (QoS data with three addresses, other data
    // with four) is counted without the two bytes that would align its body: the chip sends it whole.
    if (transfer.size() >= 4 + wi + 2) {
        const uint8_t fc0 = transfer[4 + wi], fc1 = transfer[4 + wi + 1];
        const bool data = (fc0 & 0x0c) == 0x08, qos = (fc0 & 0x8c) == 0x88, four = (fc1 & 0x03) == 0x03;
        if (data && (24 + (four ? 6 : 0) + (qos ? 2 : 0)) % 4 != 0)
            mpdu += 2;
    }
    if (txd_len + 8 != transfer.size() || txd_len % 4 != 0 || transfer[3] != 0x04 || mpdu < 10 ||
        wi + mpdu > txd_len || txd_len - wi - mpdu > 5) {
        refuse(format("TXD length %u, MPDU %u in a transfer of %zu", txd_len, mpdu, transfer.size()));
        return;
    }
    const unsigned mode = phy >> 14, mcs = phy & 0x7f & ~(mode == 0 ? 0x08u : 0u);
    uint8_t rate;
    if (mode == 0 && mcs < 4)
        rate = cck_rates[mcs];
    else if (mode == 1 && mcs < 8)
        rate = ofdm_rates[mcs];
    else {
        refuse(format("PHY 0x%04x", phy));
        return;
    }
    std::vector<uint8_t> frame(transfer.begin() + ptrdiff_t(4 + wi),
                               transfer.begin() + ptrdiff_t(4 + wi + mpdu));
    log(format("%llu tx ep=%u len=%u rate=%u phy=0x%04x xflags=0x%02x wcid=%u txd=%u xfer=%zu dur=%u",
               now_us(), ep, mpdu, rate, phy, xflags, wcid, txd_len, transfer.size(),
               unsigned(frame[2] | frame[3] << 8)));
    append_fcs(frame);
    const bool unicast = !(frame[4] & 1);
    const bool control = (frame[0] & 0x0c) == 0x04;
    queue_out(std::move(frame), rate, unicast && !control && (xflags & 0x01));
}

void run_adapter::beacon()
{
    const uint32_t timing = stored("mac", reg_beacon_time);
    if (!(timing & beacon_enable) || !(timing & 0xffff))
        return;
    beacon_timer_.start_microseconds(std::max(1u, (timing & 0xffff) / 16) * tu_us);
    const size_t wi = txwi_size();
    std::vector<uint8_t> d;
    for (uint32_t at = reg_beacon; at < reg_beacon + wi; at += 4)
        put32(d, stored("mac", at));
    const unsigned len = (d[6] | d[7] << 8) & 0xfff;
    if (len < 36 || wi + len > 0x800) {
        refuse(format("beacon of %u bytes", len));
        return;
    }
    for (uint32_t at = reg_beacon + uint32_t(wi); at < reg_beacon + wi + len + 3; at += 4)
        put32(d, stored("mac", at));
    std::vector<uint8_t> frame(d.begin() + ptrdiff_t(wi), d.begin() + ptrdiff_t(wi + len));
    const uint64_t tsf = now_us();
    for (int k = 0; k < 8; k++)
        frame[24 + size_t(k)] = uint8_t(tsf >> 8 * k);
    append_fcs(frame);
    const uint16_t phy = uint16_t(d[2] | d[3] << 8);
    transmit(phy >> 14 ? 12 : 2, frame);
}

void run_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14)
        return;
    const auto [good, type, to_me] = hear(b, own_address());
    if (!(stored("mac", reg_mac_ctrl) & mac_rx_enable) || !(stored("mac", reg_usb_dma) & usb_rx_enable))
        return;
    const uint32_t filter = stored("mac", reg_rx_filter);
    if ((!good && (filter & drop_crc)) || ((filter & drop_ack) && b[0] == 0xd4) ||
        ((filter & drop_cts) && b[0] == 0xc4) || ((filter & drop_rts) && b[0] == 0xb4) ||
        ((filter & drop_pspoll) && b[0] == 0xa4))
        return;
    if ((filter & drop_not_to_me) && !(b[4] & 1) && !to_me)
        return;
    if (good && to_me && type != 0x04)
        send_ack(b, f.rate >= 12 && f.rate != 22 ? 12 : 2);

    std::vector<uint8_t> frame(b.begin(), b.end() - 4);
    uint32_t flags = good ? 0 : rx_crc_error;
    // Data frames whose header is not whole words get two bytes of padding behind it.
    if (type == 0x08 && frame.size() >= 24) {
        size_t header = (frame[1] & 3) == 3 ? 30 : 24;
        if ((frame[0] & 0x80) != 0)
            header += 2;
        if (header % 4 != 0 && frame.size() >= header) {
            frame.insert(frame.begin() + ptrdiff_t(header), {0, 0});
            flags |= rx_pad;
        }
    }
    unsigned length = unsigned(b.size() - 4);
    uint16_t phy = 0;
    bool found = false;
    for (unsigned m = 0; m < 4; m++)
        if (cck_rates[m] == f.rate) {
            phy = uint16_t(m);
            found = true;
        }
    for (unsigned m = 0; m < 8; m++)
        if (ofdm_rates[m] == f.rate) {
            phy = uint16_t(0x4000 | m);
            found = true;
        }
    const lie told = take_lie();
    length = lied_length(told, length, 0xfff);
    switch (told) {
    case lie::crc:
        flags |= rx_crc_error;
        break;
    case lie::mic:
        flags |= rx_mic_error;
        break;
    case lie::phy:
        phy = 0xc07f;
        break;
    default:
        break;
    }
    if (!found && told != lie::phy)
        phy = 0;
    // Inside the DMA length, so that only the RXWI's length shows the lie.
    leave_filler(told, frame, frame.size());
    // RSSI bytes such that the driver's reckoning from this ROM gives the air's signal back.
    const uint8_t rssi = uint8_t(std::clamp(-12 + int(lna_gain) - int(f.signal), 0, 255));
    std::vector<uint8_t> unit = rx_unit(frame, length, phy, rssi, flags);
    if (told == lie::cut)
        unit.resize(unit.size() / 2);
    if (told == lie::odd) {
        // A unit whose length is not whole words ends the walk, and the frame behind it, holding the filler,
        // is never to be read.
        put32(unit, odd_length);
        unit.insert(unit.end(), odd_length, 0xee);
        put32(unit, 0);
        std::vector<uint8_t> behind = frame;
        put_filler(behind, behind.size());
        const std::vector<uint8_t> tail = rx_unit(behind, length + unsigned(filler_length), phy, rssi, flags);
        if (unit.size() + tail.size() <= aggregate_limit)
            unit.insert(unit.end(), tail.begin(), tail.end());
        queue_in(std::move(unit));
        return;
    }
    if (stored("mac", reg_usb_dma) & usb_rx_aggregate) {
        if (queue_in_aggregated(std::move(unit), aggregate_limit))
            log(format("%llu rx unit joins a transfer", now_us()));
    } else
        queue_in(std::move(unit));
}

std::vector<uint8_t> run_adapter::rx_unit(const std::vector<uint8_t>& frame, unsigned length, uint16_t phy,
                                          uint8_t rssi, uint32_t flags)
{
    const size_t wi = rxwi_size();
    std::vector<uint8_t> rxwi(wi, 0);
    rxwi[2] = uint8_t(length);
    rxwi[3] = uint8_t((length >> 8) & 0x0f);
    rxwi[6] = uint8_t(phy);
    rxwi[7] = uint8_t(phy >> 8);
    rxwi[8] = rxwi[9] = rxwi[10] = rssi;
    const size_t dmalen = (wi + frame.size() + 3) & ~size_t(3);
    std::vector<uint8_t> unit;
    put32(unit, uint32_t(dmalen));
    unit.insert(unit.end(), rxwi.begin(), rxwi.end());
    unit.insert(unit.end(), frame.begin(), frame.end());
    unit.resize(4 + dmalen, 0xee); // what lies behind a frame in the chip's buffer
    put32(unit, flags);
    return unit;
}

} // namespace

std::unique_ptr<usb_wifi> make_run_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& version, const std::string& tables)
{
    const unsigned long wanted = std::stoul(version, nullptr, 16);
    for (const profile& p : profiles)
        if (p.version == wanted) {
            const auto [vendor, product] = id.value_or(std::pair<uint16_t, uint16_t>{0x07b8, 0x2770});
            return std::make_unique<run_adapter>(time, vendor, product, p, tables);
        }
    throw user_error("no run profile has version " + version);
}

} // namespace decsim
