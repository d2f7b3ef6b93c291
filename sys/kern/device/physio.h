// Raw I/O: transfers between a device and the caller's own memory, past the buffer cache.
#pragma once

#include "kern/device/devsw.h"

inline constexpr size_t PHYSIO_MAX_TRANSFER = 65536;

// Splits the transfer into pieces that `limit` accepts and hands each to `strategy`. `direction` is the
// buffer's read flag or 0. With a buffer of the caller's, that one is used for every piece in turn.
[[nodiscard]] int physio(dev_strategy_fn strategy, buf* own_buffer, dev_t dev, int direction,
                         void (*limit)(buf*), uio* uio);

// Cuts the byte count to PHYSIO_MAX_TRANSFER.
void minphys(buf* bp);
