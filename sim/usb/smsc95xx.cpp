/*
 * Simulates a USB Ethernet adapter, joining a pair of bulk pipes to a wire. Vendor control
 * requests read and write registers_, whose values steer the traffic: mac_csr opens each direction
 * and sets the filter, hw_cfg chooses padding and batching. A frame from the wire passes
 * accepts(), becomes a record in frames_ and leaves in a bulk IN transfer. Bulk OUT packets gather
 * in outgoing_ until a short one ends the transfer, which transmit() checks and puts on the wire.
 * Both directions also need the PHY's link to be up.
 */
#include "usb/smsc95xx.h"

#include "core/command.h"
#include "core/error.h"
#include "net/wire.h"
#include "usb/net_model.h"

#include <cstdio>

namespace decsim {
namespace {

// Bulk packet size, the number of received records kept before further frames are dropped, and the
// size up to which records are joined in one transfer.
constexpr size_t packet = 64, held = 64, transfer_most = 2048;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02, interrupt_in = 0x83;
constexpr uint8_t write_request = 0xa0, read_request = 0xa1;
constexpr uint8_t vendor_out = 0x40, vendor_in = 0xc0;

constexpr uint16_t id_rev = 0x000, hw_cfg = 0x014, pm_ctrl = 0x020, mac_csr = 0x100, addr_high = 0x104,
                   addr_low = 0x108, hash_high = 0x10c, hash_low = 0x110, mii_addr = 0x114, mii_data = 0x118;
constexpr uint32_t chip_id = 0xec000002;
constexpr uint32_t hw_reset = 0x8, hw_rx_offset = 0x400, hw_multiple_frames = 0x20, pm_phy_reset = 0x10;
constexpr uint32_t csr_rx = 0x4, csr_tx = 0x8, csr_hash = 0x2000, csr_promiscuous = 0x40000,
                   csr_all_multicast = 0x80000;
constexpr uint32_t mii_busy = 0x1, mii_write = 0x2;
constexpr uint8_t phy_address = 1;
constexpr uint32_t tx_first = 0x2000, tx_last = 0x1000, tx_length = 0x7ff;
constexpr uint32_t rx_error = 0x8000, rx_crc_error = 0x0008;

// The top byte is widened first because shifting it as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace

usb_smsc95xx::usb_smsc95xx(timeline& time, settings s, std::unique_ptr<wire> cable)
    : standard_device(false), time_(time), settings_(s), wire_(std::move(cable)),
      phy_(time, 0x0007, 0xc0c1, mii_phy_model::flavour::plain, false)
{
    // The address is stored lowest byte first: 02:11:22:33:44:55 gives addr_low 0x33221102 and
    // addr_high 0x5544. Setting the map directly keeps this out of the log.
    const mac_address& mac = wire_->mac();
    registers_[addr_low] = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
    registers_[addr_high] = mac[4] | mac[5] << 8;
    wire_->on_receive = [this](const ethernet_frame& frame) { receive(frame.bytes, frame.damaged); };
}

usb_smsc95xx::~usb_smsc95xx()
{
    // The old callback points at this object. wire_ is declared before the queues and registers
    // and so is destroyed after them; a frame arriving meanwhile must not reach them.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> usb_smsc95xx::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0xff, 0x00, 0xff, 64};
    put_word(d, 0x0424);
    put_word(d, 0xec00);
    put_word(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_smsc95xx::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0xe0, 1};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 3, 0xff, 0x00, 0xff, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_in, 0x02, packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, interrupt_in, 0x03, 16, 0, 4});
    // The total length, 9 + 9 + 3 * 7 = 39, is filled in last. Just its low byte is set, so the
    // whole must stay below 256 bytes.
    c[2] = uint8_t(c.size());
    return c;
}

// A register never written reads as 0, and looking it up does not create it.
uint32_t usb_smsc95xx::reg(uint16_t address) const
{
    const auto found = registers_.find(address);
    return found == registers_.end() ? 0 : found->second;
}

void usb_smsc95xx::record(const std::string& line)
{
    if (log_.size() < (1u << 20))
        log_ += line + ";";
}

