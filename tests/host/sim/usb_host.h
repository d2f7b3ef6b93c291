// A host that drives the SL811HS through its registers, as a driver would, one packet at a time.
#pragma once

#include "usb/sl811hs.h"
#include "usb/wire.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace decsim::testing {

inline constexpr uint64_t board_hz = 25'000'000;

// A path in the temporary folder whose name is this process's own, so that test runs side by side do not
// write over each other's captures, images and scripts.
inline std::filesystem::path scratch_path(const std::string& stem, const std::string& extension = "")
{
    return std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + extension);
}

struct usb_host {
    static constexpr uint8_t status_ack = 0x01, status_error = 0x02, status_timeout = 0x04,
                             status_data1 = 0x08, status_overflow = 0x20, status_nak = 0x40,
                             status_stall = 0x80;

    struct result {
        uint8_t status = 0, count = 0;
        std::vector<uint8_t> bytes; // what an IN brought
    };

    timeline time{board_hz};
    bool interrupt = false;
    sl811hs chip{time, [this](bool level) { interrupt = level; }, 2};
    std::map<uint8_t, bool> in_toggle, out_toggle; // by address << 4 | endpoint
    // Endpoint 0's packet size by address, as a device descriptor read gave it; 8 until then.
    std::map<uint8_t, uint8_t> packet0;

    void poke(uint8_t number, uint8_t value)
    {
        chip.write_address(number);
        chip.write_data(value);
    }
    uint8_t peek(uint8_t number)
    {
        chip.write_address(number);
        return chip.read_data();
    }

    void run_for(cycles span)
    {
        const cycles end = time.now + span;
        while (time.next_event() <= end) {
            time.now = time.next_event();
            time.fire_due_timers();
        }
        time.now = end;
    }
    void run_until(const std::function<bool()>& done, cycles most)
    {
        const cycles end = time.now + most;
        while (!done() && time.next_event() <= end) {
            time.now = time.next_event();
            time.fire_due_timers();
        }
    }

