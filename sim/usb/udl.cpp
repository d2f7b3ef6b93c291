/*
 * Models a USB display adapter whose picture is drawn by a command stream on one bulk endpoint.
 * endpoint_out() appends each packet to pending_, and decode() cuts whole commands from its front,
 * so a command may span packets. Commands change the mode registers and the pixel memory, from
 * which show() builds the picture on demand. Vendor requests on the control pipe serve the EDID,
 * the key and a separate set of control registers.
 */
#include "usb/udl.h"

#include "core/command.h"
#include "core/error.h"

namespace decsim {

namespace {

constexpr uint16_t vendor = 0x17e9, product = 0x019e;
constexpr uint8_t vendor_class = 0xff, bulk = 0x02, packet_size = 64, stream_endpoint = 1;
constexpr size_t memory_size = 16 << 20, edid_size = 128, key_size = 16;

// Vendor requests.
constexpr uint8_t vendor_in = 0xc0, vendor_out = 0x40;
constexpr uint8_t read_edid = 2, write_register = 3, read_register = 4, read_status = 6, set_key = 0x12;
constexpr size_t status_size = 4;

// The command stream.
constexpr uint8_t command_start = 0xaf;
constexpr uint8_t set_register = 0x20, write_pixels = 0x68, fill_pixels = 0x69, copy_pixels = 0x6a,
                  end_of_buffer = 0xa0, load_table = 0xe0;
constexpr size_t table_header = 10;

// The mode registers that give the picture's size, high byte first, and the one that blanks it.
constexpr uint8_t width_high = 0x0f, width_low = 0x10, height_high = 0x17, height_low = 0x18, blank = 0x1f;

// The count is a single byte, so 0 is used to express 256.
unsigned run_count(uint8_t n) { return n == 0 ? 256 : n; }

// Widens 5-6-5 bits to 8 each by repeating the top bits at the bottom, so that full scale stays
// full: 31 becomes 248 | 7 = 255, while 0 stays 0.
uint32_t expand(uint16_t pixel)
{
    const uint8_t r = pixel >> 11, g = (pixel >> 5) & 0x3f, b = pixel & 0x1f;
    return rgb(uint8_t(r << 3 | r >> 2), uint8_t(g << 2 | g >> 4), uint8_t(b << 3 | b >> 2));
}

} // namespace

usb_udl::usb_udl(std::vector<uint8_t> edid)
    : standard_device(false), edid_(std::move(edid)), memory_(memory_size)
{}

usb_udl::~usb_udl() = default;

// Without arguments the adapter has no EDID, which it reports as having no monitor. The exact size
// matters because class_request() wraps its offset at 128.
std::unique_ptr<usb_udl> usb_udl::make(const std::string& arguments)
{
    std::vector<uint8_t> edid;
    if (!arguments.empty()) {
        if (arguments.rfind("edid=", 0) != 0)
            throw user_error("a DisplayLink adapter takes edid=HEX, not " + arguments);
        const std::string bytes = from_hex(arguments.substr(5));
        edid.assign(bytes.begin(), bytes.end());
        if (edid.size() != edid_size)
            throw user_error("an EDID is 128 bytes");
    }
    return std::make_unique<usb_udl>(std::move(edid));
}

std::vector<uint8_t> usb_udl::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, packet_size};
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    // No manufacturer, product or serial string, and one configuration; these four bytes bring the
    // descriptor to its declared 18.
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_udl::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, 250};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 1, vendor_class, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, stream_endpoint, bulk, packet_size, 0, 0});
    // The total length, 9 + 9 + 7 = 25, is filled in once all parts are present. Only the low byte
    // is written, which suffices up to 255.
    c[2] = uint8_t(c.size());
    return c;
}

usb_control_answer usb_udl::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.type == vendor_in && r.request == read_status)
        return usb_control_answer::with(std::vector<uint8_t>(std::min<size_t>(r.length, status_size)));
    if (r.type == vendor_in && r.request == read_register)
        return usb_control_answer::with({control_registers_[r.index]});
    // A write whose data has the wrong size matches no branch and falls through to the stall at
    // the end.
    if (r.type == vendor_out && r.request == write_register && data.size() == 1) {
        control_registers_[r.index] = data[0];
        return {usb_control_answer::ack};
    }
    if (r.type == vendor_out && r.request == set_key && data.size() == key_size) {
        key_.assign(data.begin(), data.end());
        return {usb_control_answer::ack};
    }
    if (r.type == vendor_in && r.request == read_edid && r.length > 0) {
        // A status byte, 0 with a monitor, then the EDID from the offset in the value's high byte.
        std::vector<uint8_t> answer(r.length);
        answer[0] = edid_.empty() ? 1 : 0;
        // The offset wraps at 128: a value of 0x7f00 with length 3 returns the status, then bytes
        // 127 and 0. Without an EDID the rest stays zero.
        for (size_t i = 1; i < answer.size() && !edid_.empty(); i++)
            answer[i] = edid_[((r.value >> 8) + i - 1) % edid_size];
        return usb_control_answer::with(std::move(answer));
    }
    return {};
}

