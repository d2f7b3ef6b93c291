#include "usb/uvc.h"

#include "core/error.h"

#include <fstream>
#include <iterator>

namespace decsim {
namespace {

constexpr uint8_t video_class = 14, control_subclass = 1, streaming_subclass = 2;
constexpr uint8_t cs_interface = 0x24;
constexpr uint8_t vc_header = 1, vc_input_terminal = 2, vc_output_terminal = 3, vc_processing_unit = 5;
constexpr uint8_t vs_input_header = 1, vs_output_header = 2, vs_format_uncompressed = 4,
                  vs_frame_uncompressed = 5, vs_format_mjpeg = 6, vs_frame_mjpeg = 7;
constexpr uint8_t stream_endpoint = 1, bulk = 2, isochronous = 5; // asynchronous isochronous
constexpr uint16_t bulk_packet = 64;
constexpr uint16_t iso_packets[] = {128, 512, 1023};

// Requests of the class, and the controls of the streaming interface.
constexpr uint8_t set_cur = 0x01, get_cur = 0x81, get_min = 0x82, get_max = 0x83, get_res = 0x84,
                  get_len = 0x85, get_info = 0x86, get_def = 0x87;
constexpr uint8_t probe_control = 1, commit_control = 2;
constexpr uint16_t default_probe_length = 26;

constexpr size_t payload_most = 4096, header_length = 12;
constexpr uint8_t header_fid = 0x01, header_eof = 0x02, header_err = 0x40, header_eoh = 0x80;
constexpr uint32_t max_payload = 4096;

constexpr uint8_t yuy2_guid[16] = {0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

void put_long(std::vector<uint8_t>& bytes, uint32_t v)
{
    put_word(bytes, uint16_t(v));
    put_word(bytes, uint16_t(v >> 16));
}

void set_long(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        if (at + i < bytes.size())
            bytes[at + i] = uint8_t(v >> (8 * i));
}

// Prepends the length byte.
std::vector<uint8_t> with_length(std::vector<uint8_t> body)
{
    body.insert(body.begin(), uint8_t(body.size() + 1));
    return body;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

} // namespace

uvc_settings uvc_settings::parse(const std::string& arguments)
{
    uvc_settings s;
    size_t start = 0;
    bool first = true;
    while (start <= arguments.size()) {
        size_t end = arguments.find(',', start);
        if (end == std::string::npos)
            end = arguments.size();
        const std::string item = arguments.substr(start, end - start);
        start = end + 1;
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals),
                          value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (first) {
            first = false;
            const size_t x = item.find('x');
            if (x == std::string::npos)
                throw user_error("a UVC camera starts with its frame size, WxH");
            s.width = unsigned(std::stoul(item.substr(0, x)));
            s.height = unsigned(std::stoul(item.substr(x + 1)));
            if (s.width < 2 || s.height < 2 || s.width > 4096 || s.height > 4096)
                throw user_error("a UVC camera's frames are 2x2 to 4096x4096");
        } else if (name == "mjpeg") {
            s.mjpeg = true;
        } else if (name == "frames") {
            s.frames = value;
        } else if (name == "fps") {
            s.fps = unsigned(std::stoul(value));
            if (s.fps == 0)
                throw user_error("a UVC camera's fps is above 0");
        } else if (name == "iso") {
            s.iso = true;
        } else if (name == "getlen") {
            s.getlen = uint16_t(std::stoul(value));
        } else if (name == "output-header") {
            s.output_header = true;
        } else {
            throw user_error(
                "a UVC camera takes mjpeg, frames=FILE, fps=N, iso, getlen=N and output-header, not " + name);
        }
        if (end == arguments.size())
            break;
    }
    return s;
}

usb_uvc::usb_uvc(uvc_settings settings)
    : standard_device(false), settings_(std::move(settings)), payloads_(bulk_packet)
{
    if (!settings_.frames.empty()) {
        std::ifstream in(settings_.frames, std::ios::binary);
        if (!in)
            throw user_error(settings_.frames.string() + ": cannot be read");
        frames_.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Images run from their start-of-image marker to their end-of-image marker.
    for (size_t at = 0; settings_.mjpeg && at + 1 < frames_.size(); at++) {
        if (frames_[at] != 0xff || frames_[at + 1] != 0xd8)
            continue;
        for (size_t end = at + 2; end + 1 < frames_.size(); end++) {
            if (frames_[end] == 0xff && frames_[end + 1] == 0xd9) {
                if (end + 2 - at <= frame_size())
                    jpegs_.emplace_back(at, end + 2 - at);
                at = end + 1;
                break;
            }
        }
    }
    if (settings_.mjpeg && !frames_.empty() && jpegs_.empty())
        throw user_error(settings_.frames.string() + ": holds no JPEG image that fits a frame");
}

std::vector<uint8_t> usb_uvc::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device};
    put_word(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put_word(d, 0x6666);
    put_word(d, 0x0e01);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_uvc::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    const unsigned w = settings_.width, h = settings_.height;
    // The control interface.
    std::vector<uint8_t> units;
    std::vector<uint8_t> camera = {cs_interface, vc_input_terminal, 1};
    put_word(camera, 0x0201);
    camera.insert(camera.end(), {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
    append(units, with_length(camera));
    std::vector<uint8_t> processing = {cs_interface, vc_processing_unit, 2, 1, 0, 0, 2};
    put_word(processing, 0x009b); // brightness, contrast, hue, saturation, sharpness, gain
    processing.push_back(0);
    append(units, with_length(processing));
    std::vector<uint8_t> output = {cs_interface, vc_output_terminal, 3};
    put_word(output, 0x0101);
    output.insert(output.end(), {0, 2, 0});
    append(units, with_length(output));
    std::vector<uint8_t> header = {cs_interface, vc_header};
    put_word(header, 0x0100);
    put_word(header, uint16_t(13 + units.size()));
    put_long(header, 48'000'000);
    header.insert(header.end(), {1, 1});
    std::vector<uint8_t> control = {9,           usb_descriptor::interface, 0, 0, 0,
                                    video_class, control_subclass,          0, 0};
    append(control, with_length(header));
    append(control, units);

    // The streaming interface's format and frames.
    const uint32_t interval = 10'000'000 / settings_.fps;
    std::vector<uint8_t> format;
    if (settings_.mjpeg) {
        format = with_length({cs_interface, vs_format_mjpeg, 1, 2, 0, 1, 0, 0, 0, 0});
    } else {
        std::vector<uint8_t> f = {cs_interface, vs_format_uncompressed, 1, 2};
        f.insert(f.end(), std::begin(yuy2_guid), std::end(yuy2_guid));
        f.insert(f.end(), {16, 1, 0, 0, 0, 0});
        format = with_length(f);
    }
    for (uint8_t frame = 1; frame <= 2; frame++) {
        const uint16_t fw = uint16_t(frame == 1 ? w : w / 2), fh = uint16_t(frame == 1 ? h : h / 2);
        const uint32_t size = uint32_t(fw) * fh * 2;
        std::vector<uint8_t> f = {cs_interface, settings_.mjpeg ? vs_frame_mjpeg : vs_frame_uncompressed,
                                  frame, 0};
        put_word(f, fw);
        put_word(f, fh);
        put_long(f, size * 8 * settings_.fps);
        put_long(f, size * 8 * settings_.fps);
        put_long(f, size);
        put_long(f, interval);
        f.push_back(1);
        put_long(f, interval);
        append(format, with_length(f));
    }
    std::vector<uint8_t> vs_header;
    if (settings_.output_header) {
        vs_header = {cs_interface, vs_output_header, 1, 0, 0, uint8_t(0x80 | stream_endpoint), 3, 0};
        vs_header = with_length(vs_header);
    } else {
        vs_header = with_length(
            {cs_interface, vs_input_header, 1, 0, 0, uint8_t(0x80 | stream_endpoint), 0, 3, 0, 0, 0, 1, 0});
    }
    const uint16_t total = uint16_t(vs_header.size() + format.size());
    vs_header[4] = uint8_t(total);
    vs_header[5] = uint8_t(total >> 8);

    std::vector<uint8_t> streaming = {
        9,           usb_descriptor::interface, 1, 0, uint8_t(settings_.iso ? 0 : 1),
        video_class, streaming_subclass,        0, 0};
    append(streaming, vs_header);
    append(streaming, format);
    if (settings_.iso) {
        for (size_t alt = 0; alt < std::size(iso_packets); alt++) {
            append(streaming, {9, usb_descriptor::interface, 1, uint8_t(alt + 1), 1, video_class,
                               streaming_subclass, 0, 0});
            std::vector<uint8_t> ep = {7, usb_descriptor::endpoint, uint8_t(0x80 | stream_endpoint),
                                       isochronous};
            put_word(ep, iso_packets[alt]);
            ep.push_back(1);
            append(streaming, ep);
        }
    } else {
        std::vector<uint8_t> ep = {7, usb_descriptor::endpoint, uint8_t(0x80 | stream_endpoint), bulk};
        put_word(ep, bulk_packet);
        ep.push_back(0);
        append(streaming, ep);
    }

    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 2, 1, 0, 0x80, 250};
    append(c, control);
    append(c, streaming);
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

size_t usb_uvc::sending_size() const { return jpegs_.empty() ? frame_size() : jpegs_[jpeg_index_].second; }

size_t usb_uvc::frame_size() const
{
    const size_t w = frame_index_ == 2 ? settings_.width / 2 : settings_.width;
    const size_t h = frame_index_ == 2 ? settings_.height / 2 : settings_.height;
    return w * h * 2;
}

std::vector<uint8_t> usb_uvc::probe_record(uint16_t length) const
{
    std::vector<uint8_t> p(length, 0);
    if (length >= 4) {
        p[2] = 1;
        p[3] = frame_index_;
    }
    set_long(p, 4, 10'000'000 / settings_.fps);
    set_long(p, 18, uint32_t(frame_size()));
    set_long(p, 22, max_payload);
    return p;
}

usb_control_answer usb_uvc::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    const uint8_t interface = uint8_t(r.index), control = uint8_t(r.value >> 8);
    if (interface == 0) { // the processing unit's controls
        if (r.request == set_cur)
            return {usb_control_answer::ack};
        return usb_control_answer::with(std::vector<uint8_t>(r.length, 0));
    }
    if (interface != 1 || (control != probe_control && control != commit_control))
        return {};
    switch (r.request) {
    case get_len: {
        const uint16_t length = settings_.getlen.value_or(default_probe_length);
        return usb_control_answer::with({uint8_t(length), uint8_t(length >> 8)});
    }
    case get_info:
        return usb_control_answer::with({0x03});
    case get_min:
    case get_max:
    case get_def:
    case get_res:
        return usb_control_answer::with(probe_record(r.length));
    case get_cur: {
        std::vector<uint8_t> p = probe_record(r.length);
        return usb_control_answer::with(p);
    }
    case set_cur:
        probe_.assign(data.begin(), data.end());
        if (probe_.size() >= 4 && (probe_[3] == 1 || probe_[3] == 2))
            frame_index_ = probe_[3];
        if (control == commit_control) {
            committed_ = true;
            payloads_.clear();
            frame_offset_ = jpeg_index_ = 0;
            frame_start_ = jpegs_.empty() ? 0 : jpegs_[0].first;
        }
        return {usb_control_answer::ack};
    default:
        return {};
    }
}

std::vector<uint8_t> usb_uvc::next_payload()
{
    const size_t frame = sending_size();
    const size_t room = payload_most - header_length;
    const size_t n = std::min(room, frame - frame_offset_);
    const bool last = frame_offset_ + n == frame;
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) {
        const size_t at = frame_start_ + frame_offset_ + i;
        data[i] = frames_.empty() ? uint8_t(at * 7 + at / 4093) : frames_[at % frames_.size()];
    }
    std::vector<uint8_t> header(header_length, 0);
    header[0] = fault_hdrlen_.value_or(uint8_t(header_length));
    header[1] = uint8_t(header_eoh | (frame_id_ ? header_fid : 0) | (last ? header_eof : 0) |
                        (fault_error_ ? header_err : 0));
    std::vector<uint8_t> payload;
    if (!fault_nohdr_)
        payload = header;
    append(payload, data);
    fault_error_ = fault_nohdr_ = false;
    fault_hdrlen_.reset();
    frame_offset_ += n;
    if (last) {
        frame_offset_ = 0;
        if (!jpegs_.empty()) {
            jpeg_index_ = (jpeg_index_ + 1) % jpegs_.size();
            frame_start_ = jpegs_[jpeg_index_].first;
        } else {
            frame_start_ += frame;
            if (!frames_.empty())
                frame_start_ %= frames_.size();
        }
        frame_id_ = !frame_id_;
    }
    return payload;
}

usb_in_answer usb_uvc::endpoint_in(uint8_t endpoint)
{
    if (endpoint != stream_endpoint || !committed_ || silent_ || settings_.iso)
        return {usb_answer::nak};
    if (payloads_.empty()) {
        std::vector<uint8_t> payload = next_payload();
        for (; drop_ > 0; drop_--)
            payload = next_payload();
        payloads_.push(std::move(payload));
    }
    return payloads_.answer();
}

void usb_uvc::bus_reset()
{
    committed_ = false;
    payloads_.clear();
}

std::string usb_uvc::command(const std::string& name, const std::string& rest)
{
    if (name != "fault")
        return standard_device::command(name, rest);
    if (rest == "error")
        fault_error_ = true;
    else if (rest == "nohdr")
        fault_nohdr_ = true;
    else if (rest == "silent")
        silent_ = true;
    else if (rest.starts_with("hdrlen="))
        fault_hdrlen_ = uint8_t(std::stoul(rest.substr(7)));
    else if (rest.starts_with("drop "))
        drop_ = unsigned(std::stoul(rest.substr(5)));
    else
        throw user_error("a UVC camera's faults are error, hdrlen=N, nohdr, silent and drop N");
    return "";
}

} // namespace decsim
