// Synchronous reads on a volume that is mounted already.
#include "volume.h"

// Appends to `changed` and `plain` and keeps them open, so that their inodes keep their changes in memory;
// reads `plain` as usual and `changed` with O_SYNC and O_RSYNC, says "read" and waits for the power to go.
TEST(read_beside_a_writer)
{
    CHECK_OK(chdir(VOLUME));
    for (const char* name : {"changed", "plain"})
        CHECK_EQ(write(CHECK_OK(open(name, O_WRONLY | O_APPEND)), "more\n", 5), 5);
    char bytes[16];
    for (auto [name, flags] :
         {std::pair{"plain", O_RDONLY}, std::pair{"changed", O_RDONLY | O_SYNC | O_RSYNC}}) {
        const int fd = CHECK_OK(open(name, flags));
        CHECK_EQ(read(fd, bytes, sizeof(bytes)), 9);
        CHECK_EQ(memcmp(bytes, "textmore\n", 9), 0);
    }
    printf("read\n");
    for (;;)
        sleep_ms(1000);
}
