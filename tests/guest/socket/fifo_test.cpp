/*
 * Two writers fill one FIFO at the same time with records of their own letter, and the reader
 * checks that no record is broken up by the other's.
 */
#include "check.h"

TEST(small_writes_never_interleave)
{
    constexpr size_t RECORD = 512, RECORDS = 1024;
    CHECK_OK(mkfifo("fifo", 0600));
    const auto writer = [](char mark) {
        return spawn([=] {
            const int fd = CHECK_OK(open("fifo", O_WRONLY));
            char record[RECORD];
            memset(record, mark, RECORD);
            for (size_t i = 0; i < RECORDS; i++)
                CHECK_EQ(write(fd, record, RECORD), RECORD);
        });
    };
    const pid_t first = writer('a'), second = writer('b');
    const int fd = CHECK_OK(open("fifo", O_RDONLY));
    // Gives both writers time to fill the FIFO and block.
    sleep_ms(50);

    size_t received = 0;
    char buffer[700], mark = 0;
    while (const size_t size = CHECK_OK(read(fd, buffer, sizeof(buffer)))) {
        for (size_t i = 0; i < size; i++) {
            // The first byte of each 512 sets the letter for the rest. Reads of 700 bytes cross
            // record bounds, so position is counted over the whole stream.
            if (received++ % RECORD == 0)
                mark = buffer[i];
            CHECK(buffer[i] == mark);
        }
    }
    CHECK_EQ(received, 2 * RECORDS * RECORD);
    CHECK_CHILD(first);
    CHECK_CHILD(second);
}
