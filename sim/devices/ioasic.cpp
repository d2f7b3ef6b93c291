/*
 * Keeps a register file, joins device interrupt levels with latched DMA events into one masked
 * line, and moves data between main memory and the SCSI chip or the codec. SCSI bytes pass through
 * an eight-byte buffer that the host can also reach through registers, so a transfer may begin or
 * end in the middle of a unit. The codec side runs from a timer that rearms itself for as long as
 * the control register keeps a direction enabled. Both sides turn to a next pointer at the end of
 * a page and latch a bit to tell the host.
 */
#include "devices/ioasic.h"

#include "core/error.h"

namespace decsim {
namespace {

constexpr uint32_t scsi_pointer = 0x000, lance_pointer = 0x020, scsi_next_pointer = 0x010, control = 0x100,
                   interrupts = 0x110, interrupt_mask = 0x120, scsi_control = 0x1b0, scsi_data0 = 0x1c0,
                   scsi_data1 = 0x1d0, counter = 0x1e0;

constexpr uint32_t lance_dma_enable = 0x10000, scsi_dma_enable = 0x20000, scsi_dma_to_memory = 0x40000;
constexpr uint32_t scsi_memory_error = 0x20000, scsi_pointer_loaded = 0x80000, latched_interrupts = 0x7f0000;
constexpr uint32_t halfwords_held = 3, buffer_preloaded = 4;

constexpr uint32_t codec_tx_pointer = 0x080, codec_tx_next_pointer = 0x090, codec_rx_pointer = 0x0a0,
                   codec_rx_next_pointer = 0x0b0;
constexpr uint32_t codec_tx_enable = 0x100000, codec_rx_enable = 0x80000, codec_out_of_reset = 0x1000;
constexpr uint32_t codec_tx_load = 0x400000, codec_rx_load = 0x200000, codec_overrun = 0x100000;
constexpr uint32_t no_page = 0xffffffff;
constexpr unsigned codec_words_per_page = 1024, codec_code_shift = 16;
constexpr uint64_t codec_word_microseconds = 125;

constexpr unsigned pointer_shift = 3;
constexpr uint32_t dma_page = 4096, dma_unit = 8;
constexpr uint64_t counter_rate = 25'000'000;

} // namespace

ioasic::ioasic(timeline& time, system_bus& bus, irq_line interrupt)
    : time_(time), bus_(bus), interrupt_(std::move(interrupt)), codec_timer_(time, [this] { codec_tick(); })
{}

void ioasic::reset()
{
    // The levels in sources_ are kept, because they mirror what the devices drive and nothing here
    // could restore them.
    registers_ = {};
    codec_timer_.stop();
    transmitted_words_ = received_words_ = 0;
    update();
}

// The line is a level. It stays up while an unmasked bit is set among either the live sources or
// the latched bits, and it is down after a reset, when the mask is zero.
void ioasic::update() { interrupt_((sources_ | reg(interrupts)) & reg(interrupt_mask)); }

irq_line ioasic::source(uint32_t bits)
{
    // The returned function holds a pointer to this object, which must outlive it. Two devices
    // given the same bit would overwrite each other's level, as the last call wins.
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
        // The buffer position counts bytes and the register counts halfwords, so position 6 reads
        // as 3.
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
        // A zero written to a latched bit clears it and a one leaves it. Lanes that are not
        // written count as ones, so a partial write cannot clear bits outside its own bytes.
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
    default: {
        // Taken before the merge, so that codec_control_changed can tell which enables have
        // flipped.
        const uint32_t old_control = reg(control);
        reg(offset) = merge_lanes(reg(offset), value, lanes);
        // This runs on each control write that carries the bit, not just when the bit goes up, so
        // the callee has to bear repeated calls.
        if (offset == control && (value & scsi_dma_enable))
            on_scsi_dma_enabled();
        if (offset == control)
            codec_control_changed(old_control);
        else if (offset == codec_tx_pointer)
            transmitted_words_ = 0;
        else if (offset == codec_rx_pointer)
            received_words_ = 0;
    }
    }
    update();
}

// The codec DMA.

bool ioasic::codec_running() const
{
    return codec_ && (reg(control) & codec_out_of_reset) &&
           (reg(control) & (codec_tx_enable | codec_rx_enable)) && codec_->moves_samples();
}

void ioasic::codec_note(const char* name, const char* event)
{
    if (!codec_log_.empty())
        codec_log_ += ", ";
    codec_log_ += format("%.6f %s %s", time_.seconds(), name, event);
}

