// Generic HID access. The system test plugs in two script devices behind a hub: uhid0 and uhid1 are report
// ids 1 and 3 of one (8-byte input and output reports, 4-byte feature reports), and uhid2 is the only
// report of one with a 2000-byte descriptor and a 72-byte output report.
#include "abi/drvctl.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/ugen.h"
#include "abi/uhid.h"
#include "check.h"

static constexpr int INPUT = 8, OUTPUT = 8, FEATURE = 4, WIDE_OUTPUT = 72;

// Reads until `want` bytes came or a second passed without any.
static ssize_t read_reports(int fd, uint8_t* into, size_t want)
{
    size_t got = 0;
    while (got < want) {
        pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (CHECK_OK(ready) == 0)
            break;
        got += size_t(CHECK_OK(read(fd, into + got, want - got)));
    }
    return ssize_t(got);
}

// The script queues reports 1, 3 and 1 on the interrupt endpoint; report 3 goes to the other node,
// which nobody opened.
TEST(reports_arrive_without_their_id)
{
    const int fd = CHECK_OK(open("/dev/uhid0", O_RDWR));
    uint8_t got[2 * INPUT + 1];
    CHECK_EQ(read_reports(fd, got, sizeof got), 2 * INPUT);
    for (int i = 0; i < INPUT; i++) {
        CHECK_EQ(got[i], 0x11 + i);
        CHECK_EQ(got[INPUT + i], 0x31 + i);
    }
    int nonblocking = 1;
    CHECK_OK(ioctl(fd, FIONBIO, &nonblocking));
    CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
    CHECK_ERROR(read(fd, got, sizeof got), EWOULDBLOCK);
}

TEST(a_node_opens_once)
{
    const int fd = CHECK_OK(open("/dev/uhid0", O_RDWR));
    CHECK_ERROR(open("/dev/uhid0", O_RDWR), EBUSY);
    CHECK_OK(close(fd));
    CHECK_OK(close(CHECK_OK(open("/dev/uhid0", O_RDWR))));
    CHECK_ERROR(open("/dev/uhid3", O_RDWR), ENXIO);
}

TEST(writes_are_one_output_report)
{
    const int fd = CHECK_OK(open("/dev/uhid1", O_RDWR));
    uint8_t report[WIDE_OUTPUT];
    for (int i = 0; i < WIDE_OUTPUT; i++)
        report[i] = uint8_t(0xa0 + i);
    CHECK_ERROR(write(fd, report, OUTPUT - 1), EINVAL);
    CHECK_ERROR(write(fd, report, OUTPUT + 1), EINVAL);
    CHECK_EQ(write(fd, report, OUTPUT), OUTPUT); // SET_REPORT(output, id 3)

    // Through the interrupt-out pipe at most one transfer of 64 bytes goes: a wider report is refused.
    const int wide = CHECK_OK(open("/dev/uhid2", O_RDWR));
    int raw = 1;
    CHECK_OK(ioctl(wide, UHID_SET_RAW, &raw));
    CHECK_ERROR(write(wide, report, WIDE_OUTPUT), EINVAL);
    raw = 0;
    CHECK_OK(ioctl(wide, UHID_SET_RAW, &raw));
    CHECK_EQ(write(wide, report, WIDE_OUTPUT), WIDE_OUTPUT);
}

