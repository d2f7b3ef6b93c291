// The RTL8187 and RTL8187B profile of the wireless adapter model. Everything goes through vendor request 5:
// wValue 0xFF00 + register reaches the byte-wide main registers on the page of wIndex, 0xFE00 + register
// the extra space, and wIndex 0x8225 a register of the RTL8225 radio, written whole. The driver's other
// paths to the chip are pins: the Microwire EEPROM hangs on register 0x50 and the radio's serial read on
// 0x80 (out) and 0x86 (in). Writes are logged a request at a time ("mac" with the page in bits 8-9, "ext",
// "rf", and "bbp" for the baseband window, CCK registers at 0x100 + register).
//
// Frames go out on the second bulk OUT endpoint behind a 12-byte (RTL8187) or 32-byte (RTL8187B)
// descriptor and come in followed by a 16- or 20-byte trailer. The channel is the one whose value radio
// register 7 holds.
#include "core/command.h"
#include "core/error.h"
#include "core/timeline.h"
#include "net/air.h"
#include "usb/wifi_profiles.h"

#include <array>

namespace decsim {
namespace {

constexpr uint8_t request_register = 5;
// The high byte of wValue picks the space and the low byte the register. A write with wIndex
// 0x8225 is taken out before the space is looked at.
constexpr uint16_t main_space = 0xff00, extra_space = 0xfe00, radio_index = 0x8225;
constexpr uint8_t reg_command = 0x37, reg_tx_config = 0x40, reg_rx_config = 0x44, reg_eeprom = 0x50,
                  reg_phy = 0x7c, reg_pins_out = 0x80, reg_pins_in = 0x86, reg_revision_b = 0xe1;
constexpr uint8_t command_reset = 0x10, command_rx = 0x08;
constexpr uint8_t eeprom_cs = 0x08, eeprom_ck = 0x04, eeprom_di = 0x02, eeprom_do = 0x01;
constexpr uint32_t rx_config_93c56 = 0x40;
constexpr uint32_t rx_accept_all = 0x01, rx_accept_mine = 0x02, rx_accept_multicast = 0x04,
                   rx_accept_broadcast = 0x08;
// Bits of the value written to 0x80. The radio's answer comes back on bit 0x02 of 0x86, another
// register.
constexpr uint16_t pin_data = 0x01, pin_clock = 0x02, pin_enable = 0x04;
constexpr size_t words = 128;
constexpr unsigned channels = 14;

// The hardware rate index by rate in 500 kb/s, as the chip's descriptors carry it.
constexpr std::array<uint8_t, 12> rate_of_index = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

// Channels 1-13 are 0x80 apart, so channel 6 is 0x085c + 0x280 = 0x0adc; channel 14 breaks the
// step.
uint16_t radio_channel_value(unsigned c) { return c == 14 ? 0x0f72 : uint16_t(0x085c + 0x80 * (c - 1)); }
unsigned frequency_of(unsigned channel) { return channel == 14 ? 2484 : 2407 + 5 * channel; }

unsigned default_unit;

// Main registers are bytes in bytes_, four pages of 256, while "ext", "rf" and "bbp" are banks of
// the base class. The two serial buses have no requests of their own: write() hands each new pin
// state to eeprom_pins() or radio_pins(), which leave one output bit for the next read().
class urtw_adapter : public usb_wifi {
public:
    urtw_adapter(timeline& time, uint16_t vendor, uint16_t product, bool b_chip, uint32_t revision,
                 uint8_t revision_b, bool small_eeprom)
        : usb_wifi(time, vendor, product), b_chip_(b_chip), small_eeprom_(small_eeprom)
    {
        mac_ = {0x02, 0x81, 0x87, 0x00, 0x00, uint8_t(++default_unit)};
        out_endpoints_ = 2;
        // Frames are taken on the endpoint after this one, 0x07 or 0x03, which is why bulk_out()
        // compares with out_endpoint_ + 1.
        out_endpoint_ = b_chip ? 0x06 : 0x02;
        fault_endpoint_ = uint8_t(out_endpoint_ + 1);
        in_endpoint_ = b_chip ? 0x83 : 0x81;
        // put() goes past the log and the frozen bits, so these starting values do not appear as
        // driver writes.
        put(0, reg_tx_config, revision, 4);
        // This bit has to agree with the address width eeprom_pins() uses, 8 bits for the 93C56
        // and 6 for the 93C46; both come from small_eeprom.
        put(0, reg_rx_config, small_eeprom ? 0 : rx_config_93c56, 4);
        put(0, reg_revision_b, revision_b, 1);
        power_ = 6;
    }

protected:
    void build_rom() override
    {
        std::array<uint16_t, words> w = {};
        w[0x05] = uint16_t(power_ & 0x0f) | uint16_t((power_ & 0x0f) << 4);
        w[0x06] = 5; // an RTL8225
        // The address is stored low byte first in each word, so 02 81 makes 0x8102.
        for (unsigned k = 0; k < 3; k++)
            w[0x07 + k] = uint16_t(mac_[2 * k] | mac_[2 * k + 1] << 8);
        // The multiplication copies one four-bit power level into all four nibbles: 6 gives
        // 0x6666.
        const uint16_t pair = uint16_t((power_ & 0xf) * 0x1111);
        for (unsigned at : {0x16u, 0x17u, 0x18u, 0x1bu, 0x1cu, 0x3du, 0x3eu, 0x0au})
            w[at] = pair;
        w[0x3f] = 0; // the software LED
        rom_.clear();
        for (uint16_t word : w) {
            rom_.push_back(uint8_t(word));
            rom_.push_back(uint8_t(word >> 8));
        }
    }

