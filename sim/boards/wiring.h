// The boards' wiring functions, and the pieces that several of them use.
#pragma once

#include "boards/machine.h"

namespace decsim {

void wire_3100(machine&);
void wire_5100(machine&);
void wire_5000_200(machine&);
void wire_5000_1xx(machine&);
void wire_5000_240(machine&);
void wire_personal(machine&);

class rtc;
class ioasic;
rtc& add_clock(machine&, uint32_t base, irq_line interrupt);
void add_dc7085(machine&, uint32_t base, unsigned console_line, irq_line interrupt);

// The LANCE of the 3100 and 5100, whose buffer RAM lies at `buffer_base` and whose station address ROM shares
// the words of the clock.
void add_board_lance(machine&, uint32_t registers, uint32_t buffer_base, uint32_t clock_base, rtc& clock,
                     irq_line interrupt);

// The LANCE behind an IOASIC, which does its DMA.
void add_ioasic_lance(machine&, uint32_t ioasic_base, ioasic& io, irq_line interrupt);

// A PMAD-AA in a slot, built in or as a card: "builtin" or "slotN".
void add_pmad_aa(machine&, unsigned slot, const std::string& where);

// Records a LANCE whose default address ends in `number` + 1.
void add_ethernet_port(machine&, const std::string& where, am7990& chip, address_rom& rom, unsigned number);

// The keyboard and the mouse, if the options ask for them.
void add_serial_input(machine&, const std::string& keyboard_line, const std::string& mouse_line);
void add_desktop_bus(machine&, uint32_t base, irq_line byte_ready);

// The error registers of the 5000/200's and 5000/240's ECC memory controller.
void add_ecc_controller(machine&, uint32_t address_register, uint32_t syndrome_register, irq_line interrupt);

// A register that holds what is written.
void add_latch(machine&, uint32_t base, uint32_t initial = 0);

// Something that answers a probe and does nothing.
void add_placeholder(machine&, uint32_t base, uint32_t size);

// A button that interrupts for a moment when its command is given.
void add_button(machine&, const std::string& command, irq_line interrupt);

// The "overheat 0|1" command.
void add_thermostat(machine&, irq_line warning);

} // namespace decsim
