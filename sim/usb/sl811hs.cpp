/*
 * Simulates a USB host controller that software sees through an address and a data register, on a
 * shared simulated clock. Setting the arm bit in a slot's control byte starts done_ for the
 * packet's bus time; when it fires, the whole exchange with the device happens at once and leaves
 * a status, a count and a done event. A second timer, sof_, makes frames while the two control
 * registers ask for them. Slot completions, frames and port changes all collect in events_, and
 * the enabled ones hold the interrupt line up. Written bytes stay in memory_, where an exchange
 * finds its parameters and data, while results are kept apart in status_ and count_.
 */
#include "usb/sl811hs.h"

#include <algorithm>
#include <cstdio>

namespace decsim {
namespace {

// Registers.
constexpr uint8_t slot_registers[2] = {0x00, 0x08}; // host control, then base, length, PID, address
// The last two have different meanings by direction. Written, 0x0e and 0x0f hold the SOF period,
// with the control 2 bits on top of 0x0f; read, they give the revision and the time left in the
// frame.
constexpr uint8_t control1_register = 0x05, enable_register = 0x06, status_register = 0x0d,
                  revision_register = 0x0e, frame_register = 0x0f;
constexpr uint8_t base_offset = 1, length_offset = 2, pid_offset = 3, address_offset = 4;

// Bits.
constexpr uint8_t arm_bit = 0x01, data1_bit = 0x40, preamble_bit = 0x80;
constexpr uint8_t sof_on = 0x01, drive_reset = 0x08, low_speed_on = 0x20;
constexpr uint8_t host_mode = 0x80, swapped_lines = 0x40, control2_bits = 0xc0;
constexpr uint8_t slot_done[2] = {0x01, 0x02}, sof_event = 0x10, plug_event = 0x20;
// event_bits is the union of the two slot_done bits, sof_event and plug_event. The two device bits
// lie outside it, so they neither interrupt nor can be cleared by a write.
constexpr uint8_t event_bits = 0x33, no_device = 0x40, full_speed_device = 0x80;
constexpr uint8_t status_ack = 0x01, status_error = 0x02, status_timeout = 0x04, status_data1 = 0x08,
                  status_overflow = 0x20, status_nak = 0x40, status_stall = 0x80;

constexpr uint64_t bit_rate = 12'000'000;
constexpr unsigned frame_units = 64; // of the frame register
constexpr unsigned token_bits = 35;  // roughly where the packet after a token starts
constexpr unsigned babble_bytes = 8; // beyond what the host asked for

uint8_t status_of(usb_answer answer)
{
    switch (answer) {
    case usb_answer::ack:
        return status_ack;
    case usb_answer::nak:
        return status_nak;
    case usb_answer::stall:
        return status_stall;
    case usb_answer::none:
        break;
    }
    return status_timeout;
}

// Callers must not pass usb_answer::none, which would come out as a STALL; both exchange functions
// test for it first.
uint8_t handshake_pid(usb_answer answer)
{
    return answer == usb_answer::ack   ? usb_pid::ack
           : answer == usb_answer::nak ? usb_pid::nak
                                       : usb_pid::stall;
}

} // namespace

// The timers and the port call back through `this`, so the object has to stay at one address for
// its whole life.
sl811hs::sl811hs(timeline& time, irq_line interrupt, uint8_t revision)
    : time_(time), interrupt_(std::move(interrupt)), revision_(revision),
      sof_(time, [this] { start_of_frame(); }), done_(time, [this] { complete(); })
{
    root_.on_change = [this] { port_changed(); };
}

// Leaves the root port, its device, the capture and next_breakdown alone. Clearing events_ and
// enable_ is not enough to drop the interrupt line, hence the update at the end.
void sl811hs::power_on()
{
    sof_.stop();
    done_.stop();
    next_sof_ = never;
    memory_ = {};
    status_ = count_ = {};
    address_ = events_ = enable_ = control1_ = control2_ = 0;
    frame_ = 0;
    resetting_ = lost_ = false;
    armed_ = waiting_ = -1;
    update_interrupt();
}

void sl811hs::hold_reset(bool held)
{
    held_ = held;
    if (held)
        power_on();
}

cycles sl811hs::bit_times(uint64_t bits) const { return (bits * time_.hz + bit_rate - 1) / bit_rate; }

// In bit times, 14 bits wide. Writing 0xe0 to 0x0e and 0xae to 0x0f gives 0x2ee0, which is 12000
// bits or 1 ms; the top two bits of 0xae belong to control 2.
uint16_t sl811hs::sof_period() const
{
    return uint16_t((memory_[frame_register] & 0x3f) << 8 | memory_[revision_register]);
}

void sl811hs::write_address(uint8_t value)
{
    if (!held_)
        address_ = value;
}

// The address moves on after each access and wraps from 0xff to 0, so a buffer can be read or
// written in one run. write_data shares the same address.
uint8_t sl811hs::read_data()
{
    if (held_)
        return 0;
    return read_register(address_++);
}

void sl811hs::write_data(uint8_t value)
{
    if (!held_)
        write_register(address_++, value);
}

uint8_t sl811hs::status_levels() const
{
    const usb_device* device = root_.device();
    return !device ? no_device : device->low_speed() ? 0 : full_speed_device;
}

// The PID and address positions of a slot read back as its last status and count. What was written
// there stays in memory_, so a slot can be armed again without rewriting them.
uint8_t sl811hs::read_register(uint8_t number)
{
    for (unsigned s = 0; s < 2; s++) {
        if (number == slot_registers[s] + pid_offset)
            return status_[s];
        if (number == slot_registers[s] + address_offset)
            return count_[s];
    }
    switch (number) {
    case status_register:
        return events_ | status_levels();
    case revision_register:
        return revision_ << 4;
    case frame_register: {
        // While no frames run, this shows the full period. Units are 64 bit times: with 12000 left
        // it reads 187.
        uint64_t left = sof_period();
        if (next_sof_ != never)
            left = (next_sof_ - time_.now) * bit_rate / time_.hz;
        return uint8_t(std::min<uint64_t>(left / frame_units, 0xff));
    }
    case enable_register:
        return enable_;
    default:
        return memory_[number];
    }
}

void sl811hs::write_register(uint8_t number, uint8_t value)
{
    memory_[number] = value;
    switch (number) {
    case slot_registers[0]:
    case slot_registers[1]:
        if (value & arm_bit)
            arm(number == slot_registers[1]);
        break;
    case control1_register:
        control1_ = value;
        follow_control();
        break;
    case enable_register:
        enable_ = value;
        update_interrupt();
        break;
    case status_register:
        // Writing a one clears that event and zeros leave theirs pending; the interrupt line falls
        // once no enabled event remains.
        events_ &= ~(value & event_bits);
        update_interrupt();
        break;
    case frame_register:
        control2_ = value & control2_bits;
        follow_control();
        break;
    default:
        break;
    }
}

void sl811hs::follow_control()
{
    // The device is reset on the rising edge alone, so rewriting control 1 with the bit still set
    // does not reset it again.
    const bool was_resetting = std::exchange(resetting_, control1_ & drive_reset);
    if (resetting_ && !was_resetting && root_.device())
        root_.device()->reset();
    // A zero period must not start the timer, which would then fire again without time passing.
    // Writing the low period byte does not come through here, so a start that depends on it waits
    // for the next control write.
    const bool run = (control1_ & sof_on) && (control2_ & host_mode) && !resetting_ && sof_period() > 0;
    // A running timer is left as it is: a new period takes effect from the next frame, when
    // start_of_frame reads it again.
    if (run && !sof_.running()) {
        next_sof_ = time_.now + bit_times(sof_period());
        sof_.start_at(next_sof_);
    } else if (!run) {
        sof_.stop();
        next_sof_ = never;
    }
}

void sl811hs::start_of_frame()
{
    // Frame numbers have 11 bits, so 0x7ff is followed by 0.
    frame_ = (frame_ + 1) & 0x7ff;
    if (capture)
        capture->start_of_frame(time_.now, frame_);
    if (usb_device* device = root_.device())
        device->sof(frame_); // a low-speed device only counts it, from the keep-alive
    next_sof_ = time_.now + bit_times(sof_period());
    sof_.start_at(next_sof_);
    raise(sof_event);
}

void sl811hs::raise(uint8_t events)
{
    events_ |= events;
    update_interrupt();
}

void sl811hs::update_interrupt() { interrupt_((events_ & enable_ & event_bits) != 0); }

// Says just that something changed at the port. Software tells arrival from departure by the
// no_device level in the status register.
void sl811hs::port_changed() { raise(plug_event); }

void sl811hs::arm(unsigned slot)
{
    // One exchange is on the bus at a time, and the other slot waits for complete() to start it.
    // There is a single waiting place, so a later request replaces an earlier one. A lost exchange
    // does not block: arming again takes its place.
    if (armed_ >= 0 && !lost_) {
        waiting_ = slot;
        return;
    }
    armed_ = slot;
    armed_at_ = time_.now;
    lost_ = false;
    const uint8_t* registers = &memory_[slot_registers[slot]];
    const unsigned bytes = registers[length_offset];
    const bool low = control1_ & low_speed_on;
    // A SOF marker carries no data whatever its length register says. With 64 bytes a full-speed
    // exchange takes 576 + 32 + 114 = 722 bit times; with 8 bytes a low-speed one takes 640 + 804
    // = 1444.
    const uint64_t bits = registers[pid_offset] >> 4 == usb_pid::sof ? full_speed_bits(0)
                          : low                                      ? low_speed_bits(bytes)
                                                                     : full_speed_bits(bytes);
    // No timer is started and armed_ stays set, so neither status nor event appears until software
    // arms a slot again or the chip is reset.
    if (next_breakdown == breakdown::missed_completion) {
        next_breakdown = breakdown::none;
        lost_ = true;
        return;
    }
    cycles done = time_.now + std::max<cycles>(bit_times(bits), 1);
    // An exchange that would run into the next SOF is completed one cycle before it, but never
    // earlier than one cycle from now.
    if (next_sof_ != never && done >= next_sof_)
        done = std::max(time_.now + 1, next_sof_ - 1);
    done_.start_at(done);
}

void sl811hs::complete()
{
    const unsigned slot = armed_;
    // Must be cleared before the waiting slot is armed, or arm() would just put that slot back to
    // waiting.
    armed_ = -1;
    exchange(slot);
    if (waiting_ >= 0)
        arm(std::exchange(waiting_, -1));
}

usb_device* sl811hs::addressed(uint8_t address)
{
    usb_device* device = root_.device();
    if (!device || resetting_)
        return nullptr;
    // Low speed needs both the speed bit and the swapped lines. The speed bit alone reaches no
    // device, and a device whose speed differs from the mode stays silent, which the host sees as
    // a timeout.
    const bool low_mode = (control1_ & low_speed_on) && (control2_ & swapped_lines);
    if (device->low_speed() != low_mode || ((control1_ & low_speed_on) && !low_mode))
        return nullptr;
    return device->route(address);
}

void sl811hs::finish(unsigned slot, uint8_t status, uint8_t count)
{
    // The done event is still raised with the zero status, so software gets its interrupt but
    // finds neither success nor an error.
    if (next_breakdown == breakdown::no_status) {
        next_breakdown = breakdown::none;
        status = 0;
    }
    status_[slot] = status;
    count_[slot] = count;
    raise(slot_done[slot]);
}

// Enough for any test's window; a record nobody takes stops growing there.
constexpr size_t unanswered_limit = 1u << 20;

void sl811hs::exchange(unsigned slot)
{
    // The registers are read now, at completion, although the duration was fixed when the slot was
    // armed.
    const uint8_t* registers = &memory_[slot_registers[slot]];
    const uint8_t pid = registers[pid_offset] >> 4, endpoint = registers[pid_offset] & 0xf;
    const uint8_t address = registers[address_offset] & 0x7f;
    if (pid == usb_pid::sof) {
        finish(slot, status_ack, 0); // the chip's own marker: nothing goes on the wire
        return;
    }
    if (registers[0] & preamble_bit) {
        finish(slot, status_timeout, registers[length_offset]); // no low-speed traffic through hubs
        return;
    }
    usb_device* device = addressed(address);
    const cycles at = armed_at_;
    // An entry holds time, frame number and address, each followed by a colon, then two hex digits
    // a byte and a space. The size is tested before appending, so the last entry may pass the
    // limit.
    if (pid == usb_pid::setup && !device && address != 0 && unanswered.size() < unanswered_limit) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%llu:%u:%u:", static_cast<unsigned long long>(microseconds()),
                      unsigned(frame_), unsigned(address));
        unanswered += entry;
        for (unsigned n = 0; n < registers[length_offset]; n++) {
            std::snprintf(entry, sizeof entry, "%02x", memory_[uint8_t(registers[base_offset] + n)]);
            unanswered += entry;
        }
        unanswered += ' ';
    }
    if (capture)
        capture->token(at, pid, address, endpoint);
    if (pid == usb_pid::in)
        exchange_in(slot, device, endpoint, at);
    else if (pid == usb_pid::setup || pid == usb_pid::out)
        exchange_out(slot, device, pid, endpoint, at);
    else
        finish(slot, status_timeout, registers[length_offset]);
}

