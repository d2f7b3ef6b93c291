/*
 * Carries out SCSI controller commands as a chain of timed steps that move bytes between the bus,
 * a sixteen-byte FIFO and a DMA port. A command write either acts at once or begins a step, which
 * runs when the timer fires. A step that must wait for the DMA engine returns with its state kept,
 * and dma_ready sets the timer again. A finished step stores its reasons and raises them as an
 * interrupt after a delay. Reading the interrupt register acknowledges them and may let in a
 * target that has been waiting to reselect.
 */
#include "devices/ncr53c94.h"

#include <algorithm>
#include <utility>

namespace decsim {
namespace {

// clang-format off
enum read_register  { count_low, count_high, fifo, command, status, interrupt, sequence, fifo_flags, config1,
                      config2 = 11, config3 };
// The same numbers mean other things when written: number 4 sets the destination but reads as the
// status.
enum write_register { destination = 4, select_timeout, clock_factor = 9 };

namespace op {
enum : uint8_t {
    nop, flush_fifo, reset_chip, reset_bus,
    transfer = 0x10, complete_sequence, message_accepted, transfer_pad = 0x18, set_attention = 0x1a, reset_attention,
    select = 0x41, select_atn, select_atn_stop, enable_selection, disable_selection, select_atn3,
    // Added to one of the codes above, so 0x90 is a transfer by DMA.
    dma = 0x80,
};
}
// clang-format on

constexpr uint8_t parity_error = 0x20, terminal_count = 0x10, gross_error = 0x40, interrupt_pending = 0x80;
constexpr uint8_t own_id_mask = 0x07, quiet_bus_reset = 0x40;
constexpr size_t fifo_size = 16;
constexpr uint32_t largest_count = 0x10000;
constexpr unsigned timeout_unit = 8192; // clock periods, times the clock factor
constexpr unsigned command_microseconds = 1, bytes_per_microsecond = 5, bus_reset_microseconds = 25;

// How far a selection got.
enum : uint8_t { selected, stopped_after_message, message_sent, command_cut_short, command_sent };

// Registers lie one to a word and repeat every 64 bytes.
unsigned register_number(uint32_t offset) { return offset / sizeof(uint32_t) % 16; }

} // namespace

ncr53c94::ncr53c94(timeline& time, scsi_bus& bus, scsi_dma_port& dma, irq_line interrupt, unsigned megahertz)
    : time_(time), bus_(bus), dma_(dma), interrupt_(std::move(interrupt)), megahertz_(megahertz),
      busy_(time, [this] { proceed(); })
{
    bus_.on_reselection = [this] { check_reselection(); };
}

void ncr53c94::reset()
{
    busy_.stop();
    fifo_.clear();
    step_ = step::idle;
    status_ = reasons_ = sequence_step_ = command_ = 0;
    // The chip's own bus ID outlives a reset, while the other bits of this register are cleared.
    written_[config1] &= own_id_mask;
    written_[config2] = written_[config3] = 0;
    connected_ = answers_reselection_ = false;
    interrupt_(false);
}

// Reading the status changes nothing, whereas a read of the FIFO or the interrupt register uses
// something up.
bool ncr53c94::can_poll(uint32_t offset) const { return register_number(offset) == status; }

uint32_t ncr53c94::read(uint32_t offset)
{
    switch (const unsigned number = register_number(offset)) {
    case count_low:
        return uint8_t(count_);
    case count_high:
        return uint8_t(count_ >> 8);
    case fifo: {
        if (fifo_.empty())
            return 0;
        const uint8_t byte = fifo_.front();
        fifo_.pop_front();
        return byte;
    }
    case command:
        return command_;
    case status:
        // When the bus has no phase, these bits read as data out.
        return status_ | uint8_t(bus_.phase().value_or(scsi_phase::data_out));
    case interrupt:
        return acknowledge_interrupt();
    case sequence:
        return sequence_step_;
    case fifo_flags:
        // The count needs five bits because a full FIFO holds 16: at sequence step 4 that reads as
        // 0x90.
        return sequence_step_ << 5 | fifo_.size();
    default:
        return written_[number];
    }
}

void ncr53c94::write(uint32_t offset, uint32_t value, uint32_t)
{
    const unsigned number = register_number(offset);
    // A count written here is just stored. It is loaded by the next command with the DMA bit, and
    // reads return the running count instead.
    if (number != fifo && number != command) {
        written_[number] = value;
    } else if ((reasons_ & reselected) && !(number == command && value == op::reset_chip)) {
        // A selection that lost to a reselection is ignored until the driver has seen the interrupt.
    } else if (number == command) {
        issue(value);
    } else if (fifo_.size() < fifo_size) {
        fifo_.push_back(value);
    } else {
        // A seventeenth byte is dropped, and the error shows in the status until the next
        // acknowledgement.
        status_ |= gross_error;
    }
}

void ncr53c94::raise(uint8_t reasons)
{
    reasons_ |= reasons;
    status_ |= interrupt_pending;
    interrupt_(true);
}

uint8_t ncr53c94::acknowledge_interrupt()
{
    const uint8_t reasons = std::exchange(reasons_, 0);
    // A read with nothing pending leaves the status and the sequence step as they are.
    if (reasons) {
        status_ &= terminal_count;
        sequence_step_ = 0;
        interrupt_(false);
        // Reselection is refused while reasons are unread, so a target that called in the meantime
        // is taken here. This comes after the line is lowered because it may raise it again at
        // once.
        check_reselection();
    }
    return reasons;
}

void ncr53c94::check_reselection()
{
    // A selection that has not yet run gives way to a reselection, but the other steps do not.
    if (!answers_reselection_ || connected_ || reasons_ || (step_ != step::idle && step_ != step::select))
        return;
    const auto id = bus_.reselecting_target();
    if (!id)
        return;
    // Stopping the timer discards the pending selection, which would otherwise run on a bus that
    // is now in use.
    busy_.stop();
    step_ = step::idle;
    bus_.accept_reselection(*id);
    connected_ = true;
    // The driver finds both IDs as bits in the first byte, 0x88 for target 3 and own ID 7,
    // followed by a byte received from the bus if there is one.
    fifo_ = {uint8_t(1 << *id | 1 << (written_[config1] & own_id_mask))};
    receive_into_fifo();
    raise(reselected | function_complete);
}

bool ncr53c94::uses_dma() const { return running_ & op::dma; }

void ncr53c94::issue(uint8_t code)
{
    command_ = code;
    if (code & op::dma) {
        const uint32_t count = written_[count_high] << 8 | written_[count_low];
        // A count of zero asks for 65536 bytes.
        count_ = count ? count : largest_count;
        status_ &= ~terminal_count;
    }
    switch (code & ~op::dma) {
    case op::nop:
        return;
    case op::flush_fifo:
        return fifo_.clear();
    case op::reset_chip:
        return reset();
    case op::reset_bus:
        bus_.reset();
        connected_ = answers_reselection_ = false;
        // With no reasons stored, the finish step ends without an interrupt. The step is set
        // directly here, so a bus reset also replaces a command in progress.
        outcome_ = written_[config1] & quiet_bus_reset ? 0 : bus_was_reset;
        step_ = step::finish;
        return busy_.start_microseconds(bus_reset_microseconds);
    case op::set_attention:
    case op::reset_attention:
        if (!connected_)
            break;
        return bus_.set_attention((code & ~op::dma) == op::set_attention);
    case op::enable_selection:
    case op::disable_selection:
        if (connected_)
            break;
        answers_reselection_ = (code & ~op::dma) == op::enable_selection;
        // Enabling stays silent until a target calls, while disabling is confirmed by an interrupt
        // at once.
        return answers_reselection_ ? check_reselection() : raise(function_complete);
    case op::select:
    case op::select_atn:
    case op::select_atn_stop:
    case op::select_atn3:
        if (connected_)
            break;
        return begin(step::select);
    case op::transfer:
    case op::transfer_pad:
    case op::complete_sequence:
    case op::message_accepted:
        if (!connected_)
            break;
        return begin(code == op::message_accepted                 ? step::accept
                     : (code & ~op::dma) == op::complete_sequence ? step::complete
                                                                  : step::transfer);
    }
    // Unknown codes and commands that do not fit the connection state end up here; the accepted
    // ones have returned above.
    raise(illegal_command);
}

void ncr53c94::begin(step first)
{
    // A second command does not disturb the step in progress.
    if (step_ != step::idle) {
        status_ |= gross_error;
        return;
    }
    // A copy, because the command register may be written again while the step runs, for instance
    // to flush the FIFO.
    running_ = command_;
    step_ = first;
    moved_ = 0;
    // Transfers compare the bus with this phase to notice when the target moves on.
    phase_ = bus_.phase();
    busy_.start_microseconds(command_microseconds);
}

void ncr53c94::dma_ready()
{
    // A step that waits for DMA is one with no timer running. In other states the call does
    // nothing, so it may come at any time.
    if (step_ != step::idle && !busy_.running())
        busy_.start_microseconds(command_microseconds);
}

// The work is done; the interrupt comes when it would have been.
void ncr53c94::finish(uint8_t reasons)
{
    outcome_ = reasons;
    step_ = step::finish;
    // Moving 512 bytes delays the interrupt by 102 microseconds, and fewer than five bytes by
    // none.
    busy_.start_microseconds(moved_ / bytes_per_microsecond);
}

void ncr53c94::proceed()
{
    switch (step_) {
    case step::idle:
        return;
    case step::select:
        return select();
    case step::select_message:
        return select_message();
    case step::select_command:
        return select_command();
    case step::transfer:
        return (running_ & ~op::dma) == op::transfer_pad ? transfer_pad() : transfer();
    case step::complete:
        return complete_sequence();
    case step::accept:
        bus_.acknowledge();
        return finish_at_request();
    case step::finish:
        // The step goes idle before the interrupt is raised, so that begin accepts a command
        // issued in answer to it.
        step_ = step::idle;
        // A disconnection also ends the answering of reselections, so the driver has to enable it
        // again.
        if (outcome_ & disconnected)
            connected_ = answers_reselection_ = false;
        if (outcome_)
            raise(outcome_);
    }
}

void ncr53c94::count_down(size_t bytes)
{
    // Callers must not pass more than what is left of the count.
    count_ -= bytes;
    if (count_ == 0)
        status_ |= terminal_count;
}

// Outgoing DMA runs ahead of the bus, so what the target does not take is left in the FIFO. False if the
// FIFO is empty and has to wait for the DMA engine.
bool ncr53c94::top_up_fifo()
{
    // Without DMA, or once the count is used up, the FIFO holds all there is. The caller then
    // takes an empty FIFO as the end, not as a reason to wait.
    if (!uses_dma() || count_ == 0)
        return true;
    uint8_t bytes[fifo_size];
    const size_t got = dma_.from_memory({bytes, std::min<size_t>(fifo_size - fifo_.size(), count_)});
    fifo_.insert(fifo_.end(), bytes, bytes + got);
    count_down(got);
    return !fifo_.empty();
}

// False if the DMA engine has not taken everything.
bool ncr53c94::drain_fifo()
{
    uint8_t bytes[fifo_size];
    // Bytes beyond the count stay in the FIFO.
    const size_t wanted = std::min<size_t>(fifo_.size(), count_);
    std::copy_n(fifo_.begin(), wanted, bytes);
    const size_t put = wanted ? dma_.to_memory({bytes, wanted}) : 0;
    fifo_.erase(fifo_.begin(), fifo_.begin() + put);
    count_down(put);
    return put == wanted;
}

// Sends until the phase changes, the bytes run out or `limit` have gone. False if it has to wait for DMA.
bool ncr53c94::send(scsi_phase phase, size_t limit, bool drop_attention)
{
    while (bus_.phase() == phase && moved_ < limit) {
        if (!top_up_fifo())
            return false;
        if (fifo_.empty())
            break;
        size_t count = std::min(fifo_.size(), limit - moved_);
        // Attention has to fall before the last message byte goes out, so bytes are sent singly to
        // find that moment. The last byte is the one that reaches the limit, or the only one left
        // with no DMA to follow.
        if (drop_attention) {
            count = 1;
            if (moved_ + 1 == limit || (fifo_.size() == 1 && (!uses_dma() || count_ == 0)))
                bus_.set_attention(false);
        }
        uint8_t bytes[fifo_size];
        std::copy_n(fifo_.begin(), count, bytes);
        // The target may take fewer bytes than offered, and just those leave the FIFO.
        count = bus_.send({bytes, count});
        fifo_.erase(fifo_.begin(), fifo_.begin() + count);
        moved_ += count;
    }
    return true;
}

void ncr53c94::receive_into_fifo()
{
    uint8_t byte;
    // Room is checked first, so that a byte is not taken off the bus with nowhere to put it.
    if (fifo_.size() < fifo_size && bus_.receive({&byte, 1}))
        fifo_.push_back(byte);
}

void ncr53c94::select()
{
    // A target that is already calling wins. The call then makes the connection and abandons this
    // selection.
    check_reselection();
    if (connected_)
        return;
    const bool attention = (running_ & ~op::dma) != op::select;
    sequence_step_ = selected;
    if (!bus_.select(written_[destination] & own_id_mask, attention)) {
        // A clock factor of zero stands for eight.
        const unsigned factor = written_[clock_factor] % 8 ? written_[clock_factor] % 8 : 8;
        finish(disconnected);
        // This replaces the short delay that finish has just set, so it must come second. A
        // timeout value of 100 with factor 5 at 25 MHz gives 163840 microseconds.
        return busy_.start_microseconds(written_[select_timeout] * timeout_unit * factor / megahertz_);
    }
    connected_ = true;
    step_ = attention ? step::select_message : step::select_command;
    proceed();
}

void ncr53c94::select_message()
{
    const uint8_t kind = running_ & ~op::dma;
    const size_t length = kind == op::select_atn3 ? 3 : 1;
    // The variant that stops after the message keeps attention raised.
    if (!send(scsi_phase::message_out, length, kind != op::select_atn_stop))
        return;
    if (moved_ < length || kind == op::select_atn_stop) {
        // If the target leaves after one of three message bytes, the step reads as 2; if it took
        // none, as 0.
        sequence_step_ = moved_ == 0 ? selected : moved_ < length ? message_sent : stopped_after_message;
        return finish(bus_service | function_complete);
    }
    // From here the count covers command bytes alone, which select_command needs to tell whether
    // the target took any.
    moved_ = 0;
    step_ = step::select_command;
    proceed();
}

void ncr53c94::select_command()
{
    if (!send(scsi_phase::command, SIZE_MAX, false))
        return;
    // Nothing taken reads as 2, leftovers in the FIFO as 3 and a command taken whole as 4.
    sequence_step_ = moved_ == 0 ? message_sent : fifo_.empty() ? command_sent : command_cut_short;
    finish(bus_.phase() ? bus_service | function_complete : disconnected);
}

void ncr53c94::transfer()
{
    if (!phase_)
        return finish(disconnected);
    if (!is_inbound(*phase_)) {
        if (send(*phase_, SIZE_MAX, phase_ == scsi_phase::message_out))
            finish_at_request();
        return;
    }
    if (!uses_dma()) {
        // Without DMA, each command fetches at most one byte.
        receive_into_fifo();
    } else {
        for (;;) {
            // Bytes that the DMA engine refused earlier go out before more are received. If it
            // refuses again the step stays as it is, and a later call resumes here.
            if (!drain_fifo())
                return;
            uint8_t bytes[fifo_size];
            const size_t got =
                bus_.phase() == phase_ ? bus_.receive({bytes, std::min<size_t>(fifo_size, count_)}) : 0;
            if (got == 0)
                break;
            fifo_.insert(fifo_.end(), bytes, bytes + got);
            moved_ += got;
        }
        // By now the FIFO has been drained, so the DMA engine can settle an odd last byte.
        dma_.finish_to_memory();
    }
    if (moved_ != 0 && phase_ == scsi_phase::data_in && bus_.take_parity_error())
        status_ |= parity_error;
    // A message ends without waiting for the next request, because the driver answers it with a
    // command of its own, whose step acknowledges the byte.
    if (phase_ == scsi_phase::message_in)
        finish(function_complete);
    else
        finish_at_request();
}

void ncr53c94::transfer_pad()
{
    // Padding sends zeros or throws away what arrives, without using the FIFO or the DMA port. It
    // is the count alone that limits it.
    while (phase_ && bus_.phase() == phase_ && count_ > 0) {
        uint8_t byte = 0;
        if (!(is_inbound(*phase_) ? bus_.receive({&byte, 1}) : bus_.send({&byte, 1})))
            break;
        count_down(1);
        moved_++;
    }
    finish_at_request();
}

void ncr53c94::complete_sequence()
{
    // The status byte enters the FIFO ahead of the message byte, and the driver reads them in that
    // order. If no message phase follows, the sequence ends early.
    if (bus_.phase() == scsi_phase::status)
        receive_into_fifo();
    if (bus_.phase() != scsi_phase::message_in)
        return finish_at_request();
    receive_into_fifo();
    finish(function_complete);
}

} // namespace decsim