void usb_smsc95xx::write_register(uint16_t address, uint32_t value)
{
    // Logged before the address is looked at, so a write to the read-only id_rev shows up in the
    // log although it changes nothing.
    record("w " + hex32(address) + " " + hex32(value) + " @" +
           std::to_string(uint64_t(time_.seconds() * 1e6)));
    switch (address) {
    case id_rev:
        return;
    case hw_cfg:
        // The soft reset completes at once, unless a test keeps it.
        if (!(value & hw_reset) || !settings_.reset_sticks)
            value &= ~hw_reset;
        break;
    case pm_ctrl:
        if (value & pm_phy_reset)
            phy_.reset();
        value &= ~pm_phy_reset;
        break;
    case mii_addr: {
        // A value of 0x0841 selects PHY 1, register 1, for reading. The access is done at once: a
        // write takes its data from mii_data, which must therefore be set first, and a read leaves
        // its result there. A PHY address with nothing behind it reads as 0xffff.
        const uint8_t phy = uint8_t(value >> 11 & 0x1f), index = uint8_t(value >> 6 & 0x1f);
        if (value & mii_write) {
            if (phy == phy_address)
                phy_.write(index, uint16_t(reg(mii_data)));
        } else {
            registers_[mii_data] = phy == phy_address ? phy_.read(index) : 0xffff;
        }
        mii_busy_ = true; // until it is read once
        value &= ~mii_busy;
        break;
    }
    }
    registers_[address] = value;
}

usb_control_answer usb_smsc95xx::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    if (request.type == vendor_out && request.request == write_request && request.length == 4 &&
        data.size() == 4) {
        write_register(request.index, le32(data.data()));
        return {usb_control_answer::ack};
    }
    if (request.type == vendor_in && request.request == read_request && request.length == 4) {
        uint32_t value = request.index == id_rev ? chip_id : reg(request.index);
        // The first read after an MII command reports busy and the next does not, so a driver's
        // polling loop has to go round at least once.
        if (request.index == mii_addr && mii_busy_) {
            value |= mii_busy;
            mii_busy_ = false;
        }
        std::vector<uint8_t> bytes;
        put32(bytes, value);
        return usb_control_answer::with(bytes);
    }
    return {};
}

bool usb_smsc95xx::accepts(const std::vector<uint8_t>& frame) const
{
    const uint32_t csr = reg(mac_csr);
    // The length test protects the reads of the destination address below; 14 bytes are an
    // Ethernet header.
    if (frame.size() < 14 || !(csr & csr_rx) || !phy_.link_up())
        return false;
    if (csr & csr_promiscuous)
        return true;
    const uint8_t* destination = frame.data();
    if (std::all_of(destination, destination + 6, [](uint8_t b) { return b == 0xff; }))
        return true;
    if (destination[0] & 1) {
        if (csr & csr_all_multicast)
            return true;
        if (!(csr & csr_hash))
            return false;
        // The top six bits of the CRC choose one of 64 filter bits. For 0x8c000000 they are 35:
        // bit 31 selects hash_high, and the other five select bit 3 in it.
        const uint32_t h = crc32_be(std::span(destination, 6));
        const uint32_t word = reg(h >> 31 ? hash_high : hash_low);
        return word >> (h >> 26 & 31) & 1;
    }
    // Compares with the address now in the registers, so a driver that writes another one receives
    // frames for that.
    const uint32_t low = reg(addr_low), high = reg(addr_high);
    const uint8_t station[6] = {uint8_t(low),       uint8_t(low >> 8), uint8_t(low >> 16),
                                uint8_t(low >> 24), uint8_t(high),     uint8_t(high >> 8)};
    return std::equal(station, station + 6, destination);
}

// A record: the status word, the receive offset's padding, the frame with its check sequence, and padding
// to a multiple of four.
void usb_smsc95xx::receive(const std::vector<uint8_t>& frame, bool damaged)
{
    if (!configuration() || frames_.size() >= held || !accepts(frame))
        return;
    // The length counts the check sequence but neither the offset nor the final padding. A 60-byte
    // frame gives 64 in the upper half of the status word; with the two-byte offset the record has
    // 70 bytes and is padded to 72.
    const uint32_t length = uint32_t(frame.size() + 4);
    std::vector<uint8_t> entry;
    put32(entry, length << 16 | (damaged ? rx_error | rx_crc_error : 0));
    const size_t offset = (reg(hw_cfg) & hw_rx_offset) ? 2 : 0;
    entry.insert(entry.end(), offset, 0);
    entry.insert(entry.end(), frame.begin(), frame.end());
    put32(entry, ethernet_crc32(frame));
    while ((entry.size() - 4) % 4)
        entry.push_back(0);
    frames_.push_back(std::move(entry));
}