void sl811hs::exchange_out(unsigned slot, usb_device* device, uint8_t pid, uint8_t endpoint, cycles at)
{
    const uint8_t* registers = &memory_[slot_registers[slot]];
    const unsigned length = registers[length_offset];
    std::vector<uint8_t> bytes(length);
    for (unsigned n = 0; n < length; n++)
        bytes[n] = memory_[uint8_t(registers[base_offset] + n)];
    const bool data1 = registers[0] & data1_bit;
    std::optional<usb_fault_kind> fault;
    if (device)
        fault = device->take_fault(endpoint, false);
    // Completion may have been pulled ahead of a SOF, so the computed times are capped at the
    // present to keep the capture from running into the future.
    const cycles data_at = std::min(time_.now, at + bit_times(token_bits));
    if (capture)
        capture->data(data_at, data1 ? usb_pid::data1 : usb_pid::data0, bytes, fault == usb_fault_kind::crc);

    usb_answer answer = usb_answer::none;
    if (!device || fault == usb_fault_kind::crc || fault == usb_fault_kind::timeout) {
        answer = usb_answer::none;
    } else if (fault == usb_fault_kind::nak) {
        answer = usb_answer::nak;
    } else if (fault == usb_fault_kind::stall) {
        device->halt(endpoint, false);
        answer = usb_answer::stall;
    } else {
        answer = pid == usb_pid::setup ? device->setup(endpoint, bytes) : device->out(endpoint, data1, bytes);
        if (fault == usb_fault_kind::lost_ack)
            answer = usb_answer::none; // taken, but the host never hears so
    }
    if (capture && answer != usb_answer::none)
        capture->handshake(std::min(time_.now, data_at + bit_times(full_speed_bits(length) - token_bits)),
                           handshake_pid(answer));
    // The count is what remains untransferred: nothing after an ACK, the whole length otherwise.
    finish(slot, status_of(answer), answer == usb_answer::ack ? 0 : length);
}

