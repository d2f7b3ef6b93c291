/*
 * Carries whole transfers between the USB endpoints and the chip model derived from the class. A
 * frame from the wire goes to arrived(), and what the chip passes on through the receive functions
 * waits in received_ for bulk IN polls. In the other direction, bulk OUT packets gather in
 * outgoing_ until a transfer is whole and goes to transmitted(), from which the chip may call
 * send(). Test commands feed the same queues and empty the logs, and the factory at the end picks
 * the chip by name.
 */
#include "usb/register_adapter.h"

#include "core/command.h"
#include "core/error.h"
#include "net/frame.h"
#include "net/wire.h"
#include "usb/net_model.h"

#include <cstdio>

namespace decsim {
namespace {

constexpr size_t held = 64; // transfers waiting for the host
constexpr uint8_t bulk_in = 1, bulk_out = 2, interrupt_in = 3;
constexpr size_t log_limit = 1u << 20;

} // namespace

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

register_adapter::register_adapter(identity id, std::unique_ptr<wire> cable)
    : standard_device(false), id_(id), wire_(std::move(cable))
{
    wire_->on_receive = [this](const ethernet_frame& frame) {
        // Frames that come before configuration are lost, not queued. The 14 bytes are an Ethernet
        // header, so arrived() may read both addresses and the type without a length check.
        if (configuration() && frame.bytes.size() >= 14)
            arrived(frame.bytes);
    };
}

register_adapter::~register_adapter()
{
    // The old handler holds this and calls arrived(), which is pure virtual again once the chip's
    // part has been destroyed. It must be replaced before the remaining members go.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> register_adapter::device_descriptor() const
{
    std::vector<uint8_t> d = adapter_device_descriptor(id_.usb, id_.vendor, id_.product, 8);
    // Offset 4 is the device class and offsets 12 and 13 the release, little-endian: 0x0100 is
    // stored as 00 01.
    d[4] = id_.device_class;
    d[12] = uint8_t(id_.release);
    d[13] = uint8_t(id_.release >> 8);
    return d;
}

std::vector<uint8_t> register_adapter::configuration_descriptor(uint8_t index) const
{
    return index == 0 ? adapter_configuration(id_.interrupt) : std::vector<uint8_t>{};
}

void register_adapter::receive(std::vector<uint8_t> transfer)
{
    // When 64 transfers wait, a new one is dropped without a log entry. This holds for injected
    // transfers too.
    if (received_.size() < held)
        received_.push(std::move(transfer));
}

void register_adapter::receive_length_first(const std::vector<uint8_t>& frame)
{
    // The length does not count its own two bytes: a frame of 1514 bytes, 0x05ea, is led by ea 05.
    std::vector<uint8_t> transfer = {uint8_t(frame.size()), uint8_t(frame.size() >> 8)};
    transfer.insert(transfer.end(), frame.begin(), frame.end());
    receive(std::move(transfer));
}

void append_le32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

void register_adapter::receive_described(size_t size, uint32_t word, const std::vector<uint8_t>& frame,
                                         size_t align)
{
    std::vector<uint8_t> transfer;
    append_le32(transfer, word);
    // Zeros fill the descriptor after the word. A size below 4 would cut the word itself.
    transfer.resize(size, 0);
    transfer.insert(transfer.end(), frame.begin(), frame.end());
    append_le32(transfer, ethernet_crc32(frame));
    // Rounds up with zeros after the FCS; align must not be 0. With a descriptor of 8 bytes, a
    // frame of 61 and an align of 8, 8 + 61 + 4 = 73 becomes 80.
    transfer.resize((transfer.size() + align - 1) / align * align);
    receive(std::move(transfer));
}

void register_adapter::send(std::vector<uint8_t> frame) { wire_->send({std::move(frame)}); }

void register_adapter::note(const std::string& entry)
{
    // The limit is tested before the entry is added, so the last entry is kept whole and may pass
    // it; later ones are dropped until "log" empties the string.
    if (log_.size() < log_limit)
        log_ += entry + ";";
}

usb_in_answer register_adapter::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    if (endpoint == bulk_in) {
        const size_t waiting = received_.size();
        usb_in_answer answer = received_.answer();
        // The queue shrinks only when a transfer leaves it, so one that takes several polls is
        // recorded once, with the frame number of the poll that finished it.
        if (received_.size() < waiting && delivered_.size() < log_limit)
            delivered_ += std::to_string(frame()) + " ";
        return answer;
    }
    // One report goes out per poll, as a single packet. On a chip without the interrupt endpoint,
    // queued reports are never sent.
    if (endpoint == interrupt_in && id_.interrupt && !reports_.empty()) {
        std::vector<uint8_t> report = std::move(reports_.front());
        reports_.pop_front();
        return {usb_answer::ack, false, std::move(report)};
    }
    return {usb_answer::nak};
}

usb_answer register_adapter::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    // add() gives a value only when this packet completes the transfer; earlier packets are just
    // acknowledged.
    if (std::optional<std::vector<uint8_t>> whole = outgoing_.add(bytes))
        transmitted(*whole);
    return usb_answer::ack;
}

std::string register_adapter::command(const std::string& name, const std::string& rest)
{
    if (name == "intr") {
        arguments args(rest);
        const std::string bytes = args.bytes();
        reports_.push_back({bytes.begin(), bytes.end()});
        return "";
    }
    // Reading also clears, so the next "log" shows only what came after this one.
    if (name == "log")
        return std::exchange(log_, {});
    if (name == "delivered")
        return std::exchange(delivered_, {});
    if (name == "inject" || name == "frame") {
        arguments args(rest);
        const std::string bytes = args.bytes();
        // receive() does not look at the configuration, so a transfer can be injected before the
        // host has configured the device.
        if (name == "inject")
            receive({bytes.begin(), bytes.end()});
        else
            wire_->deliver({{bytes.begin(), bytes.end()}});
        return "";
    }
    if (phy() != nullptr)
        return phy()->command(name, rest);
    throw user_error("this adapter has no command " + name);
}

std::unique_ptr<usb_device> make_register_adapter(timeline& time, const std::string& kind,
                                                  const std::string& profile,
                                                  const std::function<std::unique_ptr<wire>()>& cable)
{
    // cable() is called only in the branch that matches, so an unknown kind creates no wire and
    // returns null.
    if (kind == "pegasus")
        return make_pegasus(time, profile, cable());
    if (kind == "catc")
        return make_catc(profile, cable());
    if (kind == "kl5kusb101")
        return make_kawasaki(profile, cable());
    if (kind == "asix")
        return make_asix(time, profile, cable());
    if (kind == "rtl8152" || kind == "rtl8153")
        return make_rtl8152(time, kind == "rtl8153", profile, cable());
    if (kind == "ax88179")
        return make_ax88179(time, profile, cable());
    if (kind == "lan78xx")
        return make_lan78xx(time, profile, cable());
    if (kind == "pl2301")
        return make_prolific(profile, cable());
    return nullptr;
}

} // namespace decsim
