/*
 * Models a television bridge as an array of byte registers in which a few addresses have side
 * effects. Vendor requests read and write the array, and write_register() turns writes to the I2C
 * registers into traffic for the two chips added in the constructor. endpoint_in() checks four
 * registers through streaming() at each poll and, while they hold the start values, hands out a
 * file of transport packets in a loop. The capture and sound interfaces exist as descriptors, with
 * fixed answers to the sound's control requests.
 */
#include "usb/au0828.h"

#include "core/error.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace decsim {
namespace {

constexpr uint16_t vendor = 0x2040;
constexpr uint8_t vendor_read = 0xc0, vendor_write = 0x40, request_read = 0x00, request_write = 0x01;
constexpr uint8_t isochronous = 1, bulk = 2;
constexpr uint8_t capture_endpoint = 2, sound_endpoint = 3, ts_endpoint = 4;
constexpr uint16_t bulk_packet = 64, iso_packet = 1023;

constexpr uint16_t reg_i2c_command = 0x200, reg_i2c_status = 0x201, reg_i2c_address = 0x203,
                   reg_i2c_write = 0x205, reg_i2c_read = 0x209, reg_i2c_reset = 0x2ff, reg_ts = 0x608;
constexpr uint8_t i2c_write_stop = 0x01, i2c_write_more = 0x41, i2c_read_stop = 0x20, i2c_read_more = 0x60;
constexpr uint8_t status_read_ready = 0x01, status_write_done = 0x04, status_busy = 0x10;
constexpr uint8_t ts_start[4] = {0x90, 0x72, 0x71, 0x01};

constexpr size_t ts_packet = 188, packets_per_transfer = 312;
constexpr uint8_t au8522_address = 0x47, xc5000_address = 0x61;

// The sound's class requests: the gets of a control's current value and range, and sets.
constexpr uint8_t class_get = 0xa1, class_set_interface = 0x21, class_set_endpoint = 0x22;
constexpr uint8_t set_cur = 0x01, get_cur = 0x81, get_min = 0x82, get_max = 0x83, get_res = 0x84;
constexpr uint8_t cs_interface = 0x24, cs_endpoint = 0x25, iso_async = 0x05;

void interface(std::vector<uint8_t>& c, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
               uint8_t subclass)
{
    c.insert(c.end(), {9, usb_descriptor::interface, number, alternate, endpoints, cls, subclass, 0, 0});
}

// Appends the 7-byte form, with an interval of 1 for isochronous endpoints and 0 for bulk.
void endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t type, uint16_t size)
{
    c.insert(c.end(), {7, usb_descriptor::endpoint, address, type});
    put_word(c, size);
    c.push_back(type == isochronous ? 1 : 0);
}

} // namespace

// Items are taken in order, so a repeated setting keeps its last value, and empty items are
// skipped. The chips are added after the loop because the XC5000 is made with the firmware choice,
// which may come anywhere in the text.
usb_au0828::usb_au0828(const std::string& arguments) : standard_device(false), transfers_(bulk_packet)
{
    bool firmware = false;
    std::istringstream in(arguments);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "board=950q")
            product_ = 0x7200;
        else if (item == "board=850")
            product_ = 0x7240;
        else if (item == "xc5k=fw")
            firmware = true;
        else if (item == "xc5k=nofw")
            firmware = false;
        else if (item == "i2c-hang")
            i2c_hang_ = true;
        else if (item.starts_with("ts=")) {
            std::ifstream file(item.substr(3), std::ios::binary);
            if (!file)
                throw user_error(item.substr(3) + ": cannot be read");
            ts_.assign(std::istreambuf_iterator<char>(file), {});
            // Drops a partial packet at the end: 1000 bytes become 940, five packets.
            // endpoint_in() relies on this to wrap exactly at the end, and a file below 188 bytes
            // leaves nothing to stream.
            ts_.resize(ts_.size() / ts_packet * ts_packet);
        } else if (!item.empty())
            throw user_error("an AU0828 takes board=950q|850, ts=FILE, xc5k=nofw|fw and i2c-hang");
    }
    i2c_.add(au8522_address, make_au8522());
    i2c_.add(xc5000_address, make_xc5000(firmware));
}