    usb_control_answer class_request(const usb_request& r, std::span<const uint8_t> data) override
    {
        // Only widths of 1, 2 and 4 bytes get past here, which bounds the loops over r.length
        // below.
        if (r.request != request_register || (r.length != 1 && r.length != 2 && r.length != 4))
            return {};
        const bool reads = r.type & 0x80;
        if (r.index == radio_index && !reads && r.length == 2) {
            const uint16_t value = uint16_t(data[0] | data[1] << 8);
            // The radio has sixteen registers of twelve bits, and what lies above is cut off. Only
            // register 7 moves the channel.
            store("rf", r.value & 0xf, value & 0xfff);
            if ((r.value & 0xf) == 7)
                tune(value & 0xfff);
            return {usb_control_answer::ack};
        }
        const uint16_t space = r.value & 0xff00;
        const uint8_t reg = uint8_t(r.value);
        if (space == extra_space) {
            if (reads)
                return usb_control_answer::with({uint8_t(stored("ext", reg))});
            store("ext", reg, data[0]);
            return {usb_control_answer::ack};
        }
        if (space != main_space)
            return {};
        // The mask keeps the page within the four that bytes_ has.
        const unsigned page = r.index & 3;
        if (reads) {
            std::vector<uint8_t> bytes;
            // The register number wraps within its page, so four bytes from 0xfe are 0xfe, 0xff,
            // 0x00 and 0x01.
            for (unsigned n = 0; n < r.length; n++)
                bytes.push_back(read(page, uint8_t(reg + n)));
            return usb_control_answer::with(bytes);
        }
        uint32_t value = 0;
        for (unsigned n = 0; n < r.length; n++)
            value |= uint32_t(data[n]) << (8 * n);
        write(page, reg, value, r.length);
        return {usb_control_answer::ack};
    }

    void bulk_out(std::vector<uint8_t> transfer) override;
    void heard(const air_frame& f) override;
    void acknowledged(unsigned) override {}
    void unacknowledged() override {}

private:
    uint8_t byte(unsigned page, uint8_t reg) const { return bytes_[page][reg]; }
    // Reads the stored bytes, low byte first, without the overrides and pin bits that read() adds;
    // heard() takes its filter this way.
    uint32_t get(unsigned page, uint8_t reg, unsigned width) const
    {
        uint32_t v = 0;
        for (unsigned n = 0; n < width; n++)
            v |= uint32_t(bytes_[page][uint8_t(reg + n)]) << (8 * n);
        return v;
    }
    void put(unsigned page, uint8_t reg, uint32_t value, unsigned width)
    {
        for (unsigned n = 0; n < width; n++)
            bytes_[page][uint8_t(reg + n)] = uint8_t(value >> (8 * n));
    }

    uint8_t read(unsigned page, uint8_t reg)
    {
        // A test's wifi-reg on the main space takes the place of the chip's byte.
        const auto& set = registers("mac").values;
        const auto found = set.find(page << 8 | reg);
        if (found != set.end())
            return uint8_t(found->second);
        // Only the output bit comes from the serial state. The other bits read back as written, so
        // a driver can read, change one pin and write.
        if (page == 0 && reg == reg_eeprom)
            return uint8_t((byte(0, reg) & ~eeprom_do) | (eeprom_out_ ? eeprom_do : 0));
        if (page == 0 && reg == reg_pins_in)
            return uint8_t((byte(0, reg) & ~0x02) | (radio_out_ ? 0x02 : 0));
        return byte(page, reg);
    }

