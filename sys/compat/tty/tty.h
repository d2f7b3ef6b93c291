// The terminal requests of old releases. Each component fills or empties its hooks.
#pragma once

#include "abi/ioctl.h"

struct lwp;
struct tty;

// Speeds by their old codes.
inline constexpr int compatspcodes[] = {0,    50,   75,   110,  134,  150,   200,   300,   600,
                                        1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

void kern_tty_43_init();
void kern_tty_43_fini();
void kern_tty_60_init();
void kern_tty_60_fini();

// EPASSON for a request that is not of the 4.3 interface.
[[nodiscard]] int compat_43_ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