    // Drives a bus reset, then starts SOFs at full speed, as the driver does.
    void reset_bus(bool low_speed = false)
    {
        poke(0x05, 0x08);
        run_for(time.from_microseconds(50'000));
        poke(0x05, 0);
        poke(0x0d, 0xff);
        poke(0x0e, 0xe0);
        poke(0x0f, low_speed ? 0xee : 0xae);
        poke(0x05, low_speed ? 0x21 : 0x01);
        poke(0x06, 0x33);
        in_toggle.clear();
        out_toggle.clear();
        packet0.clear();
    }

    // One packet in slot A, waiting for its done event. Packets are placed after the next SOF, so that each
    // fits into its frame.
    result packet(uint8_t pid, uint8_t address, uint8_t endpoint, std::vector<uint8_t> out, uint8_t length,
                  bool data1, uint8_t extra_control = 0)
    {
        run_until([&] { return peek(0x0d) & 0x10; }, time.from_microseconds(1100));
        poke(0x0d, 0x10);
        for (size_t n = 0; n < out.size(); n++)
            poke(0x10 + n, out[n]);
        poke(0x01, 0x10);
        poke(0x02, length);
        poke(0x03, pid << 4 | endpoint);
        poke(0x04, address);
        poke(0x0d, 0x01);
        poke(0x00, 0x03 | (pid != usb_pid::in ? 0x04 : 0) | (data1 ? 0x40 : 0) | extra_control);
        run_until([&] { return peek(0x0d) & 0x01; }, time.from_microseconds(1000));
        result r{peek(0x03), peek(0x04), {}};
        if (pid == usb_pid::in && (r.status & status_ack))
            for (unsigned n = 0; n < unsigned(length - (r.status & status_overflow ? 0 : r.count)); n++)
                r.bytes.push_back(peek(0x10 + n));
        return r;
    }

    // An IN whose DATA PID must be the one expected; a repeat is taken again, as the driver does.
    result in(uint8_t address, uint8_t endpoint, uint8_t length)
    {
        bool& toggle = in_toggle[address << 4 | endpoint];
        for (unsigned tries = 0; tries < 20; tries++) {
            result r = packet(usb_pid::in, address, endpoint, {}, length, false);
            if (r.status & (status_nak | status_error))
                continue;
            if ((r.status & status_ack) && bool(r.status & status_data1) != toggle)
                continue;
            if (r.status & status_ack)
                toggle = !toggle;
            return r;
        }
        return {};
    }
    result out(uint8_t address, uint8_t endpoint, std::vector<uint8_t> bytes)
    {
        bool& toggle = out_toggle[address << 4 | endpoint];
        for (unsigned tries = 0; tries < 20; tries++) {
            result r = packet(usb_pid::out, address, endpoint, bytes, bytes.size(), toggle);
            if (r.status & (status_nak | status_timeout))
                continue;
            if (r.status & status_ack)
                toggle = !toggle;
            return r;
        }
        return {};
    }

    // A whole control transfer, in packets of `packet_size` or else of the size the device gave. Returns the
    // bytes read, or nothing if a stage was not acknowledged.
    std::optional<std::vector<uint8_t>> control(uint8_t address, const usb_request& r,
                                                std::vector<uint8_t> data = {},
                                                std::optional<uint8_t> packet_size = std::nullopt)
    {
        std::optional<std::vector<uint8_t>> got =
            control_at(address, r, data, packet_size.value_or(packet0_of(address)));
        constexpr uint8_t to_device = 0x00, from_device = 0x80, set_address = 5, get_descriptor = 6;
        constexpr uint16_t device_descriptor = 0x0100;
        constexpr size_t packet_size0 = 7; // in the device descriptor
        if (got && r.type == from_device && r.request == get_descriptor && r.value == device_descriptor &&
            got->size() > packet_size0)
            packet0[address] = (*got)[packet_size0];
        if (got && r.type == to_device && r.request == set_address)
            packet0[uint8_t(r.value)] = packet0_of(address);
        return got;
    }

private:
    uint8_t packet0_of(uint8_t address) const
    {
        const auto found = packet0.find(address);
        return found == packet0.end() ? 8 : found->second;
    }

    std::optional<std::vector<uint8_t>> control_at(uint8_t address, const usb_request& r,
                                                   const std::vector<uint8_t>& data, uint8_t packet_size)
    {
        const std::vector<uint8_t> setup = {r.type,
                                            r.request,
                                            uint8_t(r.value),
                                            uint8_t(r.value >> 8),
                                            uint8_t(r.index),
                                            uint8_t(r.index >> 8),
                                            uint8_t(r.length),
                                            uint8_t(r.length >> 8)};
        if (!(packet(usb_pid::setup, address, 0, setup, 8, false).status & status_ack))
            return std::nullopt;
        in_toggle[address << 4] = out_toggle[address << 4] = true;
        std::vector<uint8_t> got;
        if (r.reads()) {
            while (got.size() < r.length) {
                result p = in(address, 0, packet_size);
                if (!(p.status & status_ack))
                    return std::nullopt;
                got.insert(got.end(), p.bytes.begin(), p.bytes.end());
                if (p.bytes.size() < packet_size)
                    break;
            }
            if (out(address, 0, {}).status != status_ack)
                return std::nullopt;
        } else {
            for (size_t at = 0; at < data.size(); at += packet_size) {
                const size_t n = std::min<size_t>(packet_size, data.size() - at);
                if (out(address, 0, {data.begin() + at, data.begin() + at + n}).status != status_ack)
                    return std::nullopt;
            }
            result p = in(address, 0, 0);
            if (!(p.status & status_ack) || !p.bytes.empty())
                return std::nullopt;
        }
        return got;
    }
};

} // namespace decsim::testing