    void write(unsigned page, uint8_t reg, uint32_t value, unsigned width)
    {
        // One line for the whole request, with the value as the driver sent it, before frozen bits
        // are put back.
        log(format("%llu mac 0x%04x 0x%05x", now_us(), page << 8 | reg, value));
        const auto& stuck = registers("mac").stuck;
        for (unsigned n = 0; n < width; n++) {
            const uint8_t at = uint8_t(reg + n);
            const auto frozen = stuck.find(page << 8 | at);
            // Set bits in the mask keep the old value: with mask 0x0f, old 0x3a and new 0xc5 the
            // byte becomes 0xca.
            const uint8_t mask = frozen == stuck.end() ? 0 : uint8_t(frozen->second);
            uint8_t b = uint8_t(value >> (8 * n));
            // A driver that waits for the reset bit to clear finds it clear at its first read:
            // 0x1c is kept as 0x0c.
            if (page == 0 && at == reg_command)
                b &= uint8_t(~command_reset); // the reset is over at once
            bytes_[page][at] = uint8_t((b & ~mask) | (bytes_[page][at] & mask));
        }
        // The actions below belong to page 0 and go by the first register of the request, so they
        // do not run when a wider write merely passes over one of these registers.
        if (page != 0)
            return;
        if (reg == reg_eeprom)
            eeprom_pins(uint8_t(value));
        else if (reg == reg_phy && width == 1) {
            // A one-byte write to 0x7c is the trigger, so 0x7d (the data) and 0x7f (1 for CCK)
            // must be set before it. With 0x7f at 1 and 0x7d at 0x35, writing 0x8a stores 0x35 at
            // 0x10a; bit 7 is not part of the register number.
            const bool cck = byte(0, 0x7f) == 1;
            store("bbp", (value & 0x7f) | (cck ? 0x100 : 0), byte(0, 0x7d));
        } else if (reg == reg_pins_out)
            radio_pins(uint16_t(value));
    }

    // The 93C46 or 93C56: clocks before the start bit are ignored; then a start bit and opcode (1 1 0 reads),
    // the word address, then sixteen bits out, each shifted on a rising clock while chip select holds.
    void eeprom_pins(uint8_t pins)
    {
        const bool cs = pins & eeprom_cs, ck = pins & eeprom_ck;
        // Dropping chip select ends a command at any point, and the next one starts again from the
        // start bit.
        if (!cs) {
            eeprom_bits_ = 0;
            eeprom_in_ = 0;
            eeprom_out_ = false;
        } else if (ck && !eeprom_clock_) {
            const unsigned address_bits = small_eeprom_ ? 6 : 8;
            // Start bit and two opcode bits, then the address: 9 clocks for the 93C46, 11 for the
            // 93C56.
            const unsigned head = 3 + address_bits;
            if (eeprom_bits_ == 0 && !(pins & eeprom_di)) {
                eeprom_clock_ = true; // a clock before the start bit is no bit
                return;
            }
            if (eeprom_bits_ < head)
                eeprom_in_ = eeprom_in_ << 1 | ((pins & eeprom_di) ? 1 : 0);
            else if (eeprom_bits_ < head + 16) {
                // Reading word 7 of a 93C46 shifts in 110 000111 = 0x187, which splits into opcode
                // 0x187 >> 6 = 6 and address 0x187 & 0x3f = 7. The tenth clock then puts out bit
                // 15 and the twenty-fifth bit 0.
                const unsigned k = eeprom_bits_ - head;
                const unsigned opcode = eeprom_in_ >> address_bits;
                const size_t address = eeprom_in_ & ((1u << address_bits) - 1);
                const std::vector<uint8_t> w = rom_bytes(2 * address, 2);
                // Another opcode than read shifts out ones.
                const uint16_t word = opcode == 6 ? uint16_t(w[0] | w[1] << 8) : 0xffff;
                eeprom_out_ = (word >> (15 - k)) & 1;
            }
            eeprom_bits_++;
        }
        // The level is remembered so that writing the same pins twice counts as one clock.
        eeprom_clock_ = cs && ck;
    }

