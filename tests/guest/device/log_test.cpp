#include "abi/event.h"
#include "abi/filio.h"
#include "abi/poll.h"
#include "abi/syslog.h"
#include "abi/time.h"
#include "abi/uio.h"
#include "check.h"

// The kernel logs that this call was made.
static void cause_a_message()
{
    const timezone zone = {};
    CHECK_OK(settimeofday(nullptr, &zone));
}

TEST(reader_gets_the_boot_messages_and_waits_for_more)
{
    static char text[8192];
    const int fd = CHECK_OK(open("/dev/klog", O_RDONLY | O_NONBLOCK)), queue = CHECK_OK(kqueue());
    CHECK_ERROR(open("/dev/klog", O_RDONLY), EBUSY);
    CHECK(read(fd, text, sizeof(text) - 1) > 0 && strstr(text, "root file system type: ffs"));
    CHECK_ERROR(read(fd, text, 1), EWOULDBLOCK);

    pollfd watched = {fd, POLLIN};
    struct kevent event = {uintptr_t(fd), EVFILT_READ, EV_ADD};
    CHECK_EQ(poll(&watched, 1, 0), 0);
    const pid_t writer = spawn([] {
        sleep_ms(100);
        cause_a_message();
    });
    CHECK_EQ(kevent(queue, &event, 1, &event, 1, nullptr), 1);
    CHECK_CHILD(writer);

    int waiting;
    CHECK(poll(&watched, 1, 0) == 1 && ioctl(fd, FIONREAD, &waiting) == 0);
    CHECK_EQ(read(fd, text, sizeof(text)), waiting);
    CHECK(close(fd) == 0 && open("/dev/klog", O_RDONLY) >= 0);
}

TEST(a_read_that_faults_part_way_keeps_what_it_delivered)
{
    static char text[8192];
    const int fd = CHECK_OK(open("/dev/klog", O_RDONLY | O_NONBLOCK));
    while (read(fd, text, sizeof(text)) > 0)
        continue;
    cause_a_message();
    int waiting;
    CHECK_OK(ioctl(fd, FIONREAD, &waiting));
    CHECK(waiting > 4);

    constexpr uintptr_t KERNEL_ADDRESS = 0x80000000;
    char head[4];
    iovec pieces[] = {{head, sizeof(head)}, {reinterpret_cast<void*>(KERNEL_ADDRESS), sizeof(text)}};
    CHECK_ERROR(readv(fd, pieces, 2), EFAULT);
    int left;
    CHECK_OK(ioctl(fd, FIONREAD, &left));
    CHECK_EQ(left, waiting - int(sizeof(head)));
    CHECK_EQ(read(fd, text, sizeof(text)), left);
    CHECK_OK(close(fd));
}