usb_in_answer usb_smsc95xx::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    if (endpoint != (bulk_in & 0xf))
        return {usb_answer::nak};
    // A new transfer is chosen when the previous one has been used up, so the two never mix.
    // Injected transfers go before received frames.
    if (sending_.empty()) {
        if (!injected_.empty()) {
            sending_.push(std::move(injected_.front()));
            injected_.pop_front();
        } else if (!frames_.empty()) {
            std::vector<uint8_t> transfer;
            const bool several = reg(hw_cfg) & hw_multiple_frames;
            // The first record is taken whatever its size, and the limit applies to those joined
            // to it. With 72-byte records 28 fit, making 2016 bytes. The records' padding keeps
            // each following status word on a multiple of four.
            do {
                transfer.insert(transfer.end(), frames_.front().begin(), frames_.front().end());
                frames_.pop_front();
            } while (several && !frames_.empty() &&
                     transfer.size() + frames_.front().size() <= transfer_most);
            sending_.push(std::move(transfer));
        }
    }
    return sending_.answer();
}

usb_answer usb_smsc95xx::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    // The packet is refused before it is stored, so the same packet can be offered again later
    // without being doubled.
    if (hold_out_)
        return usb_answer::nak;
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    // A full packet means that more follows. A transfer of exactly 128 bytes therefore needs an
    // empty packet to end it, while one of 68 ends with its 4-byte packet.
    if (bytes.size() == packet)
        return usb_answer::ack;
    transmit(std::exchange(outgoing_, {}));
    return usb_answer::ack;
}

// Both command words must describe one whole frame, else the chip drops it.
void usb_smsc95xx::transmit(const std::vector<uint8_t>& transfer)
{
    if (transfer.size() < 8) {
        record("tx " + std::to_string(transfer.size()) + " dropped");
        std::fprintf(stderr, "decsim: %s: a transmit transfer of %zu bytes\n", wire_->where().c_str(),
                     transfer.size());
        return;
    }
    // For a 60-byte frame the transfer has 68 bytes, the first word carries 0x303c and the second
    // has 0x3c in its low eleven bits. The remaining bits are not checked.
    const uint32_t a = le32(transfer.data()), b = le32(transfer.data() + 4);
    const size_t length = transfer.size() - 8;
    const bool whole = (a & (tx_first | tx_last)) == (tx_first | tx_last) && (a & tx_length) == length &&
                       (b & tx_length) == length;
    record("tx " + std::to_string(transfer.size()) + " " + hex32(a) + " " + hex32(b) +
           (whole ? "" : " dropped"));
    if (!whole) {
        std::fprintf(stderr, "decsim: %s: transmit command words %08x %08x for %zu bytes\n",
                     wire_->where().c_str(), a, b, length);
        return;
    }
    // With the transmitter off or the link down the frame goes nowhere, yet the log line above
    // does not say "dropped": that word is about the command words.
    if ((reg(mac_csr) & csr_tx) && phy_.link_up())
        wire_->send({std::vector<uint8_t>(transfer.begin() + 8, transfer.end())});
}

std::string usb_smsc95xx::command(const std::string& name, const std::string& rest)
{
    if (name == "log")
        return std::exchange(log_, {});
    if (name == "inject") {
        arguments args(rest);
        const std::string bytes = args.bytes();
        // Bypasses the filter, the record format and the limit on held frames; the bytes go to the
        // host just as given.
        injected_.emplace_back(bytes.begin(), bytes.end());
        return "";
    }
    if (name == "frame") {
        arguments args(rest);
        const std::string bytes = args.bytes();
        wire_->deliver({{bytes.begin(), bytes.end()}});
        return "";
    }
    if (name == "hold-out") {
        arguments args(rest);
        hold_out_ = args.number() != 0;
        return "";
    }
    // Names handled above hide any PHY command of the same name.
    return phy_.command(name, rest);
}

} // namespace decsim
