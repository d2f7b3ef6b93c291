/*
 * Gives the network adapter models their common parts: the test commands, byte-wide register
 * requests, the CRC of a hash filter and the USB descriptors. The functions keep no state and work
 * on the log, queue, wire and registers that the caller passes in. The two that return an optional
 * give nothing for what they do not know, so that a model can go on to its own handling.
 */
#include "usb/net_model.h"

#include "core/command.h"
#include "net/wire.h"

namespace decsim {

std::optional<std::string> net_model_command(const std::string& name, const std::string& rest,
                                             std::string& log, bulk_in_queue& received, wire& cable)
{
    // Taking the log empties it, so each call returns only what was added since the last.
    if (name == "log")
        return std::exchange(log, {});
    if (name != "inject" && name != "frame")
        return std::nullopt;
    arguments args(rest);
    const std::string bytes = args.bytes();
    // This goes straight into the queue, past the filter and without an added status byte, so a
    // test can hand the host malformed transfers.
    if (name == "inject")
        received.push({bytes.begin(), bytes.end()});
    else
        cable.deliver({{bytes.begin(), bytes.end()}});
    return "";
}

std::optional<usb_control_answer> byte_register_request(const usb_request& request,
                                                        std::span<const uint8_t> data,
                                                        const std::array<uint8_t, 256>& registers,
                                                        uint8_t read, uint8_t write,
                                                        const std::function<void(uint8_t, uint8_t)>& store)
{
    if (request.type == 0xc0 && request.request == read) {
        std::vector<uint8_t> bytes;
        // Addresses wrap at 256: four bytes from 0xfe come from 0xfe, 0xff, 0x00 and 0x01.
        for (size_t i = 0; i < request.length; i++)
            bytes.push_back(registers[(request.index + i) & 0xff]);
        return usb_control_answer::with(bytes);
    }
    if (request.type == 0x40 && request.request == write) {
        // Bytes are stored in ascending order, each with its side effects, so one request can set
        // up a control register and then trigger the register after it.
        for (size_t i = 0; i < data.size(); i++)
            store(uint8_t(request.index + i), data[i]);
        return usb_control_answer{usb_control_answer::ack};
    }
    return std::nullopt;
}

uint32_t crc32_be(std::span<const uint8_t> bytes)
{
    uint32_t crc = 0xffffffff;
    for (uint8_t byte : bytes)
        for (int bit = 0; bit < 8; bit++) {
            // From 0xffffffff, a one bit gives no carry and leaves 0xfffffffe; a zero bit carries
            // and gives 0xfb3ee249.
            const bool carry = ((crc >> 31) ^ (byte >> bit)) & 1;
            crc <<= 1;
            if (carry)
                crc ^= 0x04c11db7;
        }
    return crc;
}

std::vector<uint8_t> adapter_device_descriptor(uint16_t usb, uint16_t vendor, uint16_t product,
                                               uint8_t packet0)
{
    std::vector<uint8_t> d = {18, usb_descriptor::device};
    put_word(d, usb);
    d.insert(d.end(), {0, 0, 0, packet0});
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> adapter_configuration(bool interrupt)
{
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, 50};
    // The endpoint count must agree with the descriptors appended below, hence the 3 or 2.
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, uint8_t(interrupt ? 3 : 2), 0xff, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x81, 0x02, 64, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x02, 0x02, 64, 0, 0});
    if (interrupt)
        c.insert(c.end(), {7, usb_descriptor::endpoint, 0x83, 0x03, 8, 0, 1});
    // The total is known only now: 39 bytes with the interrupt endpoint, 32 without. Only the low
    // byte is filled in, so it must stay below 256.
    c[2] = uint8_t(c.size());
    return c;
}

} // namespace decsim
