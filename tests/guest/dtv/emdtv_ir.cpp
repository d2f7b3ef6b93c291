// The EM28xx receiver's remote control, as /dev/cir0: reads must ask for one whole code, a read with
// nothing queued returns nothing, and a code the system test queues in the model once this program says
// it is listening comes back as its 3 bytes, printed.
#include "check.h"

TEST(remote_control_code)
{
    const int fd = CHECK_OK(open("/dev/cir0", O_RDONLY));
    uint8_t code[4];
    CHECK_EQ(read(fd, code, 4), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(read(fd, code, 3), 0);
    printf("cir listening\n");
    ssize_t n = 0;
    for (int i = 0; i < 100 && n == 0; i++) {
        n = CHECK_OK(read(fd, code, 3));
        if (n == 0)
            sleep_ms(50);
    }
    CHECK_EQ(n, 3);
    printf("code %02x %02x %02x\n", code[0], code[1], code[2]);
    CHECK_EQ(read(fd, code, 3), 0);
    CHECK_OK(close(fd));
}
