// remote CODES [raw|efault|gone]: reads CODES RC6 codes from /dev/cir0, or one raw packet, and prints them in
// hexadecimal; with efault the first code is read into an address that is not mapped. Poll never calls the
// device readable. With gone a reader and a poller wait while the system test unplugs the transceiver: both
// end once it has gone.
#include "abi/irdaio.h"
#include "abi/poll.h"
#include "check.h"

int main(int argc, char** argv)
{
    const int fd = CHECK_OK(open("/dev/cir0", O_RDWR));
    CHECK_ERROR(open("/dev/cir0", O_RDWR), EBUSY);
    cir_params params = {.raw = 2};
    CHECK_ERROR(ioctl(fd, CIR_SET_PARAMS, &params), EINVAL);
    CHECK_OK(ioctl(fd, CIR_GET_PARAMS, &params));
    CHECK_EQ(params.raw, 0);
    CHECK_ERROR(write(fd, "x", 1), EIO);
    if (argc > 2 && strcmp(argv[2], "gone") == 0) {
        const pid_t poller = spawn_poller_until_gone(fd, POLLIN);
        printf("waiting\n");
        uint32_t code;
        CHECK_EQ(read(fd, &code, sizeof code), -1);
        CHECK_CHILD(poller);
        CHECK_OK(close(fd));
        return 0;
    }
    if (argc > 2 && strcmp(argv[2], "efault") == 0) {
        CHECK_ERROR(read(fd, reinterpret_cast<void*>(uintptr_t(8)), 4), EFAULT);
        argc = 2;
    }
    if (argc > 2) {
        params.raw = 1;
        CHECK_OK(ioctl(fd, CIR_SET_PARAMS, &params));
        uint8_t packet[64];
        const ssize_t n = CHECK_OK(read(fd, packet, sizeof packet));
        for (ssize_t i = 0; i < n; i++)
            printf("%02x", packet[i]);
        printf("\n");
        return 0;
    }
    for (unsigned long i = strtoul(argv[1], nullptr, 10); i > 0; i--) {
        uint32_t code;
        pollfd readable = {.fd = fd, .events = POLLIN, .revents = 0};
        CHECK_EQ(poll(&readable, 1, 0), 0);
        CHECK_EQ(read(fd, &code, sizeof code), 4);
        printf("%x\n", code);
    }
    return 0;
}
