/*
 * Carries out the guest's commands in timed steps. A store to the command register goes through
 * issue(), which starts busy_; when that runs out, proceed() ends a transfer or settles a
 * connection, and may start the next transfer. Afterwards follow_bus() notices what the target has
 * done and sets the interrupt line. Between steps, offered_ holds a byte already taken from the
 * bus, and finishing_ marks a transfer whose end is still to be reported.
 */
#include "devices/sii.h"

#include <algorithm>
#include <utility>

namespace decsim {
namespace {

constexpr uint32_t control = 0x0c, select_id = 0x14, reselect_id = 0x18, data = 0x20, dma_count = 0x28,
                   dma_address_low = 0x2c, dma_address_high = 0x30, dma_odd_byte = 0x34, connection = 0x48,
                   transfer = 0x4c, command = 0x50;

constexpr uint16_t interrupt_enable = 0x01, reselection_enable = 0x08;
constexpr uint16_t connection_interrupt = 0x8000, transfer_interrupt = 0x4000;
constexpr uint16_t bus_was_reset = 0x2000, state_changed = 0x80, connected = 0x40, destination = 0x20,
                   state_mask = 0x70, selecting = 0x04;
constexpr uint16_t done = 0x2000, wants_byte = 0x800, has_byte = 0x400, holds_odd_byte = 0x100,
                   mismatch = 0x10;
constexpr uint16_t phase_mask = 0x07, id_mask = 0x07;

namespace op {
constexpr uint16_t dma = 0x8000, reset_bus = 0x4000, transfer = 0x800, select = 0x400, disconnect = 0x100,
                   reset_chip = 0x80, attention = 0x08;
}

constexpr uint32_t largest_count = 8192;
constexpr unsigned command_microseconds = 1, arbitration_microseconds = 10, bytes_per_microsecond = 4;

} // namespace

uint32_t sii_buffer::read(uint32_t offset)
{
    uint32_t value = 0;
    // Cells lie two cell sizes apart, and the gaps read as 0. With cells of 2 bytes, offset 4
    // gives bytes 2 and 3, and offset 2 gives 0.
    if (offset % (2 * cell_size_) == 0)
        for (unsigned i = 0; i < cell_size_; i++)
            value |= uint32_t((*this)[offset / 2 + i]) << 8 * i;
    return value;
}

// The memory has no byte enables: a narrow store spoils the rest of its cell.
void sii_buffer::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    if (offset % (2 * cell_size_) == 0)
        for (unsigned i = 0; i < cell_size_; i++)
            (*this)[offset / 2 + i] = (value & lanes) >> 8 * i;
}

sii::sii(timeline& time, scsi_bus& bus, sii_buffer& buffer, irq_line interrupt)
    : bus_(bus), buffer_(buffer), interrupt_(std::move(interrupt)), busy_(time, [this] { proceed(); })
{
    bus_.on_reselection = [this] {
        // If busy_ is running, proceed() will look for the reselecting target when it runs out.
        if (!busy_.running())
            busy_.start_microseconds(arbitration_microseconds);
    };
}

void sii::reset()
{
    busy_.stop();
    registers_ = {};
    offered_.reset();
    finishing_ = false;
    unsteady = false;
    interrupt_(false);
}

// An offered byte has already left the bus, so the phase it came in is reported until the guest
// accepts it.
std::optional<scsi_phase> sii::requested_phase() const { return offered_ ? offered_->phase : bus_.phase(); }

// A transfer goes ahead only if the command names both the phase and the connection state that
// hold now.
bool sii::phase_matches()
{
    return requested_phase() == scsi_phase(reg(command) & phase_mask) &&
           (reg(command) & state_mask) == (reg(connection) & state_mask);
}

