/*
 * Models a two-channel serial controller in which each channel has a short receive queue and a
 * two-stage transmitter. Other registers are reached through the command port in two steps: a
 * write sets the pointer, and the next access uses it and returns it to zero, while the data port
 * bypasses it. Characters, timers and modem changes alter a channel's state and then call
 * update(), which works out the line outputs and the interrupt level anew. Code that changes this
 * state has to end in update(), or the interrupt level goes stale.
 */
#include "devices/z8530.h"

#include <utility>

namespace decsim {
namespace {

constexpr uint32_t data_port = 4, channel_a = 8;
constexpr unsigned port_shift = 8;

// clang-format off
enum write_register_number {
    wr_command, wr_interrupts, wr_vector, wr_receiver, wr_format, wr_transmitter, wr_data = 8, wr_master,
    wr_rate_low = 12, wr_rate_high, wr_external = 15,
};
enum read_register_number { rr_status, rr_errors, rr_vector, rr_pending, rr_data = 8 };
enum class command_code {
    none, point_high, reset_external, send_abort, enable_next_receive, reset_transmit, reset_errors, reset_service,
};
// clang-format on

constexpr uint8_t character_available = 0x01, transmit_empty = 0x04, carrier = 0x08, clear_to_send = 0x20,
                  break_seen = 0x80;
constexpr uint8_t all_sent = 0x01, parity_error = 0x10, overrun_error = 0x20, framing_error = 0x40;
// Pending interrupts and their enables.
constexpr uint8_t external = 0x01, transmit = 0x02, receive_pending = 0x04, receive_modes = 0x18;
constexpr unsigned channel_a_pending_shift = 3;
constexpr uint8_t receiver_on = 0x01, eight_bit_receiver = 0xc0;
constexpr uint8_t request_to_send = 0x02, transmitter_on = 0x08, send_break = 0x10,
                  eight_bit_transmitter = 0x60, data_terminal_ready = 0x80;
constexpr uint8_t master_enable = 0x08, reset_b = 0x40, reset_a = 0x80;

constexpr size_t receive_fifo_size = 3;
constexpr unsigned rate_clock = 7'372'800 / 16;
constexpr uint8_t time_constant_9600 = 22;
constexpr unsigned break_microseconds = 250'000;

uint8_t character_mask(unsigned length_code)
{
    // The codes do not rise with the length: 0 is five bits, 1 is seven, 2 is six and 3 is eight.
    constexpr uint8_t masks[] = {0x1f, 0x7f, 0x3f, 0xff};
    return masks[length_code % 4];
}

} // namespace

z8530::channel::channel(z8530& chip, timeline& time, serial_line& line)
    : chip(chip), line(line), shift_done(time, [this] { shift_next(); }), break_done(time, [this] {
          in_break = false;
          // There is room for this byte, because a break is accepted only when the queue has space
          // and nothing else is queued while it lasts.
          received.push_back({});
          note_external_change();
      })
{
    line.on_input = [this](serial_line::symbol s) { return receive(s); };
    line.on_modem_change = [this] { note_external_change(); };
    line.take_from_controller = [this] {
        return received.empty() ? std::nullopt : std::optional(take_received());
    };
}

z8530::z8530(timeline& time, serial_line& a, serial_line& b, irq_line interrupt)
    : interrupt_(std::move(interrupt)), a_(*this, time, a), b_(*this, time, b)
{}

// A character being shifted is left to finish, but one waiting in holding is dropped. Reading the
// inputs afresh keeps earlier differences from counting as a change.
void z8530::channel::reset()
{
    written[wr_interrupts] = 0;
    written[wr_receiver] &= ~receiver_on;
    written[wr_transmitter] &= eight_bit_transmitter;
    written[wr_external] = carrier | clear_to_send | break_seen;
    pointer = 0;
    received.clear();
    holding.reset();
    latched_errors = 0;
    transmit_pending = external_pending = false;
    seen_inputs = external_inputs();
}

void z8530::reset()
{
    // The master reset comes first because it switches off the receiver and transmitter that the
    // later writes turn on. It also leaves the master interrupt enable clear. Only channel B is
    // made ready for use, at 9600 baud with eight bits.
    write_register(b_, wr_master, reset_a | reset_b);
    write_register(b_, wr_rate_high, 0);
    write_register(b_, wr_rate_low, time_constant_9600);
    write_register(b_, wr_receiver, eight_bit_receiver | receiver_on);
    write_register(b_, wr_transmitter, eight_bit_transmitter | transmitter_on);
    update();
}

// A break shows in the status register while it lasts, and leaves a zero byte behind.
bool z8530::channel::receive(serial_line::symbol s)
{
    // False means that the symbol was not taken: the receiver is off, a break is in progress or
    // the queue is full.
    if (!(written[wr_receiver] & receiver_on) || in_break || received.size() >= receive_fifo_size)
        return false;
    if (s.framing_error && s.byte == 0) {
        in_break = true;
        break_done.start_microseconds(break_microseconds);
    } else {
        s.byte &= character_mask(written[wr_receiver] >> 6);
        received.push_back(s);
    }
    note_external_change();
    return true;
}

uint8_t z8530::channel::take_received()
{
    if (received.empty())
        return 0;
    const serial_line::symbol s = received.front();
    received.pop_front();
    // Parity and overrun errors outlive their character until the reset_errors command. A framing
    // error shows only while its character is at the head of the queue.
    latched_errors |= (s.parity_error ? parity_error : 0) | (s.overrun ? overrun_error : 0);
    chip.update();
    return s.byte;
}

// Runs when a character's time is up, and also when a write finds the shifter idle. Writing A and
// then B to an idle channel moves A into the shifter at once and leaves B in holding; when the
// timer fires, A goes out and B moves up. The transmit interrupt marks holding becoming empty, not
// the end of the character.
void z8530::channel::shift_next()
{
    if (shifting && !line.in_break)
        line.on_output(*shifting & character_mask(written[wr_transmitter] >> 5));
    shifting.reset();
    if (holding && (written[wr_transmitter] & transmitter_on)) {
        shifting = std::exchange(holding, std::nullopt);
        shift_done.start(line.transmit_time());
        transmit_pending = written[wr_interrupts] & transmit;
    }
    chip.update();
}

uint8_t z8530::channel::external_inputs() const
{
    return (line.carrier() ? carrier : 0) | (line.clear_to_send() ? clear_to_send : 0) |
           (in_break ? break_seen : 0);
}

void z8530::channel::note_external_change()
{
    if (!external_pending) {
        // While a change is pending, seen_inputs stays frozen, so that the status register keeps
        // showing the inputs that caused the interrupt.
        const uint8_t changed = std::exchange(seen_inputs, external_inputs()) ^ external_inputs();
        external_pending = (changed & written[wr_external]) && (written[wr_interrupts] & external);
    }
    chip.update();
}

uint8_t z8530::channel::pending() const
{
    const uint8_t enables = written[wr_interrupts];
    return (((external_pending ? external : 0) | (transmit_pending ? transmit : 0)) & enables) |
           (!received.empty() && (enables & receive_modes) ? receive_pending : 0);
}

void z8530::channel::command(uint8_t value)
{
    // Bits 0 to 2 select the register and bits 3 to 5 the command. A value of 0x0f selects 7 and
    // adds 8 through point_high, which gives register 15.
    pointer = value % 8;
    switch (command_code(value / 8 % 8)) {
    case command_code::point_high:
        pointer += 8;
        break;
    case command_code::reset_external:
        external_pending = false;
        // The inputs may have moved on while the change was latched. Comparing again raises a new
        // interrupt if they still differ from what was seen.
        note_external_change();
        break;
    case command_code::reset_transmit:
        transmit_pending = false;
        break;
    case command_code::reset_errors:
        latched_errors = 0;
        break;
    default:
        break; // nothing acknowledges interrupts on this board, so none is ever under service
    }
}

uint8_t z8530::read_register(channel& c, unsigned number)
{
    switch (number) {
    case rr_status:
        // While a change is pending, the inputs enabled in wr_external show their latched values
        // and the others show live ones.
        return merge_lanes(c.external_inputs(), c.seen_inputs,
                           c.external_pending ? c.written[wr_external] : 0) |
               (c.received.empty() ? 0 : character_available) | (c.holding ? 0 : transmit_empty);
    case rr_errors: {
        // The next character is looked at without being removed, so its errors have to be read
        // before its data.
        const auto next = c.received.empty() ? serial_line::symbol{} : c.received.front();
        return c.latched_errors | (next.parity_error ? parity_error : 0) |
               (next.overrun ? overrun_error : 0) | (next.framing_error ? framing_error : 0) |
               (c.holding || c.shifting ? 0 : all_sent);
    }
    case rr_vector:
        return vector_;
    case rr_pending:
        // Only channel A reports pending bits, for both channels. A character waiting in A gives 4
        // << 3 = 0x20.
        return &c == &a_ ? a_.pending() << channel_a_pending_shift | b_.pending() : 0;
    case rr_data:
        return c.take_received();
    default:
        return number >= wr_rate_low ? c.written[number] : 0;
    }
}

void z8530::write_register(channel& c, unsigned number, uint8_t value)
{
    c.written[number] = value;
    switch (number) {
    case wr_command:
        c.command(value);
        break;
    case wr_vector:
        vector_ = value;
        break;
    case wr_data:
        c.holding = value;
        // This has to come before shift_next(), which sets the flag again if the character moves
        // straight into an idle shifter.
        c.transmit_pending = false;
        [[fallthrough]];
    case wr_transmitter:
        if (!c.shifting)
            c.shift_next();
        break;
    case wr_master:
        master_control_ = value;
        if (value & reset_a)
            a_.reset();
        if (value & reset_b)
            b_.reset();
        break;
    case wr_rate_low:
    case wr_rate_high: {
        // A time constant of 22 gives 460800 / 2 / 24 = 9600. Each half written sets the speed, so
        // it is right only after the second.
        const unsigned time_constant = c.written[wr_rate_high] << 8 | c.written[wr_rate_low];
        c.line.set_speed(rate_clock / 2 / (time_constant + 2), time_constant);
        break;
    }
    }
}

void z8530::update()
{
    // The ready and request outputs of B's line follow bits in channel A's transmitter register,
    // so writing them in channel B has no effect on the line.
    b_.line.set_data_terminal_ready(a_.written[wr_transmitter] & data_terminal_ready);
    b_.line.set_request_to_send(a_.written[wr_transmitter] & request_to_send);
    for (channel* c : {&a_, &b_}) {
        c->line.set_break(c->written[wr_transmitter] & send_break);
        c->line.receiver_ready();
    }
    interrupt_((master_control_ & master_enable) && (a_.pending() || b_.pending()));
}

z8530::channel& z8530::channel_at(uint32_t offset) { return offset & channel_a ? a_ : b_; }

// Only the status register with the pointer at zero qualifies. A read of the data port removes a
// character, and a read through another pointer value resets the pointer.
bool z8530::can_poll(uint32_t offset) const
{
    return !(offset & data_port) && (offset & channel_a ? a_ : b_).pointer == rr_status;
}

uint32_t z8530::read(uint32_t offset)
{
    channel& c = channel_at(offset);
    // The pointer is cleared before the register is accessed, so a pointer set by a command in
    // write() survives for the next access. The byte travels in bits 8 to 15 of the word.
    return read_register(c, offset & data_port ? unsigned(rr_data) : std::exchange(c.pointer, 0))
           << port_shift;
}

void z8530::write(uint32_t offset, uint32_t value, uint32_t)
{
    channel& c = channel_at(offset);
    write_register(c, offset & data_port ? unsigned(wr_data) : std::exchange(c.pointer, 0),
                   value >> port_shift);
    update();
}

} // namespace decsim
