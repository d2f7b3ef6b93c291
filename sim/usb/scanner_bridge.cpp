#include "usb/scanner_bridge.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr uint8_t bulk_in = 1, bulk_out = 2, status_in = 3;
constexpr uint8_t packet_size = 64, check_condition = 0x02;
constexpr uint16_t vendor = 0x03f0, product = 0x0701;
constexpr size_t longest_log = 256; // command blocks kept for a test to read

} // namespace

usb_scanner_bridge::usb_scanner_bridge(timeline& time, std::unique_ptr<scsi_unit> scanner)
    : standard_device(false), target_(time, {}), data_in_(packet_size)
{
    target_.add_unit(0, std::move(scanner));
}

std::vector<uint8_t> usb_scanner_bridge::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x10, 0x01, 0, 0, 0, packet_size};
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_scanner_bridge::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 9 + 9 + 3 * 7, 0, 1, 1, 0, 0xc0, 0};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 3, 0xff, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x80 | bulk_in, 0x02, packet_size, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x80 | status_in, 0x03, 1, 0, 1});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet_size, 0, 0});
    return c;
}

void usb_scanner_bridge::bus_reset()
{
    taking_data_ = false;
    data_in_.clear();
    wanted_ = 0;
    status_.reset();
}

void usb_scanner_bridge::run()
{
    target_.unit(0)->execute(command_);
    data_in_.clear();
    if (!command_.data_in.empty())
        data_in_.push(command_.data_in);
    status_ = command_.status;
}

usb_answer usb_scanner_bridge::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (endpoint != bulk_out)
        return usb_answer::stall;
    if (taking_data_) {
        command_.data_out.insert(command_.data_out.end(), bytes.begin(),
                                 bytes.begin() + std::min(bytes.size(), wanted_ - command_.data_out.size()));
        if (command_.data_out.size() >= wanted_) {
            taking_data_ = false;
            run();
        }
        return usb_answer::ack;
    }
    if (bytes.empty())
        return usb_answer::ack;
    // A new command block; whatever the last one left behind is dropped.
    command_ = {};
    command_.cdb.assign(bytes.begin(), bytes.end());
    command_.cdb.resize(cdb_length(command_.cdb[0]));
    target_.command_log.push_back(command_.cdb);
    if (target_.command_log.size() > longest_log)
        target_.command_log.pop_front();
    status_.reset();
    data_in_.clear();
    wanted_ = target_.unit(0)->data_out_taken(command_);
    taking_data_ = wanted_ > 0;
    if (!taking_data_)
        run();
    return usb_answer::ack;
}

usb_in_answer usb_scanner_bridge::endpoint_in(uint8_t endpoint)
{
    if (endpoint == status_in) {
        if (status_)
            return {usb_answer::ack, false, {*std::exchange(status_, std::nullopt)}};
        // A scanner whose command endpoint is stopped has failed the command.
        if (halted(bulk_out, false))
            return {usb_answer::ack, false, {check_condition}};
        return {usb_answer::nak};
    }
    if (endpoint != bulk_in)
        return {usb_answer::stall};
    return data_in_.answer();
}

} // namespace decsim
