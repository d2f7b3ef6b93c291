/*
 * Emulates the receiver's control side: vendor requests reach either a 256-byte register array or
 * an I2C master with an EEPROM and two tuner-side chips behind it. The constructor's argument
 * string fixes the USB identity and the EEPROM contents, and the descriptors report that same
 * identity. Remote-control codes enter through a test command, which queues the code and owes the
 * host one interrupt; the host then fetches the code by reading register 0x45. I2C requests are
 * acknowledged on USB even when no chip answers, so the outcome has to be read from register 5.
 */
#include "usb/em28xx.h"

#include "core/error.h"

#include <sstream>

namespace decsim {
namespace {

constexpr uint8_t vendor_read = 0xc0, vendor_write = 0x40;
constexpr uint8_t request_register = 0, request_i2c = 2, request_i2c_no_stop = 3;
constexpr uint8_t reg_i2c_status = 0x05, reg_ir = 0x45;
constexpr uint8_t eeprom_address = 0xa0, lg3303_address = 0x1c, xc3028_address = 0xc2;
constexpr uint8_t isochronous = 1, interrupt = 3;
constexpr uint8_t ir_endpoint = 1;

// Two digits make one byte, so "1a2b" gives 0x1a, 0x2b; an empty text gives no bytes.
std::vector<uint8_t> hex_bytes(const std::string& text)
{
    if (text.size() % 2)
        throw user_error("hex bytes come in pairs of digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Appends one 7-byte endpoint descriptor, with interval 16 for an interrupt endpoint and 1 for an
// isochronous one.
void endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t type, uint16_t size)
{
    c.insert(c.end(), {7, usb_descriptor::endpoint, address, type});
    put_word(c, size);
    c.push_back(type == interrupt ? 16 : 1);
}

} // namespace

usb_em28xx::usb_em28xx(const std::string& arguments) : standard_device(false)
{
    std::optional<std::vector<uint8_t>> contents;
    std::istringstream in(arguments);
    // Items may come in any order, and a later board or EEPROM content replaces an earlier one.
    // "eeprom=none" has to be tested before the general "eeprom=" prefix, or "none" would be
    // parsed as hex digits.
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "board=ati")
            vendor_ = 0x0438, product_ = 0xb002;
        else if (item == "board=pinnacle")
            vendor_ = 0x2304, product_ = 0x0227;
        else if (item == "board=empia")
            vendor_ = 0xeb1a, product_ = 0x2883;
        else if (item.starts_with("board=0x") && item.size() == 19 && item[12] == ':') {
            // The fixed length is 6 for "board=", 6 for "0xVVVV", 1 for the colon and 6 for
            // "0xPPPP", 19 in all, which puts the colon at position 12. Base 16 accepts the 0x
            // prefix.
            vendor_ = uint16_t(std::stoul(item.substr(6, 6), nullptr, 16));
            product_ = uint16_t(std::stoul(item.substr(13), nullptr, 16));
        } else if (item == "eeprom=none")
            eeprom_present_ = false;
        else if (item.starts_with("eeprom="))
            contents = hex_bytes(item.substr(7));
        else if (item == "ir" || item.empty())
            continue;
        else
            throw user_error(
                "an EM28xx takes board=ati|pinnacle|empia|0xVVVV:0xPPPP, eeprom=none|HEX and ir");
    }
    // The id word, then the identity the board was made as.
    const uint8_t header[8] = {0x1a,
                               0xeb,
                               0x67,
                               0x95,
                               uint8_t(vendor_),
                               uint8_t(vendor_ >> 8),
                               uint8_t(product_),
                               uint8_t(product_ >> 8)};
    // This waits until the loop is done, because a board item may follow the EEPROM item. Given
    // contents then overlay the header from byte 0: two bytes replace just the id word's first
    // half and leave the identity at bytes 4 to 7, and anything past 256 bytes is cut off.
    std::copy(std::begin(header), std::end(header), eeprom_.begin());
    if (contents)
        std::copy_n(contents->begin(), std::min(contents->size(), eeprom_.size()), eeprom_.begin());
    i2c_.add(lg3303_address, make_lg3303());
    i2c_.add(xc3028_address, make_xc3028());
}

