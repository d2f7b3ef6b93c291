/*
 * Joins two SCSI chips, their DMA engines, a shared control register and an interrupt mask into
 * one card. A chip moves data by calling its channel, which checks the enable and direction bits
 * and walks through main memory by word number and byte lane. Interrupts go the other way: a
 * chip's level is noted in its channel, latched in the control register and masked in update(). An
 * engine's registers have to be set before the control write that enables it, as that write tells
 * the chip at once that DMA is ready.
 */
#include "devices/tcds.h"

#include "devices/option_rom.h"

#include <utility>

namespace decsim {
namespace {

constexpr uint32_t card_size = 0x100000; // it repeats through its slot
constexpr uint32_t configuration = 0x08, control = 0x40000, interrupt_mask = 0x40004, engines = 0x41000,
                   chips = 0x80000, channel_stride = 0x100;

// Chip 0's bits; chip 1's are one higher.
constexpr uint32_t dma_enable = 0x100, running = 0x400, chip_interrupt = 0x40000;
constexpr uint32_t interrupt_bits = 0xffff0000;

constexpr uint32_t both_ids_7 = 0x77, both_fast = 0x88;

enum engine_register { word_address, engine_control, head_bytes, tail_bytes };
constexpr uint32_t lane_mask = 3, inbound_bit = 0x80;
constexpr unsigned word = sizeof(uint32_t), tail_valid_shift = 24;

} // namespace

tcds::channel::channel(tcds& card, unsigned number, timeline& time, scsi_bus& bus)
    : card(card), number(number), chip(
                                      time, bus, *this,
                                      [this](bool level) {
                                          requesting = level;
                                          this->card.update();
                                      },
                                      card.fast_ ? 40 : 25)
{}

bool tcds::channel::runs(bool inbound) const
{
    return (card.control_ & dma_enable << number) && bool(registers[engine_control] & inbound_bit) == inbound;
}

void tcds::channel::advance()
{
    // The low two bits of the byte address live in the control register and the rest in the word
    // address. After lane 3 the lane returns to 0 and the word address goes up by one.
    const uint32_t lane = (registers[engine_control] + 1) & lane_mask;
    registers[engine_control] = merge_lanes(registers[engine_control], lane, lane_mask);
    registers[word_address] += lane == 0;
}

size_t tcds::channel::to_memory(std::span<const uint8_t> bytes)
{
    if (!runs(true))
        return 0;
    for (const uint8_t byte : bytes) {
        const unsigned lane = registers[engine_control] & lane_mask;
        // A first word that starts at lane 1 to 3 is gathered in the head register and not written
        // to memory. Lane 0 is unused there, which leaves room for the valid flags: bytes 0xaa and
        // 0xbb from lane 2 on give 0xbbaa000c.
        if (first_lane) {
            registers[head_bytes] |= uint32_t(byte) << 8 * lane | 1 << lane;
            first_lane = lane == lane_mask ? 0 : first_lane;
        } else if (lane < lane_mask) {
            registers[tail_bytes] |= uint32_t(byte) << 8 * lane | 1 << (tail_valid_shift + lane);
        } else {
            // Lane 3 completes the word. The tail's top byte held only valid flags, which are
            // dropped here, and the new byte takes that place.
            const uint32_t held = std::exchange(registers[tail_bytes], 0);
            const uint8_t whole[word] = {uint8_t(held), uint8_t(held >> 8), uint8_t(held >> 16), byte};
            card.memory_.dma_write(registers[word_address] * word, whole);
        }
        advance();
    }
    return bytes.size();
}

size_t tcds::channel::from_memory(std::span<uint8_t> bytes)
{
    if (!runs(false))
        return 0;
    for (uint8_t& byte : bytes) {
        card.memory_.dma_read(registers[word_address] * word + (registers[engine_control] & lane_mask),
                              {&byte, 1});
        advance();
    }
    return bytes.size();
}

tcds::tcds(timeline& time, system_bus& memory, scsi_bus& first, scsi_bus& second, bool fast,
           irq_line interrupt)
    : memory_(memory), fast_(fast),
      interrupt_(std::move(interrupt)), channels_{{*this, 0, time, first}, {*this, 1, time, second}}
{}

void tcds::reset()
{
    mask_ = 0;
    write_control(0);
}

// The latch of a chip's interrupt cannot be cleared while the chip still asks.
void tcds::update()
{
    // A latch is set here and outlasts the request, until a control write clears it.
    for (const channel& c : channels_)
        if (c.requesting)
            control_ |= chip_interrupt << c.number;
    interrupt_(control_ & mask_ & interrupt_bits);
}

void tcds::write_control(uint32_t value)
{
    // Writing 0 clears a latch, but writing 1 cannot set one. With 0x40400 held, writing 0x500
    // leaves 0x500. The value is stored before the loop because runs() reads it once a chip starts
    // to move data.
    control_ = (control_ & value & interrupt_bits) | (value & ~interrupt_bits);
    for (channel& c : channels_) {
        if (!(control_ & running << c.number))
            c.chip.reset();
        else if (control_ & dma_enable << c.number)
            c.chip.dma_ready();
    }
    update();
}

uint32_t tcds::read(uint32_t offset)
{
    offset %= card_size;
    for (channel& c : channels_) {
        if (const uint32_t at = offset - chips - c.number * channel_stride; at < channel_stride)
            return c.chip.read(at);
        if (const uint32_t at = offset - engines - c.number * channel_stride; at < sizeof(c.registers))
            return c.registers[at / word];
    }
    switch (offset) {
    case configuration:
        return both_ids_7 | (fast_ ? both_fast : 0);
    case control:
        return control_;
    case interrupt_mask:
        return mask_;
    default:
        return option_rom_word(fast_ ? "PMAZC-AA" : "PMAZB-AA", offset);
    }
}

void tcds::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    offset %= card_size;
    for (channel& c : channels_) {
        if (const uint32_t at = offset - chips - c.number * channel_stride; at < channel_stride)
            return c.chip.write(at, value, lanes);
        if (const uint32_t at = offset - engines - c.number * channel_stride; at < sizeof(c.registers)) {
            c.registers[at / word] = value;
            // A write to any engine register starts afresh: held bytes are dropped and the first
            // lane is taken again from the control register, so address and control can be written
            // in either order.
            c.registers[head_bytes] = c.registers[tail_bytes] = 0;
            c.first_lane = c.registers[engine_control] & lane_mask;
        }
    }
    if (offset == control)
        write_control(value);
    if (offset == interrupt_mask)
        mask_ = value;
    update();
}

} // namespace decsim
