// Freed memory and fresh kernel stacks can be filled with a pattern, so that a test can look for it where it
// must never appear: in whatever a program is given. Only the test image links a filler; in the others these
// hooks do nothing. The test image also measures how deep each thread's kernel stack went.
//
// The hooks may be called from interrupts, and must not sleep.
#pragma once

#include "lib/base.h"

inline constexpr uint32_t FREED_MEMORY_PATTERN = 0xd1ed5eed;

void debug_fill_freed(void* memory, size_t size);
// The test image sets the switch, so that the other images, whose filler does nothing, skip the call for
// every page freed.
extern bool debug_page_fills;
void debug_fill_freed_page(paddr_t page);
// Before a new thread runs on the u-area, and after the last one is gone from it.
void debug_fill_stack(vaddr_t uarea);
void debug_measure_stack(vaddr_t uarea);

// The test image also stops the system when code reaches for a record that starts past the end of a
// buffer's data. It sets the switch, so that the other images, whose check does nothing, skip the call.
struct buf;
extern bool debug_buffer_checks;
void debug_check_buffer_access(const buf* bp, size_t offset, size_t size);