std::vector<uint8_t> usb_em28xx::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device};
    put_word(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put_word(d, vendor_);
    put_word(d, product_);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_em28xx::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, 250};
    // Alternate setting 0 gives the isochronous endpoints a packet size of 0, so they reserve no
    // bus bandwidth until the host selects setting 1.
    for (uint8_t alt = 0; alt <= 1; alt++) {
        c.insert(c.end(), {9, usb_descriptor::interface, 0, alt, 4, 0xff, 0, 0xff, 0});
        endpoint(c, uint8_t(0x80 | ir_endpoint), interrupt, 1);
        endpoint(c, 0x82, isochronous, alt ? 196 : 0);
        endpoint(c, 0x83, isochronous, alt ? 196 : 0);
        endpoint(c, 0x84, isochronous, alt ? 940 : 0);
    }
    // The total length is known only now: 9 + 2 * (9 + 4 * 7) = 83, so byte 2 becomes 0x53 and
    // byte 3 stays 0.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

usb_control_answer usb_em28xx::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.request == request_register && r.index < regs_.size()) {
        if (r.type == vendor_write) {
            // A block that runs past register 0xff is cut there: four bytes at 0xfe store two.
            for (size_t i = 0; i < data.size() && r.index + i < regs_.size(); i++)
                regs_[r.index + i] = data[i];
            return {usb_control_answer::ack};
        }
        if (r.type != vendor_read)
            return {};
        // Each read that starts at 0x45 takes one code off the queue; with the queue empty, the
        // last code is repeated. The three bytes are cut or padded with zeros to the requested
        // length.
        if (r.index == reg_ir) {
            if (!codes_.empty()) {
                last_code_ = codes_.front();
                codes_.pop_front();
            }
            std::vector<uint8_t> bytes(last_code_.begin(), last_code_.end());
            bytes.resize(r.length);
            return usb_control_answer::with(bytes);
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < r.length; i++)
            bytes.push_back(r.index + i < regs_.size() ? regs_[r.index + i] : 0);
        return usb_control_answer::with(bytes);
    }
    if (r.request != request_i2c && r.request != request_i2c_no_stop)
        return {};
    const uint8_t address = uint8_t(r.index);
    const bool eeprom = address == eeprom_address && eeprom_present_;
    const bool present = eeprom || i2c_.present(address);
    // The status is set before the direction is looked at, so reads and writes both refresh it,
    // and it describes the latest I2C request alone.
    regs_[reg_i2c_status] = present ? 0 : 0x10;
    if (r.type == vendor_write) {
        // The first byte written sets the EEPROM's read position and further bytes are ignored, so
        // the host cannot change the contents.
        if (eeprom && !data.empty())
            eeprom_pointer_ = data[0];
        else if (!eeprom)
            i2c_.write(address, data, r.request == request_i2c);
        return {usb_control_answer::ack};
    }
    if (r.type != vendor_read || r.request != request_i2c)
        return {};
    std::vector<uint8_t> bytes;
    // The position moves on with each byte, carries over to the next request and wraps from 255 to
    // 0. On the default board, writing 0x04 and reading four bytes gives 0x38 0x04 0x02 0xb0.
    for (size_t i = 0; i < r.length; i++)
        bytes.push_back(eeprom ? eeprom_[eeprom_pointer_++] : i2c_.read(address));
    return usb_control_answer::with(bytes);
}

usb_in_answer usb_em28xx::endpoint_in(uint8_t endpoint)
{
    if (endpoint != ir_endpoint || interrupts_owed_ == 0)
        return {usb_answer::nak};
    // The count is kept apart from the queue of codes, so reading register 0x45 early does not
    // cancel an interrupt already owed.
    interrupts_owed_--;
    return {usb_answer::ack, false, {1}};
}

std::string usb_em28xx::command(const std::string& name, const std::string& rest)
{
    if (name == "em28xx-ir") {
        const std::vector<uint8_t> code = hex_bytes(rest);
        if (code.size() != 3)
            throw user_error("a remote-control code is 3 bytes");
        // The code is queued together with its interrupt, so a host that is woken finds it in
        // register 0x45.
        codes_.push_back({code[0], code[1], code[2]});
        interrupts_owed_++;
        return "";
    }
    if (name == "i2c-log")
        return i2c_.command("log", rest);
    if (name == "i2c-set")
        return i2c_.command("set", rest);
    return standard_device::command(name, rest);
}

} // namespace decsim
