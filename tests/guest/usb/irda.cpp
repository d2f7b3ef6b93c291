// IrDA frames through /dev/irframe0, on a bridge whose other end is the system test.
#include "abi/drvctl.h"
#include "abi/irdaio.h"
#include "abi/poll.h"
#include "check.h"

static int open_frames()
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    int speeds = 0;
    CHECK_OK(ioctl(fd, IRDA_GET_SPEEDMASK, &speeds));
    CHECK_EQ(speeds, 0x1ff);
    return fd;
}

// One frame out with every byte that must be escaped, then one in.
TEST(a_frame_each_way)
{
    const int fd = open_frames();
    static const uint8_t out[] = {0xc0, 0xc1, 0x7d, 0x42};
    CHECK_EQ(write(fd, out, sizeof out), ssize_t(sizeof out));
    uint8_t in[386];
    // A read always has room for the largest frame.
    CHECK_ERROR(read(fd, in, sizeof in - 1), EINVAL);
    const ssize_t n = CHECK_OK(read(fd, in, sizeof in));
    for (ssize_t i = 0; i < n; i++)
        printf("%02x", in[i]);
    printf("\n");
}

// The frames the test sends back, one a read, then nothing more.
TEST(frames_back)
{
    const int fd = open_frames();
    uint8_t in[386];
    for (int frame = 0; frame < 3; frame++) {
        const ssize_t n = CHECK_OK(read(fd, in, sizeof in));
        for (ssize_t i = 0; i < n; i++)
            printf("%02x", in[i]);
        printf("\n");
    }
    pollfd readable = {.fd = fd, .events = POLLIN, .revents = 0};
    CHECK_EQ(poll(&readable, 1, 1000), 0);
}

TEST(parameters_are_checked)
{
    const int fd = open_frames();
    irframe_params params = {.speed = 115200, .ebofs = 10, .maxsize = 2048};
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    params.maxsize = 2049;
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL);
    params = {.speed = 16000000, .ebofs = 10, .maxsize = 2048};
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL); // not in the bridge's mask
    params = {.speed = 9600, .ebofs = 65, .maxsize = 100};
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL);
    CHECK_OK(ioctl(fd, IRDA_RESET_PARAMS, nullptr));
    // 386 bytes now at the most.
    static uint8_t big[387];
    CHECK_ERROR(write(fd, big, sizeof big), EINVAL);
    CHECK_ERROR(open("/dev/irframe0", O_RDWR), EBUSY);
}

// The one-speed bridge: a frame out, one in, and the same again, so that it listens after sending.
TEST(turns_around_twice)
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    int speeds = 0;
    CHECK_OK(ioctl(fd, IRDA_GET_SPEEDMASK, &speeds));
    CHECK_EQ(speeds, IRDA_SPEED_9600);
    irframe_params params = {.speed = 19200, .ebofs = 0, .maxsize = 64};
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL);
    params = {.speed = 9600, .ebofs = 0, .maxsize = 64};
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    params.maxsize = 65;
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL);
    for (uint8_t round = 1; round <= 2; round++) {
        const uint8_t out[] = {0xa0, round};
        CHECK_EQ(write(fd, out, sizeof out), 2);
        uint8_t in[64];
        const ssize_t n = CHECK_OK(read(fd, in, sizeof in));
        for (ssize_t i = 0; i < n; i++)
            printf("%02x", in[i]);
        printf("\n");
    }
}

// A bridge that frames for itself, whose IrDA descriptor offers 2400 to 115200 bit/s.
TEST(class_bridge)
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    int speeds = 0;
    CHECK_OK(ioctl(fd, IRDA_GET_SPEEDMASK, &speeds));
    CHECK_EQ(speeds, 0x3f);
    irframe_params params = {.speed = 576000, .ebofs = 12, .maxsize = 386};
    CHECK_ERROR(ioctl(fd, IRDA_SET_PARAMS, &params), EINVAL);
    params = {.speed = 9600, .ebofs = 12, .maxsize = 1000}; // the size alone: nothing is sent
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    params.speed = 115200;
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    params.ebofs = 24;
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    static const uint8_t out[] = {1, 2, 3, 4};
    CHECK_EQ(write(fd, out, sizeof out), 4);
    uint8_t in[1000];
    const ssize_t n = CHECK_OK(read(fd, in, sizeof in));
    for (ssize_t i = 0; i < n; i++)
        printf("%02x", in[i]);
    printf("\n");
}

// The SigmaTel one: frames of whole 128-byte blocks but not 512 get a byte more.
TEST(sigmatel_writes)
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    irframe_params params = {.speed = 9600, .ebofs = 12, .maxsize = 2048};
    CHECK_OK(ioctl(fd, IRDA_SET_PARAMS, &params));
    static uint8_t frame[512];
    for (size_t size : {size_t(128), size_t(512), size_t(5)})
        CHECK_EQ(write(fd, frame, size), ssize_t(size));
    static uint8_t in[2048];
    const ssize_t n = CHECK_OK(read(fd, in, sizeof in));
    for (ssize_t i = 0; i < n; i++)
        printf("%02x", in[i]);
    printf("\n");
}

// A poller that waits for a frame while the system test unplugs the bridge: its poll ends once the bridge has
// gone (a bridge whose last transfer failed may call that a frame, which a read then refuses).
TEST(a_poller_when_the_bridge_goes)
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    printf("waiting\n");
    pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    CHECK_EQ(poll(&p, 1, 20000), 1);
    CHECK(p.revents != 0);
    uint8_t frame[386];
    CHECK_EQ(read(fd, frame, sizeof frame), -1);
    CHECK_OK(close(fd));
}

// Not run with the others: a reader of frames that is stopped when the bridge goes.
TEST(a_stopped_reader_when_the_bridge_goes)
{
    check_a_stopped_reader_at_unplug(CHECK_OK(open("/dev/irframe0", O_RDWR)), 386, EIO);
}

// Not run with the others: a poller that waits for a frame when the bridge's driver is detached while it is
// still plugged in, so that no transfer of a device gone fails first.
TEST(a_poller_when_the_driver_goes)
{
    const int fd = CHECK_OK(open("/dev/irframe0", O_RDWR));
    const pid_t poller = spawn_poller_until_gone(fd, POLLIN);
    sleep_ms(500);
    const drvctl_detach bridge = {"uirda0"};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/drvctl", O_RDWR)), DRVCTL_IOC_DETACH, &bridge));
    CHECK_CHILD(poller);
    CHECK_OK(close(fd));
}
