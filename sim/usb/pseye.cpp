/*
 * Serves the camera from the register file bridge_: vendor control requests read and write it, and
 * endpoint_in streams only while its stream register is 0. Data passes through two cuts.
 * next_chunk() takes the next piece of the current frame into chunk_, and endpoint_in sends chunk_
 * in bulk packets, calling next_chunk() again once sent_ reaches the end. Writing 0 to the stream
 * register resets both cuts, so a stream begins with a chunk header.
 */
#include "usb/pseye.h"

#include "core/error.h"
#include "usb/bulk_transfers.h"

#include <fstream>
#include <iterator>

namespace decsim {
namespace {

constexpr uint16_t vendor = 0x1415, product = 0x2000;
constexpr uint8_t vendor_class = 0xff, bulk = 2, stream_endpoint = 1;
constexpr uint16_t bulk_packet = 64;
constexpr uint8_t register_request = 0x01, vendor_read = 0xc0, vendor_write = 0x40;
constexpr uint8_t reg_stream = 0xe0, reg_sccb_register = 0xf2, reg_sccb_value = 0xf3, reg_sccb_command = 0xf5,
                  reg_sccb_status = 0xf6;
constexpr uint8_t sccb_start = 0x37, sccb_done = 0x00, sccb_failed = 0x04;
// 640 * 480 * 2 is 614400 bytes. With 2036 bytes of data in a full chunk, a frame takes 301 full
// chunks and a last one of 1564 + 12 = 1576 bytes.
constexpr size_t width = 640, height = 480, frame_size = width * height * 2;
constexpr size_t chunk_size = 2048, header_length = 12;
constexpr uint8_t flag_eof = 0x02, flag_data = 0x04;
constexpr unsigned chunks_per_zero = 16;

} // namespace

usb_pseye::usb_pseye(const std::string& arguments) : standard_device(false)
{
    bridge_[reg_stream] = 0x09; // not streaming
    // Without a file, or with an empty one, frames_ stays empty and next_chunk() generates a
    // pattern instead.
    if (arguments.empty())
        return;
    if (!arguments.starts_with("frames="))
        throw user_error("a PlayStation Eye takes frames=FILE");
    const std::filesystem::path path = arguments.substr(7);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw user_error(path.string() + ": cannot be read");
    frames_.assign(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> usb_pseye::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device};
    put_word(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_pseye::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9,
                              usb_descriptor::configuration,
                              0,
                              0,
                              1,
                              1,
                              0,
                              0x80,
                              250,
                              9,
                              usb_descriptor::interface,
                              0,
                              0,
                              1,
                              vendor_class,
                              0,
                              0,
                              0,
                              7,
                              usb_descriptor::endpoint,
                              uint8_t(0x80 | stream_endpoint),
                              bulk};
    put_word(c, bulk_packet);
    c.push_back(0);
    // The total is 9 + 9 + 7 = 25 bytes, so the low byte is enough and c[3] stays 0.
    c[2] = uint8_t(c.size());
    return c;
}

usb_control_answer usb_pseye::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.request != register_request || r.index > 0xff)
        return {};
    const uint8_t reg = uint8_t(r.index);
    if (r.type == vendor_read) {
        uint8_t value = bridge_[reg];
        // The fault changes only what the host reads: a stored 0x09 reads as 0xf6, while bridge_
        // keeps 0x09 and streaming still follows the stored value.
        if (wrong_register_ == reg)
            value = uint8_t(~value);
        return usb_control_answer::with({value});
    }
    if (r.type != vendor_write || data.empty())
        return {};
    bridge_[reg] = data[0];
    // The start command uses whatever f2 and f3 hold at this moment, so the host must write the
    // sensor register and its value before f5. The outcome is then read from f6.
    if (reg == reg_sccb_command && data[0] == sccb_start) {
        sensor_[bridge_[reg_sccb_register]] = bridge_[reg_sccb_value];
        bridge_[reg_sccb_status] = sccb_fails_ ? sccb_failed : sccb_done;
    }
    // Any write of 0 restarts the stream, even when it is already running. frame_start_ and
    // frame_number_ are kept, so a frame cut off before its last chunk was built is sent again
    // from its beginning under the same number.
    if (reg == reg_stream && data[0] == 0) {
        chunk_.clear();
        sent_ = 0;
        zero_owed_ = false;
        chunks_since_zero_ = 0;
        frame_offset_ = 0;
    }
    return {usb_control_answer::ack};
}

void usb_pseye::next_chunk()
{
    const size_t n = std::min(chunk_size - header_length, frame_size - frame_offset_);
    const bool last = frame_offset_ + n == frame_size;
    chunk_.assign(header_length, 0);
    chunk_[0] = header_length;
    chunk_[1] = uint8_t(flag_data | (last ? flag_eof : 0));
    // The number is little-endian in bytes 2 to 5; bytes 6 to 11 of the header stay 0.
    for (int i = 0; i < 4; i++)
        chunk_[2 + i] = uint8_t(frame_number_ >> (8 * i));
    for (size_t i = 0; i < n; i++) {
        // The position runs through the file modulo its size, so a file that is not a whole number
        // of frames wraps in mid-frame. In the pattern, at * 13 repeats in each frame because
        // 614400 is a multiple of 256; the at / 4099 term makes successive frames differ.
        const size_t at = frame_start_ + frame_offset_ + i;
        chunk_.push_back(frames_.empty() ? uint8_t(at * 13 + at / 4099) : frames_[at % frames_.size()]);
    }
    frame_offset_ += n;
    if (last) {
        frame_offset_ = 0;
        frame_start_ += frame_size;
        // With a file of 1000000 bytes, the frames start at 0, 614400 and then 1228800 - 1000000 =
        // 228800.
        if (!frames_.empty())
            frame_start_ %= frames_.size();
        frame_number_++;
    }
}

usb_in_answer usb_pseye::endpoint_in(uint8_t endpoint)
{
    if (endpoint != stream_endpoint || bridge_[reg_stream] != 0)
        return {usb_answer::nak};
    if (zero_owed_) {
        zero_owed_ = false;
        return {usb_answer::ack};
    }
    // After a restart both sides are 0, so this also builds the first chunk.
    if (sent_ >= chunk_.size()) {
        next_chunk();
        sent_ = 0;
    }
    std::vector<uint8_t> bytes = packet_at(chunk_, sent_, bulk_packet);
    sent_ += bytes.size();
    if (sent_ == chunk_.size() && ++chunks_since_zero_ == chunks_per_zero) {
        chunks_since_zero_ = 0;
        // A full chunk is exactly 32 packets of 64 bytes and has no short packet to end the
        // transfer, so a zero-length one must follow. If the sixteenth chunk is a frame's last,
        // its 1576 bytes end in a packet of 40, which ends the transfer by itself, and nothing is
        // owed.
        zero_owed_ = bytes.size() == bulk_packet;
    }
    return {usb_answer::ack, false, std::move(bytes)};
}

std::string usb_pseye::command(const std::string& name, const std::string& rest)
{
    if (name != "fault")
        return standard_device::command(name, rest);
    // Faults stay on once set; a second "reg R" moves the register fault to the new register.
    if (rest == "sccb")
        sccb_fails_ = true;
    else if (rest.starts_with("reg "))
        wrong_register_ = uint8_t(std::stoul(rest.substr(4), nullptr, 16));
    else
        throw user_error("a PlayStation Eye's faults are reg R and sccb");
    return "";
}

} // namespace decsim