    // The radio's serial read: a pulse of the enable pin starts it; five address bits come on the first
    // five clock edges, then each rising edge puts the next of the twelve data bits on the input pin.
    void radio_pins(uint16_t pins)
    {
        const bool enable = pins & pin_enable, clock = pins & pin_clock;
        // While enable is high the count stays at zero, so the address begins with the first clock
        // edge after the pulse.
        if (enable) {
            radio_edges_ = 0;
            radio_address_ = 0;
            radio_out_ = false;
        } else if (clock != radio_clock_) {
            radio_edges_++;
            // Address bits are taken on rising and falling edges alike, high bit first.
            if (radio_edges_ <= 5)
                radio_address_ = radio_address_ << 1 | (pins & pin_data);
            else if (clock && radio_edges_ >= 7 && (radio_edges_ - 7) / 2 < 12) {
                // From a clock that starts low, odd edges rise: edge 7 gives bit 11, edge 9 bit 10
                // and edge 29 bit 0. Edge 6 carries nothing. For 0x0588 the first four bits are 0,
                // 1, 0, 1.
                const unsigned k = (radio_edges_ - 7) / 2;
                radio_out_ = (radio_value(radio_address_) >> (11 - k)) & 1;
            }
        }
        // Kept up to date during the enable pulse too, so the first edge is judged against the
        // level the clock had then.
        radio_clock_ = clock;
    }

    uint16_t radio_value(unsigned reg)
    {
        // Registers 6, 8 and 9 give fixed answers even after a write; the others give what was
        // written, or 0 before that.
        if (registers("rf").values.contains(reg) && reg != 6 && reg != 8 && reg != 9)
            return uint16_t(stored("rf", reg));
        switch (reg) {
        case 6:
            return 0xe6;
        case 8:
            return 0x0588;
        case 9:
            return radio_ == 1 ? 0x0000 : 0x0700;
        default:
            return 0;
        }
    }

    void tune(uint16_t value)
    {
        // A value that belongs to no channel leaves the frequency alone and logs nothing.
        for (unsigned c = 1; c <= channels; c++)
            if (radio_channel_value(c) == value) {
                frequency_ = uint16_t(frequency_of(c));
                log(format("%llu tuned %u", now_us(), c));
                return;
            }
    }

    // The station address is what the driver has put in registers 0-5. Until then it is all zero,
    // whatever the EEPROM holds.
    mac_address own_address() const
    {
        mac_address a;
        for (unsigned k = 0; k < 6; k++)
            a[k] = byte(0, uint8_t(k));
        return a;
    }

