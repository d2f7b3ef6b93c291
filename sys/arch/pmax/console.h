// The screens and keyboards that a board may make its console, before autoconfiguration.
#pragma once

#include "dev/tc/tc.h"
#include "lib/link_set.h"

// A TURBOchannel frame-buffer driver offers each module that it can make the console:
//
//     static const tc_console_board cfb_console = {"PMAG-BA ", cfb_cnattach};
//     LINK_SET_ADD(cnboards, cfb_console);
struct tc_console_board {
    const char* name;
    int (*cnattach)(vaddr_t slot_address);
};

LINK_SET_DECLARE(cnboards, const tc_console_board);

// Whether the module in the firmware's slot is one of those, and now the console screen.
bool tcfb_cnattach(int slot);

// The built-in screens of the 3100 (non-zero for success) and of the Personal DECstation.
int pm_cnattach();
int xcfb_cnattach();

// The Personal DECstation's keyboard.
void dtkbd_cnattach();