uint16_t sii::transfer_status()
{
    const auto phase = requested_phase();
    // While a transfer is finishing, the target's next request stays hidden, so that the guest
    // sees done first.
    if (!phase || !(reg(connection) & connected) || finishing_)
        return reg(transfer);

    // The request bits follow the bus at each read and are not stored, so the guest cannot clear
    // them by writing; only done is cleared that way.
    uint16_t request = 0;
    if (!phase_matches())
        request = mismatch;
    else if (!(reg(command) & op::transfer))
        request = is_inbound(*phase) ? has_byte : wants_byte;
    return reg(transfer) | request | uint16_t(*phase);
}

// Both status registers show these two bits, so reading either one tells which of them has
// something to report.
uint16_t sii::summary()
{
    return (reg(connection) & (bus_was_reset | state_changed) ? connection_interrupt : 0) |
           (transfer_status() & (done | wants_byte | has_byte | mismatch) ? transfer_interrupt : 0);
}

uint32_t sii::read(uint32_t offset)
{
    constexpr uint16_t flickering_bit = 0x1000; // of neither register's meaning
    // The bit turns over at each read of either register, so reading an otherwise unchanged
    // register twice running gives two different values.
    if (unsteady && (offset == connection || offset == transfer))
        flicker_ ^= flickering_bit;
    switch (offset) {
    case connection:
        return (summary() | reg(connection)) ^ (unsteady ? flicker_ : 0);
    case transfer:
        return (summary() | transfer_status()) ^ (unsteady ? flicker_ : 0);
    case data:
        return offered_ ? offered_->value : reg(data);
    default:
        return reg(offset);
    }
}

void sii::write(uint32_t offset, uint32_t value, uint32_t)
{
    if (offset == connection)
        reg(connection) &= ~(value & (bus_was_reset | state_changed));
    else if (offset == transfer)
        reg(transfer) &= ~(value & done);
    else if (offset == command)
        issue(value);
    else
        reg(offset) = value;
    follow_bus();
}

void sii::issue(uint16_t code)
{
    if (code & op::reset_chip)
        return reset();
    if (code & op::reset_bus) {
        bus_.reset();
        offered_.reset();
        reg(connection) = bus_was_reset;
        // The other bits written along with a bus reset are dropped.
        code = 0;
    }
    if (code & op::disconnect)
        reg(connection) &= ~selecting;
    if (code & op::select) {
        if (reg(connection) & connected)
            return; // a reselection has won
        reg(connection) |= selecting;
    }
    // proceed() clears the transfer bit when a transfer ends, so one still set here belongs to an
    // unfinished transfer. The guest gets done for it as well.
    if ((reg(command) & op::transfer) && !(code & op::transfer) && (reg(connection) & connected))
        reg(transfer) |= done; // called off
    if (code & op::dma)
        reg(transfer) &= ~holds_odd_byte;

    reg(command) = code;
    // Otherwise proceed() would take the end of the old transfer for the end of this command.
    finishing_ = false;
    // Before there is a connection, select() passes ATN on with the selection instead.
    if (reg(connection) & connected)
        bus_.set_attention(code & op::attention);
    busy_.start_microseconds(command_microseconds);
}

// Replaces the whole state, selecting included, and keeps only an unacknowledged bus reset. The
// state_changed bit makes it interrupt; a state of 0 reports a disconnection.
void sii::set_state(uint16_t state)
{
    reg(connection) = (reg(connection) & bus_was_reset) | state | state_changed;
}

// A selection with a transfer sends one message byte, and ATN drops with it.
void sii::select()
{
    const bool attention = reg(command) & op::attention;
    // Cleared so that the selection is tried once. If no target answers, selecting stays set
    // without an event, and holds off reselections until the guest gives another command, such as
    // op::disconnect.
    reg(command) &= ~op::select;
    if (!bus_.select(reg(select_id) & id_mask, attention))
        return;
    set_state(connected);
    if (reg(command) & op::transfer)
        bus_.set_attention(false);
}