std::vector<uint8_t> usb_au0828::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device};
    put_word(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put_word(d, vendor);
    put_word(d, product_);
    put_word(d, 0x0005);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_au0828::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 4, 1, 0, 0x80, 250};
    // Capture: no bandwidth in setting 0, an isochronous IN endpoint in setting 5.
    interface(c, 0, 0, 0, 0xff, 0);
    // Settings 1 to 4 offer packets of 128, 256, 384 and 512 bytes; setting 5 offers 1023.
    for (uint8_t alt = 1; alt <= 5; alt++) {
        interface(c, 0, alt, 1, 0xff, 0);
        endpoint(c, uint8_t(0x80 | capture_endpoint), isochronous,
                 alt == 5 ? iso_packet : uint16_t(alt * 128));
    }
    // Sound: the line input through a feature unit of mute and volume to a USB streaming terminal, and
    // its streaming interface: no bandwidth in setting 0, 16-bit stereo at 48000 Hz on an isochronous IN
    // endpoint (descriptors only) in setting 1.
    interface(c, 1, 0, 0, 1, 1);
    // The sum is the length of this header and the three descriptors after it, 40 bytes, and must
    // change with them.
    c.insert(c.end(), {9, cs_interface, 0x01, 0x00, 0x01, 9 + 12 + 10 + 9, 0, 1, 2});
    c.insert(c.end(), {12, cs_interface, 0x02, 1, 0x03, 0x06, 0, 2, 0x03, 0x00, 0, 0});
    c.insert(c.end(), {10, cs_interface, 0x06, 2, 1, 1, 0x03, 0x00, 0x00, 0});
    c.insert(c.end(), {9, cs_interface, 0x03, 3, 0x01, 0x01, 0, 2, 0});
    interface(c, 2, 0, 0, 1, 2);
    interface(c, 2, 1, 1, 1, 2);
    c.insert(c.end(), {7, cs_interface, 0x01, 3, 1, 0x01, 0x00});
    // The last three bytes are the rate, low byte first: 0x00bb80 is 48000. The endpoint's 192
    // bytes are one millisecond of it, 48 samples of two channels of two bytes.
    c.insert(c.end(), {11, cs_interface, 0x02, 1, 2, 2, 16, 1, 0x80, 0xbb, 0x00});
    c.insert(c.end(), {9, usb_descriptor::endpoint, uint8_t(0x80 | sound_endpoint),
                       uint8_t(isochronous | iso_async), 192, 0, 1, 0, 0});
    c.insert(c.end(), {7, cs_endpoint, 0x01, 0x01, 0, 0, 0});
    // The transport stream.
    interface(c, 3, 0, 1, 0xff, 0);
    endpoint(c, uint8_t(0x80 | ts_endpoint), bulk, bulk_packet);
    // The total length can be filled in only when the last descriptor has been appended.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

bool usb_au0828::streaming() const
{
    for (size_t i = 0; i < sizeof ts_start; i++)
        if (regs_[reg_ts + i] != ts_start[i])
            return false;
    return true;
}