usb_answer usb_udl::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    // The base class turns this stall into a halt of the endpoint, which selecting a configuration
    // clears.
    if (endpoint != stream_endpoint || !configuration())
        return usb_answer::stall;
    if (in_table_) {
        // The table's bytes mean nothing here; a short packet ends its transfer.
        if (bytes.size() < packet_size)
            in_table_ = false;
        return usb_answer::ack;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    decode();
    // The packet that brought the table command may itself be the short one that ends the
    // transfer. Without this check the next transfer would be swallowed as table data.
    if (in_table_ && bytes.size() < packet_size) {
        in_table_ = false;
        pending_.clear();
    }
    return usb_answer::ack;
}

// Reads a 24-bit address, high byte first; this spans exactly the 16 MiB of memory. The caller
// must know that three bytes are present.
uint32_t usb_udl::address_at(size_t at) const
{
    return uint32_t(pending_[at]) << 16 | uint32_t(pending_[at + 1]) << 8 | pending_[at + 2];
}

// Returns 0 while the command at the front is still incomplete, which tells decode() to wait for
// more bytes.
size_t usb_udl::command_length() const
{
    if (pending_.size() < 2)
        return 0;
    size_t length;
    switch (pending_[1]) {
    case set_register:
        length = 4;
        break;
    case write_pixels:
        // The length depends on the count in byte 5; until that has arrived, SIZE_MAX makes the
        // command count as incomplete. A count of 3 gives 12 bytes, a count of 0 gives 518.
        length = pending_.size() < 6 ? SIZE_MAX : 6 + 2 * run_count(pending_[5]);
        break;
    case fill_pixels:
        length = 9;
        break;
    case copy_pixels:
        length = 9;
        break;
    case end_of_buffer:
        length = 2;
        break;
    case load_table:
        length = table_header;
        break;
    default:
        length = 2; // an unknown command: its two bytes are skipped
    }
    return pending_.size() >= length ? length : 0;
}

// Needs a complete command at the front of pending_. The pointer goes straight into that buffer,
// so decode() may erase the bytes only after this returns.
void usb_udl::run_command(size_t length)
{
    const uint8_t* c = pending_.data();
    switch (c[1]) {
    case set_register:
        registers_[c[2]] = c[3];
        break;
    case write_pixels: {
        uint32_t to = address_at(2);
        for (size_t i = 6; i < length; i++)
            memory(to++) = c[i];
        break;
    }
    case fill_pixels: {
        uint32_t to = address_at(2);
        for (unsigned i = 0; i < run_count(c[6]); i++) {
            memory(to++) = c[7];
            memory(to++) = c[8];
        }
        break;
    }
    case copy_pixels: {
        uint32_t to = address_at(2), from = address_at(6);
        // The whole source is read before anything is written, so overlapping runs copy correctly,
        // as when scrolling by a few pixels.
        std::vector<uint8_t> run(2 * run_count(c[5]));
        for (uint8_t& byte : run)
            byte = memory(from++);
        for (uint8_t byte : run)
            memory(to++) = byte;
        break;
    }
    case load_table:
        in_table_ = true;
        break;
    default:
        break;
    }
    commands_++;
}

// Bytes before a command start are skipped and counted as bad, then commands run until one is
// incomplete or a table begins. Since a whole command is removed at once, a 0xaf among its pixels
// is not mistaken for a start.
void usb_udl::decode()
{
    size_t at = 0;
    while (!in_table_) {
        while (at < pending_.size() && pending_[at] != command_start) {
            at++;
            bad_bytes_++;
        }
        pending_.erase(pending_.begin(), pending_.begin() + long(at));
        at = 0;
        const size_t length = command_length();
        if (length == 0)
            return;
        run_command(length);
        pending_.erase(pending_.begin(), pending_.begin() + long(length));
    }
}

// Pixels are read from address 0 with rows directly after one another, two bytes each, high byte
// first. Size registers of 0x02 and 0x80 give 640. A blanked screen keeps its size but is all
// zero.
picture usb_udl::show()
{
    picture shown;
    shown.width = unsigned(registers_[width_high]) << 8 | registers_[width_low];
    shown.height = unsigned(registers_[height_high]) << 8 | registers_[height_low];
    shown.pixels.assign(size_t(shown.width) * shown.height, 0);
    if (registers_[blank] != 0)
        return shown;
    for (size_t i = 0; i < shown.pixels.size(); i++)
        shown.pixels[i] = expand(uint16_t(memory(uint32_t(2 * i)) << 8 | memory(uint32_t(2 * i + 1))));
    return shown;
}

std::string usb_udl::command(const std::string& name, const std::string& rest)
{
    if (name == "udl")
        return format("commands=%llu bad=%llu", (unsigned long long)commands_,
                      (unsigned long long)bad_bytes_);
    // Other names go to the base class, which rejects them with an error.
    return standard_device::command(name, rest);
}

} // namespace decsim
