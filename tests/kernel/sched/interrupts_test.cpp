/*
 * Asks for the interrupt listing twice, with a buffer one byte short and with one that just fits,
 * then takes the answer apart by offset and checks it against the two interrupts, "clock" and
 * "scsi", that the test machine's hooks name.
 */
#include "kern/alloc/kmem.h"
#include "kern/sched/cpu.h"
#include "kern/sched/interrupt.h"
#include "kernel_test.h"
#include "lib/string.h"

KERNEL_TEST(the_interrupt_listing_has_a_line_for_each_interrupt)
{
    const size_t stride = interrupt_intrio_line_size(), size = sizeof(intrio_list_header) + 2 * stride;
    // With one CPU a line is (1 + 20) * 16 = 336 bytes, and the two lines take 672 behind the
    // header.
    CHECK_EQ(stride, (ncpu + 20) * 16);
    char* const buffer = static_cast<char*>(kmem_zalloc(size, KM_SLEEP));
    const int short_answer = interrupt_intrio_list(buffer, size - 1);
    memset(buffer, 0, size);
    const int answer = interrupt_intrio_list(buffer, size);

    // What the checks need is copied out or reduced to a bool, as they run after the buffer is
    // freed.
    intrio_list_header header;
    memcpy(&header, buffer, sizeof(header));
    const auto* scsi = reinterpret_cast<const intrio_list_line*>(buffer + sizeof(header) + stride);
    intrio_list_line_cpu scsi_cpu0, clock_cpu0;
    memcpy(&scsi_cpu0, buffer + sizeof(header) + stride + sizeof(intrio_list_line), sizeof(scsi_cpu0));
    memcpy(&clock_cpu0, buffer + sizeof(header) + sizeof(intrio_list_line), sizeof(clock_cpu0));
    const bool names = strcmp(buffer + sizeof(header), "clock") == 0 && strcmp(scsi->id, "scsi") == 0 &&
                       strcmp(scsi->devname, "asc0") == 0;
    kmem_free(buffer, size);

    CHECK_EQ(short_answer, EAGAIN);
    CHECK_EQ(answer, 0);
    CHECK(header.version == 1 && header.ncpu == unsigned(ncpu) && header.nintrs == 2);
    CHECK(header.size == size && header.linesize == stride && header.lineoffset == sizeof(header));
    CHECK(names);
    CHECK(!clock_cpu0.assigned && clock_cpu0.count == 7);
    CHECK(scsi_cpu0.assigned && scsi_cpu0.count == 9);
}
