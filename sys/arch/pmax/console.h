// The screens and keyboards that a board may make its console, before autoconfiguration.
#pragma once

#include "arch/mips/bus.h"
#include "lib/link_set.h"

struct dz_line;

// A TURBOchannel frame-buffer driver offers each module that it can make the console:
//
//     static const tc_console_board cfb_console = {"PMAG-BA ", cfb_cnattach};
//     LINK_SET_ADD(cnboards, cfb_console);
struct tc_console_board {
    const char* name;
    int (*cnattach)(vaddr_t slot_address);
};

LINK_SET_DECLARE(cnboards, const tc_console_board);

// Whether the module in the firmware's slot is one of those, and now the console screen. The TURBOchannel's
// driver (dev/tc) looks.
bool tcfb_cnattach(int slot);

// The built-in screens of the 3100 (non-zero for success) and of the Personal DECstation.
int pm_cnattach();
int xcfb_cnattach();

// The Personal DECstation's keyboard.
void dtkbd_cnattach();

// The serial consoles, which their drivers set up for the board's choice.
//
// The DC7085 of the 3100, 5100 and 5000/200. The controller's address comes first, whichever line is chosen;
// a null line is the console keyboard's, before the controller has attached.
void dz_ibus_cnsetup(paddr_t address);
void dz_ibus_cnattach(int firmware_line);
int dzkbd_cnattach(dz_line* line);

// The IOASIC's Z8530s. `offset` is IOASIC_SCC0 or IOASIC_SCC1; channel 0 is A.
int zs_ioasic_cnattach(vaddr_t ioasic_address, size_t offset, int channel);
int zs_ioasic_lk201_cnattach(vaddr_t ioasic_address, size_t offset, int channel);