void ioasic::codec_control_changed(uint32_t old_control)
{
    const uint32_t now = reg(control);
    for (auto [bit, name] : {std::pair{codec_tx_enable, "transmit"}, std::pair{codec_rx_enable, "receive"}})
        if ((old_control ^ now) & bit)
            codec_note(name, now & bit ? "enable" : "disable");
    if (codec_ && !(now & codec_tx_enable) && (old_control & codec_tx_enable))
        codec_->flush();
    // Without the second test, a control write in the middle of a period would restart it and
    // delay the next word.
    if (codec_running() && !codec_timer_.running())
        codec_timer_.start_microseconds(codec_word_microseconds);
}

void ioasic::codec_move(const codec_direction& d, unsigned& words)
{
    // A pointer of all ones means that there is no page, and the direction stands still until the
    // host writes a real one.
    const uint32_t pointer = reg(d.pointer);
    if (!(reg(control) & d.enable) || pointer == no_page)
        return;
    constexpr uint32_t low_bits = 0x1f, high_bits = 7;
    constexpr unsigned high_shift = 29;
    // The same layout as the LANCE pointer's: 0x8001 gives 0x1000 from the upper part and
    // 0x20000000 from the low bits, together 0x20001000.
    const uint32_t page = (pointer & ~low_bits) >> pointer_shift | (pointer & high_bits) << high_shift;
    const uint32_t address = page + words * uint32_t(sizeof(uint32_t));
    uint32_t word = 0;
    if (d.enable == codec_tx_enable) {
        bus_.dma_read(address, {reinterpret_cast<uint8_t*>(&word), sizeof word});
        // The sample sits in bits 16 to 23 of the word, and the other bits are dropped.
        codec_->play(uint8_t(word >> codec_code_shift));
    } else {
        word = uint32_t(codec_->record()) << codec_code_shift;
        bus_.dma_write(address, {reinterpret_cast<const uint8_t*>(&word), sizeof word});
    }
    if (++words < codec_words_per_page)
        return;
    words = 0;
    reg(d.pointer) = reg(d.next_pointer);
    // A load bit that is still set means the host has not acknowledged the previous page, so this
    // one counts as an overrun too. The test has to come before the bit is set again below.
    if (reg(interrupts) & d.load_bit) {
        reg(interrupts) |= codec_overrun;
        codec_note(d.name, "overrun");
    }
    reg(interrupts) |= d.load_bit;
    codec_note(d.name, "load");
    if (d.enable == codec_tx_enable)
        codec_->flush();
    update();
}

void ioasic::codec_tick()
{
    // Returning without a restart is what ends the periodic tick; codec_control_changed starts it
    // again.
    if (!codec_running())
        return;
    static constexpr codec_direction transmit = {codec_tx_enable, codec_tx_pointer, codec_tx_next_pointer,
                                                 codec_tx_load, "transmit"};
    static constexpr codec_direction receive = {codec_rx_enable, codec_rx_pointer, codec_rx_next_pointer,
                                                codec_rx_load, "receive"};
    codec_move(transmit, transmitted_words_);
    codec_move(receive, received_words_);
    codec_timer_.start_microseconds(codec_word_microseconds);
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

// The register holds the address rotated left by three, and the mask drops what lies below an
// eight-byte unit.
uint32_t ioasic::dma_address() { return std::rotr(reg(scsi_pointer), pointer_shift) & -dma_unit; }

// At the end of a page the engine goes on at the next pointer.
void ioasic::advance_dma()
{
    const uint32_t address = dma_address() + dma_unit;
    // From 0x1ff8 the next address is 0x2000, a page boundary, so the pointer is replaced instead
    // of stepped.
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
    // Returning 0 when the engine is off or set to the other direction tells the caller to keep
    // its bytes and try again later.
    if (!(reg(control) & scsi_dma_enable) || !(reg(control) & scsi_dma_to_memory))
        return 0;
    for (const uint8_t byte : bytes) {
        dma_buffer()[buffer_position_++] = byte;
        // Fewer than eight bytes stay in the buffer for the next call, or for the host to collect
        // through the data registers.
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
    // With five bytes held, the sixth comes from memory and the host then reads a count of three
    // halfwords. With seven held, the eighth completes the unit and to_memory writes it out.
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
        // The pointer moves on when a unit is fetched, not when its last byte leaves, so it runs
        // ahead of the bytes handed out. If the host has marked the buffer as preloaded, the first
        // bytes come from there without a read.
        if (!buffer_loaded_) {
            if (!bus_.dma_read(dma_address(), dma_buffer()))
                reg(interrupts) |= scsi_memory_error;
            advance_dma();
        }
        byte = dma_buffer()[buffer_position_++];
        // Wrapping to zero also marks the buffer as used up, which makes the next byte fetch a new
        // unit.
        buffer_position_ %= dma_unit;
        buffer_loaded_ = buffer_position_ != 0;
    }
    return bytes.size();
}

} // namespace decsim
