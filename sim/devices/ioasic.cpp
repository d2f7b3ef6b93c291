#include "devices/ioasic.h"

namespace decsim {
namespace {

constexpr uint32_t scsi_pointer = 0x000, lance_pointer = 0x020, scsi_next_pointer = 0x010, control = 0x100,
                   interrupts = 0x110, interrupt_mask = 0x120, scsi_control = 0x1b0, scsi_data0 = 0x1c0,
                   scsi_data1 = 0x1d0, counter = 0x1e0;

constexpr uint32_t lance_dma_enable = 0x10000, scsi_dma_enable = 0x20000, scsi_dma_to_memory = 0x40000;
constexpr uint32_t scsi_memory_error = 0x20000, scsi_pointer_loaded = 0x80000, latched_interrupts = 0x7f0000;
constexpr uint32_t halfwords_held = 3, buffer_preloaded = 4;

constexpr unsigned pointer_shift = 3;
constexpr uint32_t dma_page = 4096, dma_unit = 8;
constexpr uint64_t counter_rate = 25'000'000;

} // namespace

ioasic::ioasic(timeline& time, system_bus& bus, irq_line interrupt)
    : time_(time), bus_(bus), interrupt_(std::move(interrupt))
{}

void ioasic::reset()
{
    registers_ = {};
    update();
}

void ioasic::update() { interrupt_((sources_ | reg(interrupts)) & reg(interrupt_mask)); }

irq_line ioasic::source(uint32_t bits)
{
    return [this, bits](bool level) {
        assign_bits(sources_, bits, level);
        update();
    };
}

uint32_t ioasic::read(uint32_t offset)
{
    switch (offset) {
    case interrupts:
        return sources_ | reg(interrupts);
    case scsi_control:
        return (buffer_position_ / 2 & halfwords_held) | (buffer_loaded_ ? buffer_preloaded : 0);
    case scsi_data0:
    case scsi_data1:
        return scsi_data_[offset == scsi_data1];
    case counter:
        return time_.ticks(counter_rate);
    default:
        return reg(offset);
    }
}

void ioasic::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    switch (offset) {
    case interrupts:
        reg(interrupts) &= (value | ~lanes) & latched_interrupts;
        break;
    case scsi_control:
        buffer_position_ = 2 * (value & halfwords_held);
        buffer_loaded_ = value & buffer_preloaded;
        break;
    case scsi_data0:
    case scsi_data1:
        scsi_data_[offset == scsi_data1] = value;
        break;
    default:
        reg(offset) = merge_lanes(reg(offset), value, lanes);
        if (offset == control && (value & scsi_dma_enable))
            on_scsi_dma_enabled();
    }
    update();
}

// The pointer register holds address bits 31-29 in its bits 2-0, and bits 28-2 moved up by three.
uint32_t ioasic::lance_dma_base() const
{
    constexpr uint32_t low_bits = 0x1f, high_bits = 7;
    constexpr unsigned high_shift = 29;
    const uint32_t r = reg(lance_pointer);
    return (r & ~low_bits) >> pointer_shift | (r & high_bits) << high_shift;
}

bool ioasic::lance_dma_enabled() const { return reg(control) & lance_dma_enable; }

uint32_t ioasic::dma_address() { return std::rotr(reg(scsi_pointer), pointer_shift) & -dma_unit; }

// At the end of a page the engine goes on at the next pointer.
void ioasic::advance_dma()
{
    const uint32_t address = dma_address() + dma_unit;
    if (address % dma_page) {
        reg(scsi_pointer) = std::rotl(address, pointer_shift);
    } else {
        reg(scsi_pointer) = reg(scsi_next_pointer);
        reg(interrupts) |= scsi_pointer_loaded;
        update();
    }
}

size_t ioasic::to_memory(std::span<const uint8_t> bytes)
{
    if (!(reg(control) & scsi_dma_enable) || !(reg(control) & scsi_dma_to_memory))
        return 0;
    for (const uint8_t byte : bytes) {
        dma_buffer()[buffer_position_++] = byte;
        if (buffer_position_ < dma_unit)
            continue;
        if (!bus_.dma_write(dma_address(), dma_buffer()))
            reg(interrupts) |= scsi_memory_error;
        buffer_position_ = 0;
        advance_dma();
    }
    return bytes.size();
}

// The engine counts in halfwords. An odd last byte is paired with what memory holds after it.
void ioasic::finish_to_memory()
{
    uint8_t neighbour = 0;
    if (buffer_position_ % 2) {
        bus_.dma_read(dma_address() + buffer_position_, {&neighbour, 1});
        to_memory({&neighbour, 1});
    }
}

size_t ioasic::from_memory(std::span<uint8_t> bytes)
{
    if (!(reg(control) & scsi_dma_enable) || (reg(control) & scsi_dma_to_memory))
        return 0;
    for (uint8_t& byte : bytes) {
        if (!buffer_loaded_) {
            if (!bus_.dma_read(dma_address(), dma_buffer()))
                reg(interrupts) |= scsi_memory_error;
            advance_dma();
        }
        byte = dma_buffer()[buffer_position_++];
        buffer_position_ %= dma_unit;
        buffer_loaded_ = buffer_position_ != 0;
    }
    return bytes.size();
}

} // namespace decsim
