// The DECstation 5000/200: everything sits on the TURBOchannel, whose interrupts one register gathers.
#include "boards/wiring.h"
#include "devices/pmaz.h"

namespace decsim {
namespace {

constexpr uint32_t slot0 = 0x1e000000, slot_size = 0x400000;
constexpr unsigned card_slots = 3, scsi_slot = 5, ethernet_slot = 6, system_slot = 7;
constexpr uint32_t syndrome_register = 0x1fd00000, error_address_register = 0x1fd80000,
                   serial_base = 0x1fe00000, clock_base = 0x1fe80000, control_register = 0x1ff00000;
constexpr unsigned line_slots = 0, line_clock = 1, line_memory = 3;
constexpr unsigned console_line = 3;

class system_control : public device {
public:
    // Lies outside the slots' byte, so overheating shows in the register but never raises the
    // interrupt from here.
    static constexpr uint32_t overheating = 0x08000000;

    system_control(irq_line interrupt, bool big_modules)
        : interrupt_(std::move(interrupt)), big_modules_(big_modules)
    {}

    // Clears the interrupt enables and restores the bit that tells software about the memory
    // modules, which a write may have changed.
    void reset() override { write(0, big_modules_ ? modules_32mb : 0, ~0u); }
    // The two parts share no bits: written_ is confined to 0xffff00, and the inputs wired below
    // use bits 0 to 7 and 0x08000000.
    uint32_t read(uint32_t) override { return inputs_ | written_; }
    bool can_poll(uint32_t) const override { return true; }

    // The low byte drives the diagnostic lights when written, and shows the slots' interrupts when read.
    void write(uint32_t, uint32_t value, uint32_t lanes) override
    {
        // The mask drops the low and the top byte, so a write can neither fake a slot's interrupt
        // nor alter the overheating bit.
        written_ = merge_lanes(written_, value, lanes & writable);
        update();
    }

    irq_line input(uint32_t bit)
    {
        return [this, bit](bool level) {
            assign_bits(inputs_, bit, level);
            update();
        };
    }

private:
    static constexpr uint32_t slot_interrupts = 0xff, modules_32mb = 0x400, writable = 0xffff00;
    static constexpr unsigned enable_shift = 16;

    // The shift binds tighter than the masks: bits 16 to 23 enable slots 0 to 7. With written_ at
    // 0x200000 the enable byte is 0x20, so an input of 0x20, slot 5, raises the line. As write()
    // also calls this, enabling a slot that is already waiting interrupts at once.
    void update() { interrupt_(inputs_ & written_ >> enable_shift & slot_interrupts); }

    irq_line interrupt_;
    bool big_modules_;
    uint32_t inputs_ = 0, written_ = 0;
};

} // namespace

void wire_5000_200(machine& m)
{
    constexpr uint32_t most_with_small_modules = 120 * megabyte;
    auto& control =
        m.add_at<system_control>(control_register, sizeof(uint32_t), m.processor.interrupt_line(line_slots),
                                 m.bus.ram_size() > most_with_small_modules);
    // This loop comes before the devices because they take their addresses and lines from m.slots.
    // Slot 5 starts at 0x1e000000 + 5 * 0x400000 = 0x1f400000 and drives bit 0x20.
    for (unsigned slot = 0; slot <= system_slot; slot++)
        m.slots[slot] = {slot0 + slot * slot_size, slot_size, control.input(1 << slot)};
    // add_card() accepts just slots 0 to 2; the others belong to the board's own devices.
    m.option_slots = card_slots;

    m.add_at<pmaz>(m.slots[scsi_slot].base, slot_size, m.time, m.add_scsi_bus(),
                   m.slots[scsi_slot].interrupt);
    add_pmad_aa(m, ethernet_slot, "builtin");
    // The serial chip interrupts as slot 7, so it needs that slot's enable bit, 0x800000. The
    // clock and the memory controller bypass this register.
    add_dc7085(m, serial_base, console_line, m.slots[system_slot].interrupt);
    add_serial_input(m, "dc0", "dc1");
    add_clock(m, clock_base, m.processor.interrupt_line(line_clock));
    add_ecc_controller(m, error_address_register, syndrome_register, m.processor.interrupt_line(line_memory));
    add_thermostat(m, control.input(system_control::overheating));
}

} // namespace decsim
