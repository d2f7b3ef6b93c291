/*
 * Weak hooks that do nothing and switches that are off, each replaced when the image links a
 * strong definition.
 */
#include "kern/alloc/debug_fill.h"

[[gnu::weak]] void debug_fill_freed(void*, size_t) {}
[[gnu::weak]] constinit bool debug_page_fills = false;
[[gnu::weak]] void debug_fill_freed_page(paddr_t) {}
[[gnu::weak]] void debug_fill_stack(vaddr_t) {}
[[gnu::weak]] void debug_measure_stack(vaddr_t) {}
[[gnu::weak]] constinit bool debug_buffer_checks = false;
[[gnu::weak]] void debug_check_buffer_access(const buf*, size_t, size_t) {}