void sl811hs::exchange_in(unsigned slot, usb_device* device, uint8_t endpoint, cycles at)
{
    const uint8_t* registers = &memory_[slot_registers[slot]];
    const unsigned length = registers[length_offset];
    std::optional<usb_fault_kind> fault;
    if (device)
        fault = device->take_fault(endpoint, true);
    usb_in_answer answer;
    if (!device || fault == usb_fault_kind::timeout) {
        answer.answer = usb_answer::none;
    } else if (fault == usb_fault_kind::nak) {
        answer.answer = usb_answer::nak;
    } else if (fault == usb_fault_kind::stall) {
        device->halt(endpoint, true);
        answer.answer = usb_answer::stall;
    } else {
        answer = device->in(endpoint);
        // Makes the packet longer than the host asked for, to reach the overflow path below: for a
        // length of 8 it grows to at least 16 bytes.
        if (fault == usb_fault_kind::babble && answer.answer == usb_answer::ack)
            answer.bytes.resize(std::max<size_t>(answer.bytes.size(), length + babble_bytes), 0xbb);
    }
    const cycles reply_at = std::min(time_.now, at + bit_times(token_bits));
    if (answer.answer != usb_answer::ack) {
        if (capture && answer.answer != usb_answer::none)
            capture->handshake(reply_at, handshake_pid(answer.answer));
        finish(slot, status_of(answer.answer), length);
        return;
    }
    const bool bad = fault == usb_fault_kind::crc;
    if (capture)
        capture->data(reply_at, answer.data1 ? usb_pid::data1 : usb_pid::data0, answer.bytes, bad);
    if (bad) {
        finish(slot, status_error, length); // no ACK: the device sends it again
        return;
    }
    if (capture)
        capture->handshake(
            std::min(time_.now, reply_at + bit_times(full_speed_bits(answer.bytes.size()) - token_bits)),
            usb_pid::ack);
    // The device is not null here, since a missing one gave no answer and returned above. With a
    // lost ACK the host keeps the data and sees success, while the device is not told that it
    // arrived; the toggle in the status lets software spot a repeat.
    if (fault != usb_fault_kind::lost_ack)
        device->acknowledged(endpoint);
    // Bytes beyond the requested length are never stored. A short packet leaves the difference as
    // the count: 18 bytes for a length of 64 give 46.
    const size_t stored = std::min<size_t>(answer.bytes.size(), length);
    for (size_t n = 0; n < stored; n++)
        memory_[uint8_t(registers[base_offset] + n)] = answer.bytes[n];
    const uint8_t toggle = answer.data1 ? status_data1 : 0;
    if (answer.bytes.size() > length)
        finish(slot, status_ack | status_overflow | toggle, 0);
    else
        finish(slot, status_ack | toggle, uint8_t(length - stored));
}

} // namespace decsim