void sii::transfer_byte()
{
    const uint8_t byte = reg(data);
    // An offered byte was received earlier, so there is nothing left to move: the command lets go
    // of it, and a message is also acknowledged on the bus.
    if (!offered_)
        bus_.send({&byte, 1});
    else if (std::exchange(offered_, {})->phase == scsi_phase::message_in)
        bus_.acknowledge();
    finishing_ = true;
}

// Returns the number of bytes moved.
size_t sii::transfer_block()
{
    const scsi_phase phase = *bus_.phase();
    const uint32_t address = reg(dma_address_high) << 16 | reg(dma_address_low);
    // A count of 0 stands for the largest block: (0 - 1u) % 8192 + 1 = 8192, while 100 stays 100.
    std::vector<uint8_t> bytes((reg(dma_count) - 1u) % largest_count + 1);
    size_t moved = 0;
    if (is_inbound(phase)) {
        moved = bus_.receive(bytes);
        for (size_t i = 0; i < moved; i++)
            buffer_[address + i] = bytes[i];
    } else {
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = buffer_[address + i];
        moved = bus_.send(bytes);
    }

    // What is left tells proceed() whether the block is complete.
    reg(dma_count) = bytes.size() - moved;
    finishing_ = true;
    // If 5 bytes of 10 arrive, the fifth has no partner to fill a 16-bit word, so it is also shown
    // in dma_odd_byte. A block that arrives in full does not set the flag, even if its count is
    // odd.
    if (is_inbound(phase) && moved % 2 && moved < bytes.size()) {
        reg(dma_odd_byte) = bytes[moved - 1];
        reg(transfer) |= holds_odd_byte;
    }
    return moved;
}

// One call can both connect and start a transfer, so a selection commanded together with a
// transfer sends its byte in the same step, provided phase and state match.
void sii::proceed()
{
    // A DMA that the target has cut short is not done: it waits for its phase to come back.
    if (std::exchange(finishing_, false) && (!(reg(command) & op::dma) || reg(dma_count) == 0)) {
        reg(command) &= ~op::transfer;
        reg(transfer) |= done;
    } else if (!(reg(connection) & connected)) {
        const auto id = reg(control) & reselection_enable ? bus_.reselecting_target() : std::nullopt;
        // A reselection beats a selection that has not been tried yet, but waits behind one that
        // is still without an answer.
        if (id && (!(reg(connection) & selecting) || (reg(command) & op::select))) {
            bus_.accept_reselection(*id);
            reg(select_id) = reg(reselect_id) = *id;
            // Drops the guest's own selection, which has lost to the reselection.
            reg(command) = 0;
            set_state(connected | destination);
        } else if ((reg(connection) & selecting) && (reg(command) & op::select)) {
            select();
        }
    }

    if ((reg(command) & op::transfer) && (reg(connection) & connected) && phase_matches()) {
        size_t moved = 0;
        if (reg(command) & op::dma)
            moved = transfer_block();
        else
            transfer_byte();
        // The end is reported after the time the bytes would take: 8192 of them give 1 + 8192 / 4
        // = 2049 microseconds.
        busy_.start_microseconds(command_microseconds + moved / bytes_per_microsecond);
    }
    follow_bus();
}

// Notices what the target has done, and drives the interrupt line.
void sii::follow_bus()
{
    // Not while a transfer is finishing: its end is reported before a disconnection or the next
    // byte.
    if ((reg(connection) & connected) && !finishing_) {
        const auto phase = requested_phase();
        uint8_t byte;
        if (!phase)
            set_state(0);
        else if ((phase == scsi_phase::status || phase == scsi_phase::message_in) && !offered_ &&
                 bus_.receive({&byte, 1}))
            offered_ = {*phase, byte};
    }
    // Catches a reselection that came while the chip was busy or had reselection turned off.
    if (!(reg(connection) & (connected | selecting)) && !busy_.running() &&
        (reg(control) & reselection_enable) && bus_.reselecting_target())
        busy_.start_microseconds(arbitration_microseconds);
    interrupt_((reg(control) & interrupt_enable) && summary());
}

} // namespace decsim
