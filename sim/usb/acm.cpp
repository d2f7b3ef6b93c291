/*
 * Presents serial lines as one USB device with a CDC ACM modem function for each line. Input from
 * a line gathers in its function's buffer until the host polls the bulk IN endpoint, while bulk
 * OUT data goes straight to the line. Changes of the modem signals become queued notifications,
 * and class requests set speed, format, control signals and break. Interface and endpoint numbers
 * follow from a function's index, and the descriptors, owner_of() and class_request() must agree
 * on that arithmetic.
 */
#include "usb/acm.h"

#include "devices/serial_line.h"

namespace decsim {
namespace {

constexpr uint16_t vendor = 0x6666, product = 0x00ac;
constexpr uint8_t comm_class = 2, acm_subclass = 2, at_protocol = 1, data_class = 10;
constexpr uint8_t cs_interface = 0x24, header = 0, call_management = 1, acm = 2, union_ = 6;
constexpr uint8_t set_comm_feature = 0x02, set_line_coding = 0x20, get_line_coding = 0x21,
                  set_control_line_state = 0x22, send_break = 0x23, serial_state = 0x20;
constexpr uint8_t class_out = 0x21, class_in = 0xa1;
constexpr uint8_t line_dtr = 0x01, line_rts = 0x02, state_carrier = 0x01, state_dsr = 0x02;
constexpr size_t packet = 64, held = 4096, coding_size = 7;
constexpr uint8_t endpoints_per_function = 3; // bulk IN, bulk OUT, notification, numbered from 1

} // namespace

usb_acm::usb_acm(std::vector<serial_line*> lines, bool notify) : standard_device(false), notify_(notify)
{
    // Sized once, before the handlers below capture references to the elements; a later resize
    // would leave those dangling.
    functions_.resize(lines.size());
    for (size_t n = 0; n < lines.size(); n++)
        functions_[n].line = lines[n];
    for (size_t n = 0; n < functions_.size(); n++) {
        function& f = functions_[n];
        // The outside is patient: what it types waits on the line until there is room here.
        f.line->on_input = [&f](serial_line::symbol s) {
            if (f.received.size() >= held)
                return false;
            f.received.push_back(s.byte);
            return true;
        };
        // `this->` is needed because the constructor's parameter hides the method of the same
        // name.
        f.line->on_modem_change = [this, n] { this->notify(n); };
        // Comes last, when `on_input` is in place to take what the line hands over.
        f.line->receiver_ready();
    }
}

// The lines are not owned and may outlive the device, so the handlers that point into it are
// replaced. The new one for input refuses every symbol.
usb_acm::~usb_acm()
{
    for (function& f : functions_) {
        f.line->on_input = [](serial_line::symbol) { return false; };
        f.line->on_modem_change = [] {};
    }
}

std::vector<uint8_t> usb_acm::device_descriptor() const
{
    // These 8 bytes, three words and 4 more bytes make up the 18 announced in the first byte. The
    // zero device class leaves the classes to the interfaces.
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, 64};
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

// The total length is filled in at the end, when it is known. A function takes 51 bytes, or 58
// with its notification endpoint, so two with notifications give 9 + 2 * 58 = 125.
std::vector<uint8_t> usb_acm::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {
        9, usb_descriptor::configuration, 0, 0, uint8_t(2 * functions_.size()), 1, 0, 0x80, 50};
    for (uint8_t n = 0; n < functions_.size(); n++) {
        // Function 1 gets interfaces 2 and 3 and the endpoints 0x84 (IN), 5 (OUT) and 0x86
        // (notification). The third number stays reserved even without notifications, so the
        // others do not shift.
        const uint8_t control = 2 * n, data = control + 1, first = 1 + endpoints_per_function * n;
        c.insert(c.end(), {9, usb_descriptor::interface, control, 0, uint8_t(notify_ ? 1 : 0), comm_class,
                           acm_subclass, at_protocol, 0});
        c.insert(c.end(), {5, cs_interface, header, 0x10, 0x01});
        c.insert(c.end(), {5, cs_interface, call_management, 0x03, data});
        c.insert(c.end(), {4, cs_interface, acm, 0x06});
        c.insert(c.end(), {5, cs_interface, union_, control, data});
        if (notify_)
            c.insert(c.end(), {7, usb_descriptor::endpoint, uint8_t(0x80 | (first + 2)), 0x03, 16, 0, 16});
        c.insert(c.end(), {9, usb_descriptor::interface, data, 0, 2, data_class, 0, 0, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, uint8_t(0x80 | first), 0x02, packet, 0, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, uint8_t(first + 1), 0x02, packet, 0, 0});
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

// Finds the function by undoing the numbering of the descriptor; `offset` is 0 for bulk IN, 1 for
// bulk OUT and 2 for notifications. Endpoint 5 has offset 4 % 3 = 1 and belongs to function 4 / 3
// = 1. Null means that the endpoint has another role or lies beyond the last function.
usb_acm::function* usb_acm::owner_of(uint8_t endpoint, uint8_t offset)
{
    if (endpoint == 0 || (endpoint - 1) % endpoints_per_function != offset)
        return nullptr;
    const size_t n = (endpoint - 1) / endpoints_per_function;
    return n < functions_.size() ? &functions_[n] : nullptr;
}

void usb_acm::notify(size_t n)
{
    function& f = functions_[n];
    const uint8_t state = (f.line->carrier() ? state_carrier : 0) | (f.line->clear_to_send() ? state_dsr : 0);
    // An 8-byte header and two bytes of state. The header names the function's control interface,
    // 2 * n, by which the host tells the modems apart.
    f.notifications.push_back({class_in, serial_state, 0, 0, uint8_t(2 * n), 0, 2, 0, state, 0});
}

// Once configured, a modem tells the state of its lines.
void usb_acm::configured()
{
    for (size_t n = 0; n < functions_.size(); n++) {
        // Changes queued earlier are out of date; the host gets just the present state.
        functions_[n].notifications.clear();
        notify(n);
    }
}

usb_control_answer usb_acm::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    // Requests are addressed to the control interface, which has the even number: 2 means function
    // 1, while 3, its data interface, is turned away.
    const size_t n = (r.index & 0xff) / 2;
    if ((r.index & 0xff) % 2 != 0 || n >= functions_.size())
        return {};
    function& f = functions_[n];
    if (r.type == class_out && r.request == set_line_coding && data.size() == coding_size) {
        // Kept byte for byte, so that the host reads back just what it has set.
        f.coding.assign(data.begin(), data.end());
        // The rate is little-endian: 00 c2 01 00 is 115200. The other three bytes, for stop bits,
        // parity and data bits, are packed into one number, so 8 data bits without parity and with
        // one stop bit give 0x080000.
        const unsigned rate = data[0] | data[1] << 8 | data[2] << 16 | unsigned(data[3]) << 24;
        f.line->set_speed(rate, data[4] | data[5] << 8 | data[6] << 16);
        return {usb_control_answer::ack};
    }
    if (r.type == class_in && r.request == get_line_coding)
        return usb_control_answer::with(f.coding);
    if (r.type == class_out && r.request == set_control_line_state) {
        f.line->set_data_terminal_ready(r.value & line_dtr);
        f.line->set_request_to_send(r.value & line_rts);
        return {usb_control_answer::ack};
    }
    if (r.type == class_out && r.request == send_break) {
        f.line->set_break(r.value != 0);
        return {usb_control_answer::ack};
    }
    if (r.type == class_out && r.request == set_comm_feature)
        return {usb_control_answer::ack};
    return {};
}

usb_in_answer usb_acm::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    if (function* f = owner_of(endpoint, 0)) {
        if (f->received.empty())
            return {usb_answer::nak};
        // At most one packet for each poll: 150 waiting bytes go out as 64, 64 and 22.
        const size_t n = std::min(packet, f->received.size());
        std::vector<uint8_t> bytes(f->received.begin(), f->received.begin() + n);
        f->received.erase(f->received.begin(), f->received.begin() + n);
        // Only after the erasure is there room in a full buffer for what the line has held back.
        f->line->receiver_ready();
        return {usb_answer::ack, false, bytes};
    }
    if (function* f = owner_of(endpoint, 2); f && notify_) {
        if (f->notifications.empty())
            return {usb_answer::nak};
        std::vector<uint8_t> next = std::move(f->notifications.front());
        f->notifications.pop_front();
        return {usb_answer::ack, false, next};
    }
    return {usb_answer::stall};
}

usb_answer usb_acm::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    function* f = owner_of(endpoint, 1);
    if (!f || !configuration())
        return usb_answer::stall;
    // There is no buffer in this direction: the whole packet is passed on before the answer, so
    // the host is never told to wait.
    for (uint8_t byte : bytes)
        f->line->on_output(byte);
    return usb_answer::ack;
}

} // namespace decsim
