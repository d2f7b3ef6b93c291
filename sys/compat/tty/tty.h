// The terminal requests of old releases. Each component fills or empties its hooks.
#pragma once

#include "abi/ioctl.h"

struct lwp;
struct tty;

void kern_tty_43_init();
void kern_tty_43_fini();
void kern_tty_60_init();
void kern_tty_60_fini();

// EPASSON for a request that is not of the 4.3 interface.
[[nodiscard]] int compat_43_ttioctl(tty* tp, ioctl_word cmd, void* data, int flags, lwp* l);
