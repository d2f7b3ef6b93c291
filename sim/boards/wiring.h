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

void add_clock(machine&, uint32_t base, irq_line interrupt);
void add_dc7085(machine&, uint32_t base, unsigned console_line, irq_line interrupt);

// The keyboard and the mouse, if the options ask for them.
void add_serial_input(machine&, const std::string& keyboard_line, const std::string& mouse_line);
void add_desktop_bus(machine&, uint32_t base, irq_line byte_ready);

// The error registers of the 5000/200's and 5000/240's ECC memory controller.
void add_ecc_controller(machine&, uint32_t address_register, uint32_t syndrome_register, irq_line interrupt);

// A register that holds what is written.
void add_latch(machine&, uint32_t base, uint32_t initial = 0);

// Something that answers a probe and does nothing, like the Ethernet chip that is not simulated.
void add_placeholder(machine&, uint32_t base, uint32_t size);

// A button that interrupts for a moment when its command is given.
void add_button(machine&, const std::string& command, irq_line interrupt);

// The "overheat 0|1" command.
void add_thermostat(machine&, irq_line warning);

} // namespace decsim
