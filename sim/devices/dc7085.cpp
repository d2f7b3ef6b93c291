/*
 * Emulates a serial controller whose lines share one receive silo and one transmit scanner. Input
 * arrives through a line's on_input, is tagged with the line number in the silo, and leaves
 * through a register read or the console's take_from_controller. Output goes through transmit into
 * the holding slot of the line the scanner chose, then through a timed shifting slot to the line.
 * update brings the rest into step with this state: it picks the ready line, sets the interrupt
 * and notifies the lines. clear and set_parameters do not call it and depend on their callers to
 * do so.
 */
#include "devices/dc7085.h"

#include <utility>

namespace decsim {
namespace {

constexpr uint32_t reg_csr = 0, reg_receive_and_parameters = 8, reg_transmit_control = 16,
                   reg_modem_and_data = 24;
constexpr uint32_t low_byte = 0x00ff, high_byte = 0xff00;

namespace csr {
constexpr uint16_t loopback = 0x0008, clear = 0x0010, scan_enable = 0x0020, receive_interrupts = 0x0040,
                   receiver_done = 0x0080, alarm_enable = 0x1000, silo_alarm = 0x2000,
                   transmit_interrupts = 0x4000, transmitter_ready = 0x8000;
constexpr uint16_t writable =
    loopback | scan_enable | receive_interrupts | alarm_enable | transmit_interrupts;
} // namespace csr

constexpr unsigned line_shift = 8;
constexpr uint16_t parity_error = 0x1000, framing_error = 0x2000, overrun_error = 0x4000, data_valid = 0x8000;

constexpr uint16_t receiver_on = 0x1000, eight_bits = 0x0018;
constexpr unsigned length_shift = 3, speed_shift = 8, code_4800 = 12, code_9600 = 14;
constexpr unsigned speeds[] = {50,   75,   110,  134,  150,  300,  600,  1200,
                               1800, 2000, 2400, 3600, 4800, 7200, 9600, 19200};

constexpr unsigned keyboard_line = 0;
constexpr size_t silo_size = 64;
constexpr unsigned alarm_level = 16;

// The two length bits count up from five: 0x10 gives 2, so 0xff >> 1 keeps seven bits, while 0x18
// keeps all eight.
uint8_t character_mask(uint16_t parameters)
{
    return 0xff >> (3 - (parameters & eight_bits) / (1 << length_shift));
}

} // namespace

// The timer's callback holds the addresses of this channel and of the chip, so neither may move
// once built.
dc7085::channel::channel(dc7085& chip, timeline& time, serial_line& line)
    : line(line), shift_done(time, [this, &chip] { chip.shift_next(*this); })
{}

dc7085::dc7085(timeline& time, std::array<serial_line*, line_count> lines, unsigned console_line,
               irq_line interrupt)
    : console_line_(console_line), interrupt_(std::move(interrupt))
{
    for (unsigned number = 0; number < line_count; number++) {
        channels_.emplace_back(*this, time, *lines[number]);
        lines[number]->on_input = [this, number](serial_line::symbol s) { return receive(number, s); };
    }
    // Takes console input straight from the silo; entries of other lines met on the way are
    // dropped. A stored entry has data_valid set, so 0 can only mean an empty silo, and it ends
    // the loop.
    lines[console_line]->take_from_controller = [this]() -> std::optional<uint8_t> {
        while (const uint16_t entry = take_from_silo())
            if ((entry >> line_shift) % line_count == console_line_)
                return uint8_t(entry);
        return std::nullopt;
    };
}

// Keeps the high byte of transmit_control_, the terminal-ready bits, and drops the transmit
// enables. Characters already held or shifting are not touched and still run out on their timers.
void dc7085::clear()
{
    control_ = 0;
    transmit_control_ &= high_byte;
    silo_.clear();
    since_last_read_ = 0;
    for (channel& c : channels_) {
        c.parameters = eight_bits;
        c.line.set_break(false);
    }
}

void dc7085::reset()
{
    clear();
    // Has to follow clear, which leaves the receivers off. The value is 0x1e18 plus the line
    // number; its speed index is 0x1e % 16 = 14, which is 9600.
    set_parameters(receiver_on | code_9600 << speed_shift | eight_bits | console_line_);
    if (channels_[keyboard_line].line.has_peripheral)
        set_parameters(receiver_on | code_4800 << speed_shift | eight_bits | keyboard_line);
    control_ = csr::scan_enable;
    update();
}

bool dc7085::receive(unsigned number, serial_line::symbol s)
{
    const uint16_t parameters = channels_[number].parameters;
    // The result tells the line whether its character was taken. A full silo refuses the new
    // character and keeps the old ones.
    if (!(control_ & csr::scan_enable) || !(parameters & receiver_on) || silo_.size() == silo_size)
        return false;
    silo_.push_back(data_valid | (s.framing_error ? framing_error : 0) | (s.parity_error ? parity_error : 0) |
                    (s.overrun ? overrun_error : 0) | number << line_shift |
                    (s.byte & character_mask(parameters)));
    since_last_read_++;
    update();
    return true;
}

uint16_t dc7085::take_from_silo()
{
    if (silo_.empty())
        return 0;
    const uint16_t entry = silo_.front();
    silo_.pop_front();
    // Taking one entry restarts the alarm count: sixteen more characters must arrive before the
    // alarm returns, however many the silo still holds.
    since_last_read_ = 0;
    update();
    return entry;
}

void dc7085::set_parameters(uint16_t value)
{
    channel& c = channels_[value % line_count];
    c.parameters = value;
    c.line.set_speed(speeds[(value >> speed_shift) % std::size(speeds)], value);
}

// The character goes to the line at which the scanner stands, and nowhere if it has not found one.
void dc7085::transmit(uint8_t byte)
{
    if (!ready_line_)
        return;
    channel& c = channels_[*ready_line_];
    // The offer is used up, and update chooses afresh. An idle line moves the character on to
    // shifting at once, so its holding slot is free again and it can be chosen for a second one.
    ready_line_.reset();
    c.holding = byte & character_mask(c.parameters);
    if (!c.shifting)
        shift_next(c);
}

// Runs when a character's time is up, and from transmit on an idle line, when there is nothing to
// deliver yet. Delivery comes at the end of the character's time, so break and loopback are judged
// then; a character that ends during a break is lost.
void dc7085::shift_next(channel& c)
{
    if (c.shifting && !c.line.in_break) {
        if (control_ & csr::loopback)
            c.line.on_input({*c.shifting});
        else
            c.line.on_output(*c.shifting);
    }
    c.shifting = std::exchange(c.holding, std::nullopt);
    if (c.shifting)
        c.shift_done.start(c.line.transmit_time());
    update();
}

uint16_t dc7085::status() const
{
    uint16_t value = control_;
    if (ready_line_)
        value |= csr::transmitter_ready | *ready_line_ << line_shift;
    assign_bits(value, csr::receiver_done, !silo_.empty());
    assign_bits(value, csr::silo_alarm, (control_ & csr::alarm_enable) && since_last_read_ >= alarm_level);
    return value;
}

uint16_t dc7085::modem_status() const
{
    uint16_t value = 0;
    for (unsigned number = 0; number < line_count; number++)
        value |= channels_[number].line.carrier() << (line_shift + number);
    return value;
}

void dc7085::update()
{
    const auto can_transmit = [&](unsigned number) {
        return (control_ & csr::scan_enable) && (transmit_control_ >> number & 1) &&
               !channels_[number].holding;
    };
    // A ready line keeps its place while it can still transmit, so the number seen in the status
    // stays true until the data write. Otherwise the scan takes the highest-numbered line that is
    // enabled and has an empty holding slot.
    if (ready_line_ && !can_transmit(*ready_line_))
        ready_line_.reset();
    for (unsigned number = line_count; !ready_line_ && number-- > 0;)
        if (can_transmit(number))
            ready_line_ = number;

    const uint16_t now = status();
    // With the alarm enabled, the silo alarm replaces receiver_done as the receive interrupt's
    // cause, so single characters no longer raise it.
    const uint16_t receive_event = now & csr::alarm_enable ? csr::silo_alarm : csr::receiver_done;
    interrupt_(((now & csr::transmit_interrupts) && (now & csr::transmitter_ready)) ||
               ((now & csr::receive_interrupts) && (now & receive_event)));
    for (channel& c : channels_)
        c.line.receiver_ready();
}

// Reading the receive register removes an entry, unless the silo is empty: then it returns 0 and
// changes nothing. The other registers read without side effects.
bool dc7085::can_poll(uint32_t offset) const { return offset != reg_receive_and_parameters || silo_.empty(); }

uint32_t dc7085::read(uint32_t offset)
{
    switch (offset) {
    case reg_csr:
        return status();
    case reg_receive_and_parameters:
        return take_from_silo();
    case reg_transmit_control:
        return transmit_control_;
    case reg_modem_and_data:
        return modem_status();
    default:
        return 0;
    }
}

void dc7085::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    switch (offset) {
    case reg_csr:
        control_ = merge_lanes(control_, value, lanes & csr::writable);
        // Comes after the merge, so a clear also wipes control bits written with it: 0x0030 leaves
        // scan_enable off.
        if (value & csr::clear)
            clear();
        break;
    case reg_receive_and_parameters:
        set_parameters(value);
        break;
    case reg_transmit_control:
        transmit_control_ = merge_lanes(transmit_control_, value, lanes);
        for (unsigned number = 0; number < line_count; number++)
            channels_[number].line.set_data_terminal_ready(transmit_control_ >> (line_shift + number) & 1);
        break;
    case reg_modem_and_data:
        // The two bytes act separately: a write to the low lane alone sends a character and leaves
        // the breaks as they are, and one to the high lane alone sends nothing.
        if (lanes & high_byte)
            for (unsigned number = 0; number < line_count; number++)
                channels_[number].line.set_break(value >> (line_shift + number) & 1);
        if (lanes & low_byte)
            transmit(value);
        break;
    }
    // Needed after transmit too: if the line was still shifting, nothing else has looked for the
    // next ready line.
    update();
}

} // namespace decsim