TEST(reports_and_descriptors_through_ioctls)
{
    const int fd = CHECK_OK(open("/dev/uhid1", O_RDWR));
    int id = -1;
    CHECK_OK(ioctl(fd, UHID_GET_REPORT_ID, &id));
    CHECK_EQ(id, 3);
    int raw = -1;
    CHECK_OK(ioctl(fd, UHID_GET_RAW, &raw));
    CHECK_EQ(raw, 0);

    // The device answers GET_REPORT(feature, 3) with 03 f1 f2 f3 f4: the id byte is removed.
    static uhid_report_arg report;
    report.ugd_report_type = UHID_FEATURE_REPORT;
    CHECK_OK(ioctl(fd, UHID_GET_REPORT, &report));
    for (int i = 0; i < FEATURE; i++)
        CHECK_EQ(report.ugd_data[i], 0xf1 + i);
    report.ugd_report_type = 4;
    CHECK_ERROR(ioctl(fd, UHID_GET_REPORT, &report), EINVAL);
    CHECK_ERROR(ioctl(fd, UHID_SET_REPORT, &report), EINVAL);
    report.ugd_report_type = UHID_FEATURE_REPORT;
    CHECK_OK(ioctl(fd, UHID_SET_REPORT, &report));

    // Immediate mode reads the input report on the control pipe, which this device refuses.
    int on = 1;
    CHECK_ERROR(ioctl(fd, UHID_SET_IMMED, &on), EOPNOTSUPP);

    uint8_t device[18];
    CHECK_OK(ioctl(fd, UGENIOC_GET_DEVICE_DESC, device));
    CHECK_EQ(device[1], 1);
    CHECK_EQ(device[10] | device[11] << 8, 0x0077);
    CHECK_ERROR(ioctl(fd, UGENIOC_SET_TIMEOUT, &on), EINVAL);

    static uhid_report_desc_arg desc;
    const int wide = CHECK_OK(open("/dev/uhid2", O_RDWR));
    CHECK_OK(ioctl(wide, UHID_GET_REPORT_DESC, &desc));
    CHECK_EQ(desc.ugd_size, UHID_REPORT_DATA);
    CHECK_EQ(desc.ugd_data[0], 0x06);
}

static volatile int sigio_count;
static void count_sigio(int) { sigio_count = sigio_count + 1; }

// Not run with the others. The owner of asynchronous notification forks and exits; the child keeps the
// node open while the system test queues a report, which reaches it without harm. The child may then
// take the notification over, and the next report signals it.
TEST(async_owner_that_exits)
{
    const int fd = CHECK_OK(open("/dev/uhid0", O_RDWR));
    int on = 1;
    CHECK_OK(ioctl(fd, FIOASYNC, &on));
    int mine = getpid();
    CHECK_OK(ioctl(fd, FIOSETOWN, &mine));
    int other = mine + 1;
    CHECK_ERROR(ioctl(fd, FIOSETOWN, &other), EPERM);
    if (CHECK_OK(fork()) != 0)
        _exit(0);
    CHECK_OK(signal(SIGIO, count_sigio));
    while (getppid() == mine) {
        const timespec pause = {.tv_sec = 0, .tv_nsec = 10'000'000};
        nanosleep(&pause, nullptr);
    }
    CHECK_ERROR(ioctl(fd, FIOSETOWN, &mine), EINVAL); // its owner is gone
    uint8_t got[INPUT];
    printf("owner gone\n");
    CHECK_EQ(read_reports(fd, got, INPUT), INPUT);
    CHECK_EQ(sigio_count, 0);
    CHECK_OK(ioctl(fd, FIOASYNC, &on));
    printf("child owns it\n");
    CHECK_EQ(read_reports(fd, got, INPUT), INPUT);
    CHECK_EQ(sigio_count, 1);
    printf("child signalled\n");
}

// Run alone: the system test plugs in a device with two HID interfaces whose second is slow to give its
// report descriptor. The first one's driver is detached, as soon as it is there, while the second still
// attaches.
TEST(a_detach_while_the_next_interface_attaches)
{
    const int control = CHECK_OK(open("/dev/drvctl", O_RDWR));
    const drvctl_detach first = {"uhidev0"};
    printf("waiting\n");
    const int64_t give_up = now_us() + 30'000'000;
    while (ioctl(control, DRVCTL_IOC_DETACH, &first) != 0) {
        CHECK(now_us() < give_up);
        sleep_ms(2);
    }
    CHECK_OK(close(control));
}

TEST(a_stopped_reader_when_the_device_goes)
{
    check_a_stopped_reader_at_unplug(CHECK_OK(open("/dev/uhid0", O_RDONLY)), INPUT, EIO);
}