// Stores the value first, so that registers without a side effect simply read back what was
// written. The caller must have checked that reg is inside the array.
void usb_au0828::write_register(uint16_t reg, uint8_t value)
{
    regs_[reg] = value;
    switch (reg) {
    case reg_i2c_reset:
        pending_.clear();
        regs_[reg_i2c_status] = 0;
        break;
    case reg_i2c_write:
        pending_.push_back(value);
        break;
    case reg_i2c_command: {
        // A simulated hang leaves the status as it was, so a driver polling for done or ready
        // waits in vain. A write to the reset register still clears the queue.
        if (i2c_hang_)
            break;
        // The register holds the address shifted left by one: 0x8e selects the AU8522 at 0x47,
        // 0xc2 the XC5000 at 0x61.
        const uint8_t address = regs_[reg_i2c_address] >> 1;
        if (value == i2c_write_stop || value == i2c_write_more) {
            // A transfer continued past 4 bytes reaches the chip whole, at its stop.
            if (value == i2c_write_stop) {
                i2c_.write(address, pending_, true);
                pending_.clear();
            }
            // Done is reported after a continued part as well, so that the driver goes on to queue
            // the next bytes.
            regs_[reg_i2c_status] = uint8_t((regs_[reg_i2c_status] | status_write_done) & ~status_busy);
        } else if (value == i2c_read_stop || value == i2c_read_more) {
            // Each read command fetches one byte, whether it stops or continues.
            regs_[reg_i2c_read] = i2c_.read(address);
            regs_[reg_i2c_status] = uint8_t((regs_[reg_i2c_status] | status_read_ready) & ~status_busy);
        }
        break;
    }
    default:
        break;
    }
}

usb_control_answer usb_au0828::class_request(const usb_request& r, std::span<const uint8_t>)
{
    // The sound's requests are handled before the register range test, because their index names a
    // unit and an interface rather than a register: 0x0201 is unit 2 on interface 1.
    if ((r.type == class_set_interface || r.type == class_set_endpoint) && r.request == set_cur)
        return {usb_control_answer::ack};
    if (r.type == class_get) {
        // Mute is off; the volume runs from -32 dB to 0 dB in steps of 1 dB and stands at 0 dB.
        uint16_t value = 0;
        // Volume is in steps of 1/256 dB, so 0xe000, which is -8192, means -32 dB and 0x0100 means
        // 1 dB. Current and maximum stay at 0.
        if (r.request == get_min)
            value = 0xe000;
        else if (r.request == get_res)
            value = 0x0100;
        else if (r.request != get_cur && r.request != get_max)
            return {};
        std::vector<uint8_t> bytes = {uint8_t(value), uint8_t(value >> 8)};
        // Fits the answer to the control: mute asks for one byte, volume for two.
        bytes.resize(r.length);
        return usb_control_answer::with(bytes);
    }
    if (r.index >= regs_.size())
        return {};
    if (r.type == vendor_read && r.request == request_read)
        return usb_control_answer::with({regs_[r.index]});
    if (r.type == vendor_write && r.request == request_write) {
        write_register(r.index, uint8_t(r.value));
        return {usb_control_answer::ack};
    }
    return {};
}

usb_in_answer usb_au0828::endpoint_in(uint8_t endpoint)
{
    // The test for an empty file also keeps the remainder below from dividing by zero.
    if (endpoint != ts_endpoint || ts_.empty() || !streaming())
        return {usb_answer::nak};
    // A transfer is built only when the last one has been handed out: 312 packets of 188 bytes and
    // 2 more make 58658 bytes.
    if (transfers_.empty()) {
        std::vector<uint8_t> transfer;
        for (size_t i = 0; i < packets_per_transfer; i++) {
            transfer.insert(transfer.end(), ts_.begin() + long(ts_at_),
                            ts_.begin() + long(ts_at_ + ts_packet));
            // Both the position and the file size are multiples of 188, so a packet never runs
            // past the end; a file of two packets gives 0, 188, 0. The position is not reset when
            // streaming stops, so a restart continues from there.
            ts_at_ = (ts_at_ + ts_packet) % ts_.size();
        }
        transfer.insert(transfer.end(), 2, 0xff);
        transfers_.push(std::move(transfer));
    }
    return transfers_.answer();
}

// The two I2C commands go to the bus under its shorter names; the rest go to the base class.
std::string usb_au0828::command(const std::string& name, const std::string& rest)
{
    if (name == "i2c-log")
        return i2c_.command("log", rest);
    if (name == "i2c-set")
        return i2c_.command("set", rest);
    return standard_device::command(name, rest);
}

} // namespace decsim
