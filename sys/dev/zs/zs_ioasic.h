// The consoles on the IOASIC's Z8530 serial controllers. What the boards call is in arch/pmax/console.h.
#pragma once

#include "arch/pmax/console.h" // zs_ioasic_cnattach() and the keyboard's
#include "lib/base.h"

struct zs_channel_state;

// The keyboard driver's part of zs_ioasic_lk201_cnattach().
int zskbd_cnattach(zs_channel_state* cs);
