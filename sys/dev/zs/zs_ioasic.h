// The consoles on the IOASIC's Z8530 serial controllers, for the boards to choose from.
#pragma once

#include "lib/base.h"

struct zs_channel_state;

// `offset` is IOASIC_SCC0 or IOASIC_SCC1; channel 0 is A.
int zs_ioasic_cnattach(vaddr_t ioasic_address, size_t offset, int channel);
int zs_ioasic_lk201_cnattach(vaddr_t ioasic_address, size_t offset, int channel);

// The keyboard driver's part of the latter.
int zskbd_cnattach(zs_channel_state* cs);
