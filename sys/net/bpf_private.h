// What the filter engine and the capture device share.
#pragma once

#include "lib/base.h"

// Copies `size` bytes at `offset` of an mbuf chain, or fails when the chain ends first.
bool bpf_read_chain(const void* chain, uint32_t offset, unsigned size, uint8_t* out);