    std::array<std::array<uint8_t, 256>, 4> bytes_ = {};
    const bool b_chip_, small_eeprom_;
    bool eeprom_clock_ = false, eeprom_out_ = false;
    unsigned eeprom_bits_ = 0, eeprom_in_ = 0;
    bool radio_clock_ = false, radio_out_ = false;
    unsigned radio_edges_ = 0, radio_address_ = 0;
};

void urtw_adapter::bulk_out(std::vector<uint8_t> transfer)
{
    // The sizes of the two descriptors also cover the furthest byte read from each, d[21] and
    // d[9].
    const size_t header = b_chip_ ? 32 : 12;
    if (last_out_endpoint_ != out_endpoint_ + 1) {
        refuse(format("a transfer on endpoint 0x%02x", last_out_endpoint_));
        return;
    }
    if (transfer.size() < header) {
        refuse(format("a transfer of %zu bytes", transfer.size()));
        return;
    }
    const uint8_t* d = transfer.data();
    const size_t len = d[0] | (d[1] & 0x0f) << 8;
    size_t expected = header + len;
    // A size that is a multiple of 64 needs one byte more: 12 + 52 = 64 must arrive as 65.
    if (expected % 64 == 0)
        expected++;
    // Ten bytes hold the first address, which frame[4] below is part of, and the limit on d[3]
    // keeps the table lookup in range.
    if (!(d[1] & 0x80) || transfer.size() != expected || len < 10 || d[3] >= rate_of_index.size()) {
        refuse(format("a transfer of %zu bytes for a frame of %zu, flags 0x%02x, rate index %u",
                      transfer.size(), len, d[1], d[3]));
        return;
    }
    const uint8_t rate = rate_of_index[d[3]];
    std::vector<uint8_t> frame(transfer.begin() + ptrdiff_t(header),
                               transfer.begin() + ptrdiff_t(header + len));
    log(format("%llu tx len=%zu rate=%u index=%u xfer=%zu cw=0x%02x retry=%u", now_us(), len, rate, d[3],
               transfer.size(), d[8], b_chip_ ? d[21] : d[9]));
    append_fcs(frame);
    // Read before the frame is moved away. Here the address alone decides whether an
    // acknowledgement is awaited.
    const bool unicast = !(frame[4] & 1);
    queue_out(std::move(frame), rate, unicast);
}

void urtw_adapter::heard(const air_frame& f)
{
    const std::vector<uint8_t>& b = f.bytes;
    // Nothing is heard, and so nothing acknowledged, until the driver sets the receive bit in the
    // command register.
    if (b.size() < 14 || !(byte(0, reg_command) & command_rx))
        return;
    const auto [good, type, to_me] = hear(b, own_address());
    const uint32_t filter = get(0, reg_rx_config, 4);
    const bool group = b[4] & 1;
    const bool broadcast = std::all_of(b.begin() + 4, b.begin() + 10, [](uint8_t x) { return x == 0xff; });
    // Each class of address needs its own bit. A broadcast also has the group bit set, so it is
    // kept out of the multicast test and passes only by its own bit or by accept-all.
    if (!(filter & rx_accept_all) && !(to_me && (filter & rx_accept_mine)) &&
        !(group && !broadcast && (filter & rx_accept_multicast)) &&
        !(broadcast && (filter & rx_accept_broadcast)))
        return;
    if (good && to_me && type != 0x04)
        send_ack(b, f.rate >= 12 && f.rate != 22 ? 12 : 2);
    // A rate that is not in the table is reported as index 3, 11 Mb/s.
    uint8_t index = 3;
    for (uint8_t k = 0; k < rate_of_index.size(); k++)
        if (rate_of_index[k] == f.rate)
            index = k;
    std::vector<uint8_t> unit = b;
    size_t length = b.size();
    const lie told = take_lie();
    length = lied_length(told, length, 0xfff);
    switch (told) {
    case lie::crc:
        // The trailer built below has no error mark for this, so the fault is put into the last
        // byte of the frame itself.
        unit.back() ^= 0xff;
        break;
    case lie::phy:
        // Index 15 lies past the twelve rates of the table.
        index = 0x0f;
        break;
    case lie::cut:
        // Both lengths are shorter than the chip's trailer (20 and 16 bytes), so the driver cannot
        // find a whole one.
        unit.resize(b_chip_ ? 18 : 15);
        queue_in(unit);
        return;
    default:
        break;
    }
    std::vector<uint8_t> trailer(b_chip_ ? 20 : 16, 0);
    // The length has twelve bits, eight here and four in the next byte, whose upper half stays
    // zero.
    trailer[0] = uint8_t(length);
    trailer[1] = uint8_t((length >> 8) & 0x0f);
    trailer[2] = uint8_t(index << 4);
    // A signal of -50 dBm gives 14 + 50 = 64, shifted to 0x80; the driver gets back 14 - 64 = -50.
    if (b_chip_)
        trailer[14] = uint8_t(std::clamp(14 - int(f.signal), 0, 127) << 1); // the driver takes 14 - this
    else
        trailer[6] = uint8_t(std::clamp(-int(f.signal), 0, 127) << 1); // the AGC value
    leave_filler(told, unit, unit.size());
    // The trailer goes on after the filler step so that it ends the transfer, whatever length it
    // tells.
    unit.insert(unit.end(), trailer.begin(), trailer.end());
    queue_in(std::move(unit));
}

} // namespace

std::unique_ptr<usb_wifi> make_urtw_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                            const std::string& version, const std::string& eeprom)
{
    // revision is put in the four bytes at 0x40 and revision_b in 0xe1. b_chip alone sets
    // descriptor size, trailer size and endpoints, so "8187b-early" acts as a B chip although it
    // has the ids of the plain 8187.
    struct profile {
        const char* name;
        bool b_chip;
        uint32_t revision;
        uint8_t revision_b;
        std::pair<uint16_t, uint16_t> id;
    };
    static const profile profiles[] = {
        {"8187", false, 0x02000000, 0, {0x0b05, 0x171d}},
        {"8187d", false, 0x0a000000, 0, {0x0b05, 0x171d}},
        {"8187b-early", true, 0x0c000000, 0, {0x0b05, 0x171d}},
        {"8187b", true, 0, 0, {0x050d, 0x705e}},
        {"8187b-d", true, 0, 1, {0x050d, 0x705e}},
        {"8187b-e", true, 0, 2, {0x050d, 0x705e}},
    };
    // The EEPROM name is checked first, so with both names wrong this is the error the user sees.
    if (eeprom != "93c46" && eeprom != "93c56")
        throw user_error("eeprom= is 93c46 or 93c56");
    for (const profile& p : profiles)
        if (version == p.name) {
            // An id given by the caller replaces vendor and product together and leaves the rest
            // of the profile as it is.
            const auto [vendor, product] = id.value_or(p.id);
            return std::make_unique<urtw_adapter>(time, vendor, product, p.b_chip, p.revision, p.revision_b,
                                                  eeprom == "93c46");
        }
    throw user_error("no urtw profile is called " + version);
}

} // namespace decsim
