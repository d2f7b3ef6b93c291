// A child that waits in a fifo while the node it named is taken away, for the file systems that stand on
// others and are forced off.
#pragma once

#include "check.h"

// Starts a child that waits in the fifo `path`: in its open for reading, which must fail with ENXIO once it
// wakes to find the node gone, or in a one-byte read after opening the fifo to read and write, whose result
// `check_read` judges. Returns once the child is in its wait.
template <typename Check>
pid_t wait_in_fifo(const char* path, bool in_open, Check check_read)
{
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t waiter = spawn([&] {
        if (in_open) {
            CHECK_EQ(write(ready[1], "o", 1), 1);
            CHECK_ERROR(open(path, O_RDONLY), ENXIO);
            return;
        }
        const int fd = CHECK_OK(open(path, O_RDWR));
        CHECK_EQ(write(ready[1], "r", 1), 1);
        char byte = 0;
        check_read(read(fd, &byte, 1));
        CHECK_OK(close(fd));
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    CHECK_OK(close(ready[0]));
    CHECK_OK(close(ready[1]));
    sleep_ms(200); // into the wait
    return waiter;
}
