// The listing of interrupts that kern.intr.list answers with: a header, then a line for each interrupt.
#pragma once

#include "abi/sched.h"

inline constexpr uint32_t INTRIO_LIST_VERSION = 1;
inline constexpr size_t INTR_DEVNAME_SIZE = 256;

struct intrio_list_header {
    uint32_t version, ncpu, nintrs, size, linesize, reserved;
    uint64_t lineoffset;
};
static_assert(sizeof(intrio_list_header) == 32);

struct intrio_list_line_cpu {
    uint8_t assigned;
    uint8_t reserved[7];
    uint64_t count;
};
static_assert(sizeof(intrio_list_line_cpu) == 16);

// Followed by one intrio_list_line_cpu for each processor.
struct intrio_list_line {
    char id[INTR_ID_SIZE];
    char devname[INTR_DEVNAME_SIZE];
};
static_assert(sizeof(intrio_list_line) == 20 * sizeof(intrio_list_line_cpu));

size_t interrupt_intrio_line_size();
// Fills a zeroed buffer of `size` bytes; EAGAIN if interrupts have come since the size was worked out.
[[nodiscard]] int interrupt_intrio_list(char* buffer, size_t size);
