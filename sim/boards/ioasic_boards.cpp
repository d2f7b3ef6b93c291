// The boards that are built around an IOASIC: the 5000/1xx, the 5000/240 and 260, and the Personal
// DECstation.
#include "boards/wiring.h"
#include "core/error.h"
#include "devices/am79c30.h"
#include "devices/framebuffers.h"
#include "devices/ioasic.h"
#include "devices/z8530.h"

namespace decsim {
namespace {

constexpr uint32_t word = sizeof(uint32_t);
constexpr unsigned system_slot = 3, line_halt = 4;

// Bits of the IOASIC's interrupt register that mean the same on every board.
constexpr uint32_t source_desktop_bus = 0x1; // on the one board that has it
constexpr uint32_t source_overheat = 0x10, source_scc0 = 0x40, source_scc1 = 0x80, source_ethernet = 0x100,
                   source_scsi = 0x200;

// The 5000/1xx and the Personal DECstation share their memory map.
constexpr uint32_t small_slot0 = 0x10000000, small_slot_size = 0x4000000, small_ioasic = 0x1c000000;

// Adds two lines named after the chip's number, such as scc0a and scc0b, and ties both to one chip
// with one interrupt.
void add_scc(machine& m, uint32_t base, unsigned number, irq_line interrupt)
{
    serial_line& a = m.add_line(format("scc%ua", number));
    serial_line& b = m.add_line(format("scc%ub", number));
    m.add_at<z8530>(base, z8530::window_size, m.time, a, b, std::move(interrupt));
    // Each call moves the name, so the console is scc1b on a board with two chips and scc0b on a
    // board with one.
    m.lines["console"] = &b; // the last one
}

// The IOASIC with what always hangs on it. The rest of its space answers, but does nothing.
ioasic& add_ioasic(machine& m, uint32_t base, unsigned line, unsigned scc_count)
{
    // Laid down first, since it spans the whole space and the devices that follow take over their
    // parts of it.
    add_placeholder(m, base, ioasic::space_size);
    auto& io = m.add_at<ioasic>(base + ioasic::registers_offset, ioasic::registers_size, m.time, m.bus,
                                m.processor.interrupt_line(line));
    // The IOASIC occupies this slot itself. Its interrupt line does nothing, because the devices
    // report through io.source() instead.
    m.slots[system_slot] = {base, ioasic::space_size, [](bool) {}};

    add_scc(m, base + ioasic::scc0_offset, 0, io.source(source_scc0));
    if (scc_count > 1) {
        // With two chips the keyboard and mouse are serial, on scc1a and scc0a, so both chips must
        // be there before add_serial_input() looks up the lines. With one chip they sit on the
        // desktop bus.
        add_scc(m, base + ioasic::scc1_offset, 1, io.source(source_scc1));
        add_serial_input(m, "scc1a", "scc0a");
    } else {
        add_desktop_bus(m, base + ioasic::desktop_bus_offset, io.source(source_desktop_bus));
    }
    auto& scsi = m.add_at<ncr53c94>(base + ioasic::scsi_offset, ncr53c94::window_size, m.time,
                                    m.add_scsi_bus(), io, io.source(source_scsi));
    // The link runs both ways: the SCSI chip is built with the IOASIC, and the IOASIC tells the
    // chip when its DMA is enabled. It can be set only now that the chip exists.
    io.on_scsi_dma_enabled = [&scsi] { scsi.dma_ready(); };
    add_ioasic_lance(m, base, io, io.source(source_ethernet));
    add_button(m, "halt-button", m.processor.interrupt_line(line_halt));
    return io;
}

// The parity memory controller of the 5000/1xx and the Personal DECstation.
void add_parity_controller(machine& m, irq_line interrupt)
{
    constexpr uint32_t error_register = 0x0c400000, size_register = 0x0c800000, address_register = 0x0e000004,
                       interrupt_register = 0x0e00000c;
    constexpr uint32_t big_modules = 0x2000, most_with_small_modules = 32 * megabyte, first_lane = 0x100;
    add_latch(m, error_register);
    add_latch(m, address_register);
    // The limit itself still counts as small: 32 MB leaves the register 0, and anything above sets
    // 0x2000.
    add_latch(m, size_register, m.bus.ram_size() > most_with_small_modules ? big_modules : 0);
    // Reads as 0. Writing any value acknowledges the error by lowering the interrupt.
    m.add_at<board_register>(
        interrupt_register, word, [] { return 0; }, [interrupt](uint32_t) { interrupt(false); });
    m.commands["memory-error"] = [&m, interrupt](arguments& args) {
        const uint32_t physical = args.number();
        // Fills the latches the way a bus access would. -word is 0xfffffffc, so the address is
        // rounded down to its word: 0x1236 is stored as 0x1234.
        m.bus.write(address_register, word, physical & -word);
        // One bit per byte lane: % binds tighter than the shift, so 0x1236 is byte 2 and gives
        // 0x100 << 2 = 0x400.
        m.bus.write(error_register, word, first_lane << physical % word);
        // Raised last, so that software finds both registers filled in. It stays up until the
        // interrupt register is written.
        interrupt(true);
        return "";
    };
}

// The ISDN controller, whose audio the codec DMA of the IOASIC moves.
void add_codec(machine& m, uint32_t base, ioasic& io)
{
    constexpr uint32_t codec_offset = 0x240000;
    auto& codec = m.add_at<am79c30>(base + codec_offset, am79c30::window_size);
    // The IOASIC needs the codec to feed it; the log command below therefore asks io, while the
    // register command asks the codec.
    io.attach_codec(codec);
    m.codec = &codec;
    m.commands["audio-registers"] = [&codec](arguments&) { return codec.registers(); };
    m.commands["audio-log"] = [&io](arguments&) { return io.take_codec_log(); };
}

} // namespace

void wire_5000_1xx(machine& m)
{
    constexpr unsigned line_ioasic = 3;
    constexpr uint32_t source_clock = 0x20, source_memory = 0x1000;
    // Comes first, because the clock, memory and thermostat lines below are sources of this
    // IOASIC.
    ioasic& io = add_ioasic(m, small_ioasic, line_ioasic, 2);
    m.option_slots = 3;
    for (unsigned slot = 0; slot < m.option_slots; slot++)
        m.slots[slot] = {small_slot0 + slot * small_slot_size, small_slot_size,
                         m.processor.interrupt_line(slot)};
    add_clock(m, small_ioasic + ioasic::clock_offset, io.source(source_clock));
    add_parity_controller(m, io.source(source_memory));
    add_thermostat(m, io.source(source_overheat));
}

void wire_5000_240(machine& m)
{
    constexpr uint32_t slot0 = 0x1e000000, slot_size = 0x800000, base = 0x1f800000;
    constexpr uint32_t address_register = 0x1fa40000, syndrome_register = 0x1fa80000,
                       control_register = 0x1fac0000;
    constexpr unsigned line_ioasic = 0, line_clock = 1, line_memory = 3;
    constexpr uint32_t source_slot0 = 0x800, is_workstation = 0x8000;
    constexpr uint32_t big_modules = 0x400, most_with_small_modules = 120 * megabyte;
    ioasic& io = add_ioasic(m, base, line_ioasic, 2);
    // Raised once and not lowered here: it tells software what kind of board this is and does not
    // announce an event.
    io.source(is_workstation)(true);
    m.option_slots = 3;
    // The slots interrupt through the IOASIC, on bits 0x800, 0x1000 and 0x2000. Bit 0x1000 is the
    // memory error on the 5000/1xx, which is why such bits are defined per board.
    for (unsigned slot = 0; slot < m.option_slots; slot++)
        m.slots[slot] = {slot0 + slot * slot_size, slot_size, io.source(source_slot0 << slot)};
    // Clock and memory errors have processor lines of their own here, unlike on the 5000/1xx,
    // where they pass through the IOASIC.
    add_clock(m, base + ioasic::clock_offset, m.processor.interrupt_line(line_clock));
    add_ecc_controller(m, address_register, syndrome_register, m.processor.interrupt_line(line_memory));
    add_latch(m, control_register, m.bus.ram_size() > most_with_small_modules ? big_modules : 0);
    add_thermostat(m, io.source(source_overheat));
}

void wire_personal(machine& m)
{
    constexpr uint32_t counter_register = 0x0ca00000, counter_rate = 1'000'000;
    constexpr unsigned line_clock = 1, line_memory = 2, line_ioasic = 3;
    // The bits are not adjacent, so they come from a table and not a shift. Its length also sets
    // the number of option slots, two.
    constexpr uint32_t slot_sources[] = {0x1000, 0x20};
    ioasic& io = add_ioasic(m, small_ioasic, line_ioasic, 1);
    m.option_slots = std::size(slot_sources);
    for (unsigned slot = 0; slot < m.option_slots; slot++)
        m.slots[slot] = {small_slot0 + slot * small_slot_size, small_slot_size,
                         io.source(slot_sources[slot])};
    add_clock(m, small_ioasic + ioasic::clock_offset, m.processor.interrupt_line(line_clock));
    add_parity_controller(m, m.processor.interrupt_line(line_memory));
    add_codec(m, small_ioasic, io);
    // Worked out from the machine's time whenever it is read, so nothing has to tick. The cast
    // keeps 32 bits, so the count wraps to 0 after 2^32 ticks, about 71 minutes at this rate.
    m.add_at<board_register>(counter_register, word, [&m] { return uint32_t(m.time.ticks(counter_rate)); });

    auto& shown = m.add<maxine_screen>();
    add_placeholder(m, maxine_screen::slot_base, word);
    m.bus.map(maxine_screen::memory_base, maxine_screen::memory_size, shown.memory());
    // This register and the ones below lie at offsets from the IOASIC's base, so they are mapped
    // after add_ioasic() has laid its placeholder over that space.
    m.bus.map(small_ioasic + maxine_screen::high_byte_offset, word, shown.high_byte());
    m.bus.map(small_ioasic + maxine_screen::registers_offset, maxine_screen::registers_size,
              shown.registers());
    m.screens.push_back(&shown);
}

} // namespace decsim
